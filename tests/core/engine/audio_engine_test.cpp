/*
 * Runs AudioEngine against a fake audio backend, so blocks are rendered on demand and samples,
 * clock values and log texts can be checked exactly. A test usually loads stems or guide clips,
 * calls play, since a stopped engine gives only silence, and then renders or pumps the stream. The
 * track and clip lists are read with the engine's lock held. Times go in as milliseconds but are
 * kept as frames, which is why many expected values are worked out from kRate, and why a change of
 * rate has to convert them.
 */
#include "core/audio/resample.h"
#include "core/engine/audio_engine.h"

#include "core/app/log_capture.h"
#include "core/engine/engine_test_support.h"
#include "core/timing/audio_probe.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <thread>

namespace qv {
namespace {

using test::add_stem;
using test::constant_audio;
using test::FakeAudioBackend;
using test::render;
using test::stem_model;
using test::kRate;

class AudioEngineTest : public ::testing::Test {
protected:
    // The engine opens its output while it is being constructed, so a test that wants devices
    // missing has to change the backend before calling make.
    std::shared_ptr<FakeAudioBackend> backend = std::make_shared<FakeAudioBackend>();

    // By default the engine has two channels, no chosen device and 256 frames per block.
    std::unique_ptr<AudioEngine> make(EngineConfig config = {kRate, 2, std::nullopt, 256}) {
        return std::make_unique<AudioEngine>(config, backend);
    }
};

TEST_F(AudioEngineTest, SoloMuteDimAndClickTable) {
    // Stem levels 1, 10 and 100 and a guide clip at 1000, so every sum tells
    // which sources played and at what gain.
    const double dim = std::pow(10.0, -6.0 / 20.0);
    // Each set function runs once the sources are loaded and before play, and expected is the sum
    // heard at both ends of the first block.
    struct Case {
        const char *what;
        std::function<void(AudioEngine &)> set;
        double expected;
    };
    // Each source has its own decimal digit: 1010 means drums and guide without bass and click.
    // Dimming by 6 dB is a factor of about 0.501, so "dim spares the click" expects 11 x 0.501 +
    // 1100, about 1105.5.
    const Case cases[] = {
        {"everything plays", [](AudioEngine &) {}, 1111},
        {"mute", [](AudioEngine &e) { e.set_track_state("bass", true, false); }, 1110},
        {"comp mute", [](AudioEngine &e) { e.set_track_comp_muted("click", true); }, 1011},
        {"solo silences other stems, not guides", [](AudioEngine &e) { e.set_track_state("drums", false, true); }, 1010},
        {"soloed and muted: silent, still soloing",
         [](AudioEngine &e) { e.set_track_state("drums", true, true); }, 1000},
        {"dim spares the click", [](AudioEngine &e) { e.set_dim_state(true, -6.0); }, 11 * dim + 1100},
        {"dim with the click",
         [](AudioEngine &e) {
             e.set_dim_state(true, -6.0);
             e.set_dim_click(true);
         },
         111 * dim + 1000},
        {"dim and solo: guides at full level",
         [](AudioEngine &e) {
             e.set_dim_state(true, -6.0);
             e.set_track_state("bass", false, true);
         },
         dim + 1000},
        {"guide mute", [](AudioEngine &e) { e.set_guide_track_muted(true); }, 111},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A new engine for each case keeps mutes, solos and dim from carrying over.
        auto engine = make();
        add_stem(*engine, stem_model("bass", TrackRole::BASS), constant_audio(1000, 2, 1.0f));
        add_stem(*engine, stem_model("drums", TrackRole::DRUMS), constant_audio(1000, 2, 10.0f));
        add_stem(*engine, stem_model("click", TrackRole::CLICK), constant_audio(1000, 2, 100.0f));
        engine->add_guide_clip_raw("cue", constant_audio(1000, 2, 1000.0f), 0);
        c.set(*engine);
        engine->play();
        const std::vector<float> out = render(*engine, 256);
        // These are the left sample of frame 0 and the right sample of frame 255. Both must have
        // the full sum, so the gain is in force from the first frame, with no ramp.
        EXPECT_NEAR(out[0], c.expected, 1e-3);
        EXPECT_NEAR(out[511], c.expected, 1e-3);
    }
}

TEST_F(AudioEngineTest, ClockAfterSeekAndWhileStopped) {
    // 10 ms of latency is 441 frames at 44100 Hz, the number taken off in the clock checks below.
    backend->latency = 0.01;
    auto engine = make();
    EXPECT_EQ(engine->get_time_ms(), 0);
    // A marker sample exactly at 5 s.
    auto marked = std::make_shared<FloatAudio>(*constant_audio(6 * kRate, 2, 0.0f));
    // Samples are interleaved, so the index is twice the frame and the marker is in the left
    // channel only.
    marked->samples[5 * kRate * 2] = 0.75f;
    add_stem(*engine, stem_model("m"), marked);

    // The block starts out full of ones, so reading zero proves that a stopped engine writes
    // silence and doesn't just leave the buffer alone.
    std::vector<float> block(512, 1.0f);
    engine->process_block(block.data(), 256);  // stopped: silence, clock stands
    EXPECT_EQ(block[0], 0.0f);
    EXPECT_EQ(engine->current_frame(), 0);

    engine->play();
    render(*engine, 512);
    // 512 - 441 - 256 is negative, and the clock holds at 0 instead of going below it.
    EXPECT_EQ(engine->get_time_ms(), 0);  // not yet past one block plus the latency
    render(*engine, 256);
    // 768 - 441 - 256 leaves 71 frames, 1.6 ms, which is cut to 1.
    EXPECT_EQ(engine->get_time_ms(), (768 - 441 - 256) * 1000 / kRate);

    engine->seek(5000);
    EXPECT_EQ(engine->current_frame(), 5 * kRate);
    // What is heard trails the next block by one block and the latency.
    EXPECT_EQ(engine->get_time_ms(), (5 * kRate - 441 - 256) * 1000 / kRate);
    const std::vector<float> next = render(*engine, 256);
    // The marker must be the very first sample after the seek. Index 2 is the left sample of the
    // next frame, already silent again.
    EXPECT_EQ(next[0], 0.75f);
    EXPECT_EQ(next[2], 0.0f);

    // A seek before the start goes to frame 0.
    engine->seek(-100);
    EXPECT_EQ(engine->current_frame(), 0);
}

TEST_F(AudioEngineTest, TotalLengthCoversStemsAndClips) {
    auto engine = make();
    EXPECT_EQ(engine->get_total_ms(), 0);
    // One second of audio starting at 1000 ms ends at 2000.
    add_stem(*engine, stem_model("a", TrackRole::OTHER, 1000), constant_audio(kRate, 2, 0.1f));
    EXPECT_EQ(engine->get_total_ms(), 2000);
    // Half a second placed at 2500 ms ends later than the stem, so the clip now sets the total.
    engine->add_guide_clip_raw("late", constant_audio(kRate / 2, 2, 0.1f), 2500);
    EXPECT_EQ(engine->get_total_ms(), 3000);
}

TEST_F(AudioEngineTest, GuideClipsPlaceAndMove) {
    auto engine = make();
    const int64_t len = kRate / 10;
    // A clip moved far before zero never sounds; one partly before zero is
    // heard from the frame that falls on clock 0.
    engine->add_guide_clip_raw("gone", constant_audio(len, 2, 0.5f), 0);
    // The clip is 100 ms long, so at -60100 ms it ends a full minute before clock 0. If it
    // sounded, its 0.5 would show up in the exact sums below.
    engine->update_guide_clip_offset("gone", -(100.0 + 60000.0));
    auto ramp = std::make_shared<FloatAudio>(*constant_audio(len, 1, 0.0f));
    // Each sample holds its own index, so an output value tells which clip frame was played.
    for (int64_t i = 0; i < len; ++i) ramp->samples[i] = float(i);
    // Starting at -10 ms skips 441 frames, so the first frame heard has the value 441 in both
    // channels.
    engine->add_guide_clip_raw("early", ramp, -10.0);  // a mono clip in a stereo engine
    engine->play();
    const std::vector<float> out = render(*engine, 2 * len);
    EXPECT_EQ(out[0], 441.0f);
    EXPECT_EQ(out[1], 441.0f);
    // The last clip sample, 4409, falls on output frame 4410 - 442 = 3968, and frame 3969 is
    // silent.
    EXPECT_EQ(out[2 * (len - 442)], float(len - 1));
    EXPECT_EQ(out[2 * (len - 441)], 0.0f);

    // The getter hands back the same shared buffer, and an empty result for an unknown name.
    EXPECT_EQ(engine->get_guide_clip_data("early")->first, ramp);
    EXPECT_FALSE(engine->get_guide_clip_data("none"));
    engine->remove_guide_clip("early");
    // Removing "early" leaves "gone" in the list, so clearing still has a clip to drop.
    engine->clear_guide_clips();
    std::lock_guard l(engine->lock());
    EXPECT_TRUE(engine->guide_clips().empty());
}

TEST_F(AudioEngineTest, MonoStemAtCentreInAStereoEngine) {
    auto engine = make();
    auto mono = std::make_shared<FloatAudio>(*constant_audio(300, 1, 0.0f));
    for (int i = 0; i < 300; ++i) mono->samples[i] = 0.001f * float(i);
    add_stem(*engine, stem_model("mono"), mono);
    engine->play();
    const std::vector<float> out = render(*engine, 400);
    // Both sides get the mono sample unscaled, with no level lost to centre panning. Past the 300
    // frames of the stem the output is silent.
    for (int i = 0; i < 400; ++i) {
        const float expected = i < 300 ? 0.001f * float(i) : 0.0f;
        ASSERT_EQ(out[2 * i], expected) << i;
        ASSERT_EQ(out[2 * i + 1], expected) << i;
    }
}

TEST_F(AudioEngineTest, StemChainDoubleTimeExtraBarThenEq) {
    // With one channel, sample indices are frame indices.
    auto engine = make({kRate, 1, std::nullopt, 256});
    // A click at 0 and one at 500 ms on 2 s of 16-bit audio.
    std::vector<float> click(static_cast<size_t>(2 * kRate), 0.0f);
    // Each click is 200 samples that alternate between 0.8 and -0.8, at frame 0 and at frame
    // 22050.
    for (int k = 0; k < 200; ++k) click[k] = click[kRate / 2 + k] = (k % 2 ? -0.8f : 0.8f);
    const AudioSegment seg = AudioSegment::from_float_interleaved(click, kRate, 1, 2);

    TrackModel bars = stem_model("bars", TrackRole::CLICK);
    bars.extra_bar = ExtraBarEdit{2, 500, 0};
    EXPECT_TRUE(engine->add_track(bars, seg));
    TrackModel prebaked = stem_model("prebaked", TrackRole::CLICK);
    prebaked.extra_bar = bars.extra_bar;
    // The last flag says that the extra bar is already in the audio, so the edit in the model must
    // not be applied a second time.
    EXPECT_TRUE(engine->add_track(prebaked, seg, true, true));
    TrackModel doubled = stem_model("doubled", TrackRole::CLICK);
    doubled.double_time = true;
    EXPECT_TRUE(engine->add_track(doubled, seg));
    EXPECT_TRUE(engine->add_track(stem_model("plain", TrackRole::CLICK), seg));
    TrackModel eq = stem_model("eq");
    eq.eq_gains = {0, 0, 0, -12};
    EXPECT_TRUE(engine->add_track(eq, seg));

    std::lock_guard l(engine->lock());
    // Tracks stand in the order they were added: bars, prebaked, doubled, plain, eq.
    const auto &t = engine->tracks();
    ASSERT_EQ(t.size(), 5u);
    EXPECT_EQ(t[0]->length_frames, 2 * kRate + kRate);  // two bars of 500 ms added
    EXPECT_TRUE(t[0]->is_click);
    EXPECT_EQ(t[1]->length_frames, 2 * kRate);          // prebaked: no extra bar
    EXPECT_EQ(t[3]->data->samples, seg.to_float_interleaved());
    EXPECT_NE(t[2]->data->samples, t[3]->data->samples);  // double-time stamps added
    // This compares pointers: a stem with EQ has a filtered buffer besides the dry one. The dry
    // one must still equal the plain stem's samples, since later EQ changes start from it.
    EXPECT_NE(t[4]->data, t[4]->data_dry);
    EXPECT_EQ(t[4]->data_dry->samples, t[3]->data->samples);
    EXPECT_EQ(t[4]->eq_gains, (std::array<double, 4>{0, 0, 0, -12}));
}

// A stem the rate converter refuses is a failure naming it, never a stem of
// silence, whether it plays plain or at double time.
TEST_F(AudioEngineTest, AStemTheConverterRefusesIsNotAddedAndIsNamed) {
    auto engine = make();
    // The segment is at 48000 Hz because only audio at another rate than the engine's has to go
    // through the converter.
    const AudioSegment at_48k = AudioSegment::from_float_interleaved(std::vector<float>(4800, 0.5f), 48000, 1, 2);
    const ScopedResamplerFailure broken(QStringLiteral("no memory for the filter"));
    for (const bool double_time : {false, true}) {
        TrackModel stem = stem_model("s");
        stem.filename = QStringLiteral("Bass.wav");
        stem.double_time = double_time;
        const Status added = engine->add_track(stem, at_48k);
        ASSERT_FALSE(added) << double_time;
        // The message names the file, "Bass.wav", and not the stem id "s".
        EXPECT_EQ(added.error(), QStringLiteral("Could not convert Bass.wav to %1 Hz: no memory for the filter").arg(kRate));
    }
    // Neither failed attempt may leave a half-added track behind.
    EXPECT_TRUE(engine->track_ids().empty());
}

TEST_F(AudioEngineTest, PreparedArraysArePlayedUnchanged) {
    auto engine = make();
    const SharedFloatAudio prepared = constant_audio(kRate, 2, 0.25f);
    TrackModel doubled = stem_model("p");
    doubled.double_time = true;  // the worker already built the samples
    // The segment is empty, so the samples can only come from the prepared buffer. Finding that
    // same pointer on the track below shows that double time was not stamped in again.
    EXPECT_TRUE(engine->add_track(doubled, AudioSegment(), true, false, prepared));
    TrackModel bars = stem_model("bars");
    bars.extra_bar = ExtraBarEdit{1, 100, 0};  // the extra bar still applies
    EXPECT_TRUE(engine->add_track(bars, AudioSegment(), true, false, prepared));
    std::lock_guard l(engine->lock());
    EXPECT_EQ(engine->tracks()[0]->data, prepared);
    // One bar of 100 ms adds 4410 frames to the second that was prepared.
    EXPECT_EQ(engine->tracks()[1]->length_frames, kRate + kRate / 10);
}

TEST_F(AudioEngineTest, DecodeSegmentConvertsRateChannelsAndScale) {
    const AudioSegment seg = AudioSegment::from_float_interleaved(std::vector<float>(2 * 4800, 0.5f), 48000, 2, 2);
    const SharedFloatAudio out = AudioEngine::decode_segment(seg, kRate, 1);
    EXPECT_EQ(out->channels, 1);
    // 4800 frames at 48000 Hz last 100 ms, which is 4410 frames at 44100 Hz.
    EXPECT_EQ(out->frames(), 4410);
    // The middle of the buffer is checked, away from the ends where the converter's filter sees
    // the signal start and stop.
    EXPECT_NEAR(out->samples[2205], 0.5f, 1e-4);
    // 8-bit PCM is unsigned with its zero at 128, so 192 becomes (192 - 128) / 128 = 0.5 and 64
    // becomes -0.5.
    const AudioSegment eight = AudioSegment::from_pcm({128, 192, 64}, kRate, 1, 1);
    EXPECT_EQ(AudioEngine::decode_segment(eight, kRate, 1)->samples, (std::vector<float>{0.0f, 0.5f, -0.5f}));
}

TEST_F(AudioEngineTest, FlatEqRestoresTheDryBufferSampleForSample) {
    auto engine = make();
    add_stem(*engine, stem_model("s"), test::tone_audio(3000, kRate / 2, 2, kRate));
    // Non-flat gains give the track a second buffer. The dry one is remembered so that it can be
    // recognised later.
    engine->set_track_eq("s", {0, 0, 6, 0});
    SharedFloatAudio dry;
    {
        std::lock_guard l(engine->lock());
        const AudioTrack &t = *engine->tracks()[0];
        EXPECT_NE(t.data, t.data_dry);
        dry = t.data_dry;
    }
    engine->set_track_eq("s", {0, 0, 0, 0});
    {
        std::lock_guard l(engine->lock());
        // Going back to flat must put the dry buffer itself in place, not a version filtered with
        // zero gain, which could differ by rounding.
        EXPECT_EQ(engine->tracks()[0]->data, dry);
    }
    engine->play();
    EXPECT_EQ(render(*engine, kRate / 2), dry->samples);
    engine->set_track_eq("missing", {6, 6, 6, 6});  // no such stem: nothing happens
}

// Holds the first EQ filter until the test lets it finish.
class GatedEqEngine : public AudioEngine {
public:
    using AudioEngine::AudioEngine;
    // The filter thread sets entered once it is inside the first call, and the test sets release
    // to let it go on. Each promise works only once, so only the first call may touch them.
    std::promise<void> entered, release;
    // Two threads call the filter at the same time, so the counter has to be atomic for exactly
    // one of them to see 0.
    std::atomic<int> calls{0};

protected:
    SharedFloatAudio filter_track_eq(const SharedFloatAudio &dry, const EqGains &gains, int rate) override {
        if (calls++ == 0) {
            entered.set_value();
            release.get_future().wait();
        }
        // Later calls come straight here, which lets the newer request overtake the one being
        // held.
        return AudioEngine::filter_track_eq(dry, gains, rate);
    }
};

TEST_F(AudioEngineTest, OlderEqFinishingLastIsDropped) {
    GatedEqEngine engine({kRate, 2, std::nullopt, 256}, backend);
    // Loading must not reach the filter: that first call would wait for a release that this same
    // thread sends only later.
    add_stem(engine, stem_model("s"), test::tone_audio(5000, kRate / 4, 2, kRate));
    // This call blocks inside the filter, so it needs a thread of its own.
    std::thread older([&] { engine.set_track_eq("s", {12, 12, 12, 12}); });
    // Waiting here makes sure that the older request has begun before the newer one is made.
    engine.entered.get_future().wait();
    engine.set_track_eq("s", {0, 0, -6, 0});  // the newer request finishes first
    SharedFloatAudio newer;
    {
        // The older filter is still being held here, so taking the lock works only because the
        // engine filters without holding it. Filtering under the lock would hang this test.
        std::lock_guard l(engine.lock());
        newer = engine.tracks()[0]->data;
    }
    engine.release.set_value();
    // Joining first gives the older result its chance to be stored, so the checks below show that
    // it was dropped.
    older.join();
    std::lock_guard l(engine.lock());
    const AudioTrack &t = *engine.tracks()[0];
    EXPECT_EQ(t.eq_gains, (std::array<double, 4>{0, 0, -6, 0}));
    EXPECT_EQ(t.data, newer);
}

TEST_F(AudioEngineTest, SavedDeviceFallsBackToTheDefault) {
    struct Case {
        int device;
        const char *log;
    };
    // Device 7 doesn't exist and device 2 is an input only. Both end on device 0, each with its
    // own log line.
    for (const Case &c : {Case{7, "Saved audio device index 7 no longer valid, falling back to default"},
                          Case{2, "Saved audio device 2 (Fake Mic) has no output channels, falling back to default"}}) {
        test::LogCapture logs;
        auto engine = make({kRate, 2, c.device, 256});
        EXPECT_TRUE(engine->output_ready());
        EXPECT_EQ(backend->stream()->device, 0);
        EXPECT_EQ(engine->device_index(), c.device);  // kept for the next start
        EXPECT_TRUE(logs.text().contains(c.log)) << qPrintable(logs.text());
        EXPECT_TRUE(logs.text().contains("Audio output device: Fake Output"));
    }
    // A usable device is taken as chosen, along with its block size.
    auto chosen = make({kRate, 2, 1, 512});
    EXPECT_EQ(backend->stream()->device, 1);
    EXPECT_EQ(backend->stream()->config.frames_per_block, 512);
}

TEST_F(AudioEngineTest, NoDeviceGivesAHarmlessTransportThatSaysWhy) {
    backend->devices.clear();
    backend->default_device.reset();
    test::LogCapture logs;
    // Construction succeeds without any device, and the reason is kept in stream_error.
    auto engine = make();
    EXPECT_FALSE(engine->output_ready());
    EXPECT_EQ(engine->stream_error(), "no default output device");
    EXPECT_TRUE(logs.text().contains("Audio Engine Init Error: no default output device"));
    engine->play();
    // A refused play must not leave the transport marked as playing, since no callback would move
    // the clock.
    EXPECT_FALSE(engine->is_playing());
    EXPECT_TRUE(logs.text().contains("Cannot play: no audio stream available. Check audio device settings."));
    engine->pause();
    engine->stop();
    engine->close();
    // Closing twice must do no harm.
    engine->close();
    EXPECT_EQ(engine->get_time_ms(), 0);
}

TEST_F(AudioEngineTest, DeviceThatFailsToStartFallsBackOnce) {
    // Device 1 can still be opened and fails only when started, so the fallback happens in play
    // and not during construction.
    backend->fail_start = {1};
    {
        test::LogCapture logs;
        auto engine = make({kRate, 2, 1, 256});
        engine->play();
        EXPECT_TRUE(engine->is_playing());
        EXPECT_EQ(backend->stream()->device, 0);
        // A failed start drops the chosen device, unlike a saved index that turns out invalid at
        // construction, which is kept.
        EXPECT_FALSE(engine->device_index());
        EXPECT_TRUE(logs.text().contains("Error starting audio stream: Unanticipated host error"));
        EXPECT_TRUE(logs.text().contains("Retrying with system default audio device..."));
    }
    // Now the default device fails too, so the single retry also ends in an error.
    backend->fail_start = {0, 1};
    test::LogCapture logs;
    auto engine = make({kRate, 2, 1, 256});
    engine->play();
    EXPECT_FALSE(engine->is_playing());
    EXPECT_TRUE(logs.text().contains("Fallback also failed: Unanticipated host error"));
    // Without a chosen device there is nothing to fall back to.
    auto plain = make();
    // Counting opens around play shows that no second stream is tried.
    const int opens = backend->open_attempts;
    plain->play();
    EXPECT_FALSE(plain->is_playing());
    EXPECT_EQ(backend->open_attempts, opens);
}

TEST_F(AudioEngineTest, DeviceListsAndUnderruns) {
    // The listing reports an error yet still has devices to give: the error is logged and the list
    // is used all the same.
    backend->list_error = "host API gone";
    test::LogCapture logs;
    const auto devices = AudioEngine::get_output_devices(*backend);
    ASSERT_EQ(devices.size(), 2u);  // the microphone has no outputs
    EXPECT_EQ(devices[1], std::make_pair(1, QString("Fake Interface")));
    EXPECT_TRUE(logs.text().contains("Error querying audio devices: host API gone"));
    EXPECT_EQ(AudioEngine::get_default_output_device(*backend), 0);
    backend->default_device.reset();
    EXPECT_FALSE(AudioEngine::get_default_output_device(*backend));
    // The default is put back so that the engine below has a device to open.
    backend->default_device = 0;

    auto engine = make();
    engine->play();
    auto stream = backend->stream();
    stream->pump(256, STATUS_PRIMING_OUTPUT);
    // Priming is reported as a status but is not an underrun, so the count stays at 0.
    EXPECT_EQ(engine->get_underrun_count(), 0);
    EXPECT_EQ(engine->get_last_callback_status(), "priming output");
    stream->pump(256, STATUS_OUTPUT_UNDERFLOW);
    stream->pump(256, STATUS_OUTPUT_UNDERFLOW);
    stream->pump(256);
    // The last pump had no flags, and the earlier status stays readable instead of being wiped by
    // a clean block.
    EXPECT_EQ(engine->get_last_callback_status(), "output underflow");
    EXPECT_GT(engine->get_last_underrun_time(), 0.0);
    // Four blocks of 256 frames were pumped, and the clock moves on through underruns as well.
    EXPECT_EQ(engine->current_frame(), 1024);
    // The reset returns the count it clears.
    EXPECT_EQ(engine->reset_underrun_count(), 2);
    EXPECT_EQ(engine->get_underrun_count(), 0);
    EXPECT_DOUBLE_EQ(engine->get_buffer_latency_ms(), 256.0 / kRate * 1000.0);
}

TEST_F(AudioEngineTest, TransportAndClear) {
    auto engine = make();
    add_stem(*engine, stem_model("a"), constant_audio(kRate, 2, 0.5f));
    engine->add_guide_clip_raw("cue", constant_audio(100, 2, 0.5f), 0);
    engine->play();
    auto stream = backend->stream();
    EXPECT_TRUE(stream->running);
    stream->pump(256);
    engine->pause();
    EXPECT_FALSE(stream->running);
    EXPECT_EQ(engine->current_frame(), 256);  // pause keeps the place
    // Playing again restarts the same stream, so the pointer fetched before the pause can still be
    // pumped.
    engine->play();
    stream->pump(256);
    EXPECT_EQ(engine->current_frame(), 512);
    engine->clear();
    EXPECT_EQ(engine->current_frame(), 0);
    EXPECT_FALSE(engine->is_playing());
    std::lock_guard l(engine->lock());
    EXPECT_TRUE(engine->tracks().empty());
    // clear removes the stems, stops and rewinds, but guide clips stay until clear_guide_clips is
    // called.
    EXPECT_EQ(engine->guide_clips().size(), 1u);
}

TEST_F(AudioEngineTest, ReopeningKeepsTheClockAndResumes) {
    auto engine = make();
    engine->play();
    engine->seek(1000);
    engine->apply_settings(1, std::nullopt, 1024);
    // Changed settings open another stream, so it has to be fetched again from the backend.
    auto stream = backend->stream();
    EXPECT_EQ(stream->device, 1);
    EXPECT_EQ(stream->config.frames_per_block, 1024);
    EXPECT_TRUE(stream->running);
    // The seek to 1000 ms survives the reopening as the same frame, because the rate did not
    // change.
    EXPECT_EQ(engine->current_frame(), kRate);
    engine->apply_settings(std::nullopt, std::nullopt, std::nullopt);  // absent values keep what is there
    EXPECT_EQ(backend->stream()->device, 1);
    EXPECT_EQ(engine->blocksize(), 1024);
}

TEST_F(AudioEngineTest, RateChangeKeepsThePlayheadAndConvertsLoadedAudio) {
    auto engine = make();
    // The tone lasts two seconds and starts at 500 ms, so it covers 500 to 2500 ms.
    add_stem(*engine, stem_model("tone", TrackRole::OTHER, 500), test::tone_audio(1000, 2 * kRate, 2, kRate));
    engine->add_guide_clip_raw("cue", constant_audio(kRate / 2, 2, 0.1f), 1000);
    engine->set_output_envelope(2000, 0, 500, 0);
    engine->seek(60000);
    const int64_t heard_before = engine->get_time_ms();

    engine->apply_settings(std::nullopt, 48000, std::nullopt);
    EXPECT_EQ(engine->sample_rate(), 48000);
    EXPECT_EQ(backend->stream()->config.sample_rate, 48000);
    // 60 s is still 60 s: 2 880 000 frames at the new rate, not 2 646 000.
    EXPECT_EQ(engine->current_frame(), 60 * 48000);
    // The clock trails by one block, which is 5.8 ms at 44100 Hz but 5.3 ms at 48000 Hz, and is
    // cut to whole milliseconds, so it may differ by 1.
    EXPECT_NEAR(static_cast<double>(engine->get_time_ms()), static_cast<double>(heard_before), 1.0);
    // The envelope is kept in frames too: 2000 ms becomes 96000 and 500 ms becomes 24000.
    EXPECT_EQ(engine->output_envelope(), (OutputEnvelope{true, 96000, 0, 24000, 0}));
    {
        std::lock_guard l(engine->lock());
        const AudioTrack &t = *engine->tracks()[0];
        EXPECT_EQ(t.offset_frames, 24000);
        EXPECT_EQ(t.sample_rate, 48000);
        EXPECT_EQ(t.data->frames(), 96000);  // converted, not played at the old rate
        EXPECT_EQ(t.length_frames, 96000);
        const GuideClip &c = *engine->guide_clips()[0];
        EXPECT_EQ(c.offset_frames, 48000);
        EXPECT_EQ(c.data->frames(), 24000);
    }
    // The tone still sounds at 1 kHz.
    engine->clear_output_envelope();
    engine->clear_guide_clips();
    // 8192 frames from 1000 ms on, about 171 ms, lie well inside the tone.
    engine->seek(1000);
    engine->play();
    const std::vector<float> left = test::channel_of(render(*engine, 8192), 2, 0);
    // Unconverted samples played at the new rate would sound at 1000 x 48000 / 44100, about 1088
    // Hz, far outside the 2 Hz allowed.
    EXPECT_NEAR(test::peak_frequency(left, 0, 8192, 48000), 1000.0, 2.0);
}

} // namespace
} // namespace qv
