/*
 * Draws the song cuts and the cut being dragged, turning their times into x positions through
 * TimeMapper. Each visible cut is built from the bottom up: band, edge lines, top strip, label,
 * spinner and then the seam wedges. Song Cut mode only strengthens the colours and adds the label
 * and hover highlight; the positions stay the same. Bands and wedges are cut off at the header's
 * right edge.
 */
#include "gui/timeline/cut_painter.h"

#include "gui/theme/icons.h"
#include "gui/timeline/canvas_constants.h"
#include "gui/timeline/direct_fill.h"
#include "gui/timeline/time_mapper.h"

#include <QPolygonF>

#include <algorithm>
#include <cmath>

namespace qv::paint {

using timeline::HEADER_WIDTH;

namespace {

// Leaves a 2 px gap under the 8 px strip, so wedges start at y = 10.
constexpr double WEDGE_TOP = CUT_STRIP_HEIGHT + 2;
constexpr double MIN_WEDGE_WIDTH = 1.5;

QColor alpha(QColor c, int a) {
    c.setAlpha(std::clamp(a, 0, 255));
    return c;
}

// The triangle between y = WEDGE_TOP, the bottom edge and its diagonal;
// `falling` runs from the top at the left down to the right.
void paint_wedge(QPainter &p, const QColor &cut, double left, double right, double bottom, bool falling) {
    // Clamping moves the wedge's corners instead of clipping it, so one partly under the header
    // keeps its full height with a steeper diagonal. One wholly under it shrinks to width 0 and is
    // dropped by the next test.
    left = std::max(left, double(HEADER_WIDTH));
    right = std::max(right, double(HEADER_WIDTH));
    if (right - left < MIN_WEDGE_WIDTH) return;
    const QPointF top = falling ? QPointF(left, WEDGE_TOP) : QPointF(right, WEDGE_TOP);
    const QPointF foot = falling ? QPointF(right, bottom) : QPointF(left, bottom);
    const QPointF corner = falling ? QPointF(left, bottom) : QPointF(right, bottom);
    direct_fill_convex(p, QPolygonF({top, foot, corner}), alpha(cut, 110));
    direct_line(p, top, foot, 1, alpha(cut, 220));
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(alpha(cut, 220), 1));
}

void paint_spinner(QPainter &p, const QPoint &centre, double angle) {
    const QRectF ring(centre.x() - 7, centre.y() - 7, 14, 14);
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(QColor(255, 255, 255, 60), 3));
    p.drawEllipse(ring);
    p.setPen(QPen(QColor(255, 255, 255, 230), 3));
    // Qt counts arc angles in sixteenths of a degree, counter-clockwise. The minus sign makes a
    // growing angle turn clockwise: 90 degrees becomes -1440. The arc spans 100 degrees.
    p.drawArc(ring, static_cast<int>(std::lround(-angle * 16)), 100 * 16);
}

} // namespace

void _paint_cut_overlays(QPainter &p, const CanvasState &s, int width, int height) {
    if (s._song_cuts.empty() && !s._cut_drag_active) return;
    const TimeMapper mapper(s);
    const QColor cut = s._cut_color;
    const bool mode = s._cut_mode;
    const int band_alpha = mode ? 70 : 28;
    const int strip_alpha = mode ? 230 : 120;
    // A fade that is not set falls back to the crossfade: with fade-out 0 and crossfade 30, the
    // wedge lasts 30 ms. If both are 0, no wedge is drawn.
    const double fade_out = s._cut_fade_out_ms > 0 ? s._cut_fade_out_ms : s._cut_crossfade_ms;
    const double fade_in = s._cut_fade_in_ms > 0 ? s._cut_fade_in_ms : s._cut_crossfade_ms;

    for (size_t i = 0; i < s._song_cuts.size(); ++i) {
        const SongCut &c = s._song_cuts[i];
        const double x0 = mapper._cut_ms_to_x(static_cast<double>(c.start_ms));
        const double x1 = mapper._cut_ms_to_x(static_cast<double>(c.end_ms));
        double a = std::min(x0, x1);
        const double b = std::max(x0, x1);
        if (b < HEADER_WIDTH || a > width) continue;
        a = std::max(a, double(HEADER_WIDTH));
        // At least one pixel, so a short cut stays visible when zoomed far out.
        const double w = std::max(1.0, b - a);

        const bool hovered = mode && s._hovered_cut_idx == static_cast<int>(i);
        // A hovered cut in Song Cut mode has alpha 70 + 35 = 105.
        direct_fill_rect(p, QRectF(a, 0, w, height), alpha(cut, band_alpha + (hovered ? 35 : 0)));
        p.setPen(QPen(cut, mode ? 2 : 1));
        direct_line(p, QPointF(x0, 0), QPointF(x0, height), mode ? 2 : 1, cut);
        direct_line(p, QPointF(x1, 0), QPointF(x1, height), mode ? 2 : 1, cut);
        // Comes after the edge lines so that the strip lies over their top ends.
        p.fillRect(QRectF(a, 0, w, CUT_STRIP_HEIGHT), alpha(cut, strip_alpha));

        // `w` starts at the header edge, so a cut partly scrolled under the header can lose its
        // label.
        if (mode && w > CUT_LABEL_MIN_WIDTH) {
            p.drawPixmap(QPointF(a + 4, 13), icons::pixmap(QStringLiteral("scissors"), QStringLiteral("#FFFFFF"), 10));
            QFont font = p.font();
            font.setPointSize(8);
            font.setBold(true);
            p.save();
            p.setFont(font);
            p.setPen(QColor(255, 255, 255, 220));
            p.drawText(QPointF(a + 17, 22), QStringLiteral("CUT"));
            p.restore();
        }
        // The spinner sits 24 px into the band, or in its middle when that is nearer: a 30 px band
        // puts it at 15. At y = 34 it clears the label above.
        if (s._cut_bake_pending_visual)
            paint_spinner(p, QPoint(static_cast<int>(a + std::min(w / 2, 24.0)), 34), s._cut_spinner_angle);

        // The seams fade outside the cut: out before its start, in after its end.
        if (fade_out > 0)
            paint_wedge(p, cut, mapper._cut_ms_to_x(static_cast<double>(c.start_ms) - fade_out), x0, height, true);
        // Passes the unclamped x1, since paint_wedge does its own clamping. A cut ending at 8000
        // ms with a 30 ms fade-in gets a wedge rising from 8000 to 8030.
        if (fade_in > 0)
            paint_wedge(p, cut, x1, mapper._cut_ms_to_x(static_cast<double>(c.end_ms) + fade_in), height, false);
    }

    // The drag may run either way, so the band spans the smaller to the larger x, while the dashed
    // line marks just the moving end.
    if (s._cut_drag_active) {
        const double xs = mapper._cut_ms_to_x(static_cast<double>(s._cut_drag_start_ms));
        const double xc = mapper._cut_ms_to_x(static_cast<double>(s._cut_drag_cur_ms));
        const double left = std::max(std::min(xs, xc), double(HEADER_WIDTH));
        direct_fill_rect(p, QRectF(left, 0, std::max(1.0, std::max(xs, xc) - left), height), alpha(cut, 90));
        p.setPen(QPen(cut, 2, Qt::DashLine));
        p.drawLine(QPointF(xc, 0), QPointF(xc, height));
    }
}

} // namespace qv::paint
