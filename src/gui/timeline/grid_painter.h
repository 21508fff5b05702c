#pragma once
// The grid, the markers and the lane headers.
#include "gui/timeline/canvas_state.h"

#include <QPainter>

namespace qv::paint {

// Scene layer 2.
void _paint_grid(QPainter &p, const CanvasState &s);
// Scene layer 7.
void _paint_markers(QPainter &p, const CanvasState &s);
// Scene layer 14, lane by lane: the header of lane `index` at y, then the
// header of its comp sub-lane at sub_y.
void _paint_track_header(QPainter &p, const CanvasState &s, int index, int y);
void _paint_subtrack_header(QPainter &p, const CanvasState &s, int index, int sub_y);

} // namespace qv::paint
