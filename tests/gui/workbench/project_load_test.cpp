/*
 * Opens song folders in a WorkbenchWidget and follows a load from the chosen folder to the
 * finished song: recovery questions, refused or broken folders, imports, legacy clicks, and the
 * work that must stay off the window's thread. The fixture writes real folders with small WAV
 * files and state files, while the playback engine, timers and clock are fakes. Questions are
 * answered by runners set up beforehand. load_project() returns before the stems are in, so a test
 * waits for tracks_finalised, and for wait_for_writes() before it looks at files.
 */
#include "gui/workbench/workbench_widget.h"

#include "core/app/shortcuts.h"
#include "core/audio/audio_codec.h"
#include "core/dsp/click_synth.h"
#include "core/store/project_manager.h"
#include "core/store/state_manager.h"
#include "fakes/fake_playback_engine.h"
#include "gui/gui_test_kit.h"
#include "gui/theme/theme.h"
#include "gui/timeline/timeline_canvas.h"
#include "gui/widgets/loading_overlay.h"
#include "gui/workbench/transport_bar.h"
#include "gui/workbench/cut_trim_bars.h"
#include "gui/workbench/marker_toolbar.h"
#include "gui/workbench/workbench_markers.h"
#include "support/alloc_counter.h"
#include "support/wav_synth.h"
#include "core/util/thread_event.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>

