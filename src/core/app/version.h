#pragma once

namespace qv {
inline constexpr const char *APP_VERSION = "2.0.0";
inline constexpr const char *APP_DIR_NAME = "Quivolt";
inline constexpr const char *APP_NAME = "Quivolt";
} // namespace qv
