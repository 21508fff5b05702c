/*
 * Drives the workbench's cut and trim tools through the signals of its canvas, bars and menus,
 * then checks the song model, the undo steps, the controls and the calls that reach the engine. A
 * cut goes from a canvas signal into the song's cut list and starts a bake; the baked stems
 * replace the plain ones once the event loop has delivered the result. The tests use that gap
 * between a finished bake and its delivery to place edits, seeks and song changes in it. Debounces
 * and playback ticks run on hand-advanced timers, so a test must advance them before it looks for
 * their effect. One test renders through the plain engine instead of the fake one, and two compare
 * pixels of a window grab.
 */
#include "core/app/shortcuts.h"
#include "core/engine/audio_engine.h"
#include "fakes/fake_audio_backend.h"
#include "fakes/fake_playback_engine.h"
#include <QSettings>
#include "gui/gui_test_kit.h"
#include "gui/workbench/fake_workbench.h"
#include "gui/timeline/canvas_fixture.h"
#include "gui/timeline/canvas_menus.h"
#include "gui/timeline/time_mapper.h"
#include "gui/timeline/timeline_canvas.h"
#include "gui/timeline/canvas_constants.h"
#include "gui/theme/theme.h"
#include "gui/workbench/cut_trim_bars.h"
#include "gui/workbench/marker_toolbar.h"
#include "gui/workbench/transport_bar.h"
#include "gui/workbench/workbench_cuts.h"
#include "gui/workbench/workbench_markers.h"
#include "gui/workbench/workbench_speed.h"
#include "gui/workbench/workbench_widget.h"

#include <QDoubleSpinBox>
#include <QInputDialog>
#include <QMenu>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace qv {
namespace {

// A bound 20 s song with a click stem at 1 kHz clicking at 0, 500 and 1000 ms
// (none with `click` false) and a vocal stem, on the fake engine.
class SongCutsTest : public test::GuiTest {
protected:
    // `cuts` points into the workbench, so it can be set only once the workbench is open.
    // ASSERT_NO_FATAL_FAILURE ends SetUp when opening fails; gtest then skips the test body but
    // still runs TearDown.
    void SetUp() override {
        GuiTest::SetUp();
        detail::reset_shortcut_manager();
        ASSERT_NO_FATAL_FAILURE(test::open_fake_workbench(wb, engine, timers, clock));
        cuts = wb->cut_edits;
        bind_song(QStringLiteral("Song"));
        wb->resize(1280, 800);
    }
    void TearDown() override {
        // `wb` is null here when SetUp failed early. Otherwise bakes and background jobs are
        // waited out first, so that none is still running when the workbench is destroyed.
        if (wb) {
            EXPECT_TRUE(cuts->wait_for_bake(30000));
            EXPECT_TRUE(wb->wait_for_background(20000));
        }
        wb.reset();
        detail::reset_shortcut_manager();
        GuiTest::TearDown();
    }
    // Puts a song into the workbench by hand: each track goes to the canvas, the engine and
    // `_loaded_audio`, and the finished model becomes `current_song`. It adds to what is there, so
    // a test that wants another song calls `wb->_clear()` first.
    void bind_song(const QString &title, bool click = true) {
        SongModel song(title);
        song.staging_dir = path(title);
        for (const char *id : {"Click", "Vocals"}) {
            TrackModel t(QStringLiteral("%1.wav").arg(id), QStringLiteral("%1.wav").arg(id),
                         QLatin1String(id) == QLatin1String("Vocals") ? TrackRole::VOCALS : TrackRole::OTHER, 0);
            t.id = QString::fromLatin1(id);
            song.tracks.push_back(t);
            wb->canvas->add_track(t.id, t.filename, test::frames_of_silence(44100 * 20));
            EXPECT_TRUE(engine->add_track(t, AudioSegment(), true, false, nullptr));
            // 20000 samples at 1000 Hz make 20 s with one sample per millisecond, so a sample's
            // index is its time in ms: `mono[500]` is the click at 500 ms.
            std::vector<float> mono(20000, 0.0f);
            if (click && t.id == QLatin1String("Click"))
                for (int at : {0, 500, 1000}) mono[size_t(at)] = 0.9f;
            if (t.id == QLatin1String("Vocals"))
                for (size_t i = 0; i < mono.size(); ++i) mono[i] = 0.2f * float(std::sin(double(i)));
            wb->_loaded_audio[t.id] = AudioSegment::from_float_interleaved(mono, 1000, 1, 2);
        }
        wb->current_song = song;
        // Snapping works on click transients taken from the loaded audio, so this comes after the
        // new stems and song are in place; otherwise positions found earlier could be used for
        // this song.
        wb->marker_edits->_invalidate_click_transients();
        wb->_update_empty_overlay_visibility();
    }
    std::vector<SongCut> song_cuts() const { return wb->current_song->song_cuts; }
    // Lets a started bake hand its result over.
    void finish_bake() {
        // Waiting ends the worker's part only; the result is taken when the events run. If that
        // starts a follow-up bake, the follow-up may still be running on return, and the caller
        // needs a second finish_bake.
        ASSERT_TRUE(cuts->wait_for_bake(30000));
        QCoreApplication::processEvents();
    }
    // A track the engine has no entry for reads as false, the same as one that is not prebaked.
    bool prebaked(const char *id) const { return engine->prebaked.value(QString::fromLatin1(id)); }
    QString last_step() const { return wb->undo_manager->undo_description(); }

