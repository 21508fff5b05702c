#pragma once
// The workbench's four time domains and the only conversions between them.
//
//   user ms      song time, 0 at the downbeat (markers, cuts)
//   absolute ms  user ms plus the pre-roll (stems' shared origin, warp anchors)
//   display ms   absolute ms through the song output map (canvas, ruler)
//   engine ms    display ms with the cut windows taken out (engine clock while
//                the cut preview is loaded; trim points, which are export time)
//
// Pure functions of a snapshot of the song's timing state: nothing is cached,
// so a conversion made right after an edit already reflects it. Rounding is
// to the nearest whole ms with halves to even, as the render pipeline does.
#include "core/model/song_cut.h"
#include "core/model/warp_marker.h"
#include "core/timing/warp_map.h"

#include <QtGlobal>
#include <vector>

namespace qv {

struct TimeDomainState {
    double pre_roll_ms = 0.0;      // may carry a fraction; only its whole part counts
    bool warp_engine = false;      // plain engines play the song unwarped
    bool song_loaded = false;
    double tempo_ratio = 1.0;      // 1 / song speed; non-finite or 0 reads as 1
    std::vector<WarpMarker> song_markers;  // effective song layer (normalisation inside manual)
    std::vector<SongCut> cuts;     // user ms, normalised by the caller
    bool cut_preview_loaded = false;
    bool operator==(const TimeDomainState &) const = default;
};

class TimeDomains {
public:
    explicit TimeDomains(TimeDomainState state);

    // (tempo ratio, song-layer markers) the output map is built from.
    double effective_tempo_ratio() const;
    const std::vector<WarpMarker> &effective_markers() const;
    // Absolute source ms -> display ms.
    const WarpMap &song_output_map() const { return map_; }
    // The cut windows in display ms, in order.
    std::vector<SongCut> output_cuts() const;

    qint64 user_to_display_ms(double user_ms) const;
    qint64 display_to_user_ms(double display_ms) const;
    // Removes the windows whatever the preview state is (trim relies on it).
    qint64 display_to_engine_ms(double display_ms) const;
    // An engine time on a seam maps to the window's end.
    qint64 engine_to_display_ms(double engine_ms) const;

    bool cuts_active() const { return state_.cut_preview_loaded && !state_.cuts.empty(); }
    bool engine_time_mapped() const { return cuts_active(); }

    // The whole-millisecond part of the pre-roll, toward zero.
    qint64 padding_ms() const;

private:
    TimeDomainState state_;
    WarpMap map_;
};

} // namespace qv
