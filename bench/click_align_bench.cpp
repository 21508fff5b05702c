// Align Click on two 5-minute stems as the GUI thread spends it: onset
// envelopes, the click's beat read from its ticks and the correlation,
// against the correlation (`xcorr_align_delta`) alone on the same
// envelopes. "ratio" is the whole run's time over the correlation's.
#include "core/dsp/click_synth.h"
#include "core/dsp/click_tools.h"
#include "core/engine/audio_engine.h"
#include "gui/workbench/workbench_align.h"
#include "gui/workbench/workbench_click.h"
#include "gui/widgets/notify.h"
#include "gui/workbench/workbench_widget.h"

#include "bench_util.h"

#include <benchmark/benchmark.h>

namespace {

constexpr int64_t STEM_MS = 300000;

void BM_AlignClickTwoFiveMinuteStems(benchmark::State &state) {
    qv::EngineCandidates plain;
    plain.native_present = []() -> qv::Result<bool> { return false; };
    plain.build = [](qv::EngineKind, const qv::EngineConfig &c) -> qv::Result<std::unique_ptr<qv::PlaybackEngine>> {
        return std::unique_ptr<qv::PlaybackEngine>(std::make_unique<qv::AudioEngine>(c));
    };
    // A report box must not wait for a click.
    qv::set_modal_runner([](QMessageBox &) {});
    auto made = qv::WorkbenchWidget::create(nullptr, {plain});
    if (!made) {
        state.SkipWithError("no engine");
        return;
    }
    std::unique_ptr<qv::WorkbenchWidget> wb(*made);
    // Drums stand in as a click at the same tempo; the click runs 37 ms late.
    const qv::AudioSegment drums = qv::generate_click(120, STEM_MS, 0, 4);
    const qv::AudioSegment click = qv::AudioSegment::silent(37, 44100, 2).append(qv::generate_click(120, STEM_MS - 37, 0, 4));
    qv::SongModel song(QStringLiteral("Bench"));
    qv::TrackModel d(QStringLiteral("Drums.wav"), QStringLiteral("Drums.wav"), qv::TrackRole::DRUMS, 0);
    qv::TrackModel k(QStringLiteral("Click.wav"), QStringLiteral("Click.wav"), qv::TrackRole::CLICK, 0);
    song.tracks = {d, k};
    wb->current_song = song;
    wb->_loaded_audio[d.id] = drums;
    wb->_loaded_audio[k.id] = click;

    const auto [drum_env, step] = qv::WorkbenchAlign::_onset_envelope(drums);
    const auto [click_env, click_step] = qv::WorkbenchAlign::_onset_envelope(click);
    double run_s = 0, xcorr_s = 0;
    for (auto _ : state) {
        wb->current_song->tracks[1].initial_offset_ms = 0;
        run_s += qv::bench::timed([&] { wb->align_edits->_run_alignment({k.id}, d.id); });
        xcorr_s += qv::bench::timed([&] {
            benchmark::DoNotOptimize(qv::xcorr_align_delta(click_env, drum_env, step, 500.0));
        });
    }
    const double n = double(state.iterations());
    state.counters["align_s"] = run_s / n;
    state.counters["xcorr_s"] = xcorr_s / n;
    state.counters["ratio"] = xcorr_s > 0 ? run_s / xcorr_s : 0.0;
    wb->shutdown();
    qv::set_modal_runner(nullptr);
}
BENCHMARK(BM_AlignClickTwoFiveMinuteStems)->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace
