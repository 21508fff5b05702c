// What the live engines play at another speed, pitch or warp against what the
// export renders: every transient once and in place, no drift, stems together.
#include "core/audio/segment_floats.h"
#include "core/engine/engine_test_support.h"
#include "core/engine/native_warp_audio_engine.h"
#include "core/export/audio_processor.h"
#include "core/timing/time_stretch.h"
#include "core/timing/warp_map.h"
#include "core/util/rounding.h"
#include "fakes/varispeed_stretcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <functional>
#include <mutex>
#include <numbers>
#include <thread>

namespace qv::live_match {
namespace {

using test::FakeAudioBackend;
using test::kRate;
using test::RenderGate;
using test::onsets;
using test::stem_model;

// Events every 500 ms from 250 ms on; the stems end 10 ms after the last one
// starts, so an output that ends early loses it.
constexpr int kEvents = 20;
constexpr int64_t kFirstMs = 250;
constexpr int64_t kPeriodMs = 500;
constexpr int64_t kStemMs = kFirstMs + (kEvents - 1) * kPeriodMs + 10;
constexpr int64_t kStemFrames = kStemMs * kRate / 1000;
// The sound card plays on while a change renders, up to this many frames
// into it, then waits for the pass to commit (and plays its crossfade): on a
// slow machine (sanitizers, two cores) the swap still comes while the song
// plays.
constexpr int64_t kDeviceWaitsAfter = 2 * kRate;

int64_t event_frame(int k) { return (kFirstMs + k * kPeriodMs) * kRate / 1000; }

// At every event a 4 ms click (a 2 kHz tone) or a 30 ms burst of noise, each
// opening with a 1 ms step so that its onset is sharp at any speed; silence
// between.
AudioSegment event_stem(bool click) {
    std::vector<float> s(static_cast<size_t>(kStemFrames), 0.0f);
    uint32_t noise = 12345;
    const int64_t len = (click ? 4 : 30) * kRate / 1000;
    const int64_t step = kRate / 1000;
    for (int k = 0; k < kEvents; ++k) {
        for (int64_t i = 0; i < len && event_frame(k) + i < kStemFrames; ++i) {
            float v = 0.5f;
            if (i >= step && click) {
                v = static_cast<float>(0.8 * std::sin(2 * std::numbers::pi * 2000.0 * double(i) / kRate));
            } else if (i >= step) {
                noise = noise * 1664525u + 1013904223u;
                v = 0.5f * (static_cast<float>(noise >> 8) / float(1 << 24) * 2.0f - 1.0f);
            }
            s[static_cast<size_t>(event_frame(k) + i)] = v;
        }
    }
    return AudioSegment::from_float_channels({s}, kRate, 2);
}

// A seek, in whole ms as the transport seeks, to where the map puts the
// source halfway between the 8th and the 9th event.
int64_t seek_ms_for(const WarpMap &map) {
    const double src = double(event_frame(7) + event_frame(8)) / 2.0;
    return static_cast<int64_t>(map.map(src) * 1000.0 / kRate);
}

struct Row {
    const char *name;
    double speed = 1.0;  // tempo ratio 1 / speed
    double pitch = 0.0;
    std::vector<WarpMarker> markers;  // on both stems
};

const Row kRows[] = {
    {"speed 80", 0.80, 0.0, {}},
    {"speed 90", 0.90, 0.0, {}},
    {"speed 111", 1.11, 0.0, {}},
    {"speed 125", 1.25, 0.0, {}},
    {"pitch +3.5", 1.0, 3.5, {}},
    {"pitch -5", 1.0, -5.0, {}},
    {"stretch from 0", 1.0, 0.0, {{0, 0}, {2000, 2500}}},
    {"stretch inside the stem", 1.0, 0.0, {{1000, 1000}, {2000, 2250}}},
    {"squeeze", 1.0, 0.0, {{1000, 1000}, {3000, 2000}}},
    {"speed 80 pitch +2", 0.80, 2.0, {}},
    {"speed 80 pitch -2", 0.80, -2.0, {}},
    {"speed 125 pitch +2", 1.25, 2.0, {}},
    {"speed 125 pitch -2", 1.25, -2.0, {}},
    {"markers at speed 90 pitch +2", 0.90, 2.0, {{1000, 1000}, {2000, 2250}}},
    {"markers at speed 110 pitch -2", 1.10, -2.0, {{1000, 1000}, {3000, 2000}}},
};

TrackModel event_model(const char *id, const Row &row) {
    TrackModel t = stem_model(QString::fromLatin1(id), TrackRole::OTHER);
    t.warp_markers = row.markers;
    return t;
}

// The left channel carries the click stem, the right one the burst stem.
struct Channels {
    std::vector<float> click, burst;
};

Channels split(const std::vector<float> &stereo) {
    return {test::channel_of(stereo, 2, 0), test::channel_of(stereo, 2, 1)};
}

void load(AudioEngine &engine, WarpControls &warp, const Row &row, const AudioSegment &click,
          const AudioSegment &burst) {
    warp.load_song_tempo_pitch(1.0 / row.speed, row.pitch);
    test::add_stem(engine, event_model("click", row), to_float_audio(click, 1));
    test::add_stem(engine, event_model("burst", row), to_float_audio(burst, 1));
    engine.set_track_state(QStringLiteral("click"), false, false, 1.0, -1.0);
    engine.set_track_state(QStringLiteral("burst"), false, false, 1.0, 1.0);
}

class LiveExportMatch : public ::testing::TestWithParam<int> {
protected:
    int block() const { return GetParam(); }
    EngineConfig config() const { return {kRate, 2, std::nullopt, block()}; }

    // The export chain's render of one stem, placed at output frame 0.
    static std::vector<float> exported(const AudioSegment &audio, const TrackModel &track, const Row &row) {
        AudioProcessor p = AudioProcessor::for_preview();
        SongModel song("Song");
        p.set_cut_context(p._build_cut_context(song, 0, 1.0 / row.speed));
        auto segments = p._render_stem_segments(track, audio, 0, 1.0 / row.speed, {}, row.pitch);
        EXPECT_TRUE(segments.ok());
        if (!segments.ok() || segments.value().empty()) return {};
        return segments.value()[0].audio.to_float_mono();
    }

    // Plays `frames` frames of the warp engine on the fake sound card.
    static std::vector<float> play(WarpAudioEngine &e, int64_t frames) { return test::render(e, frames); }

