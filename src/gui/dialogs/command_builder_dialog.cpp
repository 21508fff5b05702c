/*
 * Turns a small form into one MidiCommand. The command combo carries the short kind code as item
 * data, and on_kind_changed uses it to show the rows that kind needs, relabel them and reset the
 * second value. build reads the same code to decide which widgets count, so the two must agree on
 * what each kind uses. OK goes to on_ok instead of straight to accept: it validates the built
 * command and either shows the errors or stores the command in result_command and closes.
 */
#include "gui/dialogs/command_builder_dialog.h"

#include "gui/theme/theme.h"
#include "gui/widgets/dialog_layouts.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include <algorithm>

namespace qv {
namespace {

// kind is the code stored in MidiCommand::kind and label is the text the user sees. The codes have
// to match the KIND_ constants and CHANNEL_KINDS that on_kind_changed and build compare against; a
// code that matches none of them is treated like a transport command without parameters.
struct KindRow {
    const char *kind;
    const char *label;
};
constexpr KindRow KINDS[] = {
    {"PC", "Program Change"},  {"CC", "Control Change"},     {"N", "Note"},
    {"SX", "System Exclusive"}, {"SS", "Song Select"},        {"START", "Transport: Start"},
    {"STOP", "Transport: Stop"}, {"CONTINUE", "Transport: Continue"},
};

} // namespace

CommandBuilderDialog::CommandBuilderDialog(QWidget *parent, int default_channel) : QDialog(parent) {
    setWindowTitle(QStringLiteral("Add MIDI Command"));
    setMinimumWidth(380);

    auto *root = dialog_column(this);
    form_ = styled_form();
    root->addLayout(form_);

    kind_ = new QComboBox(this);
    for (const KindRow &k : KINDS) kind_->addItem(QString::fromLatin1(k.label), QString::fromLatin1(k.kind));
    form_->addRow(QStringLiteral("Command"), kind_);

    first_label_ = new QLabel(this);
    first_ = new QSpinBox(this);
    first_->setRange(0, 127);
    form_->addRow(first_label_, first_);

    // The check box and the spin box share one form row, so they are shown or hidden together
    // through second_row_. The check box is an option for Program Change alone; the other kinds
    // that use the row hide it.
    second_label_ = new QLabel(this);
    second_row_ = new QWidget(this);
    auto *second = new QHBoxLayout(second_row_);
    second->setContentsMargins(0, 0, 0, 0);
    second_check_ = new QCheckBox(second_row_);
    second_ = new QSpinBox(second_row_);
    second_->setRange(0, 127);
    second->addWidget(second_check_);
    second->addWidget(second_, 1);
    form_->addRow(second_label_, second_row_);

    channel_ = new QSpinBox(this);
    channel_->setRange(1, 16);
    // An out-of-range default is clamped, so 0 gives channel 1 and 20 gives channel 16.
    channel_->setValue(std::clamp(default_channel, 1, 16));
    form_->addRow(QStringLiteral("MIDI channel (1-16)"), channel_);

    hex_ = new QLineEdit(this);
    hex_->setPlaceholderText(QStringLiteral("F0 43 10 4C 00 00 7F F7"));
    form_->addRow(QStringLiteral("Hex bytes"), hex_);

    error_ = new QLabel(this);
    error_->setWordWrap(true);
    error_->setStyleSheet(label_style(css(Colors::ERROR), Fonts::SIZE_SMALL));
    root->addWidget(error_);

    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    connect(buttons, &QDialogButtonBox::accepted, this, &CommandBuilderDialog::on_ok);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    root->addWidget(buttons);

    connect(second_check_, &QCheckBox::toggled, second_, &QWidget::setEnabled);
    connect(kind_, &QComboBox::currentIndexChanged, this, &CommandBuilderDialog::on_kind_changed);
    // The first entry was selected before the signal was connected, so the form has to be arranged
    // once by hand.
    on_kind_changed();
}

bool CommandBuilderDialog::row_visible(QWidget *field) const { return form_->isRowVisible(field); }

// Start, Stop and Continue match none of the row conditions and leave the command row alone on
// screen. The first value is kept across a change of kind, so 60 entered as a note is still 60 as
// a controller number, while the second value is reset for each channel kind.
void CommandBuilderDialog::on_kind_changed() {
    error_->clear();
    const QString kind = kind_->currentData().toString();
    const bool channel_kind = CHANNEL_KINDS.contains(kind);
    form_->setRowVisible(first_, channel_kind || kind == KIND_SONG_SELECT);
    form_->setRowVisible(second_row_, channel_kind);
    form_->setRowVisible(channel_, channel_kind);
    form_->setRowVisible(hex_, kind == KIND_SYSEX);
    if (kind == KIND_PC) {
        first_label_->setText(QStringLiteral("Program (0-127)"));
        second_label_->setText(QStringLiteral("Bank select"));
        second_check_->setVisible(true);
        // Bank select is optional for Program Change, so it starts off and the user has to tick
        // it.
        second_check_->setChecked(false);
        second_->setValue(0);
    } else if (kind == KIND_CC) {
        first_label_->setText(QStringLiteral("Controller (0-127)"));
        second_label_->setText(QStringLiteral("Value (0-127)"));
        second_check_->setVisible(false);
        // The box is hidden but must be ticked: build takes the second value only when it is, and
        // a Control Change or Note needs that value.
        second_check_->setChecked(true);
        second_->setValue(0);
    } else if (kind == KIND_NOTE) {
        first_label_->setText(QStringLiteral("Note (0-127, 60 = middle C)"));
        second_label_->setText(QStringLiteral("Velocity (0 = note off)"));
        second_check_->setVisible(false);
        second_check_->setChecked(true);
        second_->setValue(127);
    } else if (kind == KIND_SONG_SELECT) {
        first_label_->setText(QStringLiteral("Song number (0-127)"));
    }
    // toggled fires only when the tick really changes, so the spin box is set here as well.
    // Without this, a first Program Change form would keep the second box enabled although its
    // check box is unticked.
    second_->setEnabled(second_check_->isChecked());
}

// Hidden rows keep their contents, so each branch reads just the widgets its kind uses. The
// transport kinds take no branch and return a command with nothing but the kind set.
MidiCommand CommandBuilderDialog::build() const {
    MidiCommand cmd;
    cmd.kind = kind_->currentData().toString();
    if (cmd.kind == KIND_SYSEX) {
        cmd.sysex = normalize_sysex(hex_->text());
    } else if (cmd.kind == KIND_SONG_SELECT) {
        cmd.data1 = first_->value();
    } else if (CHANNEL_KINDS.contains(cmd.kind)) {
        cmd.data1 = first_->value();
        // Without the tick data2 is left unset, which differs from 0: Program Change 5 with bank
        // select off carries no bank, and with it on and the box at 0 it carries bank 0.
        if (second_check_->isChecked()) cmd.data2 = second_->value();
        cmd.channel = channel_->value();
        // Full velocity is the syntax's default and is written without one.
        if (cmd.kind == KIND_NOTE && cmd.data2 == 127) cmd.data2.reset();
    }
    return cmd;
}

// result_command is set before accept so that it is already filled when slots of the accepted
// signal run. On an error it is left untouched, and the message stays until the next failed
// attempt replaces it or the kind changes.
void CommandBuilderDialog::on_ok() {
    const MidiCommand cmd = build();
    const QStringList errors = cmd.validate();
    if (!errors.isEmpty()) {
        error_->setText(errors.join('\n'));
        return;
    }
    result_command = cmd;
    accept();
}

} // namespace qv
