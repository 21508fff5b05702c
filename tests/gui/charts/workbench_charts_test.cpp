// Charts in and out of the workbench: chart files, sharing, applying onto a
// stems folder (and what is left untouched when the user backs out), hostile
// charts, a folder that already holds a project, and the report with its
// lyric recovery.
#include "gui/charts/workbench_charts.h"

#include "core/app/shortcuts.h"
#include "core/library/song_folder_marker.h"
#include "core/store/state_manager.h"
#include "fakes/fake_playback_engine.h"
#include "gui/gui_test_kit.h"
#include "gui/widgets/file_dialogs.h"
#include "gui/workbench/action_bar.h"
#include "gui/workbench/workbench_guides.h"
#include "gui/workbench/workbench_widget.h"
#include "gui/workers/chart_worker.h"
#include "support/wav_synth.h"

#include <QAbstractButton>
#include <QDir>
#include <QDirIterator>
#include <QMessageBox>
#include <QFile>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <condition_variable>
#include <limits>
#include <mutex>

namespace qv::test {
namespace {

// Runs WorkbenchCharts against a real WorkbenchWidget and replaces only what leaves the process:
// the playback engine, sign-in, chart submission, file choosers and dialogs. Tests either save a
// project and open it with load(), or write tone stems and hand a chart to apply(); both return
// once the workbench has finished loading tracks. What the user would see or pick passes through
// shared state: chooser_answers and the box answers go in, chooser_calls, boxes, toasts and
// submitted come out. Chart work runs on workers, so settle() has to come before any check of its
// result.
class WorkbenchChartsTest : public GuiTest {
protected:
    void SetUp() override {
        GuiTest::SetUp();
        detail::reset_shortcut_manager();
        // Settings are written before the workbench is created, so its construction already sees
        // them. The tests rely on this root both for chooser start folders and for projects under
        // _StagingDB.
        QSettings().setValue(QStringLiteral("project_root"), path(QStringLiteral("root")));
        // Standard cues (the installed pack) resolve the charts' guide markers.
        QSettings().setValue(QStringLiteral("guide_voice_mode"), QStringLiteral("elevenlabs"));
        Result<WorkbenchWidget *> made = WorkbenchWidget::create(nullptr, {fake_engine_candidates(), timers, clock});
        // A fatal failure here ends SetUp and gtest skips the test body, but TearDown still runs;
        // it copes because resetting an empty wb does nothing.
        ASSERT_TRUE(made);
        wb.reset(*made);
        wb->resize(1280, 800);
        // The fixture never deletes this object. It is built around the workbench, so the pointer
        // must not be used once wb has been reset; a test that makes a new workbench must make a
        // new one of these too.
        charts = new WorkbenchCharts(wb.get());
        charts->signed_in = [] { return true; };
        // Records the chart with its verified flag and answers with an id, which sends the caller
        // down its success path. A test that needs a failure swaps in its own function.
        charts->submit = [this](const Arrangement &chart, bool verified) -> Result<ojson> {
            submitted.push_back({chart, verified});
            return ojson{{"id", "new"}};
        };
        // Logs each request as "title | start folder" and hands out the queued answers in order.
        // With the queue empty it returns an empty string, which stands for a cancelled dialog.
        set_file_chooser([this](const QString &title, const QString &start, const QString &) {
            chooser_calls << title + " | " + start;
            return chooser_answers.isEmpty() ? QString() : chooser_answers.takeFirst();
        });
    }
    void TearDown() override {
        // The chooser lambda captures this fixture, so it is removed before the fixture goes. The
        // workbench goes before the base teardown because it was built with the base's timers and
        // clock.
        set_file_chooser(nullptr);
        wb.reset();
        detail::reset_shortcut_manager();
        GuiTest::TearDown();
    }

