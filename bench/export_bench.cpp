// Rendering a song of 16 four-minute stereo stems into its staging folder,
// against the floor of the same work: the ffmpeg program decoding and
// encoding the same stems with the same parallelism. "ratio" is the render's
// time over ffmpeg's; "peak_rss_mb" the render's memory high-water mark and
// "peak_per_pool_stem" that peak over the decoded size of the stems the pool
// may hold at once (memory stays bounded when it stays near or below 1).
#include "core/audio/audio_codec.h"
#include "core/app/ffmpeg_programs.h"
#include "core/export/audio_processor.h"
#include "core/export/job_pool.h"

#include "bench_util.h"

#include <benchmark/benchmark.h>

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <atomic>
#include <cmath>
#include <numbers>
#include <thread>
#include <vector>

namespace {

constexpr int kStems = 16;
constexpr int kSeconds = 240;
constexpr int kRate = 44100;

struct Fixture {
    QTemporaryDir dir;
    QStringList wavs;
    int64_t stem_bytes = 0;
    bool ready = false;

    Fixture() {
        for (int i = 0; i < kStems; ++i) {
            std::vector<float> samples(static_cast<size_t>(kRate) * kSeconds * 2);
            const double f = 110.0 * (1.0 + i * 0.25);
            for (size_t n = 0; n < samples.size() / 2; ++n) {
                const double t = static_cast<double>(n) / kRate;
                const float v = 0.25f * static_cast<float>(std::sin(2 * std::numbers::pi * f * t) +
                                                           0.3 * std::sin(2 * std::numbers::pi * 3.1 * f * t));
                samples[2 * n] = v;
                samples[2 * n + 1] = -v;
            }
            const auto stem = qv::AudioSegment::from_float_interleaved(samples, kRate, 2, 2);
            stem_bytes = static_cast<int64_t>(stem.byte_size());
            const QString wav = dir.filePath(QStringLiteral("stem_%1.wav").arg(i));
            if (!qv::write_wav_file(stem, wav).ok()) return;
            wavs << wav;
        }
        ready = true;
    }
};

Fixture &fixture() {
    static Fixture f;
    return f;
}

// Runs one ffmpeg per stem, at most `threads` at once.
double ffmpeg_floor(const QStringList &wavs, const QString &out_dir, int threads) {
    return qv::bench::timed([&] {
        qv::run_jobs(
            static_cast<int>(wavs.size()), threads,
            [&](int i) {
                QProcess p;
                p.setStandardOutputFile(QProcess::nullDevice());
                p.setStandardErrorFile(QProcess::nullDevice());
                p.setStandardInputFile(QProcess::nullDevice());
                p.start(qv::ffmpeg_programs().ffmpeg,
                        {"-nostdin", "-y", "-i", "file:" + wavs[i], "-b:a", "192k",
                         "file:" + out_dir + QStringLiteral("/ref_%1.mp3").arg(i)});
                p.waitForFinished(-1);
            },
            [](int) {});
    });
}

using qv::bench::reset_peak_rss;

// Peak resident memory since the last reset, in bytes (Linux).
int64_t peak_rss_bytes() { return static_cast<int64_t>(qv::bench::read_status_kb("VmHWM:")) * 1024; }

void BM_RenderSixteenStems(benchmark::State &state) {
    Fixture &fx = fixture();
    if (!fx.ready) {
        state.SkipWithError("could not write the stems");
        return;
    }
    const int threads = qv::pool_size(kStems, qv::AudioProcessor::MAX_STEM_THREADS);
    double render_s = 0, ffmpeg_s = 0;
    int64_t peak = 0;
    for (auto _ : state) {
        QTemporaryDir root;
        qv::SongModel song("Bench Song");
        for (int i = 0; i < kStems; ++i) {
            qv::TrackModel t(fx.wavs[i], QStringLiteral("stem_%1.wav").arg(i), qv::TrackRole::OTHER, 0);
            t.duration_ms = kSeconds * 1000;
            song.tracks.push_back(t);
        }
        qv::AudioProcessor processor(qv::ProjectManager(root.path()), qv::ExportSettings{});
        processor.set_feature_gate([](const std::string &) { return false; });
        ffmpeg_s += ffmpeg_floor(fx.wavs, root.path(), threads);
        reset_peak_rss();
        bool ok = true;
        render_s += qv::bench::timed([&] { ok = processor.process_song(song, 0).ok(); });
        peak = std::max(peak, peak_rss_bytes());
        if (!ok) {
            state.SkipWithError("render failed");
            return;
        }
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["render_s"] = render_s / n;
    state.counters["ffmpeg_s"] = ffmpeg_s / n;
    state.counters["ratio"] = ffmpeg_s > 0 ? render_s / ffmpeg_s : 0.0;
    state.counters["peak_rss_mb"] = static_cast<double>(peak) / (1024.0 * 1024.0);
    state.counters["peak_per_pool_stem"] =
        static_cast<double>(peak) / static_cast<double>(fx.stem_bytes * threads);
}
BENCHMARK(BM_RenderSixteenStems)->Iterations(2)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace
