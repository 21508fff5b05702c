/*
 * Finds, creates, lists and copies song folders under one project root. The paths are joined once
 * from the root, and folders come into being only when a method needs them: a song's staging
 * folder first makes the shared ones, then itself and its guide folder. Duplicating copies the
 * whole folder before StateManager rewrites the identity inside the copy, so the source is only
 * read. Failures come back as an empty optional or false, with the reason in an optional error
 * string.
 */
#include "core/store/project_manager.h"

#include "core/app/app_paths.h"
#include "core/store/state_manager.h"
#include "core/util/atomic_file.h"
#include "core/util/fs_path.h"
#include "core/util/ids.h"
#include "core/util/json.h"

#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QSettings>
#include <filesystem>
#include <system_error>

namespace qv {

Q_LOGGING_CATEGORY(lcProject, "project_manager")

namespace fs = std::filesystem;

namespace {

QString join(const QString &a, const QString &b) { return QDir(a).filePath(b); }

// mkpath also succeeds when the folder is already there, so callers can repeat this freely.
// `error` may be null.
bool make_dir(const QString &path, QString *error) {
    if (QDir().mkpath(path)) return true;
    if (error) *error = QStringLiteral("cannot create folder %1").arg(path);
    return false;
}

fs::path to_path(const QString &s) { return to_fs_path(s); }

// Copies a folder tree, leaving out render manifests; symbolic links are
// copied as links and file times are kept. The target must not exist.
void copy_tree(const fs::path &from, const fs::path &to) {
    // create_directory returns false, without throwing, for a folder that already exists; that
    // case is turned into an error so two trees are never merged.
    if (!fs::create_directory(to, from))
        throw fs::filesystem_error("target exists", to, std::make_error_code(std::errc::file_exists));
    for (const auto &entry : fs::directory_iterator(from)) {
        const auto name = entry.path().filename();
        if (name == ProjectManager::MANIFEST_FILENAME) continue;
        const auto target = to / name;
        // symlink_status looks at the link itself. A plain status would follow it, and a link to a
        // folder would be descended into and copied as real files.
        const auto status = entry.symlink_status();
        if (fs::is_symlink(status)) {
            fs::copy_symlink(entry.path(), target);
        } else if (fs::is_directory(status)) {
            copy_tree(entry.path(), target);
        } else {
            fs::copy_file(entry.path(), target, fs::copy_options::none);
            // StateManager::has_recovery compares the times of the recovery and committed files,
            // so fresh times would let the copying order decide whether a recovery is offered.
            fs::last_write_time(target, fs::last_write_time(entry.path()));
        }
    }
    // Set last, because each entry created inside changes the folder's own time.
    fs::last_write_time(to, fs::last_write_time(from));
}

} // namespace

ProjectManager::ProjectManager(const QString &root)
    : project_root(root), staging_db_path(join(root, STAGING_DIRNAME)),
      global_cache_path(join(root, GLOBAL_CACHE_DIRNAME)), exports_path(join(root, EXPORTS_DIRNAME)),
      separated_path(join(root, SEPARATED_DIRNAME)) {}

std::optional<ProjectManager> ProjectManager::from_settings() {
    const QString root = QSettings().value("project_root").toString().trimmed();
    if (root.isEmpty()) return std::nullopt;
    return ProjectManager(root);
}

bool ProjectManager::ensure_directories(QString *error) const {
    // Stops at the first folder that fails, so `error` names that one.
    return make_dir(staging_db_path, error) && make_dir(global_cache_path, error) &&
           make_dir(exports_path, error);
}

std::optional<QString> ProjectManager::create_song_staging(SongModel &song, QString *error, bool *made) const {
    if (!ensure_directories(error)) return std::nullopt;
    QString folder;
    if (song.staging_dir && !song.staging_dir->isEmpty()) {
        const QString parent = QDir::cleanPath(QFileInfo(*song.staging_dir).absolutePath());
        // Only a folder directly under this root's staging folder is reused. With root "/p",
        // "/p/_StagingDB/Intro__ab12cd" is kept, while "/old/_StagingDB/Intro__ab12cd" leaves
        // `folder` empty and a path under "/p" is built below.
        if (parent == QDir::cleanPath(QFileInfo(staging_db_path).absoluteFilePath()))
            folder = QDir::cleanPath(QFileInfo(*song.staging_dir).absoluteFilePath());
    }
    if (folder.isEmpty()) folder = join(staging_db_path, song.folder_name());
    // Must be asked before make_dir, after which the folder exists either way.
    if (made) *made = !QFileInfo::exists(folder);
    if (!make_dir(folder, error) || !make_dir(join(folder, RAW_GUIDES_DIRNAME), error))
        return std::nullopt;
    // Stored only once both folders exist, so a failure leaves the song's staging_dir as it was.
    song.staging_dir = folder;
    return folder;
}

std::optional<QString> ProjectManager::get_local_cache_path(SongModel &song, QString *error) const {
    // A staging_dir that is already set is taken as it stands, even outside this root; only an
    // unset one goes through create_song_staging.
    if (!song.staging_dir || song.staging_dir->isEmpty())
        if (!create_song_staging(song, error)) return std::nullopt;
    const QString raw = join(*song.staging_dir, RAW_GUIDES_DIRNAME);
    if (!make_dir(raw, error)) return std::nullopt;
    return raw;
}

QStringList list_song_folders(const QString &staging_db) {
    QStringList out;
    QDir dir(staging_db);
    if (!dir.exists()) return out;
    const auto entries =
        dir.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Unsorted);
    for (const QFileInfo &e : entries)
        if (e.fileName().contains("__") &&
            QFileInfo(StateManager::working_path(e.absoluteFilePath())).isFile())
            out << e.absoluteFilePath();
    return out;
}

