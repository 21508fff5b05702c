#pragma once
// Small numeric helpers shared by the audio, click and timing code.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace qv {

// Linear amplitude factor of a level in dB: 10^(db/20).
inline double db_to_gain(double db) { return std::pow(10.0, db / 20.0); }

// Middle value, or the mean of the two middle values for an even count;
// 0 for no values.
inline double median(std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

// Index of the first sample of the greatest magnitude; 0 for none.
inline size_t loudest_index(const std::vector<float> &samples) {
    size_t at = 0;
    float best = -1.0f;
    for (size_t i = 0; i < samples.size(); ++i) {
        const float v = std::abs(samples[i]);
        if (v > best) {
            best = v;
            at = i;
        }
    }
    return at;
}

} // namespace qv
