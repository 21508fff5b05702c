// AI lyric sync from the workbench against a seam in place of the sync
// pipeline: the refusals before a run, the vocal picker, the lookup names,
// the credit gate, the confirmation, what a finished, failed, cancelled or
// late run leaves behind, and the windows as a user sees them.
#include "core/util/thread_event.h"
#include "core/app/secrets.h"
#include "core/app/shortcuts.h"
#include "core/net/credits.h"
#include "core/net/llm_client.h"
#include "core/store/undo_manager.h"
#include "fakes/fake_playback_engine.h"
#include "gui/charts/workbench_charts.h"
#include "fakes/memory_secret_store.h"
#include "gui/dialogs/credits_dialogs.h"
#include "gui/gui_test_kit.h"
#include "gui/lyrics_studio/lyrics_studio.h"
#include "gui/lyrics_studio/sync_map_view.h"
#include "gui/workbench/action_bar.h"
#include "gui/workbench/lyric_sync_dialogs.h"
#include "gui/workbench/workbench_lyric_sync.h"
#include "gui/workbench/workbench_widget.h"

#include <QCheckBox>
#include <QClipboard>
#include <QDir>
#include <QKeyEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

namespace qv {
namespace {

using namespace qv::test;

SyncedLyrics lines(int n) {
    SyncedLyrics s;
    for (int i = 0; i < n; ++i) s.lines.push_back(LyricLine{QStringLiteral("line %1").arg(i), 1000.0 * (i + 1), {}, 0.8});
    return s;
}

// Has the shape of one entry of PipelineResult::section_markers: a name and a start in
// milliseconds.
ojson section(const char *name, double ms) { return ojson{{"name", name}, {"timestamp_ms", ms}}; }

// Holds the pipeline while cleared; returns early once the run is asked to cancel.
void hold(const ThreadEvent &gate, const std::function<bool()> &cancelled) {
    // The gate is asked first, so an open gate returns without a look at the cancel check. With it
    // closed, the check runs after each 20 ms wait that timed out. An empty `cancelled` leaves the
    // gate as the only way out.
    while (!gate.wait(std::chrono::milliseconds(20)) && !(cancelled && cancelled())) {
    }
}

// Drives a real WorkbenchWidget with a fake engine, clock and timers, and swaps only the sync's
// pipeline for a lambda. A test sets `result` and `gate`, queues a handler for each dialog it
// expects, then starts the sync and looks at the song, the task and the boxes.
class LyricSyncFlowTest : public GuiTest {
protected:
    void SetUp() override {
        GuiTest::SetUp();
        // The shortcut manager is shared by the whole process. It is reset here and again in
        // TearDown, so a key bound in one test does not reach the next.
        detail::reset_shortcut_manager();
        // Own keys: the run is not on the credits meter.
        set_advanced_mode(true);
        QSettings().setValue(QString::fromLatin1(ELEVENLABS_USE_CREDITS_SETTING), false);
        ASSERT_TRUE(set_secret(QStringLiteral("elevenlabs_key"), QStringLiteral("el-key")));
        QSettings().setValue(QStringLiteral("llm_provider"), QString::fromLatin1(OPENROUTER_ID));
        ASSERT_TRUE(set_secret(QStringLiteral("openrouter_key"), QStringLiteral("or-key")));
        // These boxes go to their own list, apart from `boxes`, so a test can tell a stop at the
        // credit gate from a refusal of the sync itself. The lambda holds `this`, which is why
        // TearDown takes the runner out again.
        set_message_box_runner([this](QMessageBox &box) { credit_boxes << box.windowTitle(); });
        Result<WorkbenchWidget *> made = WorkbenchWidget::create(nullptr, {fake_engine_candidates(), timers, clock});
        ASSERT_TRUE(made);
        wb.reset(*made);
        sync = wb->lyric_sync;
        // Stands in for the real pipeline and runs for the worker. It notes its inputs, reports
        // one progress step, waits at the gate and returns a copy of `result`. `result` is read
        // without a lock, so a test has to fill it before the sync starts.
        sync->pipeline = [this](const QStringList &paths, const QString &title, const QString &artist,
                                const PipelineOptions &options) {
            {
                // The lock covers the notes only and is released before the wait at the gate.
                // Tests read these fields once the run has ended.
                std::lock_guard lock(seen_mutex);
                seen_paths = paths;
                seen_title = title;
                seen_artist = artist;
                seen_duration = options.duration_seconds;
                seen_el_key = options.elevenlabs_key;
            }
            // Reported before the wait, so a test with a closed gate can wait for step 2 and know
            // that the pipeline has been entered. The task shows the two texts joined as
            // "Transcribing: sending audio".
            if (options.progress_callback) options.progress_callback(2, 5, QStringLiteral("Transcribing"), QStringLiteral("sending audio"));
            // A cancel ends the wait, but the full `result` is returned all the same. A cancelled
            // run that leaves no lyrics therefore shows that the workbench side dropped them.
            hold(gate, options.cancel_check);
            return result;
        };
        // The default is a run that succeeds with three lines and no sections. Tests overwrite the
        // parts they need.
        result.synced_lyrics = lines(3);
    }
    void TearDown() override {
        // Opened first, so a run still held by a test that ended early can return before the
        // workbench is taken down.
        gate.set();
        if (wb) { EXPECT_TRUE(wb->wait_for_writes(20000)); }
        // `wb` is declared ahead of the gate, the result and the mutex, so the member destructors
        // would destroy it after them. Destroying it here keeps those members alive for as long as
        // the pipeline lambda may need them.
        wb.reset();
        set_message_box_runner(nullptr);
        detail::reset_shortcut_manager();
        GuiTest::TearDown();
    }

