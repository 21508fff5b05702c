#pragma once
// The sticky top preview lane: guide clips, light cues or device events in
// its box, and its header.
#include "gui/timeline/header_layout.h"
#include "gui/timeline/scene_context.h"

#include <QPainter>
#include <QRectF>

#include <optional>
#include <utility>
#include <vector>

namespace qv {

// (marker index, marker) of every light cue, in marker order.
std::vector<std::pair<int, const ojson *>> _get_light_markers(const CanvasState &s);

// The render queue slot of a guide clip: never equal to a lane id.
QString guide_clip_queue_key(const GuideRegion &region);

// The text lines of a device event's tick: the main label and, for a named
// block toggle, a second line; " +n" for extra payloads on the last line.
std::pair<QString, QString> pedal_event_labels(const CanvasState &s, const ojson &marker);

// Where a light cue is drawn and what it shows, from its on-screen x span.
struct LightCueGeometry {
    QRectF rect;
    bool handles = false;
    bool label = false;
    bool duration = false;
};
LightCueGeometry light_cue_geometry(double x0, double x1, int lane_y, int lane_h);

// The top lane header's title.
QString top_lane_title(const CanvasState &s);
// The top lane header's buttons in its current mode ("mute" and "regen",
// "snap", or none), as drawn and as hit-tested.
std::vector<HeaderButton> top_lane_buttons(const CanvasState &s);

} // namespace qv

namespace qv::paint {

// Scene layer 6: the top lane's box and content.
void _paint_guide_track_waveforms(QPainter &p, SceneContext &ctx);
void _paint_guide_region(QPainter &p, SceneContext &ctx, GuideRegion &region, int track_y, int track_height,
                         int64_t vis_start, int64_t vis_end);
void _paint_light_cue_clips(QPainter &p, const CanvasState &s, int track_y, int track_height, int64_t vis_start,
                            int64_t vis_end);
void _paint_pedal_events(QPainter &p, const CanvasState &s, int track_y, int track_height, int64_t vis_start,
                         int64_t vis_end);
// Scene layer 15: the top lane's header.
void _paint_guide_track_header(QPainter &p, const CanvasState &s);

} // namespace qv::paint
