#pragma once
// Crash-safe file replacement: the new content goes to a temp file of its own
// beside the target ("<target>.<random>.tmp"), is flushed and fsynced, the
// previous file is copied to "<target>.bak", then the temp file is renamed over
// the target. Writers of one target take turns (PathLock). A failure at any
// step leaves the previous file as it was and is reported to the caller. A
// writer that takes its turn also removes the target's temp files that a
// killed writer left (see remove_abandoned_temps).
#include "core/util/result.h"

#include <QByteArray>
#include <QString>
#include <functional>

namespace qv {

enum class EmptyGuard {
    None,         // write whatever is given
    KeepPrewipe,  // replacing content by an empty document: copy the old file aside, then write
    Refuse,       // replacing content by an empty document: copy the old file aside, do not write
};

struct AtomicWriteOptions {
    bool keep_bak = true;
    EmptyGuard empty_guard = EmptyGuard::None;
    // Decides whether a document holds content; used on the old and the new
    // bytes when an empty guard is set. Default: any non-blank bytes.
    std::function<bool(const QByteArray &)> has_content;
    // With keep_bak: decides from the current file's bytes whether they earn
    // the ".bak" copy, so a damaged file never replaces a good copy (unset:
    // always). Called once, before anything is written; `why` takes the reason
    // for a no.
    std::function<bool(const QByteArray &current, QString *why)> bak_if;
    // Unix permissions for the new file (0 keeps the default umask).
    int permissions = 0;
};

// What happened beside the write itself, for callers that log or show it.
struct AtomicWriteReport {
    bool refused = false;   // EmptyGuard::Refuse stopped the write
    QString prewipe_path;   // set when an empty-document copy was kept
    QString bak_error;      // why an existing file got no ".bak" copy (keep_bak only)
};

Status write_file_atomic(const QString &target, const QByteArray &data,
                         const AtomicWriteOptions &options = {},
                         AtomicWriteReport *report = nullptr);

// Name of a ".prewipe-<epoch>.bak" copy next to `target`.
QString prewipe_path_for(const QString &target);

// A fresh temp file name in the folder of `target`: "<target>.<random>.tmp".
QString temp_path_for(const QString &target);

// A temp file held by its writer from its making to its rename: made at once
// and locked while held, so a sweep of its target, in this process or
// another, leaves it alone; the lock goes with a killed writer. Held only
// where the system locks files (Unix); elsewhere a sweep goes by age.
class TempFileClaim {
public:
    TempFileClaim() = default;
    ~TempFileClaim();
    TempFileClaim(TempFileClaim &&other) noexcept;
    TempFileClaim &operator=(TempFileClaim &&other) noexcept;
    TempFileClaim(const TempFileClaim &) = delete;
    TempFileClaim &operator=(const TempFileClaim &) = delete;
    bool held() const { return fd_ >= 0; }

private:
    friend TempFileClaim claim_temp_file(const QString &path, int permissions);
    int fd_ = -1;
};

// Makes `path` (a temp_path_for name; kept if it exists) and holds it.
// `permissions` as for the write that follows (0: the default umask).
TempFileClaim claim_temp_file(const QString &path, int permissions = 0);

// Removes the temp files of `target` that writers killed mid-write left:
// those of the writer's own name shape ("<target>.<12 hex>.tmp") that no
// writer holds, however young; never a link, which no writer makes. Where a
// file's lock cannot be read, only one a few minutes old goes. Writers do this once per target and process.
void remove_abandoned_temps(const QString &target);

// Copies `from` to `to` replacing `to`, keeping the source's modification
// time: in bounded chunks into a temp file beside `to`, then renamed over it,
// so a copy of a large stem never sits in memory whole.
Status copy_file_replacing(const QString &from, const QString &to);

// Fills `buffer` with up to `capacity` next bytes: their count, 0 at the end,
// -1 on a read error.
using ChunkSource = std::function<qint64(char *buffer, qint64 capacity)>;

// Low-level file steps, replaceable in tests to inject failures (a failing
// write, fsync or rename, a full disk).
struct FileOps {
    // Writes all bytes to a new file at `path`, flushes and fsyncs it.
    std::function<bool(const QString &path, const QByteArray &data, int permissions,
                       QString *error)> write_synced;
    // The same for bytes that arrive chunk by chunk from `read`.
    std::function<bool(const QString &path, const ChunkSource &read, int permissions,
                       QString *error)> write_synced_from;
    // Atomically replaces `to` by `from`.
    std::function<bool(const QString &from, const QString &to, QString *error)> rename;
};

FileOps &file_ops();
FileOps default_file_ops();

// Restores the default file steps when it goes out of scope.
class ScopedFileOps {
public:
    explicit ScopedFileOps(FileOps ops) : saved_(file_ops()) { file_ops() = std::move(ops); }
    ~ScopedFileOps() { file_ops() = saved_; }
    ScopedFileOps(const ScopedFileOps &) = delete;
    ScopedFileOps &operator=(const ScopedFileOps &) = delete;

private:
    FileOps saved_;
};

} // namespace qv
