// The canvas widget: its signals, lane operations with their peak workers and
// placeholder animation, clear and shutdown, and the repaint it asks for.
#include "canvas_fixture.h"
#include "gui/theme/theme.h"
#include "gui/timeline/canvas_painter.h"
#include "gui/timeline/timeline_canvas.h"
#include "gui/workers/thread_keeper.h"
#include "gui/theme/log_capture.h"
#include "gui/gui_test_kit.h"

#include <QPaintEvent>
#include <QPointer>
#include <QSemaphore>

namespace qv {
namespace {

using test::frames_of_silence;
using test::SignalLog;

// Paint regions the canvas was asked to repaint, one list per paint event.
class PaintLog : public QObject {
public:
    // Qt removes the filter when this object is destroyed, so a log on a test's stack can go
    // before the widget does.
    explicit PaintLog(QWidget *w) { w->installEventFilter(this); }
    std::vector<std::vector<QRect>> paints;
    bool eventFilter(QObject *, QEvent *e) override {
        if (e->type() == QEvent::Paint) {
            // The region comes as rectangles that do not overlap, so two overlapping update strips
            // of the same height show up here as one.
            const QRegion r = static_cast<QPaintEvent *>(e)->region();
            paints.emplace_back(r.begin(), r.end());
        }
        // Returning false lets the event through. Returning true would stop the widget from
        // painting.
        return false;
    }
};

class TimelineCanvasTest : public test::GuiTest {
protected:
    // The canvas goes first because its destruction can hand running workers to the keeper. The
    // wait then lets them finish before the base fixture is torn down, so no thread runs on into
    // the next test.
    void TearDown() override {
        canvas.reset();
        // Workers handed to the thread keeper end on their own.
        EXPECT_TRUE(QTest::qWaitFor([] { return kept_thread_count() == 0; }, 20000));
        test::GuiTest::TearDown();
    }
    // The canvas is made along with the fixture object, after the base class is constructed and
    // before SetUp runs.
    std::unique_ptr<TimelineCanvas> canvas = std::make_unique<TimelineCanvas>();

