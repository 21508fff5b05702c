#include "gui/timeline/grid_painter.h"

namespace qv::paint {

// The grid, markers and headers are not drawn yet (README, Limits).
void _paint_grid(QPainter &, const CanvasState &) {}
void _paint_markers(QPainter &, const CanvasState &) {}
void _paint_track_header(QPainter &, const CanvasState &, int, int) {}
void _paint_subtrack_header(QPainter &, const CanvasState &, int, int) {}

} // namespace qv::paint
