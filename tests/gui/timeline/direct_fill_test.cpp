// The direct fills must draw what the painter's own antialiased fills draw:
// each shape is painted both ways over a busy background and the two images
// compared, at pixel ratio 1 and 2, with and without a clip rectangle, and
// through the fallbacks (a rotated painter, an opacity, a non-convex shape).
#include "gui/timeline/direct_fill.h"

#include <QLinearGradient>
#include <QPainterPath>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace qv::paint {
namespace {

// Result of comparing two pictures. The first test limits the largest channel difference per case,
// the second asks for no differing pixel at all.
struct Difference {
    int pixels = 0;  // any channel off
    int largest = 0;
};

// Compares raw 32-bit pixels, so both images must have the same size and format; the loops take
// their bounds from the first one.
Difference compare(const QImage &a, const QImage &b) {
    Difference d;
    for (int y = 0; y < a.height(); ++y) {
        const auto *pa = reinterpret_cast<const QRgb *>(a.constScanLine(y));
        const auto *pb = reinterpret_cast<const QRgb *>(b.constScanLine(y));
        for (int x = 0; x < a.width(); ++x) {
            // The worst of the four channels counts for the pixel. (100, 50, 30, 255) against
            // (101, 50, 28, 255) gives 2, and adds one to the pixel count.
            const int off = std::max({std::abs(qRed(pa[x]) - qRed(pb[x])), std::abs(qGreen(pa[x]) - qGreen(pb[x])),
                                      std::abs(qBlue(pa[x]) - qBlue(pb[x])), std::abs(qAlpha(pa[x]) - qAlpha(pb[x]))});
            d.pixels += off > 0 ? 1 : 0;
            d.largest = std::max(d.largest, off);
        }
    }
    return d;
}

// Makes a background of 400 by 300 logical units whose channels change at different speeds and
// wrap at 256, so a wrong blend is unlikely to be hidden by one flat colour. All pixels are
// opaque, so their premultiplied and plain values are the same.
QImage busy_image(double ratio) {
    QImage img(static_cast<int>(400 * ratio), static_cast<int>(300 * ratio), QImage::Format_ARGB32_Premultiplied);
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x) img.setPixel(x, y, qRgba((x * 7) & 255, (y * 3) & 255, (x + y) & 255, 255));
    // Set after the loop, which counts in device pixels. From here a painter works in logical
    // units, so the cases use the same coordinates at each ratio.
    img.setDevicePixelRatio(ratio);
    return img;
}

using Paint = std::function<void(QPainter &)>;

// The same picture painted by `theirs` and `ours` under one painter setup.
Difference paint_both(const Paint &theirs, const Paint &ours, double ratio, const Paint &setup) {
    // Two separate but identical backgrounds, so any difference comes from the painting alone.
    QImage a = busy_image(ratio), b = busy_image(ratio);
    {
        // The inner block ends both painters before the images are read.
        QPainter pa(&a), pb(&b);
        // Both painters get the same hint and setup, so clip, rotation and opacity act on both
        // sides alike.
        for (QPainter *p : {&pa, &pb}) {
            p->setRenderHint(QPainter::Antialiasing, true);
            setup(*p);
        }
        theirs(pa);
        ours(pb);
    }
    return compare(a, b);
}

// Runs 20 shapes under 4 painter setups at 2 pixel ratios, which makes 160 comparisons.
TEST(DirectFillTest, DrawsWhatThePaintersAntialiasedFillsDraw) {
    const QColor band(200, 50, 50, 60), line(30, 200, 90, 220), dim(0, 0, 0, 150);
    // One row of colours that the "tick columns" case repeats downwards. setPixel stores the value
    // as it is, so colours for this premultiplied format have to go through qPremultiply first.
    QImage row(400, 1, QImage::Format_ARGB32_Premultiplied);
    row.fill(Qt::transparent);
    // Pairs of touching columns in two colours with transparent gaps between them, at x = 30 and
    // 31, 47 and 48, and so on up to 286.
    for (int x = 30; x < 300; x += 17) {
        row.setPixel(x, 0, qPremultiply(qRgba(250, 200, 20, 120)));
        row.setPixel(x + 1, 0, qPremultiply(qRgba(20, 200, 250, 200)));
    }
    // A run of columns side by side, each its own colour and alpha.
    for (int x = 320; x < 383; ++x) row.setPixel(x, 0, qPremultiply(qRgba(x - 120, 383 - x, 90, (x * 37) % 256)));
    // Changes only from top to bottom. The middle stop is translucent, so the background shows
    // through and the blending is tested along with the colours.
    QLinearGradient down(0, 0, 0, 300);
    down.setColorAt(0, QColor(30, 40, 60));
    down.setColorAt(0.6, QColor(90, 20, 20, 120));
    down.setColorAt(1, QColor(10, 10, 10));
    // Starts at 201.3 while the filled rectangle starts at 201, so the colours are sampled off the
    // pixel grid.
    QLinearGradient across(201.3, 0, 207.3, 0);
    across.setColorAt(0, QColor(0, 0, 0, 30));
    across.setColorAt(1, QColor(0, 0, 0, 0));
    // A drift curve: x never decreasing, y jumping, several points per pixel.
    QPolygonF zigzag;
    // x grows by 0.53 per point, nearly two points per pixel at ratio 1, and ends near 382.8. y
    // starts at 8, 45.25, 21.5, so almost each step is a steep stroke that overlaps its
    // neighbours.
    for (int i = 0; i < 700; ++i) zigzag << QPointF(12.3 + i * 0.53, 8 + (i * 37 % 61) + (i % 3) * 0.25);
    const QColor curve(180, 180, 200, 150);
    // A narrow triangle only 11.5 wide at its base, whose long side crosses few columns over many
    // rows. The ramp below it is the wide, flat counterpart.
    const QPolygonF wedge({QPointF(50.2, 14), QPointF(61.7, 300), QPointF(50.2, 300)});
    const QPolygonF ramp({QPointF(20, 300), QPointF(350.5, 40), QPointF(350.5, 300)});
    // One shape drawn two ways. largest is the channel difference allowed at any pixel, and 0
    // demands an exact match.
    struct Case {
        const char *name;
        Paint theirs, ours;
        int largest;  // the painter's line rasteriser rounds its own way
    };
    // Most coordinates are fractional on purpose. The first band runs from 10.3 to 30.3, so its
    // left column is covered by 70 percent and its right one by 30; at ratio 2 the edges move to
    // 20.6 and 60.6.
    const Case cases[] = {
        {"band over fractional columns", [&](QPainter &p) { p.fillRect(QRectF(10.3, 0, 20, 300), band); },
         [&](QPainter &p) { direct_fill_rect(p, QRectF(10.3, 0, 20, 300), band); }, 1},
        {"wide rectangle with fractional edges", [&](QPainter &p) { p.fillRect(QRectF(10.3, 0.5, 320.6, 290), dim); },
         [&](QPainter &p) { direct_fill_rect(p, QRectF(10.3, 0.5, 320.6, 290), dim); }, 1},
        {"thin sliver", [&](QPainter &p) { p.fillRect(QRectF(100.25, 10.5, 0.4, 200.2), line); },
         [&](QPainter &p) { direct_fill_rect(p, QRectF(100.25, 10.5, 0.4, 200.2), line); }, 1},
        {"vertical line 1 px",
         [&](QPainter &p) {
             // A pen of 1 centred on 100.3 covers 99.8 to 100.8, so two columns share it unevenly.
             // The line spans the full height, which keeps its caps outside the picture.
             p.setPen(QPen(line, 1));
             p.drawLine(QPointF(100.3, 0), QPointF(100.3, 300));
         },
         [&](QPainter &p) { direct_line(p, QPointF(100.3, 0), QPointF(100.3, 300), 1, line); }, 1},
        {"vertical line 2 px",
         [&](QPainter &p) {
             // Here the pen covers 99.7 to 101.7: one full column between two partial ones.
             p.setPen(QPen(line, 2));
             p.drawLine(QPointF(100.7, 0), QPointF(100.7, 300));
         },
         [&](QPainter &p) { direct_line(p, QPointF(100.7, 0), QPointF(100.7, 300), 2, line); }, 1},
        {"seam wedge",
         [&](QPainter &p) {
             // No pen, so only the fill is compared and no outline hides the slanted edge.
             p.setPen(Qt::NoPen);
             p.setBrush(band);
             p.drawPolygon(wedge);
         },
         [&](QPainter &p) { direct_fill_convex(p, wedge, band); }, 1},
        {"fade ramp",
         [&](QPainter &p) {
             p.setPen(Qt::NoPen);
             p.setBrush(band);
             p.drawPolygon(ramp);
         },
         [&](QPainter &p) { direct_fill_convex(p, ramp, band); }, 1},
        {"diagonal line 1.5 px",
         [&](QPainter &p) {
             // The default square cap reaches 0.75 beyond the upper end, which lies inside the
             // picture, so the end shape is compared as well.
             p.setPen(QPen(line, 1.5));
             p.drawLine(QPointF(20, 300), QPointF(350.5, 40));
         },
         [&](QPainter &p) { direct_line(p, QPointF(20, 300), QPointF(350.5, 40), 1.5, line); }, 8},
        {"rounded box",
         [&](QPainter &p) {
             // Filled as a path without a pen, which leaves only the antialiased corners and the
             // fractional edges to differ.
             QPainterPath path;
             path.addRoundedRect(QRectF(60.4, 22.5, 140.3, 56), 4, 4);
             p.fillPath(path, band);
         },
         [&](QPainter &p) { direct_fill_rounded_rect(p, QRectF(60.4, 22.5, 140.3, 56), 4, band); }, 8},
        {"gradient down the rows", [&](QPainter &p) { p.fillRect(QRectF(0, 0, 400, 300), down); },
         [&](QPainter &p) { direct_fill_gradient(p, QRectF(0, 0, 400, 300), down); }, 0},
        {"gradient down the rows under opaque boxes",
         [&](QPainter &p) {
             p.fillRect(QRectF(0, 0, 400, 300), down);
             p.fillRect(QRect(0, 0, 50, 300), Qt::darkGray);
             p.fillRect(QRect(60, 40, 300, 80), Qt::darkCyan);
         },
         [&](QPainter &p) {
             // The last argument names the areas that opaque boxes will cover afterwards, so the
             // gradient is not needed there. At half opacity those boxes let it show through, and
             // an exact match is still required, so the areas may not be left out in that setup.
             direct_fill_gradient(p, QRectF(0, 0, 400, 300), down, {QRect(0, 0, 50, 300), QRect(60, 40, 300, 80)});
             p.fillRect(QRect(0, 0, 50, 300), Qt::darkGray);
             p.fillRect(QRect(60, 40, 300, 80), Qt::darkCyan);
         },
         0},
        {"gradient across the columns", [&](QPainter &p) { p.fillRect(QRectF(201, 0, 6, 300), across); },
         [&](QPainter &p) { direct_fill_gradient(p, QRectF(201, 0, 6, 300), across); }, 0},
        {"rising polyline, 1 px pen",
         [&](QPainter &p) {
             p.setPen(QPen(curve, 1));
             p.drawPolyline(zigzag);
         },
         [&](QPainter &p) {
             // The direct version takes its pen from the painter, so it has to be set here too.
             p.setPen(QPen(curve, 1));
             draw_rising_polyline(p, zigzag);
         },
         0},
        {"rising polyline, 2.5 px pen",
         [&](QPainter &p) {
             p.setPen(QPen(curve, 2.5));
             p.drawPolyline(zigzag);
         },
         [&](QPainter &p) {
             // A wider pen makes each stroke reach over more neighbouring columns, so a split
             // curve needs more overlap to join without a mark.
             p.setPen(QPen(curve, 2.5));
             draw_rising_polyline(p, zigzag);
         },
         0},
        {"lane box with its outline",
         [&](QPainter &p) {
             // The outline is centred on whole coordinates, so its left side covers 20.5 to 21.5,
             // half of two columns, with an opaque fill beneath its inner half.
             p.setPen(QPen(line, 1));
             p.setBrush(QColor(40, 44, 52));
             p.drawRoundedRect(QRectF(21, 40, 330, 80), 3, 3);
         },
         [&](QPainter &p) { direct_rounded_box(p, QRectF(21, 40, 330, 80), 3, QColor(40, 44, 52), line, 1); }, 12},
        {"two boxes alike on whole pixels",
         [&](QPainter &p) {
             // Same size, radius and pen, moved by 10 and 20 whole units, so one drawing could
             // serve for both. The translucent outlines cross, which shows whether the second is
             // blended over the first.
             p.setPen(QPen(band, 1));
             p.setBrush(Qt::NoBrush);
             p.drawRoundedRect(QRectF(60, 130, 120, 40), 4, 4);
             p.drawRoundedRect(QRectF(70, 150, 120, 40), 4, 4);
         },
         [&](QPainter &p) {
             // An invalid colour stands for no fill, matching Qt::NoBrush on the other side.
             direct_rounded_box(p, QRectF(60, 130, 120, 40), 4, QColor(), band, 1);
             direct_rounded_box(p, QRectF(70, 150, 120, 40), 4, QColor(), band, 1);
         },
         2},
        {"translucent box, 1.5 px outline off the pixel grid",
         [&](QPainter &p) {
             // Fill and outline are both translucent and overlap along the edge, so drawing them
             // in another order or clipping one against the other would change the colours there.
             p.setPen(QPen(line, 1.5));
             p.setBrush(band);
             p.drawRoundedRect(QRectF(30.4, 12.7, 41.3, 150.2), 4, 4);
         },
         [&](QPainter &p) { direct_rounded_box(p, QRectF(30.4, 12.7, 41.3, 150.2), 4, band, line, 1.5); }, 8},
        {"outline only, radius past half the height",
         [&](QPainter &p) {
             // The height is 6, so a radius of 4 does not fit vertically and is capped at 3. The
             // direct version has to cap it the same way.
             p.setPen(QPen(line, 1));
             p.setBrush(Qt::NoBrush);
             p.drawRoundedRect(QRectF(100, 200, 60, 6), 4, 4);
         },
         [&](QPainter &p) { direct_rounded_box(p, QRectF(100, 200, 60, 6), 4, QColor(), line, 1); }, 8},
        {"dotted full-height lines, one stamp",
         [&](QPainter &p) {
             // A dash pattern begins at the start of its line, so the three dotted lines with
             // equal ends look alike and differ only in x. The dashed line has its own pen and
             // ends, so it cannot reuse their pattern.
             p.setPen(QPen(line, 1, Qt::DotLine));
             for (const int x : {40, 97, 250}) p.drawLine(x, 0, x, 300);
             p.setPen(QPen(band, 2, Qt::DashLine));
             p.drawLine(120, 10, 120, 290);
         },
         [&](QPainter &p) {
             p.setPen(QPen(line, 1, Qt::DotLine));
             for (const int x : {40, 97, 250}) direct_vertical_line(p, x, 0, 300);
             p.setPen(QPen(band, 2, Qt::DashLine));
             direct_vertical_line(p, 120, 10, 290);
         },
         0},
        {"tick columns",
         [&](QPainter &p) {
             // The brush origin puts the one-row image at y = 20, and tiling repeats it for 260
             // rows. At ratio 2 it is scaled up, and smoothing is off so that neighbouring columns
             // do not mix. save() and restore() keep these settings local.
             p.save();
             p.setRenderHint(QPainter::SmoothPixmapTransform, false);
             p.setBrushOrigin(0, 20);
             p.fillRect(QRectF(0, 20, 400, 260), QBrush(row));
             p.restore();
         },
         [&](QPainter &p) { direct_fill_rows(p, row, 20, 260); }, 0},
    };
    // The clip runs from x = 55 to 355, through the middle of the wedge and across both ends of
    // the zigzag, so shapes cut by the clip are tested too. The last two setups are ones where the
    // direct code hands over to the painter.
    const std::pair<const char *, Paint> setups[] = {
        {"no clip", [](QPainter &) {}},
        {"clip rectangle", [](QPainter &p) { p.setClipRect(QRectF(55, 0, 300, 300)); }},
        {"rotated (the painter's own fill)", [](QPainter &p) { p.rotate(3); }},
        {"half opacity (the painter's own fill)", [](QPainter &p) { p.setOpacity(0.5); }},
    };
    for (const Case &c : cases)
        for (const auto &[setup_name, setup] : setups)
            for (const double ratio : {1.0, 2.0}) {
                // Names the combination in a failure message; EXPECT_LE lets the remaining ones
                // run.
                SCOPED_TRACE(::testing::Message() << c.name << ", " << setup_name << ", ratio " << ratio);
                const Difference d = paint_both(c.theirs, c.ours, ratio, setup);
                EXPECT_LE(d.largest, c.largest);
            }
}

