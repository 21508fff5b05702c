/*
 * Exercises exporting a song from a workbench widget that runs on a fake playback engine. SetUp
 * builds the widget, points the settings at a temporary project root, swaps in a fake render and
 * binds a one-track song; a test then adjusts markers or hooks, starts an export and pumps the
 * event loop until the background work drains. The fake render records what it was handed in
 * RenderLog, which can also hold it at a gate or make it fail. Later tests cover Export As with a
 * fake target, the picker's look, and the editors that mark a song unsaved.
 */
#include "core/app/shortcuts.h"
#include "core/guidevoice/guide_voice.h"
#include "core/plugins/export_target.h"
#include "core/store/state_manager.h"
#include "fakes/fake_playback_engine.h"
#include "fakes/memory_secret_store.h"
#include "gui/dialogs/export_format_dialog.h"
#include "gui/dialogs/midi_commands_dialog.h"
#include "gui/dialogs/st4_details_dialog.h"
#include "gui/dialogs/stereo_mix_dialog.h"
#include "gui/gui_test_kit.h"
#include "gui/timeline/canvas_fixture.h"
#include "gui/timeline/timeline_canvas.h"
#include "gui/widgets/file_dialogs.h"
#include "gui/widgets/loading_overlay.h"
#include "gui/widgets/song_details_section.h"
#include "gui/workbench/action_bar.h"
#include "gui/workbench/marker_toolbar.h"
#include "gui/workbench/workbench_export.h"
#include "gui/workbench/workbench_guides.h"
#include "gui/workbench/workbench_overlays.h"
#include "gui/workbench/workbench_widget.h"
#include "gui/workers/tts_worker.h"
#include "support/wav_synth.h"

#include <QApplication>
#include <QCheckBox>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSettings>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>

namespace qv {
namespace {

namespace gv = guide_voice;

// What the fake render saw of one song, and a gate the test opens.
struct RenderLog {
    // Taken by the fake render around its use of the log. Tests read seen without it, which holds
    // up because they do so after wait_for_exports has drained the renders.
    std::mutex mutex;
    std::condition_variable cv;
    // Looked up with operator[], so a title nobody released is inserted as false and its render
    // keeps waiting. Renders are told apart by title alone, so overlapping exports need different
    // titles.
    std::map<QString, bool> open;  // title -> may finish
    bool gated = false;
    struct Seen {
        QString title;
        std::vector<GuideMarker> markers;
        qint64 pre_roll = 0;
    };
    std::vector<Seen> seen;
    // Consulted after the gate, so a render that is due to fail can still be held first and fail
    // at a chosen moment.
    std::map<QString, QString> errors;  // title -> error text
    // Wakes every waiter, because several renders may sleep on the one condition variable with
    // different titles; waking a single one could pick a render whose title is still closed.
    void release(const QString &title) {
        std::lock_guard l(mutex);
        open[title] = true;
        cv.notify_all();
    }
};

// A song bound on the fake engine under a project root, and the fake render.
class SongExportTest : public test::GuiTest {
protected:
    void SetUp() override {
        GuiTest::SetUp();
        detail::reset_shortcut_manager();
        WorkbenchDeps deps;
        deps.engines = test::fake_engine_candidates();
        deps.timers = timers;
        deps.clock = clock;
        Result<WorkbenchWidget *> made = WorkbenchWidget::create(nullptr, deps);
        // A fatal failure here skips the test body but still runs TearDown, which is why TearDown
        // and wait_for_exports check wb for null.
        ASSERT_TRUE(made);
        wb.reset(*made);
        // The project root must be set before a test exports: Export As refuses to start without
        // it, and the cue store below is a folder inside it.
        QSettings().setValue("project_root", path("root"));
        QSettings().setValue(gv::GUIDE_VOICE_MODE_SETTING, gv::MODE_ELEVENLABS);
        tts_store = path("root/_GlobalCache");
        QDir().mkpath(tts_store);
        // Replaces the factory that supplies the render. The lambdas capture the fixture, so a
        // render must not outlive it; TearDown waits for them for that reason.
        wb->exports->make_render = [this](const QString &) -> WorkbenchExport::SongRender {
            return [this](SongModel &song, qint64 pre_roll, const RenderProgress &progress) -> Status {
                {
                    // The scope ends this lock before progress is called and before the same mutex
                    // is locked again below. std::mutex is not recursive, so still holding it
                    // there would deadlock.
                    std::lock_guard l(log.mutex);
                    log.seen.push_back({song.title, song.guide_markers, pre_roll});
                }
                // Reported ahead of the gate, so a test can see a task's current step while its
                // render is held.
                if (progress) progress(1, 2, "Guide Track " + song.title, "Generating guide audio...");
                std::unique_lock l(log.mutex);
                // Waiting gives the mutex up, so a second render can log itself and reach its own
                // gate meanwhile. With gated false the predicate is true at once and the render
                // runs straight through.
                log.cv.wait(l, [&] { return !log.gated || log.open[song.title]; });
                if (auto it = log.errors.find(song.title); it != log.errors.end()) return fail(it->second);
                return {};
            };
        };
        bind_song("Song");
        wb->resize(1280, 800);
    }
    void TearDown() override {
        {
            // The gate opens before the wait below; a render still held there would keep
            // wait_for_exports pumping until its 60-second deadline. The lock is confined to this
            // block so that woken renders can take the mutex again.
            std::lock_guard l(log.mutex);
            log.gated = false;
            log.cv.notify_all();
        }
        wait_for_exports();
        if (wb) {
            wb->shutdown();
            EXPECT_TRUE(wb->wait_for_background(20000));
        }
        // Destroyed by hand because log is declared after wb: left to member destruction, the log
        // would go first while the widget still exists.
        wb.reset();
        // The target source and file chooser are set outside the widget and would carry over into
        // the next test. One test's chooser captures a local list by reference, so it must not be
        // called after that test ends.
        ExportFormatDialog::set_target_source(nullptr);
        set_file_chooser(nullptr);
        detail::reset_shortcut_manager();
        GuiTest::TearDown();
    }

