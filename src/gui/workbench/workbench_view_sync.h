#pragma once
// Keeps the ruler, the zoom bar and the two zoom scroll bars in step with the
// canvas, which owns the view, and turns what they ask for into canvas calls.
// GUI thread only.
#include <QObject>

#include <cstdint>

namespace qv {

class WorkbenchWidget;

class WorkbenchViewSync : public QObject {
    Q_OBJECT
public:
    explicit WorkbenchViewSync(WorkbenchWidget &wb);

    int _timeline_width() const;
    void _request_zoom(double spp);
    void _apply_zoom();
    void _on_canvas_zoom(double spp);
    void _on_vertical_zoom(int height);
    void _on_h_zoom_range(double start, double end);
    void _on_v_zoom_range(double start, double end);
    void _zoom_fit_h();
    void _zoom_fit_v();
    void _sync_ruler();
    void _sync_scrollbars();
    void _on_hscrollbar(int value);
    void _on_vscrollbar(int value);

private:
    WorkbenchWidget &wb_;
    double _pending_spp = 2000.0;
    bool _scrollbar_guard = false;
    uint64_t _zoom_timer = 0;
};

} // namespace qv
