#pragma once
// Brand colours and font names as plain constants: window-free code (the
// loopback landing pages, web pickers) styles itself from these without Qt.

#include <array>
#include <string>
#include <string_view>
#include <utility>

namespace qv::brand {

inline constexpr const char *BG_DARKEST = "#0C0E12";
inline constexpr const char *BG_DARK = "#12141A";
inline constexpr const char *BG_MID = "#171A21";
inline constexpr const char *BG_LIGHT = "#1E222B";
inline constexpr const char *BG_LIGHTER = "#262B36";
inline constexpr const char *SURFACE = "#1A1D25";
inline constexpr const char *SURFACE_ELEVATED = "#21252F";
inline constexpr const char *SURFACE_OVERLAY = "#272C38";
inline constexpr const char *BORDER = "#252A35";
inline constexpr const char *BORDER_LIGHT = "#343B4A";
inline constexpr const char *TEXT_PRIMARY = "#E9EAEE";
inline constexpr const char *TEXT_SECONDARY = "#9AA4B5";
inline constexpr const char *TEXT_TERTIARY = "#6A7383";
inline constexpr const char *ACCENT_PRIMARY = "#00D4AA";
inline constexpr const char *ACCENT_PRIMARY_HOVER = "#00E8BC";
inline constexpr const char *ACCENT_PRIMARY_PRESSED = "#00A080";
inline constexpr const char *ACCENT_INK = "#062820";
inline constexpr const char *BRAND_AMBER = "#FFB547";
inline constexpr const char *BRAND_AMBER_DEEP = "#F08124";
inline constexpr const char *BRAND_SLATE = "#3C4454";
inline constexpr const char *BRAND_CREAM = "#F4EFE6";
inline constexpr const char *BRAND_INK = "#171A21";
inline constexpr const char *SUCCESS = "#22C55E";
inline constexpr const char *WARNING = "#F59E0B";
inline constexpr const char *ERROR = "#EF4444";

inline constexpr const char *FONT_PRIMARY = "Inter";
inline constexpr const char *FONT_DISPLAY = "Space Grotesk";
inline constexpr const char *FONT_MONO = "JetBrains Mono";

// CSS font-family values for web pages.
inline constexpr const char *FONT_STACK_PRIMARY =
    "\"Inter\", -apple-system, BlinkMacSystemFont, \"Segoe UI\", system-ui, sans-serif";
inline constexpr const char *FONT_STACK_DISPLAY =
    "\"Space Grotesk\", \"Inter\", -apple-system, \"Segoe UI\", system-ui, sans-serif";
inline constexpr const char *FONT_STACK_MONO =
    "\"JetBrains Mono\", ui-monospace, Consolas, \"SF Mono\", monospace";

// CSS custom properties for web surfaces, in the order they are emitted.
inline constexpr std::array<std::pair<const char *, const char *>, 16> CSS_VARS{{
    {"--bg-darkest", BG_DARKEST},
    {"--bg-dark", BG_DARK},
    {"--bg-mid", BG_MID},
    {"--surface", SURFACE},
    {"--surface-2", SURFACE_ELEVATED},
    {"--border", BORDER},
    {"--border-light", BORDER_LIGHT},
    {"--text", TEXT_PRIMARY},
    {"--text-2", TEXT_SECONDARY},
    {"--text-3", TEXT_TERTIARY},
    {"--teal", ACCENT_PRIMARY},
    {"--teal-hover", ACCENT_PRIMARY_HOVER},
    {"--teal-ink", ACCENT_INK},
    {"--amber", BRAND_AMBER},
    {"--amber-2", BRAND_AMBER_DEEP},
    {"--success", SUCCESS},
}};

// An opacity in its shortest decimal form: 0.05, 0.5, 1.
std::string format_opacity(double opacity);

// "rgba(R, G, B, A)" for a "#rrggbb" colour. The result is the text and an
// empty error, or an empty text and the error "expected #rrggbb, got '<text>'".
std::pair<std::string, std::string> try_rgba(std::string_view colour, double opacity);

// As try_rgba for colours known to be valid (the constants above); a bad
// colour is a programming error and throws std::invalid_argument.
std::string rgba(std::string_view colour, double opacity);

} // namespace qv::brand
