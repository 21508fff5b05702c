#include "core/app/shortcuts.h"
#include "core/store/state_manager.h"
#include "core/util/json.h"
#include "core/util/path_lock.h"
#include "core/util/thread_event.h"
#include "gui/gui_test_kit.h"
#include "gui/workbench/action_bar.h"
#include "gui/workbench/fake_workbench.h"
#include "gui/timeline/canvas_fixture.h"
#include "gui/timeline/timeline_canvas.h"
#include "gui/workbench/marker_toolbar.h"
#include "gui/workbench/transport_bar.h"
#include "gui/workbench/workbench_save.h"
#include "gui/workbench/workbench_widget.h"
#include "support/wav_synth.h"

#include <QDir>
#include <QFileInfo>
#include <QKeyEvent>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTest>

#include <chrono>
#include <optional>

#include <future>

#include <gtest/gtest.h>

namespace qv {
namespace {

// Edits on a bound song through the workbench's one edit path, on the fake
// clock that also drives the undo stack's coalescing.
class UndoTest : public test::FakeWorkbenchTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(FakeWorkbenchTest::SetUp());
        ASSERT_NO_FATAL_FAILURE(bind_silent_song({"A", "B"}));
    }
    // A speed change as the speed edit makes it: one step under "song-speed".
    bool set_speed(double ratio) {
        return wb->_edit<double>(
            QStringLiteral("Change speed"), [this] { return wb->current_song->tempo_ratio; },
            [this](const double &r) { wb->current_song->tempo_ratio = r; },
            [this, ratio] { wb->current_song->tempo_ratio = ratio; }, QStringLiteral("song-speed"));
    }
    double speed() const { return wb->current_song->tempo_ratio; }
    // "Sines", one short Drums stem written into the song folder `project`.
    static SongModel song_in(const QString &project) {
        EXPECT_TRUE(QDir().mkpath(project));
        const QString stem = project + QStringLiteral("/Drums.wav");
        EXPECT_TRUE(test::write_wav(stem, test::make_tone(220, 500, 44100)));
        SongModel song(QStringLiteral("Sines"));
        song.tracks.emplace_back(stem, QStringLiteral("Drums.wav"), TrackRole::DRUMS, 0);
        return song;
    }
    TrackModel &track(int i) { return wb->current_song->tracks[size_t(i)]; }
    TrackData &lane(int i) { return *wb->canvas->state()._tracks[size_t(i)]; }
    static void press(int key, Qt::KeyboardModifiers mods) {
        const QKeyEvent ev(QEvent::KeyPress, key, mods);
        EXPECT_TRUE(get_shortcut_manager().handle_key(ev));
    }
};

TEST_F(UndoTest, SpeedChangesCloseInTimeUndoAsOneStep) {
    struct Case {
        const char *name;
        std::vector<int> gaps_ms;  // before each change after the first
        int steps;
        double after_one_undo;
    };
    const Case cases[] = {
        {"ten within 2 s of each other", std::vector<int>(9, 200), 1, 1.0},
        {"each exactly 2 s apart", {2000, 2000}, 1, 1.0},
        {"a 3 s gap", {200, 3000, 200}, 2, 0.98},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        wb->undo_manager->clear();
        wb->current_song->tempo_ratio = 1.0;
        double ratio = 1.0;
        ASSERT_TRUE(set_speed(ratio -= 0.01));
        for (int gap : c.gaps_ms) {
            clock->advance_ms(gap);
            ASSERT_TRUE(set_speed(ratio -= 0.01));
        }
        EXPECT_EQ(wb->undo_manager->undo_count(), c.steps);
        wb->undo();
        EXPECT_DOUBLE_EQ(speed(), c.after_one_undo);
        wb->redo();
        EXPECT_DOUBLE_EQ(speed(), ratio);
    }
}

