#pragma once
// Extra count-in bars on a click stem, kept as three numbers over the
// unedited click so that playback and export build the same audio.
#include "core/util/checked.h"
#include "core/util/json.h"

#include <optional>
#include <utility>
#include <vector>

namespace qv {

struct ExtraBarEdit {
    // Far beyond any count-in; bounds the edited click a stored count can ask for.
    static constexpr qint64 MAX_COUNT = 256;

    qint64 count = 0;               // bars added (read at most MAX_COUNT)
    qint64 bar_duration_ms = 0;     // first bar click to the second
    qint64 initial_silence_ms = 0;  // lead-in before the first bar click

    bool is_empty() const { return count <= 0 || bar_duration_ms <= 0; }
    qint64 added_ms() const { return is_empty() ? 0 : saturating_mul(count, bar_duration_ms); }

    ojson to_dict() const;
    // A missing, null or empty map is no edit.
    static std::optional<ExtraBarEdit> from_dict(const ojson &d);
    bool operator==(const ExtraBarEdit &) const = default;
};

// (start, end) slices over the unedited audio whose concatenation is the
// edited audio: in frames when a sample rate is given, else in ms.
using ExtraBarPlan = std::vector<std::pair<qint64, qint64>>;

ExtraBarPlan plan_for(const std::optional<ExtraBarEdit> &edit, qint64 length,
                      std::optional<int> sample_rate = std::nullopt);

// Joins the plan's slices of `audio`; `slice(audio, start, end)` cuts one
// piece and `join(pieces)` concatenates them.
template <class Audio, class SliceFn, class JoinFn>
Audio apply_plan(const Audio &audio, const ExtraBarPlan &plan, SliceFn slice, JoinFn join) {
    std::vector<Audio> pieces;
    pieces.reserve(plan.size());
    for (const auto &[start, end] : plan) pieces.push_back(slice(audio, start, end));
    return join(pieces);
}

} // namespace qv
