#pragma once
// Authors one device command for a MIDI device profile: a named control of
// the device with its value in the device's own units, or, for a raw profile
// (Generic MIDI), a control change or program change on a channel and number
// of the user's choice, with an optional name for that message. The caller
// runs it modally and, on acceptance, calls result_fields() once and merges
// the fields into its marker.
#include "core/midi/device_profile.h"
#include "core/util/json.h"

#include <QDialog>

class QCheckBox;
class QComboBox;
class QDoubleSpinBox;
class QLabel;
class QLineEdit;
class QSpinBox;
class QFormLayout;

namespace qv {

class DeviceMarkerDialog : public QDialog {
    Q_OBJECT
public:
    // `marker`: the dictionary form of the marker or command being edited
    // (or a preset with raw kind, channel and number), null for a new one.
    explicit DeviceMarkerDialog(const DeviceProfile &profile, QWidget *parent = nullptr,
                                const ojson &marker = nullptr);

    // The marker fields. In the raw form it also stores the raw-message names
    // edited in the dialog (a failed write does not block the marker).
    ojson result_fields();

    bool is_raw() const { return profile_.raw; }
    // The text the marker will show for the current form.
    QString display_text() const;

    // ---- control form ----
    QComboBox *control_combo() const { return control_combo_; }
    QDoubleSpinBox *db_box() const { return db_box_; }
    QSpinBox *pan_box() const { return pan_box_; }
    QComboBox *onoff_combo() const { return onoff_combo_; }
    QSpinBox *index_box() const { return index_box_; }
    QSpinBox *raw_value_box() const { return raw_value_box_; }
    // ---- raw form ----
    QComboBox *kind_combo() const { return kind_combo_; }
    QSpinBox *channel_box() const { return channel_box_; }
    QSpinBox *number_box() const { return number_box_; }
    QLabel *number_label() const { return number_label_; }
    QSpinBox *cc_value_box() const { return cc_value_box_; }
    QLineEdit *name_edit() const { return name_edit_; }
    // ---- both ----
    QCheckBox *glide_box() const { return glide_box_; }
    // The working copy of the raw-message names.
    const NameMap &raw_names() const { return names_; }

private:
    void build_control_form(QFormLayout *form);
    void build_raw_form(QFormLayout *form);
    void fill_control(const ojson &marker);
    void fill_raw(const ojson &marker);
    std::optional<DeviceControl> selected_control() const;
    void on_control_changed();
    void on_raw_message_changed();
    void on_name_edited(const QString &text);
    QString raw_kind() const;
    QString current_key() const;

    DeviceProfile profile_;
    NameMap names_;
    bool names_edited_ = false;
    QFormLayout *form_ = nullptr;

    QComboBox *control_combo_ = nullptr;
    QWidget *value_row_ = nullptr;
    QDoubleSpinBox *db_box_ = nullptr;
    QSpinBox *pan_box_ = nullptr;
    QComboBox *onoff_combo_ = nullptr;
    QSpinBox *index_box_ = nullptr;
    QSpinBox *raw_value_box_ = nullptr;

    QComboBox *kind_combo_ = nullptr;
    QSpinBox *channel_box_ = nullptr;
    QSpinBox *number_box_ = nullptr;
    QLabel *number_label_ = nullptr;
    QSpinBox *cc_value_box_ = nullptr;
    QLineEdit *name_edit_ = nullptr;

    QCheckBox *glide_box_ = nullptr;
};

} // namespace qv
