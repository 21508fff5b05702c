#pragma once
// One lyric sync of a song on a thread of its own: the lyric sync pipeline
// over the chosen vocal stems, reported to the GUI thread by queued signals.
// Every run ends with exactly one of `finished_signal`, `error_signal` and
// `cancelled_signal`; the three source results are readable after it.
#include "core/model/synced_lyrics.h"
#include "core/naming/track_sanitizer.h"
#include "core/ossicsync/pipeline.h"
#include "core/util/json.h"

#include <QMetaType>
#include <QStringList>
#include <QThread>
#include <atomic>
#include <functional>
#include <optional>
#include <vector>

namespace qv {

// What a sync is run with; absent values take the defaults of an empty run.
struct LyricSyncRequest {
    std::optional<QString> vocal_track_path;
    QString song_title;
    QString artist_name;
    int duration_seconds = 0;  // whole seconds of the song, to match LRCLIB records
    QString elevenlabs_key;
    QString openrouter_key;
    QString openrouter_model = QString::fromLatin1(PIPELINE_DEFAULT_MODEL);
    std::optional<QString> genius_key;
    bool use_genius = false;
    std::optional<ojson> sanitized_info;  // the map form the song stores
    std::optional<QStringList> vocal_track_paths;  // several for a duet; wins over the single path
};

class LyricSyncWorker : public QThread {
    Q_OBJECT
public:
    using PipelineFn = std::function<PipelineResult(const QStringList &, const QString &, const QString &,
                                                    const PipelineOptions &)>;

    // Runs on the creating thread; calls no service.
    explicit LyricSyncWorker(const LyricSyncRequest &request = {}, QObject *parent = nullptr);

    const QStringList &vocal_track_paths() const { return vocal_track_paths_; }
    const QString &vocal_track_path() const { return vocal_track_path_; }
    const QString &song_title() const { return request_.song_title; }
    const QString &artist_name() const { return request_.artist_name; }
    int duration_seconds() const { return request_.duration_seconds; }
    const QString &openrouter_model() const { return request_.openrouter_model; }
    const SanitizedTrackInfo &sanitized_info() const { return sanitized_info_; }

    // Written on the worker thread before the end signal; read after it.
    const std::optional<TranscriptionResult> &transcription_result() const { return transcription_result_; }
    const std::optional<LRCLIBResult> &lrclib_result() const { return lrclib_result_; }
    const std::optional<GeniusResult> &genius_result() const { return genius_result_; }

    // Seams for tests: where the pipeline's services are, or the pipeline itself.
    void set_services(PipelineServices services) { services_ = std::move(services); }
    void set_pipeline(PipelineFn fn) { pipeline_ = std::move(fn); }

public slots:
    // Asks the run to stop at the pipeline's next check; returns at once.
    void cancel() { cancel_.store(true); }

signals:
    void progress_updated(int step, int total, const QString &step_name, const QString &status);
    void finished_signal(const qv::SyncedLyrics &lyrics, const std::vector<qv::LyricSection> &section_markers);
    void error_signal(const QString &message);
    // The run was cancelled: no lyrics and no failure to report.
    void cancelled_signal();

protected:
    void run() override;

private:
    LyricSyncRequest request_;
    QStringList vocal_track_paths_;
    QString vocal_track_path_;
    SanitizedTrackInfo sanitized_info_;
    std::atomic_bool cancel_{false};
    PipelineServices services_;
    PipelineFn pipeline_;
    std::optional<TranscriptionResult> transcription_result_;
    std::optional<LRCLIBResult> lrclib_result_;
    std::optional<GeniusResult> genius_result_;
};

} // namespace qv

Q_DECLARE_METATYPE(qv::SyncedLyrics)
Q_DECLARE_METATYPE(std::vector<qv::LyricSection>)
