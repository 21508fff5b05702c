#include "gui/widgets/file_dialogs.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <memory>

namespace qv {

namespace {
FileChooser &chooser() {
    static FileChooser c;
    return c;
}

enum class Kind { OpenFile, OpenFiles, SaveFile, Folder };

// Qt's file dialog writes its own state to disk, with an fsync, each time one
// is destroyed: on a busy disk that held the window for hundreds of ms after
// every choice. A window keeps one dialog of each kind for its life instead,
// set up afresh for each use, so that write happens once, when it goes.
QStringList run_dialog(QWidget *parent, Kind kind, const QString &title, const QString &start,
                       const QString &filter) {
    QWidget *owner = parent ? parent->window() : nullptr;
    const QString name = QStringLiteral("qv_file_dialog_%1").arg(int(kind));
    QFileDialog *dialog = owner ? owner->findChild<QFileDialog *>(name, Qt::FindDirectChildrenOnly) : nullptr;
    std::unique_ptr<QFileDialog> made_for_call;
    if (!dialog) {
        dialog = new QFileDialog(owner);
        dialog->setObjectName(name);
        if (!owner) made_for_call.reset(dialog);
    }
    dialog->setWindowTitle(title);
    dialog->setAcceptMode(kind == Kind::SaveFile ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    switch (kind) {
    case Kind::OpenFile: dialog->setFileMode(QFileDialog::ExistingFile); break;
    case Kind::OpenFiles: dialog->setFileMode(QFileDialog::ExistingFiles); break;
    case Kind::SaveFile: dialog->setFileMode(QFileDialog::AnyFile); break;
    case Kind::Folder: dialog->setFileMode(QFileDialog::Directory); break;
    }
    dialog->setOption(QFileDialog::ShowDirsOnly, kind == Kind::Folder);
    if (kind != Kind::Folder) dialog->setNameFilter(filter.isEmpty() ? QStringLiteral("All Files (*)") : filter);

    // As Qt's own choosers read it: a folder to start in, or a file whose
    // folder is opened with its name proposed. Nothing of the last choice is
    // left in the name box.
    QString folder = start;
    QString proposed;
    if (!start.isEmpty() && !QFileInfo(start).isDir()) {
        const QFileInfo info(start);
        folder = info.absolutePath();
        proposed = info.fileName();
    }
    // A folder that is not there leaves the dialog where it was, as Qt's
    // choosers fall back to the last folder visited.
    if (QFileInfo(folder).isDir()) dialog->setDirectory(folder);
    if (auto *name_box = dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"))) name_box->clear();
    if (!proposed.isEmpty()) dialog->selectFile(proposed);

    if (dialog->exec() != QDialog::Accepted) return {};
    return dialog->selectedFiles();
}

} // namespace

QString choose_open_file(QWidget *parent, const QString &title, const QString &dir, const QString &filter) {
    if (chooser()) return chooser()(title, dir, filter);
    return run_dialog(parent, Kind::OpenFile, title, dir, filter).value(0);
}

QStringList choose_open_files(QWidget *parent, const QString &title, const QString &dir, const QString &filter) {
    if (chooser()) return chooser()(title, dir, filter).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    return run_dialog(parent, Kind::OpenFiles, title, dir, filter);
}

QString choose_save_file(QWidget *parent, const QString &title, const QString &proposed, const QString &filter) {
    if (chooser()) return chooser()(title, proposed, filter);
    return run_dialog(parent, Kind::SaveFile, title, proposed, filter).value(0);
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
    const QString chosen = run_dialog(parent, Kind::Folder, title, dir, QString()).value(0);
    const QString kept = QDir::cleanPath(chosen);
    for (const QString &folder : std::as_const(made))
        if (chosen.isEmpty() || !(kept == folder || kept.startsWith(folder + QLatin1Char('/')))) QDir().rmdir(folder);
    return chosen;
}

void set_file_chooser(FileChooser c) { chooser() = std::move(c); }

} // namespace qv
