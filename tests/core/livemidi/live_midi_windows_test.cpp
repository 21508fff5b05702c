#include "core/livemidi/live_midi_windows.h"

#include <gtest/gtest.h>

using namespace qv;

namespace {

SongCut cut(qint64 a, qint64 b) {
    SongCut c;
    c.start_ms = a;
    c.end_ms = b;
    return c;
}

} // namespace

TEST(LiveMidiWindows, ATickSplitsAroundTheCutsItJumps) {
    using W = LiveMidiWindow;
    const std::vector<SongCut> cuts = {cut(1000, 3000), cut(3100, 3200)};
    struct Case { qint64 prev; qint64 cur; bool start; std::vector<W> expected; };
    const Case cases[] = {
        {0, 30, false, {{0, 30, false}}},
        {0, 30, true, {{0, 30, true}}},
        // 10 ms before the cut, 20 ms after it: (990, 1000] and [3000, 3020].
        {990, 3020, false, {{990, 1000, false}, {3000, 3020, true}}},
        // Both cuts in one tick.
        {990, 3210, false, {{990, 1000, false}, {3000, 3100, true}, {3200, 3210, true}}},
        // Exactly at the seam.
        {970, 3000, false, {{970, 1000, false}, {3000, 3000, true}}},
        // Played time over 500 ms or backwards: nothing.
        {400, 3020, false, {}},
        {3020, 990, false, {}},
        // Inside a cut without jumping it (the preview is not loaded): plain.
        {1500, 1530, false, {{1500, 1530, false}}},
    };
    for (const Case &c : cases)
        EXPECT_EQ(live_midi_windows(c.prev, c.cur, cuts, c.start, 500), c.expected) << c.prev << " → " << c.cur;
}

TEST(LiveMidiWindows, TheRigChannelIsClampedFromTheSetting) {
    struct Case { std::optional<QString> text; int channel; };
    const Case cases[] = {{QStringLiteral("10"), 9}, {QStringLiteral("0"), 0}, {QStringLiteral("99"), 15},
                          {QStringLiteral(" 7 "), 6}, {QStringLiteral("abc"), 6}, {QString(), 6},
                          {std::nullopt, 6},         {QStringLiteral("1"), 0},  {QStringLiteral("-3"), 0}};
    for (const Case &c : cases) EXPECT_EQ(live_midi_channel(c.text), c.channel) << c.text.value_or("none").toStdString();
}
