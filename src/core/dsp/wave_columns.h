#pragma once
// Bins a peak pyramid into one min/max pair per pixel column of the display
// timeline, through the map from the pyramid's source samples to display
// samples. Pure: safe on any thread.
#include "core/dsp/multi_res_peaks.h"
#include "core/timing/warp_map.h"

#include <cstdint>
#include <vector>

namespace qv {

struct WaveColumns {
    std::vector<float> mins;
    std::vector<float> maxs;
    std::vector<uint8_t> valid;  // 1: the column has a value
    int width() const { return static_cast<int>(valid.size()); }
};

// Columns of the display window disp_start … disp_end at `spp` display
// samples per column, width_px columns. A null or identity map leaves source
// and display alike. Columns that receive no value between two that do are
// interpolated (a stretched stem at deep zoom); the ones outside stay invalid.
WaveColumns compute_wave_columns(const MultiResPeaks *peaks, const WarpMap *disp_map, double disp_start,
                                 double disp_end, double spp, int width_px);

} // namespace qv
