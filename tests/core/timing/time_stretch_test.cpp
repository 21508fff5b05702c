/*
 * Checks the offline stretcher and its parts: the built-in WSOLA path, the linear resampler, the
 * best-start search and the switch to a native module. stretch_offline limits its arguments,
 * returns a plain copy when there is nothing to do, and otherwise uses the native module if one is
 * set, falling back to WSOLA when that fails. Output is compared by exact length and by level,
 * frequency or phase, and sample by sample where the result must be exact. The native module is
 * state shared by the whole process, so the fixture that sets it also clears it.
 */
#include "core/model/warp_marker.h"
#include "core/timing/native_stretch.h"
#include "core/timing/time_stretch.h"
#include "core/timing/wsola.h"
#include "core/util/rounding.h"
#include "audio_probe.h"

#include <gtest/gtest.h>

#include <numbers>
#include <random>

using namespace qv;
using namespace qv::test;

namespace {

constexpr int kRate = 44100;

int64_t frames_for(int64_t n, double ratio) {
    return round_half_even_i64(static_cast<double>(n) * ratio);
}

} // namespace

TEST(StretchOffline, NearUnityIsAnExactCopy) {
    const auto in = sine(440, 5000, kRate);
    // A ratio off by 5e-7 and a shift of 5e-7 semitones both count as no change, and a NaN ratio
    // is treated as 1. The comparison is exact, so running such input through the stretcher would
    // fail here.
    EXPECT_EQ(stretch_offline(in, 1, 1.0000005), in);
    EXPECT_EQ(stretch_offline(in, 1, 1.0, kRate, false, 5e-7), in);
    EXPECT_EQ(stretch_offline(in, 1, NAN), in);
    EXPECT_TRUE(stretch_offline({}, 2, 2.0).empty());
}

TEST(StretchOffline, ClampsRatioAndSemitones) {
    const auto in = sine(330, 20000, kRate);
    struct Case {
        double ratio;
        double expected_ratio;
    };
    // Zero or negative ratios have no meaning as a length, so -3 lands on the lower limit like 0.1
    // does. The row with 4.0 shows that the limit itself is accepted.
    for (const Case c : {Case{10.0, 4.0}, Case{0.1, 0.25}, Case{-3.0, 0.25}, Case{4.0, 4.0}}) {
        const auto out = stretch_offline(in, 1, c.ratio);
        EXPECT_EQ(static_cast<int64_t>(out.size()), frames_for(20000, c.expected_ratio)) << c.ratio;
        // Equal samples, not just equal length, show that the limited ratio is the one used
        // throughout.
        EXPECT_EQ(out, stretch_offline(in, 1, c.expected_ratio)) << c.ratio;
    }
    EXPECT_EQ(stretch_offline(in, 1, 1.0, kRate, false, 30.0),
              stretch_offline(in, 1, 1.0, kRate, false, 24.0));
    EXPECT_EQ(stretch_offline(in, 1, 1.0, kRate, false, -30.0),
              stretch_offline(in, 1, 1.0, kRate, false, -24.0));
}

TEST(StretchOffline, PitchShiftKeepsLengthAndMovesFrequency) {
    const int64_t n = kRate;  // one second
    const auto in = sine(440, n, kRate);
    struct Case {
        double ratio;
        double semitones;
        double expected_hz;
    };
    // Twelve semitones are a factor of 2 and seven are 2^(7/12), about 659.3 Hz from 440. The
    // ratio changes only the length, so 1.25 with 12 semitones still expects 880 Hz.
    for (const Case c : {Case{1.0, 12.0, 880.0}, Case{1.0, -12.0, 220.0}, Case{1.25, 12.0, 880.0},
                         Case{0.8, 7.0, 440.0 * std::pow(2.0, 7.0 / 12.0)}}) {
        const auto out = stretch_offline(in, 1, c.ratio, kRate, false, c.semitones);
        ASSERT_EQ(static_cast<int64_t>(out.size()), frames_for(n, c.ratio)) << c.semitones;
        // The block sits in the middle of the output, away from both ends. Its bins are 44100 /
        // 16384, about 2.7 Hz apart, so the tolerance of 3 Hz is roughly one bin. The shortest
        // output here, 35280 frames, is long enough for it.
        const double hz = peak_frequency(out, out.size() / 2 - 8192, 16384, kRate);
        EXPECT_NEAR(hz, c.expected_hz, 3.0) << c.ratio << " / " << c.semitones;
    }
}

