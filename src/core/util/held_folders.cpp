/*
 * Keeps a mutex-guarded set of folder keys; each path goes through PathLock::key before it meets
 * the set.
 */
#include "core/util/held_folders.h"

#include "core/util/path_lock.h"

namespace qv {

bool HeldFolders::hold(const QString &folder) {
    const QMutexLocker lock(&mutex_);
    const QString key = PathLock::key(folder);
    // Test and insertion share one lock, so of two threads claiming a folder at once just one gets
    // true.
    if (folders_.contains(key)) return false;
    folders_.insert(key);
    return true;
}

void HeldFolders::release(const QString &folder) {
    const QMutexLocker lock(&mutex_);
    folders_.remove(PathLock::key(folder));
}

bool HeldFolders::holds(const QString &folder) const {
    const QMutexLocker lock(&mutex_);
    return folders_.contains(PathLock::key(folder));
}

} // namespace qv
