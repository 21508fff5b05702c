// The Library's export bar: the format-change rule, which songs in which
// order reach each worker, real packages opened and read back, combined
// exports and stereo mixes that fail, and the guards.
#include "core/export/staging_lock.h"
#include "core/library/library_export.h"
#include "core/util/path_lock.h"
#include "gui/dialogs/stereo_mix_dialog.h"
#include "gui/library/bus_routing_panel.h"
#include "gui/theme/theme.h"
#include "gui/widgets/file_dialogs.h"
#include "gui/workers/library_export_workers.h"
#include "gui/workers/thread_keeper.h"
#include "gui/workers/worker_drain.h"
#include "library_gui_kit.h"
#include "library_test_kit.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCryptographicHash>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QVBoxLayout>

#include <quazip/quazip.h>
#include <quazip/quazipfile.h>

namespace qv {
namespace {

// Drives the Library tab through its own widgets: songs are ticked, combos and buttons used, and
// the effects are read from the worker, the newest task, the toasts and message boxes, and the
// written archives. The fixture's spy on task_added finds the newest task, and its scripted
// choosers answer file requests and log them. Exports run on worker threads, so a test checks a
// worker's inputs right after the click and its outcome after wait_done. The helpers below turn an
// archive into bytes, sorted names or sorted titles, which keeps comparisons independent of entry
// order.
QByteArray zip_entry(const QString &archive, const QString &name) {
    QuaZip zip(archive);
    // An archive that won't open and an entry that isn't in it both give empty bytes. Callers
    // parse them with an empty ojson as fallback, so a missing package shows up as a failed title
    // comparison.
    if (!zip.open(QuaZip::mdUnzip) || !zip.setCurrentFile(name)) return {};
    // QuaZipFile reads whichever entry setCurrentFile chose on the archive, so that call has to
    // come first and the QuaZip object has to outlive this one.
    QuaZipFile f(&zip);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return f.readAll();
}
QStringList zip_names(const QString &archive) {
    QuaZip zip(archive);
    // The placeholder lands in the assertion's printed list, which tells an unreadable archive
    // from one that merely lacks the entry.
    if (!zip.open(QuaZip::mdUnzip)) return {"(unreadable)"};
    QStringList names = zip.getFileNameList();
    names.sort();
    return names;
}
QStringList song_titles(const ojson &data) {
    QStringList out;
    // contains() is false on a null ojson too, so data that failed to parse gives an empty list.
    if (data.contains("songs"))
        for (const auto &s : data["songs"]) out << json_str(s, "title");
    out.sort();
    return out;
}

// Adds three things to the shared tab fixture: a record of created tasks, scripted file choosers,
// and a wait for worker threads.
class LibraryExportBarTest : public test::LibraryTabTest {
protected:
    void SetUp() override {
        LibraryTabTest::SetUp();
        // Counts tasks announced from here on; last_task() depends on this spy.
        added = std::make_unique<QSignalSpy>(&get_task_manager(), &TaskManager::task_added);
    }
    void TearDown() override {
        added.reset();
        // The installed chooser captures this fixture, so it must be removed before the fixture is
        // destroyed.
        set_file_chooser(nullptr);
        LibraryTabTest::TearDown();
    }
    // One request made to a file chooser: the dialog title, the path it would start at, and the
    // name filter.
    struct Chosen {
        QString title, start, filter;
    };
    // The file choosers answer `answer` and record what they were asked.
    void answer_choosers(const QString &answer) {
        // The answer is captured by value because the chooser outlives this call. Calling
        // answer_choosers again replaces the answer but keeps the log, so later checks use
        // chosen.back() or a running count.
        set_file_chooser([this, answer](const QString &title, const QString &start, const QString &filter) {
            chosen.push_back({title, start, filter});
            return answer;
        });
    }
    QString exports(const QString &name = {}) const { return path("root/Exports") + (name.isEmpty() ? "" : "/" + name); }
    // The task created last.
    std::shared_ptr<Task> last_task() const {
        // The signal's first argument is the task id, looked up anew on each call. Null means no
        // task has been announced in this test.
        return added->isEmpty() ? nullptr : get_task_manager().get_task(added->last()[0].toString());
    }
    // Waits for the worker thread's own end (its reports are queued to us).
    static void wait_done(QThread *worker) {
        ASSERT_NE(worker, nullptr);
        // The tab may delete its worker while events are processed below. The guarded pointer
        // turns null then, and the wait takes that as finished.
        QPointer<QThread> guard(worker);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !guard || guard->isFinished(); }, 120000));
        // A finished thread may still have queued signals for this one. These two event passes
        // deliver them, so task status and button state are current when the caller checks them.
        QTest::qWait(0);
        QCoreApplication::processEvents();
    }
    void export_now() { click(widget->btn_export); }

    std::vector<Chosen> chosen;
    std::unique_ptr<QSignalSpy> added;
};

