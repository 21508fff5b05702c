#pragma once
// Speaks one guide cue text into an MP3 (44.1 kHz by default, 192 kbit/s)
// with ElevenLabs text-to-speech: through the account's metered AI proxy when
// AI work runs on credits, else with the user's own key straight to
// ElevenLabs. Blocks for the request: worker threads only; one call at a
// time per engine. Keys are never logged.
#include "core/guidevoice/guide_voices.h"
#include "core/util/result.h"

#include <QByteArray>
#include <QString>
#include <optional>

namespace qv {

inline constexpr const char *TTS_OUTPUT_FORMAT = "mp3_44100_192";
inline constexpr const char *TTS_DEFAULT_MODEL_ID = "eleven_turbo_v2";
inline constexpr int TTS_PROXY_TIMEOUT_S = 120;
inline constexpr int TTS_TARGET_SAMPLE_RATE = 44100;

class TTSEngine {
public:
    // `api_key`: the user's own key, or empty; the credits marker counts as
    // no key. `api_root`: the ElevenLabs API root (empty: the public one).
    explicit TTSEngine(QString api_key = {}, QString api_root = {});

    // Writes the cue to `output_path` (its folder must exist), replacing any
    // file there only once the new one is complete: a failed call leaves what
    // was there before. `use_credits` absent: credits when AI work runs on
    // them. On failure `last_error()` holds the message for the user.
    Status generate_guide_cue(const QString &text, const QString &output_path,
                              const QString &model_id = QString::fromLatin1(TTS_DEFAULT_MODEL_ID),
                              const QString &voice_id = QString::fromLatin1(guide_voices::DEFAULT_VOICE_ID),
                              int target_sample_rate = TTS_TARGET_SAMPLE_RATE, double speed = 1.0,
                              std::optional<bool> use_credits = std::nullopt);

    const QString &last_error() const { return last_error_; }

    // The user's message for a fault of the voice service.
    static QString fault_message(const QString &fault);

private:
    Result<QByteArray> proxy_audio(const QString &voice_id, const QByteArray &body);
    Result<QByteArray> own_key_audio(const QString &voice_id, const QByteArray &body) const;

    QString api_key_;
    QString api_root_;
    QString last_error_;
};

} // namespace qv
