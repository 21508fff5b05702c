/*
 * Checks a table that converts between raw lyric time and display time in both directions.
 * Building it samples a song layer over the length of the song; each raw time gets an offset added
 * before the layer sees it. Lookups then work on the sampled points, hold the end values outside
 * them, and depend on display times that never fall. When the layer cannot be used, a straight
 * line takes its place.
 */
#include "core/lyrics/lyric_time_table.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace qv;

TEST(LyricTimeTable, IdentityUntilBuiltThenMapsThroughTheSongLayer) {
    const LyricTimeTable empty;
    EXPECT_EQ(empty.raw_to_disp(1234.5), 1234.5);
    EXPECT_EQ(empty.disp_to_raw(-7.0), -7.0);
    EXPECT_EQ(empty.last_disp(), 1.0);

    // A song layer that plays everything 2x slower after a 500 ms pre-roll.
    const auto layer = [](double user) -> std::optional<double> { return 500.0 + 2.0 * user; };
    // The arguments are the song length, the offset added to raw times, the pre-roll and the
    // layer. Raw 0 becomes user 250, and 500 + 2 * 250 = 1000 is the first display time.
    const LyricTimeTable t = LyricTimeTable::build(10000.0, 250.0, 500.0, layer);
    ASSERT_EQ(int(t.raw().size()), LyricTimeTable::POINTS);
    EXPECT_EQ(t.raw().front(), 0.0);
    EXPECT_EQ(t.raw().back(), 10000.0);
    EXPECT_EQ(t.last_raw(), 10000.0);
    EXPECT_DOUBLE_EQ(t.raw_to_disp(0.0), 1000.0);
    EXPECT_NEAR(t.raw_to_disp(4321.0), 500.0 + 2.0 * 4571.0, 1e-6);
    EXPECT_NEAR(t.disp_to_raw(t.raw_to_disp(4321.0)), 4321.0, 1e-6);
    // No extrapolation: the ends are held.
    EXPECT_DOUBLE_EQ(t.raw_to_disp(20000.0), t.last_disp());
    EXPECT_DOUBLE_EQ(t.disp_to_raw(0.0), 0.0);
    EXPECT_DOUBLE_EQ(t.disp_to_raw(1e9), 10000.0);
}

TEST(LyricTimeTable, FallsBackToAStraightLineWhenTheConversionFailsAnywhere) {
    struct Case {
        const char *name;
        LyricTimeTable::UserToDisplay layer;
    };
    // One bad point spoils the whole table: raw 3000 becomes user 3120, where the second layer
    // still works and would give 9360, yet the line is used and gives 3000 + 120 + 400 = 3520.
    const Case cases[] = {
        {"absent", {}},
        {"fails at one point", [](double u) -> std::optional<double> {
             if (u > 5000) return std::nullopt;
             return u * 3;
         }},
        {"not a number", [](double u) -> std::optional<double> { return u > 100 ? NAN : u; }},
    };
    for (const Case &c : cases) {
        const LyricTimeTable t = LyricTimeTable::build(8000.0, 120.0, 400.0, c.layer);
        EXPECT_DOUBLE_EQ(t.raw_to_disp(0.0), 520.0) << c.name;
        EXPECT_DOUBLE_EQ(t.raw_to_disp(3000.0), 3520.0) << c.name;
        EXPECT_DOUBLE_EQ(t.last_disp(), 8520.0) << c.name;
    }
}

TEST(LyricTimeTable, ShortSongsSpanAtLeastOneSecond) {
    const LyricTimeTable t = LyricTimeTable::build(0.0, 0.0, 0.0, {});
    EXPECT_EQ(t.last_raw(), 1000.0);
}

TEST(LyricTimeTable, BackwardStretchesAreHeldFlatAndStillConvertMonotonically) {
    // The layer runs backwards between user 2000 and 4000 ms.
    const auto layer = [](double u) -> std::optional<double> {
        if (u < 2000) return u;
        if (u < 4000) return 2000 - (u - 2000) * 0.5;
        return u - 2000;
    };
    const LyricTimeTable t = LyricTimeTable::build(10000.0, 0.0, 0.0, layer);
    // At user 3000 the layer gives 1500, less than it gave before, so the table has to hold the
    // earlier value.
    for (size_t i = 1; i < t.disp().size(); ++i) ASSERT_GE(t.disp()[i], t.disp()[i - 1]) << i;
    double last = -1;
    // Steps of 37 do not line up with the table's points, so values between points are tested as
    // well.
    for (double raw = 0; raw <= 10000; raw += 37) {
        const double d = t.raw_to_disp(raw);
        EXPECT_GE(d, last) << raw;
        last = d;
    }
    // A display time on the flat stretch converts back to its last raw time,
    // where the layer catches up again (at user 4000 the layer gives 2000).
    const double flat_end = t.disp_to_raw(2000.0);
    EXPECT_GT(flat_end, 3900.0);
    // The jump at 4000 falls between two sampled points, so the result may lie up to one step,
    // about 19.6 ms, beyond it.
    EXPECT_LE(flat_end, 4000.0 + 10000.0 / 511);
    EXPECT_NEAR(t.raw_to_disp(flat_end), 2000.0, 1e-9);
}
