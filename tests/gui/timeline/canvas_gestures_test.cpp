// Pointer, wheel and focus gestures on the canvas, through synthetic events
// and a host that applies the canvas's signals as the workbench does.
#include "canvas_events.h"
#include "canvas_fixture.h"
#include "fakes/fake_canvas_host.h"
#include "gui/gui_test_kit.h"
#include "gui/timeline/canvas_menus.h"
#include "gui/timeline/header_layout.h"

#include <QFocusEvent>

#include <gtest/gtest.h>

namespace qv {
namespace {

// Two 60 s lanes on a 1200 x 600 canvas at 1 px = 10 ms (441 samples).
class CanvasGesturesTest : public test::GuiTest {
protected:
    // The lanes go straight into the canvas state, and the host is attached last, to a canvas that
    // already has its size, lanes and zoom.
    void SetUp() override {
        test::GuiTest::SetUp();
        canvas = std::make_unique<TimelineCanvas>();
        canvas->resize(1200, 600);
        for (const char *id : {"lane0", "lane1"})
            lanes::append_track(canvas->state(), id, "Lane", test::frames_of_silence(44100LL * 60), {});
        canvas->set_samples_per_pixel(441.0);
        host = std::make_unique<test::FakeCanvasHost>(*canvas);
    }
    void TearDown() override {
        set_menu_runner(nullptr);
        // The host was built on a reference to the canvas, so it has to go first.
        host.reset();
        canvas.reset();
        test::GuiTest::TearDown();
    }
    // Looks the lane up by position at the time of the call, so after a reorder the same index
    // gives another lane.
    TrackData &lane(int i) { return *canvas->state()._tracks[i]; }
    // Computed afresh from the lane's current top and height, so the points taken from it stay
    // right after a reorder or a height change.
    HeaderLayout layout(int i) { return header_layout(lane(i), canvas->get_track_y(i), canvas->state()._track_height); }
    QPointF button(int i, const QString &name) {
        for (const auto &b : layout(i).buttons)
            if (b.control == name) return b.rect.center();
        // The failure does not stop the test: the caller goes on with the point (0, 0), so later
        // failures of the same test may just follow from this one.
        ADD_FAILURE() << "no button " << name.toStdString();
        return {};
    }
    // A point of the header that is on no button: the channel strip's.
    QPointF channel_point(int i) {
        const HeaderLayout l = layout(i);
        // Scans the header frame row by row in 2 px steps, starting 2 px inside its top left
        // corner, and takes the first point that the layout itself calls the channel strip.
        for (double y = l.frame.top() + 2; y < l.frame.bottom(); y += 2)
            for (double x = l.frame.left() + 2; x < l.frame.right(); x += 2)
                if (l.control_at({x, y}) == "channel") return {x, y};
        ADD_FAILURE() << "no free header point";
        return {};
    }
    // The header column takes the first 200 px, and 441 samples at 44100 Hz are 10 ms, so 3000 ms
    // is at x 500. This holds just for the zoom of SetUp, with no horizontal scroll and no
    // pre-roll.
    double x_of_ms(double ms) const { return 200.0 + ms / 10.0; }
    // A point 20 px below the lane's top edge.
    double lane_y(int i) { return canvas->get_track_y(i) + 20; }

    std::unique_ptr<TimelineCanvas> canvas;
    std::unique_ptr<test::FakeCanvasHost> host;
};

// A press on the free part of a header can become a click or a reorder, and 8 px of vertical
// travel is where it turns: 7 px still opens the channel strip on release, 8 px starts a reorder.
TEST_F(CanvasGesturesTest, HeaderTravelDecidesChannelStripOrReorder) {
    for (int travel : {7, 8}) {
        test::SignalLog log(*canvas);
        const QPointF p = channel_point(0);
        test::press_at(*canvas, p);
        test::move_to(*canvas, p + QPointF(0, travel));
        // Read before the release, because the reorder state exists while the button is still
        // down.
        EXPECT_EQ(canvas->state()._reorder_dragging, travel == 8);
        test::release_at(*canvas, p + QPointF(0, travel));
        if (travel == 7) {
            ASSERT_EQ(log.fired(), QStringList{"track_channel_edit_requested"});
            // The strip is asked for at the point of the press, not 7 px lower where the button
            // came up.
            EXPECT_EQ(log.spy("track_channel_edit_requested").at(0).at(1).toPoint(), canvas->mapToGlobal(p.toPoint()));
        } else {
            // Dropped on its own place: nothing moves, no strip opens.
            EXPECT_EQ(log.fired(), QStringList{});
        }
        EXPECT_FALSE(canvas->gesture_running());
    }
    // A drag onto the second lane moves it there.
    test::SignalLog log(*canvas);
    // The drop point is 60 px below the top of the second lane. The index lookup afterwards then
    // finds the old second lane in first place.
    test::drag(*canvas, channel_point(0), {channel_point(1).x(), double(canvas->get_track_y(1) + 60)});
    ASSERT_EQ(log.spy("tracks_reordered").count(), 1);
    EXPECT_EQ(lane(0).track_id, "lane1");
}

// Follows the solo and comp buttons through their states, then checks that Song Warp mode blocks
// the header.
TEST_F(CanvasGesturesTest, HeaderButtons) {
    test::SignalLog log(*canvas);
    lane(0).solo = false;
    // With Shift the click asks for all solos to be cleared and leaves this lane's own flag alone;
    // the plain click below flips it.
    test::click_at(*canvas, button(0, "solo"), Qt::LeftButton, Qt::ShiftModifier);
    EXPECT_EQ(log.fired(), QStringList{"clear_all_solos_requested"});
    EXPECT_FALSE(lane(0).solo);
    test::click_at(*canvas, button(0, "solo"));
    EXPECT_TRUE(lane(0).solo);
    EXPECT_EQ(log.spy("track_state_changed").at(0).at(2).toBool(), true);

    // A region is put in place so that the comp clicks can be seen to leave it alone.
    lane(0).comp_regions = {{100, 200}};
    const struct {
        bool enabled;
        const char *mode;
    } steps[] = {{true, "keep"}, {true, "mute"}, {false, "keep"}};
    // Each click goes one step round the cycle: on with keep, on with mute, then off, where the
    // mode reported is keep again.
    for (const auto &st : steps) {
        test::click_at(*canvas, button(0, "comp"));
        // Taking the emission out of the spy leaves it empty, so the next click's report is again
        // the first one.
        const auto args = log.spy("track_comp_toggled").takeFirst();
        EXPECT_EQ(args.at(1).toBool(), st.enabled);
        EXPECT_EQ(args.at(2).toString(), st.mode);
    }
    EXPECT_EQ(lane(0).comp_regions.size(), 1u);  // regions stay on the canvas

    // Song Warp owns the left button: header buttons do nothing.
    canvas->set_song_warp_mode(true);
    // A count is enough here, since the log still holds the signals of the solo clicks above.
    const int before = log.fired().size();
    test::click_at(*canvas, button(0, "mute"));
    EXPECT_EQ(log.fired().size(), before);
}

// Walks one lane's comp regions through their life: a selection too short to count, one just long
// enough, removal by a press, and an edge drag that runs past the opposite edge.
TEST_F(CanvasGesturesTest, CompSelectionNeedsATenthOfASecond) {
    lane(1).comp_enabled = true;
    lane(1).comp_mode = "mute";  // no sub-lane below
    test::SignalLog log(*canvas);
    const double y = lane_y(1);
    // 9 px at 441 samples are 3969 samples, below the 4410 that make a tenth of a second. The
    // selection is dropped without a signal.
    test::drag(*canvas, {300, y}, {309, y});  // 9 px = 0.09 s
    EXPECT_EQ(log.spy("track_comp_regions_changed").count(), 0);
    EXPECT_TRUE(lane(1).comp_regions.empty());
    test::drag(*canvas, {300, y}, {310, y});  // 0.1 s
    ASSERT_EQ(log.spy("track_comp_regions_changed").count(), 1);
    ASSERT_EQ(lane(1).comp_regions.size(), 1u);
    // 10 px times 441 samples: the limit itself is long enough.
    EXPECT_EQ(lane(1).comp_regions[0].end_sample - lane(1).comp_regions[0].start_sample, 4410);
    // A press inside a region, away from its edges, removes it at once.
    test::drag(*canvas, {400, y}, {460, y});
    ASSERT_EQ(lane(1).comp_regions.size(), 2u);
    // The region from 400 to 460 is hit 30 px from either edge, so this is a removal and not an
    // edge drag.
    test::click_at(*canvas, {430, y});
    ASSERT_EQ(lane(1).comp_regions.size(), 1u);
    // The region left is the first one, which starts 100 px into the timeline: 100 * 441 = 44100.
    EXPECT_EQ(lane(1).comp_regions[0].start_sample, 44100);
    // Two selections and one removal, each reported once.
    EXPECT_EQ(log.spy("track_comp_regions_changed").count(), 3);
    // An edge drag stops 0.05 s short of the other edge and reports on release.
    test::drag(*canvas, {310, y}, {250, y});
    // The pointer goes to x 250, left of the region's start at x 300, yet the end stays 2205
    // samples (0.05 s) after the start, so the region can't turn inside out.
    EXPECT_EQ(lane(1).comp_regions[0].end_sample, 44100 + 2205);
    EXPECT_EQ(log.spy("track_comp_regions_changed").count(), 4);
}

// A time shift is reported in whole milliseconds on release, and the host turns that back into
// samples. The offset a lane ends with therefore comes from the rounded report, not from the
// pixels dragged.
TEST_F(CanvasGesturesTest, TimeShiftDragsReportOnRelease) {
    canvas->set_time_shift_mode(true);
    canvas->set_time_shift_bar_ms(2000.0);  // 88200 samples
    const double y = lane_y(0);
    const struct {
        double spp, dx;
        bool shift;
        // 10000 samples are 226.76 ms and are reported as 227; 227 * 44.1 = 10010.7 then gives an
        // offset of 10010, not 10000. With Shift, 50000 / 88200 = 0.57 bars rounds to one bar and
        // 40000 / 88200 = 0.45 to none.
        int64_t want_offset;  // on the lane after the host applied it
        int reports;
        double from = 400;
        qint64 want_ms = 0;  // the reported move, when there is one
    } cases[] = {
        {10.0, 1.0, false, 0, 0},      // 10 samples: 0 ms, the lane goes back
        {500.0, 100.0, true, 88200, 1, 400, 2000},  // 50000 samples snap to one bar
        {500.0, 80.0, true, 0, 0},     // 40000 samples snap to none
        // Fractional positions (scaled displays): 10 px are 10000 samples.
        {1000.0, 10.0, false, 10010, 1, 400.5, 227},
        {1000.0, 10.0, false, 10010, 1, 400.7, 227},
        {10.0, 0.9, false, 0, 0, 400.6},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.from << " + " << c.dx);
        // The lane and the host each keep an offset. Both go back to zero, or a case would start
        // from the move of the one before it.
        lane(0).offset_samples = 0;
        host->song_offsets.clear();
        canvas->set_samples_per_pixel(c.spp);
        test::SignalLog log(*canvas);
        const Qt::KeyboardModifiers m = c.shift ? Qt::ShiftModifier : Qt::NoModifier;
        // Shift is held from press to release, so the whole drag is a snapped one.
        test::drag(*canvas, {c.from, y}, {c.from + c.dx, y}, m, m);
        ASSERT_EQ(log.spy("track_time_shifted").count(), c.reports);
        if (c.reports) {
            EXPECT_EQ(log.spy("track_time_shifted").last().at(1).toLongLong(), c.want_ms);
        }
        // Checked for the unreported cases too: a drag that rounds to 0 ms must not leave the lane
        // a few samples off.
        EXPECT_EQ(lane(0).offset_samples, c.want_offset);
    }
    test::SignalLog log(*canvas);
    // In this mode a right click on a lane asks for a reset.
    test::click_at(*canvas, {400, y}, Qt::RightButton);
    EXPECT_EQ(log.fired(), QStringList{"time_shift_reset_requested"});
    test::click_at(*canvas, {400, 590});  // below the last lane
    // The log still holds the one reset request, so the click below the lanes added nothing.
    EXPECT_EQ(log.fired(), QStringList{"time_shift_reset_requested"});
}

// A drag can end without its release reaching the canvas. Each of the three ways must report the
// shift made so far once, as a release would, and leave no gesture running.
TEST_F(CanvasGesturesTest, ATimeShiftCutShortIsReportedAsReleased) {
    canvas->set_time_shift_mode(true);
    canvas->set_samples_per_pixel(500.0);
    const double y = lane_y(0);
    const std::function<void()> interrupts[] = {
        [&] {  // a modal window takes the focus
            QFocusEvent e(QEvent::FocusOut, Qt::ActiveWindowFocusReason);
            QCoreApplication::sendEvent(canvas.get(), &e);
        },
        [&] { test::move_to(*canvas, {450, y}, Qt::NoButton); },  // a grab ate the release
        [&] { canvas->set_time_shift_mode(false); },              // the tool switched off
    };
    for (const auto &interrupt : interrupts) {
        // Set again in each round because the last interrupt switches the mode off.
        canvas->set_time_shift_mode(true);
        lane(0).offset_samples = 0;
        host->song_offsets.clear();
        test::SignalLog log(*canvas);
        test::press_at(*canvas, {400, y});
        // 100 px at 500 samples per pixel; at 44.1 samples per ms this is 1133.8 ms, which rounds
        // to 1134.
        test::move_to(*canvas, {500, y});  // 50000 samples = 1134 ms
        interrupt();
        ASSERT_EQ(log.spy("track_time_shifted").count(), 1);
        EXPECT_EQ(log.spy("track_time_shifted").at(0).at(1).toLongLong(), 1134);
        // The lane shows what the host stored, so the two agree although the drag was cut short.
        EXPECT_EQ(lane(0).offset_samples, host->song_offsets["lane0"]);
        EXPECT_FALSE(canvas->gesture_running());
        // The late release finds no gesture, and the shift must not be reported a second time.
        test::release_at(*canvas, {500, y});
        EXPECT_EQ(log.spy("track_time_shifted").count(), 1);
    }
}

// The modifier picks what the wheel does: Ctrl zooms, Alt changes the lane height, Shift scrolls
// in time, and without a modifier the lanes scroll vertically. The steps build on each other, so
// their order matters.
TEST_F(CanvasGesturesTest, WheelZoomScrollAndHeight) {
    canvas->set_playhead_ms(3000.0);  // x 500
    const double spp = canvas->state()._samples_per_pixel;
    // Taken before the zoom, as the sample that has to be under x 700 again afterwards.
    const double at_700 = canvas->x_to_sample(700);
    test::wheel_at(*canvas, {700, 300}, {0, 120}, Qt::ControlModifier);
    EXPECT_DOUBLE_EQ(canvas->state()._samples_per_pixel, spp * 0.8);
    EXPECT_NEAR(canvas->sample_to_x(at_700), 700, 1.0);  // the time under the pointer stays
    // The zoom around x 700 stretched the 200 px between playhead and pointer to 200 / 0.8 = 250,
    // so the playhead is now near x 450.
    const double playhead_x = canvas->sample_to_x(canvas->state()._playhead_samples);
    // Over the header column there is no time under the pointer, so the zoom holds the playhead in
    // place instead. A delta of -3 still counts as a full step.
    test::wheel_at(*canvas, {100, 300}, {0, -3}, Qt::ControlModifier);  // over the headers
    EXPECT_DOUBLE_EQ(canvas->state()._samples_per_pixel, spp * 0.8 * 1.25);
    EXPECT_NEAR(canvas->sample_to_x(canvas->state()._playhead_samples), playhead_x, 1.0);

    // 400 is as high as a lane gets: the step up changes nothing, and the step down takes 10 px
    // off.
    canvas->set_track_height(400);
    test::wheel_at(*canvas, {700, 300}, {0, 120}, Qt::AltModifier);
    EXPECT_EQ(canvas->state()._track_height, 400);
    test::wheel_at(*canvas, {700, 300}, {0, -120}, Qt::AltModifier);
    EXPECT_EQ(canvas->state()._track_height, 390);

    canvas->set_scroll_y(0);
    test::wheel_at(*canvas, {700, 300}, {0, -120});
    EXPECT_EQ(canvas->state()._scroll_y, 120);
    // From 120, a step of 240 upwards would end at -120; the scroll stops at the top.
    test::wheel_at(*canvas, {700, 300}, {0, 240});
    EXPECT_EQ(canvas->state()._scroll_y, 0);

    // Starts well away from zero so that the step back is not cut off at the start.
    canvas->set_scroll_samples(100000);
    const double s = canvas->state()._samples_per_pixel;
    test::wheel_at(*canvas, {700, 300}, {0, 120}, Qt::ShiftModifier);
    // The step is 120 * 0.3 = 36 px, turned into samples at the current zoom.
    EXPECT_EQ(canvas->state()._scroll_x, 100000 - static_cast<int64_t>(120 * s * 0.3));
}

// A left press on empty timeline may be a click or the start of a pan. Up to 3 px of travel it is
// a click and clears the selection, unless Ctrl or Shift is down at the release.
TEST_F(CanvasGesturesTest, PlainClickOnEmptyTimelineDeselects) {
    host->add({{"text", "a"}, {"time_ms", 1000}});
    const struct {
        // Travel is measured on the unrounded positions: 700.9 to 704.1 is 3.2 px and keeps the
        // selection, although both ends rounded to whole pixels would be just 3 apart.
        double travel;
        Qt::KeyboardModifiers at_release;
        bool stays;
        double from = 700;
    } cases[] = {{3, {}, false}, {4, {}, true}, {0, Qt::ControlModifier, true}, {0, Qt::ShiftModifier, true},
                 {2.9, {}, false, 700.6}, {3.2, {}, true, 700.9}};
    for (const auto &c : cases) {
        // Selected again for each case, as some cases clear it. The marker is at x 300, far from
        // the pointer.
        canvas->state()._selected_marker_indices = {0};
        test::press_at(*canvas, {c.from, 300});
        test::move_to(*canvas, {c.from + c.travel, 300});
        // The press had no modifier, so the one at the release decides.
        test::release_at(*canvas, {c.from + c.travel, 300}, Qt::LeftButton, c.at_release);
        EXPECT_EQ(!canvas->get_selected_marker_indices().isEmpty(), c.stays) << c.from << " + " << c.travel;
    }
}

// Middle and left drags pan alike, by the exact distance from the press, fractions included, so
// the time grabbed stays under the pointer.
TEST_F(CanvasGesturesTest, PansFollowThePointerFromItsPress) {
    const struct {
        Qt::MouseButton button;
        double from, to;
    } cases[] = {
        {Qt::MiddleButton, 700, 650},   {Qt::LeftButton, 700, 650},  // 50 px
        {Qt::MiddleButton, 700.6, 650.6}, {Qt::LeftButton, 700.6, 650.6},
        {Qt::MiddleButton, 700.4, 710.4}, {Qt::LeftButton, 700.5, 710.5},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.button << " " << c.from << " to " << c.to);
        // Leaves room to pan in both directions.
        canvas->set_scroll_samples(100000);
        test::press_at(*canvas, {c.from, 300}, c.button);
        test::move_to(*canvas, {c.to, 300}, c.button);
        test::release_at(*canvas, {c.to, 300}, c.button);
        // From 700.6 to 650.6 is -50 px, so the scroll grows by 22050 samples to 122050; 10 px to
        // the right takes it down by 4410 to 95590.
        EXPECT_EQ(canvas->state()._scroll_x, 100000 - std::llround((c.to - c.from) * 441.0));
    }
}