// A constant signal must stay constant: no faded ends, no silent tail, no
// dips between frames, whatever the length.
TEST(StretchOffline, ConstantStaysConstantAtEveryLength) {
    // The lengths run from a single frame up to a second. Very short input may round to nothing: 1
    // x 0.25 expects 0 frames, and 10 x 0.25 = 2.5 expects 2.
    for (int64_t n : {1, 2, 10, 95, 100, 1000, 2048, 3000, 5000, 44100}) {
        for (double ratio : {0.25, 0.8, 1.25, 2.0, 4.0}) {
            const std::vector<float> in(static_cast<size_t>(n * 2), 0.5f);
            const auto out = stretch_offline(in, 2, ratio);
            ASSERT_EQ(static_cast<int64_t>(out.size()), 2 * frames_for(n, ratio))
                << n << " x " << ratio;
            for (size_t i = 0; i < out.size(); ++i)
                ASSERT_NEAR(out[i], 0.5f, 1e-5) << n << " x " << ratio << " at " << i;
        }
    }
}

TEST(StretchOffline, NoSilentTailAndPitchKept) {
    const int64_t n = 2 * kRate;
    std::vector<float> in = sine(440, n, kRate);
    const auto overtone = sine(1320, n, kRate, 0.3, 0.2f);
    // The overtone is the third harmonic, so the mix still repeats at 440 Hz and the strongest
    // peak stays there.
    for (size_t i = 0; i < in.size(); ++i) in[i] += overtone[i];
    const double level = rms(in.data(), in.size());
    for (double ratio : {0.8, 1.25, 2.0, 4.0}) {
        const auto out = stretch_offline(in, 1, ratio);
        ASSERT_EQ(static_cast<int64_t>(out.size()), frames_for(n, ratio)) << ratio;
        // Every block keeps its level, the last one included.
        const size_t block = 1024;
        for (size_t at = 0; at < out.size(); at += block) {
            // The last block may be short: at ratio 0.8 the output has 70560 frames, which leaves
            // 928 after 68 full blocks. Shortening it keeps the read inside the vector while the
            // tail is still measured.
            const size_t len = std::min(block, out.size() - at);
            EXPECT_GT(rms(out.data() + at, len), 0.6 * level) << ratio << " at " << at;
        }
        // The first and last input frames must arrive at the ends of the output, so neither end
        // may be faded or cut off.
        EXPECT_NEAR(out.back(), in.back(), 1e-6) << ratio;
        EXPECT_NEAR(out.front(), in.front(), 1e-6) << ratio;
        EXPECT_NEAR(peak_frequency(out, out.size() / 2 - 8192, 16384, kRate), 440.0, 3.0) << ratio;
    }
}

TEST(StretchOffline, StereoChannelsStayPhaseLocked) {
    const int64_t n = 3 * kRate;
    // Right leads left by a quarter turn.
    const auto left = sine(440, n, kRate, 0.0);
    const auto right = sine(440, n, kRate, std::numbers::pi / 2);
    const auto in = interleave(left, right);
    for (double ratio : {0.8, 1.25, 2.0}) {
        const auto out = stretch_offline(in, 2, ratio);
        ASSERT_EQ(static_cast<int64_t>(out.size()), 2 * frames_for(n, ratio));
        const auto l = channel(out, 2, 0), r = channel(out, 2, 1);
        const size_t win = 4410;  // 44 whole periods
        for (size_t at = 0; at + win <= l.size(); at += win) {
            // phase_at returns pi/2 minus the phase of a sine, so a channel that leads by a
            // quarter turn reads a quarter turn lower. That is why the expected difference is
            // negative.
            double d = phase_at(r, at, win, 440, kRate) - phase_at(l, at, win, 440, kRate);
            // Two angles from atan2 can differ by almost a full turn either way; the remainder
            // brings the difference back to between -pi and pi.
            d = std::remainder(d, 2 * std::numbers::pi);
            EXPECT_NEAR(d, -std::numbers::pi / 2, 0.02) << ratio << " at " << at;
        }
    }
    // Identical frame starts: a scaled copy in one channel stays a scaled copy.
    std::vector<float> scaled(left.size());
    // Scaling by -0.5 only changes the sign and exponent of ordinary floats, so the factor carries
    // through sums without new rounding. Adding 0.0f turns a negative zero into a plain one.
    for (size_t i = 0; i < left.size(); ++i) scaled[i] = -0.5f * left[i] + 0.0f;
    const auto both = stretch_offline(interleave(left, scaled), 2, 1.25);
    // Exact equality holds only if both channels are cut at the same starts and blended with the
    // same weights; a separate search per channel could break it.
    for (size_t i = 0; i < both.size(); i += 2) ASSERT_EQ(both[i + 1], -0.5f * both[i]) << i;
}