// Walks one tab through a chain of format changes and checks the button text and the visible
// options after each.
TEST_F(LibraryExportBarTest, FormatChangesSetTheButtonAndRows) {
    add_song("A");
    auto &w = open_tab();
    EXPECT_EQ(w.export_settings_label->text(), "MP3 192k \u00b7 Stereo");
    EXPECT_TRUE(w.chk_respect_mutes->isChecked());
    // The click alone stores the setting; no export is needed to save it.
    click(w.chk_respect_mutes);
    EXPECT_FALSE(QSettings().value("export/respect_track_mutes").toBool());

    // One step of the walk. A null choice or a false tick leaves that control as the row before
    // left it.
    struct Row {
        const char *format;  // chosen in the format combo (null: leave it)
        const char *sub;     // chosen in the sub-format combo (null: leave it)
        bool tick_merge;     // click the merge box
        const char *button;
        bool sub_shown, mutes_shown, merge_shown;
    };
    // Rows build on each other. Row three ticks merge, the three DAW and stems rows hide the box
    // without clearing it, and the return to StageRizod finds Full Backup and merge still set, so
    // the button reads "Merge into Backup" with no further click. The next row's click unticks it.
    const Row rows[] = {
        {nullptr, nullptr, false, "Export Songs (.st4s)", true, true, false},
        {nullptr, "Full Backup (.st4b)", false, "Export Backup (.st4b)", true, true, true},
        {nullptr, nullptr, true, "Merge into Backup (.st4b)", true, true, true},
        {"Reaper project (.rpp)", nullptr, false, "Export to Reaper project", false, false, false},
        {"Stems Folder (+ cue sheet)", nullptr, false, "Export to Stems Folder", false, false, false},
        {"Ableton Live Set (.als)", nullptr, false, "Export to Ableton Live Set", false, false, false},
        {"StageRizod", nullptr, false, "Merge into Backup (.st4b)", true, true, true},
        {nullptr, nullptr, true, "Export Backup (.st4b)", true, true, true},
        {nullptr, "Song Share (.st4s)", false, "Export Songs (.st4s)", true, true, false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.button);
        // The format goes first: the sub-format combo is hidden for the other targets, and
        // choose() needs a list it can open.
        if (r.format) test::choose(w.export_format_combo, r.format);
        if (r.sub) test::choose(w.st_subformat_combo, r.sub);
        if (r.tick_merge) click(w.chk_merge_mode);
        EXPECT_EQ(w.btn_export->text(), r.button);
        EXPECT_EQ(w.st_subformat_combo->isVisible(), r.sub_shown);
        EXPECT_EQ(w.chk_respect_mutes->isVisible(), r.mutes_shown);
        EXPECT_EQ(w.merge_row->isVisible(), r.merge_shown);
        // Browse follows the tick even while the merge row is hidden, as in the three rows between
        // the two StageRizod stretches.
        EXPECT_EQ(w.btn_browse_backup->isEnabled(), w.chk_merge_mode->isChecked());
        EXPECT_EQ(w.lbl_merge_path->text(), "No backup selected");
    }

    QSettings().setValue("export_bitrate", "320k");
    QSettings().setValue("export_mono", true);
    // The settings were written behind the tab's back, so the label is refreshed by hand.
    w._update_export_settings_label();
    EXPECT_EQ(w.export_settings_label->text(), "MP3 320k \u00b7 Mono");
}

