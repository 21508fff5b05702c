/*
 * Replaces a file by writing new content to a randomly named sibling and renaming that over the
 * target, so a failed write leaves the old content in place. Saving and copying both hold the
 * destination's path lock, sweep leftovers once per process, claim a temp file, write it and
 * rename it. Writes and renames go through one table of functions chosen per platform. On Unix the
 * claim is an flock, and the sweep probes that same lock to tell a live temp from an abandoned
 * one. A save can first set the old content aside, using the same copy routine.
 */
#include "core/util/atomic_file.h"

#include "core/util/ids.h"
#include "core/util/path_lock.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QRegularExpression>
#include <QSet>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace qv {

namespace {

// Copies and streamed writes hold one chunk at a time.
constexpr qint64 CHUNK_BYTES = qint64(1) << 20;

// Where a temp file's lock cannot be read, one older than this was left by a
// writer that was killed: any writer still at work touched it more recently.
constexpr qint64 STALE_TEMP_AGE_S = 5 * 60;

#ifdef Q_OS_UNIX
QString errno_text() { return QString::fromLocal8Bit(std::strerror(errno)); }

// Opens an existing file as readily as a new one, since the temp's claim has normally created it
// already. Zero permissions mean the usual 0666 less the umask. Returns -1 on failure.
int create_for_write(const QString &path, int permissions, QString *error) {
    const QByteArray native = QFile::encodeName(path);
    const int fd = ::open(native.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                          permissions ? permissions : 0666);
    if (fd < 0 && error) *error = errno_text();
    return fd;
}

// write() may accept fewer bytes than asked, so the loop advances by what was taken: of 100 bytes
// with 60 written, the next call offers the last 40. An interrupted call is simply repeated.
bool write_all(int fd, const char *p, qint64 left, QString *error) {
    while (left > 0) {
        const ssize_t n = ::write(fd, p, static_cast<size_t>(left));
        if (n < 0) {
            if (errno == EINTR) continue;
            if (error) *error = errno_text();
            return false;
        }
        p += n;
        left -= n;
    }
    return true;
}

// Sets the permissions, fsyncs and closes `fd`; closes it in any case.
bool finish_synced(int fd, int permissions, QString *error) {
    // The mode given to open() is cut by the umask and ignored for a file that already exists, so
    // the exact bits are set here.
    if (permissions) ::fchmod(fd, static_cast<mode_t>(permissions));
    if (::fsync(fd) != 0) {
        // The text is taken before close(), which may overwrite errno.
        if (error) *error = errno_text();
        ::close(fd);
        return false;
    }
    if (::close(fd) != 0) {
        if (error) *error = errno_text();
        return false;
    }
    return true;
}

bool posix_write_synced(const QString &path, const QByteArray &data, int permissions,
                        QString *error) {
    const int fd = create_for_write(path, permissions, error);
    if (fd < 0) return false;
    if (!write_all(fd, data.constData(), data.size(), error)) {
        ::close(fd);
        return false;
    }
    return finish_synced(fd, permissions, error);
}

// Streams until `read` returns 0, so an empty source gives an empty file; a negative count aborts.
// The partial file stays behind on failure, and the caller removes it.
bool posix_write_synced_from(const QString &path, const ChunkSource &read, int permissions,
                             QString *error) {
    const int fd = create_for_write(path, permissions, error);
    if (fd < 0) return false;
    QByteArray buffer(CHUNK_BYTES, Qt::Uninitialized);
    for (;;) {
        const qint64 n = read(buffer.data(), CHUNK_BYTES);
        if (n == 0) break;
        if (n < 0) {
            if (error) *error = QStringLiteral("could not read the source");
            ::close(fd);
            return false;
        }
        if (!write_all(fd, buffer.constData(), n, error)) {
            ::close(fd);
            return false;
        }
    }
    return finish_synced(fd, permissions, error);
}

bool posix_rename(const QString &from, const QString &to, QString *error) {
    if (::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) != 0) {
        if (error) *error = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    // Make the rename itself durable.
    const QByteArray dir = QFile::encodeName(QFileInfo(to).absolutePath());
    // By now the rename has happened, so a folder that cannot be opened or synced does not turn
    // the result into a failure.
    const int dfd = ::open(dir.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return true;
}
#else
bool qt_write_synced(const QString &path, const QByteArray &data, int permissions,
                     QString *error) {
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        if (error) *error = f.errorString();
        return false;
    }
    // A short write counts as a failure too; flush() brings out errors that Qt's own buffer would
    // otherwise still hide.
    if (f.write(data) != data.size() || !f.flush()) {
        if (error) *error = f.errorString();
        return false;
    }
    f.close();
    // Any nonzero value is reduced to read and write for the owner; the individual bits are not
    // translated.
    if (permissions) f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    return true;
}

bool qt_write_synced_from(const QString &path, const ChunkSource &read, int permissions,
                          QString *error) {
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        if (error) *error = f.errorString();
        return false;
    }
    QByteArray buffer(CHUNK_BYTES, Qt::Uninitialized);
    for (;;) {
        const qint64 n = read(buffer.data(), CHUNK_BYTES);
        if (n == 0) break;
        if (n < 0) {
            if (error) *error = QStringLiteral("could not read the source");
            return false;
        }
        if (f.write(buffer.constData(), n) != n) {
            if (error) *error = f.errorString();
            return false;
        }
    }
    if (!f.flush()) {
        if (error) *error = f.errorString();
        return false;
    }
    f.close();
    if (permissions) f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    return true;
}

