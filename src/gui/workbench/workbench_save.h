#pragma once
// Saving the open song: the explicit save and what rides on it (duplicate,
// rename), the dirty flag, and the recovery write 500 ms after the last of a
// burst of edits. Every write, committed or recovery, goes through one
// writer thread, so they never overlap and land in order. GUI thread only,
// except the writes, which work on copies taken on the GUI thread.
#include "core/util/json.h"
#include "core/util/result.h"
#include "gui/workbench/workbench_widget.h"

#include <QObject>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QThreadPool;

namespace qv {

class WorkbenchSave : public QObject {
    Q_OBJECT
public:
    explicit WorkbenchSave(WorkbenchWidget &wb);

    void _sync_song_for_save();
    void _save_to_library(std::function<void(bool saved)> then = {});
    Status save_now();
    WorkbenchWidget::SaveInputs _take_save_inputs();
    void _duplicate_project();
    // The copy's outcome, on the GUI thread.
    void _on_duplicated(bool copied, const QString &error, const QString &title);
    void _rename_song();
    // `saved`: the state document the committed write held.
    void _on_save_finished(const Status &status, quint64 edits_at_save, std::shared_ptr<const ojson> saved = nullptr);
    std::optional<QString> _save_source_folder() const;
    void save_project_only();
    void save_project_only(std::function<void(Status)> done);
    void _do_background_save();
    void _set_dirty(bool dirty);
    void _flush_pending_autosave();
    bool autosave_pending() const { return save_timer_ != 0; }
    void pause_autosave_until_restart();
    bool autosave_paused() const { return autosave_paused_; }
    bool wait_for_writes(int ms);

    // A freshly loaded song is saved as it is: its pending recovery write goes.
    void cancel_pending_autosave();
    // A load given up: nothing more of the song is written, neither the
    // pending recovery write nor one held back during the load.
    void drop_unsaved_writes();
    // The user chose to lose the open song's unsaved changes: none is
    // written, and on the writer, after the writes before it, the song's
    // recovery file is put aside, or the whole folder goes when this run made
    // it for the song and it never held a saved song.
    void discard_unsaved_song();
    // Discard answered for a song about to be replaced: carried out when the
    // song is closed (the next flush of its writes), forgotten by a new edit
    // or question, so a replacement that never comes removes nothing.
    void discard_when_closed() { discard_on_close_ = true; }
    void forget_discard() { discard_on_close_ = false; }
    // A clear or a new load: the saves waiting for the old load go with it.
    void clear_after_load() {
        _after_load.clear();
        held_back_ = false;
        saved_state_.reset();
        committed_load_ = false;
    }
    // A load of the committed state (not recovered) is under way: once it is
    // finalised unedited, the song as loaded is the committed state.
    void expect_committed_load() { committed_load_ = true; }
    void remember_loaded_state();
    // After an undo or redo: a song back at its committed state is not
    // unsaved, and its recovery file, which holds the edit undone, goes.
    void settle_if_back_at_saved();
    // The finalisation of a load runs the saves asked for during it, and the
    // recovery write held back meanwhile is asked for again.
    void _run_after_load();
    // Teardown: the pending write is dropped, the writer waited for (bounded).
    void shutdown();

private:
    // Hands the committed write of the song as it is now to the writer;
    // `then` runs on the GUI thread when the writer reports.
    void _start_save(std::function<void(bool)> then);
    void _reset_save_status_style();
    void _settle_save_waiters(const Status &status);
    void _arm_autosave();
    // The song as a committed write stores it now: its markers synced, the
    // stems not in place kept, with the write's other inputs.
    struct Stored {
        SongModel song;
        qint64 pre_roll_ms = 0;
        std::optional<QString> source;
        qint64 extra_bar_ms = 0;
    };
    Stored _stored_now();
    // The state document of the song as it is now, as a committed write would hold it.
    ojson _state_now();

    WorkbenchWidget &wb_;
    // One writer thread: recovery writes never overlap and land in order.
    QThreadPool *save_writer_ = nullptr;
    uint64_t save_timer_ = 0;
    // Waiting for the next recovery write of the song (save_project_only with done).
    std::vector<std::function<void(Status)>> save_waiters_;
    bool autosave_paused_ = false;
    // A recovery write came due while a song loaded: written once it is in.
    bool held_back_ = false;
    bool discard_on_close_ = false;
    uint64_t save_status_timer_ = 0;
    quint64 edit_serial_ = 0;  // bumped by every autosave request
    QString last_save_error_;
    // The committed state of the open song, when known.
    std::shared_ptr<const ojson> saved_state_;
    bool committed_load_ = false;
    // Saves asked for while a project loads run once it is finalised.
    std::vector<std::function<void()>> _after_load;
};

} // namespace qv