namespace qv {
namespace {

// Owns the workbench and the answers to its questions. The library lies under the test's own root,
// so songs are made by writing folders below it.
class ProjectLoadTest : public test::GuiTest {
protected:
    void SetUp() override {
        GuiTest::SetUp();
        detail::reset_shortcut_manager();
        // Set before the workbench is created, so that it finds its library in the test's folder
        // from the start.
        QSettings().setValue(QStringLiteral("project_root"), path(QStringLiteral("root")));
        Result<WorkbenchWidget *> made = WorkbenchWidget::create(nullptr, {test::fake_engine_candidates(), timers, clock});
        ASSERT_TRUE(made);
        // create() hands back a plain pointer in its result; from here the fixture owns the
        // widget.
        wb.reset(*made);
        wb->resize(1280, 800);
        // Recovery question: the button named in `recover_answer` is clicked.
        set_modal_runner([this](QMessageBox &box) {
            boxes.push_back({box.windowTitle(), box.text(), box.icon()});
            // The first button is the fallback, so a box without the wanted answer, such as a
            // plain error, is closed and does not hold up the test.
            QAbstractButton *target = box.buttons().isEmpty() ? nullptr : box.buttons().first();
            for (QAbstractButton *b : box.buttons())
                if (b->text() == recover_answer) target = b;
            if (target) target->click();
        });
    }
    void TearDown() override {
        // The workbench goes while the rest of the set-up still stands; the shortcut manager is
        // then reset, so the next test starts with a fresh one.
        wb.reset();
        detail::reset_shortcut_manager();
        GuiTest::TearDown();
    }
    // An empty name gives the library folder itself with a closing slash, which serves as a prefix
    // to test paths against.
    QString song_folder(const QString &name) { return path(QStringLiteral("root/_StagingDB/") + name); }
    // A song folder with one stem and its committed state titled `title`.
    QString make_project(const QString &name, const QString &title, bool committed = true) {
        const QString folder = song_folder(name);
        EXPECT_TRUE(QDir().mkpath(folder));
        const QString stem = folder + QStringLiteral("/Drums.wav");
        EXPECT_TRUE(test::write_wav(stem, test::make_tone(220, 1000, 44100)));
        // With `committed` false the folder holds the stem and no state, as after an import that
        // was not saved.
        if (committed) { EXPECT_TRUE(StateManager::save_project_state(song(title, {stem}), folder, 0)); }
        return folder;
    }
    // A song folder holding Click.wav (`body_ms` after a one-bar count-in)
    // and the legacy baked copy Click_modified.wav, two bars longer.
    QString legacy_click_folder(const QString &name, int body_ms) {
        const QString folder = song_folder(name);
        EXPECT_TRUE(QDir().mkpath(folder));
        // The two files differ in the bars before the body, 1 against 3. At 120 BPM a bar of four
        // beats lasts 2 s, so the baked copy is 4 s longer.
        EXPECT_TRUE(write_wav_file(generate_click(120.0, body_ms, 1, 4), folder + QStringLiteral("/Click.wav")).ok());
        EXPECT_TRUE(
            write_wav_file(generate_click(120.0, body_ms, 3, 4), folder + QStringLiteral("/Click_modified.wav")).ok());
        return folder;
    }
    static SongModel song(const QString &title, const QStringList &stems) {
        SongModel s(title);
        int bus = 0;
        // The stems get the drums role and buses 0, 1, 2 and so on; a test that needs another role
        // changes it afterwards.
        for (const QString &p : stems) s.tracks.emplace_back(p, QFileInfo(p).completeBaseName(), TrackRole::DRUMS, bus++);
        return s;
    }
    void write_recovery(const QString &folder, const QString &title, qint64 age_s) {
        QStringList stems{folder + QStringLiteral("/Drums.wav")};
        // Writes the same kind of state as a save, under the autosave name. It refers to
        // Drums.wav, so make_project() has to come first.
        EXPECT_TRUE(StateManager::save_project_state(song(title, stems), folder, 0, std::nullopt, 0,
                                                     StateManager::AUTOSAVE_FILENAME));
        // The age is set after the write, which would otherwise leave the file's time at now.
        set_age(StateManager::autosave_path(folder), age_s);
    }
    static void set_age(const QString &file, qint64 age_s) {
        QFile f(file);
        // Setting the time needs a file open for writing. ReadWrite keeps the content, where
        // WriteOnly alone would empty it.
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        ASSERT_TRUE(f.setFileTime(QDateTime::currentDateTime().addSecs(-age_s), QFileDevice::FileModificationTime));
    }
    // Loads and waits for the finalisation; false when no load ran to its end.
    bool load(const QString &folder) {
        // Created before the load starts, so the signal cannot slip by.
        QSignalSpy done(wb.get(), &WorkbenchWidget::tracks_finalised);
        wb->load_project(folder);
        // A refusal or an import leaves another mode. Returning here saves waiting out the 20 s
        // for a signal that would not mean a load.
        if (wb->loading_mode() != QLatin1String("load")) return false;
        return done.wait(20000);
    }
    QStringList box_titles() const {
        QStringList out;
        for (const auto &b : boxes) out << b.title;
        return out;
    }
    // The choice dialog in the theme: its background, the accent "Open Selected",
    // the list with the project, nothing clipped.
    static void looks_of_choice_dialog(QDialog &d) {
        const QImage img = test::grab_window(&d, QStringLiteral("project_choice_dialog.png"));
        // The strip is 4 pixels high, so more than three times the width means that over three
        // quarters of it has the background colour.
        EXPECT_GT(test::count_near(img, QRect(0, 0, img.width(), 4), QColor(Colors::BG_DARK), 6), img.width() * 3);
        QPushButton *open = nullptr;
        for (QPushButton *b : d.findChildren<QPushButton *>())
            if (b->text() == QLatin1String("Open Selected")) open = b;
        ASSERT_NE(open, nullptr);
        // The button may sit inside nested widgets, so its corner is mapped to the dialog before
        // the picture is searched.
        const QRect box(open->mapTo(&d, QPoint(0, 0)), open->size());
        // More than half of the area has to be in the accent colour; the rest leaves room for the
        // text.
        EXPECT_GT(test::count_near(img, box, QColor(Colors::ACCENT_PRIMARY), 12), box.width() * box.height() / 2);
        auto *list = d.findChild<QListWidget *>(QStringLiteral("projectChoiceList"));
        ASSERT_NE(list, nullptr);
        ASSERT_EQ(list->count(), 1);
        EXPECT_TRUE(QRect(QPoint(0, 0), d.size()).contains(QRect(list->mapTo(&d, QPoint(0, 0)), list->size())));
        EXPECT_TRUE(test::clipped_controls(&d).isEmpty()) << test::clipped_controls(&d).join("; ").toStdString();
    }
    std::unique_ptr<WorkbenchWidget> wb;
    // The text of the button to click; a test changes it before the load that asks.
    QString recover_answer = QStringLiteral("Recover");
};

TEST_F(ProjectLoadTest, TheRecoveryFileIsOfferedOnlyWhenNewerAndTheAnswerDecidesWhatOpens) {
    // Each row gives the age of the recovery file against a saved state of 100 s: at 200 s it is
    // older and not mentioned, at 10 s it is newer and the user is asked.
    struct Case {
        const char *name;
        qint64 recovery_age_s;  // the committed file is 100 s old
        const char *answer;
        bool asked;
        const char *title;
        bool dirty;
        bool recovery_left;
        bool in_backups;
    };
    const Case cases[] = {
        {"older recovery", 200, "Recover", false, "Saved", false, true, false},
        {"newer, Recover", 10, "Recover", true, "Unsaved", true, true, false},
        {"newer, Open Saved Version", 10, "Open Saved Version", true, "Saved", false, false, true},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        boxes.clear();
        recover_answer = QString::fromLatin1(c.answer);
        // Each case gets a folder of its own, since the answers leave different files behind.
        const QString folder = make_project(QStringLiteral("Song%1").arg(n++), QStringLiteral("Saved"));
        // The save has just stamped the file with the current time, so its age is set afterwards.
        set_age(StateManager::working_path(folder), 100);
        write_recovery(folder, QStringLiteral("Unsaved"), c.recovery_age_s);
        ASSERT_TRUE(load(folder));
        EXPECT_EQ(box_titles().contains(QStringLiteral("Recover Unsaved Changes")), c.asked);
        ASSERT_TRUE(wb->current_song);
        EXPECT_EQ(wb->current_song->title, QString::fromLatin1(c.title));
        EXPECT_EQ(wb->current_song->staging_dir.value_or(QString()), folder);
        // A recovered song is dirty, because its content is not in the saved state yet.
        EXPECT_EQ(wb->_dirty, c.dirty);
        // Recovering keeps the recovery file: until the next save it is the one place on disk with
        // those changes. Declining moves it to Backups under a name that starts with "discarded".
        EXPECT_EQ(QFileInfo::exists(StateManager::autosave_path(folder)), c.recovery_left);
        EXPECT_EQ(!QDir(StateManager::backups_path(folder))
                       .entryList({QStringLiteral("discarded.*.json")}, QDir::Files)
                       .isEmpty(),
                  c.in_backups);
        EXPECT_EQ(wb->current_song->tracks.size(), 1u);
        EXPECT_EQ(wb->canvas->state()._tracks.size(), 1u);
        EXPECT_FALSE(wb->_load_folder_path);
        // Opening alone must not schedule an autosave, not even for the recovered song.
        EXPECT_FALSE(wb->autosave_pending());
    }
}

TEST_F(ProjectLoadTest, AStagingFolderWithoutCommittedStateIsRefusedUnlessItHoldsItsRecoveryFile) {
    // Nothing at all: refused, and the song that is open stays.
    const QString open = make_project(QStringLiteral("Open"), QStringLiteral("Open Song"));
    ASSERT_TRUE(load(open));
    const QString empty = song_folder(QStringLiteral("Empty"));
    ASSERT_TRUE(QDir().mkpath(empty));
    // The missing state is noticed before any loading starts, so the box is there when the call
    // returns. load() is not used, as nothing will be finalised.
    wb->load_project(empty);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].title, QStringLiteral("Project State Missing"));
    EXPECT_EQ(boxes[0].text, QStringLiteral("This project's state file (project_state.json) is missing or corrupted.\n\n"
                                            "The project cannot be loaded for editing.\n\nFolder: Empty"));
    EXPECT_EQ(wb->current_song->title, QStringLiteral("Open Song"));
    EXPECT_EQ(wb->canvas->state()._tracks.size(), 1u);

    // Only a recovery file (an import that crashed before its first Save).
    const QString crashed = make_project(QStringLiteral("Crashed"), QString(), false);
    // Without a saved state there is no age to compare with, so the recovery file is offered as it
    // is.
    write_recovery(crashed, QStringLiteral("Imported"), 5);
    boxes.clear();
    recover_answer = QStringLiteral("Open Saved Version");
    wb->load_project(crashed);
    EXPECT_EQ(box_titles(), QStringList{QStringLiteral("Recover Unsaved Changes")});
    EXPECT_TRUE(QFileInfo::exists(StateManager::autosave_path(crashed)));  // declined: left as it was
    // Declining makes no Backups folder here: the recovery file is all this folder has, so it
    // stays where it can be offered again.
    EXPECT_FALSE(QDir(StateManager::backups_path(crashed)).exists());
    EXPECT_EQ(wb->current_song->title, QStringLiteral("Open Song"));