    // This blocks the GUI thread without running its event loop, so builds are finished afterwards
    // while their queued results are still undelivered. Two tests below depend on that state.
    void wait_for_workers() {
        for (PeakBuildWorker *w : canvas->peak_workers()) ASSERT_TRUE(w->wait(20000));
    }
};

TEST_F(TimelineCanvasTest, FiftySignalsInTheirOrder) {
    // The whole list is compared at once, so a signal that is added, removed, renamed or moved
    // fails the test.
    const QStringList expected{
        "position_changed", "zoom_changed", "scroll_changed", "scroll_y_changed", "marker_moved",
        "marker_released", "marker_action", "track_state_changed", "track_role_changed", "track_keep_changed",
        "track_warp_markers_changed", "song_warp_markers_changed", "warp_group_markers_changed",
        "track_stretch_requested", "add_marker_requested", "device_marker_requested", "guide_regions_changed",
        "extra_bar_requested", "remove_bar_requested", "track_time_shifted", "time_shift_reset_requested",
        "double_time_requested", "track_channel_edit_requested", "track_comp_toggled",
        "track_comp_regions_changed", "track_bt_mute_toggled", "track_bt_solo_toggled",
        "clear_all_solos_requested", "markers_deleted", "markers_copied", "marker_action_multi",
        "markers_nudge", "markers_nudge_transient", "markers_duplicate", "markers_pasted",
        "regenerate_guides_requested", "top_track_mode_changed", "add_count_sequence_requested",
        "light_cue_moved", "light_cue_resized", "light_cue_fade_changed", "light_cue_released",
        "tracks_reordered", "cut_created", "cut_removed", "cuts_cleared", "cut_context_requested",
        "song_trim_changed", "song_fade_changed", "song_trim_released"};
    SignalLog log(*canvas);
    EXPECT_EQ(log.names(), expected);
}

TEST_F(TimelineCanvasTest, ZoomAndScrollReportByTheirSignals) {
    canvas->resize(1200, 400);
    canvas->add_track("a", "A", frames_of_silence(600LL * 44100));
    SignalLog log(*canvas);

    // The zoom is limited to 1 to 20000. 0.5 becomes 1, so the following 1.0 changes nothing, and
    // 50000 becomes 20000, so repeating it changes nothing either. Four calls give two signals.
    canvas->set_samples_per_pixel(0.5);
    canvas->set_samples_per_pixel(1.0);
    canvas->set_samples_per_pixel(50000);
    canvas->set_samples_per_pixel(50000);
    EXPECT_EQ(log.fired(), (QStringList{"zoom_changed", "zoom_changed"})) << "repeating the zoom says nothing";
    // The signal carries the zoom that was applied and not the one asked for.
    EXPECT_EQ(log.spy("zoom_changed").at(0).at(0).toDouble(), 1.0);
    EXPECT_EQ(log.spy("zoom_changed").at(1).at(0).toDouble(), 20000.0);
    // Each spy is emptied after its check, so the next look at the log shows new signals alone.
    log.spy("zoom_changed").clear();

    // Scrolling differs from zooming here: each call reports, whether or not the position moved.
    canvas->set_scroll_samples(-10);
    canvas->set_scroll_samples(0);
    EXPECT_EQ(log.fired(), (QStringList{"scroll_changed", "scroll_changed"})) << "even when unchanged";
    log.spy("scroll_changed").clear();

    // An anchored zoom also adjusts the scroll position, so a listener gets one signal for each.
    canvas->set_zoom_anchored(4000.0);
    EXPECT_EQ(log.fired(), (QStringList{"zoom_changed", "scroll_changed"}));
    log.spy("zoom_changed").clear();
    log.spy("scroll_changed").clear();

    // The flag is cleared by hand so that the next call is the one that can set it again.
    canvas->state()._scene_dirty = false;
    canvas->set_scroll_y(0);
    EXPECT_TRUE(log.fired().isEmpty());
    EXPECT_TRUE(canvas->state()._scene_dirty) << "a repaint all the same";
    // One lane at the full height of the widget gives room to scroll, so the 50 below is accepted.
    // The change of height itself emits nothing.
    canvas->set_track_height(400);
    canvas->set_scroll_y(50);
    EXPECT_EQ(log.fired(), QStringList{"scroll_y_changed"});
    EXPECT_EQ(log.spy("scroll_y_changed").value(0).value(0).toInt(), 50);
}

TEST_F(TimelineCanvasTest, MoveTrackOutOfRangeOrInPlaceDoesNothing) {
    for (const char *id : {"a", "b", "c"}) canvas->add_track(id, id, frames_of_silence(10));
    SignalLog log(*canvas);
    // With three lanes, moving 2 to 2 is in place and moving 0 to 5 is out of range. Neither may
    // emit a signal or mark the scene for rebuilding.
    canvas->state()._scene_dirty = false;
    canvas->move_track(2, 2);
    canvas->move_track(0, 5);
    EXPECT_TRUE(log.fired().isEmpty());
    EXPECT_FALSE(canvas->state()._scene_dirty);
    EXPECT_EQ(canvas->state()._tracks[0]->track_id, QStringLiteral("a"));
    // Taking lane 0 to index 2 turns a, b, c into b, c, a.
    canvas->move_track(0, 2);
    EXPECT_EQ(canvas->state()._tracks[2]->track_id, QStringLiteral("a"));
    EXPECT_TRUE(log.fired().isEmpty()) << "only a header drag reports a reorder";
}

TEST_F(TimelineCanvasTest, PlaceholderAnimationRunsOnlyWhileAPlaceholderExists) {
    EXPECT_FALSE(canvas->loading_animation_active());
    canvas->add_loading_track("p1", "Drums", 7938000);
    canvas->add_loading_track("p2", "Bass", 7938000);
    EXPECT_TRUE(canvas->loading_animation_active());
    // The ticks are called directly and no event loop runs in between, so the timer adds none of
    // its own. Each call moves the phase by 0.18, which makes 0.36 after two.
    canvas->_tick_loading();
    canvas->_tick_loading();
    EXPECT_NEAR(canvas->loading_phase(), 0.36, 1e-12);

    canvas->finish_loading_track("p1", frames_of_silence(1000));
    EXPECT_TRUE(canvas->loading_animation_active()) << "p2 is still loading";
    // Removing the last placeholder must stop the timer just as finishing it would.
    canvas->remove_track("p2");
    EXPECT_FALSE(canvas->loading_animation_active());

    canvas->add_loading_track("p3", "Keys", 100);
    EXPECT_TRUE(canvas->loading_animation_active());
    EXPECT_NEAR(canvas->loading_phase(), 0.36, 1e-12) << "a restart keeps the phase";
    canvas->state()._tracks.back()->loading = false;  // as if swapped behind the canvas's back
    // The tick looks at the lanes itself, so the timer ends even if no lane operation told the
    // canvas that loading was over.
    canvas->_tick_loading();
    EXPECT_FALSE(canvas->loading_animation_active()) << "a tick with nothing loading stops the timer";
}

TEST_F(TimelineCanvasTest, PeaksArriveByQueuedSignalOnTheirLane) {
    // The builder runs on a worker thread while the test reads the count on the GUI thread, hence
    // the atomic.
    std::atomic<int> built{0};
    canvas->set_peak_builder([&](const AudioSegment &audio) -> Result<PeaksPtr> {
        ++built;
        return PeaksPtr(std::make_shared<const MultiResPeaks>(audio.frame_count(), audio.frame_rate()));
    });
    // The lane reference stays usable while results arrive, because the canvas fills in this same
    // object.
    TrackData &lane = canvas->add_track("a", "A", frames_of_silence(4410, 44100, 2));
    EXPECT_EQ(paint::lane_status_text(lane), paint::LOADING_TEXT);
    wait_for_workers();
    EXPECT_FALSE(lane.peaks) << "nothing lands before the GUI thread takes the queued result";
    // Waiting this way runs the event loop, which is what finally delivers the queued result to
    // the lane.
    ASSERT_TRUE(QTest::qWaitFor([&] { return bool(lane.peaks); }, 10000));
    // The count is in frames: the two channels do not double it to 8820.
    EXPECT_EQ(lane.peaks->total_samples, 4410);
    EXPECT_EQ(built.load(), 1);
    EXPECT_TRUE(paint::lane_status_text(lane).isEmpty());
}

TEST_F(TimelineCanvasTest, AFailedPeakBuildSaysSoInsteadOfLoadingForEver) {
    test::LogCapture logs("timeline_canvas");
    // A builder that returns an error must leave a message on the lane. The message is what turns
    // the loading text into the failure text, and the log line names the lane's id.
    canvas->set_peak_builder([](const AudioSegment &) -> Result<PeaksPtr> { return fail("no memory"); });
    TrackData &lane = canvas->add_track("stem-1", "A", frames_of_silence(100));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !lane.peaks_error.isEmpty(); }, 10000));
    EXPECT_FALSE(lane.peaks);
    EXPECT_EQ(paint::lane_status_text(lane), paint::PEAKS_FAILED_TEXT);
    EXPECT_EQ(logs.count_containing("Peak error stem-1: no memory"), 1);

    // A thrown exception has to be caught inside the worker, since one that escapes a thread ends
    // the program. It reaches the lane as an ordinary error, with a prefix that tells the two
    // apart in the log.
    canvas->set_peak_builder([](const AudioSegment &) -> Result<PeaksPtr> { throw std::runtime_error("boom"); });
    TrackData &thrown = canvas->add_track("stem-2", "B", frames_of_silence(100));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !thrown.peaks_error.isEmpty(); }, 10000));
    EXPECT_EQ(logs.count_containing("Peak error stem-2: Unexpected error: boom"), 1);
}

