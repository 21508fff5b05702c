// The Lyrics Studio over the real workbench: the host suite runs against it
// through a driver, and the workbench's own side (opening, reopening, the
// song-layer counter, the write-done report) is checked here.
#include "core/app/shortcuts.h"
#include "fakes/fake_playback_engine.h"
#include "fakes/memory_secret_store.h"
#include "gui/gui_test_kit.h"
#include "gui/lyrics_studio/studio_test_kit.h"
#include "gui/theme/stylesheet.h"
#include "gui/timeline/timeline_canvas.h"
#include "gui/workbench/action_bar.h"
#include "gui/workbench/workbench_lyric_sync.h"
#include "gui/workbench/workbench_widget.h"

#include <QCoreApplication>
#include <QDir>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QLabel>

namespace qv {
namespace {

using namespace qv::test;

// The workbench's host with the seeks and save requests counted, as the
// suite's driver needs them.
class CountingWorkbenchHost : public WorkbenchLyricSync {
public:
    using WorkbenchLyricSync::WorkbenchLyricSync;
    void seek_to(qint64 ms) override {
        seek_log.push_back(ms);
        WorkbenchLyricSync::seek_to(ms);
    }
    void save_project_only(SaveDone done) override {
        ++save_calls;
        WorkbenchLyricSync::save_project_only(std::move(done));
    }
    std::vector<qint64> seek_log;
    int save_calls = 0;
};

// Drives a real workbench (fake engine, its own fake timers, a temp home
// and song folder) for the host suite.
class WorkbenchStudioDriver : public LyricsStudioHostDriver {
public:
    WorkbenchStudioDriver() {
        for (const char *sub : {".config", "runtime"}) QDir(home_.path()).mkpath(QString::fromLatin1(sub));
        env_.set("HOME", home_.path());
        env_.set("XDG_CONFIG_HOME", home_.path() + "/.config");
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, home_.path() + "/.config");
        QSettings().clear();
        detail::reset_shortcut_manager();
        auto clock = std::make_shared<FakeClock>();
        timers_ = std::make_shared<FakeTimerScheduler>(clock);
        Result<WorkbenchWidget *> made = WorkbenchWidget::create(nullptr, {fake_engine_candidates(), timers_, clock});
        EXPECT_TRUE(made);
        if (made) wb.reset(*made);
        host_ = new CountingWorkbenchHost(*wb);
    }
    ~WorkbenchStudioDriver() override {
        if (wb) wb->wait_for_writes(20000);
        wb.reset();
        detail::reset_shortcut_manager();
        QSettings().clear();
    }

    LyricsStudioHost &host() override { return *host_; }
    void load_song(SongModel song) override {
        wb->_clear();
        song.staging_dir = home_.path() + QStringLiteral("/song%1").arg(++loads_);
        QDir().mkpath(*song.staging_dir);
        int i = 0;
        for (TrackModel &t : song.tracks) t.id = QStringLiteral("t%1").arg(i++);
        wb->current_song = std::move(song);
    }
    void unload_song() override {
        wb->_clear();
        wb->current_song.reset();
    }
    void set_playhead(double display_ms) override { wb->canvas->set_playhead_ms(display_ms); }
    void set_pre_roll(double ms) override {
        wb->extra_bar_padding_ms = int(ms);
        wb->recalc_negative_time();
    }
    std::vector<qint64> seeks() const override { return host_->seek_log; }
    int save_requests() const override { return host_->save_calls; }
    void complete_saves() override {
        wb->_flush_pending_autosave();
        EXPECT_TRUE(wb->wait_for_writes(20000));
        QCoreApplication::sendPostedEvents();
    }