    std::unique_ptr<WorkbenchWidget> wb;
    test::FakePlaybackEngine *engine = nullptr;
    // Not owned: it belongs to `wb` and dangles after `wb.reset()`.
    WorkbenchCuts *cuts = nullptr;
};

TEST_F(SongCutsTest, DraggedCutsSnapMergeAndReportInTheCutBar) {
    emit wb->marker_bar->cut_mode_toggled(true);
    EXPECT_FALSE(wb->cut_controls->isHidden());
    EXPECT_EQ(wb->cut_controls->lbl_status->text(), QStringLiteral("No cuts - drag on the timeline to cut"));
    // Both edges on the click at 500: no cut, no step.
    emit wb->canvas->cut_created(480, 530);
    EXPECT_TRUE(song_cuts().empty());
    EXPECT_EQ(wb->undo_manager->undo_count(), 0);

    // 470 snaps forward to 500 and 1030 back to 1000, so 500 ms go, shown as 0.5s.
    emit wb->canvas->cut_created(470, 1030);
    ASSERT_EQ(song_cuts().size(), 1u);
    EXPECT_EQ(song_cuts()[0].start_ms, 500);
    EXPECT_EQ(song_cuts()[0].end_ms, 1000);
    EXPECT_EQ(last_step(), QStringLiteral("Add cut"));
    EXPECT_EQ(wb->cut_controls->lbl_status->text(), QStringLiteral("1 cut(s) • 0.5s removed"));
    EXPECT_EQ(wb->canvas->get_song_cuts().size(), 1u);
    finish_bake();

    // Undo takes the cut away again; redo brings it back.
    wb->undo();
    EXPECT_TRUE(song_cuts().empty());
    wb->redo();
    EXPECT_EQ(song_cuts().size(), 1u);
}

TEST_F(SongCutsTest, WithoutAClickCutsLandWhereDragged) {
    // The song bound by SetUp has clicks, so it is cleared away before one without them is bound.
    wb->_clear();
    bind_song(QStringLiteral("NoClick"), false);
    emit wb->marker_bar->cut_mode_toggled(true);
    emit wb->canvas->cut_created(1234, 2345);
    ASSERT_EQ(song_cuts().size(), 1u);
    EXPECT_EQ(song_cuts()[0].start_ms, 1234);
    EXPECT_EQ(song_cuts()[0].end_ms, 2345);
    // 2345 - 1234 = 1111 ms, shown as 1.1s. The note on free placement tells the user why the
    // edges did not snap.
    EXPECT_EQ(wb->cut_controls->lbl_status->text(),
              QStringLiteral("1 cut(s) • 1.1s removed  no click transients - free placement"));
    emit wb->canvas->cut_removed(5);  // outside the list: nothing
    EXPECT_EQ(song_cuts().size(), 1u);
    // A cut that overlaps merges into the earlier one, whose settings win.
    wb->current_song->song_cuts[0].crossfade_ms = 80;
    wb->current_song->song_cuts[0].track_crossfades.set(QStringLiteral("Vocals"), 12);
    // 2000 lies inside 1234 to 2345, so the two become one cut from 1234 to 3000.
    emit wb->canvas->cut_created(2000, 3000);
    ASSERT_EQ(song_cuts().size(), 1u);
    EXPECT_EQ(song_cuts()[0].start_ms, 1234);
    EXPECT_EQ(song_cuts()[0].end_ms, 3000);
    EXPECT_EQ(song_cuts()[0].crossfade_ms, 80);
    // The fallback -2 is returned when the track has no entry, so a setting lost in the merge
    // cannot pass for 12.
    EXPECT_EQ(song_cuts()[0].track_crossfades.value(QStringLiteral("Vocals"), -2), 12);
    // Undo takes back the merge as a whole: one cut remains, with its old end at 2345.
    wb->undo();
    ASSERT_EQ(song_cuts().size(), 1u);
    EXPECT_EQ(song_cuts()[0].end_ms, 2345);
    emit wb->cut_controls->reset_clicked();
    EXPECT_TRUE(song_cuts().empty());
    EXPECT_EQ(last_step(), QStringLiteral("Clear cuts"));
    const int steps = wb->undo_manager->undo_count();
    emit wb->cut_controls->reset_clicked();  // nothing to clear: no step
    EXPECT_EQ(wb->undo_manager->undo_count(), steps);
}

TEST_F(SongCutsTest, ABakeSwapsPrebakedStemsInAndRemovingTheLastCutLeavesThePreviewAtOnce) {
    wb->_clear();
    bind_song(QStringLiteral("NoClick"), false);
    emit wb->canvas->cut_created(500, 1000);
    // A new cut starts its bake at once, with no timer advanced, and the canvas spinner runs for
    // as long as the bake is awaited.
    EXPECT_TRUE(cuts->bake_busy());
    EXPECT_TRUE(wb->canvas->cut_spinner_running());
    finish_bake();
    EXPECT_FALSE(cuts->bake_busy());
    EXPECT_TRUE(wb->_cuts_applied_to_mixer);
    EXPECT_TRUE(prebaked("Click"));
    EXPECT_TRUE(prebaked("Vocals"));
    EXPECT_FALSE(wb->canvas->cut_spinner_running());
    EXPECT_TRUE(wb->_cuts_active());

    // A second cut starts a bake; before its result arrives every cut goes.
    emit wb->canvas->cut_created(5000, 6000);
    ASSERT_TRUE(cuts->bake_busy());
    ASSERT_TRUE(cuts->wait_for_bake(30000));  // the result waits in the queue
    // The reset has to come before any events run. Otherwise the waiting result would be taken
    // first, and dropping a late one would go untested.
    emit wb->cut_controls->reset_clicked();
    EXPECT_FALSE(wb->_cuts_applied_to_mixer);  // left at once
    EXPECT_FALSE(prebaked("Click"));
    EXPECT_FALSE(prebaked("Vocals"));
    EXPECT_FALSE(wb->canvas->cut_spinner_running());
    QCoreApplication::processEvents();  // the late result is dropped
    EXPECT_FALSE(wb->_cuts_applied_to_mixer);
    EXPECT_FALSE(prebaked("Vocals"));
    EXPECT_FALSE(wb->canvas->cut_spinner_running());
    // The bake counts as busy until its result has been received, even if that result is then
    // thrown away.
    EXPECT_FALSE(cuts->bake_busy());
}

TEST_F(SongCutsTest, APreRollChangeRebakesThePreviewInsteadOfMovingItsStems) {
    wb->_clear();
    bind_song(QStringLiteral("NoClick"), false);
    emit wb->canvas->cut_created(3000, 4000);
    finish_bake();
    ASSERT_TRUE(wb->_cuts_applied_to_mixer);
    // Emptied so that any offset set from here on shows up as a new entry.
    engine->offsets.clear();
    const quint64 before = cuts->bake_sequence();
    // An end-aligned cue at 0 needs a second of pre-roll.
    wb->markers.push_back({{"text", "Verse"}, {"time_ms", 0}, {"duration", 1000}, {"alignment", "end"}, {"type", "guide"}});
    wb->recalc_negative_time();
    ASSERT_GT(wb->calculated_negative_padding, 0.0);
    // The baked stems stay at 0 until the re-bake places them anew.
    EXPECT_FALSE(engine->offsets.contains(QStringLiteral("Vocals")));
    // The pre-roll change only arms the debounce; the sequence number goes up when the timer fires
    // and the bake really starts.
    EXPECT_EQ(cuts->bake_sequence(), before);
    timers->advance_ms(WorkbenchCuts::REBAKE_DEBOUNCE_MS);
    EXPECT_EQ(cuts->bake_sequence(), before + 1);
    finish_bake();
    EXPECT_TRUE(prebaked("Vocals"));
}

// While the cut preview is baked anew for an edit made during playback, the
// stems heard and the engine's clock stay on the old bake's timeline while
// the canvas draws the new one: the playhead shows where the music heard is
// on the timeline drawn, a seek lands it at the drawn place sought, and the
// new bake goes on from there.
TEST_F(SongCutsTest, WhileThePreviewIsBakedAnewThePlayheadShowsTheMusicHeardAndTheNewBakeGoesOnFromIt) {
    // One edit made during playback, with the places expected on two timelines. `drawn_ms` and
    // `seek_drawn_ms` are positions on the canvas after the edit, `seek_clock_ms` is the engine's
    // clock on the old bake, and `new_clock_ms` its clock once the new bake is in. The seek goes
    // to song time 8 s in each case, which the old bake, 1 s shorter through its cut at 3 to 4 s,
    // plays at 7000.
    struct Case {
        const char *name;
        std::function<void()> edit;
        qint64 drawn_ms;  // song time 6 s, heard at 5 s of the old bake
        qint64 seek_drawn_ms, seek_clock_ms, new_clock_ms;
    };
    // The canvas keeps cut sections in place, so a second cut leaves the drawn 6000 alone, but the
    // new bake lacks 2 s: 8000 - 2000 = 6000. A pre-roll of 1 s shifts everything drawn: 6000
    // becomes 7000, 8000 becomes 9000, and the new clock is 9000 - 1000 = 8000. At 80 % times are
    // divided by 0.8: 6000 becomes 7500, 8000 becomes 10000, and 7000 on the clock becomes 8750.
    const Case cases[] = {
        {"a second cut before the playhead", [this] { emit wb->canvas->cut_created(1000, 2000); }, 6000, 8000, 7000,
         6000},
        {"a pre-roll of 1 s",
         [this] {
             wb->markers.push_back(
                 {{"text", "Verse"}, {"time_ms", 0}, {"duration", 1000}, {"alignment", "end"}, {"type", "guide"}});
             wb->recalc_negative_time();
             ASSERT_DOUBLE_EQ(wb->calculated_negative_padding, 1000.0);
         },
         7000, 9000, 7000, 8000},
        {"80 %", [this] { emit wb->transport->speed_changed(0.8); }, 7500, 10000, 7000, 8750},
    };
    auto playhead = [this] { return qint64(std::llround(wb->canvas->get_playhead_ms())); };
    // The canvas playhead follows the engine on the playback timer, so a position set in the
    // engine is visible after one tick.
    auto tick = [this] { timers->advance_ms(WorkbenchWidget::PLAYBACK_TICK_MS); };
    // Needs a recorded seek, as last() must not be called on an empty list; the direct seek to
    // 5000 in each case comes first.
    auto last_seek = [this] { return engine->calls_starting(QStringLiteral("seek ")).last(); };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        wb->_clear();
        bind_song(QStringLiteral("NoClick"), false);
        emit wb->canvas->cut_created(3000, 4000);
        ASSERT_NO_FATAL_FAILURE(finish_bake());
        ASSERT_TRUE(wb->_cuts_applied_to_mixer);
        wb->toggle_playback();
        ASSERT_TRUE(wb->is_playing);
        // 5000 on the old bake lies past the cut's start at 3000, so the removed second is added
        // back and the canvas shows 6000.
        engine->seek(5000.0);
        tick();
        ASSERT_EQ(playhead(), 6000);

        ASSERT_NO_FATAL_FAILURE(c.edit());
        // The edits wait on different debounces; advancing by the longer one gets the bake started
        // whichever edit the case made.
        timers->advance_ms(std::max(WorkbenchCuts::REBAKE_DEBOUNCE_MS, WorkbenchSpeed::TEMPO_DEBOUNCE_MS));
        ASSERT_TRUE(cuts->bake_busy());  // its result is not taken before the events run
        EXPECT_EQ(playhead(), c.drawn_ms);
        EXPECT_EQ(wb->transport->time_display->text(), TransportBar::format_time(double(c.drawn_ms)));
        wb->seek_to(c.seek_drawn_ms);
        EXPECT_EQ(last_seek(), QStringLiteral("seek %1").arg(c.seek_clock_ms));
        tick();
        EXPECT_EQ(playhead(), c.seek_drawn_ms);

        ASSERT_NO_FATAL_FAILURE(finish_bake());
        // Background work may hand over results of its own, so it is waited for and the events run
        // once more before the final seek is checked.
        ASSERT_TRUE(wb->wait_for_background(20000));
        QCoreApplication::processEvents();
        EXPECT_EQ(last_seek(), QStringLiteral("seek %1").arg(c.new_clock_ms)) << "the new bake goes on from the place heard";
        tick();
        // The engine's clock has jumped to the new timeline, yet the place drawn stays where the
        // seek put it.
        EXPECT_EQ(playhead(), c.seek_drawn_ms);
        wb->stop_playback(0);
    }
}

