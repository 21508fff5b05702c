#pragma once
// The stored tempo-normalisation fit: the grid a drifting click was fitted to
// and every detected tick with its place on that grid.
#include "core/model/warp_marker.h"
#include "core/util/json.h"

#include <vector>

namespace qv {

struct NormalizedTick {
    double actual_ms = 0.0;  // where the tick was detected (absolute song ms)
    double ideal_ms = 0.0;   // where the grid puts it
    bool is_bar = false;

    // Positive: the click was late.
    double drift_ms() const { return actual_ms - ideal_ms; }
    ojson to_dict() const;
    static NormalizedTick from_dict(const ojson &d);
    bool operator==(const NormalizedTick &) const = default;
};

struct TempoNormalization {
    double bpm = 120.0;
    double grid_ms = 500.0;  // one beat or a whole subdivision of it
    std::vector<NormalizedTick> ticks;  // in time order
    QString exempt_track_id;  // the replacement click, already on the grid
    // What restores the pre-normalisation click: "filepath", "filename",
    // "extra_bar" and "double_time".
    ojson orig_click = ojson::object();

    // One song-level warp marker per tick: actual -> ideal.
    std::vector<WarpMarker> markers() const;
    double max_abs_drift_ms() const;
    double mean_abs_drift_ms() const;
    // Moves the whole grid by delta_ms, spacing unchanged.
    void shift_grid(double delta_ms);
    // Moves the ticks themselves (where they play and where they belong).
    void shift_ticks(double delta_ms);

    ojson to_dict() const;
    static TempoNormalization from_dict(const ojson &d);
    bool operator==(const TempoNormalization &) const = default;
};

} // namespace qv