TEST_F(CanvasGesturesTest, MarkerClicksReadTheModifiersAtRelease) {
    for (int64_t t : {1000, 2000, 3000}) host->add({{"text", "m"}, {"time_ms", t}});
    // The press's modifiers only decide whether the press selects; the
    // release's decide what the click does.
    const struct {
        // Marker 1 is the one clicked. A plain release selects it alone even after a Ctrl press,
        // while a Ctrl release toggles it even after a plain press, which takes {0, 1} to {0}. Alt
        // takes it out of the selection.
        Qt::KeyboardModifiers at_press, at_release;
        QSet<int> before, after;
    } cases[] = {
        {{}, {}, {0, 2}, {1}},
        {Qt::ControlModifier, Qt::ControlModifier, {0}, {0, 1}},
        {Qt::ControlModifier, {}, {0}, {1}},
        {{}, Qt::ControlModifier, {0, 1}, {0}},
        {Qt::AltModifier, Qt::AltModifier, {1, 2}, {2}},
        {Qt::ShiftModifier, Qt::ShiftModifier, {2}, {1, 2}},  // range from the anchor (2)
    };
    for (const auto &c : cases) {
        canvas->state()._selected_marker_indices = c.before;
        // The anchor matters to the Shift case, where the range runs from 2 back to 1; -1 stands
        // for no anchor.
        canvas->state()._selection_anchor_idx = c.before.contains(2) ? 2 : -1;
        // At x 402, 2 px beside the marker, which is within reach of a click.
        test::press_at(*canvas, {x_of_ms(2000) + 2, 300}, Qt::LeftButton, c.at_press);
        test::release_at(*canvas, {x_of_ms(2000) + 2, 300}, Qt::LeftButton, c.at_release);
        EXPECT_EQ(canvas->get_selected_marker_indices(), c.after);
    }
}