TEST_F(SongCutsTest, EditsDuringABakeCauseExactlyOneMoreAndAnOldSongsBakeIsDropped) {
    wb->_clear();
    bind_song(QStringLiteral("NoClick"), false);
    emit wb->canvas->cut_created(500, 1000);
    const quint64 first = cuts->bake_sequence();
    // The first bake stays busy until its result is taken, and no events run here, so both edits
    // fall within it however fast the worker is. They leave one pending mark, not two queued
    // bakes.
    emit wb->canvas->cut_created(4000, 5000);
    emit wb->canvas->cut_created(7000, 8000);
    EXPECT_TRUE(cuts->bake_pending());
    EXPECT_EQ(cuts->bake_sequence(), first);  // still the one bake
    finish_bake();
    EXPECT_EQ(cuts->bake_sequence(), first + 1);  // exactly one follow-up
    EXPECT_FALSE(cuts->bake_pending());
    // The first wait took the first result and started the follow-up; this one takes the
    // follow-up's, which covers all three cuts.
    finish_bake();
    EXPECT_TRUE(wb->_cuts_applied_to_mixer);

    // A bake started for this song and finished after another song came in.
    emit wb->canvas->cut_removed(0);
    ASSERT_TRUE(cuts->bake_busy());
    ASSERT_TRUE(cuts->wait_for_bake(30000));
    wb->_clear();
    bind_song(QStringLiteral("Next"));
    SongCut c;
    c.start_ms = 2000;
    c.end_ms = 3000;
    // The new song has a cut too, set in the model without a signal and so without a bake. The old
    // result therefore has to be refused for belonging to another song, not because there are no
    // cuts.
    wb->current_song->song_cuts = {c};
    // Taken after bind_song, whose own add_track calls would otherwise count as a difference.
    const QStringList before = engine->calls();
    QCoreApplication::processEvents();
    EXPECT_EQ(engine->calls(), before) << "nothing of the old song reaches the engine";
    EXPECT_FALSE(wb->_cuts_applied_to_mixer);
    EXPECT_FALSE(wb->canvas->cut_spinner_running());
}

