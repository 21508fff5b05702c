/*
 * Runs two background jobs for a song, track categorisation and lyric sync, and gathers their
 * outcomes into one JSON file. A runner marks a job as running, hands it to a thread registry and
 * lets it store its outcome in a state block that the runner and its jobs hold jointly under one
 * mutex. Each job then signals a completion object, which the waiting side blocks on before it
 * writes the file. An outcome that arrives after that write makes the job write the file again.
 * The registry counts running jobs, deletes ended threads and carries the stop flag that the lyric
 * sync job reads.
 */
#include "core/ai/precompute_runner.h"

#include "core/naming/track_sanitizer.h"
#include "core/net/llm_client.h"
#include "core/ossicsync/pipeline.h"
#include "core/util/atomic_file.h"

#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QThread>

#include <exception>

Q_LOGGING_CATEGORY(lcPrecompute, "precompute")

namespace qv {

namespace {

// Copies the object elements of the array at `key`, dropping the others: [{...}, 3, {...}] gives
// two entries. A missing key or a value that isn't an array gives an empty list.
std::vector<ojson> objects_of(const ojson &d, const char *key) {
    std::vector<ojson> out;
    const auto it = d.find(key);
    if (it == d.end() || !it->is_array()) return out;
    for (const ojson &e : *it)
        if (e.is_object()) out.push_back(e);
    return out;
}

// Keeps absent and empty apart in the file: no list becomes null, an empty list becomes [].
ojson list_or_null(const std::optional<std::vector<ojson>> &list) {
    if (!list) return nullptr;
    ojson a = ojson::array();
    for (const ojson &e : *list) a.push_back(e);
    return a;
}

// Runs a job, turning an unexpected fault into its text.
template <class T, class F>
Result<T> guarded(F &&job) {
    // The jobs run as thread bodies, where an escaping exception would end the program. Turned
    // into a failed Result it takes the job's ordinary error branch, so a status is stored and the
    // waiter is signalled.
    try {
        return job();
    } catch (const std::exception &e) {
        return fail(QString::fromUtf8(e.what()));
    } catch (...) {
        return fail(QStringLiteral("Unexpected error"));
    }
}

} // namespace

// ---- result and file -----------------------------------------------------------------

ojson PrecomputeResult::to_dict() const {
    // Each key is written on every save, with null for absent data, so the file has the same shape
    // whether a job succeeded, failed or was not run.
    ojson d = ojson::object();
    d["version"] = 1;
    d["synced_lyrics"] = synced_lyrics ? *synced_lyrics : ojson(nullptr);
    d["section_markers"] = list_or_null(section_markers);
    d["lyric_sync_confidence"] = to_json(lyric_sync_confidence);
    d["lyric_sync_notes"] = to_json(lyric_sync_notes);
    d["lyric_sync_status"] = to_json(lyric_sync_status);
    d["lyric_sync_error"] = to_json(lyric_sync_error);
    d["categorizations"] = list_or_null(categorizations);
    d["categorization_status"] = to_json(categorization_status);
    d["categorization_error"] = to_json(categorization_error);
    return d;
}

PrecomputeResult PrecomputeResult::from_dict(const ojson &d) {
    PrecomputeResult r;
    // A document that isn't an object gives a default result, with both statuses at not attempted.
    if (!d.is_object()) return r;
    if (const auto it = d.find("synced_lyrics"); it != d.end() && it->is_object()) r.synced_lyrics = *it;
    // The array test can't be left to objects_of, which returns an empty list for null as well.
    // Without it the null that to_dict writes for an absent list would come back as a present but
    // empty one.
    if (const auto it = d.find("section_markers"); it != d.end() && it->is_array())
        r.section_markers = objects_of(d, "section_markers");
    r.lyric_sync_confidence = json_str(d, "lyric_sync_confidence");
    r.lyric_sync_notes = json_str(d, "lyric_sync_notes");
    r.lyric_sync_status = json_str(d, "lyric_sync_status", QString::fromLatin1(PRECOMPUTE_NOT_ATTEMPTED));
    r.lyric_sync_error = json_str(d, "lyric_sync_error");
    if (const auto it = d.find("categorizations"); it != d.end() && it->is_array())
        r.categorizations = objects_of(d, "categorizations");
    r.categorization_status = json_str(d, "categorization_status", QString::fromLatin1(PRECOMPUTE_NOT_ATTEMPTED));
    r.categorization_error = json_str(d, "categorization_error");
    return r;
}

Status save_precompute(const PrecomputeResult &result, const QString &song_dir) {
    AtomicWriteOptions options;
    options.keep_bak = false;
    const Status s = write_file_atomic(QDir(song_dir).filePath(QLatin1String(PRECOMPUTE_FILENAME)),
                                       dump_json_bytes(result.to_dict(), 2), options);
    // The runner discards the returned status, so for its saves this log line is the only trace of
    // a failure.
    if (!s) qCWarning(lcPrecompute, "Failed to save precompute data: %s", qUtf8Printable(s.error()));
    return s;
}

std::optional<PrecomputeResult> load_precompute(const QString &song_dir) {
    const QString file = QDir(song_dir).filePath(QLatin1String(PRECOMPUTE_FILENAME));
    // No file is an ordinary case and gives no warning; one that exists but can't be used does.
    if (!QFileInfo::exists(file)) return std::nullopt;
    QString error;
    const auto doc = read_json_file(file, &error);
    if (!doc || !doc->is_object()) {
        // A file holding, say, a top-level array fails the object test without a parse error, so a
        // reason is supplied here.
        qCWarning(lcPrecompute, "Could not read %s: %s", qUtf8Printable(file),
                  qUtf8Printable(error.isEmpty() ? QStringLiteral("not a JSON object") : error));
        return std::nullopt;
    }
    return PrecomputeResult::from_dict(*doc);
}

// ---- jobs ------------------------------------------------------------------------------

Result<std::vector<ojson>> run_categorization_precompute(const QStringList &filenames, const QString &api_key,
                                                         const QString &model) {
    if (filenames.isEmpty() || api_key.isEmpty()) return fail(QStringLiteral("Missing filenames or API key"));
    // The base address is looked up when the job runs, on its worker thread, whereas key and model
    // were copied when the job was started.
    const auto r = LLMCategorizer(api_key, model, active_base_url()).categorize_tracks(filenames);
    if (!r) return r.failure();
    std::vector<ojson> out;
    for (const TrackCategorization &c : *r) out.push_back(c.to_dict());
    return out;
}

Result<LyricSyncOutcome> run_lyric_sync_precompute(const QString &vocal_track_path, const QString &song_title,
                                                   const QString &artist_name, int duration_seconds,
                                                   const QString &elevenlabs_key, const QString &openrouter_key,
                                                   const QString &openrouter_model,
                                                   const std::optional<QString> &genius_key, bool use_genius,
                                                   const std::optional<ojson> &sanitized_info,
                                                   const std::function<bool()> &cancel_check) {
    // The runner tests the file before it starts the thread, but the job opens it later and can
    // also be called without a runner, so the test is repeated.
    if (!QFileInfo(vocal_track_path).isFile())
        return fail(QStringLiteral("Vocal track not found: ") + vocal_track_path);
    PipelineOptions options;
    options.duration_seconds = duration_seconds;
    options.elevenlabs_key = elevenlabs_key;
    options.openrouter_key = openrouter_key;
    options.openrouter_model = openrouter_model;
    options.genius_key = genius_key;
    options.use_genius = use_genius;
    if (sanitized_info) options.sanitized_info = SanitizedTrackInfo::from_dict(*sanitized_info);
    options.cancel_check = cancel_check;
    const PipelineResult r = run_pipeline(vocal_track_path, song_title, artist_name, options);
    // An error wins over lyrics that may also be present. Together with the next test it
    // guarantees that `synced_lyrics` holds a value when it is dereferenced below.
    if (r.error) return fail(*r.error);
    if (!r.synced_lyrics) return fail(QStringLiteral("Pipeline produced no synced lyrics"));
    qCInfo(lcPrecompute, "Lyric sync precompute: %lld lines, %lld section markers",
           static_cast<long long>(r.synced_lyrics->lines.size()), static_cast<long long>(r.section_markers.size()));
    return LyricSyncOutcome{r.synced_lyrics->to_dict(), r.section_markers};
}

// ---- threads -----------------------------------------------------------------------------

PrecomputeThreads::~PrecomputeThreads() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return running_ == 0; });
    for (QThread *t : threads_) {
        // The count alone isn't enough to delete on: a job lowers it before its thread has left
        // the lambda and still touches `idle_` afterwards. Joining with `mutex_` held can't
        // deadlock, because the lambda takes the lock for the last time when it lowers the count.
        t->wait();
        delete t;
    }
}

