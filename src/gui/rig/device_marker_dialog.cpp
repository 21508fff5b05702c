/*
 * Builds one of two forms, fixed at construction by profile_.raw, and turns the widgets' state
 * into marker fields. Each form is built first, then filled from the incoming marker; a change
 * handler keeps the visible editors in step with the selected control or message kind. In the
 * control form, editor_for() decides which value editor is shown, filled, displayed and written,
 * so those four places agree. In the raw form, kind, channel and number make up the key into
 * names_, a working copy that reaches storage only through result_fields().
 */
#include "gui/rig/device_marker_dialog.h"

#include "core/util/checked.h"
#include "core/util/rounding.h"
#include "gui/rig/raw_names_notifier.h"
#include "gui/theme/theme.h"
#include "gui/widgets/dialog_layouts.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QSpinBox>
#include <QVBoxLayout>

#include <cmath>

Q_LOGGING_CATEGORY(lcDeviceMarker, "rig.device_marker")

namespace qv {
namespace {

// The value editors of the control form. Raw, a plain 0 to 127 number, doubles as the fallback for
// units not listed here.
enum class Editor { OnOff, Db, Pan, Index, Raw };

// The mode is tested before the units, so an "onoff" control gets the On/Off combo even when it
// also carries units such as "db".
Editor editor_for(const DeviceControl &c) {
    if (c.mode == QLatin1String("onoff")) return Editor::OnOff;
    if (c.units == QLatin1String("db")) return Editor::Db;
    if (c.units == QLatin1String("pan")) return Editor::Pan;
    if (c.units == QLatin1String("index")) return Editor::Index;
    return Editor::Raw;
}

// Gives no number for a non-object marker and for a missing, null or empty-string field, so that
// callers can supply their own default with value_or(). Other values are left to json_as_double().
std::optional<double> number_of(const ojson &marker, const char *key) {
    if (!marker.is_object()) return std::nullopt;
    const auto it = marker.find(key);
    if (it == marker.end() || it->is_null()) return std::nullopt;
    if (it->is_string() && it->get<std::string>().empty()) return std::nullopt;
    return json_as_double(*it);
}

// Judges the field by its JSON type: a boolean as it stands, a number by being non-zero, a string
// by being non-empty. Missing and null fields, arrays and objects count as false. So 127 is on,
// while 0 and "" are off.
bool truthy(const ojson &marker, const char *key) {
    if (!marker.is_object()) return false;
    const auto it = marker.find(key);
    if (it == marker.end() || it->is_null()) return false;
    if (it->is_boolean()) return it->get<bool>();
    if (it->is_number()) return json_as_double(*it).value_or(0.0) != 0.0;
    if (it->is_string()) return !it->get<std::string>().empty();
    return false;
}

QLabel *hint_label(const QString &text, QWidget *parent) {
    auto *hint = new QLabel(text, parent);
    hint->setWordWrap(true);
    hint->setStyleSheet(label_style(css(Colors::TEXT_TERTIARY), Fonts::SIZE_SMALL));
    return hint;
}

} // namespace

// The profile is copied into the dialog, so the caller's object need not outlive the constructor.
// form_ has to be set before a build function runs, because on_raw_message_changed() hides a row
// through it, and filling comes after building because it writes to the finished widgets.
DeviceMarkerDialog::DeviceMarkerDialog(const DeviceProfile &profile, QWidget *parent, const ojson &marker)
    : QDialog(parent), profile_(profile) {
    setWindowTitle(profile_.name + QStringLiteral(" Control"));
    setMinimumWidth(360);

    auto *root = dialog_column(this);
    form_ = styled_form();
    root->addLayout(form_);

    if (profile_.raw) {
        build_raw_form(form_);
        fill_raw(marker);
    } else {
        build_control_form(form_);
        fill_control(marker);
    }

    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    // Accepting only closes the dialog. Edited message names are written in result_fields(), so
    // cancelling leaves the stored names as they were.
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    root->addWidget(buttons);
}

// ---- control form ---------------------------------------------------------------

void DeviceMarkerDialog::build_control_form(QFormLayout *form) {
    control_combo_ = new QComboBox(this);
    // The control's id goes in as item data. Selection and lookup work on that id, so the visible
    // text with its group prefix can change freely.
    for (const QString &group : profile_.groups())
        for (const DeviceControl &c : profile_.controls_in_group(group))
            control_combo_->addItem(group + QStringLiteral("  \u00b7  ") + c.label, c.id);
    form->addRow(QStringLiteral("Control"), control_combo_);

    // The five editors share one form row, and on_control_changed() shows one of them at a time.
    // Each keeps its own value while hidden.
    value_row_ = new QWidget(this);
    auto *values = new QHBoxLayout(value_row_);
    values->setContentsMargins(0, 0, 0, 0);
    db_box_ = new QDoubleSpinBox(value_row_);
    // The spin boxes clamp what fill_control() puts in: a stored -120 dB shows as -90.0, and an
    // index of 0 shows as 1.
    db_box_->setRange(-90.0, 10.0);
    db_box_->setDecimals(1);
    db_box_->setSingleStep(0.5);
    db_box_->setSuffix(QStringLiteral(" dB"));
    db_box_->setValue(0.0);
    pan_box_ = new QSpinBox(value_row_);
    pan_box_->setRange(-100, 100);
    pan_box_->setToolTip(QStringLiteral("-100 = left, 0 = center, +100 = right"));
    onoff_combo_ = new QComboBox(value_row_);
    onoff_combo_->addItems({QStringLiteral("On"), QStringLiteral("Off")});
    index_box_ = new QSpinBox(value_row_);
    index_box_->setRange(1, 64);
    raw_value_box_ = new QSpinBox(value_row_);
    raw_value_box_->setRange(0, 127);
    for (QWidget *w : std::initializer_list<QWidget *>{db_box_, pan_box_, onoff_combo_, index_box_, raw_value_box_})
        values->addWidget(w);
    form->addRow(QStringLiteral("Value"), value_row_);

    glide_box_ = new QCheckBox(QStringLiteral("Glide to this control's next marker"), this);
    glide_box_->setToolTip(QStringLiteral(
        "Ramp smoothly from this value to the SAME control's next marker on the timeline (a fader ride). "
        "Rendered as an interpolated CC stream in the exported MIDI and the live preview."));
    form->addRow(glide_box_);
    form->addRow(hint_label(
        QStringLiteral("Fires through the device profile - no raw MIDI needed. Snapshot recalls and mutes are "
                       "instant; fader/pan markers set the value (or glide between markers)."),
        this));

    // Connected only now because adding the first combo item already changes the current index,
    // and the handler touches editors that did not exist at that point. The direct call below then
    // sets the initial visibility.
    connect(control_combo_, &QComboBox::currentIndexChanged, this, &DeviceMarkerDialog::on_control_changed);
    on_control_changed();
}

// Empty in the raw form, where the combo is not created, and for a profile that lists no controls.
// Callers have to handle both.
std::optional<DeviceControl> DeviceMarkerDialog::selected_control() const {
    if (!control_combo_ || control_combo_->currentIndex() < 0) return std::nullopt;
    return profile_.control(control_combo_->currentData().toString());
}

// Without a selected control the plain number editor is shown and glide is hidden.
void DeviceMarkerDialog::on_control_changed() {
    const auto control = selected_control();
    const Editor editor = control ? editor_for(*control) : Editor::Raw;
    db_box_->setVisible(editor == Editor::Db);
    pan_box_->setVisible(editor == Editor::Pan);
    onoff_combo_->setVisible(editor == Editor::OnOff);
    index_box_->setVisible(editor == Editor::Index);
    raw_value_box_->setVisible(editor == Editor::Raw);
    const bool continuous = control && control->continuous;
    glide_box_->setVisible(continuous);
    // Clearing the hidden box keeps an old tick from coming back when the user later picks a
    // continuous control.
    if (!continuous) glide_box_->setChecked(false);
}

// A null marker, meaning a new one, leaves the defaults of the build step. The control is selected
// first, because its units decide how "value" is read and which editor receives it.
void DeviceMarkerDialog::fill_control(const ojson &marker) {
    if (!marker.is_object()) return;
    const int at = control_combo_->findData(json_str(marker, "control"));
    // Changing the index runs on_control_changed(), which may clear the glide box. An id that the
    // profile does not list leaves the selection where it is.
    if (at >= 0) control_combo_->setCurrentIndex(at);
    const auto control = selected_control();
    if (!control) return;
    const std::optional<double> value = number_of(marker, "value");
    switch (editor_for(*control)) {
    case Editor::OnOff:
        // Index 0 is On and 1 is Off, the order in which the items were added. display_text() and
        // result_fields() rely on the same order.
        onoff_combo_->setCurrentIndex(truthy(marker, "value") ? 0 : 1);
        break;
    case Editor::Db:
        db_box_->setValue(value.value_or(0.0));
        break;
    case Editor::Pan:
        // Fractions are cut towards zero, so -12.7 becomes -12, before the spin box limits the
        // result to -100..100.
        pan_box_->setValue(saturate_cast<int>(std::trunc(value.value_or(0.0))));
        break;
    case Editor::Index:
        index_box_->setValue(saturate_cast<int>(std::trunc(value.value_or(0.0))));
        break;
    case Editor::Raw:
        // Rounded here, not cut as for pan and index: 64.7 becomes 65.
        raw_value_box_->setValue(round_half_even_int(value.value_or(0.0)));
        break;
    }
    // Must follow the selection above, whose handler would otherwise undo the tick.
    if (control->continuous) glide_box_->setChecked(json_bool(marker, "glide", false));
}

// ---- raw form ---------------------------------------------------------------------

void DeviceMarkerDialog::build_raw_form(QFormLayout *form) {
    // Loaded before the first on_raw_message_changed() at the end of this function, which looks
    // the current message up in it.
    names_ = load_raw_names(profile_.id);

    kind_combo_ = new QComboBox(this);
    // The item data "cc" or "pc" is what raw_kind() returns, what goes into the name key and what
    // is stored in the marker.
    kind_combo_->addItem(QStringLiteral("Control Change (CC)"), QStringLiteral("cc"));
    kind_combo_->addItem(QStringLiteral("Program Change (PC)"), QStringLiteral("pc"));
    form->addRow(QStringLiteral("Message"), kind_combo_);
    channel_box_ = new QSpinBox(this);
    channel_box_->setRange(1, 16);
    channel_box_->setValue(1);
    form->addRow(QStringLiteral("Channel"), channel_box_);
    number_box_ = new QSpinBox(this);
    number_box_->setRange(0, 127);
    number_label_ = new QLabel(QStringLiteral("CC number"), this);
    form->addRow(number_label_, number_box_);
    cc_value_box_ = new QSpinBox(this);
    cc_value_box_->setRange(0, 127);
    form->addRow(QStringLiteral("Value"), cc_value_box_);
    name_edit_ = new QLineEdit(this);
    name_edit_->setPlaceholderText(QStringLiteral("e.g. Solo Boost (optional)"));
    name_edit_->setToolTip(QStringLiteral("Name this message - markers and the Add Marker menu show the name instead "
                                          "of the bare number. Manage all names in the Rig tab."));
    form->addRow(QStringLiteral("Name"), name_edit_);
    glide_box_ = new QCheckBox(QStringLiteral("Glide to the next CC marker on this channel"), this);
    glide_box_->setToolTip(QStringLiteral("Ramp smoothly to the next Generic MIDI CC marker with the same channel + "
                                          "CC number. Rendered as an interpolated CC stream."));
    form->addRow(glide_box_);
    form->addRow(hint_label(QStringLiteral("Raw MIDI placed on the timeline and exported to midi_track.mid. For "
                                           "notes, SysEx or transport messages, use Stage Rizod MIDI "
                                           "(song-load/play/stop tags)."),
                            this));

    // Kind, channel and number together identify a message, so a change to any of the three has to
    // bring up that message's name.
    connect(kind_combo_, &QComboBox::currentIndexChanged, this, &DeviceMarkerDialog::on_raw_message_changed);
    connect(channel_box_, &QSpinBox::valueChanged, this, &DeviceMarkerDialog::on_raw_message_changed);
    connect(number_box_, &QSpinBox::valueChanged, this, &DeviceMarkerDialog::on_raw_message_changed);
    // textEdited fires for the user's typing only, never for setText.
    connect(name_edit_, &QLineEdit::textEdited, this, &DeviceMarkerDialog::on_name_edited);
    on_raw_message_changed();
}

QString DeviceMarkerDialog::raw_kind() const {
    return kind_combo_ ? kind_combo_->currentData().toString() : QString();
}

// For the raw form only: the channel and number boxes are used without a null check.
QString DeviceMarkerDialog::current_key() const {
    return raw_name_key(raw_kind(), channel_box_->value(), number_box_->value());
}

// Brings the form in line with the message now chosen. Names typed earlier are already in names_,
// so they survive moving around: type "Solo Boost" at CC 20, step to 21 and back, and the text is
// there again.
void DeviceMarkerDialog::on_raw_message_changed() {
    const bool cc = raw_kind() == QLatin1String("cc");
    number_label_->setText(cc ? QStringLiteral("CC number") : QStringLiteral("Program"));
    // Hides the label along with the box. The box keeps its value, so switching to program change
    // and back does not lose it.
    form_->setRowVisible(cc_value_box_, cc);
    glide_box_->setVisible(cc);
    if (!cc) glide_box_->setChecked(false);
    const auto it = names_.find(current_key());
    name_edit_->setText(it != names_.end() ? it->second : QString());
}

// Runs on each edit of the text and updates the entry for the current message at once. Blank text
// removes the entry, so that the message falls back to its bare number.
void DeviceMarkerDialog::on_name_edited(const QString &text) {
    const QString name = text.trimmed();
    if (name.isEmpty()) names_.erase(current_key());
    else names_[current_key()] = name;
    // Marks the working copy for storing; result_fields() skips the write when nothing was typed.
    names_edited_ = true;
}

// Missing fields fall back to a control change on channel 1, number 0, value 0. The kind is
// lowered first, so "PC" finds the item whose data is "pc".
void DeviceMarkerDialog::fill_raw(const ojson &marker) {
    if (!marker.is_object()) return;
    const int at = kind_combo_->findData(json_str(marker, "raw_kind", QStringLiteral("cc")).toLower());
    if (at >= 0) kind_combo_->setCurrentIndex(at);
    channel_box_->setValue(saturate_cast<int>(json_int(marker, "raw_channel", 1)));
    number_box_->setValue(saturate_cast<int>(json_int(marker, "raw_number", 0)));
    cc_value_box_->setValue(round_half_even_int(number_of(marker, "value").value_or(0.0)));
    glide_box_->setChecked(json_bool(marker, "glide", false));
    // Called last so that it also applies to the glide state just set: a program change marker
    // with "glide" true ends up unticked. It also shows the name for the final combination of
    // kind, channel and number.
    on_raw_message_changed();
}

// ---- result -------------------------------------------------------------------------

QString DeviceMarkerDialog::display_text() const {
    // A program change passes no value to the label. names_ is the working copy, so a name typed a
    // moment ago already appears before it is stored.
    if (profile_.raw) {
        const bool cc = raw_kind() == QLatin1String("cc");
        return raw_marker_label(raw_kind(), channel_box_->value(), number_box_->value(),
                                cc ? std::optional<double>(cc_value_box_->value()) : std::nullopt, names_);
    }
    const auto control = selected_control();
    if (!control) return QString();
    const QString arrow = QStringLiteral(" \u2192 ");
    switch (editor_for(*control)) {
    case Editor::OnOff:
        return control->label + (onoff_combo_->currentIndex() == 0 ? QStringLiteral(" ON") : QStringLiteral(" OFF"));
    case Editor::Db: {
        double db = round_to(db_box_->value(), 1);
        if (db == 0.0) db = 0.0;  // no "-0.0"
        // The sign is printed for positive values too: 3 gives "+3.0 dB" and zero gives "+0.0 dB".
        return control->label + arrow + QString::asprintf("%+.1f dB", db);
    }
    case Editor::Pan: {
        const int pan = pan_box_->value();
        // The side letter replaces the sign: -30 gives "L30", 30 gives "R30" and 0 gives "C".
        const QString where = pan == 0  ? QStringLiteral("C")
                              : pan > 0 ? QStringLiteral("R%1").arg(pan)
                                        : QStringLiteral("L%1").arg(-pan);
        return control->label + arrow + where;
    }
    case Editor::Index:
        return control->label + QStringLiteral(" ") + QString::number(index_box_->value());
    case Editor::Raw:
        return control->label + arrow + QString::number(raw_value_box_->value());
    }
    return QString();
}

// Not const, because it may store the names and clear names_edited_. Both forms deliver value,
// glide and text, so the caller finds these keys whatever the profile.
ojson DeviceMarkerDialog::result_fields() {
    ojson out = ojson::object();
    out["type"] = "device";
    out["profile"] = to_json(profile_.id);
    if (profile_.raw) {
        if (names_edited_) {
            const OverlayWrite written = save_raw_names(names_, profile_.id);
            if (written.ok()) {
                // Cleared only after a successful write: a second call then does not write again,
                // while after a failure it would retry.
                names_edited_ = false;
                // The dialog passes itself as the source, so a listener can tell this change from
                // its own. The Generic MIDI panel reloads its table on this signal.
                emit raw_names_notifier().raw_names_saved(profile_.id, this);
            } else {
                qCWarning(lcDeviceMarker, "Could not store the message names: %s", qUtf8Printable(written.error()));
            }
        }
        const bool cc = raw_kind() == QLatin1String("cc");
        out["raw_kind"] = to_json(raw_kind());
        out["raw_channel"] = channel_box_->value();
        out["raw_number"] = number_box_->value();
        // Program changes carry no value, so 0 is written instead of what the hidden box still
        // holds.
        out["value"] = cc ? cc_value_box_->value() : 0;
        out["glide"] = cc && glide_box_->isChecked();
        out["text"] = to_json(display_text());
        return out;
    }
    const auto control = selected_control();
    out["control"] = to_json(control ? control->id : QString());
    // With no control to describe, the remaining keys are still written, with neutral values.
    if (!control) {
        out["value"] = 0;
        out["glide"] = false;
        out["text"] = "";
        return out;
    }
    switch (editor_for(*control)) {
    case Editor::OnOff:
        // Stored as a JSON boolean, which truthy() reads back when the marker is edited again.
        out["value"] = onoff_combo_->currentIndex() == 0;
        break;
    case Editor::Db: {
        double db = round_to(db_box_->value(), 1);
        // Negative zero compares equal to 0.0, so this replaces it with plain 0.0, in line with
        // the text from display_text().
        out["value"] = db == 0.0 ? 0.0 : db;
        break;
    }
    case Editor::Pan:
        out["value"] = pan_box_->value();
        break;
    case Editor::Index:
        out["value"] = index_box_->value();
        break;
    case Editor::Raw:
        out["value"] = raw_value_box_->value();
        break;
    }
    out["glide"] = control->continuous && glide_box_->isChecked();
    out["text"] = to_json(display_text());
    return out;
}

} // namespace qv
