#include "core/timing/wsola.h"

#include "core/timing/time_stretch.h"
#include "core/util/rounding.h"

#include <kissfft/kiss_fftr.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <numbers>

namespace qv {

namespace {

constexpr int64_t kFrame = 2048;   // analysis/synthesis frame
constexpr int64_t kMinFrame = 64;  // below this a piece is just resampled
// Bound on the FFT correlation's rounding error, relative to the product of
// the tail's and the segment's norms.
constexpr double kFftTolerance = 1e-5;
// Starts scoring at least this share of the best count as aligned when the
// last frame is placed.
constexpr float kAlignedShare = 0.98f;

struct FftrFree {
    void operator()(kiss_fftr_cfg cfg) const { kiss_fftr_free(cfg); }
};
using FftrPtr = std::unique_ptr<std::remove_pointer_t<kiss_fftr_cfg>, FftrFree>;

double dot(const float *a, const float *b, int64_t len) {
    double acc = 0.0;
    for (int64_t i = 0; i < len; ++i) acc += static_cast<double>(a[i]) * b[i];
    return acc;
}

// Mono guide of interleaved audio: the mean of the channels, computed on
// demand so that long stems need no guide copy.
struct Guide {
    const float *samples;
    int channels;

    void read(int64_t from, int64_t len, float *dst) const {
        if (channels == 1) {
            std::copy_n(samples + from, len, dst);
            return;
        }
        const float inv = 1.0f / static_cast<float>(channels);
        const float *f = samples + from * channels;
        for (int64_t i = 0; i < len; ++i, f += channels) {
            float sum = 0.0f;
            for (int c = 0; c < channels; ++c) sum += f[c];
            dst[i] = sum * inv;
        }
    }
};

// Scores candidate frame starts by the dot product of the guide there with
// the audio that would naturally follow the previous frame. The correlation
// over all candidates is computed with FFTs.
class SimilaritySearch {
public:
    // `fft_size` must be even and at least the longest segment searched
    // (candidate count - 1 + tail length).
    SimilaritySearch(Guide guide, int64_t fft_size)
        : guide_(guide), size_(fft_size),
          fwd_(kiss_fftr_alloc(int(fft_size), 0, nullptr, nullptr)),
          inv_(kiss_fftr_alloc(int(fft_size), 1, nullptr, nullptr)), seg_(size_), tail_(size_),
          corr_(size_), seg_f_(size_ / 2 + 1), tail_f_(size_ / 2 + 1) {}

    bool ok() const { return fwd_ && inv_; }

    // The buffer the caller fills with the tail before searching.
    float *tail() { return tail_.data(); }

    // The start in [lo, hi] with the highest score, the first one on a tie.
    // Candidates within the FFT's rounding error of the best are re-scored
    // exactly, so the choice equals that of the plain search.
    int64_t best_start(int64_t tail_len, int64_t lo, int64_t hi) {
        if (hi <= lo) return lo;
        double margin = 0.0;
        if (!correlate(tail_len, lo, hi, margin)) return lo;  // every score is zero
        const int64_t count = hi - lo + 1;
        const float top = *std::max_element(corr_.begin(), corr_.begin() + count);
        double best = -INFINITY;
        int64_t best_k = 0;
        for (int64_t k = 0; k < count; ++k) {
            if (corr_[k] < top - margin) continue;
            const double score = dot(seg_.data() + k, tail_.data(), tail_len);
            if (score > best) {
                best = score;
                best_k = k;
            }
        }
        return lo + best_k;
    }

