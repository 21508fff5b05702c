// The zoom scroll bar under the Fusion style (fixed geometry; its handle
// minimum lowered so short handles can be made): grip sizes and hit zones,
// symmetric zoom requests measured from the press, limits, fit on a
// double-click, hover and the painted grips.
#include "gui/theme/theme.h"
#include "gui/widgets/zoom_scrollbar.h"
#include "support/pixels.h"

#include <QApplication>
#include <QProxyStyle>
#include <QStyleFactory>
#include <QTest>

#include <gtest/gtest.h>

namespace qv {
namespace {

// Answers the minimum handle length itself and passes every other metric on to Fusion. The proxy
// owns the base style created here.
class ShortHandleFusion : public QProxyStyle {
public:
    ShortHandleFusion() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {}
    int pixelMetric(PixelMetric metric, const QStyleOption *option, const QWidget *widget) const override {
        if (metric == PM_ScrollBarSliderMin) return 4;
        return QProxyStyle::pixelMetric(metric, option, widget);
    }
};

// Follows Qt's conventions: a move names no button of its own and reports held ones in buttons,
// and a release passes an empty buttons state because the button is already up. sendEvent delivers
// at once, so checks can follow directly.
void send_mouse(QWidget *w, QEvent::Type type, QPointF pos, Qt::MouseButtons buttons) {
    const Qt::MouseButton button = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
    QMouseEvent event(type, pos, w->mapToGlobal(pos), button, buttons, Qt::NoModifier);
    QApplication::sendEvent(w, &event);
}

// Gives each test a fresh horizontal bar and a spy on its zoom requests. A widget does not own the
// style set on it, so style_ has to outlive bar_; TearDown drops the spy and the bar first and
// leaves the style to the fixture's destructor.
class ZoomScrollBarTest : public ::testing::Test {
protected:
    void SetUp() override {
        style_ = std::make_unique<ShortHandleFusion>();
        bar_ = std::make_unique<ZoomScrollBar>(Qt::Horizontal);
        bar_->setStyle(style_.get());
        bar_->resize(430, 16);
        spy_ = std::make_unique<QSignalSpy>(bar_.get(), &ZoomScrollBar::zoom_range_requested);
    }
    void TearDown() override {
        spy_.reset();
        bar_.reset();
    }
    int handle_length() const { return bar_->_handle_rect().width(); }
    // Finds a range for which the handle showing [value, value + page] is
    // `length` px long.
    void show_window(int value, int page, int length) {
        bar_->setPageStep(page);
        // Searches instead of computing, so the helper needs no knowledge of the style's groove
        // arithmetic. A larger range shortens the handle, so the walk goes from long handles to
        // short ones and stops at the first match. Starting at value + 1 keeps value inside the
        // range, where setValue does not clamp it.
        for (int max = value + 1; max < 200000; ++max) {
            bar_->setRange(0, max);
            bar_->setValue(value);
            if (handle_length() == length && bar_->value() == value) return;
        }
        FAIL() << "no range gives a " << length << " px handle";
    }
    // Needs at least one recorded request; the pair is the start and end of the wanted window.
    std::pair<double, double> last_request() const {
        return {spy_->last().at(0).toDouble(), spy_->last().at(1).toDouble()};
    }
    // One press, one move and one release at mid height; only the horizontal distance between from
    // and to matters.
    void drag(double from, double to) {
        const double y = bar_->height() / 2.0;
        send_mouse(bar_.get(), QEvent::MouseButtonPress, {from, y}, Qt::LeftButton);
        send_mouse(bar_.get(), QEvent::MouseMove, {to, y}, Qt::LeftButton);
        send_mouse(bar_.get(), QEvent::MouseButtonRelease, {to, y}, Qt::NoButton);
    }

