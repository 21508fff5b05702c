// CPU per callback block of the playback engines, for N stems played plain
// (buffers mixed as they are), streamed through the built-in WSOLA streaming
// stretcher (stem ratio 1.1) by the warp engine in its callback and by the
// native stream on its producers, and pre-rendered at ratio 1.1 (what the
// engines do without a native streaming stretcher), side by side in one run.
// BM_SongChangeStall times the window thread at a song change (see there).
// BM_EngineChangeToSound times a seek, a speed change and a pitch change to
// the first block that plays it, streamed and pre-rendered, while playback
// goes on; its third row changes the speed only, so every render is one
// stretch pass. Pre-rendered rows report beside them the same stems' offline
// stretches alone on the same cores (stretch_alone_ms, stretch_alone_cpu_ms)
// and speed_over_stretch.
//   cpu_share        time per block / the block's duration (1.0 = one core, all of it)
//   stems_half_core  stems of this kind that fit in 50 % of one core
//   stems_per_core   stems of this kind that one core can carry (all threads' work counted)
//   vs_plain         (stretched only) per-stem cost over the plain run's
//   callback_share   (native only) the device callback's part: what must fit in the block
//   vs_warp          (native only) per-stem cost over the warp engine's stretched run
#include "core/engine/native_warp_audio_engine.h"
#include "core/engine/warp_audio_engine.h"
#include "core/timing/time_stretch.h"
#include "core/timing/wsola_stream.h"
#include "bench_util.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <cmath>
#include <ctime>
#include <map>
#include <numbers>
#include <random>
#include <thread>

namespace {

constexpr int kRate = 44100;
constexpr double kSeconds = 30.0;

// A device that opens and starts but never calls back: the benchmark drives
// the engine's blocks itself.
class BenchBackend : public qv::IAudioBackend {
public:
    // Plays one block through the callback of the last stream opened.
    void pump(float *out, int frames) {
        if (callback_) callback_(out, frames, 0);
    }

private:
    struct Stream : qv::IAudioOutputStream {
        qv::Status start() override { return {}; }
        qv::Status stop() override { return {}; }
        double output_latency() const override { return 0.0; }
        QString device_name() const override { return QStringLiteral("bench"); }
    };

public:
    qv::DeviceList output_devices() override { return {{{0, "bench", "bench", 2, 0.0}}, {}}; }
    std::optional<int> default_output_device() override { return 0; }
    qv::Result<qv::AudioDeviceInfo> device_info(int) override {
        return qv::AudioDeviceInfo{0, "bench", "bench", 2, 0.0};
    }
    qv::Result<std::shared_ptr<qv::IAudioOutputStream>> open_output(const qv::OutputStreamConfig &,
                                                                    qv::AudioCallback callback) override {
        callback_ = std::move(callback);
        return std::shared_ptr<qv::IAudioOutputStream>(std::make_shared<Stream>());
    }

private:
    qv::AudioCallback callback_;
};

// Music-like stereo: a few partials and noise, shared by every stem.
qv::SharedFloatAudio song_stem() {
    static const qv::SharedFloatAudio stem = [] {
        auto a = std::make_shared<qv::FloatAudio>();
        a->channels = 2;
        const auto frames = static_cast<size_t>(kSeconds * kRate);
        a->samples.resize(frames * 2);
        std::mt19937 rng(3);
        std::normal_distribution<float> noise(0.0f, 0.05f);
        for (size_t i = 0; i < frames; ++i) {
            const double t = double(i) / kRate;
            const auto v = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 196 * t) +
                                              0.2 * std::sin(2 * std::numbers::pi * 523 * t));
            a->samples[2 * i] = v + noise(rng);
            a->samples[2 * i + 1] = 0.8f * v + noise(rng);
        }
        return qv::SharedFloatAudio(a);
    }();
    return stem;
}

std::map<std::pair<int, int>, double> &plain_cost() {
    static std::map<std::pair<int, int>, double> costs;  // (stems, block) -> s per stem per block
    return costs;
}

std::map<std::pair<int, int>, double> &warp_cost() {
    static std::map<std::pair<int, int>, double> costs;  // the warp engine's stretched stems
    return costs;
}

qv::TrackModel bench_stem(int i, double ratio) {
    qv::TrackModel m(QString(), QStringLiteral("stem.wav"), i % 3 ? qv::TrackRole::KEYS : qv::TrackRole::DRUMS, 0);
    m.id = QStringLiteral("stem%1").arg(i);
    m.stretch_ratio = ratio;
    return m;
}

