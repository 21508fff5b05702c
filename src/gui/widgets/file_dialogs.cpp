#include "gui/widgets/file_dialogs.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>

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

QStringList choose_open_files(QWidget *parent, const QString &title, const QString &dir, const QString &filter) {
    if (chooser()) return chooser()(title, dir, filter).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    return QFileDialog::getOpenFileNames(parent, title, dir, filter);
}

QString choose_save_file(QWidget *parent, const QString &title, const QString &proposed, const QString &filter) {
    if (chooser()) return chooser()(title, proposed, filter);
    return QFileDialog::getSaveFileName(parent, title, proposed, filter);
}

QString choose_folder(QWidget *parent, const QString &title, const QString &dir) {
    if (chooser()) return chooser()(title, dir, QString());
    // The folder chooser accepts only a folder that exists, so an offered
    // folder yet to be made (the first project root) is made for the choice
    // and removed again unless it is the one chosen.
    QStringList made;  // deepest first
    if (!dir.isEmpty() && QDir::isAbsolutePath(dir)) {
        QString at = QDir::cleanPath(dir);
        while (!QFileInfo::exists(at)) {
            made << at;
            const QString up = QFileInfo(at).path();
            if (up == at) break;
            at = up;
        }
        if (!made.isEmpty() && !QDir().mkpath(made.first())) made.clear();
    }
    const QString chosen = QFileDialog::getExistingDirectory(parent, title, dir);
    const QString kept = QDir::cleanPath(chosen);
    for (const QString &folder : std::as_const(made))
        if (chosen.isEmpty() || !(kept == folder || kept.startsWith(folder + QLatin1Char('/')))) QDir().rmdir(folder);
    return chosen;
}

void set_file_chooser(FileChooser c) { chooser() = std::move(c); }

} // namespace qv
