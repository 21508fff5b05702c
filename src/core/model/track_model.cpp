/*
 * Implements the edits, lookups and JSON form of one stem. The constructor gives each new track a
 * fresh id, and from_dict builds on it, replacing that id when the file has one. The comp region
 * methods work on one list in timeline milliseconds: adding merges and sorts, while removal and
 * lookup scan it with both ends included.
 */
#include "core/model/track_model.h"

#include "core/util/checked.h"
#include "core/util/ids.h"

#include <algorithm>

namespace qv {

TrackModel::TrackModel(QString filepath_, QString filename_, TrackRole role_, int bus_id_)
    : filepath(std::move(filepath_)), filename(std::move(filename_)), role(role_),
      bus_id(bus_id_), id(new_uuid()) {}

double TrackModel::effective_ratio(double tempo_ratio) const {
    // The product is clamped, not its factors, so a stretch of 2.0 and a tempo ratio of 0.5 cancel
    // to 1.0 before the limits apply.
    return std::clamp(stretch_ratio * tempo_ratio, MIN_RATIO, MAX_RATIO);
}

void TrackModel::add_comp_region(qint64 start_ms, qint64 end_ms) {
    // The new region grows while the list is scanned: with 0-100 and 200-300 stored, adding 50-250
    // becomes 0-250 and then 0-300. One pass is enough as long as the stored regions are sorted
    // and do not overlap, because absorbing one extends the start back no further than that
    // region's own start.
    CompRegion merged{start_ms, end_ms};
    std::vector<CompRegion> kept;
    for (const auto &r : comp_regions) {
        if (r.overlaps(merged))
            merged = merged.merge(r);
        else
            kept.push_back(r);
    }
    kept.push_back(merged);
    // The merged region was appended last, so sorting puts it back in its place by start time.
    std::stable_sort(kept.begin(), kept.end(),
                     [](const CompRegion &a, const CompRegion &b) { return a.start_ms < b.start_ms; });
    comp_regions = std::move(kept);
}

void TrackModel::remove_comp_region_at(qint64 t) {
    // Where two regions touch, both contain the shared point: with 100-200 and 200-300, removing
    // at 200 erases both, while get_comp_region_at(200) returns just the first.
    std::erase_if(comp_regions, [t](const CompRegion &r) { return r.start_ms <= t && t <= r.end_ms; });
}

bool TrackModel::is_in_comp_region(qint64 t) const { return get_comp_region_at(t).has_value(); }

std::optional<CompRegion> TrackModel::get_comp_region_at(qint64 t) const {
    for (const auto &r : comp_regions)
        if (r.start_ms <= t && t <= r.end_ms) return r;
    return std::nullopt;
}

ojson TrackModel::to_dict() const {
    ojson d = ojson::object();
    d["id"] = to_json(id);
    d["filename"] = to_json(filename);
    d["filepath"] = to_json(filepath);
    d["role"] = to_json(role_value(role));
    d["bus_id"] = bus_id;
    d["mute"] = mute;
    d["volume_db"] = volume_db;
    d["pan"] = pan;
    d["eq_gains"] = ojson::array({eq_gains[0], eq_gains[1], eq_gains[2], eq_gains[3]});
    d["duration_ms"] = duration_ms;
    d["initial_offset_ms"] = initial_offset_ms;
    d["click_align_adjust_ms"] = click_align_adjust_ms;
    d["keep"] = keep;
    d["comp_enabled"] = comp_enabled;
    d["comp_mode"] = to_json(comp_mode);
    ojson regions = ojson::array();
    for (const auto &r : comp_regions) regions.push_back(r.to_dict());
    d["comp_regions"] = std::move(regions);
    d["stretch_ratio"] = stretch_ratio;
    ojson markers = ojson::array();
    for (const auto &m : warp_markers) markers.push_back(m.to_dict());
    d["warp_markers"] = std::move(markers);
    // These last two keys appear only when they carry something. An extra-bar edit that is present
    // but empty is treated like none.
    if (extra_bar && !extra_bar->is_empty()) d["extra_bar"] = extra_bar->to_dict();
    if (double_time) d["double_time"] = true;
    return d;
}

TrackModel TrackModel::from_dict(const ojson &d) {
    TrackModel t(json_str(d, "filepath"), json_str(d, "filename"),
                 role_from_stored_value(json_str(d, "role")),
                 saturate_cast<int>(json_int(d, "bus_id", 0)));
    // An empty stored id must not replace the fresh one: equality and hashing use the id alone, so
    // two tracks with empty ids would count as the same track.
    if (const QString id = json_str(d, "id"); !id.isEmpty()) t.id = id;
    t.duration_ms = json_int(d, "duration_ms", 0);
    t.initial_offset_ms = json_int(d, "initial_offset_ms", 0);
    t.click_align_adjust_ms = json_int(d, "click_align_adjust_ms", 0);
    t.mute = json_bool(d, "mute", false);
    t.volume_db = json_double(d, "volume_db", 0.0);
    t.pan = json_double(d, "pan", 0.0);
    t.keep = json_bool(d, "keep", false);
    t.comp_enabled = json_bool(d, "comp_enabled", false);
    t.comp_mode = json_str(d, "comp_mode", QStringLiteral("keep"));
    t.double_time = json_bool(d, "double_time", false);
    t.stretch_ratio = json_double(d, "stretch_ratio", 1.0);
    // Input that is not an object ends here, as a track with default values and its fresh id.
    if (!d.is_object()) return t;
    if (auto it = d.find("eq_gains"); it != d.end() && it->is_array()) {
        std::size_t i = 0;
        // An entry that yields no number becomes 0.0 but still uses up its place, so later bands
        // do not move: 1.5, unreadable, 3.0 gives 1.5, 0.0, 3.0, 0.0. Entries past the fourth are
        // ignored.
        for (const auto &g : *it) {
            if (i >= t.eq_gains.size()) break;
            t.eq_gains[i++] = json_as_double(g).value_or(0.0);
        }
    }
    t.comp_regions = json_records<CompRegion>(d, "comp_regions");
    t.warp_markers = json_records<WarpMarker>(d, "warp_markers");
    if (auto it = d.find("extra_bar"); it != d.end()) t.extra_bar = ExtraBarEdit::from_dict(*it);
    return t;
}

} // namespace qv
