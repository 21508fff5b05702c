/*
 * Turns a raw mono take into a finished cue and converts between float samples and 16-bit audio.
 * process_cue runs the chain: it clamps the trim, refuses a near-silent take, then calls apply_eq,
 * compress and finalize, and fades the edges last. Each stage returns a new buffer and leaves its
 * input alone, and no state survives between calls. trim_bounds and too_quiet both judge speech by
 * the window levels from window_rms against the same floor. process_cue does not find the trim
 * itself; a caller passes in bounds, such as those from trim_bounds.
 */
#include "core/guidevoice/cue_dsp.h"

#include "core/dsp/track_eq.h"
#include "core/util/audio_math.h"
#include "core/util/simd_state.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace qv::cue_dsp {

namespace {

constexpr double HIGHPASS_Q = 0.7071;
// Shared bypass limit: compress tests its 0 to 1 amount against it, apply_eq the tone in dB.
constexpr double BYPASS_AMOUNT = 1e-6;
constexpr double LEVEL_FLOOR = 1e-9;

// 10 ms in samples, 480 at 48000 Hz. The minimum of 1 keeps the divisions by this length valid at
// very low rates.
int64_t window_length(int rate) { return std::max<int64_t>(1, static_cast<int64_t>(rate * 0.01)); }

// RMS of each window; the last window is padded with zeros.
std::vector<double> window_rms(std::span<const float> samples, int rate) {
    const int64_t n = static_cast<int64_t>(samples.size());
    const int64_t w = window_length(rate);
    // Rounds up so a partial tail gets its own window: 1000 samples with 480 per window give 3
    // windows, the last holding 40 samples.
    std::vector<double> out(static_cast<size_t>((n + w - 1) / w));
    for (size_t i = 0; i < out.size(); ++i) {
        const int64_t from = static_cast<int64_t>(i) * w;
        const int64_t to = std::min(n, from + w);
        double sum = 0;
        for (int64_t k = from; k < to; ++k) sum += double(samples[k]) * samples[k];
        // Divides by the full window length even for the short tail, so a few loud samples at the
        // very end read quieter than they would in a full window.
        out[i] = std::sqrt(sum / double(w));
    }
    return out;
}

// One section of a cascade: direct form II transposed from a zero state, as
// the track EQ runs its biquads.
struct Biquad {
    BiquadCoeffs c;
    double z1 = 0, z2 = 0;
    double run(double x) {
        const double y = c.b0 * x + z1;
        // The order of the updates matters: z1 needs the previous z2, so it must be computed
        // before z2 is overwritten.
        z1 = c.b1 * x - c.a1 * y + z2;
        z2 = c.b2 * x - c.a2 * y;
        return y;
    }
};

// 0 .. 1 evenly spaced over `n` values, ends exact (one value is the start).
double ramp(int64_t i, int64_t n) { return n > 1 ? double(i) / double(n - 1) : 0.0; }

} // namespace

const QString TAKE_TOO_QUIET_MSG = QStringLiteral(
    "The take is almost silent - check that the microphone is not muted and its level is up, then record "
    "the cue again.");

std::pair<int64_t, int64_t> trim_bounds(std::span<const float> samples, int rate, double thresh_rel_db,
                                        int pad_ms) {
    const int64_t n = static_cast<int64_t>(samples.size());
    if (n == 0) return {0, 0};
    const int64_t w = window_length(rate);
    const std::vector<double> rms = window_rms(samples, rate);
    const double peak = *std::max_element(rms.begin(), rms.end());
    // Digital silence has no speech to find, so the whole take is kept.
    if (peak == 0.0) return {0, n};
    // The threshold follows the loudest window but never drops under the speech floor. With a peak
    // window of 0.1 and -32 dB the relative threshold is about 0.0025, so the floor of about
    // 0.0032 applies instead.
    const double threshold = std::max(peak * db_to_gain(thresh_rel_db), SPEECH_FLOOR_RMS);
    int64_t first = -1, last = -1;
    for (size_t i = 0; i < rms.size(); ++i) {
        if (rms[i] < threshold) continue;
        if (first < 0) first = static_cast<int64_t>(i);
        last = static_cast<int64_t>(i);
    }
    // Reached when no window meets the threshold, for example when the whole take lies under the
    // speech floor.
    if (first < 0) return {0, n};
    const int64_t margin = static_cast<int64_t>(double(rate) * pad_ms / 1000.0);
    // Widens the range by the padding, then clamps it to the take. At 48000 Hz with 50 ms padding,
    // a first loud window of 10 gives 4800 - 2400 = 2400. The upper clamp is needed even without
    // padding, because the last window may run past the final sample.
    return {std::max<int64_t>(0, first * w - margin), std::min(n, (last + 1) * w + margin)};
}

