// Cost of saving and loading a large project state (16 stems, 300 markers),
// so that autosave costs are known. Bytes written are reported as a counter.
#include "core/store/state_manager.h"

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <benchmark/benchmark.h>

namespace {

// Builds the same song on each call, with no random input, so timings and byte counts can be
// compared between runs. The benchmarks call it outside their timed loops.
qv::SongModel big_song() {
    qv::SongModel s(QString::fromUtf8("Benchmark \u00e9tude"));
    for (int i = 0; i < 16; ++i) {
        qv::TrackModel t(QStringLiteral("/stems/Stem %1.wav").arg(i), QStringLiteral("Stem %1.wav").arg(i),
                         qv::TrackRole::KEYS, 4);
        t.duration_ms = 240000;
        // Eight markers 30 s apart: the last, w = 7, sits at 210000 ms, inside the 240000 ms stem,
        // and is paired with 210012.5.
        for (int w = 0; w < 8; ++w) t.warp_markers.push_back({w * 30000.0, w * 30000.0 + 12.5});
        t.comp_regions = {{10000, 20000}, {60000, 90000}};
        s.tracks.push_back(t);
    }
    for (int i = 0; i < 300; ++i) {
        qv::GuideMarker m;
        m.text = i % 8 ? QStringLiteral("Verse") : QString::number(i % 8 + 1);
        // The last marker, i = 299, falls at 239200 ms, still within the stems' length.
        m.time_ms = i * 800;
        m.file = QStringLiteral("/p/raw_guides/cue_%1.wav").arg(i);
        m.peak_offset_ms = 120.5;
        s.guide_markers.push_back(m);
    }
    qv::TempoNormalization tn;
    // Ticks 500 ms apart reach 239500 ms; the first value runs 2 ms after the second, and every
    // fourth tick carries true.
    for (int i = 0; i < 480; ++i) tn.ticks.push_back({i * 500.0 + 2.0, i * 500.0, i % 4 == 0});
    s.tempo_norm = tn;
    return s;
}

// Every pass saves into the same temporary directory, so passes after the first run where a save
// already exists.
void BM_SaveProjectState(benchmark::State &state) {
    QTemporaryDir dir;
    const qv::SongModel song = big_song();
    qint64 bytes = 0;
    for (auto _ : state) {
        const auto r = qv::StateManager::save_project_state(song, dir.path(), 500);
        if (!r.ok()) {
            state.SkipWithError("save failed");
            break;
        }
        bytes = QFileInfo(r->path).size();
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SaveProjectState)->Unit(benchmark::kMillisecond);

// Builds and serialises the state without saving it; set against BM_SaveProjectState, it shows how
// much of a save goes on the rest.
void BM_BuildAndDumpStateOnly(benchmark::State &state) {
    const qv::SongModel song = big_song();
    for (auto _ : state)
        benchmark::DoNotOptimize(qv::dump_json_bytes(qv::StateManager::build_state_dict(song, 500)));
}
BENCHMARK(BM_BuildAndDumpStateOnly)->Unit(benchmark::kMillisecond);

// One save before the loop supplies the input, so only loading is timed.
void BM_LoadProjectState(benchmark::State &state) {
    QTemporaryDir dir;
    if (!qv::StateManager::save_project_state(big_song(), dir.path(), 500).ok()) {
        state.SkipWithError("save failed");
        return;
    }
    for (auto _ : state) {
        auto loaded = qv::StateManager::load_project_state(dir.path());
        if (!loaded) state.SkipWithError("load failed");
        benchmark::DoNotOptimize(loaded);
    }
    state.counters["bytes"] =
        static_cast<double>(QFileInfo(qv::StateManager::working_path(dir.path())).size());
}
BENCHMARK(BM_LoadProjectState)->Unit(benchmark::kMillisecond);

} // namespace
