#pragma once
// The time scale strip above the timeline canvas. It holds no song data: the
// view synchronisation feeds it the canvas's zoom, sample rate, scroll and the
// pre-roll. A click or a sideways drag locates the playhead; a vertical drag
// zooms around the point where it began. Its left edge and 200 px header line
// up with the canvas's, so an x on the ruler is the same x on the canvas.
#include <QWidget>

namespace qv {

class RulerWidget : public QWidget {
    Q_OBJECT
public:
    static constexpr int HEIGHT = 28;
    static constexpr int HEADER_WIDTH = 200;
    static constexpr double _ZOOM_DRAG_K = 0.01;
    static constexpr int _ZOOM_DRAG_THRESHOLD = 6;
    static constexpr int SCRUB_THRESHOLD = 2;
    static constexpr int LABEL_SPACING = 110;

    explicit RulerWidget(QWidget *parent = nullptr);

    void set_view_params(double samples_per_pixel, int sample_rate, qint64 scroll_samples);
    void set_negative_time_offset(qint64 preroll_ms);

    // The tick step in ms for a scale, and a tick's label for that step.
    static int tick_step_ms(double samples_per_pixel, int sample_rate);
    static QString tick_label(qint64 ms, int step_ms);

    double samples_per_pixel() const { return spp_; }
    int sample_rate() const { return sample_rate_; }
    qint64 scroll_samples() const { return scroll_; }
    qint64 preroll_ms() const { return preroll_ms_; }
    bool is_scrubbing() const { return scrubbing_; }
    bool is_zoom_dragging() const { return zoom_drag_; }

signals:
    void seek_requested(qint64 ms);  // never negative
    void zoom_at_requested(double samples_per_pixel, double anchor_x);

protected:
    void paintEvent(QPaintEvent *event) override;
    bool event(QEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    void seek_at(double x);

    double spp_ = 2000.0;
    int sample_rate_ = 44100;
    qint64 scroll_ = 0;
    qint64 preroll_ms_ = 0;
    bool press_pending_ = false;
    bool scrubbing_ = false;
    bool zoom_drag_ = false;
    double press_x_ = 0.0;
    double press_y_ = 0.0;
    double press_spp_ = 2000.0;
};

} // namespace qv
