#include "core/engine/warp_audio_engine.h"

#include "core/app/log_capture.h"
#include "core/engine/engine_test_support.h"
#include "core/timing/audio_probe.h"
#include "fakes/recording_stretcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <atomic>
#include <chrono>
#include <set>
#include <thread>

namespace qv {
namespace {

using test::add_stem;
using test::constant_audio;
using test::FakeAudioBackend;
using test::render;
using test::stem_model;
using test::StretcherEvent;
using test::StretcherLog;
using test::tone_audio;
using test::glide;
using test::kRate;
using test::kStereo;

const EngineConfig kMono{kRate, 1, std::nullopt, 256};

double glide_time(const std::vector<float> &mono, size_t from) {
    return (test::peak_frequency(mono, from, 4096, kRate) - 200.0) / 10.0;
}

class WarpEngineTest : public ::testing::Test {
protected:
    std::shared_ptr<FakeAudioBackend> backend = std::make_shared<FakeAudioBackend>();
    std::shared_ptr<StretcherLog> log = std::make_shared<StretcherLog>();

    std::unique_ptr<WarpAudioEngine> live(EngineConfig config = kStereo) {
        auto e = std::make_unique<WarpAudioEngine>(config, backend, test::recording_stretchers(log));
        WarpAudioEngine *raw = e.get();
        log->lock_probe = [raw] {
            bool free = false;
            std::thread([&] {
                if (raw->lock().try_lock()) {
                    free = true;
                    raw->lock().unlock();
                }
            }).join();
            return free;
        };
        return e;
    }
    std::unique_ptr<WarpAudioEngine> prerender(EngineConfig config = kStereo) {
        return std::make_unique<WarpAudioEngine>(config, backend, nullptr);
    }
};

// Loads the same stems, guide clip and mix into any engine.
void load_song(AudioEngine &e) {
    add_stem(e, stem_model("drums", TrackRole::DRUMS), glide(3, 2));
    add_stem(e, stem_model("keys", TrackRole::KEYS, 250), glide(2, 2));
    add_stem(e, stem_model("early", TrackRole::BASS, -100), glide(2, 2));
    add_stem(e, stem_model("mono", TrackRole::VOCALS, 40), glide(1, 1));
    e.add_guide_clip_raw("cue", constant_audio(kRate / 10, 2, 0.2f), 500);
    e.set_track_state("keys", false, false, 0.5, -0.3);
    e.set_dim_state(true, -6);
}

TEST_F(WarpEngineTest, IdentitySettingsSoundLikeThePlainMixer) {
    AudioEngine plain(kStereo, backend);
    load_song(plain);
    plain.play();
    const std::vector<float> reference = render(plain, 3 * kRate);
    plain.seek(1234);
    const std::vector<float> after_seek = render(plain, kRate / 2);

    for (bool streaming : {false, true}) {
        SCOPED_TRACE(streaming ? "streaming" : "pre-render");
        auto engine = streaming ? live() : prerender();
        load_song(*engine);
        {
            // A stem at offset 0 plays its own buffer; with the streaming
            // stretcher any other offset streams at ratio 1.
            std::lock_guard l(engine->lock());
            for (const auto &t : engine->tracks()) {
                EXPECT_EQ(t->warp.live, streaming && t->model_id != "drums") << qPrintable(t->model_id);
                if (t->model_id == "drums") {
                    EXPECT_EQ(t->data, t->warp.orig_data);
                }
            }
        }
        engine->play();
        EXPECT_EQ(render(*engine, 3 * kRate), reference);
        engine->seek(1234);
        EXPECT_EQ(render(*engine, kRate / 2), after_seek);
    }
}

TEST_F(WarpEngineTest, RatiosAndPitchAreClamped) {
    auto engine = live();
    add_stem(*engine, stem_model("s"), glide(1, 2));
    struct Case {
        double asked, stored;
    };
    for (const Case &c : {Case{5.0, 4.0}, Case{0.1, 0.25}, Case{0.8, 0.8}}) {
        engine->set_tempo_ratio(c.asked);
        EXPECT_DOUBLE_EQ(engine->tempo_ratio(), c.stored);
    }
    engine->set_track_ratio("s", 9.0);
    EXPECT_DOUBLE_EQ(engine->params()->track_ratio.at("s"), 4.0);
    engine->set_pitch_semitones(30);
    EXPECT_DOUBLE_EQ(engine->pitch_semitones(), 24.0);
    log->clear();
    engine->set_pitch_semitones(24.0 + 1e-10);  // what it already has: nothing happens
    EXPECT_TRUE(log->of(StretcherEvent::Transpose).empty());
    engine->set_pitch_semitones(-31);
    EXPECT_DOUBLE_EQ(engine->pitch_semitones(), -24.0);
}

TEST_F(WarpEngineTest, SongPitchReachingTheStretcherIsClamped) {
    // A loaded song's pitch is stored as saved; the stretcher still gets at
    // most 24 semitones, as the export's offline stretch does.
    auto engine = live();
    engine->load_song_tempo_pitch(1.0, 30.0);
    add_stem(*engine, stem_model("s"), glide(1, 2));
    const auto transposes = log->of(StretcherEvent::Transpose);
    ASSERT_FALSE(transposes.empty());
    for (const auto &e : transposes) EXPECT_EQ(e.semitones, 24.0);
}

TEST_F(WarpEngineTest, AfterASeekEveryLiveStemStartsOnThePlayhead) {
    const SharedFloatAudio source = glide(8, 2);
    struct Case {
        const char *what;
        TrackRole role;
        qint64 offset_ms;
        double ratio;
    };
    for (const Case &c : {Case{"tonal", TrackRole::KEYS, 300, 1.0}, Case{"percussive", TrackRole::DRUMS, 123, 1.0},
                          Case{"stretched", TrackRole::KEYS, 200, 1.5},
                          Case{"stretched percussive", TrackRole::PERCUSSION, 0, 0.7}}) {
        SCOPED_TRACE(c.what);
        auto engine = live();
        TrackModel m = stem_model("s", c.role, c.offset_ms);
        m.stretch_ratio = c.ratio;
        add_stem(*engine, m, source);
        engine->play();
        render(*engine, kRate / 4);
        for (double seek_ms : {2500.0, 1000.0, 4321.0}) {
            engine->seek(seek_ms);
            const std::vector<float> out = render(*engine, 256);
            // The source frame the map puts at the playhead comes first.
            const double src_ms = (seek_ms - c.offset_ms) / c.ratio;
            const auto src = static_cast<int64_t>(std::llround(src_ms * kRate / 1000.0));
            for (int i = 0; i < 8; ++i)
                EXPECT_NEAR(out[2 * i], source->samples[2 * (src + i)], 0.02) << seek_ms << " frame " << i;
        }
    }
}

TEST_F(WarpEngineTest, LiveStemFollowsASpeedChangeAtOnce) {
    // Stream at one minute, then speed up by 10 %: the live stem and the
    // pre-rendered one both go on from the song time they had reached (60.4 s
    // of the source), the clock moved to it on the new timeline, instead of
    // jumping to what the new timeline has at the old clock (six seconds on).
    const SharedFloatAudio source = glide(75, 1);
    auto streaming = live(kMono);
    auto rendered = prerender(kMono);
    for (WarpAudioEngine *e : {streaming.get(), rendered.get()}) {
        add_stem(*e, stem_model("s", TrackRole::KEYS, 100), source);
        e->seek(60000);
        e->play();
        render(*e, kRate / 2);
        e->set_tempo_ratio(1.0 / 1.1);
    }
    const std::vector<float> a = render(*streaming, kRate / 2);
    const std::vector<float> b = render(*rendered, kRate / 2);
    // The window read is centred 2048 frames on: 0.05 s of the source.
    const double expected = 60.5 - 0.1 + 0.05;
    EXPECT_NEAR(glide_time(b, 0), expected, 0.06);
    for (WarpAudioEngine *e : {streaming.get(), rendered.get()})
        EXPECT_NEAR(double(e->get_time_ms()), 60500.0 / 1.1 + 500.0 - 1000.0 * 256 / kRate, 20.0) << "the clock";
    EXPECT_NEAR(glide_time(a, 0), glide_time(b, 0), 0.03);
    EXPECT_NEAR(glide_time(a, kRate / 4), glide_time(b, kRate / 4), 0.03);
}

TEST_F(WarpEngineTest, StretchersAreMadeAndResetOffTheLockAndTheAudioThread) {
    auto engine = live();
    std::set<std::thread::id> audio_threads;
    auto play_a_while = [&] {
        std::thread audio([&] { render(*engine, 4096); });
        audio_threads.insert(audio.get_id());
        audio.join();
    };
    add_stem(*engine, stem_model("bass", TrackRole::BASS, 50), glide(6, 2));
    add_stem(*engine, stem_model("drums", TrackRole::DRUMS, 20), glide(6, 2));
    engine->play();
    play_a_while();
    engine->seek(2000);
    play_a_while();
    engine->set_track_state("bass", true, false);
    play_a_while();
    engine->set_track_state("bass", false, false);
    play_a_while();
    engine->set_tempo_ratio(0.9);
    play_a_while();
    engine->set_track_role("bass", TrackRole::DRUMS);
    play_a_while();
    engine->set_pitch_semitones(3);
    play_a_while();
    engine->seek(500);
    play_a_while();

    const auto made = log->of(StretcherEvent::Created);
    const auto resets = log->of(StretcherEvent::Reset);
    EXPECT_GE(made.size(), 6u);
    EXPECT_GE(resets.size(), 3u);
    for (const auto &e : made) {
        EXPECT_TRUE(e.lock_free) << "stretcher " << e.serial << " made under the lock";
        EXPECT_FALSE(audio_threads.count(e.thread)) << "stretcher " << e.serial << " made by the callback";
    }
    for (const auto &e : resets) {
        EXPECT_TRUE(e.lock_free) << "stretcher " << e.serial << " reset under the lock";
        EXPECT_FALSE(audio_threads.count(e.thread)) << "stretcher " << e.serial << " reset by the callback";
    }
    // Every block still streamed (the callback did the processing).
    bool processed_on_audio = false;
    for (const auto &e : log->of(StretcherEvent::Process)) processed_on_audio |= audio_threads.count(e.thread) > 0;
    EXPECT_TRUE(processed_on_audio);
}

TEST_F(WarpEngineTest, RoleChangesSwapThePresetOnlyWhenItChanges) {
    auto engine = live();
    add_stem(*engine, stem_model("s", TrackRole::BASS, 10), glide(2, 2));
    engine->play();
    render(*engine, 1024);
    log->clear();
    engine->set_track_role("s", TrackRole::GUITAR);
    EXPECT_TRUE(log->of(StretcherEvent::Created).empty());
    engine->set_track_role("s", QStringLiteral("Drums"));
    const auto made = log->of(StretcherEvent::Created);
    ASSERT_FALSE(made.empty());
    for (const auto &e : made) EXPECT_TRUE(e.transient);
    std::lock_guard l(engine->lock());
    const AudioTrack &t = *engine->tracks()[0];
    EXPECT_TRUE(t.warp.stretcher->transient());
    EXPECT_FALSE(t.is_click);
}

TEST_F(WarpEngineTest, ClickRoleAndPerStemRecords) {
    auto engine = prerender();
    TrackModel stretched = stem_model("stretched");
    stretched.stretch_ratio = 1.5;
    stretched.warp_markers = {{0, 0}, {1000, 1200}};
    TrackModel unit = stem_model("unit");
    unit.stretch_ratio = 1.0;
    TrackModel baked = stem_model("baked");
    baked.stretch_ratio = 2.0;
    baked.warp_markers = stretched.warp_markers;
    add_stem(*engine, stretched, glide(1, 2));
    add_stem(*engine, unit, glide(1, 2));
    EXPECT_TRUE(engine->add_track(baked, AudioSegment(), true, true, glide(1, 2)));
    const auto p = engine->params();
    EXPECT_EQ(p->track_ratio.count("stretched"), 1u);
    EXPECT_EQ(p->track_markers.count("stretched"), 1u);
    EXPECT_EQ(p->track_ratio.count("unit"), 0u);
    EXPECT_EQ(p->track_ratio.count("baked"), 0u);
    EXPECT_EQ(p->track_markers.count("baked"), 0u);
    engine->set_track_role("unit", TrackRole::CLICK);
    engine->remove_track("stretched");
    EXPECT_EQ(engine->params()->track_ratio.count("stretched"), 0u);
    std::lock_guard l(engine->lock());
    EXPECT_TRUE(engine->tracks()[0]->is_click);
}

TEST_F(WarpEngineTest, PrerenderedForms) {
    auto engine = prerender();
    const SharedFloatAudio src = glide(2, 2);
    add_stem(*engine, stem_model("plain"), src);
    add_stem(*engine, stem_model("click", TrackRole::CLICK), src);
    EXPECT_TRUE(engine->add_track(stem_model("baked"), AudioSegment(), true, true, src));
    auto form = [&](const QString &id) {
        std::lock_guard l(engine->lock());
        for (const auto &t : engine->tracks())
            if (t->model_id == id) return std::make_tuple(t->data, t->offset_frames, t->length_frames);
        return std::make_tuple(SharedFloatAudio(), int64_t(0), int64_t(0));
    };
    // Normalisation stretches every stem but the exempt click.
    engine->set_tempo_norm({{0, 0}, {1000, 1100}}, QStringLiteral("click"));
    EXPECT_NEAR(double(std::get<2>(form("plain"))), 2.0 * kRate + 0.1 * kRate, 2.0);
    EXPECT_EQ(std::get<0>(form("click")), src);
    // The song tempo leaves a prebaked stem alone.
    engine->set_tempo_ratio(2.0);
    EXPECT_EQ(std::get<0>(form("baked")), src);
    EXPECT_NEAR(double(std::get<2>(form("click"))), 4.0 * kRate, 2.0);
    // Back to neutral: the unwarped buffer again.
    engine->set_tempo_ratio(1.0);
    engine->set_tempo_norm({}, std::nullopt);
    EXPECT_EQ(std::get<0>(form("plain")), src);
    // Pitch alone pre-renders once at ratio 1; without following the song
    // pitch the stem is the plain buffer again.
    engine->set_pitch_semitones(3);
    EXPECT_NE(std::get<0>(form("plain")), src);
    EXPECT_EQ(std::get<2>(form("plain")), 2 * kRate);
    engine->set_track_pitch_follow("plain", false);
    EXPECT_EQ(std::get<0>(form("plain")), src);
    EXPECT_NE(std::get<0>(form("click")), src);
}

// Without a streaming stretcher a pitch change renders again only the stems
// it retunes, so it is heard sooner: the song pitch those that follow it,
// a stem's pitch follow that stem while the song is pitched.
TEST_F(WarpEngineTest, APitchChangeRendersAgainOnlyTheStemsItRetunes) {
    auto engine = prerender();
    add_stem(*engine, stem_model("keys", TrackRole::KEYS), glide(2, 2));
    add_stem(*engine, stem_model("click", TrackRole::CLICK), glide(2, 2));
    engine->set_track_pitch_follow("click", false);
    engine->set_tempo_ratio(1.1);
    auto buffer = [&](const QString &id) {
        std::lock_guard l(engine->lock());
        for (const auto &t : engine->tracks())
            if (t->model_id == id) return t->data;
        return SharedFloatAudio();
    };
    struct Case {
        const char *name;
        std::function<void(WarpAudioEngine &)> change;
        bool keys_rendered, click_rendered;
    };
    const Case cases[] = {
        {"song pitch +3", [](WarpAudioEngine &e) { e.set_pitch_semitones(3); }, true, false},
        {"the click follows", [](WarpAudioEngine &e) { e.set_track_pitch_follow("click", true); }, false, true},
        {"the click stops following", [](WarpAudioEngine &e) { e.set_track_pitch_follow("click", false); }, false, true},
        {"song pitch back to 0", [](WarpAudioEngine &e) { e.set_pitch_semitones(0); }, true, false},
        {"unpitched, the keys stop following", [](WarpAudioEngine &e) { e.set_track_pitch_follow("keys", false); }, false, false},
        {"unpitched, the click follows", [](WarpAudioEngine &e) { e.set_track_pitch_follow("click", true); }, false, false},
        {"song pitch -2: only the click follows", [](WarpAudioEngine &e) { e.set_pitch_semitones(-2); }, false, true},
        {"song tempo", [](WarpAudioEngine &e) { e.set_tempo_ratio(0.9); }, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const SharedFloatAudio keys = buffer("keys"), click = buffer("click");
        c.change(*engine);
        EXPECT_EQ(buffer("keys") != keys, c.keys_rendered);
        EXPECT_EQ(buffer("click") != click, c.click_rendered);
    }
    // What is kept is what a render from scratch gives.
    auto fresh = prerender();
    add_stem(*fresh, stem_model("keys", TrackRole::KEYS), glide(2, 2));
    add_stem(*fresh, stem_model("click", TrackRole::CLICK), glide(2, 2));
    fresh->set_track_pitch_follow("keys", false);
    fresh->set_pitch_semitones(-2);
    fresh->set_tempo_ratio(0.9);
    engine->seek(0);
    engine->play();
    fresh->play();
    const std::vector<float> heard = render(*engine, 2 * kRate);
    EXPECT_EQ(heard, render(*fresh, 2 * kRate));
    EXPECT_GT(*std::max_element(heard.begin(), heard.end()), 0.1f);
}

// An add that would render (a song not at 100 %, pitched or warped) leaves
// the stem silent and asks for its render, so a load never renders on the
// thread that adds; rendered when asked, it plays as one rendered at its add.
TEST_F(WarpEngineTest, AStemThatNeedsARenderGoesInSilentAndIsRenderedWhenAsked) {
    const SharedFloatAudio src = glide(2, 2);
    struct Case {
        const char *name;
        std::function<void(WarpAudioEngine &)> song;
        bool renders;
    };
    const Case cases[] = {
        {"song at 100 %", [](WarpAudioEngine &) {}, false},
        {"song at 90 %", [](WarpAudioEngine &e) { e.load_song_tempo_pitch(1.0 / 0.9, 0.0); }, true},
        {"song pitched +2", [](WarpAudioEngine &e) { e.load_song_tempo_pitch(1.0, 2.0); }, true},
        {"song warp markers", [](WarpAudioEngine &e) { e.set_song_warp_markers({{0, 0}, {1000, 1250}}); }, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto deferred = prerender(), direct = prerender();
        int asked = 0;
        deferred->defer_stem_renders([&] { ++asked; });
        c.song(*deferred);
        c.song(*direct);
        add_stem(*deferred, stem_model("keys", TrackRole::KEYS), src);
        add_stem(*direct, stem_model("keys", TrackRole::KEYS), src);
        EXPECT_EQ(asked, c.renders ? 1 : 0);
        deferred->play();
        direct->play();
        const std::vector<float> expected = render(*direct, 3 * kRate);
        ASSERT_GT(*std::max_element(expected.begin(), expected.end()), 0.1f);
        std::vector<float> heard = render(*deferred, 3 * kRate);
        if (c.renders) {
            EXPECT_EQ(*std::max_element(heard.begin(), heard.end()), 0.0f) << "silent until rendered";
            deferred->render_pending_stems();
            deferred->seek(0);
            heard = render(*deferred, 3 * kRate);
        }
        EXPECT_EQ(heard, expected);
        deferred->render_pending_stems();  // nothing left: nothing changes
        deferred->seek(0);
        EXPECT_EQ(render(*deferred, 3 * kRate), expected);
    }
    // A stem told right after its add that it does not follow the song's
    // pitch (the drums of a pitched song) waits for its one render as well.
    auto deferred = prerender(), direct = prerender();
    deferred->defer_stem_renders([] {});
    for (WarpAudioEngine *e : {deferred.get(), direct.get()}) {
        e->load_song_tempo_pitch(1.0 / 0.9, 2.0);
        add_stem(*e, stem_model("drums", TrackRole::DRUMS), src);
        e->set_track_pitch_follow("drums", false);
        e->play();
    }
    const std::vector<float> silent = render(*deferred, 3 * kRate);
    EXPECT_EQ(*std::max_element(silent.begin(), silent.end()), 0.0f) << "rendered by the follow";
    deferred->render_pending_stems();
    deferred->seek(0);
    EXPECT_EQ(render(*deferred, 3 * kRate), render(*direct, 3 * kRate));
}

// While a change is rendered the stems play their previous render, sample
// for sample, without a block waiting; from the swap on, the new one plays
// on the same clock.
TEST_F(WarpEngineTest, WhileAPreRenderRunsThePreviousRenderPlaysOnUntilTheSwap) {
    const SharedFloatAudio src = glide(12, 2);
    auto at_tempo = [&](double ratio) {
        auto e = prerender();
        add_stem(*e, stem_model("keys", TrackRole::KEYS), src);
        add_stem(*e, stem_model("drums", TrackRole::DRUMS, 120), src);
        e->set_tempo_ratio(ratio);
        e->play();
        return e;
    };
    const int64_t frames = 13 * kRate;
    auto old_engine = at_tempo(1.1), new_engine = at_tempo(0.9);
    const std::vector<float> before = render(*old_engine, frames), after = render(*new_engine, frames);

    auto engine = at_tempo(1.1);
    const int block = engine->blocksize();
    std::vector<float> out(static_cast<size_t>(block) * 2);
    std::atomic<bool> done{false};
    std::thread change([&] {
        engine->set_tempo_ratio(0.9);
        done = true;
    });
    // Each block is the previous render's until the swap; the clock then
    // moves to the same song time on the new timeline, one block fades from
    // the previous render into the new one, and every block after that is
    // the new render's from there: nothing else is ever heard.
    int during = 0, old_blocks = 0, other = 0;
    bool swapped = false;
    int64_t clock = 0;  // the engine's, in frames
    const auto same = [&](const std::vector<float> &ref, int64_t from) {
        return from >= 0 && size_t(from) * 2 + out.size() <= ref.size() &&
               std::equal(out.begin(), out.end(), ref.begin() + from * 2);
    };
    while (!done && clock + block <= frames) {
        engine->process_block(out.data(), block);
        if (!swapped && same(before, clock)) {
            ++old_blocks;
        } else if (!swapped) {
            swapped = true;
            clock = std::llround(double(clock) / 1.1 * 0.9);
        } else if (!same(after, clock)) {
            ++other;
        }
        clock += block, ++during;
        std::this_thread::sleep_for(std::chrono::milliseconds(3));  // about twice real time
    }
    change.join();
    EXPECT_GT(old_blocks, 3) << "blocks went on while the render ran";
    EXPECT_EQ(other, 0);
    ASSERT_LT(clock + kRate, frames);
    if (!swapped) clock = std::llround(double(clock) / 1.1 * 0.9);
    const std::vector<float> heard = render(*engine, kRate);
    const auto from = [&](int64_t at) {
        return std::equal(heard.begin(), heard.end(), after.begin() + at * 2);
    };
    EXPECT_TRUE(from(clock) || from(clock - 1) || from(clock + 1)) << "the new render from the same song time";
}

// A speed typed after a pass of renders found itself current, but before
// it commits, overtakes that pass all the same: the clock goes from the
// speed heard straight to the newest, never onto the one overtaken.
TEST_F(WarpEngineTest, ASpeedTypedAsAPassCommitsOvertakesIt) {
    class Forced : public WarpAudioEngine {
    public:
        using WarpAudioEngine::WarpAudioEngine;
        std::function<void()> at_commit;  // once, where the pass goes on to its commit
        std::vector<double> clock_ratios;  // the clock's after each commit

    protected:
        std::unique_lock<std::recursive_mutex> hold_pushes() override {
            if (auto typed = std::exchange(at_commit, nullptr)) typed();
            return {};
        }
        void stems_changed(const std::vector<uint64_t> &) override { clock_ratios.push_back(clock_tempo_ratio()); }
    };
    Forced e(kStereo, backend, nullptr);
    add_stem(e, stem_model("keys", TrackRole::KEYS), glide(3, 2));
    add_stem(e, stem_model("drums", TrackRole::DRUMS, 120), glide(3, 2));
    e.at_commit = [&] { e.aim_tempo_ratio(1.0 / 0.9); };
    e.set_tempo_ratio(1.0 / 0.8);
    EXPECT_DOUBLE_EQ(e.clock_tempo_ratio(), 1.0 / 0.9);
    ASSERT_FALSE(e.clock_ratios.empty());
    for (const double r : e.clock_ratios) EXPECT_DOUBLE_EQ(r, 1.0 / 0.9) << "a speed overtaken was swapped in";
}

// A stem added as a pass of renders for another speed lands, the swap
// coming after the stem was placed on the clock's timeline but before it was
// appended: it does not play on the timeline the clock has left, but waits
// for its own render as a stem added after the swap does.
TEST_F(WarpEngineTest, AStemAddedAsASwapLandsWaitsForItsRender) {
    class Forced : public WarpAudioEngine {
    public:
        using WarpAudioEngine::WarpAudioEngine;
        std::function<void()> placed;  // once, between a stem's placing and its append

    protected:
        void prepare_track(AudioTrack &t, const TrackModel &model, bool prebaked) override {
            WarpAudioEngine::prepare_track(t, model, prebaked);
            if (auto swap = std::exchange(placed, nullptr)) swap();
        }
    };
    Forced e(kStereo, backend, nullptr);
    add_stem(e, stem_model("keys", TrackRole::KEYS), glide(3, 2));
    int wanted = 0;
    e.defer_stem_renders([&] { ++wanted; });
    test::RenderGate gate(e);
    std::thread speed([&] { e.set_tempo_ratio(1.0 / 0.8); });
    for (int i = 0; i < 2000 && !gate.started(1); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(gate.started(1));
    e.placed = [&] {
        gate.open_all();
        speed.join();
    };
    add_stem(e, stem_model("bass", TrackRole::BASS), glide(3, 2));
    if (speed.joinable()) speed.join();
    ASSERT_DOUBLE_EQ(e.clock_tempo_ratio(), 1.0 / 0.8) << "the swap did not land meanwhile";
    EXPECT_EQ(wanted, 1);
    const auto bass_placed = [&] {
        const std::shared_ptr<const WarpMap> clock = e.clock_timeline().map;
        std::lock_guard l(e.lock());
        for (const auto &t : e.tracks())
            if (t->model_id == QLatin1String("bass"))
                return !t->data || (t->warp.on_timeline && *t->warp.on_timeline == *clock);
        return false;
    };
    EXPECT_TRUE(bass_placed()) << "the stem plays on the timeline the clock left";
    e.render_pending_stems();
    EXPECT_TRUE(bass_placed());
    std::lock_guard l(e.lock());
    for (const auto &t : e.tracks()) EXPECT_TRUE(t->data) << qPrintable(t->model_id);
}

TEST_F(WarpEngineTest, PitchAloneStreamsAndFollowingOffReturnsToPassthrough) {
    auto engine = live();
    const SharedFloatAudio src = glide(2, 2);
    add_stem(*engine, stem_model("s"), src);
    engine->set_pitch_semitones(3);
    {
        std::lock_guard l(engine->lock());
        EXPECT_TRUE(engine->tracks()[0]->warp.live);
        EXPECT_TRUE(engine->tracks()[0]->warp.live_map->is_identity());
    }
    engine->play();
    render(*engine, 4096);
    log->clear();
    engine->set_pitch_semitones(5);  // a retune only: nothing made, nothing reset
    EXPECT_TRUE(log->of(StretcherEvent::Created).empty());
    EXPECT_TRUE(log->of(StretcherEvent::Reset).empty());
    EXPECT_FALSE(log->of(StretcherEvent::Transpose).empty());
    engine->set_track_pitch_follow("s", false);
    std::lock_guard l(engine->lock());
    EXPECT_FALSE(engine->tracks()[0]->warp.live);
    EXPECT_EQ(engine->tracks()[0]->data, src);
}

TEST_F(WarpEngineTest, RetuneRePrimesOnlyWhenTheStretcherDelayChanges) {
    // Output asked of the stretchers beyond the blocks played: a flush.
    auto flushed = [&] {
        int n = -1024;
        for (const auto &e : log->of(StretcherEvent::Process)) n += e.out_frames;
        return n;
    };
    for (int per_semitone : {0, 300}) {
        SCOPED_TRACE(per_semitone);
        log->latency_per_semitone = per_semitone;
        auto engine = live();
        add_stem(*engine, stem_model("s", TrackRole::KEYS, 60), glide(3, 2));
        engine->play();
        render(*engine, 4096);
        int latency = 0;
        {
            std::lock_guard l(engine->lock());
            latency = *engine->tracks()[0]->warp.stretcher->input_latency();
        }
        log->clear();
        engine->set_pitch_semitones(2);
        render(*engine, 1024);
        // A delay that moved with the pitch would leave the stem off the
        // clock by the difference: the stem starts over instead.
        EXPECT_EQ(flushed(), per_semitone ? latency + 2 * per_semitone : 0);
    }
}

TEST_F(WarpEngineTest, LiveStemMuteRePrimesAndPauseContinues) {
    // Ratio 1 streams the input unchanged, so the live stem must match the
    // plain mixer exactly through mute, unmute, pause and resume.
    AudioEngine plain(kStereo, backend);
    auto engine = live();
    for (AudioEngine *e : {static_cast<AudioEngine *>(&plain), static_cast<AudioEngine *>(engine.get())}) {
        add_stem(*e, stem_model("s", TrackRole::GUITAR, 70), glide(5, 2));
        e->play();
    }
    auto both = [&](int64_t frames) {
        EXPECT_EQ(render(*engine, frames), render(plain, frames));
    };
    both(kRate / 2);
    for (AudioEngine *e : {static_cast<AudioEngine *>(&plain), static_cast<AudioEngine *>(engine.get())})
        e->set_track_state("s", true, false);
    both(kRate);
    for (AudioEngine *e : {static_cast<AudioEngine *>(&plain), static_cast<AudioEngine *>(engine.get())})
        e->set_track_state("s", false, false, 1.0, -1.0);  // and panned hard left
    const std::vector<float> out = render(*engine, kRate / 2);
    EXPECT_EQ(out, render(plain, kRate / 2));
    const auto right = test::channel_of(out, 2, 1);
    EXPECT_TRUE(std::all_of(right.begin(), right.end(), [](float v) { return v == 0.0f; }));
    log->clear();
    engine->pause();
    plain.pause();
    engine->play();
    plain.play();
    both(kRate / 2);
    EXPECT_TRUE(log->of(StretcherEvent::Reset).empty());  // continued, not re-primed
}

TEST_F(WarpEngineTest, EqOnALiveStemReadsOnWithoutARestart) {
    AudioEngine plain(kStereo, backend);
    auto engine = live();
    for (AudioEngine *e : {static_cast<AudioEngine *>(&plain), static_cast<AudioEngine *>(engine.get())}) {
        add_stem(*e, stem_model("s", TrackRole::GUITAR, 30), glide(3, 2));
        e->play();
        render(*e, kRate / 2);
    }
    log->clear();
    for (AudioEngine *e : {static_cast<AudioEngine *>(&plain), static_cast<AudioEngine *>(engine.get())})
        e->set_track_eq("s", {6, 0, -6, 0});
    // What the stretcher already holds plays out first (its look-ahead);
    // from then on the stream reads the filtered source where it was.
    render(*engine, kRate / 4);
    render(plain, kRate / 4);
    EXPECT_EQ(render(*engine, kRate / 2), render(plain, kRate / 2));
    EXPECT_TRUE(log->of(StretcherEvent::Reset).empty());
}

TEST_F(WarpEngineTest, StretcherWithoutTranspositionPlaysUnpitched) {
    log->can_transpose = false;
    test::LogCapture logs;
    auto engine = live();
    add_stem(*engine, stem_model("s"), glide(1, 2));
    engine->set_pitch_semitones(4);
    EXPECT_TRUE(logs.text().contains("Stretch backend lacks set_transpose; pitch preview off."));
    EXPECT_TRUE(log->of(StretcherEvent::Transpose).empty());
}

TEST_F(WarpEngineTest, RateChangeRederivesAtTheNewRate) {
    for (bool streaming : {false, true}) {
        SCOPED_TRACE(streaming);
        auto engine = streaming ? live() : prerender();
        add_stem(*engine, stem_model("s", TrackRole::KEYS, 1000), glide(2, 2));
        engine->set_tempo_ratio(1.5);
        engine->apply_settings(std::nullopt, 48000, std::nullopt);
        std::lock_guard l(engine->lock());
        const AudioTrack &t = *engine->tracks()[0];
        EXPECT_EQ(t.warp.orig_offset_frames, 48000);
        EXPECT_EQ(t.warp.orig_data->frames(), 96000);
        EXPECT_EQ(t.offset_frames, 72000);  // 1 s offset at tempo 1.5
        EXPECT_NEAR(double(t.length_frames), 144000.0, 2.0);
        if (streaming) {
            EXPECT_EQ(t.warp.stretcher_rate, 48000);
        }
    }
}

} // namespace
} // namespace qv
