#pragma once
// The marker selection and the marker time functions the selection, the
// marker hit test and the jump commands place markers with. Indices name
// positions in the workbench's marker list; a held index that no longer
// names a marker is skipped wherever the selection is read.
#include "gui/timeline/canvas_state.h"

#include <QList>

#include <optional>
#include <vector>

namespace qv::selection {

bool index_valid(const CanvasState &s, int i);
double _marker_time(const CanvasState &s, int i);
double _marker_abs_sample(const CanvasState &s, int i);
double _marker_disp_ms(const CanvasState &s, int i);
double _marker_x(const CanvasState &s, int i);
bool editable_at(const CanvasState &s, int i);

// Editable marker nearest x, closer than 10 px; -1 for none or x < 200.
int _hit_test_marker(const CanvasState &s, double x);

// The selection's indices that name markers, lowest first.
QList<int> selected_ascending(const CanvasState &s);
QList<int> selected_descending(const CanvasState &s);

void select_all(CanvasState &s);
// False when there was nothing to deselect.
bool deselect(CanvasState &s);
void select_only(CanvasState &s, int idx);
void _select_range_to(CanvasState &s, int idx);
// The marquee's end by its mode; nothing without start and current points.
void _finalize_marquee(CanvasState &s);

// The playhead in display ms of the next or previous editable marker beyond
// the 1 ms margin, or none.
std::optional<double> jump_target_ms(const CanvasState &s, int direction);

// The marker menu's targets: the sorted selection when it holds idx and more
// than one marker, else idx alone.
QList<int> menu_targets(const CanvasState &s, int idx);

// Old index -> new index after the list changed from `before` to `after`:
// records are matched by their content, and a stretch of records that was
// edited in place keeps its positions. -1 where the record is gone.
std::vector<int> remap_indices(const MarkerList &before, const MarkerList &after);
// Applies that map to the selection, the anchor, the hovered marker and a
// held marker drag; returns false when the held drag lost its marker.
bool remap_held_indices(CanvasState &s, const std::vector<int> &map);

} // namespace qv::selection
