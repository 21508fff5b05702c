/*
 * Paints three parts of the timeline from a read-only CanvasState: the time grid, the song markers
 * and the lane headers. Markers go through several passes, so that glows lie under all lines, and
 * lines under all flags and labels. Header painters take their boxes from header_layout and
 * subtrack_header_layout, the same structs whose control_at answers hit tests, so what is drawn
 * and what responds stay aligned. Button looks are chosen by control name, which ties the small
 * lookup helpers here to the names listed in the layout code.
 */
#include "gui/timeline/grid_painter.h"

#include "gui/theme/icons.h"
#include "gui/theme/theme.h"
#include "gui/timeline/canvas_constants.h"
#include "gui/timeline/canvas_painter.h"
#include "gui/timeline/direct_fill.h"
#include "gui/timeline/header_layout.h"
#include "gui/timeline/marker_filters.h"
#include "gui/timeline/paint_kit.h"
#include "gui/timeline/time_mapper.h"
#include "gui/timeline/view_geometry.h"

#include <QFontMetricsF>
#include <QHash>
#include <QLinearGradient>
#include <QPolygonF>

#include <algorithm>
#include <cmath>
#include <numeric>

namespace qv::paint {

using timeline::HEADER_WIDTH;

namespace {

// The hover state pairs a lane index with a control name. A lane's header and its sub-lane header
// share the index, so only distinct names such as "mute" and "bt_mute" keep their highlights
// apart.
bool hovered(const CanvasState &s, int idx, const char *control) {
    return s._hovered_btn && s._hovered_btn->first == idx &&
           s._hovered_btn->second == QLatin1String(control);
}

// Gives the fill of a button that is on and the outline of a hovered one. "comp" turns from amber
// to red while comp runs in mute mode, matching the switch from C to X in control_label;
// "double_time" takes the final fallback.
QColor control_color(const TrackData &t, const QString &control) {
    if (control == QLatin1String("mute")) return token(Colors::BTN_MUTE_ACTIVE);
    if (control == QLatin1String("solo")) return token(Colors::BTN_SOLO_ACTIVE);
    if (control == QLatin1String("keep")) return QColor(0x10, 0xB9, 0x81);
    if (control == QLatin1String("comp"))
        return t.comp_enabled && t.comp_mode == QLatin1String("mute") ? QColor(0xEF, 0x44, 0x44)
                                                                      : QColor(0xF5, 0x9E, 0x0B);
    if (control == QLatin1String("extra_bar")) return QColor(0xF5, 0x9E, 0x0B);
    if (control == QLatin1String("remove_bar")) return QColor(0xEF, 0x44, 0x44);
    return token(Colors::GUIDE_ACCENT);
}

// "extra_bar" and "remove_bar" have no state to report, so they fall through to false and are
// always drawn as outlines.
bool control_on(const TrackData &t, const QString &control) {
    if (control == QLatin1String("mute")) return t.muted;
    if (control == QLatin1String("solo")) return t.solo;
    if (control == QLatin1String("keep")) return t.keep;
    if (control == QLatin1String("comp")) return t.comp_enabled;
    if (control == QLatin1String("double_time")) return t.double_time;
    return false;
}

QString control_label(const TrackData &t, const QString &control) {
    if (control == QLatin1String("mute")) return QStringLiteral("M");
    if (control == QLatin1String("solo")) return QStringLiteral("S");
    if (control == QLatin1String("keep")) return QStringLiteral("K");
    if (control == QLatin1String("comp"))
        return t.comp_enabled && t.comp_mode == QLatin1String("mute") ? QStringLiteral("X") : QStringLiteral("C");
    if (control == QLatin1String("extra_bar")) return QStringLiteral("+");
    if (control == QLatin1String("remove_bar")) return QStringLiteral("-");
    return QStringLiteral("2x");
}

// The font has to be set before the name is measured, since the elision uses the painter's current
// font.
void draw_name(QPainter &p, const TrackData &t, const QRectF &box, int pt) {
    set_font(p, pt, true);
    p.setPen(token(Colors::TEXT_PRIMARY));
    const QString text = QFontMetricsF(p.font()).elidedText(t.name, Qt::ElideRight, box.width());
    p.drawText(box, Qt::AlignLeft | Qt::AlignVCenter, text);
}

} // namespace

void _paint_grid(QPainter &p, const CanvasState &s) {
    const double rate = s._sample_rate;
    if (rate <= 0 || s._samples_per_pixel <= 0) return;
    const int width = s.widget_width, height = s.widget_height;
    const double m = s._samples_per_pixel / rate * 1000.0;
    // Asks for lines at least 150 px apart. At 44100 Hz and 441 samples per pixel, m is 10 ms, the
    // request is 1500 ms and the step becomes 2000 ms, or 200 px. Past the largest step of 60000
    // ms the lines move closer together.
    const int64_t step = grid_step_ms(150.0 * m);
    const double start = s._scroll_x / rate * 1000.0;
    const double end = start + (width - HEADER_WIDTH) * s._samples_per_pixel / rate * 1000.0;
    const auto first = static_cast<int64_t>(std::floor(start));
    // Rounds down to a multiple of the step, so lines stay fixed to the time axis while scrolling.
    // The second modulo handles negative times, because % keeps the sign: first = -300 with step
    // 2000 gives -300, then 1700, so t starts at -2000 rather than at 0.
    int64_t t = first - (((first % step) + step) % step);
    QPen pen(token(Colors::BORDER), 1, Qt::DotLine);
    p.save();
    p.setPen(pen);
    const ViewGeometry geo(s);
    for (; t <= end; t += step) {
        const double x = geo.sample_to_x(std::floor(t / 1000.0 * rate));
        // Rounding down can put the first line up to a step left of the view, where it would land
        // in the header column.
        if (x >= HEADER_WIDTH && x <= width) {
            const int xi = static_cast<int>(std::floor(x));
            direct_vertical_line(p, xi, 0, height);
        }
    }
    p.restore();
}

void _paint_markers(QPainter &p, const CanvasState &s) {
    const MarkerList &markers = *s._markers;
    if (markers.empty() || s._samples_per_pixel <= 0) return;
    using timeline::MARKER_HANDLE_SIZE;
    const int width = s.widget_width, height = s.widget_height;
    p.save();
    set_font(p, 9, true);
    const QFontMetricsF fm(p.font());
    const double th = fm.height(), rh = th + 4;

    // All positions in one pass through the song layer.
    std::vector<double> abs(markers.size());
    // Marker times are milliseconds, while the mapper and the scroll position work in samples. The
    // negative time offset is added before mapping, so it takes part in the song layer's
    // conversion.
    for (size_t i = 0; i < markers.size(); ++i)
        abs[i] = json_double(markers[i], "time_ms") / 1000.0 * s._sample_rate + s._negative_time_offset_samples;
    const std::vector<double> disp = TimeMapper(s)._disp_array(abs);
    std::vector<double> xs(markers.size());
    for (size_t i = 0; i < markers.size(); ++i)
        xs[i] = HEADER_WIDTH + (disp[i] - s._scroll_x) / s._samples_per_pixel;
    // Sorts indices rather than markers, because the hover and selection state refer to positions
    // in the original list. Label rows are then filled from left to right, and the stable sort
    // keeps markers at the same x in list order, so their rows do not swap between repaints.
    std::vector<int> order(markers.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return xs[a] < xs[b]; });

