/*
 * Feeds a microphone recorder sample blocks by hand, so that monitoring, captures, the take limit
 * and closing can be checked to the sample without a sound device. The fixture hands its fake
 * input to the recorder it builds; a test opens the monitor or begins a capture, pumps blocks
 * through the fake's stream, then stops or closes. Pumping has to come after the recorder has
 * opened that stream. Takes and errors come back as signals, which the fixture gathers in two
 * lists.
 */
#include "core/guidevoice/mic_recorder.h"
#include "fakes/fake_audio_input.h"
#include "support/alloc_counter.h"

#include <QSignalSpy>
#include <gtest/gtest.h>

using namespace qv;
using namespace qv::test;

namespace {

using Take = std::vector<float>;

class MicRecorderTest : public ::testing::Test {
protected:
    std::shared_ptr<FakeAudioInput> input = std::make_shared<FakeAudioInput>();

    // The lambdas write into this fixture, which outlives the recorder because the tests hold it
    // as a local.
    std::unique_ptr<MicRecorder> recorder(std::optional<int> device = std::nullopt, int channel = 0) {
        auto r = std::make_unique<MicRecorder>(device, channel, nullptr, input);
        QObject::connect(r.get(), &MicRecorder::stopped, [this](const Take &t) { takes.push_back(t); });
        QObject::connect(r.get(), &MicRecorder::error, [this](const QString &e) { errors << e; });
        return r;
    }

    std::vector<Take> takes;
    QStringList errors;
};

TEST_F(MicRecorderTest, InputDevicesListTheDefaultFirstAndNameTheNameless) {
    // Index 0 has no input channels, so it must be left out: four devices go in and three come
    // out.
    input->devices = {
        {0, "Speakers", "Fake", 0},
        {1, "", "Fake", 2},
        {2, "USB Mic", "Fake", 1},
        {3, "Interface", "Fake", 8},
    };
    input->default_device = 3;
    std::vector<InputDevice> got = input_devices(input.get());
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].index, 3);
    EXPECT_EQ(got[0].channels, 8);
    EXPECT_EQ(got[1].name, "Device 1");
    EXPECT_EQ(got[2].name, "USB Mic");

    // No default known: device order; a listing error keeps what was gathered.
    input->default_device.reset();
    input->list_error = "device 4 could not be read";
    got = input_devices(input.get());
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].index, 1);
    EXPECT_EQ(got[2].index, 3);
}

TEST_F(MicRecorderTest, PeakIsTheLargestSampleSinceTheLastRead) {
    auto mic = recorder();
    ASSERT_TRUE(mic->open_monitor());
    EXPECT_TRUE(mic->monitoring());
    EXPECT_FALSE(mic->recording());
    // The peak is a magnitude kept across blocks: one sample of -0.7 gives 0.7, and the quieter
    // block at 0.3 must not lower it. Reading resets it, so the second read finds 0.
    input->stream()->pump(256, [](int f, int) { return f == 100 ? -0.7f : 0.1f; });
    input->stream()->pump_level(256, 0.3f);
    EXPECT_FLOAT_EQ(mic->peak_level(), 0.7f);
    EXPECT_EQ(mic->peak_level(), 0.0f);
    EXPECT_TRUE(takes.empty()) << "monitoring alone records nothing";
}