    // Starts in [lo, hi] scoring near the best, nearest to `target` first.
    std::vector<int64_t> aligned_starts(int64_t tail_len, int64_t lo, int64_t hi, int64_t target) {
        double margin = 0.0;
        if (hi <= lo || !correlate(tail_len, lo, hi, margin)) return {lo};
        const int64_t count = hi - lo + 1;
        const float top = *std::max_element(corr_.begin(), corr_.begin() + count);
        const double floor = (top > 0.0f ? kAlignedShare * top : top) - margin;
        std::vector<int64_t> good;
        for (int64_t k = 0; k < count; ++k)
            if (corr_[k] >= floor) good.push_back(lo + k);
        std::stable_sort(good.begin(), good.end(), [target](int64_t a, int64_t b) {
            return std::abs(a - target) < std::abs(b - target);
        });
        return good;
    }

private:
    // Fills corr_[0 .. hi - lo] with the scores (up to rounding) and
    // `margin` with twice their error bound; false when either side is silent.
    bool correlate(int64_t tail_len, int64_t lo, int64_t hi, double &margin) {
        const int64_t seg_len = hi - lo + tail_len;
        guide_.read(lo, seg_len, seg_.data());
        const double te = dot(tail_.data(), tail_.data(), tail_len);
        const double se = dot(seg_.data(), seg_.data(), seg_len);
        if (te == 0.0 || se == 0.0) return false;
        std::fill(seg_.begin() + seg_len, seg_.end(), 0.0f);
        std::fill(tail_.begin() + tail_len, tail_.end(), 0.0f);
        kiss_fftr(fwd_.get(), seg_.data(), seg_f_.data());
        kiss_fftr(fwd_.get(), tail_.data(), tail_f_.data());
        const float scale = 1.0f / static_cast<float>(size_);
        for (size_t k = 0; k < seg_f_.size(); ++k) {
            const kiss_fft_cpx a = seg_f_[k], b = tail_f_[k];
            seg_f_[k].r = (a.r * b.r + a.i * b.i) * scale;  // a * conj(b)
            seg_f_[k].i = (a.i * b.r - a.r * b.i) * scale;
        }
        kiss_fftri(inv_.get(), seg_f_.data(), corr_.data());
        margin = 2.0 * kFftTolerance * std::sqrt(te * se);
        return true;
    }

    Guide guide_;
    int64_t size_;
    FftrPtr fwd_, inv_;
    std::vector<float> seg_, tail_, corr_;
    std::vector<kiss_fft_cpx> seg_f_, tail_f_;
};

// Share of `offset` that frame k of `frames` is moved by.
int64_t spread(int64_t offset, int64_t k, int64_t frames) {
    return round_half_even_i64(static_cast<double>(offset) * static_cast<double>(k) /
                               static_cast<double>(frames));
}

// Plain linear interpolation from the first to the last frame; used only for
// pieces too short to hold several overlapping frames.
std::vector<float> stretch_tiny(std::span<const float> samples, int channels, int64_t n,
                                int64_t out_frames) {
    const double g = (n > 1 && out_frames > 1)
                         ? static_cast<double>(out_frames - 1) / static_cast<double>(n - 1)
                         : 1.0;
    return resample_to_length(samples, channels, g, out_frames);
}

} // namespace

int64_t wsola_best_start(std::span<const float> guide, std::span<const float> tail, int64_t lo,
                         int64_t hi) {
    const auto len = static_cast<int64_t>(tail.size());
    if (hi <= lo || len == 0 || hi + len > static_cast<int64_t>(guide.size())) return lo;
    const int64_t size = (hi - lo + len + 1) / 2 * 2;
    SimilaritySearch search(Guide{guide.data(), 1}, size);
    if (!search.ok()) return lo;
    std::copy(tail.begin(), tail.end(), search.tail());
    return search.best_start(len, lo, hi);
}

std::vector<float> wsola_stretch(std::span<const float> samples, int channels, double ratio) {
    if (channels < 1) return {};
    const int64_t n = static_cast<int64_t>(samples.size()) / channels;
    if (n == 0) return {};
    if (!(ratio > 0.0) || !std::isfinite(ratio))
        return {samples.begin(), samples.begin() + n * channels};
    const int64_t out_frames = round_half_even_i64(static_cast<double>(n) * ratio);
    if (out_frames <= 0) return {};

    // Short pieces get a shorter frame so that both sides hold at least two
    // and a half frames; the output never ends in silence.
    const int64_t shortest = std::min(n, out_frames);
    int64_t N = kFrame;
    while (N > kMinFrame && 2 * shortest < 5 * N) N /= 2;
    if (2 * shortest < 5 * N) return stretch_tiny(samples, channels, n, out_frames);
    const int64_t H = N / 2;
    const int64_t R = N / 8;

    std::vector<float> window(static_cast<size_t>(N));
    for (int64_t i = 0; i < N; ++i)
        window[i] = static_cast<float>(
            0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * double(i) / double(N - 1)));

