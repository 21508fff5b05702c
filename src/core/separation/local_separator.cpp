/*
 * Splits a song on the user's own machine through the installed engine program. The audio is
 * decoded, brought to two interleaved channels at the model's rate and normalised; the model's
 * output is scaled back with the same mean and deviation and written as one WAV per stem. The stop
 * flag is read between the stages and also handed to the decoder and the model run. Stems already
 * written are removed when a later write fails or a stop is seen after the writing.
 */
#include "core/separation/local_separator.h"

#include "core/audio/audio_codec.h"
#include "core/audio/resample.h"
#include "core/components/components.h"

#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>

#include <algorithm>
#include <cmath>

Q_LOGGING_CATEGORY(lcLocalSep, "local_separator")

namespace qv {

LocalSeparator::LocalSeparator(QString model, std::optional<QString> device)
    : Separator(QString::fromLatin1(MODE_LOCAL), std::move(model)), device_(std::move(device)) {}

SeparatorAvailability LocalSeparator::available() const {
    if (ml_engine::deps_installed()) return {true, {}};
    return {false, QStringLiteral("On-device splitting needs the Demucs engine - a one-time download the app offers "
                                  "when you split a song. Cloud splitting works with no download.")};
}

// A device fixed in the constructor wins without asking the engine. Otherwise CUDA goes before
// MPS, and a missing program or a failed query falls back to the CPU. The engine is queried anew
// on each such call, so separate() asks once and keeps the answer.
QString LocalSeparator::device() const {
    if (device_) return *device_;
    if (const auto program = ml_engine::engine_program()) {
        const auto devices = query_engine_devices(*program);
        if (devices && devices->cuda) return QStringLiteral("cuda");
        if (devices && devices->mps) return QStringLiteral("mps");
        if (!devices) qCWarning(lcLocalSep, "%s", qUtf8Printable(devices.error()));
    }
    return QStringLiteral("cpu");
}

Result<std::vector<std::vector<float>>> LocalSeparator::separate_with_progress(
    SeparationModel &model, const std::vector<float> &signal, const std::function<void(double)> &callback,
    const ApplyOptions &options) {
    if (!callback) return apply_model(model, signal, options);
    const ChunkProgress reporter = [&](int64_t done, int64_t total) {
        callback(total > 0 ? std::min(1.0, double(done) / double(total)) : 0.0);
    };
    auto first = apply_model(model, signal, options, reporter);
    // A stop also ends the run without a result, but it must not set off the second attempt below.
    if (first || (options.stop && options.stop->load())) return first;
    qCWarning(lcLocalSep, "Separation with progress failed (%s); running once more without progress",
              qUtf8Printable(first.error()));
    // The failed run may have left the engine part way through its work, so it is restarted before
    // the same signal is sent again. The signal is const, so the second run gets the same input.
    if (const Status s = model.restart(); !s) return s.failure();
    return apply_model(model, signal, options);
}

Result<SeparationResult> LocalSeparator::separate(const QString &audio_path, const QString &out_dir,
                                                  const SeparationProgress &progress_cb,
                                                  const std::atomic<bool> *stop) {
    auto report = [&](double fraction, const QString &text) {
        if (progress_cb) progress_cb(std::clamp(fraction, 0.0, 1.0), text);
    };
    const auto stopped = [stop] { return stop && stop->load(); };
    if (!QFileInfo(audio_path).isFile()) return fail(QStringLiteral("File not found: %1").arg(audio_path));
    if (const auto a = available(); !a.usable) return fail(a.reason);
    const auto program = ml_engine::engine_program();
    if (!program) return fail(available().reason);

    const QString dev = device();
    if (dev == QLatin1String("cpu") && has_nvidia_gpu())
        qCWarning(lcLocalSep, "Separating on the CPU although an NVIDIA GPU is present: the installed engine is a "
                              "CPU-only build. Reinstalling it with GPU support (Settings → AI → Stem Splitting) "
                              "would be much faster.");
    report(0.05, QStringLiteral("Loading Demucs model (%1)…").arg(dev));
    if (stopped()) return fail(SEPARATION_STOPPED);
    auto loaded = EngineProcessModel::load(*program, model(), dev);
    if (!loaded)
        return fail(QStringLiteral("Could not load the Demucs model '%1': %2").arg(model(), loaded.error()));
    // Both references point into `loaded`, which therefore has to stay alive until the last stem
    // is written.
    SeparationModel &engine = **loaded;
    const SeparationModelInfo &info = engine.info();

    const auto decoded = stop ? decode_audio_file(audio_path, *stop) : decode_audio_file(audio_path);
    if (stopped()) return fail(SEPARATION_STOPPED);
    if (!decoded) return decoded.failure();
    std::vector<std::vector<float>> channels = decoded->to_float_channels();
    if (channels.empty()) return fail(QStringLiteral("%1 holds no audio channel").arg(audio_path));
    // The model takes two channels: mono is doubled, further channels dropped.
    if (channels.size() == 1) channels.push_back(channels.front());
    channels.resize(2);
    // The shorter channel sets the length, so the interleaving below never reads past the end of
    // either.
    const int64_t frames = static_cast<int64_t>(std::min(channels[0].size(), channels[1].size()));
    std::vector<float> mix(size_t(frames) * 2);
    for (int64_t i = 0; i < frames; ++i) {
        mix[size_t(i) * 2] = channels[0][size_t(i)];
        mix[size_t(i) * 2 + 1] = channels[1][size_t(i)];
    }
    // clear() alone keeps the memory reserved. Four minutes of stereo floats at 44100 Hz take
    // about 85 MB, so each large buffer is given back as soon as its data has moved on.
    channels.clear();
    channels.shrink_to_fit();
    if (decoded->frame_rate() != info.sample_rate)
        mix = resample_interleaved(mix, 2, decoded->frame_rate(), info.sample_rate);

    // Normalise by the mono reference's mean and sample standard deviation.
    const size_t n = mix.size() / 2;
    // Two frames (0.2, 0.4) and (-0.2, 0.0) have the mono values 0.3 and -0.1, so the mean is 0.1.
    // The squared deviations add up to 0.08, and dividing by n - 1 = 1 gives a deviation of about
    // 0.283.
    double mean = 0.0;
    for (size_t i = 0; i < n; ++i) mean += (double(mix[i * 2]) + double(mix[i * 2 + 1])) / 2.0;
    mean = n > 0 ? mean / double(n) : 0.0;
    double var = 0.0;
    for (size_t i = 0; i < n; ++i) {
        const double d = (double(mix[i * 2]) + double(mix[i * 2 + 1])) / 2.0 - mean;
        var += d * d;
    }
    const double stddev = n > 1 ? std::sqrt(var / double(n - 1)) : 0.0;
    // The guard keeps the divisor above zero for a silent or constant signal, whose deviation is
    // 0. Both channels get the same shift and scale, which keeps their balance.
    const double scale = stddev + NORMALISATION_GUARD;
    for (float &v : mix) v = float((double(v) - mean) / scale);

    ApplyOptions options;
    options.stop = stop;
    // Maps the model's progress onto the range from 0.1 to 0.95: half done shows as 0.525. The
    // rest is left for writing the stems.
    auto separated = separate_with_progress(
        engine, mix, [&](double fraction) { report(std::min(1.0, 0.1 + 0.85 * fraction), QStringLiteral("Separating…")); },
        options);
    if (!separated) return separated.failure();
    if (stopped()) return fail(SEPARATION_STOPPED);
    mix.clear();
    mix.shrink_to_fit();

    if (!QDir().mkpath(out_dir)) return fail(QStringLiteral("Could not create %1").arg(out_dir));
    SeparationResult result;
    result.model = model();
    result.backend = QString::fromLatin1(MODE_LOCAL);
    // The index links a source name to its output, so a skipped name must still advance it.
    for (qsizetype s = 0; s < info.sources.size(); ++s) {
        const QString name = info.sources[s].toLower();
        if (!STEMS_6.contains(name)) continue;
        std::vector<float> &source = (*separated)[size_t(s)];
        // Undoes the normalisation with the plain deviation, without the guard. A single stem can
        // exceed full scale even when the mix did not, hence the clamp.
        for (float &v : source) v = std::clamp(float(double(v) * stddev + mean), -1.0f, 1.0f);
        const QString path = QDir(out_dir).filePath(name + QStringLiteral(".wav"));
        const AudioSegment stem = AudioSegment::from_float_interleaved(source, info.sample_rate, 2, 2);
        if (const Status w = write_wav_file(stem, path); !w) {
            remove_stems(result.stems);
            return w.failure();
        }
        result.stems[name] = path;
        // Each stem is released once it is on disk, so memory use falls as the loop goes on.
        source.clear();
        source.shrink_to_fit();
    }
    if (stopped()) {
        remove_stems(result.stems);
        return fail(SEPARATION_STOPPED);
    }
    // Reached with no stems when none of the model's source names is in STEMS_6.
    if (result.stems.empty()) return fail(QStringLiteral("Demucs produced no stems."));
    report(1.0, QStringLiteral("Done"));
    return result;
}

} // namespace qv
