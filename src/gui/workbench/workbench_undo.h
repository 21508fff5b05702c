#pragma once
// Undo of song edits. Every edit takes one path (capture, model, engine,
// canvas, autosave, one step); steps are recorded after the edit, never run
// when pushed, and a restore never records one. GUI thread only, except the
// EQ of a restore, which runs on the workbench's pool.
#include "gui/workbench/workbench_widget.h"

#include <QObject>

#include <any>
#include <functional>
#include <memory>

namespace qv {

class WorkbenchUndo : public QObject {
    Q_OBJECT
public:
    explicit WorkbenchUndo(WorkbenchWidget &wb);

    bool _edit_any(const QString &description, SnapshotCommand::Capture capture, SnapshotCommand::Restore restore,
                   const std::function<void()> &apply, const QString &coalesce_key,
                   const std::function<bool(const std::any &, const std::any &)> &same);
    void _edit_with_callbacks(const QString &description, const std::function<void()> &apply,
                              std::function<void()> undo_fn, std::function<void()> redo_fn);
    bool _edit_markers(const QString &description, const std::function<void()> &apply, bool move_only = false);
    bool _edit_track_props(const QString &description, const std::function<void()> &apply,
                           const QString &coalesce_key = QString());
    void _push_marker_command(const QString &description, MarkerSnapshot before_snapshot, bool move_only = false);
    TrackPropsSnapshot _capture_track_props_snapshot() const;
    void _push_track_props_command(const QString &description, TrackPropsSnapshot before_snapshot);
    void _restore_marker_snapshot(const MarkerSnapshot &snapshot);
    void _restore_marker_snapshot_moved(const MarkerSnapshot &snapshot);
    void _restore_track_props_snapshot(const TrackPropsSnapshot &snapshot);
    // Pushes unless a restore is running (restores never record a step).
    bool _push_undo(std::unique_ptr<UndoCommand> command, const QString &coalesce_key = QString());
    bool restoring() const { return _restoring > 0; }
    void undo();
    void redo();
    void _update_undo_redo_ui();

private:
    // A restore as the stack runs it: marked as restoring, then the autosave.
    SnapshotCommand::Restore restoring_step(SnapshotCommand::Restore restore);
    void _apply_marker_records(const MarkerSnapshot &snapshot);

    WorkbenchWidget &wb_;
    int _restoring = 0;
};

} // namespace qv
