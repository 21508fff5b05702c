// Lane records and lane operations on the canvas state, without a widget.
#include "canvas_fixture.h"
#include "gui/timeline/lane_model.h"
#include "gui/timeline/lane_ops.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

using Regions = std::vector<CompRegionData>;

TEST(TrackDataComp, NewRegionAbsorbsOnlyTheRegionsItOverlaps) {
    struct Case {
        const char *name;
        Regions existing;
        CompRegionData added;
        Regions expected;
    };
    // Regions merge only on a real overlap: 100 to 200 and 200 to 300 share an end and stay apart.
    // A merge takes the smallest start and the largest end, so 15 to 55 over the three regions
    // becomes 10 to 60.
    const Case cases[] = {
        {"touching regions stay two", {{200, 300}}, {100, 200}, {{100, 200}, {200, 300}}},
        {"overlap widens to the union", {{200, 300}}, {100, 250}, {{100, 300}}},
        {"one region over three absorbs all", {{10, 20}, {30, 40}, {50, 60}}, {15, 55}, {{10, 60}}},
        {"disjoint regions stay sorted", {{500, 600}}, {100, 200}, {{100, 200}, {500, 600}}},
        {"inside an existing region", {{100, 400}}, {200, 300}, {{100, 400}}},
    };
    for (const Case &c : cases) {
        TrackData t("id", "Lane", 1000, 44100);
        t.comp_regions = c.existing;
        const int64_t version = t._render_version;
        t.add_comp_region(c.added.start_sample, c.added.end_sample);
        EXPECT_EQ(t.comp_regions, c.expected) << c.name;
        // The version rises by exactly one per call, however many regions are absorbed, and even
        // when the list ends up unchanged as in the last case.
        EXPECT_EQ(t._render_version, version + 1) << c.name;
    }
}

TEST(TrackDataComp, RemovalAndLookupIncludeBothEnds) {
    TrackData t("id", "Lane", 1000, 44100);
    t.comp_regions = {{100, 200}, {300, 400}};
    EXPECT_TRUE(t.is_in_comp_region(100));
    EXPECT_TRUE(t.is_in_comp_region(200));
    EXPECT_FALSE(t.is_in_comp_region(250));
    t.remove_comp_region_at(200);  // exactly the end
    EXPECT_EQ(t.comp_regions, (Regions{{300, 400}}));
    // A position outside every region removes nothing.
    t.remove_comp_region_at(250);
    EXPECT_EQ(t.comp_regions, (Regions{{300, 400}}));
    EXPECT_EQ(t.get_subtrack_name(), QStringLiteral("Lane_bt"));
}

TEST(TrackDataComp, RegionsInMsAreTruncatedBothWays) {
    CanvasState s;
    TrackData &t = lanes::append_track(s, "a", "A", test::frames_of_silence(441000), AddTrackOptions{
        .comp_enabled = true, .comp_regions = {{1001, 2000}}});
    ASSERT_EQ(t.comp_regions.size(), 1u);
    // 1001 ms is 44144.1 samples, cut to 44144. Going back gives 1000.998 ms, cut to 1000, so a
    // round trip can lose a millisecond. 2000 ms is exactly 88200 samples and survives.
    EXPECT_EQ(t.comp_regions[0].start_sample, 44144);
    EXPECT_EQ(t.comp_regions[0].end_sample, 88200);
    const auto reported = comp_regions_to_ms(t);
    EXPECT_EQ(reported, (std::vector<std::pair<qint64, qint64>>{{1000, 2000}}));
}

TEST(TrackDataLength, EffectiveDurationFollowsAnchorsThenRatio) {
    TrackData t("id", "Lane", 44100, 44100);
    // Without anchors the ratio alone counts: one second of audio, 44100 samples, becomes 88200.
    t.stretch_ratio = 2.0;
    EXPECT_EQ(t.effective_duration_samples(), 88200);
    // The last anchor pins source 1000 ms at 1500 ms: 1.5 s of content, doubled.
    t.warp_markers = {{0.0, 0.0}, {1000.0, 1500.0}};
    // The anchors were assigned directly, so the map made from them has to be rebuilt before the
    // length is read. The result is 66150 samples for 1.5 s, times 2.
    lanes::rebuild_track_warp_map(t);
    EXPECT_EQ(t.effective_duration_samples(), 132300);
}

TEST(LoadingLabel, StageOrDefaultWithWholePercent) {
    struct Case {
        QString stage;
        double progress;
        QString expected;
    };
    // Progress is limited to the range 0 to 1 and the stage text is trimmed. 0.125 and 0.375 are
    // exact in binary, so 12.5 and 37.5 are true ties and go to 12 and 38.
    const Case cases[] = {
        {"", 0.125, QStringLiteral("Separating…  12%")},  // a half goes to the even neighbour
        {"", 1.7, QStringLiteral("Separating…  100%")},
        {"", -0.3, QStringLiteral("Separating…  0%")},
        {"  Splitting stems ", 0.5, QStringLiteral("Splitting stems  50%")},
        {"", 0.375, QStringLiteral("Separating…  38%")},
    };
    for (const Case &c : cases) EXPECT_EQ(loading_label(c.stage, c.progress), c.expected) << c.expected.toStdString();
}

