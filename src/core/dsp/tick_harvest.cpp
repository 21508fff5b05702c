/*
 * Cuts one bar tick and one beat tick out of a recorded click stem. The stem is decoded, reduced
 * to mono at the requested rate and searched for clicks, and its samples are then scaled to a peak
 * of 1. For each kind cut_tick picks the cleanest of the early candidates, using true_onset and
 * cleanliness, and trims, fades and levels it. The result is a full pair or nothing.
 */
#include "core/dsp/tick_harvest.h"

#include "core/audio/audio_codec.h"
#include "core/dsp/click_tools.h"
#include "core/util/audio_math.h"

#include <QLoggingCategory>

#include <algorithm>
#include <cmath>
#include <limits>

Q_LOGGING_CATEGORY(lcTicks, "click_synth")

namespace qv {

namespace {

const double BAR_PEAK = db_to_gain(BAR_PEAK_DBFS);
const double BEAT_PEAK = db_to_gain(BEAT_PEAK_DBFS);

int64_t floor_samples(double seconds, int rate) {
    return static_cast<int64_t>(std::floor(seconds * rate));
}

// The true onset near `at`: the first sample above a tenth of the window's
// peak, moved back by the pre-roll.
int64_t true_onset(const std::vector<float> &x, int64_t at, int rate) {
    // The search covers 10 ms either side of the detected time. At 44100 Hz the pre-roll is 88
    // samples, which keeps the quiet start of the attack that lies below the threshold. A silent
    // or empty window leaves the position unchanged.
    const int64_t w = floor_samples(0.01, rate);
    const auto n = static_cast<int64_t>(x.size());
    const int64_t a = std::max<int64_t>(0, at - w), b = std::min(n, at + w);
    float peak = 0.0f;
    for (int64_t i = a; i < b; ++i) peak = std::max(peak, std::abs(x[i]));
    if (b <= a || peak == 0.0f) return at;
    for (int64_t i = a; i < b; ++i)
        if (std::abs(x[i]) > 0.1f * peak)
            return std::max<int64_t>(0, i - floor_samples(harvest::PRE_ROLL_MS / 1000.0, rate));
    return at;
}

// Lower is cleaner: the level late in the window relative to its peak.
double cleanliness(const std::vector<float> &x, int64_t onset, int rate) {
    const auto n = static_cast<int64_t>(x.size());
    const int64_t end = std::min(n, onset + floor_samples(harvest::TICK_WINDOW_MS / 1000.0, rate));
    const int64_t len = end - onset;
    // Less than 60 ms of audio cannot be judged, and infinity makes it lose to any candidate with
    // a finite score.
    if (len < floor_samples(0.06, rate)) return std::numeric_limits<double>::infinity();
    float peak = 0.0f;
    for (int64_t i = onset; i < end; ++i) peak = std::max(peak, std::abs(x[i]));
    if (peak == 0.0f) return std::numeric_limits<double>::infinity();
    // In a full 140 ms window the average covers the last 40 ms, where a clean tick has died away.
    // If 100 ms or less is available, the last 20 ms are used.
    const int64_t from = len > floor_samples(0.1, rate) ? onset + floor_samples(0.1, rate)
                                                          : std::max(onset, end - floor_samples(0.02, rate));
    double sum = 0.0;
    for (int64_t i = from; i < end; ++i) sum += std::abs(x[i]);
    return sum / double(std::max<int64_t>(1, end - from)) / peak;
}

std::optional<std::vector<float>> cut_tick(const std::vector<float> &x,
                                           const std::vector<DetectedClick> &clicks, bool bar,
                                           int rate, double peak) {
    std::vector<int64_t> candidates;
    // The first two clicks are skipped, and the last has no successor to measure a gap to.
    for (size_t i = 2; i + 1 < clicks.size(); ++i) {
        if (clicks[i].is_bar != bar) continue;
        // The 250 ms gap is longer than the 140 ms window, which keeps the next click out of the
        // cut.
        if (clicks[i + 1].time_ms - clicks[i].time_ms < harvest::MIN_CLEAN_GAP_MS) continue;
        candidates.push_back(static_cast<int64_t>(std::floor(double(clicks[i].time_ms) * rate / 1000.0)));
    }
    if (candidates.empty()) return std::nullopt;
    int64_t best = -1;
    double best_clean = std::numeric_limits<double>::infinity();
    for (size_t i = 0; i < std::min<size_t>(12, candidates.size()); ++i) {
        const int64_t onset = true_onset(x, candidates[i], rate);
        const double c = cleanliness(x, onset, rate);
        // The best < 0 test accepts the first candidate even with an infinite score, so best is
        // set before it is used as an offset. Ties keep the earlier click.
        if (best < 0 || c < best_clean) {
            best = onset;
            best_clean = c;
        }
    }
    const auto n = static_cast<int64_t>(x.size());
    const int64_t end = std::min(n, best + floor_samples(harvest::TICK_WINDOW_MS / 1000.0, rate));
    std::vector<float> tick(x.begin() + best, x.begin() + end);
    float top = 0.0f;
    for (float v : tick) top = std::max(top, std::abs(v));
    // Everything after the last sample above 0.2 % of the peak is dropped, except for room to
    // fade. At 44100 Hz the fade is 220 samples, so last = 3000 leaves at most 3221. A silent cut
    // keeps last = -1 and ends up no longer than the fade, which the 20 ms minimum below rejects.
    int64_t last = -1;
    for (int64_t i = 0; i < static_cast<int64_t>(tick.size()); ++i)
        if (std::abs(tick[i]) > 0.002f * top) last = i;
    const int64_t fade = std::max<int64_t>(1, floor_samples(harvest::FADE_OUT_MS / 1000.0, rate));
    tick.resize(static_cast<size_t>(std::min<int64_t>(int64_t(tick.size()), last + 1 + fade)));
    const auto len = static_cast<int64_t>(tick.size());
    const int64_t m = std::min(len, fade);
    // The ramp runs from 1 to exactly 0 on the final sample, so the tick ends without a step. The
    // m <= 1 case avoids dividing by zero.
    for (int64_t i = 0; i < m; ++i)
        tick[len - m + i] *= static_cast<float>(m <= 1 ? 0.0 : 1.0 - double(i) / double(m - 1));
    if (len < floor_samples(0.02, rate)) return std::nullopt;
    // The peak is measured again because the fade may have lowered it.
    float p = 0.0f;
    for (float v : tick) p = std::max(p, std::abs(v));
    if (p > 0.0f)
        for (float &v : tick) v = static_cast<float>(v / p * peak);
    return tick;
}


} // namespace

std::optional<TickSamples> harvest_ticks(const QString &click_path, int sample_rate) {
    const auto decoded = decode_audio_file(click_path);
    if (!decoded) {
        qCWarning(lcTicks, "Could not read click stem %s", qUtf8Printable(click_path));
        return std::nullopt;
    }
    // Keeps a zero or negative rate out of the resampling and the sample arithmetic.
    const int rate = std::max(1, sample_rate);
    const AudioSegment mono = decoded->set_channels(1).set_frame_rate(rate);
    std::vector<float> x = mono.to_float_mono();
    const auto clicks = detect_bar_boundaries(x, rate);
    if (clicks.size() < 8) return std::nullopt;
    float peak = 0.0f;
    for (float v : x) peak = std::max(peak, std::abs(v));
    if (peak > 0.0f)
        for (float &v : x) v /= peak;
    auto bar = cut_tick(x, clicks, true, rate, BAR_PEAK);
    if (!bar) return std::nullopt;
    auto beat = cut_tick(x, clicks, false, rate, BEAT_PEAK);
    if (!beat) return std::nullopt;
    return TickSamples{std::move(*bar), std::move(*beat), rate, click_path};
}


} // namespace qv
