// Song downloads from the Downloader tab offscreen, driven by a scripted
// source that writes real WAV stems and holds songs at a pause until the
// test lets them go: statuses on their own rows through sorts and refills,
// the batch task and its step texts, markers and stem hashes, repeated
// presses, unconfigured sources, the precompute switch, and the row menu.
#include "gui/downloader/downloader_widget.h"

#include "core/acquisition/download_folders.h"
#include "core/ai/precompute_runner.h"
#include "core/app/secrets.h"
#include "core/library/song_folder_marker.h"
#include "core/net/credits.h"
#include "core/util/json.h"
#include "fakes/fake_file_server.h"
#include "fakes/memory_secret_store.h"
#include "fakes/scripted_download_source.h"
#include "gui/downloader/add_links_dialog.h"
#include "gui/gui_test_kit.h"
#include "gui/theme/theme.h"
#include "gui/widgets/checkable_table_widget.h"
#include "gui/widgets/open_folder.h"
#include "support/build_paths.h"

#include <QCryptographicHash>
#include <QDialogButtonBox>
#include <QHeaderView>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QSettings>
#include <QThreadPool>

namespace qv {
namespace {

using test::ScriptedDownloadSource;

SongInfo song(const char *title, const char *artist, const char *source = "scripted") {
    SongInfo s;
    s.title = title;
    s.artist = artist;
    s.source = source;
    return s;
}

// Picks songs into the table as a picker source would, so each is a row.
class PickingSource : public ScriptedDownloadSource {
public:
    PickingSource() : ScriptedDownloadSource("scripted", "Scripted") { picker_label = "Pick…"; }
    std::unique_ptr<SongPicker> create_picker(void *) override {
        struct Picker : SongPicker {
            std::vector<SongInfo> songs;
            int exec() override { return 1; }
            std::vector<SongInfo> selected_songs() const override { return songs; }
        };
        auto p = std::make_unique<Picker>();
        p->songs = picked;
        return p;
    }
    std::vector<SongInfo> picked;
};

class DownloadsTest : public test::GuiTest {
protected:
    void SetUp() override {
        GuiTest::SetUp();
        downloads = path("Music/dl");
        QSettings().setValue("download_path", downloads);
        source = std::make_shared<PickingSource>();
        QObject::connect(&get_task_manager(), &TaskManager::task_updated, [this](const QString &id) {
            if (const auto t = get_task_manager().get_task(id); t && t->current_step.startsWith("Completed"))
                if (steps.isEmpty() || steps.last() != t->current_step) steps << t->current_step;
        });
    }
    void TearDown() override {
        for (const QString &t : paused) source->release(t);
        widget.reset();
        set_folder_opener(nullptr);
        EXPECT_TRUE(hashes.wait_idle(std::chrono::seconds(30)));
        GuiTest::TearDown();
    }

    // The tab with the scripted source, which picks `titles` (one row each;
    // the paused ones wait for release()).
    DownloaderWidget &make(const std::vector<SongInfo> &songs, const QStringList &pause = {},
                           std::vector<SourcePtr> more = {}) {
        for (const QString &t : pause) {
            ScriptedDownloadSource::Script s;
            s.pause = true;
            source->script(t, s);
            paused << t;
        }
        source->picked = songs;
        std::vector<SourcePtr> plugins{source};
        plugins.insert(plugins.end(), more.begin(), more.end());
        widget = std::make_unique<DownloaderWidget>(nullptr, [plugins] { return plugins; }, timers);
        widget->hash_threads = &hashes;
        // The paused downloads must all run at once on a machine of any size.
        widget->threadpool->setMaxThreadCount(8);
        widget->resize(1100, 560);
        widget->show();
        widget->source_combo->setCurrentIndex(widget->source_combo->findData("scripted"));
        if (!songs.empty()) {
            dialog_handlers.push_back([](QDialog &d) { d.accept(); });  // name review
            widget->open_source_picker();
        }
        return *widget;
    }
    void fail_song(const QString &title, const QString &error, bool pause = false) {
        ScriptedDownloadSource::Script s;
        s.error = error;
        s.pause = pause;
        source->script(title, s);
        if (pause) paused << title;
    }

    int row_of(const QString &title) const {
        for (int r = 0; r < widget->table->rowCount(); ++r)
            if (widget->table->item(r, 1)->text() == title) return r;
        return -1;
    }
    QTableWidgetItem *status(const QString &title) const { return widget->table->item(row_of(title), 3); }
    bool ticked(const QString &title) const {
        return widget->table->item(row_of(title), 0)->checkState() == Qt::Checked;
    }
    void tick(const QString &title) { widget->table->item(row_of(title), 0)->setCheckState(Qt::Checked); }
    void tick_all() { click(widget->select_all_btn); }
    void press_download() { click(widget->download_btn); }
    void wait_status(const QString &title, const QString &text) {
        EXPECT_TRUE(QTest::qWaitFor([&] { return row_of(title) >= 0 && status(title)->text() == text; }, 30000))
            << title.toStdString() << " reads " << (row_of(title) >= 0 ? status(title)->text().toStdString() : "-");
    }
    void release(const QString &title) {
        source->release(title);
        paused.removeAll(title);
    }
    std::vector<std::shared_ptr<Task>> download_tasks() const {
        std::vector<std::shared_ptr<Task>> out;
        for (const auto &t : get_task_manager().get_all_tasks())
            if (t->type == TaskType::Download) out.push_back(t);
        return out;
    }
    bool idle() const { return widget->_active_workers.empty(); }
    void wait_idle() { EXPECT_TRUE(QTest::qWaitFor([&] { return idle(); }, 30000)); }
    QString folder_of(const char *title, const char *artist) const {
        return downloads + "/" + song_folder_name(title, artist);
    }
    // "+ Add Song from Links" with the Direct Links source, as the user does.
    void add_links(const QString &title, const QString &artist, const QStringList &links) {
        widget->source_combo->setCurrentIndex(widget->source_combo->findData("direct"));
        dialog_handlers.push_back([=](QDialog &d) {
            auto &dialog = dynamic_cast<AddLinksDialog &>(d);
            QTest::keyClicks(dialog.title_edit(), title);
            QTest::keyClicks(dialog.artist_edit(), artist);
            dialog.links_edit()->setPlainText(links.join('\n'));
            click(dialog.ok_button());
        });
        click(widget->add_links_btn);
    }

