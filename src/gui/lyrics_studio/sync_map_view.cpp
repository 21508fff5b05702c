/*
 * Draws a lyric timeline and turns mouse gestures on it into signals. Line timestamps, envelopes
 * and onsets are in raw milliseconds; raw_to_disp_ maps them to display time, and view_start_ and
 * zoom_ turn that into pixels through x_of(), with disp_at() as the inverse. Painting and hit
 * testing share _chip_rects(), so a click lands on what is drawn. The loudness band is kept in a
 * pixmap that must be dropped whenever the view, the profiles or the time mapping change. A press
 * can start a pan, a ruler gesture or a chip drag, whose state lasts until release.
 */
#include "gui/lyrics_studio/sync_map_view.h"

#include "gui/theme/theme.h"

#include <QFontMetricsF>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QToolTip>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

namespace qv {

namespace {

QColor token(const char *t) { return QColor(QString::fromLatin1(t)); }

QColor with_alpha(QColor c, double a) {
    c.setAlphaF(float(a));
    return c;
}

// Guards the dereference of profile and envelope in render_ribbon_cache(); a ribbon that fails it
// may still have onsets to draw.
bool drawable(const SyncMapView::Ribbon &r) {
    return r.profile && r.profile->envelope && !r.profile->envelope->empty();
}

void set_point_size(QPainter &p, double points, bool bold = false) {
    QFont f = p.font();
    f.setPointSizeF(points);
    f.setBold(bold);
    p.setFont(f);
}

// "m:ss.hh" of a raw time: minutes unpadded, seconds zero-padded to five characters.
QString minutes_seconds(double ms) {
    // Negative times count as zero. 65430 ms gives t = 65.43, so 1 minute and 5.43 seconds, shown
    // as "1:05.43".
    const double t = std::max(0.0, ms) / 1000.0;
    const int minutes = int(std::floor(t / 60.0));
    const double seconds = t - minutes * 60.0;
    return QStringLiteral("%1:%2").arg(minutes).arg(seconds, 5, 'f', 2, QLatin1Char('0'));
}

} // namespace

SyncMapView::SyncMapView(QWidget *parent) : QWidget(parent) {
    // Without tracking, move events come only while a button is held, and hovering would show no
    // tooltip or ruler cursor.
    setMouseTracking(true);
    setFocusPolicy(Qt::ClickFocus);
    setMinimumHeight(minimumSizeHint().height());
}

QSize SyncMapView::minimumSizeHint() const {
    // The 16 is the sum of the margins 10 and 6 in _lanes_top(). The total is 22 + 56 + 114 + 16 =
    // 208, and at that height both arms of the max there give 88.
    return {100, RULER_H + RIBBON_MIN_H + LANES * (CHIP_H + LANE_GAP) + 16};
}

// ---- data ---------------------------------------------------------------

const std::vector<LyricLine> *SyncMapView::lines() const { return lines_ ? lines_() : nullptr; }

int SyncMapView::line_count() const {
    const auto *l = lines();
    return l ? int(l->size()) : 0;
}

void SyncMapView::set_data(LinesSource lines, TimeFn raw_to_disp, TimeFn disp_to_raw, double duration_disp) {
    lines_ = std::move(lines);
    raw_to_disp_ = raw_to_disp ? std::move(raw_to_disp) : TimeFn([](double t) { return t; });
    disp_to_raw_ = disp_to_raw ? std::move(disp_to_raw) : TimeFn([](double t) { return t; });
    // The floor of 1 ms keeps the division in fit() defined; an infinite or NaN duration also
    // becomes 1.
    duration_ = std::isfinite(duration_disp) ? std::max(1.0, duration_disp) : 1.0;
    // A selection that still fits the new list is kept by index, even if another line now stands
    // there.
    if (selected_ >= line_count()) selected_ = -1;
    // Indices of a running drag belong to the list it started on.
    cancel_drag();
    invalidate_cache();
    update();
}

// Returns to the state without a chip drag, where drag_index_ is -1. An empty drag_disp_ makes
// chip_disp() use the line's own timestamp again.
void SyncMapView::cancel_drag() {
    drag_index_ = -1;
    grab_offset_ = 0.0;
    drag_disp_.reset();
}

void SyncMapView::set_profile(std::nullptr_t) {
    analysing_ = true;
    ribbons_.clear();
    invalidate_cache();
    update();
}

void SyncMapView::set_profiles(std::vector<Ribbon> ribbons) {
    analysing_ = false;
    ribbons_ = std::move(ribbons);
    invalidate_cache();
    update();
}

void SyncMapView::set_playhead(double disp_ms) {
    // The comparison is with the last accepted position, so small steps add up: from 0, calls with
    // 0.4 and 0.8 are dropped and 1.2 is taken. The playhead is not part of the ribbon pixmap, so
    // the cache stays valid.
    if (std::abs(disp_ms - playhead_) < 1.0) return;
    playhead_ = disp_ms;
    update();
}

void SyncMapView::set_active_line(int index) {
    if (index == active_) return;
    active_ = index;
    update();
}

void SyncMapView::set_tap_target(std::optional<int> index) {
    tap_target_ = index;
    update();
}

// ---- view ---------------------------------------------------------------

double SyncMapView::_clamp_zoom(double value) {
    // std::clamp would pass NaN through. Here positive infinity gives the maximum, while NaN and
    // negative infinity give the minimum, so zoom_ stays finite and above zero for the divisions
    // by it.
    if (!std::isfinite(value)) return value > 0 ? MAX_PX_PER_MS : MIN_PX_PER_MS;
    return std::clamp(value, MIN_PX_PER_MS, MAX_PX_PER_MS);
}

double SyncMapView::visible_ms() const { return zoom_ > 0 ? width() / zoom_ : 0.0; }

// Zero when the whole song fits in the width, which pins the view to the start.
double SyncMapView::max_view_start() const { return std::max(0.0, duration_ - visible_ms()); }

void SyncMapView::clamp_view() { view_start_ = std::clamp(view_start_, 0.0, max_view_start()); }

// Shows the whole song with 16 px to spare at the right: 1016 px and 200000 ms give 0.005 px/ms.
// The zoom limits still hold, so at that width a song over 500 s does not fit completely. A widget
// narrower than 50 px leaves the request pending, and paintEvent() or resizeEvent() tries again.
void SyncMapView::fit() {
    if (width() < 50) {
        fit_pending_ = true;
        return;
    }
    fit_pending_ = false;
    view_start_ = 0.0;
    zoom_ = _clamp_zoom((width() - 16) / duration_);
    invalidate_cache();
    update();
    emit view_changed();
}

void SyncMapView::set_view_start(double disp_ms) {
    // The check uses the requested value before clamping, so steps under half a millisecond cost
    // no new ribbon rendering.
    if (!std::isfinite(disp_ms) || std::abs(disp_ms - view_start_) < 0.5) return;
    view_start_ = disp_ms;
    clamp_view();
    invalidate_cache();
    update();
    emit view_changed();
}

void SyncMapView::set_px_per_ms(double value, std::optional<double> anchor_x) {
    value = _clamp_zoom(value);
    if (value == zoom_) return;
    const double anchor = anchor_x.value_or(width() / 2.0);
    // Must be read before zoom_ changes, as it is the time that has to stay under the anchor. With
    // view start 10000, zoom 0.1 and anchor 200 it is 12000; at zoom 0.2 the start becomes 11000,
    // and 12000 is again at x = 200. Clamping may shift it near the ends of the song.
    const double at = disp_at(anchor);
    zoom_ = value;
    view_start_ = at - anchor / zoom_;
    clamp_view();
    // A zoom chosen explicitly replaces a waiting fit, which would otherwise overwrite it at the
    // next paint.
    fit_pending_ = false;
    invalidate_cache();
    update();
    emit view_changed();
}

void SyncMapView::zoom_by(double factor, std::optional<double> anchor_x) { set_px_per_ms(zoom_ * factor, anchor_x); }

// Scrolls only when the time lies outside the middle band, and then places it at the left margin.
// With width 1000 and margin 0.15 the band is 150 to 850, so a time at x = 900 moves to x = 150,
// unless clamping stops the view earlier.
void SyncMapView::ensure_visible(double disp_ms, double margin_frac) {
    const double x = x_of(disp_ms);
    const double w = width();
    if (x < margin_frac * w || x > (1.0 - margin_frac) * w) set_view_start(disp_ms - margin_frac * w / zoom_);
}

// ---- geometry -----------------------------------------------------------

int SyncMapView::_lanes_top() const {
    // The lanes hang from the bottom edge and the ribbon takes the height left over: at height 400
    // they start at 280 and the ribbon is 248 high. The lower bound keeps the ribbon at its
    // minimum and lets the lanes run off a widget that is too short.
    return std::max(RULER_H + RIBBON_MIN_H + 10, height() - LANES * (CHIP_H + LANE_GAP) - 6);
}

int SyncMapView::_ribbon_h() const { return std::max(RIBBON_MIN_H, _lanes_top() - RULER_H - 10); }

int SyncMapView::_lane_y(int lane) const { return _lanes_top() + lane * (CHIP_H + LANE_GAP); }

double SyncMapView::chip_disp(int index, const std::vector<LyricLine> &lines) const {
    // A dragged chip follows the pointer here while its line keeps its timestamp, so painting, hit
    // testing and the chip before it in the lane all see the new place.
    if (index == drag_index_ && drag_disp_) return *drag_disp_;
    return raw_to_disp_(lines[size_t(index)].timestamp_ms);
}

std::vector<SyncMapView::ChipRect> SyncMapView::_chip_rects() const {
    std::vector<ChipRect> out;
    const auto *l = lines();
    if (!l) return out;
    const int n = int(l->size());
    const double w = width();
    for (int i = 0; i < n; ++i) {
        const double d0 = chip_disp(i, *l);
        const double d1 = i + LANES < n ? chip_disp(i + LANES, *l) : std::min(duration_, d0 + 6000.0);
        const double x0 = x_of(d0);
        // The minimum width wins over the gap, so close lines overlap: a start at 100 with its
        // neighbour at 120 ends at 144, not 114.
        const double x1 = std::max(x_of(d1) - CHIP_GAP_PX, x0 + CHIP_MIN_PX);
        if (x1 < -50 || x0 > w + 50) continue;
        out.push_back({i, i % LANES, x0, x1});
    }
    return out;
}

int SyncMapView::_chip_at(QPointF pos) const {
    const auto rects = _chip_rects();
    // Searches backwards because later chips are painted over earlier ones, so the topmost chip
    // takes the hit where two overlap.
    for (auto it = rects.rbegin(); it != rects.rend(); ++it) {
        const double y = _lane_y(it->lane);
        if (it->x0 <= pos.x() && pos.x() <= it->x1 && y <= pos.y() && pos.y() <= y + CHIP_H) return it->index;
    }
    return -1;
}

QColor SyncMapView::_conf_color(std::optional<double> confidence) {
    if (!confidence) return token(Colors::TEXT_TERTIARY);
    if (*confidence >= 0.75) return token(Colors::SUCCESS);
    if (*confidence >= 0.45) return token(Colors::WARNING);
    return token(Colors::ERROR);
}

// Flags a line when the voice is quiet from 120 ms before to 700 ms after its start, yet active
// within 2.5 s on either side. The second test leaves lines unflagged where the wider stretch is
// quiet too. Taking the maximum over the ribbons means activity in one voice is enough to clear a
// line. Without a drawable ribbon nothing is flagged.
bool SyncMapView::_starts_in_silence(const LyricLine &line) const {
    bool any = false;
    double start = 0.0, around = 0.0;
    const double t = line.timestamp_ms;
    for (const Ribbon &r : ribbons_) {
        if (!drawable(r)) continue;
        any = true;
        start = std::max(start, r.profile->activity_in(t - 120.0, t + 700.0));
        around = std::max(around, r.profile->activity_in(t - 2500.0, t + 2500.0));
    }
    return any && start < 0.06 && around > 0.15;
}

std::vector<double> SyncMapView::_all_onsets() const {
    std::vector<double> out;
    for (const Ribbon &r : ribbons_)
        if (r.profile) out.insert(out.end(), r.profile->onsets_ms.begin(), r.profile->onsets_ms.end());
    // Each ribbon's onsets are appended as a block, so the merged list has to be sorted again to
    // be in time order for snapping.
    std::sort(out.begin(), out.end());
    return out;
}

QString SyncMapView::_line_tooltip(int index) const {
    const auto *l = lines();
    if (!l || index < 0 || index >= int(l->size())) return {};
    const LyricLine &line = (*l)[size_t(index)];
    QString conf;
    if (!line.confidence) conf = QStringLiteral("confidence unknown");
    else if (*line.confidence == 1.0) conf = QStringLiteral("hand-placed");
    else conf = QStringLiteral("confidence %1%").arg(qint64(std::nearbyint(*line.confidence * 100.0)));
    QString text = line.text + QLatin1Char('\n') + minutes_seconds(line.timestamp_ms) +
                   QStringLiteral("  \u00B7  ") + conf;
    if (_starts_in_silence(line)) text += QStringLiteral("\n\u26A0 starts in vocal silence");
    return text;
}

double SyncMapView::_ruler_step() const {
    static constexpr double STEPS[] = {1000, 2000, 5000, 10000, 15000, 30000, 60000, 120000};
    // Aims for at least 90 px between labels. At zoom 0.05 that needs 1800 ms, so the step is 2000
    // ms, or 100 px. At the minimum zoom it needs 45000 ms, which the table still covers.
    const double raw = std::max(1000.0, 90.0 / zoom_);
    for (double s : STEPS)
        if (s >= raw) return s;
    return STEPS[std::size(STEPS) - 1];
}

// ---- painting -----------------------------------------------------------

void SyncMapView::paintEvent(QPaintEvent *) {
    // A fit that waited for a usable width must run before anything is drawn with the old zoom.
    if (fit_pending_) fit();
    QPainter p(this);
    p.fillRect(rect(), token(Colors::BG_DARK));
    if (line_count() == 0) {
        set_point_size(p, 11);
        p.setPen(token(Colors::TEXT_TERTIARY));
        p.drawText(rect(), Qt::AlignCenter,
                   QStringLiteral("No lyrics yet - paste them in the Text tab,\n"
                                  "or run AI Sync to fetch and align them automatically."));
        return;
    }
    // Later layers cover earlier ones: the onset ticks must follow the ribbon pixmap they stand
    // on, and the playhead comes last so that it crosses the chips.
    _paint_ruler(p);
    _paint_ribbon(p);
    _paint_onsets(p);
    _paint_chips(p);
    _paint_playhead(p);
}

void SyncMapView::_paint_ruler(QPainter &p) {
    const double step = _ruler_step();
    set_point_size(p, 8);
    const QColor text = token(Colors::TEXT_TERTIARY);
    const QColor grid = token(Colors::BORDER);
    const int w = width();
    // Starts at the multiple of step at or before the left edge, so labels keep to round times
    // while scrolling. A view start of 12300 with step 5000 begins at 10000, which is skipped as
    // off-screen, and draws 15000 first.
    for (double t = std::floor(view_start_ / step) * step;; t += step) {
        const double x = x_of(t);
        if (x >= w) break;
        if (x < 0) continue;
        const qint64 s = qint64(t / 1000.0);
        p.setPen(text);
        p.drawText(QPointF(x + 3, RULER_H - 7), QStringLiteral("%1:%2").arg(s / 60).arg(s % 60, 2, 10, QLatin1Char('0')));
        p.setPen(QPen(grid, 1));
        p.drawLine(QPointF(x, RULER_H), QPointF(x, height()));
    }
}

void SyncMapView::render_ribbon_cache() {
    const int w = std::max(1, width());
    const int rh = _ribbon_h();
    const qreal dpr = devicePixelRatioF();
    // The pixmap is sized in device pixels, and its ratio lets the painter keep working in widget
    // coordinates, so the band stays sharp on scaled screens.
    QPixmap pm(QSize(int(std::ceil(w * dpr)), int(std::ceil(rh * dpr))));
    pm.setDevicePixelRatio(dpr);
    pm.fill(token(Colors::BG_MID));
    QPainter p(&pm);
    p.setFont(font());

    std::vector<const Ribbon *> shown;
    for (const Ribbon &r : ribbons_)
        if (drawable(r)) shown.push_back(&r);
    if (shown.empty()) {
        set_point_size(p, 8);
        p.setPen(token(Colors::TEXT_TERTIARY));
        p.drawText(QRectF(0, 0, w, rh), Qt::AlignCenter,
                   analysing_ ? QStringLiteral("analysing vocal track\u2026") : QStringLiteral("no vocal audio"));
    } else {
        std::vector<double> raws;
        // Samples one raw time for each 4 px column, shared by all ribbons. Going back through
        // disp_to_raw_ lines the loudness up with chips placed by raw_to_disp_.
        for (int x = 0; x < w; x += 4) raws.push_back(disp_to_raw_(disp_at(x)));
        // Several ribbons are drawn fainter so that those underneath show through.
        const double alpha = shown.size() == 1 ? 0.55 : 0.42;
        const double base = rh - 2;
        for (const Ribbon *r : shown) {
            const std::vector<double> &env = *r->profile->envelope;
            const double bin = r->profile->bin_ms;
            const double end = double(env.size()) * bin;
            p.setPen(QPen(with_alpha(r->colour, alpha), 1));
            for (size_t k = 0; k < raws.size(); ++k) {
                const double raw = raws[k];
                double level = 0.0;
                // Times outside the envelope, or NaN, keep level 0. Inside, raw 1234 with 20 ms
                // bins reads bin 61.
                if (bin > 0 && raw >= 0 && raw < end) {
                    const auto idx = std::clamp<long long>(static_cast<long long>(raw / bin), 0, (long long)env.size() - 1);
                    level = env[size_t(idx)];
                }
                const double bar = level * (rh - 6);
                // Written as a negation so that a NaN level is skipped along with bars of half a
                // pixel or less.
                if (!(bar > 0.5)) continue;
                const int x0 = int(k) * 4;
                for (int x = x0; x < std::min(x0 + 4, w); ++x)
                    p.drawLine(QPointF(x + 0.5, base), QPointF(x + 0.5, base - int(bar)));
            }
        }
    }
    p.setPen(QPen(token(Colors::BORDER), 1));
    p.drawLine(QPointF(0, rh - 0.5), QPointF(w, rh - 0.5));
    p.end();
    ribbon_cache_ = pm;
}

void SyncMapView::_paint_ribbon(QPainter &p) {
    const QSize want(std::max(1, width()), _ribbon_h());
    // Besides an explicit invalidation, a changed width or ribbon height forces a new rendering.
    // The size is compared in widget units because the pixmap itself may hold more pixels.
    if (ribbon_cache_.isNull() || ribbon_cache_.deviceIndependentSize().toSize() != want) render_ribbon_cache();
    p.drawPixmap(QPointF(0, RULER_H), ribbon_cache_);
}

void SyncMapView::_paint_onsets(QPainter &p) {
    const double foot = RULER_H + _ribbon_h();
    const double w = width();
    for (const Ribbon &r : ribbons_) {
        if (!r.profile || r.profile->onsets_ms.empty()) continue;
        p.setPen(QPen(with_alpha(r.colour, 0.85), 1));
        for (double onset : r.profile->onsets_ms) {
            const double x = x_of(raw_to_disp_(onset));
            if (x < 0 || x > w) continue;
            p.drawLine(QPointF(x, foot - 6), QPointF(x, foot));
        }
    }
}

void SyncMapView::_paint_chips(QPainter &p) {
    const auto *l = lines();
    if (!l) return;
    const double foot = RULER_H + _ribbon_h();
    p.setRenderHint(QPainter::Antialiasing, true);
    for (const ChipRect &c : _chip_rects()) {
        const LyricLine &line = (*l)[size_t(c.index)];
        const bool active = c.index == active_;
        const bool selected = c.index == selected_;
        const bool target = tap_target_ && *tap_target_ == c.index;
        const double y = _lane_y(c.lane);
        const double cw = std::max(c.x1 - c.x0, 40.0);

        QPen leader(token(active ? Colors::ACCENT_PRIMARY : Colors::BORDER_LIGHT), 1, Qt::DotLine);
        p.setPen(leader);
        p.drawLine(QPointF(c.x0, foot), QPointF(c.x0, y));

        QPen outline;
        // One outline shows one state: the tap target beats the selection, which beats the active
        // line. An active line stays recognisable by its fill and leader.
        if (target) outline = QPen(token(Colors::BRAND_AMBER), 2, Qt::DashLine);
        else if (selected) outline = QPen(token(Colors::ACCENT_PRIMARY), 2);
        else if (active) outline = QPen(token(Colors::ACCENT_PRIMARY), 1);
        else outline = QPen(token(Colors::BORDER), 1);
        p.setPen(outline);
        p.setBrush(token(active ? Colors::BG_HOVER : Colors::SURFACE_ELEVATED));
        p.drawRoundedRect(QRectF(c.x0, y, cw, CHIP_H), 6, 6);

        p.setPen(Qt::NoPen);
        p.setBrush(_conf_color(line.confidence));
        p.drawRoundedRect(QRectF(c.x0, y, 4, CHIP_H), 2, 2);

        const bool flagged = _starts_in_silence(line);
        if (flagged) {
            p.setBrush(token(Colors::ERROR));
            p.drawEllipse(QRectF(c.x0 + 8, y + 4, 7, 7));
        }
        p.setBrush(Qt::NoBrush);

        if (line.section && !line.section->isEmpty()) {
            // The section name sits in the gap above the chip, so it takes no room from the line
            // text.
            set_point_size(p, 7, true);
            p.setPen(token(Colors::BRAND_AMBER));
            p.drawText(QPointF(c.x0 + 2, y - 2), line.section->toUpper());
        }

        set_point_size(p, 9);
        p.setPen(token(active || selected ? Colors::TEXT_PRIMARY : Colors::TEXT_SECONDARY));
        // The wider inset makes room for the warning dot, which ends 15 px from the chip's left
        // edge.
        const double inset = flagged ? 20 : 10;
        const double room = std::max(10.0, cw - inset - 6);
        const QString shown = QFontMetricsF(p.font()).elidedText(line.text, Qt::ElideRight, room);
        p.drawText(QPointF(c.x0 + inset, y + CHIP_H - 10), shown);
    }
    p.setRenderHint(QPainter::Antialiasing, false);
}

void SyncMapView::_paint_playhead(QPainter &p) {
    const double x = x_of(playhead_);
    if (x < 0 || x > width()) return;
    p.setPen(QPen(token(Colors::PLAYHEAD), 1));
    p.drawLine(QPointF(x, RULER_H), QPointF(x, height()));
}

// ---- input --------------------------------------------------------------

void SyncMapView::mousePressEvent(QMouseEvent *event) {
    const QPointF pos = event->position();
    if (event->button() == Qt::MiddleButton) {
        // The pointer and view at the press are stored, and each move is computed from them, so
        // rounding does not build up.
        panning_ = true;
        pan_press_x_ = pos.x();
        pan_view_start_ = view_start_;
        return;
    }
    if (event->button() != Qt::LeftButton) return;
    if (pos.y() < RULER_H) {
        // The gesture is still open here: ruler_drag() decides between zoom and scrub, and a
        // release before that counts as a click that seeks.
        ruler_pending_ = true;
        ruler_zoom_ = ruler_scrub_ = false;
        ruler_x_ = pos.x();
        ruler_y_ = pos.y();
        ruler_zoom_at_press_ = zoom_;
        return;
    }
    const int hit = _chip_at(pos);
    if (hit >= 0) {
        selected_ = hit;
        drag_index_ = hit;
        // Keeps the grabbed point under the pointer. A chip starting at 300 and pressed at 320 has
        // offset 20, so moving to 350 puts its start at 330.
        grab_offset_ = pos.x() - x_of(raw_to_disp_((*lines())[size_t(hit)].timestamp_ms));
        // Stays empty until the first move, which is how the release tells a click from a drag.
        drag_disp_.reset();
        emit line_selected(hit);
        update();
        return;
    }
    selected_ = -1;
    emit line_selected(-1);
    emit seek_requested(disp_at(pos.x()));
    update();
}

void SyncMapView::ruler_drag(double x, double y) {
    if (ruler_pending_) {
        const double dy = y - ruler_y_, dx = x - ruler_x_;
        // Zoom needs more than 6 px of mainly vertical movement, scrubbing more than 2 px
        // sideways. Once chosen, the mode holds until release, whichever way the pointer then
        // goes.
        if (std::abs(dy) > ZOOM_DRAG_THRESHOLD && std::abs(dy) > std::abs(dx)) {
            ruler_zoom_ = true;
            ruler_pending_ = false;
        } else if (std::abs(dx) > 2) {
            ruler_scrub_ = true;
            ruler_pending_ = false;
        }
    }
    // Scales from the zoom at the press, so moving back to the starting height restores it.
    // Dragging 70 px down gives exp(0.7), about twice the zoom.
    if (ruler_zoom_) set_px_per_ms(ruler_zoom_at_press_ * std::exp(ZOOM_DRAG_K * (y - ruler_y_)), ruler_x_);
    else if (ruler_scrub_) emit seek_requested(disp_at(x));
}

void SyncMapView::mouseMoveEvent(QMouseEvent *event) {
    const QPointF pos = event->position();
    if (panning_) {
        // Dragging right reveals earlier times: 100 px at 0.05 px/ms goes back 2000 ms.
        view_start_ = std::max(0.0, pan_view_start_ - (pos.x() - pan_press_x_) / zoom_);
        invalidate_cache();
        update();
        return;
    }
    // Comes before the position tests, so a ruler gesture goes on when the pointer leaves the
    // ruler.
    if (ruler_pending_ || ruler_zoom_ || ruler_scrub_) {
        ruler_drag(pos.x(), pos.y());
        return;
    }
    setCursor(pos.y() < RULER_H ? Qt::SizeVerCursor : Qt::ArrowCursor);
    if (drag_index_ >= 0 && (event->buttons() & Qt::LeftButton)) {
        drag_disp_ = disp_at(pos.x() - grab_offset_);
        update();
        return;
    }
    const int hit = pos.y() >= RULER_H ? _chip_at(pos) : -1;
    QToolTip::showText(event->globalPosition().toPoint(), hit >= 0 ? _line_tooltip(hit) : QString(), this);
}

void SyncMapView::mouseReleaseEvent(QMouseEvent *event) {
    if (panning_) {
        panning_ = false;
        return;
    }
    if (ruler_pending_ || ruler_zoom_ || ruler_scrub_) {
        const bool seek = ruler_pending_;
        ruler_pending_ = ruler_zoom_ = ruler_scrub_ = false;
        if (seek) emit seek_requested(disp_at(event->position().x()));
        return;
    }
    // Copied first because cancel_drag() clears both. The drag ends before line_moved is emitted,
    // so a slot that calls set_data() finds none in progress.
    const int index = drag_index_;
    const std::optional<double> at = drag_disp_;
    cancel_drag();
    // A press without movement leaves at empty and moves nothing. The index is checked again
    // because the list is fetched anew and may have become shorter during the drag.
    if (index < 0 || !at || index >= line_count()) return;
    // Snapping works in raw time, the unit of the onsets and of line_moved. Holding Alt keeps the
    // exact drop position.
    double raw = disp_to_raw_(*at);
    if (!(event->modifiers() & Qt::AltModifier)) raw = snap_to_onset(raw, _all_onsets(), SNAP_WINDOW_MS);
    update();
    emit line_moved(index, std::max(0.0, raw));
}

void SyncMapView::mouseDoubleClickEvent(QMouseEvent *event) {
    // Does not pass the event to mousePressEvent(), as the QWidget default would, so the second
    // press starts no drag and sends no seek.
    const int hit = event->position().y() >= RULER_H ? _chip_at(event->position()) : -1;
    if (hit >= 0) emit line_double_clicked(hit);
}

void SyncMapView::wheelEvent(QWheelEvent *event) {
    const int delta = event->angleDelta().y() != 0 ? event->angleDelta().y() : event->angleDelta().x();
    if (delta == 0) {
        event->ignore();
        return;
    }
    // The factors are reciprocal, so one step in and one out restore the zoom. Without Ctrl, a
    // usual notch of 120 scrolls by 36 px at any zoom, upwards towards the start.
    if (event->modifiers() & Qt::ControlModifier) zoom_by(delta > 0 ? 1.25 : 0.8, event->position().x());
    else set_view_start(view_start_ - delta / zoom_ * 0.3);
    event->accept();
}

void SyncMapView::resizeEvent(QResizeEvent *) {
    // A new width changes visible_ms() and the furthest view start even when the zoom stays, hence
    // the clamp and the signal below.
    invalidate_cache();
    if (fit_pending_) {
        fit();
    } else {
        clamp_view();
        emit view_changed();
    }
}

} // namespace qv
