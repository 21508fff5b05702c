/*
 * Reduces one level of a peak pyramid to a minimum and maximum per pixel column of a display
 * window. The window's ends go back through the inverse map to find which stored values matter,
 * then each of those goes forward through the map to pick its column. Columns start as an inverted
 * infinite range, so one has received a value exactly when its minimum is no greater than its
 * maximum. A last pass marks those columns and draws lines across the gaps between them.
 */
#include "core/dsp/wave_columns.h"

#include "core/util/simd_state.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace qv {
namespace {

// WarpMap::map for ascending inputs: the segment only ever moves forward, so
// a walk over many values costs one pass over the knots instead of a search
// per value. Same arithmetic as WarpMap::map.
class MonotoneMap {
public:
    // Keeps pointers into the map's knots, so the map must outlive this object. No map, or a map
    // without knots, makes it the identity.
    explicit MonotoneMap(const WarpMap *map)
        : xs_(map ? &map->xs() : nullptr), ys_(map ? &map->ys() : nullptr) {
        if (xs_ && xs_->empty()) xs_ = ys_ = nullptr;
        if (xs_) {
            const size_t n = xs_->size();
            first_slope_ = slope(0);
            last_slope_ = n >= 2 ? slope(n - 2) : 1.0;
        }
    }

    // Inputs must not decrease from call to call, because seg_ is not moved back. The two early
    // returns extend the end slopes and also keep seg_ + 1 inside the knots.
    double operator()(double x) {
        if (!xs_) return x;
        const auto &xs = *xs_;
        const auto &ys = *ys_;
        if (x <= xs.front()) return ys.front() + (x - xs.front()) * first_slope_;
        if (x >= xs.back()) return ys.back() + (x - xs.back()) * last_slope_;
        while (xs[seg_ + 1] <= x) ++seg_;
        return ys[seg_] + (x - xs[seg_]) * (ys[seg_ + 1] - ys[seg_]) / (xs[seg_ + 1] - xs[seg_]);
    }

private:
    double slope(size_t i) const {
        if (xs_->size() < 2) return 1.0;
        const double dx = (*xs_)[i + 1] - (*xs_)[i];
        if (!(dx > 0.0)) return 1.0;
        return ((*ys_)[i + 1] - (*ys_)[i]) / dx;
    }

    const std::vector<double> *xs_;
    const std::vector<double> *ys_;
    double first_slope_ = 1.0;
    double last_slope_ = 1.0;
    size_t seg_ = 0;
};

} // namespace

WaveColumns compute_wave_columns(const MultiResPeaks *peaks, const WarpMap *disp_map, double disp_start,
                                 double disp_end, double spp, int width_px) {
    clear_upper_simd_state();
    WaveColumns out;
    const size_t w = static_cast<size_t>(std::max(0, width_px));
    out.mins.assign(w, std::numeric_limits<float>::infinity());
    out.maxs.assign(w, -std::numeric_limits<float>::infinity());
    out.valid.assign(w, 0);
    if (!peaks || w == 0 || !(disp_end > disp_start) || !(spp > 0.0)) return out;

    const bool mapped = disp_map && !disp_map->is_identity();
    double src_start = mapped ? disp_map->inverse(disp_start) : disp_start;
    double src_end = mapped ? disp_map->inverse(disp_end) : disp_end;
    src_start = std::max(src_start, 0.0);
    src_end = std::min(src_end, static_cast<double>(peaks->total_samples));
    if (!(src_end > src_start)) return out;

    const std::optional<PeakLevel> level =
        peaks->level_for((src_end - src_start) / std::max(1.0, static_cast<double>(width_px)));
    if (!level) return out;
    const double s = level->samples_per_value;
    // The + 2 makes the end exclusive and adds one spare value. With s = 256 and src_end = 1000,
    // floor gives 3, so values up to 4 are read.
    const int64_t first = std::max<int64_t>(0, static_cast<int64_t>(std::floor(src_start / s)));
    const int64_t last = std::min<int64_t>(level->count, static_cast<int64_t>(std::floor(src_end / s)) + 2);

    MonotoneMap to_display(mapped ? disp_map : nullptr);
    for (int64_t i = first; i < last; ++i) {
        // A value is placed by the centre of the samples it covers: i = 3 at s = 256 stands at
        // 896.
        const double d = to_display((static_cast<double>(i) + 0.5) * s);
        const double col = std::floor((d - disp_start) / spp);
        // Written as a negated range test so that NaN is skipped too, before the cast to an index.
        if (!(col >= 0.0 && col < static_cast<double>(w))) continue;
        const size_t c = static_cast<size_t>(col);
        float lo, hi;
        if (level->is_raw()) {
            lo = hi = level->raw_at(i);
        } else {
            lo = level->mins[i];
            hi = level->maxs[i];
        }
        out.mins[c] = std::min(out.mins[c], lo);
        out.maxs[c] = std::max(out.maxs[c], hi);
    }

    // Valid columns, and straight lines across the gaps between them.
    size_t prev = w;  // the last valid column seen
    for (size_t c = 0; c < w; ++c) {
        if (!(out.mins[c] <= out.maxs[c])) continue;
        out.valid[c] = 1;
        // With valid columns 4 and 8, column 5 gets t = 0.25, a quarter of the way from one to the
        // other.
        if (prev != w && c - prev > 1) {
            const double span = static_cast<double>(c - prev);
            for (size_t g = prev + 1; g < c; ++g) {
                const double t = static_cast<double>(g - prev) / span;
                out.mins[g] = static_cast<float>(out.mins[prev] + t * (out.mins[c] - out.mins[prev]));
                out.maxs[g] = static_cast<float>(out.maxs[prev] + t * (out.maxs[c] - out.maxs[prev]));
                out.valid[g] = 1;
            }
        }
        prev = c;
    }
    return out;
}

} // namespace qv
