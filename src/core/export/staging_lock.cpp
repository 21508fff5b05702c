/*
 * Turns a staging folder path into its lock's key, with links resolved where possible.
 */
#include "core/export/staging_lock.h"

#include <QFileInfo>

namespace qv {

QString StagingFolderLock::key_for(const QString &staging_dir) {
    const QString canonical = QFileInfo(staging_dir).canonicalFilePath();
    return PathLock::key(canonical.isEmpty() ? staging_dir : canonical);
}

} // namespace qv
