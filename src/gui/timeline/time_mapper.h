#pragma once
// The canvas's time domains and the maps between them, read from its state.
//
//   source    a position in a stem's own audio, at the lane's rate
//   content   after the stem's warp anchors and stretch ratio
//   absolute  content + the lane's offset + the negative time offset (pre-roll);
//             user ms t is absolute t / 1000 x rate + pre-roll
//   display   the song layer (tempo normalisation, song anchors, song tempo)
//             applied to an absolute position; scroll, zoom and playhead live here
//
// Pure: every map comes from the state's cached maps, nothing is changed.
// Stems are decoded to the timeline's rate, so lane and timeline samples share
// one scale.
#include "gui/timeline/canvas_state.h"
#include "gui/timeline/view_geometry.h"

#include <span>
#include <vector>

namespace qv {

class TimeMapper {
public:
    explicit TimeMapper(const CanvasState &state) : s_(state), geo_(state) {}

    // Absolute <-> display samples through the full song layer.
    double _disp(double abs_sample) const;
    double _undisp(double disp_sample) const;
    std::vector<double> _disp_array(std::span<const double> abs_samples) const;

    double abs_sample_to_x(double abs_sample) const;
    double x_to_abs_sample(double x) const;

    // The song layer a lane is drawn through: the manual layer (no
    // normalisation) for the exempt lane, the full layer for every other.
    // Null means identity.
    const MapPtr &lane_song_layer(const TrackData &track) const;
    // Lane source -> display: anchors, stretch ratio, offset and pre-roll,
    // then the lane's song layer. Built anew at each call from cached maps.
    WarpMap _track_disp_map(const TrackData &track) const;
    double track_source_to_x(const TrackData &track, double src_sample) const;
    double x_to_track_source(const TrackData &track, double x) const;

    // Scrollable display length of the timeline.
    int64_t _total_display_samples() const;

    // User ms <-> x (cuts and everything else placed in user ms).
    double _cut_ms_to_x(double ms) const;
    int64_t _x_to_cut_ms(double x) const;

    // Where a lane's content starts on the absolute timeline.
    int64_t _warp_visual_offset(const TrackData &track) const;
    double _visual_offset_ms(const TrackData &track) const;

    // The x of the click transient nearest to px, as currently drawn (the
    // first on a tie); px itself without targets.
    double _snap_x_to_transients(double px) const;

    const ViewGeometry &geometry() const { return geo_; }

private:
    const CanvasState &s_;
    ViewGeometry geo_;
};

} // namespace qv