    std::unique_ptr<QStyle> style_;
    std::unique_ptr<ZoomScrollBar> bar_;
    std::unique_ptr<QSignalSpy> spy_;
};

TEST_F(ZoomScrollBarTest, GripsAreAThirdOfTheHandleWithinFourToTenPixels) {
    EXPECT_EQ(bar_->toolTip(), "Drag to scroll - drag the handle's ends to zoom, double-click an end to fit");
    EXPECT_TRUE(bar_->hasMouseTracking());
    // A third of the length, clamped to 4 and 10: 9 / 3 = 3 is raised to 4, 24 / 3 = 8 stays, and
    // 80 / 3 = 26.7 is cut to 10.
    const std::pair<int, double> cases[] = {{9, 4.0}, {12, 4.0}, {24, 8.0}, {30, 10.0}, {80, 10.0}};
    for (const auto &[length, grip] : cases) {
        show_window(0, 100, length);
        EXPECT_DOUBLE_EQ(bar_->_grip_size(), grip) << length;
    }
    // A 12 px handle: 4 px grips and a 2 px middle; the near grip wins overlaps.
    show_window(1000, 100, 12);
    const QRect r = bar_->_handle_rect();
    const double y = r.center().y();
    std::vector<int> zones;
    for (int x = r.left() - 2; x <= r.right() + 2; ++x) zones.push_back(bar_->_edge_at({double(x), y}));
    // Sixteen positions, from two pixels before the handle to two after. The near zone runs from
    // left - 1 to left + 4, the far one from left + 7 to right + 1, and 0 stands for no grip.
    EXPECT_EQ(zones, (std::vector<int>{0, -1, -1, -1, -1, -1, -1, 0, 0, 1, 1, 1, 1, 1, 1, 0}));
    // At 8 px the two zones overlap at left + 3 and left + 4, where the near grip has to win; left
    // + 5 is the first far position.
    show_window(1000, 100, 8);
    const int near = bar_->_handle_rect().left();
    EXPECT_EQ(bar_->_edge_at({near + 3.0, y}), -1);
    EXPECT_EQ(bar_->_edge_at({near + 4.0, y}), -1);
    EXPECT_EQ(bar_->_edge_at({near + 5.0, y}), 1);
}

TEST_F(ZoomScrollBarTest, OnePixelOutsideTakesTheGripTwoPixelsPage) {
    show_window(5000, 1000, 30);
    const QRect r = bar_->_handle_rect();
    const double y = r.center().y();
    // A press on the grip starts an edge drag and must not page, so the value stays at 5000 until
    // release clears the edge to 0.
    send_mouse(bar_.get(), QEvent::MouseButtonPress, {r.left() - 1.0, y}, Qt::LeftButton);
    EXPECT_EQ(bar_->drag_edge(), -1);
    EXPECT_EQ(bar_->value(), 5000);
    send_mouse(bar_.get(), QEvent::MouseButtonRelease, {r.left() - 1.0, y}, Qt::NoButton);
    EXPECT_EQ(bar_->drag_edge(), 0);

    send_mouse(bar_.get(), QEvent::MouseButtonPress, {r.left() - 2.0, y}, Qt::LeftButton);
    EXPECT_EQ(bar_->drag_edge(), 0);
    EXPECT_EQ(bar_->value(), 4000);  // paged like a plain scroll bar
    send_mouse(bar_.get(), QEvent::MouseButtonRelease, {r.left() - 2.0, y}, Qt::NoButton);
    EXPECT_EQ(spy_->count(), 0);
}

TEST_F(ZoomScrollBarTest, EitherGripWidensOrNarrowsTheWindowAboutItsCentre) {
    show_window(200, 100, 50);
    const QRect r = bar_->_handle_rect();
    // The window scales with the handle length: 10 px more on a 50 px handle gives 100 * 60 / 50 =
    // 120 units, laid evenly about the centre 250, hence 190 to 310. Ten pixels inwards gives 80
    // units, 210 to 290.
    drag(r.right() - 1, r.right() + 9);  // far grip, 10 px outwards
    ASSERT_EQ(spy_->count(), 1);
    EXPECT_EQ(last_request(), std::make_pair(190.0, 310.0));
    drag(r.left() + 1, r.left() - 9);  // near grip, 10 px outwards
    EXPECT_EQ(last_request(), std::make_pair(190.0, 310.0));
    drag(r.right() - 1, r.right() - 11);  // far grip inwards zooms in
    EXPECT_EQ(last_request(), std::make_pair(210.0, 290.0));
    // The bar itself does not move: the owner answers the request.
    EXPECT_EQ(bar_->value(), 200);
    EXPECT_EQ(bar_->pageStep(), 100);

    // Moves are measured from the press, never compounded.
    const double y = r.center().y();
    send_mouse(bar_.get(), QEvent::MouseButtonPress, {r.right() - 1.0, y}, Qt::LeftButton);
    // The repeated position would add up if moves were compounded. The last point is 5 px from the
    // press, so the length is 55 px and the window 110 units: 195 to 305.
    for (const double x : {r.right() + 9.0, r.right() + 9.0, r.right() + 4.0})
        send_mouse(bar_.get(), QEvent::MouseMove, {x, y}, Qt::LeftButton);
    EXPECT_EQ(last_request(), std::make_pair(195.0, 305.0));
    send_mouse(bar_.get(), QEvent::MouseButtonRelease, {r.right() + 4.0, y}, Qt::NoButton);
}

TEST_F(ZoomScrollBarTest, RequestsStopAtTheZoomLimitsStillCentred) {
    show_window(200, 100, 50);
    const QRect r = bar_->_handle_rect();
    // Sixty pixels inwards is more than the whole 50 px handle, so the window bottoms out at 1
    // unit about 250.
    drag(r.right() - 1, r.right() - 61);  // no limits yet: down to 1 unit
    EXPECT_EQ(last_request(), std::make_pair(249.5, 250.5));

    // The inward drag asks for 100 * 10 / 50 = 20 units and is held at 50; the outward one asks
    // for 220 and is held at 150. Both stay centred on 250.
    bar_->set_zoom_limits(50, 150);
    drag(r.right() - 1, r.right() - 41);
    EXPECT_EQ(last_request(), std::make_pair(225.0, 275.0));
    drag(r.left() + 1, r.left() - 59);
    EXPECT_EQ(last_request(), std::make_pair(175.0, 325.0));

    // Negative limits are raised to a tiny positive value, so the window can't reach zero or turn
    // negative.
    bar_->set_zoom_limits(-5, -10);
    EXPECT_DOUBLE_EQ(bar_->min_window(), 1e-9);
    EXPECT_DOUBLE_EQ(bar_->max_window(), 1e-9);
}

TEST_F(ZoomScrollBarTest, DoubleClickOnAGripAsksToFitAndNothingElse) {
    show_window(200, 100, 50);
    const QRect r = bar_->_handle_rect();
    QSignalSpy fit(bar_.get(), &ZoomScrollBar::zoom_fit_requested);
    const double y = r.center().y();
    // Qt reports the second press of a double-click as MouseButtonDblClick, so the full sequence
    // is press, release, double-click, release. It runs once on the near grip and once on the
    // middle.
    for (const double x : {r.left() + 1.0, r.center().x() + 0.0}) {
        send_mouse(bar_.get(), QEvent::MouseButtonPress, {x, y}, Qt::LeftButton);
        send_mouse(bar_.get(), QEvent::MouseButtonRelease, {x, y}, Qt::NoButton);
        send_mouse(bar_.get(), QEvent::MouseButtonDblClick, {x, y}, Qt::LeftButton);
        send_mouse(bar_.get(), QEvent::MouseButtonRelease, {x, y}, Qt::NoButton);
    }
    EXPECT_EQ(fit.count(), 1);  // the grip only; the middle is a plain scroll bar's
    EXPECT_EQ(spy_->count(), 0);
    EXPECT_EQ(bar_->value(), 200);
}

TEST_F(ZoomScrollBarTest, HoverLightsAGripAndLeavingMidDragKeepsTheDrag) {
    show_window(200, 100, 50);
    bar_->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(bar_.get()));
    const QRect r = bar_->_handle_rect();
    const int y = r.center().y();
    const QColor accent(Colors::ACCENT_PRIMARY);
    // grab renders the bar afresh on each call, so the pixel shows the current hover and drag
    // state without waiting for a paint event.
    const auto lit = [&](int x) {
        return test::near_colour(bar_->grab().toImage().pixelColor(x, y), accent, 10);
    };

