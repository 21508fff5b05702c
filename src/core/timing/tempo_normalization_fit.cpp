/*
 * Fits detected click ticks to an even grid at the song's BPM and combines the result with the
 * song's own warp markers. compute_normalization sorts the usable ticks, picks a grid step, gives
 * each slot at most one tick, and then shifts the grid to suit the ticks as a group. It fails with
 * a message for the user when the BPM and the click do not agree. effective_song_markers later
 * layers a fit under the song markers, except for the exempt track.
 */
#include "core/timing/tempo_normalization_fit.h"

#include "core/timing/warp_map.h"
#include "core/util/audio_math.h"
#include "core/util/rounding.h"

#include <algorithm>
#include <cmath>
#include <set>

namespace qv {

namespace {

QString bpm_text(double bpm) { return QString::number(bpm, 'g', 6); }

// One beat, or a whole subdivision of it when the click ticks faster.
double grid_step(double bpm, const std::vector<double> &times) {
    const double beat = 60000.0 / bpm;
    std::vector<double> gaps;
    for (size_t i = 1; i < times.size(); ++i)
        if (times[i] - times[i - 1] > 0.0) gaps.push_back(times[i] - times[i - 1]);
    if (gaps.empty()) return beat;
    // The median gap shrugs off a few missed or doubled ticks. At 120 BPM a beat is 500 ms; a
    // median gap of 251 ms gives k = 2 and a step of 250 ms. A click slower than the beat gives k
    // below 2 and keeps the full beat.
    const double k = round_half_even(beat / median(std::move(gaps)));
    return k >= 2.0 ? beat / k : beat;
}

} // namespace

NormalizationResult compute_normalization(const std::vector<ClickTick> &clicks,
                                          std::optional<double> bpm) {
    if (!bpm || !std::isfinite(*bpm) || *bpm <= 0.0)
        return fail(QStringLiteral("Set a song BPM first - tempo normalising fits the "
                                             "click to the song's BPM."));
    std::vector<ClickTick> ticks;
    for (const auto &c : clicks)
        if (c.time_ms && std::isfinite(*c.time_ms)) ticks.push_back(c);
    // Stable, so of two ticks at the same time the one given first takes the slot below.
    std::stable_sort(ticks.begin(), ticks.end(),
                     [](const ClickTick &a, const ClickTick &b) { return *a.time_ms < *b.time_ms; });
    if (ticks.size() < 2)
        return fail(QStringLiteral("Need at least two detected click ticks to normalise."));

    std::vector<double> times;
    for (const auto &t : ticks) times.push_back(*t.time_ms);
    const double g = grid_step(*bpm, times);
    const double t0 = times.front();

    struct Kept {
        double time;
        int64_t index;
        bool is_bar;
    };
    std::vector<Kept> kept;
    std::set<int64_t> used_slots;
    for (const auto &t : ticks) {
        const int64_t index = round_half_even_i64((*t.time_ms - t0) / g);
        // The earliest tick in a slot wins. With a 500 ms step and a first tick at 0, ticks at 490
        // and 510 both round to slot 1, and the second is dropped along with its bar flag.
        if (used_slots.insert(index).second) kept.push_back({*t.time_ms, index, t.is_bar});
    }
    if (kept.size() < 2)
        return fail(QStringLiteral("Detected ticks collapse onto a single grid slot at %1 "
                                             "BPM - the BPM doesn't match this click.")
                                  .arg(bpm_text(*bpm)));

    std::vector<double> offsets;
    for (const auto &k : kept) offsets.push_back(k.time - static_cast<double>(k.index) * g);
    // Slots were counted from the first tick, which may itself be off. Offsets of 0, 10 and 10 ms
    // give a phase of 10, so the grid follows the majority.
    const double phase = median(std::move(offsets));

    TempoNormalization fit;
    fit.bpm = *bpm;
    fit.grid_ms = g;
    for (const auto &k : kept)
        fit.ticks.push_back({k.time, phase + static_cast<double>(k.index) * g, k.is_bar});
    for (size_t i = 1; i < fit.ticks.size(); ++i) {
        const auto &a = fit.ticks[i - 1], &b = fit.ticks[i];
        const double in = b.actual_ms - a.actual_ms;
        const double out = b.ideal_ms - a.ideal_ms;
        // Compares grid distance with played distance, so a missing tick does no harm: a 1000 ms
        // gap across two 500 ms slots has ratio 1.
        if (in <= 0.0 || out / in < MIN_SEGMENT_RATIO || out / in > MAX_SEGMENT_RATIO)
            return fail(QStringLiteral("Click ticks near %1s don't fit a %2 BPM grid - check the "
                                   "song's BPM before normalising.")
                        .arg(QString::number(a.actual_ms / 1000.0, 'f', 1), bpm_text(*bpm)));
    }
    return fit;
}

std::vector<WarpMarker> effective_song_markers(const std::vector<WarpMarker> &song_warp_markers,
                                               const std::optional<TempoNormalization> &tempo_norm,
                                               const std::optional<QString> &track_id) {
    if (!tempo_norm || tempo_norm->ticks.empty()) return song_warp_markers;
    // Without a track id the fit is applied, as there is nothing to match against the exemption.
    if (track_id && *track_id == tempo_norm->exempt_track_id) return song_warp_markers;
    return merge_marker_layers(tempo_norm->markers(), song_warp_markers);
}

} // namespace qv