    recover_answer = QStringLiteral("Recover");
    ASSERT_TRUE(load(crashed));
    EXPECT_EQ(wb->current_song->title, QStringLiteral("Imported"));
    EXPECT_TRUE(wb->_dirty);
}

// Discard is answered for a song never saved, and the song meant to replace
// it never opens (its recovery is declined): the open song keeps its folder
// and everything in it, and its next save holds it whole.
TEST_F(ProjectLoadTest, ADiscardedSongWhoseReplacementNeverOpensKeepsItsFolder) {
    // Takes the place of the fixture's runner because two different questions follow each other:
    // whether to drop the open song, then whether to recover the next. Discard is matched with and
    // without its shortcut mark.
    set_modal_runner([this](QMessageBox &box) {
        boxes.push_back({box.windowTitle(), box.text(), box.icon()});
        for (QAbstractButton *b : box.buttons())
            if (b->text() == QLatin1String("&Discard") || b->text() == QLatin1String("Discard") ||
                b->text() == recover_answer)
                return b->click();
        box.buttons().first()->click();
    });
    recover_answer = QStringLiteral("Open Saved Version");
    const QString src = path(QStringLiteral("stems"));
    ASSERT_TRUE(QDir().mkpath(src));
    for (const char *name : {"Drums", "Bass"})
        ASSERT_TRUE(test::write_wav(src + "/" + name + ".wav", test::make_tone(220, 500, 44100)));
    // An extra file next to the stems. The import brings it into the song's folder, where its
    // presence later shows that the folder was not emptied.
    write_file(QStringLiteral("stems/precompute.json"), "{}");
    QSignalSpy loaded(wb.get(), &WorkbenchWidget::tracks_finalised);
    wb->ingest_files({src + "/Drums.wav", src + "/Bass.wav"});
    ASSERT_TRUE(loaded.wait(20000));
    // Lets the fake time run past the autosave delay and waits for the write, so the listing taken
    // below is complete and no later file can change it.
    timers->advance_ms(WorkbenchWidget::AUTOSAVE_DELAY_MS * 2);
    ASSERT_TRUE(wb->wait_for_writes(20000));
    ASSERT_TRUE(wb->_dirty);
    const QString id = wb->current_song->id;
    const QString folder = wb->current_song->staging_dir.value_or(QString());
    ASSERT_TRUE(folder.startsWith(song_folder(QString())));
    const QStringList kept = QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    ASSERT_TRUE(kept.contains(QStringLiteral("precompute.json"))) << kept.join(", ").toStdString();

    const QString crashed = make_project(QStringLiteral("Crashed"), QString(), false);
    write_recovery(crashed, QStringLiteral("Imported"), 5);
    boxes.clear();
    wb->load_project(crashed);
    // The order matters: Discard is answered first, when it is not yet known that the replacement
    // will not open. Nothing may be deleted on that answer alone.
    EXPECT_EQ(box_titles(), (QStringList{QStringLiteral("Unsaved Changes"), QStringLiteral("Recover Unsaved Changes")}));
    ASSERT_TRUE(wb->wait_for_writes(20000));
    ASSERT_TRUE(wb->current_song);
    EXPECT_EQ(wb->current_song->id, id);
    // The same names as before the attempt, the autosave included.
    EXPECT_EQ(QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), kept);
    ASSERT_TRUE(wb->save_now().ok());
    // The save writes into the same folder, which now has its saved state beside the files that
    // came with the import.
    EXPECT_TRUE(QFileInfo::exists(StateManager::working_path(folder)));
    EXPECT_TRUE(QFileInfo::exists(folder + "/precompute.json"));
    EXPECT_TRUE(QFileInfo::exists(folder + "/raw_guides"));
}

// The unreadable file, and the copy of the version before it, are the
// user's only trace of those changes: whatever is done with the song next,
// the program does not delete them. A file that is JSON but no state is as
// unreadable as one that is not JSON; an autosave moves the pair into
// Backups before it writes.
TEST_F(ProjectLoadTest, AnUnreadableRecoveryFileOpensTheSavedVersionWithAWarning) {
    // What the user does after the load. The two autosave cases also write a recovery file in
    // between, which is when the unreadable pair has to make way.
    enum class Then { Nothing, ChangeAndUndo, ChangeAndSave, AutosaveAndUndo, AutosaveAndSave };
    const struct {
        const char *name;
        Then then;
    } rows[] = {
        {"opened: the file stays", Then::Nothing},
        {"a change and an Undo: the file and its copy stay", Then::ChangeAndUndo},
        {"a change and Save: the file and its copy stay", Then::ChangeAndSave},
        {"a change autosaved, then an Undo: the file and its copy are in Backups", Then::AutosaveAndUndo},
        {"a change autosaved, then Save: the file and its copy are in Backups", Then::AutosaveAndSave},
    };
    const struct {
        const char *name;
        QByteArray bytes;
    } files[] = {
        {"not JSON", "{ not json"},
        {"JSON but no state", R"({"title": "Half written"})"},
    };
    int n = 0;
    for (const auto &file : files) {
        // Two kinds of file and five ways to go on make ten songs, each in its own folder.
        for (const auto &r : rows) {
            SCOPED_TRACE(std::string(file.name) + ", " + r.name);
            boxes.clear();
            const QString name = QStringLiteral("Song%1").arg(++n);
            const QString folder = make_project(name, QStringLiteral("Saved"));
            set_age(StateManager::working_path(folder), 100);
            const QByteArray &unreadable = file.bytes;
            // Written now and so newer than the saved state of 100 s, which is why the question is
            // asked before the content is found unreadable.
            write_file(QStringLiteral("root/_StagingDB/%1/project_state.autosave.json").arg(name), unreadable);
            const QByteArray before(R"({"title": "Edits before"})");
            write_file(QStringLiteral("root/_StagingDB/%1/project_state.autosave.json.bak").arg(name), before);
            ASSERT_TRUE(load(folder));
            // Both boxes have the same title: the question, answered with Recover, and then the
            // warning that the file could not be read.
            EXPECT_EQ(box_titles(),
                      (QStringList{QStringLiteral("Recover Unsaved Changes"), QStringLiteral("Recover Unsaved Changes")}));
            EXPECT_TRUE(boxes.back().text.startsWith(QStringLiteral("The unsaved changes could not be read: ")));
            EXPECT_EQ(wb->current_song->title, QStringLiteral("Saved"));
            EXPECT_FALSE(wb->_dirty);
            const bool autosaved = r.then == Then::AutosaveAndUndo || r.then == Then::AutosaveAndSave;
            if (r.then != Then::Nothing) {
                // An edit by its reader, its writer and the change itself. The first two let
                // undo() put the old tempo back, which leaves the song clean again.
                ASSERT_TRUE(wb->_edit<double>(
                    QStringLiteral("Change tempo"), [this] { return wb->current_song->bpm; },
                    [this](const double &bpm) { wb->current_song->bpm = bpm; },
                    [this] { wb->current_song->bpm = 99.0; }));
                if (autosaved) {
                    // Writes the pending autosave at once, without moving the fake timers.
                    wb->_flush_pending_autosave();
                    ASSERT_TRUE(wb->wait_for_writes(20000));
                }
                if (r.then == Then::ChangeAndUndo || r.then == Then::AutosaveAndUndo) wb->undo();
                else ASSERT_TRUE(wb->save_now().ok());
                EXPECT_FALSE(wb->_dirty);
            }
            ASSERT_TRUE(wb->wait_for_writes(20000));
            if (!autosaved) {
                // Compared byte for byte: a file that was rewritten or parsed and saved again
                // would not pass.
                EXPECT_EQ(test::read_all(StateManager::autosave_path(folder)), unreadable);
                EXPECT_EQ(test::read_all(StateManager::autosave_path(folder) + QStringLiteral(".bak")), before);
                continue;
            }
            const QDir backups(StateManager::backups_path(folder));
            // Sorted by name, the copy comes first: the two names part at ".bak.json" against
            // ".json", and b sorts before j.
            const QStringList kept = backups.entryList({QStringLiteral("unreadable.*")}, QDir::Files, QDir::Name);
            // Only the program's own recovery file, of the change it made, went.
            EXPECT_FALSE(QFileInfo::exists(StateManager::autosave_path(folder)));
            EXPECT_EQ(kept.size(), 2) << kept.join(", ").toStdString();
            // The count has failed already; going on keeps the index below in range and lets the
            // other rows run.
            if (kept.size() != 2) continue;
            EXPECT_TRUE(kept[0].endsWith(QStringLiteral(".bak.json"))) << kept[0].toStdString();
            EXPECT_EQ(test::read_all(backups.filePath(kept[0])), before);
            EXPECT_EQ(test::read_all(backups.filePath(kept[1])), unreadable);
        }
    }
}

