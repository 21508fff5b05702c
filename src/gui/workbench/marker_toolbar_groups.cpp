// The marker toolbar's option groups for the inspector. The HeadRush group is
// the rig picker over rigs.db with the board link; its board checks and the
// board-number assignment run on BoardJobs' worker, so a board that does not
// answer never holds up the window: the group shows it is busy meanwhile and
// the outcome arrives by queued signal.
#include "core/midi/rig.h"
#include "core/midi/rig_database.h"
#include "core/util/invoke_by_name.h"
#include "gui/theme/icons.h"
#include "gui/theme/theme.h"
#include "gui/widgets/notify.h"
#include "gui/workbench/marker_toolbar.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCompleter>
#include <QEvent>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QLabel>
#include <QPushButton>
#include <QSettings>
#include <QSignalBlocker>
#include <QSlider>
#include <QSpinBox>
#include <QVBoxLayout>

#include <algorithm>

namespace qv {

namespace {

// The callers cast layout() to QVBoxLayout to add rows, so the layout made here has to stay one.
// The widget starts without a parent; build_groups hands it to the toolbar once the group is
// filled.
QWidget *group_widget() {
    auto *w = new QWidget;
    auto *v = new QVBoxLayout(w);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(8);
    return w;
}

QLabel *secondary_label(const QString &text, QWidget *parent) {
    auto *l = new QLabel(text, parent);
    l->setStyleSheet(QStringLiteral("QLabel { color: %1; }").arg(css(Colors::TEXT_SECONDARY)));
    return l;
}

} // namespace

// Every control is built whether or not the "pedals" feature is on, so the members are valid
// pointers in both cases and only visibility differs. _rigs_enabled is read first because the spin
// box handler and the final fill both branch on it.
void MarkerToolbar::build_groups() {
    _rigs_enabled = feature(QStringLiteral("pedals"));

    // HeadRush.
    QWidget *headrush = group_widget();
    auto *hv = static_cast<QVBoxLayout *>(headrush->layout());
    hv->addWidget(secondary_label(QStringLiteral("Board #"), headrush));
    spin_pc = new QSpinBox(headrush);
    // Numbers are kept here as the board shows them, 1 to 128; the Program Change sent is one
    // lower, so board number 1 goes out as 0.
    spin_pc->setRange(1, 128);
    spin_pc->setValue(1);
    spin_pc->setToolTip(QStringLiteral(
        "The rig number as shown on your HeadRush. The tool sends Program Change = this − 1."));
    hv->addWidget(spin_pc);
    combo_rig = new QComboBox(headrush);
    // An editable combo owns a completer, so this has to come before the completer() calls below.
    // Typing is only a filter: NoInsert keeps typed text from becoming an entry without a rig id,
    // and MatchContains lets "lead" find "Big Lead".
    combo_rig->setEditable(true);
    combo_rig->setInsertPolicy(QComboBox::NoInsert);
    combo_rig->setMinimumWidth(120);
    combo_rig->completer()->setFilterMode(Qt::MatchContains);
    combo_rig->completer()->setCaseSensitivity(Qt::CaseInsensitive);
    combo_rig->completer()->setCompletionMode(QCompleter::PopupCompletion);
    combo_rig->setToolTip(QStringLiteral("Pick this song's rig (mirrors your HeadRush). Type to filter. A rig with no "
                                         "MIDI PC will prompt you to assign an unused board number."));
    hv->addWidget(combo_rig);
    btn_manage_rigs = new QPushButton(icons::icon(QStringLiteral("rig")), QStringLiteral("Manage rigs…"), headrush);
    btn_manage_rigs->setToolTip(QStringLiteral(
        "Open the Rig tab - sync from the board, edit blocks, MultiBlocks and footswitches."));
    hv->addWidget(btn_manage_rigs);
    lbl_rig_name = new QLabel(headrush);
    lbl_rig_name->setWordWrap(true);
    lbl_rig_name->setStyleSheet(
        QStringLiteral("QLabel { color: %1; font-style: italic; }").arg(css(Colors::TEXT_TERTIARY)));
    hv->addWidget(lbl_rig_name);
    lbl_board_busy = new QLabel(headrush);
    lbl_board_busy->setStyleSheet(QStringLiteral("QLabel { color: %1; }").arg(css(Colors::TEXT_TERTIARY)));
    lbl_board_busy->hide();
    hv->addWidget(lbl_board_busy);
    // spin_pc holds the current board number even while it is hidden. With rigs on, a change moves
    // the combo to the matching rig; with rigs off, it looks up the name for the label instead.
    connect(spin_pc, &QSpinBox::valueChanged, this, [this] {
        if (_rigs_enabled) select_rig_of_board_number();
        else update_rig_name();
    });
    // activated fires for a choice by the user, not for setCurrentIndex, so moving the combo from
    // code can't start an assignment or the add flow.
    connect(combo_rig, &QComboBox::activated, this, &MarkerToolbar::on_rig_picked);
    connect(btn_manage_rigs, &QPushButton::clicked, this, &MarkerToolbar::open_manage_rigs);

    // MIDI.
    QWidget *midi = group_widget();
    btn_midi_commands = new QPushButton(icons::icon(QStringLiteral("keyboard")), QStringLiteral("Stage Rizod MIDI…"), midi);
    btn_midi_commands->setToolTip(QStringLiteral(
        "Stage Rizod-specific MIDI commands, embedded in the .st4 export and sent on song load, play, stop, or at exact "
        "times (PC, CC, notes, SysEx, transport…). For plain MIDI markers on the timeline, use the Generic MIDI editor "
        "mode."));
    midi->layout()->addWidget(btn_midi_commands);

    // Playback.
    QWidget *playback = group_widget();
    auto *dim_row = new QHBoxLayout;
    dim_row->setSpacing(8);
    btn_dim = new QPushButton(icons::icon(QStringLiteral("headphones")), QStringLiteral("Dim Tracks"), playback);
    btn_dim->setCheckable(true);
    btn_dim->setStyleSheet(QStringLiteral("QPushButton { padding: 6px 10px; }"));
    dim_row->addWidget(btn_dim, 1);
    combo_dim_db = new QComboBox(playback);
    for (int i : {3, 6, 9, 12, 15}) combo_dim_db->addItem(QStringLiteral("-%1 dB").arg(i));
    // The combo isn't editable, so this picks the entry with exactly this text; it has to match
    // the format used in the loop above or the selection would stay on "-3 dB".
    combo_dim_db->setCurrentText(QStringLiteral("-6 dB"));
    combo_dim_db->setStyleSheet(QStringLiteral(
        "QComboBox { padding: 5px 16px 5px 8px; min-width: 0px; } QComboBox::drop-down { width: 14px; }"));
    // Text plus 30 px, or wider when the theme's frame, padding and drop-down
    // need it to show "-15 dB" whole.
    combo_dim_db->ensurePolished();
    combo_dim_db->setFixedWidth(std::max(combo_dim_db->fontMetrics().horizontalAdvance(QStringLiteral("-15 dB")) + 30,
                                         combo_dim_db->sizeHint().width()));
    combo_dim_db->setToolTip(QStringLiteral("How much to duck the backing tracks while dimmed"));
    dim_row->addWidget(combo_dim_db);
    static_cast<QVBoxLayout *>(playback->layout())->addLayout(dim_row);
    chk_dim_click = new QCheckBox(QStringLiteral("Dim click track too"), playback);
    chk_dim_click->setStyleSheet(QStringLiteral("QCheckBox { color: %1; }").arg(css(Colors::TEXT_SECONDARY)));
    chk_dim_click->setToolTip(QStringLiteral(
        "Off (default): the click and guide cues keep full volume while dimmed,\nso you can hear them clearly over the "
        "quiet music. On: the click ducks\nalong with the backing tracks."));
    playback->layout()->addWidget(chk_dim_click);
    chk_return_to_start = new QCheckBox(QStringLiteral("Return to start on pause"), playback);
    chk_return_to_start->setToolTip(QStringLiteral(
        "DAW-style: when you pause (Space), snap the playhead back to where\nplayback began, so the next Space replays "
        "from there. Off = pause in place."));
    playback->layout()->addWidget(chk_return_to_start);
    chk_loop_playback = new QCheckBox(QStringLiteral("Loop playback"), playback);
    chk_loop_playback->setToolTip(QStringLiteral(
        "When playback reaches the end of the song, start again from the\nbeginning. Off = stop and return the playhead "
        "to the start."));
    playback->layout()->addWidget(chk_loop_playback);
    connect(chk_return_to_start, &QCheckBox::toggled, this, &MarkerToolbar::return_to_start_toggled);
    connect(chk_loop_playback, &QCheckBox::toggled, this, &MarkerToolbar::loop_playback_toggled);

    // Voice / TTS.
    QWidget *voice = group_widget();
    voice->layout()->addWidget(secondary_label(QStringLiteral("Voice Speed"), voice));
    auto *speed_row = new QHBoxLayout;
    slider_voice_speed = new QSlider(Qt::Horizontal, voice);
    // The slider works in whole percent, 70 to 120, and the label shows a hundredth of that with
    // one decimal: 110 reads "1.1x", while 104 still reads "1.0x".
    slider_voice_speed->setRange(70, 120);
    slider_voice_speed->setValue(100);
    slider_voice_speed->setMinimumWidth(120);
    speed_row->addWidget(slider_voice_speed, 1);
    lbl_voice_speed = new QLabel(QStringLiteral("1.0x"), voice);
    lbl_voice_speed->setFixedWidth(35);
    lbl_voice_speed->setStyleSheet(label_style(css(Colors::TEXT_PRIMARY), Fonts::SIZE_SMALL));
    speed_row->addWidget(lbl_voice_speed);
    static_cast<QVBoxLayout *>(voice->layout())->addLayout(speed_row);
    connect(slider_voice_speed, &QSlider::valueChanged, this, [this](int v) {
        lbl_voice_speed->setText(QString::number(v / 100.0, 'f', 1) + QLatin1Char('x'));
    });
    // Lets eventFilter see double-clicks on the slider, which reset the speed.
    slider_voice_speed->installEventFilter(this);

    inspector_sections = {{QStringLiteral("HeadRush"), headrush},
                          {QStringLiteral("MIDI"), midi},
                          {QStringLiteral("Playback"), playback},
                          {QStringLiteral("Voice / TTS"), voice}};
    // The inspector takes them over; until then they hang off the toolbar.
    for (auto &[title, w] : inspector_sections) {
        // The toolbar becomes the owner, so a group nobody takes over is destroyed with it.
        // Without hide() the groups would appear on top of the row as soon as the toolbar is
        // shown, since they are in none of its layouts.
        w->setParent(this);
        w->hide();
    }

    // The HeadRush group itself is hidden by now, so this only settles which of its children will
    // appear once the group is shown.
    apply_rig_visibility();
    if (_rigs_enabled) _populate_rig_combo();
    else update_rig_name();
}

// A double-click on the voice slider puts it back to 100. setValue emits valueChanged if the value
// differs, which keeps the label in step. Returning true stops the slider from also treating the
// click as a press on its groove or handle.
bool MarkerToolbar::eventFilter(QObject *obj, QEvent *event) {
    if (obj == slider_voice_speed && event->type() == QEvent::MouseButtonDblClick) {
        slider_voice_speed->setValue(100);
        return true;
    }
    return QFrame::eventFilter(obj, event);
}

// Shows one of two faces: the rig picker with its manage button, or the plain number with the
// rig's name under it. Hiding spin_pc doesn't retire it, as the picker still reads and writes its
// value.
void MarkerToolbar::apply_rig_visibility() {
    combo_rig->setVisible(_rigs_enabled);
    btn_manage_rigs->setVisible(_rigs_enabled);
    spin_pc->setVisible(!_rigs_enabled);
    lbl_rig_name->setVisible(!_rigs_enabled);
}

// Reloads the rigs from the database into _board_rigs and the combo together, then selects the rig
// of the current board number. A failed read counts as an empty list, leaving just the "Add new
// rig…" entry. Replacing _board_rigs invalidates any pointer got earlier from current_board_rig.
void MarkerToolbar::_populate_rig_combo() {
    {
        // Clearing and refilling would otherwise emit a currentIndexChanged for passing states.
        // The block ends with this scope; select_rig_of_board_number sets its own.
        const QSignalBlocker block(combo_rig);
        combo_rig->clear();
        const RigDatabase db = deps_.rig_db_path.isEmpty() ? RigDatabase() : RigDatabase(deps_.rig_db_path);
        auto rigs = db.load_board_rigs();
        _board_rigs = rigs ? std::move(*rigs) : std::vector<BoardRig>{};
        for (const BoardRig &rig : _board_rigs) {
            // A rig "Lead" with number 5 is listed as "Lead   ·  #5", one without a number as
            // "Lead   ·  no PC". Lookups go by the rig id stored as item data, so this text can
            // change freely.
            const QString name = rig.name.isEmpty() ? QStringLiteral("(unnamed)") : rig.name;
            const QString tail = rig.program_number ? QStringLiteral("   ·  #%1").arg(*rig.program_number)
                                                    : QStringLiteral("   ·  no PC");
            combo_rig->addItem(name + tail, rig.rig_id);
        }
        // With three rigs the separator lands at index 3 and the add entry at 4; with none, the
        // add entry stands alone at 0.
        if (!_board_rigs.empty()) combo_rig->insertSeparator(combo_rig->count());
        combo_rig->addItem(icons::icon(QStringLiteral("circle-plus")), QStringLiteral("Add new rig…"),
                           QString::fromLatin1(ADD_NEW_RIG));
        // This entry remains selected if no rig has the current board number.
        combo_rig->setCurrentIndex(0);
    }
    select_rig_of_board_number();
}

// Moves the combo to the first rig whose number equals spin_pc, also after a cancelled or failed
// pick. A rig without a number never matches, because an empty optional is unequal to every int.
// If nothing matches, the combo keeps what it shows.
void MarkerToolbar::select_rig_of_board_number() {
    const int pc = spin_pc->value();
    for (const BoardRig &rig : _board_rigs) {
        if (rig.program_number != pc) continue;
        const int i = combo_rig->findData(rig.rig_id);
        if (i >= 0) {
            const QSignalBlocker block(combo_rig);
            combo_rig->setCurrentIndex(i);
        }
        return;
    }
}

// The label has three states: blank if the database can't be read or holds no rigs, a dash if
// there are rigs but this number has none or its name is empty, and otherwise the name.
void MarkerToolbar::update_rig_name() {
    const RigDatabase db = deps_.rig_db_path.isEmpty() ? RigDatabase() : RigDatabase(deps_.rig_db_path);
    const auto has = db.has_rigs();
    if (!has || !*has) {
        lbl_rig_name->clear();
        return;
    }
    const auto rig = db.get_rig(spin_pc->value());
    if (!rig) {
        lbl_rig_name->clear();
        return;
    }
    // Two layers are unpacked here: the outer result, checked above, says the read worked, and the
    // inner one says whether a rig has this number.
    lbl_rig_name->setText(*rig && !(*rig)->name.isEmpty() ? (*rig)->name : QStringLiteral("-"));
}

// Returns a pointer into _board_rigs, good only until _populate_rig_combo next runs, or null if no
// loaded rig has the current number. Searches the same list in the same order as
// select_rig_of_board_number, so both settle on the same rig if two share a number.
const BoardRig *MarkerToolbar::current_board_rig() const {
    for (const BoardRig &rig : _board_rigs)
        if (rig.program_number == spin_pc->value()) return &rig;
    return nullptr;
}

// Gives all 14 slots whether or not a rig is known; the rig only adds names. Slot 3 is paired as
// "3" with "Block 3", or with "Block 3 - Delay" if the rig has a block of that name there.
LabelPairs MarkerToolbar::_current_block_labels() const {
    const BoardRig *rig = current_board_rig();
    LabelPairs out;
    for (int slot = 1; slot <= 14; ++slot) {
        QString label = QStringLiteral("Block %1").arg(slot);
        if (rig)
            for (const BlockToggle &b : rig->blocks)
                if (b.slot == slot && !b.name.isEmpty()) label = QStringLiteral("Block %1 - %2").arg(slot).arg(b.name);
        out.emplace_back(QString::number(slot), label);
    }
    return out;
}

// The first of each pair is the bare scene name, the second the text to show, where any kind other
// than "smart" gets the "native" tail. Without a matching rig, or if the read fails, the list is
// empty.
LabelPairs MarkerToolbar::_current_scene_labels() const {
    const BoardRig *rig = current_board_rig();
    if (!rig) return {};
    const RigDatabase db = deps_.rig_db_path.isEmpty() ? RigDatabase() : RigDatabase(deps_.rig_db_path);
    const auto scenes = db.get_rig_scenes(rig->rig_id);
    if (!scenes) return {};
    LabelPairs out;
    for (const Scene &s : *scenes)
        out.emplace_back(s.name, s.kind == QLatin1String("smart") ? s.name : s.name + QStringLiteral("  ·  native"));
    return out;
}

// Unlike the blocks, switches without a label are left out, so the numbers can have gaps: labels
// on 1 and 3 alone give "FS 1 - …" and "FS 3 - …". The list is empty without a matching rig or
// after a failed read.
LabelPairs MarkerToolbar::_current_footswitch_labels() const {
    const BoardRig *rig = current_board_rig();
    if (!rig) return {};
    const RigDatabase db = deps_.rig_db_path.isEmpty() ? RigDatabase() : RigDatabase(deps_.rig_db_path);
    const auto switches = db.get_rig_footswitches(rig->rig_id);
    if (!switches) return {};
    LabelPairs out;
    for (const FootswitchAssign &f : *switches)
        if (!f.label.isEmpty())
            out.emplace_back(QString::number(f.number), QStringLiteral("FS %1 - %2").arg(f.number).arg(f.label));
    return out;
}

// A pick goes one of three ways: the add entry starts the add flow, a rig with a number puts that
// number in spin_pc, and a rig without one first asks for a number. An id not in _board_rigs does
// nothing.
void MarkerToolbar::on_rig_picked(int index) {
    const QString id = combo_rig->itemData(index).toString();
    if (id == QLatin1String(ADD_NEW_RIG)) {
        // Moves the combo off the add entry before it is disabled for the check, provided a rig
        // has the current number.
        select_rig_of_board_number();
        start_add_flow();
        return;
    }
    for (const BoardRig &rig : _board_rigs) {
        if (rig.rig_id != id) continue;
        if (rig.program_number) spin_pc->setValue(*rig.program_number);
        else start_assignment(rig);
        return;
    }
}

// The worker object is made on first use, so a session that never assigns or adds a rig has none.
// The signals are connected here, before the caller can start a job.
BoardJobs &MarkerToolbar::board_jobs() {
    if (!board_jobs_) {
        BoardJobs::Config config = deps_.board;
        // Falls back to the toolbar's own path so that the worker records numbers in the same
        // database the combo is filled from.
        if (config.db_path.isEmpty()) config.db_path = deps_.rig_db_path;
        board_jobs_ = std::make_unique<BoardJobs>(config);
        // Queued, so the handlers, which open dialogs, run from the GUI thread's event loop and
        // not inside the worker's emit.
        connect(board_jobs_.get(), &BoardJobs::board_number_assigned, this, &MarkerToolbar::on_board_number_assigned,
                Qt::QueuedConnection);
        connect(board_jobs_.get(), &BoardJobs::connection_checked, this, &MarkerToolbar::on_connection_checked,
                Qt::QueuedConnection);
    }
    return *board_jobs_;
}

// Disabling the combo blocks the picks that start a flow, which is why a single
// assigning_rig_name_ and a single add_flow_pending_ are enough.
void MarkerToolbar::set_board_busy(bool busy, const QString &text) {
    board_busy_ = busy;
    // One board flow at a time; the rest of the groups stay usable.
    combo_rig->setEnabled(!busy);
    lbl_board_busy->setText(text);
    lbl_board_busy->setVisible(busy);
    if (busy) combo_rig->setCursor(Qt::WaitCursor);
    else combo_rig->unsetCursor();
}

// Asks for a free number and hands the work to the worker; the outcome arrives in
// on_board_number_assigned. Each way out before that calls select_rig_of_board_number, since the
// combo already shows the rig the user picked, and emits no board_flow_finished.
void MarkerToolbar::start_assignment(const BoardRig &rig) {
    const RigDatabase db = deps_.rig_db_path.isEmpty() ? RigDatabase() : RigDatabase(deps_.rig_db_path);
    const auto free = db.available_pcs(128);
    // A failed read and a full board are separate cases: the first has an error to show, the
    // second is a valid but empty list, which must not reach items.first() below.
    if (!free) {
        error_dialog(this, QStringLiteral("Assign failed"),
                     QStringLiteral("Could not assign the board number:\n%1").arg(free.error()));
        select_rig_of_board_number();
        return;
    }
    if (free->empty()) {
        warning_box(this, QStringLiteral("No board numbers free"), QStringLiteral("All 128 board numbers are assigned."));
        select_rig_of_board_number();
        return;
    }
    QInputDialog picker(this);
    picker.setWindowTitle(QStringLiteral("Assign a board number"));
    picker.setLabelText(QStringLiteral("'%1' has no MIDI Program Change yet.\nPick an unused board number:").arg(rig.name));
    QStringList items;
    for (int n : *free) items << QString::number(n);
    picker.setComboBoxItems(items);
    // With typing ruled out the text is one of the listed numbers, so the toInt below can't fail.
    picker.setComboBoxEditable(false);
    picker.setTextValue(items.first());
    if (run_dialog(picker) != QDialog::Accepted) {
        select_rig_of_board_number();
        return;
    }
    const int pc = picker.textValue().toInt();
    // Kept as a copy because the result signal brings only the rig's id, and the offline message
    // needs its name.
    assigning_rig_name_ = rig.name;
    set_board_busy(true, QStringLiteral("Assigning board #%1…").arg(pc));
    board_jobs().assign_board_number(rig.rig_id, pc);
}

// Ends the busy state before any dialog opens, so the combo is usable again however the job went.
// An error leaves the list and spin_pc as they were.
void MarkerToolbar::on_board_number_assigned(const QString &, int pc, bool on_board, const QString &error) {
    set_board_busy(false);
    if (!error.isEmpty()) {
        error_dialog(this, QStringLiteral("Assign failed"), QStringLiteral("Could not assign the board number:\n%1").arg(error));
        select_rig_of_board_number();
        emit board_flow_finished();
        return;
    }
    // Not reaching the board still counts as success: the number is recorded locally, so the steps
    // below run after this message too.
    if (!on_board)
        info_box(this, QStringLiteral("Recorded (offline)"),
                 QStringLiteral("Set '%1' to board #%2 locally. You'll also need to assign this rig that board number "
                                "on the HeadRush so it responds to the Program Change.")
                     .arg(assigning_rig_name_)
                     .arg(pc));
    // The reload has to come before setValue: the handler of spin_pc searches _board_rigs, and the
    // old list still has this rig without a number.
    _populate_rig_combo();
    spin_pc->setValue(pc);
    select_rig_of_board_number();
    emit board_flow_finished();
}

// Only checks the connection; on_connection_checked carries on from there and clears the flag,
// which marks the answer as belonging to this flow.
void MarkerToolbar::start_add_flow() {
    add_flow_pending_ = true;
    set_board_busy(true, QStringLiteral("Checking the HeadRush…"));
    board_jobs().check_connected();
}

void MarkerToolbar::on_connection_checked(bool connected) {
    // A check result that no add flow is waiting for is dropped without a dialog or signal.
    if (!add_flow_pending_) return;
    add_flow_pending_ = false;
    set_board_busy(false);
    if (connected) {
        if (confirm(this, QStringLiteral("Add a new rig"),
                    QStringLiteral("Open the HeadRush editor to create the rig and add its blocks?\nWhen you've saved "
                                   "it, refresh the rig list from the Rig tab (Manage rigs…)."),
                    false, true)) {
            QString host = deps_.board.host;
            // The rig is created in the board's own editor, so nothing is added to _board_rigs
            // here; the new rig appears after a later refresh of the list.
            deps_.open_url(QStringLiteral("http://%1/").arg(host));
        }
    } else {
        info_box(this, QStringLiteral("Add a new rig (offline)"),
                 QStringLiteral("The HeadRush isn't connected. Create the rig on the board, then reconnect and refresh "
                                "the rig list from the Rig tab (Manage rigs…) - it'll appear here."));
    }
    select_rig_of_board_number();
    emit board_flow_finished();
}

// Reaches the main window by method name, so the toolbar needs no knowledge of its class. A
// toolbar without a parent is its own window and has no Rig tab to open.
void MarkerToolbar::open_manage_rigs() {
    QWidget *top = window();
    if (!top || top == this) return;
    // The form that takes a tab name is preferred; a window with only the plain form gets that,
    // and one with neither ignores the click.
    if (has_method(top, "open_rig_tab(QString)"))
        invoke_by_name(top, "open_rig_tab", Q_ARG(QString, QStringLiteral("HeadRush")));
    else if (has_method(top, "open_rig_tab()"))
        invoke_by_name(top, "open_rig_tab");
}

} // namespace qv