TEST_F(SongCutsTest, ThreeQuickCrossfadeChangesAreOneStep) {
    const qint64 before = wb->current_song->crossfade_ms;
    for (int ms : {40, 50, 60}) {
        emit wb->cut_controls->crossfade_changed(ms);
        // The changes come 1500 ms apart on the fake clock and still join into one step, so a
        // single undo goes back to the value before the first.
        clock->advance_ms(1500);
    }
    EXPECT_EQ(wb->current_song->crossfade_ms, 60);
    EXPECT_EQ(wb->undo_manager->undo_count(), 1);
    EXPECT_EQ(last_step(), QStringLiteral("Cut crossfade"));
    EXPECT_EQ(wb->cut_controls->spin_crossfade->value(), 60);
    wb->undo();
    EXPECT_EQ(wb->current_song->crossfade_ms, before);
    EXPECT_EQ(wb->cut_controls->spin_crossfade->value(), int(before));
    // Fades are stored in whole ms, a half going to the even neighbour.
    const struct {
        double seconds;
        qint64 ms;
    } fades[] = {{1.2345, 1234}, {0.0025, 2}, {0.0035, 4}, {0.0015, 2}, {0.0026, 3}, {0.5, 500}};
    emit wb->cut_controls->fade_in_changed(0.25);
    EXPECT_EQ(last_step(), QStringLiteral("Cut fade-in"));
    for (const auto &f : fades) {
        SCOPED_TRACE(f.seconds);
        emit wb->cut_controls->fade_in_changed(f.seconds);
        EXPECT_EQ(wb->current_song->cut_fade_in_ms, f.ms);
        emit wb->cut_controls->fade_out_changed(f.seconds);
        EXPECT_EQ(wb->current_song->cut_fade_out_ms, f.ms);
    }
}

