#pragma once
// A mono stem's min/max peak pyramid. Built once off the GUI thread and then
// shared read-only (std::shared_ptr<const MultiResPeaks>) between the GUI
// thread and the waveform renderer.
//
// This layer carries the pyramid's length and rate only; the levels, the raw
// 16-bit copy and the builder over samples belong to the waveform renderer.
#include <QMetaType>

#include <cstdint>
#include <memory>

namespace qv {

class MultiResPeaks {
public:
    // An empty pyramid: no levels, no raw samples.
    MultiResPeaks(int64_t total_samples, int sample_rate)
        : total_samples(total_samples), sample_rate(sample_rate) {}

    int64_t total_samples = 0;
    int sample_rate = 44100;
};

using PeaksPtr = std::shared_ptr<const MultiResPeaks>;

} // namespace qv

Q_DECLARE_METATYPE(qv::PeaksPtr)
