#pragma once
// The sync map of the Lyrics Studio: a horizontal display-time axis with the
// lead vocal's loudness painted as ribbons and every lyric line as a chip at
// its start. It owns no lyric data and edits nothing: it paints the window's
// current line list and reports gestures by signals.
//
// The line list is fetched through a source function at every use, never
// kept: the window's song may replace its lyrics at any time (undo, applied
// text, an AI sync), and a kept reference would dangle. A new source (a
// rebind or a new list) cancels a chip drag in progress, so a drag never
// lands on a line of another list.
#include "core/lyrics/lyric_text.h"
#include "gui/lyrics_studio/vocal_profile_worker.h"

#include <QColor>
#include <QPixmap>
#include <QPointF>
#include <QWidget>

#include <functional>
#include <optional>
#include <vector>

namespace qv {

class SyncMapView : public QWidget {
    Q_OBJECT
public:
    static constexpr int RULER_H = 22;
    static constexpr int RIBBON_MIN_H = 56;
    static constexpr int CHIP_H = 30;
    static constexpr int LANE_GAP = 8;
    static constexpr int LANES = 3;
    static constexpr int CHIP_GAP_PX = 6;
    static constexpr int CHIP_MIN_PX = 44;
    static constexpr double MIN_PX_PER_MS = 0.002;
    static constexpr double MAX_PX_PER_MS = 5.0;
    static constexpr double ZOOM_DRAG_K = 0.01;
    static constexpr int ZOOM_DRAG_THRESHOLD = 6;
    static constexpr double SNAP_WINDOW_MS = 150.0;

    // The current lines, or null for none. Called at every paint and hit test.
    using LinesSource = std::function<const std::vector<LyricLine> *()>;
    using TimeFn = std::function<double(double)>;

    struct Ribbon {
        QString label;
        VocalProfilePtr profile;
        QColor colour;
    };
    struct ChipRect {
        int index = -1;
        int lane = 0;
        double x0 = 0.0, x1 = 0.0;
    };

    explicit SyncMapView(QWidget *parent = nullptr);

    QSize minimumSizeHint() const override;

    void set_data(LinesSource lines, TimeFn raw_to_disp, TimeFn disp_to_raw, double duration_disp);
    // Analysing state: no ribbons while the window waits for profiles.
    void set_profile(std::nullptr_t);
    // An empty list shows "no vocal audio".
    void set_profiles(std::vector<Ribbon> ribbons);
    const std::vector<Ribbon> &ribbons() const { return ribbons_; }
    bool analysing() const { return analysing_; }

    void set_playhead(double disp_ms);
    double playhead() const { return playhead_; }
    void set_active_line(int index);
    int active_line() const { return active_; }
    void set_tap_target(std::optional<int> index);
    std::optional<int> tap_target() const { return tap_target_; }
    int selected_index() const { return selected_; }
    bool dragging() const { return drag_index_ >= 0; }

    void fit();
    bool fit_pending() const { return fit_pending_; }
    static double _clamp_zoom(double value);
    double px_per_ms() const { return zoom_; }
    double view_start() const { return view_start_; }
    double visible_ms() const;
    double max_view_start() const;
    double duration() const { return duration_; }
    double x_of(double disp_ms) const { return (disp_ms - view_start_) * zoom_; }
    double disp_at(double x) const { return view_start_ + x / zoom_; }
    void set_view_start(double disp_ms);
    void set_px_per_ms(double value, std::optional<double> anchor_x = std::nullopt);
    void zoom_by(double factor, std::optional<double> anchor_x = std::nullopt);
    void ensure_visible(double disp_ms, double margin_frac = 0.15);

    // Geometry and layout, as painted and hit-tested.
    int _lanes_top() const;
    int _ribbon_h() const;
    int _lane_y(int lane) const;
    std::vector<ChipRect> _chip_rects() const;
    int _chip_at(QPointF pos) const;
    static QColor _conf_color(std::optional<double> confidence);
    bool _starts_in_silence(const LyricLine &line) const;
    std::vector<double> _all_onsets() const;
    // The hover tooltip of a line.
    QString _line_tooltip(int index) const;
    // Ruler label step for the current zoom, in ms.
    double _ruler_step() const;
    // The ribbon band as last rendered (null before the first paint).
    const QPixmap &ribbon_cache() const { return ribbon_cache_; }

signals:
    void line_moved(int index, double raw_ms);
    void line_selected(int index);
    void line_double_clicked(int index);
    void seek_requested(double disp_ms);
    void view_changed();

protected:
    void paintEvent(QPaintEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    const std::vector<LyricLine> *lines() const;
    int line_count() const;
    double chip_disp(int index, const std::vector<LyricLine> &lines) const;
    void clamp_view();
    void invalidate_cache() { ribbon_cache_ = QPixmap(); }
    void cancel_drag();
    void ruler_drag(double x, double y);

    void _paint_ruler(class QPainter &p);
    void _paint_ribbon(QPainter &p);
    void _paint_onsets(QPainter &p);
    void _paint_chips(QPainter &p);
    void _paint_playhead(QPainter &p);
    void render_ribbon_cache();

    LinesSource lines_;
    TimeFn raw_to_disp_ = [](double t) { return t; };
    TimeFn disp_to_raw_ = [](double t) { return t; };
    double duration_ = 1.0;

    std::vector<Ribbon> ribbons_;
    bool analysing_ = false;

    double view_start_ = 0.0;
    double zoom_ = 0.05;
    bool fit_pending_ = true;

    double playhead_ = 0.0;
    int active_ = -1;
    int selected_ = -1;
    std::optional<int> tap_target_;

    int drag_index_ = -1;
    double grab_offset_ = 0.0;
    std::optional<double> drag_disp_;

    bool panning_ = false;
    double pan_press_x_ = 0.0;
    double pan_view_start_ = 0.0;

    bool ruler_pending_ = false;
    bool ruler_zoom_ = false;
    bool ruler_scrub_ = false;
    double ruler_x_ = 0.0, ruler_y_ = 0.0, ruler_zoom_at_press_ = 0.0;

    QPixmap ribbon_cache_;
};

} // namespace qv
