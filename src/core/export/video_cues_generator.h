#pragma once
// "videocues.json": the light cues that carry a video file, keyed by QLC+
// function id, for the video-cue server on the stage computer.
#include "core/model/lighting_cue.h"
#include "core/util/json.h"
#include "core/util/result.h"

#include <QString>

#include <vector>

namespace qv {

class VideoCuesGenerator {
public:
    explicit VideoCuesGenerator(std::vector<LightingCue> cues) : cues_(std::move(cues)) {}

    ojson generate() const;
    // Writes the document (indent 2, ASCII), replacing any file at the path.
    Status save(const QString &output_path) const;

private:
    std::vector<LightingCue> cues_;
};

} // namespace qv
