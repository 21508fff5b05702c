#pragma once
// Restore of one mirror version onto this machine, whose folders may differ
// from the machine that made it: entries are mapped onto this machine's
// project root and downloads folder (never outside them), only missing or
// different files are fetched (verified, a replaced file kept as ".bak"),
// nothing is deleted, and the library's stored paths are rebased afterwards.
#include "core/cloud/mirror_engine.h"
#include "core/library/path_relocation.h"

namespace qv::cloud {

struct RestoreResult {
    int restored = 0;
    int skipped = 0;
    std::optional<QByteArray> settings_bytes;
    int relocated = 0;
    QString old_project_root;
    QString old_downloads_root;
    bool has_old_roots = false;
};

// Where a mirror path goes on this machine; none when it has no place here
// or would leave its root.
std::optional<QString> dest_for(const QString &mirror_path, const QString &project_root, const QString &download_root);

// True when the file at `dest` already holds the entry's content (hash cache
// first, else a full read). Never writes the cache.
bool local_matches(const ManifestEntry &entry, const QString &dest, const nlohmann::json &cache);

RootPairs root_pairs(const Manifest &manifest, const QString &project_root, const QString &download_root);

Result<RestoreResult> restore(const Manifest &manifest, const QString &project_root, const QString &download_root,
                              const MirrorProgress &progress = {}, ThreadEvent *cancel = nullptr);

} // namespace qv::cloud
