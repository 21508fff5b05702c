// View geometry, zoom and scrolling on the canvas state, without a widget.
#include "canvas_fixture.h"
#include "gui/timeline/view_geometry.h"
#include "gui/timeline/view_ops.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

using test::StateWithLanes;

// Negative codes are not lanes: -2 is the top lane, rows 1 to 60, and -1 is a gap or empty space.
// Lane 0 covers rows 62 to 141, and a 1 px gap follows each lane, so lane 1 starts at 62 + 81 =
// 143.
TEST(ViewGeometryTest, YToTrackIndexAcrossTopLaneLanesAndGaps) {
    StateWithLanes f({{100, 0}, {100, 0}});
    CanvasState &s = f.state;
    // Reads the state afresh on each call, so the same geo follows the scroll and visibility
    // changes below.
    const ViewGeometry geo(s);
    struct Case {
        int y;
        int expected;
    };
    for (const Case c : {Case{0, -1}, {1, -2}, {60, -2}, {61, -1}, {62, 0}, {141, 0}, {142, -1}, {143, 1},
                         {222, 1}, {223, -1}, {500, -1}})
        EXPECT_EQ(geo.y_to_track_index(c.y), c.expected) << "y " << c.y;
    EXPECT_EQ(geo.get_track_y(2), 224) << "the y below the last slot";
    EXPECT_EQ(geo.content_height(), 163);

    s._scroll_y = 30;
    EXPECT_EQ(geo.get_track_y(0), 32);
    EXPECT_EQ(geo.y_to_track_index(40), -2) << "lanes scrolled beneath the top lane cannot be hit there";
    // Row 61 was a gap before; the scrolled lane 0 now covers rows 32 to 111.
    EXPECT_EQ(geo.y_to_track_index(61), 0);

    s._scroll_y = 0;
    s._guide_track_visible = false;
    EXPECT_EQ(geo.get_guide_track_height(), 0);
    EXPECT_EQ(geo.y_to_track_index(0), -1);
    EXPECT_EQ(geo.y_to_track_index(1), 0);
    EXPECT_EQ(geo.get_track_y(0), 1);
}

// The slot is 80 px of lane, 1 of gap and 50 of sub-lane, 131 in all. The sub-lane covers rows 143
// to 192, and after one more gap lane 1 starts at 62 + 131 + 1 = 194.
TEST(ViewGeometryTest, CompLaneInKeepModeCarriesASubLane) {
    StateWithLanes f({{100, 0}, {100, 0}});
    CanvasState &s = f.state;
    f.lane(0).comp_enabled = true;
    const ViewGeometry geo(s);
    EXPECT_EQ(geo._get_track_slot_height(0), 131);
    EXPECT_EQ(geo._get_track_slot_height(7), 80) << "outside the lanes";
    EXPECT_EQ(geo.get_subtrack_y(0), 143);
    EXPECT_EQ(geo.y_to_track_index(142), -1) << "gap between lane and sub-lane";
    for (int y : {143, 170, 192}) {
        const int code = geo.y_to_track_index(y);
        EXPECT_TRUE(ViewGeometry::is_subtrack_index(code)) << y;
        EXPECT_EQ(ViewGeometry::decode_track_index(code), std::make_pair(0, true)) << y;
    }
    EXPECT_EQ(geo.y_to_track_index(193), -1);
    EXPECT_EQ(geo.y_to_track_index(194), 1);
    EXPECT_EQ(ViewGeometry::decode_track_index(1), std::make_pair(1, false));
    EXPECT_EQ(ViewGeometry::decode_track_index(-2), std::make_pair(-2, false));

    f.lane(1).comp_enabled = true;  // a second sub-lane has a code of its own
    EXPECT_EQ(ViewGeometry::decode_track_index(geo.y_to_track_index(194 + 81)), std::make_pair(1, true));

    f.lane(0).comp_mode = QStringLiteral("mute");
    // Lane 0's slot shrinks back to 80, so lane 1 moves up to the row where the sub-lane was.
    EXPECT_EQ(geo.y_to_track_index(143), 1) << "a mute-mode comp lane has no sub-lane";
}

