/*
 * Builds the icon and assets paths from the source directory compiled in as QUIVOLT_SOURCE_DIR; an
 * environment variable can replace the icon path.
 */
#include "gui/theme/resource_dirs.h"

#include <QDir>

namespace qv {

QString gui_icons_dir() {
    const QString env = qEnvironmentVariable("VELK_ICON_DIR");
    if (!env.isEmpty()) return env;
    return QDir(QStringLiteral(QUIVOLT_SOURCE_DIR)).filePath(QStringLiteral("src/gui/icons"));
}

QString gui_assets_dir() {
    return QDir(QStringLiteral(QUIVOLT_SOURCE_DIR)).filePath(QStringLiteral("assets"));
}

} // namespace qv
