#include "core/engine/native_warp_audio_engine.h"

#include "core/app/log_capture.h"
#include "core/engine/block_mix.h"
#include "core/engine/engine_test_support.h"
#include "fakes/recording_native_stream.h"
#include "fakes/recording_stretcher.h"

#include <gtest/gtest.h>
#include <optional>
#include <mutex>
#include <condition_variable>

#include <future>
#include <set>
#include <thread>

namespace qv {
namespace {

using test::add_stem;
using test::constant_audio;
using test::FakeAudioBackend;
using test::render;
using test::stem_model;
using test::StreamCallLog;
using test::StretcherEvent;
using test::StretcherLog;
using test::glide;
using test::kRate;
using test::kStereo;

// Whole blocks: a device never plays part of one, and a stretched stem's
// output depends on how its stream is cut into calls.
constexpr int64_t kSecond = 172 * 256;
constexpr int64_t kHalf = 86 * 256;
constexpr int64_t kQuarter = 43 * 256;

class NativeEngineTest : public ::testing::Test {
protected:
    std::shared_ptr<FakeAudioBackend> backend = std::make_shared<FakeAudioBackend>();
    std::shared_ptr<StretcherLog> log = std::make_shared<StretcherLog>();
    std::shared_ptr<StreamCallLog> calls = std::make_shared<StreamCallLog>();
    // Producers run on the test thread before each block, one block ahead,
    // so the stream streams exactly as the warp engine's callback does.
    NativeStreamOptions options{0, 1, 0.0, 10.0, false};
    NativeStream *stream = nullptr;  // the engine's current stream

    NativeStreamMaker maker() {
        return [this]() -> std::unique_ptr<INativeStream> {
            auto inner = std::make_unique<NativeStream>(backend, test::recording_stretchers(log), options);
            stream = inner.get();
            return std::make_unique<test::RecordingNativeStream>(std::move(inner), calls);
        };
    }

    // The warp engine to compare with, on a sound card of its own.
    static std::unique_ptr<WarpAudioEngine> reference(EngineConfig config = kStereo) {
        return std::make_unique<WarpAudioEngine>(config, std::make_shared<FakeAudioBackend>(),
                                                 test::recording_stretchers(std::make_shared<StretcherLog>()));
    }

    std::unique_ptr<NativeWarpAudioEngine> native(EngineConfig config = kStereo) {
        auto made = NativeWarpAudioEngine::create(config, backend, test::recording_stretchers(log), maker());
        EXPECT_TRUE(made) << qPrintable(made.error());
        return made ? std::move(made).value() : nullptr;
    }

