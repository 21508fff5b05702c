// The Downloader tab's library refresh and verification banner offscreen: the
// eased progress bar stepped by the test, a fetch on its own thread held
// until the test lets it go, the catalogue cache, and a real verification
// coordinator paused from another thread.
#include "gui/downloader/downloader_widget.h"

#include "core/acquisition/human_verification.h"
#include "core/library/song_folder_marker.h"
#include "gui/gui_test_kit.h"
#include "gui/theme/theme.h"
#include "gui/widgets/checkable_table_widget.h"

#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QTimer>

#include <thread>

namespace qv {
namespace {

SongInfo song_info(const char *title, const char *artist, const char *url) {
    SongInfo s;
    s.title = title;
    s.artist = artist;
    s.url = url;
    return s;
}

// A source whose fetch the test can stop halfway: fetch_library sends its reports, sets reached
// and then blocks until released is set. What it reports and returns is read on the fetch's thread
// without a lock, so tests fill reports, songs and error before they start the fetch.
class LibrarySource : public DownloadSource {
public:
    LibrarySource() {
        id = "kv";
        display_name = "Karaoke Version";
        supports_library = true;
    }
    std::pair<bool, std::string> is_configured() const override { return {configured, "Add an account first."}; }
    LibraryResult fetch_library(const ProgressFn &progress) override {
        for (const auto &[percent, text] : reports) progress(percent, text);
        reached.set();
        (void)released.wait();
        return {songs, error};
    }
    DownloadResult download_song(const SongInfo &, const std::string &, const DownloadOptions &,
                                 const Hooks &) override {
        return {{}, "not here"};
    }
    std::shared_ptr<VerificationCoordinator> get_verification_coordinator() override { return coordinator; }

    bool configured = true;
    std::vector<std::pair<double, std::string>> reports;
    std::vector<SongInfo> songs;
    std::string error;
    ThreadEvent reached, released;
    std::shared_ptr<HumanVerificationCoordinator> coordinator = std::make_shared<HumanVerificationCoordinator>();
};

// A browser session whose check clears when the user says so.
class ConfirmingSession : public VerificationSession {
public:
    // Blocks the resolving thread until confirm is set, which the banner's button brings about
    // through the coordinator.
    bool _interactive_solve(const QString &, ThreadEvent &confirm) override { return confirm.wait(); }
    CookieList _capture_context_cookies() override { return {ojson{{"name", "cf_clearance"}, {"value", "ok"}}}; }
};

class RefreshTest : public test::GuiTest {
protected:
    void SetUp() override {
        GuiTest::SetUp();
        downloads = path("Music/dl");
        QDir().mkpath(downloads);
        QSettings().setValue("download_path", downloads);
        kv = std::make_shared<LibrarySource>();
    }
    // Released first: a fetch still held when an assertion ended the test early would otherwise
    // wait for good. Setting it again after a normal run does no harm.
    void TearDown() override {
        kv->released.set();
        widget.reset();
        GuiTest::TearDown();
    }
    // Songs on disk have to be written before this call, as a test expects them in the table right
    // after it. The lambda holds its own copy of the list, so kv stays alive as long as the widget
    // can ask for it.
    DownloaderWidget &make() {
        const std::vector<SourcePtr> plugins{kv};
        widget = std::make_unique<DownloaderWidget>(nullptr, [plugins] { return plugins; }, timers);
        widget->resize(1100, 560);
        widget->show();
        return *widget;
    }
    QStringList titles() const {
        QStringList out;
        for (int r = 0; r < widget->table->rowCount(); ++r) out << widget->table->item(r, 1)->text();
        return out;
    }
    // The button is disabled while a fetch runs, so its return to enabled marks the end, after
    // success and failure alike. The 30 seconds are only a limit; the wait ends as soon as the
    // button is back.
    void wait_fetch_end() {
        EXPECT_TRUE(QTest::qWaitFor([&] { return widget->refresh_btn->isEnabled(); }, 30000));
    }

