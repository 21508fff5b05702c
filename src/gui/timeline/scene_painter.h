#pragma once
// The cached scene: every layer that changes only with the song, the view or
// an edit, bottom to top. The playhead and the marquee go over it at every
// paint (canvas_painter.h).
#include "gui/timeline/scene_context.h"

#include <QPainter>

namespace qv::paint {

// The view window of the scene in display samples: the scroll position to
// the timeline area's width in samples (truncated).
std::pair<int64_t, int64_t> scene_view_window(const CanvasState &s);

void _render_scene(QPainter &p, SceneContext &ctx);

} // namespace qv::paint