    // Plays `frames` clock frames through the device, block by block; blocks
    // in which the clock waited for the live stems are left out.
    std::vector<float> play(NativeWarpAudioEngine &e, int64_t frames) {
        std::vector<float> out;
        const int ch = e.channels();
        for (int guard = 0; static_cast<int64_t>(out.size()) < frames * ch && guard < 1000000; ++guard) {
            const int n = static_cast<int>(std::min<int64_t>(e.blocksize(), frames - int64_t(out.size()) / ch));
            const int64_t before = e.native_stream()->get_frame();
            if (stream->producer_threads() == 0) stream->run_producers();
            const std::vector<float> block = backend->stream()->pump(n);
            // A block the clock waited in for the live stems (after a seek,
            // or a move to another timeline) is silence that plays nothing.
            const int64_t after = e.native_stream()->get_frame();
            const bool silent = std::all_of(block.begin(), block.end(), [](float x) { return x == 0.0f; });
            if (e.is_playing() && (after == before || (after != before + n && silent))) continue;
            out.insert(out.end(), block.begin(), block.end());
        }
        return out;
    }
};

// ---- the stream mixes and streams as the warp engine does -----------------------

struct Step {
    const char *what;
    std::function<void(WarpAudioEngine &)> apply;
    int64_t frames;  // then played
};

void load_mix_song(WarpAudioEngine &e) {
    add_stem(e, stem_model("drums", TrackRole::DRUMS), glide(4, 2));
    add_stem(e, stem_model("keys", TrackRole::KEYS, 250), glide(3, 2));         // live at ratio 1
    add_stem(e, stem_model("click", TrackRole::CLICK), constant_audio(4 * kRate, 2, 0.1f));
    add_stem(e, stem_model("mono", TrackRole::VOCALS, 40), glide(2, 1));        // live, mono source
    add_stem(e, stem_model("early", TrackRole::BASS, -100), glide(2, 2));
    e.add_guide_clip_raw("cue", constant_audio(kRate / 10, 2, 0.2f), 500);
    e.add_guide_clip_raw("cue2", constant_audio(kRate / 10, 1, 0.3f), 1500);
    e.set_track_state("keys", false, false, 0.5, -0.3);
}

void load_warp_song(WarpAudioEngine &e) {
    TrackModel bass = stem_model("bass", TrackRole::BASS, 120);
    bass.stretch_ratio = 1.25;
    TrackModel perc = stem_model("perc", TrackRole::PERCUSSION, 40);
    perc.stretch_ratio = 0.8;
    TrackModel keys = stem_model("keys", TrackRole::KEYS, 300);
    keys.warp_markers = {{0, 0}, {1000, 1300}, {3000, 3100}};
    add_stem(e, stem_model("drums", TrackRole::DRUMS), glide(6, 2));
    add_stem(e, bass, glide(5, 2));
    add_stem(e, perc, glide(5, 2));
    add_stem(e, keys, glide(5, 2));
    e.add_guide_clip_raw("cue", constant_audio(kRate / 10, 2, 0.2f), 900);
}

TEST_F(NativeEngineTest, StreamSoundsLikeTheWarpEngine) {
    const std::vector<Step> mix_rules = {
        {"start", [](WarpAudioEngine &e) { e.play(); }, kSecond},
        {"solo drums", [](WarpAudioEngine &e) { e.set_track_state("drums", false, true); }, kQuarter},
        {"solo and mute", [](WarpAudioEngine &e) { e.set_track_state("drums", true, true); }, kQuarter},
        {"unsolo, comp mute keys",
         [](WarpAudioEngine &e) {
             e.set_track_state("drums", false, false);
             e.set_track_comp_muted("keys", true);
         },
         kQuarter},
        {"dim", [](WarpAudioEngine &e) { e.set_dim_state(true, -6); }, kQuarter},
        {"dim the click too", [](WarpAudioEngine &e) { e.set_dim_click(true); }, kQuarter},
        {"guides muted, pan", [](WarpAudioEngine &e) {
             e.set_guide_track_muted(true);
             e.set_track_comp_muted("keys", false);
             e.set_track_state("mono", false, false, std::nullopt, 1.0);
         }, kQuarter},
        {"seek back, guides on", [](WarpAudioEngine &e) {
             e.set_guide_track_muted(false);
             e.seek(300);
         }, kSecond},
        {"envelope", [](WarpAudioEngine &e) { e.set_output_envelope(1400, 2600, 200, 300); e.seek(1000); }, 2 * kSecond},
        {"moves", [](WarpAudioEngine &e) {
             e.clear_output_envelope();
             e.update_guide_clip_offset("cue", -50);
             e.update_track_offset("keys", 500);
             e.remove_track("early");
             e.remove_guide_clip("cue2");
             e.seek(0);
         }, kSecond},
        {"pause and resume", [](WarpAudioEngine &e) { e.pause(); e.play(); }, kHalf},
    };
    const std::vector<Step> warping = {
        {"start", [](WarpAudioEngine &e) { e.play(); }, kSecond},
        {"seek", [](WarpAudioEngine &e) { e.seek(2000); }, kHalf},
        {"song tempo", [](WarpAudioEngine &e) { e.set_tempo_ratio(0.9); }, kHalf},
        {"song pitch", [](WarpAudioEngine &e) { e.set_pitch_semitones(3); }, kHalf},
        {"role to drums", [](WarpAudioEngine &e) { e.set_track_role("bass", TrackRole::DRUMS); }, kHalf},
        {"eq on a live stem", [](WarpAudioEngine &e) { e.set_track_eq("keys", {6, 0, -6, 0}); }, kHalf},
        {"seek into a stem's start", [](WarpAudioEngine &e) { e.seek(100); }, kHalf},
        {"song markers", [](WarpAudioEngine &e) { e.set_song_warp_markers({{0, 0}, {2000, 2400}}); }, kHalf},
        {"stem ratio and offset", [](WarpAudioEngine &e) {
             e.set_track_ratio("perc", 1.5);
             e.update_track_offset("drums", 700);
         }, kHalf},
        {"pitch follow off", [](WarpAudioEngine &e) { e.set_track_pitch_follow("keys", false); }, kHalf},
        {"a stem added while playing", [](WarpAudioEngine &e) {
             add_stem(e, stem_model("late", TrackRole::GUITAR, 1800), glide(2, 2));
         }, kHalf},
    };
    struct Scenario {
        const char *what;
        void (*load)(WarpAudioEngine &);
        const std::vector<Step> *steps;
    };
    for (const Scenario &sc : {Scenario{"mix rules", load_mix_song, &mix_rules},
                               Scenario{"warping", load_warp_song, &warping}}) {
        SCOPED_TRACE(sc.what);
        auto ref = reference();
        WarpAudioEngine &reference = *ref;
        sc.load(reference);
        auto engine = native();
        ASSERT_TRUE(engine);
        sc.load(*engine);
        for (const Step &step : *sc.steps) {
            SCOPED_TRACE(step.what);
            step.apply(reference);
            step.apply(*engine);
            const std::vector<float> want = render(reference, step.frames);
            const std::vector<float> got = play(*engine, step.frames);
            ASSERT_EQ(got.size(), want.size());
            size_t differ = 0;
            for (size_t i = 0; i < got.size(); ++i) differ += std::abs(got[i] - want[i]) > 1e-6f;
            EXPECT_EQ(differ, 0u);
            EXPECT_EQ(engine->get_time_ms(), reference.get_time_ms());
        }
    }
}

// ---- what the engine sends to the stream ------------------------------------------------------

TEST_F(NativeEngineTest, PushesOnlyWhatAChangeNeeds) {
    auto engine = native();
    ASSERT_TRUE(engine);
    TrackModel bass = stem_model("bass", TrackRole::BASS, 100);
    add_stem(*engine, bass, glide(3, 2));
    add_stem(*engine, stem_model("keys", TrackRole::KEYS, 200), glide(3, 2));
    add_stem(*engine, stem_model("plain"), glide(3, 2));
    engine->set_pitch_semitones(0.5);  // every stem streams now
    engine->play();
    play(*engine, 4096);
    auto ops_for = [&](const QString &id) {
        QStringList out;
        for (const auto &c : calls->calls())
            if (c.id == id) out << c.op;
        return out;
    };

    calls->clear();
    engine->set_tempo_ratio(0.8);
    for (const char *id : {"bass", "keys", "plain"})
        EXPECT_EQ(ops_for(id), (QStringList{"update_live_map", "set_track_transpose"})) << id;
    calls->clear();
    engine->set_pitch_semitones(-2);
    EXPECT_TRUE(calls->of("configure_live").empty());
    for (const auto &c : calls->of("set_track_transpose")) EXPECT_EQ(c.value, -2.0);

    calls->clear();
    engine->set_track_role("bass", TrackRole::GUITAR);  // same preset: the map again
    EXPECT_EQ(ops_for("bass"), (QStringList{"update_live_map", "set_track_transpose"}));
    engine->set_track_role("bass", QStringLiteral("Drums"));
    const auto configured = calls->of("configure_live");
    ASSERT_EQ(configured.size(), 1u);
    EXPECT_TRUE(configured[0].transient);

    calls->clear();
    engine->set_track_eq("keys", {6, 0, -6, 0});
    const auto sources = calls->of("set_live_source");
    ASSERT_EQ(ops_for("keys"), QStringList{"set_live_source"});
    EXPECT_NE(sources[0].samples, nullptr);

    // A stem that stops streaming becomes a plain buffer, and its EQ sends
    // the filtered samples.
    engine->set_pitch_semitones(0);
    engine->set_tempo_ratio(1.0);
    engine->update_track_offset("plain", 0);
    calls->clear();
    engine->set_track_eq("plain", {0, 3, 0, 0});
    const auto buffers = calls->of("set_track_buffer");
    ASSERT_EQ(ops_for("plain"), QStringList{"set_track_buffer"});
    {
        std::lock_guard l(engine->lock());
        const AudioTrack &t = *engine->tracks()[2];
        EXPECT_EQ(buffers[0].samples, t.data);
        EXPECT_NE(t.data, t.data_dry);
    }
}

TEST_F(NativeEngineTest, SongPitchReachingTheStreamIsClamped) {
    // A loaded song's pitch is stored as saved; the stream gets at most 24.
    auto engine = native();
    ASSERT_TRUE(engine);
    engine->load_song_tempo_pitch(1.0, 30.0);
    add_stem(*engine, stem_model("s", TrackRole::KEYS, 10), glide(1, 2));
    engine->set_tempo_ratio(0.9);
    const auto configured = calls->of("configure_live");
    ASSERT_EQ(configured.size(), 1u);
    EXPECT_EQ(configured[0].value, 24.0);
    for (const auto &c : calls->of("set_track_transpose")) EXPECT_EQ(c.value, 24.0);
}

TEST_F(NativeEngineTest, StateWithoutVolumeOrPanKeepsTheStreamsLevels) {
    auto engine = native();
    ASSERT_TRUE(engine);
    add_stem(*engine, stem_model("s"), constant_audio(kRate, 2, 0.5f));
    engine->set_track_state("s", false, false, 0.5, 1.0);
    engine->play();
    calls->clear();
    engine->set_track_state("s", false, false);
    const auto sent = calls->of("set_track_state");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_FALSE(sent[0].has_volume);
    EXPECT_FALSE(sent[0].has_pan);
    const std::vector<float> out = play(*engine, 256);
    EXPECT_FLOAT_EQ(out[0], 0.0f);   // still panned hard right
    EXPECT_FLOAT_EQ(out[1], 0.25f);  // at half volume
}

TEST_F(NativeEngineTest, ConstructorFailsWithTheReason) {
    test::LogCapture logs;
    struct Case {
        const char *what;
        bool missing;
        std::set<int> fail_open;
        const char *error;
    };
    for (const Case &c : {Case{"no stream", true, {}, "native audio_stream module not available"},
                          Case{"device does not open", false, {0}, "native audio stream failed to open a device"}}) {
        SCOPED_TRACE(c.what);
        backend->fail_open = c.fail_open;
        NativeStreamMaker make = c.missing ? NativeStreamMaker([] { return std::unique_ptr<INativeStream>(); })
                                           : maker();
        auto made = NativeWarpAudioEngine::create(kStereo, backend, test::recording_stretchers(log), make);
        ASSERT_FALSE(made);
        EXPECT_EQ(made.error(), QString::fromLatin1(c.error));
    }
    EXPECT_TRUE(logs.text().contains("Native audio stream: could not open device (system default)."));
    backend->fail_open.clear();
    EXPECT_TRUE(native_available());
    auto engine = native();
    ASSERT_TRUE(engine);
    EXPECT_TRUE(logs.text().contains("Native audio stream active (256 frames per block)."));
}

// ---- a swap of renders ------------------------------------------------------------------------

// Plays a block, and runs a change on another thread, between a pass's
// commit and its push to the stream: the moment a one-stem push from
// elsewhere (a role change, an EQ landing) could overtake the pass's own.
class RacedPushEngine : public NativeWarpAudioEngine {
public:
    RacedPushEngine(std::shared_ptr<FakeAudioBackend> device, NativeStreamOptions options)
        : NativeWarpAudioEngine(kStereo, device, StretcherFactory{},
                                [device, options] {
                                    return std::make_unique<NativeStream>(device, StretcherFactory{}, options);
                                }),
          device_(std::move(device)) {}
    ~RacedPushEngine() override {
        if (racer_.joinable()) racer_.join();
    }

