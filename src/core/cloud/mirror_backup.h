#pragma once
// Backup of the cloud mirror: the local scan (project root, downloads folder,
// stems referenced from elsewhere, the catalogue cache), hashing with a cache
// keyed by size and nanosecond modification time, the skip when nothing
// changed since the last backup of the same set, the quota pre-flight, and
// the upload and commit of a new version.
#include "core/cloud/mirror_engine.h"

namespace qv::cloud {

inline const QString HASH_CACHE_NAME = QStringLiteral("mirror_hash_cache.json");
inline const QString STATE_NAME = QStringLiteral("mirror_state.json");

struct ScanEntry {
    QString mirror_path;
    QString source;                   // empty for in-memory entries
    std::optional<QByteArray> data;   // the settings export
    qint64 size = 0;
    QString sha;                      // empty until hashed, or when unreadable
};

struct ScanResult {
    std::vector<ScanEntry> entries;   // in the order found; mirror paths unique
    QStringList warnings;
};

ScanResult scan_local(const QString &project_root, const QString &download_root, bool include_exports = false);

// Hash of a file, 1 MiB at a time, testing the cancel flag before each read.
Result<QString> sha256_file(const QString &path, ThreadEvent *cancel = nullptr);

// Size and modification time in nanoseconds, without following links.
struct FileStamp {
    qint64 size = 0;
    qint64 mtime_ns = 0;
};
std::optional<FileStamp> file_stamp(const QString &path);

// The hash cache "mirror_hash_cache.json": absolute path -> (size, mtime_ns, sha).
QString hash_cache_key(const QString &path);
// Keyed documents of many entries: a sorted map, so lookups stay logarithmic.
using KeyedJson = nlohmann::json;
KeyedJson load_json_object(const QString &path);
Status save_json_object(const QString &path, const KeyedJson &doc);
QString hash_cache_path();
QString state_path();

// Fills every entry's hash and refreshes its size. Fails only by cancel; the
// cache keeps what was computed either way.
Status compute_hashes(std::vector<ScanEntry> &entries, const MirrorProgress &progress, ThreadEvent *cancel);

QString manifest_fingerprint(const std::vector<ScanEntry> &entries);
QString state_key(const QString &project_root, const QString &download_root, bool include_exports);

struct BackupResult {
    ojson answer = ojson::object();   // the commit answer's fields
    bool unchanged = false;
    qint64 version = 0;
    qint64 uploaded_bytes = 0;
    qint64 uploaded_files = 0;
    QStringList warnings;
};

Result<BackupResult> backup(const QString &project_root, const QString &download_root, const QByteArray &settings_bytes,
                            const QString &device = {}, bool include_exports = false,
                            const MirrorProgress &progress = {}, ThreadEvent *cancel = nullptr,
                            bool skip_if_unchanged = false);

} // namespace qv::cloud