    QString downloads;
    std::shared_ptr<LibrarySource> kv;
    std::unique_ptr<DownloaderWidget> widget;
};

TEST_F(RefreshTest, TheBarEasesForwardOnlyAndHidesHalfASecondAfterFull) {
    auto &w = make();
    QProgressBar *bar = w.refresh_progress;
    EXPECT_TRUE(bar->isHidden());
    EXPECT_FALSE(w._progress_timer->isActive());  // an idle tab runs no timer
    // The steps are taken here; no event loop runs, so the timer adds none.
    auto ticks = [&](int n) {
        for (int i = 0; i < n; ++i) w._tick_refresh_progress();
    };
    w._start_refresh_progress();
    EXPECT_TRUE(bar->isVisible());
    EXPECT_EQ(bar->format(), "Connecting…   %p%");
    EXPECT_EQ(bar->value(), 0);
    ticks(1);
    EXPECT_EQ(bar->value(), 1);  // 0.18 of the way to 4
    // Each step leaves 0.82 of the gap, so after 41 steps about 0.001 is left and the bar shows 4.
    // The timer keeps running there, because the refresh is not finished yet.
    ticks(40);
    EXPECT_EQ(bar->value(), 4);
    EXPECT_TRUE(w._progress_timer->isActive());

    w._on_fetch_progress(50, "Reading your library");
    EXPECT_EQ(bar->format(), "Reading your library…   %p%");
    ticks(1);
    EXPECT_EQ(bar->value(), 12);  // 4 + 0.18 × 46
    w._on_fetch_progress(20, "");  // backwards: ignored, and the text stays
    EXPECT_EQ(bar->format(), "Reading your library…   %p%");
    // Had the report of 20 replaced the target, the bar would settle at 20. From 12.28 these 60
    // steps shrink the gap of 37.72 to less than 0.001, which shows as 50.
    ticks(60);
    EXPECT_EQ(bar->value(), 50);

    w._finish_refresh_progress();
    EXPECT_EQ(bar->format(), "Done   %p%");
    ticks(60);
    EXPECT_EQ(bar->value(), 100);
    EXPECT_FALSE(w._progress_timer->isActive());
    // The hide waits on the clock the test moves by hand, apart from the progress timer that has
    // already stopped: 499 ms leave the bar up, and the 500th hides it.
    timers->advance_ms(499);
    EXPECT_TRUE(bar->isVisible());
    timers->advance_ms(1);
    EXPECT_TRUE(bar->isHidden());

    // An abort hides at once and stops the timer.
    w._start_refresh_progress();
    // No clock is advanced between here and the checks, so the hide cannot come from the
    // half-second delay.
    w._abort_refresh_progress();
    EXPECT_TRUE(bar->isHidden());
    EXPECT_FALSE(w._progress_timer->isActive());
}

TEST_F(RefreshTest, AFetchFillsTheCatalogueUnderTheFetchedSource) {
    // Must exist before the widget is built. The row's title is the folder name, and the four
    // bytes need not be playable audio.
    write_file(QDir(home()).relativeFilePath(downloads + "/Old Song/Drums.wav"), "RIFF");
    kv->reports = {{30, "Reading page 1"}};
    kv->songs = {song_info("Harbour Lights", "The Ports", "https://kv/1"), song_info("Zebra Song", "Zed", "https://kv/2")};
    auto &w = make();
    EXPECT_EQ(w.refresh_btn->text(), "Load Tracks");
    ASSERT_EQ(titles(), QStringList{"Old Song"});

    click(w.refresh_btn);
    EXPECT_FALSE(w.refresh_btn->isEnabled());
    EXPECT_EQ(w.table->rowCount(), 0);
    EXPECT_TRUE(w.refresh_progress->isVisible());
    // This only says that the fetch's thread has sent its report. The widget takes it up while its
    // event loop runs, hence the further wait for the target; after that the real timer eases the
    // bar to 30, where it stays because the fetch is held.
    ASSERT_TRUE(kv->reached.wait(std::chrono::seconds(30)));
    EXPECT_TRUE(QTest::qWaitFor([&] { return w._progress_target == 30.0; }, 30000));
    EXPECT_EQ(w.refresh_progress->format(), "Reading page 1…   %p%");
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.refresh_progress->value() == 30; }, 30000));

    // Looks: the bar under the toolbar, filled in the accent colour for its
    // first 30 percent only.
    const QImage img = test::grab_window(&w, "downloader_refresh.png");
    // Widget positions are in logical pixels and the image in device pixels, so rectangles are
    // scaled before sampling.
    const qreal dpr = img.devicePixelRatio();
    const QRect bar(w.refresh_progress->mapTo(&w, QPoint(0, 0)) * dpr, w.refresh_progress->size() * dpr);
    EXPECT_GT(bar.top(), int(w.source_combo->mapTo(&w, QPoint(0, w.source_combo->height())).y() * dpr));
    // Both samples keep clear of the fill's edge at 30 percent: on a bar 1000 pixels wide they
    // cover 0 to 250 and 400 to 950. Not a single accent pixel is allowed in the second.
    const QRect filled(bar.left(), bar.top(), bar.width() * 25 / 100, bar.height());
    const QRect empty(bar.left() + bar.width() * 40 / 100, bar.top(), bar.width() * 55 / 100, bar.height());
    EXPECT_GT(test::count_near(img, filled, QColor(Colors::ACCENT_PRIMARY), 60), filled.width() * filled.height() / 4);
    EXPECT_EQ(test::count_near(img, empty, QColor(Colors::ACCENT_PRIMARY), 60), 0);

    // The user picks another source before the fetch ends.
    w.source_combo->setCurrentIndex(w.source_combo->findData("direct"));
    kv->released.set();
    wait_fetch_end();
    ASSERT_EQ(w._library_songs.size(), 2u);
    for (const SongPtr &s : w._library_songs) EXPECT_EQ(s->source, "kv");
    EXPECT_EQ(titles(), QStringList({"Harbour Lights", "Zebra Song", "Old Song"}));
    EXPECT_EQ(w.refresh_btn->text(), "Refresh Tracks");
    EXPECT_EQ(w.refresh_progress->format(), "Done   %p%");
    // Read through a new TracksDatabase, so the count comes from the stored cache and not from the
    // widget's list.
    const auto cached = TracksDatabase().load_tracks();
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->size(), 2u);
}

