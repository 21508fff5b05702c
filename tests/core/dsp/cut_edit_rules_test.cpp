#include "core/dsp/cut_edit_rules.h"

#include <gtest/gtest.h>

using namespace qv;

namespace {

SongCut song_cut(qint64 a, qint64 b) {
    SongCut c;
    c.start_ms = a;
    c.end_ms = b;
    return c;
}

} // namespace

TEST(CutEditRules, DraggedEdgesSnapToClicksAndOneClickMakesNoCut) {
    const std::vector<qint64> clicks = {0, 500, 1000, 1500};
    using Edges = std::optional<std::pair<qint64, qint64>>;
    struct Case { qint64 a; qint64 b; std::vector<qint64> transients; Edges expected; };
    const Case cases[] = {
        {480, 1020, clicks, Edges({500, 1000})},
        {1020, 480, clicks, Edges({500, 1000})},  // dragged right to left
        {480, 520, clicks, std::nullopt},         // both edges on one click
        {750, 1250, clicks, Edges({500, 1000})},  // ties go to the earlier click
        {480, 1020, {}, Edges({480, 1020})},      // no click: exactly as dragged
        {480, 480, {}, std::nullopt},
    };
    for (const Case &c : cases) EXPECT_EQ(snap_cut_edges(c.a, c.b, c.transients), c.expected) << c.a << "-" << c.b;
}

TEST(CutEditRules, TypedTrimStaysInsideTheSong) {
    struct Case { double start; double end; TypedTrim expected; };
    const double d = 100.0;
    const Case cases[] = {
        {5.0, 90.0, {5.0, 90.0}},
        {5.0, 99.9995, {5.0, 0.0}},  // within 1 ms of the end: no end trim
        {5.0, 99.999, {5.0, 0.0}},   // exactly 1 ms before the end
        {5.0, 99.998, {5.0, 99.998}},
        {5.0, 120.0, {5.0, 0.0}},  // beyond the end
        {5.0, -1.0, {5.0, 0.0}},
        {95.0, 90.0, {89.95, 90.0}},  // a start past the end less 50 ms
        {99.99, 0.0, {99.95, 0.0}},
        {-3.0, 0.0, {0.0, 0.0}},
    };
    for (const Case &c : cases) {
        const TypedTrim t = clamp_typed_trim(c.start, c.end, d);
        EXPECT_NEAR(t.start_s, c.expected.start_s, 1e-9) << c.start << " " << c.end;
        EXPECT_NEAR(t.end_s, c.expected.end_s, 1e-9) << c.start << " " << c.end;
    }
}

TEST(CutEditRules, TypedFadesAreCappedAtTenSecondsAndTheKeptLength) {
    struct Case { double in; double out; double start; double end; double in_x; double out_x; };
    const Case cases[] = {
        {3.0, 4.0, 0.0, 0.0, 3.0, 4.0},     {12.0, 15.0, 0.0, 0.0, 10.0, 10.0},
        {8.0, 8.0, 20.0, 26.0, 6.0, 6.0},   {-1.0, 2.0, 0.0, 0.0, 0.0, 2.0},
        {5.0, 5.0, 99.0, 0.0, 1.0, 1.0},    // to the song's end at 100 s
        {9.0, 9.0, 95.0, 104.0, 5.0, 5.0},  // an end trim past the song's end plays only to the end
    };
    for (const Case &c : cases) {
        const auto [in, out] = clamp_typed_fades(c.in, c.out, c.start, c.end, 100.0);
        EXPECT_DOUBLE_EQ(in, c.in_x) << c.in << "/" << c.out << " " << c.start << "-" << c.end;
        EXPECT_DOUBLE_EQ(out, c.out_x) << c.in << "/" << c.out << " " << c.start << "-" << c.end;
    }
}

TEST(CutEditRules, GuideClipsSitOnTheCutTimelineOrAreParked) {
    const std::vector<SongCut> windows = {song_cut(2000, 5000)};
    const WarpMap identity;
    struct Case { qint64 base; qint64 expected; };
    const Case cases[] = {
        {1000, 1000},            // before the cut
        {2000, -(800 + 60000)},  // starts inside: silent
        {4999, -(800 + 60000)},
        {5000, 2000},  // at the window's end: plays at the seam
        {7000, 4000},
    };
    for (const Case &c : cases)
        EXPECT_EQ(cut_timeline_clip_offset(c.base, 800, identity, windows), c.expected) << c.base;
}

TEST(CutEditRules, MenuTitleAndBakePool) {
    EXPECT_EQ(cut_menu_title(song_cut(12340, 20000)), QStringLiteral("Cut 12.34s \u2013 20.00s (7.66s removed)"));
    struct Case { int cpu; int jobs; int threads; };
    for (const Case c : {Case{8, 16, 4}, Case{8, 3, 3}, Case{0, 16, 2}, Case{1, 16, 1}, Case{8, 0, 1}, Case{-1, 0, 1}})
        EXPECT_EQ(cut_bake_threads(c.cpu, c.jobs), c.threads) << c.cpu << " " << c.jobs;
}
