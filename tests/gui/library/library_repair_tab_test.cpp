// "Download missing audio": songs whose downloaded stems are gone are
// fetched again through a source into a temporary folder, the missing stems
// copied back, guides rebuilt, and a summary shown; addresses come from the
// song's metadata or the catalogue cache.
#include "core/acquisition/tracks_database.h"
#include "core/kv/kv_source.h"
#include "fakes/memory_secret_store.h"
#include "fakes/scripted_download_source.h"
#include "gui/library/repair_worker.h"
#include "library_test_kit.h"

#include <QSignalSpy>

using namespace qv;

namespace {

// Runs the repair command against a scripted source instead of the network. song() writes a
// staging folder whose state can name a stem that isn't on disk, and source->script sets what a
// download of that title yields. repair() gives the worker that source and a guide rebuilder that
// only logs, then returns once the summary and the reload are through. The tests compare message
// boxes, song folders, call counts and the task; one also calls repair_all directly, without a
// tab.
class LibraryRepairTabTest : public test::LibraryTabTest {
protected:
    void SetUp() override {
        LibraryTabTest::SetUp();
        QSettings().setValue("kv_accounts", R"([{"name": "Main", "username": "a@x", "enabled": true}])");
        // The key ends in the username from the account setting above; that is what ties the
        // password to the account.
        store->put("kv_password:a@x", "pa");
        source = std::make_shared<test::ScriptedDownloadSource>("kv", "Karaoke Version");
    }

    // A song whose state names one source stem that is not on disk.
    QString song(const QString &title, const QString &stem_name, const char *kv_url = nullptr, bool guide = false) {
        const QString folder = db() + "/" + title + "__x";
        ojson state = ojson::object();
        state["title"] = title.toStdString();
        state["artist"] = "Band";
        // This name, such as "Bravo - Band", identifies the song in the worker's results.
        state["project_name"] = (title + " - Band").toStdString();
        ojson stems = ojson::array();
        // An empty name leaves source_tracks an empty array, so the song has no audio to miss.
        if (!stem_name.isEmpty())
            stems.push_back({{"filename", stem_name.toStdString()},
                             {"filepath", path("gone/" + stem_name).toStdString()},
                             {"role", "Drums"}});
        state["source_tracks"] = stems;
        // Markers with no guide audio beside them make the song need a guide rebuild, even when it
        // lists no stems.
        if (guide) state["guide_markers"] = ojson::parse(R"([{"time": 1}])");
        write_file("root/_StagingDB/" + title + "__x/project_state.json", dump_json_bytes(state));
        // Without an address no metadata file is written, so only the catalogue cache can supply
        // one.
        if (kv_url)
            write_file("root/_StagingDB/" + title + "__x/metadata.json",
                       dump_json_bytes(ojson{{"title", title.toStdString()}, {"kv_source_url", kv_url}}));
        QSettings().setValue("project_root", path("root"));
        // Returned in the library's canonical form, the one the command is given for its songs.
        return LibraryIndex::canonical_path(folder);
    }

    // Runs the command on these songs and waits for the summary.
    void repair(const QStringList &paths) {
        // The hook receives the worker so its source and guide rebuilder can be replaced before
        // they are used.
        widget->repair_setup = [this](LibraryRepairWorker &w) {
            w.source = source;
            w.guide_rebuilder = [this](const QString &root, const QString &staging) -> Result<bool> {
                // Logged relative to the project root, so the expected value doesn't depend on the
                // temporary folder.
                rebuilt << QDir(root).relativeFilePath(staging);
                return false;  // nothing produced: not reported either
            };
        };
        widget->_download_missing_audio(paths);
        ASSERT_TRUE(widget->_repair_worker);
        QSignalSpy done(widget->_repair_worker.data(), &LibraryRepairWorker::finished_summary);
        ASSERT_TRUE(done.wait(60000));
        QCoreApplication::processEvents();
        settle(*widget);  // the reload that follows
    }

    // The missing-audio mark is read from the name cell: any tooltip there counts as marked.
    bool marked(const QString &title) const {
        return !cell(row_of(title), LibrarianWidget::COL_NAME).data(Qt::ToolTipRole).toString().isEmpty();
    }

