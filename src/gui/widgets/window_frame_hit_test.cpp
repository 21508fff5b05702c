/*
 * Works out which part of a frameless window the pointer is on. A screen position unpacked from a
 * message is tested against the resize bands first, and only a point outside them reaches the
 * caller's drag_test.
 */
#include "gui/widgets/window_frame_hit_test.h"

#include <cmath>

namespace qv::frame {

QPoint point_from_lparam(std::int64_t lparam) {
    // The signed cast restores negative coordinates: 0xFFF6 becomes -10, not 65526.
    const auto lo = static_cast<std::int16_t>(static_cast<std::uint16_t>(lparam & 0xFFFF));
    const auto hi = static_cast<std::int16_t>(static_cast<std::uint16_t>((lparam >> 16) & 0xFFFF));
    return {lo, hi};
}

std::optional<int> hit_test(const HitTestInput &in, const std::function<bool(QPoint)> &drag_test) {
    const FrameRect &r = in.window;
    if (!in.maximised_or_full_screen) {
        const bool left = in.x < r.left + in.border_x;
        // Right and bottom are exclusive edges: with right 800 and a border of 8, the band starts
        // at x = 792.
        const bool right = in.x >= r.right - in.border_x;
        const bool top = in.y < r.top + in.border_y;
        const bool bottom = in.y >= r.bottom - in.border_y;
        if (top && left) return HT_TOPLEFT;
        if (top && right) return HT_TOPRIGHT;
        if (bottom && left) return HT_BOTTOMLEFT;
        if (bottom && right) return HT_BOTTOMRIGHT;
        if (left) return HT_LEFT;
        if (right) return HT_RIGHT;
        if (top) return HT_TOP;
        if (bottom) return HT_BOTTOM;
    }
    // drag_test gets window-relative logical pixels: 100 physical pixels at a ratio of 1.5 become
    // 66. A ratio of zero or less counts as 1.
    const double dpr = in.device_pixel_ratio > 0 ? in.device_pixel_ratio : 1.0;
    const QPoint local(static_cast<int>(std::trunc((in.x - r.left) / dpr)),
                       static_cast<int>(std::trunc((in.y - r.top) / dpr)));
    if (drag_test && drag_test(local)) return HT_CAPTION;
    return std::nullopt;
}

FrameRect inset_maximised(FrameRect proposed, int border_x, int border_y) {
    proposed.left += border_x;
    proposed.right -= border_x;
    proposed.top += border_y;
    proposed.bottom -= border_y;
    return proposed;
}

} // namespace qv::frame
