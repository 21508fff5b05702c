/*
 * Joins two song cuts into one and converts cuts and comp regions to and from JSON objects.
 * Writing leaves out a cut's crossfade and per-stem maps when they hold their defaults, and
 * reading fills the same defaults back in. Both per-stem maps pass through the two local helpers.
 */
#include "core/model/song_cut.h"

#include "core/util/checked.h"

namespace qv {
namespace {

ojson map_to_json(const OrderedMap<QString, qint64> &m) {
    ojson d = ojson::object();
    for (const auto &[k, v] : m) d[k.toStdString()] = v;
    return d;
}

// A missing key or a value that is not an object gives an empty map. An entry json_as_double
// cannot read is skipped, so that stem counts as missing.
OrderedMap<QString, qint64> map_from_json(const ojson &d, const char *key) {
    OrderedMap<QString, qint64> out;
    if (!d.is_object()) return out;
    auto it = d.find(key);
    if (it == d.end() || !it->is_object()) return out;
    for (auto e = it->begin(); e != it->end(); ++e)
        if (auto v = json_as_double(e.value()))
            out.set(QString::fromStdString(e.key()), saturate_cast<qint64>(*v));
    return out;
}

} // namespace

SongCut SongCut::merge(const SongCut &other) const {
    // Overlap is not checked: cuts 0 to 1000 and 3000 to 4000 merge into 0 to 4000, gap included.
    const SongCut &first = other.start_ms < start_ms ? other : *this;
    const SongCut &second = &first == this ? other : *this;
    SongCut out = first;
    out.start_ms = std::min(start_ms, other.start_ms);
    out.end_ms = std::max(end_ms, other.end_ms);
    // Only the presence of an id counts, so a stored -1 in the earlier cut also keeps the later
    // cut's value out.
    for (const auto &[id, v] : second.track_crossfades)
        if (!out.track_crossfades.contains(id)) out.track_crossfades.set(id, v);
    for (const auto &[id, v] : second.track_offsets)
        if (!out.track_offsets.contains(id)) out.track_offsets.set(id, v);
    return out;
}

ojson SongCut::to_dict() const {
    ojson d = ojson::object();
    d["start_ms"] = start_ms;
    d["end_ms"] = end_ms;
    if (crossfade_ms != -1) d["crossfade_ms"] = crossfade_ms;
    if (!track_crossfades.empty()) d["track_crossfades"] = map_to_json(track_crossfades);
    if (!track_offsets.empty()) d["track_offsets"] = map_to_json(track_offsets);
    return d;
}

SongCut SongCut::from_dict(const ojson &d) {
    SongCut c;
    c.start_ms = json_int(d, "start_ms", 0);
    c.end_ms = json_int(d, "end_ms", 0);
    c.crossfade_ms = json_int(d, "crossfade_ms", -1);
    c.track_crossfades = map_from_json(d, "track_crossfades");
    c.track_offsets = map_from_json(d, "track_offsets");
    return c;
}

ojson CompRegion::to_dict() const {
    ojson d = ojson::object();
    d["start_ms"] = start_ms;
    d["end_ms"] = end_ms;
    return d;
}

CompRegion CompRegion::from_dict(const ojson &d) {
    return CompRegion{json_int(d, "start_ms", 0), json_int(d, "end_ms", 0)};
}

} // namespace qv
