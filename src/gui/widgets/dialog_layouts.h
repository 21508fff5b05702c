#pragma once
// The layouts form dialogs share, so they keep one look.
class QFormLayout;
class QVBoxLayout;
class QWidget;

namespace qv {

// `dialog`'s own column: large margins, medium spacing.
QVBoxLayout *dialog_column(QWidget *dialog);
// A form with medium spacing and labels left, centred on their rows.
QFormLayout *styled_form(QWidget *parent = nullptr);

} // namespace qv
