// The peak pyramid: which levels exist, what each value holds, the 16-bit
// copy, the streaming build from decoded audio, and which data a zoom reads.
#include "core/dsp/multi_res_peaks.h"

#include "core/audio/segment_floats.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

using namespace qv;

namespace {

// The default range goes past full scale on purpose of the tests: peak levels must keep such
// values, while the 16-bit copy clamps them.
std::vector<float> random_samples(size_t n, uint32_t seed, float lo = -1.2f, float hi = 1.2f) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(lo, hi);
    std::vector<float> v(n);
    for (float &s : v) s = d(rng);
    return v;
}

// Lists the block sizes in stored order, so comparing two lists checks the order of the levels as
// well as their presence.
std::vector<int> level_sizes(const MultiResPeaks &p) {
    std::vector<int> out;
    for (const PeakStage &s : p.stages) out.push_back(s.samples_per_peak);
    return out;
}

TEST(MultiResPeaks, LevelsExistOnlyWithTenWholeBlocks) {
    struct Case {
        size_t samples;
        std::vector<int> levels;
        int64_t first_level_peaks;
    };
    // The lengths sit on both sides of the limits. 320 samples are ten blocks of 32, the least for
    // a level; 639 make 19 blocks of 32 but only nine of 64, so the second level appears at 640.
    const std::vector<Case> cases{
        {0, {}, 0},
        {319, {}, 0},
        {320, {32}, 10},
        {400, {32}, 12},
        {639, {32}, 19},
        {640, {32, 64}, 20},
        {16384 * 10 - 1, {32, 64, 128, 256, 512, 1024, 2048, 4096, 8192}, 5119},
        {16384 * 10, {32, 64, 128, 256, 512, 1024, 2048, 4096, 8192, 16384}, 5120},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.samples);
        const auto p = MultiResPeaks::from_samples(std::vector<float>(c.samples, 0.25f), 48000);
        EXPECT_EQ(p.total_samples, static_cast<int64_t>(c.samples));
        EXPECT_EQ(p.sample_rate, 48000);
        EXPECT_EQ(level_sizes(p), c.levels);
        // Below 320 samples there is no level, and front() on an empty vector is undefined.
        if (!p.stages.empty()) {
            EXPECT_EQ(p.stages.front().num_peaks(), c.first_level_peaks);
        }
        // This holds for zero samples too: a pyramid built from an empty vector still reports raw
        // data, unlike one constructed from a length alone.
        EXPECT_TRUE(p.has_raw());
        EXPECT_EQ(p.samples_i16.size(), c.samples);
    }
}

TEST(MultiResPeaks, TheSamplesAfterTheLastWholeBlockAreLeftOut) {
    std::vector<float> s(400, 0.0f);
    // 400 samples hold 12 whole blocks of 32, which end at 384. The loud samples lie after that
    // and must not raise any maximum.
    for (size_t i = 384; i < 400; ++i) s[i] = 0.9f;  // the last 16
    s[383] = -0.5f;                                  // the last sample of block 11
    const auto p = MultiResPeaks::from_samples(s, 44100);
    ASSERT_EQ(p.stages.size(), 1u);
    EXPECT_EQ(*std::max_element(p.stages[0].maxs.begin(), p.stages[0].maxs.end()), 0.0f);
    EXPECT_EQ(p.stages[0].mins.back(), -0.5f);
    // 0.9 x 32767 = 29490.3, truncated to 29490.
    EXPECT_EQ(p.samples_i16[399], 29490) << "the raw copy keeps them";
}

TEST(MultiResPeaks, EveryLevelIsTheMinAndMaxOfItsBlock) {
    // An odd length, so that every level has a part block at its end.
    const std::vector<float> s = random_samples(16384 * 11 + 12345, 3);
    const auto p = MultiResPeaks::from_samples(s, 44100);
    ASSERT_EQ(p.stages.size(), STAGE_SPPS.size());
    for (const PeakStage &st : p.stages) {
        SCOPED_TRACE(st.samples_per_peak);
        // Checked before the loop, since it also guarantees that no block read below runs past the
        // end of s.
        ASSERT_EQ(st.num_peaks(), static_cast<int64_t>(s.size()) / st.samples_per_peak);
        ASSERT_EQ(st.maxs.size(), st.mins.size());
        for (int64_t b = 0; b < st.num_peaks(); ++b) {
            const auto first = s.begin() + b * st.samples_per_peak;
            // Each level is compared with the samples themselves, not with the next finer level,
            // and without tolerance, because a minimum or maximum is one of the input values.
            const auto [lo, hi] = std::minmax_element(first, first + st.samples_per_peak);
            ASSERT_EQ(st.mins[b], *lo) << b;
            ASSERT_EQ(st.maxs[b], *hi) << b;
        }
    }
}

// The factor is 32767 on both sides of zero: 0.5 gives 16383.5 and is stored as 16383, -0.5 as
// -16383. Only clamping reaches -32768, as for -1.5, which would be about -49150.
TEST(MultiResPeaks, RawCopyIsScaledClampedAndTruncatedTowardZero) {
    const std::vector<std::pair<float, int16_t>> cases{
        {0.0f, 0},         {1.0f, 32767},      {-1.0f, -32767},   {1.5f, 32767},
        {-1.5f, -32768},   {0.5f, 16383},      {-0.5f, -16383},   {0.99999f, 32766},
        {1e-5f, 0},        {-1e-5f, 0},
    };
    std::vector<float> s;
    for (const auto &c : cases) s.push_back(c.first);
    const auto p = MultiResPeaks::from_samples(s, 44100);
    for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(p.samples_i16[i], cases[i].second) << cases[i].first;
    EXPECT_FLOAT_EQ(MultiResPeaks::sample_scale * 32767.0f, 1.0f);
}

