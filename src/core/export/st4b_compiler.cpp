/*
 * Builds a song package by gathering song folders and their JSON data in a locked build folder,
 * then zipping that folder into the exports folder. Three entry points (backup, share, merge) feed
 * one compile routine; a merge first unpacks an older backup and carries on from its data and
 * audio. Each song is copied under its folder lock and its versions are added to a shared JSON
 * document. The map from song path to song id grows along the way and later feeds the playlists
 * and keywords, so these can only be generated after the last song. The data file is written once
 * the document is complete, and the archive is made last, under a temporary name that is then
 * renamed. Build folders are locked while in use, so a later compile can tell one left by a dead
 * process from one still at work.
 */
#include "core/export/st4b_compiler.h"

#include "core/export/st4b_log.h"
#include "core/export/staging_files.h"
#include "core/export/staging_lock.h"
#include "core/util/atomic_file.h"
#include "core/util/fs_path.h"
#include "core/util/path_lock.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QLockFile>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>

#include <filesystem>
#include <memory>
#include <system_error>

Q_LOGGING_CATEGORY(lcSt4Compiler, "st4b_compiler")

namespace qv {
namespace {

constexpr const char *BUILD_LOCK_NAME = ".compile.lock";
// Content sits one level below the lock file and the unpacked base, so neither ends up in the
// archive, which is collected from this folder alone.
constexpr const char *BUILD_CONTENT_DIR = "package";

QString native(const QString &path) { return QDir::toNativeSeparators(path); }

// A compile's own folder under "Exports": the package content in
// "package", a merge's unpacked base beside it, and a lock file that tells
// later compiles the folder is in use. Removed when the compile ends,
// whichever way it ends.
class BuildWorkspace {
public:
    static Result<std::unique_ptr<BuildWorkspace>> create(const QString &exports_dir) {
        if (!QDir().mkpath(exports_dir))
            return fail(QStringLiteral("Could not create %1").arg(native(exports_dir)));
        // Runs before the new folder exists, so the sweep cannot meet this compile's own folder.
        remove_stale_build_folders(exports_dir);
        QTemporaryDir dir(QDir(exports_dir).filePath(PACKAGE_BUILD_PREFIX + "XXXXXX"));
        if (!dir.isValid())
            return fail(QStringLiteral("Could not create a build folder in %1: %2")
                            .arg(native(exports_dir), dir.errorString()));
        // From here the workspace does the removing. Left on, auto-remove would delete the folder
        // when `dir` goes out of scope at the end of this function, while the caller still needs
        // it.
        dir.setAutoRemove(false);
        auto ws = std::unique_ptr<BuildWorkspace>(new BuildWorkspace(dir.path()));
        // From this point on a failed return destroys `ws`, and its destructor takes the new
        // folder away again.
        if (!ws->lock_.tryLock(0))
            return fail(QStringLiteral("Could not lock the build folder %1").arg(native(ws->root)));
        if (!QDir().mkpath(ws->build_dir()))
            return fail(QStringLiteral("Could not create %1").arg(native(ws->build_dir())));
        return ws;
    }

    ~BuildWorkspace() {
        // The lock file lies inside the folder being deleted, and Windows refuses to delete a file
        // that is still held open, so the lock goes first.
        lock_.unlock();
        if (!QDir(root).removeRecursively())
            qCWarning(lcSt4Compiler, "Could not remove the build folder %s", qUtf8Printable(root));
    }

    QString build_dir() const { return QDir(root).filePath(QLatin1String(BUILD_CONTENT_DIR)); }

