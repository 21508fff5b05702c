// The community charts window: refreshes that overtake each other, the
// library view and its scan, the rows as shown, the apply scopes, rating,
// reporting and removing, closing while a worker runs, and how it looks.
#include "gui/charts/charts_browser.h"

#include "fakes/account_fixture.h"
#include "fakes/fake_charts_service.h"
#include "gui/gui_test_kit.h"
#include "gui/workers/chart_worker.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHeaderView>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableWidget>
#include <QToolButton>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

namespace qv::test {
namespace {

// A door a job waits at until the test opens it (no sleeps, no timing).
class Gate {
public:
    // The predicate covers both a gate opened before the job arrives and a spurious wakeup. Once
    // open, the gate stays open, so later jobs pass straight through.
    void wait() {
        std::unique_lock lock(m_);
        cv_.wait(lock, [this] { return open_; });
    }
    void open() {
        {
            std::lock_guard lock(m_);
            open_ = true;
        }
        // Wakes all waiters, as two searches can be held at the same gate, and does so after the
        // lock is released so that they can take it at once.
        cv_.notify_all();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool open_ = false;
};

// Without a fingerprint a chart cannot be matched to a library folder, so leaving out the last
// argument gives a row that is not in the library.
ChartSummary row(const QString &id, const QString &title, const QString &track_fp = {}) {
    ChartSummary c;
    c.id = id;
    c.title = title;
    c.artist = QStringLiteral("Band");
    c.track_fingerprint = track_fp;
    c.track_count = 5;
    return c;
}

// Feeds the window from plain members instead of a service. The callbacks read those members when
// a worker calls them, so a test sets rows, library or rate_error before the action that starts
// the worker. They also capture the fixture itself, which outlives the dialogs because those are
// local to the test bodies.
class ChartsBrowserTest : public GuiTest {
protected:
    // Deps answering at once: `rows` for every search, an empty library.
    ChartsBrowserDeps deps() {
        ChartsBrowserDeps d;
        d.search = [this](const ChartSearch &s) -> Result<std::vector<ChartSummary>> {
            // Several refreshes can be running at once, so the recorded searches are guarded by
            // the mutex.
            std::lock_guard lock(m);
            searches.push_back(s);
            return rows;
        };
        d.mine = [this]() -> Result<std::vector<ChartSummary>> { return mine_rows; };
        d.fetch = [](const QString &id) -> Result<FetchedChart> {
            FetchedChart f;
            // The prefix tells a fetched chart from its listed row: c1 is listed as "First" but
            // fetched as "Fetched c1".
            f.chart.title = QStringLiteral("Fetched ") + id;
            return f;
        };
        d.rate = [this](const QString &, int stars) -> Result<ojson> {
            if (!rate_error.isEmpty()) return fail(rate_error);
            // Returns the given stars as the rating count, so a rating of 4 shows up in the row as
            // 4.5 with (4) behind it.
            return ojson{{"avg_stars", 4.5}, {"rating_count", stars}};
        };
        d.report = [this](const QString &id, const QString &reason) -> Result<ojson> {
            std::lock_guard lock(m);
            reports.push_back({id, reason});
            return ojson::object();
        };
        // Fails on every call, which lets the removal test check the error path without further
        // setup.
        d.remove = [](const QString &) -> Result<ojson> { return fail("Your session has expired. Please sign in again."); };
        d.scan = [this](const QString &) { return library; };
        d.download_dir = [] { return QStringLiteral("/nowhere"); };
        return d;
    }
    // Waits until every worker the window started has reported.
    static bool settle(ChartsBrowserDialog &d) {
        // Waiting this way keeps the event loop running, which the workers need to deliver their
        // answers to the window. It gives false after 20 seconds, so callers assert on it. A job
        // held at a gate keeps its worker in the list, and then this cannot succeed.
        return QTest::qWaitFor([&] { return d.running_workers.isEmpty(); }, 20000);
    }
    static QString cell(ChartsBrowserDialog &d, int r, int c) {
        QTableWidgetItem *item = d.table->item(r, c);
        // A missing item gets its own text, so a test that expects an empty cell fails when the
        // cell was not filled in at all.
        return item ? item->text() : QStringLiteral("<none>");
    }

