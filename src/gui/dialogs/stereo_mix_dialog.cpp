/*
 * Lets a user edit the stereo listening mixes of one song, and pick the options for rendering such
 * mixes over several songs. The song dialog copies the given configuration and holds each mix in a
 * shared pointer that it also hands to that mix's tab, so a tick or a typed name changes the
 * dialog's own list at once and nothing has to be gathered from the widgets later. Tabs and the
 * mix list stay in the same order, since a tab index is used to find its mix. The caller's
 * configuration is not written to; the result is assembled on request. The batch dialog works on
 * its widgets alone and remembers their state in the application settings when accepted.
 */
#include "gui/dialogs/stereo_mix_dialog.h"

#include "core/model/stereo_mix_defaults.h"
#include "gui/theme/icons.h"
#include "gui/theme/stylesheet.h"
#include "gui/theme/theme.h"
#include "gui/widgets/file_dialogs.h"
#include "gui/widgets/notify.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSettings>
#include <QTabWidget>
#include <QTableWidget>
#include <QVBoxLayout>

namespace qv {

namespace {

// The values are the grid's column indexes, so their order has to match the four header labels and
// the column count given to the table.
enum MixColumn { STEM_COL, INFO_COL, LEFT_COL, RIGHT_COL };
const QString SEPARATOR = QStringLiteral("  ·  ");

// Push buttons inside a QDialog are auto-default, which lets Enter in a text field press one of
// them. Turning that off keeps Enter in the name or folder field from adding, removing or
// resetting mixes.
QPushButton *ghost_button(const QString &text, QWidget *parent) {
    auto *b = new QPushButton(text, parent);
    b->setProperty("class", QStringLiteral("ghost"));
    b->setAutoDefault(false);
    return b;
}

QLabel *wrapped_intro(const QString &text, QWidget *parent) {
    auto *l = new QLabel(text, parent);
    l->setWordWrap(true);
    l->setStyleSheet(label_style(css(Colors::TEXT_SECONDARY), Fonts::SIZE_SMALL));
    return l;
}

// The visible text is for the user; the item data, "mp3" or "wav", is what the dialogs read back
// and store. A format other than "wav", including an empty one, selects the MP3 entry.
QComboBox *format_box(const QString &format, QWidget *parent) {
    auto *combo = new QComboBox(parent);
    combo->addItem(QStringLiteral("MP3 (export bitrate)"), QStringLiteral("mp3"));
    combo->addItem(QStringLiteral("WAV (16-bit)"), QStringLiteral("wav"));
    combo->setCurrentIndex(format == QLatin1String("wav") ? 1 : 0);
    return combo;
}

// "Export to:", the folder field, "Browse…", a gap, "Format:" and the combo.
QHBoxLayout *output_row(QWidget *parent, QLineEdit *folder, QPushButton *browse, QComboBox *format) {
    // The row has no parent until the caller adds it to a layout. The stretch of 1 gives spare
    // width to the folder field, while the button and the combo keep their natural size.
    auto *row = new QHBoxLayout;
    row->addWidget(new QLabel(QStringLiteral("Export to:"), parent));
    row->addWidget(folder, 1);
    row->addWidget(browse);
    row->addSpacing(Spacing::LARGE);
    row->addWidget(new QLabel(QStringLiteral("Format:"), parent));
    row->addWidget(format);
    return row;
}

// A cell widget is stretched over its whole cell, which would leave a bare check box at the left
// edge. The wrapper fills the cell instead and its layout centres the box, taking it over as a
// child.
QWidget *centred_box(QCheckBox *box, QWidget *parent) {
    auto *cell = new QWidget(parent);
    auto *layout = new QHBoxLayout(cell);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setAlignment(Qt::AlignCenter);
    layout->addWidget(box);
    return cell;
}

QString folder_title() { return QStringLiteral("Stereo mix folder"); }

} // namespace

// ---- _MixTab ------------------------------------------------------------------------

QString _MixTab::row_name(const QString &filename) {
    QString name = filename;
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    // A dot at position 0 is not taken as the start of an extension, so a name such as ".wav" is
    // not cut down to nothing. Only the last dot counts: "a.b.wav" becomes "a.b".
    if (dot > 0) name.truncate(dot);
    name.replace(QLatin1Char('_'), QLatin1Char(' '));
    QString out;
    // A letter is upper case unless the character before it is also a letter, so digits and
    // punctuation start a new word as blanks do. "lead_VOX2b.wav" is first cut and spaced to "lead
    // VOX2b" and comes out as "Lead Vox2B".
    bool after_letter = false;
    for (const QChar c : std::as_const(name)) {
        if (c.isLetter()) {
            out += after_letter ? c.toLower() : c.toUpper();
            after_letter = true;
        } else {
            out += c;
            after_letter = false;
        }
    }
    return out;
}

QString _MixTab::info_text(const TrackModel &track, const BusRoutingConfig *routing) {
    QString info = role_value(track.role);
    if (routing) {
        // A click-like track takes its bus from the click setting and not from its role, and it
        // gets no "(live)" mark even when that bus is live. With no routing given, the text holds
        // just the role and the mute state.
        const bool click = is_click_like(track);
        const int bus = click ? routing->click_bus : routing->get_bus_for_role(role_value(track.role));
        info += SEPARATOR + routing->get_bus_name(bus);
        if (!click && is_live_bus(routing, bus)) info += QStringLiteral(" (live)");
    }
    if (track.mute) info += SEPARATOR + QStringLiteral("muted");
    return info;
}

_MixTab::_MixTab(std::shared_ptr<StereoMixDef> mix, const SongModel &song, bool has_guide,
                 const BusRoutingConfig *routing, QWidget *parent)
    : QWidget(parent), mix_(std::move(mix)) {
    // The song and the routing are read only while the rows are built and are not kept, so a tab
    // does not follow later changes to them. Initial widget states are set before the signals are
    // connected, which keeps the set-up from running the edit handlers.
    auto *layout = new QVBoxLayout(this);
    layout->setSpacing(Spacing::MEDIUM);

    auto *header = new QHBoxLayout;
    include_ = new QCheckBox(QStringLiteral("Include this mix"), this);
    include_->setChecked(mix_->enabled);
    header->addWidget(include_);
    header->addSpacing(Spacing::LARGE);
    header->addWidget(new QLabel(QStringLiteral("Name:"), this));
    name_ = new QLineEdit(mix_->name, this);
    name_->setMaximumWidth(240);
    header->addWidget(name_, 1);
    header->addStretch(1);
    // The order of these captions has to match the pairs in the sides array below, because button
    // and pair are matched by index.
    for (const char *text : {"All both", "All L", "All R", "None"}) {
        presets_.push_back(ghost_button(QString::fromUtf8(text), this));
        header->addWidget(presets_.back());
    }
    layout->addLayout(header);

    grid_ = new QTableWidget(0, 4, this);
    grid_->setHorizontalHeaderLabels({QStringLiteral("Stem"), QString(), QStringLiteral("Left"), QStringLiteral("Right")});
    grid_->verticalHeader()->setVisible(false);
    // Selection and cell editing are off because the grid is changed through its check boxes; the
    // stem name and the info text are for reading.
    grid_->setSelectionMode(QAbstractItemView::NoSelection);
    grid_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    grid_->setShowGrid(false);
    QHeaderView *h = grid_->horizontalHeader();
    h->setSectionResizeMode(STEM_COL, QHeaderView::Stretch);
    h->setSectionResizeMode(INFO_COL, QHeaderView::Stretch);
    for (const int column : {int(LEFT_COL), int(RIGHT_COL)}) {
        h->setSectionResizeMode(column, QHeaderView::Fixed);
        grid_->setColumnWidth(column, 60);
    }
    // The guide is not one of the song's tracks, so its send is stored under a reserved key
    // instead of a track id, and its row comes first.
    if (has_guide) add_row(GUIDE_KEY, QStringLiteral("Guide / Cues"), QStringLiteral("generated guide track"));
    for (const TrackModel &t : song.tracks) add_row(t.id, row_name(t.filename), info_text(t, routing));
    grid_->setEnabled(mix_->enabled);
    layout->addWidget(grid_, 1);

    // Excluding a mix greys out its grid but keeps its sends, so ticking the box again brings back
    // the same routing.
    connect(include_, &QCheckBox::toggled, this, [this](bool on) {
        mix_->enabled = on;
        grid_->setEnabled(on);
    });
    // The mix never gets a blank name: clearing the field stores "Mix" and shows it on the tab,
    // while the field itself stays empty so that typing can go on. Surrounding blanks are dropped
    // from the stored name, not from the field.
    connect(name_, &QLineEdit::textChanged, this, [this](const QString &text) {
        const QString name = text.trimmed();
        mix_->name = name.isEmpty() ? QStringLiteral("Mix") : name;
        emit title_changed(mix_->name);
    });
    // Left and right for "All both", "All L", "All R" and "None", in that order. Each lambda
    // copies its pair, since this array is gone once the constructor returns.
    const std::pair<bool, bool> sides[] = {{true, true}, {true, false}, {false, true}, {false, false}};
    for (size_t i = 0; i < presets_.size(); ++i)
        connect(presets_[i], &QPushButton::clicked, this,
                [this, side = sides[i]] { set_all(side.first, side.second); });
}

void _MixTab::add_row(const QString &key, const QString &name, const QString &info) {
    // A row the mix has no send for starts in both ears.
    if (!mix_->sends.contains(key)) mix_->sends.set(key, StemSend{});
    // By now the key has an entry in the mix itself, not just on screen, so a stem that is new to
    // an old mix is part of the result even if its boxes are left alone.
    const StemSend send = mix_->sends.value(key);
    const int row = grid_->rowCount();
    grid_->insertRow(row);
    grid_->setItem(row, STEM_COL, new QTableWidgetItem(name));
    auto *info_label = new QLabel(info, grid_);
    info_label->setStyleSheet(label_style(css(Colors::TEXT_TERTIARY), Fonts::SIZE_SMALL));
    grid_->setCellWidget(row, INFO_COL, info_label);
    auto *left = new QCheckBox(grid_);
    auto *right = new QCheckBox(grid_);
    left->setChecked(send.left);
    right->setChecked(send.right);
    grid_->setCellWidget(row, LEFT_COL, centred_box(left, grid_));
    grid_->setCellWidget(row, RIGHT_COL, centred_box(right, grid_));
    // The key is captured by value and looked up at each toggle, so the handler does not depend on
    // the position of the send inside the container or on the lifetime of the function's
    // arguments.
    connect(left, &QCheckBox::toggled, this, [this, key](bool on) { mix_->sends[key].left = on; });
    connect(right, &QCheckBox::toggled, this, [this, key](bool on) { mix_->sends[key].right = on; });
    // Keeps the boxes reachable by key, in the same order as the grid rows; the presets and the
    // lookups work from this list and not from the table's cells.
    rows_.push_back({key, {left, right}});
}

// Writes nothing to the mix directly: a box whose state changes emits toggled, and the handler
// connected in add_row stores the new side. Boxes already in the wanted state emit nothing and
// their sends are already right.
void _MixTab::set_all(bool left, bool right) {
    for (auto &[key, pair] : rows_) {
        pair.first->setChecked(left);
        pair.second->setChecked(right);
    }
}

QStringList _MixTab::row_keys() const {
    QStringList keys;
    for (const auto &row : rows_) keys << row.first;
    return keys;
}

// Returns the boxes of the first row with this key. An unknown key, for instance the guide's when
// the song has no guide, gives a pair of null pointers, so the caller has to check before use.
std::pair<QCheckBox *, QCheckBox *> _MixTab::boxes(const QString &key) const {
    for (const auto &row : rows_)
        if (row.first == key) return row.second;
    return {nullptr, nullptr};
}

// Finds a preset by its exact caption, such as "All L", and returns null when no caption matches.
QPushButton *_MixTab::preset_button(const QString &text) const {
    for (QPushButton *b : presets_)
        if (b->text() == text) return b;
    return nullptr;
}

// ---- StereoMixDialog --------------------------------------------------------------

StereoMixDialog::StereoMixDialog(const SongModel &song, const StereoMixConfig &config, const QString &default_folder,
                                 bool has_guide, std::optional<BusRoutingConfig> routing, QWidget *parent)
    : QDialog(parent), song_(song), config_(config), default_folder_(default_folder), has_guide_(has_guide),
      routing_(std::move(routing)) {
    // Each mix is copied into an object of its own that the list and its tab then share. This is
    // what makes edits visible to the dialog at once while leaving the caller's mixes untouched on
    // Cancel.
    for (const StereoMixDef &mix : config_.mixes) mixes_.push_back(std::make_shared<StereoMixDef>(mix));
    config_.mixes.clear();  // the working list lives in mixes_

    setWindowTitle(QStringLiteral("Stereo Mixes"));
    setMinimumSize(640, 480);
    resize(780, 620);
    auto *outer = new QVBoxLayout(this);
    outer->setSpacing(Spacing::MEDIUM);
    outer->addWidget(wrapped_intro(
        QStringLiteral("Stereo mixes are listening copies rendered to a folder - they are never included in the Stage "
                       "Rizod export. Route each stem Left, Right, both, or leave it out (e.g. click + guides left, "
                       "band right)."),
        this));

    tabs_ = new QTabWidget(this);
    auto *corner = new QWidget(tabs_);
    auto *corner_row = new QHBoxLayout(corner);
    corner_row->setContentsMargins(0, 0, 0, 0);
    add_ = ghost_button(QStringLiteral("Add Mix"), corner);
    add_->setIcon(icons::icon(QStringLiteral("plus")));
    remove_ = ghost_button(QStringLiteral("Remove"), corner);
    corner_row->addWidget(add_);
    corner_row->addWidget(remove_);
    tabs_->setCornerWidget(corner, Qt::TopRightCorner);
    outer->addWidget(tabs_, 1);

    folder_ = new QLineEdit(config_.output_folder, this);
    // The default folder is shown only as a placeholder. An empty field stays empty in the
    // configuration, so "no folder chosen" can be told apart from the default path typed in.
    folder_->setPlaceholderText(default_folder_);
    browse_ = ghost_button(QStringLiteral("Browse…"), this);
    format_ = format_box(config_.format, this);
    // Takes over what the combo really shows. A stored format unknown to the combo selects MP3,
    // and no change signal is connected yet to record that, so without this line the old value
    // would survive into the result.
    config_.format = format_->currentData().toString();
    outer->addLayout(output_row(this, folder_, browse_, format_));

    auto *bottom = new QHBoxLayout;
    reset_ = ghost_button(QStringLiteral("Reset to Smart Defaults"), this);
    reset_->setToolTip(QStringLiteral("Rebuild the Band Mix and All In mixes from the current tracks, mute states and "
                                      "bus routing (guides + click left, band right; stems routed to a live/muted bus "
                                      "left out)"));
    bottom->addWidget(reset_);
    bottom->addStretch(1);
    export_ = new QPushButton(QStringLiteral("Export Mixes Now"), this);
    set_style_class(export_, QStringLiteral("primary"));
    export_->setIcon(icons::icon(QStringLiteral("check"), css(Colors::BG_DARKEST)));
    export_->setAutoDefault(false);
    bottom->addWidget(export_);
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Save | QDialogButtonBox::Cancel, this);
    save_ = buttons->button(QDialogButtonBox::Save);
    bottom->addWidget(buttons);
    outer->addLayout(bottom);

