// Plays through PortAudio into the JACK server on the dummy driver that
// scripts/headless starts (it runs at exactly real time). Skipped elsewhere.
#include "core/engine/native_stream.h"
#include "core/engine/native_warp_audio_engine.h"
#include "core/engine/portaudio_backend.h"
#include "core/engine/warp_audio_engine.h"
#include "core/engine/engine_test_support.h"
#include "support/jack_server.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>

#include <atomic>
#include <chrono>
#include <string>
#include <cmath>
#include <numbers>
#include <thread>

namespace qv {
namespace {

// Watches what each of the device's callbacks does to the engine's clock.
class ClockWatchingBackend : public IAudioBackend {
public:
    explicit ClockWatchingBackend(std::shared_ptr<IAudioBackend> inner) : inner_(std::move(inner)) {}
    DeviceList output_devices() override { return inner_->output_devices(); }
    std::optional<int> default_output_device() override { return inner_->default_output_device(); }
    Result<AudioDeviceInfo> device_info(int index) override { return inner_->device_info(index); }
    Result<std::shared_ptr<IAudioOutputStream>> open_output(const OutputStreamConfig &config,
                                                            AudioCallback callback) override {
        const int block = config.frames_per_block, channels = config.channels;
        return inner_->open_output(config, [this, callback, block, channels](float *out, int frames,
                                                                             unsigned flags) {
            const AudioEngine *e = engine.load();
            const int64_t before = e ? e->current_frame() : 0;
            callback(out, frames, flags);
            const int64_t step = (e ? e->current_frame() : 0) - before;
            if (frames != block) other_sizes.fetch_add(1);
            if (step == frames) {
                advancing.fetch_add(1);
                float peak = 0.0f;
                for (int i = 0; i < frames * channels; ++i) peak = std::max(peak, std::abs(out[i]));
                if (peak > 0.01f) audible.fetch_add(1);
            } else if (step != 0) {
                odd_steps.fetch_add(1);  // 0: after a pause, before the stream stopped
            }
            advanced.fetch_add(step);
        });
    }
    std::atomic<const AudioEngine *> engine{nullptr};
    std::atomic<int64_t> other_sizes{0}, advancing{0}, audible{0}, odd_steps{0}, advanced{0};

private:
    std::shared_ptr<IAudioBackend> inner_;
};

// Keeps every block the device played, with the stream clock before and
// after it, in storage reserved up front (the callback must not allocate).
class RecordingBackend : public IAudioBackend {
public:
    struct Block {
        int64_t before = 0, after = 0;
        int frames = 0;
        size_t at = 0;  // first sample in `samples`
    };

    RecordingBackend(std::shared_ptr<IAudioBackend> inner, size_t max_blocks, size_t max_samples)
        : blocks(max_blocks), samples(max_samples), inner_(std::move(inner)) {}
    DeviceList output_devices() override { return inner_->output_devices(); }
    std::optional<int> default_output_device() override { return inner_->default_output_device(); }
    Result<AudioDeviceInfo> device_info(int index) override { return inner_->device_info(index); }
    Result<std::shared_ptr<IAudioOutputStream>> open_output(const OutputStreamConfig &config,
                                                            AudioCallback callback) override {
        const int ch = config.channels;
        return inner_->open_output(config, [this, callback, ch](float *out, int frames, unsigned flags) {
            const INativeStream *s = stream.load();
            const int64_t before = s ? s->get_frame() : 0;
            callback(out, frames, flags);
            const int64_t after = s ? s->get_frame() : 0;
            const size_t n = count.load(std::memory_order_relaxed);
            const size_t need = static_cast<size_t>(frames) * ch;
            if (n >= blocks.size() || used + need > samples.size()) return;
            std::copy_n(out, need, samples.begin() + static_cast<std::ptrdiff_t>(used));
            blocks[n] = Block{before, after, frames, used};
            used += need;
            count.store(n + 1, std::memory_order_release);
        });
    }

