/*
 * Edits the names given to raw MIDI messages as a table with one row per message, and manages
 * named presets of the whole list. The table holds the working state, and baseline_ remembers the
 * names it was last loaded from or saved as. An edit restarts a delay timer; when it runs out,
 * save() applies the difference between table and baseline_ to the names on disk, so changes from
 * other editors survive. Clearing and loading a preset replace the stored names instead of
 * merging. The loading_ flag marks table changes made by the code, so that they do not schedule a
 * save.
 */
#include "gui/rig/generic_midi_panel.h"

#include "gui/rig/raw_names_notifier.h"
#include "gui/theme/icons.h"
#include "gui/theme/theme.h"
#include "gui/widgets/notify.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLoggingCategory>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <tuple>

Q_LOGGING_CATEGORY(lcGenericMidi, "rig.generic_midi")

namespace qv {
namespace {

const QString TITLE = QStringLiteral("Generic MIDI");

// Pairs the text shown in the combo with the id kept as item data, which becomes part of the name
// key.
struct Kind {
    const char *label;
    const char *id;
};
constexpr Kind KINDS[] = {{"Control Change (CC)", "cc"}, {"Program Change (PC)", "pc"}};

// A cell editor inside a container whose margins keep the control's corners
// clear of the cell edges.
QWidget *wrap(QWidget *editor) {
    // Created without a parent: the layout makes the editor a child of the box, and the table
    // takes ownership of the box once it is set as a cell widget. Removing the row therefore
    // disposes of both.
    auto *box = new QWidget;
    box->setAttribute(Qt::WA_TranslucentBackground);
    auto *l = new QHBoxLayout(box);
    l->setContentsMargins(6, 5, 6, 5);
    l->setSpacing(0);
    l->addWidget(editor);
    return box;
}

// The cell widget is the container made by wrap(), so the real editor has to be searched for among
// its children. Gives null when the cell has no widget.
template <typename T>
T *editor_in(QTableWidget *table, int row, int column) {
    QWidget *box = table->cellWidget(row, column);
    return box ? box->findChild<T *>() : nullptr;
}

} // namespace

// Uses the given timer scheduler or creates its own when there is none. The widgets are built
// first because loading presets and names writes straight into them.
GenericMidiPanel::GenericMidiPanel(QWidget *parent, std::shared_ptr<TimerScheduler> timers)
    : QWidget(parent), timers_(timers ? std::move(timers) : std::make_shared<QtTimerScheduler>()) {
    build_ui();
    reload_presets();
    load_names();
    connect(&raw_names_notifier(), &RawNamesNotifier::raw_names_saved, this,
            [this](const QString &profile_id, QObject *source) {
                // Skips the panel's own announcements from save(), whose names it already has, and
                // those for other profiles.
                if (source != this && profile_id == QLatin1String(GENERIC_PROFILE_ID)) reload_if_changed_on_disk();
            });
}

// The timer's callback captures this, and the scheduler is shared and may outlive the panel, so a
// waiting timer must not be left behind.
GenericMidiPanel::~GenericMidiPanel() { cancel_save(); }

void GenericMidiPanel::build_ui() {
    auto *root = new QVBoxLayout(this);
    root->setContentsMargins(Spacing::XL, Spacing::LARGE, Spacing::XL, Spacing::LARGE);
    root->setSpacing(Spacing::MEDIUM);

    auto *intro = new QLabel(QStringLiteral("Name your MIDI messages: \"Solo Boost\" instead of \"CC 20\"."), this);
    intro->setStyleSheet(label_style(css(Colors::TEXT_SECONDARY), Fonts::SIZE_BODY));
    intro->setWordWrap(true);
    intro->setToolTip(QStringLiteral(
        "Names appear everywhere Generic MIDI does: the Add Marker menu, marker labels on the timeline, "
        "and the marker editor.\nChanges save automatically."));
    root->addWidget(intro);

    auto *presets = new QHBoxLayout;
    presets->setSpacing(Spacing::MEDIUM);
    presets->addWidget(new QLabel(QStringLiteral("Preset:"), this));
    preset_combo_ = new QComboBox(this);
    preset_combo_->setMinimumWidth(160);
    preset_combo_->setToolTip(
        QStringLiteral("Saved snapshots of this name list - e.g. one per device you point Generic MIDI at."));
    presets->addWidget(preset_combo_);
    load_btn_ = new QPushButton(QStringLiteral("Load"), this);
    load_btn_->setToolTip(QStringLiteral("Replace the current names with this preset."));
    save_preset_btn_ = new QPushButton(QStringLiteral("Save as preset…"), this);
    save_preset_btn_->setToolTip(QStringLiteral("Save the current names as a new preset."));
    delete_btn_ = new QPushButton(QStringLiteral("Delete"), this);
    delete_btn_->setToolTip(QStringLiteral("Delete the selected preset (the current names are untouched)."));
    for (QPushButton *b : {load_btn_, save_preset_btn_, delete_btn_}) {
        b->setCursor(Qt::PointingHandCursor);
        presets->addWidget(b);
    }
    presets->addStretch(1);
    root->addLayout(presets);

    table_ = new QTableWidget(0, 4, this);
    table_->setHorizontalHeaderLabels(
        {QStringLiteral("Message"), QStringLiteral("Channel"), QStringLiteral("Number"), QStringLiteral("Name")});
    table_->verticalHeader()->setVisible(false);
    table_->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    // A fixed height leaves room for the cell editors: 44 pixels less the 5-pixel margins above
    // and below in wrap() gives them about 34.
    table_->verticalHeader()->setDefaultSectionSize(44);
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    QHeaderView *header = table_->horizontalHeader();
    header->setSectionResizeMode(COL_MESSAGE, QHeaderView::Fixed);
    header->setSectionResizeMode(COL_CHANNEL, QHeaderView::Fixed);
    header->setSectionResizeMode(COL_NUMBER, QHeaderView::Fixed);
    header->setSectionResizeMode(COL_NAME, QHeaderView::Stretch);
    table_->setColumnWidth(COL_MESSAGE, 230);
    table_->setColumnWidth(COL_CHANNEL, 110);
    table_->setColumnWidth(COL_NUMBER, 110);
    table_->setStyleSheet(QStringLiteral("QTableWidget::item { padding: 0px 10px; }"));
    table_->setMinimumHeight(220);
    root->addWidget(table_, 1);

    auto *actions = new QHBoxLayout;
    actions->setSpacing(Spacing::MEDIUM);
    add_btn_ = new QPushButton(icons::icon(QStringLiteral("circle-plus")), QStringLiteral("Add name"), this);
    remove_btn_ = new QPushButton(icons::icon(QStringLiteral("trash")), QStringLiteral("Remove selected"), this);
    clear_btn_ = new QPushButton(QStringLiteral("Clear all names"), this);
    clear_btn_->setToolTip(QStringLiteral("Back to the defaults - markers show plain \"CC 20\" / \"PC 5\" again."));
    for (QPushButton *b : {add_btn_, remove_btn_, clear_btn_}) {
        b->setCursor(Qt::PointingHandCursor);
        actions->addWidget(b);
    }
    actions->addStretch(1);
    root->addLayout(actions);

    // Only the name column holds table items that matter here; the other three columns use
    // widgets, whose signals add_row() connects.
    connect(table_, &QTableWidget::itemChanged, this, [this](QTableWidgetItem *item) {
        if (!loading_ && item && item->column() == COL_NAME) schedule_save();
    });
    connect(add_btn_, &QPushButton::clicked, this, &GenericMidiPanel::on_add);
    connect(remove_btn_, &QPushButton::clicked, this, &GenericMidiPanel::on_remove);
    connect(clear_btn_, &QPushButton::clicked, this, &GenericMidiPanel::on_clear_all);
    connect(save_preset_btn_, &QPushButton::clicked, this, &GenericMidiPanel::on_save_preset);
    connect(load_btn_, &QPushButton::clicked, this, &GenericMidiPanel::on_load_preset);
    connect(delete_btn_, &QPushButton::clicked, this, &GenericMidiPanel::on_delete_preset);
}

QComboBox *GenericMidiPanel::kind_combo(int row) const { return editor_in<QComboBox>(table_, row, COL_MESSAGE); }
QSpinBox *GenericMidiPanel::channel_box(int row) const { return editor_in<QSpinBox>(table_, row, COL_CHANNEL); }
QSpinBox *GenericMidiPanel::number_box(int row) const { return editor_in<QSpinBox>(table_, row, COL_NUMBER); }

// Appends one row. An unknown kind leaves the first entry, control change, selected, and the spin
// boxes clamp channel to 1..16 and number to 0..127.
void GenericMidiPanel::add_row(const QString &kind, int channel, int number, const QString &name) {
    const int row = table_->rowCount();
    table_->insertRow(row);

    auto *kind_box = new QComboBox;
    for (const Kind &k : KINDS) kind_box->addItem(QString::fromLatin1(k.label), QString::fromLatin1(k.id));
    const int at = kind_box->findData(kind);
    if (at >= 0) kind_box->setCurrentIndex(at);
    auto *channel_spin = new QSpinBox;
    channel_spin->setRange(1, 16);
    channel_spin->setValue(channel);
    auto *number_spin = new QSpinBox;
    number_spin->setRange(0, 127);
    number_spin->setValue(number);
    table_->setCellWidget(row, COL_MESSAGE, wrap(kind_box));
    table_->setCellWidget(row, COL_CHANNEL, wrap(channel_spin));
    table_->setCellWidget(row, COL_NUMBER, wrap(number_spin));
    table_->setItem(row, COL_NAME, new QTableWidgetItem(name));

    // Connected after the initial values are set, so setting them does not trigger these handlers.
    // The handlers do not capture the row, since its index shifts when rows above are removed;
    // save() reads the whole table anyway.
    connect(kind_box, &QComboBox::currentIndexChanged, this, [this] {
        if (!loading_) schedule_save();
    });
    for (QSpinBox *spin : {channel_spin, number_spin})
        connect(spin, &QSpinBox::valueChanged, this, [this] {
            if (!loading_) schedule_save();
        });
}

// Reads the table into a map keyed by message. Rows with a blank name are left out, which is how
// emptying a name removes it on the next save. When two rows describe the same message, the lower
// one wins: "A" and then "B" for CC 20 on channel 1 yields "B".
NameMap GenericMidiPanel::collect_names() const {
    NameMap names;
    for (int row = 0; row < table_->rowCount(); ++row) {
        QComboBox *kind = kind_combo(row);
        QSpinBox *channel = channel_box(row);
        QSpinBox *number = number_box(row);
        if (!kind || !channel || !number) continue;
        const QTableWidgetItem *item = table_->item(row, COL_NAME);
        const QString name = item ? item->text().trimmed() : QString();
        if (name.isEmpty()) continue;
        names[raw_name_key(kind->currentData().toString(), channel->value(), number->value())] = name;
    }
    return names;
}

// Replaces all rows with the given names. Keys that do not parse and blank names get no row.
void GenericMidiPanel::fill_table(const NameMap &names) {
    struct Entry {
        QString kind;
        int channel, number;
        QString name;
    };
    std::vector<Entry> entries;
    for (const auto &[key, name] : names) {
        const auto parsed = parse_raw_name_key(key);
        if (!parsed || name.trimmed().isEmpty()) continue;
        entries.push_back({parsed->kind, parsed->channel, parsed->number, name});
    }
    // Orders by kind, then channel, then number. The parts are compared as parsed, so number 9
    // comes before 20.
    std::sort(entries.begin(), entries.end(), [](const Entry &a, const Entry &b) {
        return std::tie(a.kind, a.channel, a.number, a.name) < std::tie(b.kind, b.channel, b.number, b.name);
    });
    // Held during the rebuild so that filling cells does not schedule a save. It has to be reset
    // afterwards, or the user's edits would go unsaved.
    loading_ = true;
    table_->setRowCount(0);
    for (const Entry &e : entries) add_row(e.kind, e.channel, e.number, e.name);
    loading_ = false;
}

// Table and baseline_ are set from the same map, because save() treats every difference between
// them as an edit by the user.
void GenericMidiPanel::load_names() {
    baseline_ = load_raw_names(QString::fromLatin1(GENERIC_PROFILE_ID));
    fill_table(baseline_);
}

void GenericMidiPanel::reload_if_changed_on_disk() {
    // Pending edits stay in the table: the save they wait for merges them
    // with what is on disk.
    if (save_pending()) return;
    // Rebuilds only on a real difference, so a refresh without news keeps the selection and any
    // unnamed row the user has just added.
    if (load_raw_names(QString::fromLatin1(GENERIC_PROFILE_ID)) != baseline_) load_names();
}

// Catches names that were written while the panel was hidden, including changes that no signal
// announced.
void GenericMidiPanel::showEvent(QShowEvent *event) {
    QWidget::showEvent(event);
    reload_if_changed_on_disk();
}

// Each call restarts the delay, so a burst of edits, such as stepping a spin box from 10 to 20,
// ends in one write after the last step.
void GenericMidiPanel::schedule_save() {
    cancel_save();
    save_timer_ = timers_->single_shot(SAVE_DELAY_MS, [this] {
        // The timer has fired, so its id is dropped first; otherwise cancel_save() inside save()
        // would try to cancel a finished timer.
        save_timer_ = 0;
        (void)save(false);
    });
}

// An id of 0 stands for no waiting timer, which makes repeated calls harmless.
void GenericMidiPanel::cancel_save() {
    if (save_timer_ != 0) timers_->cancel(save_timer_);
    save_timer_ = 0;
}

// Writes without waiting for the delay, with the same merge as the timed save. The result is
// dropped because save() reports a failure itself.
void GenericMidiPanel::save_now() { (void)save(false); }

// Stores the table, either as the complete list (replace) or merged into what is on disk. Say
// baseline_ has CC 20 "Solo", the disk has since gained CC 21 "Delay", and the user renames CC 20
// to "Boost". The merge starts from the disk, finds only CC 20 changed, and stores "Boost" and
// "Delay". Returns false after showing the error when the write fails.
bool GenericMidiPanel::save(bool replace) {
    cancel_save();
    const QString profile = QString::fromLatin1(GENERIC_PROFILE_ID);
    const NameMap current = collect_names();
    NameMap stored = current;
    if (!replace) {
        // Apply only what the table changed since it was loaded, so names
        // stored meanwhile by another editor are kept.
        stored = load_raw_names(profile);
        // A key that was loaded but is gone from the table was removed by the user. Changing a
        // row's number counts as such a removal plus an addition under the new key.
        for (const auto &[key, name] : baseline_)
            if (!current.contains(key)) stored.erase(key);
        for (const auto &[key, name] : current) {
            const auto was = baseline_.find(key);
            // Names the user did not touch are skipped, so a rename made elsewhere in the meantime
            // is not overwritten with the old text.
            if (was == baseline_.end() || was->second != name) stored[key] = name;
        }
    }
    const OverlayWrite written = save_raw_names(stored, profile);
    // Leaving here keeps baseline_ unchanged, so the next save finds the same differences and
    // tries them again.
    if (!written.ok()) {
        toast_error(TITLE, QStringLiteral("Could not save names: %1").arg(written.error()));
        return false;
    }
    baseline_ = stored;
    // Needed when the merge brought in names the table lacks. Otherwise the table is left alone,
    // which spares the user's selection and unnamed rows.
    if (stored != current) fill_table(stored);
    // Sent after baseline_ is up to date. Passing this as the source lets the panel's own handler
    // ignore it.
    emit raw_names_notifier().raw_names_saved(profile, this);
    emit rig_data_changed();
    return true;
}

// Refills the combo from storage and selects the given preset if it is listed; otherwise the first
// entry stays current. A read error is only logged.
void GenericMidiPanel::reload_presets(const QString &select) {
    QString error;
    const auto presets = load_raw_name_presets(QString::fromLatin1(GENERIC_PROFILE_ID), &error);
    if (!error.isEmpty()) qCWarning(lcGenericMidi, "Could not read the name presets: %s", qUtf8Printable(error));
    // Clearing and refilling moves the current index several times; blocking keeps those steps
    // from being reported as selections.
    const QSignalBlocker block(preset_combo_);
    preset_combo_->clear();
    for (const auto &[name, names] : presets) preset_combo_->addItem(name);
    const int at = preset_combo_->findText(select);
    if (at >= 0) preset_combo_->setCurrentIndex(at);
    // Load and Delete act on the selected preset, so they are disabled while there is none.
    const bool any = preset_combo_->count() > 0;
    load_btn_->setEnabled(any);
    delete_btn_->setEnabled(any);
}

void GenericMidiPanel::on_add() {
    // The new row has no name yet, so collect_names() passes over it until the user types one.
    add_row(QStringLiteral("cc"), 1, 0, QString());
    table_->scrollToBottom();
}

void GenericMidiPanel::on_remove() {
    std::vector<int> rows;
    // The selection lists cells, so one selected row can appear several times. Sorting puts the
    // repeats side by side, as std::unique requires.
    for (const QModelIndex &index : table_->selectionModel()->selectedIndexes()) rows.push_back(index.row());
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    if (rows.empty()) return;
    // Removes from the bottom up, so the remaining indexes stay valid. With rows 1 and 3 selected,
    // removing 1 first would move row 3 to position 2.
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) table_->removeRow(*it);
    schedule_save();
}

