#pragma once
// The song layer of the display time map (tempo normalisation, then the song
// warp anchors, then the song tempo) and the warp group's map with its
// fan-out onto the member lanes. Maps are immutable and shared; each is
// rebuilt only here, when one of its inputs changes.
#include "gui/timeline/canvas_state.h"

#include <QStringList>

namespace qv::song_layer {

// Rebuilds the song warp map, the manual and the full layer, recomputes the
// timeline length (full rule) and raises the display epoch.
void rebuild_song_warp_map(CanvasState &s);
// Raises the epoch and marks every lane and guide clip image stale.
void bump_disp_epoch(CanvasState &s);

void set_song_warp_markers(CanvasState &s, const std::vector<WarpMarker> &markers);
// 0 or a non-finite ratio counts as 1.0; false (nothing changed) when the
// ratio lies within 1e-9 of the current one.
bool set_song_tempo(CanvasState &s, double ratio);
void set_tempo_norm(CanvasState &s, const std::vector<NormalizedTick> &ticks, const QString &exempt_track_id);
void set_tempo_norm_view(CanvasState &s, bool enabled);

void rebuild_group_warp_map(CanvasState &s);
// Every member lane gets the group anchors less its visual offset; the
// timeline length is recomputed.
void apply_group_to_members(CanvasState &s);
void set_group_warp_markers(CanvasState &s, const std::vector<WarpMarker> &markers);
void set_warp_group_members(CanvasState &s, const QStringList &member_ids, const QString &reference_id);

// A map, or null when it is the identity.
MapPtr shared_or_null(WarpMap map);

} // namespace qv::song_layer