TEST_F(MicRecorderTest, TakesHoldTheChosenChannelAndEmptyStopsGiveEmptyTakes) {
    struct Case {
        int channel;
        int opened_channels;
        int block_channels;  // what the device delivers
        float expected;      // channel c carries c + 1
    };
    // The stream is opened with just enough channels to reach the chosen one: channel 2 needs 3
    // and channel 3 needs 4. The last case opens 4 but gets blocks of 2, so column 3 isn't there
    // to read.
    const Case cases[] = {
        {2, 3, 3, 3.0f},   // the chosen column
        {-4, 1, 1, 1.0f},  // negative is raised to 0
        {3, 4, 2, 1.0f},   // beyond the block's channels: channel 0
    };
    input->fail_open.clear();
    for (const Case &c : cases) {
        takes.clear();
        auto mic = recorder(1, c.channel);
        ASSERT_TRUE(mic->begin_capture());
        EXPECT_EQ(input->opened.back().channels, c.opened_channels);
        EXPECT_EQ(input->opened.back().sample_rate, RECORD_SR);
        // Two blocks of unequal size must join into one take of 300 + 212 = 512 samples, one per
        // frame whatever the channel count. Eighths are exact as floats; channel 2 carries 3/8 =
        // 0.375.
        input->stream()->pump(300, [](int, int ch) { return float(ch + 1) / 8; }, c.block_channels);
        input->stream()->pump(212, [](int, int ch) { return float(ch + 1) / 8; }, c.block_channels);
        mic->stop();
        ASSERT_EQ(takes.size(), 1u);
        ASSERT_EQ(takes[0].size(), 512u);
        EXPECT_FLOAT_EQ(takes[0].front(), c.expected / 8);
        EXPECT_FLOAT_EQ(takes[0].back(), c.expected / 8);
        EXPECT_TRUE(mic->monitoring()) << "the stream stays open after a take";
    }

    // Stop straight after begin: an empty take. Stop without a take: nothing.
    takes.clear();
    auto mic = recorder();
    ASSERT_TRUE(mic->begin_capture());
    mic->stop();
    ASSERT_EQ(takes.size(), 1u);
    EXPECT_TRUE(takes[0].empty());
    mic->stop();
    EXPECT_EQ(takes.size(), 1u);
}

TEST_F(MicRecorderTest, TakeStopsGrowingPastThirtySecondsUntilTheNextCapture) {
    auto mic = recorder();
    ASSERT_TRUE(mic->begin_capture());
    // This reference is used again after the stop and the second begin, which works because a stop
    // leaves the stream open and the next capture goes on with it.
    FakeAudioInput::Stream &s = *input->stream();
    int64_t pumped = 0;
    while (!mic->limit_reached()) {
        ASSERT_LT(pumped, MAX_TAKE_SAMPLES + RECORD_BLOCK_FRAMES) << "the cap never struck";
        s.pump_level(RECORD_BLOCK_FRAMES, 0.25f);
        pumped += RECORD_BLOCK_FRAMES;
    }
    EXPECT_TRUE(mic->recording()) << "a capped take waits for the poll to stop it";
    s.pump_level(RECORD_BLOCK_FRAMES, 0.9f);  // past the cap: not appended, still metered
    EXPECT_FLOAT_EQ(mic->peak_level(), 0.9f);
    mic->stop();
    ASSERT_EQ(takes.size(), 1u);
    // The block that crosses the limit is kept whole, so a take may overrun by less than one
    // block, and its size equals all that was pumped up to that point.
    EXPECT_GT(int64_t(takes[0].size()), MAX_TAKE_SAMPLES);
    EXPECT_LT(int64_t(takes[0].size()), MAX_TAKE_SAMPLES + RECORD_BLOCK_FRAMES);
    EXPECT_EQ(int64_t(takes[0].size()), pumped);
    EXPECT_EQ(*std::max_element(takes[0].begin(), takes[0].end()), 0.25f);
    EXPECT_FALSE(mic->recording());
    EXPECT_TRUE(mic->limit_reached()) << "until the next capture";

    ASSERT_TRUE(mic->begin_capture());
    EXPECT_FALSE(mic->limit_reached());
    s.pump_level(100, 0.5f);
    mic->stop();
    ASSERT_EQ(takes.size(), 2u);
    EXPECT_EQ(takes[1].size(), 100u);
}

