/*
 * Runs a whole WorkbenchWidget on a fake playback engine and hand-driven timers, so playback
 * advances without sound or real waiting. A test first calls build(), which stores the settings
 * and creates the workbench, then starts playback and moves time on with run_ms(). Results are
 * read from the playhead, the transport bar, the engine's call log and the live MIDI windows and
 * tags that the fixture records. Those records belong to the fixture and outlive a workbench, so
 * tests that build twice or look at one stretch of playback clear them in between.
 */
#include "core/app/shortcuts.h"
#include "core/store/undo_manager.h"
#include "fakes/fake_playback_engine.h"
#include "gui/gui_test_kit.h"
#include "gui/timeline/timeline_canvas.h"
#include "gui/workbench/transport_bar.h"
#include "gui/workbench/workbench_widget.h"

#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QSettings>

#include <gtest/gtest.h>

namespace qv {
namespace {

// The transport on the fake engine's clock: each tick of the 30 ms timer
// sees the engine 30 ms further on.
class TransportTest : public test::GuiTest {
protected:
    void SetUp() override {
        GuiTest::SetUp();
        // The shortcut manager is shared by the whole process. It is reset before and after each
        // test so that commands tied to one workbench cannot answer keys in the next.
        detail::reset_shortcut_manager();
    }
    void TearDown() override {
        // The workbench goes first, while the shortcut manager and the base fixture it was built
        // on are still in place.
        wb.reset();
        detail::reset_shortcut_manager();
        GuiTest::TearDown();
    }
    void build(bool return_to_start = false, bool loop = false) {
        // Both settings are written before create(), so the workbench starts out with them.
        QSettings().setValue(QStringLiteral("wb_return_to_start"), return_to_start);
        QSettings().setValue(QStringLiteral("wb_loop_playback"), loop);
        Result<WorkbenchWidget *> made = WorkbenchWidget::create(nullptr, {test::fake_engine_candidates(), timers, clock});
        ASSERT_TRUE(made);
        wb.reset(*made);
        wb->resize(1280, 800);
        // A borrowed pointer to the workbench's own mixer: it dangles after wb.reset() until the
        // next build(). The cast also proves that the fake was chosen from the candidates.
        engine = dynamic_cast<test::FakePlaybackEngine *>(wb->mixer);
        ASSERT_NE(engine, nullptr);
        wb->current_song = SongModel(QStringLiteral("Song"));
    }
    void run_ms(int ms) {
        // The engine moves before the timers fire, so each tick sees the new time. Time passes in
        // whole ticks and is rounded up: 500 ms would run 17 ticks, which is 510 ms.
        for (int t = 0; t < ms; t += WorkbenchWidget::PLAYBACK_TICK_MS) {
            engine->advance(WorkbenchWidget::PLAYBACK_TICK_MS);
            timers->advance_ms(WorkbenchWidget::PLAYBACK_TICK_MS);
        }
    }
    static void press(Qt::Key key) {
        const QKeyEvent ev(QEvent::KeyPress, key, Qt::NoModifier);
        EXPECT_TRUE(get_shortcut_manager().handle_key(ev));
    }
    qint64 playhead() const { return qint64(std::llround(wb->canvas->get_playhead_ms())); }
    // Replaces the sender's hooks with recorders. It needs a built workbench, and has to be called
    // again after each build() because the hooks live in that workbench.
    void live_midi_on() {
        wb->live_midi.enabled = [] { return true; };
        wb->live_midi.fire_window = [this](qint64 a, qint64 b, bool from_start) {
            windows.push_back({a, b});
            if (from_start) starts.push_back(a);
        };
        wb->live_midi.fire_trigger_tags = [this](const QString &t) { tags << t; };
        // Shares the list with the trigger tags, so a test can check the order between the two.
        wb->live_midi.send_leading_program_change = [this] { tags << QStringLiteral("pc"); };
    }
    std::vector<QLabel *> underrun_labels() const {
        std::vector<QLabel *> out;
        // The workbench is never shown here, so isVisible() would be false throughout.
        // isVisibleTo() asks whether the label would show if the workbench did.
        for (QLabel *l : wb->findChildren<QLabel *>(QStringLiteral("underrunWarning")))
            if (l->isVisibleTo(wb.get())) out.push_back(l);
        return out;
    }