TEST_F(RefreshTest, AFailedFetchHidesTheBarAndBringsTheTableBack) {
    write_file(QDir(home()).relativeFilePath(downloads + "/Old Song/Drums.wav"), "RIFF");
    kv->error = "Sign-in expired";
    // Set ahead of the click, so the fetch passes its wait and returns the error at once.
    kv->released.set();
    auto &w = make();
    click(w.refresh_btn);
    wait_fetch_end();
    EXPECT_TRUE(w.refresh_progress->isHidden());
    EXPECT_FALSE(w._progress_timer->isActive());
    EXPECT_EQ(titles(), QStringList{"Old Song"});
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].title, "Error");
    EXPECT_EQ(boxes[0].text, "Failed to fetch library:\nSign-in expired");

    // Not configured: a warning, and nothing else happens.
    kv->configured = false;
    click(w.refresh_btn);
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[1].title, "Not Configured");
    EXPECT_EQ(boxes[1].text, "Add an account first.");
    EXPECT_EQ(titles(), QStringList{"Old Song"});
    EXPECT_TRUE(w.refresh_progress->isHidden());
}

TEST_F(RefreshTest, APauseShowsTheBannerWhoseButtonConfirmsTheCheck) {
    auto &w = make();
    // The pause comes while Direct Links is selected.
    w.source_combo->setCurrentIndex(w.source_combo->findData("direct"));
    EXPECT_TRUE(w.verify_banner->isHidden());
    ConfirmingSession session;
    // The call blocks until the check is confirmed, so it needs its own thread while this one runs
    // the event loop. The thread uses session by reference, so session must outlive it, which the
    // join below ensures.
    std::thread solver([&] { (void)kv->coordinator->resolve(session, "https://kv/song", "song page load"); });
    ASSERT_TRUE(QTest::qWaitFor([&] { return w.verify_banner->isVisible(); }, 30000));
    EXPECT_EQ(w.verify_done_btn->text(), "I've completed it");
    EXPECT_TRUE(w.verify_done_btn->isEnabled());
    EXPECT_EQ(w.verify_subtitle->text(), "Other downloads are paused. Complete the check in the browser window that "
                                         "just opened - they'll resume automatically.");

    // Looks: the warning edge, the accent button, the texts inside the banner.
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
    const QImage img = test::grab_window(&w, "downloader_verification.png");
    const qreal dpr = img.devicePixelRatio();
    auto rect_of = [&](QWidget *child) {
        const QRect r(child->mapTo(&w, QPoint(0, 0)), child->size());
        return QRect(r.topLeft() * dpr, r.size() * dpr);
    };
    const QRect banner = rect_of(w.verify_banner);
    // A strip 4 logical pixels wide over the middle half of the height, away from the corners:
    // with a banner 80 high it starts 20 down and is 40 tall.
    const QRect left_edge(banner.left(), banner.top() + banner.height() / 4, int(4 * dpr), banner.height() / 2);
    EXPECT_GT(test::count_near(img, left_edge, QColor(Colors::WARNING), 30), left_edge.width() * left_edge.height() / 2);
    const QRect button = rect_of(w.verify_done_btn);
    EXPECT_TRUE(banner.contains(button));
    EXPECT_GT(test::count_near(img, button, QColor(Colors::ACCENT_PRIMARY)), button.width() * button.height() / 3);
    EXPECT_GT(test::count_near(img, rect_of(w.verify_subtitle), QColor(Colors::TEXT_SECONDARY), 60), 10);
    EXPECT_TRUE(banner.contains(rect_of(w.verify_subtitle)));
    // The banner sits above the toolbar.
    EXPECT_LT(banner.bottom(), rect_of(w.source_combo).top());

    click(w.verify_done_btn);
    EXPECT_FALSE(w.verify_done_btn->isEnabled());
    EXPECT_EQ(w.verify_done_btn->text(), "Resuming…");
    EXPECT_EQ(w.verify_subtitle->text(), "Confirming and resuming downloads…");
    solver.join();  // the check cleared because the button told the coordinator
    EXPECT_EQ(kv->coordinator->get_shared_cookies().second, 1);
    // The check was resolved on the other thread, so the banner may still be up after the join;
    // the wait runs the event loop until it goes.
    EXPECT_TRUE(QTest::qWaitFor([&] { return w.verify_banner->isHidden(); }, 30000));
}

} // namespace
} // namespace qv
