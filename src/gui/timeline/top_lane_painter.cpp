/*
 * Draws the sticky lane at the top of the canvas, showing clips with waveforms, light cues or
 * event ticks according to _top_track_mode, and the header beside it. _paint_guide_track_waveforms
 * draws the box and hands over to one content painter, which turns marker or clip times into
 * display samples through TimeMapper, skips what is outside the visible window and then works in
 * widget pixels. Waveforms are not rendered here: the painter draws the image held in the
 * GuideRegion and, when that image does not fit the view, submits a job through the SceneContext.
 * Geometry, labels and button rectangles come from helpers that take no painter, so other code can
 * ask for the same values.
 */
#include "gui/timeline/top_lane_painter.h"

#include "core/util/rounding.h"
#include "gui/theme/icons.h"
#include "gui/theme/theme.h"
#include "gui/timeline/canvas_constants.h"
#include "gui/timeline/direct_fill.h"
#include "gui/timeline/lane_waveform.h"
#include "gui/timeline/marker_filters.h"
#include "gui/timeline/paint_kit.h"
#include "gui/timeline/scene_painter.h"
#include "gui/timeline/time_mapper.h"

#include <QFontMetricsF>
#include <QPainterPath>
#include <QPolygonF>

#include <algorithm>
#include <cmath>

namespace qv {

using timeline::HEADER_WIDTH;

// The index is the position in the full marker list, not among the lights: with types section,
// light, pedal, light the result holds 1 and 3. The pointers refer into s._markers, so use them
// before that list changes.
std::vector<std::pair<int, const ojson *>> _get_light_markers(const CanvasState &s) {
    std::vector<std::pair<int, const ojson *>> out;
    const MarkerList &markers = *s._markers;
    for (size_t i = 0; i < markers.size(); ++i)
        if (marker_type(markers[i]) == QLatin1String("light")) out.emplace_back(static_cast<int>(i), &markers[i]);
    return out;
}

// The hex escape in the prefix ends at the g because that is no hex digit; a prefix starting with
// a to f would be swallowed into the escape.
QString guide_clip_queue_key(const GuideRegion &region) {
    // A control character no lane id carries.
    return QStringLiteral("\x01guide:%1").arg(region.clip_id);
}

// Block toggles build their label from value and _block_labels; other types take the shared marker
// text. The second string stays empty unless a non-zero block has a name, and _paint_pedal_events
// uses that to choose between one and two lines.
std::pair<QString, QString> pedal_event_labels(const CanvasState &s, const ojson &marker) {
    QString main, second;
    if (marker_type(marker) == QLatin1String("pedal")) {
        const int64_t value = json_int(marker, "value");
        const QString name = s._block_labels.value(static_cast<int>(value));
        const QString block = QStringLiteral("B%1").arg(value);
        // Value 3 named Drive gives B3 over Drive. Value 0 gets no B0: it shows its name alone or,
        // without one, the marker's own text.
        if (!name.isEmpty() && value != 0) {
            main = block;
            second = name;
        } else if (!name.isEmpty()) {
            main = name;
        } else {
            main = value != 0 ? block : json_str(marker, "text");
        }
    } else {
        main = _marker_display_text(s, marker);
    }
    // A marker that is not an object yields end(), the same as a missing key, so the next line
    // handles both as zero commands.
    const auto commands = marker.is_object() ? marker.find("commands") : marker.end();
    const size_t n = commands != marker.end() && commands->is_array() ? commands->size() : 0;
    // The first command is the event itself, so three commands add +2 and a single one adds
    // nothing. The suffix goes on whichever line is drawn last.
    if (n >= 2) (second.isEmpty() ? main : second) += QStringLiteral(" +%1").arg(n - 1);
    return {main, second};
}

LightCueGeometry light_cue_geometry(double x0, double x1, int lane_y, int lane_h) {
    // Very short or reversed spans still get a visible box: x0 = 200 and x1 = 201 become 200 to
    // 204. Reversed spans can arise because the caller clamps both ends to the timeline area.
    if (x1 - x0 <= 2) x1 = x0 + 4;
    LightCueGeometry g;
    g.rect = QRectF(x0, lane_y + 3, x1 - x0, lane_h - 6);
    const double w = g.rect.width();
    // The limits are strict and grow with what has to fit: a 30 px cue has handles but no label,
    // and a 60 px cue has both but no duration text.
    g.handles = w > 24;
    g.label = w > 30;
    g.duration = w > 80;
    return g;
}

QString top_lane_title(const CanvasState &s) {
    const QString mode = s._top_track_mode;
    // The device name replaces the mode's usual label only while the editor is in pedal mode too
    // and a device label is set.
    if (mode == QLatin1String("pedal") && s._editor_mode == QLatin1String("pedal") &&
        !s._active_device_label.isEmpty())
        return s._active_device_label + QStringLiteral(" Preview");
    return timeline::top_track_label(mode);
}

std::vector<HeaderButton> top_lane_buttons(const CanvasState &s) {
    // Rectangles are in widget coordinates, 40 px below the lane's top edge.
    // _paint_guide_track_header recognises the buttons by these control strings, so a new one
    // needs a branch there as well.
    const double y = ViewGeometry(s).get_guide_track_y() + 40;
    if (s._top_track_mode == QLatin1String("guide"))
        return {{QStringLiteral("mute"), QRectF(12, y, 16, 16)}, {QStringLiteral("regen"), QRectF(32, y, 16, 16)}};
    if (s._top_track_mode == QLatin1String("light")) return {{QStringLiteral("snap"), QRectF(12, y, 24, 16)}};
    return {};
}

} // namespace qv

