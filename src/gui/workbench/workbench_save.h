#pragma once
// Saving the open song: the explicit save and what rides on it (duplicate,
// rename), the dirty flag, and the recovery write 500 ms after the last of a
// burst of edits. Every write, committed or recovery, goes through one
// writer thread, so they never overlap and land in order. GUI thread only,
// except the writes, which work on copies taken on the GUI thread.
#include "core/util/json.h"
#include "core/util/result.h"
#include "gui/workbench/workbench_widget.h"

#include <QDir>
#include <QObject>
#include <QSet>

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
    // A committed file: its folder and the state document it holds.
    struct SavedFile {
        QString dir;
        ojson state;
    };
    // `saved`: the file the committed write made; `token`: the song it was written for.
    void _on_save_finished(const Status &status, quint64 edits_at_save, std::shared_ptr<const SavedFile> saved,
                           quint64 token);
    std::optional<QString> _save_source_folder() const;
    void save_project_only();
    void save_project_only(std::function<void(Status)> done);
    // A save asked for some time after the edits it carries (a typed value's
    // pause, a render's end): nothing when the song is saved as it shows,
    // so an undo that settled the song meanwhile stays settled.
    void save_unless_saved();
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
    // A Discard of `dir`'s unsaved changes is under way on the writer: its
    // recovery file is no longer on offer, though it may still be on disk.
    bool discarding(const QString &dir) const { return discarding_.contains(QDir::cleanPath(dir)); }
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
        committed_writes_ = 0;  // a write of the song that went answers for that song alone
    }
    // A load of the committed state (not recovered) is under way: once it is
    // finalised unedited, the song as loaded is the committed state.
    void expect_committed_load() { committed_load_ = true; }
    void remember_loaded_state();
    // After an undo or redo: a song back at its committed state is not
    // unsaved, and its recovery file, which holds the edit undone, goes.
    // While a committed write is under way the file's state is not known
    // yet: its answer settles the song.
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
    // The committed file holds the song as the window shows it: known only
    // with no committed write under way and no load.
    bool _at_saved_state();
    // The song is saved as it is: clean, its pending recovery write dropped
    // and its recovery file gone (after the writes handed over before).
    void _settle_saved();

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
    // The committed file of the open song, when known.
    std::shared_ptr<const SavedFile> saved_state_;
    // Committed writes of the open song handed to the writer and not answered yet.
    int committed_writes_ = 0;
    bool committed_load_ = false;
    QSet<QString> discarding_;
    // Saves asked for while a project loads run once it is finalised.
    std::vector<std::function<void()>> _after_load;
};

} // namespace qv