    // Must stay declared before `lock_`: members are initialized in declaration order, and the
    // lock's path is built from `root`.
    const QString root;

private:
    explicit BuildWorkspace(QString path)
        : root(std::move(path)), lock_(QDir(root).filePath(QLatin1String(BUILD_LOCK_NAME))) {
        lock_.setStaleLockTime(0);  // only an owner that is gone makes it stale
    }
    QLockFile lock_;
};

// Compiled once, on the first call, and then shared. The wildcard conversion anchors each pattern
// to the whole name and matching is case-sensitive: a pattern like "*.tmp" would match "a.tmp" but
// neither "a.tmp.wav" nor "A.TMP".
const std::vector<QRegularExpression> &non_shipping_regexes() {
    static const std::vector<QRegularExpression> list = [] {
        std::vector<QRegularExpression> out;
        for (const QString &p : NON_SHIPPING_PATTERNS)
            out.emplace_back(QRegularExpression::wildcardToRegularExpression(
                p, QRegularExpression::DefaultWildcardConversion));
        return out;
    }();
    return list;
}

// Copies one file, replacing any file of that name at `dst`.
Status copy_over(const QString &src, const QString &dst) {
    // The error_code overload reports a file system error as a value instead of throwing;
    // compile() catches nothing but JSON exceptions, so a thrown one would escape it.
    std::error_code ec;
    std::filesystem::copy_file(to_fs_path(src), to_fs_path(dst),
                               std::filesystem::copy_options::overwrite_existing, ec);
    if (ec)
        return fail(QStringLiteral("Could not copy %1: %2").arg(native(src), QString::fromStdString(ec.message())));
    return {};
}

// Copies a folder's shipping entries into `dst`, replacing files of the
// same name and keeping others there.
Status copy_shipping_tree(const QString &src, const QString &dst) {
    if (!QDir().mkpath(dst)) return fail(QStringLiteral("Could not create %1").arg(native(dst)));
    const QFileInfoList entries = QDir(src).entryInfoList(
        QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Unsorted);
    for (const QFileInfo &fi : entries) {
        // Tested at each depth and for folders as well as files, so a match on a folder name drops
        // everything below it.
        if (is_non_shipping(fi.fileName())) continue;
        const QString target = QDir(dst).filePath(fi.fileName());
        if (fi.isDir()) {
            // A linked folder may lead back up the tree; the song's own
            // content is never behind one.
            if (fi.isSymLink()) continue;
            if (Status st = copy_shipping_tree(fi.filePath(), target); !st) return st;
            continue;
        }
        // The first failure ends the copy and leaves `dst` half filled. compile() copes by giving
        // up the whole build folder.
        if (Status st = copy_over(fi.filePath(), target); !st) return st;
    }
    return {};
}

// Moves (or, across file systems, copies) a folder into `dst`, merging
// into a folder of that name.
Status move_tree(const QString &src, const QString &dst) {
    // The quick path needs a free target name. If `dst` exists, or the rename fails as it does
    // between file systems, the entries are handled one by one below, and each subfolder tries a
    // rename of its own again.
    if (!QFileInfo::exists(dst) && QDir().rename(src, dst)) return {};
    if (!QDir().mkpath(dst)) return fail(QStringLiteral("Could not create %1").arg(native(dst)));
    const QFileInfoList entries =
        QDir(src).entryInfoList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden,
                                QDir::Unsorted);
    for (const QFileInfo &fi : entries) {
        const QString target = QDir(dst).filePath(fi.fileName());
        if (fi.isDir()) {
            if (Status st = move_tree(fi.filePath(), target); !st) return st;
            continue;
        }
        // Files are copied, not moved, on this path, so the source stays behind and the caller has
        // to remove it.
        if (Status st = copy_over(fi.filePath(), target); !st) return st;
    }
    return {};
}

// The archive entries of the build folder: a folder's own files first, then
// its subfolders, each in the file system's listing order.
void collect_files(const QString &dir, const QString &prefix, std::vector<PackageFile> &out,
                   quint64 &total_bytes) {
    const QDir d(dir);
    for (const QFileInfo &fi :
         d.entryInfoList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Unsorted)) {
        // Entry names are relative to the build folder and use "/" on every platform. With the
        // prefix "Song/stems/", the file "kick.wav" becomes "Song/stems/kick.wav".
        out.push_back({prefix + fi.fileName(), fi.filePath()});
        total_bytes += static_cast<quint64>(fi.size());
    }
    for (const QFileInfo &fi :
         d.entryInfoList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Unsorted)) {
        if (fi.isSymLink()) continue;
        collect_files(fi.filePath(), prefix + fi.fileName() + "/", out, total_bytes);
    }
}

Status write_data_file(const QString &path, const ojson &data) {
    QFile f(path);
    const QByteArray bytes = dump_json_bytes(data, 2);
    // QFile buffers its writes, so a full disk may show up only at the flush. Checking the open,
    // the byte count and the flush together keeps a truncated data file from passing as written.
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(bytes) != bytes.size() ||
        !f.flush())
        return fail(QStringLiteral("Could not write %1: %2").arg(native(path), f.errorString()));
    return {};
}

} // namespace

// Takes a bare entry name, not a path, since the patterns are matched against the whole string.
bool is_non_shipping(const QString &entry_name) {
    for (const QRegularExpression &re : non_shipping_regexes())
        if (re.match(entry_name).hasMatch()) return true;
    return false;
}

