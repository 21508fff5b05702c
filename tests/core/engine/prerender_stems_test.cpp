// Pre-render mode as the program runs it, on every engine it can choose (the
// native stream and the warp engine, neither with a streaming stretcher): a
// stem's render reaches what the engine plays from, a start that only moves
// the stem moves it without a render, and a song's load keeps nothing of the
// song before.
#include "core/engine/native_warp_audio_engine.h"

#include "core/engine/engine_test_support.h"
#include "core/timing/audio_probe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <mutex>
#include <utility>
#include <thread>

namespace qv {
namespace {

using test::add_stem;
using test::FakeAudioBackend;
using test::glide;
using test::kRate;
using test::kStereo;
using test::stem_model;

enum class Kind { Warp, Native };

const char *name_of(Kind k) { return k == Kind::Warp ? "warp engine" : "native engine"; }

std::unique_ptr<WarpAudioEngine> make_engine(Kind kind, std::shared_ptr<FakeAudioBackend> backend) {
    if (kind == Kind::Warp) return std::make_unique<WarpAudioEngine>(kStereo, std::move(backend), nullptr);
    auto made = NativeWarpAudioEngine::create(kStereo, std::move(backend), nullptr);
    EXPECT_TRUE(made) << qPrintable(made.error());
    return made ? std::move(made).value() : nullptr;
}

// What the sound card receives, from the start, block by block.
std::vector<float> heard(WarpAudioEngine &e, FakeAudioBackend &backend, int64_t frames) {
    e.seek(0);
    e.play();
    std::vector<float> out;
    while (static_cast<int64_t>(out.size()) < frames * 2) {
        const int n = static_cast<int>(std::min<int64_t>(e.blocksize(), frames - int64_t(out.size()) / 2));
        const std::vector<float> block = backend.stream()->pump(n);
        out.insert(out.end(), block.begin(), block.end());
    }
    e.pause();
    return out;
}

float max_difference(const std::vector<float> &a, const std::vector<float> &b) {
    float d = a.size() == b.size() ? 0.0f : 1.0f;
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) d = std::max(d, std::abs(a[i] - b[i]));
    return d;
}

float peak(const std::vector<float> &a, int64_t from_frame, int64_t to_frame) {
    float p = 0.0f;
    for (int64_t i = from_frame * 2; i < std::min<int64_t>(to_frame * 2, int64_t(a.size())); ++i)
        p = std::max(p, std::abs(a[size_t(i)]));
    return p;
}

struct StemSpec {
    const char *id;
    double seconds;
    qint64 offset_ms;  // where the song places it, before the pre-roll
    std::vector<WarpMarker> markers;
};

struct SongSpec {
    double speed = 1.0;
    double pitch = 0.0;
    std::vector<WarpMarker> song_markers;
};

TrackModel model_of(const StemSpec &s, qint64 pre_roll) {
    TrackModel t = stem_model(QString::fromLatin1(s.id), TrackRole::KEYS, s.offset_ms + pre_roll);
    t.warp_markers = s.markers;
    return t;
}

void load(WarpAudioEngine &e, const SongSpec &song) {
    e.load_song_tempo_pitch(1.0 / song.speed, song.pitch);
    if (!song.song_markers.empty()) e.set_song_warp_markers(song.song_markers);
}

struct StemForm {
    SharedFloatAudio data, orig;
    uint64_t derive_seq = 0;
    bool pending = false;
};

std::vector<StemForm> forms(WarpAudioEngine &e) {
    std::vector<StemForm> out;
    std::lock_guard l(e.lock());
    for (const auto &t : e.tracks()) out.push_back({t->data, t->warp.orig_data, t->warp.derive_seq, t->warp.render_pending});
    return out;
}

// Every stem of the song as the window gets it: added while renders are
// deferred to a worker, then the pre-roll pushed to every stem's start as a
// marker edit does, rendered off the calling thread when it must be. Heard
// equal to the same song on an engine that rendered each stem at its add,
// at its final start.
TEST(PrerenderStemsTest, EveryStemIsHeardAtItsStartOnEveryEngine) {
    struct Case {
        const char *name;
        SongSpec song;
        std::vector<StemSpec> stems;
        std::vector<qint64> pre_rolls;  // pushed in turn after the adds
        bool start_changes_shape;       // the song's markers lie under the stems' starts
    };
    const std::vector<WarpMarker> stem_warp{{0, 0}, {500, 650}, {1500, 1600}};
    const Case cases[] = {
        {"a pre-roll set, changed and left as it was, at 90 %", {0.9}, {{"keys", 3, 0, {}}, {"bass", 2, 1000, {}}},
         {700, 700, 1200, 1200}, false},
        {"song at 90 %, pitched, song and stem markers", {0.9, 2.0, {{0, 0}, {1000, 1250}, {4000, 4100}}},
         {{"keys", 3, 0, {}}, {"bass", 2, 300, stem_warp}}, {700, 700}, true},
        {"the same without a pre-roll", {0.9, 2.0, {{0, 0}, {1000, 1250}, {4000, 4100}}},
         {{"keys", 3, 0, {}}, {"bass", 2, 300, stem_warp}}, {}, true},
        {"a stem at an offset at 100 %", {}, {{"keys", 2, 1500, {}}}, {}, false},
        {"a stem at an offset at 100 %, its start pushed again", {}, {{"keys", 2, 1500, {}}}, {0, 0}, false},
        {"stems of different lengths at 100 %", {}, {{"long", 3, 0, {}}, {"short", 2, 1000, {}}}, {700}, false},
        {"stems of different lengths at 90 %", {0.9}, {{"long", 3, 0, {}}, {"short", 2, 1000, {}}}, {700}, false},
        {"pitched at 100 %, moved", {1.0, -2.0}, {{"keys", 2, 0, {}}}, {1500}, false},
    };
    for (Kind kind : {Kind::Warp, Kind::Native}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(name_of(kind)) + ": " + c.name);
            const bool renders = std::abs(c.song.speed - 1.0) > 1e-9 || c.song.pitch != 0.0 ||
                                 !c.song.song_markers.empty();
            auto backend = std::make_shared<FakeAudioBackend>();
            auto engine = make_engine(kind, backend);
            ASSERT_TRUE(engine);
            int asked = 0;
            engine->defer_stem_renders([&] { ++asked; });
            load(*engine, c.song);
            for (const StemSpec &s : c.stems) add_stem(*engine, model_of(s, 0), glide(s.seconds, 2));
            EXPECT_EQ(asked, renders ? int(c.stems.size()) : 0);
            // The worker's render, off this thread.
            std::thread([&] { engine->render_pending_stems(); }).join();

            qint64 pre_roll = 0;
            for (qint64 next : c.pre_rolls) {
                const std::vector<StemForm> before = forms(*engine);
                const int asked_before = asked;
                for (const StemSpec &s : c.stems)
                    engine->update_track_offset(QString::fromLatin1(s.id), double(s.offset_ms + next));
                const std::vector<StemForm> after = forms(*engine);
                ASSERT_EQ(after.size(), before.size());
                for (size_t i = 0; i < after.size(); ++i) {
                    if (next == pre_roll) {
                        EXPECT_EQ(after[i].derive_seq, before[i].derive_seq) << "a start left as it was touched the stem";
                    } else if (!c.start_changes_shape) {
                        EXPECT_EQ(after[i].data, before[i].data) << "a pure shift rendered or copied the stem";
                        EXPECT_FALSE(after[i].pending);
                    } else {
                        EXPECT_EQ(after[i].data, before[i].data) << "rendered on the calling thread";
                    }
                    if (!renders) {
                        EXPECT_EQ(after[i].data, after[i].orig) << "a second buffer at 100 %";
                    }
                }
                if (next == pre_roll || !c.start_changes_shape) EXPECT_EQ(asked, asked_before);
                else EXPECT_GT(asked, asked_before);
                std::thread([&] { engine->render_pending_stems(); }).join();
                pre_roll = next;
            }

            auto ref_backend = std::make_shared<FakeAudioBackend>();
            auto reference = make_engine(Kind::Warp, ref_backend);
            load(*reference, c.song);
            for (const StemSpec &s : c.stems) add_stem(*reference, model_of(s, pre_roll), glide(s.seconds, 2));

            const int64_t frames = 5 * kRate;
            const std::vector<float> expected = heard(*reference, *ref_backend, frames);
            const std::vector<float> got = heard(*engine, *backend, frames);
            for (const StemSpec &s : c.stems) {
                // Each stem's own stretch of the timeline sounds (none is silent).
                const int64_t start = (s.offset_ms + pre_roll) * kRate / 1000 + kRate / 10;
                EXPECT_GT(peak(expected, start, start + kRate / 2), 0.1f) << s.id;
            }
            EXPECT_LT(max_difference(got, expected), 1e-6f);
        }
    }
}

