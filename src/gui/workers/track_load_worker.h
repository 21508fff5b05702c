#pragma once
// Decodes the stems of an import or of a project load on a thread of its own
// with a pool of decoders, then hands them to the GUI thread one by one in
// the entries' order through queued signals. An import makes each stem's
// track (role from the file name, end-aligned offset); a load hands back the
// stored tracks. A cancelled run ends without `all_tracks_loaded`.
#include "core/audio/audio_segment.h"
#include "core/model/track_model.h"
#include "core/util/result.h"

#include <QList>
#include <QMetaType>
#include <QThread>

#include <atomic>
#include <functional>
#include <optional>

namespace qv {

struct LoadedTrack {
    TrackModel track{QString(), QString(), TrackRole::OTHER, 0};
    AudioSegment audio;
    QString display_name;
    qint64 offset_frames = 0;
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

    // `mode` is "ingest" or "load"; a null decoder decodes through the
    // program's codec; `max_decoders` 0 means the processor count. Every
    // stem is converted to `sample_rate` (0: each keeps its own), so that the
    // timeline counts all of them in one rate.
    TrackLoadWorker(QList<TrackLoadEntry> entries, QString mode = QStringLiteral("ingest"),
                    Decoder decoder = nullptr, int max_decoders = 0, int sample_rate = 0);
    ~TrackLoadWorker() override;

    Q_INVOKABLE void cancel() { cancelled_ = true; }
    bool is_cancelled() const { return cancelled_; }

signals:
    void track_loaded(const qv::LoadedTrack &track);
    void progress_updated(int current, int total, const QString &name, const QString &status);
    void all_tracks_loaded(int count);
    void error_occurred(const QString &text);

protected:
    void run() override;

private:
    // Decoded audio per entry (none where the decode failed); empty when cancelled.
    std::optional<std::vector<std::optional<AudioSegment>>> decode_all();
    int ingest_pass();
    int load_pass();

    QList<TrackLoadEntry> entries_;
    QString mode_;
    Decoder decoder_;
    int max_decoders_;
    int sample_rate_;
    std::atomic<bool> cancelled_{false};
};

} // namespace qv

Q_DECLARE_METATYPE(qv::LoadedTrack)
