#pragma once
// Rules of the song cut and trim tools that need no widget: where a dragged
// cut lands, how typed trim points and fades are held inside the song, where
// a guide clip sits on the cut timeline, and the cut menu's title.
#include "core/model/song_cut.h"
#include "core/timing/warp_map.h"

#include <QString>

#include <optional>
#include <utility>
#include <vector>

namespace qv {

// Both edges of a drag (user ms) snapped independently to the nearest click
// transient (ties: the earlier); without transients they stay. Nothing when
// the edges end up less than 1 ms apart (both on one transient).
std::optional<std::pair<qint64, qint64>> snap_cut_edges(qint64 a, qint64 b, const std::vector<qint64> &transients);

struct TypedTrim {
    double start_s = 0.0;
    double end_s = 0.0;  // 0: no end trim
    bool operator==(const TypedTrim &) const = default;
};
// Typed start and end against a song of `duration_s`: an end of 0 or less,
// or within 1 ms of the song's end or beyond, is no end trim; the start
// stays between 0 and 50 ms before the effective end.
TypedTrim clamp_typed_trim(double start_s, double end_s, double duration_s);
// Typed fades capped at the device maximum and at the kept length, which ends
// at the end trim or the song's end, whichever comes first.
std::pair<double, double> clamp_typed_fades(double fade_in_s, double fade_out_s, double start_s, double end_s,
                                            double duration_s);

// A guide clip's engine offset on the cut timeline: its base (absolute
// source ms) through the song output map, parked far before the song when it
// starts inside a removed window (start inclusive, end exclusive), else with
// the removed time before it taken out.
qint64 cut_timeline_clip_offset(qint64 base_ms, qint64 clip_length_ms, const WarpMap &map,
                                const std::vector<SongCut> &output_windows);

// "Cut {start}s – {end}s ({length}s removed)".
QString cut_menu_title(const SongCut &cut);

// Threads of the bake pool: max(1, min(4, processors (2 when unknown), jobs (1 when none))).
int cut_bake_threads(int processors, int jobs);

} // namespace qv