    // A folder of tone stems; the same name always gives the same bytes.
    QString stems(const QString &dir, const QStringList &names) {
        EXPECT_TRUE(QDir().mkpath(path(dir)));
        int hz = 200;
        for (const QString &n : names) {
            const QString base = QFileInfo(n).completeBaseName().section(' ', -1);  // "01 Drums" sounds as "Drums"
            // The pitch depends only on the last word of the base name and lies between 200 and
            // 599 Hz. "Drums.wav" and "01 Drums.wav" therefore get identical bytes, which is what
            // lets a test rename stems and still expect an exact match.
            hz = 200 + int(qHash(base) % 400);
            EXPECT_TRUE(write_wav(path(dir + "/" + n), make_tone(hz, 600, 44100)));
        }
        return path(dir);
    }
    bool settle() {
        // Waiting spins the event loop, so results queued by workers are delivered meanwhile. With
        // no worker registered it returns true at once, so it only means something after the call
        // that starts the work.
        return QTest::qWaitFor([&] { return charts->_chart_workers.isEmpty(); }, 30000);
    }
    // Applies and waits for the load that follows; false when no load ran.
    bool apply(const Arrangement &chart, const ChartScope &scope, const QString &folder) {
        // The spy must exist before the chart is applied, because the load can finish while
        // settle() is still spinning the event loop.
        QSignalSpy done(wb.get(), &WorkbenchWidget::tracks_finalised);
        charts->apply_arrangement_object(chart, scope, folder);
        if (!settle()) return false;
        // Neither a load in progress nor a finished one means the chart was refused or matched
        // nothing. Returning here spares those tests the full 30 second wait.
        if (wb->loading_mode() != QLatin1String("load") && done.isEmpty()) return false;
        // QSignalSpy::wait() waits for a further emission, so it is called only if none has been
        // recorded; otherwise a load that was already done would time out.
        if (done.isEmpty() && !done.wait(30000)) return false;
        // The end of the load can start a second worker, the lyric recovery, and the report or
        // toast follows from that one.
        return settle();
    }
    static Arrangement chart_for(const QStringList &names, const QString &title = QStringLiteral("Chart Song")) {
        Arrangement a;
        a.title = title;
        a.artist = QStringLiteral("Band");
        for (const QString &n : names) {
            ArrangementTrack t;
            t.filename = n;
            // The role is the file name without its extension, "Drums" for "Drums.wav". All other
            // chart fields keep their defaults, so a test sees only the edits it adds itself.
            t.role = QFileInfo(n).completeBaseName();
            a.tracks.push_back(t);
        }
        return a;
    }
    QStringList box_titles() const {
        QStringList out;
        for (const auto &b : boxes) out << b.title;
        return out;
    }
    // A project under the project root with markers, a cut, a warp and a mix.
    QString rich_project() {
        // The folder is fixed, so a second call writes the same project again. Tests use that to
        // undo an earlier saved rename and get the original title back.
        const QString folder = path("root/_StagingDB/Rich__abc123");
        const QString src = stems("src", {"Drums.wav", "Bass.wav"});
        // The punctuation is deliberate: the export test expects it to vanish from the suggested
        // file name while the title itself keeps it.
        SongModel s(QStringLiteral("Song #1 (Live)!"));
        s.artist = QStringLiteral("The Band");
        s.tracks.emplace_back(src + "/Drums.wav", "Drums", TrackRole::DRUMS, 0);
        s.tracks.emplace_back(src + "/Bass.wav", "Bass", TrackRole::BASS, 1);
        // Mix edits sit only on Bass and warp markers only on Drums, so a check after a round trip
        // can tell whether each edit landed on the right track.
        s.tracks[1].volume_db = -6.0;
        s.tracks[1].pan = 0.25;
        s.tracks[0].warp_markers = {{100.0, 120.0}, {400.0, 410.0}};
        GuideMarker verse;
        verse.text = QStringLiteral("Verse");
        verse.time_ms = 250;
        GuideMarker chorus;
        chorus.text = QStringLiteral("Chorus");
        chorus.time_ms = 450;
        s.guide_markers = {verse, chorus};
        // The cut from 300 to 350 ms lies between the two markers at 250 and 450 ms. A marker
        // shifted by the cut would show up as a changed time.
        SongCut cut;
        cut.start_ms = 300;
        cut.end_ms = 350;
        s.song_cuts = {cut};
        // EXPECT is used in the helpers that return a value, since gtest's ASSERT macros only
        // compile in functions returning void.
        EXPECT_TRUE(QDir().mkpath(folder));
        EXPECT_TRUE(StateManager::save_project_state(s, folder, 0));
        return folder;
    }
    bool load(const QString &folder) {
        QSignalSpy done(wb.get(), &WorkbenchWidget::tracks_finalised);
        wb->load_project(folder);
        // The mode is checked right after the call: if the load did not start, for instance
        // because the user cancelled, this returns false without waiting for a signal that cannot
        // come.
        return wb->loading_mode() == QLatin1String("load") && done.wait(30000);
    }

    std::unique_ptr<WorkbenchWidget> wb;
    WorkbenchCharts *charts = nullptr;
    // Each entry is a submitted chart with the verified flag it was sent with, in order of
    // submission.
    std::vector<std::pair<Arrangement, bool>> submitted;
    QStringList chooser_calls, chooser_answers;
};

// Both actions have to stop at their message box. The empty chooser and submission records show
// that neither went on to ask for a file or send anything.
TEST_F(WorkbenchChartsTest, WithoutASongNothingIsExportedOrShared) {
    charts->export_arrangement();
    charts->share_community_chart();
    EXPECT_EQ(box_titles(), (QStringList{"No Project", "No Project"}));
    EXPECT_EQ(boxes[0].text, "Load a project before exporting an arrangement.");
    EXPECT_EQ(boxes[1].text, "Load a project before sharing a chart.");
    EXPECT_TRUE(chooser_calls.isEmpty());
    EXPECT_TRUE(submitted.empty());
}

TEST_F(WorkbenchChartsTest, AnExportedChartAppliedOntoRenamedStemsReproducesTheEdits) {
    ASSERT_TRUE(load(rich_project()));
    // Drops whatever boxes the load produced, so that the counts and indexes below refer to the
    // export alone.
    boxes.clear();
    QSettings().setValue("contributor_id", "me-123");
    // The chosen name deliberately lacks the full suffix: "mine.json" has to be written as
    // "mine.varr.json", not as "mine.json" or "mine.json.varr.json".
    chooser_answers << path("out/mine.json");
    QDir().mkpath(path("out"));
    charts->export_arrangement();
    ASSERT_TRUE(settle());
    ASSERT_EQ(chooser_calls.size(), 1);
    // The suggested name is the title without its punctuation: "Song #1 (Live)!" becomes "Song 1
    // Live", with the chart suffix added.
    EXPECT_EQ(chooser_calls[0], "Export Chart File | " + path("root") + "/Song 1 Live.varr.json");
    const QString file = path("out/mine.varr.json");
    ASSERT_TRUE(QFileInfo::exists(file));
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].title, "Arrangement Exported");
    EXPECT_EQ(boxes[0].text, "Exported 'Song #1 (Live)!' - 2 track(s), 2 guide marker(s).\n\nSaved to:\n" + file);
    const std::optional<Arrangement> written = Arrangement::load(file);
    ASSERT_TRUE(written);
    EXPECT_EQ(json_str(written->meta, "app_version"), "2.0");
    EXPECT_EQ(json_str(written->meta, "contributor"), "me-123");

