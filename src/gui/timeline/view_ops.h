#pragma once
// Changes of the canvas's view state: zoom (plain and anchored), horizontal
// and vertical scroll, lane height, playhead, pre-roll and the top lane's
// flags. Each returns what changed so the widget knows what to report.
#include "gui/timeline/canvas_state.h"

namespace qv::view {

// Clamped to the zoom limits; true when it moved by more than 1e-9.
bool set_samples_per_pixel(CanvasState &s, double spp);
// Zoom keeping the time under `anchor_x` (widget x) in place, the scroll
// floored at 0; true when the zoom changed (zoom and scroll are then reported).
bool set_zoom_around_x(CanvasState &s, double target_spp, double anchor_x);
// Zoom keeping the playhead at its x; true as above.
bool set_zoom_around_playhead(CanvasState &s, double target_spp);
// The x an anchored zoom keeps in place: the playhead's while it is on the
// timeline area, else the area's centre.
double zoom_anchor_x(const CanvasState &s);
// Clamped to 0 .. the maximum scroll; the stored value.
int64_t set_scroll_samples(CanvasState &s, int64_t samples, int64_t total_display_samples);
// True when the clamped value differs from the stored one.
bool set_scroll_y(CanvasState &s, int y);
bool set_track_height(CanvasState &s, int height);
// True when the playhead moved to another display sample.
bool set_playhead_ms(CanvasState &s, double ms);
double get_playhead_ms(const CanvasState &s);
// Whole ms <-> samples, rounded so the ms read back is the ms set; every lane
// and guide clip image goes stale.
void set_negative_time_offset(CanvasState &s, qint64 offset_ms);
qint64 get_negative_time_offset_ms(const CanvasState &s);

} // namespace qv::view
