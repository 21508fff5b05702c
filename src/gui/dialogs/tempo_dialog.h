#pragma once
// Confirms a tempo estimated from the song's audio: halve or double a
// half- or double-time reading, and take the tempo as a whole number or with
// its fraction. The whole-number choice is remembered on OK.
#include <QDialog>

class QCheckBox;
class QDoubleSpinBox;
class QLabel;
class QPushButton;

namespace qv {

inline constexpr const char *BPM_DETECT_ROUND_KEY = "bpm_detect_round";

class DetectTempoDialog : public QDialog {
    Q_OBJECT
public:
    static constexpr double MIN_TEMPO = 20.0;
    static constexpr double MAX_TEMPO = 320.0;

    explicit DetectTempoDialog(double detected_bpm, QWidget *parent = nullptr);

    // The field, to the nearest whole number while the box is ticked.
    double bpm() const;
    // What the song stores of bpm(): its BPM is a whole number.
    int song_bpm() const;

    QLabel *headline() const { return headline_; }
    QDoubleSpinBox *tempo_box() const { return tempo_; }
    QPushButton *halve_button() const { return halve_; }
    QPushButton *double_button() const { return double_; }
    QCheckBox *round_box() const { return round_; }
    QLabel *stored_note() const { return stored_note_; }

public slots:
    void accept() override;

private:
    void round_field();
    void scale(double factor);
    void update_note();

    QLabel *headline_ = nullptr;
    QDoubleSpinBox *tempo_ = nullptr;
    QPushButton *halve_ = nullptr;
    QPushButton *double_ = nullptr;
    QCheckBox *round_ = nullptr;
    QLabel *stored_note_ = nullptr;
};

} // namespace qv