// A song's load (clear, then the song's values, then its stems) leaves
// nothing of the previous song's per-stem settings: an unsaved stretch,
// marker or pitch-follow change is gone when the saved song is opened again.
TEST(PrerenderStemsTest, AReopenedSongPlaysEveryStemAsTheSongSays) {
    struct Case {
        const char *name;
        std::function<void(WarpAudioEngine &)> unsaved_edit;
    };
    const Case cases[] = {
        {"stem stretch", [](WarpAudioEngine &e) { e.set_track_ratio("keys", 1.5); }},
        {"stem markers", [](WarpAudioEngine &e) { e.set_track_warp_markers("keys", {{0, 0}, {1000, 1400}}); }},
        {"pitch follow", [](WarpAudioEngine &e) { e.set_track_pitch_follow("keys", false); }},
    };
    const SongSpec saved{1.0, 2.0};
    const StemSpec keys{"keys", 2, 250, {}};
    for (Kind kind : {Kind::Warp, Kind::Native}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(name_of(kind)) + ": " + c.name);
            auto backend = std::make_shared<FakeAudioBackend>();
            auto engine = make_engine(kind, backend);
            ASSERT_TRUE(engine);
            load(*engine, saved);
            add_stem(*engine, model_of(keys, 0), glide(keys.seconds, 2));
            c.unsaved_edit(*engine);
            // The saved song again, as a load brings it.
            engine->clear();
            load(*engine, saved);
            add_stem(*engine, model_of(keys, 0), glide(keys.seconds, 2));

            auto ref_backend = std::make_shared<FakeAudioBackend>();
            auto reference = make_engine(Kind::Warp, ref_backend);
            load(*reference, saved);
            add_stem(*reference, model_of(keys, 0), glide(keys.seconds, 2));
            const int64_t frames = 3 * kRate;
            const std::vector<float> expected = heard(*reference, *ref_backend, frames);
            ASSERT_GT(peak(expected, kRate / 2, kRate), 0.1f);
            EXPECT_LT(max_difference(heard(*engine, *backend, frames), expected), 1e-6f);
            const std::shared_ptr<const WarpParams> p = engine->params();
            EXPECT_EQ(p->track_ratio.count("keys"), 0u);
            EXPECT_EQ(p->track_markers.count("keys"), 0u);
            EXPECT_EQ(p->pitch_follow.count("keys"), 0u);
        }
    }
}

