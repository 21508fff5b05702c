// The main window's cloud backup job offscreen, against the fake account
// service and object store: one job at a time, its task, quiet continuous
// backups on the window's timers, the one full-storage warning, a cancel from
// the task centre, and a restore that applies only portable settings and
// stops the workbench's autosave.
#include "core/app/task_manager.h"
#include "core/cloud/cloud_mirror_worker.h"
#include "core/net/credits.h"
#include "core/store/state_manager.h"
#include "fakes/fake_cloud_store.h"
#include "gui/main_window/main_window.h"
#include "gui/main_window/workbench_page.h"
#include "fakes/fake_playback_engine.h"
#include "gui/workbench/workbench_widget.h"
#include "settings_fixture.h"

#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

namespace qv {
namespace {

// Each test starts a job, directly through run_cloud_mirror or by advancing the timers the window
// was built with, and then calls wait_job, which runs the event loop until the job reports its
// end. Outcomes are read from the signal's payload, the shared task manager and the versions the
// fake service has recorded. The storage client and the workbench dependencies are global, so
// SetUp installs them before building the window and TearDown destroys the window before clearing
// them.
class CloudJobTest : public test::SettingsTest {
protected:
    void SetUp() override {
        SettingsTest::SetUp();
        ASSERT_TRUE(store.start());
        sign_in_before();
        auto sc = std::make_shared<cloud::StorageClient>();
        // A zero base delay keeps retries from slowing the tests down.
        sc->set_backoff_base(std::chrono::milliseconds(0));
        cloud::set_storage_client(sc);
        QSettings s;
        s.setValue("project_root", path("proj"));
        s.setValue("download_path", path("dl"));
        write_file("proj/_StagingDB/Song/a.wav", "audio");
        set_workbench_page_deps(WorkbenchDeps{test::fake_engine_candidates()});
        window = std::make_unique<MainWindow>(nullptr, timers);
    }
    void TearDown() override {
        window.reset();
        set_workbench_page_deps(std::nullopt);
        cloud::set_storage_client(nullptr);
        SettingsTest::TearDown();
    }

    // Waits (bounded) for the running job to end; true when it succeeded.
    bool wait_job() {
        // The spies see signals sent from here on. If a job ended while the event loop ran before
        // this call, its signal would be missed and the wait would time out.
        QSignalSpy done(window.get(), &MainWindow::cloud_mirror_finished);
        QSignalSpy failed(window.get(), &MainWindow::cloud_mirror_failed);
        // 600 rounds of at most 100 ms give a limit of about 60 s. A failure does not wake
        // done.wait, so it is noticed when the current round ends, up to 100 ms late.
        for (int i = 0; i < 600 && done.isEmpty() && failed.isEmpty(); ++i) done.wait(100);
        // Both fields are rewritten on each call. A timeout leaves both empty and returns false
        // just as a failure does, so tests that expect a failure also check the error text.
        last_error = failed.isEmpty() ? QString() : failed.at(0).at(0).toString();
        last_result = done.isEmpty() ? QVariantMap() : done.at(0).at(0).toMap();
        return !done.isEmpty();
    }
    int warnings() {
        int n = 0;
        for (const auto &note : get_task_manager().get_notifications(NotificationLevel::Warning)) n += note.title == "Cloud backup is full";
        return n;
    }

    test::FakeObjectStore store;
    // Takes store in its initialiser, so it has to be declared after it.
    test::FakeMirrorService mirror{account, store};
    std::unique_ptr<MainWindow> window;
    QString last_error;
    QVariantMap last_result;
};

TEST_F(CloudJobTest, OneJobAtATimeWithItsTask) {
    QSignalSpy progress(window.get(), &MainWindow::cloud_mirror_progress);
    ASSERT_NE(window->run_cloud_mirror("backup", window->_cloud_backup_payload(false)), nullptr);
    EXPECT_TRUE(window->cloud_mirror_busy());
    EXPECT_EQ(window->cloud_mirror_action(), "backup");
    // The backup is still running, so a second job is refused with nullptr and adds no task: the
    // list below holds one entry.
    EXPECT_EQ(window->run_cloud_mirror("restore", {}), nullptr);
    const auto active = get_task_manager().get_active_tasks();
    ASSERT_EQ(active.size(), 1u);
    EXPECT_EQ(active[0]->title, "Cloud backup");
    EXPECT_EQ(active[0]->icon, "cloud");
    ASSERT_TRUE(wait_job()) << last_error.toStdString();
    EXPECT_FALSE(window->cloud_mirror_busy());
    EXPECT_FALSE(window->cloud_mirror_last_progress().has_value());
    EXPECT_FALSE(progress.isEmpty());
    EXPECT_EQ(last_result["version"].toLongLong(), 1);
    EXPECT_EQ(mirror.version_count(), 1);
    EXPECT_TRUE(get_task_manager().get_active_tasks().empty());
    // The id comes from the list taken while the job ran; the task has left the active list by now
    // but can still be looked up.
    EXPECT_EQ(get_task_manager().get_task(active[0]->id)->status, TaskStatus::Completed);
}

TEST_F(CloudJobTest, ContinuousBackupRunsQuietlyOnlyWhenItMay) {
    // The window's deferred balance fetch writes a setting; let it land
    // first, or it would be a real change between the two backups below.
    timers->advance_ms(MainWindow::CREDITS_FETCH_DELAY_MS);
    ASSERT_TRUE(QTest::qWaitFor([] { return QSettings().contains(CREDITS_BALANCE_CACHE_SETTING); }, 10000));
    struct Case {
        const char *name;
        bool continuous;
        bool signed_in;
        bool root;
        bool starts;
    };
    // The first three rows each take away one condition. The row that starts a job has to come
    // last, because its job stays busy and would fail a later row that expects none.
    const Case cases[] = {
        {"switched off", false, true, true, false},
        {"signed out", true, false, true, false},
        {"no project root", true, true, false, false},
        {"all set", true, true, true, true},
    };
    for (const Case &c : cases) {
        QSettings s;
        s.setValue("mirror_continuous", c.continuous);
        s.setValue("project_root", c.root ? path("proj") : QString());
        // Captures the row by reference. The last row's callback is used again by the tick after
        // the loop, which works because the array lives until the test ends.
        window->signed_in_check = [&c] { return c.signed_in; };
        timers->advance_ms(MainWindow::CONTINUOUS_INTERVAL_MS);
        EXPECT_EQ(window->cloud_mirror_busy(), c.starts) << c.name;
    }
    ASSERT_TRUE(wait_job()) << last_error.toStdString();
    const auto before = get_task_manager().get_notifications().size();
    // Nothing changed since: the next tick leaves no task and no notification.
    timers->advance_ms(MainWindow::CONTINUOUS_INTERVAL_MS);
    // The tick still starts a job; that nothing changed shows up in the job's result, not in
    // whether it starts.
    ASSERT_TRUE(window->cloud_mirror_busy());
    ASSERT_TRUE(wait_job()) << last_error.toStdString();
    EXPECT_TRUE(last_result["unchanged"].toBool());
    EXPECT_TRUE(get_task_manager().get_active_tasks().empty());
    EXPECT_EQ(get_task_manager().get_notifications().size(), before);
    EXPECT_EQ(mirror.version_count(), 1);
}

TEST_F(CloudJobTest, AFullStorageWarnsOnceForQuietBackups) {
    QSettings().setValue("mirror_continuous", true);
    window->signed_in_check = [] { return true; };
    mirror.set_quota(10);
    // 10 used out of a quota of 10 leaves 0, so there is no room for a.wav.
    mirror.set_extra_used(10);
    for (int round = 0; round < 2; ++round) {
        timers->advance_ms(MainWindow::CONTINUOUS_INTERVAL_MS);
        ASSERT_TRUE(window->cloud_mirror_busy()) << round;
        ASSERT_FALSE(wait_job());
        EXPECT_TRUE(last_error.startsWith("Cloud storage quota exceeded")) << last_error.toStdString();
        EXPECT_EQ(warnings(), 1) << round;
    }
    EXPECT_TRUE(get_task_manager().get_active_tasks().empty());
}

TEST_F(CloudJobTest, CancelFromTheTaskCentre) {
    // Holds back the upload of a.wav, which SetUp filled with this same word, so that the job is
    // still running when the cancel comes.
    store.stall_puts_of(cloud::sha256_hex("audio"));
    ASSERT_NE(window->run_cloud_mirror("backup", window->_cloud_backup_payload(false)), nullptr);
    const auto active = get_task_manager().get_active_tasks();
    ASSERT_EQ(active.size(), 1u);
    EXPECT_TRUE(get_task_manager().cancel_task(active[0]->id));
    EXPECT_TRUE(get_task_manager().get_active_tasks().empty());
    // The task left the active list at once, but the job itself ends later: its failure signal
    // still arrives after wait_job has set up its spies.
    ASSERT_FALSE(wait_job());
    EXPECT_EQ(last_error, "Cancelled.");
    EXPECT_FALSE(window->cloud_mirror_busy());
    EXPECT_EQ(mirror.version_count(), 0);
}

TEST_F(CloudJobTest, RestoreAppliesOnlyPortableSettings) {
    QSettings s;
    s.setValue("theme", "dark");
    s.setValue("audio_buffer", 256);
    ASSERT_NE(window->run_cloud_mirror("backup", window->_cloud_backup_payload(false)), nullptr);
    ASSERT_TRUE(wait_job()) << last_error.toStdString();
    // Both values now differ from the backup, so the checks can tell a restored setting from one
    // left alone: theme goes dark, light, dark, while audio_buffer goes 256, 1024 and stays 1024.
    s.setValue("theme", "light");
    s.setValue("audio_buffer", 1024);
    s.setValue("project_root", path("proj2"));
    ASSERT_NE(window->run_cloud_mirror("restore", {{"mirror_id", mirror.latest_id()},
                                                   {"project_root", path("proj2")},
                                                   {"download_root", path("dl")}}),
              nullptr);
    ASSERT_TRUE(wait_job()) << last_error.toStdString();
    EXPECT_GT(last_result["_applied_settings"].toInt(), 0);
    EXPECT_EQ(s.value("theme").toString(), "dark");
    EXPECT_EQ(s.value("audio_buffer").toInt(), 1024);
    EXPECT_EQ(s.value("project_root").toString(), path("proj2"));
    EXPECT_EQ(test::read_all(path("proj2/_StagingDB/Song/a.wav")), "audio");
}

TEST_F(CloudJobTest, AfterARestoreEditsWriteNoRecoveryFile) {
    auto *wb = qobject_cast<WorkbenchWidget *>(window->workbench_widget);
    ASSERT_NE(wb, nullptr);
    const QString folder = path("proj/_StagingDB/Song");
    SongModel song(QStringLiteral("Song"));
    song.staging_dir = folder;
    wb->current_song = song;
    wb->save_project_only();
    EXPECT_TRUE(wb->autosave_pending());  // an edit before the restore is autosaved

    ASSERT_NE(window->run_cloud_mirror("backup", window->_cloud_backup_payload(false)), nullptr);
    ASSERT_TRUE(wait_job()) << last_error.toStdString();
    ASSERT_NE(window->run_cloud_mirror("restore", {{"mirror_id", mirror.latest_id()},
                                                   {"project_root", path("proj")},
                                                   {"download_root", path("dl")}}),
              nullptr);
    ASSERT_TRUE(wait_job()) << last_error.toStdString();
    // A write still running could put the file back after the removal below and spoil the last
    // check.
    ASSERT_TRUE(wb->wait_for_writes(20000));
    QFile::remove(StateManager::autosave_path(folder));  // whatever the earlier edit wrote

    EXPECT_TRUE(wb->autosave_paused());
    EXPECT_FALSE(wb->autosave_pending());  // the pending write of the older song is dropped
    wb->save_project_only();
    EXPECT_FALSE(wb->autosave_pending());
    // Not scheduling an autosave does not mark the song as saved: the edit still counts as
    // unsaved.
    EXPECT_TRUE(wb->_dirty);
    // Calls the write step directly, since nothing is pending that would lead to it. Waiting for
    // the writes afterwards keeps the file check from running too early.
    wb->_do_background_save();  // also the path a failed save takes
    ASSERT_TRUE(wb->wait_for_writes(20000));
    EXPECT_FALSE(QFileInfo::exists(StateManager::autosave_path(folder)));
}

} // namespace
} // namespace qv