    std::unique_ptr<WorkbenchWidget> wb;
    test::FakePlaybackEngine *engine = nullptr;
    std::vector<std::pair<qint64, qint64>> windows;
    std::vector<qint64> starts;  // windows that include their start
    QStringList tags;
};

TEST_F(TransportTest, PauseThenPlayResumesAndReturnToStartJumpsBackOnPause) {
    const struct {
        bool return_to_start;
        qint64 after_pause;
    } cases[] = {{false, 2990}, {true, 2000}};
    // Both rows play from 2000 to 2990. The first pauses there, the second jumps back to 2000 and
    // does not count as paused.
    for (const auto &c : cases) {
        build(c.return_to_start);
        wb->seek_to(2000);
        wb->toggle_playback();
        ASSERT_TRUE(wb->is_playing);
        EXPECT_TRUE(wb->playback_timer_running());
        EXPECT_FALSE(wb->transport->is_showing_play());
        run_ms(990);
        EXPECT_EQ(playhead(), 2990);
        EXPECT_EQ(wb->transport->time_display->text(), QStringLiteral("0:02.99"));
        wb->toggle_playback();
        EXPECT_FALSE(wb->is_playing);
        EXPECT_FALSE(wb->playback_timer_running());
        EXPECT_TRUE(wb->transport->is_showing_play());
        EXPECT_EQ(wb->_paused, !c.return_to_start) << c.return_to_start;
        EXPECT_EQ(playhead(), c.after_pause) << c.return_to_start;
        // Playing again goes on from where the playhead is, keeping the return point.
        wb->toggle_playback();
        run_ms(300);
        EXPECT_EQ(playhead(), c.after_pause + 300) << c.return_to_start;
        // In the first row playback resumed at 2990, yet the return point is still the 2000 of the
        // first start.
        EXPECT_EQ(wb->_playback_start_ms, 2000);
        // Without this the old workbench would still be alive while the next build() creates its
        // successor.
        wb.reset();
    }
}

TEST_F(TransportTest, ReturnToBeginningWhilePlayingGoesOnFromDisplayZero) {
    build();
    wb->seek_to(5000);
    wb->toggle_playback();
    run_ms(300);
    // Moves the return point along with the playhead, so a later pause with return to start on
    // would not go back to 5000.
    wb->return_to_beginning();
    EXPECT_TRUE(wb->is_playing);
    EXPECT_EQ(wb->_playback_start_ms, 0);
    run_ms(60);
    EXPECT_EQ(playhead(), 60);
}

TEST_F(TransportTest, TheEndOfTheSongLoopsOrReturnsToTheBeginning) {
    // Loop: back to 0 and on playing; "play" tags again, "load" only once.
    build(false, true);
    live_midi_on();
    engine->set_total_ms(1000);
    wb->seek_to(500);
    wb->toggle_playback();
    EXPECT_EQ(tags, (QStringList{"pc", "load", "play"}));
    // Seventeen ticks from 500 reach 1010, so the last tick is the one that passes the end at
    // 1000.
    run_ms(510);
    EXPECT_TRUE(wb->is_playing);
    EXPECT_LT(playhead(), 100);
    EXPECT_EQ(tags, (QStringList{"pc", "load", "play", "pc", "play"}));
    EXPECT_EQ(engine->calls_starting(QStringLiteral("seek 0")).size(), 1);
    wb.reset();
    // The list still holds the looped run's tags.
    tags.clear();

    // No loop, return to start on: the playhead ends at 0, not at the return point.
    build(true, false);
    live_midi_on();
    engine->set_total_ms(1000);
    wb->seek_to(400);
    wb->toggle_playback();
    // From 400 the engine reaches 1000 on the 20th tick; the 21st leaves one to spare.
    run_ms(630);
    EXPECT_FALSE(wb->is_playing);
    EXPECT_FALSE(wb->_paused);
    EXPECT_FALSE(wb->playback_timer_running());
    EXPECT_EQ(playhead(), 0);
    // Reaching the end resets the return point too, so the next play starts a fresh run from 0
    // rather than from 400.
    EXPECT_EQ(wb->_playback_start_ms, 0);
    EXPECT_EQ(tags.last(), QStringLiteral("stop"));
}

TEST_F(TransportTest, AnEmptyEngineNeverReachesTheEnd) {
    build();
    wb->toggle_playback();
    // No total length was set, and the end check must not take that for a song that is already
    // over.
    run_ms(3000);
    EXPECT_TRUE(wb->is_playing);
    EXPECT_EQ(playhead(), 3000);
}

TEST_F(TransportTest, OnlyShortForwardSpansReachTheLiveMidiSender) {
    build();
    live_midi_on();
    wb->toggle_playback();
    run_ms(90);
    // The first window after play includes the start, so an event at 0:00 fires.
    EXPECT_EQ(windows, (std::vector<std::pair<qint64, qint64>>{{0, 30}, {30, 60}, {60, 90}}));
    EXPECT_EQ(starts, std::vector<qint64>{0});
    windows.clear();
    starts.clear();
    // A seek while playing: sending goes on from the new place, its start included;
    // what lies between the old and the new place is skipped.
    wb->seek_to(2090);
    run_ms(60);
    // There is no window from 90 to 2090, which would have sent everything skipped by the seek in
    // one burst.
    EXPECT_EQ(windows, (std::vector<std::pair<qint64, qint64>>{{2090, 2120}, {2120, 2150}}));
    EXPECT_EQ(starts, std::vector<qint64>{2090});
    windows.clear();
    starts.clear();
    // A seek backwards starts afresh in the same way, with no window running from high to low.
    wb->seek_to(100);
    run_ms(30);
    EXPECT_EQ(windows, (std::vector<std::pair<qint64, qint64>>{{100, 130}}));
    windows.clear();
    starts.clear();
    // A stall (the clock jumps past the window limit): nothing.
    engine->advance(600);
    run_ms(30);
    EXPECT_TRUE(windows.empty());
    // Live MIDI off: the lower end still follows the playhead.
    wb->live_midi.enabled = [] { return false; };
    run_ms(60);
    EXPECT_TRUE(windows.empty());
    // 130 + 600 + 30 + 60 = 820. Since the lower end kept moving, switching live MIDI back on
    // would not send the stretch that passed while it was off.
    EXPECT_EQ(wb->_last_playhead_ms, 820);
}

TEST_F(TransportTest, UnderrunWarningsAreThrottledToOneEveryFiveSeconds) {
    build();
    wb->toggle_playback();
    engine->add_underruns(3);
    run_ms(30);
    auto shown = underrun_labels();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0]->text(), QStringLiteral("Audio buffer underrun detected (3x) - CPU could not fill the buffer in time. "
                                               "Current buffer: 512 samples (11.6 ms). Try increasing the buffer size in Settings."));
    EXPECT_EQ(shown[0]->pos(), QPoint(20, 10));
    EXPECT_EQ(shown[0]->width(), 600);
    // Showing the warning also takes the count, so the same underruns are not reported again on
    // the next tick.
    EXPECT_EQ(engine->get_underrun_count(), 0);
    // The two bursts are seen 1530 and 3060 ms after the first warning, inside the five seconds,
    // so the label keeps its "(3x)".
    for (int burst = 0; burst < 2; ++burst) {
        run_ms(1500);
        engine->add_underruns(1);
        run_ms(30);
    }
    shown = underrun_labels();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_TRUE(shown[0]->text().contains(QStringLiteral("(3x)")));
    // Removed after 4 s; a burst 6 s after the first warning shows a new one.
    run_ms(3000);
    EXPECT_TRUE(underrun_labels().empty());
    // The pointer must be cleared with the label, or the next warning would work on a deleted
    // widget.
    EXPECT_EQ(wb->_underrun_label, nullptr);
    engine->add_underruns(2);
    run_ms(30);
    shown = underrun_labels();
    ASSERT_EQ(shown.size(), 1u);
    // The two throttled underruns are dropped, not saved up: otherwise this would read "(4x)".
    EXPECT_TRUE(shown[0]->text().contains(QStringLiteral("(2x)")));
}

