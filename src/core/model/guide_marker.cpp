/*
 * Converts a marker to and from its JSON map. Optional fields are written only when they differ
 * from their defaults, and loading puts the same defaults back, so an absent key and a default
 * value mean the same. Keys outside the known list travel through the extra object, from the end
 * of loading to the end of saving.
 */
#include "core/model/guide_marker.h"

#include "core/util/checked.h"

#include <array>
#include <cmath>
#include <string_view>

namespace qv {
namespace {

// Has to name each key that to_dict writes. A field left out would also land in extra, and that
// old copy would be saved again once the field returns to its default and is omitted.
constexpr std::array<std::string_view, 22> kKnownKeys = {
    "text", "time_ms", "duration", "alignment", "is_end_aligned", "file", "type", "value",
    "peak_offset_ms", "profile", "control", "glide", "raw_kind", "raw_channel", "raw_number",
    "commands", "qlc_function_id", "qlc_function_name", "fade_in_ms", "fade_out_ms",
    "video_file", "crossfade_duration_ms"};

bool is_known(const std::string &key) {
    for (auto k : kKnownKeys)
        if (k == key) return true;
    return false;
}

// Marker values are whole numbers in practice (slots, switch numbers, MIDI
// values); a fractional control value keeps its fraction.
ojson number_value(double v) {
    // Doubles below this bound hold whole numbers exactly, so the cast loses nothing: 5.0 is
    // written as 5, while 0.5 stays 0.5. The finite test comes first because casting NaN or
    // infinity is undefined.
    if (std::isfinite(v) && v == std::trunc(v) && std::abs(v) < 9.0e15)
        return static_cast<int64_t>(v);
    return v;
}

} // namespace

ojson GuideMarker::to_dict() const {
    ojson d = ojson::object();
    d["text"] = to_json(text);
    d["time_ms"] = time_ms;
    d["duration"] = duration;
    d["alignment"] = to_json(alignment);
    d["is_end_aligned"] = is_end_aligned;
    d["file"] = to_json(file);
    d["type"] = to_json(type);
    d["value"] = number_value(value);
    d["peak_offset_ms"] = peak_offset_ms;
    if (!profile.isEmpty()) d["profile"] = to_json(profile);
    if (!control.isEmpty()) d["control"] = to_json(control);
    if (glide) d["glide"] = true;
    // Channel and number are saved only along with a kind; without one they load back as 0.
    if (!raw_kind.isEmpty()) {
        d["raw_kind"] = to_json(raw_kind);
        d["raw_channel"] = raw_channel;
        d["raw_number"] = raw_number;
    }
    if (!commands.empty()) {
        ojson list = ojson::array();
        for (const auto &c : commands) list.push_back(c);
        d["commands"] = std::move(list);
    }
    // Presence decides here, not the value, so an id of 0 is saved too.
    if (qlc_function_id) d["qlc_function_id"] = *qlc_function_id;
    if (!qlc_function_name.isEmpty()) d["qlc_function_name"] = to_json(qlc_function_name);
    if (fade_in_ms != 0) d["fade_in_ms"] = fade_in_ms;
    if (fade_out_ms != 0) d["fade_out_ms"] = fade_out_ms;
    if (!video_file.isEmpty()) d["video_file"] = to_json(video_file);
    if (crossfade_duration_ms != 0) d["crossfade_duration_ms"] = crossfade_duration_ms;
    // The record's own fields win over an extra key of the same name.
    if (extra.is_object())
        for (auto it = extra.begin(); it != extra.end(); ++it)
            if (!d.contains(it.key())) d[it.key()] = it.value();
    return d;
}

GuideMarker GuideMarker::from_dict(const ojson &d) {
    GuideMarker m;
    m.text = json_str(d, "text");
    m.time_ms = json_int(d, "time_ms", 0);
    m.duration = json_int(d, "duration", 1000);
    m.file = json_str(d, "file");
    m.type = json_str(d, "type", QStringLiteral("guide"));
    m.value = json_double(d, "value", 0.0);
    m.peak_offset_ms = json_double(d, "peak_offset_ms", 0.0);
    m.profile = json_str(d, "profile");
    m.control = json_str(d, "control");
    m.glide = json_bool(d, "glide", false);
    m.raw_kind = json_str(d, "raw_kind");
    m.raw_channel = saturate_cast<int>(json_int(d, "raw_channel", 0));
    m.raw_number = saturate_cast<int>(json_int(d, "raw_number", 0));
    m.qlc_function_name = json_str(d, "qlc_function_name");
    m.fade_in_ms = json_int(d, "fade_in_ms", 0);
    m.fade_out_ms = json_int(d, "fade_out_ms", 0);
    m.video_file = json_str(d, "video_file");
    m.crossfade_duration_ms = json_int(d, "crossfade_duration_ms", 0);
    // The code below looks up and walks keys, which needs an object.
    if (!d.is_object()) return m;

    const bool has_alignment = d.contains("alignment") && d["alignment"].is_string();
    const bool has_flag = d.contains("is_end_aligned") && !d["is_end_aligned"].is_null();
    // A stored alignment text is kept even where the flag disagrees with it. A missing or null
    // flag is derived: "peak" alone gives false.
    if (has_alignment) {
        m.alignment = json_str(d, "alignment");
        m.is_end_aligned = has_flag ? json_bool(d, "is_end_aligned", true) : m.alignment == "end";
    } else {
        // Markers from before the alignment field: end-aligned clips, count-in
        // numbers lined up on their peak, everything else starting at its time.
        m.is_end_aligned = json_bool(d, "is_end_aligned", true);
        static const QStringList counts = {"1", "2", "3", "4", "5", "6", "7", "8"};
        // A missing flag counts as true and gives "end". With the flag false, the text "3" gives
        // "peak" and "Verse" gives "start".
        if (m.is_end_aligned)
            m.alignment = QStringLiteral("end");
        else
            m.alignment = counts.contains(m.text) ? QStringLiteral("peak") : QStringLiteral("start");
    }
    if (auto it = d.find("commands"); it != d.end() && it->is_array())
        for (const auto &c : *it)
            if (c.is_object()) m.commands.push_back(c);
    if (auto it = d.find("qlc_function_id"); it != d.end() && !it->is_null())
        if (auto v = json_as_double(*it)) m.qlc_function_id = saturate_cast<qint64>(*v);
    for (auto it = d.begin(); it != d.end(); ++it)
        if (!is_known(it.key())) m.extra[it.key()] = it.value();
    return m;
}

} // namespace qv