    // Comes after the tab widget exists and the members that add_tab reads, the song, the guide
    // flag and the routing, have been set by the initialiser list.
    for (const auto &mix : mixes_) add_tab(mix);

    connect(add_, &QPushButton::clicked, this, &StereoMixDialog::add_mix);
    connect(remove_, &QPushButton::clicked, this, &StereoMixDialog::remove_mix);
    connect(reset_, &QPushButton::clicked, this, &StereoMixDialog::reset_to_defaults);
    connect(export_, &QPushButton::clicked, this, &StereoMixDialog::export_mixes_now);
    // Save accepts without checking that a mix is enabled and leaves export_now false, which is
    // how the caller tells it from the export button.
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(folder_, &QLineEdit::textChanged, this,
            [this](const QString &text) { config_.output_folder = text.trimmed(); });
    connect(format_, &QComboBox::currentIndexChanged, this,
            [this] { config_.format = format_->currentData().toString(); });
    // Browsing starts from the folder in use, or from the default when none is set. An empty
    // answer leaves the field alone; a chosen path goes through the field, whose textChanged
    // handler updates the configuration.
    connect(browse_, &QPushButton::clicked, this, [this] {
        const QString start = config_.output_folder.isEmpty() ? default_folder_ : config_.output_folder;
        const QString chosen = choose_folder(this, folder_title(), start);
        if (!chosen.isEmpty()) folder_->setText(chosen);
    });
}

