/*
 * Pins down how the zoom bar turns slider positions into spp and track heights and back, and when
 * it reports a change. Values pushed in through the setters move the sliders and labels silently,
 * while steps and double-clicks emit the new value, provided the slider really moves. Signal spies
 * count the reports, and they are cleared or emptied between stages so that each count covers one
 * action.
 */
#include "gui/workbench/zoom_bar.h"

#include "gui/gui_test_kit.h"

#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QSignalSpy>
#include <QSlider>

#include <gtest/gtest.h>

namespace qv {
namespace {

using ZoomBarTest = test::GuiTest;

// Only the double-click event itself, without the presses around it.
void double_click(QWidget *w) {
    const QPointF at(w->width() / 2.0, w->height() / 2.0);
    QMouseEvent event(QEvent::MouseButtonDblClick, at, w->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    // sendEvent delivers the event before it returns, so callers can check the sliders at once.
    QApplication::sendEvent(w, &event);
}

TEST_F(ZoomBarTest, ScaleAndHeightLaws) {
    // The pairs fit a logarithmic scale from 20000 at position 0 down to 1 at position 100. For
    // 2000, log(10) / log(20000) is about 0.2325, which gives 23. The values 0.5 and 50000 lie
    // outside the scale and are held at its ends.
    const std::pair<double, int> spp[] = {{2000, 23}, {1000, 30}, {2, 93}, {1, 100}, {0.5, 100}, {50000, 0}};
    for (auto [s, p] : spp) EXPECT_EQ(ZoomBar::position_for_spp(s), p) << s;
    // Halfway along a logarithmic scale is the geometric mean, here the square root of 20000.
    EXPECT_NEAR(ZoomBar::spp_at(50), 141.42, 0.01);
    EXPECT_NEAR(ZoomBar::spp_at(0), 20000.0, 1e-6);
    EXPECT_NEAR(ZoomBar::spp_at(100), 1.0, 1e-9);
    // Heights grow linearly from 20 to 400, which is 3.8 per position. Position 16 gives 20 +
    // 60.8, cut down to 80.
    const std::pair<int, int> heights[] = {{30, 134}, {16, 80}, {100, 400}, {0, 20}};
    for (auto [p, h] : heights) EXPECT_EQ(ZoomBar::height_at(p), h) << p;
    // The way back also cuts the fraction: 60 / 3.8 is 15.79 and gives 15, although position 16
    // has height 80 as well. A round trip can therefore lose one position.
    EXPECT_EQ(ZoomBar::position_for_height(80), 15);
    EXPECT_EQ(ZoomBar::position_for_height(500), 100);
}

TEST_F(ZoomBarTest, SettersAreSilentAndStepsEmit) {
    ZoomBar bar;
    QSignalSpy zoom(&bar, &ZoomBar::zoom_changed), vzoom(&bar, &ZoomBar::vertical_zoom_changed);
    EXPECT_EQ(bar.zoom_label->text(), "2000 spp");
    EXPECT_EQ(bar.v_zoom_label->text(), "80px");

    bar.set_spp(2000);
    EXPECT_EQ(bar.slider->value(), 23);
    bar.set_track_height(500);
    EXPECT_EQ(bar.v_slider->value(), 100);
    EXPECT_EQ(bar.v_zoom_label->text(), "500px");
    EXPECT_EQ(zoom.count() + vzoom.count(), 0);

    test::GuiTest::click(bar.btn_zoom_in);
    EXPECT_EQ(bar.slider->value(), 27);
    ASSERT_EQ(zoom.count(), 1);
    // The step went from 23 to 27, and 20000 to the power 0.73 is about 1379.6. The label cuts the
    // fraction instead of rounding it to 1380.
    EXPECT_NEAR(zoom.takeFirst().at(0).toDouble(), 1379.6, 0.1);
    EXPECT_EQ(bar.zoom_label->text(), "1379 spp");

    // The readout shows a pushed value unclamped.
    bar.set_spp(0.5);
    EXPECT_EQ(bar.slider->value(), 100);
    EXPECT_EQ(bar.zoom_label->text(), "0 spp");
    bar.set_spp(50000);
    EXPECT_EQ(bar.slider->value(), 0);
    EXPECT_EQ(bar.zoom_label->text(), "50000 spp");
    EXPECT_EQ(zoom.count(), 0);

    // At the ends the steps change nothing.
    bar._zoom_out();
    bar.slider->setValue(100);
    // Moving the slider directly can emit as well, so the spy is cleared to leave only the step at
    // the end in the count.
    zoom.clear();
    bar._zoom_in();
    EXPECT_EQ(zoom.count(), 0);

    bar._v_zoom_in();  // already at 100
    EXPECT_EQ(vzoom.count(), 0);
    bar._v_zoom_out();
    ASSERT_EQ(vzoom.count(), 1);
    // One step down from 100 lands on 90, which is a height of 362.
    EXPECT_EQ(vzoom.takeFirst().at(0).toInt(), ZoomBar::height_at(90));
}

TEST_F(ZoomBarTest, DoubleClickResetsBothSliders) {
    ZoomBar bar;
    bar.show();
    QSignalSpy zoom(&bar, &ZoomBar::zoom_changed), vzoom(&bar, &ZoomBar::vertical_zoom_changed);
    bar.set_spp(2000);
    bar.set_track_height(300);
    // The sliders start at 23 and 73, away from their reset positions, so both double-clicks have
    // a change to report.
    double_click(bar.slider);
    double_click(bar.v_slider);
    EXPECT_EQ(bar.slider->value(), 50);
    EXPECT_EQ(bar.v_slider->value(), 30);
    ASSERT_FALSE(zoom.isEmpty());
    // Only the last report is compared, so the test does not fix how many a reset may send.
    EXPECT_NEAR(zoom.last().at(0).toDouble(), 141.42, 0.01);
    ASSERT_FALSE(vzoom.isEmpty());
    EXPECT_EQ(vzoom.last().at(0).toInt(), 134);
    EXPECT_EQ(bar.v_zoom_label->text(), "134px");

    // Already at the reset position: nothing to report.
    zoom.clear();
    double_click(bar.slider);
    EXPECT_EQ(zoom.count(), 0);
}

} // namespace
} // namespace qv
