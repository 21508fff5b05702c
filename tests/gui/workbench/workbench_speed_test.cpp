#include "core/app/shortcuts.h"
#include "core/app/task_manager.h"
#include "core/audio/audio_codec.h"
#include "core/dsp/click_synth.h"
#include "core/engine/audio_engine.h"
#include "core/engine/engine_test_support.h"
#include "core/engine/native_warp_audio_engine.h"
#include "core/engine/warp_audio_engine.h"
#include "core/store/state_manager.h"
#include "core/util/thread_event.h"
#include "fakes/fake_audio_backend.h"
#include "gui/dialogs/add_click_dialog.h"
#include "gui/dialogs/tempo_dialog.h"
#include "gui/gui_test_kit.h"
#include "gui/workbench/fake_workbench.h"
#include "gui/workbench/ruler_widget.h"
#include "gui/timeline/canvas_events.h"
#include "gui/timeline/canvas_fixture.h"
#include "gui/timeline/header_layout.h"
#include "gui/timeline/timeline_canvas.h"
#include "gui/widgets/channel_strip.h"
#include "gui/widgets/song_details_section.h"
#include "gui/workbench/action_bar.h"
#include "gui/workbench/transport_bar.h"
#include "gui/workbench/workbench_click.h"
#include "gui/workbench/workbench_guides.h"
#include "gui/workbench/workbench_mixing.h"
#include "gui/workbench/workbench_speed.h"
#include "gui/workbench/workbench_tempo_norm.h"
#include "gui/workbench/workbench_warp.h"
#include "gui/workbench/workbench_widget.h"
#include "support/wav_synth.h"

#include <QCheckBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QInputDialog>
#include <QLineEdit>
#include <QSettings>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTest>
#include <QThread>

#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>
#include <utility>

#include <gtest/gtest.h>

namespace qv {
namespace {

constexpr int RATE = 1000;  // analysis fixtures: 1 kHz mono keeps five minutes small

// A constant level for `ms`, with an optional single loud sample at `mark_ms`.
AudioSegment level(double value, int64_t ms, std::optional<int64_t> mark_ms = std::nullopt) {
    std::vector<float> mono(size_t(ms * RATE / 1000), float(value));
    if (mark_ms) mono[size_t(*mark_ms * RATE / 1000)] = 0.9f;
    return AudioSegment::from_float_interleaved(mono, RATE, 1, 2);
}

float first_sample(const AudioSegment &a) {
    const std::vector<float> s = a.to_float_interleaved();
    return s.empty() ? 0.0f : s.front();
}

// A song of three stems (drums, bass, click) bound on a fake warp engine
// that re-renders on tempo changes unless told it is live.
class WorkbenchSpeedTest : public test::FakeWorkbenchTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(FakeWorkbenchTest::SetUp());
        bind({{"D", "Drums.wav", TrackRole::DRUMS}, {"B", "Bass.wav", TrackRole::BASS},
              {"C", "Click.wav", TrackRole::CLICK}});
    }
    void TearDown() override {
        release_render();
        FakeWorkbenchTest::TearDown();
    }

    struct Stem {
        const char *id;
        const char *file;
        TrackRole role;
    };
    void bind(const std::vector<Stem> &stems, double tempo_ratio = 1.0) {
        const QString folder = path(QStringLiteral("song"));
        ASSERT_TRUE(QDir().mkpath(folder));
        SongModel song(QStringLiteral("Song"));
        song.staging_dir = folder;
        song.tempo_ratio = tempo_ratio;
        for (const Stem &s : stems) {
            TrackModel t(QString::fromLatin1(s.file), QString::fromLatin1(s.file), s.role, 0);
            t.id = QString::fromLatin1(s.id);
            song.tracks.push_back(t);
            wb->canvas->add_track(t.id, t.filename, test::frames_of_silence(4410));
        }
        wb->current_song = song;
    }
    // Song switch as a load does it: the old song goes, the new one sets the
    // engine's ratio before its stems.
    void switch_song(double tempo_ratio) {
        wb->_clear();
        wb->current_song.reset();
        bind({{"X", "Keys.wav", TrackRole::KEYS}}, tempo_ratio);
        engine->load_song_tempo_pitch(tempo_ratio, 0.0);
    }
    // Renders wait here until released, 20 s at most.
    void hold_renders() {
        gate_ = std::make_shared<ThreadEvent>();
        engine->before_render = [gate = gate_](double) {
            if (!gate->wait(std::chrono::seconds(20))) ADD_FAILURE() << "a held render was never released";
        };
    }
    void release_render() {
        if (gate_) std::exchange(gate_, nullptr)->set();
    }
    // Lets every render on the pool finish and hand its result over.
    void settle() {
        for (int i = 0; i < 10; ++i) {
            ASSERT_TRUE(wb->wait_for_background(20000));
            QCoreApplication::processEvents();
            if (!wb->speed->render_busy()) return;
        }
        FAIL() << "a tempo render never reported back";
    }
    void speed_step(double rate, int after_ms) {
        emit wb->transport->speed_changed(rate);
        timers->advance_ms(after_ms);
    }
    SongModel &song() { return *wb->current_song; }
    // The song's stems in the engine too: an edit of their warp has something to render.
    void add_stems_to_engine() {
        for (const TrackModel &t : song().tracks) ASSERT_TRUE(engine->add_track(t, test::frames_of_silence(4410)));
    }
    // Asks for the tempo and lets its answer arrive.
    void detect() {
        wb->speed->_detect_song_bpm();
        ASSERT_TRUE(QTest::qWaitFor([this] { return !wb->speed->detecting(); }, 20000));
    }

    struct Heard {
        qint64 clock_ms, drawn_ms;            // the music heard, on the old clock and on the new timeline
        qint64 seek_drawn_ms, seek_clock_ms;  // a seek meanwhile, and where it sends the clock
    };
    // Playing at `h.clock_ms`, `change` is made with its render held: until
    // the swap the playhead and the transport show the music heard at its
    // drawn place and a seek sends the clock to the music drawn there; after
    // it the playhead is the clock. `held` checks more while held, `swapped` after.
    void expect_heard_place_while_rendering(const Heard &h, const std::function<void()> &change,
                                            const std::function<void()> &held = {},
                                            const std::function<void()> &swapped = {}) {
        const auto playhead = [this] { return qint64(std::llround(wb->canvas->get_playhead_ms())); };
        const auto tick = [this] { timers->advance_ms(WorkbenchWidget::PLAYBACK_TICK_MS); };
        wb->toggle_playback();
        ASSERT_TRUE(wb->is_playing);
        engine->seek(double(h.clock_ms));
        tick();
        EXPECT_EQ(playhead(), h.clock_ms) << "nothing pending: the playhead is the clock";

        hold_renders();
        change();
        ASSERT_TRUE(wb->speed->render_busy());
        if (held) held();
        tick();
        EXPECT_EQ(playhead(), h.drawn_ms);
        EXPECT_EQ(wb->transport->time_display->text(), TransportBar::format_time(double(h.drawn_ms)));

        wb->seek_to(h.seek_drawn_ms);
        EXPECT_EQ(engine->calls_starting(QStringLiteral("seek ")).last(),
                  QStringLiteral("seek %1").arg(h.seek_clock_ms));
        tick();
        EXPECT_EQ(playhead(), h.seek_drawn_ms);
        EXPECT_EQ(wb->transport->time_display->text(), TransportBar::format_time(double(h.seek_drawn_ms)));

        release_render();
        ASSERT_NO_FATAL_FAILURE(settle());
        if (swapped) swapped();
        engine->seek(double(h.clock_ms));
        tick();
        EXPECT_EQ(playhead(), h.clock_ms) << "swapped: the playhead is the clock";
        wb->stop_playback(0);
    }

    std::shared_ptr<ThreadEvent> gate_;
};

TEST_F(WorkbenchSpeedTest, TheSpeedIsClampedAndGivesTheTempoRatio) {
    struct Case {
        double asked, speed, ratio;
        int chip;
    };
    const Case cases[] = {{1.25, 1.25, 0.8, 125}, {0.5, 0.5, 2.0, 50}, {0.0, 1.0, 1.0, 100}, {1.7, 1.5, 1.0 / 1.5, 150}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.asked);
        song().st4_details.speed = 0.9;
        wb->undo_manager->clear();
        const quint64 epoch = wb->display_epoch();
        emit wb->transport->speed_changed(c.asked);
        EXPECT_GT(wb->display_epoch(), epoch);  // views mapping song time rebuild
        EXPECT_DOUBLE_EQ(song().st4_details.speed, c.speed);
        EXPECT_DOUBLE_EQ(song().tempo_ratio, c.ratio);
        EXPECT_DOUBLE_EQ(wb->speed->pending_ratio(), c.ratio);
        EXPECT_DOUBLE_EQ(wb->canvas->state()._song_tempo, c.ratio);
        EXPECT_EQ(wb->transport->speed_spin->value(), c.chip);
        EXPECT_EQ(wb->undo_manager->undo_description(), QStringLiteral("Speed %1%").arg(c.chip));
    }
}

TEST_F(WorkbenchSpeedTest, ElevenQuickStepsUndoInOneStepToTheFirstSpeed) {
    for (int i = 1; i <= 11; ++i) speed_step(1.0 + i / 100.0, 1500);
    EXPECT_EQ(wb->undo_manager->undo_count(), 1);
    EXPECT_EQ(wb->undo_manager->undo_description(), QStringLiteral("Speed 101%"));  // the step as first named
    settle();
    wb->undo();
    EXPECT_DOUBLE_EQ(song().st4_details.speed, 1.0);
    EXPECT_DOUBLE_EQ(song().tempo_ratio, 1.0);
    EXPECT_EQ(wb->transport->speed_spin->value(), 100);
    EXPECT_FALSE(wb->undo_manager->can_undo());
    // The undone speed is heard too: the render follows the restore.
    timers->advance_ms(WorkbenchSpeed::TEMPO_DEBOUNCE_MS);
    settle();
    EXPECT_DOUBLE_EQ(engine->engine_tempo_ratio(), 1.0);
}

TEST_F(WorkbenchSpeedTest, ASpeedFromTheDetailsSectionIsStoredWithoutAStep) {
    wb->song_details_section->set_details(song().st4_details);
    wb->song_details_section->speed_box()->setValue(80);
    emit wb->song_details_section->details_edited(SongDetailsSection::SPEED);
    EXPECT_DOUBLE_EQ(song().st4_details.speed, 0.8);
    EXPECT_DOUBLE_EQ(song().tempo_ratio, 1.25);
    EXPECT_EQ(wb->transport->speed_spin->value(), 80);
    EXPECT_FALSE(wb->undo_manager->can_undo());
}

TEST_F(WorkbenchSpeedTest, PitchIsClampedFromAnyCallerAndOnlyTonalStemsFollowIt) {
    struct Case {
        const char *name;
        std::function<void(WorkbenchWidget &)> call;
        int stored;
        const char *step;
    };
    const Case cases[] = {
        {"chip +9", [](WorkbenchWidget &w) { emit w.transport->pitch_changed(9); }, 6, "Pitch +6 st"},
        {"caller -9", [](WorkbenchWidget &w) { w.speed->_on_song_pitch_changed(-9, false); }, -6, "Pitch -6 st"},
        {"details +9", [](WorkbenchWidget &w) { w.speed->_on_song_pitch_changed(9, true); }, 6, "Pitch +6 st"},
        {"back to 0", [](WorkbenchWidget &w) { emit w.transport->pitch_changed(0); }, 0, "Pitch +0 st"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        song().st4_details.pitch = 2;
        song().st4_details.tune = 50;
        wb->undo_manager->clear();
        const int seen = int(engine->calls().size());
        c.call(*wb);
        ASSERT_NO_FATAL_FAILURE(settle());
        EXPECT_EQ(song().st4_details.pitch, c.stored);
        EXPECT_EQ(wb->transport->pitch_spin->value(), c.stored);
        EXPECT_EQ(wb->undo_manager->undo_description(), QString::fromLatin1(c.step));
        EXPECT_DOUBLE_EQ(engine->pitch, c.stored + 0.5);
        const QStringList calls = engine->calls().mid(seen);
        for (const char *expected : {"set_track_pitch_follow D 0", "set_track_pitch_follow B 1",
                                     "set_track_pitch_follow C 0"})
            EXPECT_TRUE(calls.contains(QString::fromLatin1(expected))) << expected;
        EXPECT_TRUE(wb->speed->save_debounce_pending());
        wb->undo();
        ASSERT_NO_FATAL_FAILURE(settle());
        EXPECT_EQ(song().st4_details.pitch, 2);
        EXPECT_EQ(song().st4_details.tune, 50);
        EXPECT_DOUBLE_EQ(engine->pitch, 2.5);
    }
}

TEST_F(WorkbenchSpeedTest, APitchIsRenderedOffTheWindowThreadUnlessTheEngineIsLive) {
    add_stems_to_engine();
    for (const bool live : {false, true}) {
        SCOPED_TRACE(live ? "live engine" : "engine that re-renders");
        engine->instant = live;
        std::atomic<bool> on_window_thread{!live};
        engine->on_call = [&](const QString &call) {
            if (call.startsWith(QStringLiteral("set_pitch_semitones")))
                on_window_thread = QThread::currentThread() == qApp->thread();
        };
        const int semitones = live ? 3 : 4;
        emit wb->transport->pitch_changed(semitones);
        ASSERT_NO_FATAL_FAILURE(settle());
        EXPECT_EQ(on_window_thread.load(), live);
        EXPECT_DOUBLE_EQ(engine->pitch, semitones);
        engine->on_call = nullptr;
    }
    // A render for a song that went is followed by the pitch of the song now loaded.
    engine->instant = false;
    hold_renders();
    emit wb->transport->speed_changed(0.8);
    timers->advance_ms(WorkbenchSpeed::TEMPO_DEBOUNCE_MS);
    ASSERT_TRUE(wb->speed->render_busy());
    emit wb->transport->pitch_changed(5);
    EXPECT_TRUE(wb->speed->pitch_render_pending());  // waits for the render under way
    switch_song(1.0);
    EXPECT_FALSE(wb->speed->pitch_render_pending());
    release_render();
    ASSERT_NO_FATAL_FAILURE(settle());
    EXPECT_DOUBLE_EQ(engine->pitch, 0.0);  // the loaded song's own
}

// Every edit of a stem's or the song's warp re-renders stems without live
// stretching: each is sent from the pool then, and from the window's thread
// to an engine that streams live.
TEST_F(WorkbenchSpeedTest, EachWarpEditIsRenderedOffTheWindowThreadUnlessTheEngineIsLive) {
    add_stems_to_engine();
    struct Case {
        const char *name;
        std::function<void(WorkbenchWidget &, bool live)> edit;
        // What the engine is sent (live, re-rendering).
        const char *live_call, *render_call;
    };
    const Case cases[] = {
        {"stem pitch follow",
         [](WorkbenchWidget &w, bool live) {
             w.mixing->_on_channel_edit_requested(QStringLiteral("B"), QPoint());
             ASSERT_TRUE(w.mixing->_channel_popover);
             emit w.mixing->_channel_popover->pitchFollowToggled(live);
             w.mixing->_channel_popover->close();
         },
         "set_track_pitch_follow B 1", "set_track_pitch_follow B 0"},
        {"stem ratio", [](WorkbenchWidget &w, bool live) { w.speed->_apply_track_stretch(QStringLiteral("B"), live ? 2.0 : 1.5); },
         "set_track_ratio B 2", "set_track_ratio B 1.5"},
        {"stem markers",
         [](WorkbenchWidget &w, bool live) {
             w.warp_edits->_on_track_warp_markers_changed(QStringLiteral("B"), {{500, live ? 700.0 : 600.0}});
         },
         "set_track_warp_markers B 1", "set_track_warp_markers B 1"},
        {"song markers",
         [](WorkbenchWidget &w, bool live) {
             w.warp_edits->_on_song_warp_markers_changed(live ? std::vector<WarpMarker>{{4000, 4100}}
                                                              : std::vector<WarpMarker>{{4000, 4200}, {6000, 6100}});
         },
         "set_song_warp_markers 1", "set_song_warp_markers 2"},
        {"tempo normalisation",
         [](WorkbenchWidget &w, bool live) {
             TempoNormalization norm;
             norm.ticks = {{0.0, 0.0, true}, {503.0, 500.0, false}};
             if (!live) norm.ticks.push_back({1004.0, 1000.0, false});
             norm.exempt_track_id = QStringLiteral("C");
             w.current_song->tempo_norm = norm;
             w.tempo_norm_edits->_push_tempo_norm_state();
         },
         "set_tempo_norm 2 C", "set_tempo_norm 3 C"},
    };
    for (const bool live : {false, true}) {
        engine->instant = live;
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (live ? ", live engine" : ", engine that re-renders"));
            const QString expected = QString::fromLatin1(live ? c.live_call : c.render_call);
            std::atomic<int> on_window{0}, off_window{0};
            engine->on_call = [&](const QString &call) {
                if (call != expected) return;
                ++(QThread::currentThread() == qApp->thread() ? on_window : off_window);
            };
            ASSERT_NO_FATAL_FAILURE(c.edit(*wb, live));
            ASSERT_NO_FATAL_FAILURE(settle());
            engine->on_call = nullptr;
            EXPECT_EQ(on_window.load(), live ? 1 : 0);
            EXPECT_EQ(off_window.load(), live ? 0 : 1);
        }
    }
}