TEST_F(ProjectLoadTest, AnUnreadableStateFailsTheLoadAndLeavesTheWorkbenchEmpty) {
    const QString folder = song_folder(QStringLiteral("Broken"));
    // Cut off in the middle of an array, so it does not parse as JSON.
    write_file(QStringLiteral("root/_StagingDB/Broken/project_state.json"), "[1,2");
    wb->load_project(folder);
    // load() would wait for a finalisation that does not come, so the error box is awaited
    // instead.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !boxes.empty(); }, 20000));  // the state is read off this thread
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].title, QStringLiteral("Error"));
    EXPECT_TRUE(boxes[0].text.startsWith(QStringLiteral("Load failed: ")));
    // Unlike a refused folder, which leaves the open song alone, this load ends with no song and
    // an empty timeline.
    EXPECT_FALSE(wb->current_song);
    EXPECT_TRUE(wb->canvas->state()._tracks.empty());
}

// A stem that cannot be played on reopen, gone or cut short since the save,
// is named to the user and stays in the song, so the next save keeps it.
TEST_F(ProjectLoadTest, AStemMissingOrCutShortIsNamedOnceAndWrittenBackByTheNextSave) {
    const struct {
        const char *name;
        // The first row does nothing, so its stem does not exist; the second writes a valid FLAC
        // of 4 s and cuts the file to half its size.
        std::function<void(const QString &)> make;  // leaves the stem as the reopen finds it
    } rows[] = {
        {"Gone.wav", [](const QString &) {}},
        {"Cut short.flac",
         [](const QString &p) {
             const test::SynthAudio tone = test::make_tone(220, 4000, 44100);
             ASSERT_TRUE(encode_audio_file(AudioSegment::from_float_interleaved(tone.samples, tone.sample_rate, 1, 2),
                                           p, {AudioFileFormat::Flac})
                             .ok());
             QFile f(p);
             ASSERT_TRUE(f.resize(f.size() / 2));
         }},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        boxes.clear();
        const QString folder = make_project(QStringLiteral("Song ") + r.name, QStringLiteral("Saved"));
        const QString broken = folder + QStringLiteral("/") + r.name;
        r.make(broken);
        // Replaces the state from make_project() with one that names both stems, the good one and
        // the broken one.
        EXPECT_TRUE(
            StateManager::save_project_state(song(QStringLiteral("Saved"), {folder + "/Drums.wav", broken}), folder, 0));
        // The notice may come as a box or as a toast. Both are collected, without toasts shown
        // before this load, and the stem's name must occur in exactly one of them.
        const QStringList toasts_before = toasts();
        ASSERT_TRUE(load(folder));
        QStringList told;
        for (const auto &b : boxes) told << b.text;
        for (const QString &t : toasts()) if (!toasts_before.contains(t)) told << t;
        EXPECT_EQ(told.filter(QString::fromLatin1(r.name)).size(), 1) << told.join(" || ").toStdString();
        // The song in memory has the playable stem alone. The broken one has to be remembered
        // elsewhere, or the save below would drop it.
        ASSERT_EQ(wb->current_song->tracks.size(), 1u);
        EXPECT_EQ(wb->canvas->state()._tracks.size(), 1u);
        wb->save_project_only();
        // Runs the fake timers over the autosave delay too, so that a late write cannot undo what
        // the save wrote.
        timers->advance_ms(WorkbenchWidget::AUTOSAVE_DELAY_MS);
        ASSERT_TRUE(wb->wait_for_writes(20000));
        // Read from disk again, since the workbench's own list would not show whether the missing
        // stem was written: one track is open, two paths are stored.
        const std::optional<LoadedProject> written = StateManager::load_project_state(folder, true);
        ASSERT_TRUE(written);
        QStringList paths;
        for (const TrackModel &t : written->song.tracks) paths << t.filepath;
        EXPECT_TRUE(paths.contains(broken));
        EXPECT_EQ(paths.size(), 2);
    }
}