namespace qv::paint {

using timeline::HEADER_WIDTH;

namespace {

// The first part of _hovered_btn is a row code; -2 is what ViewGeometry::y_to_track_index returns
// for the top lane.
bool top_hovered(const CanvasState &s, const char *control) {
    return s._hovered_btn && s._hovered_btn->first == -2 && s._hovered_btn->second == QLatin1String(control);
}

// User ms -> display samples of the timeline (truncated to samples first).
double user_ms_to_disp(const TimeMapper &m, const CanvasState &s, double ms) {
    // The cast cuts toward zero: 0.5 ms at 44100 Hz is 22.05 and becomes sample 22. The offset is
    // added afterwards, so the sum is a whole sample count.
    const auto samples = static_cast<int64_t>(ms / 1000.0 * s._sample_rate);
    return m._disp(static_cast<double>(samples + s._negative_time_offset_samples));
}

// Clip samples -> display samples: the shift to the clip's place, then the song layer.
WarpMap guide_clip_map(const CanvasState &s, const GuideRegion &g) {
    // The shift must come first, since the song map expects positions on the timeline and not
    // positions counted from the clip's start.
    const WarpMap shift = shift_map(static_cast<double>(g.start_sample + s._negative_time_offset_samples));
    return s._song_disp_map ? shift.then(*s._song_disp_map) : shift;
}

} // namespace

// Draws the part of the cached image that overlaps the visible clip, even if that image is
// outdated, and separately requests a better one. While zooming, the old picture is thus stretched
// into place until a new one is stored in the region.
void _paint_region_waveform(QPainter &p, SceneContext &ctx, GuideRegion &g, const QRectF &rect, int64_t vis_start) {
    (void)vis_start;
    CanvasState &s = ctx.s;
    const ViewGeometry geo(s);
    const double spp = s._samples_per_pixel;
    // The clip's ends through the song layer; its composed map (hundreds of
    // knots under tempo normalisation) is built only for a render request.
    const TimeMapper mapper(s);
    const double abs0 = static_cast<double>(g.start_sample + s._negative_time_offset_samples);
    const double clip_start = mapper._disp(abs0);
    const double clip_end = mapper._disp(abs0 + static_cast<double>(g.duration_samples));
    // The needed range is the overlap of the rectangle and the clip. The rectangle has already
    // been cut to the timeline area by _paint_guide_region, so this is roughly what is on screen.
    const double need_start = std::max<double>(geo.x_to_sample(rect.left()), clip_start);
    const double need_end = std::min<double>(geo.x_to_sample(rect.right()), clip_end);
    // Written as a negated comparison so that a NaN bound also leaves here.
    if (!(need_end > need_start)) return;
    // Leaves 2 px free above and below, matching the target rectangle further down, and never
    // falls under 1.
    const int height = std::max(1, static_cast<int>(rect.height()) - 4);
    const double ratio = ctx.ratio;
    const int img_h = wave::image_height(height, ratio);

    // The image is reusable only if version, pixel height, device ratio and zoom match and it
    // covers the whole needed range. Zoom is compared with a small tolerance, the others exactly.
    const bool fresh = !g._cache_image.isNull() && g._cache_version == g._render_version &&
                       g._cache_height == img_h && g._cache_ratio == ratio && std::abs(g._cache_spp - spp) <= 1e-9 &&
                       g._cache_disp_start <= need_start && g._cache_disp_end >= need_end;
    // Without a submit function or peaks no job is made, and the code goes on to draw whatever
    // image exists.
    if (!fresh && ctx.submit && g.peaks) {
        // The whole clip, or at most MAX_RASTER_PX image pixels around what is on screen.
        const double cap = timeline::MAX_RASTER_PX * spp / ratio;
        double ws = clip_start, we = clip_end;
        if (we - ws > cap) {
            // Centring on the visible part leaves spare image on both sides for scrolling before
            // another render is needed.
            ws = (need_start + need_end) / 2.0 - cap / 2.0;
            // Keeps the window inside the clip: for a clip of 0 to 1000, cap 400 and a visible
            // part of 0 to 100, the start moves from -150 to 0 and the end becomes 400. The
            // enclosing test ensures that the upper clamp bound is not below the lower one.
            ws = std::clamp(ws, clip_start, clip_end - cap);
            we = ws + cap;
        }
        // Size in image pixels: 10000 samples at 100 per pixel and ratio 2 give 200. The minimum
        // of 1 avoids an empty image.
        const int width_px = std::max(1, round_half_even_int((we - ws) / spp * ratio));
        const RenderKey key = wave::make_render_key(s._disp_epoch, g._render_version, spp, img_h,
                                                    static_cast<int64_t>(ws), static_cast<int64_t>(we));
        // Repaints that ask for the same picture find their key already pending and submit
        // nothing. A changed zoom, height or window gives a different key and a new job.
        if (g._pending_key != key) {
            g._pending_key = key;
            // The number rises with each submitted job of this clip, so a later request can be
            // told from an earlier one.
            ++g._render_seq;
            WaveRenderJob job;
            job.track_id = guide_clip_queue_key(g);
            job.guide_marker_index = g.marker_index;
            job.guide_clip_id = g.clip_id;
            job.seq = g._render_seq;
            job.key = key;
            job.peaks = g.peaks;
            // The composed map is handed over as a shared constant object, so the job does not
            // need the canvas state to convert positions.
            job.disp_map = std::make_shared<const WarpMap>(guide_clip_map(s, g));
            job.disp_start = ws;
            job.disp_end = we;
            job.spp = spp;
            job.ratio = ratio;
            job.width_px = width_px;
            job.height = img_h;
            job.rgba = with_alpha(g.color, 255).rgba();
            ctx.submit(std::move(job));
        }
    }
    // An image may be missing or have no valid zoom yet; the second test also protects the
    // division below.
    if (g._cache_image.isNull() || !(g._cache_spp > 0.0)) return;
    // Parts of the view that the old image does not cover stay without a waveform.
    const double ov_start = std::max(need_start, g._cache_disp_start);
    const double ov_end = std::min(need_end, g._cache_disp_end);
    if (!(ov_end > ov_start)) return;
    // The source scale comes from the cached zoom and the target below from the current one. An
    // image made at 100 samples per pixel and ratio 2 has 0.02 pixels per sample, so 5000 samples
    // read 100 image pixels and, at a current zoom of 50, fill 100 widget pixels.
    const double img_per_sample = g._cache_ratio / g._cache_spp;
    const QRectF target(geo.sample_to_x(ov_start), rect.top() + 2, (ov_end - ov_start) / spp, height);
    // The hint stays set on the painter; _paint_guide_track_waveforms restores it after the lane
    // is done.
    p.setRenderHint(QPainter::SmoothPixmapTransform, false);
    g._cache_image.draw(p, target, (ov_start - g._cache_disp_start) * img_per_sample,
                        (ov_end - ov_start) * img_per_sample);
}

// Both clip ends go through the display mapping separately, since a tempo mapping can change the
// clip's length on screen. The region is passed as mutable because the waveform step updates its
// request state.
void _paint_guide_region(QPainter &p, SceneContext &ctx, GuideRegion &g, int track_y, int track_height,
                         int64_t vis_start, int64_t vis_end) {
    const CanvasState &s = ctx.s;
    const TimeMapper m(s);
    const double abs0 = static_cast<double>(g.start_sample + s._negative_time_offset_samples);
    const double ds = m._disp(abs0);
    const double de = m._disp(abs0 + static_cast<double>(g.duration_samples));
    if (de < vis_start || ds > vis_end) return;
    const ViewGeometry &geo = m.geometry();
    // Cutting to the header edge and the widget width puts the box's border and corners at the
    // visible edge when the clip runs past it.
    const double x0 = std::max<double>(HEADER_WIDTH, geo.sample_to_x(ds));
    const double x1 = std::min<double>(s.widget_width, geo.sample_to_x(de));
    if (x1 <= x0) return;
    const QRectF rect(x0, track_y + 2, x1 - x0, track_height - 4);
    direct_rounded_box(p, rect, 3, with_alpha(g.color, 40), g.color, 1);
    // A clip without peaks still shows its tinted box.
    if (g.peaks) _paint_region_waveform(p, ctx, g, rect, vis_start);
}

void _paint_light_cue_clips(QPainter &p, const CanvasState &s, int track_y, int track_height, int64_t vis_start,
                            int64_t vis_end) {
    const TimeMapper m(s);
    const ViewGeometry &geo = m.geometry();
    const QColor L = token(Colors::MARKER_LIGHT);
    for (const auto &[idx, mk] : _get_light_markers(s)) {
        const double t = json_double(*mk, "time_ms");
        // A cue without a duration counts as 5000 ms, so one at 10000 ms ends at 15000 ms.
        const double dur = json_double(*mk, "duration", 5000);
        const double ds = user_ms_to_disp(m, s, t);
        // The end time is mapped by itself, not added as a fixed width, because display distance
        // need not be proportional to milliseconds.
        const double de = user_ms_to_disp(m, s, t + dur);
        if (de < vis_start || ds > vis_end) continue;
        const double x0 = std::max<double>(HEADER_WIDTH, geo.sample_to_x(ds));
        const double x1 = std::min<double>(s.widget_width, geo.sample_to_x(de));
        const LightCueGeometry g = light_cue_geometry(x0, x1, track_y, track_height);
        const bool hovered = idx == s._light_hovered_idx;
        const bool dragging = idx == s._light_dragging_idx;
        // Dragging takes precedence over hovering for the outline colour, while the fill treats
        // both alike.
        const QColor outline = dragging ? L.lighter(140) : hovered ? L.lighter(120) : L;
        const QColor fill = with_alpha(L, hovered || dragging ? 55 : 35);
        direct_rounded_box(p, g.rect, 4, fill, outline, hovered ? 1.5 : 1);
        p.setBrush(fill);
        const QRectF &r = g.rect;
        if (g.handles) {
            const QColor hc = with_alpha(L, hovered ? 60 : 30);
            direct_fill_rect(p, QRectF(r.left(), r.top(), 6, r.height()), hc);
            direct_fill_rect(p, QRectF(r.right() - 6, r.top(), 6, r.height()), hc);
        }
        const double fin = json_double(*mk, "fade_in_ms"), fout = json_double(*mk, "fade_out_ms");
        // Requiring a positive duration keeps the two fade divisions below valid.
        if (s._fades_enabled && dur > 0 && (fin > 0 || fout > 0)) {
            auto dot = [&](double x, const char *edge) {
                // A dot turns white only when its own cue is hovered and _light_hovered_edge holds
                // the same name, so the strings passed to dot must match those written to that
                // field.
                const bool hot = hovered && s._light_hovered_edge == QLatin1String(edge);
                p.setPen(Qt::NoPen);
                p.setBrush(hot ? QColor(0xFF, 0xFF, 0xFF) : outline);
                p.drawEllipse(QPointF(x, r.top()), 4, 4);
            };
            if (fin > 0) {
                // The fade's share of the duration becomes a share of the box: 1000 ms of 5000 ms
                // on a 200 px box puts fx 40 px from the left. A fade longer than the cue stops at
                // the far edge.
                const double fx = r.left() + std::min(1.0, fin / dur) * r.width();
                direct_fill_convex(p, QPolygonF{r.bottomLeft(), QPointF(fx, r.top()), QPointF(fx, r.bottom())},
                                   with_alpha(L, 45));
                p.setPen(QPen(outline, 1.5));
                p.drawLine(r.bottomLeft(), QPointF(fx, r.top()));
                dot(fx, "fade_in");
            }
            if (fout > 0) {
                // Mirror image of the fade-in, measured back from the right edge, so the slope
                // falls towards the cue's end.
                const double fx = r.right() - std::min(1.0, fout / dur) * r.width();
                direct_fill_convex(p, QPolygonF{r.bottomRight(), QPointF(fx, r.top()), QPointF(fx, r.bottom())},
                                   with_alpha(L, 45));
                p.setPen(QPen(outline, 1.5));
                p.drawLine(r.bottomRight(), QPointF(fx, r.top()));
                dot(fx, "fade_out");
            }
        }
        if (g.label) {
            QString text = json_str(*mk, "text");
            // Falls back from the cue's own text to the function name and last to a fixed word, so
            // the label is never blank.
            if (text.isEmpty()) text = json_str(*mk, "qlc_function_name");
            if (text.isEmpty()) text = QStringLiteral("Light");
            // The 5 px side insets are the same 10 px taken off the width when the text is elided;
            // change them together.
            const QRectF box = r.adjusted(5, 2, -5, -2);
            set_font(p, 8, true);
            p.setPen(L.lighter(150));
            p.drawText(box, Qt::AlignLeft | Qt::AlignVCenter,
                       QFontMetricsF(p.font()).elidedText(text, Qt::ElideRight, r.width() - 10));
            if (g.duration) {
                set_font(p, 7, false);
                p.setPen(token(Colors::TEXT_TERTIARY));
                p.drawText(box, Qt::AlignRight | Qt::AlignVCenter,
                           QStringLiteral("%1ms").arg(static_cast<int64_t>(dur)));
            }
        }
    }
}

// Draws one tick with its label for each editable event marker in the window. Unlike cues these
// have no length, so a single mapped time decides both visibility and position.
void _paint_pedal_events(QPainter &p, const CanvasState &s, int track_y, int track_height, int64_t vis_start,
                         int64_t vis_end) {
    const TimeMapper m(s);
    const ViewGeometry &geo = m.geometry();
    set_font(p, 8, true);
    const QFontMetricsF fm(p.font());
    // Measured with the label font set just above; the two-line layout depends on that font
    // staying in place through the loop.
    const int h = static_cast<int>(fm.height());
    const int mid = track_y + track_height / 2;
    const MarkerList &markers = *s._markers;
    for (const ojson &mk : markers) {
        const QString type = marker_type(mk);
        if (type != QLatin1String("pedal") && type != QLatin1String("scene") && type != QLatin1String("footswitch") &&
            type != QLatin1String("device"))
            continue;
        if (!_marker_editable(s, mk)) continue;
        const double d = user_ms_to_disp(m, s, json_double(mk, "time_ms"));
        if (d < vis_start || d > vis_end) continue;
        const double x = geo.sample_to_x(d);
        // The sample window alone does not guarantee a place right of the header, so the pixel
        // position is checked as well.
        if (x < HEADER_WIDTH || x > s.widget_width) continue;
        QColor c = marker_type_color(type);
        // A device marker uses its device's colour if one is found, otherwise the colour of its
        // type.
        if (type == QLatin1String("device"))
            if (auto dc = _device_marker_color(s, mk)) c = *dc;
        // Line and text share one whole pixel, so the label keeps a constant distance from its
        // tick.
        const int xi = static_cast<int>(std::floor(x));
        p.setPen(QPen(c, 2));
        p.drawLine(xi, track_y + 4, xi, track_y + track_height - 4);
        const auto [main, second] = pedal_event_labels(s, mk);
        p.setPen(c);
        if (second.isEmpty()) {
            p.drawText(QPointF(xi + 4, mid + 4), main);
        } else {
            // The baselines lie half a line height above and below the single-line position: with
            // h = 14 and mid = 30 they are 27 and 41.
            p.drawText(QPointF(xi + 4, mid - h / 2 + 4), main);
            p.drawText(QPointF(xi + 4, mid + h / 2 + 4), second);
        }
    }
}

void _paint_guide_track_waveforms(QPainter &p, SceneContext &ctx) {
    CanvasState &s = ctx.s;
    const int y = ViewGeometry(s).get_guide_track_y();
    const int h = timeline::GUIDE_TRACK_HEIGHT;
    const auto [vis_start, vis_end] = scene_view_window(s);
    p.save();
    // Leaves one pixel free at the header side and one at the right edge of the widget.
    direct_rounded_box(p, QRectF(HEADER_WIDTH + 1, y, s.widget_width - (HEADER_WIDTH + 2), h), 3,
                       QColor(15, 23, 42, 180), token(Colors::BORDER), 1);
    const QString mode = s._top_track_mode;
    if (mode == QLatin1String("light")) {
        _paint_light_cue_clips(p, s, y, h, vis_start, vis_end);
    } else if (mode == QLatin1String("pedal")) {
        // In the tempo-normalised view the box stays empty in this mode.
        if (!s._tempo_norm_view) _paint_pedal_events(p, s, y, h, vis_start, vis_end);
    } else {
        // Modes other than light and pedal end up here, so a new mode shows clips until it gets
        // its own branch.
        for (GuideRegion &g : s._guide_regions) _paint_guide_region(p, ctx, g, y, h, vis_start, vis_end);
    }
    p.restore();
}

void _paint_guide_track_header(QPainter &p, const CanvasState &s) {
    const int y = ViewGeometry(s).get_guide_track_y();
    const int h = timeline::GUIDE_TRACK_HEIGHT;
    const QString mode = s._top_track_mode;
    QColor c(timeline::top_track_color(mode));
    // A mode whose colour string does not parse gets the guide accent; the stripe, icon, title and
    // border share the result.
    if (!c.isValid()) c = token(Colors::GUIDE_ACCENT);
    p.save();
    p.setRenderHint(QPainter::Antialiasing, true);
    direct_rounded_box(p, QRectF(2, y, HEADER_WIDTH - 4, h), 4, token(Colors::SURFACE_ELEVATED), c, 1);
    p.fillRect(QRectF(2, y, 4, h), c);
    QString icon = timeline::top_track_icon(mode);
    if (icon.isEmpty()) icon = QStringLiteral("mic");
    const QPixmap pm = icons::pixmap(icon, c.name(), 14);
    if (!pm.isNull()) p.drawPixmap(QRectF(12, y + 6, 14, 14), pm, QRectF(pm.rect()));
    set_font(p, 10, true);
    p.setPen(c);
    p.drawText(QRectF(30, y + 4, 144, 18), Qt::AlignLeft | Qt::AlignVCenter, top_lane_title(s));

    // An active toggle is filled with a dark letter and ignores hover; an inactive one is an
    // outline whose colour alone reacts to hover.
    auto toggle = [&](const QRectF &r, bool on, bool hover, const QColor &on_fill, const QColor &hover_c,
                      const QString &letter) {
        if (on) {
            p.setPen(Qt::NoPen);
            p.setBrush(on_fill);
        } else {
            p.setPen(QPen(hover ? hover_c : token(Colors::TEXT_TERTIARY), 1));
            p.setBrush(Qt::NoBrush);
        }
        p.drawRoundedRect(r, 3, 3);
        set_font(p, 7, true);
        p.setPen(on ? token(Colors::BG_DARKEST) : token(Colors::TEXT_SECONDARY));
        p.drawText(r, Qt::AlignCenter, letter);
    };
    const QColor accent = token(Colors::ACCENT_PRIMARY);
    // Drawing from the list that also serves hit testing keeps the visible buttons and their
    // clickable areas the same.
    for (const HeaderButton &b : top_lane_buttons(s)) {
        if (b.control == QLatin1String("mute")) {
            const QColor mute = token(Colors::BTN_MUTE_ACTIVE);
            toggle(b.rect, s._guide_track_muted, top_hovered(s, "mute"), mute, mute, QStringLiteral("M"));
        } else if (b.control == QLatin1String("regen")) {
            const bool hov = top_hovered(s, "regen");
            // This button triggers an action and has no on state, so hover is shown through the
            // border and the icon tint.
            p.setPen(QPen(hov ? accent : token(Colors::TEXT_TERTIARY), 1));
            p.setBrush(Qt::NoBrush);
            p.drawRoundedRect(b.rect, 3, 3);
            const QPixmap rot =
                icons::pixmap(QStringLiteral("rotate-cw"), hov ? accent.name() : css(Colors::TEXT_SECONDARY), 12);
            // A 12 px icon inset by 2 px sits centred in the 16 px button.
            if (!rot.isNull()) p.drawPixmap(QRectF(b.rect.left() + 2, b.rect.top() + 2, 12, 12), rot, QRectF(rot.rect()));
        } else if (b.control == QLatin1String("snap")) {
            toggle(b.rect, s._snap_enabled, top_hovered(s, "snap"), accent, accent, QStringLiteral("S"));
        }
    }
    if (mode == QLatin1String("light")) {
        set_font(p, 7, false);
        p.setPen(token(Colors::TEXT_TERTIARY));
        // Shares the row of the snap button, which ends at x = 36, so the hint starts just to its
        // right.
        p.drawText(QRectF(40, y + 40, 156, 16), Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("Click to add cue"));
    }
    p.restore();
}

} // namespace qv::paint
