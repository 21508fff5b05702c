#pragma once
// Pixel geometry of the canvas, read from its state: time <-> x in display
// samples, the sticky top lane band, lane and sub-lane rows, y -> lane, the
// scroll metrics and the playhead repaint strips. Pure: no widget needed.
#include "gui/timeline/canvas_state.h"

#include <QRect>

#include <optional>
#include <utility>
#include <vector>

namespace qv {

struct ScrollMetrics {
    int64_t scroll = 0;
    int64_t max_scroll = 0;
    int64_t page = 0;
    bool operator==(const ScrollMetrics &) const = default;
};

class ViewGeometry {
public:
    // Lowest sub-lane code: lane k's sub-lane is SUBTRACK_CODE_BASE + k.
    static constexpr int SUBTRACK_CODE_BASE = 1000;
    // Half-width of a playhead repaint strip.
    static constexpr int PLAYHEAD_STRIP_HALF = 32;

    explicit ViewGeometry(const CanvasState &state) : s_(state) {}

    // Display sample <-> widget x.
    double sample_to_x(double sample) const;
    int64_t x_to_sample(double x) const;

    // Height of the top lane band: the lane and the gap above it, or 0 when hidden.
    int get_guide_track_height() const;
    int get_guide_track_y() const { return s_._track_gap; }
    // Width of the timeline area right of the header column, at least 1.
    int timeline_width() const;

    int _get_track_slot_height(int index) const;
    // Top of lane `index`; index == lane count gives the y below the last slot.
    int get_track_y(int index) const;
    int get_subtrack_y(int index) const;
    // -2 on the top lane, -1 on nothing, the lane index, or a sub-lane code.
    int y_to_track_index(int y) const;
    static bool is_subtrack_index(int value) { return value >= SUBTRACK_CODE_BASE; }
    static std::pair<int, bool> decode_track_index(int value);
    int content_height() const;

    ScrollMetrics get_scroll_metrics(int64_t total_display_samples) const;
    ScrollMetrics get_scroll_y_metrics() const;

    // Where a header drag would drop the lane it moves; -1 without lanes.
    int _calc_reorder_drop_index(int mouse_y) const;

    // The playhead's whole-pixel x.
    int playhead_x() const;
    // What to repaint when the playhead moves from `old_x` (where it was last
    // drawn, if it was) to `new_x`: one region when the two lie within a strip
    // of each other, else a strip around each; full widget height.
    std::vector<QRect> playhead_strips(std::optional<int> old_x, int new_x) const;

private:
    const CanvasState &s_;
};

} // namespace qv
