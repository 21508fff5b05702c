/*
 * Turns the lighting cues that name a video file into one JSON document, grouping them by function
 * id, and writes it through an atomic file replace. Saving builds the document anew from the
 * stored cues on each call.
 */
#include "core/export/video_cues_generator.h"

#include "core/export/export_log.h"
#include "core/util/atomic_file.h"

namespace qv {

ojson VideoCuesGenerator::generate() const {
    ojson cues = ojson::object();
    for (const auto &cue : cues_) {
        if (!cue.video_file || cue.video_file->isEmpty()) continue;
        ojson entry = ojson::object();
        entry["videoFile"] = to_json(*cue.video_file);
        entry["startTime"] = cue.start_time_ms;
        entry["duration"] = cue.duration_ms;
        entry["fadeIn"] = cue.fade_in_ms;
        entry["fadeOut"] = cue.fade_out_ms;
        // JSON keys are strings, so the number is converted. Cues that share an id keep their
        // order in one array: two cues with id 7 become two entries under "7".
        const std::string key = std::to_string(cue.qlc_function_id);
        if (!cues.contains(key)) cues[key] = ojson::array();
        cues[key].push_back(std::move(entry));
    }
    ojson doc = ojson::object();
    doc["version"] = "1.0";
    doc["cues"] = std::move(cues);
    return doc;
}

Status VideoCuesGenerator::save(const QString &output_path) const {
    AtomicWriteOptions options;
    options.keep_bak = false;
    if (Status st = write_file_atomic(output_path, dump_json_bytes(generate(), 2), options); !st)
        return st;
    qCInfo(lcAudioProcessor, "Wrote videocues: %s", qUtf8Printable(output_path));
    return {};
}

} // namespace qv