// Edits asked for while a render runs wait for it; only the latest value of
// each is sent, and a song opened meanwhile drops them. Edits that reached
// the engine for a song that went are followed by the loaded song's own.
TEST_F(WorkbenchSpeedTest, WarpEditsWaitForTheRenderLatestOnlyAndASongChangeDropsOrUndoesThem) {
    add_stems_to_engine();
    const auto sent = [this](const QString &prefix) { return engine->calls_starting(prefix); };
    hold_renders();
    speed_step(0.8, WorkbenchSpeed::TEMPO_DEBOUNCE_MS);
    ASSERT_TRUE(wb->speed->render_busy());
    for (double r : {1.2, 1.4, 1.6}) wb->speed->_apply_track_stretch(QStringLiteral("B"), r);
    for (double to : {4100.0, 4200.0}) wb->warp_edits->_on_song_warp_markers_changed({{4000, to}});
    EXPECT_TRUE(sent(QStringLiteral("set_track_ratio")).isEmpty());
    EXPECT_TRUE(sent(QStringLiteral("set_song_warp_markers")).isEmpty());
    release_render();
    ASSERT_NO_FATAL_FAILURE(settle());
    EXPECT_EQ(sent(QStringLiteral("set_track_ratio")), QStringList{QStringLiteral("set_track_ratio B 1.6")});
    EXPECT_EQ(sent(QStringLiteral("set_song_warp_markers")), QStringList{QStringLiteral("set_song_warp_markers 1")});
    EXPECT_EQ(engine->song_markers, (std::vector<WarpMarker>{{4000, 4200}}));

    // Waiting when the song changes: dropped.
    hold_renders();
    speed_step(0.9, WorkbenchSpeed::TEMPO_DEBOUNCE_MS);
    ASSERT_TRUE(wb->speed->render_busy());
    wb->speed->_apply_track_stretch(QStringLiteral("B"), 2.0);
    switch_song(1.0);
    release_render();
    ASSERT_NO_FATAL_FAILURE(settle());
    EXPECT_EQ(sent(QStringLiteral("set_track_ratio")).size(), 1);

    // Sent in a render that ends after the song changed: the loaded song's
    // own markers follow.
    add_stems_to_engine();
    auto gate = std::make_shared<ThreadEvent>(), reached = std::make_shared<ThreadEvent>();
    engine->on_call = [gate, reached](const QString &call) {
        if (!call.startsWith(QStringLiteral("set_song_warp_markers"))) return;
        reached->set();
        if (!gate->wait(std::chrono::seconds(20))) ADD_FAILURE() << "a held render was never released";
    };
    wb->warp_edits->_on_song_warp_markers_changed({{4000, 4300}});
    ASSERT_TRUE(reached->wait(std::chrono::seconds(20)));  // the engine is being sent them
    switch_song(1.0);
    gate->set();
    ASSERT_NO_FATAL_FAILURE(settle());
    EXPECT_EQ(sent(QStringLiteral("set_song_warp_markers")).last(), QStringLiteral("set_song_warp_markers 0"));
    EXPECT_TRUE(engine->song_markers.empty());
}

TEST_F(WorkbenchSpeedTest, ATypedTempoIsWholeOrTwoDecimalsAndTheSameValueSavesNothing) {
    struct Case {
        double typed, stored;
    };
    for (const Case &c : {Case{120.0000001, 120.0}, Case{97.456, 97.46}, Case{97.4649, 97.46}}) {
        SCOPED_TRACE(c.typed);
        song().bpm = 100;
        wb->transport->set_bpm_value(100.0);
        emit wb->transport->bpm_changed(c.typed);
        EXPECT_DOUBLE_EQ(song().bpm, c.stored);
        EXPECT_DOUBLE_EQ(wb->transport->bpm_spin->value(), 100.0);  // the box keeps what was typed
        EXPECT_TRUE(wb->speed->save_debounce_pending());
        timers->advance_ms(WorkbenchSpeed::SAVE_DEBOUNCE_MS);
        EXPECT_FALSE(wb->speed->save_debounce_pending());
        EXPECT_TRUE(wb->autosave_pending());
        timers->advance_ms(WorkbenchWidget::AUTOSAVE_DELAY_MS);
        ASSERT_TRUE(wb->wait_for_writes(20000));

        emit wb->transport->bpm_changed(c.typed);
        EXPECT_FALSE(wb->speed->save_debounce_pending());
        EXPECT_FALSE(wb->autosave_pending());
    }
    // Asked to, the box shows the stored value; a tempo of 0 is ignored.
    wb->speed->_apply_song_bpm(133.333, true);
    EXPECT_DOUBLE_EQ(song().bpm, 133.33);
    EXPECT_NEAR(wb->transport->bpm_spin->value(), 133.3, 1e-9);
    wb->speed->_apply_song_bpm(0.0, true);
    EXPECT_DOUBLE_EQ(song().bpm, 133.33);
    EXPECT_FALSE(wb->undo_manager->can_undo());  // tempo edits push no step
}

TEST_F(WorkbenchSpeedTest, ABurstOnARenderingEngineRendersOnceAndOnceMoreForAChangeDuringIt) {
    hold_renders();
    for (int pct : {101, 102, 103, 104, 105}) speed_step(pct / 100.0, 100);
    EXPECT_TRUE(engine->tempo_renders().isEmpty());  // still within the 250 ms pause
    timers->advance_ms(WorkbenchSpeed::TEMPO_DEBOUNCE_MS);
    ASSERT_TRUE(QTest::qWaitFor([this] { return wb->speed->render_busy(); }));
    // Changes while it renders: the timer fires but no second render starts.
    speed_step(1.10, 300);
    speed_step(1.20, 300);
    release_render();
    settle();
    settle();
    const QList<double> renders = engine->tempo_renders();
    ASSERT_EQ(renders.size(), 2);
    EXPECT_DOUBLE_EQ(renders[0], 1.0 / 1.05);
    EXPECT_DOUBLE_EQ(renders[1], 1.0 / 1.20);
    EXPECT_DOUBLE_EQ(wb->canvas->state()._song_tempo, 1.0 / 1.20);

    // A burst with nothing changing during its render: one render only.
    for (int pct : {90, 89, 88}) speed_step(pct / 100.0, 100);
    timers->advance_ms(WorkbenchSpeed::TEMPO_DEBOUNCE_MS);
    settle();
    EXPECT_EQ(engine->tempo_renders().size(), 3);
    EXPECT_DOUBLE_EQ(engine->engine_tempo_ratio(), 1.0 / 0.88);
}

TEST_F(WorkbenchSpeedTest, ARunOfRendersShowsOneTaskWithItsProgressUnlessItEndsSooner) {
    TaskManager &tasks = get_task_manager();
    const auto render_tasks = [&tasks] {
        int n = 0;
        for (const auto &t : tasks.get_all_tasks()) n += t->title == QLatin1String("Rendering stems");
        return n;
    };
    const int before = render_tasks();
    gate_ = std::make_shared<ThreadEvent>();
    engine->before_render = [this, gate = gate_](double) {
        engine->report_progress(0, 16);
        engine->report_progress(6, 16);
        if (!gate->wait(std::chrono::seconds(20))) ADD_FAILURE() << "a held render was never released";
        engine->report_progress(16, 16);
    };
    speed_step(0.9, WorkbenchSpeed::TEMPO_DEBOUNCE_MS);
    ASSERT_TRUE(wb->speed->render_busy());
    QTest::qWait(50);
    EXPECT_TRUE(wb->speed->render_task_id().isEmpty());  // not yet: it may end sooner
    timers->advance_ms(WorkbenchSpeed::RENDER_TASK_DELAY_MS);
    const QString id = wb->speed->render_task_id();
    ASSERT_FALSE(id.isEmpty());
    std::shared_ptr<Task> task = tasks.get_task(id);
    ASSERT_TRUE(task);
    ASSERT_TRUE(QTest::qWaitFor([&] { return task->current_step_index == 6; }, 5000));
    EXPECT_EQ(task->status, TaskStatus::Running);
    EXPECT_EQ(task->total_steps, 16);
    EXPECT_DOUBLE_EQ(task->progress, 6.0 / 16.0);
    EXPECT_EQ(task->subtitle, QStringLiteral("Song, Speed 90%"));
    EXPECT_FALSE(task->cancellable);
    EXPECT_TRUE(tasks.get_current_task_summary().value_or(QString()).startsWith(QStringLiteral("Rendering stems")));

    // A change during the render makes one more render: the same task runs
    // on through it and ends with it, once.
    speed_step(0.8, WorkbenchSpeed::TEMPO_DEBOUNCE_MS);
    release_render();
    settle();
    settle();
    EXPECT_EQ(engine->tempo_renders().size(), 2);
    EXPECT_EQ(task->status, TaskStatus::Completed);
    EXPECT_EQ(render_tasks(), before + 1);
    EXPECT_TRUE(wb->speed->render_task_id().isEmpty());
    // The task and its notice name what the run rendered last.
    EXPECT_EQ(task->subtitle, QStringLiteral("Song, Speed 80%"));
    const std::vector<Notification> notices = tasks.get_notifications(std::nullopt, 1000);
    const auto notice = std::find_if(notices.begin(), notices.end(), [&](const Notification &n) { return n.task_id == id; });
    ASSERT_NE(notice, notices.end());
    EXPECT_TRUE(notice->message.endsWith(QStringLiteral(" - Song, Speed 80%"))) << notice->message.toStdString();

    // A render done within the delay shows nothing, then or later.
    speed_step(1.0, WorkbenchSpeed::TEMPO_DEBOUNCE_MS);
    settle();
    timers->advance_ms(WorkbenchSpeed::RENDER_TASK_DELAY_MS);
    EXPECT_EQ(engine->tempo_renders().size(), 3);
    EXPECT_EQ(render_tasks(), before + 1);
    EXPECT_TRUE(wb->speed->render_task_id().isEmpty());

    // A pitched song's task says its pitch beside its speed.
    song().st4_details.pitch = -2;
    hold_renders();
    speed_step(1.1, WorkbenchSpeed::TEMPO_DEBOUNCE_MS);
    ASSERT_TRUE(wb->speed->render_busy());
    timers->advance_ms(WorkbenchSpeed::RENDER_TASK_DELAY_MS);
    ASSERT_FALSE(wb->speed->render_task_id().isEmpty());
    EXPECT_EQ(tasks.get_task(wb->speed->render_task_id())->subtitle, QStringLiteral("Song, Speed 110%, Pitch -2 st"));
    release_render();
    settle();
}