TEST_F(TransportTest, AStartThatCannotPlayShowsWhyAndStaysStopped) {
    const struct {
        bool output_ready;
        bool play_fails;
        const char *title;
        const char *text;
    } cases[] = {{false, false, "Audio Device Error",
                  "No audio output device is available.\n\nPlease check your audio device in Settings > Audio, or "
                  "verify that an audio driver is installed."},
                 {true, true, "Audio Playback Error",
                  "Failed to start audio playback.\n\nThe selected audio device may be unavailable. Please check "
                  "Settings > Audio."}};
    for (const auto &c : cases) {
        build();
        // Message boxes are collected by the fixture across rows; clearing after build() leaves
        // just those raised by the start itself.
        boxes.clear();
        engine->set_output_ready(c.output_ready);
        engine->set_play_fails(c.play_fails);
        wb->toggle_playback();
        EXPECT_FALSE(wb->is_playing);
        EXPECT_FALSE(wb->playback_timer_running());
        EXPECT_TRUE(wb->transport->is_showing_play());
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].title, QString::fromLatin1(c.title));
        EXPECT_EQ(boxes[0].text, QString::fromLatin1(c.text));
        // Without an output the start gives up before it asks the engine to play. In the other row
        // the engine is asked once and refuses.
        EXPECT_EQ(engine->calls_starting(QStringLiteral("play")).size(), c.output_ready ? 1 : 0);
        wb.reset();
    }
}