    std::unique_ptr<WorkbenchWidget> wb;

private:
    QTemporaryDir home_;
    ScopedEnv env_;
    std::shared_ptr<FakeTimerScheduler> timers_;
    CountingWorkbenchHost *host_ = nullptr;
    int loads_ = 0;
};

INSTANTIATE_TEST_SUITE_P(
    Workbench, LyricsStudioHostSuite,
    ::testing::Values(HostDriverFactory{"Workbench", [] { return std::make_unique<WorkbenchStudioDriver>(); }}),
    [](const ::testing::TestParamInfo<HostDriverFactory> &info) { return std::string(info.param.name); });

// The workbench's own side of the Studio.
class WorkbenchStudioTest : public GuiTest {
protected:
    void SetUp() override {
        GuiTest::SetUp();
        detail::reset_shortcut_manager();
        Result<WorkbenchWidget *> made = WorkbenchWidget::create(nullptr, {fake_engine_candidates(), timers, clock});
        ASSERT_TRUE(made);
        wb.reset(*made);
    }
    void TearDown() override {
        if (wb) { EXPECT_TRUE(wb->wait_for_writes(20000)); }
        wb.reset();
        detail::reset_shortcut_manager();
        GuiTest::TearDown();
    }
    void load(const QString &title, std::optional<SyncedLyrics> lyrics) {
        wb->_clear();
        SongModel song = song_with(std::move(lyrics), title, QStringLiteral("Band"));
        song.staging_dir = path(title);
        ASSERT_TRUE(QDir().mkpath(*song.staging_dir));
        wb->current_song = std::move(song);
    }
    LyricsStudio *studio() const { return wb->lyric_sync->_lyrics_studio; }
    QString studio_label(const char *name) const {
        auto *l = studio()->findChild<QLabel *>(QLatin1String(name));
        return l ? l->text() : QStringLiteral("<none>");
    }

