#pragma once
// Per-track mixing: mute, solo, role and keep from the lane headers, the
// channel strip popover, lane reordering and the monitoring dim. Each edit
// changes the song model, then the engine and the lane, asks for the
// autosave and records one undo step; dim touches only the engine and its
// setting. GUI thread only; EQ filtering runs on the workbench's pool.
#include "core/dsp/track_eq.h"
#include "core/model/track_model.h"

#include <QObject>
#include <QPoint>
#include <QPointer>

#include <optional>

namespace qv {

class ChannelStripPopover;
class WorkbenchWidget;

class WorkbenchMixing : public QObject {
    Q_OBJECT
public:
    static constexpr int EQ_DEBOUNCE_MS = 150;
    static constexpr double DEFAULT_DIM_DB = -6.0;

    explicit WorkbenchMixing(WorkbenchWidget &wb);
    ~WorkbenchMixing() override;

    // Records the track's current gains as the pending apply; immediate
    // flushes now, else 150 ms after the last request.
    void _schedule_eq_apply(const QString &track_id, bool immediate = false);
    void _flush_eq();
    // Whether the stem follows the song's pitch: the song's per-track
    // override when it says so, else the role's default.
    bool _track_pitch_follows(const TrackModel &track) const;
    // The dim level a dropdown text stands for (" dB" dropped; -6 when unreadable).
    static double dim_level_from_text(const QString &text);
    void shutdown();

    QPointer<ChannelStripPopover> _channel_popover;
    bool eq_pending() const { return _eq_pending.has_value(); }

public slots:
    void _on_track_state_changed(const QString &track_id, bool mute, bool solo);
    void _on_track_role_changed(const QString &track_id, const QString &role);
    void _on_track_keep_changed(const QString &track_id, bool keep);
    void _on_channel_edit_requested(const QString &track_id, const QPoint &global_pos);
    void _on_tracks_reordered(int from_idx, int to_idx);
    void _update_dim_state();

private:
    TrackModel *track(const QString &track_id);
    void move_track(int from_idx, int to_idx);

    struct PendingEq {
        QString track_id;
        EqGains gains;
    };
    WorkbenchWidget &wb_;
    std::optional<PendingEq> _eq_pending;
    uint64_t _eq_debounce = 0;
    bool shut_down_ = false;
};

} // namespace qv
