#pragma once
#include "core/util/json.h"

namespace qv {

constexpr double MIN_RATIO = 0.25;
constexpr double MAX_RATIO = 4.0;

// One warp anchor: a point of the inner (source) timeline pinned to a point of
// the outer (destination) timeline, both in float milliseconds.
struct WarpMarker {
    double source_ms = 0.0;
    double dest_ms = 0.0;

    ojson to_dict() const;
    static WarpMarker from_dict(const ojson &d);
    bool operator==(const WarpMarker &) const = default;
};

} // namespace qv