// The whole selection moves with the marker that is dragged, but just that marker is reported; the
// others show up as moved in the host's list.
TEST_F(CanvasGesturesTest, DraggingOneOfThreeReportsOnlyIt) {
    for (int64_t t : {1000, 2000, 3000}) host->add({{"text", "m"}, {"time_ms", t}});
    canvas->state()._selected_marker_indices = {0, 1, 2};
    test::SignalLog log(*canvas);
    test::press_at(*canvas, {x_of_ms(2000), 300});
    // The drag starts above 5 px of travel, so exactly 5 px moves nothing.
    test::move_to(*canvas, {x_of_ms(2000) + 5, 300});  // not beyond 5 px yet
    EXPECT_EQ(log.spy("marker_moved").count(), 0);
    test::move_to(*canvas, {x_of_ms(2500), 300});
    test::release_at(*canvas, {x_of_ms(2500), 300});
    ASSERT_EQ(log.spy("marker_moved").count(), 1);
    EXPECT_EQ(log.spy("marker_moved").at(0).at(0).toInt(), 1);
    // The report holds the marker's new time, not the 500 ms it moved by.
    EXPECT_EQ(log.spy("marker_moved").at(0).at(1).toLongLong(), 2500);
    EXPECT_EQ(log.spy("marker_released").count(), 1);
    // A drag keeps the selection, where a plain click on the same marker would have cut it down to
    // that one.
    EXPECT_EQ(canvas->get_selected_marker_indices(), (QSet<int>{0, 1, 2}));
    // The outer markers go by the same 500 ms: 1000 to 1500 and 3000 to 3500.
    EXPECT_EQ(json_int(host->markers[0], "time_ms"), 1500);
    EXPECT_EQ(json_int(host->markers[2], "time_ms"), 3500);
}