    QString downloads;
    std::shared_ptr<PickingSource> source;
    std::unique_ptr<DownloaderWidget> widget;
    PrecomputeThreads hashes;
    QStringList steps;
    QStringList paused;
};

TEST_F(DownloadsTest, ABatchWithOneFailureCountsEverySongAndCompletes) {
    fail_song("Second", "HTTP 404", true);
    auto &w = make({song("First", "Band"), song("Second", "Band"), song("Third", "Band")}, {"First", "Third"});
    tick_all();
    press_download();

    const auto tasks = download_tasks();
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks[0]->title, "Downloading 3 tracks");
    EXPECT_EQ(tasks[0]->subtitle, "3 tracks queued");
    EXPECT_FALSE(tasks[0]->cancellable);
    for (const char *t : {"First", "Second", "Third"}) {
        ASSERT_TRUE(source->wait_reached(t)) << "never started";
        wait_status(t, "Preparing…");
    }

    // A second press while all three run queues none of them again, and
    // their rows go on showing their downloads.
    press_download();
    EXPECT_EQ(download_tasks().size(), 1u);
    EXPECT_EQ(w._active_workers.size(), 3u);
    for (const char *t : {"First", "Second", "Third"}) EXPECT_EQ(status(t)->text(), "Preparing…") << t;

    // Nor can a running song be renamed: its download writes under the old name.
    auto *title_cell = w.table->item(row_of("First"), 1);
    title_cell->setText("Renamed");
    EXPECT_EQ(row_of("Renamed"), -1);
    EXPECT_EQ(w.song_at_row(row_of("First"))->title, "First");
    EXPECT_TRUE(toasts().contains("Download in progress | “First - Band” is still downloading; rename it when it is done."))
        << toasts().join("\n").toStdString();

    release("First");
    ASSERT_TRUE(QTest::qWaitFor([&] { return steps.size() == 1; }, 30000));
    release("Second");
    ASSERT_TRUE(QTest::qWaitFor([&] { return steps.size() == 2; }, 30000));
    release("Third");
    wait_idle();
    EXPECT_EQ(steps, QStringList({"Completed 1/3", "Completed 2/3 (with errors)", "Completed 3/3"}));
    EXPECT_EQ(tasks[0]->status, TaskStatus::Completed);
    EXPECT_DOUBLE_EQ(tasks[0]->progress, 1.0);
    // Its notice names the song that failed.
    ASSERT_FALSE(toasts().isEmpty());
    EXPECT_TRUE(toasts().last().startsWith("Downloading 3 tracks | Completed with warnings"))
        << toasts().last().toStdString();
    EXPECT_TRUE(toasts().last().endsWith("\nSecond - Band failed: HTTP 404")) << toasts().last().toStdString();

    EXPECT_EQ(status("Second")->text(), "Error");
    EXPECT_EQ(status("Second")->toolTip(), "HTTP 404");
    EXPECT_EQ(status("Second")->foreground().color(), QColor(Colors::ERROR));
    EXPECT_TRUE(ticked("Second"));
    for (const char *t : {"First", "Third"}) {
        EXPECT_EQ(status(t)->text(), "Downloaded") << t;
        EXPECT_EQ(status(t)->foreground().color(), QColor(Colors::SUCCESS)) << t;
        EXPECT_FALSE(ticked(t)) << t;
    }
    for (const char *t : {"First", "Second", "Third"}) EXPECT_EQ(source->calls(t), 1) << t;

    ASSERT_TRUE(hashes.wait_idle(std::chrono::seconds(30)));
    for (const char *t : {"First", "Third"}) {
        const auto marker = read_marker(folder_of(t, "Band"));
        ASSERT_TRUE(marker) << t;
        EXPECT_EQ(json_str(*marker, "title"), t);
        EXPECT_EQ(json_str(*marker, "source"), "scripted");
        const PristineReport report = verify_pristine(folder_of(t, "Band"));
        EXPECT_TRUE(report.verified) << t << ": " << report.summary().toStdString();
        EXPECT_EQ(report.matched, QStringList({"Drums.wav", "Vocals.wav"})) << t;
    }
    // The failed song left a stem but gets no marker.
    EXPECT_FALSE(read_marker(folder_of("Second", "Band")));

    // Once it is done the song can be downloaded again.
    tick("First");
    press_download();
    wait_idle();
    EXPECT_EQ(source->calls("First"), 2);
    EXPECT_EQ(download_tasks().size(), 2u);
}

TEST_F(DownloadsTest, ABatchWhoseSongsAllFailFailsItsTaskWithTheFirstError) {
    fail_song("One", "HTTP 500", true);
    fail_song("Two", "No stems could be downloaded.", true);
    make({song("One", "Band"), song("Two", "Band")});
    tick_all();
    press_download();
    ASSERT_TRUE(source->wait_reached("One")) << "never started";
    ASSERT_TRUE(source->wait_reached("Two")) << "never started";
    release("One");
    ASSERT_TRUE(QTest::qWaitFor([&] { return steps.size() == 1; }, 30000));
    release("Two");
    wait_idle();
    const auto tasks = download_tasks();
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks[0]->status, TaskStatus::Failed);
    EXPECT_EQ(tasks[0]->error_message.value_or(""), "HTTP 500");
    EXPECT_EQ(steps, QStringList({"Completed 1/2 (with errors)", "Completed 2/2 (with errors)"}));
}