bool too_quiet(std::span<const float> samples, int rate) {
    // Must come first: an empty take has no windows, and max_element would return an end iterator
    // that may not be dereferenced.
    if (samples.empty()) return false;
    const std::vector<double> rms = window_rms(samples, rate);
    return *std::max_element(rms.begin(), rms.end()) < SPEECH_FLOOR_RMS;
}

std::vector<float> apply_eq(std::span<const float> samples, int rate, bool low_cut, double tone_db) {
    std::vector<Biquad> cascade;
    if (low_cut) {
        const double w0 = 2.0 * std::numbers::pi * LOW_CUT_HZ / rate;
        const double cw = std::cos(w0);
        const double alpha = std::sin(w0) / (2.0 * HIGHPASS_Q);
        const double a0 = 1.0 + alpha;
        // Every coefficient is divided by a0 here, so Biquad::run needs no division. The three
        // feed-forward terms sum to zero, which is what removes a constant offset from the
        // recording.
        cascade.push_back({{(1.0 + cw) / 2.0 / a0, -(1.0 + cw) / a0, (1.0 + cw) / 2.0 / a0, -2.0 * cw / a0,
                            (1.0 - alpha) / a0}});
    }
    const double tone = std::clamp(tone_db, -TONE_RANGE_DB, TONE_RANGE_DB);
    if (std::abs(tone) > BYPASS_AMOUNT)
        cascade.push_back({design_biquad(TONE_SHELF_HZ, tone, 1.0, EqBandKind::HighShelf, rate)});
    // With both filters off the samples are returned bit for bit, without a trip through double.
    if (cascade.empty()) return {samples.begin(), samples.end()};

    clear_upper_simd_state();
    std::vector<float> out(samples.size());
    // Both filters in one pass, in double between them.
    for (size_t i = 0; i < samples.size(); ++i) {
        double y = samples[i];
        // Each section feeds the next, and its z1 and z2 carry over from sample to sample, so
        // samples must be run in order.
        for (Biquad &f : cascade) y = f.run(y);
        out[i] = static_cast<float>(y);
    }
    return out;
}

std::vector<float> compress(std::span<const float> samples, int rate, double amount) {
    amount = std::clamp(amount, 0.0, 1.0);
    if (amount <= BYPASS_AMOUNT || samples.empty()) return {samples.begin(), samples.end()};
    clear_upper_simd_state();  // one std::pow per loud sample follows
    // One knob drives both threshold and ratio. The exponent makes low settings act sooner: amount
    // 0.5 gives eff of about 0.66, a threshold near -31.8 dB and a ratio near 10.2, while amount 1
    // gives -42 dB and 15.
    const double eff = std::pow(amount, 0.6);
    const double threshold_db = -12.0 - 30.0 * eff;
    const double ratio = 1.0 + 14.0 * eff;
    // Per-sample smoothing factors with time constants of 1 ms for rising levels and 120 ms for
    // falling ones.
    const double attack = std::exp(-1.0 / (rate * 0.001));
    const double release = std::exp(-1.0 / (rate * 0.12));
    // gain dB = -(20 log10 e - threshold)(1 - 1/ratio) is (e / threshold)^-slope
    // in amplitude, so samples under the threshold need no logarithm.
    const double slope = 1.0 - 1.0 / ratio;
    const double threshold = db_to_gain(threshold_db);
    std::vector<float> out(samples.size());
    double e = 0.0;
    for (size_t i = 0; i < samples.size(); ++i) {
        const double v = std::abs(double(samples[i]));
        // Moves the envelope towards the sample's magnitude, keeping the chosen factor's share of
        // the old distance. It starts at zero, so even a loud first sample is met through the
        // attack.
        e = v + (v > e ? attack : release) * (e - v);
        const double level = std::max(e, LEVEL_FLOOR);
        // At amount 1 the slope is 14/15, so an envelope 20 dB over the threshold is turned down
        // by about 18.7 dB, leaving 1.3 dB over.
        const double gain = level > threshold ? std::pow(level / threshold, -slope) : 1.0;
        out[i] = static_cast<float>(samples[i] * gain);
    }
    return out;
}