TEST_F(TimelineCanvasTest, APeakResultFromBeforeClearIsDropped) {
    // The same song loaded again reuses its lane ids: a result that was
    // already on its way when the canvas was cleared must not land on the new lane.
    canvas->set_peak_builder([](const AudioSegment &audio) -> Result<PeaksPtr> {
        return PeaksPtr(std::make_shared<const MultiResPeaks>(audio.frame_count(), audio.frame_rate()));
    });
    // The two loads use different lengths, 1111 and 2222, so the final check can tell whose peaks
    // arrived.
    canvas->add_track("a", "A", frames_of_silence(1111));
    wait_for_workers();  // the result is queued, not yet delivered
    canvas->clear();
    // The semaphore starts with no permits, so the second build cannot finish before the release.
    // Peaks seen on the new lane until then could only come from the first load.
    QSemaphore hold;
    canvas->set_peak_builder([&](const AudioSegment &audio) -> Result<PeaksPtr> {
        hold.acquire();
        return PeaksPtr(std::make_shared<const MultiResPeaks>(audio.frame_count(), audio.frame_rate()));
    });
    TrackData &again = canvas->add_track("a", "A", frames_of_silence(2222));
    // These two calls deliver what is already queued for the GUI thread, including a late result
    // of the first build if it was not discarded.
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents();
    // This check does not leave the test when it fails. The release below has to run, or the
    // worker would stay blocked on a semaphore that no longer exists.
    EXPECT_FALSE(again.peaks) << "the old load's peaks reached the new lane";
    hold.release();
    ASSERT_TRUE(QTest::qWaitFor([&] { return bool(again.peaks); }, 10000));
    EXPECT_EQ(again.peaks->total_samples, 2222);
}

