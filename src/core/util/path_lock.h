#pragma once
// Writers of one file take turns: one process-wide lock per path, shared by
// every writer of the program's files. The lock is recursive, so a
// read-modify-write can hold it across the atomic write it ends with.
#include <QString>

#include <functional>
#include <memory>

namespace qv {

class PathLock {
public:
    explicit PathLock(const QString &path);
    ~PathLock();
    PathLock(const PathLock &) = delete;
    PathLock &operator=(const PathLock &) = delete;

    // The spelling of `path` the lock is keyed by: absolute and cleaned.
    static QString key(const QString &path);

    struct Entry;

private:
    std::shared_ptr<Entry> entry_;
    QString key_;
};

// Test seam: called on a thread that finds the path held by another thread,
// just before it waits. Lets a test force one interleaving without sleeping.
using PathLockWaitHook = std::function<void(const QString &key)>;
class ScopedPathLockWaitHook {
public:
    explicit ScopedPathLockWaitHook(PathLockWaitHook hook);
    ~ScopedPathLockWaitHook();
    ScopedPathLockWaitHook(const ScopedPathLockWaitHook &) = delete;
    ScopedPathLockWaitHook &operator=(const ScopedPathLockWaitHook &) = delete;

private:
    PathLockWaitHook saved_;
};

} // namespace qv