    std::mutex m;
    // Holds the searches in the order the workers ran them, which need not be the order in which
    // the refreshes were asked for.
    std::vector<ChartSearch> searches;
    std::vector<std::pair<QString, QString>> reports;
    // The first row carries the fingerprint that the library tests map to a folder; the second has
    // none and so stays unmatched.
    std::vector<ChartSummary> rows{row("c1", "First", "sha1:one"), row("c2", "Second")};
    std::vector<ChartSummary> mine_rows{row("m1", "Mine")};
    LibraryFingerprintIndex library;
    QString rate_error;
};

TEST_F(ChartsBrowserTest, OpensWithTheDefaultSearchAndShowsTheRows) {
    ChartsBrowserDialog d(nullptr, deps());
    ASSERT_TRUE(settle(d));
    ASSERT_EQ(searches.size(), 1u);
    EXPECT_EQ(searches[0].sort, "top");
    EXPECT_EQ(searches[0].limit, 500);
    EXPECT_EQ(searches[0].offset, 0);
    EXPECT_TRUE(searches[0].q.isEmpty());
    EXPECT_EQ(d.table->rowCount(), 2);
    EXPECT_EQ(d.status_label->text(), "2 charts.");
    // The first row is selected without a click, which is why the apply button is enabled right
    // after opening.
    EXPECT_EQ(d.selected_row(), 0);
    EXPECT_TRUE(d.apply_btn->isEnabled());
    EXPECT_EQ(d.windowTitle(), "Community Charts");
    EXPECT_EQ(d.size(), QSize(980, 620));
    EXPECT_EQ(d.minimumSize(), QSize(760, 480));
}

TEST_F(ChartsBrowserTest, FiltersGoIntoTheSearchAndMyChartsIgnoresThem) {
    ChartsBrowserDialog d(nullptr, deps());
    ASSERT_TRUE(settle(d));
    // Setting the text starts no search by itself; the spaces around it must be gone by the time
    // it reaches the search.
    d.search_edit->setText(QStringLiteral("  queen  "));
    d.sort_combo->setCurrentIndex(1);  // refresh 2
    d.rating_combo->setCurrentIndex(3);  // refresh 3
    ASSERT_TRUE(settle(d));
    d.badge_buttons[4]->click();  // MIDI
    d.badge_buttons[1]->click();  // Warp
    d.verified_check->setChecked(true);
    ASSERT_TRUE(settle(d));
    // Workers answer in any order: the newest search is the one asked last.
    d._refresh();
    ASSERT_TRUE(settle(d));
    const ChartSearch last = searches.back();
    EXPECT_EQ(last.q, "queen");
    EXPECT_EQ(last.sort, "new");
    EXPECT_EQ(last.min_stars, 4.5);
    EXPECT_EQ(last.badges, (QStringList{"has_warp", "has_midi"}));  // button order, not click order
    EXPECT_TRUE(last.verified_only);

    // Return in the search field searches and does not apply the selected chart.
    QSignalSpy applied(&d, &ChartsBrowserDialog::apply_chart);
    // Taken after everything has settled, so the Return key must add exactly one search to this
    // number.
    const size_t before = searches.size();
    QTest::keyClick(d.search_edit, Qt::Key_Return);
    ASSERT_TRUE(settle(d));
    EXPECT_EQ(searches.size(), before + 1);
    EXPECT_EQ(applied.count(), 0);

    d.view_combo->setCurrentIndex(ChartsBrowserDialog::VIEW_MINE);
    ASSERT_TRUE(settle(d));
    EXPECT_EQ(searches.size(), before + 1);  // my charts is not a search
    EXPECT_EQ(cell(d, 0, ChartsBrowserDialog::COL_TITLE), "Mine");
    EXPECT_EQ(d.status_label->text(), "1 chart.");
}

// Refresh 1 comes with opening, 2 and 3 are held at the gate, and 4 answers at once. When the gate
// opens, a late result and a late failure both arrive after the newest answer, and neither may
// touch the table or the status line.
TEST_F(ChartsBrowserTest, AnAnswerOvertakenByANewerRefreshIsDropped) {
    Gate slow;
    ChartsBrowserDeps d0 = deps();
    d0.search = [&](const ChartSearch &s) -> Result<std::vector<ChartSummary>> {
        if (s.q == QLatin1String("slow")) {
            slow.wait();
            return std::vector<ChartSummary>{row("old", "Old answer")};
        }
        if (s.q == QLatin1String("fail")) {
            slow.wait();
            return fail("late failure");
        }
        return std::vector<ChartSummary>{row("new", "New answer")};
    };
    ChartsBrowserDialog d(nullptr, d0);
    ASSERT_TRUE(settle(d));
    d.search_edit->setText(QStringLiteral("slow"));
    d._refresh();
    d.search_edit->setText(QStringLiteral("fail"));
    d._refresh();
    d.search_edit->setText(QStringLiteral("fast"));
    d._refresh();
    // Three workers were started and the fast one finishes, which leaves the two held at the gate.
    ASSERT_TRUE(QTest::qWaitFor([&] { return d.running_workers.size() == 2; }, 20000));
    EXPECT_EQ(cell(d, 0, ChartsBrowserDialog::COL_TITLE), "New answer");
    slow.open();
    ASSERT_TRUE(settle(d));
    ASSERT_EQ(d.table->rowCount(), 1);
    EXPECT_EQ(cell(d, 0, ChartsBrowserDialog::COL_TITLE), "New answer");
    // The late failure would have shown here, since errors are written to this same line.
    EXPECT_EQ(d.status_label->text(), "1 chart.");
    EXPECT_EQ(d.refresh_sequence, 4);
}

TEST_F(ChartsBrowserTest, TheLibraryViewWaitsForTheScanAndMarksWhatIsInTheLibrary) {
    Gate scan;
    ChartsBrowserDeps d0 = deps();
    d0.scan = [&](const QString &) {
        scan.wait();
        return LibraryFingerprintIndex{{QStringLiteral("sha1:one"), QStringLiteral("/dl/First")}};
    };
    ChartsBrowserDialog d(nullptr, d0);
    d.view_combo->setCurrentIndex(ChartsBrowserDialog::VIEW_LIBRARY);
    // settle cannot be used yet: the scan is held at its gate and its worker stays in the running
    // list. The line beginning with 0 shows that the library view has been filled from the
    // unfinished scan.
    ASSERT_TRUE(QTest::qWaitFor([&] { return d.status_label->text().startsWith("0"); }, 20000));
    EXPECT_EQ(d.table->rowCount(), 0);
    EXPECT_EQ(d.status_label->text(), "0 charts. (library scan still running - try again in a moment)");
    EXPECT_FALSE(d.apply_btn->isEnabled());
    scan.open();
    ASSERT_TRUE(settle(d));
    EXPECT_EQ(d.table->rowCount(), 0);  // not filtered again until the next refresh
    d._refresh();
    ASSERT_TRUE(settle(d));
    ASSERT_EQ(d.table->rowCount(), 1);
    EXPECT_EQ(cell(d, 0, ChartsBrowserDialog::COL_TITLE), "First");
    EXPECT_EQ(cell(d, 0, ChartsBrowserDialog::COL_LIBRARY), "\u2713");
    EXPECT_EQ(d.status_label->text(), "1 chart.");

    // Back in all charts, only the chart in the library is marked.
    d.view_combo->setCurrentIndex(ChartsBrowserDialog::VIEW_ALL);
    ASSERT_TRUE(settle(d));
    EXPECT_EQ(cell(d, 0, ChartsBrowserDialog::COL_LIBRARY), "\u2713");
    // The second chart has no fingerprint, so even a finished scan leaves its library cell empty.
    EXPECT_EQ(cell(d, 1, ChartsBrowserDialog::COL_LIBRARY), "");
}

TEST_F(ChartsBrowserTest, RowsShowTheirRatingFeaturesAndTextLiterally) {
    ChartSummary rated = row("r", "<b>Bold</b> & <i>co</i>");
    rated.avg_stars = 4.0;
    rated.rating_count = 1;
    // A badge that is present but false must be left out, so the row reads "Mix, MIDI" without
    // Warp.
    rated.badges = ojson{{"has_mix", true}, {"has_midi", true}, {"has_warp", false}};
    rated.verified = true;
    rated.contributor = QString();
    // An empty title becomes "Untitled", while an empty artist stays an empty cell.
    ChartSummary bare = row("b", QString());
    bare.artist = QString();
    rows = {rated, bare};
    ChartsBrowserDialog d(nullptr, deps());
    ASSERT_TRUE(settle(d));
    using C = ChartsBrowserDialog;
    EXPECT_EQ(cell(d, 0, C::COL_TITLE), "<b>Bold</b> & <i>co</i>");
    EXPECT_EQ(cell(d, 0, C::COL_RATING), "\u2605 4.0 (1)");
    EXPECT_EQ(cell(d, 0, C::COL_FEATURES), "Mix, MIDI");
    EXPECT_EQ(cell(d, 0, C::COL_TRACKS), "5");
    EXPECT_EQ(cell(d, 0, C::COL_BY), "anon");
    EXPECT_EQ(cell(d, 0, C::COL_VERIFIED), "\u2713");
    EXPECT_EQ(d.table->item(0, C::COL_VERIFIED)->toolTip(), "Made against unmodified Karaoke Version stems");
    EXPECT_EQ(cell(d, 1, C::COL_TITLE), "Untitled");
    EXPECT_EQ(cell(d, 1, C::COL_ARTIST), "");
    EXPECT_EQ(cell(d, 1, C::COL_RATING), "unrated");
    EXPECT_EQ(cell(d, 1, C::COL_FEATURES), "-");
    EXPECT_EQ(cell(d, 1, C::COL_VERIFIED), "");
    EXPECT_EQ(d.table->item(0, C::COL_TITLE)->flags() & Qt::ItemIsEditable, Qt::NoItemFlags);

    // The fetch line names the chart as written, never as markup.
    d.on_apply();
    EXPECT_EQ(d.status_label->textFormat(), Qt::PlainText);
    // Checked before settling, because the line changes again once the fetch has ended.
    EXPECT_EQ(d.status_label->text(), "Fetching '<b>Bold</b> & <i>co</i>'\u2026");
    ASSERT_TRUE(settle(d));
}

TEST_F(ChartsBrowserTest, ApplyEmitsTheFetchedChartWithItsScopeAndLibraryFolder) {
    library = {{QStringLiteral("sha1:one"), QStringLiteral("/dl/First")}};
    ChartsBrowserDialog d(nullptr, deps());
    ASSERT_TRUE(settle(d));
    std::vector<std::pair<ChartScope, QString>> seen;
    QStringList titles;
    QObject::connect(&d, &ChartsBrowserDialog::apply_chart, [&](const Arrangement &c, const ChartScope &s, const QString &f) {
        seen.push_back({s, f});
        titles << c.title;
    });
    // An empty optional stands for the whole chart and an empty set for a choice with nothing
    // ticked. The two must stay apart: the cleared case still emits the chart, but with no
    // category in its scope.
    struct Case {
        const char *name;
        int scope_index;
        std::function<void(QDialog &)> choose;  // the category window, when it opens
        ChartScope scope;
    } cases[] = {
        {"everything", 0, nullptr, std::nullopt},
        {"markers only", 1, nullptr, QSet<QString>{"markers"}},
        {"choose, all cleared", 2,
         [](QDialog &w) {
             auto &cd = static_cast<ChartCategoryDialog &>(w);
             EXPECT_EQ(cd.windowTitle(), "Choose What to Apply");
             ASSERT_EQ(cd.boxes.size(), 8);
             // Qt reads a single ampersand in a check box text as a shortcut mark, so it is
             // doubled to be shown as one.
             EXPECT_EQ(cd.boxes[2].second->text(), "Warp && tempo");
             for (auto &[name, box] : cd.boxes) box->setChecked(false);
             cd.apply_btn->click();
         },
         QSet<QString>{}},
        {"choose, two kept", 2,
         [](QDialog &w) {
             auto &cd = static_cast<ChartCategoryDialog &>(w);
             for (auto &[name, box] : cd.boxes) box->setChecked(name == "mix" || name == "lyrics");
             cd.apply_btn->click();
         },
         QSet<QString>{"mix", "lyrics"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        seen.clear();
        d.scope_combo->setCurrentIndex(c.scope_index);
        // Queued before the click, because the category window opens as a result of it and needs
        // its answer ready.
        if (c.choose) dialog_handlers.push_back(c.choose);
        click(d.apply_btn);
        // Looked at before events run again: the button stays disabled while the fetch is under
        // way and comes back after settling.
        EXPECT_FALSE(d.apply_btn->isEnabled());
        ASSERT_TRUE(settle(d));
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].first, c.scope);
        EXPECT_EQ(seen[0].second, "/dl/First");
        EXPECT_TRUE(d.apply_btn->isEnabled());
        EXPECT_EQ(d.status_label->text(), "");
    }
    EXPECT_EQ(titles.last(), "Fetched c1");

    // Cancelling the category window applies nothing; a chart without a
    // library folder goes with an empty one.
    seen.clear();
    dialog_handlers.push_back([](QDialog &w) { static_cast<ChartCategoryDialog &>(w).cancel_btn->click(); });
    click(d.apply_btn);
    ASSERT_TRUE(settle(d));
    EXPECT_TRUE(seen.empty());
    // Back to the whole chart, as the choose entry would open the category window again with no
    // handler queued for it.
    d.scope_combo->setCurrentIndex(0);
    d.table->selectRow(1);
    emit d.table->cellDoubleClicked(1, 0);
    ASSERT_TRUE(settle(d));
    ASSERT_EQ(seen.size(), 1u);
    // The second row has no fingerprint, so no library folder can be found for it.
    EXPECT_EQ(seen[0].second, "");
}

TEST_F(ChartsBrowserTest, AFailedFetchSaysSoAndNothingSelectedAsksForAChart) {
    ChartsBrowserDeps d0 = deps();
    d0.fetch = [](const QString &) -> Result<FetchedChart> { return fail("Chart payload is malformed."); };
    ChartsBrowserDialog d(nullptr, d0);
    ASSERT_TRUE(settle(d));
    QSignalSpy applied(&d, &ChartsBrowserDialog::apply_chart);
    click(d.apply_btn);
    ASSERT_TRUE(settle(d));
    EXPECT_EQ(applied.count(), 0);
    EXPECT_EQ(d.status_label->text(), "Fetch failed: Chart payload is malformed.");
    // The button comes back after a failure too, so the user can try the same chart again.
    EXPECT_TRUE(d.apply_btn->isEnabled());

    // Nothing selected: rating, reporting and removing do nothing; apply asks.
    d.table->clearSelection();
    EXPECT_FALSE(d.apply_btn->isEnabled());
    EXPECT_FALSE(d.report_btn->isEnabled());
    EXPECT_FALSE(d.star_bar->button(1)->isEnabled());
    // Called directly, because the disabled button would not pass a click on.
    d.on_apply();
    EXPECT_EQ(d.status_label->text(), "Select a chart first.");
    d.on_rate(3);
    d.on_report();
    EXPECT_TRUE(d.running_workers.isEmpty());
    EXPECT_TRUE(d.my_ratings.isEmpty());
}

TEST_F(ChartsBrowserTest, RatingShowsAtOnceAndAFailureForgetsItEvenAfterAnEarlierRating) {
    ChartsBrowserDialog d(nullptr, deps());
    ASSERT_TRUE(settle(d));
    click(d.star_bar->button(4));
    // Checked before settling, so the stars must change before the service has answered.
    EXPECT_EQ(d.star_bar->stars(), 4);
    ASSERT_TRUE(settle(d));
    EXPECT_EQ(d.my_ratings.value("c1"), 4);
    EXPECT_EQ(cell(d, 0, ChartsBrowserDialog::COL_RATING), "\u2605 4.5 (4)");
    EXPECT_EQ(toasts().last(), "Rating saved | 4\u2605 for \u201CFirst\u201D");
    // The remembered rating follows the selection.
    d.table->selectRow(1);
    EXPECT_EQ(d.star_bar->stars(), 0);
    d.table->selectRow(0);
    EXPECT_EQ(d.star_bar->stars(), 4);

    // Set while no worker is running, since the rating callback reads this string without taking
    // the lock.
    rate_error = QStringLiteral("Your session has expired. Please sign in again.");
    click(d.star_bar->button(2));
    EXPECT_EQ(d.star_bar->stars(), 2);
    ASSERT_TRUE(settle(d));
    // Falls to 0 and not back to the earlier 4: after a failure the window no longer claims to
    // know the rating.
    EXPECT_EQ(d.star_bar->stars(), 0);
    EXPECT_FALSE(d.my_ratings.contains("c1"));
    EXPECT_EQ(d.status_label->text(), "Could not save rating: Your session has expired. Please sign in again.");
    EXPECT_EQ(d.star_bar->button(3)->toolTip(), "Rate 3 stars");
    EXPECT_EQ(d.star_bar->button(1)->toolTip(), "Rate 1 star");
}

TEST_F(ChartsBrowserTest, ReportSendsTheTrimmedReasonAndCancellingSendsNothing) {
    ChartsBrowserDialog d(nullptr, deps());
    ASSERT_TRUE(settle(d));
    // Hides the fixture's own answer member inside this test; that one replies to message boxes,
    // while this builds a handler for the text input window.
    auto answer = [](const QString &text, bool ok) {
        return [text, ok](QDialog &w) {
            auto &input = static_cast<QInputDialog &>(w);
            EXPECT_EQ(input.windowTitle(), "Report Chart");
            EXPECT_EQ(input.labelText(), "Why should this chart be reviewed? (spam, abusive text, broken\u2026)");
            input.setTextValue(text);
            ok ? input.accept() : input.reject();
        };
    };
    dialog_handlers.push_back(answer("spam", false));
    click(d.report_btn);
    ASSERT_TRUE(settle(d));
    EXPECT_TRUE(reports.empty());
    dialog_handlers.push_back(answer("  broken link  ", true));
    click(d.report_btn);
    ASSERT_TRUE(settle(d));
    dialog_handlers.push_back(answer("   ", true));
    click(d.report_btn);
    ASSERT_TRUE(settle(d));
    // Three clicks give two reports: the cancelled one is missing, and the one made of spaces is
    // still sent, with an empty reason.
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0], (std::pair<QString, QString>{"c1", "broken link"}));
    EXPECT_EQ(reports[1].second, "");
    EXPECT_EQ(toasts().last(), "Reported | Thanks - we'll take a look.");
}

TEST_F(ChartsBrowserTest, RemoveMineShowsOnlyInMyChartsAndAFailureLandsInTheStatusLine) {
    ChartsBrowserDialog d(nullptr, deps());
    // The window has to be shown, because a child of a hidden window reports itself as not visible
    // and the checks for false would then prove nothing.
    d.show();
    ASSERT_TRUE(settle(d));
    EXPECT_FALSE(d.remove_btn->isVisible());
    d.view_combo->setCurrentIndex(ChartsBrowserDialog::VIEW_LIBRARY);
    ASSERT_TRUE(settle(d));
    EXPECT_FALSE(d.remove_btn->isVisible());
    d.view_combo->setCurrentIndex(ChartsBrowserDialog::VIEW_MINE);
    ASSERT_TRUE(settle(d));
    EXPECT_TRUE(d.remove_btn->isVisible());
    d.table->clearSelection();
    EXPECT_FALSE(d.remove_btn->isVisible());
    d.table->selectRow(0);

    // Declining must start no worker. The question is recorded all the same, so two boxes are
    // counted below and index 1 is the accepted one.
    answer = QMessageBox::No;
    click(d.remove_btn);
    EXPECT_TRUE(d.running_workers.isEmpty());
    answer = QMessageBox::Yes;
    click(d.remove_btn);
    ASSERT_TRUE(settle(d));
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[1].title, "Remove Shared Chart");
    EXPECT_EQ(boxes[1].text, "Remove \u201CMine\u201D from the community database?");
    EXPECT_EQ(d.status_label->text(), "Could not remove: Your session has expired. Please sign in again.");
}