    // Binds a song of one track with its own song folder, as a load leaves it.
    void bind_song(const QString &title) {
        // Drops the previous song first, which lets a test call this again in mid-export to switch
        // songs.
        wb->_clear();
        SongModel song(title);
        // Built from the title, so "Song" gets root/_StagingDB/Song__1 and "Other" gets Other__1.
        // The cue and recovery tests rely on these paths, and different titles never share a
        // folder.
        song.staging_dir = path("root/_StagingDB/" + title + "__1");
        QDir().mkpath(*song.staging_dir);
        TrackModel t("Drums.wav", "Drums.wav", TrackRole::DRUMS, 0);
        t.id = "Drums";
        t.duration_ms = 20000;
        song.tracks.push_back(t);
        wb->canvas->add_track(t.id, t.filename, test::frames_of_silence(44100 * 2));
        wb->current_song = song;
        // Runs after current_song is assigned, since writing the member directly does not refresh
        // the overlay that shows when no song is open.
        wb->_update_empty_overlay_visibility();
    }
    // Builds a marker in the JSON form the workbench keeps. Leaving out the file gives an empty
    // path, which the export counts as a cue without audio.
    ojson guide(const QString &text, qint64 ms, const QString &file = {}) {
        return {{"text", text.toStdString()}, {"time_ms", ms}, {"duration", 1000}, {"alignment", "start"},
                {"type", "guide"}, {"file", file.toStdString()}};
    }
    void set_markers(std::vector<ojson> list) {
        // The canvas is given wb->markers rather than list, which has been moved from by then.
        // Both must hold the same markers.
        wb->markers = std::move(list);
        wb->canvas->set_markers(wb->markers);
    }
    // Pumps events rather than sleeping, so that results queued for the widget are delivered. The
    // three conditions cover cue workers, cue chains and renders, because a finished chain starts
    // a render and watching one of them would return too early. Hitting the deadline raises no
    // failure here; the caller's own checks then fail.
    void wait_for_exports() {
        QDeadlineTimer deadline(60000);
        while (wb && (!wb->exports->_background_exports.isEmpty() || !wb->guides->_tts_workers.isEmpty() ||
                      wb->exports->pending_cue_chains() > 0) &&
               !deadline.hasExpired())
            QApplication::processEvents(QEventLoop::AllEvents, 20);
        // One more pass delivers events that were posted as the last job left the lists.
        QApplication::processEvents();
    }
    // Hands out shared pointers, so a test can keep a task and read its final status after the
    // export has left the workbench.
    std::vector<std::shared_ptr<Task>> tasks_of(TaskType type) const {
        std::vector<std::shared_ptr<Task>> out;
        for (const auto &t : get_task_manager().get_all_tasks())
            if (t->type == type) out.push_back(t);
        return out;
    }
    // Makes a tone of the given length and returns it as the bytes of a WAV file. The bytes are
    // read before returning because the temporary folder is deleted with dir. Being static lets
    // the capture-free speech lambda call it.
    static QByteArray spoken(int ms) {
        QTemporaryDir dir;
        const QString f = dir.filePath("s.wav");
        test::write_wav(f, test::make_tone(300, ms, 44100));
        QFile in(f);
        in.open(QIODevice::ReadOnly);
        return in.readAll();
    }
    // Every TTS job writes a short spoken cue; the texts asked for are kept.
    void speak_everything() {
        // SetUp already selects the ElevenLabs mode; the stored key is what makes a voice
        // available. Tests that skip this helper take the path that asks about missing cues.
        store->put("elevenlabs_key", "own-key");
        wb->guides->prepare_tts = [this](TTSWorker &w) {
            // Noted when a worker is prepared, so the list shows the order in which cues were
            // started, before their speech has run.
            spoken_texts << w.job().text;
            w.set_speech([](const TTSJob &, const QString &to) -> Status {
                QFile f(to);
                if (!f.open(QIODevice::WriteOnly)) return fail("cannot write");
                f.write(spoken(400));
                return {};
            });
        };
    }