TEST(Wsola, MonoGivesMonoOfRoundedLength) {
    const auto in = sine(200, 10001, kRate);
    // With 10001 frames the three products all end in .5: 5000.5, 15001.5 and 25002.5 give 5000,
    // 15002 and 25002.
    for (double ratio : {0.5, 1.5, 2.5}) {
        const auto out = wsola_stretch(in, 1, ratio);
        EXPECT_EQ(static_cast<int64_t>(out.size()), frames_for(10001, ratio)) << ratio;
    }
    EXPECT_EQ(wsola_stretch(in, 1, 0.5).size(), 5000u);  // 5000.5 rounds to even
}

TEST(ResampleToLength, InterpolatesAndClamps) {
    const std::vector<float> ramp = {0, 1, 2, 3};
    // Output frame i reads the input at i / ratio, here in steps of 0.5, and blends the two
    // neighbours.
    EXPECT_EQ(resample_to_length(ramp, 1, 2.0, 7), (std::vector<float>{0, 0.5, 1, 1.5, 2, 2.5, 3}));
    // The positions are 0, 2 and 4; the last lies past the end and is held at the final sample.
    EXPECT_EQ(resample_to_length(ramp, 1, 0.5, 3), (std::vector<float>{0, 2, 3}));
    // A requested length of 0 still yields one frame.
    EXPECT_EQ(resample_to_length(ramp, 1, 1.0, 0), (std::vector<float>{0}));
    const std::vector<float> stereo = {0, 10, 1, 11};
    EXPECT_EQ(resample_to_length(stereo, 2, 2.0, 3), (std::vector<float>{0, 10, 0.5, 10.5, 1, 11}));
}

namespace {

// Stand-in for a native stretcher module: records its calls and answers as told.
class FakeNative : public NativeStretchModule {
public:
    // Answer given by the overload that takes semitones; `four` below is the answer of the
    // overload without them.
    NativeStretchResult::Status five = NativeStretchResult::Status::Ok;
    NativeStretchResult::Status four = NativeStretchResult::Status::Ok;
    bool throws = false;
    std::vector<std::tuple<double, double, bool>> five_calls;  // ratio, semitones, transient
    std::vector<double> four_calls;

    NativeStretchResult stretch(std::span<const float> s, int ch, double ratio, int, bool transient,
                                double semitones) override {
        // The call is recorded before the throw, so a failing call is counted too.
        five_calls.emplace_back(ratio, semitones, transient);
        if (throws) throw std::runtime_error("boom");
        return answer(five, s, ch, ratio);
    }
    NativeStretchResult stretch(std::span<const float> s, int ch, double ratio, int,
                                bool) override {
        four_calls.push_back(ratio);
        return answer(four, s, ch, ratio);
    }

private:
    static NativeStretchResult answer(NativeStretchResult::Status st, std::span<const float> s,
                                      int ch, double ratio) {
        NativeStretchResult r;
        r.status = st;
        if (st == NativeStretchResult::Status::Ok) {
            const auto frames = frames_for(static_cast<int64_t>(s.size()) / ch, ratio);
            // A constant 0.25 cannot be mistaken for a stretched sine, so the tests can tell which
            // backend made the output.
            r.samples.assign(static_cast<size_t>(frames * ch), 0.25f);
        } else {
            r.error = "refused";
        }
        return r;
    }
};

class NativeBackendTest : public ::testing::Test {
protected:
    void SetUp() override {
        fake = std::make_shared<FakeNative>();
        set_native_stretch_module(fake);
    }
    // Without this reset the fake would stay active for tests that run later and expect the
    // built-in stretcher.
    void TearDown() override { set_native_stretch_module(nullptr); }
    std::shared_ptr<FakeNative> fake;
    std::vector<float> in = sine(440, 8000, kRate);
};

} // namespace