void GenericMidiPanel::on_clear_all() {
    // An empty table needs no confirmation. The save still runs, and because it replaces rather
    // than merges, it also clears stored names that the table does not show.
    if (table_->rowCount() > 0 &&
        !confirm(this, QStringLiteral("Clear all names"),
                 QStringLiteral("Remove every custom name? Markers go back to plain CC/PC numbers. "
                                "Saved presets are kept.")))
        return;
    loading_ = true;
    table_->setRowCount(0);
    loading_ = false;
    (void)save(true);
}

void GenericMidiPanel::on_save_preset() {
    // Taken from the table and not from disk, so edits still waiting for the timer are part of the
    // preset.
    const NameMap names = collect_names();
    if (names.empty()) {
        toast_warning(TITLE, QStringLiteral("Nothing to save - name a message first."));
        return;
    }
    const auto answer = ask_text(this, QStringLiteral("Save preset"), QStringLiteral("Preset name:"),
                                 preset_combo_->currentText());
    if (!answer || answer->trimmed().isEmpty()) return;
    const QString preset = answer->trimmed();
    const OverlayWrite written = save_raw_name_preset(preset, names, QString::fromLatin1(GENERIC_PROFILE_ID));
    if (!written.ok()) {
        toast_error(TITLE, written.error());
        return;
    }
    // Passing the name makes the preset just saved the selected one.
    reload_presets(preset);
    toast_success(TITLE, QStringLiteral("Preset \"%1\" saved.").arg(preset));
}