// Ticks, table and playlist are put in different orders, so the list handed to each worker shows
// which order was used.
TEST_F(LibraryExportBarTest, EachFormatTakesTheSongsInItsOrder) {
    const QString a = add_song("A"), b = add_song("B"), c = add_song("C");
    auto &w = open_tab();
    // The table reads A, B, C while the ticks below go C, A, B, so neither order can pass for the
    // other.
    w.song_table->sortByColumn(LibrarianWidget::COL_TITLE, Qt::AscendingOrder);

    // A DAW target takes the tick order.
    test::choose(w.export_format_combo, "Reaper project (.rpp)");
    for (const char *t : {"C", "A", "B"}) tick(t);
    answer_choosers(path("out/set.rpp"));
    export_now();
    ASSERT_TRUE(w._format_export_worker);
    EXPECT_EQ(w._format_export_worker->staging_paths, (QStringList{c, a, b}));
    // Outside a playlist the set gets this default title, which also becomes the suggested file
    // name.
    EXPECT_EQ(w._format_export_worker->set_title, "Quivolt Set");
    ASSERT_EQ(chosen.size(), 1u);
    EXPECT_EQ(chosen[0].title, "Save the combined Reaper project (.rpp)");
    EXPECT_EQ(chosen[0].start, QDir(QDir::homePath()).filePath("Quivolt Set.rpp"));
    EXPECT_EQ(chosen[0].filter, "Reaper project (.rpp) (*.rpp)");
    // The button stays off while the worker runs and comes back once its end has been handled, as
    // checked after the wait.
    EXPECT_FALSE(w.btn_export->isEnabled());
    EXPECT_EQ(last_task()->title, "Exporting to Reaper project (.rpp)");
    EXPECT_EQ(last_task()->subtitle, "3 songs \u2192 one project");
    wait_done(w._format_export_worker);
    EXPECT_TRUE(w.btn_export->isEnabled());

    // A playlist view takes the playlist's order; the set keeps the
    // playlist's name, the file name loses "/" and "?".
    LibraryIndex *index = w._get_library_index();
    auto pl = index->create_playlist("Gig / Live?");
    ASSERT_TRUE(pl);
    // Playlist order B, C, A differs from the tick order A, C, B used below and from title order.
    ASSERT_TRUE(index->add_songs_to_playlist(pl->id, {b, c, a}));
    // The list must show the new playlist before the click can find its row.
    w._refresh_playlist_list();
    QTest::mouseClick(w.playlist_list->viewport(), Qt::LeftButton, {}, item_point(w.playlist_list, "Gig"));
    for (const char *t : {"A", "C", "B"}) tick(t);
    export_now();
    ASSERT_TRUE(w._format_export_worker);
    EXPECT_EQ(w._format_export_worker->staging_paths, (QStringList{b, c, a}));
    EXPECT_EQ(w._format_export_worker->set_title, "Gig / Live?");
    // Removing "/" and "?" from "Gig / Live?" leaves the two spaces that surrounded the slash,
    // hence the double space.
    EXPECT_EQ(chosen.back().start, QDir(QDir::homePath()).filePath("Gig  Live.rpp"));
    wait_done(w._format_export_worker);

    // StageRizod takes table order; none of them rendered: no package, the
    // task fails naming them.
    w._show_folder(ALL_SONGS_FOLDER_ID);
    // Sets title order for the view just opened, so the worker's expected list is A, B, C although
    // the ticks come as C, A, B.
    w.song_table->sortByColumn(LibrarianWidget::COL_TITLE, Qt::AscendingOrder);
    test::choose(w.export_format_combo, "StageRizod");
    for (const char *t : {"C", "A", "B"}) tick(t);
    export_now();
    ASSERT_TRUE(w._export_worker);
    EXPECT_EQ(w._export_worker->song_paths, (QStringList{a, b, c}));
    EXPECT_EQ(w._export_worker->mode, "song_share");
    // Keeps hold of the worker by itself: the tab's own pointer is expected to be null once the
    // export has ended.
    QPointer<ExportWorker> worker = w._export_worker;
    wait_done(worker);
    const auto task = last_task();
    EXPECT_EQ(task->title, "Exporting song share");
    EXPECT_EQ(task->status, TaskStatus::Failed);
    // The names follow the table order, not the order in which the songs were ticked.
    EXPECT_TRUE(task->error_message.value_or("").endsWith(": A, B, C")) << task->error_message.value_or("").toStdString();
    EXPECT_TRUE(QDir(exports()).entryList({"*.st4s"}).isEmpty());
    EXPECT_FALSE(w._export_worker);
    EXPECT_TRUE(w.btn_export->isEnabled());
}

