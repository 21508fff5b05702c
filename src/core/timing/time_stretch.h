#pragma once
// The one offline stretch entry point: length by a ratio, pitch by semitones.
// Samples are interleaved 32-bit floats with `channels` values per frame; the
// result has the same channel count. Stateless; safe on any thread.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace qv {

constexpr double MIN_SEMITONES = -24.0;
constexpr double MAX_SEMITONES = 24.0;

// Ratio = output length / input length, clamped to MIN_RATIO .. MAX_RATIO;
// a non-finite ratio counts as 1. The result has round(frames * ratio)
// frames. `transient` asks a native backend for its short-window setting.
std::vector<float> stretch_offline(std::span<const float> samples, int channels, double ratio,
                                   int sample_rate = 44100, bool transient = false,
                                   double semitones = 0.0);

// "signalsmith-native" when the native module is loaded, else "wsola".
std::string backend_name();

// Linear-interpolation resampling to exactly max(1, length) frames: output
// frame i reads the input at i / factor.
std::vector<float> resample_to_length(std::span<const float> samples, int channels, double factor,
                                      int64_t length);

} // namespace qv