// The index is the number of midpoints the mouse has reached, capped at the last lane: 150 is past
// 41 and 122 and gives 2, and 2000 passes all three and still gives 2. Landing exactly on a
// midpoint counts as reaching it. Without lanes the answer is -1.
TEST(ViewGeometryTest, ReorderDropIndexFollowsSlotMidpoints) {
    StateWithLanes none({});
    EXPECT_EQ(ViewGeometry(none.state)._calc_reorder_drop_index(100), -1);
    StateWithLanes f({{100, 0}, {100, 0}, {100, 0}});
    const ViewGeometry geo(f.state);
    // Content y = mouse y - 61; slot midpoints at 41, 122, 203.
    EXPECT_EQ(geo._calc_reorder_drop_index(61 + 40), 0);
    EXPECT_EQ(geo._calc_reorder_drop_index(61 + 41), 1);
    EXPECT_EQ(geo._calc_reorder_drop_index(61 + 150), 2);
    EXPECT_EQ(geo._calc_reorder_drop_index(2000), 2) << "past every midpoint";
}

// A strip reaches 32 px to each side of the playhead, so 500 covers 468 to 532. Positions up to 32
// px apart share one rectangle, 468 to 552 for 500 and 520; at 40 px apart there are two, even
// though they overlap. The direction of travel makes no difference.
TEST(ViewGeometryTest, PlayheadRepaintStrips) {
    CanvasState s;
    s.widget_height = 300;
    const ViewGeometry geo(s);
    using Rects = std::vector<QRect>;
    EXPECT_EQ(geo.playhead_strips(500, 520), (Rects{QRect(468, 0, 84, 300)}));
    EXPECT_EQ(geo.playhead_strips(520, 500), (Rects{QRect(468, 0, 84, 300)}));
    EXPECT_EQ(geo.playhead_strips(500, 532), (Rects{QRect(468, 0, 96, 300)}));
    EXPECT_EQ(geo.playhead_strips(500, 540), (Rects{QRect(468, 0, 64, 300), QRect(508, 0, 64, 300)}));
    EXPECT_EQ(geo.playhead_strips(std::nullopt, 540), (Rects{QRect(508, 0, 64, 300)})) << "never drawn yet";
}

TEST(ViewOps, ZoomIsClampedAndAnchored) {
    StateWithLanes f({{600LL * 44100, 0}});
    CanvasState &s = f.state;
    struct Case {
        double asked, got;
        bool changed;
    };
    // Each row starts from the value the row before left. That is why 1.0 after the clamped 0.5
    // reports no change, and why NaN, which is ignored, leaves 20000.
    for (const Case c : {Case{0.5, 1.0, true}, {1.0, 1.0, false}, {50000, 20000, true}, {20000 + 1e-10, 20000, false},
                         {std::nan(""), 20000, false}}) {
        EXPECT_EQ(view::set_samples_per_pixel(s, c.asked), c.changed) << c.asked;
        EXPECT_EQ(s._samples_per_pixel, c.got) << c.asked;
    }

    s._samples_per_pixel = 2000.0;
    s._scroll_x = 0;
    EXPECT_TRUE(view::set_zoom_around_x(s, 500.0, 200.0));
    EXPECT_EQ(s._scroll_x, 0) << "the first pixel of the timeline at scroll 0 stays put";

    s._scroll_x = 5'000'000;
    const double anchor_x = 700.0;
    // x 700 is 500 px into the timeline area, so at 500 samples per pixel this is 5,000,000 +
    // 250,000 = 5,250,000. At 3000 per pixel the scroll has to drop to 3,750,000 to keep that
    // sample in place.
    const int64_t under = ViewGeometry(s).x_to_sample(anchor_x);
    EXPECT_TRUE(view::set_zoom_around_x(s, 3000.0, anchor_x));
    EXPECT_NEAR(ViewGeometry(s).sample_to_x(static_cast<double>(under)), anchor_x, 1.0);

    s._playhead_samples = s._scroll_x + 1'234'567;
    const double before = ViewGeometry(s).sample_to_x(static_cast<double>(s._playhead_samples));
    EXPECT_TRUE(view::set_zoom_around_playhead(s, 750.0));
    EXPECT_NEAR(ViewGeometry(s).sample_to_x(static_cast<double>(s._playhead_samples)), before, 1.0);
    EXPECT_FALSE(view::set_zoom_around_playhead(s, 750.0));

    EXPECT_NEAR(view::zoom_anchor_x(s), before, 1.0) << "playhead on the timeline area";
    s._playhead_samples = 0;
    EXPECT_DOUBLE_EQ(view::zoom_anchor_x(s), 700.0) << "centre of the area when the playhead is off it";
}