TEST_F(SongCutsTest, TypedTrimAndFadesAreHeldInsideTheSongAndResetIsOneStep) {
    emit wb->marker_bar->trim_mode_toggled(true);
    ASSERT_FALSE(wb->trim_controls->isHidden());
    const double d = wb->canvas->_song_duration_s();
    // The 10 s limit on fades can be told from the limit of the kept length only if the song is
    // longer than 10 s.
    ASSERT_GT(d, 10.0);
    // An end within 1 ms of the song's end stores no end trim.
    emit wb->trim_controls->trim_changed(2.0, d - 0.0005);
    emit wb->trim_controls->edited();
    EXPECT_EQ(wb->current_song->st4_details.start_time_s, std::optional<double>(2.0));
    EXPECT_EQ(wb->current_song->st4_details.end_time_s, std::nullopt);
    EXPECT_EQ(last_step(), QStringLiteral("Trim/fade"));
    // A start past the end less 50 ms is clamped there.
    emit wb->trim_controls->trim_changed(9.0, 8.0);
    emit wb->trim_controls->edited();
    EXPECT_NEAR(wb->current_song->st4_details.start_time_s.value_or(-1), 7.95, 1e-9);
    EXPECT_NEAR(wb->current_song->st4_details.end_time_s.value_or(-1), 8.0, 1e-9);
    // Fades: at most the kept length (0.05 s here) ...
    emit wb->trim_controls->fade_changed(3.0, 3.0);
    // The value is in the model before `edited` is emitted: the change signals apply at once.
    EXPECT_NEAR(wb->current_song->st4_details.fade_in_s, 0.05, 1e-9);
    // ... and at most 10 s.
    emit wb->trim_controls->trim_changed(0.0, 0.0);
    emit wb->trim_controls->fade_changed(12.0, 4.0);
    emit wb->trim_controls->edited();
    EXPECT_DOUBLE_EQ(wb->current_song->st4_details.fade_in_s, 10.0);
    EXPECT_DOUBLE_EQ(wb->current_song->st4_details.fade_out_s, 4.0);
    // The engine gets the fades in ms: 10 s as 10000 and 4 s as 4000.
    EXPECT_EQ(engine->calls_starting(QStringLiteral("set_output_envelope")).last(),
              QStringLiteral("set_output_envelope 0 0 10000 4000 1"));
    // The bar shows what the canvas holds.
    EXPECT_DOUBLE_EQ(wb->trim_controls->spin_fade_in->value(), 10.0);

    const int steps = wb->undo_manager->undo_count();
    // Reset clears trim and fades together in one step, so the one undo below brings both fades
    // back.
    emit wb->trim_controls->reset_clicked();
    EXPECT_EQ(wb->undo_manager->undo_count(), steps + 1);
    EXPECT_EQ(last_step(), QStringLiteral("Trim/fade"));
    EXPECT_EQ(cuts->trim_state(), TrimState{});
    EXPECT_EQ(engine->calls_starting(QStringLiteral("set_output_envelope")).last(),
              QStringLiteral("set_output_envelope 0 0 0 0 0"));
    wb->undo();
    EXPECT_DOUBLE_EQ(wb->current_song->st4_details.fade_in_s, 10.0);
    EXPECT_DOUBLE_EQ(wb->current_song->st4_details.fade_out_s, 4.0);
}

