#include "core/cloud/mirror_restore.h"

#include "core/cloud/mirror_backup.h"
#include "core/store/state_manager.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <set>

namespace qv::cloud {

namespace {

// A real folder at or above `path`: the deepest one that exists.
QString deepest_existing(QString path) {
    for (;;) {
        const QFileInfo fi(path);
        if (fi.exists() || fi.isSymLink()) return path;
        const QString up = fi.path();
        if (up == path || up.isEmpty()) return {};
        path = up;
    }
}

std::optional<QString> join_under(const QString &root, const QString &rest) {
    if (root.isEmpty() || rest.isEmpty() || rest.startsWith(QLatin1Char('/'))) return std::nullopt;
    QString out = QDir::cleanPath(root);
    for (const QString &part : rest.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        if (part == QLatin1String("..") || part == QLatin1String(".")) return std::nullopt;
        if (part.size() >= 2 && part[1] == QLatin1Char(':')) return std::nullopt;  // "C:..."
#ifdef Q_OS_WIN
        if (part.contains(QLatin1Char('\\')) || part.contains(QLatin1Char(':'))) return std::nullopt;
#endif
        out += QLatin1Char('/') + part;
    }
    if (!is_under(out, root) || comparison_form(out) == comparison_form(root)) return std::nullopt;
    // A symbolic link inside the root must not carry a write elsewhere: the
    // deepest existing folder on the way resolves to a place under the root.
    const QFileInfo root_info(root);
    if (root_info.exists()) {
        const QString canonical_root = root_info.canonicalFilePath();
        const QString existing = deepest_existing(QFileInfo(out).path());
        if (!existing.isEmpty() && is_under(existing, root)) {
            const QString resolved = QFileInfo(existing).canonicalFilePath();
            if (resolved.isEmpty() || !is_under(resolved, canonical_root)) return std::nullopt;
        }
    }
    return out;
}

// A recovery file on offer here, written after the backup was made, holds
// edits newer than anything the backup brings back.
bool newer_than_backup(const QString &recovery, const Manifest &manifest) {
    const QFileInfo fi(recovery);
    return manifest.created > 0 && fi.isFile() && fi.lastModified().toSecsSinceEpoch() > manifest.created &&
           StateManager::has_recovery(fi.path());
}

// The recovery file beside a restored committed file, or the restored
// recovery file itself.
std::optional<QString> recovery_of(const QString &dest) {
    const QFileInfo fi(dest);
    if (fi.fileName() != QLatin1String(StateManager::WORKING_FILENAME) &&
        fi.fileName() != QLatin1String(StateManager::AUTOSAVE_FILENAME))
        return std::nullopt;
    return StateManager::autosave_path(fi.path());
}

} // namespace

std::optional<QString> dest_for(const QString &mirror_path, const QString &project_root, const QString &download_root) {
    if (mirror_path == QLatin1String("settings.json")) return std::nullopt;
    if (mirror_path == QLatin1String("appdata/tracks.db")) return tracks_db_path();
    if (mirror_path.startsWith(QLatin1String("project/")))
        return join_under(project_root, mirror_path.mid(8));
    if (mirror_path.startsWith(QLatin1String("downloads/")))
        return join_under(download_root, mirror_path.mid(10));
    return std::nullopt;
}

bool local_matches(const ManifestEntry &entry, const QString &dest, const nlohmann::json &cache) {
    const auto stamp = file_stamp(dest);
    if (!stamp || stamp->size != entry.s) return false;
    const auto it = cache.find(hash_cache_key(dest).toStdString());
    if (it != cache.end() && it->is_array() && it->size() == 3 && (*it)[0] == stamp->size &&
        (*it)[1] == stamp->mtime_ns && (*it)[2].is_string())
        return QString::fromStdString((*it)[2].get<std::string>()) == entry.h;
    auto h = sha256_file(dest);
    return h && *h == entry.h;
}

RootPairs root_pairs(const Manifest &manifest, const QString &project_root, const QString &download_root) {
    RootPairs pairs;
    const std::pair<QString, QString> candidates[] = {{manifest.project_root, project_root},
                                                      {manifest.downloads_root, download_root}};
    for (const auto &[old_root, new_root] : candidates)
        if (!old_root.isEmpty() && !new_root.isEmpty() && comparison_form(old_root) != comparison_form(new_root))
            pairs.emplace_back(old_root, new_root);
    std::stable_sort(pairs.begin(), pairs.end(), [](const auto &a, const auto &b) {
        return comparison_form(a.first).size() > comparison_form(b.first).size();
    });
    return pairs;
}

Result<RestoreResult> restore(const Manifest &manifest, const QString &project_root, const QString &download_root,
                              const MirrorProgress &progress, ThreadEvent *cancel) {
    std::vector<std::pair<ManifestEntry, QString>> plan;
    std::set<QString> planned_dests;
    QString settings_sha;
    for (const ManifestEntry &e : manifest.entries) {
        if (e.p == QLatin1String("settings.json")) {
            settings_sha = e.h;
            continue;
        }
        const auto dest = dest_for(e.p, project_root, download_root);
        if (!dest) continue;
        // Two entries on one file (a root inside the other, a case-blind
        // disk) would share one ".part": the first one wins.
        if (!planned_dests.insert(comparison_form(*dest)).second) continue;
        plan.emplace_back(e, *dest);
    }
    // Newer unsaved edits are neither replaced nor moved aside: they stay on
    // offer over the restored state, whose files take the download's time.
    std::set<QString> newer_recovery;
    for (const auto &item : plan)
        if (const auto recovery = recovery_of(item.second); recovery && newer_than_backup(*recovery, manifest))
            newer_recovery.insert(*recovery);
    const KeyedJson cache = load_json_object(hash_cache_path());
    std::vector<std::pair<ManifestEntry, QString>> fetch;
    // A file that holds the backup's bytes is the backup's as much as one
    // fetched now: an earlier run of this Restore may have written it and
    // failed before it could relocate.
    std::set<QString> backups_own;
    for (const auto &item : plan) {
        if (cancel && cancel->is_set()) return fail(MIRROR_CANCELLED);
        if (newer_recovery.count(item.second)) continue;
        if (!local_matches(item.first, item.second, cache)) fetch.push_back(item);
        backups_own.insert(comparison_form(item.second));
    }
    if (auto st = download_all(fetch, progress, cancel); !st) return st.failure();
    for (const QString &recovery : newer_recovery) StateManager::keep_recovery_newer(QFileInfo(recovery).path());

    RestoreResult r;
    if (!settings_sha.isEmpty()) {
        auto bytes = fetch_service_blob(settings_sha, QStringLiteral("Settings download"), 60);
        if (!bytes) return bytes.failure();
        r.settings_bytes = *bytes;
    }
    if (cancel && cancel->is_set()) return fail(MIRROR_CANCELLED);
    const RootPairs pairs = root_pairs(manifest, project_root, download_root);
    // A stored path of a song made here moves only where it names nothing
    // here and its rebased form does: a root may now lie under the old one,
    // or on the old downloads folder, where the paths of songs made since are
    // right as they are. A file holding the backup's bytes names the copies
    // this Restore brought back, though the old root still holds older ones.
    // A file rewritten keeps its former content as ".bak".
    RelocationRules rules = strict_relocation_rules();
    rules.written_here = [&backups_own](const QString &file) { return backups_own.count(comparison_form(file)) > 0; };
    if (!project_root.isEmpty() && !pairs.empty())
        r.relocated = relocate_library(QDir(project_root).filePath(QStringLiteral("_StagingDB")), pairs, rules);
    r.restored = int(fetch.size());
    r.skipped = int(plan.size() - fetch.size());
    r.old_project_root = manifest.project_root;
    r.old_downloads_root = manifest.downloads_root;
    r.has_old_roots = manifest.has_roots;
    return r;
}

} // namespace qv::cloud
