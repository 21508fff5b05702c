#pragma once
// Editing the three kinds of warp anchors on the canvas state: per-stem
// anchors (in the lane's own frame), song anchors (absolute ms, between tempo
// normalisation and song tempo) and the warp group's anchors (absolute ms,
// before the song layer). Each edit rebuilds the maps it feeds; the caller
// repaints and reports the new list.
//
// Per-stem handles sit on the audio they pin: a destination goes through the
// lane's stretch ratio, offset and pre-roll and the lane's own song layer
// (the manual layer on the tempo-normalisation exempt lane), as the lane's
// waveform does.
//
// A dragged anchor stops one sample short of its neighbours' destinations, so
// every anchor drawn and reported is one the map applies.
#include "gui/timeline/canvas_state.h"
#include "gui/timeline/time_mapper.h"

#include <optional>
#include <utility>

namespace qv {

// Where the handles of all three kinds sit, and which one a pointer hits.
class AnchorHandles {
public:
    // Grab distance of a handle, px.
    static constexpr double HANDLE_HIT_PX = 5.0;

    explicit AnchorHandles(const CanvasState &state) : s_(state), map_(state) {}

    // Warped lane content (samples at the lane's rate) -> display samples.
    WarpMap lane_anchor_map(const TrackData &track) const;
    double _warp_marker_x(const TrackData &track, const WarpMarker &marker) const;
    // (lane index, anchor index) of the per-stem handle under the pointer.
    std::optional<std::pair<int, int>> _warp_handle_at(double px, int py) const;

    double _song_warp_x(const WarpMarker &marker) const;
    int _song_warp_handle_at(double px) const;
    double _x_to_song_dest_ms(double px) const;

    double _group_marker_x(const WarpMarker &marker) const;
    int _group_warp_handle_at(double px) const;
    double _x_to_group_dest_ms(double px) const;

    // The x of an anchor drag step: snapped while transient snap is on.
    double drag_x(double px) const;
    const TimeMapper &mapper() const { return map_; }

private:
    const CanvasState &s_;
    TimeMapper map_;
};

// The anchor edits. Add, move and remove report false when they changed nothing.
class WarpAnchors {
public:
    explicit WarpAnchors(CanvasState &state) : s_(state), handles_(state) {}

    // Nothing is added left of the lane's first sample or for a bad index.
    bool _warp_add_marker(int track_index, double px);
    bool _warp_set_marker_dest(int track_index, int marker_index, double px);
    bool _warp_remove_marker(int track_index, int marker_index);

    void _song_warp_add(double px);
    bool _song_warp_set_dest(int idx, double px);
    bool _song_warp_remove(int idx);

    void _group_warp_add(double px);
    bool _group_warp_set_dest(int idx, double px);
    bool _group_warp_remove(int idx);

private:
    void after_track_edit(TrackData &track);
    void after_group_edit();

    CanvasState &s_;
    AnchorHandles handles_;
};

// `dest_ms` limited to lie strictly between the destinations of the anchors
// next to `index` in source order (one `step_ms` inside each), and at least 0.
// When the neighbours leave no room the anchor keeps its destination.
double clamp_between_neighbours(const std::vector<WarpMarker> &anchors, int index, double dest_ms,
                                double step_ms);

// Appends and re-sorts by source; stable, so an equal source comes after.
void insert_by_source(std::vector<WarpMarker> &anchors, WarpMarker anchor);

} // namespace qv