// The caller holds `mutex_`. Only finished threads are deleted, since destroying a running QThread
// aborts the program. One whose job has ended but whose thread hasn't stays listed until a later
// start or wait_idle.
void PrecomputeThreads::reap_locked() {
    for (auto it = threads_.begin(); it != threads_.end();) {
        if ((*it)->isFinished()) {
            (*it)->wait();
            delete *it;
            it = threads_.erase(it);
        } else {
            ++it;
        }
    }
}

bool PrecomputeThreads::start(const QString &name, std::function<void()> job) {
    // Held to the end of the function: a job that finishes at once blocks at its own lock until
    // `running_` has been raised, so the count can't be lowered first.
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    reap_locked();
    QThread *t = QThread::create([this, job = std::move(job)] {
        job();
        {
            // The count changes under the lock so that a waiter can't test it, miss the change and
            // then sleep through the notification.
            std::lock_guard l(mutex_);
            --running_;
        }
        idle_.notify_all();
    });
    t->setObjectName(name);
    threads_.push_back(t);
    ++running_;
    t->start();
    return true;
}

bool PrecomputeThreads::wait_idle(std::chrono::milliseconds timeout) {
    // Threads that outlast the timeout are neither stopped nor forgotten; they stay in the list,
    // and only the finished ones are reaped below.
    std::unique_lock lock(mutex_);
    const bool idle = idle_.wait_for(lock, timeout, [this] { return running_ == 0; });
    reap_locked();
    return idle;
}

