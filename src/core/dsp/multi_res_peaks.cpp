/*
 * Builds min/max levels of a waveform for drawing at different zooms and picks the level that
 * suits a given zoom. Each of the three factories feeds mono samples in order to one builder,
 * which fills the finest level as they arrive and derives the coarser ones when finished. Close
 * zooms read raw values instead, either from the 16-bit copy or from the shared float frames, and
 * the returned level points into that storage without owning it.
 */
#include "core/dsp/multi_res_peaks.h"

#include "core/util/simd_state.h"

#include <algorithm>
#include <limits>

namespace qv {

// Streams mono samples once: the 16-bit copy (unless the caller keeps the
// samples) and the finest level are filled together; every coarser level is
// then the min/max of pairs of the level below (exact, since a block of 2s
// samples is two whole blocks of s).
class PeakPyramidBuilder {
public:
    PeakPyramidBuilder(int64_t total, int rate, bool copy_raw = true)
        : peaks_(total, rate), total_(std::max<int64_t>(0, total)) {
        // Set even when no 16-bit copy is made, because from_frames attaches its float frames as
        // the raw values afterwards.
        peaks_.raw_present_ = true;
        if (copy_raw) peaks_.samples_i16.resize(static_cast<size_t>(total_));
        // Only whole blocks get a peak. With fewer than MIN_STAGE_PEAKS of them no level is built,
        // and level_for falls back to raw values.
        const int64_t blocks = total / FIRST;
        if (blocks >= MIN_STAGE_PEAKS) {
            first_.samples_per_peak = FIRST;
            first_.mins.resize(static_cast<size_t>(blocks));
            first_.maxs.resize(static_cast<size_t>(blocks));
        }
    }

    // The next samples in order; chunks may have any length.
    void append(std::span<const float> chunk) {
        // Samples beyond the announced total are ignored, which keeps writes inside the arrays
        // sized in the constructor.
        const size_t n = std::min(chunk.size(), static_cast<size_t>(total_ - pos_));
        int16_t *raw = peaks_.samples_i16.empty() ? nullptr : peaks_.samples_i16.data() + pos_;
        const int64_t blocks = first_.num_peaks();
        size_t i = 0;
        while (i < n) {
            const int64_t block = pos_ / FIRST;
            // Takes at most up to the next block edge, so the inner loop never mixes two blocks,
            // however the chunks are divided.
            const size_t take = std::min(n - i, static_cast<size_t>(FIRST - pos_ % FIRST));
            float lo = bmin_, hi = bmax_;
            for (size_t k = 0; k < take; ++k) {
                const float v = chunk[i + k];
                if (raw) raw[i + k] = to_i16(v);
                lo = v < lo ? v : lo;
                hi = v > hi ? v : hi;
            }
            i += take;
            pos_ += static_cast<int64_t>(take);
            if (pos_ % FIRST == 0) {
                // Without a finest level, blocks is 0 and nothing is stored here; the pass then
                // only fills the 16-bit copy.
                if (block < blocks) {
                    first_.mins[static_cast<size_t>(block)] = lo;
                    first_.maxs[static_cast<size_t>(block)] = hi;
                }
                lo = std::numeric_limits<float>::infinity();
                hi = -std::numeric_limits<float>::infinity();
            }
            bmin_ = lo;
            bmax_ = hi;
        }
    }

    // Call once, after the last append: the result is moved out of the builder.
    MultiResPeaks finish() {
        if (first_.num_peaks() == 0) return std::move(peaks_);
        peaks_.stages.push_back(std::move(first_));
        for (size_t k = 1; k < STAGE_SPPS.size(); ++k) {
            // Taken afresh each round, because the push_back below may move the levels and leave
            // an older reference dangling. An odd last peak has no partner and is dropped, so 101
            // peaks give 50.
            const PeakStage &below = peaks_.stages.back();
            const int64_t n = below.num_peaks() / 2;
            if (n < MIN_STAGE_PEAKS) break;
            PeakStage stage;
            stage.samples_per_peak = STAGE_SPPS[k];
            stage.mins.resize(static_cast<size_t>(n));
            stage.maxs.resize(static_cast<size_t>(n));
            for (size_t j = 0; j < static_cast<size_t>(n); ++j) {
                stage.mins[j] = std::min(below.mins[2 * j], below.mins[2 * j + 1]);
                stage.maxs[j] = std::max(below.maxs[2 * j], below.maxs[2 * j + 1]);
            }
            peaks_.stages.push_back(std::move(stage));
        }
        return std::move(peaks_);
    }

private:
    static constexpr int FIRST = STAGE_SPPS[0];

