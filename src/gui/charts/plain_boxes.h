#pragma once
// Message boxes whose text may hold text from a chart or the charts service:
// always shown as plain text, so markup in a title is never interpreted.
#include <QString>

class QWidget;

namespace qv {

// Yes/No question; true only for Yes.
bool plain_question(QWidget *parent, const QString &title, const QString &text, bool yes_default);
void plain_info(QWidget *parent, const QString &title, const QString &text);
void plain_warning(QWidget *parent, const QString &title, const QString &text);
void plain_critical(QWidget *parent, const QString &title, const QString &text);

} // namespace qv
