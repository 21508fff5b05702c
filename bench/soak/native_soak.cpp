// Soak run of the playback engines on a real-time device: 24 stretched stems
// (stem ratios 0.8 and 1.25, song pitch +-3 semitones) at 256-frame blocks
// under the JACK dummy server, while the "GUI thread" polls the clock every
// 30 ms, edits the mix, seeks and retunes; a worker holds the engine's lock
// for 2 s, and later the GUI thread stalls for 2 s. Prints device underruns
// (target 0), live-stem frames that were not ready in time (native only,
// target 0) and the callback's worst and 99th-percentile time as a share of
// the block, for the native-stream engine and, as the reference, the warp
// engine whose callback mixes under the lock.
//
//   scripts/headless build/bench/quivolt_soak [--seconds 60] [--stems 24] [--engine native|warp|both] [--streamed]
//
// --streamed streams the stems through the built-in WSOLA streaming
// stretcher; without it the engines take their default form (pre-rendered
// stems unless a native streaming stretcher is loaded).
//
// With --stems 0 it shows what the machine and the server alone give.
//
// Not run by ctest: timing on a shared machine is not a test.
#include "core/engine/native_warp_audio_engine.h"
#include "core/engine/portaudio_backend.h"
#include "core/timing/wsola_stream.h"

#include <QCoreApplication>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numbers>
#include <random>
#include <string>
#include <thread>

namespace {

constexpr int kRate = 44100;  // the dummy server's rate
constexpr int kBlock = 256;

using Clock = std::chrono::steady_clock;

// Times every callback into storage reserved up front.
class TimingBackend : public qv::IAudioBackend {
public:
    TimingBackend(std::shared_ptr<qv::IAudioBackend> inner, size_t max_blocks)
        : nanos(max_blocks), inner_(std::move(inner)) {}
    qv::DeviceList output_devices() override { return inner_->output_devices(); }
    std::optional<int> default_output_device() override { return inner_->default_output_device(); }
    qv::Result<qv::AudioDeviceInfo> device_info(int index) override { return inner_->device_info(index); }
    qv::Result<std::shared_ptr<qv::IAudioOutputStream>> open_output(const qv::OutputStreamConfig &config,
                                                                    qv::AudioCallback callback) override {
        return inner_->open_output(config, [this, callback](float *out, int frames, unsigned flags) {
            const auto t0 = Clock::now();
            callback(out, frames, flags);
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
            const size_t n = count.load(std::memory_order_relaxed);
            if (flags & qv::STATUS_OUTPUT_UNDERFLOW) {
                const int u = underflows.fetch_add(1, std::memory_order_relaxed);
                if (u < int(underflow_blocks.size())) underflow_blocks[size_t(u)] = n;
            }
            if (n < nanos.size()) {
                nanos[n] = ns;
                count.store(n + 1, std::memory_order_release);
            }
        });
    }

    std::vector<int64_t> nanos;
    std::atomic<size_t> count{0};
    std::atomic<int> underflows{0};
    std::array<size_t, 8> underflow_blocks{};  // callback numbers of the first underflows

private:
    std::shared_ptr<qv::IAudioBackend> inner_;
};

qv::SharedFloatAudio music(double seconds) {
    auto a = std::make_shared<qv::FloatAudio>();
    a->channels = 2;
    const auto frames = static_cast<size_t>(seconds * kRate);
    a->samples.resize(frames * 2);
    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0.0f, 0.02f);
    for (size_t i = 0; i < frames; ++i) {
        const double t = double(i) / kRate;
        const double beat = std::fmod(t, 0.5) < 0.03 ? 0.4 : 0.0;
        const auto v = static_cast<float>(0.1 * std::sin(2 * std::numbers::pi * 196 * t) +
                                          0.05 * std::sin(2 * std::numbers::pi * 587 * t) + beat * noise(rng) * 10);
        a->samples[2 * i] = v + noise(rng);
        a->samples[2 * i + 1] = 0.9f * v + noise(rng);
    }
    return a;
}