// Runs several exports in a row from one tab and reads each package back, so file naming and
// leftovers from earlier runs are tested along with the contents.
TEST_F(LibraryExportBarTest, PackagesForRenderedSongsAreWrittenAndReadBack) {
    const QString a = add_song("Alpha", "Band", true, {"live"});
    const QString b = add_song("Bravo", "Band", true);
    const QString c = add_song("Charlie", "Band", true);
    const QString d = add_song("Delta", "Band", true);
    // The one song added as not rendered; it serves the left-out case further down.
    add_song("Echo Live", "Band", false);
    auto &w = open_tab();
    LibraryIndex *index = w._get_library_index();
    auto pl = index->create_playlist("Show");
    // Holds only two of the songs, in an order of its own; the full backup is later expected to
    // carry it.
    ASSERT_TRUE(pl && index->add_songs_to_playlist(pl->id, {c, a}));
    // Taken from the fixture's clock. The file names expected in this test share this stamp, which
    // is what forces the _2 and _3 suffixes.
    const QString stamp = export_stamp(clock->now().toLocalTime());

    // Ticks the titles, exports, waits for the end and clears the ticks again, so each run starts
    // with nothing selected.
    auto run_export = [&](const QStringList &titles) {
        for (const QString &t : titles) tick(t);
        export_now();
        ASSERT_TRUE(w._export_worker);
        QPointer<ExportWorker> worker = w._export_worker;
        wait_done(worker);
        // tick() toggles, so a second round clears the selection. Without it, the next run would
        // start with the previous run's songs still ticked.
        for (const QString &t : titles) tick(t);  // untick again
    };

    // Song share, twice within the minute: two files.
    run_export({"Alpha", "Bravo", "Charlie"});
    auto task = last_task();
    EXPECT_EQ(task->status, TaskStatus::Completed);
    EXPECT_EQ(task->subtitle, "songs_" + stamp + ".st4s");
    const QString share = exports("songs_" + stamp + ".st4s");
    EXPECT_EQ(song_titles(parse_json(zip_entry(share, "share_data.json")).value_or(ojson())),
              (QStringList{"Alpha", "Bravo", "Charlie"}));
    // Stems sit under the song's staging folder name inside the archive, not under its title.
    EXPECT_TRUE(zip_names(share).contains(QFileInfo(a).fileName() + "/Bass.mp3")) << zip_names(share).join(", ").toStdString();
    run_export({"Alpha"});
    EXPECT_EQ(last_task()->subtitle, "songs_" + stamp + "_2.st4s");
    EXPECT_EQ(last_task()->title, "Exporting song share");
    // The second export took a new name and left the first file in place.
    EXPECT_TRUE(QFileInfo::exists(share));
    EXPECT_EQ(song_titles(parse_json(zip_entry(exports("songs_" + stamp + "_2.st4s"), "share_data.json")).value_or(ojson())),
              QStringList{"Alpha"});

    // A never-rendered song ticked beside a rendered one is left out, and
    // the task says so by its title.
    run_export({"Alpha", "Echo Live"});
    // One unusable song doesn't fail the export as long as another can be packed: the status is
    // Completed and the omission is a warning. When no song is rendered, the task fails instead.
    task = last_task();
    EXPECT_EQ(task->status, TaskStatus::Completed);
    EXPECT_EQ(task->warnings, QStringList{"Left out, never rendered: Echo Live"});
    EXPECT_TRUE(get_task_manager().get_notifications(std::nullopt, 1).at(0).message.startsWith("Completed with warnings"));
    EXPECT_EQ(song_titles(parse_json(zip_entry(exports("songs_" + stamp + "_3.st4s"), "share_data.json")).value_or(ojson())),
              QStringList{"Alpha"});

    // Full backup with the library's playlist.
    test::choose(w.st_subformat_combo, "Full Backup (.st4b)");
    run_export({"Alpha", "Bravo", "Charlie"});
    // Suffixes count per file name: songs_ has already reached _3, but the first backup_ file with
    // this stamp gets none.
    const QString backup = exports("backup_" + stamp + ".st4b");
    EXPECT_EQ(last_task()->title, "Exporting backup");
    EXPECT_EQ(last_task()->subtitle, QFileInfo(backup).fileName());
    const ojson data = parse_json(zip_entry(backup, "backup_data.json")).value_or(ojson());
    EXPECT_EQ(song_titles(data), (QStringList{"Alpha", "Bravo", "Charlie"}));
    // Must stop the test on failure, because indexing a const ojson by a missing key is undefined.
    ASSERT_TRUE(data.contains("playlists"));
    ASSERT_EQ(data["playlists"].size(), 1u);
    EXPECT_EQ(json_str(data["playlists"][0], "name"), "Show");

    // Merge Delta into that backup: a new file; the base stays as it was.
    click(w.chk_merge_mode);
    answer_choosers(backup);
    click(w.btn_browse_backup);
    // The first chooser request in this test: the exports above went into the Exports folder
    // without asking for a path.
    ASSERT_EQ(chosen.size(), 1u);
    EXPECT_EQ(chosen[0].title, "Select ST4 Backup to Merge Into");
    EXPECT_EQ(chosen[0].start, path("root"));
    EXPECT_EQ(chosen[0].filter, "StageRizod Backup (*.st4b)");
    EXPECT_EQ(w.lbl_merge_path->text(), QFileInfo(backup).fileName());
    // The label shows only the file name; the full path is in the tooltip.
    EXPECT_EQ(w.lbl_merge_path->toolTip(), backup);
    // Taken before the merge and compared afterwards, so any change to the base's bytes is caught,
    // even one that leaves the song list the same.
    const QByteArray base_hash = QCryptographicHash::hash(test::read_all(backup), QCryptographicHash::Sha256);
    run_export({"Delta"});
    EXPECT_EQ(last_task()->title, "Merging into backup");
    EXPECT_EQ(last_task()->status, TaskStatus::Completed);
    // The base already holds the unsuffixed name, so the merged package becomes _2.
    const QString merged = exports("backup_" + stamp + "_2.st4b");
    EXPECT_EQ(song_titles(parse_json(zip_entry(merged, "backup_data.json")).value_or(ojson())),
              (QStringList{"Alpha", "Bravo", "Charlie", "Delta"}));
    EXPECT_EQ(QCryptographicHash::hash(test::read_all(backup), QCryptographicHash::Sha256), base_hash);
    // Unticking merge keeps the choice for the next tick.
    click(w.chk_merge_mode);
    EXPECT_EQ(w.lbl_merge_path->text(), "No backup selected");
    click(w.chk_merge_mode);
    EXPECT_EQ(w.lbl_merge_path->text(), QFileInfo(backup).fileName());
}

