#pragma once
// QString paths handed to std::filesystem: UTF-16 on Windows (the narrow
// form would go through the ANSI code page and lose non-ASCII names), the
// local 8-bit file name encoding elsewhere.
#include <QString>

#include <filesystem>

namespace qv {

std::filesystem::path to_fs_path(const QString &path);

} // namespace qv
