#pragma once
// Builds one lane's peak pyramid on a thread of its own from the decoded
// stem (mixed to mono while the pyramid is built). Reports exactly
// once, by peaks_finished or error, carrying the lane id and the canvas's
// load generation so that a result from before a clear (lane ids are reused
// when a song is loaded again) can be told from a current one.
//
// One worker per build, not reused, not interruptible mid-build; its owner
// never destroys it while it runs (see thread_keeper.h).
#include "core/audio/audio_segment.h"
#include "core/util/result.h"
#include "core/dsp/multi_res_peaks.h"

#include <QString>
#include <QThread>

#include <functional>

namespace qv {

// The decoded stem -> the lane's pyramid.
using PeakBuilder = std::function<Result<PeaksPtr>(const AudioSegment &audio)>;

// MultiResPeaks::from_audio of the stem.
Result<PeaksPtr> build_lane_peaks(const AudioSegment &audio);

class PeakBuildWorker : public QThread {
    Q_OBJECT
public:
    PeakBuildWorker(QString track_id, AudioSegment audio, quint64 generation,
                    PeakBuilder builder = build_lane_peaks);

    const QString &track_id() const { return track_id_; }
    quint64 generation() const { return generation_; }

signals:
    // Named apart from QThread::finished, which still marks the thread's end.
    void peaks_finished(const QString &track_id, quint64 generation, const qv::PeaksPtr &peaks);
    void error(const QString &track_id, quint64 generation, const QString &message);

protected:
    void run() override;

private:
    Result<PeaksPtr> build();

    const QString track_id_;
    AudioSegment audio_;
    const quint64 generation_;
    PeakBuilder builder_;
};

} // namespace qv
