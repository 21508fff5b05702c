#include "gui/timeline/canvas_painter.h"

#include "gui/theme/theme.h"
#include "gui/timeline/canvas_constants.h"
#include "gui/timeline/time_mapper.h"
#include "gui/timeline/view_geometry.h"

#include <QLinearGradient>
#include <QPainterPath>
#include <QPolygonF>

#include <algorithm>
#include <cmath>

namespace qv::paint {

using timeline::HEADER_WIDTH;

namespace {

QColor token(const char *name) { return QColor(QString::fromLatin1(name)); }

void paint_extent(QPainter &p, const CanvasState &s, const TrackData &t, const QRectF &box) {
    // Until the waveform renderer draws the audio, the lane shows where its
    // audio lies on the display timeline.
    const TimeMapper mapper(s);
    const WarpMap map = mapper._track_disp_map(t);
    const ViewGeometry &geo = mapper.geometry();
    const double x0 = geo.sample_to_x(map.map(0.0));
    const double x1 = geo.sample_to_x(map.map(static_cast<double>(t.duration_samples)));
    const double left = std::max(box.left(), std::min(x0, x1));
    const double right = std::min(box.right(), std::max(x0, x1));
    if (right <= left) return;
    const QRectF band(left, box.top() + 1, right - left, box.height() - 2);
    QColor fill = _track_wave_rgba(t);
    fill.setAlpha(90);
    p.fillRect(band, fill);
    p.setPen(QPen(_track_wave_rgba(t), 1));
    p.drawLine(QPointF(band.left(), band.center().y()), QPointF(band.right(), band.center().y()));
}

void paint_lane(QPainter &p, const CanvasState &s, const TrackData &t, const QRectF &box, double phase) {
    QPainterPath path;
    path.addRoundedRect(box, 3, 3);
    p.fillPath(path, token(Colors::SURFACE));
    p.setPen(QPen(token(Colors::BORDER), 1));
    p.drawPath(path);
    if (t.loading) {
        _paint_loading_lane(p, t, phase, box);
        return;
    }
    if (t.peaks) {
        paint_extent(p, s, t, box);
        return;
    }
    if (!t.peaks_error.isEmpty()) {
        p.setPen(token(Colors::WARNING));
        p.drawText(box, Qt::AlignCenter, lane_status_text(t));
        return;
    }
    p.setPen(token(Colors::TEXT_TERTIARY));
    p.drawText(QPointF(std::trunc(box.left() + box.width() / 2) - 25,
                       std::trunc(box.top() + s._track_height / 2.0) + 4),
               lane_status_text(t));
}

} // namespace

QColor _track_wave_rgba(const TrackData &track) {
    QColor c;
    if (track.muted) c = token(Colors::TEXT_DISABLED);
    else if (track.has_subtrack()) c = QColor(100, 100, 100);
    else c = track.color.isValid() ? track.color : token(Colors::ACCENT_PRIMARY);
    c.setAlpha(255);
    return c;
}

QString lane_status_text(const TrackData &track) {
    if (track.peaks || track.loading) return {};
    return track.peaks_error.isEmpty() ? LOADING_TEXT : PEAKS_FAILED_TEXT;
}

QRectF lane_box(const CanvasState &s, int index) {
    const int w = std::max(0, s.widget_width - (HEADER_WIDTH + 2));
    return QRectF(HEADER_WIDTH + 1, ViewGeometry(s).get_track_y(index), w, s._track_height);
}

void _paint_loading_lane(QPainter &p, const TrackData &track, double phase, const QRectF &area) {
    const QColor base = track.color.isValid() ? track.color : token(Colors::ACCENT_PRIMARY);
    const double f = std::clamp(track.loading_progress, 0.0, 1.0);
    const double x = area.left(), y = area.top(), w = area.width(), h = area.height();
    const double mid = y + h / 2.0;
    const int bars = std::max(1, static_cast<int>(w / 6.0));
    const double progress_x = x + w * f;
    QColor ahead = base, behind = base;
    ahead.setAlpha(200);
    behind.setAlpha(70);
    for (int i = 0; i < bars; ++i) {
        const double bx = x + 6.0 * i;
        const double amp = (0.3 + 0.55 * std::abs(std::sin(phase + 0.35 * i))) * (h / 2.0 - 3.0);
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

void paint_scene(QPainter &p, const CanvasState &s, double loading_phase) {
    const int width = s.widget_width, height = s.widget_height;
    QLinearGradient bg(0, 0, 0, height);
    bg.setColorAt(0, token(Colors::BG_MID));
    bg.setColorAt(1, token(Colors::BG_DARK));
    p.fillRect(QRect(0, 0, width, height), bg);

    const ViewGeometry geo(s);
    const int band = geo.get_guide_track_height();
    for (int i = 0; i < s.track_count(); ++i) {
        const int y = geo.get_track_y(i);
        if (y >= height) break;
        if (y + geo._get_track_slot_height(i) < band) continue;
        if (y + s._track_height > band) paint_lane(p, s, *s._tracks[i], lane_box(s, i), loading_phase);
    }

    p.fillRect(QRect(0, 0, HEADER_WIDTH, height), token(Colors::BG_DARK));
    p.setPen(QPen(token(Colors::BORDER), 1));
    p.drawLine(QPointF(HEADER_WIDTH + 0.5, 0), QPointF(HEADER_WIDTH + 0.5, height));
    QLinearGradient shadow(HEADER_WIDTH, 0, HEADER_WIDTH + 6, 0);
    shadow.setColorAt(0, QColor(0, 0, 0, 30));
    shadow.setColorAt(1, QColor(0, 0, 0, 0));
    p.fillRect(QRectF(HEADER_WIDTH + 1, 0, 6, height), shadow);
}

std::optional<int> paint_dynamic_overlays(QPainter &p, const CanvasState &s) {
    const double x = ViewGeometry(s).sample_to_x(static_cast<double>(s._playhead_samples));
    if (!(x >= HEADER_WIDTH && x <= s.widget_width)) return std::nullopt;
    const int xi = static_cast<int>(x);
    const int h = s.widget_height;
    QLinearGradient glow(xi - 12, 0, xi + 12, 0);
    glow.setColorAt(0, QColor(255, 215, 0, 0));
    glow.setColorAt(0.5, QColor(255, 215, 0, 25));
    glow.setColorAt(1, QColor(255, 215, 0, 0));
    p.fillRect(QRect(xi - 12, 0, 24, h), glow);
    const QColor colour = token(Colors::PLAYHEAD);
    p.setPen(QPen(colour, 1));
    // Centred on the pixel column, so antialiasing keeps it one pixel wide.
    p.drawLine(QPointF(xi + 0.5, 0), QPointF(xi + 0.5, h));
    p.setPen(Qt::NoPen);
    p.setBrush(colour);
    p.drawPolygon(QPolygonF({QPointF(xi - 5, 0), QPointF(xi + 5, 0), QPointF(xi, 7)}));
    return xi;
}

} // namespace qv::paint