    test::ScopedMemorySecretStore store;
    std::unique_ptr<WorkbenchWidget> wb;
    RenderLog log;
    QString tts_store;
    QStringList spoken_texts;
};

TEST(MissingCueList, DistinctTextsSortedFirstEightThenEllipsis) {
    const auto rec = [](const char *text) { return ojson{{"text", text}, {"type", "guide"}}; };
    struct Case {
        std::vector<ojson> markers;
        QString expected;
    };
    // The cases cover a duplicate that collapses, an empty text shown as "?", and the cut after
    // eight names. The ten letters arrive in reverse, which proves sorting comes before the cut:
    // cutting first would keep J to C instead of A to H. Exactly eight names get no ellipsis.
    const std::vector<Case> cases = {
        {{rec("Verse"), rec("Chorus"), rec("Solo"), rec("Chorus")}, "Chorus, Solo, Verse"},
        {{rec(""), rec("Bridge")}, "?, Bridge"},
        {{rec("J"), rec("I"), rec("H"), rec("G"), rec("F"), rec("E"), rec("D"), rec("C"), rec("B"), rec("A")},
         "A, B, C, D, E, F, G, H…"},
        {{rec("1"), rec("2"), rec("3"), rec("4"), rec("5"), rec("6"), rec("7"), rec("8")}, "1, 2, 3, 4, 5, 6, 7, 8"},
    };
    for (const Case &c : cases) EXPECT_EQ(missing_cue_list(c.markers), c.expected);
}

TEST(ExportSafeName, KeepsLettersDigitsBlanksHyphensUnderscores) {
    // Outer blanks are trimmed, and other characters are dropped rather than replaced:
    // "Live/2024?" closes up to "Live2024".
    EXPECT_EQ(export_safe_name("  My Song: Live/2024?  "), "My Song Live2024");
    EXPECT_EQ(export_safe_name("a_b-c"), "a_b-c");
    // Nothing survives the filter here, so the fallback name is used instead of an empty one.
    EXPECT_EQ(export_safe_name("?!/"), "Song");
}

TEST_F(SongExportTest, MissingCuesWithoutAVoiceAskFirstNoKeepsEverythingYesExportsThemSilent) {
    set_markers({guide("Verse", 1000), guide("Chorus", 5000), guide("Solo", 9000)});
    // Set before the call because the message box is answered from this value while process_song
    // is still running; the box itself is recorded in boxes.
    answer = QMessageBox::No;
    wb->exports->process_song();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].title, "Guide Cues Missing Audio");
    EXPECT_EQ(boxes[0].icon, QMessageBox::Warning);
    // The names are listed alphabetically, not by position: Verse comes first in the song at 1000
    // ms but last in the text.
    EXPECT_EQ(boxes[0].text,
              "These guide markers have no audio yet: Chorus, Solo, Verse\n\nRecord them in your own voice "
              "(Settings → Guide Voice → Record Guide Cues), or sign in / add an ElevenLabs key to generate them."
              "\n\nExport anyway? These cues will be SILENT on stage.");
    EXPECT_TRUE(wb->current_song);
    EXPECT_EQ(wb->markers.size(), 3u);
    EXPECT_TRUE(tasks_of(TaskType::SongExport).empty());
    // No working state on disk shows that the question is asked before the project is committed,
    // so answering No leaves the staging folder as it was.
    EXPECT_FALSE(QFileInfo::exists(StateManager::working_path(*wb->current_song->staging_dir)));

    answer = QMessageBox::Yes;
    // Copied now because a successful start empties current_song, and the folder is still needed
    // for the checks afterwards.
    const QString dir = *wb->current_song->staging_dir;
    wb->exports->process_song();
    // Emptied at once: the render runs on without the workbench.
    EXPECT_FALSE(wb->current_song);
    EXPECT_TRUE(wb->_empty_overlay->isVisibleTo(wb.get()));
    EXPECT_TRUE(wb->_loading_overlay->isHidden());
    EXPECT_TRUE(wb->markers.empty());
    // Checked before events are pumped, so the commit has to be finished by the time process_song
    // returns.
    EXPECT_TRUE(QFileInfo::exists(StateManager::working_path(dir)));
    wait_for_exports();
    ASSERT_EQ(log.seen.size(), 1u);
    ASSERT_EQ(log.seen[0].markers.size(), 3u);
    for (const GuideMarker &m : log.seen[0].markers) EXPECT_TRUE(m.file.isEmpty()) << m.text.toStdString();
    const auto tasks = tasks_of(TaskType::SongExport);
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks[0]->title, "Exporting song");
    EXPECT_EQ(tasks[0]->subtitle, "Song");
    EXPECT_FALSE(tasks[0]->cancellable);
    EXPECT_EQ(tasks[0]->status, TaskStatus::Completed);
}

TEST_F(SongExportTest, WithAVoiceMissingCuesAreGeneratedIntoTheirStoresBeforeTheRender) {
    speak_everything();
    // Covers three ways to be missing audio: a common section name, a text particular to this
    // song, and a marker whose path points at a file that does not exist. The last one shows that
    // a non-empty path is not enough.
    set_markers({guide("Pre-Chorus", 2000), guide("Big Finish", 64000), guide("Verse", 500, path("gone.mp3"))});
    QSignalSpy completed(wb.get(), &WorkbenchWidget::export_completed);
    wb->exports->process_song();
    EXPECT_TRUE(boxes.empty());
    // Behind the overlay, one cue after the other; the song stays until the render starts.
    EXPECT_FALSE(wb->_loading_overlay->isHidden());
    EXPECT_EQ(wb->_loading_overlay->title(), "Regenerating Guide Audio...");
    // Three cues are missing but one worker exists, since the next cue starts after the previous
    // one ends.
    EXPECT_EQ(wb->guides->_tts_workers.size(), 1);
    wait_for_exports();
    // Cues follow the marker list, not their times: Verse at 500 ms is last in the list and is
    // spoken last.
    EXPECT_EQ(spoken_texts, (QStringList{"Pre-Chorus", "Big Finish", "Verse"}));
    const QString pre = tts_store + "/guide_Pre-Chorus.mp3";
    // The cue particular to this song goes into its staging folder, with the blank dropped and the
    // time appended, so the same text at 64000 ms and at another time gets two files. Pre-Chorus
    // goes to the shared store under its text alone.
    const QString big = path("root/_StagingDB/Song__1/raw_guides/guide_BigFinish_64000.mp3");
    EXPECT_TRUE(QFileInfo::exists(pre));
    EXPECT_TRUE(QFileInfo::exists(big));
    ASSERT_EQ(log.seen.size(), 1u);
    ASSERT_EQ(log.seen[0].markers.size(), 3u);
    EXPECT_EQ(log.seen[0].markers[0].file, pre);
    EXPECT_EQ(log.seen[0].markers[1].file, big);
    EXPECT_GT(log.seen[0].markers[1].duration, 300);
    EXPECT_FALSE(wb->current_song);
    // Generating three cues adds no signals of its own; one exported song gives one completion.
    EXPECT_EQ(completed.count(), 1);
}

// Another song opened while the cues are made: the render is still of the
// song that was asked for, with its new cues, and the open song stays.
TEST_F(SongExportTest, ASongOpenedDuringTheCueGenerationIsNotTheOneRendered) {
    speak_everything();
    set_markers({guide("Big Finish", 64000)});
    wb->exports->process_song();
    // Confirms that process_song returned with the cues still being made, which is the window in
    // which the next line switches songs.
    ASSERT_EQ(wb->exports->pending_cue_chains(), 1);
    bind_song("Other");
    set_markers({guide("Intro", 0, path("intro.mp3"))});
    wait_for_exports();
    ASSERT_EQ(log.seen.size(), 1u);
    EXPECT_EQ(log.seen[0].title, "Song");
    ASSERT_EQ(log.seen[0].markers.size(), 1u);
    EXPECT_EQ(log.seen[0].markers[0].text, "Big Finish");
    // The path lies under Song__1, so the cue was filed with the song that asked for it although
    // Other was open when it finished.
    EXPECT_EQ(log.seen[0].markers[0].file, path("root/_StagingDB/Song__1/raw_guides/guide_BigFinish_64000.mp3"));
    // The committed state of the exported song holds the generated cue.
    const auto loaded = StateManager::load_project_state(path("root/_StagingDB/Song__1"));
    ASSERT_TRUE(loaded);
    ASSERT_EQ(loaded->song.guide_markers.size(), 1u);
    EXPECT_EQ(loaded->song.guide_markers[0].file, log.seen[0].markers[0].file);
    ASSERT_TRUE(wb->current_song);
    EXPECT_EQ(wb->current_song->title, "Other");
    EXPECT_EQ(json_str(wb->markers[0], "text"), "Intro");
}

TEST_F(SongExportTest, AFailedCommittedSaveStopsTheExportBeforeAnythingRenders) {
    // Makes the committed save fail with a known text, which must turn up unchanged at the end of
    // the error box.
    wb->exports->commit_writer = [](const SongModel &, const QString &, qint64, const std::optional<QString> &,
                                    qint64) -> Status { return fail("No space left on device"); };
    wb->save_project_only();
    wb->exports->process_song();
    // The plain save before the export adds no box of its own, so the single box belongs to the
    // export.
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].title, "Export Failed");
    EXPECT_EQ(boxes[0].text, "The project could not be saved, so the song was not exported: No space left on device");
    EXPECT_TRUE(tasks_of(TaskType::SongExport).empty());
    EXPECT_TRUE(log.seen.empty());
    // The song may be emptied once its state is committed. As that failed, it must stay open and
    // still count as unsaved, or the edits would be lost.
    ASSERT_TRUE(wb->current_song);
    EXPECT_TRUE(wb->_dirty);
    EXPECT_TRUE(wb->_loading_overlay->isHidden());
    // The unsaved edits still reach the recovery file.
    ASSERT_TRUE(wb->wait_for_writes(20000));
    EXPECT_TRUE(QFileInfo::exists(StateManager::autosave_path(*wb->current_song->staging_dir)));
}

TEST_F(SongExportTest, TwoOverlappingExportsEachReportToTheirOwnTask) {
    // Set along with the error text before the first export, while no render is running that could
    // read them; this is why no lock is taken.
    log.gated = true;
    QSignalSpy completed(wb.get(), &WorkbenchWidget::export_completed);
    log.errors["Second"] = "Disk full";
    wb->exports->process_song();
    bind_song("Second");
    wb->exports->process_song();
    auto tasks = tasks_of(TaskType::SongExport);
    ASSERT_EQ(tasks.size(), 2u);
    EXPECT_EQ(wb->exports->_background_exports.size(), 2);
    QDeadlineTimer deadline(20000);
    // Neither title has been released, so when both tasks show a step, both renders are under way
    // at the same time.
    while ((tasks[0]->current_step.isEmpty() || tasks[1]->current_step.isEmpty()) && !deadline.hasExpired())
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    std::map<QString, std::shared_ptr<Task>> by_song;
    // Keyed by subtitle, which holds the song title, so the checks do not depend on the order in
    // which the manager lists tasks.
    for (const auto &t : tasks) by_song[t->subtitle] = t;
    ASSERT_EQ(by_song.size(), 2u);
    EXPECT_EQ(by_song["Song"]->current_step, "Guide Track Song");
    EXPECT_EQ(by_song["Second"]->current_step, "Guide Track Second");
    // The later export is let go first, so the reports arrive out of starting order. A mix-up
    // between tasks would show as the wrong status on Song, which is still held.
    log.release("Second");
    deadline.setRemainingTime(20000);
    while (by_song["Second"]->status != TaskStatus::Failed && !deadline.hasExpired())
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    EXPECT_EQ(by_song["Second"]->status, TaskStatus::Failed);
    EXPECT_EQ(by_song["Second"]->error_message.value_or(""), "Disk full");
    EXPECT_EQ(by_song["Song"]->status, TaskStatus::Running);
    log.release("Song");
    wait_for_exports();
    EXPECT_EQ(by_song["Song"]->status, TaskStatus::Completed);
    // Two exports ran but one signal is expected: the failed one must not announce a completion.
    EXPECT_EQ(completed.count(), 1);
    EXPECT_TRUE(wb->exports->_background_exports.isEmpty());
}

