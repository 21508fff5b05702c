/*
 * Carries one song's download from start to end on the calling thread and reports it through
 * signals. run() has make_hooks() build the callbacks, passes them to the source's download_song()
 * and turns the result, or an exception, into the finished or error signal. With precomputation
 * enabled the hooks also start a runner while the download is going on: the stem names start
 * categorization, a saved vocal stem starts lyric sync, and run() waits for that work before it
 * reports success. The runner and the list of failed stems belong to run() and reach the hooks by
 * reference.
 */
#include "core/acquisition/song_download_worker.h"

#include "core/acquisition/source_kit.h"
#include "core/ai/precompute_runner.h"
#include "core/audio/audio_codec.h"

#include <QLoggingCategory>
#include <QThread>

#include <exception>
#include <stdexcept>

Q_LOGGING_CATEGORY(lcSongDownload, "song_download")

namespace qv {

namespace {
using acquisition::q;
} // namespace

PrecomputeThreads &marker_hash_threads() {
    static auto *threads = new PrecomputeThreads;  // never destroyed: a thread may outlive the drain
    return *threads;
}

SongDownloadWorker::SongDownloadWorker(std::shared_ptr<DownloadSource> source_, SongInfo song_, QString download_dir_,
                                       DownloadOptions options_, SongDownloadExtras extra)
    : source(std::move(source_)),
      song(std::move(song_)),
      download_dir(std::move(download_dir_)),
      options(options_),
      enable_precompute(extra.enable_precompute),
      openrouter_key(std::move(extra.openrouter_key)),
      openrouter_model(std::move(extra.openrouter_model)),
      elevenlabs_key(std::move(extra.elevenlabs_key)),
      worker_signals(new WorkerSignals) {
    setAutoDelete(false);
}

// deleteLater() leaves the deletion to the event loop of the thread the signals object lives on,
// since a QObject must not be deleted directly from another thread.
SongDownloadWorker::~SongDownloadWorker() {
    // The last owner may let go on another thread than the signals' own.
    if (worker_signals->thread() == QThread::currentThread()) delete worker_signals;
    else worker_signals->deleteLater();
}

// Some hooks keep references to `runner` and `failed_stems`, and one keeps `this`, so the returned
// hooks must not be called once run() has returned.
DownloadSource::Hooks SongDownloadWorker::make_hooks(std::shared_ptr<PrecomputeRunner> &runner,
                                                     QStringList &failed_stems) {
    const QString title = q(song.title);
    WorkerSignals *sig = worker_signals;
    DownloadSource::Hooks hooks;
    hooks.status = [sig, title](const std::string &text) { emit sig->progress(title, q(text)); };
    hooks.stem_progress = [sig, title](int current, int total, const std::string &name) {
        emit sig->track_progress(title, current, total, q(name));
    };
    hooks.stem_failed = [&failed_stems](const std::string &name, const std::string &error) {
        failed_stems << q(name) + QStringLiteral(": ") + q(error);
    };
    // Without the hooks below `runner` stays null, and run() then skips its waiting step.
    if (!enable_precompute) return hooks;

    hooks.stems_found = [this, &runner](const std::vector<std::map<std::string, std::string>> &stems,
                                        const std::string &folder, const std::string &clean_title,
                                        const std::string &artist, const nlohmann::ordered_json &sanitized) {
        auto made = std::make_shared<PrecomputeRunner>(q(folder), q(clean_title), q(artist), 0, openrouter_key,
                                                       openrouter_model, elevenlabs_key, std::nullopt, false,
                                                       std::optional<ojson>(sanitized), precompute_registry);
        if (precompute_setup) precompute_setup(*made);
        // One name per stem as the source reports it; the workbench matches
        // by name without extension as well.
        QStringList names;
        for (const auto &stem : stems) {
            const auto it = stem.find("name");
            // A stem without a "name" still adds an entry, a bare ".mp3", so the list keeps one
            // entry per stem in the source's order.
            names << (it == stem.end() ? QString() : q(it->second)) + QStringLiteral(".mp3");
        }
        made->start_categorization(names);
        // Handed over only after categorization has started: if a step above throws, `runner`
        // stays null and stem_saved does nothing.
        runner = std::move(made);
    };
    hooks.stem_saved = [&runner](const std::string &, const std::string &path, const std::string &role) {
        // `runner` is null until stems_found has run, so a vocal stem saved before that starts no
        // lyric sync.
        if (!runner || role != "Vocals") return;
        const auto audio = decode_audio_file(q(path));
        // A vocal file that cannot be decoded costs only the lyric sync; the hook returns normally
        // and the download goes on.
        if (!audio) {
            qCWarning(lcSongDownload, "Could not start lyric precompute: %s", qUtf8Printable(audio.error()));
            return;
        }
        // The length comes from the decoded file, cut to whole seconds, and is set before the
        // lyric job starts.
        runner->set_duration_seconds(int(audio->duration_seconds()));
        runner->start_lyric_sync(q(path));
    };
    return hooks;
}

void SongDownloadWorker::run() {
    const QString title = q(song.title);
    emit worker_signals->started(title);
    std::shared_ptr<PrecomputeRunner> runner;
    QStringList failed_stems;
    // An exception that left run() on a pool thread would end the program, so both handlers below
    // turn it into an error signal.
    try {
        const DownloadSource::Hooks hooks = make_hooks(runner, failed_stems);
        const DownloadResult result = source->download_song(song, download_dir.toStdString(), options, hooks);
        // A failure the source returns is thrown here so that it takes the same path as one it
        // throws: logged once, then emitted as error.
        if (!result.ok()) throw std::runtime_error(result.error);
        if (runner) {
            emit worker_signals->progress(title, QStringLiteral("Finishing precomputation..."));
            runner->wait_and_save(precompute_wait);
        }
        emit worker_signals->finished(title, q(result.message), failed_stems);
    } catch (const std::exception &e) {
        qCCritical(lcSongDownload, "Download failed for %s: %s", qUtf8Printable(title), e.what());
        emit worker_signals->error(title, QString::fromUtf8(e.what()));
    } catch (...) {
        qCCritical(lcSongDownload, "Download failed for %s: unknown error", qUtf8Printable(title));
        emit worker_signals->error(title, QStringLiteral("Unknown error"));
    }
}

} // namespace qv