TEST_F(UndoTest, ACallbackStepBetweenTwoSpeedChangesKeepsThemApart) {
    ASSERT_TRUE(set_speed(0.9));
    int undone = 0;
    wb->_edit_with_callbacks(QStringLiteral("Align stems"), [] {}, [&] { ++undone; }, [] {});
    clock->advance_ms(100);
    ASSERT_TRUE(set_speed(0.8));
    EXPECT_EQ(wb->undo_manager->undo_count(), 3);
    wb->undo();
    EXPECT_DOUBLE_EQ(speed(), 0.9);
    wb->undo();
    EXPECT_EQ(undone, 1);
    wb->undo();
    EXPECT_DOUBLE_EQ(speed(), 1.0);
}

TEST_F(UndoTest, AnEditThatChangesNothingRecordsNothingAndStaysClean) {
    EXPECT_FALSE(set_speed(1.0));
    EXPECT_FALSE(wb->_edit_track_props(QStringLiteral("Mute"), [this] { track(0).mute = false; }));
    EXPECT_FALSE(wb->undo_manager->can_undo());
    EXPECT_FALSE(wb->_dirty);
    EXPECT_FALSE(wb->autosave_pending());
    EXPECT_TRUE(set_speed(1.1));
    EXPECT_TRUE(wb->_dirty);
    EXPECT_TRUE(wb->autosave_pending());
}

TEST_F(UndoTest, TheFiftyFirstStepDropsTheFirst) {
    for (int i = 1; i <= 51; ++i) {
        clock->advance_ms(3000);  // no merging
        ASSERT_TRUE(set_speed(1.0 + i / 100.0));
    }
    EXPECT_EQ(wb->undo_manager->undo_count(), 50);
    while (wb->undo_manager->can_undo()) wb->undo();
    EXPECT_DOUBLE_EQ(speed(), 1.01);  // the first change can no longer be undone
}

TEST_F(UndoTest, UndoThenANewEditEmptiesRedoAndTheButtonsAndKeysFollow) {
    ASSERT_TRUE(set_speed(0.9));
    EXPECT_EQ(wb->transport->btn_undo->toolTip(), QStringLiteral("Undo: Change speed (Ctrl+Z)"));
    press(Qt::Key_Z, Qt::ControlModifier);
    EXPECT_DOUBLE_EQ(speed(), 1.0);
    EXPECT_TRUE(wb->transport->btn_redo->isEnabled());
    EXPECT_EQ(wb->transport->btn_redo->toolTip(), QStringLiteral("Redo: Change speed (Ctrl+Shift+Z)"));
    press(Qt::Key_Y, Qt::ControlModifier);
    EXPECT_DOUBLE_EQ(speed(), 0.9);
    wb->undo();
    clock->advance_ms(5000);
    ASSERT_TRUE(wb->_edit_track_props(QStringLiteral("Mute"), [this] { track(0).mute = true; }));
    EXPECT_FALSE(wb->undo_manager->can_redo());
    EXPECT_FALSE(wb->transport->btn_redo->isEnabled());
    EXPECT_EQ(wb->transport->btn_redo->toolTip(), QStringLiteral("Redo (Ctrl+Shift+Z)"));
    // An empty stack: undo and redo do nothing.
    wb->undo_manager->clear();
    wb->undo();
    wb->redo();
    EXPECT_TRUE(track(0).mute);
}

TEST_F(UndoTest, ARestoreNeverRecordsAStep) {
    // A restore that runs the edit path itself (as a shared "apply" would).
    ASSERT_TRUE(wb->_edit<double>(
        QStringLiteral("Change speed"), [this] { return speed(); },
        [this](const double &r) { set_speed(r); }, [this] { wb->current_song->tempo_ratio = 0.5; }));
    wb->undo();
    EXPECT_DOUBLE_EQ(speed(), 1.0);
    EXPECT_EQ(wb->undo_manager->undo_count(), 0);
    EXPECT_EQ(wb->undo_manager->redo_count(), 1);
    EXPECT_FALSE(wb->restoring());
    EXPECT_TRUE(wb->autosave_pending());  // the restore asked for the autosave
}

