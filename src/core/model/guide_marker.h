#pragma once
// A marker on the song timeline: spoken cues, pedal and device events,
// scenes and light cues.
#include "core/util/json.h"

#include <QString>
#include <optional>
#include <vector>

namespace qv {

struct GuideMarker {
    QString text;
    qint64 time_ms = 0;
    qint64 duration = 1000;  // clip (or light cue) length in ms
    QString alignment = QStringLiteral("end");  // "start", "end" or "peak"
    bool is_end_aligned = true;  // former form of the alignment
    QString file;
    QString type = QStringLiteral("guide");
    double value = 0;  // block slot, switch number or control value
    double peak_offset_ms = 0.0;
    QString profile;
    QString control;
    bool glide = false;
    QString raw_kind;  // "cc", "pc" or empty
    int raw_channel = 0;
    int raw_number = 0;
    std::vector<ojson> commands;  // payloads of a multi-command marker; empty = absent
    std::optional<qint64> qlc_function_id;
    QString qlc_function_name;
    qint64 fade_in_ms = 0;
    qint64 fade_out_ms = 0;
    QString video_file;
    qint64 crossfade_duration_ms = 0;
    // Keys of the map form this record does not know (editor-private keys),
    // kept in their order so that a load and save leaves them in place.
    ojson extra = ojson::object();

    // Brings the former flag in line with the alignment.
    void normalize_alignment() { is_end_aligned = alignment == QLatin1String("end"); }

    ojson to_dict() const;
    static GuideMarker from_dict(const ojson &d);
    bool operator==(const GuideMarker &) const = default;
};

} // namespace qv
