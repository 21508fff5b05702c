#pragma once
// Speech-to-text of one audio file (a lead vocal stem) into timed words,
// through the account's metered AI proxy or with the user's own ElevenLabs
// key; the route is chosen at each request. Blocks for the upload and the
// transcription: worker threads only. Keys are never logged.
#include "core/model/synced_lyrics.h"
#include "core/util/result.h"

#include <QByteArray>
#include <QString>
#include <functional>
#include <optional>
#include <vector>

namespace qv {

inline constexpr const char *ELEVENLABS_API_ROOT = "https://api.elevenlabs.io";
inline constexpr const char *STT_MODEL_ID = "scribe_v2";
inline constexpr int STT_TIMEOUT_S = 300;

struct TranscriptionResult {
    QString text;
    std::vector<WordTimestamp> words;  // ms, confidence 1.0
    QString language_code;
    double language_probability = 1.0;
};

class STTEngine {
public:
    using ProgressFn = std::function<void(const QString &status)>;

    // `api_key`: the user's own key, or any non-empty marker, or empty (the
    // key travels only on the own-key route). `api_root`: the ElevenLabs API
    // root (empty: the public one).
    explicit STTEngine(QString api_key = {}, QString api_root = {});

    Result<TranscriptionResult> transcribe_file(const QString &audio_path,
                                                const std::optional<QString> &language_code = std::nullopt,
                                                const ProgressFn &progress_callback = {}) const;

    // The service's answer to a result: only "word" entries with text and
    // both times are kept.
    static Result<TranscriptionResult> parse_response(const QByteArray &body);
    // The content type of an audio file, read from its bytes (a WAV named
    // ".mp3" is still WAV); "application/octet-stream" when unknown.
    static QByteArray audio_content_type(const QString &path);
    // Seconds of audio: the prober's figure, else the decoded length, else 0.
    static double audio_seconds(const QString &path);

private:
    QString api_key_;
    QString api_root_;
};

// "[{start}s - {end}s] {text}" per word, seconds to two decimals.
QString get_words_as_text_with_times(const TranscriptionResult &result);

} // namespace qv
