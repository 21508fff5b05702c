#pragma once
// The two compact bars above the timeline while the Cut or the Trim / Fade
// tool is on. They hold no song data: values come in through set_values with
// the spin boxes' signals blocked (so they are never echoed back as a user
// change), and the user's edits leave as signals.
#include "core/model/st4_song_details.h"

#include <QFrame>

#include <optional>

class QDoubleSpinBox;
class QLabel;
class QPushButton;
class QSpinBox;

namespace qv {

class CutControlsBar : public QFrame {
    Q_OBJECT
public:
    explicit CutControlsBar(QWidget *parent = nullptr);

    void set_values(int crossfade_ms, double fade_in_s, double fade_out_s);
    void set_status(int n_cuts, double removed_ms, bool snap_available = true);

    QSpinBox *spin_crossfade = nullptr;
    QDoubleSpinBox *spin_fade_out = nullptr;
    QDoubleSpinBox *spin_fade_in = nullptr;
    QPushButton *btn_reset = nullptr;
    QLabel *lbl_status = nullptr;

signals:
    void crossfade_changed(int ms);
    void fade_in_changed(double seconds);
    void fade_out_changed(double seconds);
    void reset_clicked();
};

class TrimControlsBar : public QFrame {
    Q_OBJECT
public:
    static constexpr double MAX_FADE_S = qv::MAX_FADE_S;

    // One row's width, and the height the rows take at the bar's width (not
    // at the narrowest width, which would stack every control).
    QSize sizeHint() const override;

    explicit TrimControlsBar(QWidget *parent = nullptr);

    // A missing value shows 0; `duration_s` 0 means unknown.
    void set_values(std::optional<double> start_s, std::optional<double> end_s, std::optional<double> fade_in_s,
                    std::optional<double> fade_out_s, double duration_s = 0.0);

    QDoubleSpinBox *spin_start = nullptr;
    QDoubleSpinBox *spin_end = nullptr;
    QDoubleSpinBox *spin_fade_in = nullptr;
    QDoubleSpinBox *spin_fade_out = nullptr;
    QPushButton *btn_reset = nullptr;
    QLabel *lbl_status = nullptr;

signals:
    void trim_changed(double start_s, double end_s);
    void fade_changed(double fade_in_s, double fade_out_s);
    void edited();
    void reset_clicked();
};

// The flat look both bars' reset buttons share.
QString flat_reset_button_style();

} // namespace qv
