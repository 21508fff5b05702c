#pragma once
// The sticky top preview lane: guide clips, light cues or device events in
// its box, and its header.
#include "gui/timeline/scene_context.h"

#include <QPainter>

namespace qv::paint {

// Scene layer 6: the top lane's box and content.
void _paint_guide_track_waveforms(QPainter &p, SceneContext &ctx);
// Scene layer 15: the top lane's header.
void _paint_guide_track_header(QPainter &p, const CanvasState &s);

} // namespace qv::paint
