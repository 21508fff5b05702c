/*
 * Turns a list of stem files into decoded tracks in two stages. decode_all runs the decodes on a
 * local thread pool and files each result under its entry's index; load_pass or ingest_pass then
 * walks those results and sends them out one at a time through hand_over. Pool tasks only push
 * onto a mutex-guarded queue, while the worker thread alone fills the results and emits the
 * signals. One atomic cancel flag is checked at every stage, and a cancelled decode_all gives back
 * nothing. The receiver must call stem_taken() once per track_loaded, or the pass stays in
 * hand_over until it is cancelled or interrupted.
 */
#include "gui/workers/track_load_worker.h"

#include "core/audio/audio_codec.h"
#include "core/audio/resample.h"
#include "core/audio/segment_floats.h"
#include "core/store/role_detector.h"
#include "core/store/stem_ingest.h"
#include "core/util/failure_kind.h"
#include "core/util/thread_priority.h"

#include <QFileInfo>
#include <QLoggingCategory>
#include <QThreadPool>

#include <algorithm>

#include <condition_variable>
#include <deque>
#include <mutex>

Q_LOGGING_CATEGORY(lcTrackLoad, "track_load")

namespace qv {

namespace {
// A file the decoder refused: its words are for the log, the user reads ours.
constexpr const char *UNREADABLE = "unreadable";

// The status of the stems that load, with how many files were left out.
QString with_skipped(const QString &status, int skipped) {
    // "Complete" with one file left out becomes "Complete (1 file skipped)", with two "Complete (2
    // files skipped)".
    if (skipped == 0) return status;
    return status + QStringLiteral(" (%1 %2 skipped)").arg(skipped).arg(skipped == 1 ? "file" : "files");
}
} // namespace

TrackLoadWorker::TrackLoadWorker(QList<TrackLoadEntry> entries, QString mode, Decoder decoder, int max_decoders,
                                 int sample_rate, int engine_channels)
    : entries_(std::move(entries)), mode_(std::move(mode)), decoder_(std::move(decoder)),
      max_decoders_(max_decoders), sample_rate_(sample_rate), engine_channels_(engine_channels) {
    // Queued signals carry copies of their arguments, so both types have to be known to Qt's
    // meta-object system before the first emit.
    qRegisterMetaType<qv::LoadedTrack>();
    qRegisterMetaType<qv::TrackModel>();
    // A cancel stops the decodes under way, not only the ones still to start.
    if (!decoder_) {
        // Lets decode_all ask the codec for floats directly. A decoder passed in by the caller
        // yields only segments, so its stems are made into floats afterwards.
        codec_decodes_ = true;
        decoder_ = [this](const QString &path) -> Result<AudioSegment> { return decode_audio_file(path, cancelled_); };
    }
}

TrackLoadWorker::~TrackLoadWorker() = default;

void TrackLoadWorker::run() {
    // An exception must not leave run(), so whatever is thrown on this thread ends as
    // error_occurred.
    try {
        // Only a load treats an empty list as an error; an import goes on to its pass with nothing
        // to decode.
        if (mode_ == QLatin1String("load") && entries_.isEmpty()) {
            emit error_occurred(QStringLiteral("None of the song's stem files could be found."));
            return;
        }
        const int emitted = mode_ == QLatin1String("load") ? load_pass() : ingest_pass();
        // A cancelled pass still returns how many stems it had handed over, but that count is not
        // reported.
        if (!cancelled_) emit all_tracks_loaded(emitted);
    } catch (const std::exception &e) {
        emit error_occurred(QStringLiteral("Unexpected error: ") + QString::fromUtf8(e.what()));
    } catch (...) {
        emit error_occurred(QStringLiteral("Unexpected error: unknown"));
    }
}

// The semaphore starts at zero, so the wait ends only when the receiver releases it or, checked
// about every 20 ms, when the run is to stop.
bool TrackLoadWorker::hand_over(const LoadedTrack &track) {
    emit track_loaded(track);
    // Polled, so that a cancel or an interruption never leaves this thread waiting.
    while (!taken_.tryAcquire(1, 20))
        if (cancelled_ || isInterruptionRequested()) return false;
    // A stem taken just as the cancel arrives still gives false, so the passes stop there and do
    // not count it.
    return !cancelled_;
}

// Starts one task per entry, then collects exactly as many results as it started. Each slot of a
// completed run holds either the audio or an error text, under the same index as in entries_,
// whatever order the decodes ended in.
std::optional<TrackLoadWorker::DecodeRun> TrackLoadWorker::decode_all() {
    const int total = int(entries_.size());
    DecodeRun run;
    run.decoded.resize(static_cast<size_t>(total));
    run.errors.resize(static_cast<size_t>(total));
    emit progress_updated(0, total, QString(), QStringLiteral("Loading stems in parallel..."));
    if (total == 0) return run;
    // Never more decoders than stems: a limit of 8 with 3 entries gives 3.
    const int pool_size = max_decoders_ > 0 ? std::max(1, std::min(total, max_decoders_))
                                            : stem_decoder_count(QThread::idealThreadCount(), total);
    QThreadPool pool;
    pool.setMaxThreadCount(pool_size);

    // Results in completion order.
    struct Done {
        int index;
        Result<Decoded> audio;
    };
    std::mutex m;
    std::condition_variable cv;
    std::deque<Done> done;
    // Counts the tasks really started, since a cancel can end the loop early and the collecting
    // loop must not wait for results that will never come.
    int submitted = 0;
    for (int i = 0; i < total; ++i) {
        if (cancelled_) break;
        const TrackLoadEntry &entry = entries_[i];
        const QString path = entry.track ? entry.track->filepath : entry.path;
        // The engine applies double time to the segment itself.
        const bool floats = engine_channels_ > 0 && !(entry.track && entry.track->double_time);
        // A stem shown with its extra bar is cut from its segment on arrival.
        const bool keep_segment = entry.track && entry.track->extra_bar && !entry.track->extra_bar->is_empty();
        // The loop's own values are captured by copy because they are gone before the task runs;
        // the mutex, condition variable and queue are shared by reference and must outlive every
        // task.
        pool.start([this, i, path, floats, keep_segment, &m, &cv, &done] {
            run_below_window_priority();  // the decoder it starts too
            Result<Decoded> out = fail(QStringLiteral("not decoded"));
            try {
                // The codec makes the floats as it reads where they stand for
                // the stem, so that no 16-bit copy of it is made in between.
                SharedFloatAudio made;
                Result<AudioSegment> audio = [&]() -> Result<AudioSegment> {
                    // The direct route is for stems that need floats and no lasting segment. It
                    // sets `made` as it goes, and the steps below use that to tell whether the
                    // stem still has to be resampled and turned into floats.
                    if (!codec_decodes_ || !floats || keep_segment) return decoder_(path);
                    Result<DecodedAudio> decoded =
                        audio_codec()->decode_floats_until(path, sample_rate_, engine_channels_, cancelled_);
                    if (!decoded) return decoded.failure();
                    made = std::move(decoded->floats);
                    return std::move(decoded->audio);
                }();
                if (cancelled_) audio = fail(QStringLiteral("cancelled"));  // nothing more is made of it
                // Only failures up to this point are marked unreadable. A cut-short file keeps its
                // own kind, and the later failures (no audio, failed conversion) keep their own
                // text for the user.
                if (!audio && !failed_as(audio, CUT_SHORT)) audio = fail_as(UNREADABLE, audio.error());
                // Where the codec made floats, they are what is counted, since the segment beside
                // them need not hold the samples.
                if (audio && (made ? made->frames() : audio->frame_count()) == 0)
                    audio = fail(QStringLiteral("'%1' holds no audio").arg(QFileInfo(path).fileName()));
                // Floats the codec made are at the asked rate already.
                if (audio && !made && sample_rate_ > 0 && audio->frame_rate() != sample_rate_) {
                    Result<AudioSegment> converted = resample_segment(*audio, sample_rate_);
                    if (converted)
                        audio = std::move(converted);
                    else  // never a stem of silence
                        audio = fail(stem_conversion_error(QFileInfo(path).fileName(), sample_rate_,
                                                           converted.error()));
                }
                if (!audio) {
                    out = audio.failure();
                } else {
                    Decoded d{std::move(*audio), std::move(made), 0};
                    // The length is fixed before the 16-bit samples may be dropped below, because
                    // an emptied segment can no longer tell it. Durations and end alignment in
                    // ingest_pass rest on this value.
                    d.frames = d.engine_samples ? d.engine_samples->frames() : d.audio.frame_count();
                    // Reached by stems that came as a segment, such as one with an extra bar or
                    // one from a caller's decoder.
                    if (floats && !cancelled_ && !d.engine_samples)
                        d.engine_samples = to_float_audio(d.audio, engine_channels_);
                    // Held beside its floats until the last stem is in, the 16-bit
                    // copy would raise the load's peak by half; the floats give it back.
                    if (d.engine_samples && !keep_segment && !d.audio.empty() &&
                        restores_segment(*d.engine_samples, d.audio))
                        d.audio = AudioSegment::from_pcm({}, d.audio.frame_rate(), d.audio.channels(),
                                                         d.audio.sample_width());
                    out = std::move(d);
                }
            } catch (const std::exception &e) {
                out = fail(QString::fromUtf8(e.what()));
            }
            // The collecting loop waits for one result per started task, so a failed or cancelled
            // decode has to push one too.
            std::lock_guard g(m);
            done.push_back({i, std::move(out)});
            cv.notify_one();
        });
        ++submitted;
    }
    int finished = 0;
    // Once set, `stop` stays set: the remaining results are still counted but thrown away.
    bool stop = cancelled_;
    while (finished < submitted) {
        // The lock covers only taking one result off the queue, so decoders are not held up while
        // the slot is filled and signals go out.
        std::unique_lock lk(m);
        cv.wait(lk, [&] { return !done.empty(); });
        Done d = std::move(done.front());
        done.pop_front();
        lk.unlock();
        ++finished;
        if (stop || cancelled_) {
            stop = true;
            continue;  // drain the pool before it goes out of scope
        }
        const QString &name = entries_[d.index].display_name;
        if (d.audio) {
            run.decoded[size_t(d.index)] = std::move(*d.audio);
            emit progress_updated(finished, total, name, QStringLiteral("Loaded"));
        } else {
            const TrackLoadEntry &entry = entries_[d.index];
            const QString path = entry.track ? entry.track->filepath : entry.path;
            qCWarning(lcTrackLoad, "Could not read %s: %s", qUtf8Printable(path), qUtf8Printable(d.audio.error()));
            const bool unreadable = failed_as(d.audio, UNREADABLE);
            const QString file_name = QFileInfo(path).fileName();
            // The warning names the file, never its folder: the codec's words
            // for a short read, from "cut short", say what is missing.
            const QString &error = d.audio.error();
            // For a.wav, an error ending in "cut short at 3 s" becomes "'a.wav' is cut short at 3
            // s". Without those words indexOf gives -1, and mid then returns the whole text.
            run.errors[size_t(d.index)] =
                unreadable ? QStringLiteral("'%1' is not a readable audio file (damaged, or a format Quivolt cannot read)")
                                 .arg(file_name)
                : failed_as(d.audio, CUT_SHORT)
                    ? QStringLiteral("'%1' is %2").arg(file_name, error.mid(error.indexOf(QLatin1String("cut short"))))
                    : error;
            emit progress_updated(finished, total, name,
                                  unreadable ? QStringLiteral("Skipped: not a readable audio file")
                                             : QStringLiteral("Skipped: ") + run.errors[size_t(d.index)]);
        }
    }
    // A task may still be letting go of the mutex after its result was taken. The mutex, condition
    // variable and queue are destroyed before the pool, being declared after it, so all tasks must
    // have ended by here.
    pool.waitForDone();
    // A cancel that comes after the last result still discards the whole run.
    if (stop || cancelled_) return std::nullopt;
    return run;
}

int TrackLoadWorker::ingest_pass() {
    std::optional<DecodeRun> run = decode_all();
    if (!run) return 0;
    const int total = int(entries_.size());
    std::vector<TrackModel> models;
    // Files that failed get a model too, so that models, entries_ and the decoded slots share one
    // index.
    for (const TrackLoadEntry &entry : entries_) {
        const QString file_name = QFileInfo(entry.path).fileName();
        const auto [role, bus] = RoleDetector::detect_role(file_name);
        models.emplace_back(entry.path, file_name, role, bus);
    }
    std::vector<StemLength> lengths;
    std::vector<size_t> present;
    // Offsets exist only for stems that loaded, so they need an index of their own. With entries
    // 0, 1, 2 and 1 failed, `present` is {0, 2} and slot_of[2] is 1; slot_of[1] stays 0 and is
    // never read.
    std::vector<size_t> slot_of(run->decoded.size());  // a stem's place among the present ones
    double longest_s = 0.0;
    for (size_t i = 0; i < run->decoded.size(); ++i)
        if (const auto &d = run->decoded[i]) {
            lengths.push_back({d->frames, d->audio.frame_rate()});
            slot_of[i] = present.size();
            present.push_back(i);
            longest_s = std::max(longest_s, d->seconds());
        }
    const std::vector<StemOffset> offsets = end_align_offsets(lengths);

    QStringList warnings;
    for (size_t i = 0; i < run->decoded.size(); ++i) {
        const QString file_name = models[i].filename;
        if (!run->decoded[i]) {
            warnings << run->errors[i];
            continue;
        }
        const double seconds = run->decoded[i]->seconds();
        // With a longest stem of 200 s, one of 50 s is named (50 * 4 = 200) and one of 51 s is
        // not. A lone stem has nothing to be compared with.
        if (present.size() > 1 && seconds * SHORT_STEM_DIVISOR <= longest_s)
            warnings << QStringLiteral("'%1' is much shorter than the longest stem (%2 s of %3 s)")
                            .arg(file_name)
                            .arg(seconds, 0, 'f', 1)
                            .arg(longest_s, 0, 'f', 1);
    }
    // Sent before the first stem is handed over, in one signal.
    if (!warnings.isEmpty()) emit import_warnings(warnings);

    // Lane order (clicks first), so that each stem can join the song as it
    // comes. The count is of the stems that load; the status names the rest.
    const std::vector<size_t> order = ingest_order(models);
    const int loading = int(present.size());
    const int skipped = total - loading;
    int emitted = 0;
    int position = 0;
    for (size_t k = 0; k < order.size(); ++k) {
        if (cancelled_) return emitted;
        const size_t i = order[k];
        // Skipped before `position` moves, so progress runs from 1 to `loading` without gaps.
        if (!run->decoded[i]) continue;
        const size_t slot = slot_of[i];
        const TrackLoadEntry &entry = entries_[qsizetype(i)];
        ++position;
        emit progress_updated(position, loading, entry.display_name,
                              with_skipped(QStringLiteral("Processing..."), skipped));
        Decoded &decoded = *run->decoded[i];
        LoadedTrack out;
        out.track = models[i];
        const AudioSegment &audio = decoded.audio;
        // Counted from the stored frames because the segment may be empty, though it keeps its
        // rate: 66150 frames at 44100 give 1500 ms.
        out.track.duration_ms = audio.frame_rate() > 0 ? decoded.frames * 1000 / audio.frame_rate() : 0;
        out.track.initial_offset_ms = offsets[slot].ms;
        out.audio = audio;
        out.engine_samples = std::move(decoded.engine_samples);
        out.display_name = entry.display_name;
        out.offset_frames = offsets[slot].frames;
        // `decoded` and `audio` refer into this slot and must not be used after the reset.
        run->decoded[i].reset();  // the receiver holds the only copy from here on
        if (cancelled_) return emitted;
        if (!hand_over(out)) return emitted;
        ++emitted;
        emit progress_updated(position, loading, entry.display_name, with_skipped(QStringLiteral("Complete"), skipped));
    }
    return emitted;
}

// Hands the stored tracks over in entry order with the offsets they were saved with; nothing is
// aligned anew. Every unreadable stored track is reported before the first stem goes out.
int TrackLoadWorker::load_pass() {
    std::optional<DecodeRun> run = decode_all();
    if (!run) return 0;
    int emitted = 0;
    int position = 0;
    const int loading = int(std::count_if(run->decoded.begin(), run->decoded.end(), [](const auto &d) { return d.has_value(); }));
    // An entry without a stored track counts here when it fails, though track_unreadable has no
    // track to name for it.
    const int skipped = int(entries_.size()) - loading;
    for (size_t i = 0; i < run->decoded.size(); ++i)
        if (!run->decoded[i] && entries_[qsizetype(i)].track)
            emit track_unreadable(*entries_[qsizetype(i)].track, run->errors[i]);
    for (size_t i = 0; i < run->decoded.size(); ++i) {
        if (!run->decoded[i]) continue;
        if (cancelled_) return emitted;
        const TrackLoadEntry &entry = entries_[qsizetype(i)];
        ++position;
        emit progress_updated(position, loading, entry.display_name,
                              with_skipped(QStringLiteral("Adding to timeline..."), skipped));
        LoadedTrack out;
        out.track = entry.track.value_or(TrackModel(QString(), QString(), TrackRole::OTHER, 0));
        out.audio = run->decoded[i]->audio;
        out.engine_samples = std::move(run->decoded[i]->engine_samples);
        out.display_name = entry.display_name;
        // Milliseconds become frames at the stem's final rate, cut toward zero: 1 ms at 44100 is
        // 44 frames. An emptied segment still knows its rate.
        out.offset_frames = int64_t(double(out.track.initial_offset_ms) / 1000.0 * out.audio.frame_rate());
        run->decoded[i].reset();
        if (!hand_over(out)) return emitted;
        ++emitted;
        emit progress_updated(position, loading, entry.display_name, with_skipped(QStringLiteral("Complete"), skipped));
    }
    return emitted;
}

} // namespace qv
