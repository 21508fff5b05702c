#pragma once
// The system file choosers behind a seam: tests answer them without a dialog.
#include <QString>
#include <QStringList>
#include <functional>

class QWidget;

namespace qv {

// The chosen path, or empty when cancelled.
QString choose_open_file(QWidget *parent, const QString &title, const QString &dir, const QString &filter);
// Several files; none when cancelled. The chooser seam answers them one a line.
QStringList choose_open_files(QWidget *parent, const QString &title, const QString &dir, const QString &filter);
QString choose_save_file(QWidget *parent, const QString &title, const QString &proposed, const QString &filter);
// A folder; the chooser seam gets an empty filter.
QString choose_folder(QWidget *parent, const QString &title, const QString &dir);

// Replaces the choosers (tests); nullptr restores the system dialogs. The
// chooser gets the title, the folder or proposed path and the filter.
using FileChooser = std::function<QString(const QString &title, const QString &start, const QString &filter)>;
void set_file_chooser(FileChooser chooser);

} // namespace qv
