// Keeps the ruler, the zoom bar and the two zoom scroll bars in step with the
// canvas, which owns the view, and turns what they ask for into canvas calls.
#include "gui/timeline/timeline_canvas.h"
#include "gui/widgets/zoom_scrollbar.h"
#include "gui/workbench/ruler_widget.h"
#include "gui/workbench/workbench_view_sync.h"
#include "gui/workbench/workbench_widget.h"
#include "gui/workbench/zoom_bar.h"
#include "core/app/timer_scheduler.h"

#include <QPointer>
#include <QSignalBlocker>

#include <algorithm>
#include <cmath>

namespace qv {

namespace {

// Carries view changes both ways between the canvas and the controls around it. A request goes to
// the canvas first, and what the canvas accepted is read back and shown by the ruler, zoom bar and
// scroll bars, so a limited value appears the same everywhere. _sync_ruler ends in
// _sync_scrollbars, and a guard flag with signal blockers keeps that update from coming back as a
// new scroll. Zoom requests wait on a timer, and the last one wins. Vertical fits close in on
// their height step by step, for at most this many passes.
constexpr int MAX_FIT_PASSES = 6;

} // namespace

WorkbenchViewSync::WorkbenchViewSync(WorkbenchWidget &wb) : QObject(&wb), wb_(wb) {
    setObjectName(QStringLiteral("view_sync"));
}

// At least 1, because callers divide by it and the canvas can be narrower than its header column.
int WorkbenchViewSync::_timeline_width() const {
    return std::max(1, wb_.canvas->width() - TimelineCanvas::HEADER_WIDTH);
}

// Each call replaces the pending value and cancels the waiting timer, so a burst of requests ends
// in one zoom with the last value.
void WorkbenchViewSync::_request_zoom(double spp) {
    _pending_spp = spp;
    if (_zoom_timer) wb_.timers().cancel(_zoom_timer);
    QPointer<WorkbenchViewSync> self(this);
    _zoom_timer = wb_.timers().single_shot(WorkbenchWidget::ZOOM_DEBOUNCE_MS, [self] {
        if (!self) return;
        // Zero means that no timer is waiting. It is cleared before the zoom, so a later request
        // does not cancel a timer that has already fired.
        self->_zoom_timer = 0;
        self->_apply_zoom();
    });
}

void WorkbenchViewSync::_apply_zoom() {
    if (!wb_.canvas) return;
    wb_.canvas->set_zoom_anchored(_pending_spp);
    _sync_ruler();
}

// The canvas has this zoom already, so only the controls follow.
void WorkbenchViewSync::_on_canvas_zoom(double spp) {
    if (wb_.zoom_bar) wb_.zoom_bar->set_spp(spp);
    _sync_ruler();
}

void WorkbenchViewSync::_on_vertical_zoom(int height) {
    wb_.canvas->set_track_height(height);
    _sync_scrollbars();
}

// Takes the wanted visible range in samples and keeps its centre. With a width of 1000, the range
// 48000 to 148000 gives 100 samples per pixel, centre 98000 and scroll 48000.
void WorkbenchViewSync::_on_h_zoom_range(double start, double end) {
    const int w = _timeline_width();
    const double centre = (start + end) / 2.0;
    // The lower bound of 1 keeps an empty or reversed range from giving a zero or negative zoom.
    wb_.canvas->set_samples_per_pixel(std::max(1.0, end - start) / w);
    // Read back because the canvas may have limited the zoom; the scroll must fit the zoom in
    // force.
    const double spp = wb_.canvas->state()._samples_per_pixel;
    wb_.canvas->set_scroll_samples(std::llround(centre - w * spp / 2.0));
    _sync_ruler();
}

// Scales the tracks until the given stretch of content fills the page. With page 400, content 1000
// and the range 250 to 500, the goal is 1600. The centre sits at 0.375 of the content, so the
// scroll becomes 600 - 200 = 400.
void WorkbenchViewSync::_on_v_zoom_range(double start, double end) {
    const int page = int(wb_.canvas->get_scroll_y_metrics().page);
    const double span = std::max(1.0, end - start);
    const double old = std::max(1, wb_.canvas->content_height());
    // Kept as a fraction because the content height changes in the loop.
    const double centre_frac = (start + end) / 2.0 / old;
    const double goal = old * page / span;
    for (int pass = 0; pass < MAX_FIT_PASSES; ++pass) {
        const double t = std::max(1, wb_.canvas->content_height());
        if (std::abs(t - goal) <= 2.0) break;
        const int current = wb_.canvas->state()._track_height;
        int next = int(std::lround(current * goal / t));
        // Rounding can return the same height, which would stall the loop. At height 50, content
        // 1000 and goal 1005 the result is 50.25, rounded to 50, so it is nudged to 51.
        if (next == current) next += goal > t ? 1 : -1;
        wb_.canvas->set_track_height(next);
        if (wb_.canvas->state()._track_height == current) break;  // a limit was reached
    }
    wb_.canvas->set_scroll_y(int(std::lround(centre_frac * wb_.canvas->content_height() - page / 2.0)));
    if (wb_.zoom_bar) wb_.zoom_bar->set_track_height(wb_.canvas->state()._track_height);
    _sync_scrollbars();
}

// 4,800,000 samples over 1200 pixels give 4000 per pixel. A very short song stops at 1 sample per
// pixel and does not fill the width.
void WorkbenchViewSync::_zoom_fit_h() {
    wb_.canvas->set_samples_per_pixel(std::max(1.0, double(wb_.canvas->_total_display_samples()) / _timeline_width()));
    wb_.canvas->set_scroll_samples(0);
    _sync_ruler();
}

// Only ever shrinks: content that already fits the page keeps its track height.
void WorkbenchViewSync::_zoom_fit_v() {
    const int page = int(wb_.canvas->get_scroll_y_metrics().page);
    for (int pass = 0; pass < MAX_FIT_PASSES; ++pass) {
        const int content = wb_.canvas->content_height();
        if (content <= page) break;
        const int current = wb_.canvas->state()._track_height;
        // Lowers the height by at least one per pass. Height 100 with page 300 and content 500
        // becomes 60; if the content is then still 301, the next pass takes 59.
        wb_.canvas->set_track_height(std::min(current - 1, int(double(current) * page / content)));
        if (wb_.canvas->state()._track_height == current) break;
    }
    wb_.canvas->set_scroll_y(0);
    if (wb_.zoom_bar) wb_.zoom_bar->set_track_height(wb_.canvas->state()._track_height);
    _sync_scrollbars();
}

void WorkbenchViewSync::_sync_ruler() {
    if (wb_.ruler && wb_.canvas) {
        const CanvasState &s = wb_.canvas->state();
        wb_.ruler->set_view_params(s._samples_per_pixel, s._sample_rate, s._scroll_x);
        wb_.ruler->set_negative_time_offset(qint64(wb_.calculated_negative_padding));
    }
    _sync_scrollbars();
}

// The flag stops a sync from starting inside another one, and is cleared on leaving by any path.
void WorkbenchViewSync::_sync_scrollbars() {
    if (!wb_.h_scrollbar || !wb_.v_scrollbar || !wb_.canvas || _scrollbar_guard) return;
    struct Guard {
        bool &flag;
        explicit Guard(bool &f) : flag(f) { flag = true; }
        ~Guard() { flag = false; }
    } guard(_scrollbar_guard);

    const ScrollMetrics h = wb_.canvas->get_scroll_metrics();
    {
        // Changing the range can move the value, and the signal for that would scroll the canvas.
        // The range is set before the value, since setValue clamps to it.
        const QSignalBlocker block(wb_.h_scrollbar);
        // The bar counts in int while the canvas counts samples in 64 bits, so larger numbers are
        // held at INT_MAX, about 12.4 hours at 48 kHz.
        wb_.h_scrollbar->setRange(0, int(std::min<int64_t>(h.max_scroll, INT_MAX)));
        wb_.h_scrollbar->setPageStep(int(std::min<int64_t>(h.page, INT_MAX)));
        wb_.h_scrollbar->setSingleStep(int(std::max<int64_t>(1, h.page / 10)));
        wb_.h_scrollbar->setValue(int(std::min<int64_t>(h.scroll, INT_MAX)));
    }
    const double w = _timeline_width();
    // The handle's length is the visible span in samples, so its limits are the width times the
    // zoom limits.
    wb_.h_scrollbar->set_zoom_limits(w * ZoomBar::MIN_SPP, w * ZoomBar::MAX_SPP);

    const ScrollMetrics v = wb_.canvas->get_scroll_y_metrics();
    {
        const QSignalBlocker block(wb_.v_scrollbar);
        wb_.v_scrollbar->setRange(0, int(v.max_scroll));
        wb_.v_scrollbar->setPageStep(int(v.page));
        wb_.v_scrollbar->setSingleStep(24);
        wb_.v_scrollbar->setValue(int(v.scroll));
    }
    const double track_h = std::max(1, wb_.canvas->state()._track_height);
    // A taller track means a shorter visible span, so the largest height gives the lower limit.
    // With page 400 and track height 80, a height limit of 160 would give a span of 200.
    wb_.v_scrollbar->set_zoom_limits(v.page * track_h / ZoomBar::MAX_TRACK_H, v.page * track_h / ZoomBar::MIN_TRACK_H);
}

// A value set by a sync is ignored. Otherwise the bar's value is the scroll position in samples.
void WorkbenchViewSync::_on_hscrollbar(int value) {
    if (_scrollbar_guard) return;
    wb_.canvas->set_scroll_samples(value);
}

void WorkbenchViewSync::_on_vscrollbar(int value) {
    if (_scrollbar_guard) return;
    wb_.canvas->set_scroll_y(value);
}


// ---------------------------------------------------- the façade's names --

int WorkbenchWidget::_timeline_width() const { return view_sync->_timeline_width(); }
void WorkbenchWidget::_request_zoom(double spp) { view_sync->_request_zoom(spp); }
void WorkbenchWidget::_on_canvas_zoom(double spp) { view_sync->_on_canvas_zoom(spp); }
void WorkbenchWidget::_on_vertical_zoom(int height) { view_sync->_on_vertical_zoom(height); }
void WorkbenchWidget::_on_h_zoom_range(double start, double end) { view_sync->_on_h_zoom_range(start, end); }
void WorkbenchWidget::_on_v_zoom_range(double start, double end) { view_sync->_on_v_zoom_range(start, end); }
void WorkbenchWidget::_zoom_fit_h() { view_sync->_zoom_fit_h(); }
void WorkbenchWidget::_zoom_fit_v() { view_sync->_zoom_fit_v(); }
void WorkbenchWidget::_sync_ruler() { view_sync->_sync_ruler(); }
void WorkbenchWidget::_sync_scrollbars() { view_sync->_sync_scrollbars(); }
void WorkbenchWidget::_on_hscrollbar(int value) { view_sync->_on_hscrollbar(value); }
void WorkbenchWidget::_on_vscrollbar(int value) { view_sync->_on_vscrollbar(value); }

} // namespace qv
