#include "core/separation/split_folder.h"

#include "core/separation/separator.h"
#include "core/util/held_folders.h"

#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QRegularExpression>

namespace qv {

namespace {

// Guards making, marking and clearing split folders, so a clearing never
// takes a folder a split is making.
QMutex &folders_lock() {
    static QMutex m;
    return m;
}

// Folders of splits this run holds.
HeldFolders &held_folders() {
    static HeldFolders held;
    return held;
}

// Names a split writes: the stems, the click split's pair and its record,
// each also as the ".part" of an unfinished write.
bool split_file_name(const QString &name) {
    static const QRegularExpression own([] {
        QString stems = STEMS_6.join(QLatin1Char('|'));
        return QStringLiteral("^(?:(?:%1)\\.[A-Za-z0-9]{1,5}|Click\\.wav|Music\\.wav|%2)(?:\\.part)?$")
            .arg(stems, QRegularExpression::escape(CLICK_SPLIT_RECORD));
    }());
    return own.match(name).hasMatch();
}

// With the lock held.
void clear_if_unfinished(const QString &dir) {
    QDir folder(dir);
    if (held_folders().holds(dir) || !QFileInfo(folder.filePath(SPLIT_FOLDER_MARK)).isFile()) return;
    const QStringList files = folder.entryList(QDir::Files | QDir::Hidden | QDir::System);
    for (const QString &name : files)
        if (split_file_name(name)) folder.remove(name);
    folder.remove(SPLIT_FOLDER_MARK);
    QDir().rmdir(dir);  // keeps a folder that holds anything else
}

} // namespace

bool make_split_folder(const QDir &root, const QString &name) {
    const QMutexLocker locker(&folders_lock());
    const QString dir = root.filePath(name);
    clear_if_unfinished(dir);
    // mkdir fails on a name that exists: made here means this split's alone.
    if (!root.mkdir(name)) return false;
    QFile mark(QDir(dir).filePath(SPLIT_FOLDER_MARK));
    if (!mark.open(QIODevice::WriteOnly)) {
        QDir().rmdir(dir);
        return false;
    }
    mark.close();
    (void)held_folders().hold(dir);
    return true;
}

void release_split_folder(const QString &dir) {
    const QMutexLocker locker(&folders_lock());
    QFile::remove(QDir(dir).filePath(SPLIT_FOLDER_MARK));
    held_folders().release(dir);
}

bool remove_split_folder_if_empty(const QString &dir) {
    release_split_folder(dir);
    return QDir().rmdir(dir);
}

void remove_unfinished_splits(const QString &root) {
    const QFileInfoList folders = QDir(root).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks);
    for (const QFileInfo &folder : folders) {
        const QMutexLocker locker(&folders_lock());
        clear_if_unfinished(folder.absoluteFilePath());
    }
}

} // namespace qv
