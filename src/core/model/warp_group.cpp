/*
 * Converts a WarpGroup to and from JSON, leaving the layout of each marker to WarpMarker's own
 * to_dict.
 */
#include "core/model/warp_group.h"

namespace qv {

ojson WarpGroup::to_dict() const {
    ojson d = ojson::object();
    d["member_track_ids"] = to_json(member_track_ids);
    ojson list = ojson::array();
    for (const auto &m : markers) list.push_back(m.to_dict());
    d["markers"] = std::move(list);
    d["reference_track_id"] = to_json(reference_track_id);
    d["label"] = to_json(label);
    return d;
}

// The keys read here must match those in to_dict, or a field is lost between saving and loading.
WarpGroup WarpGroup::from_dict(const ojson &d) {
    WarpGroup g;
    g.member_track_ids = json_str_list(d, "member_track_ids");
    g.reference_track_id = json_str(d, "reference_track_id");
    g.label = json_str(d, "label");
    g.markers = json_records<WarpMarker>(d, "markers");
    return g;
}

} // namespace qv
