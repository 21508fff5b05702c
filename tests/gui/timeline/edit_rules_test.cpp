// Editor modes, the one-tool rule, light cue snapping and limits, the Trim /
// Fade handles and drags, and guide clip moves.
#include "canvas_fixture.h"
#include "gui/gui_test_kit.h"
#include "gui/timeline/edit_rules.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

// 1 px = 441 samples = 10 ms at 44100 Hz; a 60 s lane.
struct Scene : test::StateWithLanes {
    Scene() : StateWithLanes({{44100LL * 60, 0}}) { state._samples_per_pixel = 441.0; }
    double x_of_s(double s) const { return 200.0 + s * 100.0; }
    void light(int64_t t, int64_t dur) {
        state._markers->push_back({{"type", "light"}, {"time_ms", t}, {"duration", dur}});
    }
};

TEST(EditRules, TrimDragLimits) {
    const struct {
        const char *name;
        double start, end, fade_in, fade_out;  // before
        const char *edge;
        double to_s;                           // pointer, song seconds (negative: from the end)
        double want_start, want_end, want_in, want_out;
    } cases[] = {
        {"end within 1 ms of the song end is no end trim", 0, 0, 0, 0, "end", -0.0009, 0, 0, 0, 0},
        {"end 2 ms before the song end stays", 0, 0, 0, 0, "end", -0.002, 0, -0.002, 0, 0},
        {"start past the end stops 0.05 s short", 0, 0, 0, 0, "start", -0.0, 0 - 0.05, 0, 0, 0},
        {"fade-in stops at 10 s", 0, 0, 0, 0, "fade_in", 15.0, 0, 0, 10.0, 0},
        {"fade-out stops at 10 s", 0, 0, 0, 0, "fade_out", -12.0, 0, 0, 0, 10.0},
        {"fade-in stops at the trimmed end", 0, 5.0, 0, 0, "fade_in", 8.0, 0, 5.0, 5.0, 0},
        {"start drag shortens a longer fade-in", 0, 10.0, 8.0, 0, "start", 5.0, 5.0, 10.0, 5.0, 0},
        {"start drag leaves the fade-out", 0, 10.0, 0, 8.0, "start", 5.0, 5.0, 10.0, 0, 8.0},
    };
    for (const auto &c : cases) {
        Scene sc;
        CanvasState &s = sc.state;
        const double dur = edit::_song_duration_s(s);
        ASSERT_GT(dur, 59.0);
        auto resolve = [&](double v, bool from_end) { return from_end ? dur + v : v; };
        s._trim_start_s = c.start;
        s._trim_end_s = c.end;
        s._trim_fade_in_s = c.fade_in;
        s._trim_fade_out_s = c.fade_out;
        const bool to_from_end = c.to_s < 0 || (c.to_s == 0 && std::signbit(c.to_s));
        const double to = resolve(c.to_s, to_from_end);
        const auto report = edit::_trim_apply_drag(s, QString::fromLatin1(c.edge), sc.x_of_s(to), 10.0);
        EXPECT_EQ(report, QString::fromLatin1(c.edge).startsWith("fade") ? edit::TrimReport::Fade : edit::TrimReport::Trim)
            << c.name;
        const double want_start = c.want_start < 0 ? dur + c.want_start : c.want_start;
        const double want_end = c.want_end < 0 ? dur + c.want_end : c.want_end;
        EXPECT_NEAR(s._trim_start_s, want_start, 0.0002) << c.name;
        EXPECT_NEAR(s._trim_end_s, want_end, 0.0002) << c.name;
        EXPECT_NEAR(s._trim_fade_in_s, c.want_in, 0.0002) << c.name;
        EXPECT_NEAR(s._trim_fade_out_s, c.want_out, 0.0002) << c.name;
    }
}

