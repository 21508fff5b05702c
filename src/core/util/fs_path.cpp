/*
 * Builds the path from a wide string or encoded bytes; an empty QString gives an empty path.
 */
#include "core/util/fs_path.h"

#include <QFile>

namespace qv {

std::filesystem::path to_fs_path(const QString &path) {
#if defined(Q_OS_WIN)
    return std::filesystem::path(path.toStdWString());
#else
    return std::filesystem::path(QFile::encodeName(path).toStdString());
#endif
}

} // namespace qv
