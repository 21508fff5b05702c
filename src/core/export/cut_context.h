#pragma once
// The song cuts of one render as every stem, the guide and the MIDI steps
// read them, so that all outputs lose the same output time.
#include "core/dsp/song_cuts.h"
#include "core/model/song_cut.h"

#include <optional>
#include <vector>

namespace qv {

struct CutContext {
    std::vector<SongCut> cuts;  // normalised
    qint64 crossfade_ms = 30;   // seam crossfade where neither cut nor stem sets one
    qint64 fade_in_ms = 0;
    qint64 fade_out_ms = 0;
    // User ms -> output ms (the song map's image of t + pre-roll, rounded);
    // absent when the song map is the identity.
    std::optional<CutTimeMap> time_map;
    qint64 neg_padding_ms = 0;  // the pre-roll: where user time 0 sits in a padded stem

    bool has_cuts() const { return !cuts.empty(); }
};

} // namespace qv