    // The receiver's stems carry other names but the same bytes.
    const QString mine = stems("theirs", {"01 Drums.wav", "02 Bass.wav"});
    chooser_answers << mine;
    QSignalSpy done(wb.get(), &WorkbenchWidget::tracks_finalised);
    charts->import_arrangement_file(file);
    ASSERT_TRUE(settle());
    // The load may already have finished inside settle(), so the recorded count is looked at
    // before waiting for another signal. The settle() after it covers work started by the end of
    // the load.
    ASSERT_TRUE(done.count() > 0 || done.wait(30000));
    ASSERT_TRUE(settle());
    EXPECT_EQ(chooser_calls.last(), "Select Your Stems Folder for this Song | " + path("root"));
    EXPECT_TRUE(box_titles().contains("Apply Chart?"));
    EXPECT_TRUE(boxes.back().text.contains("Your stems are byte-identical to the contributor's - this chart applies "
                                           "exactly."));
    ASSERT_TRUE(wb->current_song);
    const SongModel &song = *wb->current_song;
    EXPECT_EQ(song.title, "Song #1 (Live)!");
    // The folder holds no project yet, so it becomes the song's own folder as well as the source
    // of its stems.
    EXPECT_EQ(song.staging_dir.value_or(QString()), mine);
    EXPECT_EQ(wb->_ingest_source_folder.value_or(QString()), mine);
    ASSERT_EQ(wb->markers.size(), 2u);
    EXPECT_EQ(json_str(wb->markers[0], "text"), "Verse");
    EXPECT_EQ(json_int(wb->markers[1], "time_ms", 0), 450);
    ASSERT_EQ(song.song_cuts.size(), 1u);
    EXPECT_EQ(song.song_cuts[0].start_ms, 300);
    EXPECT_EQ(song.song_cuts[0].end_ms, 350);
    ASSERT_EQ(song.tracks.size(), 2u);
    // Tracks are told apart by role, not by position, so the check does not depend on the order in
    // which matching returns them. The else branch is Drums, which carries the warp.
    for (const TrackModel &t : song.tracks) {
        EXPECT_TRUE(t.filepath.startsWith(mine));
        if (t.role == TrackRole::BASS) {
            EXPECT_EQ(t.volume_db, -6.0);
            EXPECT_EQ(t.pan, 0.25);
        } else {
            EXPECT_EQ(t.warp_markers, (std::vector<WarpMarker>{{100.0, 120.0}, {400.0, 410.0}}));
        }
    }
    EXPECT_EQ(toasts().last(), "Chart applied | \u201CSong #1 (Live)!\u201D - everything came through.");
}

TEST_F(WorkbenchChartsTest, BackingOutOrMatchingNothingLeavesTheSongAlone) {
    ASSERT_TRUE(load(rich_project()));
    boxes.clear();
    // The id shows whether the song was replaced. A title alone would not, since a reloaded song
    // could carry the same one.
    const QString id = wb->current_song->id;
    const Arrangement chart = chart_for({"Drums.wav", "Bass.wav"});

    // The name shares nothing with the chart's files, so both tracks stay unmatched and the
    // attempt must end at one box, without asking whether to apply.
    const QString unrelated = stems("unrelated", {"zzqx.wav"});
    EXPECT_FALSE(apply(chart, std::nullopt, unrelated));
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].title, "No Tracks Matched");
    EXPECT_TRUE(boxes[0].text.startsWith("None of the chart's tracks matched files in that folder.\n\n"));
    EXPECT_TRUE(boxes[0].text.contains("Unmatched (will be skipped):\n  \u2022 Drums.wav\n  \u2022 Bass.wav"));

    // Here both tracks match, so the question does appear and it is the user's No that stops the
    // load. apply() returns false in both attempts, for different reasons.
    answer = QMessageBox::No;
    EXPECT_FALSE(apply(chart, std::nullopt, stems("matching", {"Drums.wav", "Bass.wav"})));
    EXPECT_EQ(boxes.back().title, "Apply Chart?");
    EXPECT_TRUE(boxes.back().text.endsWith("\n\nLoad this chart into the workbench?"));

    EXPECT_EQ(wb->current_song->id, id);
    EXPECT_EQ(wb->current_song->title, "Song #1 (Live)!");
    EXPECT_EQ(wb->markers.size(), 2u);
    // A report is held back until the load it belongs to is done. No load ran, so none may be left
    // to surface with a later song.
    EXPECT_FALSE(charts->_pending_chart_report);
}

TEST_F(WorkbenchChartsTest, MarkersOnlyBringsMarkersAndTracksButNoOtherEdits) {
    Arrangement chart = chart_for({"Drums.wav", "Bass.wav"});
    // The chart gets one edit of each kind that the scope should keep out, so the checks for
    // default values below have something to catch. Passing std::nullopt as the scope, as other
    // tests do, brings everything.
    chart.tracks[1].volume_db = -9.0;
    // The brace levels are the array's list, one object, then its key and value pairs. With one
    // level fewer, the JSON library would build an array of two-element arrays instead of an array
    // holding an object.
    chart.tracks[0].warp_markers = ojson::array({{{"source_ms", 10.0}, {"dest_ms", 20.0}}});
    chart.song_cuts = ojson::array({{{"start_ms", 100}, {"end_ms", 200}}});
    chart.guide_markers = ojson::array({{{"text", "Intro"}, {"time_ms", 50}, {"type", "guide"}}});
    chart.st4_details = ojson{{"key", "E"}};
    ASSERT_TRUE(apply(chart, QSet<QString>{"markers"}, stems("m", {"Drums.wav", "Bass.wav"})));
    const SongModel &song = *wb->current_song;
    ASSERT_EQ(song.tracks.size(), 2u);
    ASSERT_EQ(wb->markers.size(), 1u);
    EXPECT_EQ(json_str(wb->markers[0], "text"), "Intro");
    EXPECT_TRUE(song.song_cuts.empty());
    for (const TrackModel &t : song.tracks) {
        EXPECT_EQ(t.volume_db, 0.0);
        EXPECT_TRUE(t.warp_markers.empty());
    }
    // Comparing with a freshly made object covers all the fields that to_dict() writes, not just
    // the key set above.
    EXPECT_EQ(song.st4_details.to_dict(), St4SongDetails().to_dict());
}

