/*
 * Turns one marker into a JSON object and back, with 0.0 ms as the fallback for either time.
 */
#include "core/model/warp_marker.h"

namespace qv {

ojson WarpMarker::to_dict() const {
    ojson d = ojson::object();
    d["source_ms"] = source_ms;
    d["dest_ms"] = dest_ms;
    return d;
}

WarpMarker WarpMarker::from_dict(const ojson &d) {
    return WarpMarker{json_double(d, "source_ms", 0.0), json_double(d, "dest_ms", 0.0)};
}

} // namespace qv