// Tries each refusal in turn. Beyond the message, the checks are that no task or worker came into
// being and that the button still works.
TEST_F(LibraryExportBarTest, GuardsReportAndStartNothing) {
    add_song("A", "Band", true);
    auto &w = open_tab();
    export_now();
    EXPECT_EQ(toasts().last(), "No songs selected | Tick the songs to export, then try again.");
    click(w.btn_stereo_mixes);
    EXPECT_EQ(toasts().last(), "No songs selected | Tick the songs to render, then try again.");

    // Merge ticked without a base, then with a base that has gone.
    test::choose(w.st_subformat_combo, "Full Backup (.st4b)");
    click(w.chk_merge_mode);
    tick("A");
    export_now();
    ASSERT_FALSE(boxes.empty());
    EXPECT_EQ(boxes.back().title, "Warning");
    EXPECT_EQ(boxes.back().text, "Merge mode is enabled but no valid backup is selected.\n"
                                 "Use 'Browse...' to select an existing .st4b backup.");
    // This file is never created. The chooser returns it all the same, and the export has to
    // notice that it's missing.
    answer_choosers(path("gone.st4b"));
    click(w.btn_browse_backup);
    export_now();
    // Two boxes in total, one per export attempt: choosing the missing file raised none itself.
    EXPECT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes.back().title, "Warning");
    EXPECT_TRUE(get_task_manager().get_all_tasks().empty());
    EXPECT_FALSE(w._export_worker);
    EXPECT_TRUE(w.btn_export->isEnabled());

    // No project root.
    QSettings().remove("project_root");
    // The methods are called directly from here on, so the check under test is reached without any
    // ticked songs.
    w._export_paths({path("x")});
    EXPECT_EQ(toasts().last(), "Project Root not set | Set it in Settings \u2192 General first.");
    w._export_multi_format("reaper", {path("x")});
    EXPECT_EQ(toasts().last(), "Project Root not set | Set it in Settings \u2192 General first.");
    // Put back so that the next call gets past the project root check and reaches the one for an
    // unknown format.
    QSettings().setValue("project_root", path("root"));
    w._export_multi_format("gone-plugin", {path("x")});
    EXPECT_EQ(toasts().last(), "Export format unavailable | 'gone-plugin' is not installed.");
    EXPECT_TRUE(get_task_manager().get_all_tasks().empty());
}