TEST(DirectFillTest, ShapesItCannotTakeAreLeftToThePainter) {
    // A non-convex arrow and a polygon of more points than a band may hold.
    const QPolygonF arrow({QPointF(10, 10), QPointF(200, 150), QPointF(10, 290), QPointF(60, 150)});
    QPolygonF many;
    // A circle of 100 points is convex, so here the number of points alone rules out the direct
    // fill.
    for (int i = 0; i < 100; ++i) {
        const double a = i * 2 * 3.14159265358979 / 100;
        many << QPointF(200 + 90 * std::cos(a), 150 + 90 * std::sin(a));
    }
    const QColor c(40, 120, 220, 90);
    for (const QPolygonF &shape : {arrow, many}) {
        const Difference d = paint_both(
            [&](QPainter &p) {
                p.setPen(Qt::NoPen);
                p.setBrush(c);
                p.drawPolygon(shape);
            },
            [&](QPainter &p) { direct_fill_convex(p, shape, c); }, 1.0, [](QPainter &) {});
        // Both sides end in the painter's own polygon drawing, so even a difference of 1 would be
        // wrong.
        EXPECT_EQ(d.pixels, 0);
    }

    // At a fractional pixel ratio some band edges fall between device
    // columns: the curve is drawn whole, and none of it twice.
    QPolygonF zigzag;
    for (int i = 0; i < 700; ++i) zigzag << QPointF(12.3 + i * 0.53, 8 + (i * 37 % 61) + (i % 3) * 0.25);
    // The pen is translucent, so a part drawn twice would come out stronger and a gap would show
    // the background.
    const QPen pen(QColor(180, 180, 200, 150), 1);
    const Difference d = paint_both(
        [&](QPainter &p) {
            p.setPen(pen);
            p.drawPolyline(zigzag);
        },
        [&](QPainter &p) {
            p.setPen(pen);
            draw_rising_polyline(p, zigzag);
        },
        1.75, [](QPainter &) {});
    EXPECT_EQ(d.pixels, 0);
}

} // namespace
} // namespace qv::paint