TEST_F(WorkbenchChartsTest, AHostileChartIsContained) {
    const QString mine = stems("hostile", {"Drums.wav", "Bass.wav"});
    // The file really exists, one level above the stems folder, so "../secret.wav" would find
    // something if the chart's path were followed.
    write_file("secret.wav", "not a stem");
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Each value is valid JSON but far outside its range. 9e18 still fits a signed 64-bit integer,
    // so it tests the limit on the offset itself and not just the conversion. "/etc/Drums.wav" has
    // to bind by its file name to the Drums.wav in the chosen folder.
    ojson doc = ojson::parse(R"({"song": {"title": "Evil", "bpm": 1e308, "tempo_ratio": 1e300},
      "tracks": [{"filename": "../secret.wav"}, {"filename": "/etc/Drums.wav", "volume_db": 1e300},
                 {"filename": "Bass.wav", "stretch_ratio": -5, "initial_offset_ms": 9e18}],
      "song_cuts": [{"start_ms": -1e300, "end_ms": 1e300}]})");
    // JSON text has no way to write NaN, so it is put in after parsing. Index 2 is the Bass track.
    doc["tracks"][2]["pan"] = nan;
    doc["guide_markers"] = ojson::array();
    // These 100000 markers have no text and a time no integer can hold, so both the count and the
    // single values have to be limited.
    for (int i = 0; i < 100000; ++i) doc["guide_markers"].push_back({{"type", "guide"}, {"time_ms", 1e300}});
    const Arrangement chart = Arrangement::from_dict(doc);
    // "../secret.wav" binds to nothing and is reported as unmatched.
    dialog_handlers.push_back([](QDialog &d) {
        auto &report = static_cast<ChartReportDialog &>(d);
        ASSERT_FALSE(report.gaps().empty());
        EXPECT_EQ(report.gaps()[0].kind, GAP_UNMATCHED_TRACKS);
        EXPECT_EQ(report.gaps()[0].items, QStringList{"secret.wav"});
        report.got_it_btn->click();
    });
    ASSERT_TRUE(apply(chart, std::nullopt, mine));
    const SongModel &song = *wb->current_song;
    ASSERT_EQ(song.tracks.size(), 2u);
    for (const TrackModel &t : song.tracks) {
        EXPECT_TRUE(t.filepath.startsWith(mine)) << t.filepath.toStdString();
        // NaN must have been replaced by a real number in range.
        EXPECT_TRUE(std::isfinite(t.pan) && t.pan >= -1.0 && t.pan <= 1.0);
        EXPECT_LE(t.volume_db, 12.0);
        EXPECT_GE(t.stretch_ratio, 0.25);
        // The bound is a day, 86,400,000 ms. The same limit applies to the ends of the cuts below,
        // where a cut that was dropped altogether passes too.
        EXPECT_LE(std::abs(t.initial_offset_ms), 24LL * 3600 * 1000);
    }
    EXPECT_LE(song.bpm, 320);
    EXPECT_LE(song.tempo_ratio, 4.0);
    EXPECT_LE(wb->markers.size(), ChartLimits::max_markers);
    for (const SongCut &c : song.song_cuts) EXPECT_TRUE(c.start_ms >= 0 && c.end_ms <= 24LL * 3600 * 1000);
}

TEST_F(WorkbenchChartsTest, AFolderHoldingAProjectIsNeverSavedOver) {
    const QString mine = stems("kept", {"Drums.wav", "Bass.wav"});
    // A project file in the stems folder is what makes the difference: in the export test the same
    // kind of folder, without one, becomes the song's own folder.
    SongModel other(QStringLiteral("Their own project"));
    other.tracks.emplace_back(mine + "/Drums.wav", "Drums", TrackRole::DRUMS, 0);
    ASSERT_TRUE(StateManager::save_project_state(other, mine, 0));
    // The bytes are taken before the chart is applied, so a write during the apply would be
    // noticed as well as one during the save.
    const QByteArray before = read_all(mine + "/project_state.json");

    ASSERT_TRUE(apply(chart_for({"Drums.wav", "Bass.wav"}), std::nullopt, mine));
    const QString folder = wb->current_song->staging_dir.value_or(QString());
    // The song gets a folder of its own under the project root, while the stems stay where they
    // are and are still recorded as the source.
    EXPECT_TRUE(folder.startsWith(path("root/_StagingDB/"))) << folder.toStdString();
    EXPECT_EQ(wb->_ingest_source_folder.value_or(QString()), mine);
    ASSERT_TRUE(wb->save_now().ok());
    EXPECT_EQ(read_all(mine + "/project_state.json"), before);
    // Without this check the unchanged file above could simply mean that nothing was saved at all.
    EXPECT_TRUE(QFileInfo::exists(folder + "/project_state.json"));
}

