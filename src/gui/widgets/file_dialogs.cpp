#include "gui/widgets/file_dialogs.h"

#include <QFileDialog>

namespace qv {

namespace {
FileChooser &chooser() {
    static FileChooser c;
    return c;
}
} // namespace

QString choose_open_file(QWidget *parent, const QString &title, const QString &dir, const QString &filter) {
    if (chooser()) return chooser()(title, dir, filter);
    return QFileDialog::getOpenFileName(parent, title, dir, filter);
}

QString choose_save_file(QWidget *parent, const QString &title, const QString &proposed, const QString &filter) {
    if (chooser()) return chooser()(title, proposed, filter);
    return QFileDialog::getSaveFileName(parent, title, proposed, filter);
}

QString choose_folder(QWidget *parent, const QString &title, const QString &dir) {
    if (chooser()) return chooser()(title, dir, QString());
    return QFileDialog::getExistingDirectory(parent, title, dir);
}

void set_file_chooser(FileChooser c) { chooser() = std::move(c); }

} // namespace qv
