// A song change on the window thread: the engines free the song's decoded
// and rendered audio on threads of their own, whatever speed or EQ it
// played with, and free all of it.
#include "core/engine/engine_test_support.h"
#include "core/engine/native_warp_audio_engine.h"
#include "support/alloc_counter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace qv {
namespace {

using test::AllocationCounter;
using test::FakeAudioBackend;
using test::kRate;

struct Song {
    const char *name;
    double speed;
    bool eq;
};
void PrintTo(const Song &song, std::ostream *os) { *os << song.name; }

constexpr int kStems = 4;
constexpr double kStemSeconds = 6.0;
// The song's audio is over 8 MB; what the window thread may free of it is
// bookkeeping.
constexpr int64_t kBookkeeping = 256 * 1024;

class SongChangeRelease : public ::testing::TestWithParam<Song> {
protected:
    // Loads the song, plays a few blocks, then changes song as the window
    // does, counting the bytes freed on this thread; then checks that every
    // buffer of the song goes, played on as the sound card would.
    template <class Engine>
    void change_song(Engine &engine, const std::function<void()> &block) {
        const Song &song = GetParam();
        engine.load_song_tempo_pitch(1.0 / song.speed, 0.0);
        for (int i = 0; i < kStems; ++i) {
            const QString id = QStringLiteral("stem%1").arg(i);
            test::add_stem(engine, test::stem_model(id), test::glide(kStemSeconds, 2));
            if (song.eq) engine.set_track_eq(id, EqGains{3.0, 0.0, -2.0, 0.0});
        }
        std::vector<std::weak_ptr<const FloatAudio>> audio;
        {
            std::lock_guard l(engine.lock());
            for (const auto &t : engine.tracks())
                for (const SharedFloatAudio &a : {t->data, t->data_dry, t->warp.orig_data}) audio.push_back(a);
        }
        engine.play();
        for (int i = 0; i < 4; ++i) block();

        AllocationCounter::arm();
        engine.clear();
        engine.load_song_tempo_pitch(1.0, 0.0);
        AllocationCounter::disarm();
        EXPECT_LT(AllocationCounter::freed_bytes(), kBookkeeping) << "bytes freed on the window thread";

        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        const auto gone = [&] {
            return std::all_of(audio.begin(), audio.end(), [](const auto &a) { return a.expired(); });
        };
        while (!gone() && std::chrono::steady_clock::now() < deadline) {
            block();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_TRUE(gone()) << "the song's audio is still held";
    }
};

TEST_P(SongChangeRelease, FreesNothingOnTheWindowThread) {
    {
        SCOPED_TRACE("warp engine");
        auto backend = std::make_shared<FakeAudioBackend>();
        WarpAudioEngine engine(test::kStereo, backend);
        change_song(engine, [&] { (void)test::render(engine, engine.blocksize()); });
    }
    {
        SCOPED_TRACE("native-stream engine");
        auto backend = std::make_shared<FakeAudioBackend>();
        auto made = NativeWarpAudioEngine::create(test::kStereo, backend, default_stretcher_factory(), [&] {
            return std::unique_ptr<INativeStream>(std::make_unique<NativeStream>(
                backend, default_stretcher_factory(), NativeStreamOptions{0, 1, 0.0, 10.0, false}));
        });
        ASSERT_TRUE(made);
        NativeWarpAudioEngine &engine = *made.value();
        change_song(engine, [&] { (void)backend->stream()->pump(engine.blocksize()); });
    }
}

// Stop, Pause or a song change in the few milliseconds a swap of renders
// fades: what the swap replaced (and what the stream holds to fade from) is
// freed off the window thread as well.
struct Cut {
    const char *name;
    std::function<void(WarpAudioEngine &)> apply;
};
void PrintTo(const Cut &cut, std::ostream *os) { *os << cut.name; }

class SwapFadeRelease : public ::testing::TestWithParam<Cut> {
protected:
    // 90 % to 80 % while playing; `pump` plays `frames` on the sound card.
    // `swapped` says when the swap is on its way to the next block.
    template <class Engine>
    void cut_in_fade(Engine &engine, const std::function<void(int)> &pump, const std::function<bool()> &swapped) {
        engine.load_song_tempo_pitch(1.0 / 0.9, 0.0);
        for (int i = 0; i < kStems; ++i)
            test::add_stem(engine, test::stem_model(QStringLiteral("stem%1").arg(i)), test::glide(kStemSeconds, 2));
        std::vector<std::weak_ptr<const FloatAudio>> renders;
        {
            std::lock_guard l(engine.lock());
            for (const auto &t : engine.tracks()) renders.push_back(t->data);
        }
        engine.play();
        for (int i = 0; i < 8; ++i) pump(64);

        std::atomic<bool> done{false};
        std::thread change([&] {
            engine.set_tempo_ratio(1.0 / 0.8);
            done = true;
        });
        const auto wait = [](const std::function<bool()> &until) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (!until() && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            return until();
        };
        EXPECT_TRUE(wait([&] { return done || swapped(); })) << "the swap";
        // One block into the fade, which is longer than that block.
        ASSERT_LT(64, swap_fade_frames(kRate));
        pump(64);
        EXPECT_NEAR(engine.clock_timeline().tempo_ratio, 1.0 / 0.8, 1e-9) << "the clock on the new timeline";
        // What plays the fade out is all that holds the old renders now (the
        // warp engine's pass has stopped waiting for it to be played).
        EXPECT_TRUE(wait([&] {
            return std::all_of(renders.begin(), renders.end(), [](const auto &r) { return r.use_count() <= 1; });
        }));
        ASSERT_TRUE(std::none_of(renders.begin(), renders.end(), [](const auto &r) { return r.expired(); }))
            << "the fade ended before the cut";

        AllocationCounter::arm();
        GetParam().apply(engine);
        AllocationCounter::disarm();
        EXPECT_LT(AllocationCounter::freed_bytes(), kBookkeeping) << "bytes freed on the window thread";

        change.join();
        EXPECT_TRUE(wait([&] {
            pump(64);
            return std::all_of(renders.begin(), renders.end(), [](const auto &r) { return r.expired(); });
        })) << "the replaced renders are still held";
    }
};

TEST_P(SwapFadeRelease, FreesNothingOnTheWindowThread) {
    {
        SCOPED_TRACE("warp engine");
        auto backend = std::make_shared<FakeAudioBackend>();
        WarpAudioEngine engine(test::kStereo, backend, StretcherFactory{});
        cut_in_fade(
            engine, [&](int frames) { (void)backend->stream()->pump(frames); },
            [&] { return engine.clock_timeline().tempo_ratio != 1.0 / 0.9; });
    }
    {
        SCOPED_TRACE("native-stream engine");
        auto backend = std::make_shared<FakeAudioBackend>();
        auto made = NativeWarpAudioEngine::create(test::kStereo, backend, StretcherFactory{}, [&] {
            return std::unique_ptr<INativeStream>(std::make_unique<NativeStream>(
                backend, StretcherFactory{}, NativeStreamOptions{0, 1, 0.0, 10.0, false}));
        });
        ASSERT_TRUE(made);
        NativeWarpAudioEngine &engine = *made.value();
        // The stream takes the swap at the next block.
        cut_in_fade(
            engine, [&](int frames) { (void)backend->stream()->pump(frames); }, [] { return false; });
    }
}

INSTANTIATE_TEST_SUITE_P(Cuts, SwapFadeRelease,
                         ::testing::Values(Cut{"Stop", [](WarpAudioEngine &e) { e.stop(); }},
                                           Cut{"Pause", [](WarpAudioEngine &e) { e.pause(); }},
                                           Cut{"SongChange",
                                               [](WarpAudioEngine &e) {
                                                   e.clear();
                                                   e.load_song_tempo_pitch(1.0, 0.0);
                                               }}),
                         [](const ::testing::TestParamInfo<Cut> &info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Songs, SongChangeRelease,
                         ::testing::Values(Song{"at90", 0.9, false}, Song{"at100", 1.0, false},
                                           Song{"at100WithEq", 1.0, true}),
                         [](const ::testing::TestParamInfo<Song> &info) { return std::string(info.param.name); });

} // namespace
} // namespace qv