// Gives null for an index outside the tabs, because the tab widget then returns no page and the
// cast passes null on.
_MixTab *StereoMixDialog::tab(int index) const { return qobject_cast<_MixTab *>(tabs_->widget(index)); }

void StereoMixDialog::add_tab(const std::shared_ptr<StereoMixDef> &mix) {
    auto *page = new _MixTab(mix, song_, has_guide_, routing(), tabs_);
    const int index = tabs_->addTab(page, mix->name);
    Q_UNUSED(index);
    // The page's position is looked up when the title changes, because removing an earlier tab
    // shifts the indexes and a captured one would rename the wrong tab. A page already taken out,
    // but not yet deleted, gives -1 and is ignored.
    connect(page, &_MixTab::title_changed, this, [this, page](const QString &title) {
        const int at = tabs_->indexOf(page);
        if (at >= 0) tabs_->setTabText(at, title);
    });
}

void StereoMixDialog::rebuild_tabs() {
    // removeTab takes the page out without deleting it, hence the explicit deletion, which waits
    // for the event loop. Until then the old page still shares ownership of its mix, so its
    // handlers keep a valid object even though the list has been replaced.
    while (tabs_->count() > 0) {
        QWidget *page = tabs_->widget(0);
        tabs_->removeTab(0);
        page->deleteLater();
    }
    for (const auto &mix : mixes_) add_tab(mix);
}

