/*
 * Finds ticks in a click stem by their loudness, then uses them to lengthen the stem or add ticks
 * between the beats; it also derives a beat from tick times and an offset from two envelopes.
 * Audio is mixed to mono and scanned into a time-ordered click list. The first two bar clicks in
 * that list bound the bar that the rebuild copies, and each neighbouring pair gives the place of
 * one double-time stamp. The beat and alignment functions work on plain numbers, keep no state,
 * and return a value with a JSON record whose "reason" tells a refusal from a result.
 */
#include "core/dsp/click_tools.h"

#include "core/util/audio_math.h"
#include "core/util/rounding.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace qv {

namespace {

// x folded into one period p: -p/2 .. p/2, -p/2 included.
double fold(double x, double p) {
    // fmod keeps the sign of its first argument, so a negative remainder needs one more period.
    // With p = 500, 480 gives 230 and folds to -20, while -480 gives -230, then 270, and folds to
    // 20.
    double m = std::fmod(x + p / 2.0, p);
    if (m < 0.0) m += p;
    return m - p / 2.0;
}

// The lag is in envelope frames, with a fraction after peak refinement; z is how many standard
// deviations the winning score lies above the mean of all scores.
struct PeakLag {
    double lag = 0.0;
    double z = 0.0;
};

// Lag of the reference against the click with the highest mean product.
std::optional<PeakLag> peak_lag(const double *click, const double *ref, int64_t n, int64_t lo,
                                int64_t hi) {
    if (n < 16 || hi < lo) return std::nullopt;
    // Both means cover the full n samples, not each lag's overlap, so every lag is scored against
    // the same baseline.
    const double cm = std::accumulate(click, click + n, 0.0) / double(n);
    const double rm = std::accumulate(ref, ref + n, 0.0) / double(n);
    std::vector<double> scores(static_cast<size_t>(hi - lo + 1));
    std::vector<bool> scored(scores.size(), false);
    double lowest = INFINITY;
    for (int64_t L = lo; L <= hi; ++L) {
        const int64_t overlap = n - std::abs(L);
        if (overlap < 8) continue;
        double acc = 0.0;
        // A positive lag pairs click[i] with a later reference sample, so a positive result means
        // the reference lags behind the click.
        if (L >= 0) {
            for (int64_t i = 0; i < overlap; ++i) acc += (ref[i + L] - rm) * (click[i] - cm);
        } else {
            for (int64_t i = 0; i < overlap; ++i) acc += (ref[i] - rm) * (click[i - L] - cm);
        }
        // Dividing by the overlap keeps short lags from winning just because they sum more
        // products.
        const double score = acc / double(overlap);
        scores[L - lo] = score;
        scored[L - lo] = true;
        lowest = std::min(lowest, score);
    }
    if (!std::isfinite(lowest)) return std::nullopt;
    // Unscored lags take the lowest real score. Left at 0.0 they could beat the true peak when all
    // real scores are negative.
    for (size_t i = 0; i < scores.size(); ++i)
        if (!scored[i]) scores[i] = lowest;
    const size_t best = std::max_element(scores.begin(), scores.end()) - scores.begin();
    const double mean = std::accumulate(scores.begin(), scores.end(), 0.0) / double(scores.size());
    double var = 0.0;
    for (double s : scores) var += (s - mean) * (s - mean);
    const double sd = std::sqrt(var / double(scores.size()));
    PeakLag out;
    out.z = sd > 0.0 ? (scores[best] - mean) / sd : 0.0;
    out.lag = double(lo) + double(best);
    // A parabola through the peak and its two neighbours gives a lag between frames; a peak at
    // either end of the range has no second neighbour and stays whole. Scores 2, 4, 3 give den =
    // -3 and shift = 0.5 * (2 - 3) / -3, about +0.17, towards the higher neighbour.
    if (best > 0 && best + 1 < scores.size()) {
        const double y0 = scores[best - 1], y1 = scores[best], y2 = scores[best + 1];
        const double den = y0 - 2.0 * y1 + y2;
        if (den < 0.0) {
            const double shift = 0.5 * (y0 - y2) / den;
            if (std::abs(shift) <= 1.0) out.lag += shift;
        }
    }
    return out;
}

} // namespace

ojson DetectedClick::to_dict() const {
    ojson d = ojson::object();
    d["time_ms"] = time_ms;
    d["is_bar"] = is_bar;
    d["amplitude"] = amplitude;
    return d;
}

std::vector<DetectedClick> detect_bar_boundaries(const AudioSegment &audio) {
    return detect_bar_boundaries(audio.to_float_mono(), audio.frame_rate());
}