TEST_F(ChartsBrowserTest, ClosingWithARunningWorkerDetachesItSafely) {
    // Shared with the search callback, because the worker waiting at the gate goes on after the
    // dialog and its callbacks' owner are gone.
    auto gate = std::make_shared<Gate>();
    ChartsBrowserDeps d0 = deps();
    d0.search = [gate](const ChartSearch &) -> Result<std::vector<ChartSummary>> {
        gate->wait();
        return std::vector<ChartSummary>{row("late", "Late")};
    };
    auto d = std::make_unique<ChartsBrowserDialog>(nullptr, d0);
    d->show();
    // Opening starts a search and a library scan; with the search held, one worker left means that
    // the scan is done.
    ASSERT_TRUE(QTest::qWaitFor([&] { return d->running_workers.size() == 1; }, 20000));  // the scan ended
    // Turns null when the worker object is deleted, which is how the end of the test sees that it
    // cleaned up after itself.
    QPointer<ChartWorker> worker = d->running_workers.first();
    d->close();  // waits its bounded time, then lets the worker go
    EXPECT_TRUE(d->running_workers.isEmpty());
    ASSERT_FALSE(worker.isNull());
    // A worker that were still a child would be deleted along with the dialog on the next line
    // while its job is running.
    EXPECT_EQ(worker->parent(), nullptr);
    d.reset();
    gate->open();
    // The detached worker ends on its own and is deleted; its answer reaches nobody.
    EXPECT_TRUE(QTest::qWaitFor([&] { return worker.isNull(); }, 20000));
}

