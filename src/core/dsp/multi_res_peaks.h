#pragma once
// A mono stem's min/max peak pyramid: ten levels of 32 … 16384 samples per
// value, plus the raw samples for zooms finer than the first level: 16-bit
// integers, or the stem's own float frames where it was built from them.
// Built once, then shared read-only between the GUI thread and the waveform
// renderer (PeaksPtr); a new audio version gets a new pyramid.
#include "core/audio/audio_segment.h"
#include "core/audio/float_audio.h"

#include <QMetaType>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace qv {

inline constexpr std::array<int, 10> STAGE_SPPS{32, 64, 128, 256, 512, 1024, 2048, 4096, 8192, 16384};
// A level exists only with at least this many whole blocks.
inline constexpr int64_t MIN_STAGE_PEAKS = 10;

struct PeakStage {
    int samples_per_peak = 0;
    std::vector<float> mins;  // one value per whole block
    std::vector<float> maxs;
    int64_t num_peaks() const { return static_cast<int64_t>(mins.size()); }
};

// A float frame of `channels` channels mixed to mono (their mean).
inline float frame_mean(const float *frame, int channels) {
    double sum = 0.0;
    for (int c = 0; c < channels; ++c) sum += frame[c];
    return static_cast<float>(sum / channels);
}

// The data one zoom draws from: a level's values, or the raw samples at one
// sample per value (each serving as both min and max). A view into the
// pyramid: it lives no longer than the pyramid.
struct PeakLevel {
    int samples_per_value = 1;
    int64_t count = 0;
    const float *mins = nullptr;  // a level
    const float *maxs = nullptr;
    const int16_t *raw = nullptr;  // or the raw samples
    float raw_scale = 1.0f;
    const float *frames = nullptr;  // or float frames, mixed to mono as read
    int frame_channels = 1;
    bool raw_values = false;

    bool is_raw() const { return raw_values; }
    // Raw value i.
    float raw_at(int64_t i) const {
        if (!frames) return static_cast<float>(raw[i]) * raw_scale;
        return frame_mean(frames + i * frame_channels, frame_channels);
    }
};

class MultiResPeaks {
public:
    // Turns a raw 16-bit value back into the -1 … 1 range.
    static constexpr float sample_scale = 1.0f / 32767.0f;

    // An empty pyramid: no levels, no raw samples.
    MultiResPeaks(int64_t total_samples, int sample_rate)
        : total_samples(total_samples), sample_rate(sample_rate) {}

    // Mono samples nominally in -1 … 1.
    static MultiResPeaks from_samples(std::span<const float> samples, int sample_rate);
    // The decoded stem mixed to mono (the mean of its channels, each divided
    // by 2^(8 x width - 1)) in one streaming pass: the same pyramid as
    // from_samples(audio.to_float_mono()) without a float copy of the stem.
    static MultiResPeaks from_audio(const AudioSegment &audio);
    // Float frames mixed to mono (the mean of their channels): the same
    // pyramid as from_audio of the segment they were made of, with the
    // frames themselves, shared, as the raw samples in place of a copy.
    static MultiResPeaks from_frames(SharedFloatAudio frames, int sample_rate);

    // The level to draw at `samples_per_pixel`: the coarsest not coarser than
    // it, else the finest; null without levels.
    const PeakStage *nearest(double samples_per_pixel) const;
    // The raw samples below the finest level (or without levels), else the
    // nearest level; none when there is nothing to draw from.
    std::optional<PeakLevel> level_for(double source_per_pixel) const;

    bool has_raw() const { return raw_present_; }

    int64_t total_samples = 0;
    int sample_rate = 44100;
    std::vector<PeakStage> stages;     // ascending samples_per_peak
    std::vector<int16_t> samples_i16;  // empty unless has_raw() without `frames`
    SharedFloatAudio frames;           // the raw samples of from_frames

private:
    friend class PeakPyramidBuilder;
    bool raw_present_ = false;
};

using PeaksPtr = std::shared_ptr<const MultiResPeaks>;

} // namespace qv

Q_DECLARE_METATYPE(qv::PeaksPtr)