// With a pre-roll the timeline begins below zero, and a marker may be dragged down to exactly that
// negative time.
TEST_F(CanvasGesturesTest, MarkerDragStopsAtTheStartOfThePreRoll) {
    host->add({{"text", "m"}, {"time_ms", 1000}});
    for (qint64 pre_roll : {2000, 700, 1234}) {
        SCOPED_TRACE(pre_roll);
        canvas->set_negative_time_offset(pre_roll);
        // The previous round left the marker at its pre-roll start, so it is put back and the list
        // handed to the canvas again.
        host->markers[0]["time_ms"] = 1000;
        canvas->set_markers(host->markers);
        test::SignalLog log(*canvas);
        // The pre-roll pushes everything right: with 2000 ms the marker at 1000 ms is at x 500,
        // with 1234 ms at x 423.4.
        const double x = 200 + double(pre_roll + 1000) / 10.0;
        // Ends at x 150, inside the header column and left of any timeline position.
        test::drag(*canvas, {x, 300}, {150, 300});
        ASSERT_GE(log.spy("marker_moved").count(), 1);
        // The limit is the pre-roll to the millisecond, -1234 as well, not the nearest 10 ms
        // pixel.
        EXPECT_EQ(log.spy("marker_moved").last().at(1).toLongLong(), -pre_roll);
    }
}

TEST_F(CanvasGesturesTest, NearestMarkerWithinTenPixels) {
    host->add({{"text", "a"}, {"time_ms", 3000}});   // x 500
    host->add({{"text", "b"}, {"time_ms", 3100}});   // x 510
    host->add({{"type", "light"}, {"time_ms", 3040}});  // not editable in guide mode
    EXPECT_EQ(canvas->_hit_test_marker(506), 1);  // 6 px from a, 4 px from b
    // This is right on the light cue at x 504, which is passed over; marker 0 is 4 px away and
    // marker 1 is 6.
    EXPECT_EQ(canvas->_hit_test_marker(504), 0);
    EXPECT_EQ(canvas->_hit_test_marker(520), -1);  // 10 px: out of reach
    EXPECT_EQ(canvas->_hit_test_marker(519), 1);
    EXPECT_EQ(canvas->_hit_test_marker(150), -1);
}

