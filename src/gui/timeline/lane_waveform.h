#pragma once
// A lane's waveform on the canvas side: which window to ask the renderer
// for, when the cached image is still good, what to do with a delivered (or
// failed) render, and the paint that only blits the cached image.
#include "gui/timeline/scene_context.h"

#include <QPainter>

#include <optional>
#include <vector>

namespace qv::wave {

// The display-sample window of one render and its width in image pixels.
struct RenderWindow {
    int64_t start = 0;
    int64_t end = 0;
    int width_px = 0;
    bool operator==(const RenderWindow &) const = default;
};

// The view widened by one lane box width on each side, inside 0 … total,
// at `ratio` image pixels per logical pixel. Past MAX_RASTER_PX image pixels
// the window shrinks to that many, centred on the view (pushed back inside
// the widened window), which still covers any view up to that width; a view
// wider than that is rendered as it is, in tiles.
std::optional<RenderWindow> lane_render_window(double spp, int64_t total_display, int64_t vis_start,
                                               int64_t vis_end, int wave_area_w, double ratio = 1.0);
// Image rows of a waveform band `height` logical pixels high.
int image_height(int height, double ratio);

RenderKey make_render_key(int64_t disp_epoch, int64_t render_version, double spp, int height, int64_t start,
                          int64_t end);

// The cached image answers this view as it is now (version, height and
// ratio, zoom, extent); `height` in logical pixels.
bool cache_is_fresh(const RenderCache &cache, int height, double spp, int64_t vis_start, int64_t vis_end,
                    int64_t total_display, double ratio = 1.0);

// The job for the lane's window when one is due: records it as the lane's
// pending request and raises its sequence number. None without peaks, for an
// empty window, or when the same window is already on its way.
std::optional<WaveRenderJob> _request_track_render(CanvasState &s, TrackData &track, int waveform_height,
                                                   int64_t vis_start, int64_t vis_end, int wave_area_w,
                                                   double ratio = 1.0);

enum class Delivery { Applied, Stale, NoTarget };
// A finished image onto its lane or guide clip, unless a newer request was
// made since (the record keeps its previous image then).
Delivery apply_wave_image(CanvasState &s, const WaveRenderResult &result);
// A failed render frees its window, so the next paint asks for it again.
bool forget_failed_render(CanvasState &s, const WaveRenderResult &result);

} // namespace qv::wave

namespace qv::paint {

// The render a lane's box in a canvas `width` wide asks for when its cached
// image no longer answers the view at `ratio` (see _request_track_render).
std::optional<WaveRenderJob> lane_render_due(CanvasState &s, TrackData &track, int64_t vis_start, int64_t vis_end,
                                             int width, double ratio);

// The lane box's fill is opaque: these two rectangles (all of the box but its
// rounded corners) hold nothing of the layers under it once it is drawn.
std::vector<QRect> lane_box_opaque_parts(const CanvasState &s, int y);

// Lane box, then its placeholder, its status text or its cached waveform
// (asking for a fresh one when it no longer fits the view).
void _paint_track_waveform(QPainter &p, SceneContext &ctx, TrackData &track, int y, int64_t vis_start,
                           int64_t vis_end, int width);

} // namespace qv::paint