TEST(ViewOps, ScrollAndLaneHeightAreClamped) {
    StateWithLanes f({{1'000'000, 0}, {100, 0}});
    CanvasState &s = f.state;  // 1200 x 600: the timeline area is 1000 px wide
    s._samples_per_pixel = 100.0;
    // The view shows 1000 px x 100 = 100,000 samples, so the furthest scroll is 1,000,000 -
    // 100,000 = 900,000.
    const ScrollMetrics m = ViewGeometry(s).get_scroll_metrics(1'000'000);
    EXPECT_EQ(m, (ScrollMetrics{0, 900'000, 100'000}));
    EXPECT_EQ(view::set_scroll_samples(s, 5'000'000, 1'000'000), 900'000);
    EXPECT_EQ(view::set_scroll_samples(s, -3, 1'000'000), 0);

    // Below the top lane there are 600 - 61 = 539 px for 163 px of content. Nothing can scroll, so
    // the request for 40 is clamped to 0 and reports no change.
    EXPECT_EQ(ViewGeometry(s).get_scroll_y_metrics(), (ScrollMetrics{0, 0, 539})) << "content fits";
    EXPECT_FALSE(view::set_scroll_y(s, 40));
    EXPECT_TRUE(view::set_track_height(s, 500));
    EXPECT_EQ(s._track_height, 400);
    // Lanes of 400 px make 2 x 401 + 1 = 803 px of content, which puts the scroll limit at 264.
    EXPECT_EQ(ViewGeometry(s).get_scroll_y_metrics(), (ScrollMetrics{0, 803 - 539, 539}));
    EXPECT_TRUE(view::set_scroll_y(s, 10'000));
    EXPECT_EQ(s._scroll_y, 264);
    EXPECT_FALSE(view::set_scroll_y(s, 264));
    EXPECT_TRUE(view::set_track_height(s, 5));
    EXPECT_EQ(s._track_height, 20);
    EXPECT_FALSE(view::set_track_height(s, 20));
}

TEST(ViewOps, PrerollAndPlayheadInWholeSamples) {
    StateWithLanes f({{100, 0}});
    CanvasState &s = f.state;
    // The canvas's value is the limit for drags and nudges, so it reads back
    // the whole ms it was given, at whatever rate the lanes play.
    struct Case {
        int rate;
        qint64 ms, samples;
    };
    // 1234 ms at 44100 Hz is 54419.4 samples, stored as 54419. That is 1233.99 ms, so reading it
    // back has to round to the nearest ms; cutting off the fraction would give 1233.
    for (const Case c : {Case{44100, 250, 11025}, {44100, 1, 44}, {44100, 3, 132}, {44100, 700, 30870},
                         {44100, 1234, 54419}, {44100, 1001, 44144}, {48000, 1234, 59232}, {22050, 3, 66},
                         {8000, 1234, 9872}, {1000, 7, 7}}) {
        SCOPED_TRACE(testing::Message() << c.ms << " ms at " << c.rate);
        s._sample_rate = c.rate;
        const int64_t version = f.lane(0)._render_version;
        view::set_negative_time_offset(s, c.ms);
        EXPECT_EQ(s._negative_time_offset_samples, c.samples);
        EXPECT_EQ(view::get_negative_time_offset_ms(s), c.ms);
        EXPECT_EQ(f.lane(0)._render_version, version + 1);
    }
    s._sample_rate = 44100;
    for (qint64 ms = 0; ms <= 5000; ++ms) {
        view::set_negative_time_offset(s, ms);
        ASSERT_EQ(view::get_negative_time_offset_ms(s), ms);
    }
    EXPECT_TRUE(view::set_playhead_ms(s, 1000.0));
    EXPECT_EQ(s._playhead_samples, 44100);
    EXPECT_FALSE(view::set_playhead_ms(s, 1000.01)) << "same sample";
    // A day of audio is past 32-bit sample counts.
    EXPECT_TRUE(view::set_playhead_ms(s, 86'400'000.0));
    // 86,400 s x 44100 is above the signed 32-bit limit of 2,147,483,647. The lane is only 100
    // samples long, so the playhead is not held to the content either.
    EXPECT_EQ(s._playhead_samples, 3'810'240'000LL);
    EXPECT_DOUBLE_EQ(view::get_playhead_ms(s), 86'400'000.0);
}

} // namespace
} // namespace qv
