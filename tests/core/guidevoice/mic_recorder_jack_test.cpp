// Records through PortAudio's input from the JACK server on the dummy driver
// that scripts/headless starts. Skipped elsewhere.
#include "core/engine/portaudio_input.h"
#include "core/guidevoice/mic_recorder.h"
#include "support/jack_server.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>

#include <atomic>
#include <chrono>
#include <thread>

namespace qv {
namespace {

// Counts the frames the device hands to the recorder's callback.
class CountingInput : public IAudioInputBackend {
public:
    explicit CountingInput(std::shared_ptr<IAudioInputBackend> inner) : inner_(std::move(inner)) {}
    InputDeviceList input_devices() override { return inner_->input_devices(); }
    std::optional<int> default_input_device() override { return inner_->default_input_device(); }
    Result<std::shared_ptr<IAudioInputStream>> open_input(const InputStreamConfig &config,
                                                          InputCallback callback) override {
        return inner_->open_input(config, [this, callback](const float *in, int frames, int channels, unsigned flags) {
            callback(in, frames, channels, flags);
            delivered.fetch_add(frames);
        });
    }
    std::atomic<int64_t> delivered{0};

private:
    std::shared_ptr<IAudioInputBackend> inner_;
};

TEST(MicRecorderJackTest, ATakeHoldsTheFramesTheDeviceDeliveredWhileItRan) {
    if (!qEnvironmentVariableIsSet("QUIVOLT_JACK")) GTEST_SKIP() << "no JACK server (run under scripts/headless)";
    const auto turn = test::take_jack_server_turn();
    ASSERT_TRUE(turn) << "another test kept the JACK server";
    auto pa = std::make_shared<PortAudioInputBackend>();
    std::optional<int> jack;
    for (const InputDeviceInfo &d : pa->input_devices().devices)
        if (d.host_api.contains("JACK") && d.name == "system" && d.max_input_channels >= 1) jack = d.index;
    if (!jack) GTEST_SKIP() << "PortAudio lists no JACK system input";

    auto counting = std::make_shared<CountingInput>(pa);
    MicRecorder mic(jack, 0, nullptr, counting);
    std::vector<std::vector<float>> takes;
    QString error;
    QObject::connect(&mic, &MicRecorder::stopped, [&](const std::vector<float> &t) { takes.push_back(t); });
    QObject::connect(&mic, &MicRecorder::error, [&](const QString &e) { error = e; });
    ASSERT_TRUE(mic.begin_capture()) << qPrintable(error);
    const int64_t at_begin = counting->delivered.load();
    // Two seconds of the device's frames, however long the machine takes to
    // deliver them; the bound only ends a wait on a stream that stands.
    constexpr int64_t kFrames = 2 * RECORD_SR;
    for (QElapsedTimer waited; counting->delivered.load() - at_begin < kFrames;) {
        if (!waited.isValid()) waited.start();
        ASSERT_LT(waited.elapsed(), 60000) << "the input delivers nothing: " << counting->delivered.load();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const int64_t before_stop = counting->delivered.load();
    mic.stop();
    const int64_t after_stop = counting->delivered.load();
    mic.close();

    ASSERT_EQ(takes.size(), 1u);
    const auto take = int64_t(takes[0].size());
    // Every block the device delivered between the start and the stop is in
    // the take, give or take the one on its way at either end.
    EXPECT_GE(take, before_stop - at_begin - RECORD_BLOCK_FRAMES);
    EXPECT_LE(take, after_stop - at_begin + 2 * RECORD_BLOCK_FRAMES);
    EXPECT_GE(take, kFrames - RECORD_BLOCK_FRAMES);
    EXPECT_FALSE(mic.limit_reached());
}

} // namespace
} // namespace qv
