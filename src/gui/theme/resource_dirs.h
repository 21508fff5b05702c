#pragma once
// Where the GUI finds its resource folders (icons, assets).

#include <QString>

namespace qv {

// The icon folder: VELK_ICON_DIR when set and not empty, else the source tree's icons.
QString gui_icons_dir();

// The assets folder (fonts, images).
QString gui_assets_dir();

} // namespace qv
