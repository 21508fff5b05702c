#include "core/timing/wsola_stream.h"

#include "core/timing/audio_probe.h"

#include <gtest/gtest.h>

#include <numbers>

namespace qv {
namespace {

constexpr int kStreamRate = 44100;

// Streams `input` through the stretcher at a fixed ratio in blocks of
// `block` output frames, feeding each block the input the ratio calls for.
std::vector<float> stream(Stretcher &s, const std::vector<float> &input, int channels, double ratio,
                          int block, int64_t out_frames) {
    std::vector<float> out(static_cast<size_t>(out_frames * channels), 0.0f);
    int64_t fed = 0, made = 0;
    while (made < out_frames) {
        const int n = static_cast<int>(std::min<int64_t>(block, out_frames - made));
        const auto until = static_cast<int64_t>(std::llround(double(made + n) / ratio));
        std::vector<float> in(static_cast<size_t>((until - fed) * channels), 0.0f);
        for (int64_t i = 0; i < until - fed; ++i)
            for (int c = 0; c < channels; ++c)
                if (fed + i < int64_t(input.size()) / channels) in[i * channels + c] = input[(fed + i) * channels + c];
        s.process(in.data(), static_cast<int>(until - fed), out.data() + made * channels, n);
        fed = until;
        made += n;
    }
    return out;
}

TEST(WsolaStreamTest, UnitRatioIsTheInputDelayedByItsLatency) {
    for (bool transient : {false, true}) {
        SCOPED_TRACE(transient);
        WsolaStreamStretcher s(2, kStreamRate, transient);
        const int latency = *s.input_latency();
        EXPECT_EQ(s.output_latency(), 0);
        const auto in = test::interleave(test::sine(440, kStreamRate, kStreamRate), test::sine(97, kStreamRate, kStreamRate));
        const std::vector<float> out = stream(s, in, 2, 1.0, 256, kStreamRate);
        for (int i = 0; i < latency * 2; ++i) ASSERT_EQ(out[i], 0.0f) << i;
        for (int i = latency * 2; i < kStreamRate * 2; ++i) ASSERT_EQ(out[i], in[i - latency * 2]) << i;
    }
}

TEST(WsolaStreamTest, StaysLockedToTheFeedAtEveryRatio) {
    // A glide from 300 Hz rising 40 Hz per second of input: the pitch heard
    // at any output time tells which input time is playing there. Late in
    // the stream it must still be output time / ratio, however the blocks
    // split the feed (drift would pile up).
    const int64_t frames = 20 * kStreamRate;
    std::vector<float> in(static_cast<size_t>(frames));
    for (int64_t i = 0; i < frames; ++i) {
        const double t = double(i) / kStreamRate;
        in[i] = 0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * (300 * t + 20 * t * t)));
    }
    for (double ratio : {0.5, 0.8, 1.25, 2.0}) {
        for (int block : {64, 1000}) {
            SCOPED_TRACE(testing::Message() << ratio << " block " << block);
            WsolaStreamStretcher s(1, kStreamRate, false);
            const auto out_frames = static_cast<int64_t>(double(frames) * ratio);
            const std::vector<float> out = stream(s, in, 1, ratio, block, out_frames);
            const double delay = *s.input_latency() * ratio;
            for (double at : {0.5, 0.9}) {
                const auto from = static_cast<size_t>(double(out_frames) * at);
                const double heard = test::peak_frequency(out, from, 4096, kStreamRate);
                const double input_time = (heard - 300.0) / 40.0;
                const double expected = (double(from) + 2048 - delay) / ratio / kStreamRate;
                EXPECT_NEAR(input_time, expected, 0.05) << "at " << at;
            }
        }
    }
}

TEST(WsolaStreamTest, TranspositionShiftsPitchNotTime) {
    for (double st : {-12.0, 7.0, 24.0, 30.0}) {
        SCOPED_TRACE(st);
        WsolaStreamStretcher s(1, kStreamRate, false);
        s.set_transpose(st);
        const auto in = test::sine(220, 4 * kStreamRate, kStreamRate);
        const std::vector<float> out = stream(s, in, 1, 1.0, 512, 4 * kStreamRate);
        const double expected = 220 * std::pow(2.0, std::min(st, 24.0) / 12.0);
        EXPECT_NEAR(test::peak_frequency(out, 2 * kStreamRate, 8192, kStreamRate), expected, expected * 0.01);
    }
}

TEST(WsolaStreamTest, ResetStartsOverAndOversizedCallsAreSplit) {
    WsolaStreamStretcher s(1, kStreamRate, false);
    const auto in = test::sine(440, kStreamRate, kStreamRate);
    const std::vector<float> first = stream(s, in, 1, 1.0, 20000, kStreamRate);
    s.reset();
    const std::vector<float> again = stream(s, in, 1, 1.0, 256, kStreamRate);
    EXPECT_EQ(first, again);
    // Far more input than the output can carry is dropped, not overrun.
    std::vector<float> flood(400000, 0.3f), out(100);
    s.process(flood.data(), 400000, out.data(), 100);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return std::isfinite(v); }));
}

} // namespace
} // namespace qv