TEST_F(TimelineCanvasTest, ClearEmptiesTheHostsMarkerListAndForgetsLanes) {
    MarkerList host{ojson{{"type", "guide"}, {"time_ms", 1000}}, ojson{{"type", "light"}}};
    // The canvas keeps the address of this list and no copy, which is why clearing can empty it in
    // place and the pointer still equals &host afterwards.
    canvas->set_markers(host);
    canvas->add_track("a", "A", frames_of_silence(44100), {.offset_samples = 500});
    canvas->set_negative_time_offset(250);
    canvas->set_song_tempo(1.5);
    canvas->set_song_warp_markers({{100.0, 200.0}});
    // Ticks and zoom are set to values of their own as well, because they must survive the clear
    // while the song's own data goes back to its defaults.
    canvas->set_tempo_norm({{1000.0, 1010.0, true}, {2000.0, 2000.0, false}}, "a");
    canvas->state()._warp_group_mode = true;
    canvas->set_warp_group_members({"a"}, "a");
    canvas->set_group_warp_markers({{10.0, 20.0}});
    canvas->set_samples_per_pixel(300.0);
    // Both counters are read just before the clear, so the checks show that it raises each of them
    // by exactly one, however many layers it resets.
    const int64_t epoch = canvas->state()._disp_epoch;
    const quint64 generation = canvas->load_generation();

    canvas->clear();
    const CanvasState &s = canvas->state();
    EXPECT_TRUE(host.empty()) << "the host's own list is emptied in place";
    EXPECT_EQ(s._markers, &host);
    EXPECT_EQ(s.find_track("a"), nullptr);
    EXPECT_EQ(s._total_samples, 0);
    EXPECT_EQ(s._negative_time_offset_samples, 0);
    EXPECT_EQ(s._song_tempo, 1.0);
    EXPECT_TRUE(s._song_warp_markers.empty());
    EXPECT_FALSE(s._song_disp_map);
    EXPECT_FALSE(s._warp_group_mode);
    EXPECT_TRUE(s._group_markers.empty());
    EXPECT_EQ(s._disp_epoch, epoch + 1);
    EXPECT_EQ(canvas->load_generation(), generation + 1);
    EXPECT_EQ(s._tempo_norm_ticks.size(), 2u) << "normalisation stays for the next song";
    EXPECT_EQ(s._tempo_norm_exempt_id, QStringLiteral("a"));
    EXPECT_EQ(s._samples_per_pixel, 300.0);
    // The canvas lists no workers after a clear, although a build was started for lane a and the
    // event loop has not run since.
    EXPECT_TRUE(canvas->peak_workers().empty());
}