void GenericMidiPanel::on_load_preset() {
    if (preset_combo_->count() == 0) return;
    const QString preset = preset_combo_->currentText();
    // Read again rather than kept from the last refill, since the presets may have changed since.
    // If the chosen one is gone, only the combo is refreshed and the current names stay.
    const auto presets = load_raw_name_presets(QString::fromLatin1(GENERIC_PROFILE_ID));
    const auto found = presets.find(preset);
    if (found == presets.end()) {
        reload_presets();
        return;
    }
    fill_table(found->second);
    // The table must be filled first, because save() collects from it. Replacing drops names that
    // are not in the preset, where a merge could keep some of them. On failure save() has already
    // shown the error, so no success message follows.
    if (!save(true)) return;
    toast_success(TITLE, QStringLiteral("Preset \"%1\" loaded.").arg(preset));
}

void GenericMidiPanel::on_delete_preset() {
    if (preset_combo_->count() == 0) return;
    const QString preset = preset_combo_->currentText();
    if (!confirm(this, QStringLiteral("Delete preset"), QStringLiteral("Delete the preset \"%1\"?").arg(preset)))
        return;
    const OverlayWrite removed = delete_raw_name_preset(preset, QString::fromLatin1(GENERIC_PROFILE_ID));
    if (!removed.ok()) toast_error(TITLE, removed.error());
    // Runs after a failed deletion too, so that the combo shows what is really stored.
    reload_presets();
}

} // namespace qv
