// What an autosave and a Save cost the GUI thread (the song's copy and the
// hand-off to the writer thread) for a song of 16 stems and 300 markers,
// beside the full write the writer then does for the same song in the same
// run. "gui_ms" is the GUI thread's share per call, "write_ms" the writer's
// full write, "ratio" gui / write; the target is gui_ms <= 2.
#include "core/store/state_manager.h"
#include "fakes/fake_playback_engine.h"
#include "gui/workbench/workbench_widget.h"

#include "bench_util.h"

#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTemporaryDir>

namespace {

constexpr int STEMS = 16;
constexpr int MARKERS = 300;

struct SaveSetup {
    QTemporaryDir dir;
    std::unique_ptr<qv::WorkbenchWidget> wb;

    SaveSetup() {
        auto made = qv::WorkbenchWidget::create(nullptr, {qv::test::fake_engine_candidates()});
        if (!made) return;
        wb.reset(*made);
        qv::SongModel song(QStringLiteral("Bench Song"));
        song.staging_dir = dir.path();
        for (int i = 0; i < STEMS; ++i) {
            qv::TrackModel t(dir.filePath(QStringLiteral("Stem %1.wav").arg(i)), QStringLiteral("Stem %1").arg(i),
                             qv::TrackRole::KEYS, i);
            t.duration_ms = 300000;
            for (int w = 0; w < 8; ++w) t.warp_markers.push_back({w * 30000.0, w * 30000.0 + 15.0});
            t.comp_regions.push_back({1000, 5000});
            song.tracks.push_back(t);
        }
        wb->current_song = song;
        for (int m = 0; m < MARKERS; ++m)
            wb->markers.push_back(qv::ojson{{"time_ms", m * 1000},
                                            {"text", "Marker " + std::to_string(m)},
                                            {"type", m % 3 ? "guide" : "midi"},
                                            {"color", "#66aaff"},
                                            {"midi_commands", qv::ojson::array({qv::ojson{{"pc", m % 128}}})}});
    }
};

void BM_AutosaveGuiThreadCost(benchmark::State &state) {
    SaveSetup s;
    if (!s.wb) {
        state.SkipWithError("no workbench");
        return;
    }
    double gui_s = 0, write_s = 0;
    for (auto _ : state) {
        gui_s += qv::bench::timed([&] { s.wb->_do_background_save(); });
        s.wb->wait_for_writes(60000);
        // The reference: the same write done in full, here.
        const qv::SongModel copy = *s.wb->current_song;
        write_s += qv::bench::timed([&] {
            const quint64 ticket = qv::StateManager::autosave_ticket(s.dir.path());
            (void)qv::StateManager::save_recovery(copy, s.dir.path(), 0, ticket);
        });
    }
    const double n = double(state.iterations());
    state.counters["gui_ms"] = gui_s / n * 1000.0;
    state.counters["write_ms"] = write_s / n * 1000.0;
    state.counters["ratio"] = write_s > 0 ? gui_s / write_s : 0.0;
}
BENCHMARK(BM_AutosaveGuiThreadCost)->Iterations(50)->Unit(benchmark::kMillisecond);

void BM_SaveGuiThreadCost(benchmark::State &state) {
    SaveSetup s;
    if (!s.wb) {
        state.SkipWithError("no workbench");
        return;
    }
    double gui_s = 0, write_s = 0;
    for (auto _ : state) {
        QEventLoop loop;
        gui_s += qv::bench::timed([&] { s.wb->_save_to_library([&](bool) { loop.quit(); }); });
        loop.exec();  // the writer's result comes back queued
        const qv::SongModel copy = *s.wb->current_song;
        write_s += qv::bench::timed([&] {
            (void)qv::StateManager::save_project_state(copy, s.dir.path(), 0);
            qv::StateManager::snapshot_backup(s.dir.path());
            qv::StateManager::clear_recovery(s.dir.path());
        });
    }
    const double n = double(state.iterations());
    state.counters["gui_ms"] = gui_s / n * 1000.0;
    state.counters["write_ms"] = write_s / n * 1000.0;
    state.counters["ratio"] = write_s > 0 ? gui_s / write_s : 0.0;
}
BENCHMARK(BM_SaveGuiThreadCost)->Iterations(50)->Unit(benchmark::kMillisecond);

} // namespace