    EXPECT_FALSE(lit(r.left() + 2));  // unlit grips are drawn translucent
    send_mouse(bar_.get(), QEvent::MouseMove, QPointF(r.left() + 3, y), Qt::NoButton);
    EXPECT_EQ(bar_->hover_edge(), -1);
    EXPECT_EQ(bar_->cursor().shape(), Qt::SizeHorCursor);
    EXPECT_TRUE(lit(r.left() + 2));
    EXPECT_TRUE(lit(r.left() + 4));
    EXPECT_FALSE(lit(r.right() - 2));
    send_mouse(bar_.get(), QEvent::MouseMove, QPointF(r.center().x(), y), Qt::NoButton);
    EXPECT_EQ(bar_->hover_edge(), 0);
    EXPECT_EQ(bar_->cursor().shape(), Qt::ArrowCursor);

    send_mouse(bar_.get(), QEvent::MouseButtonPress, QPointF(r.right() - 1, y), Qt::LeftButton);
    // The pointer may leave the bar while the button is held, and moves still reach the pressed
    // widget. Leave must therefore not clear the drag: the edge stays 1 and lit, and the next move
    // still measures 10 px from the press.
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(bar_.get(), &leave);
    EXPECT_EQ(bar_->drag_edge(), 1);
    EXPECT_TRUE(lit(r.right() - 2));
    send_mouse(bar_.get(), QEvent::MouseMove, QPointF(r.right() + 9, y), Qt::LeftButton);
    EXPECT_EQ(last_request(), std::make_pair(190.0, 310.0));
    send_mouse(bar_.get(), QEvent::MouseButtonRelease, QPointF(r.right() + 9, y), Qt::NoButton);
    EXPECT_EQ(bar_->drag_edge(), 0);
}

} // namespace
} // namespace qv
