/*
 * Paints what lies over the track lanes: comp regions and their selection, warp anchors, the tempo
 * drift strip, song trim and fades, and the reorder line. Song and track positions are mapped to
 * display time, then to x, and kept between the header column and the widget's right edge. Lane
 * overlays get their y from the caller, while whole-timeline overlays span the widget. The _paint_
 * functions save and restore the painter around their drawing, whereas the small helpers leave pen
 * and brush changed for their caller to undo. Texts, colours and label positions are worked out in
 * functions that need no painter.
 */
#include "gui/timeline/overlay_painter.h"

#include "core/dsp/wave_columns.h"
#include "core/util/rounding.h"
#include "gui/theme/theme.h"
#include "gui/timeline/canvas_constants.h"
#include "gui/timeline/canvas_painter.h"
#include "gui/timeline/direct_fill.h"
#include "gui/timeline/scene_painter.h"
#include "gui/timeline/time_mapper.h"
#include "gui/timeline/edit_rules.h"
#include "gui/timeline/paint_kit.h"
#include "gui/timeline/warp_anchors.h"
#include "gui/timeline/wave_raster.h"

#include <QFontMetricsF>
#include <QPainterPath>
#include <QPolygonF>

#include <algorithm>
#include <cmath>

namespace qv::paint {

using timeline::HEADER_WIDTH;
using timeline::SUBTRACK_HEIGHT;
using edit::_fade_lane_y;
using edit::_song_duration_s;
using edit::_song_s_to_x;
using edit::_trim_effective_end_s;
using edit::_trim_lane_y;
using edit::FADE_DOT_R;
using edit::FADE_LANE_H;
using edit::TRIM_LANE_H;

namespace {

// Rounds down for negative values too: -0.5 gives -1, where a plain cast would give 0.
int floor_i(double v) { return static_cast<int>(std::floor(v)); }

// A full-height anchor handle: dashed line and the flag at the top.
void paint_anchor_handle(QPainter &p, double x, int height, const QColor &c, bool hot) {
    const int xi = floor_i(x);
    p.setPen(QPen(c, hot ? 2 : 1, Qt::DashLine));
    direct_vertical_line(p, xi, 0, height);
    // drawPolygon outlines with the current pen, so the dashed and possibly wider pen is replaced
    // before the flag is drawn.
    p.setPen(QPen(c, 1));
    p.setBrush(c);
    p.drawPolygon(QPolygonF{QPointF(x - 5, 0), QPointF(x + 5, 0), QPointF(x, 8)});
}

// The visible part of [ds, de] (display samples) in x, inside 201 … width.
std::optional<std::pair<double, double>> visible_span(const CanvasState &s, double ds, double de) {
    const auto [vis_start, vis_end] = scene_view_window(s);
    // Spans wholly outside the window leave before any x is worked out. One that just touches an
    // edge passes here and is dropped below for having no width.
    if (de < vis_start || ds > vis_end) return std::nullopt;
    const ViewGeometry geo(s);
    const double xs = std::max<double>(HEADER_WIDTH + 1, geo.sample_to_x(std::max<double>(vis_start, ds)));
    const double xe = std::min<double>(s.widget_width, geo.sample_to_x(std::min<double>(vis_end, de)));
    if (xe <= xs) return std::nullopt;
    return std::make_pair(xs, xe);
}

// Draws the part of a region's waveform that lies inside box. The box edges are turned back into
// display samples and cut against the region's mapped ends, so a region partly scrolled out still
// shows the right stretch of audio.
void paint_region_waveform_lines(QPainter &p, const CanvasState &s, const TrackData &t, const WarpMap &m,
                                 const CompRegionData &r, const QRectF &box, const QColor &c) {
    if (!t.peaks) return;
    const ViewGeometry geo(s);
    const double da = std::max<double>(geo.x_to_sample(box.left()), m.map(r.start_sample));
    const double db = std::min<double>(geo.x_to_sample(box.right()), m.map(r.end_sample));
    if (db <= da) return;
    // One column per pixel: 48000 display samples at 100 per pixel give 480 columns. A sliver
    // under half a pixel still gets one.
    const int n = std::max(1, static_cast<int>(std::lrint((db - da) / s._samples_per_pixel)));
    const WaveColumns cols = compute_wave_columns(t.peaks.get(), &m, da, db, s._samples_per_pixel, n);
    // The image is 4 px lower than the box and is drawn 2 px down, which leaves a margin above and
    // below. The height is held at 1 or more for very low boxes.
    const QImage img = columns_to_qimage(cols.mins, cols.maxs, cols.valid,
                                         std::max(1, floor_i(box.height()) - 4), with_alpha(c, 255).rgba());
    if (!img.isNull()) p.drawImage(QPointF(geo.sample_to_x(da), box.top() + 2), img);
}

} // namespace

// ---- pure parts ----

double _drift_y(double drift_ms, double scale_ms) {
    const double half = (STRIP_H - 16) / 2.0;  // 30 px either side of the zero line
    return STRIP_H / 2.0 - std::clamp(drift_ms / scale_ms, -1.0, 1.0) * half;
}

// Early and late are coloured alike. The limits are strict, so exactly 5 ms is already a warning
// and exactly 15 ms an error.
QColor _drift_color(double drift_ms) {
    const double a = std::abs(drift_ms);
    if (a < 5) return token(Colors::SUCCESS);
    if (a < 15) return token(Colors::WARNING);
    return token(Colors::ERROR);
}

namespace {

// Figures in milliseconds, taken from absolute drifts. The defaults are what an empty tick list
// yields.
struct DriftStats {
    double worst = 0.0;
    double mean = 0.0;
    double scale = 5.0;
};

DriftStats drift_stats(const std::vector<NormalizedTick> &ticks) {
    DriftStats d;
    double sum = 0.0;
    for (const auto &t : ticks) {
        const double a = std::abs(t.drift_ms());
        d.worst = std::max(d.worst, a);
        sum += a;
    }
    if (!ticks.empty()) d.mean = sum / static_cast<double>(ticks.size());
    // The floor of 5 ms keeps tiny drifts from filling the strip: a worst drift of 1.2 ms gives a
    // scale of 5, one of 22 ms gives 22.
    d.scale = std::max(5.0, d.worst);
    return d;
}

QString caption_from(const DriftStats &d, size_t tick_count) {
    // The four texts go into one arg call, which fills the places in a single pass. That form
    // takes strings, so the numbers are formatted beforehand.
    return QStringLiteral("Tempo normalisation - click drift (late \u2191 / early \u2193, \u00b1%1 ms)   "
                          "worst %2 ms \u00b7 avg %3 ms \u00b7 %4 ticks")
        .arg(QString::number(d.scale, 'f', 0), QString::asprintf("%+.1f", d.worst),
             QString::number(d.mean, 'f', 1), QString::number(tick_count));
}

} // namespace

QString tempo_norm_caption(const std::vector<NormalizedTick> &ticks) {
    return caption_from(drift_stats(ticks), ticks.size());
}

QString _fmt_song_time(double seconds) {
    // Rounded to tenths before the minutes are split off, so 59.96 s reads
    // 1:00.0 and never 0:60.0.
    const int64_t tenths = round_half_even_i64(std::max(0.0, seconds) * 10.0);
    // There are 600 tenths in a minute. 65 s is 650 tenths, so 1 minute with 50 tenths left, and
    // the zero-padded width of 4 prints 1:05.0.
    const int64_t minutes = tenths / 600;
    return QStringLiteral("%1:%2").arg(minutes).arg(QString::asprintf("%04.1f", (tenths % 600) / 10.0));
}

// Works on a copy, so the canvas font keeps its size and the label takes over its family and
// style.
QFont _trim_label_font(const QFont &canvas_font) {
    QFont f = canvas_font;
    f.setPointSizeF(8);
    return f;
}

// The label sits 12 px from the handle on its preferred side and flips when it would not fit. With
// x 980, w 60 and width 1000, the right side would end at 1052, so the label starts at 908. With x
// 250 and w 60, the left side would start at 178, inside the header, so it starts at 262.
double trim_label_left(double x, double w, bool right_side, int width) {
    if (right_side) return x + 12 + w > width ? x - w - 12 : x + 12;
    const double bx = x - w - 12;
    return bx < HEADER_WIDTH + 1 ? x + 12 : bx;
}

// Any mode other than "mute" takes the keep colour, an empty or unknown one included.
QColor comp_region_color(const TrackData &track) {
    return QColor(QString::fromLatin1(track.comp_mode == QLatin1String("mute") ? timeline::COMP_MUTE_COLOR
                                                                              : timeline::COMP_KEEP_COLOR));
}

// The line marks where the track will land. Moving from 3 to 1 puts it at the top of track 1.
// Moving from 1 to 3 puts it below track 3's whole slot and the gap, because the dragged track
// ends up after it.
std::optional<int> reorder_line_y(const CanvasState &s) {
    const int src = s._reorder_source_idx, dst = s._reorder_target_idx;
    if (src < 0 || dst < 0 || dst >= s.track_count()) return std::nullopt;
    const ViewGeometry geo(s);
    if (dst <= src) return geo.get_track_y(dst);
    return geo.get_track_y(dst) + geo._get_track_slot_height(dst) + s._track_gap;
}

// ---- lane overlays ----

void _paint_comp_regions_overlay(QPainter &p, const CanvasState &s, int index, int y) {
    const TrackData &t = *s._tracks[index];
    // Regions are stored in track samples. The map is built once per track and carries their ends
    // to display samples.
    const WarpMap m = TimeMapper(s)._track_disp_map(t);
    const QColor rc = comp_region_color(t);
    const int h = s._track_height;
    p.save();
    for (const auto &r : t.comp_regions) {
        const auto span = visible_span(s, m.map(r.start_sample), m.map(r.end_sample));
        if (!span) continue;
        const auto [xs, xe] = *span;
        p.setPen(QPen(rc, 2));
        p.setBrush(QColor(20, 20, 20, 180));
        p.drawRect(QRectF(xs, y, xe - xs, h));
        // The grip is 40 % of the lane height but at most 20 px: a 40 px lane gives 16, an 80 px
        // lane gives 20. It is centred in the lane.
        const double hh = std::min(20.0, 0.4 * h);
        const double hy = y + (h - hh) / 2.0;
        p.setPen(Qt::NoPen);
        p.setBrush(rc);
        // The grips straddle the box edges, 2 px outside and 3 px inside. For a region cut off by
        // the view they sit at the cut, not at the region's true end.
        p.drawRoundedRect(QRectF(xs - 2, hy, 5, hh), 2, 2);
        p.drawRoundedRect(QRectF(xe - 3, hy, 5, hh), 2, 2);
    }
    p.restore();
}

void _paint_warp_markers(QPainter &p, const CanvasState &s, int index, int y) {
    const TrackData &t = *s._tracks[index];
    const AnchorHandles handles(s);
    p.save();
    for (const WarpMarker &wm : t.warp_markers) {
        const double x = handles._warp_marker_x(t, wm);
        // Markers outside the lane area are skipped, so no line is drawn over the header column.
        if (x < HEADER_WIDTH || x > s.widget_width) continue;
        p.setPen(QPen(TRACK_WARP_COLOR, 1));
        p.drawLine(floor_i(x), y, floor_i(x), y + s._track_height);
        p.setPen(Qt::NoPen);
        p.setBrush(TRACK_WARP_COLOR);
        p.drawPolygon(QPolygonF{QPointF(x - 4, y), QPointF(x + 4, y), QPointF(x, y + 6)});
    }
    p.restore();
}

void _paint_group_fixed_overlay(QPainter &p, const CanvasState &s, int index, int y) {
    const TrackData &t = *s._tracks[index];
    const QRectF r(HEADER_WIDTH, y, s.widget_width - HEADER_WIDTH, s._track_height);
    p.save();
    // The reference track gets a faint tint and a dashed outline, other tracks a darker wash. The
    // test for an empty id keeps a track without an id from passing as the reference when none is
    // set.
    if (!s._warp_group_reference_id.isEmpty() && t.track_id == s._warp_group_reference_id) {
        p.fillRect(r, QColor(20, 30, 45, 90));
        p.setPen(QPen(QColor(45, 212, 191, 160), 1, Qt::DashLine));
        p.setBrush(Qt::NoBrush);
        p.drawRect(r);
    } else {
        p.fillRect(r, QColor(0, 0, 0, 115));
    }
    p.restore();
}

// Paints the row that shows just the comp regions of a track. The empty frame is drawn even
// without peaks or regions, and the keep colour is used whatever the track's comp mode.
void _paint_subtrack_waveform(QPainter &p, SceneContext &ctx, int index, int sub_y) {
    const CanvasState &s = ctx.s;
    const TrackData &t = *s._tracks[index];
    const QColor c(QString::fromLatin1(timeline::COMP_KEEP_COLOR));
    p.save();
    direct_rounded_box(p, QRectF(HEADER_WIDTH + 1, sub_y, s.widget_width - (HEADER_WIDTH + 2), SUBTRACK_HEIGHT), 3,
                       QColor(QString::fromLatin1(timeline::SUBTRACK_BG_COLOR)), c, 1);
    if (t.peaks && !t.comp_regions.empty()) {
        const WarpMap m = TimeMapper(s)._track_disp_map(t);
        for (const auto &r : t.comp_regions) {
            const auto span = visible_span(s, m.map(r.start_sample), m.map(r.end_sample));
            if (!span) continue;
            const auto [xs, xe] = *span;
            // The region box is inset by 2 px at top and bottom, so the row's own frame stays
            // visible around it.
            const QRectF box(xs, sub_y + 2, xe - xs, SUBTRACK_HEIGHT - 4);
            direct_rounded_box(p, box, 2, with_alpha(c, 40), c, 1);
            paint_region_waveform_lines(p, s, t, m, r, box, c);
            // The box and waveform helpers run just before, so pen and brush are set again in each
            // round for grips without an outline.
            p.setPen(Qt::NoPen);
            p.setBrush(c);
            const double hh = std::min(16, SUBTRACK_HEIGHT / 2);
            const double hy = sub_y + (SUBTRACK_HEIGHT - hh) / 2.0;
            p.drawRoundedRect(QRectF(xs - 2, hy, 5, hh), 2, 2);
            p.drawRoundedRect(QRectF(xe - 3, hy, 5, hh), 2, 2);
        }
    }
    p.restore();
}

void _paint_comp_selection(QPainter &p, const CanvasState &s) {
    const int idx = s._comp_select_track_idx;
    if (idx < 0 || idx >= s.track_count()) return;
    const TrackData &t = *s._tracks[idx];
    const ViewGeometry geo(s);
    const WarpMap m = TimeMapper(s)._track_disp_map(t);
    // A selection dragged leftwards has its start after its end. Ordering the two first lets xs
    // and xe come out left to right.
    const auto [a, b] = std::minmax(s._comp_select_start_sample, s._comp_select_end_sample);
    const double xs = std::max<double>(HEADER_WIDTH, geo.sample_to_x(m.map(static_cast<double>(a))));
    const double xe = std::min<double>(s.widget_width, geo.sample_to_x(m.map(static_cast<double>(b))));
    // Also covers a selection scrolled fully out of view, whose clamped ends meet or cross.
    if (xe <= xs) return;
    const QColor rc = comp_region_color(t);
    p.save();
    p.setPen(QPen(rc, 2, Qt::DashLine));
    p.setBrush(with_alpha(rc, 80));
    p.drawRect(QRectF(xs, geo.get_track_y(idx), xe - xs, s._track_height));
    p.restore();
}

// ---- whole-timeline overlays ----

void _paint_song_warp_markers(QPainter &p, const CanvasState &s) {
    const AnchorHandles handles(s);
    p.save();
    for (int i = 0; i < static_cast<int>(s._song_warp_markers.size()); ++i) {
        const double x = handles._song_warp_x(s._song_warp_markers[i]);
        if (x < HEADER_WIDTH || x > s.widget_width) continue;
        // The anchor being dragged is found by its index and gets the wider line.
        paint_anchor_handle(p, x, s.widget_height, SONG_WARP_COLOR, i == s._song_warp_drag);
    }
    p.restore();
}

void _paint_group_warp_markers(QPainter &p, const CanvasState &s) {
    const AnchorHandles handles(s);
    p.save();
    for (int i = 0; i < static_cast<int>(s._group_markers.size()); ++i) {
        const double x = handles._group_marker_x(s._group_markers[i]);
        if (x < HEADER_WIDTH || x > s.widget_width) continue;
        paint_anchor_handle(p, x, s.widget_height, GROUP_WARP_COLOR, i == s._group_warp_drag);
    }
    // The caption depends on the mode, while the markers above are drawn whenever there are any.
    if (s._warp_group_mode) {
        p.setPen(GROUP_WARP_COLOR);
        p.drawText(QPointF(208, 20), GROUP_CAPTION);
    }
    p.restore();
}

void _paint_tempo_norm_overlay(QPainter &p, const CanvasState &s) {
    const auto &ticks = s._tempo_norm_ticks;
    const int width = s.widget_width, height = s.widget_height;
    // The scale comes from the whole tick list, not from the visible ticks, so the curve's height
    // does not change while scrolling.
    const DriftStats stats = drift_stats(ticks);
    const TimeMapper mapper(s);
    const ViewGeometry &geo = mapper.geometry();
    struct Point {
        double x, x_old, y;
        QColor c;
        bool bar;
    };
    std::vector<Point> pts;
    pts.reserve(ticks.size());
    for (const auto &t : ticks) {
        // Milliseconds to samples: 500 ms at 44100 Hz is sample 22050.
        const double a = t.actual_ms * s._sample_rate / 1000.0;
        const double x = geo.sample_to_x(mapper._disp(a));
        // The earlier position is the tick under the manual song map alone, or unmapped when there
        // is none. The arrows further down run from here to the current x.
        const double x_old = geo.sample_to_x(s._song_disp_map_manual ? s._song_disp_map_manual->map(a) : a);
        pts.push_back({x, x_old, _drift_y(t.drift_ms(), stats.scale), _drift_color(t.drift_ms()), t.is_bar});
    }
    auto on_screen = [&](double x) { return x >= HEADER_WIDTH && x <= width; };
    p.save();
    const QColor green = token(Colors::SUCCESS);
    ColumnStrip lines(width);
    for (const auto &pt : pts) {
        if (!on_screen(pt.x)) continue;
        const int xi = floor_i(pt.x);
        // Bar lines are 2 px wide and stronger, starting one pixel to the left so that they cover
        // xi. Other ticks get a single faint pixel column.
        if (pt.bar) lines.add(xi - 1, 2, with_alpha(green, 170));
        else lines.add(xi, 1, with_alpha(green, 70));
    }
    lines.draw(p, 0, height);
    // The dark strip goes over the tick lines, which stay faintly visible through it. The axis,
    // curve, dots and arrows follow, so they are not dimmed.
    p.fillRect(QRectF(HEADER_WIDTH, 0, width - HEADER_WIDTH, STRIP_H), QColor(0, 0, 0, 150));
    // Flat caps: the strip's lines end at the header column, not half a pixel into it.
    p.setPen(QPen(token(Colors::BORDER), 1, Qt::SolidLine, Qt::FlatCap));
    p.drawLine(HEADER_WIDTH, STRIP_H, width, STRIP_H);
    p.setPen(QPen(token(Colors::TEXT_TERTIARY), 1, Qt::DotLine, Qt::FlatCap));
    p.drawLine(HEADER_WIDTH, STRIP_H / 2, width, STRIP_H / 2);

    QPolygonF curve;
    // Points up to 50 px outside the view are kept, so the curve can run on past the edges instead
    // of stopping at the outermost visible tick.
    for (const auto &pt : pts)
        if (pt.x >= HEADER_WIDTH - 50 && pt.x <= width + 50) curve << QPointF(pt.x, pt.y);
    if (curve.size() >= 2) {
        p.setPen(QPen(with_alpha(token(Colors::TEXT_TERTIARY), 150), 1));
        p.setBrush(Qt::NoBrush);
        draw_rising_polyline(p, curve);
    }
    p.setPen(Qt::NoPen);
    // The dots come after the curve and cover it at each tick. Bars get the larger radius.
    for (const auto &pt : pts) {
        if (!on_screen(pt.x)) continue;
        p.setBrush(pt.c);
        const double r = pt.bar ? 4.0 : 2.5;
        p.drawEllipse(QPointF(pt.x, pt.y), r, r);
    }
    const int ay = STRIP_H - 10;
    for (const auto &pt : pts) {
        // A tick moved by less than 3 px gets no arrow, as the head alone is 3 px long.
        if (!on_screen(pt.x) || std::abs(pt.x_old - pt.x) < 3) continue;
        p.setPen(QPen(with_alpha(pt.c, 200), 1));
        // k is the direction of the move and puts the head's strokes behind the tip. From 480 to
        // 500 it is 1, and both strokes run back to 497.
        const int k = pt.x > pt.x_old ? 1 : -1;
        const int xi = floor_i(pt.x);
        p.drawLine(floor_i(pt.x_old), ay, xi, ay);
        p.drawLine(xi, ay, floor_i(pt.x - 3 * k), ay - 3);
        p.drawLine(xi, ay, floor_i(pt.x - 3 * k), ay + 3);
    }
    QFont f = p.font();
    f.setPointSizeF(8);
    p.setFont(f);
    p.setPen(token(Colors::TEXT_SECONDARY));
    // The caption reuses the figures already computed for the scale, so the range it names is the
    // one the curve is drawn with.
    p.drawText(QRectF(HEADER_WIDTH + 8, 2, width - HEADER_WIDTH - 16, 14), Qt::AlignLeft | Qt::AlignVCenter,
               caption_from(stats, ticks.size()));
    p.restore();
}

namespace {

// Holds references to the painter and the state, so it must not outlive the paint call that makes
// it. Its methods change pen and brush without restoring them.
struct TrimPainter {
    QPainter &p;
    const CanvasState &s;
    QColor c;
    bool tool;

