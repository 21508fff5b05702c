/*
 * Keeps tags_, the rows of list_ and the row-keyed errors_ in step while one form edits the
 * current row. User edits go through live_edit(), which stores valid input in the tag, sets or
 * clears the row's error, and then has the list row, preview, error text and OK button redrawn. In
 * the other direction on_row_selected() fills the form from the tag with updating_ set, so that
 * the fill is not taken for an edit. Handlers that add, copy or drop rows change tags_ before the
 * list. The app-wide slots reach the settings only in on_ok().
 */
#include "gui/dialogs/midi_commands_dialog.h"

#include "gui/dialogs/command_builder_dialog.h"
#include "gui/dialogs/global_commands_tab.h"
#include "gui/dialogs/import_tags_dialog.h"
#include "gui/theme/icons.h"
#include "gui/theme/theme.h"
#include "gui/widgets/dialog_layouts.h"
#include "gui/widgets/notify.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRegularExpression>
#include <QTabWidget>
#include <QVBoxLayout>

namespace qv {
namespace {

struct Trigger {
    const char *id;
    const char *label;
};
// The combo box lists these in this order and carries the id as item data. The id is what a tag
// stores, so changing one breaks the match with existing tags; the label is display text only.
constexpr Trigger _TRIGGERS[] = {
    {"load", "On song load"}, {"play", "On play"}, {"stop", "On stop"}, {"time", "At time"}};

// An unknown trigger is shown by its id. Timed tags don't come through here from the list, since
// refresh_item() prints their timestamp instead.
QString trigger_label(const QString &trigger) {
    for (const Trigger &t : _TRIGGERS)
        if (trigger == QLatin1String(t.id)) return QString::fromLatin1(t.label);
    return trigger;
}

// Shared by live_edit() and command_error(), so typed and imported tags report an empty command
// list in the same words.
const QString NO_COMMANDS = QStringLiteral("At least one command is required");
const QString BAD_TIME = QStringLiteral("Time must be MM:SS or MM:SS.mmm");

// A tag's copy made through its dictionary form, as stored tags are.
MidiCommandTag copy_of(const MidiCommandTag &tag) {
    // If the dictionary form can't be read back, a plain copy is used, so a tag is never lost in
    // copying.
    if (auto copy = MidiCommandTag::from_dict(tag.to_dict())) return *copy;
    return tag;
}

// The error a tag's commands would give if they had been typed.
std::optional<QString> command_error(const MidiCommandTag &tag) {
    // Stops at the first command with problems and joins that command's messages with "; ", as
    // live_edit() does. No value means the tag passes, which makes set_row_error() clear the row.
    if (tag.commands.empty()) return NO_COMMANDS;
    for (const MidiCommand &c : tag.commands) {
        const QStringList problems = c.validate();
        if (!problems.isEmpty()) return problems.join(QStringLiteral("; "));
    }
    return std::nullopt;
}

QPushButton *icon_button(const QString &icon, const QString &text, QWidget *parent) {
    auto *b = new QPushButton(icons::icon(icon), text, parent);
    b->setCursor(Qt::PointingHandCursor);
    return b;
}

} // namespace

std::optional<qint64> _parse_time_field(const QString &text) {
    static const QRegularExpression form(QStringLiteral(R"(^([0-9]{1,3}):([0-9]{2})(?:\.([0-9]{1,3}))?$)"));
    const QRegularExpressionMatch m = form.match(text.trimmed());
    if (!m.hasMatch()) return std::nullopt;
    // The pattern alone lets "1:75" through; this turns it down. "3:07.5" goes on as "3", "07" and
    // "5", and "3:07" with an empty third part.
    if (m.captured(2).toInt() > 59) return std::nullopt;
    return parse_timestamp_ms(m.captured(1), m.captured(2), m.captured(3));
}

// The tags are copied, so cancelling leaves the caller's untouched. A negative playhead is raised
// to 0, which keeps the times made from it in on_add() and on_playhead() from going below zero.
MidiCommandsDialog::MidiCommandsDialog(const std::vector<MidiCommandTag> &tags, QWidget *parent,
                                       qint64 playhead_ms, int default_channel)
    : QDialog(parent), playhead_ms_(std::max<qint64>(0, playhead_ms)), default_channel_(default_channel) {
    for (const MidiCommandTag &t : tags) tags_.push_back(copy_of(t));

    setWindowTitle(QStringLiteral("Custom MIDI Commands (Stage Rizod)"));
    setMinimumSize(720, 460);
    resize(840, 540);

    auto *root = new QVBoxLayout(this);
    root->setContentsMargins(Spacing::LARGE, Spacing::LARGE, Spacing::LARGE, Spacing::LARGE);
    root->setSpacing(Spacing::MEDIUM);
    tabs_ = new QTabWidget(this);
    auto *song_tab = new QWidget;
    build_song_tab(song_tab);
    tabs_->addTab(song_tab, QStringLiteral("This song"));
    global_ = new GlobalCommandsTab;
    tabs_->addTab(global_, QStringLiteral("App commands (.st4b)"));
    root->addWidget(tabs_, 1);

    buttons_ = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    connect(buttons_, &QDialogButtonBox::accepted, this, &MidiCommandsDialog::on_ok);
    connect(buttons_, &QDialogButtonBox::rejected, this, &QDialog::reject);
    root->addWidget(buttons_);
    // An edit on the app tab can make or break the OK button, which refresh_state() sets from both
    // tabs. It needs global_ and buttons_, so it must not run before this point.
    connect(global_, &GlobalCommandsTab::changed, this, &MidiCommandsDialog::refresh_state);

    {
        // Without the blocker the list could report changes while it is still being filled.
        const QSignalBlocker block(list_);
        for (const MidiCommandTag &t : tags_) append_item(t);
    }
    if (!tags_.empty()) list_->setCurrentRow(0);
    // Needed for an empty list, where no row change is signalled: it disables the form and sets
    // the OK button.
    on_row_selected();
}

MidiCommandsDialog::~MidiCommandsDialog() = default;

// Signals are connected at the end, after the combo box has its items, so that filling it does not
// call live_edit(). At this stage global_ and buttons_ are still null.
void MidiCommandsDialog::build_song_tab(QWidget *tab) {
    auto *layout = new QVBoxLayout(tab);
    layout->setContentsMargins(Spacing::MEDIUM, Spacing::MEDIUM, Spacing::MEDIUM, Spacing::MEDIUM);
    layout->setSpacing(Spacing::MEDIUM);

    auto *intro = new QLabel(
        QStringLiteral("Stage Rizod executes these MIDI commands from the song's lyrics - on song load, on "
                       "play/stop, or at an exact time. They are exported as [midi...] tag lines; timestamps "
                       "follow your cuts and tempo edits automatically. All values are 0-127 (if your device "
                       "counts 1-128, subtract 1)."),
        tab);
    intro->setWordWrap(true);
    intro->setStyleSheet(label_style(css(Colors::TEXT_SECONDARY), Fonts::SIZE_SMALL));
    layout->addWidget(intro);

    auto *scope = new QLabel(
        QStringLiteral("Stage Rizod only - these are written into the exported Stage Rizod song. Reaper, Ableton "
                       "and plain-folder exports don't include them (drive those rigs from a MIDI/automation "
                       "track in the DAW instead)."),
        tab);
    scope->setWordWrap(true);
    scope->setStyleSheet(QStringLiteral("color: %1; background-color: %2; border: none; border-left: 3px solid %1;"
                                        " border-radius: 3px; padding: 6px 8px; font-size: %3px;")
                             .arg(css(Colors::INFO), css(Colors::BG_DARKEST))
                             .arg(Fonts::SIZE_SMALL));
    layout->addWidget(scope);

    auto *body = new QHBoxLayout;
    body->setSpacing(Spacing::LARGE);
    layout->addLayout(body, 1);

    auto *left = new QVBoxLayout;
    left->setSpacing(Spacing::SMALL);
    list_ = new QListWidget(tab);
    list_->setMinimumWidth(300);
    left->addWidget(list_, 1);
    auto *row1 = new QHBoxLayout;
    add_ = icon_button(QStringLiteral("circle-plus"), QStringLiteral("Add"), tab);
    duplicate_ = icon_button(QStringLiteral("copy"), QStringLiteral("Duplicate"), tab);
    remove_ = icon_button(QStringLiteral("trash"), QStringLiteral("Remove"), tab);
    row1->addWidget(add_);
    row1->addWidget(duplicate_);
    row1->addWidget(remove_);
    row1->addStretch(1);
    left->addLayout(row1);
    auto *row2 = new QHBoxLayout;
    import_ = icon_button(QStringLiteral("clipboard-paste"), QStringLiteral("Import tags…"), tab);
    import_->setToolTip(QStringLiteral("Paste [midi...] tags from existing Stage Rizod lyrics."));
    row2->addWidget(import_);
    row2->addStretch(1);
    left->addLayout(row2);
    body->addLayout(left, 1);

    group_ = new QGroupBox(QStringLiteral("Tag"), tab);
    form_ = styled_form(group_);
    trigger_ = new QComboBox(group_);
    for (const Trigger &t : _TRIGGERS) trigger_->addItem(QString::fromLatin1(t.label), QString::fromLatin1(t.id));
    form_->addRow(QStringLiteral("Fires"), trigger_);

    time_row_ = new QWidget(group_);
    auto *time_layout = new QHBoxLayout(time_row_);
    time_layout->setContentsMargins(0, 0, 0, 0);
    time_ = new QLineEdit(time_row_);
    time_->setPlaceholderText(QStringLiteral("MM:SS.mmm"));
    playhead_btn_ = icon_button(QStringLiteral("pin"), QStringLiteral("Playhead"), time_row_);
    playhead_btn_->setToolTip(QStringLiteral("Set the time to the current playhead position."));
    time_layout->addWidget(time_, 1);
    time_layout->addWidget(playhead_btn_);
    // Time field and playhead button share one container, so refresh_state() can hide them and
    // their label as a single form row.
    form_->addRow(QStringLiteral("Time"), time_row_);

    auto *commands_row = new QWidget(group_);
    auto *commands_layout = new QHBoxLayout(commands_row);
    commands_layout->setContentsMargins(0, 0, 0, 0);
    commands_ = new QLineEdit(commands_row);
    commands_->setPlaceholderText(QStringLiteral("PC5@1, CC7.100@1"));
    commands_->setToolTip(QStringLiteral(
        "Comma-separated Stage Rizod commands: PC<prog>[.<bank>]@<ch>, CC<ctrl>.<val>@<ch>, "
        "N<note>[.<vel>]@<ch>, SX <hex>, SS<song>, START, STOP, CONTINUE"));
    add_command_ = icon_button(QStringLiteral("plus"), QStringLiteral("Add command…"), commands_row);
    commands_layout->addWidget(commands_, 1);
    commands_layout->addWidget(add_command_);
    form_->addRow(QStringLiteral("Commands"), commands_row);

    note_ = new QLineEdit(group_);
    note_->setPlaceholderText(QStringLiteral("e.g. Kill reverb before solo"));
    note_->setToolTip(QStringLiteral("Your own label - saved with the project, never exported."));
    form_->addRow(QStringLiteral("Note"), note_);

    preview_ = new QLabel(group_);
    preview_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    preview_->setWordWrap(true);
    preview_->setMinimumHeight(28);
    preview_->setStyleSheet(QStringLiteral("QLabel { font-family: %1; font-size: %2px; color: %3;"
                                           " background-color: %4; border: 1px solid %5; border-radius: 4px;"
                                           " padding: 4px 6px; }")
                                .arg(QString::fromLatin1(Fonts::FAMILY_MONO))
                                .arg(Fonts::SIZE_SMALL)
                                .arg(css(Colors::TEXT_PRIMARY), css(Colors::BG_DARKEST), css(Colors::BORDER)));
    form_->addRow(QStringLiteral("Tag"), preview_);

    error_ = new QLabel(group_);
    error_->setWordWrap(true);
    error_->setStyleSheet(label_style(css(Colors::ERROR), Fonts::SIZE_SMALL));
    form_->addRow(error_);
    body->addWidget(group_, 2);

    connect(list_, &QListWidget::currentRowChanged, this, &MidiCommandsDialog::on_row_selected);
    // Ticking a row changes only the tag's enabled flag. errors_ is left alone, so a disabled tag
    // with an error still holds back OK. The updating_ test drops the signals that refresh_item()
    // causes by setting text and tooltip.
    connect(list_, &QListWidget::itemChanged, this, [this](QListWidgetItem *item) {
        if (updating_ || !item) return;
        const int row = list_->row(item);
        if (row >= 0 && row < static_cast<int>(tags_.size()))
            tags_[static_cast<size_t>(row)].enabled = item->checkState() == Qt::Checked;
    });
    // Unlike textEdited below, currentIndexChanged also fires when code sets the index, so this
    // guard is what keeps on_row_selected() from starting an edit.
    connect(trigger_, &QComboBox::currentIndexChanged, this, [this] {
        if (!updating_) live_edit();
    });
    for (QLineEdit *edit : {time_, commands_, note_})
        connect(edit, &QLineEdit::textEdited, this, [this] {
            if (!updating_) live_edit();
        });
    connect(playhead_btn_, &QPushButton::clicked, this, &MidiCommandsDialog::on_playhead);
    connect(add_command_, &QPushButton::clicked, this, &MidiCommandsDialog::on_add_command);
    connect(add_, &QPushButton::clicked, this, &MidiCommandsDialog::on_add);
    connect(duplicate_, &QPushButton::clicked, this, &MidiCommandsDialog::on_duplicate);
    connect(remove_, &QPushButton::clicked, this, &MidiCommandsDialog::on_remove);
    connect(import_, &QPushButton::clicked, this, &MidiCommandsDialog::on_import);
}

QPushButton *MidiCommandsDialog::ok_button() const { return buttons_->button(QDialogButtonBox::Ok); }

bool MidiCommandsDialog::time_row_visible() const { return form_->isRowVisible(time_row_); }

// Gives -1 when nothing is selected or the row has no tag behind it, so callers need test only for
// a negative value before indexing tags_.
int MidiCommandsDialog::current_row() const {
    const int row = list_->currentRow();
    return row >= 0 && row < static_cast<int>(tags_.size()) ? row : -1;
}

// ---- list entries -------------------------------------------------------------------

void MidiCommandsDialog::append_item(const MidiCommandTag &tag) { insert_item(list_->count(), tag); }

// tags_ must already hold the tag at this row: the argument supplies just the check state, while
// refresh_item() takes the text from tags_.
void MidiCommandsDialog::insert_item(int row, const MidiCommandTag &tag) {
    auto *item = new QListWidgetItem;
    item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
    // The old value is put back rather than false, so a caller that has updating_ set keeps its
    // guard.
    const bool was = updating_;
    updating_ = true;
    item->setCheckState(tag.enabled ? Qt::Checked : Qt::Unchecked);
    list_->insertItem(row, item);
    updating_ = was;
    refresh_item(row);
}

void MidiCommandsDialog::refresh_item(int row) {
    QListWidgetItem *item = list_->item(row);
    if (!item || row >= static_cast<int>(tags_.size())) return;
    const MidiCommandTag &tag = tags_[static_cast<size_t>(row)];
    const QString when = tag.trigger == TRIGGER_TIME ? format_timestamp(static_cast<double>(tag.time_ms))
                                                     : trigger_label(tag.trigger);
    // A note replaces the command description: a tag on "play" noted "Kill reverb" reads "On play
    // -  Kill reverb". The tooltip still gives the full tag text.
    const QString what = tag.note.isEmpty() ? tag.describe() : tag.note;
    const bool was = updating_;
    updating_ = true;
    item->setText(when + QStringLiteral("  -  ") + what);
    item->setToolTip(tag.to_st4());
    updating_ = was;
}

// ---- form ----------------------------------------------------------------------------------

void MidiCommandsDialog::on_row_selected() {
    const int row = current_row();
    const bool selected = row >= 0;
    group_->setEnabled(selected);
    duplicate_->setEnabled(selected);
    remove_->setEnabled(selected);
    // Setting the combo box would otherwise run live_edit() on a half-filled form and write the
    // previous row's commands and note into this tag.
    updating_ = true;
    if (selected) {
        const MidiCommandTag &tag = tags_[static_cast<size_t>(row)];
        int at = trigger_->findData(tag.trigger);
        // An unknown trigger is shown as "At time". The tag keeps its own trigger until the first
        // edit, when live_edit() stores the combo box's choice.
        if (at < 0) at = trigger_->findData(TRIGGER_TIME);
        trigger_->setCurrentIndex(at);
        time_->setText(format_timestamp(static_cast<double>(tag.time_ms)));
        QStringList parts;
        for (const MidiCommand &c : tag.commands) parts << c.to_st4();
        commands_->setText(parts.join(QStringLiteral(", ")));
        note_->setText(tag.note);
    } else {
        time_->clear();
        commands_->clear();
        note_->clear();
    }
    updating_ = false;
    refresh_state();
}

// Reads the whole form back into the current tag whichever field changed. Trigger and note are
// stored at once; time and commands are stored only if they are valid, so the tag keeps its last
// good values beside the error.
void MidiCommandsDialog::live_edit() {
    const int row = current_row();
    if (row < 0) return;
    MidiCommandTag &tag = tags_[static_cast<size_t>(row)];
    tag.trigger = trigger_->currentData().toString();
    tag.note = note_->text().trimmed();

    bool bad_time = false;
    // With other triggers the time text is not looked at, so it can't cause an error, and time_ms
    // stays as it was for a switch back to "At time".
    if (tag.trigger == TRIGGER_TIME) {
        if (const auto ms = _parse_time_field(time_->text())) tag.time_ms = *ms;
        else bad_time = true;
    }

    std::optional<QString> error;
    QStringList pieces;
    // Blank pieces are skipped, so a trailing or doubled comma is harmless: "PC5@1,, CC7.100@1"
    // gives two pieces.
    for (const QString &piece : commands_->text().split(','))
        if (!piece.trimmed().isEmpty()) pieces << piece;
    if (pieces.isEmpty()) {
        tag.commands.clear();
        error = NO_COMMANDS;
    } else {
        // Commands are gathered apart and moved into the tag only if all pass. If the second of
        // three fails, the loop stops there, the third is not checked, and the tag keeps its
        // earlier commands.
        std::vector<MidiCommand> parsed;
        for (const QString &piece : pieces) {
            const Result<MidiCommand> cmd = parse_command(piece);
            if (!cmd.ok()) {
                error = cmd.error();
                break;
            }
            const QStringList problems = cmd->validate();
            if (!problems.isEmpty()) {
                error = problems.join(QStringLiteral("; "));
                break;
            }
            parsed.push_back(*cmd);
        }
        if (!error) tag.commands = std::move(parsed);
    }
    // One message is kept per row, and a bad time takes the place of a command error. Once the
    // time is corrected, the command error shows again.
    if (bad_time) error = BAD_TIME;
    // The error has to be recorded before refresh_state(), which decides from errors_ what to show
    // and whether OK is enabled.
    set_row_error(row, error);
    refresh_item(row);
    refresh_state();
}

// Rows without an error have no entry at all, which is why errors_.empty() can stand for "every
// row passes" elsewhere.
void MidiCommandsDialog::set_row_error(int row, const std::optional<QString> &error) {
    if (error) errors_[row] = *error;
    else errors_.erase(row);
}

void MidiCommandsDialog::refresh_state() {
    const int row = current_row();
    form_->setRowVisible(time_row_, row >= 0 && trigger_->currentData().toString() == TRIGGER_TIME);
    // The current row's own error comes first and blanks the preview, since the tag then holds
    // older values than the form. Otherwise the preview is shown and the error label may point to
    // another row.
    const auto own = row >= 0 ? errors_.find(row) : errors_.end();
    if (own != errors_.end()) {
        error_->setText(own->second);
        preview_->clear();
    } else {
        preview_->setText(row >= 0 ? tags_[static_cast<size_t>(row)].to_st4() : QString());
        // The map is ordered by row, so begin() is the topmost faulty one; row 2 is reported as
        // "Tag 3" because users count from 1.
        error_->setText(errors_.empty() ? QString()
                                        : QStringLiteral("Tag %1 has an error - fix it before saving.")
                                              .arg(errors_.begin()->first + 1));
    }
    ok_button()->setEnabled(errors_.empty() && !global_->has_errors());
}

// ---- buttons -------------------------------------------------------------------------------

void MidiCommandsDialog::on_playhead() {
    // setText() does not emit textEdited, so live_edit() has to be called by hand. The position is
    // the one passed to the constructor and does not move while the dialog is open.
    time_->setText(format_timestamp(static_cast<double>(playhead_ms_)));
    live_edit();
}

void MidiCommandsDialog::on_add_command() {
    CommandBuilderDialog builder(this, default_channel_);
    if (run_dialog(builder) != QDialog::Accepted || !builder.result_command) return;
    // The new command is appended, so "PC5@1" and a built CC7.100@1 become "PC5@1, CC7.100@1". A
    // blank field gets no leading comma.
    QString text = commands_->text();
    if (!text.trimmed().isEmpty()) text += QStringLiteral(", ");
    commands_->setText(text + builder.result_command->to_st4());
    live_edit();
}

void MidiCommandsDialog::on_add() {
    MidiCommandTag tag;
    tag.trigger = TRIGGER_TIME;
    tag.time_ms = playhead_ms_;
    tags_.push_back(tag);
    append_item(tag);
    // Selecting the row loads the new tag into the form. live_edit() then reads the empty command
    // field back and records NO_COMMANDS, so OK is disabled until a command is entered.
    list_->setCurrentRow(static_cast<int>(tags_.size()) - 1);
    live_edit();
    commands_->setFocus();
}

void MidiCommandsDialog::on_duplicate() {
    const int row = current_row();
    if (row < 0) return;
    tags_.insert(tags_.begin() + row + 1, copy_of(tags_[static_cast<size_t>(row)]));
    // Errors below the copied row move down with their tags: duplicating row 1 with errors at 1
    // and 3 leaves them at 1 and 4.
    std::map<int, QString> moved;
    for (const auto &[r, e] : errors_) moved[r > row ? r + 1 : r] = e;
    errors_ = std::move(moved);
    {
        // Signals are held back while the list changes, and on_row_selected() is called once
        // afterwards, when tags_, errors_ and list agree again.
        const QSignalBlocker block(list_);
        insert_item(row + 1, tags_[static_cast<size_t>(row) + 1]);
        list_->setCurrentRow(row + 1);
    }
    on_row_selected();
}

void MidiCommandsDialog::on_remove() {
    const int row = current_row();
    if (row < 0) return;
    tags_.erase(tags_.begin() + row);
    // The removed row's error goes with it and later ones move up: removing row 2 with errors at
    // 0, 2 and 3 leaves 0 and 2.
    std::map<int, QString> moved;
    for (const auto &[r, e] : errors_)
        if (r != row) moved[r > row ? r - 1 : r] = e;
    errors_ = std::move(moved);
    {
        const QSignalBlocker block(list_);
        // takeItem() hands the item over to the caller, so it must be deleted here.
        delete list_->takeItem(row);
        // Selects the tag that moved up into this row, or the new last one if the last was
        // removed. For an emptied list this is -1, and on_row_selected() then clears and disables
        // the form.
        list_->setCurrentRow(std::min(row, list_->count() - 1));
    }
    on_row_selected();
}

void MidiCommandsDialog::on_import() {
    ImportTagsDialog dialog(this);
    if (run_dialog(dialog) != QDialog::Accepted || dialog.result_tags.empty()) return;
    {
        // Each tag, its error and its list row are added in that order, and the form is loaded
        // once at the end with the last imported tag.
        const QSignalBlocker block(list_);
        for (const MidiCommandTag &tag : dialog.result_tags) {
            tags_.push_back(copy_of(tag));
            const int row = static_cast<int>(tags_.size()) - 1;
            // Imported tags are held to the same checks as typed ones, so a
            // value out of range cannot leave the dialog unseen.
            set_row_error(row, command_error(tags_.back()));
            append_item(tags_.back());
        }
        list_->setCurrentRow(list_->count() - 1);
    }
    on_row_selected();
}

void MidiCommandsDialog::on_ok() {
    // save() comes after this test and before accept(), so invalid slots are not stored and Cancel
    // leaves the settings as they were.
    if (!errors_.empty() || global_->has_errors()) return;
    global_->save();
    accept();
}

std::vector<MidiCommandTag> MidiCommandsDialog::result_tags() const {
    std::vector<MidiCommandTag> out;
    for (const MidiCommandTag &t : tags_)
        if (!t.commands.empty()) out.push_back(t);
    return out;
}

} // namespace qv