// Every way another song replaces the open one asks first about its unsaved
// changes, as closing the window does.
TEST_F(WorkbenchChartsTest, ReplacingAnUnsavedSongAsksToSaveDiscardOrCancel) {
    // The runner below reads this by reference at the moment a box opens, so the answer can change
    // between steps without installing a new runner.
    QMessageBox::StandardButton unsaved_answer = QMessageBox::Cancel;
    QStringList asked;
    // This runner records into asked and not into boxes. Only the unsaved-changes box gets the
    // varying answer; others get Yes, and a box lacking the wanted button gets its first one
    // clicked so that it cannot block.
    set_modal_runner([&](QMessageBox &box) {
        asked << box.windowTitle() + ": " + box.text();
        const auto wanted = box.windowTitle() == "Unsaved Changes" ? unsaved_answer : QMessageBox::Yes;
        for (QAbstractButton *b : box.buttons())
            if (box.standardButton(b) == wanted) return b->click();
        box.buttons().first()->click();
    });
    const QString other_project = [&] {
        const QString folder = path("root/_StagingDB/Other__def456");
        const QString src = stems("other_src", {"Keys.wav"});
        SongModel s(QStringLiteral("Other Song"));
        s.tracks.emplace_back(src + "/Keys.wav", "Keys", TrackRole::KEYS, 0);
        EXPECT_TRUE(QDir().mkpath(folder));
        EXPECT_TRUE(StateManager::save_project_state(s, folder, 0));
        return folder;
    }();
    struct Entry {
        const char *what;
        std::function<void()> replace;
        bool new_song_unsaved;  // imported stems are a song not yet in the Library
    };
    int round = 0;  // fresh stems each time: none belongs to a song yet
    const Entry entries[] = {
        {"import stems",
         [&] {
             const QString dir = stems(QStringLiteral("new_stems%1").arg(++round), {"Keys.wav", "Vox.wav"});
             wb->ingest_files({dir + "/Keys.wav", dir + "/Vox.wav"});
         },
         true},
        {"open a project", [&] { wb->load_project(other_project); }, false},
        {"apply a chart",
         [&] { charts->apply_arrangement_object(chart_for({"Drums.wav", "Bass.wav"}), std::nullopt,
                                                stems(QStringLiteral("matching%1").arg(++round),
                                                      {"Drums.wav", "Bass.wav"})); },
         false},
    };
    // Reads the project from disk, not from the workbench, so it tells what was saved. It is empty
    // if the project cannot be loaded.
    const auto committed_title = [](const QString &folder) {
        const auto loaded = StateManager::load_project_state(folder);
        return loaded ? loaded->song.title : QString();
    };
    // Three ways in times three answers gives nine rounds, each starting from a freshly written
    // project.
    for (const Entry &e : entries) {
        for (const auto choice : {QMessageBox::Cancel, QMessageBox::Discard, QMessageBox::Save}) {
            SCOPED_TRACE(std::string(e.what) + " / " + std::to_string(int(choice)));
            const QString edited = rich_project();
            unsaved_answer = QMessageBox::Discard;  // a song kept by the last Cancel goes
            ASSERT_TRUE(load(edited));
            // The title is set directly on the model, so the dirty flag has to be raised by hand
            // for the song to count as changed.
            wb->current_song->title = QStringLiteral("Renamed");
            wb->_set_dirty(true);
            const QString id = wb->current_song->id;
            asked.clear();
            unsaved_answer = choice;
            QSignalSpy loaded(wb.get(), &WorkbenchWidget::tracks_finalised);
            e.replace();
            ASSERT_TRUE(settle());  // a chart is matched on a worker before anything is asked
            // A chart's own "Apply Chart?" comes first; the song question once.
            const QStringList unsaved = asked.filter(QStringLiteral("Unsaved Changes: "));
            // Exactly one question about the song is allowed, and it must be the last thing asked.
            // For a chart that means after "Apply Chart?", so a user who backs out there is never
            // asked about saving.
            ASSERT_EQ(unsaved.size(), 1) << asked.join(" | ").toStdString();
            EXPECT_EQ(unsaved.front(), "Unsaved Changes: You have unsaved changes in the Workbench.\n\n"
                                       "Save before opening another song?");
            EXPECT_EQ(asked.last(), unsaved.front());
            if (choice == QMessageBox::Cancel) {
                EXPECT_EQ(wb->current_song->id, id);
                EXPECT_EQ(wb->current_song->title, "Renamed");
                EXPECT_TRUE(wb->_dirty);
            } else {
                ASSERT_TRUE(settle());
                ASSERT_TRUE(!loaded.isEmpty() || loaded.wait(30000));
                EXPECT_NE(wb->current_song->id, id);
                // Only imported stems leave the new song unsaved; an opened project and an applied
                // chart start out unchanged.
                EXPECT_EQ(wb->_dirty, e.new_song_unsaved);
            }
            // Save is the only answer that reaches the disk, giving "Renamed". Cancel and Discard
            // both leave the original title in the project file, though Cancel keeps the edit in
            // the open song.
            EXPECT_EQ(committed_title(edited), choice == QMessageBox::Save ? "Renamed" : "Song #1 (Live)!");
            // Nothing unsaved: nothing asked.
            asked.clear();
            // After Cancel the edited song is still open and dirty, and imported stems are dirty
            // from the start, so only the other rounds can show that a clean song is replaced
            // without a question.
            if (choice != QMessageBox::Cancel && !e.new_song_unsaved) {
                ASSERT_TRUE(load(edited));
                EXPECT_TRUE(asked.isEmpty()) << asked.join(" | ").toStdString();
            }
        }
    }
}