TEST_F(NativeBackendTest, PreferredWhenLoadedWithClampedArguments) {
    EXPECT_EQ(backend_name(), "signalsmith-native");
    const auto out = stretch_offline(in, 1, 10.0, kRate, true, 30.0);
    ASSERT_EQ(fake->five_calls.size(), 1u);
    // The limits apply before the module is called: ratio 10 arrives as 4 and 30 semitones as 24.
    // The output is then 8000 x 4 = 32000 frames.
    EXPECT_EQ(fake->five_calls[0], std::make_tuple(4.0, 24.0, true));
    EXPECT_EQ(out, std::vector<float>(32000, 0.25f));
    set_native_stretch_module(nullptr);
    EXPECT_EQ(backend_name(), "wsola");
}

TEST_F(NativeBackendTest, OlderModuleWithoutPitchStretchesThenResamples) {
    fake->five = NativeStretchResult::Status::ArgumentsRejected;
    const auto out = stretch_offline(in, 1, 1.25, kRate, false, 12.0);
    ASSERT_EQ(fake->four_calls.size(), 1u);
    // An octave up is a factor of 2, so the module is asked for 1.25 x 2 = 2.5. Its 20000 frames
    // are then resampled to 8000 x 1.25 = 10000, which raises the pitch and restores the length.
    EXPECT_DOUBLE_EQ(fake->four_calls[0], 2.5);
    EXPECT_EQ(out.size(), 10000u);
    EXPECT_EQ(out, std::vector<float>(10000, 0.25f));
}

TEST_F(NativeBackendTest, FailuresFallBackToBuiltIn) {
    const auto builtin = wsola_stretch(in, 1, 1.5);
    struct Case {
        NativeStretchResult::Status five, four;
        bool throws;
    };
    using S = NativeStretchResult::Status;
    // The three ways to fail are a refusal by the first overload, rejected arguments followed by a
    // refusal from the second, and an exception. In the last row both statuses are Ok, so only the
    // throw can cause the fallback.
    for (const Case c : {Case{S::Failed, S::Ok, false}, Case{S::ArgumentsRejected, S::Failed, false},
                         Case{S::Ok, S::Ok, true}}) {
        fake->five = c.five;
        fake->four = c.four;
        fake->throws = c.throws;
        EXPECT_EQ(stretch_offline(in, 1, 1.5), builtin);
    }
}

TEST(WsolaSearch, MatchesPlainSearchIncludingTies) {
    // Reference search: scores every start from lo to hi, both included, by the sum of products.
    // The strict comparison keeps the earliest of equal scores. The guide must hold hi + t.size()
    // samples; here that is 900 + 2048 = 2948 of 3000.
    auto plain = [](const std::vector<float> &g, const std::vector<float> &t, int64_t lo, int64_t hi) {
        double best = -INFINITY;
        int64_t at = lo;
        for (int64_t s = lo; s <= hi; ++s) {
            double score = 0.0;
            for (size_t j = 0; j < t.size(); ++j) score += double(g[s + j]) * t[j];
            if (score > best) best = score, at = s;
        }
        return at;
    };
    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0.0f, 0.3f);
    for (int trial = 0; trial < 40; ++trial) {
        std::vector<float> guide(3000);
        for (float &v : guide) v = noise(rng);
        // The tail is a noisy copy taken from 700 + trial, between 700 and 739, so the true match
        // lies inside the searched range.
        std::vector<float> tail(guide.begin() + 700 + trial, guide.begin() + 700 + trial + 2048);
        for (float &v : tail) v += 0.5f * noise(rng);
        EXPECT_EQ(wsola_best_start(guide, tail, 400, 900), plain(guide, tail, 400, 900)) << trial;
    }
    // Exact repeats score exactly alike: the earliest wins.
    std::vector<float> pattern(64);
    for (float &v : pattern) v = noise(rng);
    std::vector<float> periodic;
    for (int i = 0; i < 50; ++i) periodic.insert(periodic.end(), pattern.begin(), pattern.end());
    const std::vector<float> tail(periodic.begin() + 10, periodic.begin() + 10 + 2048);
    EXPECT_EQ(wsola_best_start(periodic, tail, 5, 600), 10);
    // The pattern repeats every 64 samples, so equal matches lie at 10, 74 and 138. Starting at 75
    // skips the first two.
    EXPECT_EQ(wsola_best_start(periodic, tail, 75, 600), 138);
    // Silence everywhere: every score is zero, so the first start.
    const std::vector<float> quiet(3000, 0.0f);
    EXPECT_EQ(wsola_best_start(quiet, tail, 123, 600), 123);
}
