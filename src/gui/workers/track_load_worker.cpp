#include "gui/workers/track_load_worker.h"

#include "core/audio/audio_codec.h"
#include "core/audio/resample.h"
#include "core/store/role_detector.h"
#include "core/store/stem_ingest.h"

#include <QFileInfo>
#include <QThreadPool>

#include <condition_variable>
#include <deque>
#include <mutex>

namespace qv {

TrackLoadWorker::TrackLoadWorker(QList<TrackLoadEntry> entries, QString mode, Decoder decoder, int max_decoders,
                                 int sample_rate)
    : entries_(std::move(entries)), mode_(std::move(mode)), decoder_(std::move(decoder)),
      max_decoders_(max_decoders), sample_rate_(sample_rate) {
    qRegisterMetaType<qv::LoadedTrack>();
    if (!decoder_) decoder_ = [](const QString &path) -> Result<AudioSegment> { return decode_audio_file(path); };
}

TrackLoadWorker::~TrackLoadWorker() = default;

void TrackLoadWorker::run() {
    try {
        if (mode_ == QLatin1String("load") && entries_.isEmpty()) {
            emit error_occurred(QStringLiteral("None of the song's stem files could be found."));
            return;
        }
        const int emitted = mode_ == QLatin1String("load") ? load_pass() : ingest_pass();
        if (!cancelled_) emit all_tracks_loaded(emitted);
    } catch (const std::exception &e) {
        emit error_occurred(QStringLiteral("Unexpected error: ") + QString::fromUtf8(e.what()));
    } catch (...) {
        emit error_occurred(QStringLiteral("Unexpected error: unknown"));
    }
}

std::optional<std::vector<std::optional<AudioSegment>>> TrackLoadWorker::decode_all() {
    const int total = int(entries_.size());
    std::vector<std::optional<AudioSegment>> decoded(static_cast<size_t>(total));
    emit progress_updated(0, total, QString(), QStringLiteral("Loading stems in parallel..."));
    if (total == 0) return decoded;
    int cores = QThread::idealThreadCount();
    if (cores <= 0) cores = 4;
    const int pool_size = std::max(1, std::min(total, max_decoders_ > 0 ? max_decoders_ : cores));
    QThreadPool pool;
    pool.setMaxThreadCount(pool_size);

    // Results in completion order.
    struct Done {
        int index;
        Result<AudioSegment> audio;
    };
    std::mutex m;
    std::condition_variable cv;
    std::deque<Done> done;
    int submitted = 0;
    for (int i = 0; i < total; ++i) {
        if (cancelled_) break;
        const QString path = entries_[i].track ? entries_[i].track->filepath : entries_[i].path;
        pool.start([this, i, path, &m, &cv, &done] {
            Result<AudioSegment> audio = fail(QStringLiteral("not decoded"));
            try {
                audio = decoder_(path);
                if (audio && sample_rate_ > 0 && audio->frame_rate() != sample_rate_) {
                    Result<AudioSegment> converted = resample_segment(*audio, sample_rate_);
                    if (converted)
                        audio = std::move(converted);
                    else  // never a stem of silence
                        audio = fail(QStringLiteral("Could not convert %1 to %2 Hz: %3")
                                         .arg(QFileInfo(path).fileName())
                                         .arg(sample_rate_)
                                         .arg(converted.error()));
                }
            } catch (const std::exception &e) {
                audio = fail(QString::fromUtf8(e.what()));
            }
            std::lock_guard g(m);
            done.push_back({i, std::move(audio)});
            cv.notify_one();
        });
        ++submitted;
    }
    int finished = 0;
    bool stop = cancelled_;
    while (finished < submitted) {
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
            decoded[size_t(d.index)] = std::move(*d.audio);
            emit progress_updated(finished, total, name, QStringLiteral("Loaded"));
        } else {
            emit progress_updated(finished, total, name, QStringLiteral("Error: ") + d.audio.error());
        }
    }
    pool.waitForDone();
    if (stop || cancelled_) return std::nullopt;
    return decoded;
}

int TrackLoadWorker::ingest_pass() {
    auto decoded = decode_all();
    if (!decoded) return 0;
    const int total = int(entries_.size());
    std::vector<StemLength> lengths;
    std::vector<size_t> present;
    for (size_t i = 0; i < decoded->size(); ++i)
        if ((*decoded)[i]) {
            lengths.push_back({(*decoded)[i]->frame_count(), (*decoded)[i]->frame_rate()});
            present.push_back(i);
        }
    const std::vector<StemOffset> offsets = end_align_offsets(lengths);
    int emitted = 0;
    for (size_t k = 0; k < present.size(); ++k) {
        if (cancelled_) return emitted;
        const size_t i = present[k];
        const TrackLoadEntry &entry = entries_[qsizetype(i)];
        const int position = int(i) + 1;
        emit progress_updated(position, total, entry.display_name, QStringLiteral("Processing..."));
        const QString file_name = QFileInfo(entry.path).fileName();
        const auto [role, bus] = RoleDetector::detect_role(file_name);
        LoadedTrack out;
        out.track = TrackModel(entry.path, file_name, role, bus);
        const AudioSegment &audio = *(*decoded)[i];
        out.track.duration_ms = audio.frame_rate() > 0 ? audio.frame_count() * 1000 / audio.frame_rate() : 0;
        out.track.initial_offset_ms = offsets[k].ms;
        out.audio = audio;
        out.display_name = entry.display_name;
        out.offset_frames = offsets[k].frames;
        if (cancelled_) return emitted;
        emit track_loaded(out);
        ++emitted;
        emit progress_updated(position, total, entry.display_name, QStringLiteral("Complete"));
    }
    return emitted;
}

int TrackLoadWorker::load_pass() {
    auto decoded = decode_all();
    if (!decoded) return 0;
    int emitted = 0;
    int position = 0;
    const int total = int(entries_.size());
    for (size_t i = 0; i < decoded->size(); ++i) {
        if (!(*decoded)[i]) continue;
        if (cancelled_) return emitted;
        const TrackLoadEntry &entry = entries_[qsizetype(i)];
        ++position;
        emit progress_updated(position, total, entry.display_name, QStringLiteral("Adding to timeline..."));
        LoadedTrack out;
        out.track = entry.track.value_or(TrackModel(QString(), QString(), TrackRole::OTHER, 0));
        out.audio = *(*decoded)[i];
        out.display_name = entry.display_name;
        out.offset_frames = int64_t(double(out.track.initial_offset_ms) / 1000.0 * out.audio.frame_rate());
        emit track_loaded(out);
        ++emitted;
        emit progress_updated(position, total, entry.display_name, QStringLiteral("Complete"));
    }
    return emitted;
}

} // namespace qv
