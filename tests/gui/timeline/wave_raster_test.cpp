// Waveform columns to pixels: the quiet-window gain, the rows of each bar,
// joined neighbours, transparency elsewhere, and the same image in tiles.
#include "gui/timeline/wave_raster.h"

#include <gtest/gtest.h>

#include <QPainter>

#include <vector>

namespace qv {
namespace {

constexpr QRgb RED = qRgba(230, 40, 40, 255);

struct Cols {
    std::vector<float> mins, maxs;
    std::vector<uint8_t> valid;
    void add(float lo, float hi) {
        mins.push_back(lo);
        maxs.push_back(hi);
        valid.push_back(1);
    }
    void gap() {
        mins.push_back(INFINITY);
        maxs.push_back(-INFINITY);
        valid.push_back(0);
    }
    QImage image(int height) const { return columns_to_qimage(mins, maxs, valid, height, RED); }
};

// The drawn rows of column x: first and last, or (-1, -1) when none.
std::pair<int, int> rows(const QImage &img, int x) {
    int first = -1, last = -1;
    for (int y = 0; y < img.height(); ++y) {
        if (qAlpha(img.pixel(x, y)) == 0) continue;
        if (first < 0) first = y;
        last = y;
    }
    return {first, last};
}

// Height 40: the middle is row 20 and full scale is 19 rows.
TEST(WaveRaster, QuietWindowsAreRaisedUpToFourTimes) {
    struct Case {
        float peak;
        int top;  // round-half-even(20 - peak x gain x 19)
    };
    for (const Case &c : std::vector<Case>{{0.2f, 5},    // x4: 0.8
                                           {0.4f, 1},    // x2.5: 1.0
                                           {0.5f, 10},   // unscaled: 10.5 to the even row
                                           {0.8f, 5},    // unscaled
                                           {0.05f, 16}}) // x4 at most: 0.2
    {
        SCOPED_TRACE(c.peak);
        Cols cols;
        cols.add(-c.peak, c.peak);
        const QImage img = cols.image(40);
        EXPECT_EQ(rows(img, 0), std::make_pair(c.top, 40 - c.top));
    }
    // The gain follows the loudest column of the window, not each column.
    Cols mixed;
    mixed.add(-0.2f, 0.2f);
    mixed.gap();
    mixed.add(-0.1f, 0.1f);
    EXPECT_EQ(rows(mixed.image(40), 2), std::make_pair(12, 28));  // 0.1 x 4
}

TEST(WaveRaster, BarsCoverTheirRangeAndAtLeastTwoRows) {
    struct Case {
        const char *what;
        float lo, hi;
        int first, last;
    };
    for (const Case &c : std::vector<Case>{
             {"digital silence: a flat line in the middle", 0.0f, 0.0f, 20, 21},
             {"min equal to max", 0.5f, 0.5f, 10, 11},
             {"full scale leaves row 0", -1.0f, 1.0f, 1, 39},
             {"above full scale is clamped to the edges", -2.0f, 2.0f, 0, 39},
             {"the bottom row stays the last", -1.0f, -1.0f, 39, 39},
         }) {
        SCOPED_TRACE(c.what);
        Cols cols;
        cols.add(c.lo, c.hi);
        EXPECT_EQ(rows(cols.image(40), 0), std::make_pair(c.first, c.last));
    }
    // Silence over a whole window stays flat (the gain of silence is x4 of nothing).
    Cols silence;
    for (int i = 0; i < 5; ++i) silence.add(0.0f, 0.0f);
    const QImage flat = silence.image(40);
    for (int x = 0; x < 5; ++x) EXPECT_EQ(rows(flat, x), std::make_pair(20, 21)) << x;
}

TEST(WaveRaster, NeighboursTouchAndGapsStayTransparent) {
    Cols cols;
    cols.add(0.5f, 0.5f);    // rows 10-11
    cols.add(-0.5f, -0.5f);  // rows 30-31 (29.5 to the even row)
    cols.gap();
    cols.add(0.5f, 0.5f);
    const QImage img = cols.image(40);
    ASSERT_EQ(img.size(), QSize(4, 40));
    EXPECT_EQ(rows(img, 0), std::make_pair(10, 31)) << "reaches down to its right neighbour";
    EXPECT_EQ(rows(img, 1), std::make_pair(30, 31)) << "the last of a run keeps its own rows";
    EXPECT_EQ(rows(img, 2), std::make_pair(-1, -1)) << "an invalid column is transparent";
    EXPECT_EQ(rows(img, 3), std::make_pair(10, 11)) << "no neighbour across a gap";
    // Drawn pixels are the colour at full strength, the rest fully transparent.
    EXPECT_EQ(img.pixel(0, 15), RED);
    EXPECT_EQ(img.pixel(0, 5), 0u);
    EXPECT_EQ(img.pixel(2, 20), 0u);
}

TEST(WaveRaster, NothingToDrawGivesNoImage) {
    Cols cols;
    cols.add(0.0f, 0.1f);
    EXPECT_TRUE(cols.image(0).isNull());
    EXPECT_TRUE(Cols{}.image(40).isNull());
    Cols none;
    none.gap();
    none.gap();
    const QImage empty = none.image(10);
    ASSERT_FALSE(empty.isNull());
    for (int x = 0; x < 2; ++x) EXPECT_EQ(rows(empty, x), std::make_pair(-1, -1));
}

TEST(WaveRaster, TilesHoldTheSameImageAsOne) {
    // A quiet part, a loud part in the last tile (sets the gain for all) and
    // a join across a tile seam.
    Cols cols;
    for (float v : {0.1f, 0.2f, 0.05f, 0.3f, -0.4f, 0.15f, 0.9f, 0.0f}) cols.add(std::min(v, 0.0f) - 0.05f, v);
    cols.gap();
    cols.add(-0.6f, 0.6f);
    const QImage whole = cols.image(30);
    const WaveImage tiled = columns_to_tiles(cols.mins, cols.maxs, cols.valid, 30, RED, 3);
    ASSERT_EQ(tiled.tiles.size(), 4u);
    EXPECT_EQ(tiled.width(), 10);
    EXPECT_EQ(tiled.height(), 30);
    int x0 = 0;
    for (const QImage &t : tiled.tiles) {
        EXPECT_LE(t.width(), 3);
        EXPECT_EQ(t, whole.copy(x0, 0, t.width(), 30)) << "tile at " << x0;
        x0 += t.width();
    }

    // Drawn anywhere, across seams, the tiles give what the one image gives.
    auto draw = [&](auto &&paint) {
        QImage out(40, 30, QImage::Format_ARGB32_Premultiplied);
        out.fill(Qt::black);
        QPainter p(&out);
        paint(p);
        return out;
    };
    for (const auto &[src_x, src_w] : std::vector<std::pair<double, double>>{{0, 10}, {2, 5}, {4, 2}, {8, 2}}) {
        const QRectF target(3, 0, src_w * 3, 30);
        const QImage a = draw([&](QPainter &p) { tiled.draw(p, target, src_x, src_w); });
        const QImage b = draw([&](QPainter &p) { p.drawImage(target, whole, QRectF(src_x, 0, src_w, 30)); });
        EXPECT_EQ(a, b) << src_x << "+" << src_w;
    }
}

} // namespace
} // namespace qv
