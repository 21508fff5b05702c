#pragma once
// Builds one lane's peak pyramid on a thread of its own: the decoded stem is
// mixed to mono floats and handed to the pyramid builder. Reports exactly
// once, by peaks_finished or error, carrying the lane id and the canvas's
// load generation so that a result from before a clear (lane ids are reused
// when a song is loaded again) can be told from a current one.
//
// One worker per build, not reused, not interruptible mid-build; its owner
// never destroys it while it runs (see thread_keeper.h).
#include "core/audio/audio_segment.h"
#include "core/util/result.h"
#include "gui/timeline/multi_res_peaks.h"

#include <QString>
#include <QThread>

#include <functional>
#include <span>

namespace qv {

// Mono samples (nominally -1..1) at `sample_rate` -> the lane's pyramid.
using PeakBuilder = std::function<Result<PeaksPtr>(std::span<const float> mono, int sample_rate)>;

// The pyramid of a lane's mono samples.
Result<PeaksPtr> build_lane_peaks(std::span<const float> mono, int sample_rate);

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