TEST_F(UndoTest, MarkerStepsRestoreDeepCopiesIntoTheSongAndTheCanvas) {
    wb->markers = {ojson{{"time_ms", 1000}, {"text", "Verse"}, {"type", "guide"}}};
    wb->canvas->set_markers(wb->markers);
    for (bool move_only : {false, true}) {
        SCOPED_TRACE(move_only ? "move" : "edit");
        const MarkerSnapshot start = wb->markers;
        ASSERT_TRUE(wb->_edit_markers(
            move_only ? QStringLiteral("Move marker") : QStringLiteral("Add marker"),
            [&] {
                if (move_only) wb->markers[0]["time_ms"] = 4000;
                else wb->markers.push_back(ojson{{"time_ms", 2000}, {"text", "Chorus"}, {"type", "guide"}});
            },
            move_only));
        const MarkerSnapshot edited = wb->markers;
        wb->markers[0]["text"] = "changed after the push";  // the step holds its own copy
        wb->undo();
        EXPECT_EQ(wb->markers, start);
        ASSERT_EQ(wb->current_song->guide_markers.size(), start.size());
        EXPECT_EQ(wb->current_song->guide_markers[0].time_ms, start[0]["time_ms"].get<qint64>());
        EXPECT_EQ(wb->canvas->state()._markers, &wb->markers);
        wb->redo();
        EXPECT_EQ(wb->markers, edited);
        EXPECT_EQ(wb->current_song->guide_markers.size(), edited.size());
        wb->markers = edited;
    }
    // The push-style entry: the caller edited already.
    const MarkerSnapshot before = wb->_capture_marker_snapshot();
    wb->markers.clear();
    wb->_push_marker_command(QStringLiteral("Clear markers"), before);
    EXPECT_EQ(wb->transport->btn_undo->toolTip(), QStringLiteral("Undo: Clear markers (Ctrl+Z)"));
    wb->undo();
    EXPECT_EQ(wb->markers, before);
}

TEST_F(UndoTest, TrackPropertiesRestoreModelLanesAndEngineAndLeaveNewTracksAlone) {
    const TrackPropsSnapshot before = wb->_capture_track_props_snapshot();
    track(0).mute = true;
    track(0).is_solo = true;
    lane(0).muted = lane(0).solo = true;  // as its header's click left it
    track(0).role = TrackRole::CLICK;
    track(0).keep = true;
    track(0).volume_db = -6.0;
    track(0).pan = 0.25;
    track(0).eq_gains = {3.0, 0.0, 0.0, -3.0};
    track(1).comp_enabled = true;
    track(1).comp_mode = QStringLiteral("mute");
    track(1).comp_regions = {CompRegion{100, 200}};
    wb->_push_track_props_command(QStringLiteral("Channel strip"), before);
    // A track added after the step: undo leaves it as it is.
    TrackModel added(QStringLiteral("C.wav"), QStringLiteral("C.wav"), TrackRole::BASS, 0);
    added.id = QStringLiteral("C");
    added.mute = true;
    wb->current_song->tracks.push_back(added);
    // The lane's waveform is drawn again in the colour of its state.
    const auto drawn_as = lane(0)._render_version;

    wb->undo();
    EXPECT_NE(lane(0)._render_version, drawn_as) << "the unmuted lane keeps its muted waveform";
    EXPECT_FALSE(track(0).mute);
    EXPECT_FALSE(track(0).is_solo);
    EXPECT_EQ(track(0).role, TrackRole::DRUMS);
    EXPECT_FALSE(track(0).keep);
    EXPECT_EQ(track(0).volume_db, 0.0);
    EXPECT_EQ(track(0).pan, 0.0);
    EXPECT_EQ(track(0).eq_gains, (std::array<double, 4>{0, 0, 0, 0}));
    EXPECT_FALSE(track(1).comp_enabled);
    EXPECT_EQ(track(1).comp_mode, QStringLiteral("keep"));
    EXPECT_TRUE(track(1).comp_regions.empty());
    EXPECT_TRUE(track(2).mute);
    EXPECT_EQ(lane(0).role, QStringLiteral("Drums"));
    EXPECT_FALSE(lane(0).muted);
    EXPECT_FALSE(lane(0).solo);
    EXPECT_EQ(lane(1).comp_mode, QStringLiteral("keep"));
    EXPECT_TRUE(engine->calls().contains(QStringLiteral("set_track_role A Drums")));
    EXPECT_TRUE(engine->calls().contains(QStringLiteral("set_track_state A mute=0 solo=0 gain=1 pan=0")));
    ASSERT_TRUE(wb->wait_for_background(20000));
    EXPECT_EQ(engine->eq_calls(), (QStringList{"A 0 0 0 0", "B 0 0 0 0"}));

    wb->redo();
    EXPECT_TRUE(track(0).mute);
    EXPECT_EQ(lane(0).role, QStringLiteral("Click"));
    EXPECT_TRUE(lane(0).keep);
    EXPECT_EQ(lane(1).comp_mode, QStringLiteral("mute"));
    EXPECT_EQ(track(1).comp_regions, (std::vector<CompRegion>{CompRegion{100, 200}}));
    ASSERT_TRUE(wb->wait_for_background(20000));
    EXPECT_EQ(engine->eq_calls().mid(2), (QStringList{"A 3 0 0 -3", "B 0 0 0 0"}));
    EXPECT_TRUE(wb->autosave_pending());
}

