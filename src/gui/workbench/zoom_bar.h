#pragma once
// The optional strip under the timeline: a logarithmic time-zoom slider and a
// linear track-height slider, each between "−" and "+" with a readout. It
// reports the user's zooms by signal; the view synchronisation tells it every
// zoom made elsewhere through set_spp / set_track_height, which never emit.
#include <QFrame>

class QLabel;
class QPushButton;
class QSlider;

namespace qv {

class ZoomBar : public QFrame {
    Q_OBJECT
public:
    static constexpr double MIN_SPP = 1.0;
    static constexpr double MAX_SPP = 20000.0;
    static constexpr int MIN_TRACK_H = 20;
    static constexpr int MAX_TRACK_H = 400;
    static constexpr int TIME_RESET_POS = 50;
    static constexpr int TRACK_RESET_POS = 30;
    static constexpr int TIME_STEP = 4;
    static constexpr int TRACK_STEP = 10;

    // One row's width, and the height the rows take at the bar's width (not
    // at the narrowest width, which would stack every control).
    QSize sizeHint() const override;

    explicit ZoomBar(QWidget *parent = nullptr);

    static double spp_at(int position);
    static int position_for_spp(double spp);
    static int height_at(int position);
    static int position_for_height(int height);

    void set_spp(double spp);
    void set_track_height(int height);

    // The reset command: the reset position's zoom, also when the slider
    // already sits there (one position spans several zooms).
    void reset_time_zoom();
    void _zoom_in();
    void _zoom_out();
    void _v_zoom_in();
    void _v_zoom_out();

    QSlider *slider = nullptr;
    QSlider *v_slider = nullptr;
    QLabel *zoom_label = nullptr;
    QLabel *v_zoom_label = nullptr;
    QPushButton *btn_zoom_out = nullptr;
    QPushButton *btn_zoom_in = nullptr;
    QPushButton *btn_tracks_smaller = nullptr;
    QPushButton *btn_tracks_larger = nullptr;

signals:
    void zoom_changed(double samples_per_pixel);
    void vertical_zoom_changed(int track_height);

protected:
    bool eventFilter(QObject *obj, QEvent *event) override;

private:
    void on_time_moved(int position);
    void on_track_moved(int position);
};

} // namespace qv