bool PrecomputeThreads::drain(std::chrono::milliseconds timeout) {
    // Raised before the wait, so that start refuses new jobs and a running lyric sync can see it
    // and end within the timeout. Nothing lowers it again, so a drained registry takes no further
    // jobs.
    stopping_ = true;
    const bool idle = wait_idle(timeout);
    if (!idle) qCWarning(lcPrecompute, "%d precompute job(s) still running at exit", running());
    return idle;
}

int PrecomputeThreads::running() const {
    // Takes the non-recursive mutex itself, so it must not be called with `mutex_` held; drain
    // calls it only after wait_idle has released the lock.
    std::lock_guard lock(mutex_);
    return running_;
}

PrecomputeThreads &precompute_threads() {
    static auto *threads = new PrecomputeThreads;  // never destroyed: a thread may outlive the drain
    return *threads;
}

// ---- runner ------------------------------------------------------------------------------

struct PrecomputeRunner::RunDone {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;

    void set() {
        {
            std::lock_guard l(mutex);
            done = true;
        }
        cv.notify_all();
    }
    bool wait_for(std::chrono::milliseconds timeout) {
        std::unique_lock l(mutex);
        return cv.wait_for(l, timeout, [this] { return done; });
    }
};

// Held through shared_ptr by the runner and by each job, so a job can still store and save its
// outcome after its runner is gone. `mutex` guards the result, the `saved` flag and the two run
// pointers.
struct PrecomputeRunner::Shared {
    std::mutex mutex;
    PrecomputeResult result;
    QString song_dir;
    // Set once wait_and_save wrote the file: outcomes that arrive later are
    // written too, so a job that outlived its wait is not lost.
    bool saved = false;
    std::shared_ptr<RunDone> categorize_run;
    std::shared_ptr<RunDone> lyric_run;