QStringList ProjectManager::list_processed_songs() const { return list_song_folders(staging_db_path); }

// Only the last suffix is counted up: "Intro (Copy 2)" captures "Intro" and 2 and gives "Intro
// (Copy 3)", while "A (Copy) (Copy)" gives "A (Copy) (Copy 2)". A bare "(Copy)" counts as 1. The
// match is case-sensitive, so "Intro (copy)" gets a new " (Copy)" appended.
QString ProjectManager::copy_name(const QString &name) {
    static const QRegularExpression copy_re(
        QStringLiteral(R"(^(.*?)\s*\(Copy(?:\s+([0-9]+))?\s*\)\s*$)"),
        QRegularExpression::DotMatchesEverythingOption);
    const auto m = copy_re.match(name);
    if (!m.hasMatch()) return name + " (Copy)";
    const qint64 n = m.captured(2).isEmpty() ? 1 : m.captured(2).toLongLong();
    return m.captured(1).trimmed() + QStringLiteral(" (Copy %1)").arg(n + 1);
}

std::optional<QString> ProjectManager::duplicate_project(const QString &song_folder, QString *error) const {
    const auto fail = [error](const QString &why) -> std::optional<QString> {
        qCCritical(lcProject, "Cannot duplicate project: %s", qUtf8Printable(why));
        if (error) *error = why;
        return std::nullopt;
    };
    const QString state_path = join(song_folder, StateManager::WORKING_FILENAME);
    if (!QFileInfo::exists(state_path))
        return fail(QStringLiteral("no %1 in %2").arg(StateManager::WORKING_FILENAME, song_folder));
    QString err;
    auto state = read_json_file(state_path, &err);
    if (!state || !state->is_object()) {
        // The file parsed but holds another kind of value, so the reader left no reason to report.
        if (state) err = QStringLiteral("not a JSON object");
        return fail(QStringLiteral("cannot read the project state: ") + err);
    }
    const QString new_id = new_uuid();
    const QString suffix = QString(new_id).remove('-').left(6);
    const QString old_title = json_str(*state, "title", QStringLiteral("Untitled"));
    const QString new_title = copy_name(old_title);
    const QString old_project = json_str(*state, "project_name");
    const QString new_project = old_project.isEmpty() ? QString() : copy_name(old_project);
    // The "__" is what list_song_folders looks for; the six characters from the new id keep copies
    // with the same title apart.
    const QString target = join(staging_db_path, folder_title_part(new_title) + "__" + suffix);

    // Checked before the copy because the cleanup below deletes `target` whole, which would take a
    // folder that was there already. exists() follows links and is false for a dangling one, hence
    // the isSymLink test.
    if (QFileInfo::exists(target) || QFileInfo(target).isSymLink())
        return fail(QStringLiteral("%1 already exists").arg(target));
    try {
        copy_tree(to_path(song_folder), to_path(target));
    } catch (const std::exception &e) {
        QDir(target).removeRecursively();  // no half copy stays behind
        return fail(QStringLiteral("cannot copy the song folder: ") + QString::fromLocal8Bit(e.what()));
    }

    // Captures by value: StateManager keeps this change and may run it again on a later autosave,
    // long after these locals are gone. A recovery file on offer in the copy gets the same edits,
    // so restoring it does not bring back the old id.
    const Status written = StateManager::update_project_state(target, [=](ojson &s) {
        s["id"] = to_json(new_id);
        s["title"] = to_json(new_title);
        s["project_name"] = to_json(new_project);
        s.erase("source_folder");
    });
    if (!written) {
        QDir(target).removeRecursively();
        return fail(QStringLiteral("cannot write the copy's project state: ") + written.error());
    }
    qCInfo(lcProject, "Duplicated project '%s' \u2192 '%s'", qPrintable(old_title), qPrintable(new_title));
    return target;
}

// A stored path that no longer exists is looked up by file name alone: "/old/click.wav" is tried
// as "click.wav" in the raw guides, then in the global cache. A path ending in a slash has no file
// name and gives nothing.
std::optional<QString> resolve_guide_path(const QString &stored, const QString &raw_guides_dir,
                                          const QString &global_cache_dir) {
    if (stored.isEmpty()) return std::nullopt;
    if (QFileInfo::exists(stored)) return stored;
    const QString base = QFileInfo(stored).fileName();
    if (base.isEmpty()) return std::nullopt;
    for (const QString &dir : {raw_guides_dir, global_cache_dir}) {
        // Joining to an empty folder name would search the process's current directory.
        if (dir.isEmpty()) continue;
        const QString candidate = join(dir, base);
        if (QFileInfo::exists(candidate)) return candidate;
    }
    return std::nullopt;
}

} // namespace qv
