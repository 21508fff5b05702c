#pragma once
// Editing logic behind the lyrics studio, free of window code: the editable
// text form of synced lyrics and its re-parse that keeps the timing of every
// line surviving an edit, the plain text of an exported LRC block, the drag
// and nudge edits of the sync map (lines never cross), and the vocal-activity
// profile drawn behind the lyric chips. Times are raw vocal-audio ms.
#include "core/model/synced_lyrics.h"

#include <QString>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace qv {

inline constexpr double MIN_LINE_GAP_MS = 300.0;
// Spacing of lines when no time at all is known and no duration hint is given.
inline constexpr double FALLBACK_LINE_STEP_MS = 3000.0;

QString synced_to_text(const std::optional<SyncedLyrics> &lyrics);
QString plain_lyrics_text(const std::optional<SyncedLyrics> &lyrics);

// Re-parses edited text against the previous lyrics: matched lines keep their
// times, lines with no time are filled in (`duration_hint_ms`: raw end of the vocal).
SyncedLyrics text_to_synced(const QString &text, const std::optional<SyncedLyrics> &previous,
                            double duration_hint_ms = 0.0);

// Missing times filled in (exposed for the studio's tap-to-time mode and tests).
std::vector<double> fill_missing_times(const std::vector<std::optional<double>> &times,
                                       double duration_hint_ms = 0.0);

QString lrc_to_plain_text(const QString &lrc);

// `proposed` clamped between the neighbours' times (+/- gap); the lower bound
// wins when the bounds cross. An index outside the lines gives `proposed`.
double clamp_line_time(const SyncedLyrics &lyrics, int index, double proposed,
                       double min_gap_ms = 10.0);
// Moves one line (or, with ripple, it and every later line). Marks it set by hand.
void retime_line(SyncedLyrics &lyrics, int index, double new_time_ms, bool ripple = false);
// Shifts the given lines (all when none), each clamped between its neighbours.
void nudge_lines(SyncedLyrics &lyrics, const std::optional<std::vector<int>> &indices,
                 double shift_ms);
// The nearest onset within the window (inclusive; the first listed on a tie), else `time_ms`.
double snap_to_onset(double time_ms, const std::vector<double> &onsets_ms,
                     double window_ms = 150.0);

struct VocalProfile {
    std::optional<std::vector<double>> envelope;  // 0..1 per bin
    double bin_ms = 20.0;
    std::vector<double> onsets_ms;  // where singing starts again
    double duration_ms = 0.0;

    double level_at(double t_ms) const;
    double activity_in(double start_ms, double end_ms) const;
};

// Interleaved PCM. Empty audio, a rate <= 0, or audio shorter than one bin
// gives an empty envelope.
VocalProfile compute_vocal_profile(std::span<const float> samples, int sample_rate,
                                   int channels = 1, double bin_ms = 20.0);
VocalProfile compute_vocal_profile(std::span<const int16_t> samples, int sample_rate,
                                   int channels = 1, double bin_ms = 20.0);
VocalProfile compute_vocal_profile(std::span<const int32_t> samples, int sample_rate,
                                   int channels = 1, double bin_ms = 20.0);

} // namespace qv