TEST_F(WorkbenchSpeedTest, ALiveEngineTakesTheTempoAtOnceAndTheGuideClipsFollow) {
    engine->instant = true;
    wb->guides->_guide_clip_base_offsets.insert(QStringLiteral("0"), 10000);
    engine->add_guide_clip_raw(QStringLiteral("0"), nullptr, 10000);
    engine->add_guide_clip_raw(QStringLiteral("1"), nullptr, 3000);  // no base offset: stays
    emit wb->transport->speed_changed(1.25);
    EXPECT_EQ(engine->tempo_renders(), QList<double>{0.8});
    EXPECT_FALSE(wb->speed->tempo_timer_pending());
    EXPECT_EQ(engine->guide_clips[0].offset_frames, 8000 * engine->rate / 1000);
    EXPECT_EQ(engine->guide_clips[1].offset_frames, 3000 * engine->rate / 1000);
    EXPECT_TRUE(wb->speed->save_debounce_pending());
}

// A re-rendering engine moves its guide clips with its clock when it swaps
// a render in: the window places them on the timeline the clock runs on, so
// that a speed asked for while a render runs does not move them twice.
TEST_F(WorkbenchSpeedTest, GuideClipsArePlacedOnTheTimelineTheClockRunsOn) {
    add_stems_to_engine();  // a song-marker edit then has stems to render
    const std::vector<WarpMarker> twice = {{0.0, 0.0}, {4000.0, 8000.0}};
    struct Case {
        const char *name;
        std::function<void()> meanwhile;  // asked for while the first render runs
    };
    const Case cases[] = {
        {"another speed", [this] { speed_step(1.25, WorkbenchSpeed::TEMPO_DEBOUNCE_MS); }},
        {"song markers", [&] { wb->warp_edits->_on_song_warp_markers_changed(twice); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        engine->before_render = nullptr;
        speed_step(1.0, WorkbenchSpeed::TEMPO_DEBOUNCE_MS);
        song().song_warp_markers.clear();
        WorkbenchSpeed::send_warp(*wb, WorkbenchSpeed::WarpSetting::SongMarkers);
        ASSERT_NO_FATAL_FAILURE(settle());
        wb->guides->_guide_clip_base_offsets.insert(QStringLiteral("0"), 10000);
        engine->guide_clips.clear();
        engine->add_guide_clip_raw(QStringLiteral("0"), nullptr, 10000);
        auto first = std::make_shared<ThreadEvent>(), second = std::make_shared<ThreadEvent>();
        auto renders = std::make_shared<std::atomic<int>>(0);
        engine->before_render = [first, second, renders](double) {
            const bool waited = ((*renders)++ == 0 ? first : second)->wait(std::chrono::seconds(20));
            if (!waited) ADD_FAILURE() << "a held render was never released";
        };
        speed_step(0.8, WorkbenchSpeed::TEMPO_DEBOUNCE_MS);
        ASSERT_TRUE(QTest::qWaitFor([this] { return wb->speed->render_busy(); }));
        c.meanwhile();
        first->set();
        ASSERT_TRUE(QTest::qWaitFor([&] { return *renders == 2; }, 20000));
        // The first render is heard and the window has placed the clips;
        // the second one has not swapped in yet.
        QCoreApplication::processEvents();
        EXPECT_DOUBLE_EQ(engine->clock_tempo_ratio(), 1.25);
        EXPECT_EQ(engine->guide_clips[0].offset_frames, 12500 * engine->rate / 1000);
        second->set();
        ASSERT_NO_FATAL_FAILURE(settle());
    }
}

TEST_F(WorkbenchSpeedTest, ARenderThatEndsAfterASongSwitchPutsBackTheNewSongsRatio) {
    hold_renders();
    speed_step(1.25, WorkbenchSpeed::TEMPO_DEBOUNCE_MS);
    ASSERT_TRUE(QTest::qWaitFor([this] { return wb->speed->render_busy(); }));
    switch_song(2.0);
    EXPECT_DOUBLE_EQ(wb->canvas->state()._song_tempo, 1.0);  // the new song's lane set, no tempo of the old one
    release_render();
    settle();
    settle();
    const QList<double> renders = engine->tempo_renders();
    ASSERT_EQ(renders.size(), 2);
    EXPECT_DOUBLE_EQ(renders[0], 0.8);
    EXPECT_DOUBLE_EQ(renders[1], 2.0);
    EXPECT_DOUBLE_EQ(engine->engine_tempo_ratio(), 2.0);
    EXPECT_DOUBLE_EQ(song().tempo_ratio, 2.0);
    EXPECT_NE(wb->canvas->state()._song_tempo, 0.8);
}

TEST_F(WorkbenchSpeedTest, TeardownLetsTheRenderFinishBeforeTheEngineCloses) {
    // The render can only end once teardown has begun.
    hold_renders();
    speed_step(1.25, WorkbenchSpeed::TEMPO_DEBOUNCE_MS);
    ASSERT_TRUE(wb->speed->render_busy());
    release_render();
    wb->shutdown();
    EXPECT_EQ(engine->tempo_renders(), QList<double>{0.8});
    EXPECT_EQ(engine->renders_at_close(), 1);  // the engine closed after the render returned
}

TEST_F(WorkbenchSpeedTest, ATempoChangeDuringTheCutPreviewAlsoSetsTheEngineRatio) {
    engine->instant = true;
    wb->_cuts_applied_to_mixer = true;
    SongCut cut;
    cut.start_ms = 1000;
    cut.end_ms = 2000;
    song().song_cuts = {cut};
    ASSERT_TRUE(wb->_cuts_active());
    emit wb->transport->speed_changed(0.8);
    EXPECT_EQ(engine->tempo_renders(), QList<double>{1.25});
    EXPECT_TRUE(wb->speed->save_debounce_pending());
}

// Until a speed change's render is swapped in, the stems heard and the
// engine's clock stay on the old timeline while the canvas draws the new one
// at once: the playhead and the transport time show where the music heard
// is on the timeline drawn, and a seek lands the music heard at the drawn
// place sought. Once swapped, the clock runs on the timeline drawn.
TEST_F(WorkbenchSpeedTest, WhileASpeedChangeRendersThePlayheadShowsTheMusicHeardOnTheTimelineDrawn) {
    const std::vector<WarpMarker> markers = {{0.0, 0.0}, {4000.0, 8000.0}};  // the first 4 s drawn twice as long
    struct Case {
        const char *name;
        double from, to;  // speeds
        std::vector<WarpMarker> song_markers;
        double pre_roll_ms;
        qint64 heard_clock_ms, drawn_ms;  // the music heard, on the old clock and on the new timeline
        qint64 seek_drawn_ms, seek_clock_ms;
    };
    const Case cases[] = {
        {"100 to 80 %", 1.0, 0.8, {}, 0.0, 10000, 12500, 20000, 16000},
        {"100 to 125 %", 1.0, 1.25, {}, 0.0, 10000, 8000, 4000, 5000},
        {"80 to 100 %, song markers", 0.8, 1.0, markers, 0.0, 12500, 10000, 6000, 7500},
        {"125 to 90 %, song markers", 1.25, 0.9, markers, 0.0, 9000, 12500, 5000, 3600},
        {"100 to 80 % inside the pre-roll", 1.0, 0.8, {}, 700.0, 400, 500, 750, 600},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        song().song_warp_markers = c.song_markers;
        WorkbenchSpeed::send_warp(*wb, WorkbenchSpeed::WarpSetting::SongMarkers);
        wb->calculated_negative_padding = c.pre_roll_ms;
        speed_step(c.from, WorkbenchSpeed::TEMPO_DEBOUNCE_MS);
        ASSERT_NO_FATAL_FAILURE(settle());
        ASSERT_DOUBLE_EQ(engine->clock_tempo_ratio(), 1.0 / c.from);
        expect_heard_place_while_rendering(
            {c.heard_clock_ms, c.drawn_ms, c.seek_drawn_ms, c.seek_clock_ms},
            [&] { speed_step(c.to, WorkbenchSpeed::TEMPO_DEBOUNCE_MS); },
            [&] {
                ASSERT_DOUBLE_EQ(engine->clock_tempo_ratio(), 1.0 / c.from);  // the old render still plays
                EXPECT_DOUBLE_EQ(wb->canvas->state()._song_tempo, 1.0 / c.to);
            },
            [&] { ASSERT_DOUBLE_EQ(engine->clock_tempo_ratio(), 1.0 / c.to); });
    }
}

// An edit of the song layer (song markers, tempo normalisation) while
// playing on an engine that re-renders: until its render is swapped in the
// clock runs on the timeline of the markers heard, and the playhead shows
// that music's place on the timeline drawn.
TEST_F(WorkbenchSpeedTest, WhileASongLayerEditRendersThePlayheadShowsTheMusicHeardOnTheTimelineDrawn) {
    add_stems_to_engine();
    const std::vector<WarpMarker> twice = {{0.0, 0.0}, {4000.0, 8000.0}};  // the first 4 s drawn twice as long
    const std::vector<WarpMarker> half_again = {{0.0, 0.0}, {4000.0, 6000.0}};
    const auto norm_of = [](std::vector<NormalizedTick> ticks) {
        TempoNormalization n;
        n.ticks = std::move(ticks);
        n.exempt_track_id = QStringLiteral("C");
        return n;
    };
    // The first 4 s played 5 s long.
    const TempoNormalization slower = norm_of({{0.0, 0.0, true}, {4000.0, 5000.0, false}});
    const auto set_norm = [](WorkbenchWidget &w, std::optional<TempoNormalization> n) {
        w.current_song->tempo_norm = std::move(n);
        w.tempo_norm_edits->_push_tempo_norm_state();
    };
    struct Case {
        const char *name;
        double speed;
        std::vector<WarpMarker> markers_before;
        std::optional<TempoNormalization> norm_before;
        std::function<void(WorkbenchWidget &)> edit;
        qint64 heard_clock_ms, drawn_ms;  // the music heard, on the old clock and on the new timeline
        qint64 seek_drawn_ms, seek_clock_ms;
    };
    const Case cases[] = {
        {"song markers added", 1.0, {}, std::nullopt,
         [&](WorkbenchWidget &w) { w.warp_edits->_on_song_warp_markers_changed(twice); }, 10000, 14000, 6000, 3000},
        {"song markers moved", 1.0, twice, std::nullopt,
         [&](WorkbenchWidget &w) { w.warp_edits->_on_song_warp_markers_changed(half_again); }, 10000, 8000, 3000,
         4000},
        {"song markers added at 80 %", 0.8, {}, std::nullopt,
         [&](WorkbenchWidget &w) { w.warp_edits->_on_song_warp_markers_changed(twice); }, 12500, 17500, 10000, 5000},
        {"tempo normalisation", 1.0, {}, std::nullopt, [&](WorkbenchWidget &w) { set_norm(w, slower); }, 10000,
         11000, 2500, 2000},
        {"tempo normalisation undone, song markers kept", 1.0, twice, slower,
         [&](WorkbenchWidget &w) { set_norm(w, std::nullopt); }, 12000, 11000, 6000, 7500},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        speed_step(c.speed, WorkbenchSpeed::TEMPO_DEBOUNCE_MS);
        ASSERT_NO_FATAL_FAILURE(settle());
        // The layer before the edit, heard and drawn alike.
        song().song_warp_markers = c.markers_before;
        WorkbenchSpeed::send_warp(*wb, WorkbenchSpeed::WarpSetting::SongMarkers);
        set_norm(*wb, c.norm_before);
        ASSERT_NO_FATAL_FAILURE(settle());
        expect_heard_place_while_rendering({c.heard_clock_ms, c.drawn_ms, c.seek_drawn_ms, c.seek_clock_ms},
                                           [&] { c.edit(*wb); });
    }
}

// Paused, a speed change moves the playhead with the music under it: it
// shows the same song time on the new timeline, and the engine's clock
// stays at that music (on the old timeline until a render is swapped in).
TEST_F(WorkbenchSpeedTest, APausedPlayheadKeepsItsPlaceInTheMusicAtASpeedChange) {
    const std::vector<WarpMarker> markers = {{0.0, 0.0}, {4000.0, 8000.0}};
    struct Case {
        const char *name;
        bool live;
        double from, to;
        std::vector<WarpMarker> song_markers;
        double pre_roll_ms;
        qint64 shown_ms, moved_ms;  // the playhead before and after
        qint64 clock_ms;            // where the engine is sent
    };
    const Case cases[] = {
        {"100 to 80 %", false, 1.0, 0.8, {}, 0.0, 10000, 12500, 10000},
        {"100 to 125 %", false, 1.0, 1.25, {}, 0.0, 10000, 8000, 10000},
        {"125 to 90 %, song markers", false, 1.25, 0.9, markers, 0.0, 9000, 12500, 9000},
        {"100 to 80 % inside the pre-roll", false, 1.0, 0.8, {}, 700.0, 400, 500, 400},
        {"live engine, 100 to 80 %", true, 1.0, 0.8, {}, 0.0, 10000, 12500, 12500},
    };
    auto playhead = [this] { return qint64(std::llround(wb->canvas->get_playhead_ms())); };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        engine->instant = c.live;
        song().song_warp_markers = c.song_markers;
        WorkbenchSpeed::send_warp(*wb, WorkbenchSpeed::WarpSetting::SongMarkers);
        wb->calculated_negative_padding = c.pre_roll_ms;
        speed_step(c.from, WorkbenchSpeed::TEMPO_DEBOUNCE_MS);
        ASSERT_NO_FATAL_FAILURE(settle());
        wb->seek_to(c.shown_ms);
        ASSERT_EQ(playhead(), c.shown_ms);

        speed_step(c.to, 0);
        EXPECT_EQ(playhead(), c.moved_ms);
        EXPECT_EQ(wb->transport->time_display->text(), TransportBar::format_time(double(c.moved_ms)));
        EXPECT_EQ(engine->calls_starting(QStringLiteral("seek ")).last(), QStringLiteral("seek %1").arg(c.clock_ms));
        timers->advance_ms(WorkbenchSpeed::TEMPO_DEBOUNCE_MS);
        ASSERT_NO_FATAL_FAILURE(settle());
        EXPECT_EQ(playhead(), c.moved_ms) << "the swap moves nothing more";
    }
}

TEST_F(WorkbenchSpeedTest, TheTempoIsReadFromTheDrumsTheOnlyStemOrTheMix) {
    struct Case {
        const char *name;
        std::vector<Stem> stems;
        float first;
    };
    const Case cases[] = {
        {"drums first", {{"K", "Keys.wav", TrackRole::KEYS}, {"D", "Drums.wav", TrackRole::DRUMS},
                          {"P", "Perc.wav", TrackRole::PERCUSSION}}, 0.1f},
        {"percussion counts as drums", {{"K", "Keys.wav", TrackRole::KEYS}, {"P", "Perc.wav", TrackRole::PERCUSSION}},
         0.15f},
        {"only stem beside the click", {{"C", "Click.wav", TrackRole::CLICK}, {"B", "Bass.wav", TrackRole::BASS}}, 0.2f},
        {"click-only song", {{"C", "Click.wav", TrackRole::CLICK}}, 0.4f},
        {"mix of the rest", {{"B", "Bass.wav", TrackRole::BASS}, {"K", "Keys.wav", TrackRole::KEYS},
                              {"M", "my click.wav", TrackRole::OTHER}}, 0.5f},
    };
    const QHash<QString, double> levels = {{"D", 0.1}, {"P", 0.15}, {"B", 0.2}, {"K", 0.3}, {"C", 0.4}, {"M", 0.4}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        wb->_loaded_audio.clear();
        bind(c.stems);
        for (const Stem &s : c.stems) wb->_loaded_audio[s.id] = level(levels.value(s.id), 2000);
        const std::optional<AudioSegment> audio = wb->speed->_audio_for_tempo_detection();
        ASSERT_TRUE(audio);
        EXPECT_NEAR(first_sample(*audio), c.first, 1e-3);
    }
}

TEST_F(WorkbenchSpeedTest, AShortSongIsAnalysedWholeALongOneInANinetySecondWindow) {
    struct Case {
        int64_t length_ms, mark_ms, window_ms, mark_in_window_ms;
    };
    const Case cases[] = {
        {60000, 0, 60000, 0},           // whole
        {300000, 30000, 90000, 0},      // from 10 % (30 s) to 120 s
        {95000, 5000, 90000, 0},        // 10 % would run past the end: moved earlier
        {90000, 0, 90000, 0},
    };
    bind({{"D", "Drums.wav", TrackRole::DRUMS}});
    for (const Case &c : cases) {
        SCOPED_TRACE(c.length_ms);
        wb->_loaded_audio["D"] = level(0.1, c.length_ms, c.mark_ms);
        const std::optional<AudioSegment> audio = wb->speed->_audio_for_tempo_detection();
        ASSERT_TRUE(audio);
        EXPECT_EQ(audio->length_ms(), c.window_ms);
        EXPECT_NEAR(first_sample(*audio), 0.9f, 1e-3);  // the window starts on the mark
    }
}

TEST_F(WorkbenchSpeedTest, TempoDetectionOffersTheTempoAndToastsEachFailure) {
    // No tracks.
    song().tracks.clear();
    detect();
    EXPECT_EQ(toasts().last(), QStringLiteral("No audio to analyse | Load a song first, then detect its tempo."));
    // Tracks without loaded audio.
    bind({{"D", "Drums.wav", TrackRole::DRUMS}});
    wb->_loaded_audio.clear();
    detect();
    EXPECT_EQ(toasts().last(),
              QStringLiteral("No audio to analyse | Couldn't find a track to estimate the tempo from."));
    // Silence has no beat.
    wb->_loaded_audio["D"] = AudioSegment::silent(10000, 44100, 1);
    detect();
    EXPECT_EQ(toasts().last(), QStringLiteral("Couldn't detect the tempo | The audio didn't have a clear enough "
                                              "beat - set the BPM manually."));
    // A click-only song at 120 BPM: its click is read, the dialog's tempo stored.
    bind({{"C", "Click.wav", TrackRole::CLICK}});
    wb->_loaded_audio["C"] = generate_click(120.0, 20000, 1, 4);
    song().bpm = 90;
    double offered = 0.0;
    dialog_handlers.push_back([&offered](QDialog &d) {
        auto &dialog = static_cast<DetectTempoDialog &>(d);
        offered = dialog.tempo_box()->value();
        dialog.tempo_box()->setValue(120.5);
        dialog.round_box()->setChecked(false);
        dialog.accept();
    });
    detect();
    EXPECT_NEAR(offered, 120.0, 0.5);
    EXPECT_DOUBLE_EQ(song().bpm, 120.5);
    EXPECT_DOUBLE_EQ(wb->transport->bpm_spin->value(), 120.5);
    EXPECT_EQ(toasts().last(), QStringLiteral("Tempo set | Song tempo is now 120.5 BPM - the default for Add Click "
                                              "and exports."));
    // Cancel changes nothing.
    dialog_handlers.push_back([](QDialog &d) { d.reject(); });
    detect();
    EXPECT_DOUBLE_EQ(song().bpm, 120.5);
}

TEST_F(WorkbenchSpeedTest, TempoIsReadOffTheWindowThreadAndASongChangeDropsTheAnswer) {
    // Eight long stems without drums: the mix and the reading are the slow part.
    std::vector<Stem> stems;
    static const char *const ids[] = {"1", "2", "3", "4", "5", "6", "7", "8"};
    for (const char *id : ids) stems.push_back({id, "Keys.wav", TrackRole::KEYS});
    bind(stems);
    for (const char *id : ids) wb->_loaded_audio[QString::fromLatin1(id)] = level(0.01, 300000, 30000);
    ThreadEvent release;
    std::atomic<bool> on_window_thread{true};
    std::atomic<int64_t> read_ms{0};
    wb->speed->bpm_detector = [&](const AudioSegment &audio) -> std::optional<double> {
        on_window_thread = QThread::currentThread() == qApp->thread();
        read_ms = audio.length_ms();
        if (!release.wait(std::chrono::seconds(20))) ADD_FAILURE() << "the detection was never released";
        return 120.0;
    };
    struct Case {
        const char *name;
        bool change_song;
        int dialogs;
    };
    const Case cases[] = {{"same song: the answer opens the dialog", false, 1},
                          {"another song opened meanwhile: the answer is dropped", true, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        release.clear();
        const qsizetype toasts_before = toasts().size();
        int opened = 0;
        if (c.dialogs) dialog_handlers.push_back([&opened](QDialog &d) { ++opened, d.reject(); });
        wb->speed->_detect_song_bpm();
        // The window is free while the detection runs.
        EXPECT_TRUE(wb->speed->detecting());
        if (c.change_song) switch_song(1.0);
        release.set();
        ASSERT_TRUE(wb->wait_for_background(20000));
        QCoreApplication::processEvents();
        EXPECT_FALSE(wb->speed->detecting());
        EXPECT_FALSE(on_window_thread);
        EXPECT_EQ(read_ms.load(), 90000);
        EXPECT_EQ(opened, c.dialogs);
        EXPECT_EQ(toasts().size(), toasts_before);
        EXPECT_EQ(QApplication::overrideCursor(), nullptr);
    }
}

TEST_F(WorkbenchSpeedTest, TheStretchDialogSetsTheStemRatioAsOneStep) {
    const auto answer = [this](std::optional<double> value) {
        dialog_handlers.push_back([value](QDialog &d) {
            auto &dialog = static_cast<QInputDialog &>(d);
            EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Time Stretch"));
            EXPECT_EQ(dialog.labelText(),
                      QStringLiteral("Stretch ratio for 'Bass.wav'\n(1.0 = none, >1 slower, <1 faster):"));
            EXPECT_DOUBLE_EQ(dialog.doubleMinimum(), 0.25);
            EXPECT_DOUBLE_EQ(dialog.doubleMaximum(), 4.0);
            if (!value) return d.reject();
            dialog.setDoubleValue(*value);
            dialog.accept();
        });
        emit wb->canvas->track_stretch_requested(QStringLiteral("B"));
    };
    const TrackModel &bass = song().tracks[1];
    answer(std::nullopt);
    EXPECT_DOUBLE_EQ(bass.stretch_ratio, 1.0);
    EXPECT_FALSE(wb->undo_manager->can_undo());

    answer(1.5);
    EXPECT_DOUBLE_EQ(bass.stretch_ratio, 1.5);
    EXPECT_EQ(engine->calls().last(), QStringLiteral("set_track_ratio B 1.5"));
    EXPECT_EQ(wb->undo_manager->undo_description(), QStringLiteral("Stretch Bass.wav ×1.5"));
    answer(1.5);  // the same ratio: no second step
    EXPECT_EQ(wb->undo_manager->undo_count(), 1);
    answer(2.0);
    EXPECT_EQ(wb->undo_manager->undo_description(), QStringLiteral("Stretch Bass.wav ×2"));
    wb->undo();
    wb->undo();
    EXPECT_DOUBLE_EQ(bass.stretch_ratio, 1.0);
    EXPECT_EQ(engine->calls().last(), QStringLiteral("set_track_ratio B 1"));
}

// The plain engine keeps speed and pitch without previewing them.
TEST_F(WorkbenchSpeedTest, APlainEngineStoresTheSpeedButHidesTheChipsAndTheStretchDialog) {
    wb.reset();
    detail::reset_shortcut_manager();
    QSettings().setValue(QStringLiteral("legacy_audio_engine"), true);
    Result<WorkbenchWidget *> made = WorkbenchWidget::create(
        nullptr, {test::plain_engine_candidates(std::make_shared<test::FakeAudioBackend>()), timers, clock});
    ASSERT_TRUE(made);
    wb.reset(*made);
    QSettings().remove(QStringLiteral("legacy_audio_engine"));
    ASSERT_FALSE(wb->warp_enabled);
    bind({{"B", "Bass.wav", TrackRole::BASS}});

    EXPECT_TRUE(wb->transport->speed_chip->isHidden());
    EXPECT_TRUE(wb->transport->pitch_chip->isHidden());
    wb->speed->_on_song_speed_changed(1.25, false);
    wb->speed->_on_song_pitch_changed(3, false);
    EXPECT_DOUBLE_EQ(song().st4_details.speed, 1.25);
    EXPECT_EQ(song().st4_details.pitch, 3);
    EXPECT_DOUBLE_EQ(song().tempo_ratio, 1.0);  // nothing previewed
    EXPECT_FALSE(wb->speed->tempo_timer_pending());
    EXPECT_DOUBLE_EQ(wb->_take_save_inputs().song.st4_details.speed, 1.25);  // what save and export write
    emit wb->canvas->track_stretch_requested(QStringLiteral("B"));  // no dialog is expected
    EXPECT_DOUBLE_EQ(song().tracks[0].stretch_ratio, 1.0);
}

// Only the warp engine, as `Engine`, on a fake sound card; `engine` points at it once built.
template <class Engine> EngineCandidates warp_only(Engine *&engine) {
    EngineCandidates candidates;
    candidates.native_present = []() -> Result<bool> { return false; };
    candidates.build = [backend = std::make_shared<test::FakeAudioBackend>(),
                        &engine](EngineKind kind, const EngineConfig &config) -> Result<std::unique_ptr<PlaybackEngine>> {
        if (kind != EngineKind::Warp) return fail(QStringLiteral("warp only"));
        auto made = std::make_unique<Engine>(config, backend, nullptr);
        engine = made.get();
        return std::unique_ptr<PlaybackEngine>(std::move(made));
    };
    candidates.stretch_backend = [] { return QStringLiteral("offline"); };
    return candidates;
}

class PrerenderWorkbenchTest : public test::GuiTest {
protected:
    // The workbench on the warp engine `Engine` alone; null when it could not be made.
    template <class Engine> std::unique_ptr<WorkbenchWidget> workbench(Engine *&engine) {
        Result<WorkbenchWidget *> made = WorkbenchWidget::create(nullptr, {warp_only(engine), timers, clock});
        EXPECT_TRUE(made) << made.error().toStdString();
        return made ? std::unique_ptr<WorkbenchWidget>(*made) : nullptr;
    }
};

// With an engine that re-renders, a stem added to a song away from 100 %
// goes in silent and is rendered on the pool: the add, on the window's
// thread, renders nothing (for a long stem that took seconds, each stem of
// a reopened song in turn).
TEST_F(PrerenderWorkbenchTest, AStemAddedToASongAwayFrom100IsRenderedOnThePoolNotInTheAdd) {
    WarpAudioEngine *engine = nullptr;
    std::unique_ptr<WorkbenchWidget> wb = workbench(engine);
    ASSERT_TRUE(wb && engine);
    ASSERT_FALSE(engine->instant_tempo());
    auto stem = [&] {
        std::lock_guard l(engine->lock());
        for (const auto &t : engine->tracks())
            if (t->model_id == QLatin1String("keys")) return std::pair(t->warp.render_pending, t->data);
        return std::pair(false, SharedFloatAudio());
    };
    std::vector<float> tone(size_t(3 * 44100) * 2);
    for (size_t i = 0; i < tone.size(); ++i) tone[i] = 0.5f * float(std::sin(double(i / 2) * 0.0627));
    const AudioSegment audio = AudioSegment::from_float_interleaved(tone, 44100, 2, 2);
    TrackModel keys(QStringLiteral("keys.wav"), QStringLiteral("keys.wav"), TrackRole::KEYS, 0);
    keys.id = QStringLiteral("keys");
    struct Case {
        const char *name;
        double tempo_ratio, pitch;
        bool renders;
    };
    const Case cases[] = {{"100 %", 1.0, 0.0, false}, {"90 %", 1.0 / 0.9, 0.0, true}, {"pitched +2", 1.0, 2.0, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        wb->mixer->clear();
        engine->load_song_tempo_pitch(c.tempo_ratio, c.pitch);
        ASSERT_TRUE(wb->mixer->add_track(keys, audio));
        EXPECT_EQ(stem().first, c.renders) << "the add rendered it";
        EXPECT_EQ(stem().second == nullptr, c.renders);
        QCoreApplication::processEvents();
        ASSERT_NO_FATAL_FAILURE(test::settle_warp_renders(*wb));
        const auto [pending, data] = stem();
        EXPECT_FALSE(pending);
        ASSERT_NE(data, nullptr);
        const double frames = double(audio.frame_count()) * c.tempo_ratio;
        EXPECT_NEAR(double(data->frames()), frames, 2.0);
    }
    EXPECT_TRUE(wb->wait_for_background(20000));
}




// A warp engine that notes how many stems each pass of renders hands over.
class PassCountingEngine : public WarpAudioEngine {
public:
    using WarpAudioEngine::WarpAudioEngine;
    std::vector<size_t> passes() const {
        std::lock_guard l(mutex_);
        return passes_;
    }

protected:
    void stems_changed(const std::vector<uint64_t> &uids) override {
        std::lock_guard l(mutex_);
        passes_.push_back(uids.size());
    }

private:
    mutable std::mutex mutex_;
    std::vector<size_t> passes_;
};


// A song reopened away from 100 % renders its stems in one pass once the
// last is in, spread over the render threads: a pass started by the first
// stem in held the others back until it was done.
TEST_F(PrerenderWorkbenchTest, AReopenedSongAwayFrom100RendersItsStemsInOnePassOnceTheLastIsIn) {
    QSettings().setValue(QStringLiteral("project_root"), path(QStringLiteral("root")));
    const char *names[] = {"Keys", "Bass", "Pad", "Vox", "Gtr"};
    struct Case {
        double speed;
        std::vector<size_t> passes;
    };
    const Case cases[] = {{1.0, {}}, {0.9, {std::size(names)}}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.speed);
        PassCountingEngine *engine = nullptr;
        std::unique_ptr<WorkbenchWidget> wb = workbench(engine);
        ASSERT_TRUE(wb && engine);
        const QString folder = path(QStringLiteral("root/_StagingDB/Song_%1").arg(int(c.speed * 100)));
        ASSERT_TRUE(QDir().mkpath(folder));
        SongModel saved(QStringLiteral("Song"));
        double freq = 110;
        for (const char *name : names) {
            const QString file = folder + QStringLiteral("/%1.wav").arg(QLatin1String(name));
            ASSERT_TRUE(test::write_wav(file, test::make_tone(freq += 55, 1000, 44100, 2)));
            saved.tracks.emplace_back(file, QFileInfo(file).fileName(), TrackRole::KEYS, 0);
        }
        saved.st4_details.speed = c.speed;
        ASSERT_TRUE(StateManager::save_project_state(saved, folder, 0));
        QSignalSpy done(wb.get(), &WorkbenchWidget::tracks_finalised);
        wb->load_project(folder);
        ASSERT_TRUE(done.wait(20000));
        ASSERT_NO_FATAL_FAILURE(test::settle_warp_renders(*wb));
        ASSERT_EQ(wb->current_song->tracks.size(), std::size(names));
        EXPECT_EQ(engine->passes(), c.passes);
        std::lock_guard l(engine->lock());
        for (const auto &t : engine->tracks()) {
            EXPECT_FALSE(t->warp.render_pending) << qPrintable(t->model_id);
            EXPECT_NE(t->data, nullptr) << qPrintable(t->model_id);
        }
    }
}

// Each call that renders is held at its start until released: the run lasts
// as long as the test wants, whether or not its pass would swap anything in
// (a pass for stems a load has cleared swaps nothing).
class HeldPassEngine : public WarpAudioEngine {
public:
    using WarpAudioEngine::WarpAudioEngine;
    void hold(std::shared_ptr<ThreadEvent> gate) {
        std::lock_guard l(gate_mutex_);
        gate_ = std::move(gate);
    }
    int held() const { return held_.load(); }

    void set_tempo_ratio(double ratio) override {
        wait_for_gate();
        WarpAudioEngine::set_tempo_ratio(ratio);
    }
    void set_pitch_semitones(double semitones) override {
        wait_for_gate();
        WarpAudioEngine::set_pitch_semitones(semitones);
    }
    void render_pending_stems() override {
        wait_for_gate();
        WarpAudioEngine::render_pending_stems();
    }
    // Passes held once they render, as `passes` says (open until closed).
    test::RenderGate &passes() { return passes_; }
    void report_render_progress(std::function<void(int, int)> report) override {
        WarpAudioEngine::report_render_progress(report ? passes_.holding(std::move(report)) : nullptr);
    }

private:
    void wait_for_gate() {
        std::shared_ptr<ThreadEvent> gate;
        {
            std::lock_guard l(gate_mutex_);
            gate = gate_;
        }
        if (!gate) return;
        ++held_;
        if (!gate->wait(std::chrono::seconds(20))) ADD_FAILURE() << "a held render was never released";
        --held_;
    }

    std::mutex gate_mutex_;
    std::shared_ptr<ThreadEvent> gate_;
    std::atomic<int> held_{0};
    test::RenderGate passes_{true};
};

// A pitched song opened away from 100 % posts one notice for its run of
// renders, also when reopened while a change of it renders: the change's
// renders ending during the load do not end the run its stems go on with.
TEST_F(PrerenderWorkbenchTest, AReopenedSongPostsOneNoticeForItsRunOfRenders) {
    QSettings().setValue(QStringLiteral("project_root"), path(QStringLiteral("root")));
    HeldPassEngine *engine = nullptr;
    std::unique_ptr<WorkbenchWidget> wb = workbench(engine);
    ASSERT_TRUE(wb && engine);
    const QString folder = path(QStringLiteral("root/_StagingDB/Song_90"));
    ASSERT_TRUE(QDir().mkpath(folder));
    SongModel saved(QStringLiteral("Song"));
    double freq = 110;
    for (const char *name : {"Keys", "Bass", "Click"}) {
        const QString file = folder + QStringLiteral("/%1.wav").arg(QLatin1String(name));
        ASSERT_TRUE(test::write_wav(file, test::make_tone(freq += 55, 1000, 44100, 2)));
        saved.tracks.emplace_back(file, QFileInfo(file).fileName(),
                                  name[0] == 'C' ? TrackRole::CLICK : TrackRole::KEYS, 0);
    }
    saved.st4_details.speed = 0.9;
    saved.st4_details.pitch = 2;
    ASSERT_TRUE(StateManager::save_project_state(saved, folder, 0));
    TaskManager &tasks = get_task_manager();
    const auto render_notices = [&tasks] {
        int n = 0;
        for (const Notification &note : tasks.get_notifications(std::nullopt, 1000))
            n += note.title == QLatin1String("Rendering stems");
        return n;
    };
    for (const char *open : {"open", "reopen"}) {
        SCOPED_TRACE(open);
        const int before = render_notices();
        auto gate = std::make_shared<ThreadEvent>();
        engine->hold(gate);
        QSignalSpy done(wb.get(), &WorkbenchWidget::tracks_finalised);
        wb->load_project(folder);
        ASSERT_TRUE(done.wait(20000));
        ASSERT_TRUE(QTest::qWaitFor([&] { return wb->speed->render_busy(); }, 5000));
        timers->advance_ms(WorkbenchSpeed::RENDER_TASK_DELAY_MS);  // the pass outlasts the delay
        EXPECT_FALSE(wb->speed->render_task_id().isEmpty());
        gate->set();
        ASSERT_NO_FATAL_FAILURE(test::settle_warp_renders(*wb));
        timers->advance_ms(2 * WorkbenchSpeed::RENDER_TASK_DELAY_MS);
        ASSERT_NO_FATAL_FAILURE(test::settle_warp_renders(*wb));
        EXPECT_EQ(render_notices(), before + 1);
        engine->hold(nullptr);
    }
    // Reopened while a change of pitch and speed renders.
    {
        const int before = render_notices();
        auto gate = std::make_shared<ThreadEvent>();
        engine->hold(gate);
        emit wb->transport->pitch_changed(1);
        emit wb->transport->speed_changed(0.85);
        timers->advance_ms(WorkbenchSpeed::TEMPO_DEBOUNCE_MS);
        ASSERT_TRUE(QTest::qWaitFor([&] { return wb->speed->render_busy(); }, 5000));
        timers->advance_ms(WorkbenchSpeed::RENDER_TASK_DELAY_MS);
        EXPECT_FALSE(wb->speed->render_task_id().isEmpty());
        ASSERT_TRUE(QTest::qWaitFor([&] { return engine->held() > 0; }, 5000));
        QSignalSpy done(wb.get(), &WorkbenchWidget::tracks_finalised);
        auto reopened = std::make_shared<ThreadEvent>();
        wb->load_project(folder);
        // The change's renders end while the song loads again; the load's
        // stems render once it is over.
        gate->set();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !wb->speed->render_busy() || done.count() > 0; }, 5000));
        engine->hold(reopened);
        ASSERT_TRUE(done.count() > 0 || done.wait(20000));
        // Under load the change's renders may have taken every stem already.
        (void)QTest::qWaitFor([&] { return wb->speed->render_busy(); }, 200);
        timers->advance_ms(WorkbenchSpeed::RENDER_TASK_DELAY_MS);
        reopened->set();
        ASSERT_NO_FATAL_FAILURE(test::settle_warp_renders(*wb));
        timers->advance_ms(2 * WorkbenchSpeed::RENDER_TASK_DELAY_MS);
        ASSERT_NO_FATAL_FAILURE(test::settle_warp_renders(*wb));
        EXPECT_EQ(render_notices(), before + 1);
        engine->hold(nullptr);
    }
}

