#pragma once
// The workbench's side of the lyrics: the Lyrics Studio window it opens and
// serves as host, and the AI lyric sync of the loaded song (vocal choice,
// lookup title and artist, credit pre-flight, confirmation, the cancellable
// background run and what is done with its result).
//
// One sync at a time: a request while one runs is refused and the running
// worker kept. Each run carries the song token it was started for; a result
// for a song that is no longer loaded is dropped. GUI thread only.
#include "core/net/credits.h"
#include "gui/lyrics_studio/lyrics_studio_host.h"
#include "gui/workers/lyric_sync_worker.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <optional>
#include <utility>
#include <vector>

namespace qv {

class LyricsStudio;
class WorkbenchWidget;

class WorkbenchLyricSync : public QObject, public LyricsStudioHost {
    Q_OBJECT
public:
    // How long a cancel waits for the worker before leaving it to end alone.
    static constexpr int CANCEL_WAIT_MS = 250;

    explicit WorkbenchLyricSync(WorkbenchWidget &wb);

    // Replaces the pipeline of every worker started here (tests).
    LyricSyncWorker::PipelineFn pipeline;

    QPointer<LyricsStudio> _lyrics_studio;
    // The running or the last worker (the result dialog reads its sources).
    LyricSyncWorker *_lyric_sync_worker = nullptr;
    QString _lyric_sync_task_id;
    bool running() const { return running_; }

    // ---- the Lyrics Studio's host ----
    SongModel *current_song() override;
    quint64 song_generation() const override;
    quint64 display_epoch() const override;
    Result<double> get_playhead_ms() override;
    bool is_playing() const override;
    void toggle_playback() override;
    void seek_to(qint64 display_ms) override;
    Result<double> _user_to_display_ms(double user_ms) override;
    double calculated_negative_padding() const override;
    void save_project_only(SaveDone done) override;
    std::pair<bool, QString> lyric_sync_availability() override;
    void _sync_lyrics() override;
    int apply_section_markers(const std::vector<LyricSection> &sections, const QString &description) override;
    QWidget *host_widget() override;

    // ---- the steps of a sync ----
    // The vocal tracks to run on (existing files only); empty stops the run.
    std::vector<TrackModel> _choose_vocal_tracks();
    std::vector<TrackModel> _show_vocal_track_picker(const std::vector<TrackModel> &candidates,
                                                     const std::vector<TrackModel> &preselected);
    // The lookup title and artist; nothing stops the run.
    std::optional<std::pair<QString, QString>> _lookup_title_and_artist();
    bool _confirm_lyric_sync(const QString &title, const QString &artist, const JobPlan &plan);
    void _show_sync_result_dialog(const QString &message);

    // Closes the Studio (the workbench's shutdown).
    void shutdown();

public slots:
    void _open_lyrics_studio();
    void _update_sync_lyrics_visibility();
    void _cancel_lyric_sync();
    void _on_lyric_sync_progress(int step, int total, const QString &step_name, const QString &status);
    void _on_lyric_sync_finished(const qv::SyncedLyrics &lyrics, const std::vector<qv::LyricSection> &sections);
    void _on_lyric_sync_error(const QString &message);

private:
    // Lets go of the finished worker of the last run.
    void drop_last_worker();
    void start_worker(const std::vector<TrackModel> &vocals, const QString &title, const QString &artist,
                      int duration_s);

    WorkbenchWidget &wb_;
    bool running_ = false;
    quint64 run_token_ = 0;
};

} // namespace qv