// A render pass reports each stem it renders, from whichever thread
// rendered it, and ends at its total; changes that render nothing report
// nothing.
TEST(PrerenderStemsTest, ARenderPassReportsTheStemsItRenders) {
    struct Case {
        const char *name;
        std::function<void(WarpAudioEngine &)> change;
        int total;  // 0: no report at all
    };
    const Case cases[] = {
        {"speed change", [](WarpAudioEngine &e) { e.set_tempo_ratio(1.0 / 0.9); }, 3},
        {"pitch with one stem not following",
         [](WarpAudioEngine &e) {
             e.set_track_pitch_follow("c", false);
             e.set_pitch_semitones(2.0);
         },
         2},
        {"a stem moved at 100 %", [](WarpAudioEngine &e) { e.update_track_offset("b", 1500.0); }, 0},
        {"the same speed again", [](WarpAudioEngine &e) { e.set_tempo_ratio(1.0); }, 0},
    };
    for (Kind kind : {Kind::Warp, Kind::Native}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(name_of(kind)) + ": " + c.name);
            auto engine = make_engine(kind, std::make_shared<FakeAudioBackend>());
            ASSERT_TRUE(engine);
            for (const char *id : {"a", "b", "c"})
                add_stem(*engine, model_of(StemSpec{id, 1, 0, {}}, 0), glide(1, 2));
            std::mutex m;
            std::vector<std::pair<int, int>> reports;
            engine->report_render_progress([&](int done, int total) {
                std::lock_guard l(m);
                reports.emplace_back(done, total);
            });
            c.change(*engine);
            if (c.total == 0) {
                EXPECT_TRUE(reports.empty());
                continue;
            }
            ASSERT_EQ(reports.size(), size_t(c.total) + 1);
            EXPECT_EQ(reports.front(), std::make_pair(0, c.total));
            std::vector<int> done;
            for (const auto &[d, t] : reports) {
                EXPECT_EQ(t, c.total);
                done.push_back(d);
            }
            std::sort(done.begin(), done.end());
            for (int i = 0; i <= c.total; ++i) EXPECT_EQ(done[size_t(i)], i);
            engine->report_render_progress({});
            reports.clear();
            engine->set_tempo_ratio(1.0 / 0.8);
            EXPECT_TRUE(reports.empty());  // unhooked
        }
    }
}