// Another song opened while a song's stems render for its speed: the notice
// of the run names the song and the speed its stems were rendered at, not
// the speed of the song opened meanwhile, whose stems need no render.
TEST_F(PrerenderWorkbenchTest, ARunsNoticeNamesTheSongAndTheSpeedItRendered) {
    QSettings().setValue(QStringLiteral("project_root"), path(QStringLiteral("root")));
    HeldPassEngine *engine = nullptr;
    std::unique_ptr<WorkbenchWidget> wb = workbench(engine);
    ASSERT_TRUE(wb && engine);
    const auto save = [&](const char *title, double speed) {
        const QString folder = path(QStringLiteral("root/_StagingDB/%1").arg(QLatin1String(title)));
        EXPECT_TRUE(QDir().mkpath(folder));
        SongModel saved(QString::fromLatin1(title));
        const QString file = folder + QStringLiteral("/Keys.wav");
        EXPECT_TRUE(test::write_wav(file, test::make_tone(330, 2000, 44100, 2)));
        saved.tracks.emplace_back(file, QStringLiteral("Keys.wav"), TrackRole::KEYS, 0);
        saved.st4_details.speed = speed;
        EXPECT_TRUE(StateManager::save_project_state(saved, folder, 0));
        return folder;
    };
    const QString big = save("Big Song", 0.9), practice = save("Practice", 1.0);
    TaskManager &tasks = get_task_manager();
    engine->passes().close();
    QSignalSpy done(wb.get(), &WorkbenchWidget::tracks_finalised);
    wb->load_project(big);
    ASSERT_TRUE(done.wait(20000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return engine->passes().started(1); }, 5000));
    timers->advance_ms(WorkbenchSpeed::RENDER_TASK_DELAY_MS);  // the render outlasts the delay
    const QString id = wb->speed->render_task_id();
    ASSERT_FALSE(id.isEmpty());
    wb->load_project(practice);
    ASSERT_TRUE(done.wait(20000));
    engine->passes().open_all();
    ASSERT_NO_FATAL_FAILURE(test::settle_warp_renders(*wb));
    timers->advance_ms(2 * WorkbenchSpeed::RENDER_TASK_DELAY_MS);
    ASSERT_NO_FATAL_FAILURE(test::settle_warp_renders(*wb));
    const std::vector<Notification> notices = tasks.get_notifications(std::nullopt, 1000);
    const auto notice = std::find_if(notices.begin(), notices.end(), [&](const Notification &n) { return n.task_id == id; });
    ASSERT_NE(notice, notices.end()) << "the run posted no notice";
    EXPECT_TRUE(notice->message.endsWith(QStringLiteral(" - Big Song, Speed 90%"))) << notice->message.toStdString();
    EXPECT_TRUE(wb->wait_for_background(20000));
}

