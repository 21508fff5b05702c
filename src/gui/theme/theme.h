#pragma once
// Design tokens of the application: colours, fonts, spacing, control sizes and
// corner radii. Every widget takes its look from here (or from the stylesheet
// generated from here); brand colours come from the window-free brand layer.

#include "core/app/brand.h"
#include "core/util/result.h"

#include <QByteArray>
#include <QString>

#include <array>
#include <utility>

namespace qv {

struct Colors {
    static constexpr const char *BG_DARKEST = brand::BG_DARKEST;
    static constexpr const char *BG_DARK = brand::BG_DARK;
    static constexpr const char *BG_MID = brand::BG_MID;
    static constexpr const char *BG_LIGHT = brand::BG_LIGHT;
    static constexpr const char *BG_LIGHTER = brand::BG_LIGHTER;
    static constexpr const char *SURFACE = brand::SURFACE;
    static constexpr const char *SURFACE_ELEVATED = brand::SURFACE_ELEVATED;
    static constexpr const char *SURFACE_OVERLAY = brand::SURFACE_OVERLAY;
    static constexpr const char *BORDER = brand::BORDER;
    static constexpr const char *BORDER_LIGHT = brand::BORDER_LIGHT;
    static constexpr const char *TEXT_PRIMARY = brand::TEXT_PRIMARY;
    static constexpr const char *TEXT_SECONDARY = brand::TEXT_SECONDARY;
    static constexpr const char *TEXT_TERTIARY = brand::TEXT_TERTIARY;
    static constexpr const char *ACCENT_PRIMARY = brand::ACCENT_PRIMARY;
    static constexpr const char *ACCENT_PRIMARY_HOVER = brand::ACCENT_PRIMARY_HOVER;
    static constexpr const char *ACCENT_PRIMARY_PRESSED = brand::ACCENT_PRIMARY_PRESSED;
    static constexpr const char *BRAND_AMBER = brand::BRAND_AMBER;
    static constexpr const char *BRAND_AMBER_DEEP = brand::BRAND_AMBER_DEEP;
    static constexpr const char *BRAND_SLATE = brand::BRAND_SLATE;
    static constexpr const char *BRAND_CREAM = brand::BRAND_CREAM;
    static constexpr const char *BRAND_INK = brand::BRAND_INK;
    static constexpr const char *SUCCESS = brand::SUCCESS;
    static constexpr const char *WARNING = brand::WARNING;
    static constexpr const char *ERROR = brand::ERROR;

    static constexpr const char *BG_HOVER = "#2E3440";
    static constexpr const char *BG_INPUT = "#2E3440";
    static constexpr const char *TEXT_DISABLED = "#474E5D";
    static constexpr const char *ACCENT_SECONDARY = "#6366F1";
    static constexpr const char *ACCENT_TERTIARY = "#8B5CF6";
    static constexpr const char *INFO = "#3B82F6";
    static constexpr const char *PLAYHEAD = "#FFD700";
    static constexpr const char *WAVEFORM_FILL = "#00D4AA";
    static constexpr const char *WAVEFORM_OUTLINE = "#00A888";
    static constexpr const char *MARKER_GUIDE = "#FFFFFF";
    static constexpr const char *MARKER_PEDAL = "#FF9500";
    static constexpr const char *MARKER_LIGHT = "#00E5FF";
    static constexpr const char *GUIDE_ACCENT = "#22D3EE";
    static constexpr const char *TOOL_CUT = "#A855F7";
    static constexpr const char *TOOL_CUT_BRIGHT = "#C4B5FD";
    static constexpr const char *TOOL_WARP = "#2DD4BF";
    static constexpr const char *TOOL_WARP_BRIGHT = "#5EEAD4";
    static constexpr const char *TOOL_SHIFT = "#F59E0B";
    static constexpr const char *TOOL_TRIM = "#22D3EE";
    static constexpr const char *BTN_MUTE_ACTIVE = "#DC2626";
    static constexpr const char *BTN_SOLO_ACTIVE = "#FBBF24";
    static constexpr const char *BTN_RECORD = "#EF4444";
    static constexpr const char *BORDER_FOCUS = ACCENT_PRIMARY;
    static constexpr const char *DEFAULT_ROLE_COLOR = "#9B59B6";

    // "rgba(R, G, B, A)" with the channels as Qt's colour parser reads the text
    // and A in its shortest decimal form.
    static QString alpha(const QString &colour, double opacity);
};

// A colour token as a QString, for stylesheet arguments.
inline QString css(const char *token) { return QString::fromLatin1(token); }

// Stylesheet of a plain text label: transparent, borderless, colour and pixel size,
// and a weight when given.
QString label_style(const QString &colour, int px, int weight = 0);

// Stem role display name -> lane colour; look up through role_color().
inline constexpr std::array<std::pair<const char *, const char *>, 11> ROLE_COLORS{{
    {"Click", "#FF6B6B"},
    {"Drums", "#4ECDC4"},
    {"Percussion", "#5DADE2"},
    {"Bass", "#45B7D1"},
    {"Guitar", "#96CEB4"},
    {"Guitar 2", "#7CB894"},
    {"Keys", "#A569BD"},
    {"Brass", "#F1C40F"},
    {"Other", "#9B59B6"},
    {"Vocals", "#F39C12"},
    {"Backing Vocals", "#E74C3C"},
}};

// The role's colour, or DEFAULT_ROLE_COLOR for a role the table does not list.
QString role_color(const QString &role);

// Lane colours, used in turn by index modulo 8.
inline constexpr std::array<const char *, 8> TRACK_COLORS{
    "#00D4AA", "#6366F1", "#F472B6", "#FBBF24", "#A78BFA", "#34D399", "#FB7185", "#60A5FA"};

QString track_color(int index);

struct Fonts {
    // The brand files register under their own family names with this prefix
    // (see load_brand_fonts), so a same-named system font never draws the
    // program's text; the plain names follow as the fallback.
    static constexpr const char *BUNDLED_PREFIX = "Quivolt ";
    static constexpr const char *FAMILY_PRIMARY =
        "Quivolt Inter, Inter, Segoe UI Variable, Segoe UI, SF Pro Text, -apple-system, sans-serif";
    static constexpr const char *FAMILY_DISPLAY =
        "Quivolt Space Grotesk, Space Grotesk, Quivolt Inter, Inter, Segoe UI, sans-serif";
    static constexpr const char *FAMILY_MONO =
        "Quivolt JetBrains Mono, JetBrains Mono, Cascadia Code, SF Mono, Consolas, monospace";

    static constexpr int SIZE_TINY = 10;
    static constexpr int SIZE_SMALL = 11;
    static constexpr int SIZE_BODY = 12;
    static constexpr int SIZE_LARGE = 14;
    static constexpr int SIZE_TITLE = 16;
    static constexpr int SIZE_HEADER = 20;
    static constexpr int SIZE_DISPLAY = 28;

    // A family list split at the commas, blanks trimmed: a QFont family list.
    static QStringList families(const char *family_list);
};

struct Spacing {
    static constexpr int TINY = 2;
    static constexpr int SMALL = 4;
    static constexpr int MEDIUM = 8;
    static constexpr int LARGE = 12;
    static constexpr int XL = 16;
    static constexpr int XXL = 24;
    static constexpr int XXXL = 32;
};

struct Sizes {
    static constexpr int CONTROL_H = 32;
    static constexpr int CONTROL_H_SM = 28;
    static constexpr int ICON_BTN = 32;
    static constexpr int ICON_BTN_SM = 28;
    static constexpr int ICON_BTN_LG = 36;
    static constexpr int TRANSPORT_BTN = 44;
};

struct Radii {
    static constexpr int NONE = 0;
    static constexpr int SMALL = 4;
    static constexpr int MEDIUM = 6;
    static constexpr int LARGE = 8;
    static constexpr int XL = 12;
    static constexpr int ROUND = 9999;
};

// The ten brand font files, in registration order.
inline constexpr std::array<const char *, 10> BRAND_FONT_FILES{
    "Inter-Regular.ttf",       "Inter-Italic.ttf",          "Inter-Medium.ttf",
    "Inter-SemiBold.ttf",      "Inter-Bold.ttf",            "SpaceGrotesk-Medium.ttf",
    "SpaceGrotesk-Bold.ttf",   "JetBrainsMono-Regular.ttf", "JetBrainsMono-Medium.ttf",
    "JetBrainsMono-Bold.ttf"};

// The "fonts" folder of the assets folder.
QString fonts_dir();

// Registers the brand fonts once per process (a GUI application must exist).
// True when at least one has been registered, by this call or an earlier one;
// a call that registered none is tried again in full next time.
bool load_brand_fonts();

namespace detail {
// The font file `data` (TrueType/OpenType, one face) with Fonts::BUNDLED_PREFIX
// put before its family, full and PostScript names; fails on anything else.
Result<QByteArray> with_bundled_family_name(const QByteArray &data);
// Test seam: registers from `dir` instead of fonts_dir(), with fresh state.
bool load_brand_fonts_from(const QString &dir);
void reset_brand_fonts_for_tests();
} // namespace detail

} // namespace qv
