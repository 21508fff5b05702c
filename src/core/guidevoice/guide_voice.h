#pragma once
// Whose voice speaks the guide cues, and where cue audio lives. Stateless:
// every call reads the current settings and files, on the caller's thread.
//
// Stores (the global cue cache is "_GlobalCache" of the project root):
//   global cue cache          guide_<slug>.mp3       standard cues, generated voice
//   <cache>/self_record       guide_<slug>.mp3       standard cues, the user's voice
//                             guide_<slug>_rec.mp3   the user's custom cues
//                             custom_cues.json       slug -> text as typed
// Self-recorded and generated cues live apart, so switching the mode never
// swaps whose voice plays. A store argument left out means the default store;
// an empty store passed explicitly means there is none.
#include <QMap>
#include <QSet>
#include <QString>
#include <QStringList>
#include <optional>

namespace qv::guide_voice {

inline constexpr const char *GUIDE_VOICE_MODE_SETTING = "guide_voice_mode";
// Voice and model of generated cues; defaults guide_voices::DEFAULT_VOICE_ID
// and TTS_DEFAULT_MODEL_ID.
inline constexpr const char *ELEVENLABS_VOICE_SETTING = "elevenlabs_voice";
inline constexpr const char *ELEVENLABS_MODEL_SETTING = "elevenlabs_model";
inline constexpr const char *MODE_SELF_RECORD = "self_record";
inline constexpr const char *MODE_ELEVENLABS = "elevenlabs";
inline constexpr const char *SELF_RECORD_SUBDIR = "self_record";
inline constexpr const char *CUSTOM_REC_SUFFIX = "_rec.mp3";
inline constexpr const char *CUSTOM_INDEX_NAME = "custom_cues.json";
extern const QStringList COUNT_IN_TEXTS;  // "2", "3", "4"

using Store = std::optional<QString>;

// The stored mode when it is exactly one of the two; otherwise ElevenLabs
// when it is usable, else self-record (not written back, so a user who never
// chose follows later sign-in or key changes).
QString guide_voice_mode();
// The same from the stored value `stored`, read earlier (any thread).
QString guide_voice_mode_from(const QString &stored);
QString stored_guide_voice_mode();
// Ignores anything but the two modes.
void set_guide_voice_mode(const QString &mode);

QString default_global_cache_dir();  // empty without a project root
QString self_record_dir(const Store &global_cache_dir = std::nullopt);
QString cue_store_dir(const QString &mode = {});  // empty mode: the current one

// Letters and digits (Unicode) and "-", in order, case kept. Never holds "_",
// so "_rec" and time endings cannot collide with a standard cue's name.
QString cue_slug(const QString &text);
QString cue_filename(const QString &text);  // "guide_" + slug + ".mp3"

QString cue_path(const QString &text, const Store &store_dir = std::nullopt);
bool has_cue(const QString &text, const Store &store_dir = std::nullopt);
QSet<QString> recorded_cue_texts(const Store &store_dir = std::nullopt);

QString custom_cue_filename(const QString &text);  // "guide_" + slug + "_rec.mp3"
// Store defaults below are the self-record store.
QString custom_cue_path(const QString &text, const Store &store_dir = std::nullopt);
bool has_custom_cue(const QString &text, const Store &store_dir = std::nullopt);
QStringList custom_cue_slugs(const Store &store_dir = std::nullopt);
QMap<QString, QString> custom_cue_index(const Store &store_dir = std::nullopt);
void remember_custom_cue(const QString &text, const Store &store_dir = std::nullopt);
QStringList custom_cue_texts(const Store &store_dir = std::nullopt);

// Guide markers may be created now.
bool voice_ready();
// Automatic count-in markers would have audio.
bool count_in_ready();
QString unconfigured_msg();
// The same for a voice already known, without reading the settings.
QString unconfigured_msg(bool self_record);

} // namespace qv::guide_voice
