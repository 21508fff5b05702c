/*
 * Writes a lighting cue as a JSON map for the QLC+ export and finds a template's function id by
 * its name.
 */
#include "core/model/lighting_cue.h"

namespace qv {

ojson LightingCue::to_dict() const {
    ojson d = ojson::object();
    d["startTime"] = start_time_ms;
    d["duration"] = duration_ms;
    d["functionId"] = qlc_function_id;
    d["functionName"] = to_json(qlc_function_name);
    d["fadeIn"] = fade_in_ms;
    d["fadeOut"] = fade_out_ms;
    // The key is present even without a video, as null.
    d["videoFile"] = video_file ? to_json(*video_file) : ojson(nullptr);
    // A crossfade duration without the flag is not exported.
    if (crossfade_with_previous) {
        ojson c = ojson::object();
        c["enabled"] = true;
        c["duration"] = crossfade_duration_ms;
        d["crossfade"] = std::move(c);
    }
    return d;
}

std::optional<qint64> TemplateWorkspaceInfo::get_function_by_name(const QString &name) const {
    for (const auto &[id, fn] : available_functions)
        if (fn == name) return id;
    return std::nullopt;
}

} // namespace qv
