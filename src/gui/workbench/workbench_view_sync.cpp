// Keeps the ruler, the zoom bar and the two zoom scroll bars in step with the
// canvas, which owns the view, and turns what they ask for into canvas calls.
#include "gui/timeline/timeline_canvas.h"
#include "gui/widgets/zoom_scrollbar.h"
#include "gui/workbench/ruler_widget.h"
#include "gui/workbench/workbench_widget.h"
#include "gui/workbench/zoom_bar.h"
#include "core/app/timer_scheduler.h"

#include <QSignalBlocker>

#include <algorithm>
#include <cmath>

namespace qv {

namespace {

constexpr int MAX_FIT_PASSES = 6;

} // namespace

int WorkbenchWidget::_timeline_width() const {
    return std::max(1, canvas->width() - TimelineCanvas::HEADER_WIDTH);
}

void WorkbenchWidget::_request_zoom(double spp) {
    _pending_spp = spp;
    if (_zoom_timer) timers_->cancel(_zoom_timer);
    _zoom_timer = timers_->single_shot(ZOOM_DEBOUNCE_MS, [this] {
        _zoom_timer = 0;
        _apply_zoom();
    });
}

void WorkbenchWidget::_apply_zoom() {
    if (!canvas) return;
    canvas->set_zoom_anchored(_pending_spp);
    _sync_ruler();
}

void WorkbenchWidget::_on_canvas_zoom(double spp) {
    if (zoom_bar) zoom_bar->set_spp(spp);
    _sync_ruler();
}

void WorkbenchWidget::_on_vertical_zoom(int height) {
    canvas->set_track_height(height);
    _sync_scrollbars();
}

void WorkbenchWidget::_on_h_zoom_range(double start, double end) {
    const int w = _timeline_width();
    const double centre = (start + end) / 2.0;
    canvas->set_samples_per_pixel(std::max(1.0, end - start) / w);
    const double spp = canvas->state()._samples_per_pixel;
    canvas->set_scroll_samples(std::llround(centre - w * spp / 2.0));
    _sync_ruler();
}

void WorkbenchWidget::_on_v_zoom_range(double start, double end) {
    const int page = int(canvas->get_scroll_y_metrics().page);
    const double span = std::max(1.0, end - start);
    const double old = std::max(1, canvas->content_height());
    const double centre_frac = (start + end) / 2.0 / old;
    const double goal = old * page / span;
    for (int pass = 0; pass < MAX_FIT_PASSES; ++pass) {
        const double t = std::max(1, canvas->content_height());
        if (std::abs(t - goal) <= 2.0) break;
        const int current = canvas->state()._track_height;
        int next = int(std::lround(current * goal / t));
        if (next == current) next += goal > t ? 1 : -1;
        canvas->set_track_height(next);
        if (canvas->state()._track_height == current) break;  // a limit was reached
    }
    canvas->set_scroll_y(int(std::lround(centre_frac * canvas->content_height() - page / 2.0)));
    if (zoom_bar) zoom_bar->set_track_height(canvas->state()._track_height);
    _sync_scrollbars();
}

void WorkbenchWidget::_zoom_fit_h() {
    canvas->set_samples_per_pixel(std::max(1.0, double(canvas->_total_display_samples()) / _timeline_width()));
    canvas->set_scroll_samples(0);
    _sync_ruler();
}

void WorkbenchWidget::_zoom_fit_v() {
    const int page = int(canvas->get_scroll_y_metrics().page);
    for (int pass = 0; pass < MAX_FIT_PASSES; ++pass) {
        const int content = canvas->content_height();
        if (content <= page) break;
        const int current = canvas->state()._track_height;
        canvas->set_track_height(std::min(current - 1, int(double(current) * page / content)));
        if (canvas->state()._track_height == current) break;
    }
    canvas->set_scroll_y(0);
    if (zoom_bar) zoom_bar->set_track_height(canvas->state()._track_height);
    _sync_scrollbars();
}

void WorkbenchWidget::_sync_ruler() {
    if (ruler && canvas) {
        const CanvasState &s = canvas->state();
        ruler->set_view_params(s._samples_per_pixel, s._sample_rate, s._scroll_x);
        ruler->set_negative_time_offset(qint64(calculated_negative_padding));
    }
    _sync_scrollbars();
}

void WorkbenchWidget::_sync_scrollbars() {
    if (!h_scrollbar || !v_scrollbar || !canvas || _scrollbar_guard) return;
    struct Guard {
        bool &flag;
        explicit Guard(bool &f) : flag(f) { flag = true; }
        ~Guard() { flag = false; }
    } guard(_scrollbar_guard);

    const ScrollMetrics h = canvas->get_scroll_metrics();
    {
        const QSignalBlocker block(h_scrollbar);
        h_scrollbar->setRange(0, int(std::min<int64_t>(h.max_scroll, INT_MAX)));
        h_scrollbar->setPageStep(int(std::min<int64_t>(h.page, INT_MAX)));
        h_scrollbar->setSingleStep(int(std::max<int64_t>(1, h.page / 10)));
        h_scrollbar->setValue(int(std::min<int64_t>(h.scroll, INT_MAX)));
    }
    const double w = _timeline_width();
    h_scrollbar->set_zoom_limits(w * ZoomBar::MIN_SPP, w * ZoomBar::MAX_SPP);

    const ScrollMetrics v = canvas->get_scroll_y_metrics();
    {
        const QSignalBlocker block(v_scrollbar);
        v_scrollbar->setRange(0, int(v.max_scroll));
        v_scrollbar->setPageStep(int(v.page));
        v_scrollbar->setSingleStep(24);
        v_scrollbar->setValue(int(v.scroll));
    }
    const double track_h = std::max(1, canvas->state()._track_height);
    v_scrollbar->set_zoom_limits(v.page * track_h / ZoomBar::MAX_TRACK_H, v.page * track_h / ZoomBar::MIN_TRACK_H);
}

void WorkbenchWidget::_on_hscrollbar(int value) {
    if (_scrollbar_guard) return;
    canvas->set_scroll_samples(value);
}

void WorkbenchWidget::_on_vscrollbar(int value) {
    if (_scrollbar_guard) return;
    canvas->set_scroll_y(value);
}

} // namespace qv
