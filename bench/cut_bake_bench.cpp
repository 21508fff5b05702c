// The cut preview of a 16-stem, 5-minute song after a new cut (the first
// cut's bake has filled the content cache). "gui_late_ms" is the worst
// lateness of a 1 ms probe timer on the GUI thread while the bake runs,
// beside "idle_late_ms", the same probe over the same time with nothing
// running; "bake_s" is the time from the cut to the swapped preview, beside
// "render_s", the render pipeline's per-stem render of the same song on a
// pool of the same size; "ratio" is bake_s over render_s.
#include "bench_audio.h"
#include "bench_probe.h"
#include "core/export/audio_processor.h"
#include "core/store/project_manager.h"
#include "fakes/fake_playback_engine.h"
#include "gui/timeline/timeline_canvas.h"
#include "gui/workbench/cut_bake.h"
#include "gui/workbench/workbench_cuts.h"
#include "gui/workbench/workbench_widget.h"

#include "bench_util.h"

#include <benchmark/benchmark.h>

#include <QElapsedTimer>
#include <QTemporaryDir>

#include <algorithm>
#include <memory>

namespace {

constexpr int STEMS = 16;
constexpr int SECONDS = 300;
constexpr int RATE = 44100;

qv::AudioSegment stem_audio(int i) { return qv::bench::sine_stem(i, SECONDS, RATE); }

using qv::bench::idle_lateness_for;
using qv::bench::probe_until;

void BM_CutPreviewBake(benchmark::State &state) {
    qv::WorkbenchDeps deps;
    deps.engines = qv::test::fake_engine_candidates();
    auto made = qv::WorkbenchWidget::create(nullptr, deps);
    if (!made) {
        state.SkipWithError("no engine");
        return;
    }
    std::unique_ptr<qv::WorkbenchWidget> wb(*made);
    qv::SongModel song(QStringLiteral("Bench"));
    for (int i = 0; i < STEMS; ++i) {
        qv::TrackModel t(QStringLiteral("Stem %1.wav").arg(i), QStringLiteral("Stem %1.wav").arg(i),
                         qv::TrackRole::OTHER, 0);
        t.id = QStringLiteral("s%1").arg(i);
        song.tracks.push_back(t);
        wb->_loaded_audio.insert(t.id, stem_audio(i));
    }
    wb->current_song = song;
    qv::WorkbenchCuts &cuts = *wb->cut_edits;
    // The first cut fills the content cache.
    emit wb->canvas->cut_created(30000, 45000);
    if (probe_until([&] { return !cuts.bake_busy(); }) < 0) {
        state.SkipWithError("never settled");
        wb->shutdown();
        return;
    }

    double bake_s = 0, render_s = 0, gui_late = 0, idle_late = 0;
    qint64 at = 60000;
    for (auto _ : state) {
        QElapsedTimer t;
        t.start();
        emit wb->canvas->cut_created(at, at + 10000);
        const double late = probe_until([&] { return !cuts.bake_busy(); });
        if (late < 0) {
            state.SkipWithError("never settled");
            break;
        }
        gui_late = std::max(gui_late, late);
        const double took = double(t.nsecsElapsed()) / 1e9;
        bake_s += took;
        const double idle_now = idle_lateness_for(took);
        if (idle_now < 0) {
            state.SkipWithError("never settled");
            break;
        }
        idle_late = std::max(idle_late, idle_now);

        // The render pipeline's per-stem render of the same song.
        QTemporaryDir root;
        qv::AudioProcessor exporter(qv::ProjectManager(root.path()), qv::ExportSettings{});
        exporter.set_cut_context(exporter._build_cut_context(*wb->current_song, 0, 1.0));
        qv::CutBakeInput input;
        for (const qv::TrackModel &track : wb->current_song->tracks)
            input.jobs.push_back({track, wb->_loaded_audio.value(track.id), {}});
        input.song = *wb->current_song;
        render_s += qv::bench::timed([&] { (void)qv::run_cut_bake(exporter, input, nullptr); });
        at += 20000;
    }
    wb->shutdown();
    const double n = double(state.iterations());
    state.counters["bake_s"] = bake_s / n;
    state.counters["render_s"] = render_s / n;
    state.counters["ratio"] = render_s > 0 ? bake_s / render_s : 0.0;
    state.counters["gui_late_ms"] = gui_late;
    state.counters["idle_late_ms"] = idle_late;
}
BENCHMARK(BM_CutPreviewBake)->Iterations(2)->Unit(benchmark::kMillisecond);

} // namespace
