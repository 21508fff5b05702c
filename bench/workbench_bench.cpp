// Stem import in the workbench: 16 generated 5-minute stereo stems from the
// drop to the playable song (`tracks_finalised`: decode pool, model, engine,
// canvas lanes), against the ffmpeg program decoding the same files with the
// same parallelism, in one run:
//   ratio         the import's time over ffmpeg's
//   late_ms       the worst lateness of a 1 ms GUI timer during the import,
//                 beside idle_late_ms, the same probe on an idle loop
//   rss_before_mb / rss_after_mb   resident memory before the import and
//                 once the song is playable and its waveforms are built
//   growth_over_float   the growth over one float copy of the stems
//                 (float_mb; pcm16_mb is their decoded 16-bit size)
//   peak_mb       the growth of the peak resident memory during the import
#include "core/app/ffmpeg_programs.h"
#include "core/audio/audio_codec.h"
#include "gui/timeline/timeline_canvas.h"
#include "gui/workbench/workbench_widget.h"

#include "bench_probe.h"
#include "bench_util.h"

#include <benchmark/benchmark.h>

#include <QElapsedTimer>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QThread>

#include <cmath>
#include <fstream>
#include <numbers>

namespace {

constexpr int STEMS = 16;
constexpr int SECONDS = 300;
constexpr int RATE = 44100;

struct Stems {
    QTemporaryDir dir;
    QStringList files;
    bool ready = false;

    Stems() {
        // Encoded side by side: the MP3 encoder is single-threaded.
        std::vector<QProcess *> jobs;
        for (int i = 0; i < STEMS; ++i) {
            const QString wav = dir.filePath(QStringLiteral("src%1.wav").arg(i));
            std::vector<float> samples(static_cast<size_t>(RATE) * SECONDS * 2);
            for (size_t f = 0; f < samples.size() / 2; ++f) {
                const float v = 0.3f * float(std::sin(2 * std::numbers::pi * (110.0 + 20 * i) * double(f) / RATE));
                samples[2 * f] = samples[2 * f + 1] = v;
            }
            if (!qv::write_wav_file(qv::AudioSegment::from_float_interleaved(samples, RATE, 2, 2), wav).ok()) return;
            const QString mp3 = dir.filePath(QStringLiteral("Song - Stem %1.mp3").arg(i));
            auto *p = new QProcess;
            p->start(qv::ffmpeg_programs().ffmpeg,
                     {"-nostdin", "-loglevel", "error", "-y", "-i", wav, "-b:a", "192k", mp3});
            jobs.push_back(p);
            files << mp3;
        }
        ready = true;
        for (QProcess *p : jobs) {
            p->waitForFinished(-1);
            ready = ready && p->exitCode() == 0;
            delete p;
        }
    }
};

Stems &stems() {
    static Stems s;
    return s;
}

using qv::bench::read_status_kb;

double ffmpeg_decode_all(const QStringList &files, int parallel) {
    return qv::bench::timed([&] {
        int next = 0;
        std::vector<QProcess *> running;
        while (next < files.size() || !running.empty()) {
            while (next < files.size() && int(running.size()) < parallel) {
                auto *p = new QProcess;
                p->setStandardOutputFile(QProcess::nullDevice());
                p->start(qv::ffmpeg_programs().ffmpeg,
                         {"-nostdin", "-loglevel", "error", "-i", files[next++], "-f", "s16le", "-"});
                running.push_back(p);
            }
            running.front()->waitForFinished(-1);
            delete running.front();
            running.erase(running.begin());
        }
    });
}

void BM_ImportSixteenStems(benchmark::State &state) {
    Stems &s = stems();
    if (!s.ready) {
        state.SkipWithError("could not prepare the stems (is ffmpeg installed?)");
        return;
    }
    QSettings settings;
    const QVariant saved_root = settings.value(QStringLiteral("project_root"));
    QTemporaryDir root;
    settings.setValue(QStringLiteral("project_root"), root.path());

    qv::EngineCandidates plain;
    plain.native_present = []() -> qv::Result<bool> { return false; };
    plain.build = [](qv::EngineKind, const qv::EngineConfig &c) -> qv::Result<std::unique_ptr<qv::PlaybackEngine>> {
        return std::unique_ptr<qv::PlaybackEngine>(std::make_unique<qv::AudioEngine>(c));
    };
    double import_s = 0, ffmpeg_s = 0, late_ms = 0, idle_late_ms = 0;
    long peak_kb = 0, before_kb = 0, after_kb = 0;
    const int parallel = std::min<int>(STEMS, QThread::idealThreadCount() > 0 ? QThread::idealThreadCount() : 4);
    for (auto _ : state) {
        {
            QElapsedTimer idle;
            idle.start();
            idle_late_ms = std::max(idle_late_ms, qv::bench::probe_until([&] { return idle.elapsed() >= 2000; }));
        }
        auto made = qv::WorkbenchWidget::create(nullptr, {plain});
        if (!made) {
            state.SkipWithError("no engine");
            break;
        }
        std::unique_ptr<qv::WorkbenchWidget> wb(*made);
        qv::bench::reset_peak_rss();
        const long before = read_status_kb("VmRSS:");
        bool playable = false;
        QObject::connect(wb.get(), &qv::WorkbenchWidget::tracks_finalised, [&] { playable = true; });
        double late = 0;
        import_s += qv::bench::timed([&] {
            wb->ingest_files(s.files);
            late = qv::bench::probe_until([&] { return playable; });
        });
        if (late < 0) {
            state.SkipWithError("the import never became playable");
            break;
        }
        late_ms = std::max(late_ms, late);
        (void)wb->wait_for_background(120000);
        (void)qv::bench::probe_until([&] {
            for (const auto &lane : wb->canvas->state()._tracks)
                if (!lane->peaks && lane->peaks_error.isEmpty()) return false;
            return true;
        });
        peak_kb = std::max(peak_kb, read_status_kb("VmHWM:") - before);
        before_kb = before;
        after_kb = read_status_kb("VmRSS:");
        wb->shutdown();
        wb.reset();
        ffmpeg_s += ffmpeg_decode_all(s.files, parallel);
    }
    settings.setValue(QStringLiteral("project_root"), saved_root);
    const double n = double(state.iterations());
    const double pcm16_mb = double(STEMS) * SECONDS * RATE * 2 * 2 / (1024.0 * 1024.0);
    state.counters["import_s"] = import_s / n;
    state.counters["ffmpeg_s"] = ffmpeg_s / n;
    state.counters["ratio"] = ffmpeg_s > 0 ? import_s / ffmpeg_s : 0.0;
    state.counters["late_ms"] = late_ms;
    state.counters["idle_late_ms"] = idle_late_ms;
    state.counters["rss_before_mb"] = double(before_kb) / 1024.0;
    state.counters["rss_after_mb"] = double(after_kb) / 1024.0;
    state.counters["pcm16_mb"] = pcm16_mb;
    state.counters["float_mb"] = 2 * pcm16_mb;
    state.counters["growth_over_float"] = double(after_kb - before_kb) / 1024.0 / (2 * pcm16_mb);
    state.counters["peak_mb"] = double(peak_kb) / 1024.0;
}
BENCHMARK(BM_ImportSixteenStems)->Iterations(2)->Unit(benchmark::kMillisecond);

} // namespace