    // x 32767, clamped, truncated toward zero.
    static int16_t to_i16(float v) {
        float x = v * 32767.0f;
        x = x > 32767.0f ? 32767.0f : x;
        x = x < -32768.0f ? -32768.0f : x;
        // NaN is the one value not equal to itself; it becomes 0, since converting it to an
        // integer is undefined.
        return x == x ? static_cast<int16_t>(x) : int16_t{0};
    }

    MultiResPeaks peaks_;
    int64_t total_ = 0;
    PeakStage first_;
    int64_t pos_ = 0;
    // Running range of the open block, carried from one append to the next. The infinities make
    // the first sample replace both ends.
    float bmin_ = std::numeric_limits<float>::infinity();
    float bmax_ = -std::numeric_limits<float>::infinity();
};

MultiResPeaks MultiResPeaks::from_samples(std::span<const float> samples, int sample_rate) {
    clear_upper_simd_state();
    PeakPyramidBuilder builder(static_cast<int64_t>(samples.size()), sample_rate);
    builder.append(samples);
    return builder.finish();
}

MultiResPeaks MultiResPeaks::from_audio(const AudioSegment &audio) {
    clear_upper_simd_state();
    const int64_t total = audio.frame_count();
    PeakPyramidBuilder builder(total, audio.frame_rate());
    // A small chunk of mixed samples at a time: the stem is never held as floats.
    std::array<float, 8192> chunk;
    for (int64_t at = 0; at < total;) {
        const int64_t n = audio.read_float_mono(at, chunk);
        // A read that returns nothing ends the loop, which would otherwise never advance.
        if (n <= 0) break;
        builder.append(std::span<const float>(chunk.data(), static_cast<size_t>(n)));
        at += n;
    }
    return builder.finish();
}

// Keeps the caller's float frames as the raw values instead of making a 16-bit copy; the channel
// mean is used only for the peaks. Null frames count as zero samples, so the loop that
// dereferences them is not entered.
MultiResPeaks MultiResPeaks::from_frames(SharedFloatAudio frames, int sample_rate) {
    clear_upper_simd_state();
    const int64_t total = frames ? frames->frames() : 0;
    const int ch = frames ? std::max(1, frames->channels) : 1;
    PeakPyramidBuilder builder(total, sample_rate, false);
    std::array<float, 8192> chunk;
    for (int64_t at = 0; at < total;) {
        const size_t n = static_cast<size_t>(std::min<int64_t>(total - at, static_cast<int64_t>(chunk.size())));
        const float *f = frames->samples.data() + at * ch;
        for (size_t k = 0; k < n; ++k, f += ch) chunk[k] = frame_mean(f, ch);
        builder.append(std::span<const float>(chunk.data(), n));
        at += static_cast<int64_t>(n);
    }
    MultiResPeaks out = builder.finish();
    // Handed over last, as the loop above still reads through the pointer.
    out.frames = std::move(frames);
    return out;
}

// Relies on levels running from fine to coarse: the last one that fits within a pixel wins. With
// levels of 256, 512 and 1024, say, 700 picks 512; below 256 the finest is returned although it is
// too coarse.
const PeakStage *MultiResPeaks::nearest(double samples_per_pixel) const {
    if (stages.empty()) return nullptr;
    const PeakStage *best = &stages.front();
    for (const PeakStage &s : stages)
        if (s.samples_per_peak <= samples_per_pixel) best = &s;
    return best;
}

// Raw values serve zooms finer than the first level, or audio too short to have one. The pointers
// stay valid only while this object's storage is alive and unchanged.
std::optional<PeakLevel> MultiResPeaks::level_for(double source_per_pixel) const {
    if (raw_present_ && (stages.empty() || source_per_pixel < stages.front().samples_per_peak)) {
        PeakLevel raw;
        raw.samples_per_value = 1;
        if (frames) {
            raw.count = frames->frames();
            raw.frames = frames->samples.data();
            raw.frame_channels = frames->channels;
        } else {
            raw.count = static_cast<int64_t>(samples_i16.size());
            raw.raw = samples_i16.data();
        }
        raw.raw_scale = sample_scale;
        raw.raw_values = true;
        return raw;
    }
    const PeakStage *stage = nearest(source_per_pixel);
    if (!stage || stage->num_peaks() == 0) return std::nullopt;
    PeakLevel level;
    level.samples_per_value = stage->samples_per_peak;
    level.count = stage->num_peaks();
    level.mins = stage->mins.data();
    level.maxs = stage->maxs.data();
    return level;
}

} // namespace qv
