// Lyric sync word alignment: 1000 heard words against 400 lyric words, the
// banded alignment against the same alignment over the full matrix, run side
// by side. "ratio" is banded seconds over full-matrix seconds.
#include "bench_util.h"
#include "core/ossicsync/word_alignment.h"

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

namespace {

using qv::bench::timed;

struct AlignmentFixture {
    std::vector<qv::WordTimestamp> heard;
    std::vector<qv::CanonicalWord> lyrics;
};

// 400 lyric words in lines of 8 from a 150-word vocabulary; the heard words
// are the lyrics with one in ten misheard, plus 600 ad-libs and backing
// words scattered in between.
const AlignmentFixture &fixture() {
    static const AlignmentFixture fx = [] {
        std::mt19937 rng(27);
        std::vector<QString> vocabulary;
        const char *stems[] = {"love", "night", "fire", "heart", "river", "light", "dream", "stone", "rain", "sky",
                               "road", "home", "gold", "wind", "song"};
        for (const char *s : stems)
            for (const char *suffix : {"", "s", "ing", "ed", "er", "y", "less", "ful", "ly", "ness"})
                vocabulary.push_back(QString::fromLatin1(s) + QString::fromLatin1(suffix));
        AlignmentFixture f;
        for (int i = 0; i < 400; ++i) {
            qv::CanonicalWord w;
            w.text = vocabulary[rng() % vocabulary.size()];
            w.line_idx = i / 8;
            w.word_in_line = i % 8;
            w.is_line_start = i % 8 == 0;
            f.lyrics.push_back(w);
        }
        double t = 0;
        std::size_t next = 0;
        while (f.heard.size() < 1000) {
            t += 250;
            const bool lyric = next < f.lyrics.size() && (rng() % 1000) < 400;
            QString text = lyric ? f.lyrics[next++].text : QStringLiteral("ooh");
            if (lyric && rng() % 10 == 0) text = text.left(text.size() - 1) + QStringLiteral("a");
            f.heard.push_back({text, t, t + 200, 1.0});
        }
        return f;
    }();
    return fx;
}

void BM_AlignBandedVsFullMatrix(benchmark::State &state) {
    const AlignmentFixture &fx = fixture();
    const int n = static_cast<int>(fx.heard.size()), m = static_cast<int>(fx.lyrics.size());
    double banded_s = 0, full_s = 0;
    for (auto _ : state) {
        banded_s += timed([&] {
            benchmark::DoNotOptimize(qv::portable_alignment(fx.heard, fx.lyrics, qv::ALIGNMENT_GAP_PENALTY,
                                                            qv::alignment_band(n, m)));
        });
        full_s += timed([&] {
            benchmark::DoNotOptimize(qv::portable_alignment(fx.heard, fx.lyrics, qv::ALIGNMENT_GAP_PENALTY, n + m));
        });
    }
    const double iters = static_cast<double>(state.iterations());
    state.counters["banded_s"] = banded_s / iters;
    state.counters["full_s"] = full_s / iters;
    state.counters["ratio"] = full_s > 0 ? banded_s / full_s : 0.0;
    state.SetLabel("band " + std::to_string(qv::alignment_band(n, m)));
}
BENCHMARK(BM_AlignBandedVsFullMatrix)->Iterations(3)->Unit(benchmark::kMillisecond);

} // namespace
