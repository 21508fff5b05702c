/*
 * Computes positions on the canvas from the current CanvasState, keeping no results of its own, so
 * answers follow the state at each call. Horizontally it converts display samples using scroll and
 * zoom; vertically it stacks lane slots, each followed by a gap, below a top band that does not
 * scroll. Hit testing, lane positions, content height and drop targets repeat this same stacking,
 * so a layout change must reach each of them.
 */
#include "gui/timeline/view_geometry.h"

#include "core/util/checked.h"
#include "gui/timeline/canvas_constants.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace qv {

using timeline::GUIDE_TRACK_HEIGHT;
using timeline::HEADER_WIDTH;
using timeline::SUBTRACK_HEIGHT;

double ViewGeometry::sample_to_x(double sample) const {
    // With _scroll_x 1000 and 10 samples per pixel, sample 1500 lies 50 px right of the header.
    // The zoom must not be zero.
    return HEADER_WIDTH + (sample - static_cast<double>(s_._scroll_x)) / s_._samples_per_pixel;
}

int64_t ViewGeometry::x_to_sample(double x) const {
    // The cast drops fractions of a sample, and both steps saturate, so extreme x or scroll values
    // stop at the integer limits and do not overflow.
    return saturating_add(saturate_cast<int64_t>((x - HEADER_WIDTH) * s_._samples_per_pixel),
                          s_._scroll_x);
}

int ViewGeometry::get_guide_track_height() const {
    return s_._guide_track_visible ? GUIDE_TRACK_HEIGHT + s_._track_gap : 0;
}

int ViewGeometry::timeline_width() const { return std::max(1, s_.widget_width - HEADER_WIDTH); }

int ViewGeometry::_get_track_slot_height(int index) const {
    // An index outside the list counts as a plain lane without a sub-lane.
    if (index < 0 || index >= s_.track_count()) return s_._track_height;
    return s_._track_height + (s_._tracks[index]->has_subtrack() ? s_._track_gap + SUBTRACK_HEIGHT : 0);
}

int ViewGeometry::get_track_y(int index) const {
    int y = get_guide_track_height() + s_._track_gap;
    // Indices past the end stop at the lane count, and a negative one gives the same y as lane 0.
    const int n = std::min(index, s_.track_count());
    for (int i = 0; i < n; ++i) y += _get_track_slot_height(i) + s_._track_gap;
    return y - s_._scroll_y;
}

int ViewGeometry::get_subtrack_y(int index) const {
    return get_track_y(index) + s_._track_height + s_._track_gap;
}

int ViewGeometry::y_to_track_index(int y) const {
    const int band = get_guide_track_height();
    // Tested before scrolling is applied, because the band covers lanes scrolled beneath it.
    if (band > 0 && y < band) return (y >= s_._track_gap) ? -2 : -1;
    const int content_y = y + s_._scroll_y - band;
    int cursor = s_._track_gap;
    for (int i = 0; i < s_.track_count(); ++i) {
        const int slot = _get_track_slot_height(i);
        // The slot's range includes its trailing gap, where the tests below find nothing. With
        // height 60 and gap 4, offsets 0 to 59 are the lane, 60 to 63 nothing, and 64 starts the
        // sub-lane.
        if (cursor <= content_y && content_y < cursor + slot + s_._track_gap) {
            const int o = content_y - cursor;
            if (o < s_._track_height) return i;
            const int sub_top = s_._track_height + s_._track_gap;
            if (s_._tracks[i]->has_subtrack() && sub_top <= o && o < sub_top + SUBTRACK_HEIGHT)
                return SUBTRACK_CODE_BASE + i;
            return -1;
        }
        cursor += slot + s_._track_gap;
    }
    return -1;
}

std::pair<int, bool> ViewGeometry::decode_track_index(int value) {
    // 1003 becomes lane 3 with true; -1 and -2 pass through unchanged with false.
    if (is_subtrack_index(value)) return {value - SUBTRACK_CODE_BASE, true};
    return {value, false};
}

int ViewGeometry::content_height() const {
    int h = s_._track_gap;
    for (int i = 0; i < s_.track_count(); ++i) h += _get_track_slot_height(i) + s_._track_gap;
    return h;
}

ScrollMetrics ViewGeometry::get_scroll_metrics(int64_t total_display_samples) const {
    const int64_t page = saturate_cast<int64_t>(timeline_width() * s_._samples_per_pixel);
    // Content shorter than a page gives a maximum scroll of 0.
    return {s_._scroll_x, std::max<int64_t>(0, total_display_samples - page), page};
}

ScrollMetrics ViewGeometry::get_scroll_y_metrics() const {
    const int page = std::max(1, s_.widget_height - get_guide_track_height());
    return {s_._scroll_y, std::max(0, content_height() - page), page};
}

int ViewGeometry::_calc_reorder_drop_index(int mouse_y) const {
    const int n = s_.track_count();
    if (n == 0) return -1;
    const int content_y = mouse_y + s_._scroll_y - get_guide_track_height();
    int top = s_._track_gap;
    for (int i = 0; i < n; ++i) {
        const int slot = _get_track_slot_height(i);
        // Picks the first slot whose middle is below the mouse: a 60 px slot at 4 has its middle
        // at 34, so 33 selects it and 34 moves on. Past the last middle the last lane is returned.
        if (static_cast<double>(top) + slot / 2.0 > content_y) return i;
        top += slot + s_._track_gap;
    }
    return n - 1;
}

int ViewGeometry::playhead_x() const {
    return saturate_cast<int>(sample_to_x(static_cast<double>(s_._playhead_samples)));
}

std::vector<QRect> ViewGeometry::playhead_strips(std::optional<int> old_x, int new_x) const {
    const int h = s_.widget_height;
    constexpr int half = PLAYHEAD_STRIP_HALF;
    // Moving from 100 to 110 gives one strip from 68 to 142, covering both positions.
    if (old_x && std::abs(new_x - *old_x) <= half)
        return {QRect(std::min(*old_x, new_x) - half, 0, std::abs(new_x - *old_x) + 2 * half, h)};
    std::vector<QRect> out;
    if (old_x) out.emplace_back(*old_x - half, 0, 2 * half, h);
    out.emplace_back(new_x - half, 0, 2 * half, h);
    return out;
}

} // namespace qv