TEST_F(UndoTest, ASlowEqRestoreNeverOverwritesANewerEqEdit) {
    track(0).eq_gains = {1.0, 1.0, 1.0, 1.0};
    track(1).eq_gains = {2.0, 2.0, 2.0, 2.0};
    const TrackPropsSnapshot before = wb->_capture_track_props_snapshot();
    track(0).mute = true;
    wb->_push_track_props_command(QStringLiteral("Mute"), before);

    // The restore's request for A is held on its thread while the user edits B's EQ.
    std::promise<void> reached, release;
    std::shared_future<void> go = release.get_future().share();
    bool held = false;
    engine->before_eq = [&, go](const QString &id) {
        if (id != QLatin1String("A") || held) return;
        held = true;
        reached.set_value();
        go.wait();
    };
    wb->undo();
    reached.get_future().wait();
    wb->eq_sequence().bump(QStringLiteral("B"));
    engine->set_track_eq(QStringLiteral("B"), {5.0, 5.0, 5.0, 5.0});  // the newer edit lands
    release.set_value();
    ASSERT_TRUE(wb->wait_for_background(20000));
    EXPECT_EQ(engine->eq_calls(), (QStringList{"B 5 5 5 5", "A 1 1 1 1"}));
}

TEST_F(UndoTest, TheBoardNumberBoxRecordsOneStepAndItsRestoreNone) {
    wb->marker_bar->spin_pc->setValue(5);
    EXPECT_EQ(wb->current_song->midi_pc, 4);
    EXPECT_EQ(wb->undo_manager->undo_count(), 1);
    EXPECT_EQ(wb->undo_manager->undo_description(), QStringLiteral("Change board number"));
    wb->undo();
    EXPECT_EQ(wb->current_song->midi_pc, 0);
    EXPECT_EQ(wb->marker_bar->spin_pc->value(), 1);
    EXPECT_EQ(wb->undo_manager->undo_count(), 0);
    EXPECT_EQ(wb->undo_manager->redo_count(), 1);
    wb->redo();
    EXPECT_EQ(wb->marker_bar->spin_pc->value(), 5);
    EXPECT_EQ(wb->undo_manager->undo_count(), 1);
}