TEST(MultiResPeaks, DecodedAudioGivesThePyramidOfItsMonoMix) {
    // Chunk boundaries, odd lengths and every sample width.
    const std::vector<float> left = random_samples(8192 * 3 + 77, 5, -1.0f, 1.0f);
    const std::vector<float> right = random_samples(left.size(), 6, -1.0f, 1.0f);
    // Widths are in bytes, so these are 8, 16 and 32 bit samples.
    for (int width : {1, 2, 4}) {
        for (int channels : {1, 2}) {
            SCOPED_TRACE(testing::Message() << "width " << width << " channels " << channels);
            const AudioSegment audio = channels == 1
                                           ? AudioSegment::from_float_channels({left}, 22050, width)
                                           : AudioSegment::from_float_channels({left, right}, 22050, width);
            const auto streamed = MultiResPeaks::from_audio(audio);
            // The reference mixes the whole audio to mono first. The streamed build has to match
            // it exactly, so it must mix each frame the same way and carry unfinished blocks over
            // chunk boundaries.
            const auto reference = MultiResPeaks::from_samples(audio.to_float_mono(), 22050);
            EXPECT_EQ(streamed.total_samples, reference.total_samples);
            EXPECT_EQ(streamed.sample_rate, 22050);
            EXPECT_EQ(streamed.samples_i16, reference.samples_i16);
            ASSERT_EQ(level_sizes(streamed), level_sizes(reference));
            for (size_t k = 0; k < streamed.stages.size(); ++k) {
                EXPECT_EQ(streamed.stages[k].mins, reference.stages[k].mins);
                EXPECT_EQ(streamed.stages[k].maxs, reference.stages[k].maxs);
            }
            if (width != 2) continue;
            // Built from the engine's stereo floats of 16-bit audio: the same
            // levels, and the finest zoom reads those floats, not a copy.
            const SharedFloatAudio floats = to_float_audio(audio, 2);
            const auto framed = MultiResPeaks::from_frames(floats, 22050);
            EXPECT_EQ(framed.total_samples, reference.total_samples);
            // No 16-bit copy is made here, because the float frames already serve the raw zoom.
            EXPECT_TRUE(framed.samples_i16.empty());
            ASSERT_EQ(level_sizes(framed), level_sizes(reference));
            for (size_t k = 0; k < framed.stages.size(); ++k) {
                EXPECT_EQ(framed.stages[k].mins, reference.stages[k].mins);
                EXPECT_EQ(framed.stages[k].maxs, reference.stages[k].maxs);
            }
            const auto raw = framed.level_for(1.0);
            ASSERT_TRUE(raw && raw->is_raw());
            // Comparing addresses, not values, proves that the level points into the shared
            // buffer.
            EXPECT_EQ(raw->frames, floats->samples.data());
            ASSERT_EQ(raw->count, framed.total_samples);
            const std::vector<float> mono = audio.to_float_mono();
            // raw_at counts frames, not floats, and mixes the two channels as it reads, so it must
            // equal the mono mix. The last index checks that the end is still in reach.
            for (int64_t i : {int64_t{0}, int64_t{4097}, raw->count - 1}) EXPECT_EQ(raw->raw_at(i), mono[size_t(i)]) << i;
        }
    }
}

TEST(MultiResPeaks, AZoomReadsTheRawSamplesBelowTheFinestLevel) {
    const auto p = MultiResPeaks::from_samples(random_samples(16384 * 10, 9), 44100);
    struct Case {
        double spp;
        int samples_per_value;
        bool raw;
    };
    // The chosen level is the coarsest whose block is no larger than the zoom: 63.9 samples per
    // pixel still reads blocks of 32, and 5000 reads 4096. Larger blocks would lose detail. Past
    // the last level the coarsest one is used.
    for (const Case &c : std::vector<Case>{{0.5, 1, true},
                                           {31.9, 1, true},
                                           {32, 32, false},
                                           {63.9, 32, false},
                                           {64, 64, false},
                                           {5000, 4096, false},
                                           {100000, 16384, false}}) {
        SCOPED_TRACE(c.spp);
        const auto level = p.level_for(c.spp);
        ASSERT_TRUE(level);
        EXPECT_EQ(level->is_raw(), c.raw);
        EXPECT_EQ(level->samples_per_value, c.samples_per_value);
        // With 163840 samples, the level of 4096 has 40 values.
        EXPECT_EQ(level->count, c.raw ? p.total_samples : p.total_samples / c.samples_per_value);
    }
    // Unlike level_for, nearest returns levels only and never raw samples, so callers get a null
    // pointer when there are none.
    EXPECT_EQ(p.nearest(1.0)->samples_per_peak, 32) << "finer than every level: the finest";
    EXPECT_EQ(p.nearest(20000.0)->samples_per_peak, 16384);

    // Without levels the raw samples serve at every zoom; an empty pyramid has nothing.
    const auto short_stem = MultiResPeaks::from_samples(std::vector<float>(100, 0.1f), 44100);
    EXPECT_TRUE(short_stem.level_for(20000.0)->is_raw());
    EXPECT_EQ(short_stem.nearest(20000.0), nullptr);
    // Constructed from a length and a rate, it knows of 1000 samples but holds none, so each
    // lookup must come back empty.
    const MultiResPeaks empty(1000, 44100);
    EXPECT_FALSE(empty.has_raw());
    EXPECT_FALSE(empty.level_for(1.0));
    EXPECT_FALSE(empty.level_for(20000.0));
}

} // namespace