// The plain engine playing the baked preview: a stem at level 0.2 with a 0.6
// section; cutting that section out leaves nothing of it in the mix, and the
// stem plays from the engine's start as the export writes it.
class SongCutsRealEngineTest : public test::GuiTest {};

TEST_F(SongCutsRealEngineTest, ThePlainEnginePlaysTheBakedPreviewWithTheSectionRemoved) {
    detail::reset_shortcut_manager();
    // Has to be set before the workbench is created, since the engine is chosen there; the cast
    // below checks that the plain one was taken. The setting is removed again at the end of the
    // test.
    QSettings().setValue(QStringLiteral("legacy_audio_engine"), true);
    Result<WorkbenchWidget *> made = WorkbenchWidget::create(
        nullptr, {test::plain_engine_candidates(std::make_shared<test::FakeAudioBackend>()), timers, clock});
    ASSERT_TRUE(made);
    std::unique_ptr<WorkbenchWidget> wb(*made);
    auto *engine = dynamic_cast<AudioEngine *>(wb->mixer);
    ASSERT_NE(engine, nullptr);
    ASSERT_FALSE(wb->warp_enabled);
    const int rate = engine->sample_rate();

    // 3 s: 0.2, then 0.6 from 1 s to 2 s, then 0.2.
    std::vector<float> mono(size_t(rate) * 3, 0.2f);
    for (size_t i = size_t(rate); i < size_t(rate) * 2; ++i) mono[i] = 0.6f;
    const AudioSegment audio = AudioSegment::from_float_interleaved(mono, rate, 1, 2);
    SongModel song(QStringLiteral("Song"));
    // Without a crossfade the two sides meet in a hard join, so no 0.6 sample is blended into the
    // mix next to the cut.
    song.crossfade_ms = 0;
    TrackModel t(QStringLiteral("Keys.wav"), QStringLiteral("Keys.wav"), TrackRole::OTHER, 0);
    t.id = QStringLiteral("Keys");
    song.tracks.push_back(t);
    wb->current_song = song;
    wb->_loaded_audio[t.id] = audio;
    EXPECT_TRUE(engine->add_track(t, audio));

    emit wb->canvas->cut_created(1000, 2000);
    ASSERT_TRUE(wb->cut_edits->wait_for_bake(30000));
    QCoreApplication::processEvents();
    ASSERT_TRUE(wb->wait_for_background(20000));
    ASSERT_TRUE(wb->_cuts_applied_to_mixer);
    ASSERT_EQ(engine->track_ids(), std::vector<QString>{QStringLiteral("Keys")});
    // 3 s less the cut second leaves 2000 ms.
    EXPECT_NEAR(double(engine->get_total_ms()), 2000.0, 2.0);

    engine->seek(0);
    engine->play();
    std::vector<float> block(size_t(512) * size_t(engine->channels()));
    float low = 0.0f, high = 0.0f;
    int64_t frames = 0;
    // Renders 1.9 s of the 2 s preview, past the join at 1 s but short of the end. At 44100 Hz the
    // limit is 83790 frames, reached after 164 blocks, or 83968 frames.
    while (frames < int64_t(rate) * 19 / 10) {
        engine->process_block(block.data(), 512);
        for (size_t i = 0; i < block.size(); i += size_t(engine->channels())) {
            const float v = std::abs(block[i]);
            // `i` counts interleaved samples, so dividing by the channel count gives the frame.
            // The first half second, well before the join, sets the reference level; the whole run
            // sets the peak.
            if (frames + int64_t(i) / engine->channels() < rate / 2) low = std::max(low, v);
            high = std::max(high, v);
        }
        frames += 512;
    }
    engine->stop();
    ASSERT_GT(low, 0.05f);  // the stem sounds from the start
    // Comparing with the reference keeps the engine's gain out of the check: a surviving 0.6 would
    // peak at three times the 0.2 level, well over 1.5.
    EXPECT_LT(high, low * 1.5f) << "the cut section plays";
    wb->shutdown();
    wb.reset();
    QSettings().remove(QStringLiteral("legacy_audio_engine"));
    detail::reset_shortcut_manager();
}

