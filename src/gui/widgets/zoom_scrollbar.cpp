/*
 * Adds zoom grips to the two ends of a scroll bar's handle. A left press on a grip records the
 * visible window and a units-per-pixel scale, each move turns the distance from the press into a
 * requested window, and the release ends the drag. _drag_edge steers this: while it is 0, moves
 * and releases go to the base class. A grip drag only emits requests and leaves the bar's own
 * value alone.
 */
#include "gui/widgets/zoom_scrollbar.h"

#include "gui/theme/theme.h"

#include <QMouseEvent>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionSlider>

#include <algorithm>

namespace qv {

ZoomScrollBar::ZoomScrollBar(Qt::Orientation orientation, QWidget *parent) : QScrollBar(orientation, parent) {
    // Without tracking, moves arrive only with a button held, and the grips could not light up on
    // hover.
    setMouseTracking(true);
    setToolTip(QStringLiteral("Drag to scroll - drag the handle's ends to zoom, double-click an end to fit"));
}

void ZoomScrollBar::set_zoom_limits(double min_window, double max_window) {
    _min_window = std::max(min_window, 1e-9);
    // Compared with the minimum already raised above, so the clamp in mouseMoveEvent gets bounds
    // in the right order.
    _max_window = std::max(max_window, _min_window);
}

double ZoomScrollBar::axis(const QPointF &p) const { return orientation() == Qt::Horizontal ? p.x() : p.y(); }

int ZoomScrollBar::handle_length(const QRect &r) const {
    return orientation() == Qt::Horizontal ? r.width() : r.height();
}

QRect ZoomScrollBar::_handle_rect() const {
    QStyleOptionSlider opt;
    initStyleOption(&opt);
    QRect r = style()->subControlRect(QStyle::CC_ScrollBar, &opt, QStyle::SC_ScrollBarSlider, this);
    if (r.width() <= 0 || r.height() <= 0)
        r = style()->subControlRect(QStyle::CC_ScrollBar, &opt, QStyle::SC_ScrollBarGroove, this);
    return r;
}

double ZoomScrollBar::_grip_size() const {
    return std::clamp(handle_length(_handle_rect()) / 3.0, double(_GRIP_MIN), double(_GRIP_MAX));
}

int ZoomScrollBar::_edge_at(const QPointF &pos) const {
    const QRect r = _handle_rect();
    if (r.width() <= 0 || r.height() <= 0) return 0;
    const bool horizontal = orientation() == Qt::Horizontal;
    const double near = horizontal ? r.left() : r.top();
    const double far = horizontal ? r.right() : r.bottom();
    const double p = axis(pos);
    if (p < near - 1 || p > far + 1) return 0;
    const double grip = _grip_size();
    // The near grip is tested first and wins where the two overlap: on a 6 px handle both grips
    // are 4 px, and a point 3 px in counts as near.
    if (p <= near + grip) return -1;
    if (p >= far - grip) return 1;
    return 0;
}

void ZoomScrollBar::mousePressEvent(QMouseEvent *event) {
    const int edge = event->button() == Qt::LeftButton ? _edge_at(event->position()) : 0;
    if (edge == 0) {
        QScrollBar::mousePressEvent(event);
        return;
    }
    _drag_edge = edge;
    _win0 = {double(value()), double(value()) + pageStep()};
    // The scale is fixed for the whole drag, because the owner's answer to a request can resize
    // the handle. A page step of 2000 on a 100 px handle gives 20 units per pixel.
    _units_per_px = (_win0.second - _win0.first) / std::max(1, handle_length(_handle_rect()));
    _drag_origin = axis(event->position());
    update();
    event->accept();
}

void ZoomScrollBar::mouseMoveEvent(QMouseEvent *event) {
    if (_drag_edge != 0) {
        const double delta = (axis(event->position()) - _drag_origin) * _units_per_px;
        const double width0 = _win0.second - _win0.first;
        // Pulling either end outwards widens the window. The centre stays put, so each side takes
        // half the change: from 1000..3000 at 20 units per pixel, the far grip pulled out 10 px
        // gives a span of 2200 and asks for 900..3100.
        double span = _drag_edge > 0 ? width0 + delta : width0 - delta;
        span = std::clamp(span, _min_window, _max_window);
        const double centre = (_win0.first + _win0.second) / 2.0;
        emit zoom_range_requested(centre - span / 2.0, centre + span / 2.0);
        event->accept();
        return;
    }
    QScrollBar::mouseMoveEvent(event);
    if (!isSliderDown()) _set_hover(_edge_at(event->position()));
}

void ZoomScrollBar::mouseReleaseEvent(QMouseEvent *event) {
    if (_drag_edge == 0) {
        QScrollBar::mouseReleaseEvent(event);
        return;
    }
    _drag_edge = 0;
    _set_hover(_edge_at(event->position()));
    update();
    event->accept();
}

void ZoomScrollBar::mouseDoubleClickEvent(QMouseEvent *event) {
    // Qt sends a double-click in place of the second press, so no grip drag starts here and
    // _drag_edge stays 0 for the release that follows.
    if (event->button() == Qt::LeftButton && _edge_at(event->position()) != 0) {
        emit zoom_fit_requested();
        event->accept();
        return;
    }
    QScrollBar::mouseDoubleClickEvent(event);
}

void ZoomScrollBar::leaveEvent(QEvent *event) {
    // A drag may leave the widget; its hover state then stays until the release works it out
    // again.
    if (_drag_edge == 0) _set_hover(0);
    QScrollBar::leaveEvent(event);
}

void ZoomScrollBar::_set_hover(int edge) {
    if (edge == _hover_edge) return;
    _hover_edge = edge;
    if (edge != 0) setCursor(orientation() == Qt::Horizontal ? Qt::SizeHorCursor : Qt::SizeVerCursor);
    else unsetCursor();
    update();
}

void ZoomScrollBar::paintEvent(QPaintEvent *event) {
    QScrollBar::paintEvent(event);
    const QRect r = _handle_rect();
    if (r.width() <= 0 || r.height() <= 0) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, false);
    const bool horizontal = orientation() == Qt::Horizontal;
    // A dragged end stays lit wherever the pointer goes; hover counts only when no drag is on.
    const int lit = _drag_edge != 0 ? _drag_edge : _hover_edge;
    for (const int edge : {-1, 1}) {
        QColor colour(Colors::ACCENT_PRIMARY);
        if (edge != lit) colour.setAlpha(150);
        painter.setPen(QPen(colour, 1));
        for (const int inset : {2, 4}) {
            if (horizontal) {
                const int x = edge < 0 ? r.left() + inset : r.right() - inset;
                painter.drawLine(x, r.top() + 3, x, r.bottom() - 3);
            } else {
                const int y = edge < 0 ? r.top() + inset : r.bottom() - inset;
                painter.drawLine(r.left() + 3, y, r.right() - 3, y);
            }
        }
    }
}

} // namespace qv