    // The next pass runs `race` so; every block played is kept in `heard`.
    std::function<void()> race;
    std::vector<std::vector<float>> heard;
    void play_block() { heard.push_back(device_->stream()->pump(blocksize())); }
    void join_race() {
        if (racer_.joinable()) racer_.join();
    }

protected:
    void stems_changed(const std::vector<uint64_t> &uids) override {
        if (std::function<void()> change = std::exchange(race, nullptr)) {
            racer_ = std::thread([this, change] {
                change();
                raced_ = true;
            });
            // A push kept out of the gap ends only after it: the pass goes on.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
            while (!raced_ && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            play_block();
        }
        NativeWarpAudioEngine::stems_changed(uids);
    }

private:
    std::shared_ptr<FakeAudioBackend> device_;
    std::thread racer_;
    std::atomic<bool> raced_{false};
};

// A speed change's renders reach the stream with the move of the clock to
// their timeline in one push: a one-stem push from another thread between
// the pass's commit and its push neither carries the move with its stem
// alone nor puts that stem on a timeline the clock is not on yet. Two equal
// stems, panned apart, stay sample for sample together in every block.
TEST_F(NativeEngineTest, ASwapsMoveOfTheClockTravelsWithTheStemsOfItsPass) {
    const struct {
        const char *what;
        std::function<void(WarpAudioEngine &)> push;
    } racers[] = {
        {"a role change", [](WarpAudioEngine &e) { e.set_track_role("left", TrackRole::KEYS); }},
        {"an EQ landing", [](WarpAudioEngine &e) { e.set_track_eq("left", {0, 0, 0, 0}); }},
    };
    for (const auto &r : racers) {
        SCOPED_TRACE(r.what);
        RacedPushEngine engine(std::make_shared<FakeAudioBackend>(), options);
        for (const char *id : {"left", "right"}) add_stem(engine, stem_model(id), glide(4, 1));
        engine.set_track_state("left", false, false, 1.0, -1.0);
        engine.set_track_state("right", false, false, 1.0, 1.0);
        engine.play();
        for (int i = 0; i < 20; ++i) engine.play_block();
        engine.race = [&] { r.push(engine); };
        engine.set_tempo_ratio(1.0 / 0.8);
        engine.join_race();
        for (int i = 0; i < 20; ++i) engine.play_block();
        EXPECT_NEAR(engine.clock_timeline().tempo_ratio, 1.0 / 0.8, 1e-9);
        for (size_t b = 0; b < engine.heard.size(); ++b) {
            const std::vector<float> &block = engine.heard[b];
            float apart = 0.0f;
            for (size_t i = 0; i + 1 < block.size(); i += 2) apart = std::max(apart, std::abs(block[i] - block[i + 1]));
            EXPECT_LT(apart, 1e-6f) << "the stems apart in block " << b;
        }
    }
}

// Lets a whole pass of renders land at one point of an EQ change: after its
// filter, before its commit, or after its commit and before the stem's
// render for it is asked for.
template <class Engine>
class EqRaceEngine : public Engine {
public:
    using Engine::Engine;
    enum class At { Filtered, Committed };
    At at = At::Committed;
    std::function<void()> race;

protected:
    SharedFloatAudio filter_track_eq(const SharedFloatAudio &dry, const EqGains &gains, int rate) override {
        SharedFloatAudio wet = Engine::filter_track_eq(dry, gains, rate);
        if (at == At::Filtered) run_race();
        return wet;
    }
    void track_eq_changed(uint64_t uid) override {
        if (at == At::Committed) run_race();
        Engine::track_eq_changed(uid);
    }

private:
    void run_race() {
        if (std::function<void()> r = std::exchange(race, nullptr)) r();
    }
};

class NativeEqRaceEngine : public EqRaceEngine<NativeWarpAudioEngine> {
public:
    NativeEqRaceEngine(std::shared_ptr<FakeAudioBackend> device, NativeStreamOptions options)
        : EqRaceEngine(kStereo, device, StretcherFactory{},
                       [device, options] { return std::make_unique<NativeStream>(device, StretcherFactory{}, options); }) {}
};

// A speed change's pass of renders that lands in the middle of an EQ change
// of one stem (before the EQ commits, or between its commit and the render it
// asks for) leaves that stem with the others on the new timeline, on every
// engine: two equal stems panned apart, given the same EQ, end sample for
// sample together.
TEST_F(NativeEngineTest, ASpeedPassLandingInAnEqChangeLeavesTheStemWithTheOthers) {
    using Warp = EqRaceEngine<WarpAudioEngine>;
    const EqGains eq{3.0, 0.0, -2.0, 0.0};
    const auto check = [&](auto &engine, auto at) {
        engine.at = at;
        for (const char *id : {"left", "right"}) add_stem(engine, stem_model(id), glide(6, 1));
        engine.set_track_state("left", false, false, 1.0, -1.0);
        engine.set_track_state("right", false, false, 1.0, 1.0);
        engine.set_track_eq("right", eq);
        engine.play();
        std::vector<std::vector<float>> heard;
        const auto play_block = [&] { heard.push_back(backend->stream()->pump(engine.blocksize())); };
        for (int i = 0; i < 20; ++i) play_block();
        engine.race = [&] {
            // The sound card plays on while the pass renders and swaps in.
            std::atomic<bool> done{false};
            std::thread speed([&] {
                engine.set_tempo_ratio(1.0 / 0.8);
                done = true;
            });
            for (int guard = 0; !done && guard < 20000; ++guard) {
                play_block();
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            }
            speed.join();
        };
        engine.set_track_eq("left", eq);
        ASSERT_FALSE(engine.race) << "the pass never ran";
        // Once the swap's fade from the stems before it has played out.
        const size_t settled =
            heard.size() + size_t(swap_fade_frames(engine.sample_rate()) / engine.blocksize()) + 1;
        while (heard.size() < settled + 20) play_block();
        EXPECT_NEAR(engine.clock_timeline().tempo_ratio, 1.0 / 0.8, 1e-9);
        for (size_t b = settled; b < heard.size(); ++b) {
            float apart = 0.0f, loud = 0.0f;
            for (size_t i = 0; i + 1 < heard[b].size(); i += 2) {
                apart = std::max(apart, std::abs(heard[b][i] - heard[b][i + 1]));
                loud = std::max(loud, std::abs(heard[b][i + 1]));
            }
            EXPECT_GT(loud, 0.01f) << "block " << b << " silent";
            EXPECT_LT(apart, 1e-5f) << "the stems apart in block " << b;
        }
    };
    for (const auto at : {Warp::At::Filtered, Warp::At::Committed}) {
        SCOPED_TRACE(at == Warp::At::Filtered ? "the pass lands before the EQ commits"
                                              : "the pass lands between the EQ commit and its render");
        {
            SCOPED_TRACE("warp engine");
            backend = std::make_shared<FakeAudioBackend>();
            Warp engine(kStereo, backend, StretcherFactory{});
            check(engine, at);
        }
        {
            SCOPED_TRACE("native-stream engine");
            backend = std::make_shared<FakeAudioBackend>();
            NativeEqRaceEngine engine(backend, options);
            check(engine, static_cast<NativeEqRaceEngine::At>(at));
        }
    }
}

// ---- device, clock and lifecycle ------------------------------------------------------

TEST_F(NativeEngineTest, BlockSizeChangeWhilePlayingRestoresEverything) {
    auto engine = native();
    ASSERT_TRUE(engine);
    auto load = [](WarpAudioEngine &e) {
        load_mix_song(e);
        e.set_dim_state(true, -6);
        e.set_track_state("drums", false, false, 0.7);
        e.set_output_envelope(0, 3000, 0, 500);
        e.set_tempo_ratio(0.95);
    };
    load(*engine);
    engine->play();
    play(*engine, kRate);
    engine->apply_settings(std::nullopt, std::nullopt, 512);
    EXPECT_EQ(backend->opened.back().frames_per_block, 512);
    EXPECT_TRUE(engine->is_playing());
    EXPECT_EQ(engine->native_stream()->get_frame(), kRate);

    // Everything plays on as in an engine that was built at 512 and started there.
    auto ref = reference({kRate, 2, std::nullopt, 512});
    WarpAudioEngine &reference = *ref;
    load(reference);
    reference.seek(1000);
    reference.play();
    const std::vector<float> want = render(reference, kRate);
    const std::vector<float> got = play(*engine, kRate);
    ASSERT_EQ(got.size(), want.size());
    size_t differ = 0;
    for (size_t i = 0; i < got.size(); ++i) differ += std::abs(got[i] - want[i]) > 1e-6f;
    EXPECT_EQ(differ, 0u);
}

TEST_F(NativeEngineTest, RateChangeKeepsPlacesInMilliseconds) {
    auto engine = native();
    ASSERT_TRUE(engine);
    add_stem(*engine, stem_model("late", TrackRole::OTHER, 1000), constant_audio(kRate, 2, 0.5f));
    engine->add_guide_clip_raw("cue", constant_audio(kRate / 10, 2, 0.25f), 1500);
    engine->seek(500);
    engine->apply_settings(std::nullopt, 48000, std::nullopt);
    EXPECT_EQ(engine->native_stream()->get_frame(), 24000);
    engine->play();
    const std::vector<float> out = play(*engine, 60000);
    // Converted audio starts with the filter's half-way step.
    auto first_at_least = [&](float level) {
        for (size_t i = 0; i < out.size(); i += 2)
            if (out[i] >= level) return static_cast<double>(i / 2 + 24000);
        return -1.0;
    };
    EXPECT_NEAR(first_at_least(0.2f), 48000, 2);    // the stem at 1 s
    EXPECT_NEAR(first_at_least(0.6f), 72000, 2);    // stem and cue at 1.5 s
}

TEST_F(NativeEngineTest, RemovedStemStopsAtTheNextBlock) {
    auto engine = native();
    ASSERT_TRUE(engine);
    add_stem(*engine, stem_model("plain"), constant_audio(kRate, 2, 0.25f));
    add_stem(*engine, stem_model("live", TrackRole::KEYS, 10), glide(1, 2));
    engine->play();
    play(*engine, 2048);
    engine->remove_track("live");
    engine->remove_track("plain");
    const std::vector<float> out = play(*engine, 256);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return v == 0.0f; }));
}

