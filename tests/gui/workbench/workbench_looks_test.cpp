#include "gui/workbench/workbench_guides.h"
#include "gui/workbench/workbench_widget.h"

#include "core/app/shortcuts.h"
#include "fakes/fake_playback_engine.h"
#include "gui/gui_test_kit.h"
#include "gui/workbench/fake_workbench.h"
#include "gui/theme/theme.h"
#include "gui/timeline/timeline_canvas.h"
#include "gui/widgets/inspector_panel.h"
#include "gui/widgets/zoom_scrollbar.h"
#include "gui/workbench/workbench_overlays.h"
#include "support/jack_server.h"
#include "support/wav_synth.h"

#include <QDir>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>

#include <gtest/gtest.h>

namespace qv {
namespace {

class WorkbenchLooksTest : public test::IngestWorkbenchTest {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(IngestWorkbenchTest::SetUp());
        wb->show();
    }
};

TEST_F(WorkbenchLooksTest, TheEmptyWorkbenchShowsTheStartingScreen) {
    const QImage img = test::grab_window(wb.get(), QStringLiteral("workbench_empty.png"));
    ASSERT_EQ(img.size(), QSize(1280, 800));
    const QColor bg(Colors::BG_DARK);
    // The inline overlay covers everything in the theme's dark background.
    for (const QPoint &p : {QPoint(3, 3), QPoint(1276, 3), QPoint(3, 796), QPoint(1276, 796)})
        EXPECT_TRUE(test::near_colour(img.pixelColor(p), bg, 4)) << p.x() << "," << p.y();
    const QRect import = in_wb(wb->_empty_overlay->import_button());
    const QRect open = in_wb(wb->_empty_overlay->open_button());
    EXPECT_GT(test::count_near(img, import, QColor(Colors::ACCENT_PRIMARY), 10), import.width() * import.height() / 2);
    EXPECT_EQ(test::count_near(img, open, QColor(Colors::ACCENT_PRIMARY), 10), 0);
    EXPECT_GT(test::count_near(img, open, QColor(Colors::SURFACE_ELEVATED), 6), open.width() * open.height() / 2);
    EXPECT_EQ(import.height(), 44);
    EXPECT_TRUE(import.center().x() < 640 && open.center().x() > 640) << "the two buttons sit either side of the centre";
    // Nothing but the background in the outer bands: the content is centred.
    EXPECT_EQ(test::count_drawn(img, QRect(0, 0, 200, 800), bg), 0);
    EXPECT_EQ(test::count_drawn(img, QRect(1080, 0, 200, 800), bg), 0);
    EXPECT_TRUE(test::clipped_controls(wb.get()).isEmpty()) << test::clipped_controls(wb.get()).join("; ").toStdString();
    EXPECT_FALSE(wb->_empty_overlay->close_button()->isVisible());
}

TEST_F(WorkbenchLooksTest, ALoadedThreeStemSongShowsItsLanesInTheTimelineFrame) {
    ASSERT_NO_FATAL_FAILURE(ingest_three_stems(8000, 1000));
    ASSERT_EQ(wb->canvas->state()._tracks.size(), 3u);
    const auto &lanes = wb->canvas->state()._tracks;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return std::all_of(lanes.begin(), lanes.end(), [](const auto &t) { return bool(t->peaks); }); }, 10000));
    const QRect canvas = in_wb(wb->canvas);
    // Waves are rendered in the background and drawn once they arrive.
    QImage img;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            img = wb->grab().toImage();
            return test::count_near(img, canvas, QColor(QString::fromLatin1(TRACK_COLORS[1])), 12) > 500;
        },
        10000));
    // Waves are made while the import runs, so they may leave the loop no turn to lay out the
    // import's last changes: a bar that wraps anew asks the layout above again in a second turn.
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    img = test::grab_window(wb.get(), QStringLiteral("workbench_three_stems.png"));
    EXPECT_TRUE(wb->_empty_overlay->isHidden());
    // Every lane's colour shows inside the canvas and nowhere outside the timeline frame.
    const QRect frame = in_wb(wb->timeline_frame);
    for (int k = 0; k < 3; ++k) {
        const QColor colour(QString::fromLatin1(TRACK_COLORS[size_t(k)]));
        EXPECT_GT(test::count_near(img, canvas, colour, 12), 200) << "lane " << k;
        // (up to the inspector, whose voice speed slider wears the accent colour)
        const int gap = in_wb(wb->inspector).left() - frame.right() - 2;
        EXPECT_EQ(test::count_near(img, QRect(frame.right() + 2, frame.top(), gap, frame.height()), colour, 6), 0)
            << "lane " << k << " drawn outside its frame";
    }
    // The inspector sits at the right edge at its width; the frame keeps its border.
    const QRect insp = in_wb(wb->inspector);
    EXPECT_EQ(insp.width(), InspectorPanel::DEFAULT_WIDTH);
    EXPECT_EQ(insp.right(), 1279);
    EXPECT_GT(test::count_near(img, QRect(frame.left(), frame.top(), frame.width(), 1), QColor(Colors::BORDER), 6),
              frame.width() / 2);
    // The horizontal scroll bar starts right of the lane headers.
    EXPECT_EQ(in_wb(wb->h_scrollbar).left() - frame.left(), WorkbenchWidget::HEADER_SPACER_WIDTH + 1);
    EXPECT_TRUE(test::clipped_controls(wb.get()).isEmpty()) << test::clipped_controls(wb.get()).join("; ").toStdString();
}

// Under the JACK dummy server the workbench builds on the program's own engines.
TEST_F(WorkbenchLooksTest, OnTheRealEnginesTheNativeEngineIsActive) {
    if (!qEnvironmentVariableIsSet("QUIVOLT_JACK")) GTEST_SKIP() << "no JACK server (run under scripts/headless)";
    const auto turn = test::take_jack_server_turn();
    ASSERT_TRUE(turn) << "the JACK server was not free";
    Result<WorkbenchWidget *> made = WorkbenchWidget::create(nullptr);
    ASSERT_TRUE(made) << made.error().toStdString();
    std::unique_ptr<WorkbenchWidget> real(*made);
    EXPECT_EQ(real->engine_kind, EngineKind::Native);
    EXPECT_EQ(real->mixer->engine_name(), QStringLiteral("NativeWarpAudioEngine"));
    EXPECT_TRUE(real->warp_enabled);
    EXPECT_TRUE(real->mixer->output_ready());
    real->shutdown();
    EXPECT_FALSE(real->mixer->output_ready());
}

} // namespace
} // namespace qv
