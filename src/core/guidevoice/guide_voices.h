#pragma once
// The curated ElevenLabs voices offered for generated cues, with the preview
// clip of each shipped in the assets ("voice_previews").
#include <QString>
#include <array>
#include <optional>

namespace qv::guide_voices {

struct CuratedVoice {
    const char *key;
    const char *voice_id;
    const char *display_name;
    const char *description;
};

inline constexpr std::array<CuratedVoice, 6> CURATED_VOICES{{
    {"jamie", "mzWoGx79JDEAWoqYKiI1", "Jamie", "Upbeat British ad voice - confident, punchy"},
    {"andy", "P4DhdyNCB4Nl6MA0sL45", "Andy", "Dark and tough (US)"},
    {"alex", "yl2ZDV1MzN4HbQJbMihG", "Alex", "Upbeat, energetic, clear"},
    {"blondie", "YPbk892xlMnFoVOkxyGD", "Blondie", "Energetic (British)"},
    {"allison", "xctasy8XvGp2cVO9HL9k", "Allison", "Energetic, clear, bubbly"},
    {"kristen", "dfeOmy6Uay63tNhyO99j", "Kristen", "Natural, upbeat, focused"},
}};

// The voice of every generated cue unless the user picks another.
inline constexpr const char *DEFAULT_VOICE_ID = CURATED_VOICES[0].voice_id;
inline constexpr const char *PREVIEW_TEXT =
    "Quivolt..... One.... Two.... Three..... Four..... Verse... Chorus..... Guitar Solo!";
inline constexpr double PREVIEW_SPEED = 1.0;
inline constexpr const char *PREVIEW_MODEL_ID = "eleven_turbo_v2";

std::optional<QString> key_for_voice_id(const QString &voice_id);
bool is_curated(const QString &voice_id);

QString preview_dir();
QString preview_filename(const QString &voice_id);  // voice id + ".mp3"
// The shipped clip when it exists and is not empty; otherwise the voice can
// only be heard by generating a preview.
std::optional<QString> bundled_preview_path(const QString &voice_id, const QString &dir = preview_dir());

} // namespace qv::guide_voices