    bool hot(const QString &edge) const {
        // An empty edge name is ruled out first, as it would otherwise match an empty drag or
        // hover edge.
        return !edge.isEmpty() && (edge == s._trim_drag_edge || edge == s._trim_hover_edge);
    }

    void label(double x, double y, const QString &text, const QColor &color, bool right_side) const {
        // The width is measured with the painter's current font, so the label font must be set
        // before any label is drawn. The extra 8 px leave 4 on either side of the centred text.
        const double w = QFontMetricsF(p.font()).horizontalAdvance(text) + 8;
        const double bx = trim_label_left(x, w, right_side, s.widget_width);
        const QRectF box(bx, y, w, 14);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0, 0, 0, 170));
        p.drawRoundedRect(box, 3, 3);
        p.setPen(color);
        p.drawText(box, Qt::AlignCenter, text);
    }

    void handle(double x, const QString &edge, const QString &text, bool right_side) const {
        const bool h = hot(edge);
        const QColor pc = h ? c.lighter(140) : c;
        // The line sits on a whole pixel, while the flag below keeps the exact x. A hovered or
        // dragged handle is wider and lighter.
        direct_line(p, QPointF(floor_i(x), 0), QPointF(floor_i(x), s.widget_height), h ? 2.5 : 1.5, pc);
        p.setPen(Qt::NoPen);
        p.setBrush(pc);
        p.drawPolygon(QPolygonF{QPointF(x - 9, 0), QPointF(x + 9, 0), QPointF(x, 14)});
        if (tool) label(x, 3, text, pc, right_side);
    }

