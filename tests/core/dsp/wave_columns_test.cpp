// Binning the pyramid into pixel columns through a stem's display map.
#include "core/dsp/wave_columns.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

using namespace qv;

namespace {

std::vector<float> noise(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (float &s : v) s = d(rng);
    return v;
}

float q16(float v) { return static_cast<float>(static_cast<int16_t>(v * 32767.0f)) * MultiResPeaks::sample_scale; }

TEST(WaveColumns, WithoutAMapEachColumnHoldsItsOwnSamples) {
    // At a level's own zoom (and at 1 sample per pixel from the raw copy),
    // column c spans samples c x spp … (c + 1) x spp exactly.
    const std::vector<float> s = noise(44100, 1);
    const auto peaks = MultiResPeaks::from_samples(s, 44100);
    for (double spp : {1.0, 32.0, 256.0}) {
        SCOPED_TRACE(spp);
        const double start = 5120;  // a whole number of blocks of every level used
        const int width = 100;
        const WaveColumns c = compute_wave_columns(&peaks, nullptr, start, start + width * spp, spp, width);
        ASSERT_EQ(c.width(), width);
        for (int x = 0; x < width; ++x) {
            const auto first = s.begin() + static_cast<ptrdiff_t>(start + x * spp);
            const auto [lo, hi] = std::minmax_element(first, first + static_cast<ptrdiff_t>(spp));
            ASSERT_TRUE(c.valid[x]) << x;
            EXPECT_EQ(c.mins[x], spp == 1.0 ? q16(*lo) : *lo) << x;
            EXPECT_EQ(c.maxs[x], spp == 1.0 ? q16(*hi) : *hi) << x;
        }
    }
}

TEST(WaveColumns, AStretchedStemAtDeepZoomIsInterpolatedAndItsLeadInStaysEmpty) {
    // A ramp stretched four times from display sample 40 on, one display
    // sample per column: only every fourth column receives a sample.
    std::vector<float> ramp(1000);
    for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i) / 1000.0f;
    const auto peaks = MultiResPeaks::from_samples(ramp, 44100);
    const WarpMap map = uniform_map(4.0).then(shift_map(40.0));
    const WaveColumns c = compute_wave_columns(&peaks, &map, 0, 200, 1.0, 200);

    // Sample i stands at display 40 + 4 (i + 0.5): column 42 + 4i, the last
    // one inside the window at 198.
    for (int x = 0; x < 42; ++x) EXPECT_FALSE(c.valid[x]) << "lead-in column " << x;
    int direct = 0, filled = 0;
    for (int x = 42; x <= 198; ++x) {
        ASSERT_TRUE(c.valid[x]) << x;
        const double i = (x - 42) / 4.0;  // fractional source sample
        EXPECT_NEAR(c.mins[x], q16(static_cast<float>(std::floor(i) / 1000.0)) +
                                   (i - std::floor(i)) * 0.001, 1e-4) << x;
        EXPECT_EQ(c.mins[x], c.maxs[x]);
        ((x - 42) % 4 == 0 ? direct : filled)++;
    }
    EXPECT_EQ(filled, 3 * direct - 3) << "three of every four columns are filled in";
}

TEST(WaveColumns, WarpedMapsGiveWhatMappingEachValueGives) {
    // Several anchors: the walk through the map must land every value where
    // the map puts it.
    const std::vector<float> s = noise(200000, 2);
    const auto peaks = MultiResPeaks::from_samples(s, 44100);
    const WarpMap map = build_stem_map({{500, 700}, {1500, 1600}, {2500, 3100}, {4000, 4100}}, 44100)
                            .then(shift_map(1234.0));
    for (double spp : {1.0, 20.0, 100.0, 900.0}) {
        SCOPED_TRACE(spp);
        const double start = 30000, end = 30000 + 400 * spp;
        const WaveColumns c = compute_wave_columns(&peaks, &map, start, end, spp, 400);
        // Reference: the same values placed one by one through WarpMap::map.
        const auto level = peaks.level_for((std::min(map.inverse(end), 200000.0) - map.inverse(start)) / 400.0);
        std::vector<float> lo(400, INFINITY), hi(400, -INFINITY);
        for (int64_t i = 0; i < level->count; ++i) {
            const double col = std::floor((map.map((i + 0.5) * level->samples_per_value) - start) / spp);
            if (col < 0 || col >= 400) continue;
            const float a = level->is_raw() ? level->raw[i] * level->raw_scale : level->mins[i];
            const float b = level->is_raw() ? level->raw[i] * level->raw_scale : level->maxs[i];
            lo[size_t(col)] = std::min(lo[size_t(col)], a);
            hi[size_t(col)] = std::max(hi[size_t(col)], b);
        }
        for (int x = 0; x < 400; ++x) {
            if (!(lo[x] <= hi[x])) continue;  // filled in by interpolation
            EXPECT_EQ(c.mins[x], lo[x]) << x;
            EXPECT_EQ(c.maxs[x], hi[x]) << x;
        }
    }
}

TEST(WaveColumns, NothingToDrawGivesAllColumnsInvalid) {
    const auto peaks = MultiResPeaks::from_samples(noise(10000, 3), 44100);
    const MultiResPeaks empty(10000, 44100);
    const WarpMap later = shift_map(50000.0);
    struct Case {
        const char *what;
        const MultiResPeaks *p;
        const WarpMap *map;
        double start, end, spp;
        int width;
    };
    for (const Case &c : std::vector<Case>{{"inverted window", &peaks, nullptr, 500, 100, 1, 50},
                                           {"empty window", &peaks, nullptr, 100, 100, 1, 50},
                                           {"stem after the window", &peaks, &later, 0, 40000, 800, 50},
                                           {"window after the stem", &peaks, nullptr, 20000, 30000, 200, 50},
                                           {"no data", &empty, nullptr, 0, 5000, 100, 50},
                                           {"no pyramid", nullptr, nullptr, 0, 5000, 100, 50},
                                           {"zero zoom", &peaks, nullptr, 0, 5000, 0, 50}}) {
        const WaveColumns cols = compute_wave_columns(c.p, c.map, c.start, c.end, c.spp, c.width);
        EXPECT_EQ(cols.width(), 50) << c.what;
        EXPECT_EQ(std::count(cols.valid.begin(), cols.valid.end(), 1), 0) << c.what;
    }
    EXPECT_EQ(compute_wave_columns(&peaks, nullptr, 0, 100, 1, 0).width(), 0);
    EXPECT_EQ(compute_wave_columns(&peaks, nullptr, 0, 100, 1, -5).width(), 0);
}

} // namespace