// A step taken while a save is written is not in the file: undone, the song
// is back at what the file holds; undone past that, it is not, though it was
// saved there before.
TEST_F(UndoTest, AStepTakenWhileASaveIsWrittenLeavesTheSavedStateAsWritten) {
    const QString project = path(QStringLiteral("root/_StagingDB/Song"));
    SongModel song = song_in(project);
    wb->_clear();
    song.staging_dir = project;
    wb->current_song = song;
    QSignalSpy saved(wb.get(), &WorkbenchWidget::song_saved);
    wb->_save_to_library();
    ASSERT_TRUE(saved.wait(20000));
    ASSERT_TRUE(set_speed(0.9));
    wb->_save_to_library();
    // The write's answer comes through the event loop: this step is later.
    ASSERT_TRUE(wb->_edit<double>(
        QStringLiteral("Change tempo"), [this] { return wb->current_song->bpm; },
        [this](const double &bpm) { wb->current_song->bpm = bpm; }, [this] { wb->current_song->bpm = 99.0; },
        QStringLiteral("song-bpm")));
    ASSERT_TRUE(saved.wait(20000));
    ASSERT_TRUE(wb->_dirty);
    wb->undo();  // at the speed the file holds
    ASSERT_TRUE(wb->saving->wait_for_writes(20000));
    EXPECT_FALSE(wb->_dirty);
    wb->undo();  // at the state saved first, which the file no longer holds
    ASSERT_TRUE(wb->saving->wait_for_writes(20000));
    EXPECT_TRUE(wb->_dirty) << "marked saved while the file holds another state";
}

// An undo while a save is written: the save's answer leaves the song marked
// saved only when the file holds what the window shows, so closing asks and
// the song reopens as the file has it.
TEST_F(UndoTest, AnUndoWhileASaveIsWrittenLeavesTheSongUnsavedWhenTheFileHoldsTheUndoneStep) {
    const QString project = path(QStringLiteral("root/_StagingDB/Song"));
    SongModel song = song_in(project);
    ASSERT_TRUE(StateManager::save_project_state(song, project, 0));
    QSignalSpy done(wb.get(), &WorkbenchWidget::tracks_finalised);
    wb->load_project(project);
    ASSERT_TRUE(done.wait(20000));
    ASSERT_FALSE(wb->_dirty);
    QSpinBox *box = wb->transport->speed_spin;
    box->setFocus();
    box->selectAll();
    QTest::keyClicks(box, QStringLiteral("90"));
    ASSERT_EQ(box->value(), 90);

    // The write waits on the file until the undo is in.
    std::optional<PathLock> hold;
    hold.emplace(StateManager::working_path(project));
    ThreadEvent writer_waits;
    const ScopedPathLockWaitHook hook([&](const QString &) { writer_waits.set(); });
    QSignalSpy saved(wb.get(), &WorkbenchWidget::song_saved);
    press(Qt::Key_S, Qt::ControlModifier);
    ASSERT_TRUE(writer_waits.wait(std::chrono::seconds(20)));
    click(wb->transport->btn_undo);
    ASSERT_EQ(box->value(), 100);
    hold.reset();
    ASSERT_TRUE(saved.wait(20000));
    const std::optional<ojson> stored = read_json_file(StateManager::working_path(project));
    ASSERT_TRUE(stored && stored->is_object());
    EXPECT_DOUBLE_EQ((*stored)["st4_details"].value("speed", 1.0), 0.9);
    // At the save's answer, and once the speed's own later saves are done.
    for (const char *when : {"at the answer", "later"}) {
        SCOPED_TRACE(when);
        EXPECT_TRUE(wb->_dirty) << "marked saved while the file holds the undone speed";
        EXPECT_NE(wb->action_bar->save_status_label->text(), QStringLiteral("Saved"));
        ASSERT_TRUE(wb->saving->wait_for_writes(20000));
        timers->advance_ms(2000);
        ASSERT_NO_FATAL_FAILURE(settle_warp());
        timers->advance_ms(2000);
        ASSERT_TRUE(wb->saving->wait_for_writes(20000));
    }

    // Opening it again asks first; the unsaved speed discarded, it opens as the file has it.
    answer = QMessageBox::Discard;
    const size_t asked = boxes.size();
    wb->load_project(project);
    ASSERT_EQ(boxes.size(), asked + 1);
    EXPECT_TRUE(boxes.back().text.endsWith(QStringLiteral("Save before opening another song?")));
    ASSERT_TRUE(done.wait(20000));
    EXPECT_EQ(box->value(), 90);
    EXPECT_FALSE(wb->_dirty);
}