    // The same through the native stream, its producers run one block ahead.
    std::vector<float> play(NativeWarpAudioEngine &e, int64_t frames) {
        std::vector<float> out;
        for (int guard = 0; static_cast<int64_t>(out.size()) < frames * 2 && guard < 1000000; ++guard) {
            const int n = static_cast<int>(std::min<int64_t>(e.blocksize(), frames - int64_t(out.size()) / 2));
            const int64_t before = e.native_stream()->get_frame();
            if (stream_) stream_->run_producers();
            const std::vector<float> b = backend_->stream()->pump(n);
            if (e.native_stream()->get_frame() == before) continue;
            out.insert(out.end(), b.begin(), b.end());
        }
        return out;
    }

    std::unique_ptr<WarpAudioEngine> warp_engine(StretcherFactory stretchers = default_stretcher_factory()) {
        backend_ = std::make_shared<FakeAudioBackend>();
        return std::make_unique<WarpAudioEngine>(config(), backend_, std::move(stretchers));
    }

    std::unique_ptr<NativeWarpAudioEngine> native_engine(StretcherFactory stretchers = default_stretcher_factory()) {
        backend_ = std::make_shared<FakeAudioBackend>();
        auto made = NativeWarpAudioEngine::create(config(), backend_, stretchers, [this, stretchers] {
            auto s = std::make_unique<NativeStream>(backend_, stretchers, NativeStreamOptions{0, 1, 0.0, 10.0, false});
            stream_ = s.get();
            return std::unique_ptr<INativeStream>(std::move(s));
        });
        EXPECT_TRUE(made);
        return made ? std::move(made).value() : nullptr;
    }

