/*
 * Drives automatic role assignment through a real workbench, from the command through a background
 * task to the track roles, canvas lanes and undo stack. The fixture loads a song and replaces the
 * categoriser call with a function that notes its inputs, waits on a gate and returns preset rows
 * or an error. Tests therefore set the answer before starting a run, then wait for the task
 * manager to signal its end. The gate stays open unless a test closes it to change the song during
 * a run. Settings and the shortcut manager are global state, which is why the fixture sets them up
 * anew each time.
 */
#include "core/app/secrets.h"
#include "core/util/thread_event.h"
#include "core/app/shortcuts.h"
#include "core/net/credits.h"
#include "core/net/llm_client.h"
#include "fakes/fake_playback_engine.h"
#include "fakes/memory_secret_store.h"
#include "gui/dialogs/credits_dialogs.h"
#include "gui/gui_test_kit.h"
#include "gui/timeline/canvas_fixture.h"
#include "gui/timeline/timeline_canvas.h"
#include "gui/workbench/action_bar.h"
#include "gui/workbench/workbench_categorize.h"
#include "gui/workbench/workbench_widget.h"
#include "support/wav_synth.h"

#include <QDir>
#include <QEventLoop>
#include <QTimer>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>

#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

namespace qv {
namespace {

// Fixes the third field to "high" and leaves the last one empty, since the tests vary only file
// name and role.
TrackCategorization result(const char *file, const char *role) {
    return TrackCategorization{QString::fromLatin1(file), QString::fromLatin1(role), QStringLiteral("high"), {}};
}

// Auto Categorize on a bound song, with the categoriser call replaced by a
// seam and the provider chosen through the settings and an in-memory store.
class AutoCategorizeTest : public test::GuiTest {
protected:
    // The shortcut manager, settings and key are in place before the workbench is created, and the
    // categoriser is replaced before any test can start a run.
    void SetUp() override {
        GuiTest::SetUp();
        detail::reset_shortcut_manager();
        QSettings().setValue(QStringLiteral("project_root"), path(QStringLiteral("root")));
        use_own_key(QStringLiteral("sk-test"));
        // Records the title of each message box in place of running it, so a modal box can't stall
        // the test.
        set_message_box_runner([this](QMessageBox &box) { credit_boxes << box.windowTitle(); });
        Result<WorkbenchWidget *> made =
            WorkbenchWidget::create(nullptr, {test::fake_engine_candidates(), timers, clock});
        ASSERT_TRUE(made);
        wb.reset(*made);
        cat = wb->categorize;
        ASSERT_NE(cat, nullptr);
        // Runs off the GUI thread: a test can close the gate, start a run and carry on while this
        // waits. For that reason answer_rows and error are set before a run and left alone until
        // it ends.
        cat->categorize = [this](const QString &key, const QString &, const QStringList &names) {
            seen_key = key;
            seen_names = names;
            gate.wait();
            if (!error.isEmpty()) return Result<std::vector<TrackCategorization>>(fail(error));
            return Result<std::vector<TrackCategorization>>(answer_rows);
        };
        // Two tracks share the name dup.wav but differ in role, which lets tests check matching by
        // name and an undo that restores each track's own role.
        load_song({{"drums.wav", TrackRole::DRUMS},
                   {"dup.wav", TrackRole::OTHER},
                   {"dup.wav", TrackRole::KEYS},
                   {"keys.wav", TrackRole::OTHER}});
    }
    void TearDown() override {
        // Order matters here. Opening the gate first frees a run that a failed assertion left
        // blocked, and waiting for background work comes before destroying the workbench, because
        // the replaced call still uses this fixture's members. The check on wb covers a SetUp that
        // stopped before creating it.
        gate.set();
        if (wb) { EXPECT_TRUE(wb->wait_for_background(20000)); }
        wb.reset();
        set_message_box_runner(nullptr);
        detail::reset_shortcut_manager();
        GuiTest::TearDown();
    }
    // Selects a provider billed through the user's own key; advanced mode is switched on along
    // with it, and a later test switches it off to reach the credit gate.
    void use_own_key(const QString &key) {
        set_advanced_mode(true);
        QSettings().setValue(QStringLiteral("llm_provider"), QString::fromLatin1(OPENROUTER_ID));
        ASSERT_TRUE(set_secret(QStringLiteral("openrouter_key"), key));
    }
    void load_song(const std::vector<std::pair<const char *, TrackRole>> &tracks) {
        SongModel song(QStringLiteral("Song"));
        song.staging_dir = path(QStringLiteral("song"));
        ASSERT_TRUE(QDir().mkpath(*song.staging_dir));
        int i = 0;
        for (const auto &[file, role] : tracks) {
            TrackModel t(QString::fromLatin1(file), QString::fromLatin1(file), role, 0);
            // Ids follow position, t0, t1 and so on, and the canvas lane gets the same id as the
            // model track. Every loaded song therefore starts again at t0.
            t.id = QStringLiteral("t%1").arg(i++);
            song.tracks.push_back(t);
            wb->canvas->add_track(t.id, t.filename, test::frames_of_silence(441));
        }
        wb->current_song = song;
    }
    std::vector<TrackRole> roles() const {
        std::vector<TrackRole> out;
        for (const TrackModel &t : wb->current_song->tracks) out.push_back(t.role);
        return out;
    }
    // Reads the roles from the canvas, separately from the song model, so tests can tell whether a
    // change reached both.
    QStringList lane_roles() const {
        QStringList out;
        for (const auto &lane : wb->canvas->state()._tracks) out << lane->role;
        return out;
    }
    // Starts a run and waits for its task to end; the ended task.
    // Runs the event loop until a task completes or fails (20 s guard).
    static void wait_for_task_end() {
        QEventLoop loop;
        QObject::connect(&get_task_manager(), &TaskManager::task_completed, &loop, &QEventLoop::quit);
        QObject::connect(&get_task_manager(), &TaskManager::task_failed, &loop, &QEventLoop::quit);
        // A timeout quits the loop in the same way as a finished task, so callers have to check
        // the task's status afterwards.
        QTimer::singleShot(20000, &loop, &QEventLoop::quit);
        loop.exec();
    }
    std::shared_ptr<Task> run() {
        cat->_auto_categorize_tracks();
        // The id is taken before waiting because it is cleared once the run ends. An empty id
        // means that no run was started, and the caller gets null.
        const QString id = cat->_categorize_task_id;
        if (id.isEmpty()) return nullptr;
        wait_for_task_end();
        return get_task_manager().get_task(id);
    }