// Levels are measured against the stem's own peak, so overall gain does not matter. Bar ticks at
// -2 dBFS and beat ticks at -8 dBFS come out at 1.0 and about 0.5, on either side of
// BAR_THRESHOLD. If all ticks are equally loud, they all count as bars.
std::vector<DetectedClick> detect_bar_boundaries(const std::vector<float> &mono, int rate) {
    if (mono.empty() || rate <= 0) return {};
    float peak = 0.0f;
    for (float v : mono) peak = std::max(peak, std::abs(v));
    if (peak <= 0.0f) return {};
    const auto n = static_cast<int64_t>(mono.size());
    const auto spacing = static_cast<int64_t>(std::floor(0.1 * rate));
    const auto after = static_cast<int64_t>(std::floor(0.005 * rate));
    const float inv = 1.0f / peak;
    std::vector<DetectedClick> clicks;
    // Starting one spacing before zero lets a click on the very first sample pass the 100 ms gap
    // test.
    int64_t last = -spacing;
    for (int64_t i = 0; i < n; ++i) {
        if (std::abs(mono[i]) * inv <= BEAT_THRESHOLD || i - last < spacing) continue;
        float amp = 0.0f;
        // The threshold is usually crossed on the attack, before the tick's loudest sample, so the
        // level is taken from 50 samples before to 5 ms after. The reported time remains that of
        // the crossing.
        for (int64_t j = std::max<int64_t>(0, i - 50); j < std::min(n, i + after); ++j)
            amp = std::max(amp, std::abs(mono[j]) * inv);
        const auto time = static_cast<int64_t>(std::floor(double(i) / rate * 1000.0));
        clicks.push_back({time, amp >= BAR_THRESHOLD, amp});
        last = i;
    }
    return clicks;
}

// Clicks before the first bar click are skipped. The beat count is the distance between the two
// bar clicks in the list, so bars at positions 1 and 5 give 4 beats.
std::optional<FirstBar> extract_first_bar(const std::vector<DetectedClick> &clicks) {
    if (clicks.size() < 2) return std::nullopt;
    const auto first = std::find_if(clicks.begin(), clicks.end(), [](auto &c) { return c.is_bar; });
    if (first == clicks.end()) return std::nullopt;
    const auto next = std::find_if(first + 1, clicks.end(), [](auto &c) { return c.is_bar; });
    if (next == clicks.end()) return std::nullopt;
    return FirstBar{first->time_ms, next->time_ms, static_cast<int>(next - first)};
}

RebuiltClick reconstruct_extended_click(const AudioSegment &click, int64_t target_ms) {
    auto fail = [](const QString &msg) {
        ojson info = ojson::object();
        info["error"] = msg.toStdString();
        return RebuiltClick{std::nullopt, info};
    };
    const int64_t length = click.length_ms();
    const int64_t extra = target_ms - length;
    if (extra <= 0)
        return fail(QStringLiteral("target %1ms is not longer than the original click (%2ms) - "
                                   "nothing to rebuild")
                        .arg(target_ms)
                        .arg(length));
    const auto bar = extract_first_bar(detect_bar_boundaries(click));
    if (!bar) return fail(QStringLiteral("could not detect bar structure in the original click"));
    const int64_t bar_ms = bar->end_ms - bar->start_ms;
    if (bar_ms <= 0) return fail(QStringLiteral("invalid detected bar duration"));
    const int64_t copies = round_half_even_i64(double(extra) / double(bar_ms));
    if (copies < 1)
        return fail(QStringLiteral("missing %1ms is smaller than one bar (%2ms)").arg(extra).arg(bar_ms));

    // The order is lead-in, copies, then the original from its first bar on. Each seam falls on a
    // bar start, so the pulse runs on and the original ending is kept.
    std::vector<AudioSegment> parts{click.slice_ms(0, bar->start_ms)};
    const AudioSegment one_bar = click.slice_ms(bar->start_ms, bar->end_ms);
    for (int64_t i = 0; i < copies; ++i) parts.push_back(one_bar);
    // Cut by frames up to frame_count, so that the end does not depend on a length expressed in
    // whole milliseconds.
    parts.push_back(click.slice_frames(click.ms_to_frames(bar->start_ms), click.frame_count()));
    AudioSegment rebuilt = AudioSegment::concatenate(parts);
    ojson info = ojson::object();
    info["bars_added"] = copies;
    info["bar_duration_ms"] = bar_ms;
    info["length_ms"] = rebuilt.length_ms();
    return {std::move(rebuilt), info};
}

