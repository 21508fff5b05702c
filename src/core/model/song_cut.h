#pragma once
// Removed song sections and kept regions of comp stems, in timeline ms.
#include "core/model/ordered_map.h"
#include "core/util/json.h"

#include <QString>
#include <algorithm>

namespace qv {

struct SongCut {
    qint64 start_ms = 0;
    qint64 end_ms = 0;
    qint64 crossfade_ms = -1;  // -1: the song's crossfade
    OrderedMap<QString, qint64> track_crossfades;  // missing or -1: the cut's crossfade
    // Shifts both edges of the cut for one stem; the removed length stays.
    OrderedMap<QString, qint64> track_offsets;

    qint64 duration_ms() const { return end_ms - start_ms; }
    // Touching cuts do not overlap.
    bool overlaps(const SongCut &o) const { return !(end_ms <= o.start_ms || o.end_ms <= start_ms); }
    // The union; crossfade and per-stem values come from the earlier cut (this
    // one on a tie), the other's per-stem values fill only missing ids.
    SongCut merge(const SongCut &other) const;

    ojson to_dict() const;
    static SongCut from_dict(const ojson &d);
    bool operator==(const SongCut &) const = default;
};

struct CompRegion {
    qint64 start_ms = 0;
    qint64 end_ms = 0;

    qint64 duration_ms() const { return end_ms - start_ms; }
    bool overlaps(const CompRegion &o) const { return !(end_ms <= o.start_ms || o.end_ms <= start_ms); }
    CompRegion merge(const CompRegion &o) const {
        return {std::min(start_ms, o.start_ms), std::max(end_ms, o.end_ms)};
    }

    ojson to_dict() const;
    static CompRegion from_dict(const ojson &d);
    bool operator==(const CompRegion &) const = default;
};

} // namespace qv