// A stem that comes in while the song plays fades in as a swap fades: where
// it comes in, the highs stay those of the song around it, on every engine
// where it can happen. Added while a speed render is pending it joins at the
// swap, or at once where it plays on the old timeline meanwhile (unless the
// swap comes first); added once the speed is rendered it joins when its own
// render lands; at 100 % at once. A stem in the song from its start that
// is unmuted, whose silence beside a solo ends, or whose comp mute is
// lifted, comes in the same way.
TEST(PrerenderStemsTest, AStemThatJoinsMidSongFadesIn) {
    // Unmuted, Unsoloed, CompUnmuted: in the song from its start, silent
    // until it is unmuted, until the stem soloed meanwhile is unsoloed, or
    // until its comp mute is lifted.
    enum class Added { WhileTheSpeedRenders, AtARenderedSpeed, AtFullSpeed, Unmuted, Unsoloed, CompUnmuted };
    const struct {
        const char *name;
        Added added;
        double from = 1.0;       // the song's speed when it plays
        double meanwhile = 0.3;  // seconds played between the add and the end of the render
    } cases[] = {
        {"added while a speed render is pending, joining at the swap", Added::WhileTheSpeedRenders, 0.9},
        {"added while a speed render is pending, playing meanwhile", Added::WhileTheSpeedRenders, 1.0},
        {"added while a speed render is pending, the swap before a block", Added::WhileTheSpeedRenders, 1.0, 0.0},
        {"added at a speed already rendered", Added::AtARenderedSpeed},
        {"added at 100 %", Added::AtFullSpeed},
        {"muted from the start, unmuted", Added::Unmuted},
        {"silent beside a solo from the start, the solo taken off", Added::Unsoloed},
        {"muted from the start at 90 %, unmuted", Added::Unmuted, 0.9},
        {"comp-muted from the start, its comp mute lifted", Added::CompUnmuted},
    };
    // The song: quiet noise, the highs of cymbals and room; the stem that
    // joins holds a steady level, so that coming in at full level is a step.
    auto noise = std::make_shared<FloatAudio>();
    noise->channels = 2;
    noise->samples.resize(size_t(4 * kRate * 2));
    uint32_t seed = 12345;
    for (float &v : noise->samples) {
        seed = seed * 1664525u + 1013904223u;
        v = 0.005f * (float(seed >> 8) / float(1 << 24) * 2.0f - 1.0f);
    }
    constexpr float kLevel = 0.25f;
    constexpr int kWindow = 512;
    for (const auto &c : cases) {
        for (const char *kind : {"warp engine", "native engine", "callback mixer"}) {
            const bool mixer = std::string(kind) == "callback mixer";
            const bool in_song =
                c.added == Added::Unmuted || c.added == Added::Unsoloed || c.added == Added::CompUnmuted;
            if (mixer && c.added != Added::AtFullSpeed && !(in_song && c.from == 1.0)) continue;  // no speed of its own
            SCOPED_TRACE(std::string(kind) + ": " + c.name);
            auto backend = std::make_shared<FakeAudioBackend>();
            std::unique_ptr<AudioEngine> engine;
            if (mixer) engine = std::make_unique<AudioEngine>(kStereo, backend);
            else engine = make_engine(kind == std::string("warp engine") ? Kind::Warp : Kind::Native, backend);
            ASSERT_TRUE(engine);
            auto *warp = dynamic_cast<WarpAudioEngine *>(engine.get());
            if (warp) warp->load_song_tempo_pitch(1.0 / c.from, 0.0);
            add_stem(*engine, stem_model("song"), noise);
            if (in_song) {
                add_stem(*engine, stem_model("joining"), test::constant_audio(4 * kRate, 2, kLevel));
                if (c.added == Added::Unmuted) engine->set_track_state(QStringLiteral("joining"), true, false);
                else if (c.added == Added::Unsoloed) engine->set_track_state(QStringLiteral("song"), false, true);
                else engine->set_track_comp_muted(QStringLiteral("joining"), true);
            }
            if (warp) warp->defer_stem_renders([] {});
            engine->play();
            std::vector<float> out;
            const auto play_for = [&](double seconds) {
                for (int64_t end = int64_t(out.size() / 2) + int64_t(seconds * kRate); int64_t(out.size() / 2) < end;) {
                    const std::vector<float> b = backend->stream()->pump(engine->blocksize());
                    out.insert(out.end(), b.begin(), b.end());
                }
            };
            play_for(0.6);
            // Where the stem comes in: as it is added when it sounds at once,
            // else once its render is in.
            int64_t join = -1;
            const auto add_joining = [&] {
                add_stem(*engine, stem_model("joining"), test::constant_audio(3 * kRate, 2, kLevel));
                bool sounds = false;
                {
                    std::lock_guard l(engine->lock());
                    sounds = engine->tracks().back()->data != nullptr;
                }
                if (sounds) join = int64_t(out.size() / 2);
            };
            switch (c.added) {
            case Added::WhileTheSpeedRenders: {
                bool added = false;
                warp->report_render_progress([&](int done, int) {
                    if (done != 0 || std::exchange(added, true)) return;
                    add_joining();
                    play_for(c.meanwhile);
                });
                warp->set_tempo_ratio(1.0 / 0.8);
                warp->report_render_progress({});
                ASSERT_TRUE(added);
                warp->render_pending_stems();
                break;
            }
            case Added::AtARenderedSpeed:
                warp->set_tempo_ratio(1.0 / 0.8);
                play_for(0.3);
                add_joining();
                warp->render_pending_stems();
                break;
            case Added::AtFullSpeed:
                add_joining();
                break;
            case Added::Unmuted:
                engine->set_track_state(QStringLiteral("joining"), false, false);
                break;
            case Added::Unsoloed:
                engine->set_track_state(QStringLiteral("song"), false, false);
                break;
            case Added::CompUnmuted:
                engine->set_track_comp_muted(QStringLiteral("joining"), false);
                break;
            }
            if (join < 0) join = int64_t(out.size() / 2);
            play_for(0.3);
            const std::vector<float> left = test::channel_of(out, 2, 0);
            const auto mean = [&](int64_t from, int64_t to) {
                double sum = 0.0;
                for (int64_t i = from; i < to; ++i) sum += left[size_t(i)];
                return sum / double(to - from);
            };
            EXPECT_NEAR(mean(join - 4000, join), 0.0, 0.01) << "heard before it joined";
            EXPECT_NEAR(mean(join + 2000, join + 6000), kLevel, 0.01) << "not heard once joined";
            // Energy above 10 kHz in windows where the stem comes in against
            // the windows of the song around them.
            double at_join = 0.0, around = 0.0;
            for (int64_t w = join - kRate / 4; w + kWindow <= join + kRate / 4; w += kWindow / 4) {
                const double e = test::energy_above(left, size_t(w), kWindow, 10000.0, kRate);
                const bool covers = w + kWindow > join && w < join + swap_fade_frames(kRate);
                (covers ? at_join : around) = std::max(covers ? at_join : around, e);
            }
            EXPECT_LT(at_join, 2.0 * around) << "a click where the stem comes in";
        }
    }
}

