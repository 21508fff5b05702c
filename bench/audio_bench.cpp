// Decoding and encoding a 5-minute stereo stem through the audio layer,
// against the ffmpeg program alone on the same file. "ratio" is the layer's
// time over ffmpeg's (1.0 = no overhead).
//
// Sixteen such MP3 stems decoded side by side as a song load decodes them
// (BM_DecodeSixteenMp3Stems: as many decoders as the load runs, each stem
// read into the engine's floats), against as many ffmpeg
// programs decoding the same files at once: layer_s, ffmpeg_s, ratio.
#include "core/audio/audio_codec.h"
#include "core/app/ffmpeg_programs.h"
#include "core/store/stem_ingest.h"

#include "bench_util.h"

#include <benchmark/benchmark.h>

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <numbers>
#include <random>

namespace {

using qv::AudioSegment;

// The shared input of the audio benchmarks: a noisy two-tone stereo stem, held in memory and as
// WAV and MP3, with a short cue beside it. The files live as long as this object, since the
// temporary directory deletes them with itself.
struct Fixture {
    QTemporaryDir dir;
    QString wav, mp3, cue;
    AudioSegment stem;
    bool ready = false;

    Fixture() {
        constexpr int rate = 44100;
        constexpr int seconds = 300;
        // 44100 frames x 300 s x 2 channels gives 26,460,000 interleaved floats.
        std::vector<float> samples(static_cast<size_t>(rate) * seconds * 2);
        // The fixed seed repeats the same noise on each run, so timings from separate runs compare
        // the same input.
        std::mt19937 rng(7);
        std::normal_distribution<float> noise(0.0f, 0.05f);
        for (size_t f = 0; f < samples.size() / 2; ++f) {
            const double t = static_cast<double>(f) / rate;
            // The two sines peak below 0.3 x 1.5 = 0.45, which leaves 0.55, eleven standard
            // deviations of the noise, before full scale.
            const float v = 0.3f * static_cast<float>(std::sin(2 * std::numbers::pi * 220.0 * t) +
                                                      0.5 * std::sin(2 * std::numbers::pi * 331.0 * t));
            // Each channel draws its own noise, so left and right differ.
            samples[2 * f] = v + noise(rng);
            samples[2 * f + 1] = v + noise(rng);
        }
        stem = AudioSegment::from_float_interleaved(samples, rate, 2, 2);
        wav = dir.filePath("stem.wav");
        mp3 = dir.filePath("stem.mp3");
        // A spoken count cue: a few seconds of mono MP3.
        cue = dir.filePath("cue.mp3");
        // The chain stops at the first write that fails and leaves `ready` false, so a true value
        // means all three files were produced.
        ready = qv::write_wav_file(stem, wav).ok() &&
                qv::encode_audio_file(stem, mp3, {qv::AudioFileFormat::Mp3, "192k"}).ok() &&
                qv::encode_audio_file(stem.slice_ms(0, 3000).set_channels(1), cue,
                                      {qv::AudioFileFormat::Mp3, "128k"}).ok();
    }
};

// Built on the first call and kept until the program ends, so the cost of preparing the files is
// paid once, outside the timed stretches.
Fixture &fixture() {
    static Fixture f;
    return f;
}

// Wall seconds from before the process is started until it has ended, so program start-up counts
// towards ffmpeg's time.
double run_ffmpeg(const QStringList &args) {
    const auto start = std::chrono::steady_clock::now();
    QProcess p;
    // Decoded samples sent to pipe:1 go straight to the null device, so this process spends no
    // time collecting them.
    p.setStandardOutputFile(QProcess::nullDevice());
    p.setStandardInputFile(QProcess::nullDevice());
    p.start(qv::ffmpeg_programs().ffmpeg, args);
    // -1 turns off the default 30-second timeout, which would cut a long run short.
    p.waitForFinished(-1);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

using qv::bench::timed;

// Takes the sums over all iterations. The seconds are divided down to one iteration, while the
// ratio needs no division because both sums cover the same count.
void report(benchmark::State &state, double layer, double ffmpeg) {
    state.counters["layer_s"] = layer / static_cast<double>(state.iterations());
    state.counters["ffmpeg_s"] = ffmpeg / static_cast<double>(state.iterations());
    state.counters["ratio"] = ffmpeg > 0 ? layer / ffmpeg : 0.0;
}

// The shared stem, or null with the benchmark marked as skipped.
Fixture *ready_fixture(benchmark::State &state) {
    Fixture &fx = fixture();
    if (!fx.ready) {
        state.SkipWithError("could not prepare the stem (is ffmpeg installed?)");
        return nullptr;
    }
    return &fx;
}

// Decoding `path` through the layer against ffmpeg decoding it to raw samples.
void decode_against_ffmpeg(benchmark::State &state, const QString &path) {
    double layer = 0, ffmpeg = 0;
    // Both sides run in each iteration, so a slow change in the machine's load falls on both sums.
    for (auto _ : state) {
        layer += timed([&] { benchmark::DoNotOptimize(qv::decode_audio_file(path)); });
        // The "file:" prefix keeps ffmpeg from reading a colon in the path as the end of a
        // protocol name.
        ffmpeg += run_ffmpeg({"-nostdin", "-loglevel", "error", "-i", "file:" + path, "-f",
                              "s16le", "pipe:1"});
    }
    report(state, layer, ffmpeg);
}

void BM_DecodeMp3Stem(benchmark::State &state) {
    if (Fixture *fx = ready_fixture(state)) decode_against_ffmpeg(state, fx->mp3);
}
// The library's own time for an iteration covers the layer and ffmpeg together; the counters tell
// them apart.
BENCHMARK(BM_DecodeMp3Stem)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_EncodeMp3Stem(benchmark::State &state) {
    Fixture *fx = ready_fixture(state);
    if (!fx) return;
    // Both outputs have names of their own, so the stem.mp3 that the decode benchmarks read is
    // left alone.
    const QString out = fx->dir.filePath("out.mp3");
    const QString ref = fx->dir.filePath("ref.mp3");
    double layer = 0, ffmpeg = 0;
    for (auto _ : state) {
        layer += timed([&] {
            benchmark::DoNotOptimize(
                qv::encode_audio_file(fx->stem, out, {qv::AudioFileFormat::Mp3, "192k"}));
        });
        // -y lets the second iteration overwrite ref.mp3; with -nostdin ffmpeg cannot ask and
        // would stop at the existing file. ffmpeg also reads the WAV from disk, while the layer
        // starts from samples in memory.
        ffmpeg += run_ffmpeg({"-nostdin", "-loglevel", "error", "-y", "-i", "file:" + fx->wav,
                              "-c:a", "libmp3lame", "-b:a", "192k", "-f", "mp3", "file:" + ref});
    }
    report(state, layer, ffmpeg);
}
BENCHMARK(BM_EncodeMp3Stem)->Iterations(2)->Unit(benchmark::kMillisecond);

void BM_DecodeWavStem(benchmark::State &state) {
    if (Fixture *fx = ready_fixture(state)) decode_against_ffmpeg(state, fx->wav);
}
BENCHMARK(BM_DecodeWavStem)->Iterations(3)->Unit(benchmark::kMillisecond);

// The cue is 3 s against the stem's 300 s, so fixed costs such as starting ffmpeg weigh far more
// in this ratio.
void BM_DecodeMp3Cue(benchmark::State &state) {
    if (Fixture *fx = ready_fixture(state)) decode_against_ffmpeg(state, fx->cue);
}
BENCHMARK(BM_DecodeMp3Cue)->Iterations(20)->Unit(benchmark::kMillisecond);

} // namespace

void BM_DecodeSixteenMp3Stems(benchmark::State &state) {
    Fixture *fx = ready_fixture(state);
    if (!fx) return;
    constexpr int stems = 16;
    QStringList files;
    for (int i = 0; i < stems; ++i) {
        const QString copy = fx->dir.filePath(QStringLiteral("copy%1.mp3").arg(i));
        // The library may call this function again in one run, and QFile::copy refuses to
        // overwrite, so copies already there are reused.
        if (!QFile::exists(copy) && !QFile::copy(fx->mp3, copy)) {
            state.SkipWithError("could not copy the stem");
            return;
        }
        files << copy;
    }
    // This one count caps both the layer's threads and the ffmpeg programs running at once, which
    // keeps the comparison even.
    const int decoders = qv::stem_decoder_count(QThread::idealThreadCount(), stems);
    double layer = 0, ffmpeg = 0;
    for (auto _ : state) {
        layer += timed([&] {
            std::atomic<int> next{0};
            std::vector<std::thread> threads;
            for (int t = 0; t < decoders; ++t)
                threads.emplace_back([&] {
                    // As the loader reads a stem: into the engine's floats.
                    const std::atomic<bool> go{false};
                    // Each draw from `next` hands an index to exactly one thread, and a thread
                    // ends when it draws 16 or more. With 4 decoders, the last draws are 16 to 19.
                    for (int i = next++; i < stems; i = next++)
                        benchmark::DoNotOptimize(qv::audio_codec()->decode_floats_until(files[i], 0, 2, go));
                });
            // Joining inside the timed call makes it last until the slowest stem is done, and
            // keeps `next` alive while threads use it.
            for (std::thread &t : threads) t.join();
        });
        ffmpeg += timed([&] {
            std::vector<std::unique_ptr<QProcess>> running;
            // `i` counts the programs started. The loop goes on after the last start until
            // `running` is empty, so the time includes the final programs.
            for (int i = 0; i < stems || !running.empty();) {
                while (i < stems && int(running.size()) < decoders) {
                    auto p = std::make_unique<QProcess>();
                    p->setStandardOutputFile(QProcess::nullDevice());
                    p->setStandardInputFile(QProcess::nullDevice());
                    p->start(qv::ffmpeg_programs().ffmpeg, {"-nostdin", "-loglevel", "error", "-i",
                                                            "file:" + files[i++], "-f", "s16le", "pipe:1"});
                    running.push_back(std::move(p));
                }
                // Waits for the oldest program, then refills its slot. It must have ended before
                // the erase, as destroying a QProcess kills a program still running.
                running.front()->waitForFinished(-1);
                running.erase(running.begin());
            }
        });
    }
    report(state, layer, ffmpeg);
    state.counters["decoders"] = decoders;
}
BENCHMARK(BM_DecodeSixteenMp3Stems)->Iterations(3)->Unit(benchmark::kMillisecond);