TEST(EditRules, TrimHandleTiesGoToTheLaterHandle) {
    Scene sc;
    CanvasState &s = sc.state;
    s._trim_start_s = 10.0;
    s._trim_end_s = 10.0625;  // 6.25 px apart
    EXPECT_EQ(edit::_trim_handle_at(s, sc.x_of_s(10.03125), 10), "end");
    EXPECT_EQ(edit::_trim_handle_at(s, sc.x_of_s(10.0) + 1, 10), "start");
    EXPECT_EQ(edit::_trim_handle_at(s, sc.x_of_s(10.0) - 10, 10), "");  // beyond 9 px
    EXPECT_EQ(edit::_trim_handle_at(s, 150, 10), "");                    // header column
    // Below the Fade lane the full-height lines stay grabbable.
    EXPECT_EQ(edit::_trim_handle_at(s, sc.x_of_s(10.0), 300), "start");
    // In the Fade lane only the dots count: none while fades are 0 and the tool is off.
    EXPECT_EQ(edit::_trim_handle_at(s, sc.x_of_s(10.0), 30), "");
    s._trim_end_s = 20.0;
    s._trim_fade_in_s = 4.9375;   // dot 6.25 px left of the midpoint
    s._trim_fade_out_s = 4.9375;  // dot 6.25 px right of it
    EXPECT_EQ(edit::_trim_handle_at(s, sc.x_of_s(15.0), 30), "fade_out");
    s._trim_fade_in_s = s._trim_fade_out_s = 0.0;
    s._trim_mode = true;  // zero-length fades are grabbable while the tool is on
    EXPECT_EQ(edit::_trim_handle_at(s, sc.x_of_s(10.0) + 2, 30), "fade_in");
}

TEST(EditRules, LightCueSnapping) {
    Scene sc;
    CanvasState &s = sc.state;
    s._samples_per_pixel = 2000.0;  // threshold 362 ms
    sc.light(1000, 5000);
    s._snap_targets_user_ms = {1200.0};
    const struct {
        int64_t ms;
        int exclude;
        int64_t want;
    } cases[] = {
        {1362, -1, 1200},  // the transient is nearer
        {638, -1, 1000},   // 362 ms from the cue start
        {637, -1, 637},    // 363 ms: too far
        {1100, -1, 1000},  // tie between the cue start and the transient: the cue edge
        {1100, 0, 1200},   // the cue itself does not count
        {6200, -1, 6000},  // the cue's end
    };
    for (const auto &c : cases) EXPECT_EQ(edit::snap_ms(s, c.ms, c.exclude), c.want) << c.ms;
    s._snap_enabled = false;
    EXPECT_EQ(edit::snap_ms(s, 1100), 1100);
}

TEST(EditRules, LightCueNeighbourLimits) {
    Scene sc;
    CanvasState &s = sc.state;
    sc.light(0, 1000);     // 0: previous, ends at 1000
    sc.light(1200, 1000);  // 1: the cue moved
    sc.light(1500, 1000);  // 2: next, starts at 1500
    EXPECT_EQ(edit::clamp_light_move(s, 1, 700, 1000), 500);  // does not fit: ends at the next start
    EXPECT_EQ(edit::clamp_light_move(s, 0, -300, 1000), 0);
    EXPECT_EQ(edit::clamp_light_resize_end(s, 1, 1450, 800), 100);  // next starts 50 ms later
    EXPECT_EQ(edit::clamp_light_resize_end(s, 1, 1200, 200), 200);
    EXPECT_EQ(edit::clamp_light_resize_end(s, 2, 1500, 40), 100);
}

TEST(EditRules, GuideClipFollowsADraggedEndAlignedCue) {
    Scene sc;
    CanvasState &s = sc.state;
    s._markers->push_back({{"text", "Verse"}, {"time_ms", 4000}, {"duration", 1200}, {"alignment", "end"}});
    s._guide_regions.emplace_back(0, "Verse", 0, 52920, "verse.wav");
    GuideRegion &r = s._guide_regions.back();
    r._cache_image.tiles.push_back(QImage(4, 4, QImage::Format_ARGB32_Premultiplied));
    r._cache_disp_start = 1000.0;
    r._cache_disp_end = 53920.0;
    const int64_t version = r._render_version;
    ASSERT_TRUE(edit::update_guide_region_position_only(s, 0, 5000));
    EXPECT_EQ(r.start_sample, test::ms_to_samples(3800));
    EXPECT_DOUBLE_EQ(r._cache_disp_start, 1000.0 + test::ms_to_samples(3800));  // the old image moves along
    EXPECT_GT(r._render_version, version);
    EXPECT_EQ(r.duration_samples, 52920);
    EXPECT_FALSE(edit::update_guide_region_position_only(s, 3, 5000));
}

TEST(EditRules, RemovingAClipRenumbersLaterOnes) {
    Scene sc;
    CanvasState &s = sc.state;
    for (int m : {1, 2, 3}) s._guide_regions.emplace_back(m, "x", m * 1000, 100, "x.wav");
    edit::remove_guide_region(s, 2);
    ASSERT_EQ(s._guide_regions.size(), 2u);
    EXPECT_EQ(s._guide_regions[0].marker_index, 1);
    EXPECT_EQ(s._guide_regions[1].marker_index, 2);
    EXPECT_EQ(s._guide_regions[1].start_sample, 3000);
}

