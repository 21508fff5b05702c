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
#include <QPointF>
#include <QPolygonF>
#include <QRectF>

namespace qv::paint {

// `r` filled with `c`, as QPainter::fillRect with antialiasing.
void direct_fill_rect(QPainter &p, const QRectF &r, const QColor &c);
// A convex polygon filled with `c`, as drawPolygon with no pen and a solid
// brush, antialiased. A polygon that is not convex takes the painter's fill.
void direct_fill_convex(QPainter &p, const QPolygonF &polygon, const QColor &c);
// A rounded rectangle filled with `c`, as fillPath of the rounded rectangle
// path, antialiased.
void direct_fill_rounded_rect(QPainter &p, const QRectF &r, double radius, const QColor &c);
// A straight line of `width` in `c`, as drawLine with a solid pen of that
// width and cap, antialiased.
void direct_line(QPainter &p, const QPointF &a, const QPointF &b, double width, const QColor &c,
                 Qt::PenCapStyle cap = Qt::SquareCap);
// `row` (one row, premultiplied, at least as wide as the target) repeated
// over the rows of (0, top) … (row width, top + height), as a tiled brush
// fill of that rectangle with its origin at (0, top).
void direct_fill_rows(QPainter &p, const QImage &row, double top, double height);

} // namespace qv::paint