// A stem whose audio an edit replaces while the song plays, on every engine
// (the callback mixer too): it plays on what it played, with its volume and
// pan, until its new form is in, then the new audio from the same place; at
// 90 % the old render plays until the new one is rendered.
TEST(PrerenderStemsTest, AStemReplacedWhilePlayingPlaysOnUntilItsNewFormIsIn) {
    enum class Engine { Plain, Warp, Native };
    struct Row {
        Engine engine;
        double speed;
    };
    const Row rows[] = {{Engine::Plain, 1.0}, {Engine::Warp, 1.0}, {Engine::Native, 1.0},
                        {Engine::Warp, 0.9},  {Engine::Native, 0.9}};
    constexpr float kOld = 0.2f, kNew = 0.4f;
    for (const Row &r : rows) {
        SCOPED_TRACE(std::string(r.engine == Engine::Plain ? "plain engine" : name_of(r.engine == Engine::Warp ? Kind::Warp : Kind::Native)) +
                     (r.speed == 1.0 ? " at 100 %" : " at 90 %"));
        auto backend = std::make_shared<FakeAudioBackend>();
        std::unique_ptr<AudioEngine> engine;
        WarpAudioEngine *warp = nullptr;
        if (r.engine == Engine::Plain) {
            engine = std::make_unique<AudioEngine>(kStereo, backend);
        } else {
            std::unique_ptr<WarpAudioEngine> w = make_engine(r.engine == Engine::Warp ? Kind::Warp : Kind::Native, backend);
            ASSERT_TRUE(w);
            w->load_song_tempo_pitch(1.0 / r.speed, 0.0);
            warp = w.get();
            engine = std::move(w);
        }
        const TrackModel stem = stem_model(QStringLiteral("Click"), TrackRole::CLICK);
        add_stem(*engine, stem, test::constant_audio(8 * kRate, 2, kOld));
        engine->set_track_state(stem.id, false, false, 0.5, -1.0);
        std::vector<float> out;
        const auto play_for = [&](double seconds) {
            for (const int64_t until = int64_t(out.size() / 2) + int64_t(seconds * kRate); int64_t(out.size() / 2) < until;) {
                const std::vector<float> b = backend->stream()->pump(engine->blocksize());
                out.insert(out.end(), b.begin(), b.end());
            }
        };
        engine->seek(0);
        engine->play();
        play_for(1.0);
        // The new audio's render is left to a worker, as the window leaves it.
        bool wanted = false;
        if (warp) warp->defer_stem_renders([&] { wanted = true; });
        ASSERT_TRUE(engine->replace_track(stem, AudioSegment(), true, false, test::constant_audio(8 * kRate, 2, kNew)));
        const int64_t replaced = int64_t(out.size() / 2);
        play_for(0.5);
        const int64_t rendered = int64_t(out.size() / 2);
        if (warp && wanted) warp->render_pending_stems();
        EXPECT_EQ(wanted, r.speed != 1.0) << "a render asked for where none is needed, or none where one is";
        play_for(0.5);
        engine->pause();
        const std::vector<float> left = test::channel_of(out, 2, 0), right = test::channel_of(out, 2, 1);
        const auto mean = [&](const std::vector<float> &x, int64_t from, int64_t to) {
            double sum = 0.0;
            for (int64_t i = from; i < to; ++i) sum += std::abs(x[size_t(i)]);
            return sum / double(to - from);
        };
        const double before = mean(left, replaced - kRate / 2, replaced);
        ASSERT_GT(before, 0.05);
        EXPECT_LT(mean(right, 0, int64_t(right.size())), 1e-4) << "its pan was not kept";
        // No block of silence anywhere from the start to the end heard.
        for (int64_t b = 0; b + 256 <= int64_t(left.size()); b += 256)
            ASSERT_GT(mean(left, b, b + 256), 0.5 * before) << "silent at " << b * 1000 / kRate << " ms";
        const double meanwhile = mean(left, replaced + kRate / 10, rendered);
        const double after = mean(left, rendered + kRate / 10, int64_t(left.size()));
        EXPECT_NEAR(after, before * kNew / kOld, 0.02 * before) << "the new audio is not heard at its volume";
        EXPECT_NEAR(meanwhile, r.speed == 1.0 ? after : before, 0.02 * before) << "not what it should play meanwhile";
    }
}

} // namespace
} // namespace qv
