#pragma once
// Bringing a song into the workbench: stem ingest, project load, the track
// loader with its count-based finalisation, and the clear between songs.
// GUI thread only; the loader decodes on its own threads and reports by
// queued signals carrying the song token of the load, so a stale report is
// dropped.
#include "gui/workbench/workbench_widget.h"
#include "core/store/state_manager.h"

#include <QObject>

#include <functional>
#include <optional>
#include <vector>

namespace qv {

class WorkbenchLoading : public QObject {
    Q_OBJECT
public:
    explicit WorkbenchLoading(WorkbenchWidget &wb);

    // Told once whether an ingest went on to load its files (true) or ended
    // before that (false): a question cancelled, another project opened
    // instead, the window closing. The last copy of one never told may be
    // dropped on a worker thread, which tells it false there.
    using IngestOutcome = std::function<void(bool loading)>;
    void ingest_files(QStringList files = {}, const QString &title_hint = QString(), IngestOutcome outcome = {});
    void _start_track_loading(const QList<TrackLoadEntry> &entries, const QString &mode);
    void _clear();
    TrackLoadWorker *track_load_worker() const { return _track_load_worker; }
    int expected_track_count() const { return _expected_track_count; }
    QString loading_mode() const { return _loading_mode; }

    void _on_track_loaded(quint64 token, const LoadedTrack &track);
    void _on_load_progress(quint64 token, int current, int total, const QString &name, const QString &status);
    void _on_all_tracks_loaded(quint64 token, int count);
    void _on_load_error(quint64 token, const QString &text);

    void load_project(const QString &folder = QString());
    void _present_song_in_workbench(SongModel song, const QString &folder_path, int extra_bar_padding,
                                    const QString &overlay_title = QStringLiteral("Loading Project"));
    void _finalize_project_load();
    // Library projects of the song in a source folder (none without a project
    // root), handed to `then`: at once when read from disk here, later and on
    // this thread when the Library's held index answered and is checked
    // against the disk on a worker.
    void _look_up_library_projects(const QString &source_folder, std::function<void(std::vector<SongEntry>)> then);
    // A folder without project state: its library projects, else its audio imported.
    void _open_folder_outside_library(const QString &folder, const std::vector<SongEntry> &matches);
    // A project's staging path, nothing for "Create New Project", or "cancel".
    std::optional<QString> _prompt_project_choice(const std::vector<SongEntry> &entries, const QString &source_folder);
    bool _ask_recover();
    // Lets the loader go (one still running is kept by the drain).
    void _release_loader();

private:
    void _maybe_finalise();
    void _finalise_loading();
    // The common tail of a finalised load or import: overlay, task, notices,
    // then whatever waited for the song to be whole.
    void _end_loading();
    // Puts one handed-over stem into the song, the engine and the canvas.
    void _add_loaded_track(const LoadedTrack &entry);
    // The song's speed, pitch and warp anchors into the engine, once per
    // load, before its first stem, so that each stem is rendered once.
    void _prepare_song_layer();
    void _apply_precomputed_data();
    // A load is over, however it ended: the renders it held back go on.
    void _loading_over();
    // Before a load or import replaces the song: where a cancel goes back to.
    void _remember_return_point();
    // A project's state as read off the GUI thread, baked clicks repaired.
    struct ProjectRead {
        QString folder;
        std::optional<LoadedProject> project;
        bool recovered = false;
        QString error;
        QString unreadable_recovery;  // why the recovery file was passed over
    };
    static ProjectRead _read_project(const QString &folder, bool recover, bool only_recovery);
    void _present_read_project(ProjectRead read);
    void _on_load_cancelled();

    WorkbenchWidget &wb_;
    TrackLoadWorker *_track_load_worker = nullptr;
    // Stems handed over by the current load, and how many reached the song.
    int _tracks_received = 0;
    int _tracks_added = 0;
    // What the loader found wrong with the files, shown once when it ends.
    QStringList _load_warnings;
    int _expected_track_count = 0;
    bool _all_tracks_loaded_flag = false;
    QString _loading_mode;
    QString _load_task_id;
    bool _library_match_offered = false;
    // Where the stems file dialog opens; the folder of the last stems chosen
    // there in this run.
    QString _stems_dialog_folder() const;
    QString _last_stems_folder;
    // The folder of the song held before the running load or import, and
    // the song folder the running import made.
    std::optional<QString> _return_folder;
    std::optional<QString> _ingest_folder_made;
};

} // namespace qv