TEST_F(DownloadsTest, OverlappingBatchesEachEndTheirOwnTask) {
    auto &w = make({song("Early", "Band"), song("Late", "Band")}, {"Early", "Late"});
    tick("Early");
    press_download();
    const auto early = get_task_manager().get_task(w._download_batch->task_id);
    tick("Late");  // Early is still ticked and running: only Late is new
    press_download();
    const auto late = get_task_manager().get_task(w._download_batch->task_id);
    ASSERT_TRUE(early && late && early != late);
    EXPECT_EQ(late->title, "Downloading 1 tracks");
    release("Late");
    ASSERT_TRUE(QTest::qWaitFor([&] { return late->status == TaskStatus::Completed; }, 30000));
    EXPECT_EQ(early->status, TaskStatus::Running);
    // Ticked on a row of a refill while it runs, Early is not queued again,
    // and that row says why.
    w._rebuild_songs();
    tick("Early");
    press_download();
    EXPECT_EQ(download_tasks().size(), 2u);
    EXPECT_EQ(status("Early")->text(), "Skipped");
    EXPECT_EQ(status("Early")->toolTip(),
              "Not downloaded: another download of “Early - Band” is queued or running.");
    release("Early");
    wait_idle();
    EXPECT_EQ(early->status, TaskStatus::Completed);
    EXPECT_EQ(early->current_step, "Completed 1/1");
    EXPECT_EQ(source->calls("Early"), 1);
}

TEST_F(DownloadsTest, StatusesStayOnTheirSongsThroughSortsAndRefills) {
    auto &w = make({song("Alpha", "Band"), song("Bravo", "Band"), song("Charlie", "Band")}, {"Alpha", "Bravo"});
    tick("Alpha");
    tick("Bravo");
    press_download();
    ASSERT_TRUE(source->wait_reached("Alpha")) << "never started";
    ASSERT_TRUE(source->wait_reached("Bravo")) << "never started";
    wait_status("Alpha", "Preparing…");

    // Sorting by title, descending, moves the rows under the running downloads.
    QHeaderView *header = w.table->horizontalHeader();
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {},
                      QPoint(header->sectionViewportPosition(1) + 20, header->height() / 2));
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {},
                      QPoint(header->sectionViewportPosition(1) + 20, header->height() / 2));
    ASSERT_EQ(w.table->item(0, 1)->text(), "Charlie");
    release("Alpha");
    wait_status("Alpha", "Downloaded");
    EXPECT_EQ(status("Bravo")->text(), "Preparing…");
    EXPECT_EQ(status("Charlie")->text(), "Ready");
    EXPECT_FALSE(ticked("Alpha"));
    EXPECT_TRUE(ticked("Bravo"));

    // A song added from links fills the table anew: Bravo's row shows its
    // disk state then and no longer changes, but its marker is still written.
    dialog_handlers.push_back([](QDialog &d) {
        d.findChildren<QLineEdit *>().at(0)->setText("Delta");
        d.findChild<QPlainTextEdit *>()->setPlainText("http://127.0.0.1:9/d.wav");
        d.findChild<QDialogButtonBox *>()->button(QDialogButtonBox::Ok)->click();
    });
    w.source_combo->setCurrentIndex(w.source_combo->findData("direct"));
    click(w.add_links_btn);
    ASSERT_NE(row_of("Delta"), -1);
    EXPECT_EQ(status("Bravo")->text(), "Ready");
    release("Bravo");
    wait_idle();
    EXPECT_EQ(status("Bravo")->text(), "Ready");
    EXPECT_EQ(status("Alpha")->text(), "Downloaded");
    ASSERT_TRUE(hashes.wait_idle(std::chrono::seconds(30)));
    EXPECT_TRUE(verify_pristine(folder_of("Bravo", "Band")).verified);
    EXPECT_EQ(download_tasks().at(0)->status, TaskStatus::Completed);
}

TEST_F(DownloadsTest, OneUnconfiguredSourceBlocksTheWholeBatch) {
    auto locked = std::make_shared<ScriptedDownloadSource>("locked", "Locked");
    locked->configured = false;
    locked->not_configured_message = "Sign in to Locked first.";
    make({song("Free", "Band"), song("Closed", "Band", "locked")}, {}, {locked});
    tick_all();
    press_download();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].title, "Not Configured");
    EXPECT_EQ(boxes[0].text, "Sign in to Locked first.");
    EXPECT_TRUE(download_tasks().empty());
    EXPECT_TRUE(idle());
    EXPECT_EQ(source->calls("Free"), 0);
    EXPECT_EQ(status("Free")->text(), "Ready");
}

TEST_F(DownloadsTest, MissingFoldersAreReportedAndNothingStarts) {
    auto &w = make({song("Lost", "Band")});
    // The downloads folder would sit under a file: it cannot be made.
    write_file("Music/blocker", "not a folder");
    QSettings().setValue("download_path", path("Music/blocker/dl"));
    tick("Lost");
    press_download();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].title, "Error");
    EXPECT_TRUE(boxes[0].text.startsWith("Could not create download directory:\n")) << boxes[0].text.toStdString();
    EXPECT_TRUE(download_tasks().empty());
    EXPECT_EQ(source->calls("Lost"), 0);

    // Neither the song's folder nor the downloads folder exists.
    QStringList shown;
    set_folder_opener([&](const QString &p) {
        shown << p;
        return Status();
    });
    w.open_in_file_manager(song("Lost", "Band"));
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[1].title, "Folder Not Found");
    EXPECT_EQ(boxes[1].text, "Could not find the download folder:\n" + path("Music/blocker/dl"));
    EXPECT_TRUE(shown.isEmpty());
    // With the downloads folder back, a song not yet downloaded shows that folder.
    QSettings().setValue("download_path", downloads);
    QDir().mkpath(downloads);
    w.open_in_file_manager(song("Lost", "Band"));
    EXPECT_EQ(shown, QStringList{downloads});
}

