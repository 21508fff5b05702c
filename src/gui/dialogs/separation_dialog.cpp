/*
 * Asks how an audio file should be imported: split into stems, separated into click and music, or
 * opened as it is, and where a stem split should run. The constructor presets the radio buttons
 * from the options, and set_file_length() and set_click_hint() can revise them while the dialog is
 * open, as facts about the file come in. Two flags record whether the user has picked an import
 * option or a backend, so that late facts don't override a choice. After each change
 * update_enabled() greys out the controls that don't apply. accept() fixes the outcome in choice_,
 * which stem_split_backend() then reads.
 */
#include "gui/dialogs/separation_dialog.h"

#include "core/components/components.h"
#include "gui/theme/theme.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include <algorithm>

namespace qv {

namespace {

// Shared left inset that lines up the descriptions, the channel row and the extra check box inside
// the cards.
constexpr int INDENT = 22;

QLabel *description_label(const QString &text, QWidget *parent) {
    auto *l = new QLabel(text, parent);
    l->setWordWrap(true);
    l->setStyleSheet(label_style(css(Colors::TEXT_TERTIARY), Fonts::SIZE_SMALL));
    l->setContentsMargins(INDENT, 0, 0, 0);
    return l;
}

} // namespace

SeparationChoiceDialog::SeparationChoiceDialog(const QString &audio_path, QWidget *parent,
                                               const SeparationChoiceOptions &o)
    : QDialog(parent), options_(o) {
    setWindowTitle(QStringLiteral("Import Song"));
    setMinimumWidth(560);
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(Spacing::LARGE, Spacing::LARGE, Spacing::LARGE, Spacing::LARGE);
    outer->setSpacing(Spacing::MEDIUM);

    auto *file = new QLabel(QFileInfo(audio_path).fileName(), this);
    file->setStyleSheet(label_style(css(Colors::TEXT_PRIMARY), Fonts::SIZE_LARGE, 600));
    outer->addWidget(file);

    // option_card() writes through all its pointers, so the descriptions that never change go to a
    // throwaway. `card` is reused too: it points at the click card's layout until the third call
    // replaces it, so the channel row and check box must be added before that call.
    QLabel *unused = nullptr;
    QVBoxLayout *card = nullptr;
    outer->addWidget(option_card(&stems_, QStringLiteral("Split into six stems"),
                                 QStringLiteral("Vocals, drums, bass, guitar, piano, other - mix and mute them "
                                                "separately. The full track opens right away; the stems swap in "
                                                "when they're ready."),
                                 &unused, &card));

    const QString hint = o.click_hint.value_or(QString());
    // Kept without the hint sentence, so that set_click_hint() can attach a new one instead of
    // piling it onto the old.
    click_text_ = QStringLiteral("For files with the metronome click hard-panned to one side and the music on the "
                                 "other: each side becomes its own mono track - Click routed to the click bus, ready "
                                 "for guides.");
    outer->addWidget(option_card(&click_, QStringLiteral("Separate click from music (stereo click track)"),
                                 click_text_ + click_hint_sentence(hint, o.click_confidence), &click_desc_, &card));
    click_card_ = card;
    // Needs click_card_, set just above, because the note is inserted into that layout.
    if (!o.is_stereo) set_stereo(false);
    auto *channel_row = new QHBoxLayout;
    channel_row->setContentsMargins(INDENT, 0, 0, 0);
    channel_row->setSpacing(8);
    auto *channel_label = new QLabel(QStringLiteral("Click is in the"), this);
    channel_label->setStyleSheet(label_style(css(Colors::TEXT_SECONDARY), Fonts::SIZE_SMALL));
    channel_row->addWidget(channel_label);
    channel_ = new QComboBox(this);
    channel_->addItem(QStringLiteral("left channel"), QStringLiteral("left"));
    channel_->addItem(QStringLiteral("right channel"), QStringLiteral("right"));
    // Any hint other than "right", an absent one included, selects the left channel.
    channel_->setCurrentIndex(hint == QLatin1String("right") ? 1 : 0);
    channel_row->addWidget(channel_);
    channel_row->addStretch(1);
    card->addLayout(channel_row);
    also_split_ = new QCheckBox(QStringLiteral("Then split the music into stems too"), this);
    also_split_->setStyleSheet(QStringLiteral("QCheckBox { color: %1; margin-left: %2px; }")
                                   .arg(css(Colors::TEXT_SECONDARY))
                                   .arg(INDENT));
    card->addWidget(also_split_);

    outer->addWidget(option_card(&open_, QStringLiteral("Open as one track"),
                                 QStringLiteral("No splitting - just load the file as a single track."), &unused,
                                 &card));
    // Radio buttons exclude each other by themselves only under a common parent. These three sit
    // in separate cards, so the group is what keeps a single one checked.
    auto *options_group = new QButtonGroup(this);
    for (QRadioButton *r : {stems_, click_, open_}) options_group->addButton(r);

    // Where the split runs.
    backend_ = new QFrame(this);
    backend_->setObjectName(QStringLiteral("importBackend"));
    backend_->setStyleSheet(QStringLiteral("QFrame#importBackend { background: %1; border: 1px solid %2; border-radius: 6px; }")
                                .arg(css(Colors::BG_DARKEST), css(Colors::BORDER)));
    auto *panel = new QVBoxLayout(backend_);
    panel->setContentsMargins(12, 8, 12, 8);
    panel->setSpacing(2);
    auto *heading = new QLabel(QStringLiteral("Run the split:"), backend_);
    heading->setStyleSheet(label_style(css(Colors::TEXT_SECONDARY), Fonts::SIZE_SMALL));
    panel->addWidget(heading);
    // Values given in the options win; ml_engine is asked only for those left unset.
    const bool installed = o.engine_installed ? *o.engine_installed : ml_engine::deps_installed();
    const QString size = o.engine_download_size ? *o.engine_download_size : ml_engine::download_size_hint();
    local_ = new QRadioButton(QStringLiteral("On this computer  (") + local_backend_detail(installed, size) +
                                  QLatin1Char(')'),
                              backend_);
    // One call yields both the text in brackets and whether the cloud can be chosen.
    // update_cloud() repeats it when the file's length or cost becomes known.
    const CloudBackendState cloud = cloud_backend_state(o.cloud_signed_in, o.duration_s, o.cloud_max_seconds,
                                                        o.cloud_est_credits, o.cloud_balance);
    cloud_ = new QRadioButton(QStringLiteral("Quivolt Cloud  (") + cloud.detail + QLatin1Char(')'), backend_);
    cloud_->setEnabled(cloud.enabled);
    for (QRadioButton *r : {local_, cloud_}) {
        r->setStyleSheet(QStringLiteral("QRadioButton { color: %1; background: transparent; }"
                                        "QRadioButton:disabled { color: %2; }")
                             .arg(css(Colors::TEXT_PRIMARY), css(Colors::TEXT_DISABLED)));
        panel->addWidget(r);
    }
    auto *backend_group = new QButtonGroup(this);
    backend_group->addButton(local_);
    backend_group->addButton(cloud_);
    outer->addWidget(backend_);

    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto *cancel = new QPushButton(QStringLiteral("Cancel"), this);
    cancel->setProperty("class", QStringLiteral("ghost"));
    cancel->setAutoDefault(false);
    buttons->addWidget(cancel);
    import_ = new QPushButton(QStringLiteral("Import"), this);
    import_->setProperty("class", QStringLiteral("primary"));
    import_->setDefault(true);
    buttons->addWidget(import_);
    outer->addLayout(buttons);

    // Presets.
    (o.default_mode == QLatin1String(MODE_CLOUD) && cloud.enabled ? cloud_ : local_)->setChecked(true);
    (o.click_hint && o.is_stereo ? click_ : stems_)->setChecked(true);

    // Connected after the presets, so setting those doesn't run the slot; the call at the end of
    // the constructor does it once for the finished state.
    for (QRadioButton *r : {stems_, click_, open_})
        connect(r, &QRadioButton::toggled, this, &SeparationChoiceDialog::update_enabled);
    connect(also_split_, &QCheckBox::toggled, this, &SeparationChoiceDialog::update_enabled);
    // clicked comes from the user and is not emitted by setChecked(), so presets and later
    // automatic changes leave the flag false. The same holds for the combo box's activated signal
    // and for the backend buttons below.
    for (QRadioButton *r : {stems_, click_, open_})
        connect(r, &QRadioButton::clicked, this, [this] { option_picked_ = true; });
    connect(channel_, &QComboBox::activated, this, [this] { option_picked_ = true; });
    for (QRadioButton *r : {local_, cloud_})
        connect(r, &QRadioButton::clicked, this, [this] { backend_picked_ = true; });
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(import_, &QPushButton::clicked, this, &SeparationChoiceDialog::accept);
    update_enabled();
}

// Builds one framed choice and hands back its radio button, description and layout through the
// pointers, none of which may be null. The radio button is item 0 and the description item 1, an
// order set_stereo() relies on.
QFrame *SeparationChoiceDialog::option_card(QRadioButton **radio, const QString &title, const QString &description,
                                            QLabel **desc_label, QVBoxLayout **card_layout) {
    auto *card = new QFrame(this);
    card->setObjectName(QStringLiteral("importOption"));
    card->setStyleSheet(QStringLiteral("QFrame#importOption { background: %1; border: 1px solid %2; border-radius: 6px; }")
                            .arg(css(Colors::SURFACE), css(Colors::BORDER)));
    auto *layout = new QVBoxLayout(card);
    layout->setContentsMargins(12, 10, 12, 10);
    layout->setSpacing(4);
    *radio = new QRadioButton(title, card);
    (*radio)->setStyleSheet(QStringLiteral("QRadioButton { color: %1; font-weight: 600; background: transparent; }"
                                           "QRadioButton:disabled { color: %2; }")
                                .arg(css(Colors::TEXT_PRIMARY), css(Colors::TEXT_DISABLED)));
    layout->addWidget(*radio);
    *desc_label = description_label(description, card);
    layout->addWidget(*desc_label);
    *card_layout = layout;
    return card;
}

// Turning stereo off moves a checked click option to the stems option, even if the user had picked
// it, since a disabled option must not stay chosen. Turning it back on enables the option but
// doesn't check it again.
void SeparationChoiceDialog::set_stereo(bool stereo) {
    options_.is_stereo = stereo;
    click_->setEnabled(stereo);
    // The note is created the first time it is needed and afterwards just shown or hidden. Index 2
    // puts it right below the description, above the channel row.
    if (!stereo && !stereo_note_) {
        stereo_note_ = description_label(QStringLiteral("This file isn't stereo."), this);
        click_card_->insertWidget(2, stereo_note_);
    }
    if (stereo_note_) stereo_note_->setVisible(!stereo);
    if (!stereo && click_->isChecked()) stems_->setChecked(true);
}

void SeparationChoiceDialog::update_cloud() {
    const SeparationChoiceOptions &o = options_;
    const CloudBackendState cloud = cloud_backend_state(o.cloud_signed_in, o.duration_s, o.cloud_max_seconds,
                                                        o.cloud_est_credits, o.cloud_balance);
    cloud_->setText(QStringLiteral("Quivolt Cloud  (") + cloud.detail + QLatin1Char(')'));
    cloud_->setEnabled(cloud.enabled);
    // Losing the cloud always falls back to this computer. Gaining it selects the cloud only if
    // that is the default mode and the user hasn't clicked a backend. So a user who clicked the
    // cloud and then lost it stays on the local choice when it returns.
    if (!cloud.enabled && cloud_->isChecked()) local_->setChecked(true);
    else if (cloud.enabled && !backend_picked_ && o.default_mode == QLatin1String(MODE_CLOUD)) cloud_->setChecked(true);
}

// The new values are stored first because update_cloud() reads them from options_. A negative
// duration becomes 0: -1.5 is stored as 0.0. The sign-in state, limit and balance given at
// construction stay in use.
void SeparationChoiceDialog::set_file_length(double duration_s, std::optional<qint64> cloud_est_credits,
                                             bool is_stereo) {
    options_.duration_s = std::max(0.0, duration_s);
    options_.cloud_est_credits = cloud_est_credits;
    update_cloud();
    set_stereo(is_stereo);
    update_enabled();
}

// The description is always refreshed, but the selection moves only while the user hasn't picked
// an option or channel. With a stereo file and a "right" hint, the click option is checked and the
// channel index becomes 1; with no hint it goes back to stems and index 0. A file that isn't
// stereo stays on stems whatever the hint.
void SeparationChoiceDialog::set_click_hint(const std::optional<QString> &hint, double confidence) {
    options_.click_hint = hint;
    options_.click_confidence = confidence;
    click_desc_->setText(click_text_ + click_hint_sentence(hint.value_or(QString()), confidence));
    if (!option_picked_) {
        (hint && options_.is_stereo ? click_ : stems_)->setChecked(true);
        channel_->setCurrentIndex(hint && *hint == QLatin1String("right") ? 1 : 0);
    }
    update_enabled();
}

void SeparationChoiceDialog::update_enabled() {
    const bool click = click_->isChecked();
    // The backend matters only if stems will be made: for the stems option, or for the click
    // option with the extra split ticked. Opening as one track greys it out.
    backend_->setEnabled(stems_->isChecked() || (click && also_split_->isChecked()));
    channel_->setEnabled(click);
    also_split_->setEnabled(click);  // keeps its tick while disabled
}

// Answers from the radio buttons even while the backend panel is disabled, so on its own it
// doesn't tell whether a split will run.
QString SeparationChoiceDialog::split_mode() const {
    return QString::fromLatin1(cloud_->isChecked() ? MODE_CLOUD : MODE_LOCAL);
}

// Returns the stored "left" or "right", not the wording shown in the box.
QString SeparationChoiceDialog::click_channel() const { return channel_->currentData().toString(); }

bool SeparationChoiceDialog::also_split_music() const { return also_split_->isChecked(); }

// Depends on choice_, which accept() fills in, so ask after acceptance. The check box and backend
// are read live.
std::optional<QString> SeparationChoiceDialog::stem_split_backend() const {
    return import_stem_backend(choice_, also_split_music(), split_mode());
}

// The stems option has no value of its own: choice_ then holds the cloud or local mode. It is set
// before the base call, which closes the dialog and signals acceptance to anyone ready to read the
// result.
void SeparationChoiceDialog::accept() {
    if (open_->isChecked()) choice_ = QString::fromLatin1(OPEN_ONLY);
    else if (click_->isChecked()) choice_ = QString::fromLatin1(CLICK_SPLIT);
    else choice_ = split_mode();
    QDialog::accept();
}

} // namespace qv