// On each engine the program can choose, in pre-render mode, on the fake
// sound card: every stem of the song is heard where the song places it, as
// an engine that rendered it at its add plays it.
class StemsHeardTest : public test::GuiTest {
protected:
    struct Stem {
        const char *name;
        TrackRole role;
        int ms;
        qint64 offset_ms;
        double freq;
    };

    // An engine whose passes of renders `gate` holds at their start.
    // A hook given to set_inside_add runs once, inside the next stem add, or
    // a replacement's between its build and its swap.
    template <class Engine>
    class Gated : public Engine {
    public:
        template <class... Args>
        explicit Gated(test::RenderGate &gate, Args &&...args) : Engine(std::forward<Args>(args)...), gate_(gate) {}
        void report_render_progress(std::function<void(int, int)> report) override {
            Engine::report_render_progress(report ? gate_.holding(std::move(report)) : nullptr);
        }
        Status add_track(const TrackModel &track, const AudioSegment &segment, bool apply_extra_bar, bool prebaked,
                         SharedFloatAudio prepared) override {
            if (auto hook = take_hook()) hook();
            return Engine::add_track(track, segment, apply_extra_bar, prebaked, std::move(prepared));
        }
        void replacement_built(const QString &model_id) override {
            if (auto hook = take_hook()) hook();
            Engine::replacement_built(model_id);
        }
        void set_inside_add(std::function<void()> hook) {
            std::lock_guard l(hook_lock_);
            inside_add_ = std::move(hook);
        }

    private:
        std::function<void()> take_hook() {
            std::lock_guard l(hook_lock_);
            return std::exchange(inside_add_, nullptr);
        }
        std::function<void()> inside_add_;
        test::RenderGate &gate_;
        std::mutex hook_lock_;
    };
    class GatedNative : public Gated<NativeWarpAudioEngine> {
    public:
        GatedNative(test::RenderGate &gate, const EngineConfig &c, std::shared_ptr<IAudioBackend> b)
            : Gated(gate, c, std::move(b), nullptr, NativeStreamMaker{}) {}
    };