// Runs the window against a fake service instead of member data. It does not derive from the GUI
// fixture, so it applies the theme itself.
class ChartsBrowserService : public AccountFixture {
protected:
    void SetUp() override {
        AccountFixture::SetUp();
        apply_theme(*qApp);
    }
};

TEST_F(ChartsBrowserService, ListsTheServiceIndexThroughTheChartsClient) {
    FakeChartsService charts(fake);
    charts.add_chart({{"id", "s1"}, {"title", "Served"}, {"artist", "Fake"}, {"avg_stars", 4}, {"rating_count", 1},
                      {"badges", {{"has_lyrics", true}}}},
                     nlohmann::json::object());
    // Only the download folder is filled in. The other callbacks stay unset, and the rows must
    // then come from the served index.
    ChartsBrowserDeps d;
    d.download_dir = [this] { return path("no-downloads"); };
    ChartsBrowserDialog browser(nullptr, d);
    ASSERT_TRUE(QTest::qWaitFor([&] { return browser.running_workers.isEmpty(); }, 30000));
    ASSERT_EQ(browser.table->rowCount(), 1);
    EXPECT_EQ(browser.table->item(0, 0)->text(), "Served");
    EXPECT_EQ(browser.table->item(0, ChartsBrowserDialog::COL_RATING)->text(), "\u2605 4.0 (1)");
    EXPECT_EQ(browser.table->item(0, ChartsBrowserDialog::COL_FEATURES)->text(), "Lyrics sync");
    EXPECT_EQ(browser.table->item(0, ChartsBrowserDialog::COL_LIBRARY)->text(), "");
    // "My shared charts" while signed out: the client's text, in the status line.
    browser.view_combo->setCurrentIndex(ChartsBrowserDialog::VIEW_MINE);
    ASSERT_TRUE(QTest::qWaitFor([&] { return browser.running_workers.isEmpty(); }, 30000));
    // No sign-in was made, so the personal list fails and its error takes the place of the chart
    // count.
    EXPECT_EQ(browser.status_label->text(), "Your session has expired. Please sign in again.");
}