    // The caller holds `mutex`. Before the first save this does nothing, since that save will
    // include the outcome. After it, the whole file is written from the full result, which keeps
    // the other job's part.
    void save_late_locked() {
        if (saved) (void)save_precompute(result, song_dir);
    }
};

// A null `threads` selects the process-wide registry. One passed in is kept as a plain pointer and
// must still exist whenever a job is started or reads the stop flag.
PrecomputeRunner::PrecomputeRunner(QString song_dir, QString song_title, QString artist_name, int duration_seconds,
                                   QString openrouter_key, QString openrouter_model, QString elevenlabs_key,
                                   std::optional<QString> genius_key, bool use_genius,
                                   std::optional<ojson> sanitized_info, PrecomputeThreads *threads)
    : song_dir_(std::move(song_dir)),
      song_title_(std::move(song_title)),
      artist_name_(std::move(artist_name)),
      duration_seconds_(duration_seconds),
      openrouter_key_(std::move(openrouter_key)),
      openrouter_model_(std::move(openrouter_model)),
      elevenlabs_key_(std::move(elevenlabs_key)),
      genius_key_(std::move(genius_key)),
      use_genius_(use_genius),
      sanitized_info_(std::move(sanitized_info)),
      threads_(threads ? threads : &precompute_threads()),
      shared_(std::make_shared<Shared>()) {
    shared_->song_dir = song_dir_;
}

void PrecomputeRunner::start_categorization(const QStringList &filenames) {
    // Returning here leaves the status at not attempted, so this job alone gives wait_and_save no
    // reason to write a file.
    if (openrouter_key_.isEmpty() || filenames.isEmpty()) {
        qCInfo(lcPrecompute, "Categorization precompute skipped: no language-model key or no file names");
        return;
    }
    auto run = std::make_shared<RunDone>();
    {
        // Status and completion object are set before the thread starts. The other way round, a
        // fast job could store success and then have it overwritten with running.
        std::lock_guard l(shared_->mutex);
        shared_->result.categorization_status = QString::fromLatin1(PRECOMPUTE_RUNNING);
        shared_->categorize_run = run;
    }
    // Captures copies, and `shared_` instead of `this`, so the runner may be destroyed or given
    // other jobs while this one runs.
    auto job = [shared = shared_, run, fn = jobs_.categorize, filenames, key = openrouter_key_,
                model = openrouter_model_] {
        const auto r = guarded<std::vector<ojson>>([&] { return fn(filenames, key, model); });
        {
            std::lock_guard l(shared->mutex);
            PrecomputeResult &res = shared->result;
            if (r) {
                res.categorizations = *r;
                res.categorization_status = QString::fromLatin1(PRECOMPUTE_SUCCESS);
                res.categorization_error.clear();
            } else {
                res.categorizations.reset();
                res.categorization_status = QString::fromLatin1(PRECOMPUTE_ERROR);
                res.categorization_error = r.error();
            }
            shared->save_late_locked();
        }
        // Signalled after the outcome is stored, so a waiter that wakes up finds it in `result`.
        run->set();
    };
    if (!threads_->start(QStringLiteral("precompute-categorize"), std::move(job))) {
        // The registry is stopping and the job will not run. The status goes back to not
        // attempted, and the signal keeps wait_and_save from sitting out its timeout.
        std::lock_guard l(shared_->mutex);
        shared_->result.categorization_status = QString::fromLatin1(PRECOMPUTE_NOT_ATTEMPTED);
        run->set();
    }
}

