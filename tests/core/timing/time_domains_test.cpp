/*
 * Checks the conversions between user, display and engine time that TimeDomains derives from one
 * TimeDomainState. User time gains the pre-roll and passes through the song markers and tempo
 * ratio to become display time; taking out the cut windows then gives engine time. The tests build
 * a state, change single fields, and construct a TimeDomains from it to read the results.
 */
#include "core/timing/time_domains.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

TimeDomainState warp_song(double pad, double ratio, std::vector<SongCut> cuts = {}) {
    TimeDomainState s;
    s.pre_roll_ms = pad;
    s.warp_engine = true;
    s.song_loaded = true;
    s.tempo_ratio = ratio;
    s.cuts = std::move(cuts);
    return s;
}

SongCut cut(qint64 a, qint64 b) {
    SongCut c;
    c.start_ms = a;
    c.end_ms = b;
    return c;
}

// Speed 125 % with a 1 s pre-roll and one cut over user 2000..3000.
TEST(TimeDomains, WorkedExampleAcrossAllFourDomains) {
    const TimeDomains d(warp_song(1000, 0.8, {cut(2000, 3000)}));
    // (1000 + 1000) x 0.8 = 1600. The cut edges take the same path: 3000 x 0.8 = 2400 and 4000 x
    // 0.8 = 3200, so the cut removes 800 ms of display time.
    EXPECT_EQ(d.user_to_display_ms(1000), 1600);
    EXPECT_EQ(d.display_to_user_ms(1600), 1000);
    ASSERT_EQ(d.output_cuts().size(), 1u);
    EXPECT_EQ(d.output_cuts()[0].start_ms, 2400);
    EXPECT_EQ(d.output_cuts()[0].end_ms, 3200);
    EXPECT_EQ(d.display_to_engine_ms(4000), 3200);
    EXPECT_EQ(d.engine_to_display_ms(2400), 3200);
    // Inside the window: onto the seam, and back to the window's end.
    EXPECT_EQ(d.display_to_engine_ms(2800), 2400);
    EXPECT_EQ(d.engine_to_display_ms(d.display_to_engine_ms(2800)), 3200);
    EXPECT_EQ(d.engine_to_display_ms(2399), 2399);
}

TEST(TimeDomains, HalvesRoundToEven) {
    const TimeDomains d(warp_song(0, 1.5));
    // 3 x 1.5 = 4.5 goes down to 4, while 5 x 1.5 = 7.5 goes up to 8.
    const struct { double user; qint64 display; } rows[] = {{3, 4}, {5, 8}, {1, 2}, {2, 3}, {0, 0}};
    for (const auto &r : rows) EXPECT_EQ(d.user_to_display_ms(r.user), r.display) << r.user;
}

TEST(TimeDomains, PlainEngineIsIdentityPlusPadding) {
    TimeDomainState s = warp_song(250.9, 1.25);
    // Without the warp engine the ratio 1.25 and the marker set below have no effect.
    s.warp_engine = false;
    s.song_markers = {{1000.0, 2000.0}};
    const TimeDomains d(s);
    EXPECT_TRUE(d.song_output_map().is_identity());
    // The pre-roll's fraction is dropped, and so is the user time's.
    EXPECT_EQ(d.user_to_display_ms(100.7), 350);
    // Truncation is toward zero: 250 - 100 = 150, where rounding down would give 149.
    EXPECT_EQ(d.user_to_display_ms(-100.7), 150);
    EXPECT_EQ(d.display_to_user_ms(350), 100);
}

TEST(TimeDomains, NoSongMeansIdentity) {
    TimeDomainState s = warp_song(0, 2.0);
    s.song_loaded = false;
    EXPECT_EQ(TimeDomains(s).user_to_display_ms(1000), 1000);
}

TEST(TimeDomains, SongMarkersShiftTimesOutsideThemAndThenScale) {
    TimeDomainState s = warp_song(0, 2.0);
    s.song_markers = {{1000.0, 1100.0}, {2000.0, 2100.0}};
    const TimeDomains d(s);
    EXPECT_FALSE(d.song_output_map().is_identity());
    EXPECT_EQ(d.user_to_display_ms(500), 1200);    // (500 + 100) x 2
    EXPECT_EQ(d.user_to_display_ms(5000), 10200);  // (5000 + 100) x 2
    EXPECT_EQ(d.display_to_user_ms(1200), 500);
}

TEST(TimeDomains, CutsConvertForTrimEvenBeforeThePreviewIsLoaded) {
    TimeDomainState s = warp_song(0, 1.0, {cut(1000, 2000), cut(5000, 5500)});
    const TimeDomains pending(s);
    EXPECT_FALSE(pending.engine_time_mapped());
    // Both windows lie before 6000, so 1000 + 500 ms come off, even though engine time is not yet
    // reported as mapped.
    EXPECT_EQ(pending.display_to_engine_ms(6000), 4500);
    s.cut_preview_loaded = true;
    const TimeDomains loaded(s);
    EXPECT_TRUE(loaded.cuts_active());
    EXPECT_TRUE(loaded.engine_time_mapped());
    EXPECT_EQ(loaded.engine_to_display_ms(4000), 5500);  // second seam -> its window's end
    s.cuts.clear();
    EXPECT_FALSE(TimeDomains(s).cuts_active());
}

} // namespace
} // namespace qv