    // Output frames sit every H frames, the last one ending on the last
    // output frame. Their nominal input starts map linearly from output to
    // input, so the first frame starts on the first input frame and the last
    // one ends on the last: the output is covered to its end and no input is
    // left out.
    const int64_t span_out = out_frames - N;
    const int64_t span_in = n - N;
    const int64_t hops = (span_out + H - 1) / H;
    const double scale = static_cast<double>(span_in) / static_cast<double>(span_out);
    auto out_pos = [&](int64_t k) { return std::min(k * H, span_out); };

    // Pass 1: frame starts. Each is the best match, within R of its nominal
    // start, to the audio that would naturally follow its predecessor.
    const Guide guide{samples.data(), channels};
    SimilaritySearch search(guide, N + 2 * R);
    std::vector<int64_t> starts(static_cast<size_t>(hops + 1), 0);
    for (int64_t k = 1; k <= hops; ++k) {
        const int64_t centre = std::clamp<int64_t>(
            round_half_even_i64(static_cast<double>(out_pos(k)) * scale), 0, span_in);
        // The last hop may be shorter than H: continue from where it lands.
        const int64_t tail_at = starts[k - 1] + out_pos(k) - out_pos(k - 1);
        int64_t tail_len = std::min(N, n - tail_at);
        const int64_t lo = std::max<int64_t>(0, centre - R);
        if (k < hops) {
            const int64_t hi = std::min(span_in, centre + R);
            if (!search.ok()) {
                starts[k] = centre;
                continue;
            }
            guide.read(tail_at, tail_len, search.tail());
            starts[k] = search.best_start(tail_len, lo, hi);
            continue;
        }
        // The last frame ends on the last input frame so that neighbouring
        // pieces of a warp render join without a jump. On tonal material that
        // leaves a phase error of up to half a period: find the aligned start
        // nearest the input's end (on both sides, with a shorter tail) and
        // spread the rest over all joins rather than misalign one of them,
        // as long as no frame is pushed out of the input.
        tail_len = std::min(tail_len, N - R);
        const int64_t hi = std::min(span_in + R, n - tail_len);
        std::vector<int64_t> aligned{span_in};
        if (search.ok()) {
            guide.read(tail_at, tail_len, search.tail());
            aligned = search.aligned_starts(tail_len, lo, hi, span_in);
        }
        int64_t offset = span_in - aligned.front();
        for (int64_t candidate : aligned) {
            bool fits = true;
            for (int64_t j = 1; j < hops && fits; ++j) {
                const int64_t moved = starts[j] + spread(span_in - candidate, j, hops);
                fits = moved >= 0 && moved <= span_in;
            }
            if (fits) {
                offset = span_in - candidate;
                break;
            }
        }
        for (int64_t j = 1; j < hops; ++j)
            starts[j] = std::clamp<int64_t>(starts[j] + spread(offset, j, hops), 0, span_in);
        starts[hops] = span_in;
    }

    // Pass 2: overlap-add, every channel from the same starts. Output before
    // the next frame's position is final once a frame is added, so it is
    // normalised right away and the window sums live in a small ring.
    std::vector<float> out(static_cast<size_t>(out_frames * channels), 0.0f);
    const int64_t ring = 2 * N;  // power of two, more than one frame
    std::vector<float> norm(static_cast<size_t>(ring), 0.0f);
    auto finish = [&](int64_t from, int64_t to) {
        for (int64_t i = from; i < to; ++i) {
            float &w = norm[i & (ring - 1)];
            const float inv = 1.0f / (w < 1e-6f ? 1.0f : w);
            w = 0.0f;
            float *d = out.data() + i * channels;
            for (int c = 0; c < channels; ++c) d[c] *= inv;
        }
    };
    for (int64_t k = 0; k <= hops; ++k) {
        const int64_t pos = out_pos(k);
        // The outer half of the first and last frames has no partner to
        // cross-fade with: take it unwindowed so the ends are not faded.
        const int64_t flat_from = (k == hops) ? H : N;
        const int64_t flat_to = (k == 0) ? H : 0;
        const float *src = samples.data() + starts[k] * channels;
        float *dst = out.data() + pos * channels;
        for (int64_t j = 0; j < N; ++j) {
            const float w = (j < flat_to || j >= flat_from) ? 1.0f : window[j];
            norm[(pos + j) & (ring - 1)] += w;
            const float *s = src + j * channels;
            float *d = dst + j * channels;
            for (int c = 0; c < channels; ++c) d[c] += w * s[c];
        }
        finish(pos, k < hops ? out_pos(k + 1) : out_frames);
    }
    return out;
}

} // namespace qv
