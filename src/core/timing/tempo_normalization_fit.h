#pragma once
// Fits detected click ticks onto the exact grid of the song's BPM, and gives
// each consumer the song-layer markers (normalisation, then manual warp).
#include "core/model/tempo_normalization.h"
#include "core/model/warp_marker.h"

#include "core/util/result.h"

#include <QString>

#include <optional>
#include <vector>

namespace qv {

constexpr double MAX_SEGMENT_RATIO = 1.5;
constexpr double MIN_SEGMENT_RATIO = 1.0 / 1.5;

struct ClickTick {
    std::optional<double> time_ms;  // absolute song ms; ticks without a time are ignored
    bool is_bar = false;
};

// The fit, or the reason there is none (shown to the user).
using NormalizationResult = Result<TempoNormalization>;

// Exempt track id and original click stay empty for the caller to fill.
NormalizationResult compute_normalization(const std::vector<ClickTick> &clicks,
                                          std::optional<double> bpm);

// The song-layer markers one stem (or, without a track id, the whole song)
// plays through: the normalisation first, the manual song warp on top. The
// exempt track (the on-grid replacement click) gets the manual markers only.
std::vector<WarpMarker> effective_song_markers(const std::vector<WarpMarker> &song_warp_markers,
                                               const std::optional<TempoNormalization> &tempo_norm,
                                               const std::optional<QString> &track_id = {});

} // namespace qv