// Undo back to the state last saved or opened leaves the song clean, and
// the recovery file of the edit undone goes with it; anything else stays
// unsaved: a song never saved, a redo past that state, or a change made
// beside the steps. A speed or pitch typed into the transport saves again
// some time after it: once that time has passed the song is as the undo left it.
TEST_F(UndoTest, UndoBackToTheSavedStateLeavesTheSongClean) {
    enum class Base { Saved, Opened, NeverSaved };
    enum class Edit { Step, SpeedTyped, PitchTyped };
    // Typed into a box, Ctrl+Z there undoes the typing (an edit of its own);
    // after Enter, and elsewhere, it is the song's undo, as the Undo button is.
    enum class Undo { Call, Button, KeysInBox };
    struct Case {
        const char *name;
        Base base;
        bool redo_after;   // the undone step done again
        bool side_change;  // a change without a step of its own before the step
        bool clean;
        Edit edit = Edit::Step;
        Undo undo = Undo::Call;
        bool enter = false;  // the typed value confirmed with Enter
    };
    const Case cases[] = {
        {"saved, changed, undone: clean", Base::Saved, false, false, true},
        {"opened, changed, undone: clean", Base::Opened, false, false, true},
        {"saved, changed, undone, redone: unsaved", Base::Saved, true, false, false},
        {"saved, a change beside the steps, one undone: unsaved", Base::Saved, false, true, false},
        {"never saved, changed, undone: unsaved", Base::NeverSaved, false, false, false},
        {"saved, SPEED 90 typed, Undo clicked: clean", Base::Saved, false, false, true, Edit::SpeedTyped, Undo::Button},
        {"opened, PITCH 2 typed, Undo clicked: clean", Base::Opened, false, false, true, Edit::PitchTyped,
         Undo::Button},
        {"opened, SPEED 90 typed, Ctrl+Z in the box: clean", Base::Opened, false, false, true, Edit::SpeedTyped,
         Undo::KeysInBox},
        {"saved, PITCH 2 typed, Ctrl+Z in the box: clean", Base::Saved, false, false, true, Edit::PitchTyped,
         Undo::KeysInBox},
        {"saved, PITCH 2 typed, Undo clicked, redone: unsaved", Base::Saved, true, false, false, Edit::PitchTyped,
         Undo::Button},
        {"opened, SPEED 90 typed with Enter, Ctrl+Z in the box: clean", Base::Opened, false, false, true,
         Edit::SpeedTyped, Undo::KeysInBox, true},
        {"saved, PITCH 2 typed with Enter, Ctrl+Z in the box: clean", Base::Saved, false, false, true,
         Edit::PitchTyped, Undo::KeysInBox, true},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString project = path(QStringLiteral("root/_StagingDB/Song%1").arg(++n));
        SongModel song = song_in(project);
        if (c.base == Base::Opened) {
            ASSERT_TRUE(StateManager::save_project_state(song, project, 0));
            QSignalSpy done(wb.get(), &WorkbenchWidget::tracks_finalised);
            wb->load_project(project);
            ASSERT_TRUE(done.wait(20000));
        } else {
            wb->_clear();
            song.staging_dir = project;
            wb->current_song = song;
            wb->save_project_only();  // a fresh song: only its recovery file
        }
        if (c.base == Base::Saved) {
            QSignalSpy saved(wb.get(), &WorkbenchWidget::song_saved);
            wb->_save_to_library();
            ASSERT_TRUE(saved.wait(20000));
        }
        ASSERT_EQ(wb->_dirty, c.base == Base::NeverSaved);
        if (c.side_change) {
            wb->current_song->bpm = 99.0;
            wb->save_project_only();
        }
        QSpinBox *box = c.edit == Edit::SpeedTyped ? wb->transport->speed_spin : wb->transport->pitch_spin;
        if (c.edit == Edit::Step) {
            ASSERT_TRUE(set_speed(0.9));
        } else {
            box->setFocus();
            box->selectAll();
            QTest::keyClicks(box, c.edit == Edit::SpeedTyped ? QStringLiteral("90") : QStringLiteral("2"));
            if (c.enter) QTest::keyClick(box, Qt::Key_Return);
            ASSERT_EQ(box->value(), c.edit == Edit::SpeedTyped ? 90 : 2);
        }
        ASSERT_TRUE(wb->_dirty);
        wb->_flush_pending_autosave();  // the edit is in the recovery file
        ASSERT_TRUE(wb->wait_for_background(20000));
        ASSERT_TRUE(wb->saving->wait_for_writes(20000));
        ASSERT_TRUE(QFileInfo::exists(StateManager::autosave_path(project)));
        switch (c.undo) {
        case Undo::Call: wb->undo(); break;
        case Undo::Button: click(wb->transport->btn_undo); break;
        case Undo::KeysInBox: QTest::keyClick(box, Qt::Key_Z, Qt::ControlModifier); break;
        }
        if (c.redo_after) wb->redo();
        const bool waited = c.edit != Edit::Step;
        if (waited) {
            // The typed value's own saves come due, its render ends and reports.
            timers->advance_ms(2000);
            ASSERT_NO_FATAL_FAILURE(settle_warp());
            timers->advance_ms(2000);
            EXPECT_EQ(box->value(), c.redo_after ? (c.edit == Edit::SpeedTyped ? 90 : 2)
                                                 : (c.edit == Edit::SpeedTyped ? 100 : 0));
        }
        ASSERT_TRUE(wb->saving->wait_for_writes(20000));
        EXPECT_EQ(wb->_dirty, !c.clean);
        EXPECT_EQ(wb->autosave_pending(), !c.clean && !waited);
        // A redo's state goes to the recovery file with its own write, still pending here.
        EXPECT_EQ(QFileInfo::exists(StateManager::autosave_path(project)), !c.clean && (waited || !c.redo_after));
        if (c.clean) {
            // Nothing to ask before another song opens.
            const size_t asked = boxes.size();
            EXPECT_TRUE(wb->_settle_unsaved_song());
            EXPECT_EQ(boxes.size(), asked);
            EXPECT_FALSE(wb->action_bar->save_status_label->text().contains(QStringLiteral("Unsaved")));
        }
    }
}

