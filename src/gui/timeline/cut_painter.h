#pragma once
// The song cuts over the full canvas height: a band and edge lines per cut,
// the strip along the top that shows every cut, the "CUT" label and the
// bake spinner in Song Cut mode, the seam fade wedges outside each cut, and
// the cut being drawn.
#include "gui/timeline/canvas_state.h"

#include <QPainter>

namespace qv::paint {

inline constexpr int CUT_STRIP_HEIGHT = 8;
// A cut band must be wider than this to carry its label in Song Cut mode.
inline constexpr int CUT_LABEL_MIN_WIDTH = 38;

void _paint_cut_overlays(QPainter &p, const CanvasState &s, int width, int height);

} // namespace qv::paint