TEST_F(TransportTest, StopLeavesThePlayheadAndSendsStopTagsOnlyWhenPlaying) {
    build();
    live_midi_on();
    wb->seek_to(1200);
    // Nothing is playing yet, so this stop has to leave the playhead alone and send no stop tags.
    wb->stop_playback();
    EXPECT_EQ(playhead(), 1200);
    EXPECT_FALSE(tags.contains(QStringLiteral("stop")));
    wb->toggle_playback();
    run_ms(300);
    wb->stop_playback();
    EXPECT_FALSE(wb->is_playing);
    // Unlike a pause, a stop leaves no paused state behind even though the playhead stays where it
    // was.
    EXPECT_FALSE(wb->_paused);
    EXPECT_EQ(playhead(), 1500);
    EXPECT_EQ(engine->get_time_ms(), 1500);
    EXPECT_EQ(tags.count(QStringLiteral("stop")), 1);
    // With a target the playhead moves there.
    wb->stop_playback(250);
    EXPECT_EQ(playhead(), 250);
}

TEST_F(TransportTest, TheTransportBarAndCommandsDriveTheTransport) {
    build();
    click(wb->transport->btn_play);
    EXPECT_TRUE(wb->is_playing);
    run_ms(600);
    // Space takes the same toggle as the play button. press() itself fails if no command accepts
    // the key.
    press(Qt::Key_Space);
    EXPECT_FALSE(wb->is_playing);
    press(Qt::Key_Home);
    EXPECT_EQ(playhead(), 0);
    wb->seek_to(700);
    click(wb->transport->btn_return_to_start);
    EXPECT_EQ(playhead(), 0);
    EXPECT_EQ(wb->transport->time_display->text(), QStringLiteral("0:00.00"));
}

TEST_F(TransportTest, MixerStateGoesToTheEngineAndSolosClear) {
    build();
    // With no song loaded both calls must return without touching the engine.
    wb->current_song.reset();
    wb->clear_solos();
    wb->update_mixer_state();
    EXPECT_TRUE(engine->calls_starting(QStringLiteral("set_track")).isEmpty());
    SongModel song(QStringLiteral("Song"));
    TrackModel a(QStringLiteral("a.wav"), QStringLiteral("a.wav"), TrackRole::DRUMS, 0);
    a.id = QStringLiteral("A");
    // Decibels reach the engine as a linear gain: 10^(-20/20) = 0.1. Track B keeps its default
    // level, which gives a gain of 1.
    a.volume_db = -20.0;
    a.is_solo = true;
    a.comp_enabled = true;
    TrackModel b(QStringLiteral("b.wav"), QStringLiteral("b.wav"), TrackRole::BASS, 0);
    b.id = QStringLiteral("B");
    b.mute = true;
    b.pan = -0.5;
    b.comp_enabled = true;
    b.comp_mode = QStringLiteral("mute");
    song.tracks = {a, b};
    wb->current_song = song;
    wb->update_mixer_state();
    // Neither track has comp regions. A keeps the default mode and is silenced, as no region lets
    // it sound, while B in "mute" mode has no region to silence it. Mute and solo are passed on as
    // they are, without one being worked into the other.
    EXPECT_EQ(engine->calls_starting(QStringLiteral("set_track")),
              (QStringList{"set_track_state A mute=0 solo=1 gain=0.1 pan=0", "set_track_comp_muted A 1",
                           "set_track_state B mute=1 solo=0 gain=1 pan=-0.5", "set_track_comp_muted B 0"}));
    // Marks the end of the log so far, so the check below reads only what clear_solos() sent.
    const qsizetype before = engine->calls().size();
    wb->clear_solos();
    EXPECT_FALSE(wb->current_song->tracks[0].is_solo);
    EXPECT_EQ(engine->calls().mid(before).first(), QStringLiteral("set_track_state A mute=0 solo=0 gain=0.1 pan=0"));
    // Clearing solos does not mark the song as having unsaved changes.
    EXPECT_FALSE(wb->_dirty);
}

TEST_F(TransportTest, UndoButtonsFollowTheStack) {
    build();
    // Undo and redo do nothing here: the buttons depend on the step's description and its place on
    // the stack.
    struct Step : UndoCommand {
        Step() : UndoCommand(QStringLiteral("Move marker")) {}
        void undo() override {}
        void redo() override {}
    };
    wb->undo_manager->push(std::make_unique<Step>());
    EXPECT_TRUE(wb->transport->btn_undo->isEnabled());
    EXPECT_EQ(wb->transport->btn_undo->toolTip(), QStringLiteral("Undo: Move marker (Ctrl+Z)"));
    // The click moves the step to the redo side, so its description leaves the undo tooltip and
    // appears in the redo one.
    click(wb->transport->btn_undo);
    EXPECT_FALSE(wb->transport->btn_undo->isEnabled());
    EXPECT_EQ(wb->transport->btn_undo->toolTip(), QStringLiteral("Undo (Ctrl+Z)"));
    EXPECT_EQ(wb->transport->btn_redo->toolTip(), QStringLiteral("Redo: Move marker (Ctrl+Shift+Z)"));
}

} // namespace
} // namespace qv
