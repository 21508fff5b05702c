#pragma once
// The workbench's device commands: markers that fire MIDI at stage gear
// (HeadRush block toggles, MultiBlocks and footswitches, controls and raw
// messages of device profiles), several commands on one marker, the song's
// rig and its labels, the one background board sync, and live MIDI while the
// workbench plays. GUI thread only, except the board sync worker.
#include "core/livemidi/live_midi_sender.h"
#include "core/midi/device_profile.h"
#include "core/midi/rig.h"
#include "core/util/json.h"
#include "gui/dialogs/multi_command_dialog.h"

#include <QObject>
#include <QThread>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

class QMenu;

namespace qv {

class WorkbenchWidget;

// What the device commands are built on; empty fields are the program's own.
struct DeviceCommandDeps {
    std::function<bool(const QString &feature)> feature_enabled;  // null: the plugin host
    QString board_host;                                            // empty: the board's default name
    // Receives every live event in place of a port (tests).
    LiveMidiSender::Sink midi_sink;
};

// Mirrors the board's rig catalogue and MIDI settings into the rig database
// once, with its own database connection and a client that gives up after
// 2 s per request; reports whether the board answered.
class BoardSyncWorker : public QThread {
    Q_OBJECT
public:
    static constexpr double TIMEOUT_S = 2.0;
    BoardSyncWorker(QString host, QObject *parent = nullptr);

signals:
    void done(bool ok);

protected:
    void run() override;

private:
    QString host_;
};

class WorkbenchDevices : public QObject {
    Q_OBJECT
public:
    static constexpr int BOARD_SYNC_DELAY_MS = 500;
    static constexpr int BOARD_SYNC_WAIT_MS = 5000;

    WorkbenchDevices(WorkbenchWidget &wb, std::shared_ptr<DeviceCommandDeps> deps);
    ~WorkbenchDevices() override;

    std::unique_ptr<LiveMidiSender> _live_midi;
    BoardSyncWorker *_board_sync_worker = nullptr;
    uint64_t _board_sync_timer = 0;

    // (id, name) of the installed profiles the user enabled, in list order.
    std::vector<std::pair<QString, QString>> _enabled_device_profiles() const;
    void refresh_device_profiles();
    void _refresh_block_labels();
    std::optional<AnyRig> _resolve_song_rig(std::optional<int> midi_pc) const;

    void _edit_marker_commands(int index);
    void _add_marker_for_device(const QString &profile_id, qint64 ms);
    // The Add Marker menu of one device whose picks become payloads.
    std::unique_ptr<QMenu> _command_menu(const QString &profile_id, const MultiCommandOnCommand &on_command);
    // A device command authored as a placement would author it, or nothing.
    std::optional<ojson> _author_device_command(const QString &profile_id, const QVariantMap &preset);
    // A "device" row edited through the control picker; null when unchanged.
    ojson _edit_command_payload(const ojson &payload);
    QString _command_label(const ojson &command) const;
    QString _marker_profile_id(const ojson &marker) const;

    // ---- live MIDI ----
    bool _live_midi_on() const;
    void _sync_live_midi_port();
    void _rebuild_live_midi();
    void _fire_midi_trigger_tags(const QString &trigger);

    void _start_board_sync();
    // Stops the start timer and waits for a running sync; no sync starts after it.
    void shutdown();

public slots:
    void _on_device_marker_requested(const QString &profile_id, const QVariantMap &preset);
    void _on_board_autosync_done(bool ok);

private:
    bool feature(const QString &name) const;
    // The installed profile, or the error toast and nothing.
    std::optional<DeviceProfile> installed_profile(const QString &profile_id) const;
    void place(const QString &description, ojson record);
    std::vector<std::pair<QString, QString>> other_devices(const QString &profile_id) const;

    WorkbenchWidget &wb_;
    std::shared_ptr<DeviceCommandDeps> deps_;
    bool shut_down_ = false;
    // The last rebuild put the rig's program change at the head of the list.
    bool leading_program_ = false;
    // "midi_live_enabled" as read at construction and at the last play start.
    bool live_enabled_ = false;
    void read_live_enabled();
};

} // namespace qv