bool fs_rename(const QString &from, const QString &to, QString *error) {
    // Replaces `to` in one step (MoveFileEx with replace on Windows): removing
    // it first would lose both copies when the move then fails.
    std::error_code ec;
    std::filesystem::rename(std::filesystem::path(from.toStdWString()),
                            std::filesystem::path(to.toStdWString()), ec);
    if (ec) {
        if (error) *error = QString::fromLocal8Bit(ec.message());
        return false;
    }
    return true;
}
#endif

// Whitespace alone counts as empty: " \n" has no content, while "{}" does. A caller whose empty
// document looks like the latter has to pass its own has_content.
bool default_has_content(const QByteArray &data) { return !data.trimmed().isEmpty(); }

// Hex digits of a temp file's random part: the sweep removes only that shape.
constexpr int TEMP_SUFFIX_DIGITS = 12;

// Free means the lock was obtained and removal was tried, Held that a writer has it, Unknown that
// the lock gave no answer and age must decide.
enum class TempUse { Free, Held, Unknown };

#ifdef Q_OS_UNIX
// Removes `path` when no writer holds it, taking its lock meanwhile so no
// writer claims it in between.
TempUse remove_if_free(const QString &path) {
    // A symbolic link fails to open because of O_NOFOLLOW and so comes back as Unknown.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return TempUse::Unknown;
    TempUse use = TempUse::Unknown;
    // flock belongs to the open file, not the process, so a claim held by another thread of this
    // process is also seen as Held. LOCK_NB keeps the sweep from waiting for a writer.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        use = TempUse::Free;
        QFile::remove(path);
    } else if (errno == EWOULDBLOCK) {
        use = TempUse::Held;
    }
    ::close(fd);
    return use;
}
#else
TempUse remove_if_free(const QString &) { return TempUse::Unknown; }
#endif

// Once per target and process on a write: later writers of the same target
// are this process's own, and listing the folder on every autosave would be
// wasted I/O.
void remove_stale_temps(const QString &target) {
    // The mutex covers just the set, not the folder listing, so a slow sweep of one target does
    // not hold up writers of others.
    static QMutex taken_lock;
    static QSet<QString> taken;
    {
        const QMutexLocker locker(&taken_lock);
        if (taken.contains(target)) return;
        taken.insert(target);
    }
    remove_abandoned_temps(target);
}

} // namespace

