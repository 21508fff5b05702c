#pragma once
// Small numeric helpers shared by the audio, click and timing code.
#include <algorithm>
#include <cmath>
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

} // namespace qv
