/*
 * Converts between pointer positions and warp anchors, and edits the anchor lists. AnchorHandles
 * only reads the canvas state: it takes an anchor's dest_ms to a widget x for placing and hit
 * tests, and an x back to ms. WarpAnchors writes to that same state: it gets the destination
 * through its AnchorHandles, limits a drag with clamp_between_neighbours, stores it and then
 * rebuilds the maps of that kind. An add reads the existing map before the rebuild replaces it.
 * Anchor indices refer to the list as it stands, so an add or remove can make an index held by the
 * caller point at another anchor.
 */
#include "gui/timeline/warp_anchors.h"

#include "gui/timeline/canvas_constants.h"
#include "gui/timeline/lane_ops.h"
#include "gui/timeline/song_layer.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace qv {

using timeline::HEADER_WIDTH;

// Sorting is needed only here: a drag changes dest_ms and leaves source_ms alone, so the order and
// the dragged index stay valid through it.
void insert_by_source(std::vector<WarpMarker> &anchors, WarpMarker anchor) {
    anchors.push_back(anchor);
    std::stable_sort(anchors.begin(), anchors.end(),
                     [](const WarpMarker &a, const WarpMarker &b) { return a.source_ms < b.source_ms; });
}

double clamp_between_neighbours(const std::vector<WarpMarker> &anchors, int index, double dest_ms,
                                double step_ms) {
    // Neighbours in source order (list order on equal sources), whatever the list order.
    std::vector<int> order(anchors.size());
    // Sorts indices instead of anchors, so the caller's list and its index stay as they are.
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&](int a, int b) { return anchors[a].source_ms < anchors[b].source_ms; });
    // index must be a valid position in anchors; the callers check it beforehand.
    const auto pos = std::find(order.begin(), order.end(), index) - order.begin();
    double lo = 0.0;
    double hi = std::numeric_limits<double>::infinity();
    // With neighbours at 1000 and 2000 ms and a step of 0.02, the range is 1000.02 to 1999.98, so
    // a request for 2500 gives 1999.98. The first anchor is bounded below by 0 only, the last has
    // no upper bound.
    if (pos > 0) lo = std::max(lo, anchors[order[pos - 1]].dest_ms + step_ms);
    if (pos + 1 < static_cast<std::ptrdiff_t>(order.size())) hi = anchors[order[pos + 1]].dest_ms - step_ms;
    // Neighbours at 500 and 500.02 ms with that step give lo = 500.02 and hi = 500. std::clamp
    // must not be called with such a range.
    if (lo > hi) return anchors[index].dest_ms;
    return std::clamp(dest_ms, lo, hi);
}

// Snapping happens in widget px, before the conversion to ms. The three drag methods go through
// here; the adds use the pointer's x as it is.
double AnchorHandles::drag_x(double px) const { return s_._transient_snap ? map_._snap_x_to_transients(px) : px; }

// ---- per-stem ----

WarpMap AnchorHandles::lane_anchor_map(const TrackData &track) const {
    // A ratio of 0 counts as unstretched; a map that sends everything to one point could not be
    // inverted for the edits.
    const double ratio = track.stretch_ratio == 0.0 ? 1.0 : track.stretch_ratio;
    // The order is part of the result: the stretch acts on lane content, the offset is added to
    // the stretched position, and the song layer acts on the shifted one.
    WarpMap m = uniform_map(ratio).then(shift_map(static_cast<double>(map_._warp_visual_offset(track))));
    if (const MapPtr &song = map_.lane_song_layer(track)) m = m.then(*song);
    return m;
}

double AnchorHandles::_warp_marker_x(const TrackData &track, const WarpMarker &marker) const {
    // dest_ms is converted at the lane's own rate, not the canvas's, and the fraction of a sample
    // is dropped: 10.5 ms at 44100 Hz is 463.05, so 463.
    const double content = std::trunc(marker.dest_ms / 1000.0 * track.sample_rate);
    return map_.geometry().sample_to_x(lane_anchor_map(track).map(content));
}