// A chart applied onto a folder that was on disk before (the user's own
// stems, a download, the download a saved song plays from) makes it the song's
// folder; a Discard of that song, whether another song replaces it or the
// window closes, keeps every file that was there, and the saved song reopens
// whole.
TEST_F(WorkbenchChartsTest, DiscardingAChartAppliedOntoAFolderOnDiskKeepsEveryFileInIt) {
    set_modal_runner([&](QMessageBox &box) {
        boxes.push_back({box.windowTitle(), box.text(), box.icon()});
        // Every unsaved-changes question is answered with Discard, the answer that could remove
        // files, and everything else with Yes.
        const auto wanted = box.windowTitle() == "Unsaved Changes" ? QMessageBox::Discard : QMessageBox::Yes;
        for (QAbstractButton *b : box.buttons())
            if (box.standardButton(b) == wanted) return b->click();
        box.buttons().first()->click();
    });
    enum class Folder { Own, Download, SavedSongsDownload };
    enum class Close { OtherSong, Window };
    struct Case {
        const char *name;
        Folder folder;
        Close close;
        bool edited;
        bool own_raw_guides = false;  // the folder already holds an empty raw_guides/ of the user's
    };
    const Case cases[] = {
        {"own stems folder, another song opened", Folder::Own, Close::OtherSong, true},
        {"own stems folder, window closed", Folder::Own, Close::Window, true},
        {"download folder, another song opened", Folder::Download, Close::OtherSong, true},
        {"download of a saved song, another song opened", Folder::SavedSongsDownload, Close::OtherSong, true},
        {"own stems folder, no edit, another song opened", Folder::Own, Close::OtherSong, false},
        {"own stems folder with its own raw_guides, another song opened", Folder::Own, Close::OtherSong, true, true},
    };
    // Maps each path relative to the folder to its bytes, hidden files and subfolders included.
    // Empty folders do not show up, which is why raw_guides is checked separately with isDir().
    const auto files_in = [](const QString &dir) {
        std::map<QString, QByteArray> out;
        QDirIterator it(dir, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString f = it.next();
            out[QDir(dir).relativeFilePath(f)] = read_all(f);
        }
        return out;
    };
    const QString other = rich_project();
    int run = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ++run;
        // Only a case that closes the window leaves wb empty. The new charts object lacks the
        // fixture's sign-in and submit replacements, which does not matter because nothing is
        // shared here.
        if (!wb) {
            Result<WorkbenchWidget *> made =
                WorkbenchWidget::create(nullptr, {fake_engine_candidates(), timers, clock});
            ASSERT_TRUE(made);
            wb.reset(*made);
            charts = new WorkbenchCharts(wb.get());
        }
        const QString dir = stems(QStringLiteral("Music%1/My Song").arg(run), {"Drums.wav", "Bass.wav"});
        QString saved;
        // The user's own folder also gets a nested recording and a text file, which the chart does
        // not mention and a Discard must still leave alone.
        if (c.folder == Folder::Own) {
            ASSERT_TRUE(QDir().mkpath(dir + "/Session"));
            ASSERT_TRUE(write_wav(dir + "/Session/take 3.wav", make_tone(330, 300, 44100)));
            write_file(QStringLiteral("Music%1/My Song/notes.txt").arg(run), "bridge twice");
        } else {
            SongInfo info;
            info.title = "My Song";
            info.artist = "Band";
            write_marker(dir, info);
            ASSERT_TRUE(QFileInfo::exists(dir + "/" + MARKER_NAME));
        }
        // The stems are first imported and saved as a song, so its project lives in one folder and
        // plays audio from another. Losing the download would then break a song that was never
        // discarded.
        if (c.folder == Folder::SavedSongsDownload) {
            QSignalSpy loaded(wb.get(), &WorkbenchWidget::tracks_finalised);
            wb->ingest_files({dir + "/Drums.wav", dir + "/Bass.wav"});
            ASSERT_TRUE(loaded.wait(30000));
            ASSERT_TRUE(wb->save_now().ok());
            saved = wb->current_song->staging_dir.value_or(QString());
            ASSERT_TRUE(QFileInfo::exists(saved + "/project_state.json"));
        }
        if (c.own_raw_guides) ASSERT_TRUE(QDir().mkpath(dir + "/raw_guides"));
        // Pending writes are finished before the snapshot, so a late one cannot look like damage
        // done by the Discard.
        ASSERT_TRUE(wb->wait_for_writes(20000));
        const std::map<QString, QByteArray> before = files_in(dir);
        const std::map<QString, QByteArray> saved_before = saved.isEmpty() ? decltype(before){} : files_in(saved);

        // A cue of the song's own: the song's cue folder is looked in.
        Arrangement chart = chart_for({"Drums.wav", "Bass.wav"});
        chart.guide_markers = ojson::array({{{"text", "Big Ending"}, {"time_ms", 50}, {"type", "guide"}}});
        dialog_handlers.push_back([](QDialog &d) { d.accept(); });  // the report of the cue it has no audio for
        ASSERT_TRUE(apply(chart, std::nullopt, dir));
        // An empty list proves that the report did open and used up its handler; a leftover would
        // be run on a later dialog.
        ASSERT_TRUE(dialog_handlers.empty());
        ASSERT_EQ(wb->current_song->staging_dir.value_or(QString()), dir);
        // The cue's audio is to be made: its folder is made in the song's.
        for (const ojson &m : wb->markers)
            if (m.value("text", "") == "Big Ending") EXPECT_FALSE(wb->guides->generation_target(m, true).isEmpty());
        ASSERT_TRUE(QFileInfo(dir + "/raw_guides").isDir());
        if (c.edited) {
            wb->current_song->title = QStringLiteral("Renamed");
            wb->save_project_only();
        }
        // The timers are simulated, so going past twice the autosave delay lets a due autosave run
        // without real waiting. Its files are then in the folder when the song is discarded.
        timers->advance_ms(WorkbenchWidget::AUTOSAVE_DELAY_MS * 2);
        ASSERT_TRUE(wb->wait_for_writes(20000));
        if (c.close == Close::OtherSong) {
            ASSERT_TRUE(load(other));
            EXPECT_EQ(wb->current_song->title, "Song #1 (Live)!");
        } else {
            // Stands for closing the window and choosing Discard: the song is dropped first, then
            // the workbench shuts down.
            wb->discard_unsaved_song();
            wb->shutdown();
        }
        ASSERT_TRUE(wb->wait_for_writes(20000));
        QCoreApplication::processEvents();
        const std::map<QString, QByteArray> after = files_in(dir);
        // Only files that existed before are compared, so extra files would pass, while a missing
        // or altered one fails by name.
        for (const auto &[file, bytes] : before) {
            const auto now = after.find(file);
            EXPECT_TRUE(now != after.end() && now->second == bytes) << "lost or changed: " << file.toStdString();
        }
        // The cue folder made for the song goes with its Discard; the user's stays.
        if (c.edited) EXPECT_EQ(QFileInfo(dir + "/raw_guides").isDir(), c.own_raw_guides);
        // The saved song must be unchanged on disk and also playable: both tracks load and none is
        // missing, which needs the download folder intact.
        if (!saved.isEmpty()) {
            EXPECT_EQ(files_in(saved), saved_before);
            ASSERT_TRUE(load(saved));
            EXPECT_EQ(wb->current_song->tracks.size(), 2u);
            EXPECT_TRUE(wb->_missing_tracks.empty());
        }
        // Destroys the closed workbench so that the next case builds a new one.
        if (c.close == Close::Window) wb.reset();
    }
}

