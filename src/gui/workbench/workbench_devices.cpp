/*
 * Connects the workbench to MIDI gear: it turns a user's picks into marker records, keeps rig and
 * device labels current on the canvas, and feeds the live MIDI sender during playback. The
 * constructor installs hooks in `wb_.live_midi`, through which the transport drives the sender,
 * and arms a short timer for a single background board sync. Marker edits go through
 * `wb_._edit_markers`, which changes `wb_.markers` and then hands the list to the canvas. After
 * `shutdown()`, a late timer or sync result does nothing. Apart from the sync thread's `run()`,
 * the code works directly on widgets and so belongs on the GUI thread.
 */
#include "gui/workbench/workbench_devices.h"
#include "gui/workbench/workbench_guides.h"

#include "core/app/timer_scheduler.h"
#include "core/export/audio_processor.h"
#include "core/headrush/board_sync.h"
#include "core/headrush/headrush_remote_client.h"
#include "core/livemidi/live_midi_windows.h"
#include "core/markers/marker_commands.h"
#include "core/markers/marker_rules.h"
#include "core/midi/rig_database.h"
#include "core/midi/song_midi_events.h"
#include "core/plugins/plugin_manager.h"
#include "gui/rig/device_marker_dialog.h"
#include "gui/timeline/add_marker_menu.h"
#include "gui/timeline/timeline_canvas.h"
#include "gui/widgets/notify.h"
#include "gui/workbench/marker_toolbar.h"
#include "gui/workbench/workbench_markers.h"
#include "gui/workbench/workbench_widget.h"
#include "gui/workers/worker_drain.h"

#include <QLoggingCategory>
#include <QMenu>
#include <QPointer>
#include <QSpinBox>

#include <set>