TEST(LaneOps, TimelineLengthRules) {
    // Each pair is a length and a start, so the second lane ends at 2000 + 500 = 2500 and sets the
    // total.
    test::StateWithLanes f({{1000, 0}, {500, 2000}});
    CanvasState &s = f.state;
    EXPECT_EQ(s._total_samples, 2500);

    // A placeholder of length 0 is one sample long and leaves the total alone.
    TrackData &placeholder = lanes::append_loading_track(s, "p", "P", 0, std::nullopt, "Other");
    EXPECT_EQ(placeholder.duration_samples, 1);
    EXPECT_TRUE(placeholder.loading);
    EXPECT_EQ(s._total_samples, 2500);

    // Anchors count in the full rule only.
    lanes::set_track_warp_markers(s, "lane0", {{0.0, 0.0}, {10.0, 200.0}});
    EXPECT_GT(s._total_samples, 2500);
    lanes::remove_track(s, "p");
    EXPECT_EQ(s._total_samples, 2500);  // the removal rule leaves anchors out

    lanes::remove_track(s, "lane0");
    lanes::remove_track(s, "lane1");
    EXPECT_TRUE(s._tracks.empty());
    EXPECT_EQ(s._total_samples, 2500) << "removing the last lane keeps the length";
    // No lane has this id, yet the call still recomputes the total, and that is what the next line
    // relies on.
    lanes::set_track_stretch_ratio(s, "absent", 2.0);
    EXPECT_EQ(s._total_samples, 0) << "the full rule gives 0 without lanes";
}

TEST(LaneOps, PlaceholderTakesProgressAndIsSwappedInPlace) {
    test::StateWithLanes f({{1000, 0}});
    CanvasState &s = f.state;
    // The expected length, 180 s at 44100 Hz, counts towards the total before any audio is there.
    lanes::append_loading_track(s, "p", "Drums", 7938000, QColor("#123456"), "Drums");
    // A lane behind the placeholder makes the swap visible: a finished lane that was appended
    // instead would end up at index 2 and not 1.
    lanes::append_track(s, "b", "B", test::frames_of_silence(10), {});
    EXPECT_EQ(s._total_samples, 7938000);

    EXPECT_FALSE(lanes::set_loading_progress(s, "b", 0.5, "x")) << "not a placeholder";
    EXPECT_FALSE(lanes::set_loading_progress(s, "nope", 0.5, "x"));
    // Progress above 1 is accepted and stored as 1.0.
    EXPECT_TRUE(lanes::set_loading_progress(s, "p", 1.7, "Splitting"));
    EXPECT_EQ(s._tracks[1]->loading_progress, 1.0);
    EXPECT_TRUE(lanes::set_loading_progress(s, "p", 0.2, ""));
    EXPECT_EQ(s._tracks[1]->loading_stage, QStringLiteral("Splitting")) << "an empty stage keeps the text";

    // The audio is longer than announced and has another rate. The lane's length, its rate, the
    // canvas rate and the total must all follow the audio and not the placeholder.
    TrackData *done = lanes::finish_loading_track(s, "p", test::frames_of_silence(9000000, 48000));
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(s.track_index("p"), 1);
    EXPECT_FALSE(done->loading);
    EXPECT_EQ(done->loading_progress, 1.0);
    EXPECT_EQ(done->duration_samples, 9000000);
    EXPECT_EQ(done->sample_rate, 48000);
    EXPECT_EQ(s._sample_rate, 48000);
    EXPECT_EQ(s._total_samples, 9000000);
    EXPECT_FALSE(lanes::any_loading(s));
    EXPECT_EQ(lanes::finish_loading_track(s, "p", test::frames_of_silence(5)), nullptr) << "no longer a placeholder";
}

TEST(LaneOps, MoveTrackIgnoresEqualAndOutOfRangeIndices) {
    test::StateWithLanes f({{10, 0}, {20, 0}, {30, 0}});
    CanvasState &s = f.state;
    // The pairs are equal indices, a target past the end, a negative source and a source equal to
    // the lane count.
    for (auto [from, to] : {std::pair{2, 2}, {0, 5}, {-1, 0}, {3, 0}})
        EXPECT_FALSE(lanes::move_track(s, from, to)) << from << "->" << to;
    EXPECT_EQ(s._tracks[0]->track_id, QStringLiteral("lane0"));
    // This is lane1, which is not the lane being moved. It slides to index 0, where its version is
    // read again below.
    const int64_t version = s._tracks[1]->_render_version;
    // The target is the index the lane has afterwards, so moving 0 to 2 puts lane0 last.
    EXPECT_TRUE(lanes::move_track(s, 0, 2));
    QStringList order;
    for (const auto &t : s._tracks) order << t->track_id;
    EXPECT_EQ(order, (QStringList{"lane1", "lane2", "lane0"}));
    EXPECT_EQ(s._tracks[0]->_render_version, version + 1) << "every image is stale after a move";
}

} // namespace
} // namespace qv
