/*
 * Checks how samples become drawable columns, how the trim handles of a take answer to the mouse,
 * and how the take view and the level meter paint. Sizes are picked so that results can be worked
 * out by hand: 4000 samples over 400 pixels make ten samples a pixel. The drag test sends mouse
 * events to the view and compares the trims it signals with the trim it stores. The painting tests
 * grab a widget into an image and look for theme colours within a tolerance, so they depend on
 * fixed pixel positions.
 */
#include "gui/guidevoice/level_meter.h"
#include "gui/guidevoice/take_view.h"
#include "gui/theme/theme.h"
#include "support/pixels.h"

#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

#include <cmath>

using namespace qv;
using namespace qv::test;

namespace {

// Rising values i/n, no two alike, so a column that picks the wrong sample shows up as a wrong
// value.
std::vector<float> ramp(int n) {
    std::vector<float> v(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) v[size_t(i)] = float(i) / float(n);
    return v;
}

} // namespace

TEST(TakePeakColumns, CoverTheSamplesOneColumnPerPixel) {
    EXPECT_TRUE(take_peak_columns({}, 100).empty());
    const std::vector<float> five = ramp(5);
    EXPECT_TRUE(take_peak_columns(five, 0).empty());

    // Fewer samples than pixels: every column still holds at least one sample.
    const auto narrow = take_peak_columns(five, 8);
    ASSERT_EQ(narrow.size(), 8u);
    for (size_t i = 0; i < 8; ++i) {
        // Integer division maps column to sample: for i = 0 to 7 it gives 0, 0, 1, 1, 2, 3, 3, 4.
        // With one sample in the column, lowest and highest are the same value.
        const float expected = five[i * 5 / 8];
        EXPECT_FLOAT_EQ(narrow[i].first, expected) << i;
        EXPECT_FLOAT_EQ(narrow[i].second, expected) << i;
    }
    // More samples than pixels: columns split the take without gaps.
    std::vector<float> wave = {0.1f, -0.5f, 0.3f, 0.9f, -0.2f, 0.0f, 0.4f};
    const auto cols = take_peak_columns(wave, 3);  // edges 0, 2, 4, 7
    ASSERT_EQ(cols.size(), 3u);
    // Each pair is (lowest, highest). Column 0 covers samples 0 and 1, so 0.1 and -0.5 come out
    // swapped; column 2 takes the odd sample left over, covering 4 to 6.
    EXPECT_EQ(cols[0], std::make_pair(-0.5f, 0.1f));
    EXPECT_EQ(cols[1], std::make_pair(0.3f, 0.9f));
    EXPECT_EQ(cols[2], std::make_pair(-0.2f, 0.4f));
}

class TakeViewTest : public ::testing::Test {
protected:
    void SetUp() override {
        view.resize(400, 160);
        view.set_take(ramp(4000), {1000, 3000});  // handles at x 100 and 300
    }
    // One press-move-release gesture; returns the trims reported.
    std::vector<std::pair<qint64, qint64>> drag(int from_x, int to_x) {
        QSignalSpy spy(&view, &TakeView::trim_changed);
        QTest::mousePress(&view, Qt::LeftButton, {}, QPoint(from_x, 80));
        // The move carries no button of its own but has the left one held, which is how Qt
        // describes a move during a drag. sendEvent delivers it before returning, so the release
        // comes after it.
        QMouseEvent move(QEvent::MouseMove, QPointF(to_x, 80), view.mapToGlobal(QPointF(to_x, 80)), Qt::NoButton,
                         Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&view, &move);
        QTest::mouseRelease(&view, Qt::LeftButton, {}, QPoint(to_x, 80));
        std::vector<std::pair<qint64, qint64>> out;
        for (const auto &args : spy) out.emplace_back(args[0].toLongLong(), args[1].toLongLong());
        return out;
    }
    TakeView view;
};

