/*
 * Checks WarpMap, a piecewise linear, increasing map of time, and the functions that build such
 * maps from markers, ratios and offsets. Knots or markers are sorted and filtered into a map, maps
 * are chained with then(), and the result is probed through map() and inverse(). Maps built from
 * markers have slope 1 outside the outermost kept markers, whereas maps from raw knots carry on
 * with the slope of the end segment. Where two ways of building a map should agree, both are
 * sampled over a range that reaches beyond their knots.
 */
#include "core/timing/warp_map.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

using namespace qv;

namespace {

// Pairs the two coordinate lists of a map so that a failed comparison concerns whole knots.
std::vector<std::pair<double, double>> knots_of(const WarpMap &m) {
    std::vector<std::pair<double, double>> k;
    for (size_t i = 0; i < m.xs().size(); ++i) k.emplace_back(m.xs()[i], m.ys()[i]);
    return k;
}

// Slope of the map over a stretch well inside one segment.
double slope_at(const WarpMap &m, double x) { return (m.map(x + 10.0) - m.map(x)) / 10.0; }

} // namespace

TEST(WarpMap, FromKnotsKeepsEarliestMonotonicKnots) {
    struct Case {
        const char *name;
        std::vector<std::pair<double, double>> in;
        std::vector<std::pair<double, double>> kept;
    };
    // Knots are ordered by x, then y, and one is kept only if both values exceed those of the last
    // kept knot. In the backwards case (8, 9) falls to y = 10, and (9, 12) is then measured
    // against 10, not 9.
    const std::vector<Case> cases = {
        {"empty", {}, {}},
        {"unsorted", {{10, 20}, {0, 0}, {5, 6}}, {{0, 0}, {5, 6}, {10, 20}}},
        {"same x keeps smallest y", {{5, 9}, {0, 0}, {5, 7}}, {{0, 0}, {5, 7}}},
        {"backwards y dropped", {{0, 0}, {5, 10}, {8, 9}, {9, 12}}, {{0, 0}, {5, 10}, {9, 12}}},
        {"flat y dropped", {{0, 3}, {4, 3}}, {{0, 3}}},
        {"non-finite dropped", {{0, 0}, {NAN, 1}, {2, INFINITY}, {3, 3}}, {{0, 0}, {3, 3}}},
    };
    for (const auto &c : cases) EXPECT_EQ(knots_of(WarpMap::from_knots(c.in)), c.kept) << c.name;
}

TEST(WarpMap, EvaluatesInterpolatesAndExtrapolates) {
    // The slopes are 2 and 0.5 and continue outward: -5 gives -10, and 40 gives 25 + 20 x 0.5 =
    // 35.
    const WarpMap m = WarpMap::from_knots({{0, 0}, {10, 20}, {20, 25}});
    const std::vector<std::pair<double, double>> cases = {
        {-5, -10}, {0, 0}, {5, 10}, {10, 20}, {15, 22.5}, {20, 25}, {40, 35}};
    std::vector<double> xs;
    for (auto [x, y] : cases) {
        EXPECT_DOUBLE_EQ(m.map(x), y) << x;
        EXPECT_DOUBLE_EQ(m.inverse(y), x) << y;
        xs.push_back(x);
    }
    const auto ys = m.map_array(xs);
    for (size_t i = 0; i < xs.size(); ++i) EXPECT_EQ(ys[i], m.map(xs[i]));

    // A single knot gives no slope, so the map is a plain shift, here by 50.
    const WarpMap shift = WarpMap::from_knots({{100, 150}});
    EXPECT_DOUBLE_EQ(shift.map(0), 50);
    EXPECT_DOUBLE_EQ(shift.inverse(0), -50);

    const WarpMap id;
    EXPECT_TRUE(id.is_identity());
    EXPECT_EQ(id.map(123.5), 123.5);
    EXPECT_EQ(id.inverse(-7.25), -7.25);
    EXPECT_EQ(id.map_array(xs), xs);
}

