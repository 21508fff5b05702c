#pragma once
// Opens a folder in the system file manager ("open" on macOS, the shell on
// Windows, "xdg-open" elsewhere), behind a seam for tests.
#include "core/util/result.h"

#include <QString>
#include <functional>

namespace qv {

Status open_folder(const QString &path);
// The same, waiting for the launcher to return: a launcher that fails or
// exits non-zero is a failure with its reason.
Status open_in_file_manager(const QString &path);

// Replaces the opener of both (tests); nullptr restores the system one.
using FolderOpener = std::function<Status(const QString &path)>;
void set_folder_opener(FolderOpener opener);

} // namespace qv
