#pragma once
// Builds one StageRizod MIDI command from a form, for users who would rather
// not type the command syntax. The dialog stays open on an invalid command.
#include "core/model/midi_command_tag.h"

#include <QDialog>

#include <optional>

class QCheckBox;
class QComboBox;
class QFormLayout;
class QLabel;
class QLineEdit;
class QSpinBox;

namespace qv {

class CommandBuilderDialog : public QDialog {
    Q_OBJECT
public:
    explicit CommandBuilderDialog(QWidget *parent = nullptr, int default_channel = 1);

    // Set on acceptance.
    std::optional<MidiCommand> result_command;

    // The command the form describes now (not validated).
    MidiCommand build() const;

    QComboBox *kind_combo() const { return kind_; }
    QLabel *first_label() const { return first_label_; }
    QSpinBox *first_box() const { return first_; }
    QLabel *second_label() const { return second_label_; }
    QCheckBox *second_check() const { return second_check_; }
    QSpinBox *second_box() const { return second_; }
    QSpinBox *channel_box() const { return channel_; }
    QLineEdit *hex_edit() const { return hex_; }
    QLabel *error_label() const { return error_; }
    QWidget *second_row() const { return second_row_; }
    // Whether the form row of `field` is shown.
    bool row_visible(QWidget *field) const;

private:
    void on_kind_changed();
    void on_ok();

    QFormLayout *form_ = nullptr;
    QComboBox *kind_ = nullptr;
    QLabel *first_label_ = nullptr;
    QSpinBox *first_ = nullptr;
    QLabel *second_label_ = nullptr;
    QWidget *second_row_ = nullptr;
    QCheckBox *second_check_ = nullptr;
    QSpinBox *second_ = nullptr;
    QSpinBox *channel_ = nullptr;
    QLineEdit *hex_ = nullptr;
    QLabel *error_ = nullptr;
};

} // namespace qv