    // After each block played: the output frames so far, the clock and the
    // timeline it runs on.
    struct Mark {
        int64_t end;
        int64_t clock_ms;
        SongTimeline timeline;
    };
    // Plays one block and marks it.
    template <class Engine>
    void play_block(Engine &engine, std::vector<float> &out, std::vector<Mark> &marks) {
        const std::vector<float> b = play(engine, engine.blocksize());
        out.insert(out.end(), b.begin(), b.end());
        // Read as the window reads them: a swap between the reads, the clock again.
        Mark m{int64_t(out.size() / 2), 0, engine.clock_timeline()};
        m.clock_ms = engine.get_time_ms();
        if (SongTimeline now = engine.clock_timeline(); now != m.timeline) {
            m.clock_ms = engine.get_time_ms();
            m.timeline = std::move(now);
        }
        marks.push_back(std::move(m));
    }
    // Plays to `at_s` output seconds, makes `change` on another thread (as
    // the workbench sends it) while the sound card goes on asking for
    // blocks, then plays on to `end` output frames, and a second past the
    // block the reported timeline changed in (`swap_at`; -1 when it never did).
    template <class Engine>
    std::vector<Mark> play_through_change(Engine &engine, double at_s, const std::function<void()> &change,
                                          int64_t end, std::vector<float> &out, int64_t &swap_at) {
        std::vector<Mark> marks;
        const auto pump = [&] { play_block(engine, out, marks); };
        while (int64_t(out.size() / 2) < int64_t(at_s * kRate)) pump();
        const SongTimeline before = marks.back().timeline;
        std::atomic<bool> done{false};
        std::thread changing([&] {
            change();
            done = true;
        });
        const int64_t waits_at = int64_t(out.size() / 2) + kDeviceWaitsAfter;
        const SongTimeline clock_before = engine.WarpAudioEngine::clock_timeline();
        while (!done) {
            if (int64_t(out.size() / 2) < waits_at || engine.WarpAudioEngine::clock_timeline() != clock_before) pump();
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        changing.join();
        const auto moved = [&] {
            return std::find_if(marks.begin(), marks.end(), [&](const Mark &m) { return m.timeline != before; });
        };
        for (int guard = 0; moved() == marks.end() && guard < 1000; ++guard) pump();
        swap_at = moved() == marks.end() ? -1 : moved()->end;
        while (int64_t(out.size() / 2) < std::max(end, swap_at + kRate)) pump();
        return marks;
    }
    // The clock, in frames, when output frame `f` was played, and the mark
    // of its block (null past the last).
    static std::pair<double, const Mark *> clock_at(const std::vector<Mark> &marks, int64_t f, int block) {
        const auto m = std::lower_bound(marks.begin(), marks.end(), f, [](const Mark &a, int64_t x) { return a.end <= x; });
        if (m == marks.end()) return {0.0, nullptr};
        return {double(m->clock_ms) * kRate / 1000.0 + block - double(m->end - f), &*m};
    }

    std::shared_ptr<FakeAudioBackend> backend_;
    NativeStream *stream_ = nullptr;
};

// The largest distance between the live samples and the export's 16-bit
// ones, in steps of 16 bits, over the export's length.
double lsb_apart(const std::vector<float> &want, const std::vector<float> &got) {
    double worst = 0.0;
    for (size_t i = 0; i < want.size(); ++i) {
        const double g = i < got.size() ? got[i] : 0.0;
        worst = std::max(worst, std::abs(g - double(want[i])) * 32768.0);
    }
    return worst;
}

// Every export onset at or after `from` has exactly one live onset within
// 5 ms, and the live output has no other onset there.
void expect_same_onsets(const std::vector<int64_t> &want, const std::vector<int64_t> &got, int64_t from,
                        const char *stem) {
    SCOPED_TRACE(stem);
    constexpr int64_t kTolerance = 5 * kRate / 1000;
    size_t expected = 0;
    for (const int64_t w : want) {
        if (w < from + kTolerance) continue;
        ++expected;
        int near = 0;
        for (const int64_t g : got) near += std::abs(g - w) <= kTolerance;
        EXPECT_EQ(near, 1) << "export onset at " << w * 1000.0 / kRate << " ms";
    }
    size_t live = 0;
    for (const int64_t g : got) live += g >= from + 2 * kTolerance;
    EXPECT_LE(live, expected) << "onsets the export does not have";
}

// How far the live events move away from the export's over the song: the
// least-squares slope of (live - export) over the events times their span,
// in ms. Every export event must have a live one within 50 ms.
double drift_ms(const std::vector<int64_t> &want, const std::vector<int64_t> &got) {
    std::vector<std::pair<double, double>> pts;
    for (const int64_t w : want) {
        const auto it = std::find_if(got.begin(), got.end(), [&](int64_t g) { return std::abs(g - w) <= kRate / 20; });
        if (it == got.end()) return 1e9;
        pts.emplace_back(double(w), double(*it - w));
    }
    if (pts.size() < 2) return 1e9;
    double mx = 0, my = 0;
    for (const auto &[x, y] : pts) mx += x, my += y;
    mx /= double(pts.size()), my /= double(pts.size());
    double sxy = 0, sxx = 0;
    for (const auto &[x, y] : pts) sxy += (x - mx) * (y - my), sxx += (x - mx) * (x - mx);
    return sxy / sxx * (pts.back().first - pts.front().first) * 1000.0 / kRate;
}

TEST_P(LiveExportMatch, EveryExportTransientPlaysOnceInPlaceAtEverySpeedPitchAndWarp) {
    const AudioSegment click = event_stem(true), burst = event_stem(false);
    for (const Row &row : kRows) {
        SCOPED_TRACE(row.name);
        const std::vector<float> want_click = exported(click, event_model("click", row), row);
        const std::vector<float> want_burst = exported(burst, event_model("burst", row), row);
        const std::vector<int64_t> click_at = onsets(want_click), burst_at = onsets(want_burst);
        const std::vector<int64_t> want_ev_click = onsets(want_click, 100), want_ev_burst = onsets(want_burst, 100);
        ASSERT_GE(want_ev_click.size(), size_t(kEvents - 2));
        ASSERT_EQ(want_ev_burst.size(), size_t(kEvents));
        const auto length = static_cast<int64_t>(want_click.size());
        const int64_t seek_ms = seek_ms_for(compose_output_map(row.markers, 1.0, 0.0, {}, 1.0 / row.speed, kRate));
        const int64_t seek_frame = seek_ms * kRate / 1000;

        auto check = [&](auto &engine, const char *which) {
            SCOPED_TRACE(which);
            ASSERT_TRUE(engine);
            load(*engine, *engine, row, click, burst);
            engine->play();
            const Channels from_start = split(play(*engine, length + kRate / 10));
            const std::vector<int64_t> got_click = onsets(from_start.click), got_burst = onsets(from_start.burst);
            expect_same_onsets(click_at, got_click, 0, "click from 0");
            expect_same_onsets(burst_at, got_burst, 0, "burst from 0");
            // What plays is what exports, sample for sample up to the export's rounding.
            EXPECT_LE(lsb_apart(want_click, from_start.click), 0.5 + 1e-3) << "click samples";
            EXPECT_LE(lsb_apart(want_burst, from_start.burst), 0.5 + 1e-3) << "burst samples";
            // No drift against the export, and the two stems stay together as
            // the export has them.
            const std::vector<int64_t> ev_click = onsets(from_start.click, 100), ev_burst = onsets(from_start.burst, 100);
            EXPECT_LT(std::abs(drift_ms(want_ev_click, ev_click)), 1.0) << "the click drifts";
            EXPECT_LT(std::abs(drift_ms(want_ev_burst, ev_burst)), 1.0) << "the bursts drift";
            if (ev_click.size() == want_ev_click.size() && ev_burst.size() == want_ev_burst.size() &&
                want_ev_click.size() == want_ev_burst.size()) {
                for (size_t i = 0; i < ev_click.size(); ++i)
                    EXPECT_LE(std::abs((ev_click[i] - ev_burst[i]) - (want_ev_click[i] - want_ev_burst[i])), 1)
                        << "stems apart at event " << i;
            } else if (want_ev_click.size() == want_ev_burst.size()) {
                ADD_FAILURE() << "events heard: click " << ev_click.size() << ", burst " << ev_burst.size();
            }

            engine->seek(static_cast<double>(seek_ms));
            const Channels after = split(play(*engine, length - seek_frame + kRate / 10));
            std::vector<int64_t> seek_click = onsets(after.click), seek_burst = onsets(after.burst);
            for (auto *v : {&seek_click, &seek_burst})
                for (int64_t &f : *v) f += seek_frame;
            expect_same_onsets(click_at, seek_click, seek_frame, "click after a seek");
            expect_same_onsets(burst_at, seek_burst, seek_frame, "burst after a seek");
        };
        {
            auto engine = warp_engine();
            check(engine, "warp engine");
        }
        {
            auto engine = native_engine();
            check(engine, "native-stream engine");
        }
    }
}

// With a streaming stretcher whose own timing is exact, a streamed stem lands
// on its map to the frame: from 0 and after a seek, across warp markers,
// with no drift whatever the block size and the speed, to its last frame.
TEST_P(LiveExportMatch, StreamedStemsLandOnTheirMapToTheFrame) {
    const AudioSegment click = event_stem(true), burst = event_stem(false);
    const std::vector<int64_t> src_click = onsets(click.to_float_mono(), 100);
    const std::vector<int64_t> src_burst = onsets(burst.to_float_mono(), 100);
    ASSERT_EQ(src_click.size(), size_t(kEvents));
    ASSERT_EQ(src_burst.size(), size_t(kEvents));
    // Distinct input and output delays, as real stretchers have.
    const StretcherFactory stretchers = test::varispeed_stretchers(3000, 1000);
    for (const Row &row : kRows) {
        if (row.pitch != 0.0) continue;  // the stretcher here keeps no pitch
        SCOPED_TRACE(row.name);
        const WarpMap map = compose_output_map(row.markers, 1.0, 0.0, {}, 1.0 / row.speed, kRate);
        const auto length = static_cast<int64_t>(std::llround(map.map(double(kStemFrames))));
        const int64_t seek_ms = seek_ms_for(map);
        const int64_t seek_frame = seek_ms * kRate / 1000;

        // Each event heard where the map puts the source's own onset, and the
        // two stems off by the same amount.
        auto expect_on_map = [&](const Channels &out, int64_t from) {
            const std::vector<int64_t> got_click = onsets(out.click, 100), got_burst = onsets(out.burst, 100);
            size_t expected = 0;
            for (size_t k = 0; k < src_click.size(); ++k) {
                const double at_click = map.map(double(src_click[k])) - double(from);
                const double at_burst = map.map(double(src_burst[k])) - double(from);
                if (at_click < kRate / 100) continue;
                ++expected;
                const auto near = [](const std::vector<int64_t> &got, double at) {
                    const auto it = std::min_element(got.begin(), got.end(), [&](int64_t a, int64_t b) {
                        return std::abs(double(a) - at) < std::abs(double(b) - at);
                    });
                    return it == got.end() ? 1e9 : double(*it) - at;
                };
                const double e_click = near(got_click, at_click), e_burst = near(got_burst, at_burst);
                EXPECT_LE(std::abs(e_click), 2.0) << "click " << k << " off by frames";
                EXPECT_LE(std::abs(e_burst), 2.0) << "burst " << k << " off by frames";
                EXPECT_LE(std::abs(e_click - e_burst), 1.0) << "stems apart at event " << k;
            }
            EXPECT_EQ(got_click.size(), expected);
            EXPECT_EQ(got_burst.size(), expected);
        };

        auto check = [&](auto &engine, const char *which) {
            SCOPED_TRACE(which);
            ASSERT_TRUE(engine);
            load(*engine, *engine, row, click, burst);
            engine->play();
            {
                SCOPED_TRACE("from 0");
                expect_on_map(split(play(*engine, length + kRate / 10)), 0);
            }
            engine->seek(static_cast<double>(seek_ms));
            SCOPED_TRACE("after a seek");
            expect_on_map(split(play(*engine, length - seek_frame + kRate / 10)), seek_frame);
        };
        {
            auto engine = warp_engine(stretchers);
            check(engine, "warp engine");
        }
        {
            auto engine = native_engine(stretchers);
            check(engine, "native-stream engine");
        }
    }
}

// A change made on another thread, as the workbench sends it.
class Aside {
public:
    explicit Aside(std::function<void()> change)
        : thread_([this, change = std::move(change)] {
              change();
              done_ = true;
          }) {}
    ~Aside() { thread_.join(); }
    bool done() const { return done_; }

private:
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// A speed change while playing, on a re-rendering engine: the song goes on
// from the musical place it had reached, each click once and the interval at
// the swap between the old and the new spacing, through a fade with no step
// the music itself does not have and no silent block; the clock and the
// timeline the engine says it runs on put every click where it is heard.
// So it stays whatever else happens while the render runs: the stems' start
// moved (a pre-roll edit), another stem's EQ landing before or after it, a
// second speed asked for, a seek posted just before the swap, another song
// loaded, a stem's audio replaced by a longer one that starts earlier (a
// click's extra bar) whose render waits its turn.
TEST_P(LiveExportMatch, ASpeedChangeWhilePlayingGoesOnFromTheMusicalPlace) {
    enum class During { Nothing, StartMoved, EqFirst, EqLast, NextSpeedFirst, SeekBeforeSwap, SeekReadBeforeSwap,
                        SongLoaded, Replaced };
    struct Change {
        const char *name;
        double from, to;  // speeds
        double at_s;      // output seconds played before the change
        During during = During::Nothing;
        double pitch = 0.0;
        double start_ms = 0.0;  // where the stems start in the song
        double moved_ms = 0.0;  // StartMoved: how far the start moves; Replaced: how much earlier the new audio starts
        double then = 0.0;      // NextSpeedFirst: the next speed; SongLoaded: the new song's
    };
    const Change changes[] = {
        {"100 to 80", 1.0, 0.80, 3.1},
        {"100 to 125", 1.0, 1.25, 2.3},
        {"90 to 110", 0.90, 1.10, 4.7},
        {"125 to 75", 1.25, 0.75, 1.9},
        {"100 to 80, the start 200 ms later meanwhile", 1.0, 0.80, 3.1, During::StartMoved, 0.0, 700.0, 200.0},
        {"100 to 125, the start 200 ms earlier meanwhile", 1.0, 1.25, 2.3, During::StartMoved, 0.0, 700.0, -200.0},
        {"90 to 110 at +2 st, the start 200 ms later meanwhile", 0.90, 1.10, 4.7, During::StartMoved, 2.0, 700.0,
         200.0},
        {"100 to 80 at -2 st, the start 200 ms earlier meanwhile", 1.0, 0.80, 3.1, During::StartMoved, -2.0, 700.0,
         -200.0},
        {"100 to 80, an EQ landing first", 1.0, 0.80, 3.1, During::EqFirst},
        {"100 to 125, an EQ landing last", 1.0, 1.25, 2.3, During::EqLast},
        {"100 to 80, then 125 landing first", 1.0, 0.80, 3.1, During::NextSpeedFirst, 0.0, 0.0, 0.0, 1.25},
        {"100 to 80, a seek just before the swap", 1.0, 0.80, 3.1, During::SeekBeforeSwap},
        {"100 to 125, a seek just before the swap", 1.0, 1.25, 2.3, During::SeekBeforeSwap},
        {"100 to 80, a seek read on the timeline before the swap", 1.0, 0.80, 3.1, During::SeekReadBeforeSwap},
        {"100 to 125, a seek read on the timeline before the swap", 1.0, 1.25, 2.3, During::SeekReadBeforeSwap},
        {"100 to 80, another song at 90 loaded meanwhile", 1.0, 0.80, 3.1, During::SongLoaded, 0.0, 0.0, 0.0, 0.90},
        {"90 to 80 at +2 st, the glide replaced by one a second longer before it meanwhile", 0.90, 0.80, 3.1,
         During::Replaced, 2.0, 1500.0, 1000.0},
    };
    const AudioSegment click = event_stem(true);
    const SharedFloatAudio glide = test::glide(double(kStemFrames) / kRate, 1);
    // The glide's own largest step at a speed and pitch, as the engines render it.
    const auto own_step = [&](double speed, double pitch) {
        const std::vector<float> r = stretch_offline(glide->samples, 1, 1.0 / speed, kRate, false, pitch);
        float worst = 0.0f;
        for (size_t i = 1; i < r.size(); ++i) worst = std::max(worst, std::abs(r[i] - r[i - 1]));
        return worst;
    };
    const std::vector<int64_t> src_clicks = onsets(click.to_float_mono(), 100);
    ASSERT_EQ(src_clicks.size(), size_t(kEvents));
    const auto ms_frames = [](double ms) { return static_cast<int64_t>(std::llround(ms * kRate / 1000.0)); };

    for (const Change &c : changes) {
        SCOPED_TRACE(c.name);
        const bool song_loaded = c.during == During::SongLoaded;
        // The speed heard in the end.
        const double last = c.during == During::NextSpeedFirst || song_loaded ? c.then : c.to;
        const float glide_step = std::max(own_step(c.from, c.pitch), own_step(last, c.pitch));
        auto check = [&](auto &engine, const char *which) {
            SCOPED_TRACE(which);
            ASSERT_TRUE(engine);
            const auto load_song = [&](double speed, double start_ms) {
                engine->load_song_tempo_pitch(1.0 / speed, c.pitch);
                TrackModel click_model = event_model("click", Row{}), glide_model = event_model("glide", Row{});
                click_model.initial_offset_ms = glide_model.initial_offset_ms = qint64(start_ms);
                test::add_stem(*engine, click_model, to_float_audio(click, 1));
                test::add_stem(*engine, glide_model, glide);
                engine->set_track_state(QStringLiteral("click"), false, false, 1.0, -1.0);
                engine->set_track_state(QStringLiteral("glide"), false, false, 1.0, 1.0);
                engine->play();
            };
            load_song(c.from, c.start_ms);

            std::vector<float> out;
            std::vector<Mark> marks;
            const auto pump = [&] { play_block(*engine, out, marks); };
            const auto heard = [&] { return int64_t(out.size() / 2); };
            // The first output frame of the song checked, the stems' start
            // before and after a move (output frame move_at), and a seek's
            // song time and output frame: the music jumps there on purpose.
            int64_t first = 0;
            double start_ms = c.start_ms, start_after = c.start_ms;
            int64_t move_at = -1;
            double seek_song_ms = -1.0;
            int64_t seek_at = -1;

            while (heard() < ms_frames(c.at_s * 1000.0)) pump();
            const int64_t change_at = heard();
            std::vector<std::unique_ptr<Aside>> asides;
            RenderGate gate(*engine);
            const SongTimeline clock_before = engine->WarpAudioEngine::clock_timeline();
            const auto waiting_device = [&] {
                return heard() >= change_at + kDeviceWaitsAfter &&
                       std::any_of(asides.begin(), asides.end(), [](const auto &a) { return !a->done(); }) &&
                       engine->WarpAudioEngine::clock_timeline() == clock_before;
            };
            const auto wait = [&](auto done, bool pumping = true) {
                for (int guard = 0; !done() && guard < 100000; ++guard) {
                    if (pumping && !waiting_device()) pump();
                    std::this_thread::sleep_for(std::chrono::microseconds(500));
                }
                ASSERT_TRUE(done());
            };
            asides.push_back(std::make_unique<Aside>([&] { engine->set_tempo_ratio(1.0 / c.to); }));
            wait([&] { return gate.started(1); });
            const auto eq_click = [&] {
                asides.push_back(std::make_unique<Aside>(
                    [&] { engine->set_track_eq(QStringLiteral("click"), EqGains{3.0, 0.0, -2.0, 0.0}); }));
                wait([&] { return gate.started(2); });
            };
            switch (c.during) {
            case During::Nothing:
                gate.open(1);
                break;
            case During::StartMoved: {
                // Where no click is within a quarter second of the place,
                // as the window moves the stems: on this thread.
                const double tempo = 1.0 / c.from;
                const auto song_ms = [&] { return double(heard()) * 1000.0 / kRate / tempo - c.start_ms; };
                const double at = std::ceil(song_ms() / double(kPeriodMs) + 0.2) * double(kPeriodMs);
                wait([&] { return song_ms() >= at - 10.0; });
                start_after = c.start_ms + c.moved_ms;
                for (const char *id : {"click", "glide"}) engine->update_track_offset(QLatin1String(id), start_after);
                move_at = heard();
                pump();
                gate.open(1);
                break;
            }
            case During::EqFirst:
                eq_click();
                gate.open(2);
                wait([&] { return asides.back()->done(); });
                gate.open(1);
                break;
            case During::EqLast:
                eq_click();
                gate.open(1);
                wait([&] { return asides.front()->done(); });
                gate.open(2);
                break;
            case During::NextSpeedFirst:
                asides.push_back(std::make_unique<Aside>([&] { engine->set_tempo_ratio(1.0 / c.then); }));
                wait([&] { return gate.started(2); });
                gate.open(2);
                wait([&] { return asides.back()->done(); });
                gate.open(1);
                break;
            case During::SeekBeforeSwap: {
                // The sound card waits while the render lands; the window
                // seeks on the timeline the engine says it runs on, and the
                // swap and the seek reach the next block together.
                gate.open(1);
                wait([&] { return asides.front()->done(); }, false);
                seek_song_ms = double(event_frame(13) + event_frame(14)) / 2.0 * 1000.0 / kRate;
                const SongTimeline on = engine->clock_timeline();
                engine->seek(std::floor(seek_song_ms * on.tempo_ratio));
                seek_at = heard();
                break;
            }
            case During::SeekReadBeforeSwap: {
                // The window reads the timeline, the render lands, and its
                // seek, computed on the timeline it read, arrives after.
                const SongTimeline on = engine->clock_timeline();
                gate.open(1);
                wait([&] { return asides.front()->done(); }, false);
                seek_song_ms = double(event_frame(13) + event_frame(14)) / 2.0 * 1000.0 / kRate;
                engine->seek_on(std::floor(seek_song_ms * on.tempo_ratio), on);
                seek_at = heard();
                break;
            }
            case During::SongLoaded:
                engine->clear();
                load_song(c.then, 0.0);
                first = heard();
                start_ms = start_after = 0.0;
                gate.open(1);
                break;
            case During::Replaced: {
                // As the window replaces a stem's audio: in one step, with
                // silence before it, that much earlier; its render is asked
                // for, and runs after the speed's.
                auto wanted = std::make_shared<std::atomic<bool>>(false);
                engine->defer_stem_renders([wanted] { *wanted = true; });
                auto longer = std::make_shared<FloatAudio>();
                longer->channels = 1;
                longer->samples.assign(size_t(ms_frames(c.moved_ms)), 0.0f);
                longer->samples.insert(longer->samples.end(), glide->samples.begin(), glide->samples.end());
                TrackModel model = event_model("glide", Row{});
                model.initial_offset_ms = qint64(c.start_ms - c.moved_ms);
                ASSERT_TRUE(engine->replace_track(model, AudioSegment(), true, false, longer));
                ASSERT_TRUE(*wanted) << "the new audio took no render";
                asides.push_back(std::make_unique<Aside>([&] { engine->render_pending_stems(); }));
                wait([&] { return gate.started(2); });
                // The speed's renders land first; the new audio's last.
                gate.open(1);
                wait([&] { return asides.front()->done() || gate.started(3); });
                EXPECT_FALSE(gate.started(3)) << "the replacement sent the speed's renders round again";
                gate.open_all();
                break;
            }
            }
            for (const auto &a : asides) wait([&] { return a->done(); });
            asides.clear();
            // The swap, and the song played on after it, before anything is
            // checked: a render that outlasts the song tests nothing.
            const auto on_last = [&](const Mark &m) { return std::abs(m.timeline.tempo_ratio - 1.0 / last) <= 1e-9; };
            wait([&] { return on_last(marks.back()); });
            const auto swapped = std::find_if(marks.begin(), marks.end(),
                                              [&](const Mark &m) { return m.end > change_at && on_last(m); });
            ASSERT_NE(swapped, marks.end()) << "the swap never came";
            const int64_t swap_at = swapped->end;
            const auto end = std::max(first + static_cast<int64_t>(double(kStemFrames + ms_frames(start_after)) /
                                                                   std::min({c.from, c.to, last})) + kRate,
                                      swap_at + kRate);
            while (heard() < end) pump();

            EXPECT_NEAR(marks.back().timeline.tempo_ratio, 1.0 / last, 1e-9) << "the timeline reported at the end";
            const Channels all = split(out);
            const auto from_first = [&](const std::vector<float> &x) {
                return std::vector<float>(x.begin() + first, x.end());
            };
            std::vector<int64_t> got = onsets(from_first(all.click), 100);
            for (int64_t &g : got) g += first;
            // The clicks the song holds, in the order heard: with a seek,
            // those before it, then those after the place asked for.
            std::vector<size_t> want;
            const auto heard_before = size_t(std::count_if(got.begin(), got.end(), [&](int64_t g) {
                return seek_at < 0 || g < seek_at;
            }));
            for (size_t k = 0; k < std::min(heard_before, src_clicks.size()); ++k) want.push_back(k);
            if (seek_at >= 0) {
                for (size_t k = 0; k < src_clicks.size(); ++k)
                    if (double(src_clicks[k]) * 1000.0 / kRate > seek_song_ms) want.push_back(k);
                // The clock lands at the song time asked for.
                const auto after = std::find_if(marks.begin(), marks.end(), [&](const Mark &m) { return m.end > seek_at; });
                ASSERT_NE(after, marks.end());
                const double block_ms = 1000.0 * engine->blocksize() / kRate;
                const double landed = (double(after->clock_ms) + block_ms) / after->timeline.tempo_ratio - start_ms;
                EXPECT_NEAR(landed, seek_song_ms, 2.0 * block_ms + 2.0) << "the seek's song time";
            }
            ASSERT_EQ(got.size(), want.size()) << "every click once";
            ASSERT_GE(std::count_if(got.begin(), got.end(), [&](int64_t g) { return g > swap_at; }), 2)
                << "the swap came after the song's clicks";
            const double tempo_from = song_loaded ? 1.0 / c.then : 1.0 / c.from;
            const double old_gap = kPeriodMs * tempo_from, new_gap = kPeriodMs / last;
            // A pitched or filtered stem gives the stretch other segments to
            // pick: a click may land a few ms further off its place.
            const bool eq = c.during == During::EqFirst || c.during == During::EqLast;
            const double slack = c.pitch != 0.0 || eq ? 15.0 : 10.0;
            for (size_t k = 1; k < got.size(); ++k) {
                if (want[k] != want[k - 1] + 1) continue;  // across the seek
                const double moved = move_at > got[k - 1] && move_at <= got[k] ? c.moved_ms * tempo_from : 0.0;
                const double gap = double(got[k] - got[k - 1]) * 1000.0 / kRate - moved;
                EXPECT_GE(gap, std::min(old_gap, new_gap) - slack) << "click " << want[k];
                EXPECT_LE(gap, std::max(old_gap, new_gap) + slack) << "click " << want[k];
            }
            // Each click where the clock and its timeline say it is (the
            // stretch places a click a few ms off in either render).
            for (size_t k = 0; k < got.size(); ++k) {
                const auto [clock, m] = clock_at(marks, got[k], engine->blocksize());
                ASSERT_TRUE(m);
                const double start = double(ms_frames(move_at >= 0 && got[k] > move_at ? start_after : start_ms));
                const double placed = (double(src_clicks[want[k]]) + start) * m->timeline.tempo_ratio;
                EXPECT_LE(std::abs(clock - placed) * 1000.0 / kRate, 20.0)
                    << "click " << want[k] << " against the playhead";
            }
            // No step the glide does not have, and no silent block while it
            // plays, but where the music jumps on purpose.
            const std::vector<float> glide_heard = from_first(all.burst);
            const std::array<int64_t, 2> jumps{move_at, seek_at};
            const auto near_jump = [&](int64_t i) {
                return std::any_of(jumps.begin(), jumps.end(),
                                   [&](int64_t j) { return j >= 0 && std::abs(i + first - j) < 2 * engine->blocksize(); });
            };
            float worst = 0.0f;
            int64_t silent = 0, longest = 0;
            int64_t from = 0, to = int64_t(glide_heard.size()) - 1;
            while (from < to && glide_heard[size_t(from)] == 0.0f) ++from;
            while (to > 0 && glide_heard[size_t(to)] == 0.0f) --to;
            for (int64_t i = from + 1; i <= to; ++i) {
                if (near_jump(i)) continue;
                worst = std::max(worst, std::abs(glide_heard[size_t(i)] - glide_heard[size_t(i - 1)]));
                silent = std::abs(glide_heard[size_t(i)]) < 1e-6f ? silent + 1 : 0;
                longest = std::max(longest, silent);
            }
            EXPECT_LE(worst, 1.5f * glide_step) << "a step at the swap";
            EXPECT_LT(longest, 16) << "a silent stretch in the glide";
        };
        {
            auto engine = warp_engine();
            check(engine, "warp engine");
        }
        {
            auto engine = native_engine();
            check(engine, "native-stream engine");
        }
    }
}

// A speed change whose render for one stem was overtaken by that stem's EQ:
// the others' renders wait for its own. Removed while that render runs, the
// stem waits no more: the song goes on at the new speed once its render
// returns, not at the next change.
TEST_P(LiveExportMatch, AStemRemovedWhileItsOwnRenderRunsLetsTheOthersSwapIn) {
    const AudioSegment click = event_stem(true);
    const SharedFloatAudio glide = test::glide(double(kStemFrames) / kRate, 1);
    constexpr double kSpeed = 0.8;
    auto check = [&](auto &engine, const char *which) {
        SCOPED_TRACE(which);
        ASSERT_TRUE(engine);
        engine->load_song_tempo_pitch(1.0, 0.0);
        test::add_stem(*engine, event_model("click", Row{}), to_float_audio(click, 1));
        test::add_stem(*engine, event_model("glide", Row{}), glide);
        engine->play();
        std::vector<float> out;
        std::vector<Mark> marks;
        const auto pump = [&] { play_block(*engine, out, marks); };
        for (int i = 0; i < 20; ++i) pump();
        RenderGate gate(*engine);
        const auto wait = [&](auto done) {
            for (int guard = 0; !done() && guard < 100000; ++guard) {
                pump();
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            }
            ASSERT_TRUE(done());
        };
        Aside speed([&] { engine->set_tempo_ratio(1.0 / kSpeed); });
        wait([&] { return gate.started(1); });
        Aside eq([&] { engine->set_track_eq(QStringLiteral("glide"), EqGains{3.0, 0.0, -2.0, 0.0}); });
        wait([&] { return gate.started(2); });
        gate.open(1);
        wait([&] { return speed.done(); });
        pump();
        EXPECT_NEAR(marks.back().timeline.tempo_ratio, 1.0, 1e-9) << "the click swapped in without the glide";
        engine->remove_track(QStringLiteral("glide"));
        gate.open(2);
        wait([&] { return eq.done(); });
        for (int i = 0; i < 20; ++i) pump();
        EXPECT_NEAR(marks.back().timeline.tempo_ratio, 1.0 / kSpeed, 1e-9) << "the click still waits for a stem that went";
    };
    {
        auto engine = warp_engine();
        check(engine, "warp engine");
    }
    {
        auto engine = native_engine();
        check(engine, "native-stream engine");
    }
}

// An edit of the song layer (song markers, tempo normalisation) while
// playing on a re-rendering engine: the engine reports the layer its clock
// runs on, the old one until the render is swapped in (on the native engine,
// until the stream applies it) and the new one from that block on, so every
// click is where the clock and the reported timeline place it.
TEST_P(LiveExportMatch, ASongLayerEditWhilePlayingIsReportedWithTheSwap) {
    const std::vector<WarpMarker> longer = {{0, 0}, {4000, 6000}}, less_longer = {{0, 0}, {4000, 5000}};
    const std::vector<WarpMarker> norm = {{0, 0}, {2000, 2500}};
    struct Layer {
        std::vector<WarpMarker> song, norm;
        std::vector<WarpMarker> merged() const { return merge_marker_layers(norm, song); }
    };
    struct Change {
        const char *name;
        double speed;
        Layer from, to;
        double at_s;  // output seconds played before the edit
    };
    const Change changes[] = {
        {"song markers added", 1.0, {{}, {}}, {longer, {}}, 3.1},
        {"song markers moved at 110", 1.1, {longer, {}}, {less_longer, {}}, 2.3},
        {"normalisation added under song markers at 125", 1.25, {longer, {}}, {longer, norm}, 1.9},
        {"normalisation removed", 1.0, {{}, norm}, {{}, {}}, 4.7},
    };
    const AudioSegment click = event_stem(true);
    const std::vector<int64_t> src_clicks = onsets(click.to_float_mono(), 100);
    ASSERT_EQ(src_clicks.size(), size_t(kEvents));

    for (const Change &c : changes) {
        SCOPED_TRACE(c.name);
        const double tempo = 1.0 / c.speed;
        auto check = [&](auto &engine, const char *which) {
            SCOPED_TRACE(which);
            ASSERT_TRUE(engine);
            ASSERT_FALSE(engine->instant_tempo());
            engine->load_song_tempo_pitch(tempo, 0.0);
            engine->set_song_warp_markers(c.from.song);
            engine->set_tempo_norm(c.from.norm, std::nullopt);
            test::add_stem(*engine, event_model("click", Row{}), to_float_audio(click, 1));
            engine->set_track_state(QStringLiteral("click"), false, false, 1.0, -1.0);
            engine->play();

            // The last click on the longest layer, and a second more.
            const auto end = int64_t((double(kStemMs) + 2500.0) * tempo / 1000.0 * kRate) + kRate;
            std::vector<float> out;
            int64_t swap_at = -1;
            const std::vector<Mark> marks = play_through_change(
                *engine, c.at_s,
                [&] {
                    if (c.to.song != c.from.song) engine->set_song_warp_markers(c.to.song);
                    if (c.to.norm != c.from.norm) engine->set_tempo_norm(c.to.norm, std::nullopt);
                },
                end, out, swap_at);
            ASSERT_EQ(marks.front().timeline.markers(), c.from.merged());
            ASSERT_EQ(marks.back().timeline.markers(), c.to.merged());
            ASSERT_GE(swap_at, 0) << "the swap never came";

            // The report changes once, in the block the clock moved to the
            // same song time on the new timeline.
            const WarpMap old_map = song_time_map(c.from.merged(), tempo), new_map = song_time_map(c.to.merged(), tempo);
            const double block_ms = 1000.0 * engine->blocksize() / kRate;
            int changed = 0;
            for (size_t i = 1; i < marks.size(); ++i) {
                if (marks[i].timeline.markers() == marks[i - 1].timeline.markers()) continue;
                ++changed;
                const double expected = new_map.map(old_map.inverse(double(marks[i - 1].clock_ms) + block_ms));
                EXPECT_NEAR(double(marks[i].clock_ms), expected, 3.0 * block_ms + 2.0) << "the clock at the report";
            }
            EXPECT_EQ(changed, 1);
            // Each click where the clock and its reported timeline say it is.
            const std::vector<int64_t> got = onsets(split(out).click, 100);
            ASSERT_EQ(got.size(), size_t(kEvents)) << "every click once";
            ASSERT_GE(std::count_if(got.begin(), got.end(), [&](int64_t g) { return g > swap_at; }), 2)
                << "the swap came after the song's clicks";
            for (size_t k = 0; k < got.size(); ++k) {
                const auto [clock, m] = clock_at(marks, got[k], engine->blocksize());
                ASSERT_TRUE(m);
                const WarpMap map = song_time_map(m->timeline.markers(), m->timeline.tempo_ratio);
                const double placed = map.map(double(src_clicks[k]) * 1000.0 / kRate) * kRate / 1000.0;
                EXPECT_LE(std::abs(clock - placed) * 1000.0 / kRate, 20.0) << "click " << k << " against the playhead";
            }
        };
        {
            auto engine = warp_engine();
            check(engine, "warp engine");
        }
        {
            auto engine = native_engine();
            check(engine, "native-stream engine");
        }
    }
}

// Spoken guide cues at a speed change while playing, on a re-rendering
// engine, with no later placement by the window: each cue moves with the
// clock onto the new timeline in the same step as the stems, so one due
// after the swap is heard once where the new timeline puts its song time, one
// already heard is not heard again, and one playing across the swap goes on
// from where it was in its own audio. The window's own placement afterwards
// (whole ms) moves none of them by more than its rounding.
TEST_P(LiveExportMatch, GuideCuesMoveWithTheClockAtASpeedChangeWhilePlaying) {
    struct Change {
        const char *name;
        double to;     // speed, from 100 %
        bool project;  // the window places the cues anew just after the swap
    };
    const Change changes[] = {
        {"100 to 80", 0.80, false},
        {"100 to 125", 1.25, false},
        {"100 to 80, placed again by the window", 0.80, true},
        {"100 to 125, placed again by the window", 1.25, true},
    };
    constexpr double kSwapMs = 3000.0;
    // Song ms of each cue: a burst heard before the swap, a glide playing
    // across it, a burst due shortly after it. The glide plays on the left,
    // the bursts on the right.
    struct Cue {
        const char *id;
        double song_ms;
        bool glide;
    };
    const Cue cues[] = {{"before", 2500.0, false}, {"across", 2600.0, true}, {"after", 3200.0, false}};
    const auto cue_audio = [](bool glide) {
        const SharedFloatAudio g = test::glide(1.0, 1);
        auto a = std::make_shared<FloatAudio>();
        a->channels = 2;
        const int64_t frames = glide ? g->frames() : 30 * kRate / 1000;
        a->samples.assign(static_cast<size_t>(frames * 2), 0.0f);
        for (int64_t i = 0; i < frames; ++i)
            a->samples[size_t(i * 2 + (glide ? 0 : 1))] = glide ? g->samples[size_t(i)] : (i % 20 < 10 ? 0.5f : -0.5f);
        return SharedFloatAudio(std::move(a));
    };
    const SharedFloatAudio glide_cue = cue_audio(true), burst_cue = cue_audio(false);
    const auto ms_frames = [](double ms) { return static_cast<int64_t>(ms * kRate / 1000.0); };

    for (const Change &c : changes) {
        SCOPED_TRACE(c.name);
        const WarpMap window_map = song_time_map({}, 1.0 / c.to);
        // Where the window puts a cue on the new timeline, in engine frames.
        const auto window_frame = [&](double song_ms) { return ms_frames(round_half_even(window_map.map(song_ms))); };
        auto check = [&](auto &engine, const char *which) {
            SCOPED_TRACE(which);
            ASSERT_TRUE(engine);
            engine->load_song_tempo_pitch(1.0, 0.0);
            test::add_stem(*engine, event_model("music", Row{}), test::glide(6.0, 1));
            // The music is muted: what is heard is the cues alone.
            engine->set_track_state(QStringLiteral("music"), true, false, 1.0, 0.0);
            for (const Cue &q : cues)
                engine->add_guide_clip_raw(QString::fromLatin1(q.id), q.glide ? glide_cue : burst_cue, q.song_ms);
            engine->play();

            std::vector<float> out;
            const auto pump = [&](int64_t frames) {
                const std::vector<float> b = play(*engine, frames);
                out.insert(out.end(), b.begin(), b.end());
            };
            while (int64_t(out.size() / 2) < ms_frames(kSwapMs)) pump(engine->blocksize());
            const auto at = int64_t(out.size() / 2);
            // The swap: the clock moves to the same song time on the new timeline.
            const int64_t moved = round_half_even_i64(double(at) / c.to);
            engine->set_tempo_ratio(1.0 / c.to);
            // The window places cues on the clips' timeline from the swap on,
            // though the native stream takes it only at its next block.
            EXPECT_NEAR(engine->guide_timeline().tempo_ratio, 1.0 / c.to, 1e-9) << "the cues' timeline";
            pump(engine->blocksize());
            ASSERT_NEAR(engine->clock_tempo_ratio(), 1.0 / c.to, 1e-9) << "the swap";
            // The engine's cues sit where the window will put them, up to its whole-ms rounding.
            for (const GuideClip &g : engine->guide_clip_list()) {
                const auto q = std::find_if(std::begin(cues), std::end(cues),
                                            [&](const Cue &x) { return g.clip_id == QLatin1String(x.id); });
                ASSERT_NE(q, std::end(cues));
                EXPECT_LE(std::abs(g.offset_frames - window_frame(q->song_ms)), kRate / 1000 + 1)
                    << q->id << " against the window's place";
            }
            if (c.project)
                for (const Cue &q : cues)
                    engine->update_guide_clip_offset(QString::fromLatin1(q.id), round_half_even(window_map.map(q.song_ms)));
            pump(ms_frames(6000.0) - int64_t(out.size() / 2));

            const Channels heard = split(out);
            // The glide: once, from its song time before the swap, every
            // sample of it in order and nothing else.
            const int64_t from = ms_frames(2600.0);
            int64_t wrong = -1;
            for (int64_t i = 0; i < int64_t(heard.click.size()) && wrong < 0; ++i) {
                const int64_t k = i - from;
                const float want = k >= 0 && k < glide_cue->frames() ? glide_cue->samples[size_t(k * 2)] : 0.0f;
                if (std::abs(heard.click[size_t(i)] - want) > 1e-6f) wrong = i;
            }
            EXPECT_EQ(wrong, -1) << "the glide differs at output ms " << double(wrong) * 1000.0 / kRate;
            // The bursts: the one before the swap once, where it was; the one
            // after it once, where the new timeline puts its song time.
            const std::vector<int64_t> bursts = onsets(heard.burst, 100);
            ASSERT_EQ(bursts.size(), size_t(2)) << "each burst once";
            EXPECT_EQ(bursts[0], ms_frames(2500.0)) << "the burst before the swap";
            const int64_t after = at + window_frame(3200.0) - moved;
            EXPECT_LE(std::abs(bursts[1] - after), 3 * kRate / 1000) << "the burst after the swap, off by frames "
                                                                     << bursts[1] - after;
        };
        {
            auto engine = warp_engine();
            check(engine, "warp engine");
        }
        {
            auto engine = native_engine();
            check(engine, "native-stream engine");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Blocks, LiveExportMatch, ::testing::Values(256, 1024),
                         [](const ::testing::TestParamInfo<int> &info) {
                             return "block" + std::to_string(info.param);
                         });

} // namespace
} // namespace qv::live_match