TEST_F(ProjectLoadTest, MetadataOfTheSongFolderRenamesTheSongAndReachesTheTransportBar) {
    const QString folder = make_project(QStringLiteral("Song"), QStringLiteral("Stored Title"));
    // The values here win over the title stored in the state, and the artist and slug come along
    // with them.
    write_file(QStringLiteral("root/_StagingDB/Song/metadata.json"),
               R"({"title": "Meta Title", "artist": "Meta Band", "kv_slug": "meta-slug"})");
    ASSERT_TRUE(load(folder));
    EXPECT_EQ(wb->current_song->title, QStringLiteral("Meta Title"));
    EXPECT_EQ(wb->current_song->artist, QStringLiteral("Meta Band"));
    EXPECT_EQ(wb->current_song->kv_slug, QStringLiteral("meta-slug"));
    EXPECT_TRUE(wb->transport->info_label->text().contains(QStringLiteral("Meta Title")));
    EXPECT_TRUE(wb->transport->artist_label->text().contains(QStringLiteral("Meta Band")));
}

// While a song is reopened over another, the name field and the window's
// title (asked for at every song_named) name the song being opened, from
// the moment its state is read while its stems still load.
TEST_F(ProjectLoadTest, AReopenNamesTheSongBeingOpenedWhileItsStemsLoad) {
    ASSERT_TRUE(load(make_project(QStringLiteral("First"), QStringLiteral("First Song"))));
    const QString second = make_project(QStringLiteral("Second"), QStringLiteral("Sines"));
    ThreadEvent release;
    // Holds the stems on their worker until the test lets them go. The wait ends after 20 s, so a
    // failing test does not hang. The locals it refers to must last until the load is done.
    wb->loader_decoder = [&](const QString &p) -> Result<AudioSegment> {
        if (!release.wait(std::chrono::seconds(20))) ADD_FAILURE() << "the stem was never released";
        return decode_audio_file(p);
    };
    QStringList named;
    // Reads the title at the moment of the signal, as the window does, so a signal sent before the
    // song is in place would be noticed.
    QObject::connect(wb.get(), &WorkbenchWidget::song_named,
                     [&] { named << (wb->current_song ? wb->current_song->title : QString()); });
    QSignalSpy done(wb.get(), &WorkbenchWidget::tracks_finalised);
    wb->load_project(second);
    EXPECT_TRUE(QTest::qWaitFor([&] { return named.contains(QStringLiteral("Sines")); }, 20000));
    // Still nothing finalised: the name appeared while the first decode was held.
    EXPECT_EQ(done.count(), 0);
    EXPECT_TRUE(wb->transport->info_label->text().contains(QStringLiteral("Sines")));
    release.set();
    ASSERT_TRUE(done.wait(20000));
    // The end of the load must not fall back to another name.
    EXPECT_EQ(named.last(), QStringLiteral("Sines"));
}

// Opening another song lets the open one's decoded stems go on other
// threads: freeing megabytes of them on the window thread held it for tens
// of milliseconds at every song change.
TEST_F(ProjectLoadTest, ASongChangeFreesTheOpenSongsAudioOffTheWindowThread) {
    const QString first = song_folder(QStringLiteral("Long"));
    ASSERT_TRUE(QDir().mkpath(first));
    QStringList stems;
    double freq = 110;
    for (const char *name : {"Drums", "Bass", "Keys"}) {
        stems << first + QStringLiteral("/%1.wav").arg(QLatin1String(name));
        // The pitch rises from stem to stem, 165, 220 and 275 Hz. What counts is the length: 10 s
        // in stereo, long enough for their release to stand out.
        ASSERT_TRUE(test::write_wav(stems.last(), test::make_tone(freq += 55, 10000, 44100, 2)));
    }
    ASSERT_TRUE(StateManager::save_project_state(song(QStringLiteral("Long"), stems), first, 0));
    ASSERT_TRUE(load(first));
    // The engine has let go of them already (on threads of its own): what
    // the window holds is the last of them.
    auto *engine = dynamic_cast<test::FakePlaybackEngine *>(wb->mixer);
    ASSERT_NE(engine, nullptr);
    // The fake engine keeps references to the audio as well; while it did, the workbench letting
    // go would free nothing and the test would pass without proof.
    engine->segments.clear();
    engine->prepared.clear();
    const QString second = make_project(QStringLiteral("Second"), QStringLiteral("Sines"));
    // Three 10 s stereo stems: over 10 MB; what the window may free is bookkeeping.
    constexpr int64_t bookkeeping = 256 * 1024;
    // The counter runs around this one call, so it sees what is freed on the way out of the old
    // song and not the loading that follows.
    test::AllocationCounter::arm();
    wb->load_project(second);
    test::AllocationCounter::disarm();
    EXPECT_LT(test::AllocationCounter::freed_bytes(), bookkeeping) << "bytes freed on the window thread";
    // Creating the spy after the call is early enough, as the finalisation needs the event loop to
    // run.
    QSignalSpy done(wb.get(), &WorkbenchWidget::tracks_finalised);
    ASSERT_TRUE(done.wait(20000));
}

TEST_F(ProjectLoadTest, AFolderOutsideTheLibraryIsImportedOrRefused) {
    // No project state, no audio, no match.
    ASSERT_TRUE(QDir().mkpath(path(QStringLiteral("downloads/Nothing"))));
    wb->load_project(path(QStringLiteral("downloads/Nothing")));
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].title, QStringLiteral("Error"));
    EXPECT_EQ(boxes[0].text, QStringLiteral("No project state or audio files found in selected folder."));

    // Audio and no match: the files are imported as a new song named after the folder.
    ASSERT_TRUE(QDir().mkpath(path(QStringLiteral("downloads/Tune"))));
    for (const char *name : {"Tune - Drums.wav", "Tune - Bass.wav"})
        ASSERT_TRUE(test::write_wav(path(QStringLiteral("downloads/Tune/") + name), test::make_tone(220, 500, 44100)));
    QSignalSpy done(wb.get(), &WorkbenchWidget::tracks_finalised);
    wb->load_project(path(QStringLiteral("downloads/Tune")));
    // The mode tells the two paths apart at once: "ingest" for an import, "load" for a stored
    // project.
    EXPECT_EQ(wb->loading_mode(), QStringLiteral("ingest"));
    ASSERT_TRUE(done.wait(20000));
    EXPECT_EQ(wb->current_song->title, QStringLiteral("Tune"));
    EXPECT_EQ(wb->current_song->tracks.size(), 2u);
}