    test::ScopedMemorySecretStore store;
    std::shared_ptr<test::ScriptedDownloadSource> source;
    QStringList rebuilt;
};

// Five songs cover the outcomes in one run: two stem downloads that match, one that doesn't, one
// song without an address and one that needs only its guide.
TEST_F(LibraryRepairTabTest, RepairsWhatItCanAndSummarisesTheRest) {
    const QString alpha = song("Alpha", "Drums.wav", "https://kv/custombackingtrack/band/alpha.html");
    const QString bravo = song("Bravo", "Drums.wav");                  // found through the catalogue cache
    const QString charlie = song("Charlie", "Drums.wav");              // no address anywhere
    const QString delta = song("Delta", {}, nullptr, true);            // only the guide
    // The stored name climbs out of the song folder; the file is expected inside it, under the
    // bare name Evil.wav.
    const QString echo = song("Echo", "../Evil.wav", "https://kv/custombackingtrack/band/echo.html");
    ASSERT_TRUE(TracksDatabase().save_tracks({SongInfo{"Bravo", "https://kv/custombackingtrack/band/bravo.html", "Band",
                                                       "", "kv", {}, false}})
                    .ok());
    // Offers Bass as well, which Alpha doesn't list, to show that extra stems are left behind.
    source->script("Alpha", {QStringList{"Drums", "Bass"}});
    // The download works but brings no Drums, so Bravo counts as failed.
    source->script("Bravo", {QStringList{"Other"}});
    source->script("Echo", {QStringList{"Evil"}});
    open_tab();
    EXPECT_TRUE(marked("Alpha"));

    // The command is offered for the selected songs with missing audio only.
    select_rows({"Alpha", "Delta"});
    {
        // The built menu belongs to the caller, so it is released here.
        std::unique_ptr<QMenu> menu(widget->_build_context_menu(cell_point(row_of("Alpha"))));
        EXPECT_TRUE(entries(menu.get()).contains("Download missing audio")) << entries(menu.get()).join(", ").toStdString();
    }

    // Its own temp folder: tests running beside it make download folders too.
    ASSERT_TRUE(QDir().mkpath(path("tmp")));
    // Set before the worker starts, so its download folders land here. The check for leftovers
    // reads the same variable through QDir::tempPath().
    env.set("TMPDIR", path("tmp"));
    repair({alpha, bravo, charlie, delta, echo});
    ASSERT_FALSE(boxes.empty());
    EXPECT_EQ(boxes[0].title, "Download missing audio");
    // The question counts all five songs passed in, before any is found to have no source.
    EXPECT_EQ(boxes[0].text, "Re-download the missing audio for 5 songs from Karaoke Version using your saved "
                             "account(s)?\n\nSongs whose source can't be identified are skipped.");
    ASSERT_EQ(boxes.size(), 2u);
    // Repaired are Alpha, Echo and Delta, skipped is Charlie, failed is Bravo. Delta counts
    // although its rebuilder returned false.
    EXPECT_EQ(boxes[1].text, "Repaired: 3   Skipped (no source): 1   Failed: 1");
    EXPECT_EQ(boxes[1].icon, QMessageBox::Warning);

    EXPECT_TRUE(QFile::exists(alpha + "/Drums.wav"));
    EXPECT_FALSE(QFile::exists(alpha + "/Bass.wav")) << "only missing stems are copied";
    EXPECT_TRUE(QFile::exists(echo + "/Evil.wav"));
    EXPECT_FALSE(QFile::exists(db() + "/Evil.wav")) << "a stored name never leads outside the song folder";
    EXPECT_EQ(source->calls("Bravo"), 1);
    // A song without an address is skipped before the source is asked.
    EXPECT_EQ(source->calls("Charlie"), 0);
    EXPECT_EQ(rebuilt, QStringList{"_StagingDB/Delta__x"});
    EXPECT_FALSE(marked("Alpha")) << "the mark follows the reload";
    EXPECT_TRUE(marked("Bravo"));
    // The download folders are gone, including the one of the song that failed.
    EXPECT_TRUE(QDir(QDir::tempPath()).entryList({"velk_repair_*"}, QDir::Dirs).isEmpty());

    const auto tasks = get_task_manager().get_all_tasks();
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks[0]->subtitle, "Repaired: 3   Skipped (no source): 1   Failed: 1");
}

// First calls the worker directly to see each song's result, then runs a failing song through the
// tab to see the task's status.
TEST_F(LibraryRepairTabTest, WorkerResultsAndAFailureOnlyRunFailsTheTask) {
    const QString bravo = song("Bravo", "Drums.wav", "https://kv/custombackingtrack/band/bravo.html");
    const QString fine = song("Fine", {});
    source->script("Bravo", {QStringList{"Other"}});

    LibraryRepairWorker worker({fine, bravo}, kv::load_kv_accounts());
    worker.source = source;
    // repair_all runs on this thread and returns one result per song, in the order given.
    EXPECT_EQ(worker.repair_all(),
              (QList<RepairResult>{{"Fine - Band", "ok", "Nothing missing"},
                                   {"Bravo - Band", "error", "Re-download produced no matching stems"}}));
    // With an empty account list the song ends as an error, not as skipped, even though its
    // address is known.
    LibraryRepairWorker no_accounts({bravo}, {});
    EXPECT_EQ(no_accounts.repair_all(),
              (QList<RepairResult>{{"Bravo - Band", "error", "No Karaoke Version accounts configured"}}));
    // Replaces Bravo's script: the download itself now fails, and its message is expected
    // unchanged in the result.
    test::ScriptedDownloadSource::Script broken;
    broken.error = "Not purchased on any account";
    source->script("Bravo", broken);
    EXPECT_EQ(worker.repair_all()[1], (RepairResult{"Bravo - Band", "error", "Not purchased on any account"}));

    open_tab();
    // The failing script is still in place, so nothing in this run succeeds and its single task
    // must end as Failed.
    repair({bravo});
    const auto tasks = get_task_manager().get_all_tasks();
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(tasks[0]->status, TaskStatus::Failed);
}

TEST_F(LibraryRepairTabTest, WithoutAccountsNothingStarts) {
    // Removes the account that SetUp stored; the password left in the secret store isn't enough to
    // start.
    QSettings().remove("kv_accounts");
    open_tab();
    widget->_download_missing_audio({song("Alpha", "Drums.wav")});
    EXPECT_FALSE(widget->_repair_worker);
    // The only box is the refusal: the question that normally precedes a repair was never asked.
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].title, "No Karaoke Version accounts");
}

} // namespace