TEST_F(DownloadsTest, SongsWithoutAKnownSourceUseTheCurrentOne) {
    auto &w = make({song("Orphan", "Band", "gone")});
    w.source_combo->setCurrentIndex(w.source_combo->findData("scripted"));
    tick("Orphan");
    press_download();
    wait_idle();
    EXPECT_EQ(source->calls("Orphan"), 1);
    EXPECT_EQ(status("Orphan")->text(), "Downloaded");
}

TEST_F(DownloadsTest, PrecomputeRunsOnlyWithALanguageModelKey) {
    QSettings().setValue("enable_parallel_precompute", true);
    make({song("Keyless", "Band")});
    tick("Keyless");
    press_download();
    wait_idle();
    EXPECT_FALSE(source->saw_precompute_hooks);
    EXPECT_FALSE(QFileInfo::exists(folder_of("Keyless", "Band") + "/precompute.json"));

    // With a key the stems are categorised and the vocal's length reaches the lyric sync.
    auto store = std::make_shared<test::MemorySecretStore>();
    store->put("nanogpt_key", "nano-key");
    store->put("elevenlabs_key", "voice-key");
    set_secret_store(store);
    set_advanced_mode(true);
    QSettings().setValue("llm_provider", "nanogpt");
    QStringList categorised;
    int vocal_seconds = -1;
    QString vocal_path;
    widget->precompute_setup = [&](PrecomputeRunner &runner) {
        PrecomputeRunner::Jobs jobs;
        jobs.categorize = [&categorised](const QStringList &names, const QString &key, const QString &model) {
            categorised = names;
            EXPECT_EQ(key, "nano-key");
            EXPECT_EQ(model, "gpt-4o-mini");
            return Result<std::vector<ojson>>(std::vector<ojson>{});
        };
        jobs.lyric_sync = [&](const PrecomputeLyricRequest &r, const std::function<bool()> &) {
            vocal_seconds = r.duration_seconds;
            vocal_path = r.vocal_track_path;
            EXPECT_EQ(r.elevenlabs_key, "voice-key");
            return Result<LyricSyncOutcome>(qv::fail("no lyrics here"));
        };
        runner.set_jobs(jobs);
    };
    tick("Keyless");
    press_download();
    wait_idle();
    EXPECT_TRUE(source->saw_precompute_hooks);
    EXPECT_EQ(categorised, QStringList({"Drums.mp3", "Vocals.mp3"}));
    EXPECT_EQ(vocal_seconds, 1);  // 1.2 s of audio
    EXPECT_EQ(vocal_path, folder_of("Keyless", "Band") + "/Vocals.wav");
    const auto saved = load_precompute(folder_of("Keyless", "Band"));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->categorization_status, PRECOMPUTE_SUCCESS);
    EXPECT_EQ(saved->lyric_sync_status, PRECOMPUTE_ERROR);
    set_secret_store(nullptr);
}

// A song whose folder name meets a downloaded song's downloads beside it, not
// over it: its row reads "Ready" until then and "Downloaded" after, it opens
// its own folder, and the other song keeps its stem and its marker.
TEST_F(DownloadsTest, ASongWhoseFolderNameMeetsADownloadedOneGetsAFolderOfItsOwn) {
    test::FakeFileServer server;
    ASSERT_TRUE(server.ok());
    server.file("/dots/Drums.wav", "dots");
    const QString taken = downloads + "/Choir";
    write_file(QDir(home()).relativeFilePath(taken + "/Drums.wav"), "plain");
    write_marker(taken, song("Choir", "", "direct"));
    auto &w = make({});
    SongInfo dots = song("Choir.", "", "direct");
    dots.stem_urls = {server.url("/dots/Drums.wav").toStdString()};
    w._adhoc_songs.push_back(std::make_shared<SongInfo>(dots));
    w.reload_sources();
    ASSERT_EQ(w.table->rowCount(), 2);
    EXPECT_EQ(status("Choir")->text(), "Downloaded");
    EXPECT_EQ(status("Choir.")->text(), "Ready");

    tick("Choir.");
    press_download();
    wait_idle();
    EXPECT_EQ(status("Choir.")->text(), "Downloaded");
    ASSERT_TRUE(hashes.wait_idle(std::chrono::seconds(30)));
    const QString own = downloads + "/Choir (2)";
    EXPECT_EQ(test::read_all(taken + "/Drums.wav"), "plain");
    EXPECT_EQ(json_str(read_marker(taken).value_or(ojson::object()), "title"), "Choir");
    EXPECT_EQ(test::read_all(own + "/Drums.wav"), "dots");
    EXPECT_EQ(json_str(read_marker(own).value_or(ojson::object()), "title"), "Choir.");

    // Scanned again, both songs are on disk, each in its own folder.
    w.reload_sources();
    ASSERT_EQ(w.table->rowCount(), 2);
    QStringList opened;
    QObject::connect(&w, &DownloaderWidget::request_open_project, [&](const QString &p) { opened << p; });
    for (const char *t : {"Choir", "Choir."}) {
        EXPECT_EQ(status(t)->text(), "Downloaded") << t;
        w.open_in_workbench(*w.song_at_row(row_of(t)));
    }
    EXPECT_EQ(opened, QStringList({taken, own}));
}