    std::unique_ptr<WorkbenchWidget> wb;
    WorkbenchCategorize *cat = nullptr;
    test::ScopedMemorySecretStore secrets;
    std::vector<TrackCategorization> answer_rows;
    QString error;
    // Holds the categoriser call while cleared.
    ThreadEvent gate{true};
    QString seen_key;
    QStringList seen_names;
    QStringList credit_boxes;
};

TEST_F(AutoCategorizeTest, FirstMatchingResultSetsEveryTrackOfThatNameAsOneUndoableStep) {
    // Five rows, two changes: the first dup.wav row wins, so both tracks of that name become Bass
    // and Guitar is ignored. unknown.wav matches no track, drums.wav already has its role, and
    // keys.wav stays at Other.
    answer_rows = {result("dup.wav", "Bass"),       result("dup.wav", "Guitar"), result("unknown.wav", "Vocals"),
                   result("keys.wav", "Synth Lead"), result("drums.wav", "Drums")};
    const std::shared_ptr<Task> task = run();
    ASSERT_TRUE(task);
    EXPECT_EQ(task->status, TaskStatus::Completed);
    EXPECT_EQ(task->type, TaskType::LlmCategorize);
    EXPECT_EQ(task->title, "Categorizing tracks");
    EXPECT_FALSE(task->cancellable);
    EXPECT_EQ(task->subtitle, "2 track(s) updated");
    EXPECT_EQ(seen_key, "sk-test");
    EXPECT_EQ(seen_names, (QStringList{"drums.wav", "dup.wav", "dup.wav", "keys.wav"}));
    EXPECT_EQ(roles(), (std::vector<TrackRole>{TrackRole::DRUMS, TrackRole::BASS, TrackRole::BASS, TrackRole::OTHER}));
    EXPECT_EQ(lane_roles().mid(1, 2), (QStringList{"Bass", "Bass"}));
    EXPECT_EQ(wb->undo_manager->undo_count(), 1);
    EXPECT_EQ(wb->undo_manager->undo_description(), "Auto-categorize 2 track(s)");
    EXPECT_TRUE(credit_boxes.isEmpty());  // an own key bills no credits

    // One undo takes back both changes, and the two dup.wav tracks return to their different
    // former roles, Other and Keys.
    ASSERT_TRUE(wb->undo_manager->undo());
    EXPECT_EQ(roles(), (std::vector<TrackRole>{TrackRole::DRUMS, TrackRole::OTHER, TrackRole::KEYS, TrackRole::OTHER}));
    EXPECT_EQ(lane_roles(), (QStringList{"Drums", "Other", "Keys", "Other"}));
}

TEST_F(AutoCategorizeTest, RunsThatChangeNothingLeaveNoStepAndFailuresReachTheTask) {
    struct Case {
        const char *name;
        std::vector<TrackCategorization> rows;
        QString error;
        TaskStatus status;
        QString text;  // subtitle when completed, error when failed
    };
    wb->_clear();
    load_song({{"drums.wav", TrackRole::DRUMS}, {"keys.wav", TrackRole::KEYS}});
    // The provider error comes with a row that would turn keys.wav into Bass, so the unchanged
    // roles show that rows are not applied on failure. An empty answer counts as a failure too,
    // unlike rows that match no track.
    const Case cases[] = {
        {"all correct", {result("drums.wav", "Drums"), result("keys.wav", "Keys")}, {}, TaskStatus::Completed,
         "all tracks already correct"},
        {"only unknown names", {result("other.wav", "Bass")}, {}, TaskStatus::Completed,
         "all tracks already correct"},
        {"provider error", {result("keys.wav", "Bass")}, "HTTP 401: bad key", TaskStatus::Failed,
         "HTTP 401: bad key"},
        {"empty answer", {}, {}, TaskStatus::Failed, "No results received from the AI"},
    };
    // All cases run on the same song, so each one relies on the previous run having changed no
    // role and cleared its running state.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        answer_rows = c.rows;
        error = c.error;
        const std::shared_ptr<Task> task = run();
        ASSERT_TRUE(task);
        EXPECT_EQ(task->status, c.status);
        if (c.status == TaskStatus::Completed) { EXPECT_EQ(task->subtitle, c.text); }
        else EXPECT_EQ(task->error_message.value_or(QString()), c.text);
        EXPECT_FALSE(wb->undo_manager->can_undo());
        EXPECT_EQ(roles(), (std::vector<TrackRole>{TrackRole::DRUMS, TrackRole::KEYS}));
        EXPECT_FALSE(cat->running());
        EXPECT_TRUE(cat->_categorize_task_id.isEmpty());
    }
}

TEST_F(AutoCategorizeTest, AResultForASongNoLongerLoadedChangesNothing) {
    // The second pass is the harder one: the new song has the same file name and, through
    // load_song, the same track id t0. Neither can tell the songs apart, yet the late Bass result
    // must not reach the new track.
    for (const bool another_song : {false, true}) {
        SCOPED_TRACE(another_song ? "another song with the same names" : "song unloaded");
        wb->_clear();
        load_song({{"dup.wav", TrackRole::OTHER}});
        answer_rows = {result("dup.wav", "Bass")};
        // Closed before the run starts, so the task is certain to be still waiting when the song
        // is replaced below.
        gate.clear();
        // Connected before the run starts, so its completion can't be missed.
        QSignalSpy done(&get_task_manager(), &TaskManager::task_completed);
        cat->_auto_categorize_tracks();
        ASSERT_TRUE(cat->running());
        const QString id = cat->_categorize_task_id;

        // One run at a time: the second request is refused, the first kept.
        const int toasts_before = int(toasts().size());
        cat->_auto_categorize_tracks();
        EXPECT_EQ(cat->_categorize_task_id, id);
        ASSERT_EQ(int(toasts().size()), toasts_before + 1);
        EXPECT_TRUE(toasts().last().startsWith("Already categorizing"));

        wb->_clear();
        if (another_song) load_song({{"dup.wav", TrackRole::OTHER}});
        else wb->current_song.reset();
        // Only now can the categoriser answer, after the song it was asked about has gone. The
        // task still ends as Completed; its result is simply not applied.
        gate.set();
        ASSERT_TRUE(done.wait(20000));
        EXPECT_EQ(get_task_manager().get_task(id)->status, TaskStatus::Completed);
        if (another_song) { EXPECT_EQ(roles(), std::vector<TrackRole>{TrackRole::OTHER}); }
        EXPECT_FALSE(wb->undo_manager->can_undo());
        EXPECT_FALSE(cat->running());
    }
}

TEST_F(AutoCategorizeTest, TheButtonNeedsTheSettingAndAKeyWhileTheCommandStillMeetsTheGate) {
    struct Case {
        bool enabled;
        const char *key;
        bool visible;
    };
    // All four combinations of setting and key; the button shows only when both are present.
    const Case cases[] = {{false, "", false}, {false, "sk", false}, {true, "", false}, {true, "sk", true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.enabled ? "on" : "off") + " key '" + c.key + "'");
        QSettings().setValue(QStringLiteral("enable_llm_categorization"), c.enabled);
        use_own_key(QString::fromLatin1(c.key));
        cat->_update_auto_categorize_visibility();
        // isVisibleTo asks whether the button would show if the workbench were shown, so the check
        // doesn't depend on the window being on screen.
        EXPECT_EQ(wb->action_bar->btn_auto_categorize->isVisibleTo(wb.get()), c.visible);
    }

