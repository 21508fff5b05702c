/*
 * Stores the fitted click grid as JSON, measures how far the ticks stray from it and moves ticks
 * or grid. Everything is computed from the tick list on request, so markers or drift figures
 * fetched before a shift are out of date after it.
 */
#include "core/model/tempo_normalization.h"

#include <algorithm>
#include <cmath>

namespace qv {

ojson NormalizedTick::to_dict() const {
    ojson d = ojson::object();
    d["actual_ms"] = actual_ms;
    d["ideal_ms"] = ideal_ms;
    d["is_bar"] = is_bar;
    return d;
}

NormalizedTick NormalizedTick::from_dict(const ojson &d) {
    return NormalizedTick{json_double(d, "actual_ms", 0.0), json_double(d, "ideal_ms", 0.0),
                          json_bool(d, "is_bar", false)};
}

std::vector<WarpMarker> TempoNormalization::markers() const {
    std::vector<WarpMarker> out;
    out.reserve(ticks.size());
    for (const auto &t : ticks) out.push_back(WarpMarker{t.actual_ms, t.ideal_ms});
    return out;
}

double TempoNormalization::max_abs_drift_ms() const {
    // Starting from zero makes an empty tick list answer 0. Drifts of -12 and +8 ms give 12 here
    // and a mean of 10.
    double m = 0.0;
    for (const auto &t : ticks) m = std::max(m, std::abs(t.drift_ms()));
    return m;
}

double TempoNormalization::mean_abs_drift_ms() const {
    // Without this an empty list would divide zero by zero and return NaN.
    if (ticks.empty()) return 0.0;
    double sum = 0.0;
    for (const auto &t : ticks) sum += std::abs(t.drift_ms());
    return sum / static_cast<double>(ticks.size());
}

void TempoNormalization::shift_grid(double delta_ms) {
    // Only the ideal times move, so every drift changes by -delta_ms: actual 1010 against ideal
    // 1000 drifts by 10, and after a shift of 10 by 0.
    for (auto &t : ticks) t.ideal_ms += delta_ms;
}

void TempoNormalization::shift_ticks(double delta_ms) {
    // Both times move together, so the drifts stay as they were.
    for (auto &t : ticks) {
        t.actual_ms += delta_ms;
        t.ideal_ms += delta_ms;
    }
}

ojson TempoNormalization::to_dict() const {
    ojson d = ojson::object();
    d["bpm"] = bpm;
    d["grid_ms"] = grid_ms;
    d["exempt_track_id"] = to_json(exempt_track_id);
    // Written as an object in every case, matching from_dict, which ignores anything else and
    // keeps the empty default.
    d["orig_click"] = orig_click.is_object() ? orig_click : ojson::object();
    ojson list = ojson::array();
    for (const auto &t : ticks) list.push_back(t.to_dict());
    d["ticks"] = std::move(list);
    return d;
}

TempoNormalization TempoNormalization::from_dict(const ojson &d) {
    TempoNormalization n;
    n.bpm = json_double(d, "bpm", 120.0);
    n.grid_ms = json_double(d, "grid_ms", 500.0);
    n.exempt_track_id = json_str(d, "exempt_track_id");
    if (d.is_object()) {
        auto oc = d.find("orig_click");
        if (oc != d.end() && oc->is_object()) n.orig_click = *oc;
    }
    n.ticks = json_records<NormalizedTick>(d, "ticks");
    return n;
}

} // namespace qv