// The render pipeline itself: three imported stems and one cue.
TEST_F(SongExportTest, EndToEndTheStagingFolderGetsStemsGuideMidiAndLastTheManifest) {
    // Clearing the hook from SetUp brings back the workbench's own render, so this test produces
    // real files.
    wb->exports->make_render = nullptr;
    QStringList files;
    for (const char *name : {"Drums", "Bass", "Keys"}) {
        const QString f = path(QString("src/Tune/Tune - %1.wav").arg(name));
        QDir().mkpath(QFileInfo(f).absolutePath());
        ASSERT_TRUE(test::write_wav(f, test::make_tone(220, 3000, 44100)));
        files << f;
    }
    // Attached before the import starts, so the signal cannot slip by before anyone listens.
    QSignalSpy done(wb.get(), &WorkbenchWidget::tracks_finalised);
    wb->ingest_files(files, "Tune");
    ASSERT_TRUE(done.wait(20000));
    ASSERT_TRUE(wb->current_song);
    ASSERT_EQ(wb->current_song->tracks.size(), 3u);
    const QString cue = tts_store + "/guide_Verse.mp3";
    // Placed at the shared store's path for this text and named in the marker, so the cue counts
    // as present and no question or generation comes first.
    ASSERT_TRUE(test::write_wav(cue, test::make_tone(600, 400, 44100)));
    set_markers({guide("Verse", 1000, cue)});
    const QString dir = *wb->current_song->staging_dir;
    wb->exports->process_song();
    EXPECT_FALSE(wb->current_song);
    const auto tasks = tasks_of(TaskType::SongExport);
    ASSERT_EQ(tasks.size(), 1u);
    // Longer than the other waits because real stems are rendered here.
    QDeadlineTimer deadline(120000);
    while (tasks[0]->is_active() && !deadline.hasExpired()) QApplication::processEvents(QEventLoop::AllEvents, 20);
    wait_for_exports();
    ASSERT_EQ(tasks[0]->status, TaskStatus::Completed) << tasks[0]->error_message.value_or("").toStdString();
    const QFileInfo manifest(QDir(dir).filePath("song_manifest.json"));
    ASSERT_TRUE(manifest.exists());
    EXPECT_TRUE(QFileInfo::exists(QDir(dir).filePath("guide_track.mp3")));
    EXPECT_TRUE(QFileInfo::exists(QDir(dir).filePath("midi_track.mid")));
    int stems = 0;
    for (const QFileInfo &f : QDir(dir).entryInfoList({"*.mp3"}, QDir::Files)) {
        if (f.fileName() != "guide_track.mp3") ++stems;
        // The guide track is left out of the stem count but still has its time checked. Equal
        // times are accepted because file timestamps can be too coarse to separate two writes. The
        // MIDI file is outside the *.mp3 filter, so its time is not compared.
        EXPECT_LE(f.lastModified(), manifest.lastModified()) << f.fileName().toStdString();
    }
    EXPECT_EQ(stems, 3);
}

// --------------------------------------------------------------- Export As --

class FakeFolderTarget : public ExportTarget {
public:
    // An empty error means the export succeeds; any other text is returned as the reason for
    // failing.
    explicit FakeFolderTarget(std::string error = {}) : error_(std::move(error)) {}
    std::string id() const override { return "fake"; }
    std::string display_name() const override { return "Fake Stems"; }
    ExportOutcome export_(const ExportSpec &spec, const std::string &out_path) const override {
        // Returns before touching the disk, so a failing target leaves no folder behind.
        if (!error_.empty()) return {{}, error_};
        QDir().mkpath(QString::fromStdString(out_path));
        QFile f(QDir(QString::fromStdString(out_path)).filePath("stems.txt"));
        f.open(QIODevice::WriteOnly);
        // The cast picks one overload of number(); the size type of a vector can match several
        // equally well on some platforms.
        f.write(QByteArray::number(qint64(spec.stems.size())));
        return {out_path, {}};
    }

private:
    std::string error_;
};

TEST_F(SongExportTest, ExportAsWritesIntoAFolderNamedByTheSafeTitleOrSaysWhyNot) {
    QDir().mkpath(path("stems"));
    ASSERT_TRUE(test::write_wav(path("stems/Drums.wav"), test::make_tone(220, 1500, 44100)));
    // The colon and exclamation mark have to vanish from the folder name, giving "My Song Live" in
    // the expected toast and path.
    wb->current_song->title = "My Song: Live!";
    wb->current_song->tracks[0].filepath = path("stems/Drums.wav");
    struct Case {
        std::string error;
        QString toast;
    };
    for (const Case &c : {Case{{}, "Export complete | Fake Stems written to:\n" + path("home/My Song Live")},
                          Case{"the target broke", "Export failed | the target broke"}}) {
        // The case is captured by value because the source stays installed after this pass of the
        // loop ends.
        ExportFormatDialog::set_target_source(
            [c] { return std::vector<std::shared_ptr<ExportTarget>>{std::make_shared<FakeFolderTarget>(c.error)}; });
        QStringList titles;
        set_file_chooser([&](const QString &title, const QString &start, const QString &) {
            titles << title;
            EXPECT_EQ(start, QDir::homePath());
            QDir().mkpath(path("home"));
            return path("home");
        });
        // Queued before the export is started because the picker blocks inside export_as_format
        // until the handler accepts it. The cast is unchecked, so the next dialog to open must be
        // this picker.
        dialog_handlers.push_back([](QDialog &d) {
            auto &dialog = static_cast<ExportFormatDialog &>(d);
            dialog.target_button(0)->click();
            dialog.accept();
        });
        // Kept for comparison afterwards: Export As must neither mark the song unsaved nor clear a
        // mark it already had.
        const bool dirty = wb->_dirty;
        wb->exports->export_as_format();
        EXPECT_EQ(titles, QStringList{"Choose a folder for Fake Stems"});
        EXPECT_FALSE(wb->_loading_overlay->isHidden());
        // Two forms are accepted because a progress report may already have replaced the opening
        // title.
        EXPECT_TRUE(wb->_loading_overlay->title().startsWith("Exporting to Fake Stems") ||
                    wb->_loading_overlay->title().contains(": "));
        wait_for_exports();
        EXPECT_TRUE(wb->_loading_overlay->isHidden());
        EXPECT_EQ(toasts().last(), c.toast);
        EXPECT_EQ(wb->_dirty, dirty);
        EXPECT_TRUE(tasks_of(TaskType::SongExport).empty());
        // The failing case has no opposite check, since stems.txt from the first pass is still in
        // the same folder.
        if (c.error.empty()) {
            EXPECT_TRUE(QFileInfo::exists(path("home/My Song Live/stems.txt")));
        }
    }
    ASSERT_TRUE(wb->current_song);  // Export As keeps the song open
}

