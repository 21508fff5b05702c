// The Account page's Cloud Backup block offscreen, opened by the main window
// against the fake account service and object store: shown only while signed
// in, following the window's job through its signals, starting nothing while
// a job runs, and repainting the running state when opened mid-job.
#include "core/cloud/cloud_mirror_worker.h"
#include "core/cloud/mirror_engine.h"
#include "fakes/fake_cloud_store.h"
#include "fakes/fake_playback_engine.h"
#include "gui/main_window/main_window.h"
#include "gui/main_window/workbench_page.h"
#include "gui/theme/theme.h"
#include "settings_fixture.h"

#include <QLabel>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

namespace qv {
namespace {

class CloudBlockTest : public test::SettingsTest {
protected:
    void SetUp() override {
        SettingsTest::SetUp();
        ASSERT_TRUE(store.start());
        auto sc = std::make_shared<cloud::StorageClient>();
        sc->set_backoff_base(std::chrono::milliseconds(0));
        cloud::set_storage_client(sc);
        QSettings s;
        s.setValue("project_root", path("proj"));
        s.setValue("download_path", path("dl"));
        write_file("proj/_StagingDB/Song/a.wav", "audio");
        set_workbench_page_deps(WorkbenchDeps{test::fake_engine_candidates()});
    }
    void TearDown() override {
        window.reset();
        set_workbench_page_deps(std::nullopt);
        cloud::set_storage_client(nullptr);
        SettingsTest::TearDown();
    }
    void make_window() { window = std::make_unique<MainWindow>(nullptr, timers); }
    // Settings as the main window opens it.
    std::unique_ptr<SettingsDialog> open_from_window() {
        auto d = std::make_unique<SettingsDialog>(window.get());
        d->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(d.get()));
        return d;
    }
    static void close(std::unique_ptr<SettingsDialog> &d) {
        d->reject();
        d.reset();
    }
    // Waits (bounded) for the window's job to end; true when it succeeded.
    bool wait_job() {
        QSignalSpy done(window.get(), &MainWindow::cloud_mirror_finished);
        QSignalSpy failed(window.get(), &MainWindow::cloud_mirror_failed);
        for (int i = 0; i < 600 && done.isEmpty() && failed.isEmpty(); ++i) done.wait(100);
        QCoreApplication::processEvents();
        return !done.isEmpty();
    }