TEST_F(MicRecorderTest, CloseDropsATakeWithoutASignal) {
    auto mic = recorder();
    ASSERT_TRUE(mic->begin_capture());
    input->stream()->pump_level(400, 0.5f);
    input->fail_close = true;
    // A weak pointer keeps the test from prolonging the stream's life, so the check below accepts
    // a destroyed stream as well as one that still exists but is marked closed.
    std::weak_ptr<FakeAudioInput::Stream> stream = input->stream();
    stream.lock()->fail_close = true;  // a failing close is logged; the recorder still ends closed
    mic->close();
    EXPECT_FALSE(mic->recording());
    EXPECT_FALSE(mic->monitoring());
    EXPECT_TRUE(stream.expired() || stream.lock()->closed);
    mic->stop();
    EXPECT_TRUE(takes.empty());

    // A new take after reopening starts empty.
    input->fail_close = false;
    ASSERT_TRUE(mic->begin_capture());
    input->stream()->pump_level(10, 0.5f);
    mic->stop();
    ASSERT_EQ(takes.size(), 1u);
    // Ten and not 410: the 400 samples captured before the close are gone.
    EXPECT_EQ(takes[0].size(), 10u);
}

TEST_F(MicRecorderTest, DeviceThatCannotOpenReportsAndStaysClosed) {
    input->fail_open = {1};
    input->fail_start = {2};
    struct Case {
        std::optional<int> device;
        int channel;
        const char *fault;
    };
    // On device 2 the fault depends on the channel: 0 gets as far as the start, which fails, while
    // 1 needs a stream of two channels and is refused before that.
    const Case cases[] = {
        {1, 0, "Device unavailable"},
        {2, 0, "Unanticipated host error"},
        {2, 1, "Invalid number of channels"},  // the mic has one input
        {7, 0, "Invalid device"},
    };
    for (const Case &c : cases) {
        errors.clear();
        auto mic = recorder(c.device, c.channel);
        EXPECT_FALSE(mic->begin_capture());
        EXPECT_FALSE(mic->recording());
        EXPECT_FALSE(mic->monitoring());
        // Comparing the whole list also proves that a failed capture reports once.
        EXPECT_EQ(errors, QStringList{QStringLiteral("Could not open the microphone: ") + c.fault});
    }
}

// Wraps the fake so that the recorder's callback runs with the allocation
// counter armed.
class AllocationCountingInput : public IAudioInputBackend {
public:
    explicit AllocationCountingInput(std::shared_ptr<IAudioInputBackend> inner) : inner_(std::move(inner)) {}
    InputDeviceList input_devices() override { return inner_->input_devices(); }
    std::optional<int> default_input_device() override { return inner_->default_input_device(); }
    Result<std::shared_ptr<IAudioInputStream>> open_input(const InputStreamConfig &config,
                                                          InputCallback callback) override {
        // Only the recorder's callback runs between arm and disarm, so allocations in the fake's
        // pump aren't counted. The lambda holds this wrapper by plain pointer, so the wrapper must
        // outlive the stream's last block.
        return inner_->open_input(config, [this, callback](const float *in, int frames, int ch, unsigned flags) {
            AllocationCounter::arm();
            callback(in, frames, ch, flags);
            allocations += AllocationCounter::disarm();
            ++blocks;
        });
    }
    int64_t allocations = 0;
    int blocks = 0;

private:
    std::shared_ptr<IAudioInputBackend> inner_;
};

TEST_F(MicRecorderTest, CallbackAllocatesNothing) {
    auto counting = std::make_shared<AllocationCountingInput>(input);
    MicRecorder mic(1, 1, nullptr, counting);
    ASSERT_TRUE(mic.begin_capture());
    // Monitoring, capturing, crossing the cap and past it.
    for (int64_t n = 0; n <= MAX_TAKE_SAMPLES + 2 * RECORD_BLOCK_FRAMES; n += RECORD_BLOCK_FRAMES)
        input->stream()->pump_level(RECORD_BLOCK_FRAMES, 0.1f);
    EXPECT_TRUE(mic.limit_reached());
    // Guards the zero below: a callback that never ran would count no allocations either.
    EXPECT_GT(counting->blocks, 2500);
    EXPECT_EQ(counting->allocations, 0);
}

} // namespace