TEST_F(SongExportTest, ExportAsWithoutSongOrProjectRootOnlyWarns) {
    // The song stays bound but has no tracks, so an empty song is refused with the same warning as
    // no song.
    wb->current_song->tracks.clear();
    wb->exports->export_as_format();
    EXPECT_EQ(toasts().last(), "Nothing to export | Load a song first.");
    // Tracks are needed again here, otherwise the first warning would appear and the project root
    // would not be reached.
    bind_song("Song");
    QSettings().remove("project_root");
    wb->exports->export_as_format();
    EXPECT_EQ(toasts().last(), "No project root | Set the Project Root in Settings → General first.");
}

// The picker at its default size: the theme's colours, the first target
// ticked with the accent, nothing cut off.
TEST_F(SongExportTest, ExportAsPickerLooks) {
    ExportFormatDialog::set_target_source([] {
        return std::vector<std::shared_ptr<ExportTarget>>{std::make_shared<FakeFolderTarget>(),
                                                          std::make_shared<FakeFolderTarget>("x")};
    });
    ExportFormatDialog dialog;
    dialog.show();
    dialog.target_button(0)->setChecked(true);
    // Lets the dialog lay itself out and paint the tick before the picture is taken.
    QApplication::processEvents();
    const QImage img = test::grab_window(&dialog, "export_as_picker.png");
    EXPECT_TRUE(test::clipped_controls(&dialog).isEmpty()) << test::clipped_controls(&dialog).join("; ").toStdString();
    // Background of the theme in the dialog's corner.
    EXPECT_TRUE(test::near_colour(img.pixelColor(3, img.height() - 3), QColor(Colors::BG_DARK), 12) ||
                test::near_colour(img.pixelColor(3, img.height() - 3), QColor(Colors::SURFACE), 12));
    // The ticked radio is drawn in the accent colour inside its box.
    QRadioButton *radio = dialog.target_button(0);
    // The picture is of the whole dialog, so the radio's rectangle is moved from its own
    // coordinates into the dialog's before pixels are counted.
    const QRect box(radio->mapTo(&dialog, QPoint(0, 0)), radio->size());
    EXPECT_GT(test::count_near(img, box, QColor(Colors::ACCENT_PRIMARY), 40), 3);
    EXPECT_FALSE(dialog.summary_label()->text().isEmpty());
}

// ------------------------------------------------------ settings editors --

TEST_F(SongExportTest, TheStereoTickMakesEnabledDefaultsAndUntickingMarksTheSongUnsaved) {
    // A fresh song has no mix settings at all; the first tick creates them.
    ASSERT_FALSE(wb->current_song->stereo_mix_config);
    ASSERT_FALSE(wb->_dirty);
    wb->action_bar->chk_stereo_mix->setChecked(true);
    ASSERT_TRUE(wb->current_song->stereo_mix_config);
    EXPECT_TRUE(wb->current_song->stereo_mix_config->enabled);
    ASSERT_EQ(wb->current_song->stereo_mix_config->mixes.size(), 2u);
    EXPECT_EQ(wb->current_song->stereo_mix_config->mixes[0].name, "Band Mix");
    EXPECT_EQ(wb->current_song->stereo_mix_config->mixes[1].name, "All In");
    EXPECT_TRUE(wb->action_bar->btn_stereo_mix->isEnabled());
    // Ticking fills in defaults and is not treated as an edit, unlike the untick below.
    EXPECT_FALSE(wb->_dirty);
    EXPECT_FALSE(wb->autosave_pending());
    wb->action_bar->chk_stereo_mix->setChecked(false);
    ASSERT_TRUE(wb->current_song->stereo_mix_config);
    // Unticking switches the settings off but keeps both mixes, so ticking again need not start
    // over.
    EXPECT_FALSE(wb->current_song->stereo_mix_config->enabled);
    EXPECT_EQ(wb->current_song->stereo_mix_config->mixes.size(), 2u);
    EXPECT_TRUE(wb->_dirty);
    EXPECT_TRUE(wb->autosave_pending());  // asked for, not only marked
    EXPECT_FALSE(wb->action_bar->btn_stereo_mix->isEnabled());
    // Presenting a song reflects its settings without a new edit.
    wb->current_song->stereo_mix_config->enabled = true;
    // The field was switched on behind the checkbox's back, so the sync really has to change the
    // tick. It must do so without emitting toggled, or merely showing a song would run the edit
    // handler and mark it unsaved.
    QSignalSpy toggled(wb->action_bar->chk_stereo_mix, &QCheckBox::toggled);
    wb->exports->_sync_stereo_mix_controls();
    EXPECT_TRUE(wb->action_bar->chk_stereo_mix->isChecked());
    EXPECT_EQ(toggled.count(), 0);
}

