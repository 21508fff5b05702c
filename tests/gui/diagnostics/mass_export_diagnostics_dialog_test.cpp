/*
 * Exercises the window that audits every exported song under a project root and re-exports songs
 * in batches. Opening it starts a shallow scan on a worker, which fills a table with the worst
 * songs on top; from there a row can be opened in the single-song window or queued for re-export.
 * Tests script the results per folder name before opening, then wait for the scan or batch flag to
 * clear before reading cells. Since sorting can place a song anywhere, rows are looked up by
 * folder path where the order is not itself under test.
 */
#include "diagnostics_fixture.h"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTableWidget>

namespace qv {
namespace {

using test::DiagnosticsTest;

// Adds access to the table by column, selection and double click on top of the shared scripted
// set-up.
class MassExportDiagnosticsTest : public DiagnosticsTest {
protected:
    // The scan may still be running on return, so its scripted results and gate names have to be
    // in place beforehand.
    std::unique_ptr<MassExportDiagnosticsDialog> open() {
        auto d = std::make_unique<MassExportDiagnosticsDialog>(root);
        d->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(d.get()));
        return d;
    }
    static bool scanned(const MassExportDiagnosticsDialog &d) { return !d.scanning(); }
    static QStringList column(const MassExportDiagnosticsDialog &d, int col) {
        QStringList out;
        for (int r = 0; r < d.table()->rowCount(); ++r) out << d.table()->item(r, col)->text();
        return out;
    }
    static void select_rows(MassExportDiagnosticsDialog &d, std::initializer_list<int> rows) {
        d.table()->clearSelection();
        // Works on the selection model because each call must add to the selection, where plain
        // clicks would replace it. The Rows flag widens the single index to its whole row.
        for (int r : rows) d.table()->selectionModel()->select(d.table()->model()->index(r, 0),
                                                              QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }
    static void double_click_row(MassExportDiagnosticsDialog &d, int row) {
        const QPoint at = d.table()->visualItemRect(d.table()->item(row, 0)).center();
        // The view accepts a double click just for the item it last saw pressed, so a single click
        // goes first. Item rectangles are in viewport coordinates, which is why the viewport
        // receives the events.
        QTest::mouseClick(d.table()->viewport(), Qt::LeftButton, {}, at);
        QTest::mouseDClick(d.table()->viewport(), Qt::LeftButton, {}, at);
    }
};

TEST_F(MassExportDiagnosticsTest, NoExportedSongsLeavesTheButtonsUsable) {
    // The first round has no staging folder at all. The second has one with a state file but no
    // manifest, which must not count as an exported song or be analysed.
    for (bool with_folder : {false, true}) {
        if (with_folder) write_file("root/_StagingDB/Unexported/state.json", "{}");
        auto d = open();
        EXPECT_EQ(d->windowTitle(), "Mass Export Diagnostics");
        EXPECT_EQ(d->header_label()->text(), "No exported songs found.");
        EXPECT_EQ(d->table()->rowCount(), 0);
        EXPECT_TRUE(d->open_button()->isEnabled());
        EXPECT_TRUE(d->fix_all_button()->isEnabled());
        EXPECT_TRUE(analysed.isEmpty());
    }
    EXPECT_TRUE(_exported_staging_paths("").isEmpty());
}

TEST_F(MassExportDiagnosticsTest, ScanFillsTheTableSortedByProblems) {
    // These lengths sit on either side of the shortening limit: 72 characters are shown whole,
    // while 73 are cut to 70 plus an ellipsis.
    const QString p73 = QString(73, 'x'), p72 = QString(72, 'y');
    staging("A_clean");
    staging("B_long");
    staging("C_many");
    staging("D_broken");
    problems["B_long"] = {{p73, p72}};
    problems["C_many"] = {{"one", "two", "three", "four"}};
    analysis_errors["D_broken"] = "state unreadable";
    // Folders are scanned in name order, so holding A_clean freezes the scan at 1 of 4. One
    // release is enough, as this folder is analysed once.
    gated_analysis = "A_clean";
    auto d = open();
    EXPECT_FALSE(d->fix_all_button()->isEnabled());
    analysis_gate.entered.acquire();
    ASSERT_TRUE(wait_until([&] { return d->header_label()->text() == "Scanning 1/4: A_clean"; }));
    EXPECT_EQ(d->progress_bar()->format(), "Scanning %v/%m");
    EXPECT_EQ(d->progress_bar()->maximum(), 4);
    analysis_gate.opened.release();
    ASSERT_TRUE(wait_until([&] { return scanned(*d); }));

    EXPECT_EQ(d->header_label()->text(),
              "Scanned 4 exported songs - 3 with problems. Double-click a row to inspect.");
    // Sorted by falling problem count. A failed analysis counts as one problem, which puts
    // D_broken between B_long with two and A_clean with none, and makes the header say three
    // songs.
    EXPECT_EQ(column(*d, 0), (QStringList{"C_many", "B_long", "D_broken", "A_clean"}));
    EXPECT_EQ(column(*d, 1), (QStringList{"4", "2", "1", "0"}));
    // A summary shows the first three problems, so "four" is missing although the count column
    // says 4.
    EXPECT_EQ(column(*d, 2), (QStringList{"one; two; three", QString(70, 'x') + "…; " + p72,
                                         "analysis error: state unreadable", "OK"}));
    EXPECT_EQ(d->table()->item(0, 1)->background().color(), QColor(120, 30, 30));
    EXPECT_EQ(d->table()->item(0, 0)->foreground().color(), QColor(255, 180, 180));
    EXPECT_EQ(d->table()->item(3, 1)->background().style(), Qt::NoBrush);
    EXPECT_TRUE(d->fix_all_button()->isEnabled());
    // One shallow scan, one peak cache for all of it.
    ASSERT_EQ(analysis_calls.size(), 4u);
    // The cache pointers are compared but never followed, since the cache need not outlive the
    // scan.
    for (const auto &[cache, deep] : analysis_calls) {
        EXPECT_FALSE(deep);
        EXPECT_NE(cache, nullptr);
        EXPECT_EQ(cache, analysis_calls[0].first);
    }
}

TEST_F(MassExportDiagnosticsTest, OpenRunsTheSongWindowThenAnalysesTheRowAgain) {
    staging("Song");
    staging("Other");
    // The three entries serve the scan, the song window's own analysis and the repeat after that
    // window closes. Other has no entry and so counts as clean, leaving Song in the first row.
    problems["Song"] = {{"p1", "p2"}, {"p1", "p2"}, {}};
    auto d = open();
    ASSERT_TRUE(wait_until([&] { return scanned(*d); }));
    ASSERT_EQ(column(*d, 0).first(), "Song");

    // "Open Diagnostics" without a selected row does nothing.
    d->table()->clearSelection();
    click(d->open_button());

    QString opened;
    dialog_handlers.push_back([&](QDialog &dialog) {
        auto &song = dynamic_cast<ExportDiagnosticsDialog &>(dialog);
        opened = QFileInfo(song.staging_dir()).fileName();
        // The window must finish its analysis before closing, so that it uses up the second entry
        // and the empty third one is left for the row.
        ASSERT_TRUE(wait_until([&] { return song.problem_count() >= 0; }));
        song.reject();
    });
    double_click_row(*d, 0);
    EXPECT_EQ(opened, "Song");
    // The new analysis has no flag to wait on, so its colour serves as the signal. Green marks a
    // row that became clean; a song that was clean in the scan has no background at all.
    ASSERT_TRUE(wait_until([&] { return d->table()->item(0, 1)->background().color() == QColor(20, 80, 20); }));
    EXPECT_EQ(d->table()->item(0, 1)->text(), "0");
    EXPECT_EQ(d->table()->item(0, 2)->text(), "OK");
    EXPECT_EQ(d->table()->item(0, 0)->foreground().color(), QColor(180, 255, 180));
    EXPECT_TRUE(d->results().at(root + "/_StagingDB/Song").problems.isEmpty());
    EXPECT_FALSE(analysis_calls.back().second);  // shallow
    EXPECT_EQ(analysis_calls.back().first, nullptr);  // not the scan's peak cache
}

TEST_F(MassExportDiagnosticsTest, BatchFixOfSixSongsWithFiveFailures) {
    for (const char *name : {"S1", "S2", "S3", "S4", "S5", "S6"}) {
        staging(name);
        // Each song has one problem in the scan and none afterwards, so a successful fix leads to
        // a clean row.
        problems[name] = {{"stale"}, {}};
    }
    for (const char *name : {"S1", "S2", "S4", "S5", "S6"}) reexport_results[name] = {false, ""};
    // Replaces the result set by the loop, giving S2 a specific message to trace into its summary
    // cell and tooltip. S3 has no entry and therefore succeeds.
    reexport_results["S2"] = {false, "Render failed: no stems"};
    auto d = open();
    ASSERT_TRUE(wait_until([&] { return scanned(*d); }));

    // Declining must leave every song alone; the same button is then pressed again with consent.
    answer = QMessageBox::No;
    click(d->fix_all_button());
    EXPECT_EQ(boxes.back().title, "Re-export");
    EXPECT_EQ(boxes.back().text, "Re-export 6 song(s)? This re-renders their staged audio.");
    EXPECT_TRUE(reexported.isEmpty());

    answer = QMessageBox::Yes;
    click(d->fix_all_button());
    EXPECT_FALSE(d->fix_all_button()->isEnabled());
    EXPECT_EQ(d->progress_bar()->format(), "Re-exporting %v/%m");
    ASSERT_TRUE(wait_until([&] { return !d->batch_running(); }));
    EXPECT_EQ(reexported, (QStringList{"S1", "S2", "S3", "S4", "S5", "S6"}));
    // The status line names at most four failed songs: S6 is the fifth and is covered by the
    // ellipsis.
    EXPECT_EQ(d->status_label()->text(), "Re-export finished - 1/6 succeeded.  5 failed: S1, S2, S4, S5 …"
                                         "  (see the Summary column for why)");
    // Progress counts songs handled, not songs fixed, so it reaches 6 with a single success.
    EXPECT_EQ(d->progress_bar()->value(), 6);
    EXPECT_TRUE(d->fix_all_button()->isEnabled());

    const int s2 = d->row_of(root + "/_StagingDB/S2");
    EXPECT_EQ(d->table()->item(s2, 2)->text(), "FIX FAILED: Render failed: no stems");
    EXPECT_EQ(d->table()->item(s2, 2)->toolTip(), "Render failed: no stems");
    // Amber separates a failed fix from the red of found problems and the green of a resolved row.
    EXPECT_EQ(d->table()->item(s2, 1)->background().color(), QColor(120, 80, 20));
    EXPECT_EQ(d->table()->item(s2, 0)->foreground().color(), QColor(255, 210, 150));
    EXPECT_EQ(d->table()->item(d->row_of(root + "/_StagingDB/S1"), 2)->text(), "FIX FAILED: re-export failed");
    const int s3 = d->row_of(root + "/_StagingDB/S3");
    EXPECT_EQ(d->table()->item(s3, 2)->text(), "OK");
    EXPECT_EQ(d->table()->item(s3, 1)->background().color(), QColor(20, 80, 20));

    // Fix Selected with nothing selected.
    d->table()->clearSelection();
    click(d->fix_selected_button());
    EXPECT_EQ(boxes.back().title, "Nothing to fix");
    EXPECT_EQ(boxes.back().text, "No songs selected/with problems.");
}

TEST_F(MassExportDiagnosticsTest, FixSelectedTakesTheSelectedRowsAndBlocksOpeningWhileItRuns) {
    for (const char *name : {"S1", "S2", "S3"}) staging(name);
    auto d = open();
    ASSERT_TRUE(wait_until([&] { return scanned(*d); }));
    // Selected from the bottom up, yet re-exported as S1 and then S3: the batch follows the
    // table's order. None of these songs has a problem, so an explicit selection is enough to
    // queue a song.
    select_rows(*d, {2, 0});
    gated_reexport = "S1";
    click(d->fix_selected_button());
    reexport_gate.entered.acquire();
    // The 1/2 is the song's place in the batch, while 1/3 is the progress inside that song as
    // reported by the scripted step before it stops at the gate.
    ASSERT_TRUE(wait_until([&] { return d->status_label()->text() == "Re-exporting 1/2: S1 - Drums.mp3 (1/3)"; }));
    // The folder being re-exported cannot be opened (and fixed) a second time.
    double_click_row(*d, 0);
    EXPECT_FALSE(d->open_button()->isEnabled());
    reexport_gate.opened.release();
    ASSERT_TRUE(wait_until([&] { return !d->batch_running(); }));
    EXPECT_EQ(reexported, (QStringList{"S1", "S3"}));
    EXPECT_EQ(d->status_label()->text(), "Re-export finished - 2/2 succeeded.");
}

TEST_F(MassExportDiagnosticsTest, ClosingDuringTheScanStopsAfterTheFolderInProgress) {
    // Without a wait on closing, the held scan thread has to be handed to the keeper at once,
    // which the count of one below confirms.
    MassExportDiagnosticsDialog::set_close_waits(0, 0);
    for (const char *name : {"S1", "S2", "S3"}) staging(name);
    gated_analysis = "S1";
    auto d = open();
    analysis_gate.entered.acquire();
    d->close();
    d.reset();
    EXPECT_EQ(kept_thread_count(), 1);
    analysis_gate.opened.release();
    EXPECT_TRUE(wait_until([] { return kept_thread_count() == 0; }));
    // S1 is recorded after its gate opens, so the folder in progress is completed. S2 and S3 are
    // absent because the scan stops before taking another folder.
    EXPECT_EQ(analysed, QStringList{"S1"});
}

TEST_F(MassExportDiagnosticsTest, ClosingDuringABatchEmptiesTheQueueAndKeepsTheRunningReExport) {
    MassExportDiagnosticsDialog::set_close_waits(0, 0);
    for (const char *name : {"S1", "S2"}) staging(name);
    auto d = open();
    ASSERT_TRUE(wait_until([&] { return scanned(*d); }));
    // Both songs are queued but S1 is held, so S2 is still waiting when the window closes.
    select_rows(*d, {0, 1});
    gated_reexport = "S1";
    click(d->fix_selected_button());
    reexport_gate.entered.acquire();
    d->close();
    d.reset();
    reexport_gate.opened.release();
    EXPECT_TRUE(wait_until([] { return kept_thread_count() == 0; }));
    // Delivers what the finished S1 left posted before the final check, as its completion is the
    // point where the next song would otherwise be started.
    QCoreApplication::sendPostedEvents();
    EXPECT_EQ(reexported, QStringList{"S1"});
}

} // namespace
} // namespace qv
