#pragma once
// A scroll bar whose handle ends double as zoom grips: the middle scrolls as
// usual, an end stretches or shrinks the visible window about its centre, a
// double-click on an end asks to fit everything. The bar reports the window
// it asks for in its owner's content units; the owner zooms and then sets
// range, page step and value again.
#include <QRect>
#include <QScrollBar>

#include <limits>
#include <utility>

namespace qv {

class ZoomScrollBar : public QScrollBar {
    Q_OBJECT
public:
    static constexpr int _GRIP_MIN = 4;
    static constexpr int _GRIP_MAX = 10;

    explicit ZoomScrollBar(Qt::Orientation orientation, QWidget *parent = nullptr);

    // Bounds of the window a grip drag may ask for; the minimum is raised to
    // at least 1e-9 and the maximum to at least the minimum.
    void set_zoom_limits(double min_window, double max_window);

    // The handle in widget pixels (the groove when the style gives none).
    QRect _handle_rect() const;
    // A third of the handle length, kept within 4..10 px.
    double _grip_size() const;
    // -1 near grip, +1 far grip, 0 neither, for a point in widget pixels.
    int _edge_at(const QPointF &pos) const;

    int drag_edge() const { return _drag_edge; }
    int hover_edge() const { return _hover_edge; }
    double min_window() const { return _min_window; }
    double max_window() const { return _max_window; }

signals:
    void zoom_range_requested(double start, double end);
    void zoom_fit_requested();

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    double axis(const QPointF &p) const;
    int handle_length(const QRect &r) const;
    void _set_hover(int edge);

    double _min_window = 1.0;
    double _max_window = std::numeric_limits<double>::infinity();
    int _drag_edge = 0;
    int _hover_edge = 0;
    double _drag_origin = 0.0;
    std::pair<double, double> _win0{0.0, 0.0};
    double _units_per_px = 1.0;
};

} // namespace qv