void StereoMixDialog::add_mix() {
    // A new mix starts from the full mix and not from a blank one. Its number is the count before
    // insertion plus one, so with two mixes present it is called "Mix 3". Appending to both the
    // list and the tabs keeps their order equal.
    auto mix = std::make_shared<StereoMixDef>(build_full_mix(song_, has_guide_));
    mix->name = QStringLiteral("Mix ") + QString::number(mixes_.size() + 1);
    mixes_.push_back(mix);
    add_tab(mix);
    tabs_->setCurrentIndex(tabs_->count() - 1);
}

void StereoMixDialog::remove_mix() {
    const int index = tabs_->currentIndex();
    // The last mix cannot be removed, so the dialog does not drop below one by this route. The
    // index test covers a dialog that shows no tab at all.
    if (index < 0 || mixes_.size() <= 1) return;
    const QString name = mixes_[size_t(index)]->name;
    if (!confirm(this, QStringLiteral("Remove Mix"), QStringLiteral("Remove the mix '") + name + QStringLiteral("'?")))
        return;
    // The same index is removed from the list and from the tabs; doing just one of the two would
    // make later indexes point at the wrong mix.
    mixes_.erase(mixes_.begin() + index);
    QWidget *page = tabs_->widget(index);
    tabs_->removeTab(index);
    page->deleteLater();
}