TEST_F(NativeEngineTest, UnderrunsComeFromTheStreamAndNoStatusIsKept) {
    auto engine = native();
    ASSERT_TRUE(engine);
    engine->play();
    for (unsigned flags : {unsigned(STATUS_OUTPUT_UNDERFLOW), unsigned(STATUS_PRIMING_OUTPUT),
                           unsigned(STATUS_OUTPUT_UNDERFLOW | STATUS_OUTPUT_OVERFLOW)})
        backend->stream()->pump(256, flags);
    EXPECT_EQ(engine->get_underrun_count(), 2);
    EXPECT_EQ(engine->reset_underrun_count(), 2);
    EXPECT_EQ(engine->get_underrun_count(), 0);
    EXPECT_EQ(engine->get_last_callback_status(), QString());
    EXPECT_EQ(engine->get_last_underrun_time(), 0.0);
}

TEST_F(NativeEngineTest, ClockAndTransport) {
    backend->latency = 0.01;
    auto engine = native();
    ASSERT_TRUE(engine);
    EXPECT_EQ(engine->get_time_ms(), 0);
    engine->play();
    play(*engine, kRate);
    // One block and the device latency behind the clock.
    EXPECT_EQ(engine->get_time_ms(), (kRate - 441 - 256) * 1000 / kRate);
    engine->seek(5000);
    EXPECT_EQ(engine->native_stream()->get_frame(), 5 * kRate);
    engine->stop();
    EXPECT_FALSE(engine->is_playing());
    EXPECT_EQ(engine->native_stream()->get_frame(), 0);
    EXPECT_EQ(engine->current_frame(), 0);

    engine->close();
    engine->close();
    EXPECT_FALSE(engine->output_ready());
    EXPECT_EQ(engine->get_time_ms(), 0);
    engine->play();
    EXPECT_FALSE(engine->is_playing());
    engine->seek(1000);
    EXPECT_EQ(engine->get_underrun_count(), 0);
}

