#pragma once
// Translucent shapes many rows tall (cut bands and seams, trim dimming and
// ramps, tick columns), blended straight into the scene image. Qt's raster
// engine hands every blend of more than about 96 rows to its thread pool and
// waits for it; for a band a few pixels wide over the full height that
// hand-off costs a millisecond or more on a busy machine, far more than the
// blending itself. These draw what the painter's antialiased fill would
// (source-over, each edge pixel by the fraction of it the shape covers, to
// within one level of a channel), and fall back to the painter itself for
// any other target, transform, clip, opacity or composition mode.
#include <QColor>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPointF>
#include <QPolygonF>
#include <QRectF>

#include <vector>

namespace qv::paint {

// `r` filled with `c`, as QPainter::fillRect with antialiasing.
void direct_fill_rect(QPainter &p, const QRectF &r, const QColor &c);
// A convex polygon filled with `c`, as drawPolygon with no pen and a solid
// brush, antialiased. A polygon that is not convex takes the painter's fill.
void direct_fill_convex(QPainter &p, const QPolygonF &polygon, const QColor &c);
// A rounded rectangle filled with `c`, as fillPath of the rounded rectangle
// path, antialiased.
void direct_fill_rounded_rect(QPainter &p, const QRectF &r, double radius, const QColor &c);
// A rounded rectangle as drawRoundedRect(r, radius, radius) with a solid
// brush of `fill` and a solid pen of `line_width` in `line`, antialiased; an
// invalid or transparent colour (or a width of 0) leaves that part out. The
// fill is blended here; the outline is the painter's own stroke (its corners
// rasterise in ways an area fill does not match), drawn once per size and
// colour into a clear image and blended from there for boxes on whole device
// pixels.
void direct_rounded_box(QPainter &p, const QRectF &r, double radius, const QColor &fill, const QColor &line,
                        double line_width);
// A line from (x, y0) to (x, y1) with the painter's pen, as drawLine: drawn
// once per pen and length into a clear image and blended from there when it
// falls on a whole device column (a dashed full-height line is a long path
// for the painter to stroke).
void direct_vertical_line(QPainter &p, int x, int y0, int y1);
// A straight line of `width` in `c`, as drawLine with a solid pen of that
// width and cap, antialiased.
void direct_line(QPainter &p, const QPointF &a, const QPointF &b, double width, const QColor &c,
                 Qt::PenCapStyle cap = Qt::SquareCap);
// `r` (whole device pixels) filled with a linear gradient that runs
// straight down or straight across, as fillRect with that brush: the painter
// paints one column (or row) of it, which is then repeated over the others.
// Any other brush or rectangle takes the painter's fill. A gradient down the
// rows leaves out the device pixels inside `covered` (logical rectangles that
// a later layer fills opaquely over all their pixels).
void direct_fill_gradient(QPainter &p, const QRectF &r, const QBrush &brush, const std::vector<QRect> &covered = {});
// A polyline whose x never decreases, as drawPolyline with the painter's
// pen. A pen wider than one device pixel is stroked as an outline and
// filled, and the rasteriser's cost for one long zigzag grows far faster than
// its length: such a line is drawn in vertical bands of whole device columns,
// each band with only the segments that reach it, so every pixel is drawn
// once by the same segments as in one stroke. Anything else is drawn whole.
void draw_rising_polyline(QPainter &p, const QPolygonF &points);
// `row` (one row, premultiplied, at least as wide as the target) repeated
// over the rows of (0, top) … (row width, top + height), as a tiled brush
// fill of that rectangle with its origin at (0, top).
void direct_fill_rows(QPainter &p, const QImage &row, double top, double height);

} // namespace qv::paint