void StereoMixDialog::reset_to_defaults() {
    // Replaces the whole list, so added mixes, names and ticks are lost, while the folder and
    // format stay as they are. Only the band mix is given the bus routing. The tabs have to be
    // rebuilt because the present ones still edit the old mixes.
    mixes_ = {std::make_shared<StereoMixDef>(build_band_mix(song_, has_guide_, routing())),
              std::make_shared<StereoMixDef>(build_full_mix(song_, has_guide_))};
    rebuild_tabs();
}

void StereoMixDialog::export_mixes_now() {
    // Tests the same result the caller will read. On failure the dialog stays open with export_now
    // still false; the flag is set just before accepting, so it is in place when the caller
    // regains control.
    if (result_config().enabled_mixes().empty()) {
        warning_box(this, QStringLiteral("Nothing to Export"),
                    QStringLiteral("Enable at least one mix with at least one stem routed."));
        return;
    }
    export_now = true;
    accept();
}

StereoMixConfig StereoMixDialog::result_config() const {
    // Relies on the copied configuration having an empty mix list, as the constructor leaves it;
    // otherwise the mixes would be appended after stale ones. The mixes are copied by value, so
    // later edits in the tabs do not reach a result already taken.
    StereoMixConfig out = config_;
    for (const auto &mix : mixes_) out.mixes.push_back(*mix);
    return out;
}

// ---- BatchStereoMixDialog ---------------------------------------------------------