TEST_F(TimelineCanvasTest, ShutdownNeverDestroysARunningPeakWorker) {
    // With no permits to start with, the builder blocks, so the worker is certain not to have
    // finished when shutdown is called.
    QSemaphore hold;
    canvas->set_peak_builder([&](const AudioSegment &audio) -> Result<PeaksPtr> {
        hold.acquire();
        return PeaksPtr(std::make_shared<const MultiResPeaks>(audio.frame_count(), audio.frame_rate()));
    });
    canvas->add_track("a", "A", frames_of_silence(100));
    // The pointer turns null by itself when the worker is destroyed, so it shows whether the
    // object is still there without touching it.
    QPointer<PeakBuildWorker> worker = canvas->peak_workers().front();
    // Destroying a QThread that is still running aborts the program. Shutdown passes the worker to
    // the thread keeper instead, which then holds one thread.
    canvas->shutdown();
    EXPECT_FALSE(worker.isNull());
    EXPECT_EQ(kept_thread_count(), 1);
    // The canvas is destroyed while the build is still blocked, so the worker has to live on
    // without it. The release comes after that.
    canvas.reset();
    hold.release();
    // The wait also protects the semaphore, which the builder uses by reference: the worker is
    // gone before the local variable is.
    EXPECT_TRUE(QTest::qWaitFor([&] { return worker.isNull(); }, 20000));
    EXPECT_EQ(kept_thread_count(), 0);
}

TEST_F(TimelineCanvasTest, ShutdownNeverDestroysARunningRender) {
    canvas->resize(600, 200);
    // The first semaphore tells the test that a render has begun, the second keeps that render
    // from ending.
    QSemaphore entered, hold;
    canvas->render_thread()->set_render_function([&](const WaveRenderJob &job) -> Result<WaveImage> {
        entered.release();
        hold.acquire();
        return render_wave_job(job);
    });
    TrackData &lane = canvas->add_track("a", "A", frames_of_silence(44100));
    // The peaks must be there first, as a lane without them shows a status text in place of its
    // waveform.
    ASSERT_TRUE(QTest::qWaitFor([&] { return bool(lane.peaks); }, 10000));
    // The canvas is never shown here. Painting it into an image runs its paint code without a
    // window.
    QImage img(canvas->size(), QImage::Format_ARGB32_Premultiplied);
    canvas->render(&img);  // asks for the lane's image
    // This waits until the render thread is inside the function, so shutdown is sure to meet a
    // running render and not an idle thread.
    ASSERT_TRUE(entered.tryAcquire(1, 20000));
    QPointer<WaveRenderThread> thread = canvas->render_thread();
    canvas->shutdown();  // waits its while for the held render, then lets go
    EXPECT_EQ(canvas->render_thread(), nullptr);
    ASSERT_FALSE(thread.isNull());
    EXPECT_TRUE(is_kept(thread));
    canvas.reset();
    hold.release();
    EXPECT_TRUE(QTest::qWaitFor([&] { return thread.isNull(); }, 20000)) << "gone once its render ended";
}

