/*
 * Checks how a clock position moves from one song timeline to another, and when two timelines
 * count as equal. Positions go through place_on in both directions, in milliseconds and again in
 * frames, so a case fails if either direction or either unit disagrees.
 */
#include "core/engine/song_timeline.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

// Song markers that play the first song second over two, then on at the
// song's own pace (slope 1 beyond the outermost markers).
const std::vector<WarpMarker> kDoubled{{0.0, 0.0}, {1000.0, 2000.0}};

TEST(SongTimelineTest, PlaceOnLandsAtTheSameSongTimeOnTheOtherTimeline) {
    const SongTimeline none{};  // no map: song time is clock time
    // The last argument is the clock's units per second, so 1000 makes these timelines count in
    // ms.
    const SongTimeline plain = SongTimeline::make(1.0, {}, 1000.0);
    // The tempo ratio multiplies clock time: above 1 the song plays slower, below 1 faster.
    const SongTimeline slow = SongTimeline::make(1.25, {}, 1000.0);
    const SongTimeline doubled = SongTimeline::make(1.0, kDoubled, 1000.0);
    const SongTimeline doubled_fast = SongTimeline::make(0.8, kDoubled, 1000.0);
    struct Case {
        const char *what;
        // References, so the timelines must outlive the table of cases.
        const SongTimeline &from, &to;
        double t, expected;  // ms
    };
    // From doubled to slow, clock 1000 is song time 500, which at 1.25 lands on 625. From doubled
    // to doubled_fast, the markers cancel out and 4000 * 0.8 gives 3200.
    const Case cases[] = {
        {"the same timeline", plain, plain, 1234.5, 1234.5},
        {"no map is the plain timeline", none, slow, 2000.0, 2500.0},
        {"to a slower tempo", plain, slow, 2000.0, 2500.0},
        {"back from it", slow, plain, 2500.0, 2000.0},
        {"inside the markers", plain, doubled, 500.0, 1000.0},
        {"past the markers", plain, doubled, 3000.0, 4000.0},
        {"in the pre-roll, before them", plain, doubled, -100.0, -100.0},
        {"markers to a tempo", doubled, slow, 1000.0, 625.0},
        {"markers and a tempo change together", doubled, doubled_fast, 4000.0, 3200.0},
    };
    for (const Case &c : cases) {
        EXPECT_NEAR(place_on(c.from, c.to, c.t), c.expected, 1e-9) << c.what;
        EXPECT_NEAR(place_on(c.to, c.from, c.expected), c.t, 1e-9) << c.what << ", and back";
        // The engines place in their frames what the window places in ms.
        constexpr double kRate = 44100.0;
        // The tolerance is wider because the same position is 44.1 times larger in frames.
        EXPECT_NEAR(place_on(c.from.at_rate(kRate), c.to.at_rate(kRate), c.t * kRate / 1000.0),
                    c.expected * kRate / 1000.0, 1e-6)
            << c.what << ", in frames";
    }
}

TEST(SongTimelineTest, TimelinesAreTheSameWhenTheirSongTimingIs) {
    const SongTimeline doubled = SongTimeline::make(1.0, kDoubled, 1000.0);
    EXPECT_EQ(doubled, doubled.at_rate(48000.0)) << "the same timing in another unit";
    EXPECT_EQ(doubled, SongTimeline::make(1.0, kDoubled, 1000.0));
    EXPECT_NE(doubled, SongTimeline::make(1.25, kDoubled, 1000.0)) << "another tempo";
    EXPECT_NE(doubled, SongTimeline::make(1.0, {}, 1000.0)) << "other markers";
    EXPECT_EQ(SongTimeline{}, SongTimeline::make(1.0, {}, 1000.0)) << "no markers, no layer";
}

} // namespace
} // namespace qv