TEST_F(ChartsBrowserTest, LooksOfTheWindowWithRows) {
    ChartSummary a = row("a", "Bohemian Rhapsody", "sha1:one");
    a.artist = QStringLiteral("Queen");
    a.avg_stars = 4.6;
    a.rating_count = 12;
    a.verified = true;
    a.badges = ojson{{"has_guide_voices", true}, {"has_mix", true}, {"has_warp", true}};
    a.contributor = QStringLiteral("stagehand");
    ChartSummary b = row("b", "Africa");
    b.artist = QStringLiteral("Toto");
    rows = {a, b, row("c", "Hotel California")};
    library = {{QStringLiteral("sha1:one"), QStringLiteral("/dl/Bohemian")}};
    ChartsBrowserDialog d(nullptr, deps());
    d.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&d));
    ASSERT_TRUE(settle(d));
    // The scan has ended by now, so this second refresh fills the rows with the library index at
    // hand; the first one may have come too early for it.
    d._refresh();
    ASSERT_TRUE(settle(d));
    d.table->clearSelection();  // the first row's verified cell shows its own colour
    // Put in before the row is selected, because the star bar takes its value from the remembered
    // ratings when the selection changes.
    d.my_ratings.insert("b", 3);
    d.table->selectRow(1);
    QApplication::processEvents();
    const QImage img = grab_window(&d, QStringLiteral("charts_browser.png"));
    // The areas below use window coordinates directly as image coordinates, so the picture must be
    // exactly as large as the window.
    ASSERT_EQ(img.size(), QSize(980, 620));

    // The dialog's theme background at the top edge.
    EXPECT_GT(count_near(img, QRect(0, 0, img.width(), 3), QColor(Colors::BG_DARK), 8), img.width() * 2);
    // The verified cell of the first row is dark green.
    const QRect verified = d.table->visualItemRect(d.table->item(0, ChartsBrowserDialog::COL_VERIFIED));
    // An item's rectangle is relative to the table's viewport, so it is mapped from there and not
    // from the table, whose header would shift it.
    const QRect vbox(d.table->viewport()->mapTo(&d, verified.topLeft()), verified.size());
    EXPECT_GT(count_near(img, vbox, QColor(Qt::darkGreen), 10), vbox.width() * vbox.height() / 2);
    // The remembered three stars of the selected row are amber; the other two are not.
    for (int n = 1; n <= 5; ++n) {
        QToolButton *star = d.star_bar->button(n);
        const QRect sbox(star->mapTo(&d, QPoint(0, 0)), star->size());
        // Stars 1 to 3 need more than 10 amber pixels, enough to prove a filled shape without
        // depending on the font; stars 4 and 5 must have none.
        const int amber = count_near(img, sbox, QColor(Colors::BRAND_AMBER), 40);
        if (n <= 3) { EXPECT_GT(amber, 10) << "star " << n; }
        else EXPECT_EQ(amber, 0) << "star " << n;
    }
    // Every row's text fits; nothing is cut off or drawn outside the window.
    EXPECT_TRUE(clipped_controls(&d).isEmpty()) << clipped_controls(&d).join("; ").toStdString();
    const QRect table_box(d.table->mapTo(&d, QPoint(0, 0)), d.table->size());
    EXPECT_TRUE(d.rect().contains(table_box));
    // Measures the feature text expected for the first row, its three badges, and requires the
    // column to be wider than that.
    EXPECT_GT(d.table->horizontalHeader()->sectionSize(ChartsBrowserDialog::COL_FEATURES),
              d.table->fontMetrics().horizontalAdvance("Guide cues, Warp, Mix"));
}

} // namespace
} // namespace qv::test
