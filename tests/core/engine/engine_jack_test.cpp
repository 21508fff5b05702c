// Plays through PortAudio into the JACK server on the dummy driver that
// scripts/headless starts (it runs at exactly real time). Skipped elsewhere.
#include "core/engine/portaudio_backend.h"
#include "core/engine/warp_audio_engine.h"
#include "core/engine/engine_test_support.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>

#include <atomic>
#include <thread>

namespace qv {
namespace {

// Counts the device's callbacks and the frames they asked for.
class CountingBackend : public IAudioBackend {
public:
    explicit CountingBackend(std::shared_ptr<IAudioBackend> inner) : inner_(std::move(inner)) {}
    DeviceList output_devices() override { return inner_->output_devices(); }
    std::optional<int> default_output_device() override { return inner_->default_output_device(); }
    Result<AudioDeviceInfo> device_info(int index) override { return inner_->device_info(index); }
    Result<std::shared_ptr<IAudioOutputStream>> open_output(const OutputStreamConfig &config,
                                                            AudioCallback callback) override {
        return inner_->open_output(config, [this, callback](float *out, int frames, unsigned flags) {
            calls.fetch_add(1);
            frames_seen.fetch_add(frames);
            callback(out, frames, flags);
        });
    }
    std::atomic<int64_t> calls{0}, frames_seen{0};

private:
    std::shared_ptr<IAudioBackend> inner_;
};

TEST(EngineJackTest, PlaysAFourStemSongInRealTime) {
    if (!qEnvironmentVariableIsSet("QUIVOLT_JACK")) GTEST_SKIP() << "no JACK server (run under scripts/headless)";
    auto pa = std::make_shared<PortAudioBackend>();
    std::optional<int> jack;
    for (const AudioDeviceInfo &d : pa->output_devices().devices)
        if (d.host_api.contains("JACK") && d.max_output_channels >= 2) jack = d.index;
    if (!jack) GTEST_SKIP() << "PortAudio lists no JACK output device";

    constexpr int kRate = 44100;  // the dummy server's rate
    auto backend = std::make_shared<CountingBackend>(pa);
    WarpAudioEngine engine({kRate, 2, jack, 256}, backend);
    ASSERT_TRUE(engine.output_ready()) << qPrintable(engine.stream_error());
    // Two plain stems, one streamed at an offset and one stretched.
    using test::stem_model;
    test::add_stem(engine, stem_model("drums", TrackRole::DRUMS), test::tone_audio(110, 5 * kRate, 2, kRate));
    test::add_stem(engine, stem_model("bass", TrackRole::BASS), test::tone_audio(55, 5 * kRate, 2, kRate));
    test::add_stem(engine, stem_model("keys", TrackRole::KEYS, 120), test::tone_audio(440, 5 * kRate, 2, kRate));
    TrackModel vox = stem_model("vox", TrackRole::VOCALS);
    vox.stretch_ratio = 1.1;
    test::add_stem(engine, vox, test::tone_audio(330, 5 * kRate, 2, kRate));

    QElapsedTimer wall;
    engine.play();
    wall.start();
    ASSERT_TRUE(engine.is_playing());
    std::this_thread::sleep_for(std::chrono::seconds(3));  // real-time playback is what is measured
    const int64_t clock = engine.current_frame();
    const double elapsed = wall.elapsed() / 1000.0;
    engine.stop();

    const double played = double(clock) / kRate;
    EXPECT_NEAR(played, elapsed, 0.3);
    EXPECT_NEAR(played, 3.0, 0.5);
    // Every callback filled one block and advanced the clock by it.
    EXPECT_GE(backend->frames_seen.load(), clock);
    EXPECT_NEAR(double(backend->calls.load()), played * kRate / 256, 0.1 * played * kRate / 256);
    EXPECT_NEAR(double(engine.get_time_ms()), 0.0, 1.0);  // stop rewinds
}

} // namespace
} // namespace qv