// "Export Folder..." during a running export is refused and leaves it
// alone; a window's drain reaches the running worker and never destroys it.
TEST_F(LibraryExportBarTest, ARunningExportIsNeitherReplacedNorDestroyed) {
    const QString a = add_song("A", "Band", true);
    QWidget window;
    // Built in a window of its own because the drain below takes the window and has to find the
    // worker through it.
    auto *tab = new LibrarianWidget(&window, timers);
    (new QVBoxLayout(&window))->addWidget(tab);
    window.resize(1280, 900);
    window.show();
    // The fixture's timers are moved by hand; this lets delayed work in the tab run before it is
    // used.
    timers->advance_ms(100);
    settle(*tab);
    auto folder = tab->_get_library_index()->create_folder("Gig");
    ASSERT_TRUE(folder && tab->_get_library_index()->move_songs_to_folder({a}, folder->id));
    tab->_refresh_folder_list();

    // Turns null when the worker object is deleted, which is how the test tells a living worker
    // from a destroyed one.
    QPointer<ExportWorker> worker;
    // Atomic because the flag may be set on the waiting thread while this one polls it.
    std::atomic<bool> compile_waits{false};
    // Lets the hook ignore waits on other paths. The key and the flag are declared before the
    // hook, so they outlive it.
    const QString key = StagingFolderLock::key_for(a);
    ScopedPathLockWaitHook hook([&](const QString &k) {
        if (k == key) compile_waits = true;
    });
    {
        // A render of the song holds its folder: the compile waits for it.
        StagingFolderLock render(a);
        // The format combo plays no part in a folder's export.
        tab->export_format_combo->setCurrentIndex(tab->export_format_combo->findData("reaper"));
        tab->_export_folder(folder->id);
        worker = tab->_export_worker;
        ASSERT_TRUE(worker);
        EXPECT_EQ(worker->mode, "song_share");
        EXPECT_EQ(worker->song_paths, QStringList{a});
        // Once this returns, the worker is known to be blocked on the song's lock, so the second
        // export and the drain really meet a running one.
        ASSERT_TRUE(QTest::qWaitFor([&] { return compile_waits.load(); }, 60000));
        tab->_export_folder(folder->id);
        EXPECT_EQ(toasts().last(), "Export already running | Wait for the current StageRizod export to finish, then try again.");
        // The refused call neither replaced the worker nor added a second task.
        EXPECT_EQ(tab->_export_worker, worker);
        EXPECT_EQ(get_task_manager().get_all_tasks().size(), 1u);

        stop_worker_threads(&window, 10);  // the main window's close drain

        // The lock is still held, so the worker can't have finished. It must have outlived the
        // drain and been handed to the thread keeper.
        ASSERT_TRUE(worker);
        EXPECT_TRUE(is_kept(worker));
    }
    // Leaving the block released the render lock, so the thread can run to its end and be deleted.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !worker; }, 120000));
    // Cancelled by the drain: nothing more was reported.
    EXPECT_EQ(last_task()->status, TaskStatus::Running);
}

