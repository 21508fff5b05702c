// Track EQ, song cuts and click analysis on a 5-minute stereo stem.
//  - BM_ApplyEq: block FFT convolution; "ratio" against running the four
//    biquads directly over each channel, "peak_mb" the growth of the
//    process's peak resident memory during one call (input is "input_mb").
//  - BM_RenderCutPadded: 10 crossfaded cuts; "ratio" against joining the
//    kept parts with hard seams.
#include "core/dsp/beat_detection.h"
#include "core/dsp/click_synth.h"
#include "core/dsp/click_tools.h"
#include "core/dsp/song_cuts.h"
#include "core/dsp/track_eq.h"

#include "bench_util.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <fstream>
#include <random>
#include <string>

namespace {

using namespace qv;

constexpr int RATE = 44100;
constexpr int SECONDS = 300;

// Uniform noise from a fixed seed, made on the first call and then shared. Callers hold the same
// samples, about 106 MB of floats, so they must only read them.
SharedFloatAudio stem_float() {
    static SharedFloatAudio stem = [] {
        auto a = std::make_shared<FloatAudio>();
        a->channels = 2;
        a->samples.resize(static_cast<size_t>(RATE) * SECONDS * 2);
        std::mt19937 rng(11);
        std::uniform_real_distribution<float> d(-0.3f, 0.3f);
        for (auto &s : a->samples) s = d(rng);
        return a;
    }();
    return stem;
}

using qv::bench::read_status_kb;
using qv::bench::reset_peak_rss;

using qv::bench::timed;

void BM_ApplyEq(benchmark::State &state) {
    const SharedFloatAudio in = stem_float();
    const EqGains gains{3, -4, 2, -6};
    double eq_s = 0, ref_s = 0;
    long peak_kb = 0;
    for (auto _ : state) {
        // The peak is reset before each call, or an earlier and higher one would hide this call's
        // growth. The resident size read next already includes the input, so the difference leaves
        // the input out.
        reset_peak_rss();
        const long before = read_status_kb("VmRSS:");
        eq_s += timed([&] { benchmark::DoNotOptimize(apply_eq(in, gains, RATE)); });
        // The largest growth of any iteration is kept, which is why peak_mb is not divided by the
        // iteration count.
        peak_kb = std::max(peak_kb, read_status_kb("VmHWM:") - before);
        ref_s += timed([&] {
            for (int c = 0; c < 2; ++c) {
                std::vector<float> x(static_cast<size_t>(in->frames()));
                // Picks one channel out of the interleaved samples: for c = 1, frames 0, 1 and 2
                // come from indices 1, 3 and 5.
                for (size_t f = 0; f < x.size(); ++f) x[f] = in->samples[f * 2 + c];
                // The bands run in series, each filtering the output of the one before.
                for (size_t b = 0; b < EQ_BANDS.size(); ++b)
                    x = biquad_filter(design_biquad(EQ_BANDS[b].frequency_hz, gains[b],
                                                    EQ_BANDS[b].bandwidth, EQ_BANDS[b].kind, RATE),
                                      x);
                benchmark::DoNotOptimize(x.data());
            }
        });
    }
    state.counters["eq_s"] = eq_s / static_cast<double>(state.iterations());
    state.counters["ratio"] = ref_s > 0 ? eq_s / ref_s : 0.0;
    state.counters["input_mb"] = static_cast<double>(in->samples.size() * sizeof(float)) / 1e6;
    state.counters["peak_mb"] = static_cast<double>(peak_kb) / 1e3;
}
BENCHMARK(BM_ApplyEq)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_RenderCutPadded(benchmark::State &state) {
    const AudioSegment padded = AudioSegment::from_float_interleaved(stem_float()->samples, RATE, 2, 2);
    std::vector<SongCut> cuts;
    // The cuts run from 10-14 s to 262-266 s, all inside the 300 s stem. The 24 s kept between
    // neighbours leave ample room for 50 ms crossfades.
    for (int i = 0; i < 10; ++i) {
        SongCut c;
        c.start_ms = 10000 + i * 28000;
        c.end_ms = c.start_ms + 4000;
        c.crossfade_ms = 50;
        cuts.push_back(c);
    }
    CutRenderOptions crossfaded;
    CutRenderOptions hard;
    // The only setting in which the two renders differ, so the ratio shows the cost of the
    // crossfades.
    hard.apply_seam_crossfade = false;
    double xf_s = 0, hard_s = 0;
    for (auto _ : state) {
        xf_s += timed([&] { benchmark::DoNotOptimize(render_cut_padded(padded, cuts, crossfaded)); });
        hard_s += timed([&] { benchmark::DoNotOptimize(render_cut_padded(padded, cuts, hard)); });
    }
    state.counters["crossfade_s"] = xf_s / static_cast<double>(state.iterations());
    state.counters["ratio"] = hard_s > 0 ? xf_s / hard_s : 0.0;
}
BENCHMARK(BM_RenderCutPadded)->Iterations(3)->Unit(benchmark::kMillisecond);

// Click analysis: BPM from the onset envelope and the bar/beat tick detection.
const AudioSegment &five_minute_click() {
    // Kept for the whole run, so both click benchmarks read one segment and the returned reference
    // stays valid.
    static const AudioSegment click = generate_click(123.0, 300'000, 1, 4);
    return click;
}

void BM_DetectBpmFiveMinutes(benchmark::State &state) {
    // Converted before the loop, so only the detection itself is timed.
    const std::vector<float> samples = five_minute_click().to_float_interleaved();
    for (auto _ : state) {
        auto bpm = detect_bpm(samples, RATE, 2);
        benchmark::DoNotOptimize(bpm);
    }
}
// No iteration count is set, so the library repeats the call until its timing is steady enough;
// the result is its own time per iteration, not a counter.
BENCHMARK(BM_DetectBpmFiveMinutes)->Unit(benchmark::kMillisecond);

void BM_DetectBarBoundariesFiveMinutes(benchmark::State &state) {
    // Fetched before the loop to keep the click's synthesis out of the time. The detector takes
    // the segment itself, so any conversion it does is counted.
    const AudioSegment &click = five_minute_click();
    for (auto _ : state) {
        auto clicks = detect_bar_boundaries(click);
        benchmark::DoNotOptimize(clicks.data());
    }
}
BENCHMARK(BM_DetectBarBoundariesFiveMinutes)->Unit(benchmark::kMillisecond);

} // namespace