std::optional<std::pair<int, int>> AnchorHandles::_warp_handle_at(double px, int py) const {
    // No handle can be grabbed in the header or in the tempo-normalised view.
    if (!s_._warp_ui_enabled || px < HEADER_WIDTH || s_._tempo_norm_view) return std::nullopt;
    const ViewGeometry &geo = map_.geometry();
    for (int i = 0; i < s_.track_count(); ++i) {
        const TrackData &t = *s_._tracks[i];
        if (t.warp_markers.empty()) continue;
        const int top = geo.get_track_y(i);
        // Top and bottom edge both count as inside. Where handles lie within reach of each other,
        // the first in lane order, then in list order, wins, not the nearest.
        if (py < top || py > top + s_._track_height) continue;
        for (int k = 0; k < static_cast<int>(t.warp_markers.size()); ++k)
            if (std::abs(_warp_marker_x(t, t.warp_markers[k]) - px) <= HANDLE_HIT_PX)
                return std::make_pair(i, k);
    }
    return std::nullopt;
}

// Runs after the marker list has its final content. The map is rebuilt first, so that what follows
// finds the new one.
void WarpAnchors::after_track_edit(TrackData &track) {
    lanes::rebuild_track_warp_map(track);
    track.invalidate_cache();
    lanes::recompute_total_full(s_);
}

bool WarpAnchors::_warp_add_marker(int track_index, double px) {
    if (track_index < 0 || track_index >= s_.track_count()) return false;
    TrackData &t = *s_._tracks[track_index];
    // The pointer's display sample taken back through the lane's map is a position in warped
    // content, which is the frame of dest_ms.
    const double content =
        handles_.lane_anchor_map(t).inverse(static_cast<double>(handles_.mapper().geometry().x_to_sample(px)));
    if (content < 0.0) return false;
    const double rate = t.sample_rate;
    // The current warp tells which source sample sits at this position now, so the new anchor pins
    // the audio where it already is. Without a map both are equal: content sample 48000 at 48000
    // Hz gives source and destination 1000 ms.
    const double source = t._warp_map ? t._warp_map->inverse(content) : content;
    insert_by_source(t.warp_markers, {std::max(0.0, source / rate * 1000.0), content / rate * 1000.0});
    after_track_edit(t);
    return true;
}

bool WarpAnchors::_warp_set_marker_dest(int track_index, int marker_index, double px) {
    if (track_index < 0 || track_index >= s_.track_count()) return false;
    TrackData &t = *s_._tracks[track_index];
    if (marker_index < 0 || marker_index >= static_cast<int>(t.warp_markers.size())) return false;
    const double content =
        handles_.lane_anchor_map(t).inverse(static_cast<double>(handles_.mapper().geometry().x_to_sample(handles_.drag_x(px))));
    // A drag left of the lane's start stops at 0, where an add is refused.
    const double dest = std::max(0.0, content / t.sample_rate * 1000.0);
    // The step is one sample at the lane's rate, about 0.021 ms at 48000 Hz.
    t.warp_markers[marker_index].dest_ms =
        clamp_between_neighbours(t.warp_markers, marker_index, dest, 1000.0 / t.sample_rate);
    after_track_edit(t);
    return true;
}

bool WarpAnchors::_warp_remove_marker(int track_index, int marker_index) {
    if (track_index < 0 || track_index >= s_.track_count()) return false;
    TrackData &t = *s_._tracks[track_index];
    if (marker_index < 0 || marker_index >= static_cast<int>(t.warp_markers.size())) return false;
    t.warp_markers.erase(t.warp_markers.begin() + marker_index);
    after_track_edit(t);
    return true;
}

// ---- song ----

double AnchorHandles::_song_warp_x(const WarpMarker &marker) const {
    // Song anchors use the canvas's rate, and only the song tempo lies between them and the
    // display.
    return map_.geometry().sample_to_x(uniform_map(s_._song_tempo).map(marker.dest_ms / 1000.0 * s_._sample_rate));
}

int AnchorHandles::_song_warp_handle_at(double px) const {
    // The test takes no y, so a song handle can be grabbed at any height.
    if (!s_._song_warp_mode || px < HEADER_WIDTH || s_._tempo_norm_view) return -1;
    for (int i = 0; i < static_cast<int>(s_._song_warp_markers.size()); ++i)
        if (std::abs(_song_warp_x(s_._song_warp_markers[i]) - px) <= HANDLE_HIT_PX) return i;
    return -1;
}