// For "song.qv", "song.qv.0123456789ab.tmp" qualifies. "song.qv.bak.0123456789ab.tmp" shares the
// prefix, but its remainder "bak.0123456789ab.tmp" fails the anchored pattern: it belongs to the
// target "song.qv.bak".
void remove_abandoned_temps(const QString &target) {
    static const QRegularExpression own_shape(
        QStringLiteral("^[0-9a-f]{%1}\\.tmp$").arg(TEMP_SUFFIX_DIGITS));
    const QFileInfo info(target);
    const QString prefix = info.fileName() + QLatin1Char('.');
    const QDateTime cutoff = QDateTime::currentDateTimeUtc().addSecs(-STALE_TEMP_AGE_S);
    // Hidden entries are listed because the temp of a dotfile starts with a dot as well.
    const QFileInfoList temps =
        info.absoluteDir().entryInfoList({QStringLiteral("*.tmp")},
                                         QDir::Files | QDir::Hidden | QDir::System | QDir::NoSymLinks);
    for (const QFileInfo &temp : temps) {
        const QString name = temp.fileName();
        if (!name.startsWith(prefix) || !own_shape.match(QStringView(name).mid(prefix.size())).hasMatch()) continue;
        // Age matters for Unknown alone: a Held temp stays however old it is, and a Free one has
        // already been dealt with by the call.
        if (remove_if_free(temp.absoluteFilePath()) == TempUse::Unknown && temp.lastModified().toUTC() < cutoff)
            QFile::remove(temp.absoluteFilePath());
    }
}

// Closing the descriptor gives up the lock; the file itself is left alone, since after a
// successful rename it is the target.
TempFileClaim::~TempFileClaim() {
#ifdef Q_OS_UNIX
    if (fd_ >= 0) ::close(fd_);
#endif
}