TEST_F(ProjectLoadTest, ASongAlreadyInTheLibraryOffersItsProjectsOrANewOne) {
    // Two projects of one song, with the same title and artist and different project names, so the
    // dialog has to list both.
    for (const char *name : {"Tune__a", "Tune__b"}) {
        const QString folder = song_folder(QString::fromLatin1(name));
        ASSERT_TRUE(QDir().mkpath(folder));
        const QString stem = folder + QStringLiteral("/Drums.wav");
        ASSERT_TRUE(test::write_wav(stem, test::make_tone(220, 500, 44100)));
        SongModel s = song(QStringLiteral("Tune"), {stem});
        s.artist = QStringLiteral("Band");
        s.project_name = QString::fromLatin1(name);
        ASSERT_TRUE(StateManager::save_project_state(s, folder, 0));
    }
    // The manifest's presence is enough to mark a project as exported in the list; its content is
    // an empty object.
    write_file(QStringLiteral("root/_StagingDB/Tune__b/") + ProjectManager::MANIFEST_FILENAME, "{}");
    ASSERT_TRUE(QDir().mkpath(path(QStringLiteral("downloads/Tune"))));
    // Spaces around the title and upper or lower case do not count: " tune " by "BAND" matches
    // "Tune" by "Band".
    write_file(QStringLiteral("downloads/Tune/metadata.json"), R"({"title": " tune ", "artist": "BAND"})");
    ASSERT_TRUE(test::write_wav(path(QStringLiteral("downloads/Tune/Tune - Bass.wav")), test::make_tone(110, 500, 44100)));
    ASSERT_TRUE(test::write_wav(path(QStringLiteral("downloads/Tune/Tune - Keys.wav")), test::make_tone(330, 500, 44100)));

    QStringList rows;
    QString text;
    // Queues the answer to the next choice dialog. The button and row are copied, because these
    // parameters are gone when the dialog opens; the texts are written to the test's own
    // variables.
    auto choose = [&](const QString &button, int row) {
        dialog_handlers.push_back([&, button, row](QDialog &d) {
            EXPECT_EQ(d.windowTitle(), QStringLiteral("Song Already in Library"));
            EXPECT_GE(d.minimumWidth(), 450);
            auto *list = d.findChild<QListWidget *>(QStringLiteral("projectChoiceList"));
            ASSERT_NE(list, nullptr);
            rows.clear();
            for (int i = 0; i < list->count(); ++i) rows << list->item(i)->text();
            text = d.findChild<QLabel *>()->text();
            list->setCurrentRow(row);
            for (QPushButton *b : d.findChildren<QPushButton *>())
                if (b->text() == button) b->click();
        });
    };
    // Row 1 is the second project, Tune__b. The chosen folder is outside the library, yet the mode
    // becomes "load", so load() can wait for it.
    choose(QStringLiteral("Open Selected"), 1);
    ASSERT_TRUE(load(path(QStringLiteral("downloads/Tune"))));
    EXPECT_EQ(rows, (QStringList{QStringLiteral("Tune__a"), QStringLiteral("Tune__b  [Exported]")}));
    EXPECT_EQ(text, QStringLiteral("\"Tune\" already has 2 projects in your library.\n\nOpen an existing project or create a new one?"));
    EXPECT_EQ(wb->current_song->staging_dir.value_or(QString()), QFileInfo(song_folder(QStringLiteral("Tune__b"))).canonicalFilePath());

    // After Cancel the song opened before stays, folder and all.
    choose(QStringLiteral("Cancel"), 0);
    wb->load_project(path(QStringLiteral("downloads/Tune")));
    EXPECT_EQ(wb->current_song->staging_dir.value_or(QString()), QFileInfo(song_folder(QStringLiteral("Tune__b"))).canonicalFilePath());

    // A new project takes the two files of the chosen folder, Bass and Keys, and nothing of the
    // projects already stored.
    choose(QStringLiteral("Create New Project"), 0);
    QSignalSpy done(wb.get(), &WorkbenchWidget::tracks_finalised);
    wb->load_project(path(QStringLiteral("downloads/Tune")));
    EXPECT_EQ(wb->loading_mode(), QStringLiteral("ingest"));
    ASSERT_TRUE(done.wait(20000));
    EXPECT_EQ(wb->current_song->tracks.size(), 2u);
}

TEST_F(ProjectLoadTest, ImportingStemsOfASongInTheLibraryOffersItsProjectFirst) {
    const QString project = song_folder(QStringLiteral("Tune__a"));
    ASSERT_TRUE(QDir().mkpath(project));
    const QString stem = project + QStringLiteral("/Drums.wav");
    ASSERT_TRUE(test::write_wav(stem, test::make_tone(220, 500, 44100)));
    // Saved without an artist, and the files bring no metadata, so the title taken from the files
    // has to be enough for the match.
    ASSERT_TRUE(StateManager::save_project_state(song(QStringLiteral("Tune"), {stem}), project, 0));
    ASSERT_TRUE(QDir().mkpath(path(QStringLiteral("downloads/Tune"))));
    const QStringList files = {path(QStringLiteral("downloads/Tune/Tune - Bass.wav")),
                               path(QStringLiteral("downloads/Tune/Tune - Keys.wav"))};
    for (const QString &f : files) ASSERT_TRUE(test::write_wav(f, test::make_tone(110, 500, 44100)));

    struct Case {
        const char *button;
        const char *mode;  // what the import turned into
        size_t tracks;
    };
    // Cancel starts nothing, opening loads the one stored stem, and a new project imports the two
    // given files.
    const Case cases[] = {{"Cancel", "", 0}, {"Open Selected", "load", 1}, {"Create New Project", "ingest", 2}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.button);
        // Each case begins with no open song, so no question about unsaved changes can come before
        // the dialog and Cancel has an empty workbench to leave.
        wb->_clear();
        wb->current_song.reset();
        int dialogs = 0;
        dialog_handlers.push_back([&, button = QString::fromLatin1(c.button)](QDialog &d) {
            ++dialogs;
            EXPECT_EQ(d.windowTitle(), QStringLiteral("Song Already in Library"));
            // The look of the dialog is checked once, in the Cancel case, before the button closes
            // it.
            if (dialogs == 1 && c.tracks == 0) looks_of_choice_dialog(d);
            for (QPushButton *b : d.findChildren<QPushButton *>())
                if (b->text() == button) b->click();
        });
        QSignalSpy done(wb.get(), &WorkbenchWidget::tracks_finalised);
        wb->ingest_files(files);
        // Asked exactly once: choosing a new project must not lead back to the same question.
        EXPECT_EQ(dialogs, 1);
        EXPECT_EQ(wb->loading_mode(), QString::fromLatin1(c.mode));
        if (c.tracks == 0) {
            EXPECT_FALSE(wb->current_song.has_value());
            continue;
        }
        ASSERT_TRUE(done.wait(20000));
        EXPECT_EQ(wb->current_song->tracks.size(), c.tracks);
    }
}

