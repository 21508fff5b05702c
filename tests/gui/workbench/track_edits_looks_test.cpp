/*
 * Builds a whole workbench window over fake engine candidates, gives it a guitar lane and a click
 * lane, and checks both the canvas state and a grab of the painted window. Lanes are written
 * directly into the song, the audio cache, the canvas and the mixer, and the edits then go through
 * the workbench's click and comp handlers. The test waits for the click edits to settle before
 * comping, and for lane peaks before grabbing. Geometry is turned into window coordinates, so
 * colours can be counted in exact areas.
 */
#include "core/app/shortcuts.h"
#include "core/dsp/click_synth.h"
#include "fakes/fake_playback_engine.h"
#include "gui/gui_test_kit.h"
#include "gui/theme/theme.h"
#include "gui/timeline/canvas_constants.h"
#include "gui/timeline/lane_ops.h"
#include "gui/timeline/timeline_canvas.h"
#include "gui/timeline/view_geometry.h"
#include "gui/widgets/inspector_panel.h"
#include "gui/workbench/workbench_click.h"
#include "gui/workbench/workbench_comp.h"
#include "gui/workbench/workbench_widget.h"
#include "support/pixels.h"

#include <QSettings>
#include <QTest>

#include <cmath>

#include <gtest/gtest.h>

namespace qv {
namespace {

// A guitar lane comped in keep mode with its sub-lane, above a click lane
// with two extra bars reaching into the pre-roll.
class TrackEditsLooksTest : public test::GuiTest {
protected:
    void SetUp() override {
        GuiTest::SetUp();
        detail::reset_shortcut_manager();
        Result<WorkbenchWidget *> made = WorkbenchWidget::create(nullptr, {test::fake_engine_candidates(), timers, clock});
        ASSERT_TRUE(made);
        wb.reset(*made);
        wb->resize(1280, 800);
        wb->show();
    }
    void TearDown() override {
        // A failed assertion in SetUp still leads here, with the pointer null. Otherwise
        // background work has to end before the widget is destroyed.
        if (wb) { EXPECT_TRUE(wb->wait_for_background(20000)); }
        // The widget goes before the base fixture is torn down, because it was built with that
        // fixture's timers and clock.
        wb.reset();
        detail::reset_shortcut_manager();
        GuiTest::TearDown();
    }
    // Registers one track under the same id in the model, the audio cache, the canvas and the
    // mixer, and returns that id for the edit handlers. The song gets a copy, so the local model
    // stays valid for the later calls. The colour is an unchecked index into TRACK_COLORS.
    QString add(const char *file, TrackRole role, const AudioSegment &audio, int colour) {
        TrackModel t(QString::fromLatin1(file), QString::fromLatin1(file), role, 0);
        t.duration_ms = audio.length_ms();
        wb->current_song->tracks.push_back(t);
        wb->_loaded_audio[t.id] = audio;
        AddTrackOptions opt;
        opt.color = QColor(QString::fromLatin1(TRACK_COLORS[size_t(colour)]));
        opt.role = role_value(role);
        wb->canvas->add_track(t.id, QString::fromLatin1(file), audio, opt);
        EXPECT_TRUE(wb->mixer->add_track(t, audio));
        return t.id;
    }
    QRect in_wb(QWidget *w) const { return QRect(w->mapTo(wb.get(), QPoint(0, 0)), w->size()); }
    std::unique_ptr<WorkbenchWidget> wb;
};

TEST_F(TrackEditsLooksTest, ACompLaneInKeepModeAndAClickWithTwoExtraBars) {
    wb->current_song = SongModel(QStringLiteral("Song"));
    wb->_update_empty_overlay_visibility();
    std::vector<float> tone(size_t(44100 * 8));
    for (size_t i = 0; i < tone.size(); ++i) tone[i] = 0.6f * float(std::sin(2.0 * M_PI * 220.0 * double(i) / 44100.0));
    const QString guitar = add("Guitar.wav", TrackRole::GUITAR,
                               AudioSegment::from_float_interleaved(tone, 44100, 1, 2), 0);
    const QString click = add("Click.wav", TrackRole::CLICK, generate_click(120, 6000, 1, 4), 1);
    wb->click_edits->_enforce_click_alignment(click);
    // Each added bar lasts 2 s here, so two of them move the click's start back by 4 s, or 176400
    // samples at 44100 Hz.
    wb->click_edits->_add_extra_bar(click);
    wb->click_edits->_add_extra_bar(click);
    // The bars are produced asynchronously, so the event loop has to run before the count is read.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !wb->click_edits->edits_pending(); }, 20000));
    ASSERT_EQ(wb->current_song->tracks[1].extra_bar->count, 2);
    wb->comp_edits->_on_track_comp_toggled(guitar, true, QStringLiteral("keep"));
    wb->comp_edits->_on_track_comp_regions_changed(guitar, {{1000, 3000}});
    wb->_zoom_fit_h();
    ASSERT_TRUE(QTest::qWaitFor([&] {
        return std::all_of(wb->canvas->state()._tracks.begin(), wb->canvas->state()._tracks.end(),
                           [](const auto &t) { return bool(t->peaks); });
    }, 20000)) << "lane peaks";

    const QRect canvas = in_wb(wb->canvas);
    const QColor guitar_colour(QString::fromLatin1(TRACK_COLORS[0]));
    const QColor click_colour(QString::fromLatin1(TRACK_COLORS[1]));
    const QColor keep(QString::fromLatin1(timeline::COMP_KEEP_COLOR));
    const QImage img = test::grab_window(wb.get(), QStringLiteral("workbench_comp_keep_and_click_bars.png"));

    const ViewGeometry geo(wb->canvas->state());
    const int guitar_y = canvas.top() + geo.get_track_y(0);
    const int click_y = canvas.top() + geo.get_track_y(1);
    const int lane_h = wb->canvas->state()._track_height;
    ASSERT_GT(click_y, guitar_y + lane_h);  // the sub-lane sits between the two lanes
    // The comp colour marks the region and the sub-lane, inside the canvas only.
    EXPECT_GT(test::count_near(img, QRect(canvas.left(), guitar_y, canvas.width(), click_y - guitar_y), keep, 16), 100);
    EXPECT_EQ(test::count_near(img, QRect(canvas.left(), click_y, canvas.width(), lane_h), keep, 16), 0);
    const QRect frame = in_wb(wb->timeline_frame);
    // QRect::right() is the last column inside the frame. With a right edge of 999 and the
    // inspector at 1010, the gap is 9 wide and covers columns 1001 to 1009, leaving out column
    // 1000.
    const int right_gap = in_wb(wb->inspector).left() - frame.right() - 2;
    for (const QColor &c : {keep, click_colour, guitar_colour})
        EXPECT_EQ(test::count_near(img, QRect(frame.right() + 2, frame.top(), right_gap, frame.height()), c, 6), 0);
    // The click's two added bars reach 4 s into the pre-roll, before the guitar's start.
    EXPECT_EQ(wb->canvas->state()._tracks[1]->offset_samples, -4 * 44100);
    EXPECT_EQ(wb->canvas->state()._tracks[0]->offset_samples, 0);
    // The pre-roll is reported as a positive length in milliseconds, although the lane's offset is
    // negative.
    EXPECT_EQ(wb->canvas->get_negative_time_offset_ms(), 4000);
    // The sub-lane's header stripe wears the comp colour left of the lanes.
    EXPECT_GT(test::count_near(img, QRect(canvas.left(), guitar_y + lane_h, 8, click_y - guitar_y - lane_h), keep, 16), 20);
}

} // namespace
} // namespace qv