    const QColor accent = token(Colors::ACCENT_PRIMARY);
    const bool pedal_lane = s._top_track_mode == QLatin1String("pedal");
    struct Drawn {
        int i;
        double x;
        int xi;
        QColor c;
        bool greyed;
    };
    // Glows, then every line in one strip, then flags and labels over them.
    std::vector<Drawn> drawn;
    ColumnStrip lines(width);
    for (const int i : order) {
        const ojson &m = markers[i];
        const double x = xs[i];
        // The 50 px margin keeps markers whose line is just outside the view but whose flag, glow
        // or label may still reach into it. Overhang on the left is covered later, as headers are
        // a higher scene layer.
        if (!(x > HEADER_WIDTH - 50 && x < width + 50)) continue;
        if (!_marker_visible(s, m)) continue;
        const QString type = marker_type(m);
        // A marker that cannot be edited is shown grey and takes neither hover nor selection,
        // whatever the state holds for it.
        const bool greyed = !_marker_editable(s, m);
        const bool hovered = !greyed && i == s._hovered_marker_idx;
        const bool selected = !greyed && s._selected_marker_indices.contains(i);
        QColor c;
        if (greyed) c = QColor(110, 110, 110);
        else if (selected) c = accent;
        else if (hovered) c = Qt::white;
        else if (type == QLatin1String("guide") && json_bool(m, "_fallback")) c = QColor(0xFF, 0x5C, 0xB0);
        else {
            // The type colour is the default; a device marker replaces it only when a colour of
            // its own is found.
            c = marker_type_color(type);
            if (type == QLatin1String("device"))
                if (auto dc = _device_marker_color(s, m)) c = *dc;
        }
        const int xi = static_cast<int>(std::floor(x));
        // Fades from transparent at both edges to the given alpha in the middle. Both edges keep
        // the base colour's RGB and change only alpha, so the fade does not darken. A marker both
        // selected and hovered gets two glows on top of each other.
        auto glow = [&](double half, const QColor &base, int alpha) {
            QLinearGradient g(x - half, 0, x + half, 0);
            QColor edge = base, mid = base;
            edge.setAlpha(0);
            mid.setAlpha(alpha);
            g.setColorAt(0, edge);
            g.setColorAt(0.5, mid);
            g.setColorAt(1, edge);
            p.fillRect(QRectF(xi - half, 0, 2 * half, height), g);
        };
        if (selected) glow(8, accent, 80);
        if (hovered) glow(6, selected ? accent : c, 60);
        // A 1 px line is the column at xi; a 2 px one adds the column left of it.
        if (hovered || selected) lines.add(xi - 1, 2, c);
        else lines.add(xi, 1, c);
        drawn.push_back({i, x, xi, c, greyed});
    }
    lines.draw(p, 0, height);

