#pragma once
// The one set of stems warped together against a reference. Its markers, in
// absolute display ms, are the source of truth for the members' own markers.
#include "core/model/warp_marker.h"

#include <QString>
#include <QStringList>
#include <vector>

namespace qv {

struct WarpGroup {
    QStringList member_track_ids;
    std::vector<WarpMarker> markers;
    QString reference_track_id;  // the stem held fixed; empty for a custom group
    QString label;               // "Warp to click", "Custom group" ...

    ojson to_dict() const;
    static WarpGroup from_dict(const ojson &d);
    bool operator==(const WarpGroup &) const = default;
};

} // namespace qv