TEST_F(TimelineCanvasTest, PlayheadMovesRepaintOnlyStripsAroundIt) {
    canvas->resize(1000, 300);
    canvas->set_samples_per_pixel(441.0);  // 10 ms per pixel
    canvas->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(canvas.get()));
    // The playhead is brought to a known x and drawn there before the log is attached, so the
    // first recorded paint belongs to the next move.
    canvas->set_playhead_ms(3000.0);  // x = 500
    ASSERT_TRUE(QTest::qWaitFor([&] { return canvas->state()._drawn_playhead_x == std::optional<int>(500); }, 10000));
    PaintLog log(canvas.get());

    // A strip reaches 32 px to each side of the playhead. Going from 500 to 520 needs 468 to 532
    // and 488 to 552, which merge into one strip 84 px wide.
    canvas->set_playhead_ms(3200.0);  // 20 px
    ASSERT_TRUE(QTest::qWaitFor([&] { return log.paints.size() == size_t(1); }, 10000));
    EXPECT_EQ(log.paints[0], (std::vector<QRect>{QRect(468, 0, 84, 300)}));
    EXPECT_FALSE(canvas->state()._scene_dirty) << "the scene is not rebuilt for the playhead";

    // 0.01 ms is about 0.44 of a sample, so the playhead stays on the same whole sample.
    canvas->set_playhead_ms(3200.01);  // the same sample
    // Strips further apart than their width (40 px gives two overlapping
    // strips, which the paint region merges).
    canvas->set_playhead_ms(4200.0);  // 100 px
    ASSERT_TRUE(QTest::qWaitFor([&] { return log.paints.size() == size_t(2); }, 10000));
    std::vector<QRect> strips = log.paints[1];
    // Sorting by x makes the comparison independent of the order in which the region lists its
    // parts. The strips lie around 520 and 620, with 36 px between them left untouched.
    std::sort(strips.begin(), strips.end(), [](const QRect &a, const QRect &b) { return a.x() < b.x(); });
    EXPECT_EQ(strips, (std::vector<QRect>{QRect(488, 0, 64, 300), QRect(588, 0, 64, 300)}));
    EXPECT_EQ(canvas->state()._drawn_playhead_x, std::optional<int>(620));
}

TEST_F(TimelineCanvasTest, AnchorListsCrossTheBoundaryAsCopies) {
    canvas->resize(1200, 300);
    canvas->add_track("a", "A", frames_of_silence(60LL * 44100));
    canvas->set_samples_per_pixel(441.0);
    canvas->state()._song_warp_mode = true;
    std::vector<WarpMarker> held{{1000.0, 1000.0}};
    canvas->set_song_warp_markers(held);
    SignalLog log(*canvas);

    // The edit changes the canvas's own list, so the caller's vector must still hold 1000 ms.
    canvas->_song_warp_set_dest(0, 350.0);  // 1500 ms
    EXPECT_EQ(held[0].dest_ms, 1000.0) << "the workbench's list is not the canvas's";
    canvas->_song_warp_add(600.0);
    ASSERT_EQ(log.spy("song_warp_markers_changed").size(), 2);
    // The first report is read after the second edit. It must still hold one anchor, although the
    // canvas has two by now.
    const auto first = log.spy("song_warp_markers_changed").at(0).at(0).value<std::vector<WarpMarker>>();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_NEAR(first[0].dest_ms, 1500.0, 1e-9) << "an earlier report is not changed by later edits";
    EXPECT_EQ(canvas->get_song_warp_markers().size(), 2u);

    // Index 7 does not exist, so no song report follows. The per-stem add after it reports on its
    // own signal and leaves the song count at two.
    canvas->_song_warp_remove(7);
    canvas->_warp_add_marker(0, 300.0);
    EXPECT_EQ(log.spy("track_warp_markers_changed").size(), 1);
    EXPECT_EQ(log.spy("song_warp_markers_changed").size(), 2) << "an index outside the list reports nothing";
}

TEST_F(TimelineCanvasTest, WarpEditingNeedsTheEngineAndNoOwningTool) {
    canvas->set_warp_ui_enabled(true);
    EXPECT_TRUE(canvas->state()._warp_ui_enabled);
    // The mode is set directly on the state, so the editing flag is worked out again only by the
    // next call. That call gives off for editing while the engine itself stays on.
    canvas->state()._trim_mode = true;
    canvas->set_warp_ui_enabled(true);
    EXPECT_FALSE(canvas->state()._warp_ui_enabled);
    EXPECT_TRUE(canvas->state()._warp_engine_on);
    // Trim mode is ended first, so the last check rests on the engine being switched off and not
    // on the tool.
    canvas->state()._trim_mode = false;
    canvas->set_warp_ui_enabled(false);
    EXPECT_FALSE(canvas->state()._warp_ui_enabled);
}

} // namespace
} // namespace qv
