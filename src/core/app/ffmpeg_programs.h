#pragma once
// Where the audio layer finds the FFmpeg programs, a tool location like the
// others of app_paths. Defaults to "ffmpeg" and "ffprobe" looked up on PATH;
// the start-up step configure_ffmpeg points them at the application's own
// copies when it ships them. Thread-safe.
#include <QString>

class QProcess;

namespace qv {

struct FfmpegPrograms {
    QString ffmpeg = QStringLiteral("ffmpeg");
    QString ffprobe = QStringLiteral("ffprobe");
};

FfmpegPrograms ffmpeg_programs();
void set_ffmpeg_programs(const QString &ffmpeg, const QString &ffprobe);
// Back to "ffmpeg"/"ffprobe" on PATH.
void reset_ffmpeg_programs();

} // namespace qv
