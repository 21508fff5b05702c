/*
 * Renders the stems of a song in parallel and gathers those that succeed. run_cut_bake copies the
 * request's sequence, song token and cuts into the result, starts one pool task per job and blocks
 * until all have ended. bake_one renders a stem, then resamples, sets the channels and decodes
 * segment by segment.
 */
#include "gui/workbench/cut_bake.h"

#include "core/audio/resample.h"
#include "core/dsp/cut_edit_rules.h"

#include <QFileInfo>
#include <QLoggingCategory>
#include <QThread>
#include <QThreadPool>

#include <optional>

namespace qv {

Q_LOGGING_CATEGORY(lcCutBake, "workbench.cuts")

namespace {

std::optional<CutBakeStem> bake_one(const AudioProcessor &processor, const CutBakeInput &in, const CutBakeJob &job,
                                    const CutBakeDecode &decode) {
    // With the warp engine off, the stem is rendered at pitch 0 and, below, at a tempo ratio of 1,
    // whatever the input holds.
    const double pitch = in.warp_engine ? AudioProcessor::_performance_pitch_semitones(in.song, job.track) : 0.0;
    Result<std::vector<StemSegment>> rendered = processor._render_stem_segments(
        job.track, job.raw, in.pre_roll_ms, in.warp_engine ? in.tempo_ratio : 1.0, job.song_markers, pitch);
    if (!rendered) {
        qCWarning(lcCutBake, "Cut preview render failed for %s: %s",
                  qUtf8Printable(QFileInfo(job.track.filename).fileName()), qUtf8Printable(rendered.error()));
        return std::nullopt;
    }
    CutBakeStem stem{job.track, {}};
    for (StemSegment &s : *rendered) {
        Result<AudioSegment> at_rate = resample_segment(s.audio, in.sample_rate);
        if (!at_rate) {  // left out, never previewed as silence
            qCWarning(lcCutBake, "Cut preview render failed for %s: %s",
                      qUtf8Printable(QFileInfo(job.track.filename).fileName()), qUtf8Printable(at_rate.error()));
            // One failed segment drops the whole stem, including the segments already converted.
            return std::nullopt;
        }
        AudioSegment audio = at_rate->set_channels(in.channels);
        SharedFloatAudio samples = decode ? decode(audio, in.sample_rate, in.channels) : nullptr;
        // decode must run before this line, which moves the audio away.
        stem.segments.push_back({s.suffix, std::move(audio), std::move(samples)});
    }
    return stem;
}

} // namespace

CutBakeResult run_cut_bake(const AudioProcessor &processor, const CutBakeInput &input, const CutBakeDecode &decode,
                           int processors) {
    CutBakeResult result;
    result.sequence = input.sequence;
    result.song_token = input.song_token;
    result.cuts = input.cuts;
    result.pre_roll_ms = input.pre_roll_ms;
    const int n = int(input.jobs.size());
    // Sized before any task starts and never resized: each task writes only its own slot, so no
    // lock is needed and the order of finishing does not matter.
    std::vector<std::optional<CutBakeStem>> baked(size_t(std::max(n, 0)));
    QThreadPool pool;
    pool.setMaxThreadCount(cut_bake_threads(processors > 0 ? processors : QThread::idealThreadCount(), n));
    for (int i = 0; i < n; ++i) {
        pool.start([&, i] {
            QThread::currentThread()->setObjectName(QStringLiteral("cut-bake-%1").arg(i));
            // An exception must not leave a pool task, as that could end the program; here it
            // costs one stem.
            try {
                baked[size_t(i)] = bake_one(processor, input, input.jobs[size_t(i)], decode);
            } catch (const std::exception &e) {
                qCWarning(lcCutBake, "Cut preview render failed for %s: %s",
                          qUtf8Printable(QFileInfo(input.jobs[size_t(i)].track.filename).fileName()), e.what());
            } catch (...) {
                qCWarning(lcCutBake, "Cut preview render failed for %s",
                          qUtf8Printable(QFileInfo(input.jobs[size_t(i)].track.filename).fileName()));
            }
        });
    }
    // The tasks hold references to locals and fill baked, so the wait has to come before the slots
    // are read and before the function returns.
    pool.waitForDone();
    for (auto &s : baked)
        if (s) result.stems.push_back(std::move(*s));
    return result;
}

} // namespace qv