TEST(EditRules, OneToolAtATime) {
    Scene sc;
    CanvasState &s = sc.state;
    s._warp_engine_on = true;
    EXPECT_EQ(edit::set_tool(s, edit::Tool::TimeShift, true), Qt::OpenHandCursor);
    EXPECT_FALSE(s._warp_ui_enabled);
    EXPECT_EQ(edit::set_tool(s, edit::Tool::Cut, true), Qt::IBeamCursor);
    EXPECT_FALSE(s._time_shift_mode);
    EXPECT_TRUE(s._cut_mode);
    // Switching a tool off that is not on leaves the running one and the handles off.
    EXPECT_EQ(edit::set_tool(s, edit::Tool::Trim, false), Qt::ArrowCursor);
    EXPECT_TRUE(s._cut_mode);
    EXPECT_FALSE(s._warp_ui_enabled);
    edit::set_tool(s, edit::Tool::Cut, false);
    EXPECT_TRUE(s._warp_ui_enabled);
    s._warp_engine_on = false;
    edit::set_tool(s, edit::Tool::SongWarp, false);
    EXPECT_FALSE(s._warp_ui_enabled);
}

TEST(EditRules, BarLengthInSamples) {
    EXPECT_EQ(edit::time_shift_bar_samples(2000.0, 44100), 88200);
    EXPECT_EQ(edit::time_shift_bar_samples(std::nullopt, 44100), 0);
    EXPECT_EQ(edit::time_shift_bar_samples(-5.0, 44100), 0);
}

class CanvasModeTest : public test::GuiTest {};

TEST_F(CanvasModeTest, EditorModeMovesTheTopLaneOnce) {
    TimelineCanvas c;
    test::SignalLog log(c);
    c.set_profile_name_lookup([](const QString &) -> QString { throw std::runtime_error("no profiles"); });
    c.set_editor_mode("lights");
    EXPECT_EQ(c.get_editor_mode(), "guide");
    c.set_editor_mode("light");
    c.set_editor_mode("light");
    EXPECT_EQ(c.get_top_track_mode(), "light");
    EXPECT_EQ(log.fired(), QStringList{"top_track_mode_changed"});
    // A failing profile lookup leaves the label empty; the mode still changes.
    c.set_editor_mode("pedal", "x", {"pedal"});
    EXPECT_EQ(c.get_editor_mode(), "pedal");
    EXPECT_TRUE(c.state()._active_device_label.isEmpty());
    c.set_profile_name_lookup([](const QString &id) { return id == "x" ? QStringLiteral("Board X") : QString(); });
    c.set_editor_mode("pedal", "x", {"pedal"});
    EXPECT_EQ(c.state()._active_device_label, "Board X");
}

TEST_F(CanvasModeTest, WarpGroupOffKeepsMembersWithoutAList) {
    TimelineCanvas c;
    c.set_warp_group_mode(true, QStringList{"a", "b"}, "a");
    c.set_warp_group_mode(false);
    EXPECT_EQ(c.state()._warp_group_member_ids, (QSet<QString>{"a", "b"}));
    EXPECT_TRUE(c.state()._warp_group_reference_id.isEmpty());
    c.set_warp_group_mode(false, QStringList{});
    EXPECT_TRUE(c.state()._warp_group_member_ids.isEmpty());
}

TEST_F(CanvasModeTest, CutSpinnerTurnsOncePerTwelveTicks) {
    TimelineCanvas c;
    c.set_cut_bake_pending(true);
    c.state()._cut_spinner_angle = 0.0;
    c.set_cut_bake_pending(true);
    EXPECT_TRUE(c.cut_spinner_running());
    for (int i = 0; i < 5; ++i) c._tick_cut_spinner();
    EXPECT_DOUBLE_EQ(c.state()._cut_spinner_angle, 150.0);
    for (int i = 0; i < 7; ++i) c._tick_cut_spinner();
    EXPECT_DOUBLE_EQ(c.state()._cut_spinner_angle, 0.0);
    c.set_cut_bake_pending(false);
    EXPECT_FALSE(c.cut_spinner_running());
    c.set_time_shift_bar_ms(2000.0);
    EXPECT_EQ(c.state()._time_shift_bar_samples, 88200);
}

} // namespace
} // namespace qv
