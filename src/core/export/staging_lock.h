#pragma once
// One render or package compile at a time per staging folder. A render
// rewrites the folder's MP3s and its manifest; a compile that copied the
// folder meanwhile would ship new stems beside an old manifest, so both
// hold this lock while they touch the folder. It is the process-wide path
// lock of the folder (recursive: a render may take it again for a step).
// Held for the length of a render: take it on worker threads only.
#include "core/util/path_lock.h"

#include <QString>

namespace qv {

class StagingFolderLock {
public:
    // Blocks until no other thread holds the folder.
    explicit StagingFolderLock(const QString &staging_dir) : lock_(key_for(staging_dir)) {}

    // The folder as the lock knows it: the canonical path when the folder
    // exists (so a link to it is the same folder), else the absolute path.
    static QString key_for(const QString &staging_dir);

private:
    PathLock lock_;
};

} // namespace qv