// Ctrl sweeps add to the selection and Alt sweeps take away from it. Clicks on empty timeline with
// Ctrl or Shift leave it as it is, and the Shift click also moves the position.
TEST_F(CanvasGesturesTest, MarqueeAndShiftClick) {
    for (int64_t t : {1000, 2000, 3000}) host->add({{"text", "m"}, {"time_ms", t}});
    test::SignalLog log(*canvas);
    canvas->state()._selected_marker_indices = {0};
    // Sweeps x 350 to 550, over the markers at x 400 and 500, and joins them to marker 0.
    test::drag(*canvas, {x_of_ms(1500), 300}, {x_of_ms(3500), 300}, Qt::ControlModifier, Qt::ControlModifier);
    EXPECT_EQ(canvas->get_selected_marker_indices(), (QSet<int>{0, 1, 2}));
    EXPECT_EQ(canvas->state()._selection_anchor_idx, 0);
    // Sweeps x 250 to 450, over markers 0 and 1, which leaves marker 2.
    test::drag(*canvas, {x_of_ms(500), 300}, {x_of_ms(2500), 300}, Qt::AltModifier, Qt::AltModifier);
    EXPECT_EQ(canvas->get_selected_marker_indices(), QSet<int>{2});
    test::click_at(*canvas, {x_of_ms(4500), 300}, Qt::LeftButton, Qt::ControlModifier);
    // Covers the two sweeps above as well: none of them moves the position.
    EXPECT_EQ(log.spy("position_changed").count(), 0);
    test::click_at(*canvas, {x_of_ms(4500), 300}, Qt::LeftButton, Qt::ShiftModifier);
    ASSERT_EQ(log.spy("position_changed").count(), 1);
    EXPECT_EQ(log.spy("position_changed").at(0).at(0).toLongLong(), 4500);
    EXPECT_EQ(canvas->get_selected_marker_indices(), QSet<int>{2});
}

// Markers are known by index, and the host can replace the list in the middle of a drag. The drag
// must go on with the same marker under its new index, or end if that marker is gone.
TEST_F(CanvasGesturesTest, ADragFollowsItsMarkerWhenTheListChanges) {
    for (int64_t t : {1000, 2000}) host->add({{"text", "m"}, {"time_ms", t}});
    test::SignalLog log(*canvas);
    test::press_at(*canvas, {x_of_ms(2000), 300});
    test::move_to(*canvas, {x_of_ms(2200), 300});
    // A regeneration finishing adds a marker in front of the dragged one.
    host->markers.insert(host->markers.begin(), ojson{{"text", "new"}, {"time_ms", 500}});
    canvas->set_markers(host->markers);
    test::move_to(*canvas, {x_of_ms(2400), 300});
    // The dragged marker was 1 and became 2 when the new one came in front.
    EXPECT_EQ(log.spy("marker_moved").last().at(0).toInt(), 2);
    EXPECT_EQ(json_int(host->markers[2], "time_ms"), 2400);
    // Index 1 now belongs to the marker that was 0; moving it would mean the drag had kept the old
    // index.
    EXPECT_EQ(json_int(host->markers[1], "time_ms"), 1000);
    // The dragged marker goes away: the drag ends and moves nothing else.
    host->markers.erase(host->markers.begin() + 2);
    canvas->set_markers(host->markers);
    // The end of the drag is reported by set_markers, while the button is still down.
    EXPECT_EQ(log.spy("marker_released").count(), 1);
    const int moves = log.spy("marker_moved").count();
    // The rest of the pointer's gesture comes in as usual and must have no effect, not even a
    // second release report.
    test::move_to(*canvas, {x_of_ms(2600), 300});
    test::release_at(*canvas, {x_of_ms(2600), 300});
    EXPECT_EQ(log.spy("marker_moved").count(), moves);
    EXPECT_EQ(log.spy("marker_released").count(), 1);
}

// A cut drag makes a band and a click removes the band under it; the host applies both, so later
// steps find the band on the canvas.
TEST_F(CanvasGesturesTest, CutDragsAndClicks) {
    canvas->set_cut_mode(true);
    test::SignalLog log(*canvas);
    // Under 5 px of travel is a click; no band under it: nothing.
    for (const auto &[from, to] : {std::pair{500.0, 504.0}, {500.9, 505.5}, {505.2, 500.9}}) {
        // The fractional pairs travel 4.6 and 4.3 px. Rounding or cutting off their ends first
        // could make 5 px of them and turn the click into a cut.
        test::drag(*canvas, {from, 300}, {to, 300});
        EXPECT_EQ(log.fired(), QStringList{}) << from << " to " << to;
    }
    test::drag(*canvas, {600, 300}, {500, 300});
    ASSERT_EQ(log.spy("cut_created").count(), 1);
    // The drag went leftwards, from 4000 to 3000 ms, and is still reported with the earlier time
    // first.
    EXPECT_EQ(log.spy("cut_created").at(0).at(0).toLongLong(), 3000);
    EXPECT_EQ(log.spy("cut_created").at(0).at(1).toLongLong(), 4000);
    ASSERT_EQ(host->cuts.size(), 1u);
    test::drag(*canvas, {550, 300}, {554, 300});  // a click on the band removes it
    EXPECT_EQ(log.spy("cut_removed").count(), 1);
    EXPECT_TRUE(host->cuts.empty());
    // With transients both ends land on them however far away.
    canvas->set_snap_targets(std::vector<double>{1000.0, 8000.0});
    // The ends are at 2500 and 5000 ms. The nearest targets are 1000, 1500 ms away, and 8000, 3000
    // ms away against 4000 for the other one.
    test::drag(*canvas, {450, 300}, {700, 300});
    EXPECT_EQ(log.spy("cut_created").last().at(0).toLongLong(), 1000);
    EXPECT_EQ(log.spy("cut_created").last().at(1).toLongLong(), 8000);
}

