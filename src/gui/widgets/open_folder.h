#pragma once
// Opens a folder in the system file manager ("open" on macOS, the shell on
// Windows, "xdg-open" elsewhere), behind a seam for tests.
#include "core/util/result.h"

#include <QString>
#include <functional>

namespace qv {

Status open_folder(const QString &path);

// Replaces the opener (tests); nullptr restores the system one.
using FolderOpener = std::function<Status(const QString &path)>;
void set_folder_opener(FolderOpener opener);

} // namespace qv