    // Caches widths by text for this one paint, so markers sharing a label are measured once.
    QHash<QString, double> widths;
    LabelRows rows;
    for (const Drawn &d : drawn) {
        const ojson &m = markers[d.i];
        const QColor &c = d.c;
        const int xi = d.xi;
        const bool end_aligned = json_bool(m, "is_end_aligned");
        const double dir = end_aligned ? -1.0 : 1.0;
        const QPolygonF flag{QPointF(d.x, 0), QPointF(d.x + dir * MARKER_HANDLE_SIZE, 0),
                             QPointF(d.x, MARKER_HANDLE_SIZE)};
        p.setPen(QPen(c, 1));
        p.setBrush(c);
        p.drawPolygon(flag);

        const QString type = marker_type(m);
        const bool device_like = type == QLatin1String("pedal") || type == QLatin1String("scene") ||
                                 type == QLatin1String("footswitch") || type == QLatin1String("device");
        // With the pedal lane on top, editable device-type markers keep their line and flag but
        // lose the text. Greyed ones still show it.
        if (pedal_lane && device_like && !d.greyed) continue;
        const QString text = _marker_display_text(s, m);
        if (text.isEmpty()) continue;
        double lx = xi + 5;
        // An end-aligned label sits left of its line, placed by an estimate of 6 px per character
        // rather than the measured width: four characters at xi = 500 start at 500 - 5 - 24 = 471.
        // If that would come within 10 px of the header, the label goes to the right as usual.
        if (end_aligned) {
            lx = xi - 5 - 6.0 * text.size();
            if (lx < HEADER_WIDTH + 10) lx = xi + 5;
        }
        auto wit = widths.constFind(text);
        if (wit == widths.constEnd()) wit = widths.insert(text, fm.boundingRect(text).width());
        const double w = *wit;
        const double bx = lx - 2;
        // Reserves the padded box, not just the text, and gets back the row to use. Rows are th +
        // 4 apart and a box is th + 2 high, which leaves 2 px between stacked labels.
        const int row = rows.place(bx, w + 4);
        const double baseline = MARKER_HANDLE_SIZE + 14 + row * rh;
        p.fillRect(QRectF(bx, baseline - th + 2, w + 4, th + 2), QColor(0, 0, 0, 150));
        p.setPen(c);
        p.drawText(QPointF(std::floor(lx), std::floor(baseline)), text);
    }
    p.restore();
}