TEST_F(WorkbenchChartsTest, SharingAnUnverifiedSongAsksThenSendsItUnverified) {
    ASSERT_TRUE(load(rich_project()));
    boxes.clear();
    // The sign-in check comes first: one box, no question about sharing and nothing submitted.
    charts->signed_in = [] { return false; };
    charts->share_community_chart();
    ASSERT_EQ(box_titles(), QStringList{"Sign In Required"});
    EXPECT_TRUE(submitted.empty());

    charts->signed_in = [] { return true; };
    answer = QMessageBox::No;
    charts->share_community_chart();
    ASSERT_TRUE(settle());
    EXPECT_TRUE(submitted.empty());
    answer = QMessageBox::Yes;
    charts->share_community_chart();
    ASSERT_TRUE(settle());
    ASSERT_EQ(submitted.size(), 1u);
    // The second member is the verified flag. The song is shared all the same, which is what the
    // end of the question tells the user.
    EXPECT_FALSE(submitted[0].second);
    EXPECT_EQ(submitted[0].first.title, "Song #1 (Live)!");
    const SeenBox &q = boxes.back();
    EXPECT_EQ(q.title, "Share Community Chart");
    EXPECT_TRUE(q.text.startsWith("Share \u201CSong #1 (Live)!\u201D by The Band as a Community Chart?\n\nIncludes: "));
    EXPECT_TRUE(q.text.contains("\nNo audio is uploaded, and lyric text stays on this machine (only your sync timings "
                                "are shared).\n\n"));
    EXPECT_TRUE(q.text.endsWith("so the chart can be shared but not marked as verified."));
    EXPECT_EQ(toasts().last(), "Chart shared | \u201CSong #1 (Live)!\u201D is now in the community database.");

    // A song whose chart has no badge is offered as "markers only"; a failure is a toast.
    charts->submit = [](const Arrangement &, bool) -> Result<ojson> { return fail("Charts service error (500)."); };
    // Removes everything rich_project() added, namely markers, cut, volume, pan and warps, so
    // nothing is left for the question to list and it falls back to "markers only".
    wb->markers.clear();
    wb->current_song->song_cuts.clear();
    for (TrackModel &t : wb->current_song->tracks) {
        t.volume_db = 0.0;
        t.pan = 0.0;
        t.warp_markers.clear();
    }
    charts->share_community_chart();
    ASSERT_TRUE(settle());
    EXPECT_TRUE(boxes.back().text.contains("Includes: markers only.\n"));
    EXPECT_EQ(toasts().last(), "Could not share chart | Charts service error (500).");
}

// Lyric recovery: what the chart carries decides whether it runs, and its
// outcome decides the report.
class ChartReportFlowTest : public WorkbenchChartsTest {
protected:
    // Carries timings and sections but no words, which is what makes a recovery necessary. Without
    // the key the recovery still runs, but is handed an empty one.
    Arrangement community_chart(bool with_key) {
        Arrangement a = chart_for({"Drums.wav", "Bass.wav"}, QStringLiteral("Sung"));
        a.lyric_timings = ojson::array({{{"timestamp_ms", 100}, {"section", "Verse"}},
                                        {{"timestamp_ms", 300}, {"section", "Verse"}}});
        if (with_key) a.lrclib_key = ojson{{"title", "Sung"}, {"artist", "Band"}};
        return a;
    }
    // The two lines sit at 100 and 300 ms, the same times as in community_chart(). The method
    // string is what decides between a clean result and a re-synced one.
    static LyricRecovery recovered(const QString &method, const QString &message = {}) {
        LyricRecovery r;
        r.synced_lyrics = ojson{{"lines", ojson::array({{{"text", "Hello"}, {"timestamp_ms", 100}},
                                                        {{"text", "World"}, {"timestamp_ms", 300}}})}};
        r.method = method;
        r.message = message;
        return r;
    }
    // The gap kinds and the buttons of the report window, when one opens.
    void expect_report(QStringList kinds, QStringList buttons) {
        // The lists are captured by value because the handler runs long after this call has
        // returned. Kinds and buttons are compared in order, so a surplus gap fails as well as a
        // missing one.
        dialog_handlers.push_back([kinds, buttons](QDialog &d) {
            auto &report = static_cast<ChartReportDialog &>(d);
            QStringList seen_kinds, seen_buttons;
            for (const ChartGap &g : report.gaps()) seen_kinds << g.kind;
            for (QPushButton *b : report.action_buttons) seen_buttons << b->text();
            EXPECT_EQ(seen_kinds, kinds);
            EXPECT_EQ(seen_buttons, buttons);
            report.got_it_btn->click();
        });
    }
};