// Reopening a song keeps the window turning from its state to its last stem,
// as an import does: the state is read and a legacy baked click repaired
// (two decodes) off this thread, then the stems come one per turn.
TEST_F(ProjectLoadTest, ALongProjectLoadKeepsTheEventLoopTurningFromItsStateToItsLastStem) {
    // A minute of click makes the repair long enough to notice if it ran on this thread.
    const QString folder = legacy_click_folder(QStringLiteral("Long__1"), 60000);
    const QString baked = folder + QStringLiteral("/Click_modified.wav");
    SongModel s(QStringLiteral("Long"));
    s.tracks.emplace_back(baked, QStringLiteral("Click_modified.wav"), TrackRole::CLICK, 0);
    for (const char *name : {"Bass", "Drums", "Keys", "Vocals", "Guitar"}) {
        const QString stem = folder + QStringLiteral("/%1.wav").arg(QLatin1String(name));
        ASSERT_TRUE(test::write_wav(stem, test::make_tone(220, 10, 44100)));
        s.tracks.emplace_back(stem, QFileInfo(stem).fileName(), TrackRole::OTHER, 1);
    }
    ASSERT_TRUE(StateManager::save_project_state(s, folder, 0));
    const test::SynthAudio tone = test::make_tone(220, 3 * 60 * 1000, 44100, 2);
    const AudioSegment stem = AudioSegment::from_float_interleaved(tone.samples, tone.sample_rate, tone.channels, 2);
    // The files of the other stems last 10 ms; the loader gets three minutes of stereo for each.
    // The click is decoded for real, as the repair depends on its content.
    wb->loader_decoder = [stem](const QString &p) -> Result<AudioSegment> {
        return p.contains(QLatin1String("Click")) ? decode_audio_file(p) : Result<AudioSegment>(stem);
    };

    // A bind count of -1 means that the song is not in place yet; the first tick that sees it
    // stores its own number.
    int fired = 0, fired_at_bind = -1;
    QTimer ticker;
    // A timer of 0 ms fires whenever the event loop comes round, so its count measures the turns
    // the window gets.
    ticker.setInterval(0);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        ++fired;
        if (fired_at_bind < 0 && wb->current_song && wb->current_song->title == QLatin1String("Long"))
            fired_at_bind = fired;
    });
    std::vector<int> fired_at_add;
    auto *engine = dynamic_cast<test::FakePlaybackEngine *>(wb->mixer);
    ASSERT_NE(engine, nullptr);
    // Notes how many turns had passed when each stem reached the engine. Two stems in one turn
    // would give the same number twice.
    engine->on_add_track = [&](const QString &) { fired_at_add.push_back(fired); };
    QSignalSpy done(wb.get(), &WorkbenchWidget::tracks_finalised);
    ticker.start();
    wb->load_project(folder);
    ASSERT_TRUE(done.wait(60000));
    ticker.stop();

    EXPECT_GT(fired_at_bind, 1) << "the state was read and the click repaired while the window waited";
    // Six are the click and the five other stems.
    ASSERT_EQ(fired_at_add.size(), 6u);
    for (size_t i = 1; i < fired_at_add.size(); ++i)
        EXPECT_GT(fired_at_add[i], fired_at_add[i - 1]) << "no timer fired between stems " << i << " and " << i + 1;
    ASSERT_EQ(wb->current_song->tracks.size(), 6u);
    const TrackModel &click = wb->current_song->tracks[0];
    EXPECT_EQ(click.filename, QStringLiteral("Click.wav"));
    ASSERT_TRUE(click.extra_bar);
    // The baked copy had three bars in front and the plain click has one, which leaves two as the
    // edit.
    EXPECT_EQ(click.extra_bar->count, 2);
}

// Reopened on screen, a song's stems arrive beneath the loading overlay
// without the timeline painting under it: it is painted at most once, for
// the dimmed picture the overlay shows, however many steps the load reports.
TEST_F(ProjectLoadTest, AReopenOnScreenNeverRepaintsTheTimelineBeneathTheLoadingOverlay) {
    const QString folder = song_folder(QStringLiteral("Shown__1"));
    ASSERT_TRUE(QDir().mkpath(folder));
    QStringList stems;
    for (const char *name : {"Bass", "Drums", "Keys", "Vocals", "Guitar", "Pads"}) {
        stems << folder + QStringLiteral("/%1.wav").arg(QLatin1String(name));
        ASSERT_TRUE(test::write_wav(stems.back(), test::make_tone(220, 2000, 44100)));
    }
    ASSERT_TRUE(StateManager::save_project_state(song(QStringLiteral("Shown"), stems), folder, 0));
    // A hidden widget is not painted, so the workbench has to be on screen for the count to mean
    // anything.
    wb->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(wb.get()));

    // Watches the canvas from outside. Paints count while the overlay is up, and returning false
    // lets them go on as usual.
    struct Beneath : QObject {
        WorkbenchWidget *wb = nullptr;
        int paints = 0;
        bool eventFilter(QObject *, QEvent *e) override {
            if (e->type() == QEvent::Paint && wb->_loading_overlay->isVisible()) ++paints;
            return false;
        }
    } beneath;
    beneath.wb = wb.get();
    wb->canvas->installEventFilter(&beneath);
    int steps = 0;
    auto *engine = dynamic_cast<test::FakePlaybackEngine *>(wb->mixer);
    ASSERT_NE(engine, nullptr);
    engine->on_add_track = [&](const QString &) {
        ++steps;
        // Turns the event loop after each stem, so that a repaint asked for by the new lane would
        // happen now and be counted, not be merged into a later one.
        QTest::qWait(60);  // the spinner turns, and the lane just added would show
    };
    ASSERT_TRUE(load(folder));
    // Makes sure that the pause ran for all six stems; without it a low paint count would prove
    // nothing.
    ASSERT_EQ(steps, 6);
    EXPECT_LE(beneath.paints, 1);
    EXPECT_FALSE(wb->_loading_overlay->isVisible());
}

