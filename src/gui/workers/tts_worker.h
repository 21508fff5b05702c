#pragma once
// Speaks one guide cue (or a voice preview line) into an MP3 on a thread of
// its own and reports once, by finished(path, duration_ms, ok).
//
// The speech is written to a temp file of the worker's own beside the
// target and renamed over it only when it decodes; a failed run deletes its
// temp file and leaves any earlier file at the target as it was. Workers
// given the same target take turns, so the later one's audio is what stays.
//
// One worker per cue, not reused, not cancellable; the caller keeps it until
// finished() and never destroys it while its thread runs.
#include "core/guidevoice/guide_voices.h"
#include "core/guidevoice/tts_engine.h"
#include "core/util/result.h"

#include <QString>
#include <QThread>

#include <functional>
#include <optional>

namespace qv {

struct TTSJob {
    QString api_key;
    QString text;
    QString output_path;
    QString model_id;
    QString voice_id;
    double speed = 1.0;
    // The paying route chosen by the caller; absent: as AI work runs.
    std::optional<bool> use_credits;
};

class TTSWorker : public QThread {
    Q_OBJECT
public:
    // `api_key`: what elevenlabs_worker_key() gives (the user's key or the
    // credits marker). The folder of `output_path` must exist.
    TTSWorker(QString api_key, QString text, QString output_path,
              QString model_id = QString::fromLatin1(TTS_DEFAULT_MODEL_ID),
              QString voice_id = QString::fromLatin1(guide_voices::DEFAULT_VOICE_ID), double speed = 1.0,
              QObject *parent = nullptr);

    // Why the last run failed; empty after a success. Read after finished().
    QString error() const { return error_; }
    const TTSJob &job() const { return job_; }

    // The speech call: writes the job's audio to `write_to`, on failure
    // returns the user's text (also put in `*error`). Default: TTSEngine.
    using Speech = std::function<Status(const TTSJob &job, const QString &write_to)>;
    // Bills credits (true) or the own key (false), before start().
    void set_use_credits(bool credits) { job_.use_credits = credits; }
    // Replaces the speech call before start() (tests).
    void set_speech(Speech speech) { speech_ = std::move(speech); }

signals:
    // Exactly once per run, from the worker thread, just before it ends. The
    // path is always the output path; the duration is 0 when !ok.
    void finished(const QString &path, qint64 duration_ms, bool ok);

protected:
    void run() override;

private:
    // The run's outcome: the clip's length in ms, or the error text.
    Result<qint64> render();

    TTSJob job_;
    Speech speech_;
    QString error_;
};

} // namespace qv