// ---- real time ------------------------------------------------------------------------------------

TEST_F(NativeEngineTest, CallbackNeverWaitsForTheEngineLock) {
    auto engine = native();
    ASSERT_TRUE(engine);
    auto ref = reference();
    WarpAudioEngine &reference = *ref;
    for (WarpAudioEngine *e : {static_cast<WarpAudioEngine *>(engine.get()), &reference}) {
        load_warp_song(*e);
        e->play();
    }
    play(*engine, kHalf);
    render(reference, kHalf);

    std::unique_lock held(engine->lock());
    auto blocks = std::async(std::launch::async, [&] { return play(*engine, kHalf); });
    const bool finished = blocks.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    held.unlock();
    ASSERT_TRUE(finished) << "the callback waited for the engine's lock";
    const std::vector<float> got = blocks.get();
    const std::vector<float> want = render(reference, kHalf);
    ASSERT_EQ(got.size(), want.size());
    size_t differ = 0;
    for (size_t i = 0; i < got.size(); ++i) differ += std::abs(got[i] - want[i]) > 1e-6f;
    EXPECT_EQ(differ, 0u);
}

// Clearing a song's stems (a song change) never frees their samples on the
// caller's thread, playing or stopped, and they are freed once the stream's
// callback has let go of them.
TEST_F(NativeEngineTest, ClearedStemsAreFreedOffTheCallersThread) {
    for (const bool playing : {false, true}) {
        SCOPED_TRACE(playing ? "playing" : "stopped");
        std::mutex m;
        std::condition_variable freed;
        std::optional<std::thread::id> freed_on;
        auto device = std::make_shared<FakeAudioBackend>();
        NativeStream s(device, nullptr, options);
        ASSERT_TRUE(s.open(-1, kRate, 2, 256));
        {
            const SharedFloatAudio made = constant_audio(kRate, 2, 0.5f);
            SharedFloatAudio stem(new FloatAudio(*made), [&](const FloatAudio *a) {
                delete a;
                std::lock_guard l(m);
                freed_on = std::this_thread::get_id();
                freed.notify_all();
            });
            s.set_track_buffer("a", stem, 0, StemMix{});
        }
        if (playing) {
            s.set_playing(true);
            ASSERT_TRUE(s.start());
            device->stream()->pump(256);
        }
        s.clear();
        if (playing) device->stream()->pump(256);  // the callback hands the old state back
        std::unique_lock l(m);
        ASSERT_TRUE(freed.wait_for(l, std::chrono::seconds(5), [&] { return freed_on.has_value(); }));
        EXPECT_NE(*freed_on, std::this_thread::get_id());
    }
}