std::vector<float> finalize(std::span<const float> samples, double target_rms_db, double ceiling_db) {
    if (samples.empty()) return {};
    double sum = 0, peak = 0;
    for (const float v : samples) {
        sum += double(v) * v;
        peak = std::max(peak, std::abs(double(v)));
    }
    const double rms = std::sqrt(sum / double(samples.size()));
    double gain = 1.0;
    // Near-silence keeps a gain of 1, which also avoids dividing by zero. At the default target of
    // about 0.158, an RMS of 0.01 gets a gain of about 15.8, but an RMS of 0.001 would need 158
    // and is capped at 100.
    if (rms > LEVEL_FLOOR) gain = std::min(db_to_gain(target_rms_db) / rms, db_to_gain(MAX_MAKEUP_DB));
    // A positive gain keeps the loudest sample the loudest.
    const double ceiling = db_to_gain(ceiling_db);
    // The whole take is scaled down rather than clipped, so its waveform keeps its shape but its
    // RMS can end below the target. A peak of 0.5 with gain 4 would reach 2.0; the gain is cut
    // until the peak sits on the ceiling.
    if (peak * gain > ceiling) gain *= ceiling / (peak * gain);
    std::vector<float> out(samples.size());
    for (size_t i = 0; i < samples.size(); ++i) out[i] = static_cast<float>(samples[i] * gain);
    return out;
}

Result<std::vector<float>> process_cue(std::span<const float> samples, int rate,
                                       std::optional<std::pair<int64_t, int64_t>> trim, bool low_cut,
                                       double tone_db, double comp_amount) {
    const int64_t total = static_cast<int64_t>(samples.size());
    std::span<const float> take = samples;
    if (trim) {
        const int64_t start = std::clamp<int64_t>(trim->first, 0, total);
        // The lower bound is the clamped start, so a reversed pair yields an empty take instead of
        // a negative length.
        const int64_t end = std::clamp<int64_t>(trim->second, start, total);
        take = samples.subspan(static_cast<size_t>(start), static_cast<size_t>(end - start));
    }
    if (take.empty()) return std::vector<float>{};
    // Judged on the trimmed take before any gain, since finalize would raise the noise and hide
    // how quiet the recording was.
    if (too_quiet(take, rate)) return fail(TAKE_TOO_QUIET_MSG);

    // The level stage has to follow the compressor, which only turns samples down and adds no
    // make-up gain.
    std::vector<float> out = finalize(compress(apply_eq(take, rate, low_cut, tone_db), rate, comp_amount));
    const int64_t n = static_cast<int64_t>(out.size());
    const int64_t fade_in = std::min<int64_t>(n, static_cast<int64_t>(rate * FADE_IN_MS / 1000.0));
    // The fades can overlap in a short take: with 600 samples at 48000 Hz the fade-in covers 240
    // and the fade-out all 600, and both factors multiply. They only reduce samples, so the
    // ceiling still holds.
    const int64_t fade_out = std::min<int64_t>(n, static_cast<int64_t>(rate * FADE_OUT_MS / 1000.0));
    for (int64_t i = 0; i < fade_in; ++i) out[i] = static_cast<float>(out[i] * ramp(i, fade_in));
    for (int64_t i = 0; i < fade_out; ++i)
        out[n - fade_out + i] = static_cast<float>(out[n - fade_out + i] * (1.0 - ramp(i, fade_out)));
    return out;
}

std::vector<float> normalize_peak(std::span<const float> samples, double peak_db) {
    std::vector<float> out(samples.begin(), samples.end());
    double peak = 0;
    for (float v : samples) peak = std::max(peak, std::abs(double(v)));
    // Silence is returned as it is, because the scale below would divide by zero.
    if (peak == 0.0) return out;
    const double scale = db_to_gain(peak_db) / peak;
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<float>(samples[i] * scale);
    return out;
}

AudioSegment float_to_seg(std::span<const float> samples, int rate) {
    AudioSegment::Bytes pcm(samples.size() * 2);
    for (size_t i = 0; i < samples.size(); ++i) {
        // NaN clamps to itself; treat it as silence rather than an undefined cast.
        const double v = std::isnan(samples[i]) ? 0.0 : std::clamp(double(samples[i]), -1.0, 1.0);
        // 0.5 becomes 16383 and -1.0 becomes -32767, so -32768 is never produced.
        const auto s = static_cast<int16_t>(v * 32767.0);  // truncates toward zero
        std::memcpy(&pcm[i * 2], &s, sizeof s);
    }
    return AudioSegment::from_pcm(std::move(pcm), rate, 1, 2);
}

std::pair<std::vector<float>, int> seg_to_float(const AudioSegment &segment) {
    return {segment.to_float_mono(), segment.frame_rate()};
}

} // namespace qv::cue_dsp
