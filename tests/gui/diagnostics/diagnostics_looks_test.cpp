// The export diagnostics windows at their default sizes: grabbed to PNGs for
// a person to look at, with the theme colours probed where the controls are
// and every control checked for room to show its text.
#include "diagnostics_fixture.h"
#include "gui/theme/theme.h"

#include <QCheckBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableWidget>

namespace qv {
namespace {

using DiagnosticsLooksTest = test::DiagnosticsTest;

QRect in(QWidget *w, QWidget *window) { return QRect(w->mapTo(window, QPoint(0, 0)), w->size()); }

TEST_F(DiagnosticsLooksTest, SongWindowWithReportAndTracks) {
    set_diagnostics_work({});  // the real report
    const QString folder = staging("Big Song__abc123", {"Drums.mp3", "Bass.mp3", "Click.mp3"});
    for (const char *f : {"Drums.mp3", "Bass.mp3", "Click.mp3"}) audio(folder, f, 1500);
    ExportDiagnosticsDialog d(folder);
    d.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&d));
    EXPECT_EQ(d.size(), QSize(920, 760));
    ASSERT_TRUE(wait_until([&] { return d.problem_count() >= 0; }));
    click(d.play_button());
    ASSERT_TRUE(wait_until([&] { return !d.loading(); }));
    const QImage img = test::grab_window(&d, "export_diagnostics.png");
    EXPECT_EQ(test::clipped_controls(&d), QStringList());
    EXPECT_TRUE(d.report_view()->font().fixedPitch());
    // The report text is drawn, in a fixed-pitch font, inside its view.
    const QRect report = in(d.report_view(), &d).adjusted(4, 4, -4, -4);
    EXPECT_GT(test::count_near(img, report, QColor(Colors::TEXT_PRIMARY), 60), 200);
    // Ticked track boxes carry the accent colour.
    const QRect first = in(d.track_boxes().begin()->second, &d);
    EXPECT_GT(test::count_near(img, first, QColor(Colors::ACCENT_PRIMARY), 40), 20);
}

TEST_F(DiagnosticsLooksTest, MassWindowWithProblemRows) {
    for (const char *name : {"Alpha", "Bravo", "Charlie"}) staging(name);
    problems["Bravo"] = {{"Drums.mp3: negatively offset stem was not trimmed (expected 4000 ms, staged 4500 ms)",
                          "guide 'Verse' @900: stale peak"}};
    MassExportDiagnosticsDialog d(root);
    d.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&d));
    EXPECT_EQ(d.size(), QSize(820, 600));
    ASSERT_TRUE(wait_until([&] { return !d.scanning(); }));
    const QImage img = test::grab_window(&d, "mass_export_diagnostics.png");
    EXPECT_EQ(test::clipped_controls(&d), QStringList());
    const QRect count = d.table()->visualItemRect(d.table()->item(0, 1));
    const QRect cell(d.table()->viewport()->mapTo(&d, count.topLeft()), count.size());
    EXPECT_GT(test::count_near(img, cell.adjusted(2, 2, -2, -2), QColor(120, 30, 30), 10),
              cell.width() * cell.height() / 3);
}

} // namespace
} // namespace qv