TEST_F(NativeEngineTest, SettersNeverWaitForADeviceThatStoppedCallingBack) {
    // The device plays one block, then stops pulling (unplugged, suspended).
    // Every call returns without waiting for it and the states waiting for
    // the callback do not pile up: a stem buffer is held by the stream's
    // own lists and a few states only, however many calls were made. Once
    // the device pulls again it plays what a stream that was given only the
    // last calls plays.
    using Call = std::function<void(NativeStream &, int)>;
    const struct {
        const char *what;
        Call call;
    } cases[] = {
        {"dim", [](NativeStream &s, int i) { s.set_dim(i % 2 == 0, 0.1 + (i % 7) * 0.1); }},
        {"stem state",
         [](NativeStream &s, int i) { s.set_track_state("a", false, false, true, (i % 10) / 10.0, true, (i % 5 - 2) / 2.0); }},
        {"envelope", [](NativeStream &s, int i) { s.set_envelope(i % 300, 0, i % 50, 0, i % 3 != 0); }},
        {"seek and dim",
         [](NativeStream &s, int i) {
             if (i % 2) s.seek(int64_t(i) * 64, nullptr);
             else s.set_dim(true, 0.05 * (i % 20));
         }},
    };
    constexpr int kCalls = 10'000;
    // The playing state, one waiting for the callback and the stream's own
    // lists, with room to spare: nothing near the number of calls.
    constexpr long kHeld = 16;
    const SharedFloatAudio stem = constant_audio(4 * kRate, 2, 0.5f);
    const auto started = [&](const std::shared_ptr<FakeAudioBackend> &device) {
        auto s = std::make_unique<NativeStream>(device, nullptr, options);
        EXPECT_TRUE(s->open(-1, kRate, 2, 256));
        s->set_track_buffer("a", stem, 0, StemMix{});
        s->set_playing(true);
        EXPECT_TRUE(s->start());
        device->stream()->pump(256);
        return s;
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        auto stalled_device = std::make_shared<FakeAudioBackend>();
        auto reference_device = std::make_shared<FakeAudioBackend>();
        auto stalled = started(stalled_device);
        for (int i = 0; i < kCalls; ++i) {
            c.call(*stalled, i);
            ASSERT_LE(stem.use_count(), kHeld) << "after call " << i + 1;
        }
        auto reference = started(reference_device);
        for (int i = kCalls - 2; i < kCalls; ++i) c.call(*reference, i);
        EXPECT_EQ(stalled->get_frame(), reference->get_frame());
        EXPECT_EQ(stalled_device->stream()->pump(256), reference_device->stream()->pump(256));
        EXPECT_EQ(stalled->get_frame(), reference->get_frame());
        stalled.reset();
        reference.reset();
    }
    // What the streams let go on the way is freed off the calling thread,
    // soon after: then nothing holds the stem any more.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (stem.use_count() > 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(stem.use_count(), 1);
}