void PrecomputeRunner::start_lyric_sync(const QString &vocal_track_path) {
    if (elevenlabs_key_.isEmpty() || openrouter_key_.isEmpty()) {
        qCInfo(lcPrecompute, "Lyric sync precompute skipped: no speech-to-text credential or language-model key");
        return;
    }
    if (vocal_track_path.isEmpty() || !QFileInfo(vocal_track_path).isFile()) {
        qCInfo(lcPrecompute, "Lyric sync precompute skipped: no vocal file at '%s'", qUtf8Printable(vocal_track_path));
        return;
    }
    auto run = std::make_shared<RunDone>();
    {
        std::lock_guard l(shared_->mutex);
        shared_->result.lyric_sync_status = QString::fromLatin1(PRECOMPUTE_RUNNING);
        shared_->lyric_run = run;
    }
    // Copied by value, so a later set_duration_seconds doesn't reach a job that has already
    // started.
    const PrecomputeLyricRequest request{vocal_track_path, song_title_,     artist_name_, duration_seconds_,
                                   elevenlabs_key_,  openrouter_key_, openrouter_model_,
                                   genius_key_,      use_genius_,     sanitized_info_};
    PrecomputeThreads *threads = threads_;
    auto job = [shared = shared_, run, fn = jobs_.lyric_sync, request, threads] {
        const std::function<bool()> stop = [threads] { return threads->stopping(); };
        const auto r = guarded<LyricSyncOutcome>([&] { return fn(request, stop); });
        // Tested before the outcome is looked at, so a run cut short by the shutdown isn't
        // recorded as a failed sync. The signal is still given for anyone waiting.
        if (threads->stopping()) {  // stopped by the shutdown: nothing to keep
            run->set();
            return;
        }
        {
            std::lock_guard l(shared->mutex);
            PrecomputeResult &res = shared->result;
            if (r) {
                res.synced_lyrics = r->synced_lyrics;
                res.section_markers = r->section_markers;
                res.lyric_sync_status = QString::fromLatin1(PRECOMPUTE_SUCCESS);
                res.lyric_sync_error.clear();
            } else {
                res.lyric_sync_status = QString::fromLatin1(PRECOMPUTE_ERROR);
                res.lyric_sync_error = r.error();
            }
            shared->save_late_locked();
        }
        run->set();
    };
    if (!threads_->start(QStringLiteral("precompute-lyrics"), std::move(job))) {
        std::lock_guard l(shared_->mutex);
        shared_->result.lyric_sync_status = QString::fromLatin1(PRECOMPUTE_NOT_ATTEMPTED);
        run->set();
    }
}

void PrecomputeRunner::wait_and_save(std::chrono::milliseconds timeout) {
    std::shared_ptr<RunDone> categorize, lyrics;
    {
        // The lock covers only the copying of the pointers. Holding it during the waits would
        // block the jobs, which need it to store their outcomes.
        std::lock_guard l(shared_->mutex);
        categorize = shared_->categorize_run;
        lyrics = shared_->lyric_run;
    }
    // The waits follow one another, each with the full timeout: with the default of 300 s the call
    // can take up to 600 s.
    if (categorize && !categorize->wait_for(timeout))
        qCWarning(lcPrecompute, "Categorization precompute still running after %lld s", 
                  static_cast<long long>(timeout.count() / 1000));
    if (lyrics && !lyrics->wait_for(timeout))
        qCWarning(lcPrecompute, "Lyric sync precompute still running after %lld s",
                  static_cast<long long>(timeout.count() / 1000));
    std::lock_guard l(shared_->mutex);
    const PrecomputeResult &r = shared_->result;
    // Both jobs were skipped or refused, so no file is written.
    if (r.categorization_status == QLatin1String(PRECOMPUTE_NOT_ATTEMPTED) &&
        r.lyric_sync_status == QLatin1String(PRECOMPUTE_NOT_ATTEMPTED))
        return;
    // Set under the same lock as the write, so no outcome falls between. A job has either stored
    // its outcome already and is part of this write, or gets the lock later, sees the flag and
    // saves again. Until then the file shows it as running.
    shared_->saved = true;
    (void)save_precompute(r, song_dir_);
}

PrecomputeResult PrecomputeRunner::result() const {
    // The copy is made under the lock, so callers get a consistent snapshot even while jobs are
    // running.
    std::lock_guard l(shared_->mutex);
    return shared_->result;
}

} // namespace qv
