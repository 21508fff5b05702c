/*
 * Checks the small records for edits on the song timeline: cuts, comp regions, warp groups and
 * lighting cues. Cuts and regions share one overlap rule and can be merged into a covering span,
 * with a cut's settings taken from the earlier one. The other checks fix the JSON text of each
 * record, including which defaults are left out, and how loosely typed or null input is read back.
 */
#include "core/model/song_cut.h"
#include "core/model/warp_group.h"
#include "core/model/lighting_cue.h"

#include "print_qt.h"

#include <gtest/gtest.h>

using namespace qv;

namespace {
// Sets only the times; the crossfade stays at its unset default and both stem maps stay empty.
SongCut cut(qint64 s, qint64 e) {
    SongCut c;
    c.start_ms = s;
    c.end_ms = e;
    return c;
}
} // namespace

TEST(SongCut, MergeTakesEarlierCutsSettingsAndFillsMissingStems) {
    SongCut a{1000, 3000, 50, {{"a", 20}}, {}};
    SongCut b{2000, 5000, 80, {{"a", 99}, {"b", 40}}, {{"b", 7}}};
    // Both call directions must agree because the starts differ: a begins first, so its crossfade
    // of 50 and its 20 for stem "a" win, and b only supplies the missing "b".
    for (const SongCut &m : {a.merge(b), b.merge(a)}) {
        EXPECT_EQ(m.start_ms, 1000);
        EXPECT_EQ(m.end_ms, 5000);
        EXPECT_EQ(m.crossfade_ms, 50);
        EXPECT_EQ(m.track_crossfades, (OrderedMap<QString, qint64>{{"a", 20}, {"b", 40}}));
        EXPECT_EQ(m.track_offsets, (OrderedMap<QString, qint64>{{"b", 7}}));
    }
    // Same start: the receiver's settings win.
    SongCut c{1000, 2000, 10, {}, {}};
    EXPECT_EQ(c.merge(a).crossfade_ms, 10);
    EXPECT_EQ(a.merge(c).crossfade_ms, 50);
}

TEST(SongCut, OverlapRule) {
    struct Case { qint64 s1, e1, s2, e2; bool overlap; };
    // The end is exclusive. Spans that touch at 1000 do not overlap, while an end of 1001 shares
    // one millisecond and does.
    const Case cases[] = {{0, 1000, 1000, 2000, false}, {0, 1001, 1000, 2000, true},
                          {0, 5000, 1000, 2000, true},  {3000, 4000, 1000, 2000, false},
                          {1500, 1600, 1000, 2000, true}};
    for (const auto &c : cases) {
        EXPECT_EQ(cut(c.s1, c.e1).overlaps(cut(c.s2, c.e2)), c.overlap) << c.s1;
        EXPECT_EQ(cut(c.s2, c.e2).overlaps(cut(c.s1, c.e1)), c.overlap) << c.s1;
        EXPECT_EQ((CompRegion{c.s1, c.e1}).overlaps(CompRegion{c.s2, c.e2}), c.overlap) << c.s1;
    }
    EXPECT_EQ(cut(1000, 3500).duration_ms(), 2500);
    EXPECT_EQ((CompRegion{0, 10}).merge(CompRegion{5, 30}), (CompRegion{0, 30}));
}

TEST(SongCut, DictFormOmitsDefaultsAndReadsLeniently) {
    EXPECT_EQ(dump_json(cut(100, 200).to_dict(), -1), R"({"start_ms":100,"end_ms":200})");
    // A crossfade of 0 is a real setting and is written; the unset value is -1, which is left out.
    const SongCut full{100, 200, 0, {{"t1", -1}}, {{"t2", -30}}};
    EXPECT_EQ(dump_json(full.to_dict(), -1),
              R"({"start_ms":100,"end_ms":200,"crossfade_ms":0,"track_crossfades":{"t1":-1},"track_offsets":{"t2":-30}})");
    EXPECT_EQ(SongCut::from_dict(full.to_dict()), full);
    const auto lenient = SongCut::from_dict(ojson::parse(
        R"({"start_ms": 100.7, "end_ms": "250", "track_crossfades": null, "track_offsets": {"x": 5.9}})"));
    // Fractions are cut off, "250" is read as a number, a null map becomes empty, and the absent
    // crossfade reads as -1.
    EXPECT_EQ(lenient, (SongCut{100, 250, -1, {}, {{"x", 5}}}));
    EXPECT_EQ(CompRegion::from_dict(ojson::object()), (CompRegion{0, 0}));
}

TEST(WarpGroup, DictFormAndNulls) {
    WarpGroup g{{"t1", "t2"}, {{0.0, 10.0}, {1000.0, 1005.5}}, "t1", "Warp to click"};
    EXPECT_EQ(dump_json(g.to_dict(), -1),
              R"({"member_track_ids":["t1","t2"],"markers":[{"source_ms":0.0,"dest_ms":10.0},)"
              R"({"source_ms":1000.0,"dest_ms":1005.5}],"reference_track_id":"t1","label":"Warp to click"})");
    EXPECT_EQ(WarpGroup::from_dict(g.to_dict()), g);
    const auto n = WarpGroup::from_dict(ojson::parse(
        R"({"member_track_ids": null, "markers": null, "reference_track_id": null, "label": 7})"));
    EXPECT_TRUE(n.member_track_ids.isEmpty());
    EXPECT_TRUE(n.markers.empty());
    // A label that is not a string is turned into text instead of being rejected.
    EXPECT_EQ(n.label, "7");
}

TEST(LightingCue, MapFormAndFunctionLookup) {
    LightingCue cue{1000, 4000, 7, "Wash", 0, 250, std::nullopt, false, 0};
    // An absent video is written as null, whereas the crossfade object is left out until it is
    // switched on below.
    EXPECT_EQ(dump_json(cue.to_dict(), -1),
              R"({"startTime":1000,"duration":4000,"functionId":7,"functionName":"Wash",)"
              R"("fadeIn":0,"fadeOut":250,"videoFile":null})");
    cue.crossfade_with_previous = true;
    cue.crossfade_duration_ms = 300;
    cue.video_file = "a.mp4";
    EXPECT_EQ(dump_json(cue.to_dict()["crossfade"], -1), R"({"enabled":true,"duration":300})");

    TemplateWorkspaceInfo info;
    EXPECT_EQ(info.channel_count, 512);
    info.available_functions.set(9, "Strobe");
    info.available_functions.set(3, "Wash");
    info.available_functions.set(1, "Wash");
    // Two functions share this name. The lookup returns 3, which was added before 1, so the lowest
    // id does not win. The match is case-sensitive.
    EXPECT_EQ(info.get_function_by_name("Wash"), 3);
    EXPECT_FALSE(info.get_function_by_name("wash"));
}
