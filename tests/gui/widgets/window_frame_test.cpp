/*
 * Tests window-frame geometry as plain function calls first, then the same concerns through real
 * widgets. The geometry tests hand points, a window rectangle and a drag predicate to the hit
 * test, and check the unpacking of message coordinates and the maximised inset, so they need no
 * window. The widget tests expect the custom frame to decline on this platform, a dialog title bar
 * to follow its dialog's title and tell draggable points from its button, and a caption button to
 * repaint only on a change of kind. Tests that read layout or count paints first wait until the
 * window is exposed.
 */
#include "gui/widgets/window_frame.h"
#include "gui/widgets/window_frame_hit_test.h"

#include <QDialog>
#include <QGridLayout>
#include <QLabel>
#include <QTest>
#include <QVBoxLayout>
#include <gtest/gtest.h>

namespace qv {
namespace {

using namespace qv::frame;

TEST(FrameHitTest, BandsCornersCaptionAndScaling) {
    // Window 100..900 x 50..650 with a resize border of 8 x 6; the drag test
    // accepts the top 40 logical pixels.
    const auto drag = [](QPoint p) { return p.y() >= 0 && p.y() < 40; };
    // An expected value of nullopt means the point is claimed neither as a resize border nor as
    // caption.
    struct Case {
        const char *what;
        int x;
        int y;
        bool maximised;
        double dpr;
        std::optional<int> expected;
    };
    // Bands are half-open: the left one covers x 100 to 107, so 108 is already outside, while the
    // bottom one starts at 650 - 6 = 644. The point 103, 52 appears twice on purpose: a corner
    // normally, caption once maximised. At ratio 1.5, 58 physical pixels become logical y 38, just
    // inside the 40 that the predicate accepts.
    const Case cases[] = {
        {"top-left corner", 103, 52, false, 1.0, HT_TOPLEFT},
        {"top-right corner", 895, 52, false, 1.0, HT_TOPRIGHT},
        {"bottom-left corner", 103, 646, false, 1.0, HT_BOTTOMLEFT},
        {"bottom-right corner", 899, 649, false, 1.0, HT_BOTTOMRIGHT},
        {"left band", 107, 300, false, 1.0, HT_LEFT},
        {"left band ends at left + border", 108, 300, false, 1.0, std::nullopt},
        {"right band starts at right - border", 892, 300, false, 1.0, HT_RIGHT},
        {"top band", 500, 55, false, 1.0, HT_TOP},
        {"bottom band", 500, 644, false, 1.0, HT_BOTTOM},
        {"caption below the top band", 500, 60, false, 1.0, HT_CAPTION},
        {"client area", 500, 300, false, 1.0, std::nullopt},
        {"maximised: no bands, caption", 103, 52, true, 1.0, HT_CAPTION},
        {"maximised: no bottom band", 500, 649, true, 1.0, std::nullopt},
        // 150 physical pixels below the top at ratio 1.5 is logical y 100.
        {"dpr 1.5 outside the caption", 400, 50 + 150, false, 1.5, std::nullopt},
        {"dpr 1.5 inside the caption", 400, 50 + 58, false, 1.5, HT_CAPTION},
        {"dpr 0 reads as 1", 400, 50 + 39, false, 0.0, HT_CAPTION},
    };
    for (const Case &c : cases) {
        HitTestInput in;
        in.x = c.x;
        in.y = c.y;
        in.window = {100, 50, 900, 650};
        in.border_x = 8;
        in.border_y = 6;
        in.maximised_or_full_screen = c.maximised;
        in.device_pixel_ratio = c.dpr;
        EXPECT_EQ(hit_test(in, drag), c.expected) << c.what;
    }
}

TEST(FrameHitTest, LogicalPointIsTruncatedFromTheWindowEdge) {
    QPoint seen;
    HitTestInput in;
    // Negative edges, as on a monitor left of and above the primary one, show that the edge is
    // subtracted before scaling: x gives 150 / 1.5 = 100 exactly.
    in.window = {-1920, -200, -100, 900};
    in.x = -1920 + 150;
    in.y = -200 + 61;
    in.device_pixel_ratio = 1.5;
    // The predicate serves as a probe for the point it is given, so the hit test's own result is
    // ignored.
    hit_test(in, [&](QPoint p) {
        seen = p;
        return false;
    });
    EXPECT_EQ(seen, QPoint(100, 40)); // 61 / 1.5 = 40.67 -> 40
}

TEST(FrameHitTest, LParamCoordinatesAreSigned) {
    struct Case {
        std::int64_t lparam;
        QPoint point;
    };
    // Narrowing to 16 bits first keeps the sign bits of a negative x out of the y half: (-5, 10)
    // packs to 0x000AFFFB.
    const auto pack = [](int x, int y) {
        return static_cast<std::int64_t>((static_cast<std::uint32_t>(static_cast<std::uint16_t>(y)) << 16) |
                                         static_cast<std::uint16_t>(x));
    };
    for (const Case &c : {Case{pack(300, 200), {300, 200}}, Case{pack(-5, 10), {-5, 10}},
                          Case{pack(-1920, -1080), {-1920, -1080}}, Case{pack(32767, -32768), {32767, -32768}}}) {
        EXPECT_EQ(point_from_lparam(c.lparam), c.point);
    }
}

TEST(FrameHitTest, MaximisedClientAreaIsInsetOnEverySide) {
    // Left and top move in by adding the border, right and bottom by subtracting it: -8 + 6 = -2
    // at the top, 1048 - 6 = 1042 at the bottom.
    EXPECT_EQ(inset_maximised({-8, -8, 1928, 1048}, 8, 6), (FrameRect{0, -2, 1920, 1042}));
}

TEST(WindowFrame, NativeFrameStaysOffWindows) {
    EXPECT_FALSE(custom_frame_supported());
    QDialog dialog;
    new QVBoxLayout(&dialog);
    EXPECT_EQ(apply_dialog_chrome(&dialog), nullptr);
    QWidget window;
    WindowChrome chrome(&window, [](QPoint) { return true; });
    EXPECT_FALSE(chrome.apply());
    EXPECT_FALSE(chrome.is_active());
}

TEST(WindowFrame, DialogTitleBarDragsOnTitleButNotOnItsButton) {
    QDialog dialog;
    dialog.setWindowTitle("Settings");
    auto *layout = new QVBoxLayout(&dialog);
    // Without margins the bar starts at the dialog's top-left corner, which the fixed points used
    // further down rely on.
    layout->setContentsMargins(0, 0, 0, 0);
    auto *bar = new DialogTitleBar(&dialog);
    layout->addWidget(bar);
    layout->addWidget(new QLabel("content"), 1);
    dialog.resize(400, 300);
    dialog.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&dialog));

