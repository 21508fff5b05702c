#pragma once
// The live form of a song's StageRizod details in the inspector dock: the
// fields worth changing while listening. Each user edit is reported by
// `details_edited` with the fields it changed (notes after a pause in
// typing); the workbench copies those fields alone onto the song with
// `apply_to`, so a value the form shows but the user did not touch (one the
// form limits, or one of a song shown before) never reaches the song. The
// section owns no song data.
//
// Edits not reported yet (notes waiting for the pause, a Key, Keywords or
// MIDI trigger field still being typed in) are reported by `flush_pending`,
// which runs on hide, at the start of `set_details` and on destruction. The
// workbench calls it before a save and before another song replaces the open
// one, while the song the fields were typed for is still current.
#include "core/app/timer_scheduler.h"
#include "core/model/st4_song_details.h"

#include <QString>
#include <QStringList>
#include <QWidget>

#include <memory>

class QComboBox;
class QDoubleSpinBox;
class QFormLayout;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QSpinBox;

namespace qv {

// Keywords shown joined with ", ".
QString keywords_text(const QStringList &keywords);
// Split at commas, each piece trimmed, empty pieces dropped.
QStringList keywords_from_text(const QString &text);
// The speed ratio as a whole percent, a half going to the even percent.
int speed_percent(double speed);
// Empty, or one StageRizod MIDI command that passes its own check.
bool midi_trigger_valid(const QString &text);
// The editors' form layout: fields grow, long rows wrap below their label.
QFormLayout *details_form(QWidget *parent);

class SongDetailsSection : public QWidget {
    Q_OBJECT
public:
    static constexpr int NOTES_DEBOUNCE_MS = 600;

    enum Field : unsigned {
        KEY = 1u << 0,
        KEYWORDS = 1u << 1,
        PITCH = 1u << 2,
        TUNE = 1u << 3,
        SPEED = 1u << 4,
        VOLUME = 1u << 5,
        METRONOME = 1u << 6,
        CLICK_TYPE = 1u << 7,
        MIDI_TRIGGER = 1u << 8,
        NOTES = 1u << 9,
        BAKE_PERFORMANCE = 1u << 10,
        BAKE_EQ = 1u << 11,
        ALL_FIELDS = (1u << 12) - 1,
    };
    Q_DECLARE_FLAGS(Fields, Field)

    // A null scheduler means Qt timers.
    explicit SongDetailsSection(QWidget *parent = nullptr, std::shared_ptr<TimerScheduler> timers = nullptr);
    ~SongDetailsSection() override;

    // Shows the record without reporting; a pending edit is reported first.
    void set_details(const St4SongDetails &details);
    // Writes the named fields of the form onto the record.
    void apply_to(St4SongDetails &details, Fields fields) const;
    // Reports an edit the user made that has not been reported yet.
    void flush_pending();
    bool has_pending() const;

    QLineEdit *key_edit() const { return key_; }
    QLineEdit *keywords_edit() const { return keywords_; }
    QSpinBox *pitch_box() const { return pitch_; }
    QSpinBox *tune_box() const { return tune_; }
    QSpinBox *speed_box() const { return speed_; }
    QDoubleSpinBox *volume_box() const { return volume_; }
    QComboBox *metronome_combo() const { return metronome_; }
    QComboBox *click_type_combo() const { return click_type_; }
    QLineEdit *trigger_edit() const { return trigger_; }
    QPlainTextEdit *notes_edit() const { return notes_; }
    QComboBox *bake_performance_combo() const { return bake_performance_; }
    QComboBox *bake_eq_combo() const { return bake_eq_; }
    QPushButton *full_editor_button() const { return full_; }

signals:
    void details_edited(SongDetailsSection::Fields fields);
    void open_full_editor();

protected:
    void hideEvent(QHideEvent *event) override;

private:
    void report(Fields fields);
    void on_line_finished(QLineEdit *edit);
    bool check_trigger();
    void on_notes_changed();
    void stop_notes_timer();

    std::shared_ptr<TimerScheduler> timers_;
    TimerScheduler::TimerId notes_timer_ = 0;
    bool loading_ = false;
    bool key_pending_ = false;
    bool keywords_pending_ = false;
    bool trigger_pending_ = false;
    QString last_valid_trigger_;

    QLineEdit *key_ = nullptr;
    QLineEdit *keywords_ = nullptr;
    QSpinBox *pitch_ = nullptr;
    QSpinBox *tune_ = nullptr;
    QSpinBox *speed_ = nullptr;
    QDoubleSpinBox *volume_ = nullptr;
    QComboBox *metronome_ = nullptr;
    QComboBox *click_type_ = nullptr;
    QLineEdit *trigger_ = nullptr;
    QPlainTextEdit *notes_ = nullptr;
    QComboBox *bake_performance_ = nullptr;
    QComboBox *bake_eq_ = nullptr;
    QPushButton *full_ = nullptr;
};

Q_DECLARE_OPERATORS_FOR_FLAGS(SongDetailsSection::Fields)

} // namespace qv
