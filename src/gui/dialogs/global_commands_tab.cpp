/*
 * Shows one text field per slot from st4_command_slots() and carries the text between QSettings
 * and the screen. The constructor fills the fields and runs validate() once; after that each user
 * edit validates again and then emits changed(), so a listener that asks has_errors() gets the new
 * answer. Nothing is written back until the owner calls save().
 */
#include "gui/dialogs/global_commands_tab.h"

#include "core/model/st4_song_details.h"
#include "gui/theme/theme.h"
#include "gui/widgets/dialog_layouts.h"

#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>
#include <QSettings>
#include <QVBoxLayout>

namespace qv {
namespace {

// Labels from ST4_EVENT_COMMAND_KEYS win; otherwise "action7" becomes "Action 7", as mid(6) skips
// the six letters of "action". Any other slot shows its own id.
QString slot_label(const QString &slot) {
    for (const auto &k : ST4_EVENT_COMMAND_KEYS)
        if (k.slot == slot) return k.label;
    if (slot.startsWith(QLatin1String("action"))) return QStringLiteral("Action ") + slot.mid(6);
    return slot;
}

} // namespace

GlobalCommandsTab::GlobalCommandsTab(QWidget *parent) : QWidget(parent) {
    auto *root = new QVBoxLayout(this);
    root->setContentsMargins(Spacing::MEDIUM, Spacing::MEDIUM, Spacing::MEDIUM, Spacing::MEDIUM);
    root->setSpacing(Spacing::MEDIUM);

    auto *intro = new QLabel(
        QStringLiteral("Commands Stage Rizod itself sends for every song (its Settings \u2192 MIDI screen). These are "
                       "app-wide and exported with .st4b backups - not with song shares. Leave a slot empty to keep "
                       "whatever the target library already has."),
        this);
    intro->setWordWrap(true);
    intro->setStyleSheet(label_style(css(Colors::TEXT_SECONDARY), Fonts::SIZE_SMALL));
    root->addWidget(intro);

    auto *scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    auto *inner = new QWidget;
    auto *form = styled_form(inner);
    QSettings settings;
    for (const QString &slot : st4_command_slots()) {
        auto *edit = new QLineEdit(inner);
        edit->setPlaceholderText(QStringLiteral("PC5@1, CC7.100@1"));
        edit->setText(settings.value(st4_command_settings_key(slot), QString()).toString());
        // textEdited reports typing only; text put in with setText() neither validates nor emits
        // changed().
        connect(edit, &QLineEdit::textEdited, this, [this] {
            validate();
            emit changed();
        });
        form->addRow(slot_label(slot), edit);
        slots_.push_back({slot, edit});
    }
    // The scroll area takes ownership of inner here, and with it the edits that slots_ points to.
    scroll->setWidget(inner);
    root->addWidget(scroll, 1);

    error_ = new QLabel(this);
    error_->setWordWrap(true);
    error_->setStyleSheet(label_style(css(Colors::ERROR), Fonts::SIZE_SMALL));
    root->addWidget(error_);

    // Stored values that no longer validate show at once.
    validate();
}

QLineEdit *GlobalCommandsTab::field(const QString &slot) const {
    for (const Slot &s : slots_)
        if (s.slot == slot) return s.edit;
    return nullptr;
}

void GlobalCommandsTab::validate() {
    errors_.clear();
    for (const Slot &s : slots_)
        if (const auto problem = validate_command_list(s.edit->text())) errors_ << s.slot + ": " + *problem;
    // With five bad slots only the first three are listed, yet errors_ keeps all five, so
    // has_errors() stays true until the last is put right.
    error_->setText(errors_.mid(0, 3).join('\n'));
    error_->setVisible(!errors_.isEmpty());
}

// Checks nothing itself: MidiCommandsDialog::on_ok() calls it only once has_errors() is false.
void GlobalCommandsTab::save() {
    QSettings settings;
    for (const Slot &s : slots_) settings.setValue(st4_command_settings_key(s.slot), s.edit->text().trimmed());
}

} // namespace qv