    // An own provider without its key: no credits are billed, so the gate
    // lets it through to the missing-key toast.
    QSettings().setValue(QStringLiteral("enable_llm_categorization"), true);
    use_own_key(QString());
    // The command has no default key: the user binds one.
    (void)get_shortcut_manager().keymap.add_binding(QStringLiteral("ai.auto_categorize"),
                                                    QStringLiteral("Ctrl+Alt+K"));
    // Passed straight to the shortcut manager, so the command is reached without keyboard focus or
    // the button, which is hidden in this state.
    const QKeyEvent key(QEvent::KeyPress, Qt::Key_K, Qt::ControlModifier | Qt::AltModifier);
    ASSERT_TRUE(get_shortcut_manager().handle_key(key));
    EXPECT_TRUE(credit_boxes.isEmpty());
    ASSERT_FALSE(toasts().isEmpty());
    EXPECT_EQ(toasts().last(), "No AI provider key | Set your API key in Settings → AI to auto-categorize.");
    EXPECT_TRUE(cat->_categorize_task_id.isEmpty());

    // Quivolt AI signed out: the credit gate stops the run before the key check.
    set_advanced_mode(false);
    // An unchanged toast count shows that the run stopped at the credit gate, since the
    // missing-key check would have added a toast.
    const int toasts_before = int(toasts().size());
    cat->_auto_categorize_tracks();
    EXPECT_EQ(credit_boxes, QStringList{"Sign in to use AI"});
    EXPECT_EQ(int(toasts().size()), toasts_before);
    EXPECT_TRUE(cat->_categorize_task_id.isEmpty());

    // Still signed out, yet the toast about missing tracks appears, so the check for a song comes
    // before the credit gate can stop the run.
    wb->current_song.reset();
    cat->_auto_categorize_tracks();
    EXPECT_EQ(toasts().last(), "No tracks to categorize | Load some tracks first.");
}

} // namespace
} // namespace qv
