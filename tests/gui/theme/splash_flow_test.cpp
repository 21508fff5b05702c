#include "gui/theme/splash.h"
#include "gui/widgets/flow_layout.h"

#include <QApplication>
#include <QImage>
#include <QVBoxLayout>
#include <QWidget>
#include <QWidgetItem>
#include <gtest/gtest.h>

#include <memory>

namespace qv {
namespace {

TEST(Splash, CardSizeFollowsThePixelRatio) {
    struct Case {
        double ratio;
        int w;
        int h;
    };
    for (const Case &c : {Case{1.0, 560, 300}, Case{1.25, 700, 375}, Case{1.5, 840, 450}}) {
        const QPixmap card = draw_splash_card(c.ratio);
        EXPECT_EQ(card.width(), c.w);
        EXPECT_EQ(card.height(), c.h);
        EXPECT_DOUBLE_EQ(card.devicePixelRatio(), c.ratio);
    }
}

TEST(Splash, CardIsRoundedWithTheAmberPillUnderTheWordmark) {
    const QImage img = draw_splash_card(1.0).toImage();
    EXPECT_EQ(qAlpha(img.pixel(2, 2)), 0) << "the rounded corner stays transparent";
    EXPECT_EQ(qAlpha(img.pixel(280, 40)), 255);
    // The pill is centred: 64 wide from x 248; find its row below the wordmark.
    int pill_row = -1;
    for (int y = 150; y < 260 && pill_row < 0; ++y) {
        const QColor c = img.pixelColor(250, y);
        if (c.red() > 230 && c.green() > 150 && c.blue() < 120) pill_row = y;
    }
    ASSERT_GT(pill_row, 0);
    EXPECT_LT(img.pixelColor(240, pill_row).red(), 60) << "nothing amber left of the pill";
}

TEST(Splash, ShowMessageStoresAndClearsTheStatusLine) {
    std::unique_ptr<SplashScreen> splash(make_splash());
    EXPECT_EQ(splash->status(), QString::fromUtf8("Starting\u2026"));
    splash->showMessage("Loading plugins\u2026");
    EXPECT_EQ(splash->status(), QString::fromUtf8("Loading plugins\u2026"));
    EXPECT_EQ(splash->message(), splash->status());
    splash->showMessage(QString());
    EXPECT_TRUE(splash->status().isEmpty());
    EXPECT_TRUE(splash->message().isEmpty());
    EXPECT_TRUE(splash->windowFlags() & Qt::WindowStaysOnTopHint);
}

// A fixed-size widget for the layout.
QWidget *block(QWidget *parent, int w, int h) {
    auto *b = new QWidget(parent);
    b->setFixedSize(w, h);
    return b;
}

TEST(FlowLayout, WrapsOnlyWhenTheNextItemPassesTheRightEdge) {
    struct Case {
        int item_w;
        int expected_height;
        int second_x;
        int second_y;
    };
    // Width 100, spacing 8: a second item 46 wide ends on the last pixel
    // (54 + 46 - 1 = 99) and stays; one pixel wider passes the edge and wraps.
    for (const Case &c : {Case{47, 20 + 8 + 20, 0, 28}, Case{46, 20, 54, 0}, Case{45, 20, 53, 0}}) {
        QWidget host;
        auto *flow = new FlowLayout(&host);
        QWidget *a = block(&host, c.item_w, 20);
        QWidget *b = block(&host, c.item_w, 20);
        flow->addWidget(a);
        flow->addWidget(b);
        EXPECT_EQ(flow->heightForWidth(100), c.expected_height) << c.item_w;
        flow->setGeometry(QRect(0, 0, 100, 100));
        EXPECT_EQ(b->geometry().topLeft(), QPoint(c.second_x, c.second_y)) << c.item_w;
    }
}

TEST(FlowLayout, RowHeightIsTheTallestItemAndMarginsCount) {
    QWidget host;
    auto *flow = new FlowLayout(&host, 5, 4, 6);
    flow->addWidget(block(&host, 30, 10));
    flow->addWidget(block(&host, 30, 25));
    QWidget *third = block(&host, 30, 12);
    flow->addWidget(third);
    // Inner rectangle 5..69: the second item takes 39..68 and the third wraps.
    flow->setGeometry(QRect(0, 0, 75, 200));
    EXPECT_EQ(third->geometry().topLeft(), QPoint(5, 5 + 25 + 6));
    EXPECT_EQ(flow->heightForWidth(75), 25 + 6 + 12 + 10);
    EXPECT_EQ(flow->heightForWidth(74), 25 + 6 + 12 + 10) << "the second item ends on the last pixel";
    EXPECT_EQ(flow->heightForWidth(73), 10 + 6 + 25 + 6 + 12 + 10) << "one item per row";
    EXPECT_EQ(flow->horizontalSpacing(), 4);
    EXPECT_EQ(flow->verticalSpacing(), 6);
}

TEST(FlowLayout, HiddenWidgetsTakeNoRoomButCountInTheMinimum) {
    QWidget host;
    auto *flow = new FlowLayout(&host);
    QWidget *hidden = block(&host, 90, 40);
    QWidget *a = block(&host, 40, 10);
    flow->addWidget(hidden);
    flow->addWidget(a);
    hidden->hide();
    EXPECT_EQ(flow->heightForWidth(100), 10);
    flow->setGeometry(QRect(0, 0, 100, 50));
    EXPECT_EQ(a->geometry().topLeft(), QPoint(0, 0));
    EXPECT_EQ(flow->minimumSize(), QSize(90, 40));
    EXPECT_EQ(flow->sizeHint(), flow->minimumSize());
}

// A bar whose hint follows its width, as the workbench's wrapping bars do.
class WrappingBar : public QWidget {
public:
    WrappingBar() {
        auto *flow = new FlowLayout(this, 0, 4, 4);
        for (int i = 0; i < 4; ++i) flow->addWidget(block(this, 40, 10));
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    }
    QSize sizeHint() const override {
        const int w = layout()->minimumSize().width();
        return {w, layout()->heightForWidth(std::max(w, width()))};
    }
};

TEST(FlowLayout, ABarShownAtANewWidthHasTheLayoutAboveAskItsHeightAgain) {
    QWidget host;
    auto *column = new QVBoxLayout(&host);
    column->setContentsMargins(0, 0, 0, 0);
    auto *bar = new WrappingBar;
    column->addWidget(bar);
    bar->hide();
    bar->resize(45, 30);  // the width it had before it was ever laid out: one block a row
    host.resize(400, 100);
    host.show();
    QApplication::processEvents();
    bar->show();
    QApplication::processEvents();
    ASSERT_EQ(bar->width(), 400);
    // Laid out at 400 the bar is one row; a height cached at its old width
    // would keep the window from shrinking below four rows.
    EXPECT_EQ(host.minimumSizeHint().height(), 10);
}

TEST(FlowLayout, EmptyLayoutAndOutOfRangeIndices) {
    QWidget host;
    auto *flow = new FlowLayout(&host, 3);
    EXPECT_EQ(flow->heightForWidth(100), 6);
    EXPECT_TRUE(flow->hasHeightForWidth());
    EXPECT_EQ(flow->expandingDirections(), Qt::Orientations());
    flow->addWidget(block(&host, 10, 10));
    EXPECT_EQ(flow->itemAt(1), nullptr);
    EXPECT_EQ(flow->itemAt(-1), nullptr);
    EXPECT_EQ(flow->takeAt(1), nullptr);
    EXPECT_EQ(flow->count(), 1);
    // An item wider than the row stands alone and overflows.
    auto *wide = new FlowLayout();
    wide->addItem(new QWidgetItem(block(&host, 150, 10)));
    wide->addItem(new QWidgetItem(block(&host, 150, 10)));
    EXPECT_EQ(wide->heightForWidth(100), 10 + 8 + 10);
    delete wide;
}

} // namespace
} // namespace qv
