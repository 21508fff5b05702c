#pragma once
// Records of the QLC+ lighting export.
#include "core/model/ordered_map.h"
#include "core/util/json.h"

#include <QString>
#include <optional>
#include <vector>

namespace qv {

struct LightingCue {
    qint64 start_time_ms = 0;
    qint64 duration_ms = 0;
    qint64 qlc_function_id = 0;
    QString qlc_function_name;
    qint64 fade_in_ms = 0;
    qint64 fade_out_ms = 0;
    std::optional<QString> video_file;
    bool crossfade_with_previous = false;
    qint64 crossfade_duration_ms = 0;

    ojson to_dict() const;
    bool operator==(const LightingCue &) const = default;
};

// What the lighting export learns from a QLC+ template workspace.
struct TemplateWorkspaceInfo {
    QString template_path;
    OrderedMap<qint64, QString> available_functions;  // function id -> name
    OrderedMap<qint64, QString> available_scenes;     // scene id -> name
    std::vector<OrderedMap<QString, QString>> fixtures;
    int channel_count = 512;

    // First function id, in map order, whose name is exactly `name`.
    std::optional<qint64> get_function_by_name(const QString &name) const;
};

} // namespace qv