TEST_F(UndoTest, LoadingASongEmptiesTheStack) {
    ASSERT_TRUE(set_speed(0.9));
    ASSERT_TRUE(wb->undo_manager->can_undo());
    const QString project = path(QStringLiteral("root/_StagingDB/Other"));
    ASSERT_TRUE(QDir().mkpath(project));
    const QString stem = project + QStringLiteral("/Drums.wav");
    ASSERT_TRUE(test::write_wav(stem, test::make_tone(220, 500, 44100)));
    SongModel other(QStringLiteral("Other"));
    other.tracks.emplace_back(stem, QStringLiteral("Drums"), TrackRole::DRUMS, 0);
    ASSERT_TRUE(StateManager::save_project_state(other, project, 0));
    QSignalSpy done(wb.get(), &WorkbenchWidget::tracks_finalised);
    wb->load_project(project);
    ASSERT_TRUE(done.wait(20000));
    EXPECT_EQ(wb->current_song->title, QStringLiteral("Other"));
    EXPECT_FALSE(wb->undo_manager->can_undo());
    EXPECT_FALSE(wb->transport->btn_undo->isEnabled());
    EXPECT_EQ(wb->transport->btn_undo->toolTip(), QStringLiteral("Undo (Ctrl+Z)"));
}

} // namespace
} // namespace qv
