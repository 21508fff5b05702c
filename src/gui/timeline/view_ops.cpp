/*
 * Writes the view fields of a CanvasState; the functions keep no state of their own. Positions
 * come from a ViewGeometry built from the state at the point of use, so it matters whether a field
 * is written before or after the geometry is asked. The setters for zoom, vertical scroll and lane
 * height clamp the request first and compare the clamped value with the stored one, so pushing
 * against a limit reports no change. Playhead and pre-roll are stored in samples and converted
 * with _sample_rate, which must not be 0.
 */
#include "gui/timeline/view_ops.h"

#include "core/util/checked.h"
#include "core/util/rounding.h"
#include "gui/timeline/canvas_constants.h"
#include "gui/timeline/view_geometry.h"

#include <algorithm>
#include <cmath>

namespace qv::view {
namespace {

// An absolute difference in samples per pixel, not a fraction of the current zoom.
constexpr double ZOOM_EPS = 1e-9;

// std::clamp needs _spp_min <= _spp_max.
double clamp_spp(const CanvasState &s, double spp) { return std::clamp(spp, s._spp_min, s._spp_max); }

// NaN is no zoom: every comparison with it fails, so nothing changes.
bool same_zoom(double a, double b) { return !(std::abs(a - b) > ZOOM_EPS); }

} // namespace

bool set_samples_per_pixel(CanvasState &s, double spp) {
    const double z = clamp_spp(s, spp);
    if (same_zoom(z, s._samples_per_pixel)) return false;
    s._samples_per_pixel = z;
    return true;
}

bool set_zoom_around_x(CanvasState &s, double target_spp, double anchor_x) {
    const double z = clamp_spp(s, target_spp);
    if (same_zoom(z, s._samples_per_pixel)) return false;
    // Has to be read before the new zoom is stored: the old zoom decides which sample lies under
    // the anchor.
    const int64_t anchor = ViewGeometry(s).x_to_sample(anchor_x);
    s._samples_per_pixel = z;
    // With sample 50000 under an anchor 100 px right of the header and z = 200, the scroll becomes
    // 50000 - 100 * 200 = 30000.
    const double scroll = static_cast<double>(anchor) - (anchor_x - timeline::HEADER_WIDTH) * z;
    s._scroll_x = std::max<int64_t>(0, saturate_cast<int64_t>(scroll));
    return true;
}

bool set_zoom_around_playhead(CanvasState &s, double target_spp) {
    const double z = clamp_spp(s, target_spp);
    if (same_zoom(z, s._samples_per_pixel)) return false;
    const double playhead = static_cast<double>(s._playhead_samples);
    const double old_x = ViewGeometry(s).sample_to_x(playhead);
    s._samples_per_pixel = z;
    const double new_x = ViewGeometry(s).sample_to_x(playhead);
    // The playhead's shift in px, times the new zoom, is the scroll that undoes it. From 100 to 50
    // samples per pixel at scroll 0, a playhead at sample 100000 goes from 1000 to 2000 px past
    // the header; 1000 * 50 = 50000 more scroll brings it back to 1000.
    s._scroll_x = std::max<int64_t>(0, saturating_add(s._scroll_x, saturate_cast<int64_t>((new_x - old_x) * z)));
    return true;
}

double zoom_anchor_x(const CanvasState &s) {
    const double x = ViewGeometry(s).sample_to_x(static_cast<double>(s._playhead_samples));
    if (x >= timeline::HEADER_WIDTH && x <= s.widget_width) return x;
    return timeline::HEADER_WIDTH + (s.widget_width - timeline::HEADER_WIDTH) / 2.0;
}

int64_t set_scroll_samples(CanvasState &s, int64_t samples, int64_t total_display_samples) {
    const ScrollMetrics m = ViewGeometry(s).get_scroll_metrics(total_display_samples);
    s._scroll_x = std::clamp<int64_t>(samples, 0, m.max_scroll);
    return s._scroll_x;
}

bool set_scroll_y(CanvasState &s, int y) {
    const ScrollMetrics m = ViewGeometry(s).get_scroll_y_metrics();
    // Clamped in 64 bits; the result is never above max(y, 0), so it fits an int again.
    const int v = static_cast<int>(std::clamp<int64_t>(y, 0, m.max_scroll));
    if (v == s._scroll_y) return false;
    s._scroll_y = v;
    return true;
}

bool set_track_height(CanvasState &s, int height) {
    const int h = std::clamp(height, s._min_track_height, s._max_track_height);
    if (h == s._track_height) return false;
    s._track_height = h;
    return true;
}

bool set_playhead_ms(CanvasState &s, double ms) {
    // 1500 ms at 48000 Hz is sample 72000.
    const int64_t samples = saturate_cast<int64_t>(ms / 1000.0 * s._sample_rate);
    if (samples == s._playhead_samples) return false;
    s._playhead_samples = samples;
    return true;
}

double get_playhead_ms(const CanvasState &s) {
    return static_cast<double>(s._playhead_samples) / s._sample_rate * 1000.0;
}

// Both ways round to the nearest, so at any rate of 1 kHz or more the whole
// ms read back is the one given: it is the limit drags and nudges stop at.
void set_negative_time_offset(CanvasState &s, qint64 offset_ms) {
    // At 44100 Hz, 1 ms is 44.1 samples and is stored as 44; reading back gives 0.998 ms, which
    // rounds to 1 again.
    s._negative_time_offset_samples = round_half_even_i64(static_cast<double>(offset_ms) * s._sample_rate / 1000.0);
    for (auto &t : s._tracks) t->invalidate_cache();
    for (auto &g : s._guide_regions) g.invalidate_cache();
}

qint64 get_negative_time_offset_ms(const CanvasState &s) {
    return round_half_even_i64(static_cast<double>(s._negative_time_offset_samples) * 1000.0 / s._sample_rate);
}

} // namespace qv::view
