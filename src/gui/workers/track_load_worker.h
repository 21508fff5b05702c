#pragma once
// Decodes the stems of an import or of a project load on a thread of its own
// with a pool of decoders, each stem also in the engine's float form, then
// hands them to the GUI thread one by one through queued signals: the next
// only once the receiver has called stem_taken() for the last, so that each
// is taken in a turn of the event loop of its own and the window keeps
// turning while a long song loads. A load hands back the stored tracks in
// their order; an import makes each stem's track (role from the file name,
// end-aligned offset) and hands them over in lane order (clicks first). Files
// that cannot be read and stems a quarter of the longest or shorter are
// reported in `import_warnings` before `all_tracks_loaded`; a load reports a
// stored track it cannot read in `track_unreadable`. A cancelled run
// ends without `all_tracks_loaded`.
#include "core/audio/audio_segment.h"
#include "core/audio/float_audio.h"
#include "core/model/track_model.h"
#include "core/util/result.h"

#include <QList>
#include <QMetaType>
#include <QSemaphore>
#include <QStringList>
#include <QThread>

#include <atomic>
#include <functional>
#include <optional>

namespace qv {

struct LoadedTrack {
    TrackModel track{QString(), QString(), TrackRole::OTHER, 0};
    // The stem's 16-bit samples. Where `engine_samples` give them back
    // exactly (restores_segment) the loader lets them go as soon as the
    // floats are made: `audio` is then empty, in the stem's rate, channels
    // and width, and the floats stand for it.
    AudioSegment audio;
    // `audio` as the engine plays it (its rate and channels), made on the
    // loader's threads; null where it was not made (a double-time stem).
    SharedFloatAudio engine_samples;
    QString display_name;
    qint64 offset_frames = 0;

    bool kept_as_floats() const { return audio.empty() && engine_samples && engine_samples->frames() > 0; }
};

struct TrackLoadEntry {
    QString path;                       // import: the file
    std::optional<TrackModel> track;    // load: the stored track (its filepath is decoded)
    QString display_name;
};

class TrackLoadWorker : public QThread {
    Q_OBJECT
public:
    using Decoder = std::function<Result<AudioSegment>(const QString &path)>;

    // Shorter than this part of the longest stem, an imported stem is
    // named in a warning (a cut-off file would otherwise end-align silently).
    static constexpr int SHORT_STEM_DIVISOR = 4;

    // `mode` is "ingest" or "load"; a null decoder decodes through the
    // program's codec; `max_decoders` 0 means one per processor
    // (`stem_decoder_count`); decoders run below the window's priority. Every
    // stem is converted to `sample_rate` (0: each keeps its own), so that the
    // timeline counts all of them in one rate, and with `engine_channels`
    // above 0 also made into floats of that many channels.
    TrackLoadWorker(QList<TrackLoadEntry> entries, QString mode = QStringLiteral("ingest"),
                    Decoder decoder = nullptr, int max_decoders = 0, int sample_rate = 0, int engine_channels = 0);
    ~TrackLoadWorker() override;

    Q_INVOKABLE void cancel() { cancelled_ = true; }
    bool is_cancelled() const { return cancelled_; }
    // The last `track_loaded` was taken; the next may come. Any thread.
    void stem_taken() { taken_.release(); }

signals:
    void track_loaded(const qv::LoadedTrack &track);
    void progress_updated(int current, int total, const QString &name, const QString &status);
    // One line per file that could not be read or stem much shorter than the longest.
    void import_warnings(const QStringList &lines);
    // A load's stored track whose file could not be read (`line` says why):
    // it stays the song's, so the next save keeps it.
    void track_unreadable(const qv::TrackModel &track, const QString &line);
    void all_tracks_loaded(int count);
    void error_occurred(const QString &text);

protected:
    void run() override;

private:
    struct Decoded {
        AudioSegment audio;  // empty where the floats stand for it (LoadedTrack)
        SharedFloatAudio engine_samples;
        int64_t frames = 0;
        double seconds() const { return audio.frame_rate() > 0 ? double(frames) / audio.frame_rate() : 0.0; }
    };
    // Decoded audio per entry, and the error text where the decode failed;
    // empty when cancelled.
    struct DecodeRun {
        std::vector<std::optional<Decoded>> decoded;
        std::vector<QString> errors;
    };
    std::optional<DecodeRun> decode_all();
    int ingest_pass();
    int load_pass();
    // Emits `track_loaded` and waits until it was taken; false when the run
    // was cancelled meanwhile.
    bool hand_over(const LoadedTrack &track);

    QList<TrackLoadEntry> entries_;
    QString mode_;
    Decoder decoder_;
    bool codec_decodes_ = false;  // no decoder was given: the program's codec decodes
    int max_decoders_;
    int sample_rate_;
    int engine_channels_;
    std::atomic<bool> cancelled_{false};
    QSemaphore taken_;
};

} // namespace qv

Q_DECLARE_METATYPE(qv::LoadedTrack)
Q_DECLARE_METATYPE(qv::TrackModel)