BatchStereoMixDialog::BatchStereoMixDialog(int song_count, const QString &default_folder, QWidget *parent)
    : QDialog(parent), default_folder_(default_folder) {
    const QSettings settings;
    setWindowTitle(QStringLiteral("Batch Stereo Mixes"));
    setMinimumWidth(520);
    auto *outer = new QVBoxLayout(this);
    outer->setSpacing(Spacing::MEDIUM);
    intro_ = wrapped_intro(QStringLiteral("Render stereo listening mixes for ") + QString::number(song_count) +
                             QStringLiteral(" selected song") + (song_count == 1 ? QString() : QStringLiteral("s")) +
                             QStringLiteral(". Each song gets its own subfolder; nothing is added to the Stage Rizod "
                                            "export."),
                         this);
    outer->addWidget(intro_);

    auto *group = new QGroupBox(QStringLiteral("Mixes"), this);
    auto *mixes = new QVBoxLayout(group);
    // Both radio buttons have the group box as parent, which makes them exclusive: checking one
    // from the settings is enough to clear the other. With nothing stored yet, the saved setups
    // are preselected.
    saved_ = new QRadioButton(QStringLiteral("Use each song's saved mix setup (smart defaults when none)"), group);
    defaults_ = new QRadioButton(QStringLiteral("Smart defaults for every song"), group);
    (settings.value(BATCH_MIX_USE_SAVED_KEY, true).toBool() ? saved_ : defaults_)->setChecked(true);
    mixes->addWidget(saved_);
    mixes->addWidget(defaults_);
    auto *row = new QHBoxLayout;
    row->setContentsMargins(Spacing::XL, 0, 0, 0);
    row->addWidget(new QLabel(QStringLiteral("Default mixes:"), group));
    band_ = new QCheckBox(QStringLiteral("Band Mix (guides + click left, band right)"), group);
    band_->setToolTip(QStringLiteral("Stems whose role routes to a live/muted bus in the current Bus Routing setup "
                                     "(e.g. 'Live Instruments'), or that are muted in the workbench, are left out of "
                                     "the Band Mix."));
    band_->setChecked(settings.value(BATCH_MIX_BAND_KEY, true).toBool());
    all_in_ = new QCheckBox(QStringLiteral("All In"), group);
    all_in_->setChecked(settings.value(BATCH_MIX_ALL_IN_KEY, true).toBool());
    row->addWidget(band_);
    row->addWidget(all_in_);
    row->addStretch(1);
    mixes->addLayout(row);
    outer->addWidget(group);

    folder_ = new QLineEdit(settings.value(BATCH_MIX_FOLDER_KEY, QString()).toString(), this);
    folder_->setPlaceholderText(default_folder_);
    browse_ = ghost_button(QStringLiteral("Browse…"), this);
    format_ = format_box(settings.value(BATCH_MIX_FORMAT_KEY, QStringLiteral("mp3")).toString(), this);
    outer->addLayout(output_row(this, folder_, browse_, format_));

    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Cancel, this);
    render_ = buttons->addButton(QStringLiteral("Render Mixes"), QDialogButtonBox::AcceptRole);
    set_style_class(render_, QStringLiteral("primary"));
    outer->addWidget(buttons);
    // Goes to this class's own accept, which checks the choices and stores them before the dialog
    // closes.
    connect(buttons, &QDialogButtonBox::accepted, this, &BatchStereoMixDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(browse_, &QPushButton::clicked, this, [this] {
        const QString typed = folder_->text().trimmed();
        const QString chosen = choose_folder(this, folder_title(), typed.isEmpty() ? default_folder_ : typed);
        if (!chosen.isEmpty()) folder_->setText(chosen);
    });
}

bool BatchStereoMixDialog::use_saved() const { return saved_->isChecked(); }
bool BatchStereoMixDialog::include_band() const { return band_->isChecked(); }
bool BatchStereoMixDialog::include_all_in() const { return all_in_->isChecked(); }
QString BatchStereoMixDialog::mix_format() const { return format_->currentData().toString(); }
// Empty when the field is blank: the default folder is only the placeholder and is not filled in
// here, so the caller has to handle an empty path.
QString BatchStereoMixDialog::out_root() const { return folder_->text().trimmed(); }

void BatchStereoMixDialog::accept() {
    // Saved setups need no default mix ticked, so this stops only the choice of smart defaults
    // with both boxes clear. Returning before the settings are written keeps that choice from
    // being remembered.
    if (!use_saved() && !include_band() && !include_all_in()) {
        warning_box(this, QStringLiteral("Nothing to Render"), QStringLiteral("Pick at least one default mix."));
        return;
    }
    QSettings settings;
    settings.setValue(BATCH_MIX_USE_SAVED_KEY, use_saved());
    settings.setValue(BATCH_MIX_BAND_KEY, include_band());
    settings.setValue(BATCH_MIX_ALL_IN_KEY, include_all_in());
    settings.setValue(BATCH_MIX_FORMAT_KEY, mix_format());
    settings.setValue(BATCH_MIX_FOLDER_KEY, out_root());
    QDialog::accept();
}

} // namespace qv