    // With `gate`, the engine's passes of renders wait for it.
    std::unique_ptr<WorkbenchWidget> workbench(bool native, test::RenderGate *gate = nullptr) {
        backend = std::make_shared<test::FakeAudioBackend>();
        EngineCandidates one;
        one.native_present = [native]() -> Result<bool> { return native; };
        one.build = [b = backend, native, gate](EngineKind kind,
                                                const EngineConfig &c) -> Result<std::unique_ptr<PlaybackEngine>> {
            if (native && kind == EngineKind::Native) {
                if (gate) return std::unique_ptr<PlaybackEngine>(std::make_unique<GatedNative>(*gate, c, b));
                auto made = NativeWarpAudioEngine::create(c, b, nullptr);
                if (!made) return fail(made.error());
                return std::unique_ptr<PlaybackEngine>(std::move(*made));
            }
            if (!native && kind == EngineKind::Warp) {
                if (gate) return std::unique_ptr<PlaybackEngine>(std::make_unique<Gated<WarpAudioEngine>>(*gate, c, b, nullptr));
                return std::unique_ptr<PlaybackEngine>(std::make_unique<WarpAudioEngine>(c, b, nullptr));
            }
            return fail(QStringLiteral("not this one"));
        };
        one.stretch_backend = [] { return QStringLiteral("offline"); };
        // The window's keys reach this workbench, not one of an earlier row.
        detail::reset_shortcut_manager();
        Result<WorkbenchWidget *> made = WorkbenchWidget::create(nullptr, {one, timers, clock});
        EXPECT_TRUE(made) << made.error().toStdString();
        if (!made) return nullptr;
        std::unique_ptr<WorkbenchWidget> wb(*made);
        engine = dynamic_cast<WarpAudioEngine *>(wb->mixer);
        arm_inside_add = nullptr;
        if (auto *g = dynamic_cast<GatedNative *>(wb->mixer))
            arm_inside_add = [g](std::function<void()> hook) { g->set_inside_add(std::move(hook)); };
        if (auto *g = dynamic_cast<Gated<WarpAudioEngine> *>(wb->mixer))
            arm_inside_add = [g](std::function<void()> hook) { g->set_inside_add(std::move(hook)); };
        EXPECT_NE(engine, nullptr);
        EXPECT_EQ(engine ? engine->engine_name() : QString(),
                  native ? QStringLiteral("NativeWarpAudioEngine") : QStringLiteral("WarpAudioEngine"));
        return wb;
    }
    // A song of `stems` (written to `files`) at their places, at `speed`.
    static SongModel song_of(const std::vector<Stem> &stems, const std::vector<QString> &files, double speed) {
        SongModel song(QStringLiteral("Song"));
        for (size_t i = 0; i < stems.size(); ++i) {
            TrackModel t(files[i], QFileInfo(files[i]).fileName(), stems[i].role, 0);
            t.initial_offset_ms = stems[i].offset_ms;
            song.tracks.push_back(t);
        }
        song.st4_details.speed = speed;
        return song;
    }
    // A spoken title ending on the downbeat: a pre-roll of `ms` (its audio
    // `cue`, none for a marker without audio).
    static void add_title(SongModel &song, const QString &text, qint64 ms, const QString &cue = {}) {
        GuideMarker title;
        title.text = text;
        title.time_ms = 0;
        title.duration = ms;
        title.file = cue;
        song.guide_markers.push_back(title);
    }
    // `saved` written into `folder` and opened in `wb`, its first renders done.
    static void open_saved(WorkbenchWidget &wb, const SongModel &saved, const QString &folder) {
        ASSERT_TRUE(StateManager::save_project_state(saved, folder, 0));
        QSignalSpy done(&wb, &WorkbenchWidget::tracks_finalised);
        wb.load_project(folder);
        ASSERT_TRUE(done.wait(20000));
        ASSERT_NO_FATAL_FAILURE(test::settle_warp_renders(wb));
    }
    // The stems written as WAV files into `folder`.
    std::vector<QString> write_stems(const QString &folder, const std::vector<Stem> &stems) {
        EXPECT_TRUE(QDir().mkpath(folder));
        std::vector<QString> files;
        for (const Stem &st : stems) {
            files.push_back(folder + QStringLiteral("/%1.wav").arg(QLatin1String(st.name)));
            const test::SynthAudio audio = st.role == TrackRole::CLICK
                                               ? test::make_clicks({0, 500, 1000, 1500, 2000, 2500}, st.ms, 44100, 2)
                                               : test::make_tone(st.freq, st.ms, 44100, 2);
            EXPECT_TRUE(test::write_wav(files.back(), audio));
        }
        return files;
    }
    std::vector<float> pump(test::FakeAudioBackend &card, int64_t frames, int block) {
        std::vector<float> out;
        while (int64_t(out.size()) < frames * 2) {
            const std::vector<float> b = card.stream()->pump(block);
            out.insert(out.end(), b.begin(), b.end());
        }
        out.resize(size_t(frames * 2));
        return out;
    }
    // Each stem alone, as the sound card gets it, against the same stem
    // rendered at its add at the place the song gives it.
    void check_heard(WorkbenchWidget &wb, double tempo_ratio) {
        const int64_t frames = 5 * 44100;
        const qint64 pre_roll = qint64(wb.calculated_negative_padding);
        engine->set_guide_track_muted(true);  // the cues' voice clips are not stems
        for (const TrackModel &t : wb.current_song->tracks) {
            SCOPED_TRACE(t.filename.toStdString());
            for (const TrackModel &o : wb.current_song->tracks) engine->set_track_state(o.id, o.id != t.id, false);
            engine->seek(0);
            engine->play();
            const std::vector<float> got = pump(*backend, frames, engine->blocksize());
            engine->pause();
            auto card = std::make_shared<test::FakeAudioBackend>();
            WarpAudioEngine reference(EngineConfig{44100, 2, std::nullopt, engine->blocksize()}, card, nullptr);
            reference.load_song_tempo_pitch(tempo_ratio, 0.0);
            TrackModel placed = t;
            placed.initial_offset_ms = t.initial_offset_ms + pre_roll;
            const Result<AudioSegment> audio = decode_audio_file(t.filepath);
            ASSERT_TRUE(audio);
            ASSERT_TRUE(reference.add_track(placed, *audio));
            reference.play();
            const std::vector<float> expected = pump(*card, frames, engine->blocksize());
            float peak = 0.0f, diff = 0.0f;
            for (size_t i = 0; i < expected.size(); ++i) {
                peak = std::max(peak, std::abs(got[i]));
                diff = std::max(diff, std::abs(got[i] - expected[i]));
            }
            EXPECT_GT(peak, 0.1f) << "the stem is silent";
            EXPECT_LT(diff, 1e-4f) << "pre-roll " << pre_roll;
        }
        for (const TrackModel &o : wb.current_song->tracks) engine->set_track_state(o.id, false, false);
    }

    std::shared_ptr<test::FakeAudioBackend> backend;
    WarpAudioEngine *engine = nullptr;
    // Sets the gated engine's hook run inside its next stem add.
    std::function<void(std::function<void()>)> arm_inside_add;
};

// A song as users have it (a click, a title cue before the downbeat giving a
// pre-roll, stems of different lengths, one of them moved), reopened at 100 %
// and at 90 %; a marker edit that moves the pre-roll moves the stems on the
// window's thread without a render, and one that leaves it touches no stem.
TEST_F(StemsHeardTest, EveryStemOfAReopenedSongIsHeardWhereTheSongPlacesIt) {
    QSettings().setValue(QStringLiteral("project_root"), path(QStringLiteral("root")));
    const std::vector<Stem> stems = {{"Keys", TrackRole::KEYS, 3000, 0, 330},
                                     {"Bass", TrackRole::BASS, 2000, 1000, 110},
                                     {"Click", TrackRole::CLICK, 3000, 0, 0}};
    for (bool native : {false, true}) {
        for (double speed : {1.0, 0.9}) {
            SCOPED_TRACE(std::string(native ? "native" : "warp") + (speed == 1.0 ? " at 100 %" : " at 90 %"));
            std::unique_ptr<WorkbenchWidget> wb = workbench(native);
            ASSERT_TRUE(wb && engine);
            const QString folder = path(QStringLiteral("root/_StagingDB/Song_%1_%2").arg(int(native)).arg(int(speed * 100)));
            const std::vector<QString> files = write_stems(folder, stems);
            SongModel saved = song_of(stems, files, speed);
            add_title(saved, QStringLiteral("Intro"), 700);
            ASSERT_NO_FATAL_FAILURE(open_saved(*wb, saved, folder));
            ASSERT_EQ(wb->current_song->tracks.size(), 3u);
            ASSERT_DOUBLE_EQ(wb->calculated_negative_padding, 700.0);
            ASSERT_NO_FATAL_FAILURE(check_heard(*wb, 1.0 / speed));

            struct Form {
                SharedFloatAudio data;
                uint64_t seq;
            };
            auto forms = [&] {
                std::vector<Form> out;
                std::lock_guard l(engine->lock());
                for (const auto &t : engine->tracks()) out.push_back({t->data, t->warp.derive_seq});
                return out;
            };
            // A marker edit that leaves the pre-roll as it was.
            const std::vector<Form> before = forms();
            GuideMarker later;
            later.text = QStringLiteral("Verse");
            later.time_ms = 1500;
            later.duration = 500;
            wb->markers.push_back(later.to_dict());
            wb->recalc_negative_time();
            std::vector<Form> after = forms();
            ASSERT_EQ(after.size(), before.size());
            for (size_t i = 0; i < after.size(); ++i) EXPECT_EQ(after[i].seq, before[i].seq) << "a stem was touched";
            // One that moves it: moved at once, on this thread, without a render.
            wb->markers.front()["duration"] = 1200;
            wb->recalc_negative_time();
            ASSERT_DOUBLE_EQ(wb->calculated_negative_padding, 1200.0);
            after = forms();
            for (size_t i = 0; i < after.size(); ++i) EXPECT_EQ(after[i].data, before[i].data) << "a pure move rendered";
            EXPECT_FALSE(wb->speed->render_busy());
            ASSERT_NO_FATAL_FAILURE(check_heard(*wb, 1.0 / speed));
            EXPECT_TRUE(wb->wait_for_background(20000));
        }
    }
}