double AnchorHandles::_x_to_song_dest_ms(double px) const {
    // The way back of _song_warp_x; both must apply the same tempo map, or a handle would not stay
    // under the pointer.
    const double pre_tempo =
        uniform_map(s_._song_tempo).inverse(static_cast<double>(map_.geometry().x_to_sample(px)));
    return std::max(0.0, pre_tempo / s_._sample_rate * 1000.0);
}

// Nothing is refused here: an x before time 0 adds an anchor with destination 0.
void WarpAnchors::_song_warp_add(double px) {
    const double dest = handles_._x_to_song_dest_ms(px);
    const double rate = s_._sample_rate;
    // The map works in samples: invert at the destination's sample, then back to ms.
    const double source = s_._song_warp_map ? s_._song_warp_map->inverse(dest / 1000.0 * rate) / rate * 1000.0 : dest;
    insert_by_source(s_._song_warp_markers, {std::max(0.0, source), dest});
    song_layer::rebuild_song_warp_map(s_);
}

bool WarpAnchors::_song_warp_set_dest(int idx, double px) {
    if (idx < 0 || idx >= static_cast<int>(s_._song_warp_markers.size())) return false;
    const double dest = handles_._x_to_song_dest_ms(handles_.drag_x(px));
    s_._song_warp_markers[idx].dest_ms =
        clamp_between_neighbours(s_._song_warp_markers, idx, dest, 1000.0 / s_._sample_rate);
    song_layer::rebuild_song_warp_map(s_);
    return true;
}

bool WarpAnchors::_song_warp_remove(int idx) {
    if (idx < 0 || idx >= static_cast<int>(s_._song_warp_markers.size())) return false;
    s_._song_warp_markers.erase(s_._song_warp_markers.begin() + idx);
    song_layer::rebuild_song_warp_map(s_);
    return true;
}

// ---- group ----

double AnchorHandles::_group_marker_x(const WarpMarker &marker) const {
    // Goes through the mapper's absolute samples without a tempo step of its own;
    // _x_to_group_dest_ms uses the matching inverse.
    return map_.abs_sample_to_x(marker.dest_ms / 1000.0 * s_._sample_rate);
}

int AnchorHandles::_group_warp_handle_at(double px) const {
    if (!s_._warp_group_mode || px < HEADER_WIDTH || s_._tempo_norm_view) return -1;
    for (int i = 0; i < static_cast<int>(s_._group_markers.size()); ++i)
        if (std::abs(_group_marker_x(s_._group_markers[i]) - px) <= HANDLE_HIT_PX) return i;
    return -1;
}

double AnchorHandles::_x_to_group_dest_ms(double px) const {
    return std::max(0.0, map_.x_to_abs_sample(px) / s_._sample_rate * 1000.0);
}

// The group map has to be current before it is applied to the members.
void WarpAnchors::after_group_edit() {
    song_layer::rebuild_group_warp_map(s_);
    song_layer::apply_group_to_members(s_);
}

void WarpAnchors::_group_warp_add(double px) {
    const double dest = handles_._x_to_group_dest_ms(px);
    const double rate = s_._sample_rate;
    // Inverted in samples, like the song map, and before after_group_edit replaces the map.
    const double source = s_._group_warp_map ? s_._group_warp_map->inverse(dest / 1000.0 * rate) / rate * 1000.0 : dest;
    insert_by_source(s_._group_markers, {std::max(0.0, source), dest});
    after_group_edit();
}

bool WarpAnchors::_group_warp_set_dest(int idx, double px) {
    if (idx < 0 || idx >= static_cast<int>(s_._group_markers.size())) return false;
    const double dest = handles_._x_to_group_dest_ms(handles_.drag_x(px));
    s_._group_markers[idx].dest_ms = clamp_between_neighbours(s_._group_markers, idx, dest, 1000.0 / s_._sample_rate);
    after_group_edit();
    return true;
}

bool WarpAnchors::_group_warp_remove(int idx) {
    if (idx < 0 || idx >= static_cast<int>(s_._group_markers.size())) return false;
    s_._group_markers.erase(s_._group_markers.begin() + idx);
    after_group_edit();
    return true;
}

} // namespace qv
