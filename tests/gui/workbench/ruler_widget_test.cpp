/*
 * Drives the ruler widget with synthetic mouse and tooltip events and checks the seek and zoom
 * signals it emits, its tick arithmetic and its painted pixels. The x axis has two parts: the
 * first 200 px are a header, and time starts at x = 200, so a timeline position is (x - 200) ×
 * samples per pixel + view start. A gesture is a press, some moves and a release, and its first
 * movement decides whether it is a click, a scrub or a zoom.
 */
#include "gui/workbench/ruler_widget.h"

#include "gui/gui_test_kit.h"
#include "gui/theme/theme.h"

#include <QHelpEvent>
#include <QSignalSpy>
#include <QToolTip>

#include <cmath>

#include <gtest/gtest.h>

namespace qv {
namespace {

class RulerTest : public test::GuiTest {
protected:
    void SetUp() override {
        GuiTest::SetUp();
        ruler.resize(1000, RulerWidget::HEIGHT);
        // Samples per pixel, sample rate, then the view start in samples: one pixel is about 2.27
        // ms.
        ruler.set_view_params(100.0, 44100, 0);
    }
    void press(double x, double y = 10) { QTest::mousePress(&ruler, Qt::LeftButton, {}, QPoint(int(x), int(y))); }
    void move(double x, double y) {
        // A move has no button that caused it, so the held left button goes in the buttons
        // argument; that is what makes this a drag.
        QMouseEvent e(QEvent::MouseMove, QPointF(x, y), ruler.mapToGlobal(QPointF(x, y)), Qt::NoButton,
                      Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&ruler, &e);
    }
    void release(double x, double y = 10) {
        QTest::mouseRelease(&ruler, Qt::LeftButton, {}, QPoint(int(x), int(y)));
    }
    // Built with the fixture, before SetUp runs, so the QApplication has to exist by then.
    RulerWidget ruler;
};

TEST_F(RulerTest, TickStepsAndLabels) {
    struct Case {
        double spp;
        int step;
    };
    // At 2000 samples per pixel, 5000 ms is 220500 samples or about 110 px. The last case shows
    // the upper limit: the step stays at 60000 even though ticks are then under 3 px apart.
    const Case cases[] = {{2000, 5000}, {1, 5}, {20000, 60000}, {100, 500}, {400, 1000}, {1e6, 60000}};
    for (const Case &c : cases) EXPECT_EQ(RulerWidget::tick_step_ms(c.spp, 44100), c.step) << c.spp;
    EXPECT_EQ(RulerWidget::tick_label(65000, 5000), "1:05");
    EXPECT_EQ(RulerWidget::tick_label(65250, 5), "1:05.250");
    EXPECT_EQ(RulerWidget::tick_label(0, 500), "0:00.000");
    EXPECT_EQ(RulerWidget::tick_label(600000, 60000), "10:00");
}

TEST_F(RulerTest, APressThatBarelyMovesSeeksOnceOnRelease) {
    QSignalSpy seek(&ruler, &RulerWidget::seek_requested), zoom(&ruler, &RulerWidget::zoom_at_requested);
    press(300);
    move(302, 16);  // 2 px across, 6 px down: still a click
    EXPECT_EQ(seek.count(), 0);
    release(302, 16);
    ASSERT_EQ(seek.count(), 1);
    // (302 - 200) px × 100 spp = 10200 samples = 231 ms at 44.1 kHz.
    EXPECT_EQ(seek.at(0).at(0).toLongLong(), 231);
    EXPECT_EQ(zoom.count(), 0);
}

TEST_F(RulerTest, TheHeaderIsInertAndOtherButtonsDoNothing) {
    QSignalSpy seek(&ruler, &RulerWidget::seek_requested), zoom(&ruler, &RulerWidget::zoom_at_requested);
    // Left of x = 200, so moving on into the timeline starts neither a scrub nor a zoom.
    press(150);
    move(400, 10);
    move(400, 80);
    release(400, 80);
    QTest::mouseClick(&ruler, Qt::RightButton, {}, QPoint(500, 10));
    EXPECT_EQ(seek.count() + zoom.count(), 0);
}

TEST_F(RulerTest, AScrubStaysAScrubAndSeeksAtEveryMove) {
    ruler.set_view_params(100.0, 44100, 44100);  // the view starts at 1 s
    QSignalSpy seek(&ruler, &RulerWidget::seek_requested), zoom(&ruler, &RulerWidget::zoom_at_requested);
    press(300);
    move(304, 10);  // sideways first: a scrub
    move(306, 60);  // then mostly down: still a scrub
    release(306, 60);
    EXPECT_EQ(zoom.count(), 0);
    ASSERT_EQ(seek.count(), 2);  // no extra seek on release
    // 104 px × 100 + 44100 = 54500 samples, 1235.8 ms, cut to 1235.
    EXPECT_EQ(seek.at(0).at(0).toLongLong(), qint64((104 * 100 + 44100) / 44.1));
    EXPECT_FALSE(ruler.is_scrubbing());
}

TEST_F(RulerTest, AVerticalDragZoomsAroundThePressPoint) {
    ruler.set_view_params(2000.0, 44100, 0);
    QSignalSpy seek(&ruler, &RulerWidget::seek_requested), zoom(&ruler, &RulerWidget::zoom_at_requested);
    press(500, 5);
    move(501, 105);  // 100 px down zooms in by e^-1
    ASSERT_EQ(zoom.count(), 1);
    EXPECT_NEAR(zoom.at(0).at(0).toDouble(), 2000.0 * std::exp(-1.0), 1e-6);
    // The anchor is the press x in widget pixels, header included, not the 501 of the move.
    EXPECT_DOUBLE_EQ(zoom.at(0).at(1).toDouble(), 500.0);
    move(520, 55);
    // Each scale is worked out from the press, not from the previous move, so returning to y = 5
    // cancels the zoom exactly.
    move(500, 5);  // back to the press height: the scale at the press
    EXPECT_NEAR(zoom.last().at(0).toDouble(), 2000.0, 1e-9);
    move(500, -45);  // up zooms out
    EXPECT_NEAR(zoom.last().at(0).toDouble(), 2000.0 * std::exp(0.5), 1e-6);
    release(500, -45);
    EXPECT_EQ(seek.count(), 0);
}

TEST_F(RulerTest, SeeksAreNeverNegative) {
    QSignalSpy seek(&ruler, &RulerWidget::seek_requested);
    press(200);
    move(240, 10);
    // 100 px left of time zero would be -10000 samples, about -227 ms; the seek is held at 0.
    move(100, 10);  // a scrub dragged into the header
    release(100);
    ASSERT_EQ(seek.count(), 2);
    EXPECT_EQ(seek.last().at(0).toLongLong(), 0);
}

TEST_F(RulerTest, PaintsScaleAndPrerollInTheme) {
    ruler.set_view_params(2000.0, 44100, 0);
    ruler.set_negative_time_offset(480);
    ruler.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&ruler));
    const QImage img = ruler.grab().toImage();
    img.save(QDir::temp().filePath("quivolt_ruler.png"));
    // Header in BG_DARK with the tag text, timeline in BG_MID with ticks.
    EXPECT_GT(test::count_near(img, QRect(180, 2, 15, 20), QColor(Colors::BG_DARK), 4), 200);
    EXPECT_GT(test::count_drawn(img, QRect(8, 4, 180, 20), QColor(Colors::BG_DARK)), 20);
    EXPECT_GT(test::count_near(img, QRect(300, 2, 40, 10), QColor(Colors::BG_MID), 4), 100);
    // 5 s ticks every 110 px: the tick at 0:05 sits at x = 310, 0:10 at 420.
    for (int x : {310, 420, 530})
        EXPECT_GT(test::count_near(img, QRect(x, 17, 1, 10), QColor(Colors::TEXT_TERTIARY), 30), 5) << x;
    // Midway between the ticks at 310 and 420, which shows that the colour found above comes from
    // the ticks and not from a continuous line.
    EXPECT_LT(test::count_near(img, QRect(360, 17, 1, 10), QColor(Colors::TEXT_TERTIARY), 30), 2);

    // No pre-roll: the header is empty.
    ruler.set_negative_time_offset(0);
    const QImage bare = ruler.grab().toImage();
    EXPECT_EQ(test::count_drawn(bare, QRect(8, 4, 180, 20), QColor(Colors::BG_DARK)), 0);
}

TEST_F(RulerTest, PrerollTooltipOnlyInTheHeader) {
    ruler.show();
    auto ask = [&](int x) {
        QHelpEvent e(QEvent::ToolTip, QPoint(x, 10), ruler.mapToGlobal(QPoint(x, 10)));
        // sendEvent returns what the widget's event handler returned, so true means the tooltip
        // request was consumed, whether or not a tooltip appeared.
        return QApplication::sendEvent(&ruler, &e);
    };
    EXPECT_TRUE(ask(100));  // consumed, nothing shown without a pre-roll
    EXPECT_FALSE(QToolTip::isVisible());
    ruler.set_negative_time_offset(480);
    EXPECT_TRUE(ask(100));
    EXPECT_TRUE(QToolTip::isVisible());
    EXPECT_TRUE(QToolTip::text().startsWith("Pre-roll: cues placed before the song starts"));
    EXPECT_TRUE(ask(400));  // consumed outside the header as well
}

} // namespace
} // namespace qv