// The built-in streaming stretcher, which the engines streamed through
// before they pre-rendered without a native one.
qv::StretcherFactory builtin_streaming() {
    return [](int channels, int rate, bool transient) -> std::unique_ptr<qv::Stretcher> {
        return std::make_unique<qv::WsolaStreamStretcher>(channels, rate, transient);
    };
}

void run(benchmark::State &state, bool stretched, qv::StretcherFactory stretchers = builtin_streaming()) {
    const int stems = static_cast<int>(state.range(0));
    const int block = static_cast<int>(state.range(1));
    const bool streamed = stretched && static_cast<bool>(stretchers);
    qv::WarpAudioEngine engine({kRate, 2, std::nullopt, block}, std::make_shared<BenchBackend>(), std::move(stretchers));
    for (int i = 0; i < stems; ++i)
        (void)engine.add_track(bench_stem(i, stretched ? 1.1 : 1.0), qv::AudioSegment(), true, false, song_stem());
    engine.play();
    std::vector<float> out(static_cast<size_t>(block) * 2);
    const auto end = static_cast<int64_t>((kSeconds - 1.0) * kRate);
    using clock = std::chrono::steady_clock;
    clock::duration paused{};
    const auto started = clock::now();
    for (auto _ : state) {
        if (engine.current_frame() > end) {
            state.PauseTiming();
            const auto p0 = clock::now();
            engine.seek(0);
            std::vector<float> prime(static_cast<size_t>(block) * 2);
            engine.process_block(prime.data(), block);  // the re-prime is not a steady block
            paused += clock::now() - p0;
            state.ResumeTiming();
        }
        engine.process_block(out.data(), block);
        benchmark::DoNotOptimize(out.data());
    }
    const double active = std::chrono::duration<double>(clock::now() - started - paused).count();
    const double per_block = active / static_cast<double>(std::max<benchmark::IterationCount>(1, state.iterations()));
    const double per_stem = per_block / stems;
    const double block_s = double(block) / kRate;
    state.counters["cpu_share"] = per_block / block_s;
    state.counters["stems_half_core"] = 0.5 * block_s / per_stem;
    state.counters["stems_per_core"] = block_s / per_stem;
    if (!stretched) {
        plain_cost()[{stems, block}] = per_stem;
    } else {
        if (streamed) warp_cost()[{stems, block}] = per_stem;
        if (auto it = plain_cost().find({stems, block}); it != plain_cost().end())
            state.counters["vs_plain"] = per_stem / it->second;
    }
    state.SetLabel(!stretched ? "plain" : streamed ? "stretched" : "prerendered");
}

// A native-stream engine on `backend` whose producers the benchmark runs
// itself (`stream`), one block ahead.
qv::Result<std::unique_ptr<qv::NativeWarpAudioEngine>> bench_native(const std::shared_ptr<BenchBackend> &backend,
                                                                    int block, const qv::StretcherFactory &stretchers,
                                                                    qv::NativeStream *&stream) {
    return qv::NativeWarpAudioEngine::create({kRate, 2, std::nullopt, block}, backend, stretchers,
                                             [backend, stretchers, &stream] {
        auto s = std::make_unique<qv::NativeStream>(backend, stretchers, qv::NativeStreamOptions{0, 1, 0.0, 10.0, false});
        stream = s.get();
        return std::unique_ptr<qv::INativeStream>(std::move(s));
    });
}