    void fade_dot(double x, const QString &edge, const QString &text, bool right_side) const {
        const bool h = hot(edge);
        const QColor pc = h ? QColor(Qt::white) : c;
        const double cy = _fade_lane_y() + FADE_LANE_H / 2.0;
        p.setPen(QPen(c, 1, Qt::DotLine));
        // The dotted stem drops from the dot to the bottom of the fade lane, which is where the
        // fade ramp peaks while the tool is open.
        p.drawLine(QPointF(x, cy), QPointF(x, _fade_lane_y() + FADE_LANE_H));
        p.setPen(QPen(c.darker(180), 1));
        p.setBrush(pc);
        const double r = h ? FADE_DOT_R + 1 : FADE_DOT_R;
        p.drawEllipse(QPointF(x, cy), r, r);
        // The label is 14 px high, so starting 7 px above the dot's centre lines the two up.
        if (tool) label(x, cy - 7, text, pc, right_side);
    }
};

} // namespace

void _paint_song_trim_overlay(QPainter &p, const CanvasState &s) {
    const double dur = _song_duration_s(s);
    const bool tool = s._trim_mode;
    const double start = s._trim_start_s, fin = s._trim_fade_in_s, fout = s._trim_fade_out_s;
    if (dur <= 0) return;
    // With the tool closed and no trim or fade set there is nothing to show. An end of 0 stands
    // for no end set.
    if (start == 0 && s._trim_end_s == 0 && fin == 0 && fout == 0 && !tool) return;
    const int width = s.widget_width, height = s.widget_height;
    const double eff_end = _trim_effective_end_s(s);
    const double start_x = _song_s_to_x(s, start);
    const double end_x = _song_s_to_x(s, eff_end);
    const double left = HEADER_WIDTH + 1;
    const bool end_set = s._trim_end_s > 0;
    const QColor c = token(Colors::GUIDE_ACCENT);
    p.save();
    // Trim points scrolled out to the left would otherwise shade or draw over the header. The
    // restore at the end lifts the clip again.
    p.setClipRect(QRectF(left, 0, width - left, height));

    const QColor dim(0, 0, 0, tool ? 150 : 110);
    // Shades what is cut off, before the start and after the end. Without a set end the right side
    // stays clear, even while the tool is open.
    if (start_x > left) direct_fill_rect(p, QRectF(left, 0, start_x - left, height), dim);
    if (end_set && end_x < width) direct_fill_rect(p, QRectF(end_x, 0, width - end_x, height), dim);

    // With the tool open the ramps stop below the two lanes. Otherwise they use the full height.
    const double ramp_top = tool ? _fade_lane_y() + FADE_LANE_H : 0;
    const QColor ramp = with_alpha(c, tool ? 60 : 40);
    if (fin > 0) {
        const double fx = _song_s_to_x(s, start + fin);
        // The fade-in rises from the bottom at the start to its peak where the fade is over: start
        // 10 s with a 2 s fade peaks at 12 s.
        direct_fill_convex(p, QPolygonF{QPointF(start_x, height), QPointF(fx, ramp_top), QPointF(fx, height)}, ramp);
        direct_line(p, QPointF(start_x, height), QPointF(fx, ramp_top), 1.5, c);
    }
    if (fout > 0) {
        // The fade-out is measured back from the effective end, so an end at 180 s with a 3 s fade
        // begins to fall at 177 s.
        const double fx = _song_s_to_x(s, eff_end - fout);
        direct_fill_convex(p, QPolygonF{QPointF(fx, ramp_top), QPointF(end_x, height), QPointF(fx, height)}, ramp);
        direct_line(p, QPointF(fx, ramp_top), QPointF(end_x, height), 1.5, c);
    }
    if (tool) {
        p.fillRect(QRectF(left, _trim_lane_y(), width - left, TRIM_LANE_H), with_alpha(c, 52));
        p.fillRect(QRectF(left, _fade_lane_y(), width - left, FADE_LANE_H), with_alpha(c, 32));
        p.setPen(QPen(c.darker(140), 1));
        // Three rules: the top of the trim lane, the top of the fade lane and the bottom of the
        // fade lane.
        for (const int y : {_trim_lane_y(), _fade_lane_y(), _fade_lane_y() + FADE_LANE_H})
            p.drawLine(QPointF(left, y), QPointF(width, y));
    }

    // Must come before the handles, which measure their labels with this font.
    p.setFont(_trim_label_font(p.font()));
    const TrimPainter tp{p, s, c, tool};
    // The start handle is drawn even at 0 once the overlay shows. Its label prefers the right side
    // and the end's label the left, so both lean towards the part that is kept.
    tp.handle(start_x, QStringLiteral("start"), QStringLiteral("Start ") + _fmt_song_time(start), true);
    if (end_set || tool)
        tp.handle(end_x, QStringLiteral("end"), QStringLiteral("End ") + _fmt_song_time(eff_end), false);
    // With the tool open a fade of length 0 still gets its dot, right at the start. The fade-out
    // dot likewise sits at the effective end.
    if (fin > 0 || tool)
        tp.fade_dot(_song_s_to_x(s, start + fin), QStringLiteral("fade_in"),
                    QStringLiteral("Fade in %1s").arg(fin, 0, 'f', 1), true);
    if (fout > 0 || tool)
        tp.fade_dot(_song_s_to_x(s, eff_end - fout), QStringLiteral("fade_out"),
                    QStringLiteral("Fade out %1s").arg(fout, 0, 'f', 1), false);
    p.restore();
}

void _paint_reorder_indicator(QPainter &p, const CanvasState &s) {
    const std::optional<int> y = reorder_line_y(s);
    if (!y) return;
    const int width = s.widget_width;
    const QColor accent = token(Colors::ACCENT_PRIMARY);
    p.save();
    // A soft band from 2 px above to 3 px below the line, over the full widget width, header
    // column included.
    p.fillRect(QRectF(0, *y - 2, width, 5), with_alpha(accent, 40));
    p.setPen(QPen(accent, 2));
    p.drawLine(0, *y, width, *y);
    p.setPen(Qt::NoPen);
    p.setBrush(accent);
    // One small triangle near each side, 4 px in from the edge, with its tip on the line.
    for (const double t : {4.0, width - 4.0})
        p.drawPolygon(QPolygonF{QPointF(t - 5, *y - 5), QPointF(t + 5, *y - 5), QPointF(t, *y)});
    p.restore();
}

} // namespace qv::paint
