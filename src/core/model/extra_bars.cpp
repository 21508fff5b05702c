/*
 * Stores a count-in edit as three numbers and turns it into slices of the unedited click: the
 * lead-in once, the first bar once per added bar, then everything from the first click on.
 */
#include "core/model/extra_bars.h"

#include <algorithm>

namespace qv {

ojson ExtraBarEdit::to_dict() const {
    ojson d = ojson::object();
    d["count"] = count;
    d["bar_duration_ms"] = bar_duration_ms;
    d["initial_silence_ms"] = initial_silence_ms;
    return d;
}

std::optional<ExtraBarEdit> ExtraBarEdit::from_dict(const ojson &d) {
    if (!d.is_object() || d.empty()) return std::nullopt;
    return ExtraBarEdit{std::min<qint64>(json_int(d, "count", 0), ExtraBarEdit::MAX_COUNT),
                        json_int(d, "bar_duration_ms", 0), json_int(d, "initial_silence_ms", 0)};
}

ExtraBarPlan plan_for(const std::optional<ExtraBarEdit> &edit, qint64 length,
                      std::optional<int> sample_rate) {
    const qint64 total = std::max<qint64>(0, length);
    if (!edit || edit->is_empty()) return {{0, total}};
    // ms to frames truncates toward zero (integer division does).
    auto units = [&](qint64 ms) { return sample_rate ? mul_div(ms, *sample_rate, 1000) : ms; };
    const qint64 bar = units(edit->bar_duration_ms);
    const qint64 count = std::min<qint64>(edit->count, ExtraBarEdit::MAX_COUNT);
    // Tested again because a nonzero bar can truncate to 0 frames.
    if (count <= 0 || bar <= 0) return {{0, total}};
    const qint64 lead = std::clamp<qint64>(units(edit->initial_silence_ms), 0, total);
    ExtraBarPlan plan;
    if (lead > 0) plan.emplace_back(0, lead);
    const qint64 bar_end = std::min<qint64>(saturating_add(lead, bar), total);
    // With length 10000, silence 500, bar 2000 and count 2, the plan is (0, 500), (500, 2500)
    // twice and (500, 10000): 4000 longer.
    for (qint64 i = 0; i < count; ++i) plan.emplace_back(lead, bar_end);
    plan.emplace_back(lead, total);
    return plan;
}

} // namespace qv
