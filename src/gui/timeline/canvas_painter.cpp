/*
 * Paints the canvas's own layers, lane placeholders and live overlays from a state it only reads,
 * taking lane and playhead positions from ViewGeometry. Large fills go through direct_fill, which
 * writes image pixels itself where it can and otherwise hands the job to the painter. Thin
 * vertical lines are first collected in a ColumnStrip and then drawn together. Several functions
 * leave their own pen or brush on the painter, so code that paints afterwards must set its own.
 */
#include "gui/timeline/canvas_painter.h"

#include "gui/theme/theme.h"
#include "gui/timeline/canvas_constants.h"
#include "gui/timeline/direct_fill.h"
#include "gui/timeline/paint_kit.h"
#include "gui/timeline/time_mapper.h"
#include "gui/timeline/view_geometry.h"

#include <QLinearGradient>
#include <QPainterPath>
#include <QPolygonF>

#include <algorithm>
#include <cmath>

namespace qv::paint {

using timeline::HEADER_WIDTH;

QColor _track_wave_rgba(const TrackData &track) {
    QColor c;
    if (track.muted) c = token(Colors::TEXT_DISABLED);
    else if (track.has_subtrack()) c = QColor(100, 100, 100);
    else c = track.color.isValid() ? track.color : token(Colors::ACCENT_PRIMARY);
    // The lane colour may carry its own alpha; the wave is opaque regardless.
    c.setAlpha(255);
    return c;
}

// A loading lane gets no text either, because _paint_loading_lane draws its own label.
QString lane_status_text(const TrackData &track) {
    if (track.peaks || track.loading) return {};
    return track.peaks_error.isEmpty() ? LOADING_TEXT : PEAKS_FAILED_TEXT;
}

QRectF lane_box(const CanvasState &s, int index) {
    // The box starts one pixel past the header's edge line and ends one pixel short of the
    // widget's right side. A widget narrower than the header gives width 0, not a negative one.
    const int w = std::max(0, s.widget_width - (HEADER_WIDTH + 2));
    return QRectF(HEADER_WIDTH + 1, ViewGeometry(s).get_track_y(index), w, s._track_height);
}

void _paint_loading_lane(QPainter &p, const TrackData &track, double phase, const QRectF &area) {
    const QColor base = track.color.isValid() ? track.color : token(Colors::ACCENT_PRIMARY);
    const double f = std::clamp(track.loading_progress, 0.0, 1.0);
    const double x = area.left(), y = area.top(), w = area.width(), h = area.height();
    const double mid = y + h / 2.0;
    // Bars stand 6 px apart, so a 100 px lane has 16; a very narrow lane still gets one.
    const int bars = std::max(1, static_cast<int>(w / 6.0));
    const double progress_x = x + w * f;
    QColor ahead = base, behind = base;
    ahead.setAlpha(200);
    behind.setAlpha(70);
    for (int i = 0; i < bars; ++i) {
        const double bx = x + 6.0 * i;
        // The height swings between 0.3 and 0.85 of the half lane less 3 px: 11.1 to 31.45 px in
        // an 80 px lane. Raising `phase` between paints makes the wave travel.
        const double amp = (0.3 + 0.55 * std::abs(std::sin(phase + 0.35 * i))) * (h / 2.0 - 3.0);
        // Bars at or left of the progress edge take the stronger `ahead` colour. At 0.5 of a 100
        // px lane the edge is 50 px in, so bars 0 to 8 are strong.
        p.setPen(QPen(bx <= progress_x ? ahead : behind, 2));
        const int xi = static_cast<int>(bx);
        p.drawLine(xi, static_cast<int>(mid - amp), xi, static_cast<int>(mid + amp));
    }
    QFont font = p.font();
    font.setBold(true);
    p.save();
    p.setFont(font);
    p.setPen(token(Colors::TEXT_PRIMARY));
    p.drawText(area, Qt::AlignCenter, loading_label(track.loading_stage, track.loading_progress));
    p.restore();
}

// The width is at least 1 because an image of width 0 would be null. The fill is needed since a
// new QImage starts with undefined pixels.
ColumnStrip::ColumnStrip(int width) : row_(std::max(1, width), 1, QImage::Format_ARGB32_Premultiplied) {
    row_.fill(Qt::transparent);
}

// Blends source-over in premultiplied integers, so later calls lie on top and call order matters.
// Black at alpha 128 over opaque white leaves 255 * 127 / 255 = 127 per colour and alpha 128 + 127
// = 255.
void ColumnStrip::add(int x, int w, const QColor &c) {
    auto *px = reinterpret_cast<QRgb *>(row_.scanLine(0));
    const QRgb src = qPremultiply(c.rgba());
    const int inv = 255 - qAlpha(src);
    for (int i = std::max(0, x); i < std::min(row_.width(), x + w); ++i) {
        const QRgb dst = px[i];
        px[i] = qRgba(qRed(src) + qRed(dst) * inv / 255, qGreen(src) + qGreen(dst) * inv / 255,
                      qBlue(src) + qBlue(dst) * inv / 255, qAlpha(src) + qAlpha(dst) * inv / 255);
        // Set only when a column inside the row is touched, so a strip whose lines all fall
        // outside it still skips drawing.
        empty_ = false;
    }
}

void ColumnStrip::draw(QPainter &p, double top, double height) const {
    if (empty_) return;
    direct_fill_rows(p, row_, top, height);
}

void _paint_background(QPainter &p, const CanvasState &s, const std::vector<QRect> &covered) {
    QLinearGradient bg(0, 0, 0, s.widget_height);
    bg.setColorAt(0, token(Colors::BG_MID));
    bg.setColorAt(1, token(Colors::BG_DARK));
    direct_fill_gradient(p, QRect(0, 0, s.widget_width, s.widget_height), bg, covered);
}

void _paint_top_band_shade(QPainter &p, const CanvasState &s, int band) {
    p.fillRect(QRect(0, 0, s.widget_width, band), QColor(0, 0, 0, 100));
}

void _paint_header_column(QPainter &p, const CanvasState &s) {
    const int height = s.widget_height;
    p.fillRect(QRect(0, 0, HEADER_WIDTH, height), token(Colors::BG_DARK));
    p.setPen(QPen(token(Colors::BORDER), 1));
    // The half pixel centres the line on column HEADER_WIDTH, the first one right of the fill; the
    // shadow therefore begins one column later.
    p.drawLine(QPointF(HEADER_WIDTH + 0.5, 0), QPointF(HEADER_WIDTH + 0.5, height));
    QLinearGradient shadow(HEADER_WIDTH, 0, HEADER_WIDTH + 6, 0);
    shadow.setColorAt(0, QColor(0, 0, 0, 30));
    shadow.setColorAt(1, QColor(0, 0, 0, 0));
    direct_fill_gradient(p, QRectF(HEADER_WIDTH + 1, 0, 6, height), shadow);
}

void paint_lane_status(QPainter &p, const CanvasState &s, const TrackData &t, const QRectF &box) {
    if (!t.peaks_error.isEmpty()) {
        p.setPen(token(Colors::WARNING));
        p.drawText(box, Qt::AlignCenter, lane_status_text(t));
        return;
    }
    p.setPen(token(Colors::TEXT_TERTIARY));
    // Drawn from a baseline 25 px left of the centre, cut to whole pixels, instead of by
    // alignment.
    p.drawText(QPointF(std::trunc(box.left() + box.width() / 2) - 25,
                       std::trunc(box.top() + s._track_height / 2.0) + 4),
               lane_status_text(t));
}

std::optional<int> _paint_dynamic_overlays(QPainter &p, const CanvasState &s) {
    std::optional<int> drawn;
    const double x = ViewGeometry(s).sample_to_x(static_cast<double>(s._playhead_samples));
    if (x >= HEADER_WIDTH && x <= s.widget_width) {
        const int xi = static_cast<int>(x);
        const int h = s.widget_height;
        QLinearGradient glow(xi - 12, 0, xi + 12, 0);
        glow.setColorAt(0, QColor(255, 215, 0, 0));
        glow.setColorAt(0.5, QColor(255, 215, 0, 25));
        glow.setColorAt(1, QColor(255, 215, 0, 0));
        // The glow covers columns xi - 12 to xi + 11, so the playhead touches far more than the
        // one column returned.
        p.fillRect(QRect(xi - 12, 0, 24, h), glow);
        p.setPen(QPen(s._playhead_color, 1));
        // Centred on the pixel column, so antialiasing keeps it one pixel wide.
        p.drawLine(QPointF(xi + 0.5, 0), QPointF(xi + 0.5, h));
        p.setPen(Qt::NoPen);
        p.setBrush(s._playhead_color);
        p.drawPolygon(QPolygonF({QPointF(xi - 5, 0), QPointF(xi + 5, 0), QPointF(xi, 7)}));
        p.setBrush(Qt::NoBrush);
        drawn = xi;
    }
    if (s._marquee_active && s._marquee_start && s._marquee_cur) {
        // Taking the smaller coordinates and absolute differences lets the drag run in any
        // direction: from (90, 60) to (40, 100) gives a 50 by 40 box at (40, 60).
        const QPoint a = *s._marquee_start, b = *s._marquee_cur;
        const QRect r(std::min(a.x(), b.x()), std::min(a.y(), b.y()), std::abs(b.x() - a.x()),
                      std::abs(b.y() - a.y()));
        QColor fill = token(Colors::ACCENT_PRIMARY);
        fill.setAlpha(40);
        p.fillRect(r, fill);
        QPen pen(token(Colors::ACCENT_PRIMARY), 1, Qt::DashLine);
        p.setPen(pen);
        p.setBrush(Qt::NoBrush);
        // On pixel centres, so that the 1 px outline stays one pixel wide.
        p.drawRect(QRectF(r).translated(0.5, 0.5));
    }
    return drawn;
}

} // namespace qv::paint