TEST_F(ChartReportFlowTest, TheRecoveryOutcomeDecidesTheReport) {
    const QString mine = stems("sung", {"Drums.wav", "Bass.wav"});
    struct Case {
        const char *name;
        bool key;
        LyricRecovery recovery;
        QStringList kinds, buttons;
        bool lyrics;
    } cases[] = {
        {"line for line", true, recovered("contributor_sync"), {}, {}, true},
        {"other timings", true, recovered("lrclib_sync", "Re-timed."), {"lyrics_resynced"}, {"Sync Lyrics"}, true},
        {"no lookup key", false, [] {
             LyricRecovery r;
             r.message = QStringLiteral("This chart didn't carry a lyrics lookup key, so the words can't be fetched "
                                        "automatically.");
             return r;
         }(),
         {"lyrics_text"}, {"Open Lyrics\u2026"}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<ojson> keys;
        // Records the key on each call. The captured keys and c belong to this round, and apply()
        // returns only once the worker is done, so both outlive the call.
        charts->recover = [&](const ojson &key, const ojson &timings, const ojson &, int64_t) {
            keys.push_back(key);
            EXPECT_EQ(timings.size(), 2u);
            return c.recovery;
        };
        if (!c.kinds.isEmpty()) expect_report(c.kinds, c.buttons);
        const qsizetype toasts_before = toasts().size();
        ASSERT_TRUE(apply(community_chart(c.key), std::nullopt, mine));
        ASSERT_EQ(keys.size(), 1u);
        EXPECT_EQ(keys[0].empty(), !c.key);
        EXPECT_EQ(wb->current_song->synced_lyrics.has_value(), c.lyrics);
        if (c.kinds.isEmpty()) {
            // The success text can be the same from one apply to the next, so the count has to
            // grow to show that this round raised a toast of its own.
            ASSERT_GT(toasts().size(), toasts_before);
            EXPECT_EQ(toasts().last(), "Chart applied | \u201CSung\u201D - everything came through.");
        }
    }

    // A chart file that carries its lyrics starts no recovery.
    Arrangement with_words = community_chart(true);
    with_words.synced_lyrics = recovered("contributor_sync").synced_lyrics;
    charts->recover = [](const ojson &, const ojson &, const ojson &, int64_t) -> LyricRecovery {
        ADD_FAILURE() << "no recovery expected";
        return {};
    };
    ASSERT_TRUE(apply(with_words, std::nullopt, mine));
    EXPECT_EQ(toasts().last(), "Chart applied | \u201CSung\u201D - everything came through.");
}

TEST_F(ChartReportFlowTest, ASongLoadedDuringTheRecoveryKeepsItsLyrics) {
    // The mutex guards both flags, which the worker and the test thread share: entered says the
    // recovery has begun, open lets it finish.
    std::mutex m;
    std::condition_variable cv;
    bool open = false, entered = false;
    // Holds the worker inside the recovery until the test opens it, which makes the order certain:
    // the other song is loaded before the lyrics arrive.
    charts->recover = [&](const ojson &, const ojson &, const ojson &, int64_t) {
        std::unique_lock lock(m);
        entered = true;
        cv.notify_all();
        cv.wait(lock, [&] { return open; });
        return recovered("lrclib_sync");
    };
    QSignalSpy done(wb.get(), &WorkbenchWidget::tracks_finalised);
    // Called directly and not through apply(), whose settle() would wait for a worker that cannot
    // finish until this test lets it.
    charts->apply_arrangement_object(community_chart(true), std::nullopt, stems("sung", {"Drums.wav", "Bass.wav"}));
    ASSERT_TRUE(QTest::qWaitFor([&] {
        std::lock_guard lock(m);
        return entered;
    }, 30000));
    ASSERT_TRUE(load(rich_project()));  // another song while the words are fetched
    const QString other = wb->current_song->id;
    // The chart's report is still shown after its song has gone; only its lyrics must not reach
    // the song that is open now.
    expect_report({"lyrics_resynced"}, {"Sync Lyrics"});
    {
        std::lock_guard lock(m);
        // Set under the lock so that the worker cannot miss the wake-up between testing the flag
        // and going to sleep.
        open = true;
    }
    cv.notify_all();
    ASSERT_TRUE(settle());
    EXPECT_EQ(wb->current_song->id, other);
    EXPECT_FALSE(wb->current_song->synced_lyrics.has_value());
}

TEST_F(ChartReportFlowTest, UnmatchedClickOffersAddClickWhichPressesTheActionBarButton) {
    int pressed = 0;
    QObject::connect(wb->action_bar->btn_add_click, &QPushButton::clicked, [&] { ++pressed; });
    // The folder below has no Click.wav, so the click track stays unmatched. Its role is what
    // turns the gap into an offer to add a click.
    Arrangement chart = chart_for({"Drums.wav", "Click.wav"});
    chart.tracks[1].role = QStringLiteral("Click");
    // Two dialogs follow each other, so the handlers are queued in that order: the report first,
    // then the tempo dialog that its button leads to.
    dialog_handlers.push_back([](QDialog &d) {
        auto &report = static_cast<ChartReportDialog &>(d);
        ASSERT_EQ(report.action_buttons.size(), 1);
        EXPECT_EQ(report.action_buttons[0]->text(), "Add Click");
        report.action_buttons[0]->click();
    });
    // The pressed button asks for the click's tempo; the user cancels.
    dialog_handlers.push_back([](QDialog &d) {
        EXPECT_EQ(d.windowTitle(), "Add Click Track");
        d.reject();
    });
    ASSERT_TRUE(apply(chart, std::nullopt, stems("noclick", {"Drums.wav"})));
    // The count comes from the action bar button's own signal, so the report must have pressed
    // that button and not opened the dialog by another route.
    EXPECT_EQ(pressed, 1);
}

} // namespace
} // namespace qv::test