// Links given under a name that already has a row come down, or the dialog
// says the name is taken, never dropped: beside the user's own folder (its
// row renamed to that name) they take a folder of their own and the user's
// files stay as they were, also with both rows ticked, where the user's row
// says why it was not downloaded; given again for a song picked before, the
// new links replace the old; a download the program made under that name is
// named as taken and nothing is added.
TEST_F(DownloadsTest, LinksGivenUnderANameThatHasARowAreUsedOrTheNameIsTaken) {
    enum class Meets { RenamedUserFolder, PickedBefore, DownloadedBefore };
    struct Case {
        const char *name;
        Meets meets;
        const char *lands;  // the folder the new links come down into; none: refused
        bool tick_both = false;  // the row the links meet is ticked too
    };
    const Case cases[] = {
        {"a renamed row of the user's folder: a folder of their own", Meets::RenamedUserFolder,
         "Harbour Lights (Live) - The Ports (2)"},
        {"both rows of the name ticked: the links come down, the user's row says why not",
         Meets::RenamedUserFolder, "Harbour Lights (Live) - The Ports (2)", true},
        {"a song picked before, not downloaded: the new links", Meets::PickedBefore,
         "Harbour Lights (Live) - The Ports"},
        {"a song downloaded before: the name is taken", Meets::DownloadedBefore, nullptr},
    };
    test::FakeFileServer server;
    ASSERT_TRUE(server.ok());
    server.file("/old/Drums.wav", "old drums");
    server.file("/new/Keys.wav", "new keys");
    server.file("/new/Vox.wav", "new vox");
    const QString user = downloads + "/Harbour Lights - The Ports";
    const QString live = downloads + "/Harbour Lights (Live) - The Ports";
    const auto rel = [&](const QString &p) { return QDir(home()).relativeFilePath(p); };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        widget.reset();
        boxes.clear();
        QDir(downloads).removeRecursively();
        QDir().mkpath(downloads);
        if (c.meets == Meets::RenamedUserFolder) {
            write_file(rel(user + "/Bass.wav"), "the user's bass");
            write_file(rel(user + "/notes.txt"), "capo 2");
        }
        if (c.meets == Meets::DownloadedBefore) {
            write_file(rel(live + "/Drums.wav"), "old drums");
            write_marker(live, song("Harbour Lights (Live)", "The Ports", "direct"));
        }
        const auto user_before = test::files_with_bytes(user);
        const auto live_before = test::files_with_bytes(live);
        auto &w = make({});
        w.source_combo->setCurrentIndex(w.source_combo->findData("direct"));
        if (c.meets == Meets::RenamedUserFolder) {
            ASSERT_NE(row_of("Harbour Lights"), -1);
            w.table->item(row_of("Harbour Lights"), 1)->setText("Harbour Lights (Live)");
        }
        const auto add_links = [&](const QStringList &links) {
            dialog_handlers.push_back([links](QDialog &d) {
                auto &dialog = dynamic_cast<AddLinksDialog &>(d);
                QTest::keyClicks(dialog.title_edit(), "Harbour Lights (Live)");
                QTest::keyClicks(dialog.artist_edit(), "The Ports");
                dialog.links_edit()->setPlainText(links.join('\n'));
                click(dialog.ok_button());
            });
            click(w.add_links_btn);
        };
        if (c.meets == Meets::PickedBefore) add_links({server.url("/old/Drums.wav")});
        const int rows_before = w.table->rowCount();
        add_links({server.url("/new/Keys.wav"), server.url("/new/Vox.wav")});
        if (!c.lands) {
            ASSERT_FALSE(boxes.empty());
            EXPECT_EQ(boxes.back().title, "Name already used");
            EXPECT_EQ(boxes.back().text, "“Harbour Lights (Live) - The Ports” already exists in your downloads folder.");
            EXPECT_EQ(w.table->rowCount(), rows_before);
            EXPECT_EQ(test::files_with_bytes(live), live_before);
            continue;
        }
        EXPECT_TRUE(boxes.empty());
        // The row of the new links is ticked and downloaded.
        int links_row = -1;
        for (int r = 0; r < w.table->rowCount(); ++r)
            if (w.song_at_row(r)->stem_urls.size() == 2) links_row = r;
        ASSERT_NE(links_row, -1);
        EXPECT_EQ(w.table->item(links_row, 3)->text(), "Ready");
        w.table->item(links_row, 0)->setCheckState(Qt::Checked);
        const int other_row = links_row == 0 ? 1 : 0;
        if (c.tick_both) w.table->item(other_row, 0)->setCheckState(Qt::Checked);
        press_download();
        wait_idle();
        EXPECT_EQ(w.table->item(links_row, 3)->text(), "Downloaded") << w.table->item(links_row, 3)->toolTip().toStdString();
        if (c.tick_both) {
            EXPECT_EQ(w.table->item(other_row, 3)->text(), "Skipped");
            EXPECT_EQ(w.table->item(other_row, 3)->foreground().color(), QColor(Colors::WARNING));
            EXPECT_EQ(w.table->item(other_row, 3)->toolTip(),
                      "Not downloaded: another download of “Harbour Lights (Live) - The Ports” is queued or "
                      "running.");
            EXPECT_EQ(w.table->item(other_row, 0)->checkState(), Qt::Checked);
        }
        ASSERT_TRUE(hashes.wait_idle(std::chrono::seconds(30)));
        const QString lands = downloads + "/" + c.lands;
        EXPECT_EQ(test::read_all(lands + "/Keys.wav"), "new keys");
        EXPECT_EQ(test::read_all(lands + "/Vox.wav"), "new vox");
        EXPECT_FALSE(QFileInfo::exists(lands + "/Drums.wav"));
        EXPECT_EQ(server.hits("/old/Drums.wav"), 0);
        if (c.meets == Meets::RenamedUserFolder) {
            // Moved by the rename, the user's folder keeps its files and no mark.
            EXPECT_EQ(test::files_with_bytes(live), user_before);
            EXPECT_FALSE(read_marker(live).has_value());
        }
    }
}

