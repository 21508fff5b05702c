#include "gui/timeline/overlay_painter.h"

namespace qv::paint {

// The tool overlays are not drawn yet (README, Limits).
void _paint_comp_regions_overlay(QPainter &, const CanvasState &, int, int) {}
void _paint_warp_markers(QPainter &, const CanvasState &, int, int) {}
void _paint_group_fixed_overlay(QPainter &, const CanvasState &, int, int) {}
void _paint_subtrack_waveform(QPainter &, SceneContext &, int, int) {}
void _paint_comp_selection(QPainter &, const CanvasState &) {}
void _paint_song_warp_markers(QPainter &, const CanvasState &) {}
void _paint_group_warp_markers(QPainter &, const CanvasState &) {}
void _paint_tempo_norm_overlay(QPainter &, const CanvasState &) {}
void _paint_song_trim_overlay(QPainter &, const CanvasState &) {}
void _paint_reorder_indicator(QPainter &, const CanvasState &) {}

} // namespace qv::paint
