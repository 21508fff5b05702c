#pragma once
// Synthetic stems shared by the workbench benchmarks.
#include "core/audio/audio_segment.h"

#include <cmath>
#include <numbers>
#include <vector>

namespace qv::bench {

// A 16-bit stereo sine stem, its pitch set by `i` so no two stems are alike.
inline AudioSegment sine_stem(int i, int seconds, int rate) {
    std::vector<float> samples(size_t(rate) * size_t(seconds) * 2);
    for (size_t f = 0; f < samples.size() / 2; ++f) {
        const float v = 0.3f * float(std::sin(2 * std::numbers::pi * (110.0 + 20 * i) * double(f) / rate));
        samples[2 * f] = v;
        samples[2 * f + 1] = -v;
    }
    return AudioSegment::from_float_interleaved(samples, rate, 2, 2);
}

} // namespace qv::bench
