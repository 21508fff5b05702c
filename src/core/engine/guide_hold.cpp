#include "core/engine/guide_hold.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace qv {

int64_t guide_placement_slack(int rate) {
    // Whole ms on either side put the window within about a ms of the
    // engine at any usual speed change; this leaves room for the largest. A
    // cue moved by less while it is held takes its new start once it is over.
    constexpr double kSlackSeconds = 0.01;
    return std::llround(kSlackSeconds * rate);
}

int64_t GuideHolds::start_of(uint64_t key, int64_t start, int64_t length, int64_t clock) const {
    for (size_t i = 0; i < count_; ++i) {
        const Hold &h = holds_[i];
        if (h.key != key) continue;
        // Moved elsewhere since, or both its places passed: it plays where it is.
        if (std::abs(start - h.placed) > slack_ || clock >= std::max(h.held, start) + length) return start;
        return h.held;
    }
    return start;
}

void GuideHolds::hold(uint64_t key, int64_t played_from, int64_t length, int64_t placed, int64_t at,
                      int64_t moved) {
    if (played_from > at) return;  // not reached yet: it plays at its new start
    const int64_t held = moved - (at - played_from);
    // Over on both timelines: nothing of it could sound again.
    if (std::max(held, placed) + length <= moved) return;
    if (count_ == kCapacity) return;
    holds_[count_++] = Hold{key, held, placed};
}

void GuideHolds::drop(uint64_t key) {
    for (size_t i = 0; i < count_; ++i) {
        if (holds_[i].key != key) continue;
        holds_[i] = holds_[--count_];
        return;
    }
}

} // namespace qv