    EXPECT_EQ(bar->objectName(), "dialogTitleBar");
    EXPECT_EQ(bar->height(), DialogTitleBar::HEIGHT);
    EXPECT_EQ(bar->title_label()->text(), "Settings");
    dialog.setWindowTitle("Keyboard Shortcuts");
    EXPECT_EQ(bar->title_label()->text(), "Keyboard Shortcuts");

    const QPoint title = bar->title_label()->geometry().center();
    const QPoint close = bar->btn_close->geometry().center();
    // Drag positions are in dialog coordinates, so points taken from the bar's children are mapped
    // first.
    EXPECT_TRUE(bar->is_drag_position(bar->mapTo(&dialog, title)));
    EXPECT_TRUE(bar->is_drag_position(QPoint(200, 5)));
    EXPECT_FALSE(bar->is_drag_position(bar->mapTo(&dialog, close)));
    EXPECT_FALSE(bar->is_drag_position(QPoint(200, 100)));

    QTest::mouseClick(bar->btn_close, Qt::LeftButton);
    EXPECT_FALSE(dialog.isVisible());
}

// Counts paint events without swallowing them: returning false lets the button still handle each
// one.
class PaintCounter : public QObject {
public:
    int paints = 0;
    bool eventFilter(QObject *, QEvent *e) override {
        if (e->type() == QEvent::Paint) ++paints;
        return false;
    }
};

TEST(WindowFrame, CaptionButtonRepaintsOnlyWhenTheKindChanges) {
    CaptionButton button("max");
    EXPECT_EQ(button.size(), QSize(46, 40));
    EXPECT_EQ(button.focusPolicy(), Qt::NoFocus);
    button.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&button));
    PaintCounter counter;
    button.installEventFilter(&counter);
    QCoreApplication::processEvents(); // the first show's paint
    counter.paints = 0;
    button.set_kind("max");
    QCoreApplication::processEvents();
    EXPECT_EQ(counter.paints, 0);
    button.set_kind("restore");
    EXPECT_EQ(button.kind(), "restore");
    // The repaint arrives through the event loop, so this polls; the 20 seconds are only an upper
    // bound.
    EXPECT_TRUE(QTest::qWaitFor([&] { return counter.paints > 0; }, 20000));
}

} // namespace
} // namespace qv