TEST_F(TakeViewTest, HandlesStopShortOfEachOtherAndOfTheTakeEnds) {
    // Pointer positions are in pixels and trims in samples. The handle jumps to the pointer and
    // keeps no grab offset: pressed at 105 and moved to 150, the start becomes 1500, not 1450.
    // Crossing the other handle stops one sample short of it, as 390 would be 3900 but gives 2999.
    // In the near case the handles sit at 100 and 102, so a press at 101 is equally far from both.
    struct Case {
        const char *what;
        std::pair<int64_t, int64_t> trim;
        int from, to;
        std::vector<std::pair<qint64, qint64>> reported;
    };
    const Case cases[] = {
        {"start follows the pointer", {1000, 3000}, 105, 150, {{1500, 3000}}},
        {"start past the end", {1000, 3000}, 95, 390, {{2999, 3000}}},
        {"end past the start", {1000, 3000}, 300, 10, {{1000, 1001}}},
        {"start before the take", {1000, 3000}, 100, -40, {{0, 3000}}},
        {"end beyond the take", {1000, 3000}, 308, 460, {{1000, 4000}}},
        {"start wins when both are near", {1000, 1020}, 101, 50, {{500, 1020}}},
        {"far from both handles", {1000, 3000}, 200, 250, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The view is shared by the cases, so trim and processed samples are set afresh; otherwise
        // a case would start from the previous drag's result.
        view.set_trim(c.trim.first, c.trim.second);
        view.set_processed(std::vector<float>(100, 0.5f));
        const auto got = drag(c.from, c.to);
        // One expected entry means one signal for the whole gesture, even though both a move and a
        // release are sent.
        EXPECT_EQ(got, c.reported);
        if (c.reported.empty()) {
            EXPECT_EQ(view.trim(), c.trim);
            EXPECT_TRUE(view.has_processed());
        } else {
            // qint64 and int64_t can be distinct types of the same width, so the pair is converted
            // before comparing.
            EXPECT_EQ(view.trim(), (std::pair<int64_t, int64_t>(c.reported.back())));
            EXPECT_FALSE(view.has_processed()) << "a drag forgets the processed samples";
        }
    }
    // No take: nothing to drag.
    view.set_take({}, {0, 0});
    EXPECT_TRUE(drag(0, 200).empty());
}

TEST_F(TakeViewTest, PaintsRawTakeDimmedAndProcessedRegionBright) {
    // Digital silence is drawn at gain 1, a quiet take is scaled up.
    view.set_take(std::vector<float>(2000, 0.0f), {0, 2000});
    EXPECT_DOUBLE_EQ(view.display_gain(), 1.0);
    std::vector<float> quiet(4000);
    for (size_t i = 0; i < quiet.size(); ++i) quiet[i] = 0.05f * float(std::sin(double(i) * 0.05));
    view.set_take(quiet, {1000, 3000});
    // The gain brings the loudest sample to 0.95, here about 19 times. The tolerance is needed
    // because the sampled sine need not hit its crest exactly, which leaves the peak slightly
    // under 0.05.
    EXPECT_NEAR(view.display_gain(), 0.95 / 0.05, 0.05);
    view.set_processed(std::vector<float>(2000, 0.0f));
    const std::vector<float> loud = [] {
        std::vector<float> v(2000);
        for (size_t i = 0; i < v.size(); ++i) v[i] = 0.8f * float(std::sin(double(i) * 0.05));
        return v;
    }();
    // Replaces the silent processed samples set just above, so the bright wave expected below has
    // to come from this second call.
    view.set_processed(loud);

    const QImage img = view.grab().toImage();
    const QColor accent = token(Colors::ACCENT_PRIMARY);
    const QColor handle = token(Colors::ACCENT_SECONDARY);
    // The processed wave fills most of the height inside the trim, in the accent colour.
    EXPECT_GT(count_near(img, QRect(110, 10, 180, 140), accent, 40), 2000);
    EXPECT_EQ(count_near(img, QRect(0, 20, 95, 130), accent, 40), 0) << "no accent left of the trim";
    EXPECT_EQ(count_near(img, QRect(305, 20, 95, 130), accent, 40), 0) << "no accent right of the trim";
    // The raw take outside is drawn (scaled up) but shaded.
    EXPECT_GT(count_drawn(img, QRect(0, 20, 95, 130), token(Colors::BG_DARKEST), 4), 500);
    // Handles: full-height lines with a tab at the top.
    EXPECT_TRUE(near_colour(img.pixelColor(100, 150), handle, 30));
    EXPECT_TRUE(near_colour(img.pixelColor(299, 150), handle, 30));
    // Three pixels right of the start line the handle colour is there at y 5 but gone at y 40, so
    // the tab is wider than the line and ends between them.
    EXPECT_TRUE(near_colour(img.pixelColor(103, 5), handle, 30));
    EXPECT_FALSE(near_colour(img.pixelColor(103, 40), handle, 30));

    view.set_take({}, {0, 0});
    const QImage empty = view.grab().toImage();
    EXPECT_GT(count_near(empty, QRect(100, 60, 200, 40), token(Colors::TEXT_TERTIARY), 40), 20)
        << "the placeholder text";
    EXPECT_EQ(count_near(empty, empty.rect(), accent, 40), 0);
}

TEST(LevelMeter, ScaleFallAndPeakTick) {
    LevelMeter meter;
    meter.resize(140, 24);
    EXPECT_EQ(meter.width(), 140);
    EXPECT_EQ(meter.toolTip(), "Live input level");
    // Decaying an untouched meter must leave it at zero, not below.
    meter.decay();
    EXPECT_EQ(meter.level(), 0.0);

    meter.push_db(-60);
    EXPECT_EQ(meter.level(), 0.0);
    EXPECT_EQ(meter.peak(), 0.0);
    // The values fit (db + 50) / 50 held within 0 and 1: -16 gives 34 / 50 = 0.68, -5 gives 0.9,
    // while -60 and 6 land on the limits.
    EXPECT_DOUBLE_EQ(LevelMeter::fraction(-16), 0.68);
    EXPECT_DOUBLE_EQ(LevelMeter::fraction(0), 1.0);
    EXPECT_DOUBLE_EQ(LevelMeter::fraction(6), 1.0);

    meter.push_db(-5);
    EXPECT_DOUBLE_EQ(meter.level(), 0.9);
    auto tick_colour = [&] {
        const QImage img = meter.grab().toImage();
        // Peak 0.9 puts the tick at x 126. A full peak would give 140, one past the last column,
        // hence the cap.
        const int x = int(std::round(140 * meter.peak()));
        return img.pixelColor(std::min(x, 138), 6);
    };
    EXPECT_TRUE(near_colour(tick_colour(), token(Colors::ERROR), 20));
    meter.decay();
    // One decay is enough to take the tick out of the error colour it has at 0.9.
    EXPECT_TRUE(near_colour(tick_colour(), token(Colors::TEXT_SECONDARY), 20));
    for (int step = 2; step <= 18; ++step) {
        meter.decay();
        EXPECT_GE(meter.peak(), meter.level());
        // Counting the decay before the loop, 0.9 must reach zero on the 18th call and no sooner,
        // about 0.05 a call. The comparison is exact, so a rounding remainder would fail it.
        EXPECT_EQ(meter.level() == 0.0, step == 18) << step;
    }
    EXPECT_GT(meter.peak(), 0.7) << "the tick sinks slower than the bar";

    // 0 dBFS fills the bar: the red end is painted.
    meter.push_db(0);
    const QImage full = meter.grab().toImage();
    EXPECT_TRUE(near_colour(full.pixelColor(134, 18), token(Colors::ERROR), 30));
    EXPECT_TRUE(near_colour(full.pixelColor(6, 18), token(Colors::SUCCESS), 30));
}
