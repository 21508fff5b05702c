/*
 * Builds metronome click tracks as 16-bit stereo audio. A tick is either supplied by the caller or
 * modelled as a sum of decaying cosines plus a burst of filtered noise, with one voicing for the
 * first beat of a bar and another for the remaining beats. The track generators choose the tick
 * pair once, add copies into a silent mono buffer at computed sample positions, and convert the
 * result to PCM at the end. One generator derives positions from a tempo, the other takes them as
 * a list of times. The tables are constant and nothing is kept between calls, so each track
 * synthesizes its ticks anew unless usable ones are passed in.
 */
#include "core/dsp/click_synth.h"

#include "core/util/audio_math.h"
#include "core/util/rounding.h"

#include <kissfft/kiss_fftr.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <random>

namespace qv {

namespace {

// One partial: amplitude * exp(-t / decay) * cos(2 pi * freq * t + phase), with t counted from the
// start of the tick and the phase in radians. decay_ms is the time to fall to 1/e, about 37%.
// Amplitudes are relative, since the finished tick is scaled to a fixed peak, but they do set the
// balance against the noise.
struct Mode {
    double freq_hz;
    double decay_ms;
    double amplitude;
    double phase;
};

// Rows after the fourth of each table are this program's own voicing of the
// same model: partials spread log-uniformly over the stated range, higher
// ones shorter and softer, the bright ones phased to speak at the onset.
const std::array<Mode, 60> BAR_MODES = {{
    {200.5, 9.476, 0.456694, -0.32719},
    {1050.4, 17.474, 0.114624, 3.0229},
    {186.1, 4.243, 0.460195, 3.14158},
    {1977.5, 4.031, 0.466951, 1.96907},
    {9202.6, 1.391, 0.008704, 0.0},
    {353.6, 56.886, 0.029473, 0.38826},
    {241.9, 3.0, 0.589463, 0.2},
    {5830.3, 2.539, 0.027389, 0.04655},
    {1466.8, 5.316, 0.043796, 2.66438},
    {1584.9, 8.562, 0.070903, -1.83139},
    {446.3, 21.421, 0.130474, -1.38045},
    {675.4, 10.808, 0.129773, -1.68595},
    {3185.9, 2.908, 0.020786, 0.35403},
    {1015.3, 10.781, 0.080198, 2.74068},
    {1815.9, 5.497, 0.027778, 0.29404},
    {698.3, 14.909, 0.093071, 1.49523},
    {353.0, 25.916, 0.123076, -2.61668},
    {5123.4, 1.825, 0.023816, 0.23571},
    {2531.7, 4.139, 0.048642, -0.28112},
    {1047.5, 11.273, 0.037396, 0.53689},
    {3507.8, 2.967, 0.023983, 0.0477},
    {2638.4, 5.172, 0.043365, -0.05921},
    {721.1, 9.469, 0.099977, 1.13505},
    {880.5, 7.783, 0.078319, -0.53094},
    {310.9, 18.455, 0.24716, 0.1713},
    {248.5, 34.583, 0.239984, 0.16622},
    {7023.2, 1.959, 0.017779, 0.04178},
    {308.5, 28.605, 0.147973, -0.97914},
    {8226.1, 1.509, 0.013911, 0.11415},
    {1116.7, 5.943, 0.085264, 1.9478},
    {540.1, 13.586, 0.134235, 0.19736},
    {413.7, 12.665, 0.174343, -1.51423},
    {1313.2, 7.353, 0.072943, -2.84076},
    {6209.2, 2.091, 0.014178, -0.20288},
    {3863.1, 2.609, 0.020575, -0.07907},
    {938.6, 11.328, 0.071468, 1.38712},
    {1487.8, 9.004, 0.077684, -1.66106},
    {360.3, 20.856, 0.17558, -1.83483},
    {6731.2, 2.035, 0.015622, 0.31189},
    {425.9, 21.877, 0.129103, 0.63246},
    {358.5, 15.452, 0.192003, -2.06253},
    {1495.9, 7.885, 0.035954, 2.89532},
    {245.9, 23.269, 0.223793, -3.00151},
    {1366.4, 7.336, 0.063521, -1.82162},
    {2530.6, 5.634, 0.036406, 0.08175},
    {5272.7, 1.961, 0.017375, 0.18562},
    {856.7, 10.526, 0.107896, -2.6041},
    {3267.2, 4.394, 0.021796, -0.12084},
    {288.8, 27.217, 0.135928, 1.12948},
    {317.9, 18.69, 0.22553, 1.0677},
    {907.9, 8.855, 0.109865, 2.56295},
    {2430.2, 3.595, 0.026969, -0.26236},
    {5941.0, 2.549, 0.026342, -0.0318},
    {3183.5, 4.102, 0.032282, -0.24227},
    {4267.0, 3.318, 0.013446, 0.24682},
    {1541.0, 5.977, 0.033681, 0.28642},
    {992.8, 9.038, 0.059098, 1.85213},
    {494.3, 13.415, 0.164675, 1.66966},
    {3465.5, 3.476, 0.033549, -0.23232},
    {1856.0, 6.634, 0.035127, -0.71744},
}};
// Decay times reach about 202 ms here against 57 ms in the bar table, so this tick rings longer.
// Row order does not matter, but the count does: a missing row would be filled with zeros, and its
// zero decay makes 0 / 0 at the first sample, which turns that sample into NaN.
const std::array<Mode, 60> BEAT_MODES = {{
    {171.9, 12.862, 0.267157, 0.96979},
    {204.1, 6.006, 0.390325, -2.4745},
    {412.0, 148.504, 0.014459, 0.40935},
    {936.4, 18.513, 0.115412, -1.87531},
    {8487.7, 2.075, 0.006375, 0.0},
    {326.6, 202.287, 0.019516, -2.46336},
    {3161.3, 4.254, 0.024338, -0.22428},
    {4132.1, 4.639, 0.015037, 0.11639},
    {5557.9, 2.499, 0.021941, 0.15952},
    {7267.1, 3.43, 0.023332, -0.38784},
    {215.9, 106.112, 0.240117, 1.4223},
    {5847.0, 2.947, 0.024051, 0.25179},
    {1849.2, 9.276, 0.059288, -0.60263},
    {3995.0, 5.446, 0.020203, 0.0367},
    {7149.8, 3.266, 0.018222, -0.06837},
    {235.8, 74.287, 0.24572, -0.89859},
    {5061.1, 3.276, 0.027389, 0.15483},
    {235.4, 112.254, 0.155772, 1.55206},
    {3172.6, 5.126, 0.037952, -0.26162},
    {717.8, 28.593, 0.101827, 0.37796},
    {954.6, 16.18, 0.087829, 1.61703},
    {4079.6, 5.387, 0.024284, -0.28817},
    {2221.8, 6.951, 0.025879, 0.17034},
    {489.2, 41.989, 0.090695, -2.32944},
    {435.5, 35.371, 0.105485, 2.43741},
    {182.8, 120.195, 0.357682, 2.42006},
    {1152.9, 20.346, 0.03361, -0.58175},
    {408.4, 36.598, 0.175518, -0.03591},
    {1372.1, 10.848, 0.057385, 0.19514},
    {3903.1, 4.509, 0.030677, -0.07556},
    {291.9, 59.195, 0.129937, -1.13183},
    {473.0, 46.404, 0.126953, -0.32581},
    {340.4, 49.365, 0.162248, 1.88776},
    {244.6, 111.763, 0.211682, 2.3945},
    {3032.4, 4.676, 0.01865, 0.17924},
    {7280.2, 3.462, 0.023586, -0.31377},
    {4388.8, 4.949, 0.027689, 0.25133},
    {3432.9, 6.855, 0.036603, 0.00692},
    {6004.5, 2.266, 0.017987, 0.31019},
    {300.3, 80.452, 0.228332, -0.04487},
    {2478.9, 5.674, 0.021683, 0.08416},
    {6575.7, 2.528, 0.020656, 0.35364},
    {784.3, 20.96, 0.048157, -1.31311},
    {224.5, 121.237, 0.171263, 0.44153},
    {1536.8, 16.461, 0.033876, 0.47367},
    {1362.3, 12.166, 0.043315, 0.55041},
    {1717.2, 9.131, 0.035493, -0.04628},
    {2306.9, 11.0, 0.048972, 0.00504},
    {1154.6, 12.633, 0.084566, -1.12592},
    {3558.8, 5.275, 0.031128, 0.27286},
    {2031.8, 10.141, 0.042616, -0.26186},
    {3043.2, 5.349, 0.016866, -0.3302},
    {202.9, 81.305, 0.216098, -1.22808},
    {1500.9, 11.57, 0.060571, -2.02024},
    {3447.3, 6.159, 0.032856, -0.00274},
    {294.9, 63.473, 0.173619, -0.94183},
    {1223.3, 17.368, 0.053244, 0.35851},
    {5463.6, 3.134, 0.012577, -0.05655},
    {3954.1, 3.917, 0.033078, 0.3714},
    {5114.9, 3.657, 0.024584, -0.12037},
}};

// Centres in Hz, a quarter octave apart (each about 1.189 times the one before). They must stay in
// ascending order for the binary search in band_gain, and each entry pairs with the band_gains
// entry of the same index.
constexpr std::array<double, 16> NOISE_FC = {1090.5, 1296.8, 1542.2, 1834.0, 2181.0, 2593.7,
                                             3084.4, 3668.0, 4362.0, 5187.4, 6168.8, 7336.0,
                                             8724.1, 10374.7, 12337.7, 14672.1};

// The noise envelope stays at full level until peak_ms and then falls to 1/e in decay_ms. gain is
// the RMS of the noise over the whole tick, not its peak, so a longer tick spreads the same RMS
// over more quiet samples and makes the start louder.
struct NoiseSetting {
    uint32_t seed;
    double decay_ms;
    double peak_ms;
    double gain;
    std::array<double, 16> band_gains;
};

const NoiseSetting BAR_NOISE = {193, 28.8, 3.5, 0.027,
                                {0.8547, 0.8205, 0.8476, 0.8395, 0.9429, 0.9497, 0.9956, 0.9537,
                                 1.0, 0.7968, 0.8671, 0.9324, 0.9827, 0.6833, 0.3838, 0.2161}};
const NoiseSetting BEAT_NOISE = {183, 48.01, 4.0, 0.024,
                                 {0.7706, 0.7807, 0.8133, 0.8223, 1.0, 0.9988, 0.815, 0.9199, 0.87,
                                  0.8595, 0.9163, 0.9278, 0.7914, 0.4704, 0.2713, 0.1089}};

// Band gain at f: linear between the band centres, 0 outside them.
double band_gain(const NoiseSetting &s, double f) {
    if (f < NOISE_FC.front() || f > NOISE_FC.back()) return 0.0;
    // Index of the first centre above f. It is at least 1 here because f is not below the first
    // centre, so i - 1 is valid. For BAR_NOISE, a frequency halfway between the first two centres
    // gets (0.8547 + 0.8205) / 2 = 0.8376.
    const size_t i = std::upper_bound(NOISE_FC.begin(), NOISE_FC.end(), f) - NOISE_FC.begin();
    // Happens when f equals the last centre; reading NOISE_FC[i] would then run past the end.
    if (i >= NOISE_FC.size()) return s.band_gains.back();
    const double f0 = NOISE_FC[i - 1], f1 = NOISE_FC[i];
    return s.band_gains[i - 1] + (s.band_gains[i] - s.band_gains[i - 1]) * (f - f0) / (f1 - f0);
}

// A straight ramp over m samples, both ends included.
double ramp(int64_t i, int64_t m, double from, double to) {
    // A one-sample ramp yields `from`, which also avoids dividing by zero.
    return m <= 1 ? from : from + (to - from) * double(i) / double(m - 1);
}

// Shapes white noise in the frequency domain, applies the time envelope, then sets the RMS. The
// order matters: the level is measured after the envelope, so s.gain holds for the noise that is
// actually mixed in. If an FFT plan cannot be allocated, the result is silence and the tick
// consists of its partials alone.
std::vector<double> impact_noise(const NoiseSetting &s, int64_t n, int rate) {
    // Gaussian noise by Box-Muller over mt19937, both fully specified, so the
    // ticks are the same with every standard library.
    std::mt19937 gen(s.seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const int64_t fft_n = n + (n % 2);  // the real FFT needs an even size
    std::vector<float> x(static_cast<size_t>(fft_n), 0.0f);
    for (int64_t i = 0; i < n; i += 2) {
        // unit() can return 0 but not 1, so 1 - unit() lies in (0, 1] and the logarithm stays
        // finite.
        const double u1 = 1.0 - unit(gen), u2 = unit(gen);
        const double r = std::sqrt(-2.0 * std::log(u1));
        x[i] = static_cast<float>(r * std::cos(2.0 * std::numbers::pi * u2));
        // Values come in pairs; for an odd n the last sine value is dropped and the padding sample
        // stays 0.
        if (i + 1 < n) x[i + 1] = static_cast<float>(r * std::sin(2.0 * std::numbers::pi * u2));
    }
    kiss_fftr_cfg fwd = kiss_fftr_alloc(int(fft_n), 0, nullptr, nullptr);
    kiss_fftr_cfg inv = kiss_fftr_alloc(int(fft_n), 1, nullptr, nullptr);
    std::vector<double> out(static_cast<size_t>(n), 0.0);
    if (fwd && inv) {
        std::vector<kiss_fft_cpx> spec(static_cast<size_t>(fft_n / 2 + 1));
        kiss_fftr(fwd, x.data(), spec.data());
        for (size_t k = 0; k < spec.size(); ++k) {
            // Bin k lies at k * rate / fft_n Hz. kissfft does not normalise, so a forward and an
            // inverse transform together multiply by fft_n; dividing here undoes that.
            const auto g = static_cast<float>(band_gain(s, double(k) * rate / double(fft_n)) / fft_n);
            spec[k].r *= g;
            spec[k].i *= g;
        }
        kiss_fftri(inv, spec.data(), x.data());
        for (int64_t i = 0; i < n; ++i) out[i] = x[i];
    }
    kiss_fftr_free(fwd);
    kiss_fftr_free(inv);

    double peak = 0.0;
    for (double v : out) peak = std::max(peak, std::abs(v));
    if (peak > 0.0)
        for (double &v : out) v /= peak;
    // A fade-in of 0.6 ms, 26 samples at 44100 Hz, lets the noise start from zero instead of with
    // a jump.
    const int64_t attack = std::max<int64_t>(1, static_cast<int64_t>(std::floor(0.0006 * rate)));
    double sq = 0.0;
    for (int64_t i = 0; i < n; ++i) {
        const double t_ms = 1000.0 * double(i) / rate;
        // For BAR_NOISE the factor is 1 up to 3.5 ms and 0.37 at 3.5 + 28.8 = 32.3 ms.
        double env = std::exp(-std::max(t_ms - s.peak_ms, 0.0) / s.decay_ms);
        if (i < attack) env *= ramp(i, attack, 0.0, 1.0);
        out[i] *= env;
        sq += out[i] * out[i];
    }
    const double rms = std::sqrt(sq / double(std::max<int64_t>(1, n)));
    // The tiny addend keeps silent noise at 0 instead of dividing by zero.
    for (double &v : out) v = v / (rms + 1e-12) * s.gain;
    return out;
}

// Returns a scaled copy; silent input comes back unchanged because it has no peak to scale by.
std::vector<float> scaled_to_peak(const std::vector<float> &x, double peak) {
    float top = 0.0f;
    for (float v : x) top = std::max(top, std::abs(v));
    std::vector<float> out(x);
    if (top > 0.0f)
        for (float &v : out) v = static_cast<float>(v / top * peak);
    return out;
}

// Supplied ticks are used when their rate equals the track's rate exactly, because nothing here
// resamples; otherwise both are synthesized. Either way they end up at the same two peak levels,
// so the balance between bar and beat does not depend on the source.
std::pair<std::vector<float>, std::vector<float>> choose_ticks(const std::optional<TickSamples> &t,
                                                               int rate) {
    if (t && t->sample_rate == rate)
        return {scaled_to_peak(t->bar, db_to_gain(BAR_PEAK_DBFS)),
                scaled_to_peak(t->beat, db_to_gain(BEAT_PEAK_DBFS))};
    return {synthesize_tick(true, rate), synthesize_tick(false, rate)};
}

// Adds rather than overwrites, so a tick still ringing when the next one starts is not cut off.
// With a negative start the front of the tick is dropped: for -100, tick[100] lands on buf[0].
// Whatever passes the end of the buffer is dropped too.
void add_tick(std::vector<float> &buf, const std::vector<float> &tick, int64_t start) {
    int64_t skip = 0;
    if (start < 0) {
        skip = -start;
        start = 0;
    }
    const auto len = static_cast<int64_t>(buf.size());
    for (int64_t i = skip; i < static_cast<int64_t>(tick.size()) && start + i - skip < len; ++i)
        buf[start + i - skip] += tick[i];
}

int64_t samples_for_ms(double ms, int rate) {
    return std::max<int64_t>(0, round_half_even_i64(double(rate) * ms / 1000.0));
}

} // namespace

// Overlapping ticks can sum beyond full scale, so samples are clamped before scaling. The cast
// drops the fraction: 0.5 becomes 16383, stored low byte first as FF 3F, once for each channel.
AudioSegment mono_to_pcm16(const std::vector<float> &mono, int sample_rate, int channels) {
    const int ch = std::max(1, channels);
    AudioSegment::Bytes bytes(mono.size() * 2 * ch);
    uint8_t *out = bytes.data();
    for (float x : mono) {
        const auto u = static_cast<uint16_t>(static_cast<int16_t>(std::clamp(x, -1.0f, 1.0f) * 32767.0f));
        for (int c = 0; c < ch; ++c) {
            *out++ = static_cast<uint8_t>(u & 0xff);
            *out++ = static_cast<uint8_t>(u >> 8);
        }
    }
    return AudioSegment::from_pcm(std::move(bytes), sample_rate, ch, 2);
}

// Mixes the noise and the partials, fades the end, then scales to the peak level. The fade comes
// before the peak search, so the level is reached by the samples that are actually returned. Cost
// is 60 exponentials and cosines per sample, so callers should reuse a tick rather than make one
// per beat.
std::vector<float> synthesize_tick(bool bar, int sample_rate) {
    const int rate = std::max(1, sample_rate);
    const auto &modes = bar ? BAR_MODES : BEAT_MODES;
    const NoiseSetting &noise = bar ? BAR_NOISE : BEAT_NOISE;
    const auto n = static_cast<int64_t>(std::floor(double(rate) * TICK_MS / 1000.0));
    std::vector<double> x = impact_noise(noise, n, rate);
    for (int64_t i = 0; i < n; ++i) {
        const double t = double(i) / rate;
        double sum = 0.0;
        for (const Mode &m : modes)
            sum += m.amplitude * std::exp(-t / (m.decay_ms / 1000.0)) *
                   std::cos(2.0 * std::numbers::pi * m.freq_hz * t + m.phase);
        x[i] += sum;
    }
    // The last 5 ms, 220 samples at 44100 Hz, fall to exactly 0, so partials still ringing there
    // do not end in a click of their own.
    const int64_t tail = std::max<int64_t>(1, static_cast<int64_t>(std::floor(0.005 * rate)));
    for (int64_t i = 0; i < std::min(tail, n); ++i) x[n - tail + i] *= ramp(i, tail, 1.0, 0.0);
    double top = 0.0;
    for (double v : x) top = std::max(top, std::abs(v));
    const double peak = db_to_gain(bar ? BAR_PEAK_DBFS : BEAT_PEAK_DBFS);
    std::vector<float> out(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) out[i] = static_cast<float>(top > 0.0 ? x[i] / top * peak : 0.0);
    return out;
}

// Rounds once, after multiplying, so the error does not grow with the number of beats: two bars of
// 4 at 90 BPM are 8 * 666.67 = 5333 ms. bpm must not be 0; generate_click clamps it before
// calling.
int64_t count_in_ms(double bpm, int bars, int beats_per_bar) {
    return round_half_even_i64(60000.0 / bpm * beats_per_bar * bars);
}

AudioSegment generate_click(double bpm, int64_t body_ms, int count_in_bars, int beats_per_bar,
                            int sample_rate, const std::optional<TickSamples> &ticks) {
    // NaN and infinity become MIN_BPM first, because clamp would pass NaN through. The lower
    // limits on the other arguments keep the modulo below from dividing by zero and the length
    // from going negative.
    bpm = std::clamp(std::isfinite(bpm) ? bpm : MIN_BPM, MIN_BPM, MAX_BPM);
    beats_per_bar = std::max(1, beats_per_bar);
    count_in_bars = std::max(0, count_in_bars);
    body_ms = std::max<int64_t>(0, body_ms);
    const int rate = std::max(1, sample_rate);
    const double beat = 60000.0 / bpm;
    const int64_t total = count_in_ms(bpm, count_in_bars, beats_per_bar) + body_ms;
    std::vector<float> buf(static_cast<size_t>(samples_for_ms(double(total), rate)), 0.0f);
    const auto [bar_tick, beat_tick] = choose_ticks(ticks, rate);
    for (int64_t k = 0;; ++k) {
        // Each position is computed from k, not by adding a rounded step. At 130 BPM and 44100 Hz
        // a beat is 20353.85 samples: beat 13 lands on 264600, while thirteen steps of 20354 would
        // give 264602, and the drift would keep growing.
        const int64_t start = round_half_even_i64(double(rate) * double(k) * beat / 1000.0);
        if (start >= static_cast<int64_t>(buf.size())) break;
        // The count-in is made of whole bars, so the bar tick also falls where the body begins, to
        // within the rounding of the count-in length.
        add_tick(buf, k % beats_per_bar == 0 ? bar_tick : beat_tick, start);
    }
    return mono_to_pcm16(buf, rate, 2);
}

AudioSegment generate_click_at(const std::vector<std::pair<double, bool>> &ticks_at,
                               int64_t total_ms, int sample_rate,
                               const std::optional<TickSamples> &ticks) {
    const int rate = std::max(1, sample_rate);
    std::vector<float> buf(static_cast<size_t>(samples_for_ms(double(std::max<int64_t>(0, total_ms)), rate)),
                           0.0f);
    const auto [bar_tick, beat_tick] = choose_ticks(ticks, rate);
    for (const auto &[time_ms, is_bar] : ticks_at) {
        // NaN or infinity has no sample position, so such an entry is skipped before rounding.
        if (!std::isfinite(time_ms)) continue;
        const int64_t start = round_half_even_i64(double(rate) * time_ms / 1000.0);
        // Skips instead of stopping, so the list need not be sorted. Times before 0 are kept:
        // add_tick plays the part of the tick that reaches into the track.
        if (start >= static_cast<int64_t>(buf.size())) continue;
        add_tick(buf, is_bar ? bar_tick : beat_tick, start);
    }
    return mono_to_pcm16(buf, rate, 2);
}

} // namespace qv
