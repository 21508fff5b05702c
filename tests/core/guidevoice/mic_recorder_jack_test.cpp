// Records through PortAudio's input from the JACK server on the dummy driver
// that scripts/headless starts (it runs at real time). Skipped elsewhere.
#include "core/engine/portaudio_input.h"
#include "core/guidevoice/mic_recorder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace qv {
namespace {

TEST(MicRecorderJackTest, TwoSecondsRecordedGiveATwoSecondTake) {
    if (!qEnvironmentVariableIsSet("QUIVOLT_JACK")) GTEST_SKIP() << "no JACK server (run under scripts/headless)";
    auto pa = std::make_shared<PortAudioInputBackend>();
    std::optional<int> jack;
    for (const InputDeviceInfo &d : pa->input_devices().devices)
        if (d.host_api.contains("JACK") && d.max_input_channels >= 1) jack = d.index;
    if (!jack) GTEST_SKIP() << "PortAudio lists no JACK input device";

    MicRecorder mic(jack, 0, nullptr, pa);
    std::vector<std::vector<float>> takes;
    QString error;
    QObject::connect(&mic, &MicRecorder::stopped, [&](const std::vector<float> &t) { takes.push_back(t); });
    QObject::connect(&mic, &MicRecorder::error, [&](const QString &e) { error = e; });
    ASSERT_TRUE(mic.begin_capture()) << qPrintable(error);
    std::this_thread::sleep_for(std::chrono::seconds(2));  // the length of the take is what is measured
    mic.stop();
    mic.close();

    ASSERT_EQ(takes.size(), 1u);
    const double seconds = double(takes[0].size()) / RECORD_SR;
    // Generous: stream start-up may eat the first blocks, a loaded machine may oversleep.
    EXPECT_GT(seconds, 1.5);
    EXPECT_LT(seconds, 3.5);
    EXPECT_FALSE(mic.limit_reached());
}

} // namespace
} // namespace qv