// Centres the role name, a 3 px gap and the 8 px chevron as one group, so tx is half their total
// width left of the middle. The baseline is offset by half of ascent minus descent to centre the
// text vertically. A 22 px box gives font size 8.
void _draw_role_indicator(QPainter &p, const CanvasState &s, const QRectF &box, const TrackData &t, int idx) {
    const QColor c(role_color(t.role));
    QColor fill = c;
    fill.setAlpha(40);
    direct_rounded_box(p, box, 3, fill, hovered(s, idx, "role") ? c : token(Colors::BORDER), 1);
    set_font(p, std::max(7.0, std::floor(0.4 * box.height())), false);
    const QFontMetricsF fm(p.font());
    const double adv = fm.horizontalAdvance(t.role);
    const QPointF c0 = box.center();
    const double tx = c0.x() - (adv + 3 + 8) / 2.0;
    p.setPen(c);
    p.drawText(QPointF(tx, c0.y() + (fm.ascent() - fm.descent()) / 2.0), t.role);
    const QPixmap icon = icons::pixmap(QStringLiteral("chevron-down"), c.name(), 8);
    if (!icon.isNull())
        p.drawPixmap(QPointF(std::floor(tx + adv + 3), std::floor(c0.y() - 4)), icon);
}

void _draw_role_tag(QPainter &p, const QRectF &box, const TrackData &t) {
    const QColor c(role_color(t.role));
    QColor fill = c;
    fill.setAlpha(60);
    direct_rounded_box(p, box, 2, fill, QColor(), 0);
    set_font(p, 7, true);
    p.setPen(c);
    p.drawText(box, Qt::AlignCenter, role_tag(t.role));
}

// A button that is on is filled with dark text; one that is off is an outline, coloured only under
// the pointer. An 18 px button gives font size 6, and smaller ones are held at that minimum.
void _draw_mute_solo_keep_buttons(QPainter &p, const CanvasState &s, const HeaderLayout &l, const TrackData &t,
                                  int idx) {
    set_font(p, std::max(6.0, std::floor(l.button_size / 3.0)), true);
    for (const auto &b : l.buttons) {
        const QColor c = control_color(t, b.control);
        const bool on = control_on(t, b.control);
        if (on) {
            direct_rounded_box(p, b.rect, 3, c, QColor(), 0);
        } else {
            const bool hov = s._hovered_btn && s._hovered_btn->first == idx && s._hovered_btn->second == b.control;
            direct_rounded_box(p, b.rect, 3, QColor(), hov ? c : token(Colors::TEXT_TERTIARY), 1);
        }
        p.setPen(on ? token(Colors::BG_DARKEST) : token(Colors::TEXT_SECONDARY));
        p.drawText(b.rect, Qt::AlignCenter, control_label(t, b.control));
    }
}

// Draws nothing for a channel with default volume and pan and no EQ. The text box is 64 px wide
// and ends 2 px before right_x, which matches the readout rectangles set by header_layout.
void _draw_channel_readout(QPainter &p, double right_x, double y, double height, const TrackData &t) {
    const QString text = _fmt_channel(t.volume_db, t.pan, t.eq_active);
    if (text.isEmpty()) return;
    set_font(p, 7, false);
    p.setPen(token(Colors::ACCENT_PRIMARY));
    p.drawText(QRectF(right_x - 66, y, 64, height), Qt::AlignRight | Qt::AlignVCenter, text);
}