    // A song whose tracks have audio files on disk unless `missing`.
    void load_song(const QString &title, const QString &artist,
                   const std::vector<std::pair<const char *, TrackRole>> &tracks, bool missing = false) {
        // Clears the song of an earlier load, since a test may load several in a row.
        wb->_clear();
        SongModel song(title);
        song.artist = artist;
        // The counter gives every load its own folders: the first uses song1 and stems1, the
        // second song2 and stems2. A recovery file or metadata.json from an earlier load is
        // therefore not found by a later one.
        song.staging_dir = path(QStringLiteral("song%1").arg(++loads));
        ASSERT_TRUE(QDir().mkpath(*song.staging_dir));
        int i = 0;
        for (const auto &[file, role] : tracks) {
            const QString rel = QStringLiteral("stems%1/").arg(loads) + QString::fromLatin1(file);
            // With `missing` the track gets a path at which nothing was written, which is what the
            // "File Not Found" refusal needs.
            const QString filepath = missing ? path(rel) : write_file(rel, "RIFF");
            TrackModel t(filepath, QString::fromLatin1(file), role, 0);
            t.id = QStringLiteral("t%1").arg(i++);
            // Just under 62 seconds, to tell cutting from rounding: the run must be given 61,
            // where rounding would give 62.
            t.duration_ms = 61999;
            song.tracks.push_back(t);
        }
        wb->current_song = song;
    }
    // One lead vocal, a title and an artist: neither the track picker nor the artist question
    // opens. A test that loads this song queues only the confirmation and, for a run that
    // succeeds, the result dialog.
    void load_default() {
        load_song(QStringLiteral("Song"), QStringLiteral("Band"),
                  {{"Drums.wav", TrackRole::DRUMS}, {"Lead Vocals.wav", TrackRole::VOCALS}});
    }
    // Answers the confirmation: the marker box as given, then Sync Lyrics.
    void accept_confirmation(std::optional<bool> markers = std::nullopt) {
        // Handlers are queued in the order the dialogs will open. The cast to a reference throws
        // if another dialog turns up. Without a value for `markers` the box stays as the dialog
        // set it.
        dialog_handlers.push_back([markers](QDialog &d) {
            auto &c = dynamic_cast<LyricSyncConfirmDialog &>(d);
            if (markers) c.markers_check->setChecked(*markers);
            c.sync_button->click();
        });
    }
    // `message` is written when the dialog opens, so the string must outlive the run. It stays
    // untouched if no label starts with "Successfully".
    void expect_result_dialog(QString *message = nullptr) {
        dialog_handlers.push_back([message](QDialog &d) {
            EXPECT_EQ(d.windowTitle(), "Lyrics Synced");
            if (message)
                for (QLabel *l : d.findChildren<QLabel *>())
                    if (l->text().startsWith("Successfully")) *message = l->text();
            d.accept();
        });
    }
    // Starts a sync and waits for its run to end (the result dialog included).
    void run_to_end() {
        // The dialogs are answered inside this call. If the sync was refused, running() is already
        // false and the wait below ends at once, so callers still have to check what the run left
        // behind.
        sync->_sync_lyrics();
        ASSERT_TRUE(QTest::qWaitFor([this] { return !sync->running(); }, 20000));
    }
    // Returns the first lyric sync task the manager lists, or null if there is none. A test that
    // runs several syncs and looks at each task needs a fresh manager between them.
    std::shared_ptr<Task> task() const {
        const auto all = get_task_manager().get_all_tasks();
        for (const auto &t : all)
            if (t->type == TaskType::LyricSync) return t;
        return nullptr;
    }
    // Titles in the order the boxes were shown, without those caught in `credit_boxes`.
    QStringList box_titles() const {
        QStringList out;
        for (const SeenBox &b : boxes) out << b.title;
        return out;
    }

