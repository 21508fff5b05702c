// Speed changes on a 16-stem, 5-minute song with a warp engine that
// re-renders its stems (no streaming stretcher): a burst of 20 speed steps
// 30 ms apart, as the spin box's arrows give them, then the renders they
// cause. "gui_late_ms" is the worst lateness of a 1 ms probe timer on the
// GUI thread from the first step until the last render has reported back,
// beside "idle_late_ms", the same probe over the same time with nothing
// running; "ratio" is the worst probe interval of the burst over the idle
// one's; "burst_s" the time from the first step to the last render's report.
#include "bench_audio.h"
#include "bench_probe.h"
#include "core/engine/warp_audio_engine.h"
#include "fakes/fake_audio_backend.h"
#include "gui/timeline/timeline_canvas.h"
#include "gui/workbench/transport_bar.h"
#include "gui/workbench/workbench_speed.h"
#include "gui/workbench/workbench_widget.h"

#include <benchmark/benchmark.h>

#include <QElapsedTimer>

#include <algorithm>
#include <memory>

namespace {

constexpr int STEMS = 16;
constexpr int SECONDS = 300;
constexpr int RATE = 44100;
constexpr int STEPS = 20;
constexpr int STEP_GAP_MS = 30;

qv::AudioSegment stem_audio(int i) { return qv::bench::sine_stem(i, SECONDS, RATE); }

using qv::bench::idle_lateness_for;
using qv::bench::probe_until;

void BM_SpeedBurstOnARenderingEngine(benchmark::State &state) {
    auto backend = std::make_shared<qv::test::FakeAudioBackend>();
    qv::WorkbenchDeps deps;
    deps.engines.native_present = []() -> qv::Result<bool> { return false; };
    deps.engines.build = [backend](qv::EngineKind kind,
                                   const qv::EngineConfig &c) -> qv::Result<std::unique_ptr<qv::PlaybackEngine>> {
        if (kind != qv::EngineKind::Warp) return qv::fail(QStringLiteral("warp only"));
        return std::unique_ptr<qv::PlaybackEngine>(std::make_unique<qv::WarpAudioEngine>(c, backend, nullptr));
    };
    auto made = qv::WorkbenchWidget::create(nullptr, deps);
    if (!made) {
        state.SkipWithError("no rendering warp engine");
        return;
    }
    std::unique_ptr<qv::WorkbenchWidget> wb(*made);
    if (!wb->warp_enabled) {
        state.SkipWithError("no rendering warp engine");
        return;
    }
    qv::SongModel song(QStringLiteral("Bench"));
    wb->current_song = song;
    for (int i = 0; i < STEMS; ++i) {
        qv::TrackModel t(QStringLiteral("Stem %1.wav").arg(i), QStringLiteral("Stem %1.wav").arg(i),
                         qv::TrackRole::OTHER, 0);
        t.id = QStringLiteral("s%1").arg(i);
        const qv::AudioSegment audio = stem_audio(i);
        (void)wb->mixer->add_track(t, audio);
        wb->_loaded_audio.insert(t.id, audio);
        wb->canvas->add_track(t.id, t.filename, audio);
        wb->current_song->tracks.push_back(t);
    }
    qv::WorkbenchSpeed &speed = *wb->speed;
    const auto settled = [&] { return !speed.render_busy() && !speed.tempo_timer_pending(); };

    double burst_s = 0, gui_late = 0, idle_late = 0;
    int round = 0;
    for (auto _ : state) {
        // Alternate up and down so every round changes the speed.
        const int base = round++ % 2 == 0 ? 100 : 120;
        const int dir = base == 100 ? 1 : -1;
        int sent = 0;
        QElapsedTimer t;
        t.start();
        const double late = probe_until([&] { return sent == STEPS && settled(); }, [&](qint64 elapsed_ms) {
            while (sent < STEPS && elapsed_ms >= qint64(sent) * STEP_GAP_MS) {
                ++sent;
                emit wb->transport->speed_changed((base + dir * sent) / 100.0);
            }
        });
        if (late < 0) {
            state.SkipWithError("never settled");
            break;
        }
        gui_late = std::max(gui_late, late);
        const double took = double(t.nsecsElapsed()) / 1e9;
        burst_s += took;
        const double idle_now = idle_lateness_for(took);
        if (idle_now < 0) {
            state.SkipWithError("never settled");
            break;
        }
        idle_late = std::max(idle_late, idle_now);
    }
    wb->shutdown();
    const double n = double(state.iterations());
    state.counters["burst_s"] = burst_s / n;
    state.counters["gui_late_ms"] = gui_late;
    state.counters["idle_late_ms"] = idle_late;
    state.counters["ratio"] = (gui_late + 1.0) / (idle_late + 1.0);
}
BENCHMARK(BM_SpeedBurstOnARenderingEngine)->Iterations(2)->Unit(benchmark::kMillisecond);

} // namespace
