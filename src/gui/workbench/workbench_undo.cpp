// Undo of song edits. Every edit takes one path (capture, model, engine,
// canvas, autosave, one step); steps are recorded after the edit, never run
// when pushed, and a restore never records one.
#include "gui/workbench/workbench_undo.h"

#include "core/markers/marker_rules.h"

#include "core/model/guide_marker.h"
#include "gui/timeline/timeline_canvas.h"
#include "gui/workbench/workbench_save.h"
#include "gui/workbench/transport_bar.h"

#include <QLoggingCategory>
#include <QPushButton>
#include <QThread>
#include <QThreadPool>

namespace qv {

// Turns an edit into a before state and an after state around one call of apply, and wraps the
// matching restore so that walking the history writes the project but adds nothing to the stack.
// The marker and track-property edits are thin layers over that pair: the edit methods run the
// change themselves, while the push methods record one the caller has already made. A depth
// counter, raised while a restore runs, is what _push_undo checks before it accepts a step. EQ is
// filtered off the GUI thread, where the per-track numbers of EqSequence decide whether a queued
// result may still land. The WorkbenchWidget methods at the end forward here.
Q_DECLARE_LOGGING_CATEGORY(lcWorkbench)

bool TrackProps::operator==(const TrackProps &o) const {
    // Compares the same ten fields that _capture_track_props_snapshot fills. A field added there
    // but not here would make a change in that field alone look like no change.
    return role == o.role && keep == o.keep && mute == o.mute && is_solo == o.is_solo && volume_db == o.volume_db &&
           pan == o.pan && eq_gains == o.eq_gains && comp_enabled == o.comp_enabled && comp_mode == o.comp_mode &&
           comp_regions == o.comp_regions;
}

// Hands out the next number for a track, starting at 1, and so makes the numbers given out earlier
// for that track stale.
quint64 EqSequence::bump(const QString &track_id) {
    std::lock_guard l(mutex_);
    return ++seq_[track_id];
}

// A track that was never bumped reads as 0, so a number returned by bump cannot match by accident.
bool EqSequence::is_current(const QString &track_id, quint64 seq) const {
    std::lock_guard l(mutex_);
    return seq_.value(track_id) == seq;
}

// apply_mutex_ is held over both the check and the apply, so two applies never overlap. mutex_ is
// released before apply runs, so a bump from the GUI thread does not wait for the filtering. If
// request 6 is made while 5 is already applying, 5 finishes first and 6 then lands over it.
void EqSequence::apply_if_current(const QString &track_id, quint64 seq, const std::function<void()> &apply) {
    std::lock_guard l(apply_mutex_);
    if (is_current(track_id, seq)) apply();
}

namespace {

// Marks the workbench as restoring for the life of the guard.
struct RestoringGuard {
    explicit RestoringGuard(int &depth) : depth_(depth) { ++depth_; }
    // A count and not a flag, so an inner restore that ends does not clear the mark of an outer
    // one. The destructor also lowers it when a restore throws.
    ~RestoringGuard() { --depth_; }
    int &depth_;
};

} // namespace

// ------------------------------------------------------------ the edit rule --

WorkbenchUndo::WorkbenchUndo(WorkbenchWidget &wb) : QObject(&wb), wb_(wb) { setObjectName(QStringLiteral("undo")); }

// Returns true only when the step was handed to the undo manager. A null command or a running
// restore gives false; in the second case the command is destroyed here, but whatever the caller
// changed stays changed.
bool WorkbenchUndo::_push_undo(std::unique_ptr<UndoCommand> command, const QString &coalesce_key) {
    if (!command) return false;
    if (_restoring > 0) {
        qCDebug(lcWorkbench, "Undo step \"%s\" dropped: pushed during a restore",
                qUtf8Printable(command->description()));
        return false;
    }
    wb_.undo_manager->push(std::move(command), coalesce_key);
    return true;
}

// The returned function sits in the undo history and may be called after this object is gone, so
// it holds a QPointer and does nothing once that is null.
SnapshotCommand::Restore WorkbenchUndo::restoring_step(SnapshotCommand::Restore restore) {
    QPointer<WorkbenchUndo> self(this);
    return [self, restore = std::move(restore)](const std::any &state) {
        if (!self) return;
        {
            // The inner scope ends the guard before the save, so the save no longer counts as part
            // of the restore. If the restore throws, the count still drops and the save is
            // skipped.
            RestoringGuard guard(self->_restoring);
            restore(state);
        }
        self->wb_.save_project_only();
    };
}

// Returns true when a step was recorded, so false can also mean that the edit was made during a
// restore and its step dropped. If apply throws, nothing is saved and no step is made.
bool WorkbenchUndo::_edit_any(const QString &description, SnapshotCommand::Capture capture,
                              SnapshotCommand::Restore restore, const std::function<void()> &apply,
                              const QString &coalesce_key,
                              const std::function<bool(const std::any &, const std::any &)> &same) {
    std::any before = capture();
    apply();
    std::any after = capture();
    // apply has run by now, so its side effects stay; just the save and the step are left out. A
    // control moved away and back within one apply therefore leaves no entry in the history.
    if (same(before, after)) return false;  // the value came back unchanged
    wb_.save_project_only();
    // capture and restore are moved into the command only here, after both captures have been
    // taken. The before state is passed in because the model already holds the new value.
    auto command = std::make_unique<SnapshotCommand>(description, std::move(capture), restoring_step(std::move(restore)),
                                                     std::move(before));
    command->after = std::move(after);
    return _push_undo(std::move(command), coalesce_key);
}

// For edits with no state to snapshot. Nothing is compared, so each call saves and offers a step,
// and undo_fn and redo_fn must put back everything apply touched by themselves.
void WorkbenchUndo::_edit_with_callbacks(const QString &description, const std::function<void()> &apply,
                                         std::function<void()> undo_fn, std::function<void()> redo_fn) {
    apply();
    wb_.save_project_only();
    // Fits a function without arguments to the restore signature, so that callbacks get the same
    // guard and autosave as snapshots. The state argument is ignored, which is why an empty one is
    // passed below.
    const auto as_restore = [this](std::function<void()> fn) {
        return restoring_step([fn = std::move(fn)](const std::any &) { fn(); });
    };
    auto undo_step = as_restore(std::move(undo_fn));
    auto redo_step = as_restore(std::move(redo_fn));
    _push_undo(std::make_unique<CallbackCommand>(
        description, [undo_step] { undo_step({}); }, [redo_step] { redo_step({}); }));
}

// The saved-state check comes after the step, when the restore and its autosave are done. A
// failing restore is logged here, since an exception must not travel on into Qt's event loop.
void WorkbenchUndo::undo() {
    try {
        if (wb_.undo_manager->undo()) wb_.saving->settle_if_back_at_saved();
    } catch (const std::exception &e) {
        qCWarning(lcWorkbench, "Undo failed: %s", e.what());
    } catch (...) {
        qCWarning(lcWorkbench, "Undo failed");
    }
}

// Same order and same handling of failures as undo.
void WorkbenchUndo::redo() {
    try {
        if (wb_.undo_manager->redo()) wb_.saving->settle_if_back_at_saved();
    } catch (const std::exception &e) {
        qCWarning(lcWorkbench, "Redo failed: %s", e.what());
    } catch (...) {
        qCWarning(lcWorkbench, "Redo failed");
    }
}

// A step without a description still enables its button, but the tooltip falls back to the plain
// text. With one it reads, for example, "Undo: Warp markers (Ctrl+Z)".
void WorkbenchUndo::_update_undo_redo_ui() {
    const QString undo = wb_.undo_manager->undo_description();
    const QString redo = wb_.undo_manager->redo_description();
    wb_.transport->btn_undo->setEnabled(wb_.undo_manager->can_undo());
    wb_.transport->btn_redo->setEnabled(wb_.undo_manager->can_redo());
    wb_.transport->btn_undo->setToolTip(wb_.undo_manager->can_undo() && !undo.isEmpty()
                                            ? QStringLiteral("Undo: %1 (Ctrl+Z)").arg(undo)
                                            : QStringLiteral("Undo (Ctrl+Z)"));
    wb_.transport->btn_redo->setToolTip(wb_.undo_manager->can_redo() && !redo.isEmpty()
                                            ? QStringLiteral("Redo: %1 (Ctrl+Shift+Z)").arg(redo)
                                            : QStringLiteral("Redo (Ctrl+Shift+Z)"));
}

// ------------------------------------------------------------------ markers --

bool WorkbenchUndo::_edit_markers(const QString &description, const std::function<void()> &apply, bool move_only) {
    // move_only chooses how undo and redo bring the guides back; it does not change how apply is
    // run.
    return wb_._edit<MarkerSnapshot>(
        description, [this] { return wb_._capture_marker_snapshot(); },
        [this, move_only](const MarkerSnapshot &s) {
            if (move_only) _restore_marker_snapshot_moved(s);
            else _restore_marker_snapshot(s);
        },
        apply);
}

// For a change that is already in the model: the caller took before_snapshot earlier, and the
// after state is captured here. Call it once the markers are final. Unlike _edit_any it neither
// compares the two states nor saves.
void WorkbenchUndo::_push_marker_command(const QString &description, MarkerSnapshot before_snapshot,
                                         bool move_only) {
    auto command = std::make_unique<SnapshotCommand>(
        description, [this] { return std::any(wb_._capture_marker_snapshot()); },
        restoring_step([this, move_only](const std::any &s) {
            // The cast throws if the state holds another type, so the capture above wraps exactly
            // a MarkerSnapshot.
            const auto &snapshot = std::any_cast<const MarkerSnapshot &>(s);
            if (move_only) _restore_marker_snapshot_moved(snapshot);
            else _restore_marker_snapshot(snapshot);
        }),
        std::any(std::move(before_snapshot)));
    command->capture_after();
    _push_undo(std::move(command));
}

// The part both marker restores share. The records are replaced as a whole, not merged, and
// wb_.markers is set first because the canvas is then fed from it. Guides are left to the caller.
void WorkbenchUndo::_apply_marker_records(const MarkerSnapshot &snapshot) {
    wb_.markers = snapshot;  // ojson copies are deep
    if (wb_.current_song) wb_._sync_song_for_save();
    wb_.canvas->set_markers(wb_.markers);
}

// The full form, for edits that may have added, removed or changed markers: guide regions are
// synced again and the negative time is worked out anew.
void WorkbenchUndo::_restore_marker_snapshot(const MarkerSnapshot &snapshot) {
    _apply_marker_records(snapshot);
    wb_._sync_guide_regions();
    wb_.recalc_negative_time();
}

void WorkbenchUndo::_restore_marker_snapshot_moved(const MarkerSnapshot &snapshot) {
    _apply_marker_records(snapshot);
    // Slides the loaded guide clips (falling back to the full rebuild).
    wb_._resync_guides_after_move();
}

// --------------------------------------------------------- track properties --

bool WorkbenchUndo::_edit_track_props(const QString &description, const std::function<void()> &apply,
                                      const QString &coalesce_key) {
    // The snapshot covers all tracks of the song, so one apply that mutes three tracks is undone
    // as one step.
    return wb_._edit<TrackPropsSnapshot>(
        description, [this] { return _capture_track_props_snapshot(); },
        [this](const TrackPropsSnapshot &s) { _restore_track_props_snapshot(s); }, apply, coalesce_key);
}

TrackPropsSnapshot WorkbenchUndo::_capture_track_props_snapshot() const {
    TrackPropsSnapshot snapshot;
    // Without a song the snapshot is empty, and restoring an empty snapshot changes no track.
    if (!wb_.current_song) return snapshot;
    // Keyed by track id, so reordering tracks does not disturb a later restore. The values are
    // given by position and must follow the field order of TrackProps.
    for (const TrackModel &t : wb_.current_song->tracks)
        snapshot[t.id] = TrackProps{t.role,    t.keep,       t.mute,         t.is_solo,   t.volume_db,
                                    t.pan,     t.eq_gains,   t.comp_enabled, t.comp_mode, t.comp_regions};
    return snapshot;
}

// The track-property twin of _push_marker_command, with the same terms: call it after the change,
// and save separately.
void WorkbenchUndo::_push_track_props_command(const QString &description, TrackPropsSnapshot before_snapshot) {
    auto command = std::make_unique<SnapshotCommand>(
        description, [this] { return std::any(_capture_track_props_snapshot()); },
        restoring_step([this](const std::any &s) {
            _restore_track_props_snapshot(std::any_cast<const TrackPropsSnapshot &>(s));
        }),
        std::any(std::move(before_snapshot)));
    command->capture_after();
    _push_undo(std::move(command));
}

// Model, lane and warp role are restored track by track; comp playback, EQ, mixer and canvas
// follow once the loop is done. Snapshot entries whose track has since been removed match nothing
// and are passed over.
void WorkbenchUndo::_restore_track_props_snapshot(const TrackPropsSnapshot &snapshot) {
    if (!wb_.current_song) return;
    struct NotedEq {
        QString id;
        quint64 seq;
        EqGains gains;
    };
    // Collected on the GUI thread with copied ids and gains, so the background job never reads a
    // TrackModel.
    std::vector<NotedEq> eq;
    QStringList comp_resync;
    WarpControls *warp = wb_.warp_controls();
    for (TrackModel &t : wb_.current_song->tracks) {
        const auto it = snapshot.find(t.id);
        if (it == snapshot.end()) continue;  // added after the snapshot: left as it is
        const TrackProps &p = it->second;
        // The old comp values are kept because comp playback is resynced only for tracks where one
        // of the three really changed.
        const bool comp_was = t.comp_enabled;
        const QString mode_was = t.comp_mode;
        const std::vector<CompRegion> regions_was = t.comp_regions;
        t.role = p.role;
        t.keep = p.keep;
        t.mute = p.mute;
        t.is_solo = p.is_solo;
        t.volume_db = p.volume_db;
        t.pan = p.pan;
        t.eq_gains = p.eq_gains;
        // The number is taken now, not when the job runs. If this restore gets 5 and the user then
        // changes the EQ, which bumps it to 6, the job finds 5 out of date and skips the track.
        eq.push_back({t.id, wb_.eq_sequence_->bump(t.id), EqGains(p.eq_gains.begin(), p.eq_gains.end())});
        t.comp_enabled = p.comp_enabled;
        t.comp_mode = p.comp_mode;
        t.comp_regions = p.comp_regions;
        if (comp_was != t.comp_enabled || mode_was != t.comp_mode || regions_was != t.comp_regions)
            comp_resync << t.id;
        for (auto &lane : wb_.canvas->state()._tracks) {
            if (lane->track_id != t.id) continue;
            lane->role = role_value(t.role);
            lane->keep = t.keep;
            // Its waveform's colour follows mute and solo, as a click on its header redraws it.
            if (lane->muted != t.mute || lane->solo != t.is_solo) lane->invalidate_cache();
            // Must stay below the comparison above, which needs the lane's old mute and solo
            // values.
            lane->muted = t.mute;
            lane->solo = t.is_solo;
            lane->comp_mode = t.comp_mode;
            break;
        }
        if (warp) warp->set_track_role(t.id, t.role);
    }
    for (const QString &id : comp_resync) wb_._resync_comp_playback(id);
    if (!eq.empty()) {
        // Filtering is heavy: off the GUI thread, one track after the other.
        // A track whose EQ was asked for again since is skipped, so this
        // restore never lands over a newer EQ edit.
        PlaybackEngine *engine = wb_.mixer;
        // The shared pointer keeps the sequence alive for the job. The engine is held as a raw
        // pointer and has to outlive it.
        std::shared_ptr<EqSequence> seq = wb_.eq_sequence_;
        wb_.run_background([engine, seq, eq = std::move(eq)] {
            for (const NotedEq &e : eq) {
                seq->apply_if_current(e.id, e.seq, [&] {
                    // Caught per track, so one failure does not stop the tracks after it and no
                    // exception leaves the pool thread.
                    try {
                        engine->set_track_eq(e.id, e.gains);
                    } catch (...) {
                        qCWarning(lcWorkbench, "EQ restore failed for track %s", qUtf8Printable(e.id));
                    }
                });
            }
        });
    }
    // Runs straight away, without waiting for the queued EQ.
    wb_.update_mixer_state();
    wb_.canvas->update_scene();
}

// ---------------------------------------------------- the façade's names --

bool WorkbenchWidget::_edit_any(const QString &description, SnapshotCommand::Capture capture,
                                SnapshotCommand::Restore restore, const std::function<void()> &apply,
                                const QString &coalesce_key,
                                const std::function<bool(const std::any &, const std::any &)> &same) {
    // undo_edits must exist before this or the other forwarding methods below are called.
    return undo_edits->_edit_any(description, std::move(capture), std::move(restore), apply, coalesce_key, same);
}
void WorkbenchWidget::_edit_with_callbacks(const QString &description, const std::function<void()> &apply,
                                           std::function<void()> undo_fn, std::function<void()> redo_fn) {
    undo_edits->_edit_with_callbacks(description, apply, std::move(undo_fn), std::move(redo_fn));
}
bool WorkbenchWidget::_edit_markers(const QString &description, const std::function<void()> &apply, bool move_only) {
    return undo_edits->_edit_markers(description, apply, move_only);
}
bool WorkbenchWidget::_edit_track_props(const QString &description, const std::function<void()> &apply,
                                        const QString &coalesce_key) {
    return undo_edits->_edit_track_props(description, apply, coalesce_key);
}
void WorkbenchWidget::_push_marker_command(const QString &description, MarkerSnapshot before_snapshot,
                                           bool move_only) {
    undo_edits->_push_marker_command(description, std::move(before_snapshot), move_only);
}
TrackPropsSnapshot WorkbenchWidget::_capture_track_props_snapshot() const {
    return undo_edits->_capture_track_props_snapshot();
}
void WorkbenchWidget::_push_track_props_command(const QString &description, TrackPropsSnapshot before_snapshot) {
    undo_edits->_push_track_props_command(description, std::move(before_snapshot));
}
bool WorkbenchWidget::restoring() const { return undo_edits->restoring(); }
void WorkbenchWidget::undo() { undo_edits->undo(); }
void WorkbenchWidget::redo() { undo_edits->redo(); }
void WorkbenchWidget::_update_undo_redo_ui() { undo_edits->_update_undo_redo_ui(); }

// True when no pool was ever made or its work ended within ms; false means the time ran out with
// jobs still running. A value of -1 waits without limit.
bool WorkbenchWidget::wait_for_background(int ms) { return !background_pool_ || background_pool_->waitForDone(ms); }

} // namespace qv