// A download some of whose links fail says which stems it lacks, on its row
// (after a refill too) and in its task's notice, and stays ticked; the
// corrected links given under its name, one download at a time, come down
// into its own folder beside the stems it has, never over one of them
// whatever the names the links give, and only once nothing is missing does
// it read "Downloaded" and its name is taken again. Scanned again, it is
// one row, and ticking it fetches nothing over it.
TEST_F(DownloadsTest, ADownloadThatLeftStemsOutSaysWhichAndTakesTheCorrectedLinksIntoItsFolder) {
    using Files = std::map<std::string, std::string>;
    const test::HeaderList named_stem{{"Content-Disposition", "attachment; filename=\"stem.mp3\""}};
    struct Case {
        const char *name;
        std::function<void(test::FakeFileServer &)> serve;  // besides a 404 for any other path
        QStringList links;              // the first download's
        QStringList failures;           // what it went without
        std::vector<QStringList> fixes;  // corrected links, one download each
        Files files;                    // the folder's stems at the end
    };
    const Case cases[] = {
        {"a mistyped link (404)",
         [](test::FakeFileServer &s) {
             s.file("/good/Drums.wav", "drums");
             s.file("/fixed/Bass.wav", "bass");
         },
         {"/good/Drums.wav", "/bad/Bass.wav"},
         {"Bass: HTTP 404"},
         {{"/fixed/Bass.wav"}},
         {{"Bass.wav", "bass"}, {"Drums.wav", "drums"}}},
        {"a body cut short",
         [](test::FakeFileServer &s) {
             s.file("/good/Drums.wav", "drums");
             s.file("/fixed/Bass.wav", "bass");
             s.cut_off("/bad/Bass.wav", 10'000, QByteArray(3000, 'b'));
         },
         {"/good/Drums.wav", "/bad/Bass.wav"},
         {"Bass: the answer was cut off: the connection closed before its end"},
         {{"/fixed/Bass.wav"}},
         {{"Bass.wav", "bass"}, {"Drums.wav", "drums"}}},
        {"links named by their position",
         [](test::FakeFileServer &s) {
             s.file("/a/", "drums");
             s.file("/c/", "bass");
         },
         {"/a/", "/b/"},
         {"Track 2: HTTP 404"},
         {{"/c/"}},
         {{"Track 1 (2).mp3", "bass"}, {"Track 1.mp3", "drums"}}},
        {"links sharing one ending",
         [](test::FakeFileServer &s) {
             s.file("/f/111/download", "drums");
             s.file("/f/222/download", "bass");
         },
         {"/f/111/download", "/f/333/download"},
         {"download: HTTP 404"},
         {{"/f/222/download"}},
         {{"download (2).mp3", "bass"}, {"download.mp3", "drums"}}},
        {"a server naming every file alike",
         [&](test::FakeFileServer &s) {
             s.file("/cd/drums", "drums", named_stem);
             s.file("/cd/bass-take-2", "bass", named_stem);
         },
         {"/cd/drums", "/cd/bass"},
         {"bass: HTTP 404"},
         {{"/cd/bass-take-2"}},
         {{"stem (2).mp3", "bass"}, {"stem.mp3", "drums"}}},
        {"two failed stems corrected one at a time",
         [](test::FakeFileServer &s) {
             s.file("/good/Drums.wav", "drums");
             s.file("/fixed/Keys.wav", "keys");
             s.file("/fixed/Bass.wav", "bass");
         },
         {"/good/Drums.wav", "/bad/Keys.wav", "/bad/Bass.wav"},
         {"Keys: HTTP 404", "Bass: HTTP 404"},
         {{"/fixed/Keys.wav"}, {"/fixed/Bass.wav"}},
         {{"Bass.wav", "bass"}, {"Drums.wav", "drums"}, {"Keys.wav", "keys"}}},
    };
    const QString folder = downloads + "/Night Drive - The Ports";
    const auto md5s = [&] {
        std::map<std::string, QByteArray> out;
        for (const auto &[name, bytes] : test::files_with_bytes(folder))
            out[name] = QCryptographicHash::hash(QByteArray::fromStdString(bytes), QCryptographicHash::Md5);
        out.erase(MARKER_NAME.toStdString());
        return out;
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        widget.reset();
        boxes.clear();
        steps.clear();
        QDir(downloads).removeRecursively();
        test::FakeFileServer server;
        ASSERT_TRUE(server.ok());
        c.serve(server);
        const auto urls = [&](const QStringList &paths) {
            QStringList out;
            for (const QString &p : paths) out << server.url(p);
            return out;
        };
        auto &w = make({});
        add_links("Night Drive", "The Ports", urls(c.links));
        ASSERT_EQ(row_of("Night Drive"), 0);
        tick("Night Drive");
        press_download();
        wait_idle();
        const auto said = [](const QStringList &missing) { return "Stems that did not download:\n" + missing.join('\n'); };
        EXPECT_EQ(status("Night Drive")->text(), "Incomplete");
        EXPECT_EQ(status("Night Drive")->foreground().color(), QColor(Colors::WARNING));
        EXPECT_EQ(status("Night Drive")->toolTip(), said(c.failures));
        EXPECT_TRUE(ticked("Night Drive"));
        EXPECT_EQ(steps, QStringList{"Completed 1/1 (with errors)"});
        EXPECT_EQ(download_tasks().at(0)->status, TaskStatus::Completed);
        ASSERT_FALSE(toasts().isEmpty());
        EXPECT_TRUE(toasts().last().startsWith("Downloading 1 tracks | Completed with warnings"))
            << toasts().last().toStdString();
        EXPECT_TRUE(toasts().last().endsWith(QString("\nNight Drive - The Ports: %1 %2 failed (%3)")
                                                 .arg(c.failures.size())
                                                 .arg(c.failures.size() == 1 ? "stem" : "stems", c.failures.join("; "))))
            << toasts().last().toStdString();
        // What came down opens as any download does.
        EXPECT_EQ(w.context_menu_for_row(row_of("Night Drive"))->actions().at(0)->text(), "Open in Workbench");
        ASSERT_TRUE(hashes.wait_idle(std::chrono::seconds(30)));
        const auto first = md5s();
        ASSERT_EQ(first.size(), size_t(c.links.size() - c.failures.size()));

        // Each corrected link under the song's name is taken; the refill
        // still reads the song as incomplete, and the stems it has stay.
        for (size_t k = 0; k < c.fixes.size(); ++k) {
            SCOPED_TRACE(k);
            const QStringList before = c.failures.mid(int(k));
            add_links("Night Drive", "The Ports", urls(c.fixes[k]));
            EXPECT_TRUE(boxes.empty()) << boxes.back().text.toStdString();
            ASSERT_EQ(w.table->rowCount(), 1);
            EXPECT_EQ(status("Night Drive")->text(), "Incomplete");
            EXPECT_EQ(status("Night Drive")->toolTip(), said(before));
            tick("Night Drive");
            press_download();
            wait_idle();
            const QStringList after = c.failures.mid(int(k) + 1);
            if (after.isEmpty()) {
                EXPECT_EQ(status("Night Drive")->text(), "Downloaded") << status("Night Drive")->toolTip().toStdString();
                EXPECT_EQ(status("Night Drive")->foreground().color(), QColor(Colors::SUCCESS));
            } else {
                EXPECT_EQ(status("Night Drive")->text(), "Incomplete");
                EXPECT_EQ(status("Night Drive")->toolTip(), said(after));
            }
        }
        ASSERT_TRUE(hashes.wait_idle(std::chrono::seconds(30)));
        EXPECT_EQ(QDir(downloads).entryList(QDir::Dirs | QDir::NoDotAndDotDot), QStringList{"Night Drive - The Ports"});
        Files files = test::files_with_bytes(folder);
        files.erase(MARKER_NAME.toStdString());
        EXPECT_EQ(files, c.files);
        const auto last = md5s();
        for (const auto &[name, md5] : first) EXPECT_EQ(last.count(name) ? last.at(name) : QByteArray(), md5) << name;
        EXPECT_EQ(server.hits(c.links[0]), 1);
        QStringList names;
        for (const auto &[name, bytes] : c.files) names << QString::fromStdString(name);
        EXPECT_EQ(verify_pristine(folder).matched, names);

        // Whole now and scanned again, as choosing the folder again does:
        // one row, which fetches nothing over the download when ticked, and
        // a plain download whose name is taken.
        w.reload_sources();
        ASSERT_EQ(w.table->rowCount(), 1);
        EXPECT_EQ(status("Night Drive")->text(), "Downloaded");
        const int hits = server.hits(c.fixes.back()[0]);
        tick_all();
        press_download();
        wait_idle();
        EXPECT_EQ(server.hits(c.fixes.back()[0]), hits);
        files = test::files_with_bytes(folder);
        files.erase(MARKER_NAME.toStdString());
        EXPECT_EQ(files, c.files);
        boxes.clear();
        add_links("Night Drive", "The Ports", urls(c.fixes.back()));
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].title, "Name already used");
    }
}

