/*
 * Measures a sample rate converter by the level of single frequencies in its output. Test tones
 * are converted, and a windowed correlation then reads how much of a given frequency is present,
 * either where the tone should be or where it would fold to. A plain linear interpolator serves as
 * the bad example that shows the measurement can see aliasing. Other tests cover timing, channel
 * separation, pass-through at equal rates and the error path when the converter cannot be set up.
 */
#include "core/audio/resample.h"

#include "core/audio/audio_segment.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace qv {
namespace {

std::vector<float> tone(double freq, int rate, int frames, double amplitude = 0.5) {
    std::vector<float> out(static_cast<size_t>(frames));
    for (int i = 0; i < frames; ++i)
        out[i] = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * freq * i / rate));
    return out;
}

// Level in dBFS of the `freq` component of x[from, from + len), Hann-windowed
// so that a strong tone elsewhere does not leak into the measurement.
double level_dbfs(const std::vector<float> &x, size_t from, size_t len, double freq, int rate) {
    // The sum of the weights normalises the result, so the window does not change the measured
    // level. The start phase does not matter either, since hypot combines the cosine and sine
    // parts. `len` must be at least 2, because the window divides by len - 1.
    double re = 0, im = 0, wsum = 0;
    for (size_t i = 0; i < len; ++i) {
        const double w = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * double(i) / double(len - 1));
        const double ph = 2 * std::numbers::pi * freq * double(i) / rate;
        re += w * x[from + i] * std::cos(ph);
        im += w * x[from + i] * std::sin(ph);
        wsum += w;
    }
    // A real tone of amplitude A correlates to A/2, hence the factor 2. A tone of amplitude 0.5
    // reads about -6 dBFS.
    const double amplitude = 2 * std::hypot(re, im) / wsum;
    // The floor of 1e-12 limits the result to -240 dB and keeps log10 away from zero when the
    // input is silent.
    return 20 * std::log10(std::max(amplitude, 1e-12));
}

// The old converter, for the side-by-side figure: linear interpolation.
std::vector<float> linear(const std::vector<float> &x, int from, int to) {
    const auto n = static_cast<int64_t>(std::llround(double(x.size()) * to / from));
    std::vector<float> out(static_cast<size_t>(n));
    for (int64_t j = 0; j < n; ++j) {
        // Output sample 1 from 48000 to 44100 sits at input position 1.088, so it mixes x[1] and
        // x[2] with weight 0.088 on the latter. At the end both indices are limited to the last
        // sample, which is then repeated instead of reading past the input.
        const double pos = double(j) * from / to;
        const auto i = std::min<int64_t>(static_cast<int64_t>(pos), int64_t(x.size()) - 1);
        const int64_t k = std::min<int64_t>(i + 1, int64_t(x.size()) - 1);
        out[j] = static_cast<float>(x[i] + (x[k] - x[i]) * (pos - double(i)));
    }
    return out;
}

TEST(ResampleTest, ToneAboveTheNewNyquistLeavesNoAlias) {
    // 23 kHz at 48 kHz has no place at 44.1 kHz; a naive converter folds it
    // down to 44.1 - 23 = 21.1 kHz.
    const std::vector<float> in = tone(23000, 48000, 48000);
    const std::vector<float> out = resample_interleaved(in, 1, 48000, 44100);
    // Measuring starts 0.1 s in, clear of the start of the signal, and ends at sample 37178 of
    // 44100, clear of its end.
    const double alias = level_dbfs(out, 4410, 32768, 21100, 44100);
    EXPECT_LT(alias, -90.0);
    const double naive = level_dbfs(linear(in, 48000, 44100), 4410, 32768, 21100, 44100);
    EXPECT_GT(naive, -20.0) << "the reference converter should alias audibly";
}

TEST(ResampleTest, PassbandToneKeepsItsLevelAndPlace) {
    for (const auto &[from, to] : std::vector<std::pair<int, int>>{{48000, 44100}, {44100, 48000}, {44100, 96000}}) {
        SCOPED_TRACE(testing::Message() << from << "->" << to);
        // One second of input, so the sample count equals the rate. Both windows below begin 0.1 s
        // in, and the input's own measured level is the reference.
        const std::vector<float> in = tone(1000, from, from);
        const std::vector<float> out = resample_interleaved(in, 1, from, to);
        ASSERT_EQ(static_cast<int64_t>(out.size()), resampled_frames(from, from, to));
        const double in_db = level_dbfs(in, from / 10, 8192, 1000, from);
        const double out_db = level_dbfs(out, to / 10, 8192, 1000, to);
        EXPECT_NEAR(out_db, in_db, 0.1);
    }
    // An impulse stays where it was in time: the filter delay is compensated.
    std::vector<float> impulse(4800, 0.0f);
    impulse[2400] = 1.0f;
    const std::vector<float> out = resample_interleaved(impulse, 1, 48000, 44100);
    const auto peak = std::max_element(out.begin(), out.end(),
                                       [](float a, float b) { return std::abs(a) < std::abs(b); });
    // Input sample 2400 at 48 kHz is 50 ms, which is exactly sample 2205 at 44.1 kHz.
    EXPECT_EQ(peak - out.begin(), 2205);
}

