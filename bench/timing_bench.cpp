// Timing core speed: WSOLA stretch, warp rendering and map evaluation.
// "x_realtime" is seconds of audio processed per CPU second.
#include "core/timing/time_stretch.h"
#include "core/timing/warp_map.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

namespace {

constexpr int kRate = 44100;

// Stereo music-like test signal: a few partials per channel plus noise.
std::vector<float> stereo_signal(double seconds) {
    // The cast truncates to whole frames: 60 s gives 2,646,000 frames, so 5,292,000 interleaved
    // floats.
    const auto frames = static_cast<size_t>(seconds * kRate);
    std::vector<float> out(frames * 2);
    // The fixed seed makes the same samples in each run, so timings of different runs compare like
    // with like.
    std::mt19937 rng(1);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    const double two_pi = 2.0 * std::numbers::pi;
    for (size_t i = 0; i < frames; ++i) {
        const double t = double(i) / kRate;
        const float tone = float(0.3 * std::sin(two_pi * 220 * t) + 0.2 * std::sin(two_pi * 331 * t) +
                                 0.1 * std::sin(two_pi * 1250 * t));
        out[2 * i] = tone + noise(rng);
        // The right channel is quieter and has its own noise, so the two channels are never plain
        // copies of each other.
        out[2 * i + 1] = 0.8f * tone + noise(rng);
    }
    return out;
}

void BM_WsolaStereoMinute(benchmark::State &state) {
    // Benchmark arguments are integers, so the ratio comes in hundredths: 80 is 0.80 and 125 is
    // 1.25.
    const double ratio = double(state.range(0)) / 100.0;
    // Static, so the minute is made once and shared by both ratios and by the library's repeated
    // calls of this function.
    static const std::vector<float> minute = stereo_signal(60.0);
    for (auto _ : state) {
        auto out = qv::stretch_offline(minute, 2, ratio, kRate);
        benchmark::DoNotOptimize(out.data());
    }
    // This flag multiplies the value by the iterations and divides by the time: 2 iterations in
    // 0.5 CPU seconds show as 240.
    state.counters["x_realtime"] = benchmark::Counter(60.0, benchmark::Counter::kIsIterationInvariantRate);
    state.SetLabel("ratio " + std::to_string(ratio).substr(0, 4));
}
BENCHMARK(BM_WsolaStereoMinute)->Arg(80)->Arg(125)->Unit(benchmark::kMillisecond);

void BM_RenderWarp20MarkersFiveMinutes(benchmark::State &state) {
    static const std::vector<float> stem = stereo_signal(300.0);
    std::vector<qv::WarpMarker> markers;
    double dest = 0.0;
    for (int i = 0; i < 20; ++i) {
        // The first field advances by 15 s each time, the second by 13.5 s and 16.5 s in turn, so
        // the segments alternate between two slopes: (0, 0), (15000, 13500), (30000, 30000). The
        // last marker, at 285 s, still lies within the 300 s stem.
        markers.push_back({i * 15'000.0, dest});
        dest += 15'000.0 * (i % 2 ? 1.1 : 0.9);
    }
    const qv::WarpMap map = qv::build_stem_map(markers, kRate);
    for (auto _ : state) {
        auto out = qv::render_warp(stem, 2, map, kRate);
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["x_realtime"] = benchmark::Counter(300.0, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_RenderWarp20MarkersFiveMinutes)->Unit(benchmark::kMillisecond);

qv::WarpMap twenty_marker_map() {
    std::vector<qv::WarpMarker> markers;
    for (int i = 0; i < 20; ++i) markers.push_back({i * 1000.0, i * 1000.0 * (i % 3 ? 1.05 : 0.97)});
    return qv::build_stem_map(markers, kRate);
}

std::vector<double> million_points() {
    std::vector<double> xs(1'000'000);
    // Ascending points from -1,000,000 to about 12,699,986, so negative inputs are evaluated too.
    for (size_t i = 0; i < xs.size(); ++i) xs[i] = double(i) * 13.7 - 1e6;
    return xs;
}

void BM_WarpMapMapMillionPoints(benchmark::State &state) {
    const qv::WarpMap map = twenty_marker_map();
    const std::vector<double> xs = million_points();
    for (auto _ : state) {
        double acc = 0.0;
        // Summing uses each result; otherwise the compiler could drop the calls being timed.
        for (double x : xs) acc += map.map(x);
        benchmark::DoNotOptimize(acc);
    }
    state.SetItemsProcessed(state.iterations() * int64_t(xs.size()));
}
BENCHMARK(BM_WarpMapMapMillionPoints)->Unit(benchmark::kMillisecond);

void BM_WarpMapMapArrayMillionPoints(benchmark::State &state) {
    const qv::WarpMap map = twenty_marker_map();
    const std::vector<double> xs = million_points();
    for (auto _ : state) {
        // Same map and points as the one-by-one benchmark, so their items per second compare
        // directly.
        auto ys = map.map_array(xs);
        benchmark::DoNotOptimize(ys.data());
    }
    state.SetItemsProcessed(state.iterations() * int64_t(xs.size()));
}
BENCHMARK(BM_WarpMapMapArrayMillionPoints)->Unit(benchmark::kMillisecond);

} // namespace