AudioSegment apply_double_time(const AudioSegment &audio) {
    const auto clicks = detect_bar_boundaries(audio);
    if (clicks.size() < 2) return audio;
    // The first beat click serves as the stamp. If every click is a bar, the first one is used 6
    // dB quieter, so that the added ticks do not sound as loud as bars.
    auto source = std::find_if(clicks.begin(), clicks.end(), [](auto &c) { return !c.is_bar; });
    double gain_db = 0.0;
    if (source == clicks.end()) {
        source = clicks.begin();
        gain_db = -BAR_STAMP_ATTENUATION_DB;
    }
    const int rate = audio.frame_rate();
    const int64_t frames = audio.frame_count();
    const auto from = static_cast<int64_t>(std::floor(double(source->time_ms) * rate / 1000.0));
    const auto want = static_cast<int64_t>(std::floor(DOUBLE_TIME_STAMP_MS * double(rate) / 1000.0));
    // The clamp covers a source click close to the end of the audio, where fewer than 70 ms
    // remain.
    const int64_t stamp_len = std::clamp<int64_t>(frames - from, 0, want);
    if (stamp_len <= 0) return audio;
    const AudioSegment stamp = audio.slice_frames(from, from + stamp_len).apply_gain(gain_db);

    // Each stamp ends by the next click, so stamps never overlap and each
    // output sample is clipped at most once.
    std::vector<AudioLayer> layers;
    for (size_t i = 0; i + 1 < clicks.size(); ++i) {
        const double a = double(clicks[i].time_ms), b = double(clicks[i + 1].time_ms);
        const auto mid = static_cast<int64_t>(std::floor((a + b) / 2.0 * rate / 1000.0));
        // Half the gap is both the distance to the midpoint and the room left after it. Clicks 100
        // ms apart leave 50 ms, so a 70 ms stamp is shortened there. Nothing is added after the
        // last click.
        const auto half_gap = static_cast<int64_t>(std::floor((b - a) / 2.0 * rate / 1000.0));
        const int64_t len = std::min({stamp_len, half_gap, frames - mid});
        if (len > 0) layers.push_back({stamp.slice_frames(0, len), mid});
    }
    return audio.overlay_layers(layers);
}

std::pair<double, ojson> beat_from_ticks(std::vector<double> ticks_ms, double min_beat_ms,
                                         double max_beat_ms) {
    std::sort(ticks_ms.begin(), ticks_ms.end());
    ojson info = ojson::object();
    auto too_few = [&] {
        info["reason"] = "too_few_ticks";
        info["ticks"] = ticks_ms.size();
        return std::pair{0.0, info};
    };
    if (ticks_ms.size() < 4) return too_few();
    std::vector<double> gaps;
    // Ticks at the same time give a zero gap, which is dropped so that duplicates do not pull the
    // median down.
    for (size_t i = 1; i < ticks_ms.size(); ++i)
        if (ticks_ms[i] - ticks_ms[i - 1] > 0.0) gaps.push_back(ticks_ms[i] - ticks_ms[i - 1]);
    if (gaps.empty()) return too_few();
    const double beat = median(gaps);
    if (beat < min_beat_ms || beat > max_beat_ms) {
        info["reason"] = "implausible_beat";
        info["beat_ms"] = beat;
        return {0.0, info};
    }
    int on_grid = 0;
    // A gap may span several beats, so missed ticks do not count against the pulse. With a 500 ms
    // beat, a 1000 ms gap is 2.0 beats and fits, while 590 ms is 1.18 and lies outside the 0.15
    // tolerance.
    for (double g : gaps)
        if (std::abs(g / beat - round_half_even(g / beat)) <= 0.15) ++on_grid;
    if (on_grid < 0.6 * double(gaps.size())) {
        info["reason"] = "unsteady_pulse";
        info["beat_ms"] = beat;
        info["on_grid"] = on_grid;
        info["gaps"] = gaps.size();
        return {0.0, info};
    }
    info["reason"] = "ok";
    info["beat_ms"] = beat;
    info["bpm"] = 60000.0 / beat;
    info["ticks"] = ticks_ms.size();
    info["on_grid"] = on_grid;
    info["gaps"] = gaps.size();
    return {beat, info};
}

