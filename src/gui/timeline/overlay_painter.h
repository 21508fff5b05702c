#pragma once
// Overlays of the warp, tempo-normalisation, trim and comp tools: per lane
// (comp regions, warp handles, the shade of lanes outside the warp group,
// the comp sub-lane) and over the whole timeline.
#include "gui/timeline/scene_context.h"

#include <QPainter>

namespace qv::paint {

// Scene layers 3a to 3d, for lane `index` at y (sub_y: its sub-lane).
void _paint_comp_regions_overlay(QPainter &p, const CanvasState &s, int index, int y);
void _paint_warp_markers(QPainter &p, const CanvasState &s, int index, int y);
void _paint_group_fixed_overlay(QPainter &p, const CanvasState &s, int index, int y);
void _paint_subtrack_waveform(QPainter &p, SceneContext &ctx, int index, int sub_y);
// Scene layer 4: a comp selection being dragged, when one is active.
void _paint_comp_selection(QPainter &p, const CanvasState &s);
// Scene layers 9 to 12.
void _paint_song_warp_markers(QPainter &p, const CanvasState &s);
void _paint_group_warp_markers(QPainter &p, const CanvasState &s);
void _paint_tempo_norm_overlay(QPainter &p, const CanvasState &s);
void _paint_song_trim_overlay(QPainter &p, const CanvasState &s);
// Scene layer 16: where a lane being reordered would drop, when a reorder
// drag with a target is on.
void _paint_reorder_indicator(QPainter &p, const CanvasState &s);

} // namespace qv::paint