TEST_F(NativeEngineTest, ProducerThreadsStretchAndTheCallbackOnlyMixes) {
    // Real producer threads: the clock waits whenever a stem is late, so the
    // output is still every frame of the warp engine's, while no stretcher
    // is ever made, reset or run on the device's thread.
    options = NativeStreamOptions{3, 4, 0.0, 60.0, true};
    auto engine = native();
    ASSERT_TRUE(engine);
    ASSERT_EQ(stream->producer_threads(), 3);
    auto ref = reference();
    WarpAudioEngine &reference = *ref;
    for (WarpAudioEngine *e : {static_cast<WarpAudioEngine *>(engine.get()), &reference}) {
        load_warp_song(*e);
        e->play();
    }
    std::set<std::thread::id> device_threads;
    auto compare = [&](int64_t frames) {
        std::vector<float> got;
        std::thread device([&] { got = play(*engine, frames); });
        device_threads.insert(device.get_id());
        device.join();
        const std::vector<float> want = render(reference, frames);
        ASSERT_EQ(got.size(), want.size());
        size_t differ = 0;
        for (size_t i = 0; i < got.size(); ++i) differ += std::abs(got[i] - want[i]) > 1e-6f;
        EXPECT_EQ(differ, 0u);
    };
    compare(kSecond);
    for (double ms : {2500.0, 400.0, 3300.0}) {
        SCOPED_TRACE(ms);
        engine->seek(ms);
        reference.seek(ms);
        compare(kHalf);
    }
    for (const StretcherEvent &e : log->events())
        EXPECT_FALSE(device_threads.count(e.thread)) << "stretcher " << e.serial << " used by the callback";
    EXPECT_GT(log->of(StretcherEvent::Reset).size(), 8u);
}

} // namespace
} // namespace qv
