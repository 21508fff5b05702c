#pragma once
// StageRizod 4 song details ("Edit Song Details"), per-track overrides and the
// global MIDI command slot_texts, merged with clamping into the objects the
// StageRizod package writer builds.
#include "core/model/ordered_map.h"
#include "core/util/json.h"

#include <QMap>
#include <QString>
#include <QStringList>
#include <optional>
#include <tuple>
#include <vector>

namespace qv {

inline const QStringList METRONOME_MODES = {"Disabled", "On stop", "On play", "Both"};
inline const QStringList METRONOME_TYPES = {"Visual only", "Audio only", "Visual & audio"};
inline const QStringList PITCH_EXEMPT_ROLES = {"Click", "Drums", "Percussion", "Click/Guide",
                                               "Guide"};
constexpr double MAX_FADE_S = 10.0;
constexpr int ST4_ACTION_SLOTS = 16;

struct St4EventCommandKey {
    QString slot;
    QString settings_key;
    QString label;
};
inline const std::vector<St4EventCommandKey> ST4_EVENT_COMMAND_KEYS = {
    {"load", "midi_loadCommand", "On song load"},
    {"start", "midi_startCommand", "On play"},
    {"stop", "midi_stopCommand", "On stop"},
    {"ends", "midi_playbackEndsCommand", "When playback ends"},
};

struct St4TrackOverride {
    QString name;
    int color = 0;
    std::optional<bool> transpose;  // absent: the role default
    std::optional<bool> mute;       // absent: the automatic value
    double volume = 0.0;  // former home of the track mix, folded into the track on load
    double pan = 0.0;     // percent -100..100, same

    bool is_default() const;
    // Writes name, color, transpose and mute into a package track object.
    void apply(ojson &track_obj) const;
    ojson to_dict() const;
    static St4TrackOverride from_dict(const ojson &d);
    bool operator==(const St4TrackOverride &) const = default;
};

struct St4SongDetails {
    std::optional<int> year;
    int color = 0;
    QString key;
    QString notes;
    QStringList keywords;
    double volume = 0.0;  // dB
    int pitch = 0;        // semitones
    int tune = 0;         // cents
    double speed = 1.0;
    std::optional<double> start_time_s;
    std::optional<double> end_time_s;
    double fade_in_s = 0.0;
    double fade_out_s = 0.0;
    int metronome_mode = 0;
    int metronome_type = 2;
    int chord_transpose = 0;
    bool pitch_to_chords = false;
    int font_size = 22;
    double scroll_speed = 1.2;
    double timecode_offset = 0.0;
    QString midi_trigger;
    bool bake_performance = false;
    bool bake_eq = false;
    OrderedMap<QString, St4TrackOverride> tracks;  // source file name -> override

    bool is_default() const;
    // The override for an exported file: the exact name first, then (names
    // cut before their last ".") the longest stem that equals the file's or
    // starts it followed by "_" (the "_bt" file of a comp split, an MP3 of a
    // WAV source).
    std::optional<St4TrackOverride> track_override_for(const QString &exported_filename) const;
    // Merges the details, clamped to StageRizod's ranges, into a package song object.
    void apply_to_song_obj(ojson &song_obj, double duration_s, double time_scale = 1.0) const;

    ojson to_dict() const;
    static St4SongDetails from_dict(const ojson &d);
    bool operator==(const St4SongDetails &) const = default;
};

bool default_transpose_for_role(const QString &role);
bool resolved_transpose(const QString &role, const std::optional<St4TrackOverride> &override_);

// Nothing when the slot text is empty or every command is valid; else the
// first problem.
std::optional<QString> validate_command_list(const QString &text);

// Slots "load", "start", "stop", "ends" and "action1".."action16".
QStringList st4_command_slots();
// The settings key of a slot: "st4_midi_cmd_" + slot.
QString st4_command_settings_key(const QString &slot);
// The slot map as the package writer fills it from the settings (empty when unset).
QMap<QString, QString> read_st4_command_slots();
void apply_global_midi_commands(ojson &settings_obj, const QMap<QString, QString> &slot_texts);

// A package song object with the package writer's defaults, before the
// details are merged into it.
ojson default_package_song_obj(double duration_s, int year);

} // namespace qv