// Each editor that changes the song asks for the autosave, so a crash
// cannot lose what the song already shows as unsaved.
TEST_F(SongExportTest, EveryAcceptedEditorAsksForTheAutosave) {
    // For one editor: how to open it, what to do inside the dialog, and how to tell that the song
    // took the change.
    struct Case {
        const char *name;
        std::function<void()> open;
        std::function<void(QDialog &)> drive;
        std::function<bool()> applied;
    };
    const std::vector<Case> cases = {
        {"midi tags", [this] { emit wb->marker_bar->btn_midi_commands->clicked(); },
         [](QDialog &d) {
             auto &dialog = static_cast<MidiCommandsDialog &>(d);
             dialog.add_button()->click();
             // Key events go to the line edit, so it gets the focus before typing starts.
             dialog.commands_edit()->setFocus();
             QTest::keyClicks(dialog.commands_edit(), "PC5@1");
             dialog.ok_button()->click();
         },
         [this] { return wb->current_song->midi_commands.size() == 1; }},
        {"stereo mixes",
         [this] {
             wb->action_bar->btn_stereo_mix->setEnabled(true);
             emit wb->action_bar->btn_stereo_mix->clicked();
         },
         [](QDialog &d) { static_cast<StereoMixDialog &>(d).save_button()->click(); },
         [this] { return wb->current_song->stereo_mix_config.has_value(); }},
        {"song details", [this] { emit wb->song_details_section->open_full_editor(); },
         [](QDialog &d) {
             auto &dialog = static_cast<St4DetailsDialog &>(d);
             dialog.key_edit()->setText("Am");
             dialog.ok_button()->click();
         },
         [this] { return wb->current_song->st4_details.key == "Am"; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a newly bound song, so the unsaved mark and pending autosave of
        // the previous editor cannot make this one pass.
        bind_song("Song");
        ASSERT_FALSE(wb->autosave_pending());
        // The driver must be waiting before the editor opens, as the dialog runs inside the open
        // call. That is also why the result can be checked straight after it, with no event
        // pumping.
        dialog_handlers.push_back(c.drive);
        c.open();
        EXPECT_TRUE(c.applied());
        EXPECT_TRUE(wb->_dirty);
        EXPECT_TRUE(wb->autosave_pending());
    }
}

TEST_F(SongExportTest, NinetyPercentInTheDetailsSectionChangesTheSpeedAndAsksForTheAutosave) {
    wb->song_details_section->set_details(wb->current_song->st4_details);
    wb->song_details_section->speed_box()->setValue(90);
    // Emitted by hand to name the edited field. The box holds a percentage while the song stores a
    // factor, so 90 becomes 0.9.
    emit wb->song_details_section->details_edited(SongDetailsSection::SPEED);
    EXPECT_DOUBLE_EQ(wb->current_song->st4_details.speed, 0.9);
    EXPECT_TRUE(wb->autosave_pending());
}

TEST_F(SongExportTest, ActionBarAndToolbarButtonsReachTheExport) {
    for (const char *slot : {"process_song", "_on_stereo_mix_toggled", "_open_stereo_mix_dialog",
                             "_open_midi_commands_editor"}) {
        bool wired = false;
        // Compares slot names in the workbench's table of connected rows, so renaming a slot there
        // means changing the list above too.
        for (const WiringRow *row : wb->wiring().connected) wired = wired || QString(row->slot) == slot;
        EXPECT_TRUE(wired) << slot;
    }
    // With no markers there is no missing cue to ask about, so the finish button leads directly to
    // the export.
    set_markers({});
    emit wb->action_bar->btn_finish->clicked();
    EXPECT_FALSE(wb->current_song);
    wait_for_exports();
    EXPECT_EQ(log.seen.size(), 1u);
}

} // namespace
} // namespace qv