TEST_F(ProjectLoadTest, ALegacyBakedClickBecomesThePlainClickWithAnExtraBarEdit) {
    const QString folder = legacy_click_folder(QStringLiteral("Legacy__1"), 4000);
    const QString baked = folder + QStringLiteral("/Click_modified.wav");
    SongModel s(QStringLiteral("Legacy"));
    s.tracks.emplace_back(baked, QStringLiteral("Click_modified.wav"), TrackRole::CLICK, 0);
    ASSERT_TRUE(StateManager::save_project_state(s, folder, 0));
    // The state's bytes before the load, to show afterwards that the repair did not touch the
    // file.
    const QByteArray stored = [&] {
        QFile f(StateManager::working_path(folder));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }();
    ASSERT_TRUE(load(folder));
    ASSERT_EQ(wb->current_song->tracks.size(), 1u);
    const TrackModel &click = wb->current_song->tracks[0];
    EXPECT_EQ(QFileInfo(click.filepath).fileName(), QStringLiteral("Click.wav"));
    ASSERT_TRUE(click.extra_bar);
    EXPECT_EQ(click.extra_bar->count, 2);
    // Four beats at 120 BPM: 4 times 500 ms.
    EXPECT_EQ(click.extra_bar->bar_duration_ms, 2000);
    QFile f(StateManager::working_path(folder));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), stored);  // the files change only at the next save
}

TEST_F(ProjectLoadTest, ALoadedSongBringsItsSpeedAndPitchAndOnlyTonalStemsFollowThePitch) {
    const QString folder = song_folder(QStringLiteral("Tuned"));
    ASSERT_TRUE(QDir().mkpath(folder));
    QStringList stems;
    for (const char *name : {"Drums.wav", "Bass.wav"}) {
        stems << folder + QLatin1Char('/') + QLatin1String(name);
        ASSERT_TRUE(test::write_wav(stems.back(), test::make_tone(220, 1000, 44100)));
    }
    SongModel saved = song(QStringLiteral("Tuned"), stems);
    // song() gives both stems the drums role; the second has to be tonal for the comparison.
    saved.tracks[1].role = TrackRole::BASS;
    saved.st4_details.speed = 0.8;
    saved.st4_details.pitch = 2;
    saved.st4_details.tune = 50;
    ASSERT_TRUE(StateManager::save_project_state(saved, folder, 0));
    ASSERT_TRUE(load(folder));
    auto *engine = dynamic_cast<test::FakePlaybackEngine *>(wb->mixer);
    ASSERT_NE(engine, nullptr);
    // The tempo ratio is the inverse of the speed: 1 / 0.8 = 1.25.
    EXPECT_DOUBLE_EQ(wb->current_song->tempo_ratio, 1.25);
    // The engine gets pitch and fine tuning as one number of semitones: 2 and 50 hundredths make
    // 2.5.
    EXPECT_TRUE(engine->calls().contains(QStringLiteral("load_song_tempo_pitch 1.25 2.5")));
    const QString drums = wb->current_song->tracks[0].id, bass = wb->current_song->tracks[1].id;
    // Drums do not follow the pitch, the bass does.
    EXPECT_TRUE(engine->calls().contains(QStringLiteral("set_track_pitch_follow %1 0").arg(drums)));
    EXPECT_TRUE(engine->calls().contains(QStringLiteral("set_track_pitch_follow %1 1").arg(bass)));
    // The two boxes show the stored values in their own units: a speed of 0.8 as 80 percent, and
    // the pitch in whole semitones without the fine tuning.
    EXPECT_EQ(wb->transport->speed_spin->value(), 80);
    EXPECT_EQ(wb->transport->pitch_spin->value(), 2);
}

// The click's ticks (what cuts and markers snap to) are found on a worker as
// the click stem comes in; the end of a reopen and the first Cut read the
// kept result, and the window's thread never looks for them itself.
TEST_F(ProjectLoadTest, AReopenedClicksTicksAreFoundOffTheWindowThread) {
    const QString folder = song_folder(QStringLiteral("Clicked"));
    ASSERT_TRUE(QDir().mkpath(folder));
    const QStringList stems{folder + QStringLiteral("/Click.wav"), folder + QStringLiteral("/Drums.wav")};
    ASSERT_TRUE(write_wav_file(generate_click(120.0, 8000, 1, 4), stems[0]).ok());
    ASSERT_TRUE(test::write_wav(stems[1], test::make_tone(220, 10000, 44100)));
    ASSERT_TRUE(StateManager::save_project_state(song(QStringLiteral("Clicked"), stems), folder, 0));
    struct Seen {
        std::atomic<int> on_window{0}, on_worker{0};
    };
    // Shared with the detector, which runs on a worker, so the counters live as long as either
    // side needs them.
    auto seen = std::make_shared<Seen>();
    // Wraps the detector already in place: it is copied into the capture before the assignment
    // replaces it, so the ticks found are the real ones.
    wb->marker_edits->click_detector = [seen, real = wb->marker_edits->click_detector](const AudioSegment &audio) {
        ++(QThread::currentThread() == qApp->thread() ? seen->on_window : seen->on_worker);
        return real(audio);
    };
    ASSERT_TRUE(load(folder));
    emit wb->marker_bar->cut_mode_toggled(true);  // the first Cut
    ASSERT_TRUE(wb->wait_for_background(20000));
    QCoreApplication::processEvents();
    EXPECT_EQ(seen->on_window.load(), 0);
    // One search for the load and the Cut together, so the second reads what the first kept.
    EXPECT_EQ(seen->on_worker.load(), 1);
    // The kept ticks reach the cut bar and the snap targets.
    EXPECT_EQ(wb->cut_controls->lbl_status->text(), QStringLiteral("No cuts - drag on the timeline to cut"));
    // Eight seconds at 120 BPM hold 16 beats, so there are at least that many ticks to snap to.
    EXPECT_GE(wb->canvas->state()._snap_targets_user_ms.size(), 16u);
    // The ticks lie 500 ms apart, so 2100 goes back to 2000 and 3900 on to 4000.
    emit wb->canvas->cut_created(2100, 3900);  // snapped to the ticks at 2 s and 4 s, found no more
    ASSERT_EQ(wb->current_song->song_cuts.size(), 1u);
    EXPECT_EQ(wb->current_song->song_cuts[0].start_ms, 2000);
    EXPECT_EQ(wb->current_song->song_cuts[0].end_ms, 4000);
    EXPECT_EQ(seen->on_window.load() + seen->on_worker.load(), 1);
}

} // namespace
} // namespace qv
