/*
 * Keeps the cached display maps in step with the anchors, tempo and ticks they are built from.
 * Each setter stores its input and then rebuilds what depends on it, so callers need no second
 * call. The song path ends with a new timeline length and a raised epoch, while the group path
 * copies its anchors into the member lanes and rebuilds their own maps.
 */
#include "gui/timeline/song_layer.h"

#include "gui/timeline/lane_ops.h"
#include "gui/timeline/time_mapper.h"

#include <cmath>

namespace qv::song_layer {

MapPtr shared_or_null(WarpMap map) {
    if (map.is_identity()) return nullptr;
    return std::make_shared<const WarpMap>(std::move(map));
}

void bump_disp_epoch(CanvasState &s) {
    ++s._disp_epoch;
    for (auto &t : s._tracks) t->invalidate_cache();
    for (auto &g : s._guide_regions) g.invalidate_cache();
}

void rebuild_song_warp_map(CanvasState &s) {
    const double rate = s._sample_rate;
    s._song_warp_map = shared_or_null(build_stem_map(s._song_warp_markers, rate));
    const WarpMap warp = s._song_warp_map ? *s._song_warp_map : WarpMap::identity();
    const WarpMap manual = warp.then(uniform_map(s._song_tempo));
    s._song_disp_map_manual = shared_or_null(manual);
    // The normalisation goes in front of the manual layer. Without it both pointers share one map,
    // so an exempt lane is then drawn through the same map as the others.
    if (!s._tempo_norm_markers.empty())
        s._song_disp_map = shared_or_null(build_stem_map(s._tempo_norm_markers, rate).then(manual));
    else
        s._song_disp_map = s._song_disp_map_manual;
    lanes::recompute_total_full(s);
    bump_disp_epoch(s);
}

void set_song_warp_markers(CanvasState &s, const std::vector<WarpMarker> &markers) {
    s._song_warp_markers = markers;
    rebuild_song_warp_map(s);
}

bool set_song_tempo(CanvasState &s, double ratio) {
    if (ratio == 0.0 || !std::isfinite(ratio)) ratio = 1.0;
    // Setting the same tempo again skips the rebuild, which would mark each lane image stale.
    if (std::abs(ratio - s._song_tempo) < 1e-9) return false;
    s._song_tempo = ratio;
    rebuild_song_warp_map(s);
    return true;
}

void set_tempo_norm(CanvasState &s, const std::vector<NormalizedTick> &ticks, const QString &exempt_track_id) {
    s._tempo_norm_ticks = ticks;
    s._tempo_norm_markers.clear();
    s._tempo_norm_markers.reserve(ticks.size());
    for (const NormalizedTick &t : ticks) s._tempo_norm_markers.push_back({t.actual_ms, t.ideal_ms});
    s._tempo_norm_exempt_id = exempt_track_id;
    // The drift view has nothing to show without ticks, so it cannot stay on when they are taken
    // away.
    if (ticks.empty()) s._tempo_norm_view = false;
    rebuild_song_warp_map(s);
}

void set_tempo_norm_view(CanvasState &s, bool enabled) {
    s._tempo_norm_view = enabled && !s._tempo_norm_ticks.empty();
}

void rebuild_group_warp_map(CanvasState &s) {
    s._group_warp_map = s._group_markers.empty()
                            ? nullptr
                            : std::make_shared<const WarpMap>(build_stem_map(s._group_markers, s._sample_rate));
}

void apply_group_to_members(CanvasState &s) {
    const TimeMapper mapper(s);
    for (auto &t : s._tracks) {
        if (!s._warp_group_member_ids.contains(t->track_id)) continue;
        // Group anchors are placed on the timeline, lane anchors relative to where the lane's
        // content starts, so each member gets its own copy moved by its offset.
        t->warp_markers = group_markers_to_stem(s._group_markers, mapper._visual_offset_ms(*t));
        lanes::rebuild_track_warp_map(*t);
        t->invalidate_cache();
    }
    lanes::recompute_total_full(s);
}

void set_group_warp_markers(CanvasState &s, const std::vector<WarpMarker> &markers) {
    s._group_markers = markers;
    rebuild_group_warp_map(s);
    apply_group_to_members(s);
}

void set_warp_group_members(CanvasState &s, const QStringList &member_ids, const QString &reference_id) {
    // Lanes that leave the group keep the anchors they had, because only current members are
    // rewritten.
    s._warp_group_member_ids = QSet<QString>(member_ids.begin(), member_ids.end());
    s._warp_group_reference_id = reference_id;
    apply_group_to_members(s);
}

} // namespace qv::song_layer