// Returns the paths of the folders that were really removed; one that could not be deleted is left
// out of the list and raises no error.
QStringList remove_stale_build_folders(const QString &exports_dir) {
    QStringList removed;
    const QFileInfoList dirs = QDir(exports_dir).entryInfoList(
        {PACKAGE_BUILD_PREFIX + "*"}, QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden);
    for (const QFileInfo &fi : dirs) {
        // A link that happens to carry the prefix is left alone, so the sweep does not follow it
        // to a folder elsewhere.
        if (fi.isSymLink()) continue;
        const QString lock_path = QDir(fi.filePath()).filePath(QLatin1String(BUILD_LOCK_NAME));
        // A folder without its lock is one a compile is only now setting up.
        if (!QFileInfo::exists(lock_path)) continue;
        QLockFile lock(lock_path);
        // Turns off expiry by age. With Qt's default of 30 seconds, the lock of a long compile
        // would count as stale and its folder would be deleted while in use.
        lock.setStaleLockTime(0);
        if (!lock.tryLock(0)) continue;  // its compile is still running
        // Getting the lock proved that the owner is gone. It is let go before the removal because
        // the lock file is inside the folder.
        lock.unlock();
        if (QDir(fi.filePath()).removeRecursively()) {
            qCInfo(lcSt4Compiler, "Removed the leftover build folder %s", qUtf8Printable(fi.filePath()));
            removed << fi.filePath();
        }
    }
    return removed;
}

// Prefers the trimmed title from the song's working state and falls back to the folder name when
// that state is missing, unreadable, not an object or has a blank title.
QString song_folder_title(const QString &song_folder) {
    const std::optional<ojson> state = read_json_file(StateManager::working_path(song_folder));
    const QString title = state && state->is_object() ? json_str(*state, "title").trimmed() : QString();
    // cleanPath drops a trailing slash, without which fileName() would be empty: "Songs/Intro/"
    // gives "Intro".
    return title.isEmpty() ? QFileInfo(QDir::cleanPath(song_folder)).fileName() : title;
}

St4bCompiler::St4bCompiler(ProjectManager project_manager) : pm(std::move(project_manager)) {}

// Passes an empty base path, as only a merge reads one.
Result<QString> St4bCompiler::compile_backup(const QStringList &song_paths,
                                             const St4bConfig &version_config,
                                             const QString &output_filename,
                                             const PackageProgress &progress_callback,
                                             QStringList *left_out) const {
    return compile(Kind::Backup, song_paths, version_config, {}, output_filename, progress_callback, left_out);
}

Result<QString> St4bCompiler::compile_song_share(const QStringList &song_paths,
                                                 const St4bConfig &version_config,
                                                 const QString &output_filename,
                                                 const PackageProgress &progress_callback,
                                                 QStringList *left_out) const {
    return compile(Kind::Share, song_paths, version_config, {}, output_filename, progress_callback, left_out);
}

Result<QString> St4bCompiler::compile_merge_backup(const QStringList &song_paths,
                                                   const St4bConfig &version_config,
                                                   const QString &base_backup_path,
                                                   const QString &output_filename,
                                                   const PackageProgress &progress_callback,
                                                   QStringList *left_out) const {
    return compile(Kind::Merge, song_paths, version_config, base_backup_path, output_filename,
                   progress_callback, left_out);
}