TempFileClaim::TempFileClaim(TempFileClaim &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

TempFileClaim &TempFileClaim::operator=(TempFileClaim &&other) noexcept {
    if (this != &other) {
        // Takes over the old descriptor and closes it at the end of this block, so assigning to a
        // claim in use does not leak its lock.
        TempFileClaim gone(std::move(*this));
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

// Creates and locks the temp before its content is written. The writer reopens it by path and
// truncates it, which keeps the same inode and therefore the lock; deleting and recreating it
// would lose the claim. Failure yields an empty claim, and the callers carry on without one.
TempFileClaim claim_temp_file(const QString &path, int permissions) {
    TempFileClaim claim;
#ifdef Q_OS_UNIX
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW,
                          permissions ? permissions : 0666);
    if (fd < 0) return claim;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return claim;
    }
    claim.fd_ = fd;
#else
    Q_UNUSED(path);
    Q_UNUSED(permissions);
#endif
    return claim;
}

FileOps default_file_ops() {
#ifdef Q_OS_UNIX
    return FileOps{posix_write_synced, posix_write_synced_from, posix_rename};
#else
    return FileOps{qt_write_synced, qt_write_synced_from, fs_rename};
#endif
}

// Returned by reference to a single instance, so replacing a member redirects every later write or
// rename made through it.
FileOps &file_ops() {
    static FileOps ops = default_file_ops();
    return ops;
}

// The name ends in ".bak", not ".tmp", so the sweep never matches these copies.
QString prewipe_path_for(const QString &target) {
    return target + QStringLiteral(".prewipe-") +
           QString::number(QDateTime::currentSecsSinceEpoch()) + QStringLiteral(".bak");
}

// Staying in the target's folder keeps the rename within one file system, which a plain rename
// needs. The sweep recognises exactly this shape, so the two must change together, lowercase hex
// included.
QString temp_path_for(const QString &target) {
    return target + QLatin1Char('.') + random_hex(TEMP_SUFFIX_DIGITS) + QStringLiteral(".tmp");
}

// Locks the destination only, which lets write_file_atomic call it while holding the lock of the
// source. Until the rename succeeds, an existing `to` is untouched.
Status copy_file_replacing(const QString &from, const QString &to) {
    QFile src(from);
    if (!src.open(QIODevice::ReadOnly)) return fail(src.errorString());
    const QDateTime mtime = QFileInfo(from).lastModified();
    const PathLock lock(to);
    remove_stale_temps(to);
    QString read_error;
    const ChunkSource read = [&](char *buffer, qint64 capacity) {
        const qint64 n = src.read(buffer, capacity);
        // The write function reports just a generic text for a failed read, so the precise reason
        // is kept here and preferred below.
        if (n < 0) read_error = src.errorString();
        return n;
    };
    const QString tmp = temp_path_for(to);
    const TempFileClaim claim = claim_temp_file(tmp);
    QString err;
    if (!file_ops().write_synced_from(tmp, read, 0, &err) || !file_ops().rename(tmp, to, &err)) {
        QFile::remove(tmp);
        return fail(read_error.isEmpty() ? err : read_error);
    }
    QFile out(to);
    // ReadWrite opens without truncating, whereas WriteOnly alone would empty the fresh copy. The
    // time is set last because writing changes it; failing to set it does not fail the copy.
    if (out.open(QIODevice::ReadWrite)) {
        out.setFileTime(mtime, QFileDevice::FileModificationTime);
        out.close();
    }
    return {};
}

Status write_file_atomic(const QString &target, const QByteArray &data,
                         const AtomicWriteOptions &options, AtomicWriteReport *report) {
    AtomicWriteReport local;
    AtomicWriteReport &rep = report ? *report : local;
    // Clears results of an earlier save when the caller reuses its report.
    rep = {};
    const QFileInfo info(target);
    if (!QDir().mkpath(info.absolutePath()))
        return fail(QStringLiteral("cannot create folder %1").arg(info.absolutePath()));

    const PathLock lock(target);
    remove_stale_temps(target);
    const bool exists = info.exists();
    const bool guarded = options.empty_guard != EmptyGuard::None;
    QByteArray current;
    bool current_read = false;
    // The old content is loaded only when the guard or bak_if will look at it; a plain .bak copy
    // does not need it in memory.
    if (exists && (guarded || (options.keep_bak && options.bak_if))) {
        QFile old(target);
        current_read = old.open(QIODevice::ReadOnly);
        if (current_read) current = old.readAll();
    }

    bool copy_bak = options.keep_bak && exists;
    if (copy_bak && options.bak_if) {
        QString why;
        // A veto by bak_if, or an old file that cannot be read, skips the backup and leaves its
        // reason in the report, but the save goes on.
        copy_bak = current_read && options.bak_if(current, &why);
        if (!current_read) why = QStringLiteral("cannot read %1").arg(info.fileName());
        if (!copy_bak) rep.bak_error = why;
    }

    if (exists && guarded) {
        const auto has_content = options.has_content ? options.has_content : default_has_content;
        // Acts only on a change from content to none; replacing an empty document by another empty
        // one passes.
        if (!has_content(data) && current_read && has_content(current)) {
            const QString copy = prewipe_path_for(target);
            // The copy comes before the refusal, so even a refused save can leave one, named in
            // prewipe_path.
            const Status kept = copy_file_replacing(target, copy);
            if (kept) rep.prewipe_path = copy;
            if (options.empty_guard == EmptyGuard::Refuse) {
                rep.refused = true;
                return fail(QStringLiteral("refused to replace %1 by an empty document")
                                .arg(info.fileName()));
            }
            if (!kept) {
                // Never wipe content we could not keep a copy of.
                return fail(QStringLiteral("could not keep a copy before emptying %1: %2")
                                .arg(info.fileName(), kept.error()));
            }
        }
    }

    const QString tmp = temp_path_for(target);
    const TempFileClaim claim = claim_temp_file(tmp, options.permissions);
    QString err;
    if (!file_ops().write_synced(tmp, data, options.permissions, &err)) {
        QFile::remove(tmp);
        return fail(QStringLiteral("could not write %1: %2").arg(tmp, err));
    }
    // Made after the new data is written but before the rename: a failed write, such as on a full
    // disk, leaves the previous .bak as it was, and the target still holds the old content to
    // copy.
    if (copy_bak) {
        // A failed backup copy does not stop the save; the target is still intact.
        if (const Status bak = copy_file_replacing(target, target + QStringLiteral(".bak")); !bak)
            rep.bak_error = bak.error();
    }
    if (!file_ops().rename(tmp, target, &err)) {
        QFile::remove(tmp);
        return fail(QStringLiteral("could not replace %1: %2").arg(target, err));
    }
    return {};
}

} // namespace qv