// A song saved away from 100 % (or at 100 % with a spoken title cue) and
// played with Space as soon as it is open, while its stems render for the
// first time, or while it still loads: the transport and the playhead hold
// at the start, silent, and the window says so; then the song plays from
// its start, every stem from its first sample and the title cue whole. A
// song whose renders outlast its cue is not taken for ended meanwhile, nor
// one sought past its cue on the ruler, before Play or during the hold: it
// holds there and plays from there.
TEST_F(StemsHeardTest, PlayWhileASongsStemsRenderWaitsAtTheStartForEveryStem) {
    QSettings().setValue(QStringLiteral("project_root"), path(QStringLiteral("root")));
    // Long enough that their render is still running when Play is pressed.
    const std::vector<Stem> two = {{"Keys", TrackRole::KEYS, 20000, 0, 330}, {"Bass", TrackRole::BASS, 20000, 500, 110}};
    const std::vector<Stem> with_click = {{"Keys", TrackRole::KEYS, 20000, 0, 330},
                                          {"Bass", TrackRole::BASS, 12000, 1000, 110},
                                          {"Click", TrackRole::CLICK, 20000, 0, 0}};
    std::vector<Stem> big;
    static const char *const names[] = {"S1", "S2", "S3", "S4", "S5", "S6", "S7", "S8",
                                        "S9", "S10", "S11", "S12", "S13", "S14", "S15", "S16"};
    for (int i = 0; i < 16; ++i) big.push_back({names[i], TrackRole::KEYS, 20000, 0, 110.0 + 40.0 * i});
    big.push_back({"Click", TrackRole::CLICK, 20000, 0, 0});
    // When Space is pressed: once the song is open, while its state is read
    // (no song in the window yet), or once it is shown but before its first
    // stem is in.
    enum class Press { Open, Reading, Loading };
    // A click on the ruler 6 s in, with the first renders held meanwhile.
    enum class Seek { None, BeforePlay, AfterPlay };
    struct Case {
        const char *name;
        const std::vector<Stem> *stems;
        double speed;
        int pitch;
        bool title_cue;  // spoken before the downbeat: a pre-roll
        Press press;
        Seek seek = Seek::None;
    };
    const Case cases[] = {
        {"90 %, once open", &two, 0.9, 0, false, Press::Open},
        {"90 %, while its state is read", &two, 0.9, 0, false, Press::Reading},
        {"90 %, while it loads", &two, 0.9, 0, false, Press::Loading},
        {"80 % +2 st with a title cue and a click, while it loads", &with_click, 0.8, 2, true, Press::Loading},
        {"100 % with a title cue, while it loads", &with_click, 1.0, 0, true, Press::Loading},
        {"16 stems and a click at 90 % with a title cue, while it loads", &big, 0.9, 0, true, Press::Loading},
        {"90 % with a title cue, sought to 6 s while it loads, then played", &with_click, 0.9, 0, true, Press::Loading,
         Seek::BeforePlay},
        {"90 % with a title cue, played once open, then sought to 6 s", &with_click, 0.9, 0, true, Press::Open,
         Seek::AfterPlay},
    };
    const auto waiting_notices = [] {
        const auto all = get_task_manager().get_notifications(std::nullopt, 1000);
        return std::count_if(all.begin(), all.end(), [](const Notification &n) {
            return n.title == QLatin1String("Rendering stems") &&
                   n.message == QLatin1String("Playback starts once every stem is rendered.");
        });
    };
    int serial = 0;
    for (const Case &c : cases) {
        for (bool native : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (native ? ", native" : ", warp"));
            // Rows that seek hold the first renders until the window has ticked a while.
            std::unique_ptr<test::RenderGate> gate;
            if (c.seek != Seek::None) gate = std::make_unique<test::RenderGate>();
            std::unique_ptr<WorkbenchWidget> wb = workbench(native, gate.get());
            ASSERT_TRUE(wb && engine);
            const QString folder = path(QStringLiteral("root/_StagingDB/Played_%1").arg(++serial));
            const std::vector<QString> files = write_stems(folder, *c.stems);
            SongModel saved = song_of(*c.stems, files, c.speed);
            saved.st4_details.pitch = c.pitch;
            if (c.title_cue) {
                const QString cue = folder + QStringLiteral("/title_cue.wav");
                ASSERT_TRUE(test::write_wav(cue, test::make_tone(880, 700, 44100, 2)));
                add_title(saved, QStringLiteral("Played Title"), 700, cue);
            }
            ASSERT_TRUE(StateManager::save_project_state(saved, folder, 0));
            wb->resize(1400, 900);
            wb->show();
            QApplication::setActiveWindow(wb.get());
            ASSERT_TRUE(QTest::qWaitForWindowActive(wb.get()));
            // The stems are decoded once Space is pressed.
            auto decode = std::make_shared<ThreadEvent>();
            wb->loader_decoder = [decode](const QString &file) -> Result<AudioSegment> {
                if (!decode->wait(std::chrono::seconds(20))) ADD_FAILURE() << "the stems were held too long";
                return decode_audio_file(file);
            };
            QSignalSpy done(wb.get(), &WorkbenchWidget::tracks_finalised);
            wb->load_project(folder);
            if (c.press == Press::Open) {
                decode->set();
                ASSERT_TRUE(done.wait(20000));
            } else if (c.press == Press::Loading) {
                ASSERT_TRUE(QTest::qWaitFor([&] { return wb->current_song && wb->current_song->staging_dir; }, 20000));
            }
            ASSERT_TRUE(engine->track_ids().empty() || c.press == Press::Open);
            const auto notices = waiting_notices();
            const int block = engine->blocksize();
            const auto tick = [&] {
                QCoreApplication::processEvents();
                timers->advance_ms(30);
            };
            // Where the ruler puts the playhead: the place the song holds at.
            double at = 0.0;
            const auto seek = [&] {
                RulerWidget &ruler = *wb->ruler;
                const double sample = 6.0 * ruler.sample_rate() - double(ruler.scroll_samples());
                const int x = RulerWidget::HEADER_WIDTH + int(std::lround(sample / ruler.samples_per_pixel()));
                ASSERT_LT(x, ruler.width()) << "6 s is off the ruler";
                QTest::mouseClick(&ruler, Qt::LeftButton, {}, QPoint(x, RulerWidget::HEIGHT / 2));
                at = wb->canvas->get_playhead_ms();
                ASSERT_GT(at, 5500.0) << "the ruler did not seek";
            };
            if (c.seek == Seek::BeforePlay) {
                ASSERT_NO_FATAL_FAILURE(seek());
            }
            QTest::keyClick(wb.get(), Qt::Key_Space);
            decode->set();
            ASSERT_TRUE(wb->is_playing);
            if (c.seek == Seek::AfterPlay) {
                tick();
                backend->stream()->pump(block);
                ASSERT_TRUE(wb->is_playing);
                ASSERT_NO_FATAL_FAILURE(seek());
            }

            // Silent blocks, with the transport playing and the playhead at
            // the place it was given, until the music comes; the window
            // ticks meanwhile.
            std::vector<float> got;
            int held = 0;
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (got.empty() && std::chrono::steady_clock::now() < deadline) {
                tick();
                ASSERT_TRUE(wb->is_playing) << "the transport stopped itself";
                if (gate && held == 40) gate->open_all();
                const std::vector<float> b = backend->stream()->pump(block);
                if (std::all_of(b.begin(), b.end(), [](float x) { return x == 0.0f; })) {
                    ++held;
                    // Less the output's latency, which the clock is corrected by.
                    EXPECT_LE(double(engine->get_time_ms()), at) << "the playhead ran over music not heard";
                    EXPECT_GE(double(engine->get_time_ms()), at - 50.0) << "the playhead left its place";
                    EXPECT_LE(wb->canvas->get_playhead_ms(), at);
                    EXPECT_GE(wb->canvas->get_playhead_ms(), at - 50.0);
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                    continue;
                }
                got = b;
            }
            ASSERT_FALSE(got.empty()) << "no stem was ever heard";
            EXPECT_GT(held, 0) << "the stems were rendered before Play";
            EXPECT_EQ(waiting_notices(), notices + 1) << "Play did not say it waits";
            ASSERT_TRUE(done.count() > 0 || done.wait(20000));

            const int64_t frames = 3 * 44100;
            while (int64_t(got.size() / 2) < frames) {
                tick();
                const std::vector<float> b = backend->stream()->pump(block);
                got.insert(got.end(), b.begin(), b.end());
            }
            got.resize(size_t(frames * 2));
            EXPECT_TRUE(wb->is_playing) << "the transport stopped itself";
            wb->pause_playback();
            // Every stem from its first sample and every cue, as an engine
            // that had them all at Play plays them.
            auto card = std::make_shared<test::FakeAudioBackend>();
            WarpAudioEngine reference(EngineConfig{44100, 2, std::nullopt, block}, card, nullptr);
            reference.load_song_tempo_pitch(1.0 / c.speed, c.pitch);
            const qint64 pre_roll = qint64(wb->calculated_negative_padding);
            EXPECT_EQ(pre_roll, c.title_cue ? 700 : 0);
            for (const TrackModel &t : wb->current_song->tracks) {
                const Result<AudioSegment> audio = decode_audio_file(t.filepath);
                ASSERT_TRUE(audio);
                TrackModel placed = t;
                placed.initial_offset_ms = t.initial_offset_ms + pre_roll;
                ASSERT_TRUE(reference.add_track(placed, *audio));
                if (t.role == TrackRole::CLICK) reference.set_track_pitch_follow(t.id, false);
            }
            const std::vector<GuideClip> cues = engine->guide_clip_list();
            EXPECT_EQ(cues.size(), c.title_cue ? 1u : 0u);
            for (const GuideClip &cue : cues)  // the half frame keeps the place whole through the ms
                reference.add_guide_clip_raw(cue.clip_id, cue.data, (double(cue.offset_frames) + 0.5) * 1000.0 / 44100);
            reference.seek(at);
            reference.play();
            const std::vector<float> expected = pump(*card, frames, block);
            float diff = 0.0f;
            for (size_t i = 0; i < expected.size(); ++i) diff = std::max(diff, std::abs(got[i] - expected[i]));
            EXPECT_LT(diff, 1e-4f) << "the song does not play from the place it was given";
            EXPECT_TRUE(wb->wait_for_background(20000));
        }
    }
}

