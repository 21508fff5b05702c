#pragma once
// The popup channel strip of one stem: volume, pan, the four EQ band gains,
// pitch follow, mute, solo and a reset. Every control reports its change at
// once so playback follows a drag; `closed` marks the end of the session, when
// the workbench saves and records its one undo step.
#include <QFrame>
#include <QList>
#include <QSlider>

#include <array>
#include <optional>
#include <vector>

class QCheckBox;
class QDoubleSpinBox;
class QLabel;
class QPushButton;
class QSpinBox;

namespace qv {

// A slider with two workstation habits: Alt-click resets it to its default
// and Ctrl-drag moves it at a fifth of the normal rate. Both end with
// `sliderReleased`, as a plain drag does.
class DawSlider : public QSlider {
    Q_OBJECT
public:
    static constexpr double _FINE_FACTOR = 0.2;

    DawSlider(Qt::Orientation orientation, int default_value = 0, QWidget *parent = nullptr);

    int default_value() const { return default_; }
    // An Alt reset or a fine drag is changing the value: it reports through
    // `sliderReleased` when it ends, like a handle drag.
    bool in_gesture() const { return resetting_ || fine_; }

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    double axis_pos(const QPointF &p) const;

    int default_ = 0;
    bool fine_ = false;
    bool resetting_ = false;
    int fine_value_ = 0;
    double fine_origin_ = 0.0;
};

class ChannelStripPopover : public QFrame {
    Q_OBJECT
public:
    static constexpr double VOLUME_MIN_DB = -60.0;
    static constexpr double VOLUME_MAX_DB = 12.0;
    static constexpr int WIDTH = 260;

    ChannelStripPopover(const QString &track_name, double volume_db, double pan, bool muted, bool solo,
                        QWidget *parent = nullptr, std::optional<std::vector<double>> eq_gains = std::nullopt,
                        std::optional<bool> pitch_follow = std::nullopt);
    ~ChannelStripPopover() override;

    // The held band gains in dB, LO, LM, HM, HI.
    QList<double> eq_gains() const;

    DawSlider *volume_slider() const { return volume_slider_; }
    QDoubleSpinBox *volume_box() const { return volume_box_; }
    DawSlider *pan_slider() const { return pan_slider_; }
    QSpinBox *pan_box() const { return pan_box_; }
    QLabel *pan_label() const { return pan_label_; }
    DawSlider *eq_slider(int band) const { return eq_sliders_.at(band); }
    QLabel *eq_text(int band) const { return eq_texts_.at(band); }
    QCheckBox *pitch_box() const { return pitch_box_; }
    QPushButton *mute_button() const { return mute_; }
    QPushButton *solo_button() const { return solo_; }
    QPushButton *reset_button() const { return reset_; }
    QPushButton *close_button() const { return close_; }

    // "0" below half a dB, else the whole dB with its sign ("+3", "-6").
    static QString gain_text(double gain_db);
    // "C" at 0, else "R" or "L" and the absolute percent.
    static QString pan_side(int percent);

signals:
    void volumeChanged(double db);
    void panChanged(double pan);
    void eqChanged(const QList<double> &gains);
    void muteToggled(bool muted);
    void soloToggled(bool solo);
    void pitchFollowToggled(bool follow);
    void resetRequested();
    void closed();

protected:
    void hideEvent(QHideEvent *event) override;

private:
    void on_volume_slider(int ticks);
    void on_volume_box(double db);
    void on_pan_slider(int percent);
    void on_pan_box(int percent);
    void on_eq_value(int band, int value);
    void reset();
    void finish();

    bool guard_ = false;
    bool closed_sent_ = false;
    std::array<double, 4> gains_{};

    DawSlider *volume_slider_ = nullptr;
    QDoubleSpinBox *volume_box_ = nullptr;
    DawSlider *pan_slider_ = nullptr;
    QSpinBox *pan_box_ = nullptr;
    QLabel *pan_label_ = nullptr;
    std::array<DawSlider *, 4> eq_sliders_{};
    std::array<QLabel *, 4> eq_texts_{};
    QCheckBox *pitch_box_ = nullptr;
    QPushButton *mute_ = nullptr;
    QPushButton *solo_ = nullptr;
    QPushButton *reset_ = nullptr;
    QPushButton *close_ = nullptr;
};

} // namespace qv