// The same stretched stems through the native stream. Its producers run on
// this thread between the blocks (one block ahead), so the time measured is
// all the work, which real producer threads would spread over other cores;
// the callback's own part is reported beside it.
void BM_EngineBlockNative(benchmark::State &state) {
    const int stems = static_cast<int>(state.range(0));
    const int block = static_cast<int>(state.range(1));
    auto backend = std::make_shared<BenchBackend>();
    qv::NativeStream *stream = nullptr;
    auto made = bench_native(backend, block, builtin_streaming(), stream);
    if (!made) {
        state.SkipWithError(qPrintable(made.error()));
        return;
    }
    qv::NativeWarpAudioEngine &engine = **made;
    for (int i = 0; i < stems; ++i)
        (void)engine.add_track(bench_stem(i, 1.1), qv::AudioSegment(), true, false, song_stem());
    engine.play();
    std::vector<float> out(static_cast<size_t>(block) * 2);
    const auto end = static_cast<int64_t>((kSeconds - 1.0) * kRate);
    using clock = std::chrono::steady_clock;
    clock::duration paused{}, in_callback{};
    const auto started = clock::now();
    for (auto _ : state) {
        if (stream->get_frame() > end) {
            state.PauseTiming();
            const auto p0 = clock::now();
            engine.seek(0);
            stream->run_producers();
            backend->pump(out.data(), block);  // the seek and its re-prime are not a steady block
            paused += clock::now() - p0;
            state.ResumeTiming();
        }
        stream->run_producers();
        const auto c0 = clock::now();
        backend->pump(out.data(), block);
        in_callback += clock::now() - c0;
        benchmark::DoNotOptimize(out.data());
    }
    const double active = std::chrono::duration<double>(clock::now() - started - paused).count();
    const auto iterations = static_cast<double>(std::max<benchmark::IterationCount>(1, state.iterations()));
    const double per_block = active / iterations;
    const double per_stem = per_block / stems;
    const double block_s = double(block) / kRate;
    state.counters["cpu_share"] = per_block / block_s;
    state.counters["callback_share"] = std::chrono::duration<double>(in_callback).count() / iterations / block_s;
    state.counters["stems_half_core"] = 0.5 * block_s / per_stem;
    state.counters["stems_per_core"] = block_s / per_stem;
    if (auto it = warp_cost().find({stems, block}); it != warp_cost().end())
        state.counters["vs_warp"] = per_stem / it->second;
    state.SetLabel("native");
}

void BM_EngineBlockPlain(benchmark::State &state) { run(state, false); }
void BM_EngineBlockStretched(benchmark::State &state) { run(state, true); }
void BM_EngineBlockPrerendered(benchmark::State &state) { run(state, true, nullptr); }

