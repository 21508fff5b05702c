/*
 * Computes where each part of a lane header goes, and formats the short texts and the grid step
 * the painter needs. Lane height picks one of four arrangements, and boxes that an arrangement
 * lacks stay unset. The painter draws from the resulting structs and control_at tests points
 * against them, so both follow any change made here.
 */
#include "gui/timeline/header_layout.h"

#include "gui/timeline/canvas_constants.h"

#include <QStringList>

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

namespace qv {

namespace {

// Order matters: ordinary lanes take the first four entries and click lanes all seven, so the
// click-only controls must stay at the end.
constexpr std::array<const char *, 7> BUTTONS{"mute", "solo", "keep", "comp",
                                              "extra_bar", "remove_bar", "double_time"};

} // namespace

bool is_click_lane(const TrackData &track) { return track.role == QStringLiteral("Click"); }

HeaderLayout header_layout(const TrackData &track, double y, int h) {
    HeaderLayout l;
    l.frame = QRectF(2, y, timeline::HEADER_WIDTH - 4, h);
    double s = std::clamp(std::floor(0.35 * h), 12.0, 18.0);
    double yb = 0.0;
    const int n = is_click_lane(track) ? 7 : 4;
    if (h >= 60) {
        l.kind = HeaderLayout::Kind::ThreeRow;
        const double L = std::min(h, 120);
        const double r = std::min(L / 3.0, 24.0);
        // Height of the name row, role row and buttons with a 3 px gap, centred in the lane. For h
        // = 90, r is 24 and s is 18, so b = 69 and the block starts 10.5 px below y, with the
        // buttons at y + 61.5.
        const double b = 2 * r + s + 3;
        const double t = y + (h - b) / 2.0;
        l.row_height = r;
        l.name = QRectF(10, t, 182, r);
        l.readout = QRectF(126, t, 64, r);
        l.readout_right = 192;
        l.role = QRectF(10, t + r, 182, r - 2);
        yb = t + 2 * r + 3;
    } else if (h >= 40) {
        l.kind = HeaderLayout::Kind::TwoRow;
        l.name = QRectF(10, y + 2, 142, 0.4 * h);
        l.role_tag = QRectF(156, y + 4, 32, 14);
        yb = y + h - s - 3;
        l.readout = QRectF(128, yb, 64, s);
        l.readout_right = 194;
    } else if (h >= 28) {
        l.kind = HeaderLayout::Kind::OneRow;
        yb = y + (h - s) / 2.0;
        const double xn = 10 + n * (s + 4);
        // The name takes what the buttons leave and ends at x = 164. For h = 30, s is 12: four
        // buttons put xn at 74 and leave 90 px, seven put it at 122 and leave 42 px.
        const double a = 196 - (xn - 2) - 4;
        if (a > 15) l.name = QRectF(xn, y, a - 30, h);
    } else {
        l.kind = HeaderLayout::Kind::ButtonOnly;
        s = std::max(10.0, std::floor(0.6 * h));
        yb = y + (h - s) / 2.0;
    }
    l.button_size = s;
    for (int k = 0; k < n; ++k)
        l.buttons.push_back({QString::fromLatin1(BUTTONS[k]), QRectF(10 + k * (s + 4), yb, s, s)});
    return l;
}

// Buttons and the role box lie inside the frame, so they are tested first; "channel" means the
// rest of the header. The two-row role tag is not a control and counts as "channel".
QString HeaderLayout::control_at(const QPointF &pt) const {
    for (const auto &b : buttons)
        if (b.rect.contains(pt)) return b.control;
    if (role && role->contains(pt)) return QStringLiteral("role");
    if (frame.contains(pt)) return QStringLiteral("channel");
    return {};
}

SubtrackHeaderLayout subtrack_header_layout(double y) {
    using timeline::HEADER_WIDTH;
    using timeline::SUBTRACK_HEIGHT;
    constexpr double size = 16;
    SubtrackHeaderLayout l;
    l.frame = QRectF(2, y, HEADER_WIDTH - 4, SUBTRACK_HEIGHT);
    l.name = QRectF(12, y + 4, 80, 16);
    const double bx = l.frame.right() - 2 * size - 12;
    l.buttons = {{QStringLiteral("bt_mute"), QRectF(bx, y + 17, size, size)},
                 {QStringLiteral("bt_solo"), QRectF(bx + size + 4, y + 17, size, size)}};
    return l;
}

// Unlike the lane header, a point on the frame outside both buttons gives an empty name.
QString SubtrackHeaderLayout::control_at(const QPointF &pt) const {
    for (const auto &b : buttons)
        if (b.rect.contains(pt)) return b.control;
    return {};
}

// Matches the exact role name, case included; an unknown role gets the same tag as "Other".
QString role_tag(const QString &role) {
    static const std::array<std::pair<const char *, const char *>, 11> TAGS{{
        {"Click", "CLK"}, {"Drums", "DRM"}, {"Percussion", "PRC"}, {"Bass", "BAS"},
        {"Guitar", "GTR"}, {"Guitar 2", "GT2"}, {"Keys", "KEY"}, {"Brass", "BRS"},
        {"Other", "OTH"}, {"Vocals", "VOX"}, {"Backing Vocals", "BVX"},
    }};
    for (const auto &[name, tag] : TAGS)
        if (role == QLatin1String(name)) return QString::fromLatin1(tag);
    return QStringLiteral("OTH");
}

// Joins the parts with a middle dot: -3.2 dB, pan -0.25 and EQ give "-3dB·L25·EQ". Volume under
// 0.05 dB counts as zero, but "0dB" still leads when pan or EQ is shown.
QString _fmt_channel(double volume_db, double pan, bool eq_active) {
    QString vol;
    if (std::abs(volume_db) >= 0.05) {
        // Sign kept for values that round to 0 ("+0dB", "-0dB").
        const double r = std::nearbyint(volume_db);
        vol = QStringLiteral("%1%2dB").arg(QChar(volume_db < 0 ? u'-' : u'+')).arg(std::abs(r), 0, 'f', 0);
    }
    const long p = std::lrint(pan * 100.0);  // default rounding mode: halves to even
    QString pan_part;
    if (p != 0) pan_part = QStringLiteral("%1%2").arg(QChar(p > 0 ? u'R' : u'L')).arg(static_cast<qlonglong>(std::labs(p)));
    if (vol.isEmpty() && pan_part.isEmpty() && !eq_active) return {};
    QStringList parts{vol.isEmpty() ? QStringLiteral("0dB") : vol};
    if (!pan_part.isEmpty()) parts << pan_part;
    if (eq_active) parts << QStringLiteral("EQ");
    return parts.join(QChar(0x00B7));
}

// Picks the smallest step not below raw_ms, so 150 gives 200, and anything above 60000 gives
// 60000. The result is never zero, which _paint_grid relies on for its modulo and its loop.
int grid_step_ms(double raw_ms) {
    static constexpr std::array<int, 15> LADDER{1,    2,    5,    10,    20,    50,    100,  200,
                                                500,  1000, 2000, 5000, 10000, 30000, 60000};
    for (int step : LADDER)
        if (step >= raw_ms) return step;
    return LADDER.back();
}

} // namespace qv
