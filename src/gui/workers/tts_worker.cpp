/*
 * Carries one speech job from text to a finished audio file. run() calls render(), which passes
 * the job to the replaceable speech_ call, checks the outcome by decoding it and then moves it
 * into place. Whatever comes back, a length, an error or an exception, run() turns into error_ and
 * a single finished signal. The job and the speech call are read without a lock, so they must be
 * set before start().
 */
#include "gui/workers/tts_worker.h"

#include "core/audio/audio_codec.h"
#include "core/util/atomic_file.h"
#include "core/util/path_lock.h"

#include <QFile>
#include <QLoggingCategory>

#include <exception>

namespace qv {

namespace {
Q_LOGGING_CATEGORY(lcTts, "tts_worker")

constexpr int EXCEPTION_TEXT_CHARS = 160;

// The engine lives for this one call, on the worker's thread.
Status engine_speech(const TTSJob &job, const QString &write_to) {
    TTSEngine engine(job.api_key);
    const Status spoken = engine.generate_guide_cue(job.text, write_to, job.model_id, job.voice_id,
                                                    TTS_TARGET_SAMPLE_RATE, job.speed, job.use_credits);
    if (!spoken) return fail(engine.last_error());
    return {};
}

// Removes the temp file on every way out unless it was moved into place.
struct TempFile {
    // Empty means there is nothing to remove.
    QString path;
    ~TempFile() {
        if (!path.isEmpty()) QFile::remove(path);
    }
};
} // namespace

TTSWorker::TTSWorker(QString api_key, QString text, QString output_path, QString model_id, QString voice_id,
                     double speed, QObject *parent)
    : QThread(parent),
      job_{std::move(api_key), std::move(text), std::move(output_path), std::move(model_id), std::move(voice_id),
           speed, std::nullopt},
      speech_(engine_speech) {}

Result<qint64> TTSWorker::render() {
    // Writers of one cue take turns: two workers never share a target.
    const PathLock turn(job_.output_path);
    // Declared after the lock, so a leftover file is removed while the turn is still held.
    TempFile temp{temp_path_for(job_.output_path)};

    if (Status spoken = speech_(job_, temp.path); !spoken) return spoken.failure();
    // The speech call can report success without having written a file.
    if (!QFile::exists(temp.path)) return fail(QStringLiteral("The voice service returned no audio."));
    AudioResult<AudioSegment> audio = decode_audio_file(temp.path);
    if (!audio) {
        qCWarning(lcTts, "Generated cue %s is unreadable: %s", qUtf8Printable(job_.output_path),
                  qUtf8Printable(audio.error()));
        return fail(QStringLiteral("The generated audio file couldn't be read."));
    }
    QString why;
    if (!file_ops().rename(temp.path, job_.output_path, &why)) {
        qCWarning(lcTts, "Could not move the cue into %s: %s", qUtf8Printable(job_.output_path),
                  qUtf8Printable(why));
        return fail(QStringLiteral("The voice service failed: ") + why.left(EXCEPTION_TEXT_CHARS));
    }
    // The file now stands at the target, so the destructor has nothing left to remove.
    temp.path.clear();
    return audio->length_ms();
}

void TTSWorker::run() {
    qint64 duration_ms = 0;
    bool ok = false;
    try {
        Result<qint64> made = render();
        ok = made.ok();
        duration_ms = ok ? *made : 0;
        error_ = ok ? QString() : made.error();
    } catch (const std::exception &e) {
        const QString what = QString::fromUtf8(e.what());
        qCWarning(lcTts, "TTS worker failed: %s", qUtf8Printable(what));
        error_ = QStringLiteral("The voice service failed: ") + what.left(EXCEPTION_TEXT_CHARS);
        ok = false;
        duration_ms = 0;
    } catch (...) {
        qCWarning(lcTts, "TTS worker failed with an unknown error");
        error_ = QStringLiteral("The voice service failed: unknown error");
        ok = false;
        duration_ms = 0;
    }
    // error_ is set by now, so a receiver can read it at once. This is the class's own signal, not
    // QThread::finished; the thread is still running here.
    emit finished(job_.output_path, duration_ms, ok);
}

} // namespace qv
