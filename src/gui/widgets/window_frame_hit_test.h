#pragma once
// The borderless-frame hit test of the custom Windows frame, as a pure
// function so that it is tested on every system.

#include <QPoint>

#include <cstdint>
#include <functional>
#include <optional>

namespace qv::frame {

inline constexpr int WM_NCCALCSIZE_MSG = 0x0083;
inline constexpr int WM_NCHITTEST_MSG = 0x0084;
inline constexpr int HT_CAPTION = 2;
inline constexpr int HT_LEFT = 10;
inline constexpr int HT_RIGHT = 11;
inline constexpr int HT_TOP = 12;
inline constexpr int HT_TOPLEFT = 13;
inline constexpr int HT_TOPRIGHT = 14;
inline constexpr int HT_BOTTOM = 15;
inline constexpr int HT_BOTTOMLEFT = 16;
inline constexpr int HT_BOTTOMRIGHT = 17;

struct FrameRect {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;
    bool operator==(const FrameRect &) const = default;
};

struct HitTestInput {
    int x = 0; // pointer, screen physical pixels
    int y = 0;
    FrameRect window; // GetWindowRect, physical pixels
    int border_x = 0; // resize border, physical pixels
    int border_y = 0;
    bool maximised_or_full_screen = false;
    double device_pixel_ratio = 1.0;
};

// The pointer position packed into a WM_NCHITTEST lParam: low and high 16
// bits, each signed (multi-monitor desktops have negative coordinates).
QPoint point_from_lparam(std::int64_t lparam);

// The answer for WM_NCHITTEST, or nullopt to leave the message to Qt.
// Corners win over edges; a maximised or full-screen window has no bands.
std::optional<int> hit_test(const HitTestInput &in, const std::function<bool(QPoint)> &drag_test);

// The client rectangle of a maximised window: the proposed rectangle shrunk
// by the resize border on every side.
FrameRect inset_maximised(FrameRect proposed, int border_x, int border_y);

} // namespace qv::frame