// Covers work that runs to the end yet produces nothing: stereo mixes report it in a message box,
// a combined export in a toast.
TEST_F(LibraryExportBarTest, FailuresOfCombinedExportsAndStereoMixesAreReported) {
    QStringList folders;
    for (int i = 0; i < 10; ++i) folders << add_song(QStringLiteral("Song %1").arg(i));
    auto &w = open_tab();
    w.song_table->sortByColumn(LibrarianWidget::COL_TITLE, Qt::AscendingOrder);
    for (int i = 0; i < 10; ++i) tick(QStringLiteral("Song %1").arg(i));

    // Ten songs without stems: the first eight listed, then the rest counted.
    dialog_handlers.push_back([](QDialog &d) {
        // Runs while the click below is still inside the modal dialog, so it has to be queued
        // first. The type check keeps it from accepting some other dialog.
        ASSERT_NE(qobject_cast<BatchStereoMixDialog *>(&d), nullptr);
        d.accept();
    });
    click(w.btn_stereo_mixes);
    ASSERT_TRUE(w._stereo_mix_worker);
    // The songs were created as Song 0 to Song 9, so creation order and title order agree.
    EXPECT_EQ(w._stereo_mix_worker->staging_folders, folders);
    EXPECT_EQ(w._stereo_mix_worker->choices.out_root, exports("Stereo Mixes"));
    EXPECT_TRUE(w._stereo_mix_worker->choices.routing.has_value());
    EXPECT_FALSE(w.btn_stereo_mixes->isEnabled());
    wait_done(w._stereo_mix_worker);
    EXPECT_TRUE(w.btn_stereo_mixes->isEnabled());
    EXPECT_EQ(last_task()->title, "Rendering stereo mixes");
    EXPECT_EQ(last_task()->subtitle, "10 songs");
    // A run that renders nothing still counts as completed; the details are left to the box.
    EXPECT_EQ(last_task()->status, TaskStatus::Completed);
    ASSERT_FALSE(boxes.empty());
    EXPECT_EQ(boxes.back().title, "Stereo Mixes");
    QStringList expected{"Rendered 0 stereo mix(es) for 0 song(s); 10 song(s) produced nothing", "",
                         "Songs that produced nothing:"};
    // With ten failures, songs 0 to 7 get a bullet and the other 10 - 8 = 2 are counted in the
    // closing line.
    for (int i = 0; i < 8; ++i) expected << QStringLiteral("\u2022 Song %1: no source stems found on disk").arg(i);
    expected << "\u2026and 2 more";
    EXPECT_EQ(boxes.back().text.split('\n'), expected);

    // A combined export where every song fails to load still completes its task.
    for (const QString &f : folders.mid(0, 2)) write_file("root/_StagingDB/" + QFileInfo(f).fileName() + "/project_state.json", "{");
    // Two state files now hold a lone "{", which isn't valid JSON; the tab rereads the library
    // before those songs are ticked.
    reload(w);
    w.song_table->sortByColumn(LibrarianWidget::COL_TITLE, Qt::AscendingOrder);
    tick("Song 0");
    tick("Song 1");
    test::choose(w.export_format_combo, "Reaper project (.rpp)");
    answer_choosers(path("out/set.rpp"));
    export_now();
    wait_done(w._format_export_worker);
    EXPECT_EQ(last_task()->status, TaskStatus::Completed);
    ASSERT_FALSE(toasts().isEmpty());
    // The message names the song by its staging folder, Song_0__1, not by its title.
    EXPECT_TRUE(toasts().last().startsWith("Export failed | Song_0__1: ")) << toasts().last().toStdString();
    // Still only the stereo mix box: the failed export added none.
    EXPECT_EQ(boxes.size(), 1u);
}