// A download that never ends (the tab closed while a stem comes, the
// program killed in the middle of one) reads "Incomplete" at the next start
// with the stems it went without, takes the links given under its name, and
// the next download into its folder leaves none of its ".part" files.
TEST_F(DownloadsTest, ADownloadCutShortByAQuitOrACrashReadsIncompleteAtTheNextStart) {
    enum class End { TabClosed, Killed };
    struct Case {
        const char *name;
        End end;
        QStringList missing;   // as the next start reads it
        QStringList fixes;     // the links given then
    };
    const Case cases[] = {
        {"the tab closed while Keys comes", End::TabClosed, {"Bass: HTTP 404"}, {"/fixed/Bass.wav"}},
        {"the program killed while Keys comes", End::Killed,
         {"Keys: the download was cut short", "Bass: the download was cut short"},
         {"/fixed/Keys.wav", "/fixed/Bass.wav"}},
    };
    const QString folder = downloads + "/Night Drive - The Ports";
    const QByteArray keys(40'000, 'k');
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        widget.reset();
        boxes.clear();
        QDir(downloads).removeRecursively();
        test::FakeFileServer server;
        ASSERT_TRUE(server.ok());
        server.file("/good/Drums.wav", "drums");
        test::HttpResponse slow;
        slow.body = keys;
        slow.bytes_per_second = 20'000;  // two seconds
        server.respond("/slow/Keys.wav", slow);
        server.file("/fixed/Keys.wav", keys);
        server.file("/fixed/Bass.wav", "bass");
        const QStringList links{server.url("/good/Drums.wav"), server.url("/slow/Keys.wav"), server.url("/bad/Bass.wav")};
        if (c.end == End::TabClosed) {
            make({});
            add_links("Night Drive", "The Ports", links);
            tick("Night Drive");
            press_download();
            wait_status("Night Drive", "Track 2/3 (66%)");
            widget.reset();  // waits for the song, which no longer reports
        } else {
            const QString helper = test::binary_path("/download_helper/quivolt_download_helper");
            ASSERT_TRUE(QFileInfo::exists(helper)) << helper.toStdString();
            QProcess child;
            child.start(helper, QStringList{downloads, "Night Drive", "The Ports"} + links);
            ASSERT_TRUE(child.waitForStarted());
            EXPECT_TRUE(QTest::qWaitFor([&] { return QFileInfo(folder + "/Keys.wav.part").size() > 0; }, 30000));
            child.kill();  // SIGKILL
            ASSERT_TRUE(child.waitForFinished(30000));
            ASSERT_TRUE(QFileInfo::exists(folder + "/Keys.wav.part"));
        }

        auto &w = make({});
        ASSERT_EQ(w.table->rowCount(), 1);
        EXPECT_EQ(status("Night Drive")->text(), "Incomplete");
        EXPECT_EQ(status("Night Drive")->toolTip(), "Stems that did not download:\n" + c.missing.join('\n'));
        QStringList fixes;
        for (const QString &p : c.fixes) fixes << server.url(p);
        add_links("Night Drive", "The Ports", fixes);
        EXPECT_TRUE(boxes.empty()) << boxes.back().text.toStdString();
        // The links are a row of their own beside the folder's.
        int links_row = -1;
        for (int r = 0; r < w.table->rowCount(); ++r)
            if (!w.song_at_row(r)->stem_urls.empty()) links_row = r;
        ASSERT_NE(links_row, -1);
        w.table->item(links_row, 0)->setCheckState(Qt::Checked);
        press_download();
        wait_idle();
        EXPECT_EQ(w.table->item(links_row, 3)->text(), "Downloaded") << w.table->item(links_row, 3)->toolTip().toStdString();
        ASSERT_TRUE(hashes.wait_idle(std::chrono::seconds(30)));
        w.reload_sources();
        ASSERT_EQ(w.table->rowCount(), 1);
        EXPECT_EQ(status("Night Drive")->text(), "Downloaded");
        auto files = test::files_with_bytes(folder);
        files.erase(MARKER_NAME.toStdString());
        EXPECT_FALSE(QFileInfo::exists(folder + "/Keys.wav.part"));
        QStringList names;
        for (const auto &[name, bytes] : files) names << QString::fromStdString(name);
        EXPECT_EQ(names, QStringList({"Bass.wav", "Drums.wav", "Keys.wav"}));
        EXPECT_EQ(files["Bass.wav"], "bass");
        EXPECT_EQ(files["Drums.wav"], "drums");
        EXPECT_TRUE(files["Keys.wav"] == keys.toStdString()) << files["Keys.wav"].size() << " bytes in Keys.wav";
        EXPECT_EQ(server.hits("/good/Drums.wav"), 1);
    }
}