    std::atomic<const INativeStream *> stream{nullptr};
    std::vector<Block> blocks;
    std::vector<float> samples;
    std::atomic<size_t> count{0};

private:
    std::shared_ptr<IAudioBackend> inner_;
    size_t used = 0;  // callback thread only
};

// The server's own ports: every other client's ports are listed as devices too.
std::optional<int> jack_device(IAudioBackend &pa) {
    for (const AudioDeviceInfo &d : pa.output_devices().devices)
        if (d.host_api.contains("JACK") && d.name == "system" && d.max_output_channels >= 2) return d.index;
    return std::nullopt;
}

TEST(EngineJackTest, NativeStreamPlaysOnWhileTheEngineLockIsHeld) {
    if (!qEnvironmentVariableIsSet("QUIVOLT_JACK")) GTEST_SKIP() << "no JACK server (run under scripts/headless)";
    const auto turn = test::take_jack_server_turn();
    ASSERT_TRUE(turn) << "another test kept the JACK server";
    auto pa = std::make_shared<PortAudioBackend>();
    const std::optional<int> jack = jack_device(*pa);
    if (!jack) GTEST_SKIP() << "PortAudio lists no JACK system output";

    constexpr int kRate = 44100;  // the dummy server's rate
    constexpr int64_t kStemFrames = 8 * kRate;
    auto backend = std::make_shared<RecordingBackend>(pa, 4096, size_t(8) * kRate * 2);
    auto made = NativeWarpAudioEngine::create({kRate, 2, jack, 256}, backend);
    ASSERT_TRUE(made) << qPrintable(made.error());
    NativeWarpAudioEngine &engine = **made;
    // One plain stem and two streamed at ratio 1, which a stretcher passes
    // through unchanged: the expected output is known sample for sample.
    struct Tone {
        const char *id;
        double freq;
        float amp;
        qint64 offset_ms;
    };
    const std::vector<Tone> tones = {{"a", 220, 0.3f, 0}, {"b", 330, 0.2f, 50}, {"c", 550, 0.1f, 20}};
    for (const Tone &t : tones)
        test::add_stem(engine, test::stem_model(t.id, TrackRole::KEYS, t.offset_ms),
                       test::tone_audio(t.freq, kStemFrames, 2, kRate, t.amp));
    auto expected = [&](int64_t frame) {
        double v = 0.0;
        for (const Tone &t : tones) {
            const int64_t f = frame - t.offset_ms * kRate / 1000;
            if (f >= 0 && f < kStemFrames) v += t.amp * std::sin(2 * std::numbers::pi * t.freq * double(f) / kRate);
        }
        return v;
    };
    backend->stream.store(engine.native_stream());
    INativeStream &stream = *engine.native_stream();

    engine.play();
    ASSERT_TRUE(engine.is_playing());
    for (QElapsedTimer waited; stream.get_frame() < kRate / 2;) {
        if (!waited.isValid()) waited.start();
        ASSERT_LT(waited.elapsed(), 60000) << "the stream does not advance";
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A worker holds the engine's lock for a full second, as a GUI thread
    // stalled on it would; the stream plays on from its own snapshots.
    auto *native = dynamic_cast<NativeStream *>(&stream);
    ASSERT_NE(native, nullptr);
    const int64_t starved_before = native->starved_frames();
    std::atomic<int64_t> held_from{0}, held_to{0}, held_ms{0};
    std::thread holder([&] {
        std::lock_guard l(engine.lock());
        QElapsedTimer held;
        held.start();
        held_from = stream.get_frame();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        held_to = stream.get_frame();
        held_ms = held.elapsed();
    });
    holder.join();
    engine.pause();

    // A stream that waited for the lock would stand still for the whole
    // second (a block or two at most); one that plays from its snapshots
    // moves on. The pace itself is the dummy server's, which a loaded
    // machine slows: recorded, not asserted.
    EXPECT_GE(held_ms.load(), 1000);
    EXPECT_GE(held_to - held_from, 10 * 256) << "the clock stood still while the lock was held";
    RecordProperty("pace_while_locked",
                   std::to_string(double(held_to - held_from) / (double(held_ms) * kRate / 1000.0)));
    EXPECT_EQ(native->starved_frames() - starved_before, 0) << "live stems starved while the lock was held";
    int64_t checked = 0, wrong = 0, held_blocks = 0;
    const size_t n = backend->count.load(std::memory_order_acquire);
    for (size_t i = 0; i < n; ++i) {
        const RecordingBackend::Block &b = backend->blocks[i];
        if (b.before < held_from || b.before >= held_to) continue;
        if (b.after != b.before + b.frames) {
            ++held_blocks;
            continue;
        }
        for (int f = 0; f < b.frames; ++f) {
            const double want = expected(b.before + f);
            for (int c = 0; c < 2; ++c) wrong += std::abs(backend->samples[b.at + size_t(f) * 2 + c] - want) > 1e-4;
        }
        checked += b.frames;
    }
    EXPECT_EQ(held_blocks, 0);
    EXPECT_EQ(checked, held_to - held_from) << "blocks missing from the record";
    EXPECT_EQ(wrong, 0);
}

TEST(EngineJackTest, PlaysAFourStemSongInRealTime) {
    if (!qEnvironmentVariableIsSet("QUIVOLT_JACK")) GTEST_SKIP() << "no JACK server (run under scripts/headless)";
    const auto turn = test::take_jack_server_turn();
    ASSERT_TRUE(turn) << "another test kept the JACK server";
    auto pa = std::make_shared<PortAudioBackend>();
    const std::optional<int> jack = jack_device(*pa);
    if (!jack) GTEST_SKIP() << "PortAudio lists no JACK system output";

    constexpr int kRate = 44100;  // the dummy server's rate
    constexpr int kBlock = 256;
    auto backend = std::make_shared<ClockWatchingBackend>(pa);
    WarpAudioEngine engine({kRate, 2, jack, kBlock}, backend);
    ASSERT_TRUE(engine.output_ready()) << qPrintable(engine.stream_error());
    backend->engine.store(&engine);
    // Two plain stems, one streamed at an offset and one stretched.
    using test::stem_model;
    test::add_stem(engine, stem_model("drums", TrackRole::DRUMS), test::tone_audio(110, 5 * kRate, 2, kRate));
    test::add_stem(engine, stem_model("bass", TrackRole::BASS), test::tone_audio(55, 5 * kRate, 2, kRate));
    test::add_stem(engine, stem_model("keys", TrackRole::KEYS, 120), test::tone_audio(440, 5 * kRate, 2, kRate));
    TrackModel vox = stem_model("vox", TrackRole::VOCALS);
    vox.stretch_ratio = 1.1;
    test::add_stem(engine, vox, test::tone_audio(330, 5 * kRate, 2, kRate));

    // The clock is the engine's own, one device block at a time. The bound
    // only stops a stream that never calls back.
    engine.play();
    ASSERT_TRUE(engine.is_playing());
    for (QElapsedTimer waited; engine.current_frame() == 0;) {
        if (!waited.isValid()) waited.start();
        ASSERT_LT(waited.elapsed(), 60000) << "the clock does not advance";
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    QElapsedTimer wall;
    wall.start();
    const int64_t first = engine.current_frame();
    while (wall.elapsed() < 3000) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const int64_t played = engine.current_frame() - first;
    const qint64 wall_ms = wall.elapsed();
    engine.pause();  // returns once the last callback has ended
    const int64_t clock = engine.current_frame();

    ASSERT_GT(played, 0) << "the stream stopped calling back";
    // The dummy server keeps pace with the wall clock only while the machine
    // has time to spare, so the pace is recorded, not asserted (speed is the
    // real-time soak's in bench/).
    RecordProperty("pace_over_wall_clock", std::to_string(double(played) / (double(wall_ms) * kRate / 1000.0)));
    // Every callback filled one block, advanced the clock by exactly it and
    // carried the mix; nothing else moved the clock.
    EXPECT_EQ(backend->other_sizes.load(), 0);
    EXPECT_EQ(backend->odd_steps.load(), 0);
    EXPECT_EQ(backend->advanced.load(), clock);
    EXPECT_EQ(backend->advancing.load() * kBlock, clock);
    EXPECT_EQ(backend->audible.load(), backend->advancing.load()) << "blocks of silence while playing";
    engine.stop();
    EXPECT_EQ(engine.current_frame(), 0);  // stop rewinds
    EXPECT_EQ(engine.get_time_ms(), 0);
}

} // namespace
} // namespace qv