TEST(ResampleTest, ChannelsStaySeparateAndEqualRatesPassThrough) {
    const std::vector<float> left = tone(440, 44100, 4410), right = tone(660, 44100, 4410, 0.25);
    std::vector<float> stereo(left.size() * 2);
    for (size_t i = 0; i < left.size(); ++i) {
        stereo[2 * i] = left[i];
        stereo[2 * i + 1] = right[i];
    }
    const std::vector<float> out = resample_interleaved(stereo, 2, 44100, 48000);
    ASSERT_EQ(out.size(), 4800u * 2);
    std::vector<float> out_right(4800);
    for (size_t i = 0; i < 4800; ++i) out_right[i] = out[2 * i + 1];
    // The right channel has amplitude 0.25, or -12 dB. The left tone must be nearly absent from
    // it, which a converter that filtered across interleaved samples would fail.
    EXPECT_NEAR(level_dbfs(out_right, 1000, 2048, 660, 48000), 20 * std::log10(0.25), 0.1);
    EXPECT_LT(level_dbfs(out_right, 1000, 2048, 440, 48000), -60.0);

    EXPECT_EQ(resample_interleaved(stereo, 2, 44100, 44100), stereo);
    auto shared = std::make_shared<const FloatAudio>(FloatAudio{stereo, 2});
    // This compares pointers: at equal rates the same object comes back, with no copy of the
    // samples.
    EXPECT_EQ(resample_audio(shared, 48000, 48000), shared);
}

TEST(ResampleTest, SegmentsConvertEveryWidth) {
    for (int width : {1, 2, 4}) {
        SCOPED_TRACE(width);
        // The 8-bit case has steps of 1/128, so its own rounding noise is much higher and its
        // bound below is looser.
        const AudioSegment seg =
            AudioSegment::from_float_interleaved(tone(23000, 48000, 9600), 48000, 1, width);
        const AudioSegment out = seg.set_frame_rate(44100);
        EXPECT_EQ(out.sample_width(), width);
        EXPECT_EQ(out.frame_count(), 8820);
        // Nothing of the out-of-band tone survives beyond the width's own noise.
        EXPECT_LT(level_dbfs(out.to_float_mono(), 2000, 4096, 21100, 44100), width == 1 ? -40.0 : -80.0);
    }
}

TEST(ResampleTest, AConverterThatCannotStartIsAFailureNotSilence) {
    const std::vector<float> in = tone(1000, 48000, 4800);
    const AudioSegment seg = AudioSegment::from_float_interleaved(in, 48000, 1, 2);
    // The forced failure lasts until this object is destroyed at the end of the test, so it covers
    // both the segment and the chunked calls below, and its text must come back unchanged as their
    // error.
    const ScopedResamplerFailure broken(QStringLiteral("no memory for the filter"));
    for (int width : {1, 2, 4}) {
        SCOPED_TRACE(width);
        const auto converted = resample_segment(AudioSegment::from_float_interleaved(in, 48000, 1, width), 44100);
        ASSERT_FALSE(converted);
        EXPECT_EQ(converted.error(), "no memory for the filter");
    }
    // Counts the frames handed to the output callback. It must stay 0, so a caller never receives
    // partial or silent audio from a failed conversion.
    int64_t written = 0;
    const Status chunked = resample_chunked<float>(
        1, 48000, 44100, 4800, [&](int64_t first, int64_t count, float *dst) { std::copy_n(in.data() + first, count, dst); },
        [&](const float *, int64_t count) { written += count; });
    ASSERT_FALSE(chunked);
    EXPECT_EQ(chunked.error(), "no memory for the filter");
    EXPECT_EQ(written, 0);
    // Equal rates need no converter.
    const auto same = resample_segment(seg, 48000);
    ASSERT_TRUE(same);
    EXPECT_EQ(same->frame_count(), 4800);
}

} // namespace
} // namespace qv
