#pragma once
// Tempo, count-in and beats per bar of a click stem the workbench generates
// for a song without a real click. The tempo is a whole number: it becomes
// the song's BPM, and the click is generated at exactly that tempo.
#include <QDialog>

class QDoubleSpinBox;
class QLabel;
class QSpinBox;
class QDialogButtonBox;

namespace qv {

class AddClickTrackDialog : public QDialog {
    Q_OBJECT
public:
    explicit AddClickTrackDialog(QWidget *parent = nullptr, double default_bpm = 120.0, bool replacing = false);

    double bpm() const;
    int count_in_bars() const;
    int beats_per_bar() const;

    QDoubleSpinBox *tempo_box() const { return tempo_; }
    QSpinBox *count_in_box() const { return count_in_; }
    QSpinBox *beats_box() const { return beats_; }
    QLabel *info_label() const { return info_; }
    QDialogButtonBox *buttons() const { return buttons_; }

private:
    void update_info();

    QDoubleSpinBox *tempo_ = nullptr;
    QSpinBox *count_in_ = nullptr;
    QSpinBox *beats_ = nullptr;
    QLabel *info_ = nullptr;
    QDialogButtonBox *buttons_ = nullptr;
};

} // namespace qv
