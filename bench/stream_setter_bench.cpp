// What a setter of the native stream costs its caller (the GUI thread) when
// the output device has stopped calling back (unplugged, a suspended JACK
// server), beside the same setter with a device that pulls a block every
// 5.8 ms, in one run.
//   us_per_call  mean time of one call
//   worst_us     the slowest call of the run
//   vs_live      (stalled only) mean cost over the live device's
#include "core/engine/native_stream.h"
#include "fakes/fake_audio_backend.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

namespace {

constexpr int kRate = 44100;
constexpr int kBlock = 256;

double &live_cost() {
    static double cost = 0.0;  // seconds per call with a live device
    return cost;
}

void run(benchmark::State &state, bool stalled) {
    auto device = std::make_shared<qv::test::FakeAudioBackend>();
    qv::NativeStream stream(device, nullptr, qv::NativeStreamOptions{0, 1, 0.0, 10.0, false});
    if (!stream.open(-1, kRate, 2, kBlock) || !stream.start()) {
        state.SkipWithError("the stream did not open");
        return;
    }
    auto stem = std::make_shared<qv::FloatAudio>();
    stem->channels = 2;
    stem->samples.assign(static_cast<size_t>(kRate) * 2, 0.1f);
    stream.set_track_buffer(QStringLiteral("stem"), stem, 0, qv::StemMix{});
    stream.set_playing(true);
    device->stream()->pump(kBlock);

    // The device's thread: pulls a block at the block rate, or never again.
    std::atomic<bool> quit{false};
    std::thread pulling([&] {
        if (stalled) return;
        const auto period = std::chrono::microseconds(kBlock * 1'000'000LL / kRate);
        auto next = std::chrono::steady_clock::now();
        while (!quit.load()) {
            device->stream()->pump(kBlock);
            next += period;
            std::this_thread::sleep_until(next);
        }
    });

    using clock = std::chrono::steady_clock;
    clock::duration total{}, worst{};
    int64_t calls = 0;
    for (auto _ : state) {
        const auto t0 = clock::now();
        stream.set_dim(calls % 2 == 0, 0.5);
        const auto took = clock::now() - t0;
        total += took;
        worst = std::max(worst, took);
        ++calls;
    }
    quit.store(true);
    pulling.join();
    (void)stream.stop();

    const double per_call = std::chrono::duration<double>(total).count() / double(std::max<int64_t>(1, calls));
    state.counters["us_per_call"] = per_call * 1e6;
    state.counters["worst_us"] = std::chrono::duration<double, std::micro>(worst).count();
    if (!stalled) live_cost() = per_call;
    else if (live_cost() > 0) state.counters["vs_live"] = per_call / live_cost();
    state.SetLabel(stalled ? "stalled device" : "live device");
}

void BM_StreamSetterLiveDevice(benchmark::State &state) { run(state, false); }
void BM_StreamSetterStalledDevice(benchmark::State &state) { run(state, true); }

// Far past the point where a queue of pending states would fill.
BENCHMARK(BM_StreamSetterLiveDevice)->Iterations(20000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StreamSetterStalledDevice)->Iterations(20000)->Unit(benchmark::kMicrosecond);

} // namespace
