#pragma once
// Float samples as the engine and the signal processing hold them:
// interleaved frames x channels, full scale +-1.0. Shared read-only between
// threads once built.
#include <cstdint>
#include <memory>
#include <vector>

namespace qv {

struct FloatAudio {
    std::vector<float> samples;  // interleaved
    int channels = 1;

    int64_t frames() const {
        return channels > 0 ? static_cast<int64_t>(samples.size()) / channels : 0;
    }
};

using SharedFloatAudio = std::shared_ptr<const FloatAudio>;

} // namespace qv