    ScopedMemorySecretStore secrets;
    std::unique_ptr<WorkbenchWidget> wb;
};

TEST_F(WorkbenchStudioTest, TheLyricsButtonOpensOneStudioAndReloadsItOnTheNextOpen) {
    wb->action_bar->btn_lyrics_studio->click();
    EXPECT_EQ(studio(), nullptr);
    EXPECT_EQ(toasts(), QStringList{"No song loaded | Load a song to work on its lyrics."});

    load(QStringLiteral("First"), lyrics_at({1000, 2000}));
    wb->action_bar->btn_lyrics_studio->click();
    LyricsStudio *first = studio();
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(first->isVisible());
    EXPECT_EQ(first->parentWidget(), wb.get());
    EXPECT_EQ(studio_label("song_label"), "First - Band");
    EXPECT_EQ(studio_label("status_label"), "2 lines \u00B7 avg confidence 50%");

    // The window was closed; the lyrics changed behind it: the next open
    // shows the same window over what the song holds now.
    first->close();
    wb->current_song->synced_lyrics = lyrics_at({1000, 2000, 3000}, 1.0);
    wb->lyric_sync->_open_lyrics_studio();
    EXPECT_EQ(studio(), first);
    EXPECT_TRUE(first->isVisible());
    EXPECT_EQ(studio_label("status_label"), "3 lines \u00B7 avg confidence 100%");

    // The availability follows the settings when the workbench is told.
    auto *auto_sync = first->findChild<QPushButton *>(QStringLiteral("auto_sync_button"));
    ASSERT_NE(auto_sync, nullptr);
    EXPECT_FALSE(auto_sync->isEnabled());
    EXPECT_TRUE(auto_sync->toolTip().startsWith("Auto-sync is turned off.")) << auto_sync->toolTip().toStdString();
    QSettings().setValue(QStringLiteral("enable_lyric_sync"), true);
    wb->lyric_sync->_update_sync_lyrics_visibility();
    EXPECT_TRUE(auto_sync->toolTip().startsWith("Auto-sync needs a voice/transcription key."))
        << auto_sync->toolTip().toStdString();

    wb->shutdown();
    EXPECT_FALSE(first->isVisible());
}

TEST_F(WorkbenchStudioTest, TheSongLayerCounterMovesOnlyWhenThePreRollChanges) {
    load(QStringLiteral("Song"), lyrics_at({1000}));
    const quint64 start = wb->display_epoch();
    wb->recalc_negative_time();
    EXPECT_EQ(wb->display_epoch(), start);

    // A guide marker whose cue starts before the downbeat needs pre-roll;
    // the extra bars need their own. Each change moves the counter once.
    wb->extra_bar_padding_ms = 1500;
    wb->recalc_negative_time();
    EXPECT_EQ(wb->display_epoch(), start + 1);
    EXPECT_DOUBLE_EQ(wb->calculated_negative_padding, 1500.0);
    wb->recalc_negative_time();
    EXPECT_EQ(wb->display_epoch(), start + 1);
    wb->extra_bar_padding_ms = 0;
    wb->recalc_negative_time();
    EXPECT_EQ(wb->display_epoch(), start + 2);
    EXPECT_EQ(wb->lyric_sync->display_epoch(), wb->display_epoch());
}

TEST_F(WorkbenchStudioTest, ASongLayerChangeReachesTheOpenStudiosTimeTableThroughTheCounter) {
    load(QStringLiteral("Song"), lyrics_at({10000}));
    wb->lyric_sync->_open_lyrics_studio();
    ASSERT_NE(studio(), nullptr);
    EXPECT_DOUBLE_EQ(studio()->_raw_to_disp(10000), 10000.0);
    // The song's tempo changes: the Studio's table follows once the counter moves.
    wb->current_song->tempo_ratio = 2.0;
    const double want = double(wb->_user_to_display_ms(10000));
    ASSERT_NE(want, 10000.0);
    timers->advance_ms(LyricsStudio::POLL_MS);
    EXPECT_DOUBLE_EQ(studio()->_raw_to_disp(10000), 10000.0);
    wb->notify_song_layer_changed();
    timers->advance_ms(LyricsStudio::POLL_MS);
    EXPECT_DOUBLE_EQ(studio()->_raw_to_disp(10000), want);
}

TEST_F(WorkbenchStudioTest, TheWriteDoneReportComesOnceForEveryWayASaveEnds) {
    std::vector<Status> seen;
    const auto record = [&seen](Status s) { seen.push_back(std::move(s)); };

    // No song: at once, with the reason.
    wb->save_project_only(record);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_FALSE(seen[0].ok());

    // Two requests ride on one recovery write and hear of it only after it.
    load(QStringLiteral("Song"), lyrics_at({1000}));
    wb->save_project_only(record);
    wb->save_project_only(record);
    EXPECT_EQ(seen.size(), 1u);
    timers->advance_ms(WorkbenchWidget::AUTOSAVE_DELAY_MS);
    ASSERT_TRUE(wb->wait_for_writes(20000));
    EXPECT_EQ(seen.size(), 1u);  // reported on the GUI thread, not from the writer
    ASSERT_TRUE(QTest::qWaitFor([&] { return seen.size() == 3u; }, 20000));
    EXPECT_TRUE(seen[1].ok());
    EXPECT_TRUE(seen[2].ok());
    EXPECT_TRUE(QFileInfo::exists(path("Song/project_state.autosave.json")));

    // An explicit save replaces the pending recovery write and answers it.
    wb->save_project_only(record);
    ASSERT_TRUE(wb->save_now().ok());
    ASSERT_TRUE(QTest::qWaitFor([&] { return seen.size() == 4u; }, 20000));
    EXPECT_TRUE(seen[3].ok());

    // A write that fails reports its failure: the folder is a file now.
    wb->current_song->staging_dir = write_file(QStringLiteral("not-a-folder"), "x");
    wb->save_project_only(record);
    wb->_flush_pending_autosave();
    ASSERT_TRUE(wb->wait_for_writes(20000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return seen.size() == 5u; }, 20000));
    EXPECT_FALSE(seen[4].ok());

    // Paused autosave drops the write and says so.
    load(QStringLiteral("Other"), std::nullopt);
    wb->save_project_only(record);
    wb->pause_autosave_until_restart();
    ASSERT_EQ(seen.size(), 6u);
    EXPECT_EQ(seen[5].error(), "Autosave paused until restart");
    wb->save_project_only(record);
    ASSERT_EQ(seen.size(), 7u);
    EXPECT_FALSE(seen[6].ok());
}

} // namespace
} // namespace qv
