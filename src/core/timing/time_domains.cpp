/*
 * Converts times between the song's own clock, its warped output and playback with the cuts taken
 * out. The constructor builds one map from the markers and tempo ratio; user times get the
 * pre-roll added before that map and lose it again after the inverse. Engine times work on the
 * map's output side, subtracting or adding back cut windows that are mapped afresh for each
 * conversion.
 */
#include "core/timing/time_domains.h"

#include "core/util/rounding.h"

#include <algorithm>
#include <cmath>

namespace qv {

namespace {
// Has static lifetime because effective_markers() returns a reference to it.
const std::vector<WarpMarker> kNoMarkers;

double whole_part(double v) { return std::isfinite(v) ? std::trunc(v) : 0.0; }
} // namespace

TimeDomains::TimeDomains(TimeDomainState state) : state_(std::move(state)) {
    map_ = song_time_map(effective_markers(), effective_tempo_ratio());
}

double TimeDomains::effective_tempo_ratio() const {
    if (!state_.warp_engine || !state_.song_loaded) return 1.0;
    const double r = state_.tempo_ratio;
    return (std::isfinite(r) && r != 0.0) ? r : 1.0;
}

const std::vector<WarpMarker> &TimeDomains::effective_markers() const {
    if (!state_.warp_engine || !state_.song_loaded) return kNoMarkers;
    return state_.song_markers;
}

qint64 TimeDomains::padding_ms() const {
    return static_cast<qint64>(std::max(0.0, whole_part(state_.pre_roll_ms)));
}

std::vector<SongCut> TimeDomains::output_cuts() const {
    std::vector<SongCut> windows;
    windows.reserve(state_.cuts.size());
    const double pad = static_cast<double>(padding_ms());
    for (const SongCut &cut : state_.cuts) {
        SongCut w;
        w.start_ms = round_half_even_i64(map_.map(static_cast<double>(cut.start_ms) + pad));
        w.end_ms = round_half_even_i64(map_.map(static_cast<double>(cut.end_ms) + pad));
        windows.push_back(w);
    }
    return windows;
}

qint64 TimeDomains::user_to_display_ms(double user_ms) const {
    return round_half_even_i64(map_.map(whole_part(user_ms) + static_cast<double>(padding_ms())));
}

qint64 TimeDomains::display_to_user_ms(double display_ms) const {
    return round_half_even_i64(map_.inverse(round_half_even(display_ms)) - static_cast<double>(padding_ms()));
}

qint64 TimeDomains::display_to_engine_ms(double display_ms) const {
    const qint64 t = round_half_even_i64(display_ms);
    // Each window is compared with the original t, so their order does not matter here, and a time
    // inside a window falls on its start. With a window 1000..3000, 5000 gives 3000 and 2000 gives
    // 1000.
    qint64 removed = 0;
    for (const SongCut &w : output_cuts()) {
        if (w.end_ms <= t) removed += w.end_ms - w.start_ms;
        else if (w.start_ms < t) removed += t - w.start_ms;
    }
    return t - removed;
}

qint64 TimeDomains::engine_to_display_ms(double engine_ms) const {
    qint64 t = round_half_even_i64(engine_ms);
    std::vector<SongCut> windows = output_cuts();
    std::sort(windows.begin(), windows.end(),
              [](const SongCut &a, const SongCut &b) { return a.start_ms < b.start_ms; });
    // t grows as windows are put back, so they must come in ascending order. With windows
    // 1000..3000 and 4000..5000, engine 2500 becomes 4500, which now lies past the second start,
    // and ends at 5500.
    for (const SongCut &w : windows) {
        if (w.start_ms > t) break;
        t += w.end_ms - w.start_ms;
    }
    return t;
}

} // namespace qv