// Checks the drawn pixels and the layout of the bar with merge on and a backup chosen, the state
// that shows the most controls.
TEST_F(LibraryExportBarTest, BarLooksInMergeMode) {
    add_song("A", "Band", true);
    QWidget window;
    auto *tab = open_tab_in(window);
    // A fatal assertion inside open_tab_in ends only that helper, so the test has to stop itself
    // here.
    ASSERT_FALSE(HasFailure());
    test::choose(tab->st_subformat_combo, "Full Backup (.st4b)");
    click(tab->chk_merge_mode);
    // The content isn't a real archive. That is enough here, since the file is only chosen and
    // never merged.
    write_file("root/Exports/backup_old.st4b", "x");
    answer_choosers(path("root/Exports/backup_old.st4b"));
    click(tab->btn_browse_backup);
    QApplication::processEvents();
    const QImage img = test::grab_window(&window, "library_export_bar.png");
    // Gives a widget's rectangle in window coordinates, the ones used to look up pixels in the
    // grabbed image.
    auto in = [&](QWidget *w) { return QRect(w->mapTo(&window, QPoint(0, 0)), w->size()); };

    // The bar on the surface colour, every control inside it.
    const QRect bar = in(tab->bottom_bar);
    // The inset skips the bar's edges. A third is enough because controls cover part of the
    // surface: a bar of 1200 by 60 would need more than 24000 matching pixels.
    EXPECT_GT(test::count_near(img, bar.adjusted(2, 3, -2, -2), QColor(Colors::SURFACE), 4), bar.width() * bar.height() / 3);
    // The list type is spelled out because the members are pointers to different widget classes,
    // from which no common type could be deduced.
    for (QWidget *c : std::initializer_list<QWidget *>{tab->chk_merge_mode, tab->btn_browse_backup, tab->lbl_merge_path,
                                                       tab->chk_respect_mutes, tab->btn_stereo_mixes, tab->export_format_combo,
                                                       tab->st_subformat_combo, tab->btn_export, tab->export_settings_label})
        EXPECT_TRUE(bar.contains(in(c))) << c->metaObject()->className();
    // The accent export button, the chosen backup's name in the accent colour.
    const QRect button = in(tab->btn_export).adjusted(3, 3, -3, -3);
    EXPECT_GT(test::count_near(img, button, QColor(Colors::ACCENT_PRIMARY), 30), button.width() * button.height() / 3);
    // Text covers few pixels and its edges blend into the background, hence the low count and the
    // wide colour tolerance.
    EXPECT_GT(test::count_near(img, in(tab->lbl_merge_path), QColor(Colors::ACCENT_PRIMARY), 60), 15);
    EXPECT_EQ(tab->lbl_merge_path->text(), "backup_old.st4b");
    // Comparing with an empty list makes a failure print the clipped controls.
    EXPECT_EQ(test::clipped_controls(&window), QStringList());
}

} // namespace
} // namespace qv
