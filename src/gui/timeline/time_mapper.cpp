/*
 * Converts positions between a lane's source, the absolute timeline, the display and widget pixels
 * by chaining the cached maps with the view geometry. Towards x the maps run forward and scroll
 * and zoom come last; from x the same steps are undone in reverse. Lane conversions go through
 * _track_disp_map, everything else through _disp and _undisp, and a null map leaves a position as
 * it is.
 */
#include "gui/timeline/time_mapper.h"

#include "core/util/checked.h"
#include "core/util/rounding.h"

#include <cmath>
#include <limits>

namespace qv {

double TimeMapper::_disp(double abs_sample) const {
    return s_._song_disp_map ? s_._song_disp_map->map(abs_sample) : abs_sample;
}

double TimeMapper::_undisp(double disp_sample) const {
    return s_._song_disp_map ? s_._song_disp_map->inverse(disp_sample) : disp_sample;
}

std::vector<double> TimeMapper::_disp_array(std::span<const double> abs_samples) const {
    if (!s_._song_disp_map) return {abs_samples.begin(), abs_samples.end()};
    return s_._song_disp_map->map_array(abs_samples);
}

double TimeMapper::abs_sample_to_x(double abs_sample) const {
    return geo_.sample_to_x(_disp(abs_sample));
}

double TimeMapper::x_to_abs_sample(double x) const {
    return _undisp(static_cast<double>(geo_.x_to_sample(x)));
}

const MapPtr &TimeMapper::lane_song_layer(const TrackData &track) const {
    // The empty check keeps a lane with an empty id from counting as exempt when no lane is named.
    if (!s_._tempo_norm_exempt_id.isEmpty() && track.track_id == s_._tempo_norm_exempt_id)
        return s_._song_disp_map_manual;
    return s_._song_disp_map;
}

WarpMap TimeMapper::_track_disp_map(const TrackData &track) const {
    // A ratio of 0 would squeeze the lane into one point and leave nothing to invert, so it counts
    // as 1.
    const double ratio = track.stretch_ratio == 0.0 ? 1.0 : track.stretch_ratio;
    WarpMap map = track._warp_map ? *track._warp_map : WarpMap::identity();
    // The order matters: the shift is in timeline samples, so it must follow the stretch. With no
    // anchors, ratio 1, an offset of 500 and a pre-roll of 200, source sample 1000 lands on
    // absolute 1700.
    map = map.then(uniform_map(ratio)).then(shift_map(static_cast<double>(_warp_visual_offset(track))));
    if (const MapPtr &song = lane_song_layer(track)) map = map.then(*song);
    return map;
}

double TimeMapper::track_source_to_x(const TrackData &track, double src_sample) const {
    return geo_.sample_to_x(_track_disp_map(track).map(src_sample));
}

double TimeMapper::x_to_track_source(const TrackData &track, double x) const {
    return _track_disp_map(track).inverse(static_cast<double>(geo_.x_to_sample(x)));
}

int64_t TimeMapper::_total_display_samples() const {
    // The pre-roll is added before mapping because the song layer takes absolute positions; the
    // sum and the cast saturate instead of overflowing.
    return saturate_cast<int64_t>(
        _disp(static_cast<double>(saturating_add(s_._total_samples, s_._negative_time_offset_samples))));
}

double TimeMapper::_cut_ms_to_x(double ms) const {
    return abs_sample_to_x(ms / 1000.0 * s_._sample_rate +
                           static_cast<double>(s_._negative_time_offset_samples));
}

int64_t TimeMapper::_x_to_cut_ms(double x) const {
    // At 48000 Hz with a pre-roll of 4800, absolute 100800 gives 96000 and so 2000 ms. A position
    // inside the pre-roll gives a negative time.
    const double abs = x_to_abs_sample(x) - static_cast<double>(s_._negative_time_offset_samples);
    return round_half_even_i64(abs / s_._sample_rate * 1000.0);
}

int64_t TimeMapper::_warp_visual_offset(const TrackData &track) const {
    return saturating_add(track.offset_samples, s_._negative_time_offset_samples);
}

double TimeMapper::_visual_offset_ms(const TrackData &track) const {
    return static_cast<double>(_warp_visual_offset(track)) / s_._sample_rate * 1000.0;
}

double TimeMapper::_snap_x_to_transients(double px) const {
    const auto &targets = s_._snap_targets_user_ms;
    if (targets.empty()) return px;
    std::vector<double> abs;
    abs.reserve(targets.size());
    for (double t : targets)
        abs.push_back(t / 1000.0 * s_._sample_rate + static_cast<double>(s_._negative_time_offset_samples));
    // Distances are compared in pixels after mapping, since a warp can change which target is
    // nearest. There is no distance limit: even a far target wins.
    const std::vector<double> disp = _disp_array(abs);
    double best_x = px;
    double best_d = std::numeric_limits<double>::infinity();
    for (double d : disp) {
        const double x = geo_.sample_to_x(d);
        if (std::abs(x - px) < best_d) {
            best_d = std::abs(x - px);
            best_x = x;
        }
    }
    return best_x;
}

} // namespace qv
