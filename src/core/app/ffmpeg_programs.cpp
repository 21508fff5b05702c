/*
 * Keeps one process-wide pair of program locations behind a mutex; readers get a copy, so a later
 * change never alters a pair already handed out.
 */
#include "core/app/ffmpeg_programs.h"

#include <mutex>

namespace qv {

namespace {
std::mutex programs_mutex;
FfmpegPrograms &programs() {
    static FfmpegPrograms p;
    return p;
}
} // namespace

FfmpegPrograms ffmpeg_programs() {
    std::lock_guard lock(programs_mutex);
    return programs();
}

void set_ffmpeg_programs(const QString &ffmpeg, const QString &ffprobe) {
    std::lock_guard lock(programs_mutex);
    programs().ffmpeg = ffmpeg;
    programs().ffprobe = ffprobe;
}

void reset_ffmpeg_programs() {
    std::lock_guard lock(programs_mutex);
    programs() = FfmpegPrograms{};
}

} // namespace qv
