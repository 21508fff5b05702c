#pragma once
// The cached scene: every layer that changes only with the song, the view or
// an edit, bottom to top. The playhead and the marquee go over it at every
// paint (canvas_painter.h).
#include "gui/timeline/scene_context.h"

#include <QPainter>

#include <vector>

namespace qv::paint {

// The view window of the scene in display samples: the scroll position to
// the timeline area's width in samples (truncated).
std::pair<int64_t, int64_t> scene_view_window(const CanvasState &s);

void _render_scene(QPainter &p, SceneContext &ctx);

// The same scene in parts, for a build spread over several turns of the
// event loop: the base (background and grid), then each lane in order, then
// everything above the lanes (markers, cuts, overlays, headers). Painted in
// that order into one painter they give exactly what _render_scene gives.
struct SceneLane {
    int index = 0;
    int y = 0;
    bool main_visible = false;
    int sub_y = 0;
    bool sub_visible = false;
};
std::vector<SceneLane> scene_lanes(const CanvasState &s);
void render_scene_base(QPainter &p, SceneContext &ctx, const std::vector<SceneLane> &lanes);
void render_scene_lane(QPainter &p, SceneContext &ctx, const SceneLane &lane);
void render_scene_top(QPainter &p, SceneContext &ctx, const std::vector<SceneLane> &lanes);

} // namespace qv::paint
