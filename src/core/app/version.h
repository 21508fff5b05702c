#pragma once

namespace qv {
inline constexpr const char *APP_VERSION = "2.0.0";
inline constexpr const char *APP_DIR_NAME = "Quivolt";
inline constexpr const char *APP_NAME = "Quivolt";
// The product's web address, as outside services are told it.
inline constexpr const char *PRODUCT_WEB_ADDRESS = "https://quivolt.app";
} // namespace qv