// An anchor click reports once on release even when nothing moved, while a trim drag reports each
// move and then its release once.
TEST_F(CanvasGesturesTest, AnchorAndTrimReleasesReportOnce) {
    canvas->set_song_warp_mode(true);
    canvas->_song_warp_add(500);
    test::SignalLog log(*canvas);
    test::click_at(*canvas, {canvas->_song_warp_x(canvas->get_song_warp_markers()[0]), 300});
    EXPECT_EQ(log.fired(), QStringList{"song_warp_markers_changed"});
    test::click_at(*canvas, {900, 300});  // away from every anchor
    EXPECT_EQ(log.fired(), QStringList{"song_warp_markers_changed"});

    canvas->set_trim_mode(true);
    // A new log, so that the signals of the anchor part don't count here.
    test::SignalLog trim(*canvas);
    test::press_at(*canvas, {200, 10});  // the Start handle
    for (double x : {250.0, 300.0, 350.0}) test::move_to(*canvas, {x, 10});
    test::release_at(*canvas, {350, 10});
    EXPECT_EQ(trim.spy("song_trim_changed").count(), 3);
    EXPECT_EQ(trim.spy("song_trim_released").count(), 1);
    // The handle ends 150 px into the timeline, which is 1.5 s; the trim is held in seconds.
    EXPECT_NEAR(std::get<0>(canvas->get_song_trim()), 1.5, 0.01);
}

// The click's signal goes through the host, which adds the cue, so the second half of the test can
// drag what the first half made.
TEST_F(CanvasGesturesTest, LightLaneClickAddsASnappedCue) {
    canvas->set_editor_mode("light");
    test::SignalLog log(*canvas);
    test::click_at(*canvas, {x_of_ms(4321.5), 30});
    ASSERT_EQ(log.spy("add_marker_requested").count(), 1);
    // The time travels as text, in whole milliseconds.
    EXPECT_EQ(log.spy("add_marker_requested").at(0).at(0).toString(), "4321");
    EXPECT_EQ(log.spy("add_marker_requested").at(0).at(1).toString(), "light");
    // The cue is there now: a drag of its body moves it.
    test::drag(*canvas, {x_of_ms(6000), 30}, {x_of_ms(7000), 30});
    // The cue is grabbed inside its body, away from its start at 4321, and moves by the 1000 ms
    // dragged instead of jumping to the pointer.
    EXPECT_EQ(log.spy("light_cue_moved").last().at(1).toLongLong(), 5321);
    EXPECT_EQ(log.spy("light_cue_released").count(), 1);
}

// Where a light cue is grabbed decides what the drag does: the body moves it, the right edge
// resizes it, and the upper corners set its fades. Each drag has a limit given by the neighbouring
// cues or the cue's own length.
TEST_F(CanvasGesturesTest, LightCueDragsByPart) {
    canvas->set_editor_mode("light");
    canvas->set_fades_enabled(true);
    // Snapping would pull the values off the exact positions expected below.
    canvas->set_snap_enabled(false);
    host->add({{"type", "light"}, {"time_ms", 0}, {"duration", 1000}});     // 0: x 200 .. 300
    // This is the cue dragged in each case. It has 2000 ms free before it and 3000 ms after, so a
    // move can start between 1000 and 6000, and a resize can reach 8000 - 3000 = 5000.
    host->add({{"type", "light"}, {"time_ms", 3000}, {"duration", 2000}});  // 1: x 500 .. 700
    host->add({{"type", "light"}, {"time_ms", 8000}, {"duration", 1000}});  // 2: x 1000 .. 1100
    const double y_low = 50;  // below the fade corners
    const struct {
        const char *name;
        QPointF from, to;
        const char *signal;
        int64_t want;  // the last value reported
    } cases[] = {
        {"move right into the next cue stops at its start", {600, y_low}, {1100, y_low}, "light_cue_moved", 6000},
        {"move left over the previous cue stops at its end", {600, y_low}, {300, y_low}, "light_cue_moved", 1000},
        {"resize below 100 ms stops at 100", {700, y_low}, {400, y_low}, "light_cue_resized", 100},
        {"resize up to the next cue", {700, y_low}, {1050, y_low}, "light_cue_resized", 5000},
        {"a fade-in stops at the cue's length", {500, 10}, {900, 10}, "light_cue_fade_changed", 2000},
        {"dragging left lengthens a fade-out", {700, 10}, {650, 10}, "light_cue_fade_changed", 500},
        // Fractional positions (scaled displays) are kept as they come.
        {"a fade-in grabbed between pixels and not moved stays 0", {500.7, 10}, {500.7, 10},
         "light_cue_fade_changed", 0},
        {"a fade-in dragged a whole 10 px from between pixels", {500.7, 10}, {510.7, 10}, "light_cue_fade_changed",
         100},
        {"a move from between pixels", {600.6, y_low}, {700.6, y_low}, "light_cue_moved", 4000},
    };
    for (const auto &c : cases) {
        // Each case starts from the same cues.
        host->markers[1]["time_ms"] = 3000;
        host->markers[1]["duration"] = 2000;
        host->markers[1]["fade_in_ms"] = 0;
        host->markers[1]["fade_out_ms"] = 0;
        canvas->set_markers(host->markers);
        test::SignalLog log(*canvas);
        test::drag(*canvas, c.from, c.to);
        ASSERT_GE(log.spy(c.signal).count(), 1) << c.name;
        const auto args = log.spy(c.signal).last();
        EXPECT_EQ(args.at(0).toInt(), 1) << c.name;
        // A fade report carries both fade lengths. The one not dragged is 0 here, so the larger of
        // the two is the one under test, whichever corner it was.
        const int64_t got = QString(c.signal) == "light_cue_fade_changed"
                                ? std::max(args.at(1).toLongLong(), args.at(2).toLongLong())
                                : args.at(1).toLongLong();
        EXPECT_EQ(got, c.want) << c.name;
        // However many values were reported on the way, the drag ends with a single release.
        EXPECT_EQ(log.spy("light_cue_released").count(), 1) << c.name;
    }
    // With fades off the corners resize instead.
    host->markers[1]["time_ms"] = 3000;
    host->markers[1]["duration"] = 2000;
    canvas->set_markers(host->markers);
    canvas->set_fades_enabled(false);
    test::SignalLog log(*canvas);
    test::drag(*canvas, {700, 10}, {650, 10});
    EXPECT_EQ(log.spy("light_cue_fade_changed").count(), 0);
    ASSERT_GE(log.spy("light_cue_resized").count(), 1) << log.fired().join(", ").toStdString();
    // 50 px to the left takes 500 ms off the duration of 2000.
    EXPECT_EQ(log.spy("light_cue_resized").last().at(1).toLongLong(), 1500);
}

