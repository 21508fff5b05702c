#include "core/guidevoice/cue_dsp.h"
#include "support/wav_synth.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

using namespace qv;
using namespace qv::test;
namespace dsp = qv::cue_dsp;

namespace {

constexpr int RATE = 44100;
using Bounds = std::pair<int64_t, int64_t>;

std::vector<float> tone(double hz, int ms, float amp = 0.5f) { return make_tone(hz, ms, RATE, 1, amp).samples; }
std::vector<float> silence(int ms) { return make_silence(ms, RATE).samples; }
std::vector<float> join(std::initializer_list<std::vector<float>> parts) {
    std::vector<float> out;
    for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
std::vector<float> noise(int ms, double rms, unsigned seed = 7) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> d(0.0, rms);
    std::vector<float> out(size_t(RATE) * ms / 1000);
    for (auto &v : out) v = float(d(rng));
    return out;
}

double rms(std::span<const float> x) {
    double s = 0;
    for (float v : x) s += double(v) * v;
    return x.empty() ? 0.0 : std::sqrt(s / double(x.size()));
}
double peak(std::span<const float> x) {
    double p = 0;
    for (float v : x) p = std::max(p, std::abs(double(v)));
    return p;
}
double db(double v) { return 20.0 * std::log10(v); }
// Level after the filters settled: the middle half.
double settled_rms(const std::vector<float> &x) { return rms(std::span(x).subspan(x.size() / 4, x.size() / 2)); }

} // namespace

TEST(CueTrim, FindsTheSpokenPartWithMargins) {
    // 0.5 s silence, 0.3 s tone, a faint tail 40 dB down, 0.5 s silence.
    const auto take = join({silence(500), tone(300, 300), tone(300, 200, 0.005f), silence(500)});
    // The tone covers windows 50..79 of 441 samples; 2205 samples of margin each side.
    EXPECT_EQ(dsp::trim_bounds(take, RATE), Bounds(50 * 441 - 2205, 80 * 441 + 2205));
    EXPECT_EQ(dsp::trim_bounds(take, RATE, -60.0).second, 100 * 441 + 2205);  // the tail counts at -60 dB
    // Margins stop at the ends; the last window is padded with zeros.
    const auto edge = join({tone(300, 100), silence(10)});
    EXPECT_EQ(dsp::trim_bounds(edge, RATE), Bounds(0, int64_t(edge.size())));

    EXPECT_EQ(dsp::trim_bounds({}, RATE), Bounds(0, 0));
    EXPECT_EQ(dsp::trim_bounds(silence(300), RATE), Bounds(0, 13230));
    // Loudest window under -50 dB RMS: left whole.
    const auto faint = join({silence(200), tone(300, 200, 0.004f), silence(200)});
    EXPECT_EQ(dsp::trim_bounds(faint, RATE), Bounds(0, int64_t(faint.size())));
}

TEST(CueEq, LowCutAndToneShapeTheSpectrum) {
    struct Case {
        double hz;
        bool low_cut;
        double tone;
        double gain_db;
        double tolerance;
    };
    const Case cases[] = {
        {90, true, 0, -3.01, 0.1},    // the high-pass corner
        {30, true, 0, -19.1, 0.3},    // rumble, two octaves below: 12 dB per octave
        {1000, true, 0, 0.0, 0.05},   // voice passes
        {10000, false, 6, 5.8, 0.3},  // shelf up at the top...
        {100, false, 6, 0.0, 0.1},    // ...and flat at the bottom
        {10000, false, 9, 5.8, 0.3},  // clamped to +6
        {10000, false, -9, -5.8, 0.3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.hz << " Hz, low cut " << c.low_cut << ", tone " << c.tone);
        const auto in = tone(c.hz, 1000);
        const auto out = dsp::apply_eq(in, RATE, c.low_cut, c.tone);
        ASSERT_EQ(out.size(), in.size());
        EXPECT_NEAR(db(settled_rms(out) / settled_rms(in)), c.gain_db, c.tolerance);
    }
    const auto voice = join({tone(200, 200), tone(3000, 200)});
    EXPECT_EQ(dsp::apply_eq(voice, RATE, true, 9.0), dsp::apply_eq(voice, RATE, true, 6.0));
    EXPECT_EQ(dsp::apply_eq(voice, RATE, true, 0.0000005), dsp::apply_eq(voice, RATE, true, 0.0));
    EXPECT_EQ(dsp::apply_eq(voice, RATE, false, 0.0), voice);
    EXPECT_TRUE(dsp::apply_eq({}, RATE).empty());
}