struct Figures {
    std::string underflow_times;  // seconds into the run
    size_t callbacks = 0;
    int underruns = 0;
    int64_t starved = -1;
    double worst = 0, p99 = 0, mean = 0;  // shares of the block
    double worst_at = 0;                  // seconds of audio
};

qv::StretcherFactory stretchers(bool streamed) {
    if (!streamed) return qv::default_stretcher_factory();
    return [](int channels, int rate, bool transient) -> std::unique_ptr<qv::Stretcher> {
        return std::make_unique<qv::WsolaStreamStretcher>(channels, rate, transient);
    };
}

Figures soak(bool native, double seconds, int device, int stems, bool streamed) {
    auto backend = std::make_shared<TimingBackend>(std::make_shared<qv::PortAudioBackend>(),
                                                   static_cast<size_t>(seconds * kRate / kBlock * 2 + 1024));
    const qv::EngineConfig config{kRate, 2, device, kBlock};
    std::unique_ptr<qv::WarpAudioEngine> engine;
    if (native) {
        auto made = qv::NativeWarpAudioEngine::create(config, backend, stretchers(streamed));
        if (!made) {
            std::fprintf(stderr, "native engine: %s\n", qPrintable(made.error()));
            return {};
        }
        engine = std::move(made).value();
    } else {
        engine = std::make_unique<qv::WarpAudioEngine>(config, backend, stretchers(streamed));
        if (!engine->output_ready()) {
            std::fprintf(stderr, "warp engine: %s\n", qPrintable(engine->stream_error()));
            return {};
        }
    }
    const qv::SharedFloatAudio source = music(seconds + 30);
    for (int i = 0; i < stems; ++i) {
        qv::TrackModel m(QString(), QStringLiteral("stem.wav"), i % 4 == 0 ? qv::TrackRole::DRUMS : qv::TrackRole::KEYS, 0);
        m.id = QStringLiteral("stem%1").arg(i);
        m.stretch_ratio = i % 2 ? 0.8 : 1.25;
        m.initial_offset_ms = (i % 5) * 37;
        (void)engine->add_track(m, qv::AudioSegment(), true, false, source);
    }
    engine->set_pitch_semitones(3);
    engine->set_track_state(QStringLiteral("stem0"), false, false, 0.8, 0.0);
    engine->play();

    // The "GUI thread": the 30 ms playback timer, mix edits, seeks and
    // retunes, then a 2 s lock hold by a worker and a 2 s stall of its own.
    const auto start = Clock::now();
    auto at = [&](double s) { return start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s)); };
    const double hold_at = seconds / 3, stall_at = 2 * seconds / 3;
    bool held = false, stalled = false;
    std::thread holder;
    std::mt19937 rng(11);
    int tick = 0;
    for (auto next = start; Clock::now() < at(seconds); next += std::chrono::milliseconds(30), ++tick) {
        std::this_thread::sleep_until(next);
        (void)engine->get_time_ms();
        if (tick % 100 == 50) engine->set_track_state(QStringLiteral("stem3"), false, false, 0.5 + 0.5 * (tick % 200 == 50));
        if (tick % 233 == 100) engine->set_pitch_semitones(tick % 466 == 100 ? -3 : 3);
        if (tick % 167 == 0 && tick > 0) engine->seek(std::uniform_real_distribution<double>(0, seconds * 800)(rng));
        if (!held && Clock::now() >= at(hold_at)) {
            held = true;
            holder = std::thread([&] {
                std::lock_guard l(engine->lock());
                std::this_thread::sleep_for(std::chrono::seconds(2));
            });
        }
        if (!stalled && Clock::now() >= at(stall_at)) {
            stalled = true;
            std::this_thread::sleep_for(std::chrono::seconds(2));
        }
    }
    if (holder.joinable()) holder.join();
    Figures f;
    f.underruns = std::max(engine->get_underrun_count(), backend->underflows.load());
    if (native) {
        auto *ns = dynamic_cast<qv::NativeStream *>(static_cast<qv::NativeWarpAudioEngine &>(*engine).native_stream());
        if (ns) f.starved = ns->starved_frames();
    }
    engine->close();

    const size_t n = backend->count.load(std::memory_order_acquire);
    for (int i = 0; i < std::min<int>(backend->underflows.load(), int(backend->underflow_blocks.size())); ++i)
        f.underflow_times += " " + std::to_string(double(backend->underflow_blocks[size_t(i)]) * kBlock / kRate).substr(0, 5);
    std::vector<int64_t> times(backend->nanos.begin(), backend->nanos.begin() + static_cast<std::ptrdiff_t>(n));
    f.callbacks = n;
    if (n == 0) return f;
    f.worst_at = double(std::max_element(times.begin(), times.end()) - times.begin()) * kBlock / kRate;
    const double block_ns = 1e9 * kBlock / kRate;
    std::sort(times.begin(), times.end());
    f.worst = double(times.back()) / block_ns;
    f.p99 = double(times[std::min(n - 1, static_cast<size_t>(std::ceil(0.99 * double(n))) - 1)]) / block_ns;
    double sum = 0;
    for (int64_t t : times) sum += double(t);
    f.mean = sum / double(n) / block_ns;
    return f;
}

} // namespace

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    double seconds = 60;
    int stems = 24;
    std::string which = "both";
    bool streamed = false;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--seconds") && i + 1 < argc)
            seconds = std::max(10.0, std::atof(argv[++i]));
        else if (!std::strcmp(argv[i], "--stems") && i + 1 < argc)
            stems = std::max(0, std::atoi(argv[++i]));
        else if (!std::strcmp(argv[i], "--engine") && i + 1 < argc)
            which = argv[++i];
        else if (!std::strcmp(argv[i], "--streamed"))
            streamed = true;
        else {
            std::fprintf(stderr, "usage: %s [--seconds N] [--stems N] [--engine native|warp|both] [--streamed]\n", argv[0]);
            return 2;
        }
    }
    if (qEnvironmentVariableIsEmpty("QUIVOLT_JACK")) {
        std::fprintf(stderr, "no JACK server: run under scripts/headless\n");
        return 2;
    }
    std::optional<int> jack;
    {
        qv::PortAudioBackend pa;
        for (const qv::AudioDeviceInfo &d : pa.output_devices().devices)
            if (d.host_api.contains("JACK") && d.max_output_channels >= 2) jack = d.index;
    }
    if (!jack) {
        std::fprintf(stderr, "PortAudio lists no JACK output device\n");
        return 2;
    }
    std::printf("%d stretched stems, %d-frame blocks at %d Hz, %.0f s; lock held 2 s at %.0f s, GUI stalled 2 s at %.0f s\n",
                stems, kBlock, kRate, seconds, seconds / 3, 2 * seconds / 3);
    std::printf("%-8s %10s %10s %14s %12s %12s %12s\n", "engine", "callbacks", "underruns", "starved_frames",
                "worst/block", "p99/block", "mean/block");
    for (const char *name : {"native", "warp"}) {
        if (which != "both" && which != name) continue;
        const Figures f = soak(std::string(name) == "native", seconds, *jack, stems, streamed);
        std::printf("%-8s %10zu %10d %14s %12.3f %12.3f %12.3f\n", name, f.callbacks, f.underruns,
                    f.starved < 0 ? "-" : std::to_string(f.starved).c_str(), f.worst, f.p99, f.mean);
        std::printf("         worst callback at %.2f s of audio\n", f.worst_at);
        if (!f.underflow_times.empty()) std::printf("         underruns at (s of audio):%s\n", f.underflow_times.c_str());
        std::fflush(stdout);
    }
    return 0;
}
