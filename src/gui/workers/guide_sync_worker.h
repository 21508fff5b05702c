#pragma once
// Decodes the guide markers' cue files, measures peak offsets and builds the
// lane regions and engine clips off the GUI thread. Works on its own deep
// copy of the marker list; reports once, by finished or error_occurred
// (nothing after a cancel). One run per worker.
#include "core/guidevoice/guide_cues.h"
#include "core/util/json.h"

#include <QMetaType>
#include <QThread>

#include <atomic>
#include <vector>

namespace qv {

class GuideSyncWorker : public QThread {
    Q_OBJECT
public:
    // `token`: the song the markers belong to, handed back with the result.
    GuideSyncWorker(std::vector<ojson> markers, qint64 pre_roll_ms, GuideSyncRates rates = {}, quint64 token = 0,
                    QObject *parent = nullptr);

    // Tested before each marker; a cancelled run emits nothing.
    Q_INVOKABLE void cancel() { cancelled_ = true; }
    bool is_cancelled() const { return cancelled_; }
    quint64 token() const { return token_; }
    // Replaces the decoder before start() (tests); default: the audio codec.
    void set_decoder(CueDecoder decoder) { decode_ = std::move(decoder); }

signals:
    void finished(const std::vector<qv::GuideSyncRegion> &regions, const std::vector<qv::GuideSyncClip> &clips);
    void error_occurred(const QString &text);

protected:
    void run() override;

private:
    std::vector<ojson> markers_;
    qint64 pre_roll_ms_;
    GuideSyncRates rates_;
    quint64 token_;
    CueDecoder decode_;
    std::atomic<bool> cancelled_{false};
};

} // namespace qv

Q_DECLARE_METATYPE(std::vector<qv::GuideSyncRegion>)
Q_DECLARE_METATYPE(std::vector<qv::GuideSyncClip>)