TEST(WarpMap, InverseUndoesMapOnRandomMonotoneMaps) {
    std::mt19937 rng(20240611);
    std::uniform_real_distribution<double> step(0.01, 1000.0);
    std::uniform_int_distribution<int> count(1, 12);
    for (int trial = 0; trial < 300; ++trial) {
        std::vector<std::pair<double, double>> knots;
        // Steps are at least 0.01 in both directions, so the knots rise strictly and none may be
        // dropped, which the size check below relies on.
        double x = std::uniform_real_distribution<double>(-5000, 5000)(rng), y = x + step(rng);
        for (int i = count(rng); i > 0; --i) {
            knots.emplace_back(x, y);
            x += step(rng);
            y += step(rng);
        }
        const WarpMap m = WarpMap::from_knots(knots);
        ASSERT_EQ(m.xs().size(), knots.size());
        std::uniform_real_distribution<double> probe(m.xs().front() - 3000, m.xs().back() + 3000);
        for (int i = 0; i < 50; ++i) {
            const double p = probe(rng);
            // The tolerance grows with the size of the probe. Steps from 0.01 to 1000 allow very
            // steep or flat segments, and going through one and back magnifies rounding errors.
            const double tol = 1e-9 * std::max(1.0, std::abs(p)) * 1e3;
            EXPECT_NEAR(m.inverse(m.map(p)), p, tol) << "trial " << trial;
            EXPECT_NEAR(m.map(m.inverse(p)), p, tol) << "trial " << trial;
        }
    }
}

TEST(WarpMap, ThenHasIdentityLawsAndComposes) {
    const WarpMap id;
    EXPECT_TRUE(id.then(id).is_identity());
    const WarpMap a = WarpMap::from_knots({{0, 0}, {100, 300}, {200, 350}});
    const WarpMap b = WarpMap::from_knots({{50, 60}, {400, 1000}});
    EXPECT_EQ(a.then(id), a);
    EXPECT_EQ(id.then(a), a);

    const WarpMap ab = a.then(b);
    for (double x = -500; x <= 800; x += 7.3) EXPECT_NEAR(ab.map(x), b.map(a.map(x)), 1e-9) << x;
    // Each segment of the result has one ratio: it breaks where either map does.
    EXPECT_EQ(ab.breakpoints().size(), 5u);
}

TEST(WarpMap, UniformAndShiftMaps) {
    const std::vector<std::pair<double, double>> ratios = {
        {0.0, 0.25}, {-2.0, 0.25}, {10.0, 4.0}, {0.1, 0.25}, {2.0, 2.0}, {0.5, 0.5}};
    for (auto [r, scale] : ratios) EXPECT_DOUBLE_EQ(uniform_map(r).map(1000.0), 1000.0 * scale) << r;
    // Infinities are not held at the ratio limits like 10.0 above; they give the identity, as do
    // NaN and ratios within rounding of 1.
    for (double r : std::initializer_list<double>{NAN, INFINITY, -INFINITY, 1.0, 1.0000000001})
        EXPECT_TRUE(uniform_map(r).is_identity()) << r;

    EXPECT_TRUE(shift_map(0.0).is_identity());
    EXPECT_TRUE(shift_map(1e-10).is_identity());
    EXPECT_DOUBLE_EQ(shift_map(-250.0).map(1000.0), 750.0);
}

TEST(BuildStemMap, MarkerEdgeCases) {
    struct Case {
        const char *name;
        std::vector<WarpMarker> markers;
        std::vector<std::pair<double, double>> probes;  // ms -> ms
    };
    // In the last case (2000, 1800) falls back behind 2000 and is ignored, so slope 1 takes over
    // from the marker at 1000, and 2000 maps to 3000.
    const std::vector<Case> cases = {
        {"empty is identity", {}, {{-50, -50}, {0, 0}, {12345, 12345}}},
        {"one marker shifts", {{1000, 1500}}, {{0, 500}, {1000, 1500}, {90000, 90500}}},
        {"same source keeps smaller dest",
         {{1000, 2000}, {0, 0}, {1000, 1500}},
         {{500, 750}, {1000, 1500}, {3000, 3500}}},
        {"dest not later is ignored",
         {{0, 0}, {1000, 2000}, {2000, 1800}},
         {{500, 1000}, {1000, 2000}, {2000, 3000}}},
    };
    for (const auto &c : cases) {
        // A rate of 1000 frames per second makes frames and milliseconds the same number.
        const WarpMap m = build_stem_map(c.markers, 1000.0);
        EXPECT_EQ(m.is_identity(), c.markers.empty()) << c.name;
        for (auto [x, y] : c.probes) EXPECT_NEAR(m.map(x), y, 1e-6) << c.name << " at " << x;
    }
}

TEST(BuildStemMap, SlopeIsExactlyOneOutsideKeptMarkers) {
    // The later duplicate (1000 -> 2000) is dropped; the guard must follow the
    // kept marker, otherwise the stem plays slightly fast after 1000 ms.
    const WarpMap ms_map = build_stem_map({{1000, 2000}, {1000, 1500}}, 1000.0);
    // The probes go out to 5,000,000 ms because a slope slightly off 1 shows little near the
    // markers but adds up with distance.
    for (double ms : {1001.0, 5000.0, 3'000'000.0, 5'000'000.0}) {
        EXPECT_EQ(ms_map.map(ms) - ms_map.map(ms - 1), 1.0) << ms;
        EXPECT_EQ(ms_map.map(-ms) - ms_map.map(-ms - 1), 1.0) << -ms;
    }
    EXPECT_EQ(ms_map.map(5000.0), 5500.0);
    for (double rate : {44100.0, 48000.0}) {
        const WarpMap m = build_stem_map({{1000, 2000}, {1000, 1500}}, rate);
        const double s = rate / 1000.0;
        for (double ms : {1001.0, 3'000'000.0, 5'000'000.0}) {
            // Positions such as 1001 x 44.1 are not exact in binary, so this compares a mean slope
            // over one second within a tolerance and not exactly.
            EXPECT_NEAR((m.map((ms + 1000) * s) - m.map(ms * s)) / (1000 * s), 1.0, 1e-12) << ms;
            EXPECT_NEAR((m.map(-ms * s) - m.map((-ms - 1000) * s)) / (1000 * s), 1.0, 1e-12) << ms;
        }
    }
    // The last marker goes backwards and is dropped, so slope 1 must already hold at 1500, between
    // the kept marker and the dropped one.
    const WarpMap back = build_stem_map({{0, 0}, {1000, 2000}, {2000, 1500}}, 1000.0);
    EXPECT_EQ(slope_at(back, 1500.0), 1.0);
    EXPECT_EQ(slope_at(back, 10'000.0), 1.0);
}

TEST(BuildStemMap, HalfSpeedSegmentAt48k) {
    const std::vector<WarpMarker> markers = {{0, 0}, {10'000, 5'000}};
    const WarpMap frames = build_stem_map(markers, 48000.0);
    EXPECT_NEAR(slope_at(frames, -480'000.0), 1.0, 1e-9);
    EXPECT_NEAR(slope_at(frames, 100'000.0), 0.5, 1e-9);
    EXPECT_NEAR(slope_at(frames, 480'000.0 + 1000.0), 1.0, 1e-9);
    // 10 s at 48 kHz is frame 480000, and half of that is 240000.
    EXPECT_DOUBLE_EQ(frames.map(480'000.0), 240'000.0);
    EXPECT_DOUBLE_EQ(local_ratio(build_stem_map(markers, 1000.0), 5000.0), 0.5);
}

TEST(LocalRatio, IsClampedToRatioRange) {
    // The segments have slopes 10 and 0.1, one beyond each limit.
    const WarpMap steep = WarpMap::from_knots({{0, 0}, {10, 100}, {20, 101}});
    EXPECT_EQ(local_ratio(steep, 3.0), MAX_RATIO);
    EXPECT_EQ(local_ratio(steep, 15.0), MIN_RATIO);
}

TEST(ComposeOutputMap, LayersInOrder) {
    EXPECT_TRUE(compose_output_map({}, 1.0, 0.0, {}, 1.0, 44100).is_identity());

    // Ratios only: output = R * p * source + R * offset.
    const double p = 1.5, R = 0.8, offset_ms = 250.0, rate = 48000.0;
    const WarpMap m = compose_output_map({}, p, offset_ms, {}, R, rate);
    // The offset is added after p but before R, so 250 ms, or 12000 frames, ends up scaled by R as
    // well.
    const double O = offset_ms * rate / 1000.0;
    for (double x : {0.0, 1.0, 12345.0, 4.8e6}) EXPECT_NEAR(m.map(x), R * p * x + R * O, 1e-9 * std::max(1.0, x)) << x;

    // Stem markers apply before the ratio and offset; song markers after.
    const std::vector<WarpMarker> stem = {{1000, 1100}};
    const std::vector<WarpMarker> song = {{0, 0}, {2000, 4000}};
    const WarpMap full = compose_output_map(stem, 2.0, 100.0, song, 1.0, 1000.0);
    // The order shows in the numbers: adding the offset before doubling would take 0 to 100, 200,
    // 400 and then 800 in place of 600.
    const WarpMap by_hand = build_stem_map(stem, 1000)
                                .then(uniform_map(2.0))
                                .then(shift_map(100))
                                .then(build_stem_map(song, 1000));
    for (double x = -500; x < 3000; x += 37) EXPECT_NEAR(full.map(x), by_hand.map(x), 1e-6);
    EXPECT_NEAR(full.map(0.0), 2 * (100 * 2 + 100), 1e-9);  // 0 -> 100 -> 200 -> 300 -> 600
}

TEST(SongTimeMap, IsTempoScaleWithoutMarkers) {
    EXPECT_DOUBLE_EQ(song_time_map({}, 0.5).map(8000.0), 4000.0);
    const WarpMap m = song_time_map({{1000, 2000}}, 2.0);
    // Markers act before the tempo scale: 1000 goes to 2000 and then 4000. Scaling first would
    // give 2000 + 1000 = 3000.
    EXPECT_DOUBLE_EQ(m.map(1000.0), 4000.0);
    EXPECT_DOUBLE_EQ(m.map(3000.0), 8000.0);
}

TEST(MergeMarkerLayers, OneSideEmptyReturnsTheOther) {
    // The list is out of order on purpose: with nothing to merge it comes back unchanged and
    // unsorted.
    const std::vector<WarpMarker> some = {{100, 200}, {50, 60}};
    EXPECT_EQ(merge_marker_layers({}, some), some);
    EXPECT_EQ(merge_marker_layers(some, {}), some);
    EXPECT_TRUE(merge_marker_layers({}, {}).empty());
}

TEST(MergeMarkerLayers, MergedListRebuildsTheComposition) {
    // Of the two inner markers at 4000 the one with destination 4100 counts. The outer markers sit
    // on the inner map's output, so in source time their breaks fall at about 416.7 and 2862.1,
    // and the merged list has to reproduce them there.
    const std::vector<WarpMarker> inner = {{0, 0}, {1000, 1200}, {4000, 4100}, {4000, 5000}};
    const std::vector<WarpMarker> outer = {{500, 400}, {3000, 3600}};
    const auto merged = merge_marker_layers(inner, outer);
    const WarpMap rebuilt = build_stem_map(merged, 1000.0);
    const WarpMap layered = build_stem_map(inner, 1000.0).then(build_stem_map(outer, 1000.0));
    for (double x = -20'000; x <= 30'000; x += 113) EXPECT_NEAR(rebuilt.map(x), layered.map(x), 1e-6) << x;
    // Joining two layers must not tilt the ends; far outside the markers both layers only shift.
    EXPECT_EQ(slope_at(rebuilt, 100'000.0), 1.0);
    EXPECT_EQ(slope_at(rebuilt, -100'000.0), 1.0);
}

TEST(GroupMarkersToStem, SubtractsOffsetAndKeepsNegativeTimes) {
    // The offset comes off source and destination alike, so the shift of each marker stays: 500 to
    // 700 becomes -700 to -500. Negative times are not raised to 0, which would alter that shift.
    const auto m = group_markers_to_stem({{500, 700}, {3000, 3100}}, 1200.0);
    const std::vector<WarpMarker> expected = {{-700, -500}, {1800, 1900}};
    EXPECT_EQ(m, expected);
}
