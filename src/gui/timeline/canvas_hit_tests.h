#pragma once
// What lies under a pointer position: header controls (on the same
// rectangles the headers are painted with), comp region edges and light cue
// parts. Pure: read the state only.
#include "gui/timeline/canvas_state.h"

#include <QPointF>

#include <optional>
#include <utility>

namespace qv::hit {

// (lane index, control name); -2 names the top lane.
std::optional<std::pair<int, QString>> _hit_test_controls(const CanvasState &s, const QPointF &pos);

struct CompHandle {
    int track = -1;
    int region = -1;
    QString edge;  // "start" or "end"
    bool operator==(const CompHandle &) const = default;
};
std::optional<CompHandle> _hit_test_comp_handle(const CanvasState &s, const QPointF &pos);
// The lane whose comp regions a press at `pos` acts on: the main lane or the
// lane of its sub-lane, when comp is on; -1 otherwise.
int comp_lane_at(const CanvasState &s, const QPointF &pos);
// The lane under `pos` (a main lane or the lane of a sub-lane), or -1.
int lane_at(const CanvasState &s, int y);

// (marker index, part): "move", "start", "end", "fade_in" or "fade_out".
std::optional<std::pair<int, QString>> _hit_test_light_clip(const CanvasState &s, const QPointF &pos);
// The top lane shows light cues and `pos` is on it, right of the headers.
bool on_light_lane(const CanvasState &s, const QPointF &pos);

} // namespace qv::hit