// Works in two stages: one lag over the whole length, then a vote among chunks when the reference
// is long enough. A returned 0.0 may be a refusal or a true zero offset, so callers need "reason"
// to tell them apart.
std::pair<double, ojson> xcorr_align_delta(const std::vector<double> &click_env,
                                           const std::vector<double> &ref_env, double frame_ms,
                                           double beat_ms, const AlignOptions &opt) {
    ojson info = ojson::object();
    auto refuse = [&](const char *reason) {
        info["reason"] = reason;
        if (!info.contains("z")) info["z"] = 0.0;
        return std::pair{0.0, info};
    };
    const auto n = static_cast<int64_t>(std::min(click_env.size(), ref_env.size()));
    // The negated comparisons also turn away NaN, which a plain <= 0 test would let through.
    if (n < 64 || !(frame_ms > 0.0) || !(beat_ms > 0.0)) return refuse("insufficient_input");
    auto all_zero = [n](const std::vector<double> &v) {
        return std::all_of(v.begin(), v.begin() + n, [](double x) { return x == 0.0; });
    };
    if (all_zero(click_env) || all_zero(ref_env)) return refuse("silent_track");

    const double bias = opt.bias_ms;
    const int64_t limit = std::max<int64_t>(1, n / 4);
    // The window is shifted by the bias so that the offset, once the bias is added, covers about
    // half a beat each way. With a 500 ms beat, 10 ms frames and a bias of 20, lags -27 to 23
    // become -250 to 250 ms. A quarter of the length caps both sides.
    const int64_t lo = std::max(-limit, static_cast<int64_t>(std::floor((-beat_ms / 2 - bias) / frame_ms)));
    const int64_t hi = std::min(limit, static_cast<int64_t>(std::ceil((beat_ms / 2 - bias) / frame_ms)));
    if (hi <= lo) return refuse("search_out_of_range");

    const auto whole = peak_lag(click_env.data(), ref_env.data(), n, lo, hi);
    if (!whole) return refuse("insufficient_input");
    const double delta = whole->lag * frame_ms + bias;
    info["z"] = whole->z;
    info["beat_ms"] = beat_ms;
    info["frame_ms"] = frame_ms;
    info["searched_ms"] = ojson::array({double(lo) * frame_ms + bias, double(hi) * frame_ms + bias});
    info["reason"] = "ok";
    if (whole->z < opt.min_z) {
        info["reason"] = "no_confident_lock";
        return {0.0, info};
    }

    // Chunks are laid only between the first and last reference frames above 0.02, so silence at
    // either end does not use up votes.
    int64_t s0 = -1, s1 = -1;
    for (int64_t i = 0; i < n; ++i) {
        if (ref_env[i] > 0.02) {
            if (s0 < 0) s0 = i;
            s1 = i;
        }
    }
    const int chunks = std::max(1, opt.chunks);
    // Each chunk needs at least two beats. With 8 chunks and 50 frames per beat that is 800
    // frames; a shorter span returns the whole-length offset with reason "ok".
    if (s0 < 0 || double(s1 - s0) < 2.0 * chunks * (beat_ms / frame_ms)) return {delta, info};

    std::vector<double> phases;
    for (int k = 0; k < chunks; ++k) {
        const int64_t a = s0 + (s1 - s0) * k / chunks;
        const int64_t b = s0 + (s1 - s0) * (k + 1) / chunks;
        if (const auto p = peak_lag(click_env.data() + a, ref_env.data() + a, b - a, lo, hi))
            phases.push_back(p->lag * frame_ms);
    }
    // The quota is taken from the requested chunks, so one that yields no lag counts as a vote
    // against. By default 0.7 * 8 = 5.6, which means 6 must agree.
    const double needed = opt.min_agree * chunks;
    if (double(phases.size()) < needed) {
        info["reason"] = "unstable_lock";
        return {0.0, info};
    }
    size_t best = 0, best_inliers = 0;
    // Each phase is tried as the centre, and distances are folded by the beat because lags one
    // beat apart describe the same alignment. On a tie the earliest chunk wins.
    for (size_t c = 0; c < phases.size(); ++c) {
        size_t inliers = 0;
        for (double p : phases)
            if (std::abs(fold(p - phases[c], beat_ms)) <= opt.agree_tolerance_ms) ++inliers;
        if (inliers > best_inliers) {
            best_inliers = inliers;
            best = c;
        }
    }
    ojson chunk_phases = ojson::array();
    for (double p : phases) chunk_phases.push_back(p + bias);
    info["chunk_phases_ms"] = chunk_phases;
    info["agree"] = double(best_inliers) / double(chunks);
    if (double(best_inliers) < needed) {
        info["reason"] = "unstable_lock";
        return {0.0, info};
    }
    // Averages folded distances from the winner, not the phases themselves. With a 500 ms beat,
    // 245 and -245 are only 10 ms apart: the mean distance is 5 and the consensus 250, where a
    // plain average would give 0.
    double sum = 0.0;
    for (double p : phases) {
        const double d = fold(p - phases[best], beat_ms);
        if (std::abs(d) <= opt.agree_tolerance_ms) sum += d;
    }
    const double consensus = phases[best] + sum / double(best_inliers);
    info["delta_peak_ms"] = delta;
    info["reason"] = "ok";
    return {consensus + bias, info};
}

} // namespace qv
