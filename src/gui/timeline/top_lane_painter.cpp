#include "gui/timeline/top_lane_painter.h"

namespace qv::paint {

// The top preview lane is not drawn yet (README, Limits).
void _paint_guide_track_waveforms(QPainter &, SceneContext &) {}
void _paint_guide_track_header(QPainter &, const CanvasState &) {}

} // namespace qv::paint
