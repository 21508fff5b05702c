#pragma once
// Built-in waveform-similarity overlap-add stretcher (pitch unchanged).
#include <cstdint>
#include <span>
#include <vector>

namespace qv {

// Interleaved in and out; exactly round(frames * ratio) frames out (half to
// even), any ratio > 0. Every channel uses the same frame starts, chosen on
// the mean of the channels, so stereo stays phase-locked.
std::vector<float> wsola_stretch(std::span<const float> samples, int channels, double ratio);

// The similarity search on its own: the start s in [lo, hi] maximising the
// dot product of guide[s, s + tail.size()) with `tail`, the first on a tie.
// Needs hi + tail.size() <= guide.size().
int64_t wsola_best_start(std::span<const float> guide, std::span<const float> tail, int64_t lo,
                         int64_t hi);

} // namespace qv
