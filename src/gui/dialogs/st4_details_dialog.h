/*
 * Declares a dialog that takes a details record in through its constructor and hands a new one
 * back through result_details. In between, the values live in the child widgets, which the
 * accessors expose directly. The private load and validate keep the widgets, the error text and
 * the OK button consistent.
 */
#pragma once
// The modal "Stage Rizod Song Details" editor: every field of a song's
// StageRizod details with trim times, chords and lyrics display, timecode
// offset and per-track overrides. It edits a copy; OK stays disabled while a
// time or the MIDI trigger does not read.
#include "core/model/st4_song_details.h"

#include <QDialog>
#include <QStringList>

#include <vector>

// Forward declarations are enough because the class holds these widgets by pointer; code that uses
// an accessor's result must include the widget's own header.
class QCheckBox;
class QComboBox;
class QDialogButtonBox;
class QDoubleSpinBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QSpinBox;
class QTableWidget;

namespace qv {

class St4DetailsDialog : public QDialog {
    Q_OBJECT
public:
    // track_files sets the rows of the override table and their order; bpm appears only in the
    // metronome hint.
    St4DetailsDialog(const St4SongDetails &details, const QStringList &track_files, QWidget *parent = nullptr,
                     double duration_s = 0.0, double bpm = 120.0);

    // A new record from the controls; read after acceptance.
    St4SongDetails result_details() const;
    // The problems that keep OK disabled, in the order they are shown.
    QStringList validation_errors() const;
    // In seconds; 0 when the caller passed nothing usable, and never negative.
    double duration_s() const { return duration_s_; }

    // The dialog keeps ownership of the widgets returned here and below, so the pointers must not
    // be deleted or used after it is gone. Setting text through them does not rerun the
    // validation, which listens to typing.
    QSpinBox *year_box() const { return year_; }
    QSpinBox *color_box() const { return color_; }
    QLineEdit *key_edit() const { return key_; }
    QLineEdit *keywords_edit() const { return keywords_; }
    QPlainTextEdit *notes_edit() const { return notes_; }
    QDoubleSpinBox *volume_box() const { return volume_; }
    QSpinBox *pitch_box() const { return pitch_; }
    QSpinBox *tune_box() const { return tune_; }
    QSpinBox *speed_box() const { return speed_; }
    QLineEdit *start_edit() const { return start_; }
    QLineEdit *end_edit() const { return end_; }
    QDoubleSpinBox *fade_in_box() const { return fade_in_; }
    QDoubleSpinBox *fade_out_box() const { return fade_out_; }
    QComboBox *metronome_combo() const { return metronome_; }
    QComboBox *click_type_combo() const { return click_type_; }
    QLabel *metronome_hint() const { return metronome_hint_; }
    QSpinBox *chord_transpose_box() const { return chord_transpose_; }
    QCheckBox *pitch_to_chords_box() const { return pitch_to_chords_; }
    QSpinBox *font_size_box() const { return font_size_; }
    QDoubleSpinBox *scroll_speed_box() const { return scroll_speed_; }
    QLineEdit *trigger_edit() const { return trigger_; }
    QDoubleSpinBox *timecode_box() const { return timecode_; }
    QTableWidget *overrides_table() const { return table_; }
    // The row is an index into the track_files given to the constructor; outside that range these
    // three return null.
    QLineEdit *override_name(int row) const;
    QSpinBox *override_color(int row) const;
    QComboBox *override_transpose(int row) const;
    QLabel *error_label() const { return error_; }
    QPushButton *ok_button() const;
    QPushButton *reset_button() const;

public slots:
    // Closes the dialog only when validation_errors is empty.
    void accept() override;

private:
    void build_overrides(const QStringList &track_files);
    // Replaces what every control shows, then validates.
    void load(const St4SongDetails &details);
    void validate();

    // Kept as it was at opening; it supplies the fields that have no control.
    St4SongDetails copy_;
    // Index i names the track of table row i, so the list must not change after the table is
    // built.
    QStringList files_;
    double duration_s_ = 0.0;

    // The widget pointers are null until the constructor body assigns them, and stay fixed from
    // then on.
    QSpinBox *year_ = nullptr;
    QSpinBox *color_ = nullptr;
    QLineEdit *key_ = nullptr;
    QLineEdit *keywords_ = nullptr;
    QPlainTextEdit *notes_ = nullptr;
    QDoubleSpinBox *volume_ = nullptr;
    QSpinBox *pitch_ = nullptr;
    QSpinBox *tune_ = nullptr;
    QSpinBox *speed_ = nullptr;
    QLineEdit *start_ = nullptr;
    QLineEdit *end_ = nullptr;
    QDoubleSpinBox *fade_in_ = nullptr;
    QDoubleSpinBox *fade_out_ = nullptr;
    QComboBox *metronome_ = nullptr;
    QComboBox *click_type_ = nullptr;
    QLabel *metronome_hint_ = nullptr;
    QSpinBox *chord_transpose_ = nullptr;
    QCheckBox *pitch_to_chords_ = nullptr;
    QSpinBox *font_size_ = nullptr;
    QDoubleSpinBox *scroll_speed_ = nullptr;
    QLineEdit *trigger_ = nullptr;
    QDoubleSpinBox *timecode_ = nullptr;
    // Created by build_overrides; the other widgets are made in the constructor itself.
    QTableWidget *table_ = nullptr;
    QLabel *error_ = nullptr;
    QDialogButtonBox *buttons_ = nullptr;
};

} // namespace qv