// Time to sound, for N stems at ratio 1.1 and 256-frame blocks, streamed
// (range 1 = 0) or pre-rendered (1), the drums not following the pitch as
// the workbench sets them: a seek, the song speed alternating between 90 and
// 110 %, the song pitch alternating between +3 and -3. Each change is made
// on a worker, as the workbench makes it, while this thread plays on in real
// time; its time runs from the call to the end of the first block played
// after the change returned (the first block that plays it). Meanwhile:
//   longest_block_ms  the longest block (what a render makes the callback wait)
//   late_blocks       blocks that ended more than a block's time after they
//                     were due (a device would have run dry)
//   silent_blocks     blocks that came out silent (the stems never are)
//   blocks_during     blocks played while the changes were being made
//   *_cpu_ms          the process's CPU time over a change (every thread)
//   stretch_alone_ms  pre-rendered: the stems' offline stretches alone (ratio
//                     and pitch in one pass each) spread over the same cores
//                     as the engine's render, for the last speed and pitch
//   speed_over_stretch  speed_ms / stretch_alone_ms
void BM_EngineChangeToSound(benchmark::State &state) {
    const int stems = static_cast<int>(state.range(0));
    const bool prerendered = state.range(1) != 0;
    // 2: pre-rendered, no pitch change: every render is one stretch pass.
    const bool unpitched = state.range(1) == 2;
    constexpr int kBlock = 256;
    qv::WarpAudioEngine engine({kRate, 2, std::nullopt, kBlock}, std::make_shared<BenchBackend>(),
                               prerendered ? qv::StretcherFactory{} : builtin_streaming());
    for (int i = 0; i < stems; ++i) {
        const qv::TrackModel m = bench_stem(i, 1.1);
        (void)engine.add_track(m, qv::AudioSegment(), true, false, song_stem());
        if (m.role == qv::TrackRole::DRUMS) engine.set_track_pitch_follow(m.id, false);
    }
    engine.play();
    std::vector<float> out(static_cast<size_t>(kBlock) * 2);
    engine.process_block(out.data(), kBlock);
    using clock = std::chrono::steady_clock;
    const auto block_time = std::chrono::duration<double>(double(kBlock) / kRate);
    double longest = 0;
    int silent = 0, during = 0, late = 0;
    auto play_block = [&] {
        const auto t0 = clock::now();
        engine.process_block(out.data(), kBlock);
        benchmark::DoNotOptimize(out.data());
        longest = std::max(longest, std::chrono::duration<double, std::milli>(clock::now() - t0).count());
        if (std::all_of(out.begin(), out.end(), [](float v) { return v == 0.0f; })) ++silent;
    };
    auto process_cpu_ms = [] {
        timespec ts{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
        return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
    };
    double cpu = 0;  // of the latest change
    auto timed = [&](const std::function<void()> &change) {
        std::atomic<bool> done{false};
        const double cpu0 = process_cpu_ms();
        const auto t0 = clock::now();
        std::thread worker([&] {
            change();
            done = true;
        });
        auto next = t0;
        while (!done) {
            play_block();
            ++during;
            if (clock::now() - next > block_time) ++late;
            next += std::chrono::duration_cast<clock::duration>(block_time);
            std::this_thread::sleep_until(next);
        }
        worker.join();
        play_block();
        cpu = process_cpu_ms() - cpu0;
        return std::chrono::duration<double, std::milli>(clock::now() - t0).count();
    };
    double speed = 0, seek = 0, pitch = 0, worst_speed = 0, worst_pitch = 0, speed_cpu = 0, pitch_cpu = 0;
    int n = 0;
    std::mt19937 rng(5);
    for (auto _ : state) {
        // Early enough that the renders end before the song does.
        const double k = timed([&] { engine.seek(std::uniform_real_distribution<double>(0, 20000)(rng)); });
        // Unpitched, both speeds are stretched (at 90 % and 80 %).
        const double s = timed([&] {
            engine.set_tempo_ratio(n % 2 ? (unpitched ? 1 / 0.8 : 1 / 1.1) : 1 / 0.9);
        });
        speed_cpu += cpu;
        const double p = unpitched ? 0.0 : timed([&] { engine.set_pitch_semitones(n % 2 ? -3 : 3); });
        if (!unpitched) pitch_cpu += cpu;
        speed += s, seek += k, pitch += p;
        worst_speed = std::max(worst_speed, s), worst_pitch = std::max(worst_pitch, p);
        ++n;
    }
    if (prerendered) {
        // The side-by-side floor: the same stems' stretches alone, on as many
        // threads as the engine renders on.
        const double semitones = unpitched ? 0.0 : n % 2 ? 3 : -3;
        const int threads = std::min(stems, std::clamp(static_cast<int>(std::thread::hardware_concurrency()) - 1, 1, 8));
        auto stretch_all = [&](double r) {
            std::atomic<int> next{0};
            const auto t0 = clock::now();
            std::vector<std::thread> pool;
            for (int t = 0; t < threads; ++t)
                pool.emplace_back([&] {
                    for (int i = next++; i < stems; i = next++)
                        benchmark::DoNotOptimize(qv::stretch_offline(song_stem()->samples, 2, r, kRate, i % 3 == 0,
                                                                     i % 3 == 0 ? 0.0 : semitones));
                });
            for (auto &t : pool) t.join();
            return std::chrono::duration<double, std::milli>(clock::now() - t0).count();
        };
        // The mean over the two stem ratios the speed changes went to.
        const double cpu0 = process_cpu_ms();
        const double alone = (stretch_all(1.1 / 0.9) + stretch_all(unpitched ? 1.1 / 0.8 : 1.0)) / 2;
        state.counters["stretch_alone_cpu_ms"] = (process_cpu_ms() - cpu0) / 2;
        state.counters["stretch_alone_ms"] = alone;
        state.counters["speed_over_stretch"] = speed / n / alone;
    }
    state.counters["speed_ms"] = speed / n;
    state.counters["seek_ms"] = seek / n;
    state.counters["pitch_ms"] = pitch / n;
    state.counters["worst_speed_ms"] = worst_speed;
    state.counters["worst_pitch_ms"] = worst_pitch;
    state.counters["speed_cpu_ms"] = speed_cpu / n;
    state.counters["pitch_cpu_ms"] = pitch_cpu / n;
    state.counters["longest_block_ms"] = longest;
    state.counters["silent_blocks"] = silent;
    state.counters["late_blocks"] = late;
    state.counters["blocks_during"] = during;
    state.SetLabel(prerendered ? "prerendered" : "streamed");
}

// The window thread at a song change: clear, then the next song's tempo,
// for sixteen 30 s stems pre-rendered at 90 %, played at 100 % and at 100 %
// with an EQ on every stem, on the warp engine (range 0 = 0) and the native
// stream (1), beside the free of the same audio in place on this thread,
// which is what the change cost when the stem records were dropped there.
//   stall_ms     the longest the calling thread was held by the song change
//   in_place_ms  the free of as much audio, in buffers of the same sizes, on this thread
//   freed_mb     the song's audio
void BM_SongChangeStall(benchmark::State &state) {
    const bool native = state.range(0) == 1;
    const int song = static_cast<int>(state.range(1));
    const double speed = song == 0 ? 0.9 : 1.0;
    auto backend = std::make_shared<BenchBackend>();
    std::unique_ptr<qv::WarpAudioEngine> engine;
    qv::NativeStream *stream = nullptr;
    if (native) {
        auto made = bench_native(backend, 1024, {}, stream);
        if (!made) {
            state.SkipWithError(qPrintable(made.error()));
            return;
        }
        engine = std::move(made).value();
    } else {
        engine = std::make_unique<qv::WarpAudioEngine>(qv::EngineConfig{kRate, 2, std::nullopt, 1024}, backend,
                                                      qv::StretcherFactory{});
    }
    std::vector<float> out(1024 * 2);
    const auto block = [&] {
        if (stream) stream->run_producers();
        backend->pump(out.data(), 1024);
    };
    double stall = 0, in_place = 0, freed_mb = 0;
    for (auto _ : state) {
        state.PauseTiming();
        engine->load_song_tempo_pitch(1.0 / speed, 0.0);
        for (int i = 0; i < 16; ++i) {
            const qv::TrackModel model = bench_stem(i, 1.0);
            (void)engine->add_track(model, qv::AudioSegment(), true, false,
                                    std::make_shared<qv::FloatAudio>(*song_stem()));
            if (song == 2) engine->set_track_eq(model.id, {3.0, 0.0, -2.0, 0.0});
        }
        engine->play();
        for (int i = 0; i < 8; ++i) block();
        // The sizes of the song's buffers (holding none: the engine owns them alone).
        std::vector<size_t> sizes;
        {
            std::vector<const qv::FloatAudio *> seen;
            std::lock_guard l(engine->lock());
            for (const auto &t : engine->tracks())
                for (const qv::SharedFloatAudio &a : {t->data, t->data_dry, t->warp.orig_data})
                    if (a && std::find(seen.begin(), seen.end(), a.get()) == seen.end()) {
                        seen.push_back(a.get());
                        sizes.push_back(a->samples.size());
                    }
        }
        freed_mb = 0;
        for (const size_t n : sizes) freed_mb += double(n * sizeof(float)) / 1e6;
        state.ResumeTiming();
        stall = std::max(stall, 1000.0 * qv::bench::timed([&] {
            engine->clear();
            engine->load_song_tempo_pitch(1.0, 0.0);
        }));
        state.PauseTiming();
        // The reference: buffers of the same sizes, written, freed in place.
        std::vector<qv::SharedFloatAudio> copies;
        for (const size_t n : sizes) {
            auto a = std::make_shared<qv::FloatAudio>();
            a->samples.assign(n, 0.25f);
            copies.push_back(std::move(a));
        }
        in_place = std::max(in_place, 1000.0 * qv::bench::timed([&] { copies.clear(); }));
        for (int i = 0; i < 8; ++i) block();
        state.ResumeTiming();
    }
    state.counters["stall_ms"] = stall;
    state.counters["in_place_ms"] = in_place;
    state.counters["freed_mb"] = freed_mb;
    state.SetLabel(std::string(native ? "native" : "warp") + (song == 0 ? " at 90 %" : song == 1 ? " at 100 %" : " with EQ"));
}

void args(benchmark::internal::Benchmark *b) {
    for (int block : {256, 1024})
        for (int stems : {1, 8, 24}) b->Args({stems, block});
    b->Unit(benchmark::kMicrosecond);
}
BENCHMARK(BM_EngineBlockPlain)->Apply(args);
BENCHMARK(BM_EngineBlockStretched)->Apply(args);
BENCHMARK(BM_EngineBlockPrerendered)->Apply(args);
BENCHMARK(BM_EngineBlockNative)->Apply(args);
BENCHMARK(BM_SongChangeStall)
    ->ArgsProduct({{0, 1}, {0, 1, 2}})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EngineChangeToSound)->Args({8, 0})->Args({8, 1})->Args({8, 2})->Iterations(4)->Unit(benchmark::kMillisecond);

} // namespace