// The entry with that text, in the menu or one of its submenus.
QAction *find_entry(QMenu &menu, const QString &text) {
    for (QAction *a : menu.actions()) {
        if (a->text() == text) return a;
        if (a->menu())
            if (QAction *inner = find_entry(*a->menu(), text)) return inner;
    }
    return nullptr;
}

TEST_F(SongCutsTest, TheCutMenuEditsOneCutWithoutAnUndoStep) {
    wb->_clear();
    bind_song(QStringLiteral("NoClick"), false);
    emit wb->canvas->cut_created(1000, 3000);
    finish_bake();
    const int steps = wb->undo_manager->undo_count();
    QStringList seen;
    // Sets the answer for the menus that follow and notes their top-level entries. `text` is
    // captured by value because the runner outlives this call; `seen` is captured by reference.
    const auto pick = [&](const QString &text) {
        set_menu_runner([&seen, text](QMenu &menu, const QPoint &) -> QAction * {
            for (QAction *a : menu.actions()) seen << a->text();
            return find_entry(menu, text);
        });
    };
    // The dialog opens and closes inside the emit that requests the menu, so its handler has to be
    // queued beforehand, one for each dialog expected. A dialog of another type makes the cast
    // throw.
    const auto answer = [&](int value) {
        dialog_handlers.push_back([value](QDialog &d) {
            auto &input = dynamic_cast<QInputDialog &>(d);
            EXPECT_EQ(input.windowTitle(), QStringLiteral("Song Cut"));
            input.setIntValue(value);
            input.accept();
        });
    };
    // The cut has no crossfade of its own yet, so the entry shows the value it gets from
    // elsewhere; once 120 is set, the entry reads "(120 ms)".
    pick(QStringLiteral("Crossfade for this cut… (30 ms)"));
    answer(120);
    emit wb->canvas->cut_context_requested(0, QPoint());
    EXPECT_TRUE(seen.contains(QStringLiteral("Cut 1.00s – 3.00s (2.00s removed)")));
    EXPECT_EQ(song_cuts()[0].crossfade_ms, 120);

    pick(QStringLiteral("Vocals (inherit)"));
    answer(15);
    emit wb->canvas->cut_context_requested(0, QPoint());
    EXPECT_EQ(song_cuts()[0].track_crossfades.value(QStringLiteral("Vocals"), -2), 15);
    pick(QStringLiteral("Click (+0 ms)"));
    answer(-40);
    emit wb->canvas->cut_context_requested(0, QPoint());
    EXPECT_EQ(song_cuts()[0].track_offsets.value(QStringLiteral("Click"), 0), -40);

    // Emptied so that the check for 120 ms sees just the entries of the next menu.
    seen.clear();
    pick(QStringLiteral("Reset this cut's overrides"));
    emit wb->canvas->cut_context_requested(0, QPoint());
    EXPECT_TRUE(seen.contains(QStringLiteral("Crossfade for this cut… (120 ms)")));
    // -1 marks a cut without a crossfade of its own.
    EXPECT_EQ(song_cuts()[0].crossfade_ms, -1);
    EXPECT_TRUE(song_cuts()[0].track_crossfades.empty());
    EXPECT_TRUE(song_cuts()[0].track_offsets.empty());
    // A dismissed menu and an index outside the list change nothing.
    set_menu_runner([](QMenu &, const QPoint &) -> QAction * { return nullptr; });
    emit wb->canvas->cut_context_requested(0, QPoint());
    emit wb->canvas->cut_context_requested(4, QPoint());
    pick(QStringLiteral("Remove this cut"));
    emit wb->canvas->cut_context_requested(0, QPoint());
    EXPECT_TRUE(song_cuts().empty());
    EXPECT_FALSE(wb->_cuts_applied_to_mixer);
    // None of the menu's edits adds an undo step, not even removing the cut.
    EXPECT_EQ(wb->undo_manager->undo_count(), steps);
    // The runner refers to the local `seen`, so it must be gone before this test returns.
    set_menu_runner(nullptr);
}

// Pixels of the canvas in the workbench's grab.
QRect in_wb(QWidget *w, QWidget *top) { return QRect(w->mapTo(top, QPoint(0, 0)), w->size()); }

TEST_F(SongCutsTest, CutModeShowsTwoCutBandsWithTheBakeSpinner) {
    wb->_clear();
    bind_song(QStringLiteral("NoClick"), false);
    wb->show();
    wb->marker_bar->btn_cut_mode->setChecked(true);
    EXPECT_TRUE(wb->marker_bar->btn_tool_cut->isChecked());
    emit wb->canvas->cut_created(2000, 4000);  // no click: lands as dragged
    emit wb->canvas->cut_created(9000, 12000);
    ASSERT_EQ(song_cuts().size(), 2u);
    // Brings both cuts into view. The zoom takes effect after its debounce, and the mapper below
    // must be built from the state after that, or its x positions would not match the grab.
    wb->_zoom_fit_h();
    timers->advance_ms(WorkbenchWidget::ZOOM_DEBOUNCE_MS);
    ASSERT_TRUE(wb->canvas->cut_spinner_running());
    QCoreApplication::processEvents();
    const QImage img = test::grab_window(wb.get(), QStringLiteral("workbench_cut_mode.png"));
    const QRect canvas = in_wb(wb->canvas, wb.get());
    const TimeMapper mapper(wb->canvas->state());
    const QColor cut(QString::fromLatin1(timeline::CUT_COLOR));
    for (const SongCut &c : song_cuts()) {
        const int x0 = canvas.left() + int(mapper._cut_ms_to_x(double(c.start_ms)));
        const int x1 = canvas.left() + int(mapper._cut_ms_to_x(double(c.end_ms)));
        // The spinner's box ends 36 px into the band, so a band wider than 40 px has room for it.
        ASSERT_GT(x1 - x0, 40) << c.start_ms;
        ASSERT_LT(x1, canvas.right());
        // The strip along the top in the cut colour, across the whole band.
        const QRect strip(x0 + 3, canvas.top() + 2, x1 - x0 - 6, 4);
        EXPECT_GT(test::count_near(img, strip, cut, 40), strip.width() * strip.height() * 3 / 4) << c.start_ms;
        // The spinner's white arc where the band starts.
        const QRect spin(x0 + 24 - 12, canvas.top() + 34 - 12, 24, 24);
        EXPECT_GT(test::count_near(img, spin, QColor(255, 255, 255), 40), 10) << c.start_ms;
    }
    // Between the cuts nothing of the cut colour at the top.
    const int gap0 = canvas.left() + int(mapper._cut_ms_to_x(5000.0));
    const int gap1 = canvas.left() + int(mapper._cut_ms_to_x(8000.0));
    EXPECT_EQ(test::count_near(img, QRect(gap0, canvas.top() + 2, gap1 - gap0, 4), cut, 20), 0);
    // The cut bar: status in place and its theme, nothing clipped.
    EXPECT_EQ(wb->cut_controls->lbl_status->text(),
              QStringLiteral("2 cut(s) • 5.0s removed  no click transients - free placement"));
    EXPECT_TRUE(wb->cut_controls->isVisible());
    EXPECT_TRUE(test::clipped_controls(wb->cut_controls).isEmpty())
        << test::clipped_controls(wb->cut_controls).join("; ").toStdString();
}

TEST_F(SongCutsTest, TheTrimToolShowsItsFadesAndBar) {
    wb->show();
    wb->_zoom_fit_h();
    timers->advance_ms(WorkbenchWidget::ZOOM_DEBOUNCE_MS);
    wb->marker_bar->btn_cut_mode->setChecked(true);
    wb->marker_bar->btn_trim_mode->setChecked(true);
    EXPECT_FALSE(wb->marker_bar->btn_cut_mode->isChecked());  // one tool at a time
    EXPECT_TRUE(wb->cut_controls->isHidden());
    emit wb->trim_controls->trim_changed(2.0, 16.0);
    emit wb->trim_controls->fade_changed(3.0, 4.0);
    emit wb->trim_controls->edited();
    QCoreApplication::processEvents();
    const QImage img = test::grab_window(wb.get(), QStringLiteral("workbench_trim_tool.png"));
    const QRect canvas = in_wb(wb->canvas, wb.get());
    const TimeMapper mapper(wb->canvas->state());
    // Turns song seconds into an x in the grab: the mapper gives x within the canvas, so the
    // canvas's left edge is added.
    const auto x_of = [&](double s) { return canvas.left() + int(mapper._cut_ms_to_x(s * 1000.0)); };
    const QColor accent(Colors::GUIDE_ACCENT);
    // The fade-in ramp's line runs from the start point up to start + fade.
    const int x_start = x_of(2.0), x_fade = x_of(5.0);
    ASSERT_GT(x_fade - x_start, 40);
    EXPECT_GT(test::count_near(img, QRect(x_start, canvas.top(), x_fade - x_start, canvas.height()), accent, 60), 20);
    // Left of the start point the song is dimmed: darker than the kept part.
    const QColor kept = img.pixelColor(x_of(10.0), canvas.bottom() - 20);
    const QColor dimmed = img.pixelColor((canvas.left() + 200 + x_start) / 2, canvas.bottom() - 20);
    EXPECT_LT(dimmed.lightness(), kept.lightness());
    // The bar shows the typed values, nothing clipped.
    EXPECT_TRUE(wb->trim_controls->isVisible());
    EXPECT_DOUBLE_EQ(wb->trim_controls->spin_start->value(), 2.0);
    EXPECT_DOUBLE_EQ(wb->trim_controls->spin_fade_out->value(), 4.0);
    EXPECT_TRUE(test::clipped_controls(wb->trim_controls).isEmpty())
        << test::clipped_controls(wb->trim_controls).join("; ").toStdString();
}

} // namespace
} // namespace qv
