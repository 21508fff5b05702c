// Stem import in the workbench: 16 generated 5-minute stereo stems from the
// drop to the finalised song (decode pool, model, engine, canvas lanes),
// against the ffmpeg program decoding the same files with the same
// parallelism. "ratio" is the import's time over ffmpeg's; "peak_mb" the
// growth of the process's peak resident memory during one import.
#include "core/app/ffmpeg_programs.h"
#include "core/audio/audio_codec.h"
#include "gui/workbench/workbench_widget.h"

#include "bench_util.h"

#include <benchmark/benchmark.h>

#include <QEventLoop>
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
    double import_s = 0, ffmpeg_s = 0;
    long peak_kb = 0;
    const int parallel = std::min<int>(STEMS, QThread::idealThreadCount() > 0 ? QThread::idealThreadCount() : 4);
    for (auto _ : state) {
        auto made = qv::WorkbenchWidget::create(nullptr, {plain});
        if (!made) {
            state.SkipWithError("no engine");
            break;
        }
        std::unique_ptr<qv::WorkbenchWidget> wb(*made);
        qv::bench::reset_peak_rss();
        const long before = read_status_kb("VmRSS:");
        import_s += qv::bench::timed([&] {
            QEventLoop loop;
            QObject::connect(wb.get(), &qv::WorkbenchWidget::tracks_finalised, &loop, &QEventLoop::quit);
            wb->ingest_files(s.files);
            loop.exec();
        });
        peak_kb = std::max(peak_kb, read_status_kb("VmHWM:") - before);
        wb->shutdown();
        ffmpeg_s += ffmpeg_decode_all(s.files, parallel);
    }
    settings.setValue(QStringLiteral("project_root"), saved_root);
    const double n = double(state.iterations());
    state.counters["import_s"] = import_s / n;
    state.counters["ffmpeg_s"] = ffmpeg_s / n;
    state.counters["ratio"] = ffmpeg_s > 0 ? import_s / ffmpeg_s : 0.0;
    state.counters["peak_mb"] = double(peak_kb) / 1024.0;
}
BENCHMARK(BM_ImportSixteenStems)->Iterations(2)->Unit(benchmark::kMillisecond);

} // namespace
