/*
 * Runs render_warp on synthetic signals and checks the length, content and continuity of the audio
 * it returns. The input is either a ramp, whose sample values are their own frame numbers, or sine
 * tones made by the probe helpers. A WarpMap says where source frames land, and the expected
 * lengths follow from it after rounding to whole frames and limiting the ratio.
 */
#include "core/timing/warp_map.h"
#include "core/util/rounding.h"
#include "audio_probe.h"

#include <gtest/gtest.h>

#include <numeric>

using namespace qv;
using namespace qv::test;

namespace {

std::vector<float> ramp(int frames) {
    std::vector<float> v(static_cast<size_t>(frames));
    std::iota(v.begin(), v.end(), 0.0f);
    return v;
}

} // namespace

TEST(RenderWarp, IdentityAndEmptyGiveCopies) {
    const auto in = sine(440, 3000, 44100);
    EXPECT_EQ(render_warp(in, 1, WarpMap()), in);
    EXPECT_EQ(render_warp(in, 1, build_stem_map({}, 44100)), in);
    EXPECT_TRUE(render_warp({}, 2, uniform_map(2.0)).empty());
}

TEST(RenderWarp, SplitsAtKnotsRoundedHalfToEven) {
    // The first segment maps at ratio 1 onto whole frames, so it comes out
    // verbatim; the rest is stretched and starts with its own first frame.
    struct Case {
        double knot;
        double knot_dest;
        int split;
    };
    // A knot at 2.5 splits at frame 2, so the other 8 frames fill 17 - 2 = 15; a knot at 3.5
    // splits at 4, and 6 frames fill 13.
    for (const Case c : {Case{2.5, 2.0, 2}, Case{3.5, 4.0, 4}}) {
        const WarpMap m = WarpMap::from_knots({{0, 0}, {c.knot, c.knot_dest}, {10, 17}});
        const auto in = ramp(10);
        const auto out = render_warp(in, 1, m);
        ASSERT_EQ(out.size(), 17u) << c.knot;
        for (int i = 0; i <= c.split; ++i) EXPECT_EQ(out[i], in[i]) << c.knot << " frame " << i;
        EXPECT_EQ(out.back(), in.back());
    }
}

TEST(RenderWarp, SegmentRatioIsClamped) {
    const auto in = sine(440, 1000, 44100);
    const WarpMap m = WarpMap::from_knots({{0, 0}, {1000, 10'000}});
    const auto out = render_warp(in, 1, m);
    // The map asks for ratio 10, which is held at 4, so 1000 frames give 4000 and not 10000.
    EXPECT_EQ(out.size(), 4000u);
    EXPECT_LT(out.size(), m.map(1000) - m.map(0));
}

TEST(RenderWarp, ManyMarkersLeaveNoGapsOrClicks) {
    const int rate = 44100;
    const int64_t n = 5 * rate;
    const auto left = sine(220, n, rate);
    const auto right = sine(220, n, rate, 1.0);
    const auto in = interleave(left, right);
    std::vector<WarpMarker> markers;
    double dest = 0.0;
    for (int i = 0; i < 20; ++i) {
        markers.push_back({i * 250.0, dest});
        // Steps alternate between 175 and 400 ms, so squeezed and stretched segments meet at the
        // markers.
        dest += 250.0 * (i % 2 ? 1.6 : 0.7);
    }
    const WarpMap m = build_stem_map(markers, rate);
    const auto out = render_warp(in, 2, m, rate);
    const double expected = m.map(double(n)) - m.map(0.0);
    // The markers make 20 segments, counting the tail, and the tolerance leaves about one frame of
    // rounding for each.
    EXPECT_NEAR(double(out.size() / 2), expected, 21.0);

    const auto l = channel(out, 2, 0);
    const double level = rms(left.data(), left.size());
    // A 220 Hz tone at 0.5 moves at most ~0.016 per frame: a jump or a
    // silent stretch at a segment boundary would show.
    float worst_step = 0.0f;
    for (size_t i = 1; i < l.size(); ++i) worst_step = std::max(worst_step, std::abs(l[i] - l[i - 1]));
    EXPECT_LT(worst_step, 0.05f);
    for (size_t at = 0; at + 512 <= l.size(); at += 512)
        EXPECT_GT(rms(l.data() + at, 512), 0.6 * level) << at;
}
