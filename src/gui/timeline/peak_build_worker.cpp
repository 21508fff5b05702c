/*
 * Runs one peak builder on a separate thread and turns its outcome into a single signal. run()
 * calls build(), which gives the segment to the builder and then lets go of both; a failed result
 * or an exception ends up as an error text, so the receiver gets either a pyramid or a message,
 * tagged with the lane id and generation.
 */
#include "gui/timeline/peak_build_worker.h"

#include <exception>

namespace qv {

Result<PeaksPtr> build_lane_peaks(const AudioSegment &audio) {
    return PeaksPtr(std::make_shared<const MultiResPeaks>(MultiResPeaks::from_audio(audio)));
}

PeakBuildWorker::PeakBuildWorker(QString track_id, AudioSegment audio, quint64 generation, PeakBuilder builder)
    : track_id_(std::move(track_id)), audio_(std::move(audio)), generation_(generation),
      builder_(std::move(builder)) {
    setObjectName(QStringLiteral("PeakBuild-") + track_id_);
}

Result<PeaksPtr> PeakBuildWorker::build() {
    if (!builder_) return fail(QStringLiteral("No peak builder"));
    Result<PeaksPtr> peaks = builder_(audio_);
    // Neither the stem's audio nor what the builder holds is needed past
    // this point; the canvas keeps this worker until it is cleared.
    audio_ = AudioSegment();
    builder_ = nullptr;
    // A builder may report success and still hand over a null pointer; making that an error keeps
    // peaks_finished to pyramids that exist.
    if (peaks && !*peaks) return fail(QStringLiteral("The peak builder gave no peaks"));
    return peaks;
}

void PeakBuildWorker::run() {
    Result<PeaksPtr> result = fail(QStringLiteral("Unexpected error: unknown"));
    try {
        result = build();
    } catch (const std::exception &e) {
        result = fail(QStringLiteral("Unexpected error: ") + QString::fromLocal8Bit(e.what()));
    } catch (...) {
        result = fail(QStringLiteral("Unexpected error: unknown"));
    }
    if (result) emit peaks_finished(track_id_, generation_, *result);
    else emit error(track_id_, generation_, result.error());
}

} // namespace qv