TEST(CueCompressor, CurveSteepensWithTheAmount) {
    const auto loud = tone(1000, 500, 0.9f);  // envelope settles near -0.9 dBFS
    const auto quiet = tone(1000, 500, 0.003f);  // far under every threshold
    struct Case {
        double amount;
        double gain_db;  // -(level - threshold) * (1 - 1/ratio)
    };
    const Case cases[] = {{1.0, -38.35}, {0.35, -23.9}, {2.0, -38.35}};  // above 1 counts as 1
    for (const Case &c : cases) {
        SCOPED_TRACE(c.amount);
        const auto out = dsp::compress(loud, RATE, c.amount);
        EXPECT_NEAR(db(settled_rms(out) / settled_rms(loud)), c.gain_db, 0.4);
        EXPECT_EQ(dsp::compress(quiet, RATE, c.amount), quiet);
    }
    for (const double off : {0.0, 0.0000009, -1.0}) EXPECT_EQ(dsp::compress(loud, RATE, off), loud) << off;
    EXPECT_TRUE(dsp::compress({}, RATE, 1.0).empty());
}

TEST(CueLevel, LoudnessUnderAPeakCeiling) {
    // A steady tone reaches the target loudness; its peak stays under the ceiling.
    const auto steady = dsp::finalize(tone(500, 300, 0.05f));
    EXPECT_NEAR(db(rms(steady)), -16.0, 0.01);

    // A peaky take would go over -1 dBFS: scaled so its peak is exactly the ceiling.
    std::vector<float> peaky = tone(500, 300, 0.02f);
    peaky[5000] = 0.9f;
    const auto capped = dsp::finalize(peaky);
    EXPECT_EQ(float(peak(capped)), float(0.8912509381337456));
    EXPECT_LT(db(rms(capped)), -16.0);
    EXPECT_EQ(float(peak(dsp::finalize(peaky, -16.0, -6.0))), float(std::pow(10.0, -6.0 / 20.0)));

    // Silence stays silent (no division by a zero RMS); empty stays empty.
    EXPECT_EQ(dsp::finalize(silence(100)), silence(100));
    EXPECT_TRUE(dsp::finalize({}).empty());

    // Make-up gain stops at +40 dB: a take 80 dB down is not lifted into hiss.
    const auto faint = tone(500, 300, 0.0001f);
    EXPECT_NEAR(db(rms(dsp::finalize(faint)) / rms(faint)), dsp::MAX_MAKEUP_DB, 1e-4);
}

TEST(CueChain, ProcessesTheTrimmedTake) {
    const auto take = join({silence(300), tone(220, 400, 0.3f), silence(300)});
    const auto bounds = dsp::trim_bounds(take, RATE);
    const auto cue = dsp::process_cue(take, RATE, bounds, true, 2.0, 0.35);
    ASSERT_TRUE(cue.ok()) << cue.error().toStdString();
    ASSERT_EQ(int64_t(cue->size()), bounds.second - bounds.first);
    EXPECT_EQ(cue->front(), 0.0f);  // fades run from exactly 0 and to exactly 0
    EXPECT_EQ(cue->back(), 0.0f);
    EXPECT_LE(peak(*cue), 0.8912509381337456 + 1e-7);
    EXPECT_NEAR(db(rms(std::span(*cue).subspan(cue->size() / 3, cue->size() / 3))), -16.0 + 1.5, 2.0);

    // The fade-in is 220 samples of a 0..1 ramp: a flat take shows it directly.
    const std::vector<float> flat(4410, 0.25f);
    const auto faded = dsp::process_cue(flat, RATE, std::nullopt, false, 0.0, 0.0);
    ASSERT_TRUE(faded.ok());
    const float level = (*faded)[2000];
    EXPECT_FLOAT_EQ((*faded)[219], level);
    EXPECT_FLOAT_EQ((*faded)[110], level * 110.0f / 219.0f);
    EXPECT_FLOAT_EQ((*faded)[4410 - 1102], level);  // fade-out is 1102 samples
    EXPECT_FLOAT_EQ((*faded)[4410 - 551], level * 550.0f / 1101.0f);
}