// A song as users have it (a click, a spoken title before the downbeat,
// pitched keys, a shorter bass) played at 100 % or 90 %, its speed typed in
// the SPEED box while it plays, and another edit while the speed's render
// runs: the song goes on from its place, the click on every beat once with
// the keys' beats beside it and its bars on theirs, no stem ever silent, and
// the swap comes while the song plays. A speed typed over the one rendering
// is the one heard next; the click's extra bar ("+" on its lane) keeps the
// click sounding with the others until the swap, all of them stepping back
// by the pre-roll it adds. However the speeds come (typed as a render ends,
// or the box stepped faster than the renders run), the speed heard in the
// end is the one the box shows.
TEST_F(StemsHeardTest, ASpeedTypedWhilePlayingGoesOnFromTheMusicalPlace) {
    QSettings().setValue(QStringLiteral("project_root"), path(QStringLiteral("root")));
    enum class During { NextSpeed, ClickEdit, SpeedAsItEnds, Stepped };
    // The click's edits on its lane: "+", "-", double time; and the click
    // made again with two bars of count-in.
    enum class Edit { Plus, Minus, DoubleTime, CountIn };
    struct Row {
        const char *name;
        double from;  // the speed the song is saved and playing at
        During during;
        double last;  // the speed heard in the end
        double slowest = 0.0;  // heard on the way, when slower than both
        // How far a click may be from its beat: the stretch places each
        // stem's onsets a little apart, by its own amount at each speed.
        int slack_ms = 15;
        Edit edit = Edit::Plus;
        // The speed's pass of renders lands inside the click's edit, after
        // its start and before its end; with no speed typed the sound card
        // plays a second there.
        bool inside = false;
        const char *typed = "80";
        int song_ms = 12000;
        int pitch = 2;
        // Played before the speed: a new count-in moves every stem by the
        // pre-roll it adds, and the song must not go back before its start.
        int lead_ms = 2000;
    };
    const Row rows[] = {
        {"100 %, 80 typed, then 125 a second into its render", 1.0, During::NextSpeed, 1.25},
        {"100 %, 80 typed, the click's extra bar during its render", 1.0, During::ClickEdit, 0.80},
        {"90 %, 80 typed, the click's extra bar during its render", 0.9, During::ClickEdit, 0.80},
        {.name = "90 %, 80 typed, its pass lands inside the extra bar's edit", .from = 0.9, .during = During::ClickEdit,
         .last = 0.80, .edit = Edit::Plus, .inside = true},
        {.name = "100 %, 80 typed, its pass lands inside a bar's removal", .from = 1.0, .during = During::ClickEdit,
         .last = 0.80, .edit = Edit::Minus, .inside = true},
        {.name = "90 %, 80 typed, its pass lands inside double time", .from = 0.9, .during = During::ClickEdit,
         .last = 0.80, .edit = Edit::DoubleTime, .inside = true},
        {.name = "100 %, 80 typed, its pass lands inside a click made again with 2 bars of count-in", .from = 1.0,
         .during = During::ClickEdit, .last = 0.80, .edit = Edit::CountIn, .inside = true, .lead_ms = 6000},
        {.name = "five minutes at a steady 100 %, the extra bar", .from = 1.0, .during = During::ClickEdit, .last = 1.0,
         .edit = Edit::Plus, .inside = true, .typed = nullptr, .song_ms = 300000, .pitch = 0},
        {"100 %, 80 typed, 75 during its render, 70 as it ends, then 100", 1.0, During::SpeedAsItEnds, 1.0, 0.70},
        {.name = "100 %, the box stepped down to 92 every 300 ms while the renders run", .from = 1.0,
         .during = During::Stepped, .last = 0.92, .slack_ms = 20, .typed = nullptr},
    };
    constexpr int kBeatMs = 500;  // 120 BPM
    constexpr int kBeatFrames = kBeatMs * 441 / 10;
    int serial = 0;
    for (const Row &r : rows) {
        const int kSongMs = r.song_ms;
        // The keys: a quiet tone under a burst on every beat, loud on the first
        // of each bar as the click's is.
        std::vector<float> keys(size_t(kSongMs) * 441 / 10 * 2);
        uint32_t noise = 12345;
        for (size_t f = 0; f < keys.size() / 2; ++f) {
            float v = 0.04f * float(std::sin(2 * M_PI * 220.0 * double(f) / 44100));
            if (f % kBeatFrames < 30 * 441 / 10) {
                noise = noise * 1664525u + 1013904223u;
                const float loud = f % (4 * kBeatFrames) < kBeatFrames ? 0.9f : 0.3f;
                v = loud * (float(noise >> 8) / float(1 << 24) * 2.0f - 1.0f);
            }
            keys[2 * f] = keys[2 * f + 1] = v;
        }
        // The bass: a quiet tone under the click, a bar longer than the keys;
        // the click, a bar of count-in and then the song, ends with it.
        const test::SynthAudio bass = test::make_tone(110, kSongMs + 4 * kBeatMs, 44100, 2, 0.04);
        const AudioSegment click = generate_click(120, kSongMs, 1, 4);
        for (bool native : {false, true}) {
            SCOPED_TRACE(std::string(r.name) + (native ? ", native" : ", warp"));
            test::RenderGate gate(true);
            std::unique_ptr<WorkbenchWidget> wb = workbench(native, &gate);
            ASSERT_TRUE(wb && engine && arm_inside_add);
            const QString folder = path(QStringLiteral("root/_StagingDB/Typed_%1").arg(++serial));
            ASSERT_TRUE(QDir().mkpath(folder));
            // A click made in the program, so that it may be made again.
            const QString keys_file = folder + QStringLiteral("/Keys.wav"), bass_file = folder + QStringLiteral("/Bass.wav"),
                          click_file = folder + QStringLiteral("/") + WorkbenchClick::generated_click_name(120);
            ASSERT_TRUE(test::write_wav(keys_file, test::SynthAudio{keys, 44100, 2}));
            ASSERT_TRUE(test::write_wav(bass_file, bass));
            ASSERT_TRUE(test::write_wav(click_file, test::SynthAudio{click.to_float_interleaved(), 44100, 2}));
            // The keys on the right; the click on the left, over the bass.
            SongModel saved(QStringLiteral("Song"));
            saved.tracks.emplace_back(keys_file, QStringLiteral("Keys.wav"), TrackRole::KEYS, 0);
            saved.tracks.emplace_back(bass_file, QStringLiteral("Bass.wav"), TrackRole::BASS, 0);
            saved.tracks.emplace_back(click_file, QFileInfo(click_file).fileName(), TrackRole::CLICK, 0);
            saved.tracks[0].pan = 1.0;
            saved.tracks[1].pan = -1.0;
            saved.tracks[2].pan = -1.0;
            saved.st4_details.speed = r.from;
            saved.st4_details.pitch = r.pitch;
            add_title(saved, QStringLiteral("Typed Title"), kBeatMs);  // a pre-roll of one beat
            ASSERT_NO_FATAL_FAILURE(open_saved(*wb, saved, folder));
            ASSERT_EQ(wb->calculated_negative_padding, double(kBeatMs));
            wb->show();
            QApplication::setActiveWindow(wb.get());
            ASSERT_TRUE(QTest::qWaitForWindowActive(wb.get()));
            // The button on the Click lane's header.
            const auto press = [&](Edit edit) {
                const QLatin1String control(edit == Edit::Plus    ? "extra_bar"
                                            : edit == Edit::Minus ? "remove_bar"
                                                                  : "double_time");
                TimelineCanvas &canvas = *wb->canvas;
                std::optional<QPointF> button;
                for (int i = 0; i < canvas.state().track_count(); ++i) {
                    const TrackData &lane = *canvas.state()._tracks[size_t(i)];
                    if (lane.track_id != wb->current_song->tracks[2].id) continue;
                    for (const auto &b : header_layout(lane, canvas.get_track_y(i), canvas.state()._track_height).buttons)
                        if (b.control == control) button = b.rect.center();
                }
                ASSERT_TRUE(button) << "the Click lane shows no " << control.data();
                test::click_at(canvas, *button);
            };
            if (r.edit == Edit::Minus) {
                // A bar added before Play, reaching into the pre-roll.
                ASSERT_NO_FATAL_FAILURE(press(Edit::Plus));
                ASSERT_TRUE(QTest::qWaitFor([&] { return !wb->click_edits->edits_pending(); }, 20000));
                ASSERT_EQ(wb->calculated_negative_padding, 4.0 * kBeatMs);
                ASSERT_NO_FATAL_FAILURE(test::settle_warp_renders(*wb));
            }

            // Each block as the sound card asks for it, the window ticking
            // meanwhile; the speed of the timeline the clock ran on after it.
            const int block = engine->blocksize();
            std::vector<float> out;
            std::vector<double> block_ratio;
            // The hook inside the edit waits on the window's thread for the
            // pump below, or plays the sound card itself when the edit holds
            // that thread.
            std::atomic<bool> edit_waits{false}, edit_released{false};
            int64_t edit_from_ms = -1;
            const auto heard_ms = [&] { return int64_t(out.size() / 2) * 1000 / 44100; };
            const auto edit_may_end = [&] {
                if (!r.typed) {
                    if (edit_from_ms < 0) edit_from_ms = heard_ms();
                    return heard_ms() >= edit_from_ms + 1000;
                }
                // The engine's own clock: the pass committed its swap.
                return std::abs(engine->WarpAudioEngine::clock_timeline().tempo_ratio - 1.0 / r.last) <= 1e-9;
            };
            const auto play_block = [&] {
                const std::vector<float> b = backend->stream()->pump(block);
                out.insert(out.end(), b.begin(), b.end());
                block_ratio.push_back(engine->clock_tempo_ratio());
                if (edit_waits && !edit_released && edit_may_end()) edit_released = true;
            };
            // Where the music jumps on purpose: a pre-roll the edit changes
            // moves every stem, not the clock.
            std::vector<int64_t> jumps;
            double padding = wb->calculated_negative_padding;
            // `window`: the window's events and timers run meanwhile.
            const auto pump = [&](bool window = true) {
                if (window) {
                    QCoreApplication::processEvents();
                    timers->advance_ms(30);
                }
                if (std::exchange(padding, wb->calculated_negative_padding) != padding)
                    jumps.push_back(int64_t(out.size() / 2));
                play_block();
            };
            const auto inside_edit = [&] {
                gate.open_all();
                edit_waits = true;
                const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
                while (!edit_released && std::chrono::steady_clock::now() < until) {
                    if (QThread::currentThread() == qApp->thread()) play_block();
                    std::this_thread::sleep_for(std::chrono::microseconds(int64_t(block) * 1000000 / 44100));
                }
            };
            const auto play_for = [&](int64_t ms) {
                for (const int64_t until = heard_ms() + ms; heard_ms() < until;) pump();
            };
            QSpinBox &box = *wb->transport->speed_spin;
            const auto type_speed = [&](const char *percent, bool wait = true) {
                box.setFocus();
                box.findChild<QLineEdit *>()->selectAll();
                QTest::keyClicks(&box, QLatin1String(percent));
                if (wait) timers->advance_ms(WorkbenchSpeed::TEMPO_DEBOUNCE_MS);
            };
            const auto at_card_pace = [&] {
                std::this_thread::sleep_for(std::chrono::microseconds(int64_t(block) * 1000000 / 44100));
            };
            wb->setFocus();
            QTest::keyClick(wb.get(), Qt::Key_Space);
            ASSERT_TRUE(wb->is_playing);
            play_for(r.lead_ms);
            if (r.typed) {
                gate.close();
                type_speed(r.typed);
                for (int guard = 0; !gate.started(1) && guard < 20000; ++guard) pump();
                ASSERT_TRUE(gate.started(1)) << "the speed's render never began";
            }
            switch (r.during) {
            case During::NextSpeed:
                // The next pass of renders, whichever it is, takes its time.
                play_for(1000);
                type_speed("125");
                gate.open(1);
                for (int guard = 0; !gate.started(2) && guard < 20000; ++guard) {
                    pump();
                    std::this_thread::sleep_for(std::chrono::microseconds(int64_t(block) * 1000000 / 44100));
                }
                ASSERT_TRUE(gate.started(2));
                break;
            case During::ClickEdit: {
                play_for(460);
                if (r.inside) arm_inside_add(inside_edit);
                if (r.edit == Edit::CountIn) {
                    dialog_handlers.push_back([](QDialog &d) {
                        auto &dialog = static_cast<AddClickTrackDialog &>(d);
                        dialog.tempo_box()->setValue(120);
                        dialog.count_in_box()->setValue(2);
                        dialog.accept();
                    });
                    test::GuiTest::click(wb->action_bar->btn_add_click);
                } else {
                    ASSERT_NO_FATAL_FAILURE(press(r.edit));
                }
                // Made off the window's thread, while the music plays on.
                for (int guard = 0; wb->click_edits->edits_pending() && guard < 20000; ++guard) {
                    pump();
                    std::this_thread::sleep_for(std::chrono::microseconds(int64_t(block) * 1000000 / 44100));
                }
                ASSERT_FALSE(wb->click_edits->edits_pending()) << "the click's edit never came in";
                if (r.edit == Edit::Plus)
                    ASSERT_EQ(wb->calculated_negative_padding, 2000.0) << "the extra bar made no pre-roll";
                if (r.edit == Edit::Minus)
                    ASSERT_EQ(wb->calculated_negative_padding, double(kBeatMs)) << "the bar's pre-roll stayed";
                break;
            }
            case During::SpeedAsItEnds: {
                play_for(500);
                type_speed("75");  // the render under way goes on for it
                QSignalSpy ended(wb->speed, &WorkbenchSpeed::_tempo_render_done);
                gate.open_all();
                // The render has ended on its thread, and the window has not
                // heard of it yet: 70 typed then, its pause still running.
                const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
                while (ended.count() == 0 && std::chrono::steady_clock::now() < until) {
                    pump(false);  // the card plays the swap's fade; the window waits
                    at_card_pace();
                }
                ASSERT_EQ(ended.count(), 1) << "the render never ended";
                type_speed("70", false);
                play_for(1500);
                type_speed("100");
                break;
            }
            case During::Stepped:
                // Faster than the renders of a new speed run.
                box.setFocus();
                for (int percent = 99; percent >= 92; --percent) {
                    QTest::keyClick(&box, Qt::Key_Down);
                    ASSERT_EQ(box.value(), percent);
                    for (int ms = 0; ms < 300; ms += 30) {
                        pump();  // 30 ms on the window's clock
                        std::this_thread::sleep_for(std::chrono::milliseconds(30));
                    }
                }
                break;
            }
            play_for(1500);  // the renders under way take their time
            gate.open_all();
            const double last_ratio = 1.0 / r.last;
            // At the sound card's pace, as renders and music race for real.
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (std::chrono::steady_clock::now() < until &&
                   (wb->speed->render_busy() || std::abs(block_ratio.back() - last_ratio) > 1e-9)) {
                pump();
                at_card_pace();
            }
            EXPECT_EQ(box.value(), int(std::lround(r.last * 100)));
            ASSERT_NEAR(block_ratio.back(), last_ratio, 1e-9) << "the swap never came";
            // The last swap: the first block of the last speed's run.
            const size_t swap_block = size_t(std::find_if(block_ratio.rbegin(), block_ratio.rend(), [&](double x) {
                                                  return std::abs(x - last_ratio) > 1e-9;
                                              }).base() - block_ratio.begin());
            const int64_t swap_at = int64_t(swap_block + 1) * block;
            play_for(3000);
            wb->pause_playback();
            EXPECT_TRUE(!r.inside || edit_released) << "the edit never reached the engine";

            const std::vector<float> heard_click = test::channel_of(out, 2, 0), heard_keys = test::channel_of(out, 2, 1);
            const std::vector<int64_t> clicks = test::onsets(heard_click, 100), beats = test::onsets(heard_keys, 100);
            const int64_t slack = r.slack_ms * 44100 / 1000;
            // A sound the jump cut into starts there.
            const auto near_jump = [&](int64_t f) {
                return std::any_of(jumps.begin(), jumps.end(), [&](int64_t j) { return std::abs(f - j) <= block + slack; });
            };
            ASSERT_GE(std::count_if(clicks.begin(), clicks.end(), [&](int64_t c) { return c > swap_at + slack; }), 3)
                << "the swap came after the song";
            // Every beat of the keys has its click, and every click from the
            // keys' first beat on its beat (but those double time puts
            // between them, and at the very end, where the other may come
            // after the last block).
            const int64_t heard_end = int64_t(out.size() / 2);
            const bool doubled = r.edit == Edit::DoubleTime;
            ASSERT_FALSE(beats.empty());
            const std::vector<int64_t> song_clicks = [&] {
                std::vector<int64_t> out;
                if (!doubled)
                    std::copy_if(clicks.begin(), clicks.end(), std::back_inserter(out),
                                 [&](int64_t c) { return c >= beats.front() - slack && !near_jump(c); });
                return out;
            }();
            for (const auto &[have, other, what] : {std::tuple{&song_clicks, &beats, "a click without the keys' beat"},
                                                    std::tuple{&beats, &clicks, "a beat of the keys without its click"}})
                for (const int64_t h : *have) {
                    if (h + slack >= heard_end) continue;
                    EXPECT_TRUE(std::any_of(other->begin(), other->end(), [&](int64_t o) { return std::abs(o - h) <= slack; }))
                        << what << " at " << h * 1000 / 44100 << " ms";
                }
            // The first beat of each bar, louder on both (its first 20 ms), where
            // the keys have theirs.
            const auto loud = [](const std::vector<float> &x, int64_t at, double level) {
                const int64_t n = 20 * 44100 / 1000;
                double energy = 0.0;
                for (int64_t i = at; i < std::min<int64_t>(int64_t(x.size()), at + n); ++i)
                    energy += double(x[size_t(i)]) * x[size_t(i)];
                return std::sqrt(energy / double(n)) > level;
            };
            for (const int64_t c : clicks)
                for (const int64_t b : beats) {
                    if (std::abs(c - b) > slack || near_jump(c) || near_jump(b)) continue;
                    EXPECT_EQ(loud(heard_click, c, 0.145), loud(heard_keys, b, 0.22))
                        << "a bar broken at " << c * 1000 / 44100 << " ms";
                }
            // One click a beat, at the spacing of a speed heard on the way or
            // between (in double time never fewer: its first subdivision may
            // come in mid-click when its render lands).
            const double fastest = std::max(r.from, r.last);
            const double slowest = r.slowest > 0 ? std::min({r.from, r.last, r.slowest}) : std::min(r.from, r.last);
            for (size_t k = 1; k < clicks.size(); ++k) {
                if (near_jump(clicks[k]) || near_jump(clicks[k - 1])) continue;
                const double gap = double(clicks[k] - clicks[k - 1]) * 1000.0 / 44100;
                if (!doubled)
                    EXPECT_GE(gap, kBeatMs / fastest - 15.0) << "at " << clicks[k] * 1000 / 44100 << " ms";
                EXPECT_LE(gap, kBeatMs / slowest + 15.0) << "at " << clicks[k] * 1000 / 44100 << " ms";
            }
            // The keys, and the bass under the click, sound from the song's
            // first sample to the last heard.
            int64_t from = 0;
            while (from + 1 < int64_t(heard_keys.size()) && heard_keys[size_t(from)] == 0.0f) ++from;
            for (const auto &[heard, what] : {std::pair{&heard_keys, "a silent stretch in the keys"},
                                              std::pair{&heard_click, "a silent stretch in the bass"}}) {
                int64_t to = int64_t(heard->size()) - 1, silent = 0, longest = 0;
                while (to > 0 && (*heard)[size_t(to)] == 0.0f) --to;
                for (int64_t i = from; i <= to; ++i) {
                    silent = std::abs((*heard)[size_t(i)]) < 1e-6f ? silent + 1 : 0;
                    longest = std::max(longest, silent);
                }
                EXPECT_LT(longest, 16) << what;
            }
            EXPECT_TRUE(wb->wait_for_background(20000));
        }
    }
}

// Stems of different lengths imported (the shorter placed to end with the
// longer), then the song taken to 90 %: every stem heard at both speeds.
TEST_F(StemsHeardTest, AnImportOfStemsOfDifferentLengthsIsHeardAt100And90) {
    QSettings().setValue(QStringLiteral("project_root"), path(QStringLiteral("root")));
    const std::vector<Stem> stems = {{"Keys", TrackRole::KEYS, 3000, 0, 330}, {"Bass", TrackRole::BASS, 2000, 0, 110}};
    for (bool native : {false, true}) {
        SCOPED_TRACE(native ? "native" : "warp");
        std::unique_ptr<WorkbenchWidget> wb = workbench(native);
        ASSERT_TRUE(wb && engine);
        const std::vector<QString> files = write_stems(path(QStringLiteral("src%1").arg(int(native))), stems);
        QSignalSpy done(wb.get(), &WorkbenchWidget::tracks_finalised);
        wb->ingest_files(QStringList(files.begin(), files.end()));
        ASSERT_TRUE(done.wait(20000));
        ASSERT_NO_FATAL_FAILURE(test::settle_warp_renders(*wb));
        ASSERT_EQ(wb->current_song->tracks.size(), 2u);
        qint64 latest = 0;
        for (const TrackModel &t : wb->current_song->tracks) latest = std::max(latest, t.initial_offset_ms);
        EXPECT_EQ(latest, 1000) << "the shorter stem ends with the longer";
        {
            SCOPED_TRACE("100 %");
            ASSERT_NO_FATAL_FAILURE(check_heard(*wb, 1.0));
            // Moved, not rendered: each stem plays its own buffer.
            std::lock_guard l(engine->lock());
            for (const auto &t : engine->tracks()) EXPECT_EQ(t->data, t->warp.orig_data) << qPrintable(t->model_id);
        }
        wb->speed->_on_song_speed_changed(0.9, false);
        timers->advance_ms(WorkbenchSpeed::TEMPO_DEBOUNCE_MS + 1);
        ASSERT_NO_FATAL_FAILURE(test::settle_warp_renders(*wb));
        {
            SCOPED_TRACE("90 %");
            ASSERT_NO_FATAL_FAILURE(check_heard(*wb, 1.0 / 0.9));
        }
        EXPECT_TRUE(wb->wait_for_background(20000));
    }
}

} // namespace
} // namespace qv
