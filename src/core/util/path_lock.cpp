#include "core/util/path_lock.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>

#include <mutex>

namespace qv {

struct PathLock::Entry {
    std::recursive_mutex mutex;
    int users = 0;  // guarded by the registry mutex
};

namespace {

std::mutex &registry_mutex() {
    static std::mutex m;
    return m;
}

// Entries live while someone holds or waits for them, so the registry stays
// as small as the set of files being written right now.
QHash<QString, std::shared_ptr<PathLock::Entry>> &registry() {
    static QHash<QString, std::shared_ptr<PathLock::Entry>> r;
    return r;
}

PathLockWaitHook &wait_hook() {
    static PathLockWaitHook hook;
    return hook;
}

} // namespace

QString PathLock::key(const QString &path) {
    return QDir::cleanPath(QFileInfo(path).absoluteFilePath());
}

PathLock::PathLock(const QString &path) : key_(key(path)) {
    {
        std::lock_guard guard(registry_mutex());
        auto &slot = registry()[key_];
        if (!slot) slot = std::make_shared<Entry>();
        ++slot->users;
        entry_ = slot;
    }
    if (entry_->mutex.try_lock()) return;
    if (const auto &hook = wait_hook()) hook(key_);
    entry_->mutex.lock();
}

PathLock::~PathLock() {
    entry_->mutex.unlock();
    std::lock_guard guard(registry_mutex());
    if (--entry_->users == 0) registry().remove(key_);
}

ScopedPathLockWaitHook::ScopedPathLockWaitHook(PathLockWaitHook hook)
    : saved_(std::move(wait_hook())) {
    wait_hook() = std::move(hook);
}

ScopedPathLockWaitHook::~ScopedPathLockWaitHook() { wait_hook() = std::move(saved_); }

} // namespace qv