TEST(CueChain, EdgeCasesOfTheTake) {
    // Empty input, an inverted trim: an empty cue, not an error.
    for (const auto &[take, trim] :
         {std::pair{std::vector<float>{}, std::optional<std::pair<int64_t, int64_t>>{}},
          std::pair{tone(300, 100), std::optional<std::pair<int64_t, int64_t>>{{3000, 1000}}}}) {
        const auto r = dsp::process_cue(take, RATE, trim);
        ASSERT_TRUE(r.ok());
        EXPECT_TRUE(r->empty());
    }
    // A trim beyond the end is cut to the take.
    const auto take = tone(300, 100, 0.3f);
    const auto whole = dsp::process_cue(take, RATE);
    const auto beyond = dsp::process_cue(take, RATE, std::pair<int64_t, int64_t>{-50, 1'000'000});
    ASSERT_TRUE(whole.ok() && beyond.ok());
    EXPECT_EQ(*whole, *beyond);

    // A one-sample cue: the fade-in multiplies it by 0.
    const auto one = dsp::process_cue(std::vector<float>{0.5f}, RATE);
    ASSERT_TRUE(one.ok());
    EXPECT_EQ(*one, std::vector<float>{0.0f});
}

// A muted microphone gives a take of noise 80-100 dB down; the chain refuses
// it instead of lifting it into a cue of hiss.
TEST(CueChain, NearSilentTakeIsReportedAsTooQuiet) {
    for (const double level_db : {-300.0, -100.0, -80.0, -55.0}) {
        SCOPED_TRACE(level_db);
        const auto take = level_db < -200 ? silence(500) : noise(500, std::pow(10.0, level_db / 20.0));
        EXPECT_TRUE(dsp::too_quiet(take, RATE));
        const auto r = dsp::process_cue(take, RATE);
        EXPECT_FALSE(r.ok());
        EXPECT_EQ(r.error(), dsp::TAKE_TOO_QUIET_MSG);
    }
    // Quiet speech over the floor still goes through, lifted to the target.
    const auto quiet = join({noise(300, 0.0003), tone(300, 300, 0.02f)});
    EXPECT_FALSE(dsp::too_quiet(quiet, RATE));
    const auto r = dsp::process_cue(quiet, RATE);
    ASSERT_TRUE(r.ok()) << r.error().toStdString();
    EXPECT_GT(peak(*r), 0.1);
    EXPECT_FALSE(dsp::too_quiet({}, RATE));
}

TEST(CuePeak, NormalizePeakScalesToTheGivenPeak) {
    const auto take = tone(300, 100, 0.2f);
    EXPECT_NEAR(peak(dsp::normalize_peak(take)), 0.8912509381337456, 1e-6);
    EXPECT_NEAR(peak(dsp::normalize_peak(take, -6.0)), std::pow(10.0, -6.0 / 20.0), 1e-6);
    EXPECT_EQ(dsp::normalize_peak(silence(10)), silence(10));
    EXPECT_TRUE(dsp::normalize_peak({}).empty());
}

TEST(CueSegments, SixteenBitConversionAndDecodedAudio) {
    const std::vector<float> in{1.5f, -1.5f, 0.99999f, -0.5f, 0.25f, 0.0f, -0.00001f};
    const AudioSegment seg = dsp::float_to_seg(in, 22050);
    EXPECT_EQ(seg.frame_rate(), 22050);
    EXPECT_EQ(seg.channels(), 1);
    EXPECT_EQ(seg.sample_width(), 2);
    const std::vector<int32_t> expected{32767, -32767, 32766, -16383, 8191, 0, 0};  // truncated toward zero
    ASSERT_EQ(seg.frame_count(), int64_t(expected.size()));
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(seg.sample(int64_t(i), 0), expected[i]) << i;

    // Stereo is averaged to mono.
    const std::vector<int16_t> stereo{1000, 3000, -32768, -32768};
    AudioSegment::Bytes bytes(stereo.size() * 2);
    std::memcpy(bytes.data(), stereo.data(), bytes.size());
    const auto [mono, rate] = dsp::seg_to_float(AudioSegment::from_pcm(bytes, 48000, 2, 2));
    EXPECT_EQ(rate, 48000);
    EXPECT_EQ(mono, (std::vector<float>{2000.0f / 32768.0f, -1.0f}));

    // 8-bit audio is unsigned: 128 is silence.
    const auto [eight, rate8] = dsp::seg_to_float(AudioSegment::from_pcm({128, 255, 0, 192}, 8000, 1, 1));
    EXPECT_EQ(rate8, 8000);
    EXPECT_EQ(eight, (std::vector<float>{0.0f, 127.0f / 128.0f, -1.0f, 0.5f}));
}