// With the trim tool on, a press on a marker still selects it, but the drag that follows doesn't
// move it.
TEST_F(CanvasGesturesTest, TrimToolHoldsMarkersStill) {
    host->add({{"text", "m"}, {"time_ms", 3000}});
    canvas->set_trim_mode(true);
    test::SignalLog log(*canvas);
    test::drag(*canvas, {x_of_ms(3000), 300}, {x_of_ms(4000), 300});
    EXPECT_EQ(log.spy("marker_moved").count(), 0);
    EXPECT_EQ(canvas->get_selected_marker_indices(), QSet<int>{0});
}

// Qt delivers the second press of a double click as its own event type, so a handler for plain
// presses alone would miss every other quick click on the button.
TEST_F(CanvasGesturesTest, DoubleClickOnTheTopLaneMuteFlipsTwice) {
    test::SignalLog log(*canvas);
    const QPointF mute(20, 49);
    test::click_at(*canvas, mute);
    // Sent by hand in place of the second press, between the two releases.
    QMouseEvent dbl(QEvent::MouseButtonDblClick, mute, canvas->mapToGlobal(mute), Qt::LeftButton, Qt::LeftButton, {});
    QCoreApplication::sendEvent(canvas.get(), &dbl);
    test::release_at(*canvas, mute);
    EXPECT_EQ(log.spy("guide_regions_changed").count(), 2);
    // Two flips bring the mute back to where it started.
    EXPECT_FALSE(canvas->state()._guide_track_muted);
    // The header column has no menu of its own while per-stem warping is off.
    test::click_at(*canvas, {100, lane_y(0)}, Qt::RightButton);
    // The two mute flips are still the whole log, so the right click emitted nothing.
    EXPECT_EQ(log.fired().size(), 2);
}

// Devices that send many small deltas get a full 0.8 step for each event; ten of them take 441
// samples per pixel down to about 47.4.
TEST_F(CanvasGesturesTest, SmallWheelStepsEachZoomOneStep) {
    const double spp = canvas->state()._samples_per_pixel;
    for (int i = 0; i < 10; ++i) test::wheel_at(*canvas, {700, 300}, {0, 3}, Qt::ControlModifier);
    EXPECT_NEAR(canvas->state()._samples_per_pixel, spp * std::pow(0.8, 10), 1e-6);
}

// Adds an anchor to one lane, clicks its handle without moving it, and expects a report that names
// that lane.
TEST_F(CanvasGesturesTest, PerStemAnchorReleaseReportsTheLane) {
    canvas->set_warp_ui_enabled(true);
    canvas->_warp_add_marker(0, 500);
    ASSERT_EQ(lane(0).warp_markers.size(), 1u);
    const double hx = canvas->_warp_marker_x(lane(0), lane(0).warp_markers[0]);
    // Checks first that the handle is found at this point, 6 px below the lane's top, so that a
    // failure of the click below is not a matter of position.
    const auto handle = canvas->_warp_handle_at(hx, canvas->get_track_y(0) + 6);
    ASSERT_TRUE(handle.has_value());
    test::SignalLog log(*canvas);
    test::click_at(*canvas, {hx, double(canvas->get_track_y(0) + 6)});
    ASSERT_EQ(log.spy("track_warp_markers_changed").count(), 1);
    EXPECT_EQ(log.spy("track_warp_markers_changed").at(0).at(0).toString(), "lane0");
    test::click_at(*canvas, {hx, double(canvas->get_track_y(0) + 6)}, Qt::RightButton);  // removes it
    EXPECT_TRUE(lane(0).warp_markers.empty());
}

// Unlike an interrupted drag, which is reported, a drag cut off by clear is dropped: the lane it
// was shifting is gone with the song.
TEST_F(CanvasGesturesTest, ClearDropsAGestureOfTheSongThatWent) {
    canvas->set_time_shift_mode(true);
    canvas->set_samples_per_pixel(500.0);
    test::SignalLog log(*canvas);
    test::press_at(*canvas, {400, lane_y(0)});
    test::move_to(*canvas, {500, lane_y(0)});
    canvas->clear();
    EXPECT_FALSE(canvas->gesture_running());
    // The button comes up after the clear, and the shift of 50000 samples must not be reported
    // now.
    test::release_at(*canvas, {500, lane_y(0)});
    EXPECT_EQ(log.spy("track_time_shifted").count(), 0);
}

} // namespace
} // namespace qv
