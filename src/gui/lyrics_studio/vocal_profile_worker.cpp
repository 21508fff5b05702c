/*
 * Decodes an audio file on its own thread, mixes it down to mono and computes a vocal profile,
 * then emits done() with the shared result, or with a null pointer after logging the failure.
 */
#include "gui/lyrics_studio/vocal_profile_worker.h"

#include "core/audio/audio_codec.h"

#include <QLoggingCategory>

#include <exception>

Q_LOGGING_CATEGORY(lcLyricsStudio, "lyrics_studio")

namespace qv {

VocalProfileWorker::VocalProfileWorker(QString path, QObject *parent) : QThread(parent), path_(std::move(path)) {
    // Queued delivery of done() to another thread needs the type registered; the static does this
    // once.
    static const int registered = qRegisterMetaType<VocalProfilePtr>("qv::VocalProfilePtr");
    (void)registered;
}

Result<VocalProfile> VocalProfileWorker::analyse(const QString &path) {
    AudioResult<AudioSegment> decoded = decode_audio_file(path);
    if (!decoded) return decoded.failure();
    const AudioSegment &audio = *decoded;
    const int channels = audio.channels();
    const int64_t frames = audio.frame_count();
    std::vector<int32_t> mono(size_t(std::max<int64_t>(0, frames)));
    for (int64_t f = 0; f < frames; ++f) {
        // The 64-bit sum cannot overflow when loud channels add up. Samples 1000 and -400 average
        // to 300.
        int64_t sum = 0;
        for (int c = 0; c < channels; ++c) sum += audio.sample(f, c);
        mono[size_t(f)] = int32_t(sum / channels);
    }
    return compute_vocal_profile(std::span<const int32_t>(mono), audio.frame_rate());
}

void VocalProfileWorker::run() {
    VocalProfilePtr out;
    QString error;
    // An exception must not leave run(), as that would end the program; catching it lets done()
    // still be emitted.
    try {
        Result<VocalProfile> profile = analyse(path_);
        if (profile) out = std::make_shared<const VocalProfile>(std::move(*profile));
        else error = profile.error();
    } catch (const std::exception &e) {
        error = QString::fromUtf8(e.what());
    } catch (...) {
        error = QStringLiteral("unknown error");
    }
    if (!out) qCWarning(lcLyricsStudio, "Vocal profile failed for %s: %s", qUtf8Printable(path_), qUtf8Printable(error));
    emit done(out);
}

} // namespace qv
