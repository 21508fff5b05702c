#pragma once
// The download of one song through its source, as a thread-pool task. The
// Downloader runs one per song on its pool; library repair calls run() on a
// thread of its own. Signals are emitted on the thread that runs it and
// carry the song's title first.
#include "core/plugins/plugin_api.h"

#include <QObject>
#include <QRunnable>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>

namespace qv {

class PrecomputeRunner;
class PrecomputeThreads;

class WorkerSignals : public QObject {
    Q_OBJECT
signals:
    void started(const QString &title);
    void progress(const QString &title, const QString &text);
    void track_progress(const QString &title, int current, int total, const QString &track_name);
    // `failed_stems`: one "stem: why" line for each stem the source went on
    // without (a source that does not tell them leaves it empty).
    void finished(const QString &title, const QString &message, const QStringList &failed_stems);
    void error(const QString &title, const QString &error_text);
};

// The threads that record stem hashes into song markers after downloads.
// They do not keep the program alive: the application waits for them a
// bounded time at exit, and one still running stays referenced until it ends.
PrecomputeThreads &marker_hash_threads();

inline constexpr const char *DEFAULT_PRECOMPUTE_MODEL = "google/gemini-2.5-flash";

// The worker's keyword arguments.
struct SongDownloadExtras {
    bool enable_precompute = false;
    QString openrouter_key;  // language-model credential
    QString openrouter_model = QString::fromLatin1(DEFAULT_PRECOMPUTE_MODEL);
    QString elevenlabs_key;  // speech-service credential
};

class SongDownloadWorker : public QRunnable {
public:
    // The pool never deletes the worker: its owner holds it.
    SongDownloadWorker(std::shared_ptr<DownloadSource> source, SongInfo song, QString download_dir,
                       DownloadOptions options, SongDownloadExtras extra = SongDownloadExtras());
    ~SongDownloadWorker() override;

    void run() override;

    std::shared_ptr<DownloadSource> source;
    SongInfo song;
    QString download_dir;
    DownloadOptions options;
    bool enable_precompute = false;
    QString openrouter_key;
    QString openrouter_model;
    QString elevenlabs_key;

    // Owned by the worker; lives on the thread that made it ("signals" is
    // taken by Qt).
    WorkerSignals *worker_signals = nullptr;

    // Called on each precompute runner before it starts (tests put their
    // own jobs in), and where its threads go (null: the process-wide ones).
    std::function<void(PrecomputeRunner &)> precompute_setup;
    PrecomputeThreads *precompute_registry = nullptr;
    std::chrono::milliseconds precompute_wait{std::chrono::seconds(300)};

private:
    DownloadSource::Hooks make_hooks(std::shared_ptr<PrecomputeRunner> &runner, QStringList &failed_stems);
};

} // namespace qv