namespace qv {

Q_LOGGING_CATEGORY(lcCommands, "workbench.commands")

namespace {

// An empty preset becomes JSON null rather than an empty object, so "no preset" stays distinct
// from a preset with fields. Both integer types are widened to 64 bits. A type outside the tested
// ones is stored as its text, so an unsigned 5 ends up as the string "5".
ojson preset_json(const QVariantMap &preset) {
    if (preset.isEmpty()) return nullptr;
    ojson out = ojson::object();
    for (auto it = preset.cbegin(); it != preset.cend(); ++it) {
        const std::string key = it.key().toStdString();
        const QVariant &v = it.value();
        if (v.typeId() == QMetaType::Int || v.typeId() == QMetaType::LongLong) out[key] = v.toLongLong();
        else if (v.typeId() == QMetaType::Double) out[key] = v.toDouble();
        else if (v.typeId() == QMetaType::Bool) out[key] = v.toBool();
        else out[key] = v.toString().toStdString();
    }
    return out;
}

// Fields already present in the target are overwritten, so a payload wins over the defaults of a
// fresh record. Null or any other non-object input leaves the target as it was.
void merge_fields(ojson &into, const ojson &fields) {
    if (!fields.is_object()) return;
    for (auto it = fields.begin(); it != fields.end(); ++it) into[it.key()] = it.value();
}

void not_installed(const QString &profile_id) {
    toast_error(QStringLiteral("MIDI device"), QStringLiteral("Profile '%1' isn't installed.").arg(profile_id));
}

// Opens the database anew for each read. Nothing is returned when the read fails, and callers keep
// that apart from an empty value: `_sync_live_midi_port` leaves the port alone in the first case
// and closes it in the second.
std::optional<QString> meta(const QString &key, const QString &def) {
    const auto value = RigDatabase().get_meta(key, def);
    if (!value) return std::nullopt;
    return *value;
}

} // namespace

// ------------------------------------------------------------- board sync --

BoardSyncWorker::BoardSyncWorker(QString host, QObject *parent) : QThread(parent), host_(std::move(host)) {}

// Runs on the worker's own thread, so the database and client are created here instead of being
// shared with the GUI. An exception must not leave `run()`, since that would end the program; each
// failure is turned into `done(false)`, and the signal is sent on every path.
void BoardSyncWorker::run() {
    bool ok = false;
    try {
        auto client = std::make_shared<HeadRushRemoteClient>(host_, TIMEOUT_S);
        BoardSyncSettings settings;
        settings.host = host_;
        BoardSync sync(RigDatabase(), client, settings);
        const Result<bool> synced = sync.sync_if_connected();
        // Two conditions count as success: the call itself worked, and its value says that the
        // board was there. The order matters, because the value may be read only from a good
        // result.
        ok = synced.ok() && *synced;
        sync.close();
    } catch (const std::exception &e) {
        qCDebug(lcCommands, "Board sync failed: %s", e.what());
        ok = false;
    } catch (...) {
        ok = false;
    }
    emit done(ok);
}

// ------------------------------------------------------------------ set-up --

WorkbenchDevices::WorkbenchDevices(WorkbenchWidget &wb, std::shared_ptr<DeviceCommandDeps> deps)
    : QObject(&wb), wb_(wb), deps_(deps ? std::move(deps) : std::make_shared<DeviceCommandDeps>()) {
    // A sink from the dependencies takes the place of a port, and then the stored port name is not
    // read at all. Otherwise an empty or unreadable name is passed on as nullopt, not as an empty
    // string.
    if (deps_->midi_sink) {
        _live_midi = std::make_unique<LiveMidiSender>(std::nullopt, deps_->midi_sink);
    } else {
        const std::optional<QString> port = meta(QStringLiteral("midi_out_port"), QString());
        _live_midi = std::make_unique<LiveMidiSender>(port && !port->isEmpty() ? port : std::nullopt);
    }

    // The transport reaches live MIDI through these; nothing here raises into it.
    wb_.live_midi.enabled = [this] { return _live_midi_on(); };
    wb_.live_midi.sync_port = [this] { _sync_live_midi_port(); };
    wb_.live_midi.load_song_events = [this] { _rebuild_live_midi(); };
    // The program change is sent separately from the timed windows, and just when the last
    // successful rebuild included one. Without the flag, a song built with pedals switched off
    // would still ask the sender for a program.
    wb_.live_midi.send_leading_program_change = [this] {
        if (_live_midi && leading_program_) _live_midi->send_program();
    };
    wb_.live_midi.fire_window = [this](qint64 from, qint64 to, bool include_start) {
        if (_live_midi) _live_midi->fire_window(double(from), double(to), include_start);
    };
    wb_.live_midi.fire_trigger_tags = [this](const QString &t) { _fire_midi_trigger_tags(t); };
    wb_.live_midi.panic = [this] {
        if (_live_midi) _live_midi->panic();
    };

    read_live_enabled();
    // The board's labels depend on the selected program, so each change of the spin box recomputes
    // them. The same call also reloads the device profiles.
    connect(wb_.marker_bar->spin_pc, &QSpinBox::valueChanged, this, [this] { _refresh_block_labels(); });

    if (feature(QStringLiteral("pedals"))) {
        const QString host = deps_->board_host.isEmpty() ? QString::fromLatin1(headrush::DEFAULT_HOST)
                                                         : deps_->board_host;
        _board_sync_worker = new BoardSyncWorker(host, this);
        // The signal is emitted on the worker thread while the slot changes widgets. The queued
        // connection moves the call to this object's thread.
        connect(_board_sync_worker, &BoardSyncWorker::done, this, &WorkbenchDevices::_on_board_autosync_done,
                Qt::QueuedConnection);
        // The timer belongs to the workbench and not to this object, so its callback checks a
        // guarded pointer before touching any member.
        QPointer<WorkbenchDevices> self(this);
        _board_sync_timer = wb_.timers().single_shot(BOARD_SYNC_DELAY_MS, [self] {
            if (!self) return;
            // The timer has fired, so its handle is cleared first. `shutdown()` cancels a non-zero
            // handle and would otherwise try to cancel one that is already spent.
            self->_board_sync_timer = 0;
            self->_start_board_sync();
        });
    }
    refresh_device_profiles();
}

WorkbenchDevices::~WorkbenchDevices() { shutdown(); }

// An injected check takes precedence over the plugin host. If either one throws, the feature
// counts as switched off, so callers such as the constructor need no handling of their own.
bool WorkbenchDevices::feature(const QString &name) const {
    try {
        if (deps_->feature_enabled) return deps_->feature_enabled(name);
        return is_feature_enabled(name.toStdString());
    } catch (...) {
        return false;
    }
}

void WorkbenchDevices::_start_board_sync() {
    if (shut_down_ || wb_.is_shut_down() || !_board_sync_worker) return;
    try {
        // A thread that has finished is not started again, which limits this object to one sync
        // however often the method is called.
        if (!_board_sync_worker->isRunning() && !_board_sync_worker->isFinished()) _board_sync_worker->start();
    } catch (...) {
        // A sync that cannot start is not retried; the rig list keeps the last mirror.
    }
}

void WorkbenchDevices::_on_board_autosync_done(bool ok) {
    // A failed sync leaves the rig combo and labels as they are. The shutdown test is needed
    // because a queued signal can still arrive after teardown has begun.
    if (!ok || shut_down_) return;
    try {
        wb_.marker_bar->_populate_rig_combo();
        _refresh_block_labels();
    } catch (...) {
    }
}

// May be called more than once; the destructor calls it again. The flag is set before anything is
// stopped, so `_start_board_sync` refuses from that point on. The timer goes next, and the wait
// for a running thread comes last, blocking for up to 5000 ms.
void WorkbenchDevices::shutdown() {
    if (shut_down_) return;
    shut_down_ = true;
    if (_board_sync_timer) wb_.timers().cancel(std::exchange(_board_sync_timer, 0));
    if (_board_sync_worker && _board_sync_worker->isRunning() && !_board_sync_worker->wait(BOARD_SYNC_WAIT_MS)) {
        qCWarning(lcCommands, "Board sync did not finish within 5s at shutdown");
        // Kept referenced until it ends: a running thread is never destroyed.
        release_threads({_board_sync_worker}, 0);
        _board_sync_worker = nullptr;
    }
}

// -------------------------------------------------------- profiles, labels --

std::vector<std::pair<QString, QString>> WorkbenchDevices::_enabled_device_profiles() const {
    // The walk follows the installed list and uses the enabled ids just as a filter, so the result
    // keeps the list's order and leaves out an enabled id that is no longer installed.
    std::vector<std::pair<QString, QString>> out;
    try {
        const std::set<QString> enabled = enabled_device_profile_ids();
        for (const DeviceProfile &p : list_device_profiles())
            if (enabled.count(p.id)) out.emplace_back(p.id, p.name);
    } catch (...) {
        // An exception halfway through could leave a partial list, so it is dropped and callers
        // see either the full result or none.
        out.clear();
    }
    return out;
}

// Gives the canvas and the marker bar the same list, so that menus and drawing agree on which
// devices exist. Call it again after anything that may change a stored name or the enabled set.
void WorkbenchDevices::refresh_device_profiles() {
    const auto enabled = _enabled_device_profiles();
    wb_.canvas->set_device_profiles(enabled);
    wb_.marker_bar->_device_profiles = enabled;
    QMap<QString, QMap<QString, QString>> colors;
    QMap<QString, QMap<QString, QString>> names;
    for (const auto &[id, name] : enabled) {
        // The guard is inside the loop so that one profile whose overlay or names cannot be loaded
        // does not keep the others from being shown.
        try {
            const NameMap overlay = load_color_overlay(id);
            if (!overlay.empty()) {
                QMap<QString, QString> m;
                for (const auto &[k, v] : overlay) m.insert(k, v);
                colors.insert(id, m);
            }
            QMap<QString, QString> raw;
            for (const auto &[k, v] : load_raw_names(id)) raw.insert(k, v);
            names.insert(id, raw);
        } catch (...) {
        }
    }
    if (!colors.isEmpty()) wb_.canvas->set_device_colors(colors);
    wb_.canvas->set_raw_device_names(names);
}

// Looks up the rig by the spin box value, taken as it is: with 12 selected, the first rig whose
// `program_number` is 12 supplies the labels. If no rig matches, the empty map is still sent,
// which removes the labels of the rig shown before.
void WorkbenchDevices::_refresh_block_labels() {
    QMap<int, QString> labels;
    try {
        const int board = wb_.marker_bar->spin_pc->value();
        for (const BoardRig &rig : wb_.marker_bar->_board_rigs) {
            if (rig.program_number != board) continue;
            // Blocks without a name are left out of the map, so a rig with slot 1 named and slot 2
            // blank yields a single entry, for slot 1.
            for (const BlockToggle &b : rig.blocks)
                if (!b.name.isEmpty()) labels.insert(b.slot, b.name);
            break;
        }
    } catch (...) {
        labels.clear();
    }
    wb_.canvas->set_block_labels(labels);
    try {
        wb_.canvas->set_scene_labels(wb_.marker_bar->_current_scene_labels());
        wb_.canvas->set_footswitch_labels(wb_.marker_bar->_current_footswitch_labels());
    } catch (...) {
    }
    refresh_device_profiles();
}

// A song without a program number is looked up as program 0. A lookup that throws is reported as
// no rig, the same result callers already handle for an unknown program.
std::optional<AnyRig> WorkbenchDevices::_resolve_song_rig(std::optional<int> midi_pc) const {
    try {
        return AudioProcessor::_resolve_song_rig(midi_pc.value_or(0));
    } catch (...) {
        return std::nullopt;
    }
}

// Meant for actions the user started, since it shows an error toast when the profile is absent.
// Code that should stay quiet, such as `_edit_command_payload`, asks `get_device_midi_profile`
// directly.
std::optional<DeviceProfile> WorkbenchDevices::installed_profile(const QString &profile_id) const {
    std::optional<DeviceProfile> profile = get_device_midi_profile(profile_id);
    if (!profile) not_installed(profile_id);
    return profile;
}

// Supplies the two inputs for finding a marker's device: a lookup from marker type to the first
// available mode that owns the type, and the profile now active in the toolbar. Modes without a
// profile are passed over, as they cannot name a device.
QString WorkbenchDevices::_marker_profile_id(const ojson &marker) const {
    const auto owner = [this](const QString &type) -> QString {
        for (const MarkerToolbar::AvailableMode &m : wb_.marker_bar->available_modes())
            if (!m.profile.isEmpty() && m.owned_types.contains(type)) return m.profile;
        return {};
    };
    return marker_profile_id(marker, owner, wb_.marker_bar->_active_profile);
}

QString WorkbenchDevices::_command_label(const ojson &command) const {
    return command_label(command, wb_.marker_bar->_current_block_labels());
}

std::vector<std::pair<QString, QString>> WorkbenchDevices::other_devices(const QString &profile_id) const {
    std::vector<std::pair<QString, QString>> out;
    for (const auto &p : _enabled_device_profiles())
        if (p.first != profile_id) out.push_back(p);
    return out;
}

// ---------------------------------------------------------------- placing --

void WorkbenchDevices::place(const QString &description, ojson record) {
    // The key is set before the record enters the list, because later steps find markers by key
    // and not by position.
    ensure_marker_key(record);
    wb_._edit_markers(description, [&] {
        wb_.markers.push_back(std::move(record));
        // The song is synced after the push, so that it picks up the new marker. The canvas then
        // gets the full list, and the negative time is worked out last, from the list that now
        // includes the record.
        if (wb_.current_song) wb_._sync_song_for_save();
        wb_.canvas->set_markers(wb_.markers);
        wb_.recalc_negative_time();
    });
}

// Returns nothing both when the profile is absent and when the user cancels, so callers stop
// without telling the two apart. A raw program change needs no picker: its payload is built
// directly from the preset and the stored names, and no dialog opens.
std::optional<ojson> WorkbenchDevices::_author_device_command(const QString &profile_id, const QVariantMap &preset) {
    const std::optional<DeviceProfile> profile = installed_profile(profile_id);
    if (!profile) return std::nullopt;
    const ojson preset_fields = preset_json(preset);
    if (json_str(preset_fields, "raw_kind") == QLatin1String("pc"))
        return raw_program_change_payload(profile_id, preset_fields, load_raw_names(profile_id));
    DeviceMarkerDialog dialog(*profile, &wb_, preset_fields);
    if (run_dialog(dialog) != QDialog::Accepted) return std::nullopt;
    return dialog.result_fields();
}

void WorkbenchDevices::_on_device_marker_requested(const QString &profile_id, const QVariantMap &preset) {
    if (!wb_.current_song) return;
    const std::optional<ojson> payload = _author_device_command(profile_id, preset);
    if (!payload) return;
    // The playhead is read after the picker has closed, so the marker lands where the playhead is
    // at that moment and not where it was when the menu was opened.
    const qint64 at = wb_.marker_edits->_snap_marker_time(wb_._playhead_user_ms());
    ojson record = device_marker_record(at);
    merge_fields(record, *payload);
    // The text is read into its own variable first. Inside the call below, the record could
    // already have been moved from by the time the description is built.
    const QString description = QStringLiteral("Add %1").arg(json_str(record, "text"));
    place(description, std::move(record));
    // The picker may have saved a name for a raw message.
    refresh_device_profiles();
}

// Builds the usual Add Marker menu but routes its picks to `on_command`, so that choosing an entry
// adds a row to the open dialog instead of placing a marker. The menu is limited to one device.
std::unique_ptr<QMenu> WorkbenchDevices::_command_menu(const QString &profile_id,
                                                        const MultiCommandOnCommand &on_command) {
    const LabelPairs footswitches = wb_.marker_bar->_current_footswitch_labels();
    AddMarkerMenuArgs args;
    // The footswitch labels are captured by value because the menu outlives this call. A pick that
    // `make_command` cannot turn into a command is ignored.
    args.emit_marker = [on_command, footswitches](const QString &text, const QString &type) {
        if (const std::optional<ojson> c = make_command(text, type, footswitches)) on_command(*c);
    };
    args.block_labels = wb_.marker_bar->_current_block_labels();
    args.scene_labels = wb_.marker_bar->_current_scene_labels();
    args.footswitch_labels = footswitches;
    // The name is settled in three steps: the enabled list, then the installed profile for a
    // device that is not enabled, and finally the id itself.
    QString name = profile_id;
    for (const auto &[id, n] : _enabled_device_profiles())
        if (id == profile_id) name = n;
    if (const auto p = get_device_midi_profile(profile_id); p && name == profile_id) name = p->name;
    args.device_profiles = LabelPairs{{profile_id, name}};
    QPointer<WorkbenchDevices> self(this);
    args.emit_device = [self, on_command](const QString &pid, const std::optional<QVariantMap> &preset) {
        if (!self) return;
        if (const std::optional<ojson> c = self->_author_device_command(pid, preset.value_or(QVariantMap())))
            on_command(*c);
    };
    args.active_profile = profile_id;
    for (const MarkerToolbar::AvailableMode &m : wb_.marker_bar->available_modes())
        if (m.profile == profile_id) args.active_owned_types = m.owned_types;
    auto [menu, field] = build_add_marker_menu(&wb_, QStringLiteral("pedal"), MarkerToolbar::_menu_style(), args);
    Q_UNUSED(field);
    // The menu has the workbench as its parent, yet the caller owns it. Deleting it through the
    // pointer also detaches it from the parent, so it is not deleted twice.
    return std::unique_ptr<QMenu>(menu);
}

ojson WorkbenchDevices::_edit_command_payload(const ojson &payload) {
    const QString profile_id = json_str(payload, "profile");
    const std::optional<DeviceProfile> profile = get_device_midi_profile(profile_id);
    if (!profile) return nullptr;
    DeviceMarkerDialog dialog(*profile, &wb_, payload);
    if (run_dialog(dialog) != QDialog::Accepted) return nullptr;
    const ojson edited = dialog.result_fields();
    refresh_device_profiles();
    return edited;
}

void WorkbenchDevices::_edit_marker_commands(int index) {
    if (!wb_.current_song || index < 0 || index >= int(wb_.markers.size())) return;
    // A copy, not a reference: the list can change while the dialog is open, and a reference into
    // it could then dangle. The time is read from the same copy.
    const ojson marker = wb_.markers[size_t(index)];
    const QString profile_id = _marker_profile_id(marker);
    const std::optional<DeviceProfile> profile = installed_profile(profile_id);
    if (!profile) return;
    const qint64 at = json_int(marker, "time_ms");
    MultiCommandOptions options;
    options.parent = &wb_;
    QPointer<WorkbenchDevices> self(this);
    // Each callback checks the guarded pointer, as the dialog runs its own event loop and may call
    // back after this object is gone. They then return an empty menu, text or value.
    options.menu_provider = [self, profile_id](const MultiCommandOnCommand &on) -> std::unique_ptr<QMenu> {
        return self ? self->_command_menu(profile_id, on) : nullptr;
    };
    options.label_for = [self](const ojson &c) { return self ? self->_command_label(c) : QString(); };
    options.edit_command = [self](const ojson &c) -> ojson { return self ? self->_edit_command_payload(c) : ojson(); };
    options.other_devices = other_devices(profile_id);
    MultiCommandDialog dialog(profile->name, marker_commands(marker), options);
    const bool accepted = run_dialog(dialog) == QDialog::Accepted;
    const std::vector<ojson> commands = dialog.result_commands();
    // Accepting with no commands left changes nothing, so a marker cannot be emptied this way. The
    // index is tested again because the list may have become shorter in the meantime.
    if (accepted && !commands.empty() && index < int(wb_.markers.size())) {
        wb_._edit_markers(QStringLiteral("Edit %1 commands").arg(profile->name), [&] {
            apply_marker_commands(wb_.markers[size_t(index)], commands);
            if (wb_.current_song) wb_._sync_song_for_save();
            wb_.canvas->set_markers(wb_.markers);
        });
    }
    // The request for another device is followed whether or not this dialog was accepted. The new
    // marker gets the time of the one edited: from a marker at 12000 ms, the next dialog also
    // places at 12000 ms.
    const QString other = dialog.pending_other_device();
    if (!other.isEmpty()) _add_marker_for_device(other, at);
}

// Opens an empty command dialog for one device and may call itself for the next, so a user can
// stack markers for several devices at one time. Nothing is placed until a dialog is accepted with
// at least one command; cancelling ends that device's step alone. The editor mode is switched
// before the dialog opens and stays switched after a cancel.
void WorkbenchDevices::_add_marker_for_device(const QString &profile_id, qint64 ms) {
    if (!wb_.current_song) return;
    const std::optional<DeviceProfile> profile = get_device_midi_profile(profile_id);
    if (!profile) return;
    // The new marker shows, and can be edited, in its own device's mode.
    wb_.marker_bar->set_editor_mode(QStringLiteral("pedal"), profile_id);
    MultiCommandOptions options;
    options.parent = &wb_;
    QPointer<WorkbenchDevices> self(this);
    options.menu_provider = [self, profile_id](const MultiCommandOnCommand &on) -> std::unique_ptr<QMenu> {
        return self ? self->_command_menu(profile_id, on) : nullptr;
    };
    options.label_for = [self](const ojson &c) { return self ? self->_command_label(c) : QString(); };
    options.edit_command = [self](const ojson &c) -> ojson { return self ? self->_edit_command_payload(c) : ojson(); };
    options.other_devices = other_devices(profile_id);
    MultiCommandDialog dialog(profile->name, {}, options);
    const bool accepted = run_dialog(dialog) == QDialog::Accepted;
    const std::vector<ojson> commands = dialog.result_commands();
    if (accepted && !commands.empty()) {
        ojson record = device_marker_record(ms);
        apply_marker_commands(record, commands);
        place(QStringLiteral("Add %1 marker").arg(profile->name), std::move(record));
    }
    const QString other = dialog.pending_other_device();
    if (!other.isEmpty()) _add_marker_for_device(other, ms);
}

// --------------------------------------------------------------- live MIDI --

bool WorkbenchDevices::_live_midi_on() const { return _live_midi && _live_midi->is_active() && live_enabled_; }

// The switch counts as on for the stored text "1", with spaces around it allowed. Any other text,
// a failed read or an exception turns live MIDI off.
void WorkbenchDevices::read_live_enabled() {
    try {
        const std::optional<QString> on = meta(QStringLiteral("midi_live_enabled"), QStringLiteral("0"));
        live_enabled_ = on && on->trimmed() == QLatin1String("1");
    } catch (...) {
        live_enabled_ = false;
    }
}

void WorkbenchDevices::_sync_live_midi_port() {
    // The switch is read with the port at each play start, not on every tick.
    read_live_enabled();
    if (!_live_midi) return;
    try {
        const std::optional<QString> port = meta(QStringLiteral("midi_out_port"), QString());
        if (!port) return;
        const QString wanted = port->trimmed();
        const QString current = _live_midi->port_name().value_or(QString());
        // Opening is skipped when the wanted port is the current one, so starting playback
        // repeatedly does not reopen a working connection.
        if (wanted == current) return;
        // An empty name only closes: the sender is left without a port.
        (void)_live_midi->open(wanted);
    } catch (...) {
    }
}

// Builds the event list from the song, its rig and the current markers, then swaps it into the
// sender in one call. If building throws, the sender keeps its earlier list, and
// `leading_program_` still describes that list because it is set after the load.
void WorkbenchDevices::_rebuild_live_midi() {
    if (!_live_midi || !wb_.current_song) return;
    try {
        const SongModel &song = *wb_.current_song;
        const std::optional<AnyRig> rig = _resolve_song_rig(song.midi_pc);
        // Falls back to the built-in device unless the rig is a library rig that names its own. A
        // board rig is a different alternative of the variant and keeps the default.
        QString device_id = QStringLiteral("headrush");
        if (rig)
            if (const Rig *library = std::get_if<Rig>(&*rig); library && !library->device_id.isEmpty())
                device_id = library->device_id;
        const auto profile = get_device_profile(device_id);
        const bool pedals = feature(QStringLiteral("pedals"));
        MidiBuildOptions options;
        options.markers = wb_.markers;
        options.channel = live_midi_channel(meta(QStringLiteral("midi_channel"), QStringLiteral("7")));
        options.include_program = pedals;
        RigMidiSetup setup = rig_midi_context(rig);
        options.scenes = std::move(setup.scenes);
        options.baseline_states = std::move(setup.baseline);
        options.footswitches = std::move(setup.footswitches);
        // No time map and no pre-roll: event times are user ms, the playhead's domain.
        std::vector<MidiEvent> events = build_midi_events(song, rig, profile.get(), options);
        // The song's timed tags join the events made from markers. Tags with other triggers are
        // not loaded here; `_fire_midi_trigger_tags` sends them at once when their trigger occurs.
        if (const auto tagged = tags_to_events(song.midi_commands, QStringLiteral("time")); tagged.ok())
            events.insert(events.end(), tagged->begin(), tagged->end());
        _live_midi->load_events(std::move(events));
        leading_program_ = pedals;
    } catch (const std::exception &e) {
        qCDebug(lcCommands, "Live MIDI rebuild failed: %s", e.what());
    } catch (...) {
        qCDebug(lcCommands, "Live MIDI rebuild failed");
    }
}

void WorkbenchDevices::_fire_midi_trigger_tags(const QString &trigger) {
    // Being switched on implies that a sender exists, so the pointer is used below without another
    // test.
    if (!_live_midi_on() || !wb_.current_song) return;
    try {
        const auto events = tags_to_events(wb_.current_song->midi_commands, trigger);
        if (events.ok()) _live_midi->send_events(*events);
    } catch (...) {
    }
}

// ----------------------------------------------------------- marker menu --

void WorkbenchWidget::_on_marker_action(const QString &action, int index) {
    // The menu sends its actions by name and marker index. An unknown name does nothing, and
    // neither does an action whose helper object has not been created.
    if (action == QLatin1String("commands") && device_commands) device_commands->_edit_marker_commands(index);
    else if (action == QLatin1String("preview") && guides) guides->_preview_marker(index);
}

} // namespace qv
