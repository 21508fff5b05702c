// The voice cue chain on the longest take the recorder keeps (30 s at
// 44.1 kHz), as the recorder reruns it after each change of trim or controls.
//  - BM_ProcessCue30s: trim, low cut, tone, compressor at the recorder's
//    default, level stage and fades. "chain_ms" is one run (the target is
//    under 50 ms on the reference machine); "ratio" is against one biquad
//    pass over the same take, the cheapest sample-by-sample step of the chain.
// The process has hashed strings (as the GUI thread has), so the run also
// shows whether the chain is guarded against the AVX state Qt leaves behind.
#include "core/dsp/track_eq.h"
#include "core/guidevoice/cue_dsp.h"
#include "core/util/simd_state.h"

#include "bench_util.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <random>

namespace {

using namespace qv;

constexpr int RATE = 44100;
constexpr int SECONDS = 30;

// Syllable-like bursts of noisy tone with pauses and a low noise floor.
const std::vector<float> &take() {
    static const std::vector<float> samples = [] {
        std::vector<float> x(static_cast<size_t>(RATE) * SECONDS);
        std::mt19937 rng(5);
        std::normal_distribution<float> floor(0.0f, 0.001f);
        std::uniform_real_distribution<float> grain(-0.1f, 0.1f);
        for (size_t i = 0; i < x.size(); ++i) {
            const double t = double(i) / RATE;
            const double syllable = std::max(0.0, std::sin(2 * std::numbers::pi * 3.0 * t));
            const double voice = 0.4 * std::sin(2 * std::numbers::pi * 180.0 * t) + grain(rng);
            x[i] = static_cast<float>(syllable * voice) + floor(rng);
        }
        return x;
    }();
    return samples;
}

void BM_ProcessCue30s(benchmark::State &state) {
    const std::vector<float> &x = take();
    const std::vector<double> xd(x.begin(), x.end());
    const BiquadCoeffs shelf = design_biquad(2500.0, 2.0, 1.0, EqBandKind::HighShelf, RATE);
    double chain_s = 0, ref_s = 0;
    for (auto _ : state) {
        chain_s += bench::timed([&] {
            const auto bounds = cue_dsp::trim_bounds(x, RATE);
            auto cue = cue_dsp::process_cue(x, RATE, bounds, true, 2.0, 0.35);
            benchmark::DoNotOptimize(cue);
        });
        ref_s += bench::timed([&] {
            clear_upper_simd_state();  // as the chain does
            benchmark::DoNotOptimize(biquad_filter(shelf, xd));
        });
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["chain_ms"] = chain_s / n * 1e3;
    state.counters["ratio"] = ref_s > 0 ? chain_s / ref_s : 0.0;
}
BENCHMARK(BM_ProcessCue30s)->Unit(benchmark::kMillisecond)->Iterations(20);

} // namespace