    test::FakeObjectStore store;
    test::FakeMirrorService mirror{account, store};
    std::unique_ptr<MainWindow> window;
};

TEST_F(CloudBlockTest, ShownOnlyWhileSignedIn) {
    make_window();
    {
        auto d = open_from_window();
        EXPECT_FALSE(shown(d->cloud_group));
        EXPECT_FALSE(shown(d->cloud_backup_button));
        close(d);
    }
    sign_in_before();
    auto d = open_from_window();
    for (QWidget *w : std::initializer_list<QWidget *>{d->cloud_group, d->cloud_backup_button, d->cloud_restore_button,
                                                       d->cloud_exports_box, d->cloud_continuous_box})
        EXPECT_TRUE(shown(w)) << w->metaObject()->className();
    EXPECT_EQ(d->cloud_backup_button->text(), "Back up everything now");
    EXPECT_TRUE(d->cloud_backup_button->isEnabled());
    // Nothing to say yet: the status line stays hidden.
    EXPECT_FALSE(shown(d->cloud_status_line));
    QTest::mouseClick(d->sign_out_button, Qt::LeftButton);
    EXPECT_FALSE(shown(d->cloud_group));
}

TEST_F(CloudBlockTest, StatusFollowsTheJobsSignals) {
    sign_in_before();
    make_window();
    auto d = open_from_window();
    struct Case {
        const char *stage;
        double done, total;
        const char *text;
    };
    const Case cases[] = {
        {"scan", 0, 0, "Scanning your library…"},
        {"hash", 1024, 4096, "Checking files… 1 KB of 4 KB"},
        {"upload", 512, 2048, "Uploading 512 B of 2 KB (25%)"},
        {"download", 1.5 * 1024 * 1024, 3 * 1024 * 1024, "Downloading 1.5 MB of 3.0 MB (50%)"},
        {"commit", 1, 1, "Finalising…"},
        {"verify", 1, 2, "verify"},
    };
    for (const Case &c : cases) {
        emit window->cloud_mirror_progress(c.stage, c.done, c.total);
        EXPECT_EQ(d->cloud_status_line->text(), QString::fromUtf8(c.text)) << c.stage;
        EXPECT_TRUE(shown(d->cloud_status_line)) << c.stage;
    }

    // A real backup through the button: the button turns into Cancel while it
    // runs and back when it ends, with the result in the status line.
    QTest::mouseClick(d->cloud_backup_button, Qt::LeftButton);
    ASSERT_TRUE(window->cloud_mirror_busy());
    EXPECT_EQ(d->cloud_backup_button->text(), "Cancel backup");
    EXPECT_FALSE(d->cloud_restore_button->isEnabled());
    ASSERT_TRUE(wait_job());
    EXPECT_EQ(mirror.version_count(), 1);
    // The song's file, the window's guide cues and the settings export.
    EXPECT_TRUE(d->cloud_status_line->text().contains(
        QRegularExpression(R"(Backed up \(version 1\) - uploaded [0-9,]+ files, [0-9.]+ (B|KB|MB)\.)")))
        << d->cloud_status_line->text().toStdString();
    EXPECT_EQ(d->cloud_backup_button->text(), "Back up everything now");
    EXPECT_TRUE(d->cloud_restore_button->isEnabled());

    // Pressed again: a backup by hand always commits a version.
    QTest::mouseClick(d->cloud_backup_button, Qt::LeftButton);
    ASSERT_TRUE(wait_job());
    EXPECT_EQ(mirror.version_count(), 2);
    EXPECT_TRUE(d->cloud_status_line->text().contains("Backed up (version 2) - "))
        << d->cloud_status_line->text().toStdString();
}

TEST_F(CloudBlockTest, AStartWhileBusyStartsNothing) {
    sign_in_before();
    make_window();
    store.stall_puts_of(cloud::sha256_hex("audio"));
    auto d = open_from_window();
    // Another way in (the continuous timer) started the job after the block
    // was painted idle.
    ASSERT_NE(window->run_cloud_mirror("backup", window->_cloud_backup_payload(false), true), nullptr);
    d->_cloud_restore();
    EXPECT_EQ(d->cloud_status_line->text(), "");
    // A restore cannot start: no version list was asked for.
    EXPECT_TRUE(mirror.requests_to("list").empty());
    EXPECT_EQ(window->cloud_mirror_action(), "backup");
    // The backup button while a backup runs cancels it; no second job.
    d->_cloud_backup();
    EXPECT_EQ(d->cloud_status_line->text(), "Cancelling…");
    EXPECT_FALSE(d->cloud_backup_button->isEnabled());
    ASSERT_FALSE(wait_job());
    EXPECT_TRUE(d->cloud_status_line->text().contains("Cancelled.")) << d->cloud_status_line->text().toStdString();
    EXPECT_EQ(mirror.version_count(), 0);
    EXPECT_FALSE(window->cloud_mirror_busy());
    EXPECT_TRUE(d->cloud_backup_button->isEnabled());
}

TEST_F(CloudBlockTest, ReopenedMidJobShowsTheRunningState) {
    sign_in_before();
    make_window();
    store.stall_puts_of(cloud::sha256_hex("audio"));
    auto first = open_from_window();
    QTest::mouseClick(first->cloud_backup_button, Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->cloud_mirror_last_progress().has_value(); }, 10000));
    close(first);
    ASSERT_TRUE(window->cloud_mirror_busy());

    auto d = open_from_window();
    const auto last = window->cloud_mirror_last_progress();
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(d->cloud_status_line->text(), cloud::stage_text(std::get<0>(*last), std::get<1>(*last), std::get<2>(*last)));
    EXPECT_TRUE(shown(d->cloud_status_line));
    EXPECT_EQ(d->cloud_backup_button->text(), "Cancel backup");
    EXPECT_TRUE(d->cloud_backup_button->isEnabled());
    EXPECT_FALSE(d->cloud_restore_button->isEnabled());

    QTest::mouseClick(d->cloud_backup_button, Qt::LeftButton);
    EXPECT_EQ(d->cloud_status_line->text(), "Cancelling…");
    ASSERT_FALSE(wait_job());
    EXPECT_TRUE(d->cloud_status_line->text().contains("Cancelled."));
    EXPECT_EQ(d->cloud_backup_button->text(), "Back up everything now");
    EXPECT_TRUE(d->cloud_restore_button->isEnabled());
}

TEST_F(CloudBlockTest, AccountPageWithTheBlockLooksRight) {
    sign_in_before();
    mirror.set_quota(1000);
    mirror.set_extra_used(850);  // 85 %: the usage line turns to the warning colour
    make_window();
    auto d = open_from_window();
    show_section(*d, "Account");
    ASSERT_TRUE(QTest::qWaitFor([&] { return shown(d->cloud_usage_label); }, 10000));
    EXPECT_EQ(d->cloud_usage_label->text(), "Using 850 B of 1000 B (85%)");
    auto *area = qobject_cast<QScrollArea *>(d->tab_stack->currentWidget());
    ASSERT_NE(area, nullptr);
    area->ensureWidgetVisible(d->cloud_usage_label);
    QCoreApplication::processEvents();
    const QImage img = test::grab_window(d.get(), "settings_account_cloud_block.png");
    const auto rect_of = [&](QWidget *w) { return QRect(w->mapTo(d.get(), QPoint(0, 0)), w->size()); };
    const QRect viewport(area->viewport()->mapTo(d.get(), QPoint(0, 0)), area->viewport()->size());
    for (QWidget *w : std::initializer_list<QWidget *>{d->cloud_backup_button, d->cloud_usage_label})
        ASSERT_TRUE(viewport.contains(rect_of(w))) << w->metaObject()->className();
    const QRect button = rect_of(d->cloud_backup_button).adjusted(3, 3, -3, -3);
    EXPECT_GT(test::count_near(img, button, QColor(Colors::ACCENT_PRIMARY), 30), button.width() * button.height() / 2);
    // The outlined Restore button is not filled with the accent.
    const QRect restore = rect_of(d->cloud_restore_button).adjusted(3, 3, -3, -3);
    EXPECT_LT(test::count_near(img, restore, QColor(Colors::ACCENT_PRIMARY), 30), restore.width() * restore.height() / 4);
    EXPECT_GT(test::count_near(img, rect_of(d->cloud_usage_label), QColor(Colors::WARNING), 40), 20);
    EXPECT_EQ(test::clipped_controls(d.get()), QStringList());
}

} // namespace
} // namespace qv