// Each case dereferences only the optional boxes that header_layout fills for that kind, so a
// change to one switch or branch needs the same change in the other. Only the one-row name is
// tested first, as the layout may leave it out.
void _paint_track_header(QPainter &p, const CanvasState &s, int index, int y) {
    if (index < 0 || index >= s.track_count()) return;
    const TrackData &t = *s._tracks[index];
    const int h = s._track_height;
    const HeaderLayout l = header_layout(t, y, h);
    p.save();
    p.setRenderHint(QPainter::Antialiasing, true);
    direct_rounded_box(p, l.frame, 4, token(Colors::SURFACE_ELEVATED), token(Colors::BORDER), 1);
    p.fillRect(QRectF(2, y, 4, h), t.color.isValid() ? t.color : token(Colors::ACCENT_PRIMARY));
    switch (l.kind) {
    case HeaderLayout::Kind::ThreeRow:
        draw_name(p, t, *l.name, static_cast<int>(std::clamp(std::floor(l.row_height / 2), 8.0, 10.0)));
        _draw_channel_readout(p, l.readout_right, l.readout->top(), l.readout->height(), t);
        _draw_role_indicator(p, s, *l.role, t, index);
        _draw_mute_solo_keep_buttons(p, s, l, t, index);
        break;
    case HeaderLayout::Kind::TwoRow:
        // The name size follows the lane height within 7 to 9: a height of 40 gives 6, raised to
        // 7, and 59 gives 9.
        draw_name(p, t, *l.name, static_cast<int>(std::clamp(std::floor(0.16 * h), 7.0, 9.0)));
        _draw_role_tag(p, *l.role_tag, t);
        _draw_mute_solo_keep_buttons(p, s, l, t, index);
        _draw_channel_readout(p, l.readout_right, l.readout->top(), l.readout->height(), t);
        break;
    case HeaderLayout::Kind::OneRow:
        _draw_mute_solo_keep_buttons(p, s, l, t, index);
        if (l.name) draw_name(p, t, *l.name, static_cast<int>(std::clamp(std::floor(0.28 * h), 7.0, 9.0)));
        break;
    case HeaderLayout::Kind::ButtonOnly:
        _draw_mute_solo_keep_buttons(p, s, l, t, index);
        break;
    }
    p.restore();
}

// Uses the comp keep colour for frame, strip and name instead of the lane's own colour, and reads
// the separate bt_muted and bt_solo flags.
void _paint_subtrack_header(QPainter &p, const CanvasState &s, int index, int sub_y) {
    if (index < 0 || index >= s.track_count()) return;
    const TrackData &t = *s._tracks[index];
    const SubtrackHeaderLayout l = subtrack_header_layout(sub_y);
    const QColor c(QString::fromLatin1(timeline::COMP_KEEP_COLOR));
    p.save();
    p.setRenderHint(QPainter::Antialiasing, true);
    direct_rounded_box(p, l.frame, 4, token(Colors::SURFACE_ELEVATED), c, 1);
    p.fillRect(QRectF(2, sub_y, 4, timeline::SUBTRACK_HEIGHT), c);
    set_font(p, 9, true);
    p.setPen(c);
    // The name is clipped, not elided. The inner save and restore end the clip before the buttons,
    // which lie outside the name box.
    p.save();
    p.setClipRect(l.name);
    p.drawText(l.name, Qt::AlignLeft | Qt::AlignVCenter, t.get_subtrack_name());
    p.restore();
    set_font(p, 7, true);
    for (const auto &b : l.buttons) {
        const bool mute = b.control == QLatin1String("bt_mute");
        const QColor bc = token(mute ? Colors::BTN_MUTE_ACTIVE : Colors::BTN_SOLO_ACTIVE);
        const bool on = mute ? t.bt_muted : t.bt_solo;
        if (on) direct_rounded_box(p, b.rect, 3, bc, QColor(), 0);
        else
            direct_rounded_box(p, b.rect, 3, QColor(),
                               hovered(s, index, mute ? "bt_mute" : "bt_solo") ? bc : token(Colors::TEXT_TERTIARY), 1);
        p.setPen(on ? token(Colors::BG_DARKEST) : token(Colors::TEXT_SECONDARY));
        p.drawText(b.rect, Qt::AlignCenter, mute ? QStringLiteral("M") : QStringLiteral("S"));
    }
    p.restore();
}

} // namespace qv::paint