// Renaming a song that is not on disk moves nothing, though another song's
// folder has the name its own folder would have.
TEST_F(DownloadsTest, RenamingASongNotOnDiskNeverMovesAnotherSongsFolder) {
    const QString taken = downloads + "/Choir";
    write_file(QDir(home()).relativeFilePath(taken + "/Drums.wav"), "plain");
    write_marker(taken, song("Choir", "", "direct"));
    auto &w = make({song("Choir.", "")});
    EXPECT_EQ(status("Choir.")->text(), "Ready");
    w.table->item(row_of("Choir."), 1)->setText("Hymn");
    EXPECT_EQ(w.song_at_row(row_of("Hymn"))->title, "Hymn");
    EXPECT_EQ(test::read_all(taken + "/Drums.wav"), "plain");
    EXPECT_EQ(json_str(read_marker(taken).value_or(ojson::object()), "title"), "Choir");
    EXPECT_FALSE(QFileInfo::exists(downloads + "/Hymn"));
}

TEST_F(DownloadsTest, RowMenuOpensDownloadedSongsAndDropsUndownloadedPicks) {
    // A title-only folder (as the Karaoke Version source writes) with its
    // audio only in "STEMS", and a bare folder with audio on top.
    const QString kv_folder = downloads + "/Night Drive";
    write_file(QDir(home()).relativeFilePath(kv_folder + "/STEMS/Bass.wav"), "RIFF");
    write_file(QDir(home()).relativeFilePath(downloads + "/Plain - Band/Keys.wav"), "RIFF");
    auto &w = make({song("Fresh", "Band")});
    SongInfo kv_song = song("Night Drive", "Driver", "kv");
    w._adhoc_songs.push_back(std::make_shared<SongInfo>(kv_song));
    w.reload_sources();
    QStringList opened;
    QObject::connect(&w, &DownloaderWidget::request_open_project, [&](const QString &p) { opened << p; });
    auto actions = [&](const QString &title) {
        QStringList out;
        const auto menu = w.context_menu_for_row(row_of(title));
        for (QAction *a : menu->actions()) out << a->text() + (a->isEnabled() ? "" : " (disabled)");
        return out;
    };
    auto trigger = [&](const QString &title, const QString &text) {
        const auto menu = w.context_menu_for_row(row_of(title));
        for (QAction *a : menu->actions())
            if (a->text() == text) a->trigger();
    };
    // The scan lists "Night Drive" on its own (no marker); the picked song
    // with artist "Driver" is its own row, on disk through its title-only folder.
    EXPECT_EQ(actions("Plain"), QStringList({"Open in Workbench", "Show in File Manager"}));
    EXPECT_EQ(actions("Fresh"), QStringList({"Download not completed (disabled)", "Remove from list"}));
    trigger("Plain", "Open in Workbench");
    const int night = [&] {
        for (int r = 0; r < w.table->rowCount(); ++r)
            if (w.song_at_row(r)->artist == "Driver") return r;
        return -1;
    }();
    ASSERT_NE(night, -1);
    const auto menu = w.context_menu_for_row(night);
    ASSERT_EQ(menu->actions().at(0)->text(), "Open in Workbench");
    EXPECT_EQ(menu->actions().size(), 2);  // on disk: not removable
    menu->actions().at(0)->trigger();
    EXPECT_EQ(opened, QStringList({downloads + "/Plain - Band", kv_folder + "/STEMS"}));

    QStringList shown;
    set_folder_opener([&](const QString &p) {
        shown << p;
        return Status(qv::fail("no file manager here"));
    });
    trigger("Plain", "Show in File Manager");
    EXPECT_EQ(shown, QStringList{downloads + "/Plain - Band"});
    ASSERT_FALSE(boxes.empty());
    EXPECT_EQ(boxes.back().title, "Error");
    EXPECT_EQ(boxes.back().text, "Could not open file manager:\nno file manager here");

    trigger("Fresh", "Remove from list");
    EXPECT_EQ(row_of("Fresh"), -1);
    EXPECT_TRUE(w._adhoc_songs.size() == 1 && w._adhoc_songs[0]->title == "Night Drive");
}

} // namespace
} // namespace qv