    std::unique_ptr<WorkbenchWidget> wb;
    WorkbenchLyricSync *sync = nullptr;
    ScopedMemorySecretStore secrets;
    // Starts open, so a run passes straight through unless the test clears the gate before
    // starting it.
    ThreadEvent gate{true};
    PipelineResult result;
    std::mutex seen_mutex;
    QStringList seen_paths;
    QString seen_title, seen_artist, seen_el_key;
    // Stays at -1 until the pipeline has been called.
    int seen_duration = -1;
    QStringList credit_boxes;
    int loads = 0;
};

// Each case breaks one condition and expects exactly one box. The marker setting must stay absent,
// not merely false, because it is written only once the confirmation is accepted.
TEST_F(LyricSyncFlowTest, EveryRefusalBeforeTheStartLeavesSongSettingsAndTasksAlone) {
    struct Case {
        const char *name;
        std::function<void()> setup;
        const char *box;
    };
    // The "no title" case leaves the artist empty as well. Its single box shows that the title is
    // checked first and that the artist question does not follow.
    const std::vector<Case> cases = {
        {"no song", [] {}, "No Song"},
        {"no vocal track",
         [this] { load_song("Song", "Band", {{"Drums.wav", TrackRole::DRUMS}}); }, "No Vocal Track"},
        {"missing file",
         [this] { load_song("Song", "Band", {{"Lead Vocals.wav", TrackRole::VOCALS}}, true); },
         "File Not Found"},
        {"no title",
         [this] { load_song("", "", {{"Lead Vocals.wav", TrackRole::VOCALS}}); },
         "Missing Song Title"},
        {"no artist, declined",
         [this] {
             load_song("Song", "", {{"Lead Vocals.wav", TrackRole::VOCALS}});
             answer = QMessageBox::No;
         },
         "Missing Artist"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        boxes.clear();
        answer = QMessageBox::Yes;
        wb->_clear();
        // Each case starts without any song, which is all the first case needs. The others load
        // theirs in setup().
        wb->current_song.reset();
        c.setup();
        const std::optional<SyncedLyrics> before = wb->current_song ? wb->current_song->synced_lyrics : std::nullopt;
        sync->_sync_lyrics();
        // Compares the whole list, so a second box after the expected one fails the case too.
        EXPECT_EQ(box_titles(), QStringList{QString::fromLatin1(c.box)});
        EXPECT_FALSE(sync->running());
        EXPECT_EQ(task(), nullptr);
        EXPECT_FALSE(QSettings().contains(QStringLiteral("auto_section_markers")));
        if (wb->current_song) { EXPECT_EQ(wb->current_song->synced_lyrics, before); }
    }
    // The artist question carries the whole text.
    ASSERT_EQ(boxes.size(), 1u);
    // `boxes` is emptied at the start of each case, so what is left after the loop is the box of
    // the last case, the artist question.
    EXPECT_EQ(boxes[0].text, "No artist name found. Lyric search may be less accurate.\n\nTip: Name your stems folder "
                             "'Artist - Title' or set artist in metadata.\n\nContinue anyway?");
}

// Covers both reasons to ask: no lead vocal found, and more than one. The ticked tracks must reach
// the pipeline as file paths in track order.
TEST_F(LyricSyncFlowTest, ThePickerOpensWithoutALeadOrForADuetAndItsChoiceIsRunOn) {
    // Only a backing vocal: nothing detected, the picker starts unticked.
    load_song("Song", "Band", {{"Drums.wav", TrackRole::DRUMS}, {"Backing Vocals.wav", TrackRole::BACKING_VOCALS}});
    dialog_handlers.push_back([](QDialog &d) {
        auto &p = dynamic_cast<VocalTrackPickerDialog &>(d);
        EXPECT_EQ(p.windowTitle(), "Select Vocal Tracks");
        EXPECT_GE(p.minimumWidth(), 400);
        // The song has two tracks but only one box is offered, since drums are no choice for a
        // vocal.
        ASSERT_EQ(p.boxes.size(), 1);
        EXPECT_EQ(p.boxes[0]->text(), "Backing Vocals.wav");
        EXPECT_FALSE(p.boxes[0]->isChecked());
        p.ok_button->click();  // nothing ticked: an empty choice
    });
    sync->_sync_lyrics();
    // An empty choice ends the sync quietly, with no task, no message box and no confirmation.
    // None is queued here.
    EXPECT_EQ(task(), nullptr);
    EXPECT_TRUE(boxes.empty());

    // A duet: both singers ticked, the backing track offered too.
    load_song("Song", "Band",
              {{"Vocals (Anna).wav", TrackRole::VOCALS}, {"Backing Vocals.wav", TrackRole::BACKING_VOCALS},
               {"Vocals (Ben).wav", TrackRole::VOCALS}});
    dialog_handlers.push_back([](QDialog &d) {
        auto &p = dynamic_cast<VocalTrackPickerDialog &>(d);
        ASSERT_EQ(p.boxes.size(), 3);
        EXPECT_TRUE(p.boxes[0]->isChecked());
        EXPECT_FALSE(p.boxes[1]->isChecked());
        EXPECT_TRUE(p.boxes[2]->isChecked());
        // Ticks the track that was offered unticked, so the paths seen later prove that the user's
        // choice counts and not the preselection.
        p.boxes[1]->setChecked(true);
        p.ok_button->click();
    });
    accept_confirmation();
    expect_result_dialog();
    run_to_end();
    const QStringList expected = {wb->current_song->tracks[0].filepath, wb->current_song->tracks[1].filepath,
                                  wb->current_song->tracks[2].filepath};
    EXPECT_EQ(seen_paths, expected);
    // The run's inputs: whole seconds of the longest track, the own key.
    EXPECT_EQ(seen_duration, 61);
    EXPECT_EQ(seen_el_key, "el-key");
}

// Checks the order of sources: search forms from the metadata file, then its raw names, then the
// song's own title and artist.
TEST_F(LyricSyncFlowTest, TheLookupNamesComeFromTheMetadataFileOrTheSong) {
    struct Case {
        const char *name;
        const char *metadata;  // null: no file
        const char *title, *artist;
        const char *want_title, *want_artist;
        // True where the lookup has to build the search forms itself and keeps them on the song. A
        // file with a sanitized_info object, even an empty one, leaves the song's field unset.
        bool sanitised_here;
    };
    const std::vector<Case> cases = {
        {"sanitised in the file", R"({"title":"Raw T","artist":"Raw A",
          "sanitized_info":{"title_search":"Clean T","artist_search":"Clean A"}})",
         "Song", "Band", "Clean T", "Clean A", false},
        {"sanitised without search forms", R"({"title":"Raw T","artist":"Raw A","sanitized_info":{}})", "Song", "Band",
         "Raw T", "Raw A", false},
        {"plain file", R"({"title":"Meta Title","artist":"Meta Artist"})", "Song", "Band", "Meta Title",
         "Meta Artist", true},
        {"unreadable file", "{not json", "Song", "Band", "Song", "Band", true},
        {"no file, title with the band", nullptr, "Song Name - The Band", "", "Song Name", "The Band", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        load_song(QString::fromUtf8(c.title), QString::fromUtf8(c.artist), {{"Lead Vocals.wav", TrackRole::VOCALS}});
        // Written into the staging folder of the load just made. `loads` still holds the number
        // that load_song used for it.
        if (c.metadata) write_file(QStringLiteral("song%1/metadata.json").arg(loads), c.metadata);
        const auto names = sync->_lookup_title_and_artist();
        ASSERT_TRUE(names);
        EXPECT_EQ(names->first, c.want_title);
        EXPECT_EQ(names->second, c.want_artist);
        ASSERT_EQ(wb->current_song->sanitized_info.has_value(), c.sanitised_here);
        if (c.sanitised_here) { EXPECT_EQ(json_str(*wb->current_song->sanitized_info, "title_search"), c.want_title); }
    }
    EXPECT_TRUE(boxes.empty());
}

// The gate comes after the song checks and before the confirmation: no dialog handler is queued,
// and the marker setting is not written.
TEST_F(LyricSyncFlowTest, ARunOnCreditsThatCannotBePaidStopsAtTheGate) {
    set_advanced_mode(false);  // credits pay, and nobody is signed in
    load_default();
    sync->_sync_lyrics();
    EXPECT_EQ(credit_boxes.size(), 1);
    EXPECT_EQ(task(), nullptr);
    EXPECT_FALSE(QSettings().contains(QStringLiteral("auto_section_markers")));
}

TEST_F(LyricSyncFlowTest, TheConfirmationKeepsTheMarkerChoiceOnlyWhenAccepted) {
    load_default();
    dialog_handlers.push_back([](QDialog &d) {
        auto &c = dynamic_cast<LyricSyncConfirmDialog &>(d);
        EXPECT_EQ(c.windowTitle(), "Auto-Sync Lyrics");
        EXPECT_EQ(c.heading->text(), "Auto-sync \"Song\" by Band");
        // The setting does not exist yet, so this is the default. The box is unticked below before
        // cancelling, to show that a cancelled choice is not kept.
        EXPECT_TRUE(c.markers_check->isChecked());
        // With the user's own keys the text names no credits. The credit wording is checked in the
        // test of the windows' looks.
        EXPECT_EQ(c.cost_label->text(), "Takes a few minutes. It runs in the background - you can keep working.");
        EXPECT_TRUE(c.sync_button->isDefault());
        c.markers_check->setChecked(false);
        c.cancel_button->click();
    });
    sync->_sync_lyrics();
    EXPECT_FALSE(QSettings().contains(QStringLiteral("auto_section_markers")));
    EXPECT_EQ(task(), nullptr);

    accept_confirmation(false);
    expect_result_dialog();
    run_to_end();
    EXPECT_EQ(QSettings().value(QStringLiteral("auto_section_markers")), QVariant(false));
}

// Runs the same flow with different sections and checks the song, the task, the markers, the undo
// step, the message and the autosave for each.
TEST_F(LyricSyncFlowTest, AFinishedRunStoresTheLyricsAndPlacesSectionsAsOneStep) {
    struct Case {
        const char *name;
        bool markers_on;
        std::vector<ojson> sections;
        int placed;
    };
    // Sections before 1000 ms are not placed. In the first case the intro at 999 is dropped while
    // 4000 and 9000 stay, which gives 2.
    const std::vector<Case> cases = {
        {"markers on", true, {section("Intro", 999), section("Verse 1", 4000), section("Chorus", 9000)}, 2},
        {"markers off", false, {section("Verse 1", 4000)}, 0},
        {"no sections", true, {}, 0},
        {"only sections before one second", true, {section("Intro", 500)}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        load_default();
        // The song folder's recovery file is where the autosave shows.
        const QString recovery = *wb->current_song->staging_dir + "/project_state.autosave.json";
        result.section_markers = c.sections;
        accept_confirmation(c.markers_on);
        QString message;
        expect_result_dialog(&message);
        run_to_end();
        ASSERT_TRUE(wb->current_song->synced_lyrics);
        EXPECT_EQ(wb->current_song->synced_lyrics->lines.size(), 3u);
        ASSERT_NE(task(), nullptr);
        EXPECT_EQ(task()->status, TaskStatus::Completed);
        EXPECT_EQ(task()->current_step, "Transcribing: sending audio");
        EXPECT_EQ(task()->current_step_index, 2);
        EXPECT_EQ(task()->title, "Syncing lyrics");
        EXPECT_EQ(task()->subtitle, "Band - Song");
        EXPECT_EQ(int(wb->markers.size()), c.placed);
        if (c.placed > 0) {
            // One undo entry carries the count of all placed markers, for example "Sync lyrics
            // (2)".
            EXPECT_EQ(wb->undo_manager->undo_description(), QStringLiteral("Sync lyrics (%1)").arg(c.placed));
            EXPECT_EQ(message, QStringLiteral("Successfully synced 3 lyric lines.\nAdded %1 section markers.").arg(c.placed));
        } else {
            // With no marker placed there is nothing to undo, so storing the lyrics alone does not
            // count as an undo step.
            EXPECT_FALSE(wb->undo_manager->can_undo());
            EXPECT_EQ(message, "Successfully synced 3 lyric lines.");
        }
        // Stored lyrics reach the recovery file either way.
        EXPECT_TRUE(wb->autosave_pending() || QFileInfo::exists(recovery));
        timers->advance_ms(WorkbenchWidget::AUTOSAVE_DELAY_MS);
        ASSERT_TRUE(wb->wait_for_writes(20000));
        EXPECT_TRUE(read_all(recovery).contains("line 2"));
        get_task_manager().dismiss_all_notifications();
        // task() returns the first sync it finds, so without a new manager the next case would
        // look at this case's task.
        set_task_manager(std::make_unique<TaskManager>(clock, timers));
    }
}

// Lyrics missing from the result together with an error text make the run a failure. No result
// dialog is queued, because the error is expected on the task.
TEST_F(LyricSyncFlowTest, AFailedRunFailsItsTaskAndChangesNothing) {
    load_default();
    result.synced_lyrics.reset();
    result.error = QStringLiteral("Transcription failed: quota");
    accept_confirmation();
    run_to_end();
    ASSERT_NE(task(), nullptr);
    EXPECT_EQ(task()->status, TaskStatus::Failed);
    EXPECT_EQ(task()->error_message, std::optional<QString>("Transcription failed: quota"));
    EXPECT_FALSE(wb->current_song->synced_lyrics);
    EXPECT_TRUE(wb->markers.empty());
}

TEST_F(LyricSyncFlowTest, ACancelPlacesNothingAndASecondRequestIsRefusedMeanwhile) {
    load_default();
    result.section_markers = {section("Verse 1", 4000)};
    // Closed before the start. With an open gate the run could end before the checks that need it
    // running.
    gate.clear();
    accept_confirmation();
    sync->_sync_lyrics();
    ASSERT_TRUE(sync->running());
    // Copied, because the cancel below empties the member while the id is still needed to look the
    // task up.
    const QString id = sync->_lyric_sync_task_id;
    ASSERT_FALSE(id.isEmpty());

    // While it runs: refused, the running worker kept.
    LyricSyncWorker *worker = sync->_lyric_sync_worker;
    // The refusal comes before the confirmation, so no further dialog handler is queued for this
    // call.
    sync->_sync_lyrics();
    EXPECT_EQ(sync->_lyric_sync_worker, worker);
    EXPECT_EQ(toasts().last(), "Already syncing lyrics | Wait for the current sync to finish.");

    // The task's own cancel runs the cancel of the sync.
    QPointer<LyricSyncWorker> watched(worker);
    ASSERT_TRUE(get_task_manager().cancel_task(id));
    // Checked straight after the cancel, before the worker has ended: the sync lets go of the
    // worker and the task id at once and does not wait for the thread.
    EXPECT_FALSE(sync->running());
    EXPECT_EQ(sync->_lyric_sync_worker, nullptr);
    EXPECT_TRUE(sync->_lyric_sync_task_id.isEmpty());
    EXPECT_EQ(get_task_manager().get_task(id), nullptr);
    gate.set();
    // The pointer turns null when the worker object is deleted. Only then is it certain that the
    // worker can send nothing more.
    ASSERT_TRUE(QTest::qWaitFor([&] { return watched.isNull(); }, 20000));
    // Delivers whatever was still queued, so a late result would show up in the checks below.
    QCoreApplication::sendPostedEvents();
    EXPECT_FALSE(wb->current_song->synced_lyrics);
    EXPECT_TRUE(wb->markers.empty());
}

// The run belongs to one load of a song and not to its names. Its lyrics are dropped without a
// result dialog, yet the task still completes.
TEST_F(LyricSyncFlowTest, AResultForASongNoLongerLoadedIsDropped) {
    load_default();
    gate.clear();
    accept_confirmation();
    sync->_sync_lyrics();
    ASSERT_TRUE(sync->running());
    // The same song again (same names, same files) is still another load.
    load_default();
    gate.set();
    ASSERT_TRUE(QTest::qWaitFor([this] { return !sync->running(); }, 20000));
    EXPECT_FALSE(wb->current_song->synced_lyrics);
    ASSERT_NE(task(), nullptr);
    EXPECT_EQ(task()->status, TaskStatus::Completed);
}

TEST_F(LyricSyncFlowTest, ShutdownCancelsARunningSyncAndWaitsForIt) {
    load_default();
    gate.clear();
    accept_confirmation();
    sync->_sync_lyrics();
    ASSERT_TRUE(sync->running());
    QPointer<LyricSyncWorker> worker(sync->_lyric_sync_worker);
    // Waits until the progress step has arrived, so shutdown meets a run that is really inside the
    // pipeline and not one still about to start.
    ASSERT_TRUE(QTest::qWaitFor([&] { return task() && task()->current_step_index == 2; }, 20000));
    // The gate stays closed here, so only the cancel check can end the run. If shutdown did not
    // ask for a cancel, the worker would still be held at the gate.
    wb->shutdown();
    // Asked to cancel, the run ended within the wait and reported nothing.
    ASSERT_TRUE(worker);
    EXPECT_TRUE(worker->isFinished());
    QCoreApplication::sendPostedEvents();
    EXPECT_FALSE(wb->current_song->synced_lyrics);
}

// The Studio is opened before the sync, so the changed status line at the end shows that an open
// window is refreshed by the run.
TEST_F(LyricSyncFlowTest, TheShortcutStartsASyncAndTheStudioReloadsAfterIt) {
    load_default();
    wb->action_bar->btn_lyrics_studio->click();
    LyricsStudio *studio = sync->_lyrics_studio;
    ASSERT_NE(studio, nullptr);
    auto *status = studio->findChild<QLabel *>(QStringLiteral("status_label"));
    EXPECT_EQ(status->text(), "no synced lyrics");
    accept_confirmation();
    expect_result_dialog();
    // The command has no default key: the user binds one.
    (void)get_shortcut_manager().keymap.add_binding(QStringLiteral("ai.sync_lyrics"), QStringLiteral("Ctrl+Alt+L"));
    // Handed directly to the manager, so the result does not depend on which widget has the focus.
    const QKeyEvent key(QEvent::KeyPress, Qt::Key_L, Qt::ControlModifier | Qt::AltModifier);
    ASSERT_TRUE(get_shortcut_manager().handle_key(key));
    // Also asks for a task: running() alone is false before the sync has started, and the wait
    // could end too early.
    ASSERT_TRUE(QTest::qWaitFor([this] { return task() && !sync->running(); }, 20000));
    EXPECT_EQ(status->text(), "3 lines \u00B7 avg confidence 80%");
}

TEST_F(LyricSyncFlowTest, TheChartReportButtonsReachTheSyncAndTheStudio) {
    auto *charts = new WorkbenchCharts(wb.get());
    // No song is loaded yet, so the "No Song" box proves that the report's button reaches the same
    // checks as the sync itself.
    charts->report_actions.sync_lyrics();
    EXPECT_EQ(box_titles(), QStringList{"No Song"});

    load_default();
    charts->report_actions.open_lyrics();
    LyricsStudio *studio = sync->_lyrics_studio;
    ASSERT_NE(studio, nullptr);
    EXPECT_TRUE(studio->isVisible());
    // Recovered lyrics reach the open Studio.
    wb->current_song->synced_lyrics = lines(2);
    // The lyrics were set on the song directly, so the Studio is told to read them again through
    // the call the charts use.
    charts->reload_lyrics_studio();
    EXPECT_EQ(studio->findChild<QLabel *>(QStringLiteral("status_label"))->text(), "2 lines \u00B7 avg confidence 80%");
}

// ---- the result dialog ----

TEST_F(LyricSyncFlowTest, TheResultDialogOffersEverySourceTheRunHeld) {
    TranscriptionResult words;
    // Start and end in ms. The gap of 50 between a and b keeps them on one line, while the 400
    // between b and c starts a new one. The copied text is therefore "[0ms] a b" and then "[700ms]
    // c", each stamped with the start of its first word.
    words.words = {{"a", 0, 100}, {"b", 150, 300}, {"c", 700, 800}};
    LRCLIBResult synced, plain, empty;
    // This result holds both forms, to show that the timed text is preferred when copying. `plain`
    // has only the untimed text and `empty` has neither.
    synced.synced_lyrics = QStringLiteral("[00:01.00]a b");
    synced.plain_lyrics = QStringLiteral("a b");
    plain.plain_lyrics = QStringLiteral("a b plain");
    GeniusResult genius;
    genius.lyrics = "genius words";
    struct Case {
        const char *name;
        std::optional<TranscriptionResult> transcription;
        std::optional<LRCLIBResult> lrclib;
        std::optional<GeniusResult> genius;
        const char *lrclib_text;  // null: disabled
        const char *lrclib_tip;
    };
    const std::vector<Case> cases = {
        {"everything", words, synced, genius, "[00:01.00]a b", ""},
        {"plain lyrics only", TranscriptionResult{}, plain, std::nullopt, "a b plain", ""},
        {"LRCLIB without text", std::nullopt, empty, std::nullopt, nullptr, "LRCLIB result had no lyrics text"},
        {"no LRCLIB at all", std::nullopt, std::nullopt, std::nullopt, nullptr, "No LRCLIB data found"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        LyricSyncResultDialog d(QStringLiteral("Successfully synced 3 lyric lines."), c.transcription, c.lrclib,
                                c.genius, timers);
        EXPECT_EQ(d.windowTitle(), "Lyrics Synced");
        EXPECT_GE(d.minimumWidth(), 520);
        EXPECT_GE(d.minimumHeight(), 200);
        EXPECT_EQ(d.ok_button->width(), 80);
        // A transcription without words counts as no data: the button is disabled and the tooltip
        // gives the reason.
        const bool has_words = c.transcription && !c.transcription->words.empty();
        EXPECT_EQ(d.transcription_button->isEnabled(), has_words);
        EXPECT_EQ(d.transcription_button->toolTip(), has_words ? "" : "No transcription data available");
        EXPECT_EQ(d.lrclib_button->isEnabled(), c.lrclib_text != nullptr);
        EXPECT_EQ(d.lrclib_button->toolTip(), c.lrclib_tip);
        EXPECT_EQ(d.genius_button->isEnabled(), c.genius.has_value());
        EXPECT_EQ(d.genius_button->toolTip(), c.genius ? "" : "No Genius data available");
        if (c.lrclib_text) {
            d.lrclib_button->click();
            EXPECT_EQ(QGuiApplication::clipboard()->text(), c.lrclib_text);
        }
    }

    // A copy says so for 1.5 s, then the label comes back.
    LyricSyncResultDialog d(QStringLiteral("done"), words, std::nullopt, genius, timers);
    d.transcription_button->click();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "[0ms] a b\n[700ms] c");
    EXPECT_EQ(d.transcription_button->text(), "Transcription (copied!)");
    // One millisecond short of the limit the label must still say copied. The next single
    // millisecond brings the old text back.
    timers->advance_ms(LyricSyncResultDialog::COPIED_MS - 1);
    EXPECT_EQ(d.transcription_button->text(), "Transcription (copied!)");
    timers->advance_ms(1);
    EXPECT_EQ(d.transcription_button->text(), "Transcription");
    d.genius_button->click();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "genius words");
}

// ---- looks ----

// The theme's dialog background, the primary button's accent and nothing cut off.
void expect_themed(QDialog &d, QPushButton *primary, const QString &png) {
    d.adjustSize();
    d.show();
    QApplication::processEvents();
    const QImage shot = grab_window(&d, png);
    EXPECT_TRUE(clipped_controls(&d).isEmpty()) << clipped_controls(&d).join(", ").toStdString();
    const QRect corner(2, 2, 6, 6);
    // The corner is 6 by 6 pixels, so 36 means that every pixel in it is near the background
    // colour.
    EXPECT_EQ(count_near(shot, corner, QColor(QString::fromLatin1(Colors::BG_DARK)), 20), 36) << png.toStdString();
    // A null `primary` skips this check, as for the result dialog. A third of the button's area is
    // enough, which leaves room for its text and edges.
    if (primary) {
        const QRect box(primary->mapTo(&d, QPoint(0, 0)), primary->size());
        EXPECT_GE(count_near(shot, box, QColor(QString::fromLatin1(Colors::ACCENT_PRIMARY)), 40),
                  box.width() * box.height() / 3)
            << png.toStdString();
    }
}

TEST_F(LyricSyncFlowTest, TheWindowsLookThemedAndShowEverything) {
    // A plan paid by credits, with a cost of 42 and a balance of 120, as the label repeats them.
    JobPlan plan{QString::fromLatin1(GATE_RUN), {}, 42, 120};
    LyricSyncConfirmDialog confirm(QStringLiteral("Bohemian Song"), QStringLiteral("The Band"), plan, true);
    EXPECT_EQ(confirm.cost_label->text(),
              "About 42 credits - you have 120. Takes a few minutes and runs in the background - you can keep working.");
    // A cost of 1 takes the singular, and an unknown balance leaves out the "you have" part.
    EXPECT_EQ(LyricSyncConfirmDialog::cost_text({QString::fromLatin1(GATE_RUN), {}, 1, std::nullopt}),
              "About 1 credit. Takes a few minutes and runs in the background - you can keep working.");
    EXPECT_EQ(LyricSyncConfirmDialog::heading_text("Song", ""), "Auto-sync \"Song\"");
    EXPECT_GE(confirm.minimumWidth(), 440);
    expect_themed(confirm, confirm.sync_button, "lyric_sync_confirm.png");
    // The heading in the large font at weight 600, as drawn.
    EXPECT_EQ(confirm.heading->font().weight(), QFont::DemiBold);
    EXPECT_EQ(confirm.heading->font().pixelSize(), Fonts::SIZE_LARGE);

    TranscriptionResult words;
    words.words = {{"a", 0, 100}};
    // This local dialog hides the fixture's `result`, which plays no part here because no sync is
    // run.
    LyricSyncResultDialog result(QStringLiteral("Successfully synced 24 lyric lines.\nAdded 5 section markers."), words,
                                 std::nullopt, std::nullopt, timers);
    expect_themed(result, nullptr, "lyric_sync_result.png");

    TrackModel a(QStringLiteral("/x/Vocals (Anna).wav"), QStringLiteral("Vocals (Anna).wav"), TrackRole::VOCALS, 0);
    TrackModel b(QStringLiteral("/x/Vocals (Ben).wav"), QStringLiteral("Vocals (Ben).wav"), TrackRole::VOCALS, 0);
    a.id = "a";
    b.id = "b";
    VocalTrackPickerDialog picker({a, b}, {a});
    expect_themed(picker, picker.ok_button, "lyric_sync_vocal_picker.png");
}

TEST_F(LyricSyncFlowTest, TheStudioOpenedFromTheWorkbenchShowsTheSyncedSong) {
    load_default();
    SyncedLyrics l;
    for (int i = 0; i < 8; ++i)
        l.lines.push_back(LyricLine{QStringLiteral("Line number %1 of the song").arg(i + 1), 2000.0 + 2500.0 * i,
                                    i == 0 ? std::optional<QString>(QStringLiteral("Verse 1")) : std::nullopt,
                                    i % 3 == 0 ? 0.4 : 0.95});
    wb->current_song->synced_lyrics = l;
    wb->action_bar->btn_lyrics_studio->click();
    LyricsStudio *studio = sync->_lyrics_studio;
    ASSERT_NE(studio, nullptr);
    // Lets the window lay itself out and paint before the picture is taken.
    QApplication::processEvents();
    const QImage shot = grab_window(studio, "lyrics_studio_from_workbench.png");
    EXPECT_TRUE(clipped_controls(studio).isEmpty()) << clipped_controls(studio).join(", ").toStdString();
    EXPECT_EQ(studio->findChild<QLabel *>(QStringLiteral("song_label"))->text(), "Song - Band");
    // The sync map shows the playhead line in the theme's colour and a chip
    // per line, all inside its own box.
    QWidget *map = studio->map();
    const QRect map_box(map->mapTo(studio, QPoint(0, 0)), map->size());
    // The playhead is a thin upright line, so the count is measured against the map's height: at
    // least half as many matching pixels as the map is high.
    EXPECT_GE(count_near(shot, map_box, QColor(QString::fromLatin1(Colors::PLAYHEAD)), 30), map_box.height() / 2);
    EXPECT_EQ(studio->map()->_chip_rects().size(), 8u);
    for (const auto &r : studio->map()->_chip_rects()) {
        EXPECT_GE(r.x0, 0);
        EXPECT_LE(r.x0, map->width());
    }
}

} // namespace
} // namespace qv
