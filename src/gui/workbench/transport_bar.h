#pragma once
// The bar across the top of the workbench: return to start, play/pause, undo
// and redo, the running time, the song's speed, pitch and tempo, the title
// with its rename button and Load / Import. It owns no song data: user actions
// leave as signals, and the set_* operations push values in with the bar's
// own signals blocked, so nothing pushed in is echoed back as a user change.
#include <QDoubleSpinBox>
#include <QFrame>

#include <optional>

class QLabel;
class QPushButton;
class QSpinBox;

namespace qv {

// One decimal, but a value within 0.05 of a whole number shows without one.
class BpmSpinBox : public QDoubleSpinBox {
    Q_OBJECT
public:
    explicit BpmSpinBox(QWidget *parent = nullptr);
    QString textFromValue(double value) const override;
    double valueFromText(const QString &text) const override;
    QValidator::State validate(QString &text, int &pos) const override;
};

class TransportBar : public QFrame {
    Q_OBJECT
public:
    static constexpr int HEIGHT = 72;
    static constexpr int FULL_MIN_WIDTH = 1180;
    static constexpr int COMPACT_MIN_WIDTH = 1000;

    explicit TransportBar(QWidget *parent = nullptr);
    // The width comes from the window; the density then makes the row fit,
    // so the bar asks for no minimum width of its own.
    QSize minimumSizeHint() const override { return QSize(0, HEIGHT); }

    void set_playing(bool playing);
    void set_time(double ms);
    void set_warp_enabled(bool enabled);
    void set_speed_value(double rate);
    void set_pitch_value(int semitones);
    void set_bpm_value(std::optional<double> bpm);
    void set_track_info(const QString &artist, const QString &title);

    // "m:ss.hh", floored; negative times read as 0.
    static QString format_time(double ms);
    QString density() const { return density_; }
    bool is_showing_play() const { return showing_play_; }

    QPushButton *btn_return_to_start = nullptr;
    QPushButton *btn_play = nullptr;
    QPushButton *btn_undo = nullptr;
    QPushButton *btn_redo = nullptr;
    QLabel *time_display = nullptr;
    QSpinBox *speed_spin = nullptr;
    QSpinBox *pitch_spin = nullptr;
    BpmSpinBox *bpm_spin = nullptr;
    QPushButton *btn_half = nullptr;
    QPushButton *btn_double = nullptr;
    QPushButton *btn_detect_bpm = nullptr;
    QLabel *info_label = nullptr;
    QLabel *artist_label = nullptr;
    QPushButton *btn_rename = nullptr;
    QPushButton *btn_load_import = nullptr;
    QFrame *time_chip = nullptr;
    QFrame *speed_chip = nullptr;
    QFrame *pitch_chip = nullptr;
    QFrame *tempo_chip = nullptr;
    QWidget *title_block = nullptr;

signals:
    void play_clicked();
    void return_to_start_clicked();
    void load_import_clicked();
    void undo_clicked();
    void redo_clicked();
    void rename_requested();
    void speed_changed(double rate);
    void pitch_changed(int semitones);
    void bpm_changed(double bpm);
    void detect_bpm_requested();

protected:
    void resizeEvent(QResizeEvent *event) override;
    // Undo and redo keys in the SPEED and PITCH boxes go on to the window
    // when the box has no typing of its own to undo or redo.
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QFrame *make_chip(const QString &caption, QWidget *value);
    void apply_title_text();
    void update_artist_visibility();
    void apply_density(int width);
    void scale_bpm(double factor);
    int title_cap() const;

    QString density_ = QStringLiteral("full");
    QString full_title_;
    QString full_artist_;
    bool showing_play_ = true;
};

} // namespace qv