// Shared body of the three entry points. It returns the path of the finished package or the first
// failure, and in both cases the build folder is gone by the time the caller sees the result.
Result<QString> St4bCompiler::compile(Kind kind, const QStringList &song_paths,
                                      const St4bConfig &config, const QString &base_backup_path,
                                      const QString &output_filename,
                                      const PackageProgress &progress, QStringList *left_out) const {
    // Cleared up front so the list describes this run alone, even if the caller reuses it. Null
    // means the caller does not want it.
    if (left_out) left_out->clear();
    const int n = static_cast<int>(song_paths.size());
    // An empty callback is allowed. `current` is 0 during preparation, i + 1 while song i is
    // handled and n while finishing.
    const auto report = [&](int current, const QString &item, const QString &status) {
        if (progress) progress(current, n, item, status);
    };
    const QString data_name = kind == Kind::Share ? SHARE_DATA_FILENAME : BACKUP_DATA_FILENAME;

    try {
        ojson data;
        std::unique_ptr<BuildWorkspace> ws;
        if (kind == Kind::Merge) {
            report(0, QStringLiteral("Reading backup"), QStringLiteral("Extracting existing ST4 backup..."));
            auto created = BuildWorkspace::create(pm.exports_path);
            if (!created) return created.failure();
            ws = std::move(*created);
            // Unpacking inside the workspace puts the base on the same file system as "package",
            // so its folders can normally be renamed rather than copied, and the workspace's
            // removal covers it if a later step fails.
            auto base = read_existing_backup(base_backup_path, ws->root);
            if (!base) return base.failure();
            data = std::move(base->data);
            if (Status st = _update_base_data(data, config); !st) return st.failure();
            report(0, QStringLiteral("Reading backup"), QStringLiteral("Copying existing audio files..."));
            // Only folders are carried over. Loose files at the top of the old backup stay behind,
            // including its data file, whose content already lives in `data` and is written anew
            // below.
            const QFileInfoList folders = QDir(base->extraction_dir)
                                              .entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden,
                                                             QDir::Unsorted);
            for (const QFileInfo &fi : folders) {
                const Status moved = move_tree(fi.filePath(), QDir(ws->build_dir()).filePath(fi.fileName()));
                if (!moved) return moved.failure();
            }
            // Frees whatever the move left before the songs are copied. The result can be ignored,
            // as the workspace deletes its whole root at the end anyway.
            QDir(base->extraction_dir).removeRecursively();
        } else {
            report(0, QStringLiteral("Initializing"),
                   kind == Kind::Share ? QStringLiteral("Preparing song share...")
                                       : QStringLiteral("Preparing export..."));
            data = _new_data_map(kind == Kind::Backup, config.routing);
            auto created = BuildWorkspace::create(pm.exports_path);
            if (!created) return created.failure();
            ws = std::move(*created);
        }
        const QDir build(ws->build_dir());

        // Holds an entry for every path as the caller spelled it, so two spellings of one folder
        // lead to the same id.
        OrderedMap<QString, QString> path_to_id;
        QHash<QString, QString> id_by_folder;  // one song per folder, however its path is spelled
        QSet<QString> unrendered;
        for (int i = 0; i < n; ++i) {
            const QString &path = song_paths[i];
            const QString folder_key = StagingFolderLock::key_for(path);
            // A folder met again is neither copied nor given versions a second time. If paths 0
            // and 2 share a key, path 2 just takes over the id made for path 0.
            if (const auto it = id_by_folder.constFind(folder_key); it != id_by_folder.constEnd()) {
                path_to_id.set(path, *it);
                continue;
            }
            const QString folder_name = QFileInfo(QDir::cleanPath(path)).fileName();
            ojson manifest;
            QString name;
            {
                // Held across both the manifest read and the copy, so that the manifest fits the
                // audio files taken with it. The block ends before the versions are generated,
                // which work from the copy and need no hold on the song's folder.
                const StagingFolderLock lock(path);
                const QString manifest_path = QDir(path).filePath(SONG_MANIFEST_FILENAME);
                // A folder without a manifest is skipped and reported through `left_out`, not
                // treated as an error. The set keeps a folder listed twice from being named twice.
                if (!QFileInfo(manifest_path).isFile()) {
                    if (left_out && !unrendered.contains(folder_key)) *left_out << song_folder_title(path);
                    unrendered.insert(folder_key);
                    continue;
                }
                QString error;
                auto read = read_json_file(manifest_path, &error);
                // Unlike a missing manifest, one that is present but unreadable or not an object
                // ends the whole compile.
                if (!read || !read->is_object())
                    return fail(QStringLiteral("Could not read the manifest of %1: %2")
                                    .arg(folder_name, read ? QStringLiteral("not an object") : error));
                manifest = std::move(*read);
                name = json_str(manifest, "title");
                if (name.isEmpty()) name = folder_name;
                report(i + 1, name, QStringLiteral("Copying audio files..."));
                // In a merge, the base may already have put a folder of this name here. Files of
                // the same name are then replaced and the others remain.
                if (Status st = copy_shipping_tree(path, build.filePath(folder_name)); !st)
                    return st.failure();
            }
            report(i + 1, name, QStringLiteral("Generating versions..."));
            auto song_id =
                _generate_versions(manifest, folder_name, config, data, build.filePath(folder_name));
            if (!song_id) return song_id.failure();
            path_to_id.set(path, *song_id);
            // Recorded only once the versions exist, so a later duplicate can rely on the id.
            id_by_folder.insert(folder_key, *song_id);
        }

        // Needs the finished `path_to_id`, hence after the loop. A share carries neither playlists
        // nor keywords.
        if (kind != Kind::Share) {
            _generate_playlists(config, data, path_to_id);
            _generate_keywords(config, data, path_to_id);
        }

        report(n, QStringLiteral("Finalizing"),
               kind == Kind::Share ? QStringLiteral("Writing song share data...")
                                   : QStringLiteral("Writing backup data..."));
        // Must follow every step that changes `data`, and must come before the archive, which
        // picks the file up from the build folder.
        if (Status st = write_data_file(build.filePath(data_name), data); !st) return st.failure();

        report(n, QStringLiteral("Finalizing"), QStringLiteral("Creating archive..."));
        const QString final_path = QDir(pm.exports_path).filePath(output_filename);
        if (Status st = _write_archive(ws->build_dir(), final_path, data_name); !st) return st.failure();

        report(n, QStringLiteral("Complete"),
               kind == Kind::Share   ? QStringLiteral("Song share export finished!")
               : kind == Kind::Merge ? QStringLiteral("Merge export finished!")
                                     : QStringLiteral("Export finished!"));
        return final_path;
    } catch (const ojson::exception &e) {
        // Data of an unexpected shape in a base backup; the build folder is
        // already gone with its workspace.
        return fail(QStringLiteral("Could not build the package data: %1").arg(QString::fromUtf8(e.what())));
    }
}

