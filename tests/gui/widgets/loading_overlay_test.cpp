/*
 * Exercises a loading overlay and a small loading indicator as child widgets of a host: the texts
 * and percentage they report, the input the overlay keeps from the host, when their timers run,
 * and what gets painted beneath. Host counts the mouse events that reach it and Lanes counts its
 * paints, so a test can show that something did not happen. Painting and timers need a running
 * event loop, so the tests that depend on them wait with a time limit.
 */
#include "gui/widgets/loading_overlay.h"

#include <QPainter>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QWheelEvent>
#include <gtest/gtest.h>

namespace qv {
namespace {

// Qt passes a mouse or wheel event that a child ignores on to its parent, so a count above zero
// here means the widget on top let the event through.
class Host : public QWidget {
public:
    int presses = 0;
    int wheels = 0;

protected:
    void mousePressEvent(QMouseEvent *) override { ++presses; }
    void wheelEvent(QWheelEvent *) override { ++wheels; }
};

TEST(LoadingOverlay, ProgressShowsTruncatedPercentAndCount) {
    LoadingOverlay overlay;
    EXPECT_EQ(overlay.title(), "Loading Tracks");
    EXPECT_EQ(overlay.progress_text(), "0 / 0");
    overlay.update_progress(3, 8, "Drums.wav", "Decoding");
    // 3 of 8 is 37.5 percent, cut to 37 rather than rounded to 38.
    EXPECT_EQ(overlay.progress_value(), 37);
    EXPECT_EQ(overlay.progress_text(), "3 / 8 tracks");
    EXPECT_EQ(overlay.item_name(), "Drums.wav");
    EXPECT_EQ(overlay.status_text(), "Decoding");

    overlay.update_progress(0, 0, "", "");
    EXPECT_EQ(overlay.progress_value(), 37) << "a zero total leaves the bar";
    EXPECT_EQ(overlay.progress_text(), "0 / 0 tracks");

    overlay.set_title("Exporting");
    overlay.reset();
    EXPECT_EQ(overlay.progress_value(), 0);
    EXPECT_EQ(overlay.progress_text(), "0 / 0");
    EXPECT_TRUE(overlay.item_name().isEmpty());
    EXPECT_EQ(overlay.title(), "Exporting");
}

TEST(LoadingOverlay, SwallowsMouseInputOverWhatItCovers) {
    Host host;
    host.resize(600, 400);
    auto *button = new QPushButton("Beneath", &host);
    button->setGeometry(10, 10, 120, 40);
    auto *overlay = new LoadingOverlay(&host);
    overlay->setGeometry(host.rect());
    host.show();
    overlay->show();
    overlay->raise();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
    EXPECT_EQ(overlay->focusPolicy(), Qt::NoFocus);

    QSignalSpy clicked(button, &QPushButton::clicked);
    // QTest sends a click straight to the widget it is given, so clicking the button itself would
    // bypass the overlay. Asking the host for the child at a point inside the button finds the
    // widget that really lies on top there.
    QWidget *target = host.childAt(QPoint(30, 30));
    ASSERT_NE(target, nullptr);
    QTest::mouseClick(target, Qt::LeftButton, {}, target->mapFrom(&host, QPoint(30, 30)));
    QWidget *card_area = host.childAt(QPoint(300, 200));
    QTest::mouseClick(card_area, Qt::LeftButton, {}, card_area->mapFrom(&host, QPoint(300, 200)));
    QWheelEvent wheel(QPointF(30, 30), host.mapToGlobal(QPointF(30, 30)), {}, QPoint(0, 120), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(target, &wheel);
    EXPECT_EQ(clicked.count(), 0);
    EXPECT_EQ(host.presses, 0);
    EXPECT_EQ(host.wheels, 0);

    // With the overlay gone the button must answer, which shows that the zeros above came from the
    // overlay.
    overlay->hide();
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(clicked.count(), 1);
}

TEST(LoadingOverlay, SpinnerTicksOnlyWhileShownAndKeepsItsAngle) {
    QWidget host;
    host.resize(500, 400);
    auto *overlay = new LoadingOverlay(&host);
    // A child that was not explicitly hidden would appear together with its host.
    overlay->hide();
    host.show();
    EXPECT_FALSE(overlay->is_ticking());
    EXPECT_FALSE(overlay->spinner()->is_active());

    overlay->show();
    EXPECT_TRUE(overlay->is_ticking());
    EXPECT_TRUE(overlay->spinner()->is_active());
    const int before = overlay->spinner()->angle();
    ASSERT_TRUE(QTest::qWaitFor([&] { return overlay->spinner()->angle() != before; }, 20000));
    // Read after the wait because one or several steps may have passed; the angle stays a multiple
    // of 30 either way.
    const int moved = overlay->spinner()->angle();
    EXPECT_EQ(moved % 30, 0);

    overlay->hide();
    EXPECT_FALSE(overlay->is_ticking());
    EXPECT_FALSE(overlay->spinner()->is_active());
    EXPECT_EQ(overlay->spinner()->angle(), moved);
}

// A song's lanes beneath the overlay: a solid colour, counting its paints.
class Lanes : public QWidget {
public:
    using QWidget::QWidget;
    int paints = 0;
    QColor colour{200, 40, 40};

protected:
    void paintEvent(QPaintEvent *) override {
        ++paints;
        QPainter(this).fillRect(rect(), colour);
    }
};

// While the overlay is up, its progress steps, its spinner and the changes
// beneath it (lanes arriving) never make what it covers paint again: it
// shows the covered window dimmed as it was when it appeared, and once it
// is gone the window shows as it is now.
TEST(LoadingOverlay, ProgressNeverRepaintsWhatItCovers) {
    QWidget host;
    host.resize(640, 420);
    auto *lanes = new Lanes(&host);
    lanes->setGeometry(host.rect());
    auto *overlay = new LoadingOverlay(&host);
    overlay->hide();
    host.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
    ASSERT_TRUE(QTest::qWaitFor([&] { return lanes->paints > 0; }, 5000));

    overlay->setGeometry(host.rect());
    overlay->show();
    overlay->raise();
    // Lets the paints caused by the overlay's appearance finish, so that they fall into the
    // baseline.
    QTest::qWait(100);
    const int at_show = lanes->paints;
    for (int i = 1; i <= 8; ++i) {
        overlay->update_progress(i, 8, QStringLiteral("Stem %1 with a longer name that wraps").arg(i),
                                 QStringLiteral("Adding to timeline..."));
        // A new colour and an update on every step ask for a repaint that must stay held back
        // while the overlay is up.
        lanes->colour = QColor(40, 40, 200);
        lanes->update();
        QTest::qWait(60);  // a spinner step or more each
    }
    EXPECT_EQ(lanes->paints, at_show) << "what the overlay covers was painted again beneath it";

    // Dimmed at 180 of 255: what it covered shows at 75 / 255 of its colour.
    const QImage shot = host.grab().toImage();
    // The corner lies away from the middle of the overlay. Red is expected at 200 * 75 / 255 = 58
    // and blue at 11, the dimmed old colour, although the lanes have been blue since the first
    // step.
    const QColor corner = shot.pixelColor(3, shot.height() - 3);
    EXPECT_NEAR(corner.red(), 200 * 75 / 255, 3);
    EXPECT_NEAR(corner.blue(), 40 * 75 / 255, 3);

    overlay->hide();
    ASSERT_TRUE(QTest::qWaitFor([&] { return lanes->paints > at_show; }, 5000));
    EXPECT_EQ(host.grab().toImage().pixelColor(3, 3), QColor(40, 40, 200));

    // Shown again, it dims the window as it is now.
    overlay->show();
    // Now the new colour is dimmed, so the values swap: red 11, blue 58.
    const QColor again = host.grab().toImage().pixelColor(3, 3);
    EXPECT_NEAR(again.red(), 40 * 75 / 255, 3);
    EXPECT_NEAR(again.blue(), 200 * 75 / 255, 3);
}

// Its picture's memory is made ready off the GUI thread while it is hidden,
// at its host's size: touching several fresh megabytes costs more than the
// drawing, so showing it draws into memory already touched.
TEST(LoadingOverlay, AHiddenOverlayHasItsPictureReadyAtItsHostsSize) {
    QWidget host;
    auto *lanes = new Lanes(&host);
    auto *overlay = new LoadingOverlay(&host);
    overlay->hide();
    for (const QSize size : {QSize(640, 420), QSize(720, 480)}) {
        SCOPED_TRACE(size.width());
        host.resize(size);
        lanes->setGeometry(host.rect());
        host.show();
        // The picture is measured in device pixels: at a ratio of 2, a 640 by 420 host needs 1280
        // by 840.
        const QSize device = size * host.devicePixelRatioF();
        ASSERT_TRUE(QTest::qWaitFor([&] { return overlay->picture().size() == device; }, 5000))
            << "no picture made ready for the host's size";
        // Only the address is compared later: the same address after the show means that the
        // prepared memory was drawn into, not a new block. constBits does not detach the image, so
        // reading it makes no copy.
        const uchar *ready = overlay->picture().constBits();
        overlay->setGeometry(host.rect());
        overlay->show();
        overlay->raise();
        EXPECT_EQ(overlay->picture().constBits(), ready);
        const QColor dimmed = overlay->picture().pixelColor(3, 3);
        EXPECT_NEAR(dimmed.red(), 200 * 75 / 255, 3) << "what it covers, dimmed";
        overlay->hide();
    }
}

TEST(MiniLoadingIndicator, LongerTextWidensItAndTimerFollowsVisibility) {
    QWidget host;
    auto *mini = new MiniLoadingIndicator(&host);
    EXPECT_EQ(mini->text(), "Syncing guides...");
    const int narrow = mini->width();
    mini->set_text("Regenerating guide audio for every marker of the song...");
    EXPECT_GT(mini->width(), narrow);
    EXPECT_EQ(mini->minimumSize(), mini->maximumSize());
    host.show();
    mini->show();
    EXPECT_TRUE(mini->is_ticking());
    mini->hide();
    EXPECT_FALSE(mini->is_ticking());
    EXPECT_EQ(mini->spinner()->segments(), 8);
}

} // namespace
} // namespace qv
