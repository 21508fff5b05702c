#pragma once
// The download-time precompute: while a song's stems download, the track
// categorisation and the lyric sync already run in the background, and
// their outcomes are saved as "precompute.json" in the song's download
// folder, which the workbench reads when the song is opened.
#include "core/ai/llm_categorizer.h"
#include "core/util/json.h"
#include "core/util/result.h"

#include <QString>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

class QThread;

namespace qv {

inline constexpr const char *PRECOMPUTE_FILENAME = "precompute.json";
inline constexpr const char *PRECOMPUTE_NOT_ATTEMPTED = "not_attempted";
inline constexpr const char *PRECOMPUTE_RUNNING = "running";
inline constexpr const char *PRECOMPUTE_SUCCESS = "success";
inline constexpr const char *PRECOMPUTE_ERROR = "error";

struct PrecomputeResult {
    std::optional<ojson> synced_lyrics;                 // SyncedLyrics in dictionary form
    std::optional<std::vector<ojson>> section_markers;  // {"name", "timestamp_ms"}
    QString lyric_sync_confidence;                      // written empty
    QString lyric_sync_notes;                           // written empty
    QString lyric_sync_status = QString::fromLatin1(PRECOMPUTE_NOT_ATTEMPTED);
    QString lyric_sync_error;
    std::optional<std::vector<ojson>> categorizations;  // {"filename", "role", "confidence", "reasoning"}
    QString categorization_status = QString::fromLatin1(PRECOMPUTE_NOT_ATTEMPTED);
    QString categorization_error;

    ojson to_dict() const;
    // Missing keys take their defaults; "version" is ignored.
    static PrecomputeResult from_dict(const ojson &d);
};

// Writes "precompute.json" atomically; a failure is logged and returned.
Status save_precompute(const PrecomputeResult &result, const QString &song_dir);
// Absent when there is no file, or (logged) when it cannot be read or parsed.
std::optional<PrecomputeResult> load_precompute(const QString &song_dir);

// The categorisation job: the categoriser's list as maps.
Result<std::vector<ojson>> run_categorization_precompute(const QStringList &filenames, const QString &api_key,
                                                         const QString &model);

struct LyricSyncOutcome {
    ojson synced_lyrics;
    std::vector<ojson> section_markers;
};
// The lyric sync job over one vocal stem. `cancel_check` true stops the run
// between its stages (program exit).
Result<LyricSyncOutcome> run_lyric_sync_precompute(const QString &vocal_track_path, const QString &song_title,
                                                   const QString &artist_name, int duration_seconds,
                                                   const QString &elevenlabs_key, const QString &openrouter_key,
                                                   const QString &openrouter_model,
                                                   const std::optional<QString> &genius_key, bool use_genius,
                                                   const std::optional<ojson> &sanitized_info,
                                                   const std::function<bool()> &cancel_check = {});

// The threads the precompute jobs run on. They belong to this registry, not
// to a runner (a download may end before its jobs do), and are drained when
// the program shuts down: a stop is requested, the jobs get a bounded wait,
// and a thread still running stays referenced until it ends.
class PrecomputeThreads {
public:
    PrecomputeThreads() = default;
    ~PrecomputeThreads();  // waits for every thread; only for registries that are not the process-wide one
    PrecomputeThreads(const PrecomputeThreads &) = delete;
    PrecomputeThreads &operator=(const PrecomputeThreads &) = delete;

    // Runs `job` on a new thread named `name`; false (nothing runs) once stopping.
    bool start(const QString &name, std::function<void()> job);
    // True when every job ended within `timeout`.
    bool wait_idle(std::chrono::milliseconds timeout);
    // Requests a stop and waits up to `timeout`.
    bool drain(std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));
    bool stopping() const { return stopping_; }
    int running() const;

private:
    void reap_locked();

    mutable std::mutex mutex_;
    std::condition_variable idle_;
    std::list<QThread *> threads_;
    int running_ = 0;
    std::atomic_bool stopping_{false};
};

// The process-wide registry, drained at exit by the application.
PrecomputeThreads &precompute_threads();

// Everything the lyric sync job needs, copied when it starts.
struct PrecomputeLyricRequest {
    QString vocal_track_path;
    QString song_title;
    QString artist_name;
    int duration_seconds = 0;
    QString elevenlabs_key;
    QString openrouter_key;
    QString openrouter_model;
    std::optional<QString> genius_key;
    bool use_genius = false;
    std::optional<ojson> sanitized_info;
};

class PrecomputeRunner {
public:
    // What the two jobs do; tests put their own in.
    struct Jobs {
        std::function<Result<std::vector<ojson>>(const QStringList &filenames, const QString &api_key,
                                                 const QString &model)>
            categorize = run_categorization_precompute;
        std::function<Result<LyricSyncOutcome>(const PrecomputeLyricRequest &request,
                                               const std::function<bool()> &cancel_check)>
            lyric_sync = [](const PrecomputeLyricRequest &r, const std::function<bool()> &cancel) {
                return run_lyric_sync_precompute(r.vocal_track_path, r.song_title, r.artist_name, r.duration_seconds,
                                                 r.elevenlabs_key, r.openrouter_key, r.openrouter_model, r.genius_key,
                                                 r.use_genius, r.sanitized_info, cancel);
            };
    };

    PrecomputeRunner(QString song_dir, QString song_title, QString artist_name, int duration_seconds = 0,
                     QString openrouter_key = {},
                     QString openrouter_model = QString::fromLatin1(CATEGORIZER_DEFAULT_MODEL),
                     QString elevenlabs_key = {}, std::optional<QString> genius_key = std::nullopt,
                     bool use_genius = false, std::optional<ojson> sanitized_info = std::nullopt,
                     PrecomputeThreads *threads = nullptr);

    // May change until start_lyric_sync is called.
    void set_duration_seconds(int seconds) { duration_seconds_ = seconds; }

    void start_categorization(const QStringList &filenames);
    void start_lyric_sync(const QString &vocal_track_path);
    // Waits for each started job up to `timeout` in turn, then writes the
    // file when anything was attempted. A job that ends later still writes
    // its outcome into the file when it ends.
    void wait_and_save(std::chrono::milliseconds timeout = std::chrono::seconds(300));

    PrecomputeResult result() const;
    void set_jobs(Jobs jobs) { jobs_ = std::move(jobs); }

    QString song_dir() const { return song_dir_; }
    QString song_title() const { return song_title_; }
    QString artist_name() const { return artist_name_; }
    int duration_seconds() const { return duration_seconds_; }
    QString openrouter_key() const { return openrouter_key_; }
    QString openrouter_model() const { return openrouter_model_; }
    QString elevenlabs_key() const { return elevenlabs_key_; }
    std::optional<QString> genius_key() const { return genius_key_; }
    bool use_genius() const { return use_genius_; }
    std::optional<ojson> sanitized_info() const { return sanitized_info_; }

    struct Shared;
    struct RunDone;

private:
    QString song_dir_, song_title_, artist_name_;
    int duration_seconds_ = 0;
    QString openrouter_key_, openrouter_model_, elevenlabs_key_;
    std::optional<QString> genius_key_;
    bool use_genius_ = false;
    std::optional<ojson> sanitized_info_;
    PrecomputeThreads *threads_;
    Jobs jobs_;
    std::shared_ptr<Shared> shared_;
};

} // namespace qv