// Unpacks a backup into a fresh folder under `parent_dir`, or under the system's temp folder if
// that is empty, and parses its data file. On success the caller has to delete the returned
// extraction folder.
Result<ExistingBackup> St4bCompiler::read_existing_backup(const QString &backup_path,
                                                          const QString &parent_dir,
                                                          const PackageArchiveLimits &limits) {
    const QString parent = parent_dir.isEmpty() ? QDir::tempPath() : parent_dir;
    QTemporaryDir dir(QDir(parent).filePath(MERGE_EXTRACT_PREFIX + "XXXXXX"));
    if (!dir.isValid())
        return fail(QStringLiteral("Could not create a folder in %1: %2").arg(native(parent), dir.errorString()));
    // Removed with `dir` on every failure below; the caller owns it after.
    if (Status st = extract_package(backup_path, dir.path(), limits); !st) return st.failure();
    const QString data_path = QDir(dir.path()).filePath(BACKUP_DATA_FILENAME);
    if (!QFileInfo(data_path).isFile())
        return fail(QStringLiteral(
            "No backup_data.json found in the .st4b file. Is this a valid StageRizod 4 backup?"));
    // Declared after `dir`, so on a failed return the file is closed before the folder is deleted.
    QFile f(data_path);
    if (!f.open(QIODevice::ReadOnly))
        return fail(QStringLiteral("Could not read %1: %2").arg(BACKUP_DATA_FILENAME, f.errorString()));
    QString error;
    auto data = parse_json(f.readAll(), &error);
    if (!data) return fail(QStringLiteral("%1: %2").arg(BACKUP_DATA_FILENAME, error));
    // Ownership passes to the caller only here, after the last step that can fail.
    dir.setAutoRemove(false);
    return ExistingBackup{std::move(*data), dir.path()};
}

// The archive is built under a ".part" name and takes its final name only when complete, so a
// failed write does not touch a package already there.
Status St4bCompiler::_write_archive(const QString &build_dir, const QString &final_path,
                                    const QString &data_filename) {
    // Two compiles to one package name take turns over its ".part".
    const PathLock lock(final_path);
    const QString part = final_path + QStringLiteral(".part");
    // Deletes the partial file on each early return. Being declared after `lock`, the guard is
    // destroyed first, so the deletion happens while the name is still locked.
    struct PartGuard {
        QString path;
        bool done = false;
        ~PartGuard() {
            if (!done) QFile::remove(path);
        }
    } guard{part};

    const QDir build(build_dir);
    const PackageFile data_file{data_filename, build.filePath(data_filename)};
    std::vector<PackageFile> files;
    quint64 total = static_cast<quint64>(QFileInfo(data_file.source_path).size());
    collect_files(build_dir, QString(), files, total);
    // The data file is handed to the writer separately, so it is dropped from the list to avoid a
    // second entry. Only the top-level one matches; a file of that name inside a song folder has a
    // prefix and stays.
    std::erase_if(files, [&](const PackageFile &f) { return f.entry_name == data_filename; });

    // The added 1 stands for the data file just taken out: 12 other files make 13 entries.
    const bool zip64 = package_needs_zip64(total, static_cast<qsizetype>(files.size()) + 1);
    if (Status st = write_package_zip(part, data_file, files, zip64); !st) return st;
    QString error;
    if (!file_ops().rename(part, final_path, &error))
        return fail(QStringLiteral("Could not move the package to %1: %2").arg(native(final_path), error));
    // Set only after the rename worked; until then the guard would still delete the partial file.
    guard.done = true;
    return {};
}

} // namespace qv
