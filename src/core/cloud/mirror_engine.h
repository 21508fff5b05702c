#pragma once
// Cloud mirror engine: content-addressed, incremental copies of the user's
// data on the account service. Blobs (named by their SHA-256) travel to and
// from object storage through presigned addresses only; a gzip manifest of
// (mirror path, hash, size) is committed as a numbered version.
//
// Every operation blocks (worker threads only), reports through a plain
// progress callback and stops when its cancel flag is set. Failures are
// texts fit for the user; a cancel is the failure `MIRROR_CANCELLED`.
// Presigned addresses carry credentials in their query: they are never
// logged, shown or put in a failure text.
#include "core/net/http_client.h"
#include "core/util/json.h"
#include "core/util/result.h"
#include "core/util/thread_event.h"

#include <QByteArray>
#include <QSet>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace qv::cloud {

inline constexpr int MANIFEST_FORMAT = 2;
inline constexpr qint64 HASH_CHUNK = 1048576;
inline constexpr int CHECK_BATCH = 5000;
inline constexpr int PRESIGN_BATCH = 1000;
inline constexpr int UPLOAD_WORKERS = 8;
inline constexpr int STORAGE_TIMEOUT_S = 1800;
// Hops a service blob download may take to object storage (without the token).
inline constexpr int BLOB_REDIRECTS = 3;
inline constexpr int STORAGE_RETRIES = 3;
// A fetched manifest is refused beyond these sizes (a small gzip can inflate
// without bound): compressed, and inflated.
inline constexpr qint64 MAX_MANIFEST_GZIP_BYTES = 64LL * 1024 * 1024;
inline constexpr qint64 MAX_MANIFEST_BYTES = 512LL * 1024 * 1024;

inline const QString MIRROR_CANCELLED = QStringLiteral("Cancelled.");
inline const QString DEFAULT_CHECKSUM_HEADER = QStringLiteral("x-amz-checksum-sha256");

bool is_cancelled_error(const QString &error);
// Sets the flag when there is one.
void cancel_all(ThreadEvent *cancel);

// (stage, done, total): stage "scan", "hash", "upload", "download" or "commit".
// Called from transfer threads too: must be thread-safe.
using MirrorProgress = std::function<void(const QString &stage, qint64 done, qint64 total)>;
// Calls the callback; anything it throws is swallowed.
void report(const MirrorProgress &progress, const QString &stage, qint64 done, qint64 total);

// "512 B", "2 KB", "1.5 MB": base 1024, B and KB without decimals.
QString human_bytes(std::optional<qint64> n);

// Path collapsed lexically, backslashes as "/", no trailing "/", lower-cased
// on Windows; the empty path gives ".".
QString comparison_form(const QString &path);
bool is_under(const QString &path, const QString &root);

// "tracks.db" in the per-user application folder.
QString tracks_db_path();

QString sha256_hex(const QByteArray &bytes);

// ---- manifest ----
struct ManifestEntry {
    QString p;   // mirror path
    QString h;   // SHA-256, 64 lower-case hex digits
    qint64 s = 0;
};

struct Manifest {
    qint64 created = 0;
    QString device;
    QString platform;
    QString project_root;
    QString downloads_root;
    bool has_roots = false;
    std::vector<ManifestEntry> entries;  // sorted by mirror path when built
};

// "darwin", "win32" or "linux".
QString platform_name();
ojson manifest_to_json(const Manifest &m);
QByteArray manifest_gzip(const Manifest &m);
// Inflates (within the cap) and checks the types of a fetched manifest.
Result<Manifest> parse_manifest_gzip(const QByteArray &gz, qint64 max_inflated = MAX_MANIFEST_BYTES);

// ---- service answers ----
// The message for a service answer that is not 200.
QString status_message(int status, const QByteArray &body, const QString &failure_name, bool is_commit = false);

struct VersionRecord {
    QString id;
    qint64 version = 0;
    QString created_at;
    QString device;
    qint64 total_bytes = 0;
    qint64 file_count = 0;
};

struct Usage {
    std::optional<qint64> used_bytes;
    std::optional<qint64> quota_bytes;
};

Result<Usage> get_usage();
Result<std::vector<VersionRecord>> list_mirrors();
Result<Manifest> fetch_manifest(const QString &mirror_id);
Result<QSet<QString>> check_missing(const QStringList &hashes);
Result<ojson> commit_manifest(const Manifest &manifest, const QString &device = {});
Status confirm_blobs(const std::vector<std::pair<QString, qint64>> &blobs);
// GET "/sync/mirror/blobs/{sha}" collected whole (the settings export).
Result<QByteArray> fetch_service_blob(const QString &sha, const QString &failure_name, int timeout_s);

// ---- object storage ----
// The one client for object-storage traffic: retries connection failures
// and 500/502/503/504 with exponential back-off. Each call makes its own
// network manager on the calling thread, so transfer threads share it.
class StorageClient {
public:
    explicit StorageClient(std::shared_ptr<IHttpClient> http = {});
    // Transport failures come back scrubbed of the address.
    HttpResult send(HttpCall call, ThreadEvent *cancel);
    void set_backoff_base(std::chrono::milliseconds base) { backoff_base_ = base; }

private:
    std::shared_ptr<IHttpClient> http_;
    std::chrono::milliseconds backoff_base_{500};
};

std::shared_ptr<StorageClient> storage_client();
// Tests: replace the shared client (nullptr: a fresh default on next use).
void set_storage_client(std::shared_ptr<StorageClient> client);

// One blob to send: from a file or from memory.
struct UploadItem {
    QString hash;
    qint64 size = 0;
    QString path;
    std::optional<QByteArray> data;
};

Result<qint64> upload_all(const std::vector<UploadItem> &to_upload, const MirrorProgress &progress,
                          ThreadEvent *cancel);
Status download_all(const std::vector<std::pair<ManifestEntry, QString>> &items, const MirrorProgress &progress,
                    ThreadEvent *cancel);
// Writes one verified file through "<dest>.part"; an existing destination is
// moved aside to the next free ".bak" name first.
Status download_blob(const QString &sha, const QString &dest,
                     const std::function<void(qint64)> &progress_bytes = {}, ThreadEvent *cancel = nullptr,
                     const QString &url = {});
Status upload_blob(const QString &sha, const UploadItem &item, ThreadEvent *cancel = nullptr);

// The first free name of "<path>.bak", "<path>.bak.1", "<path>.bak.2", ...;
// for a JSON document, from "<path>.bak.1" on.
QString free_bak_path(const QString &path);

} // namespace qv::cloud
