/*
 * Keeps StageRizod song details and track overrides as sparse JSON and merges them into package
 * objects. The to_dict methods write what differs from the defaults and from_dict fills those
 * defaults back in, so the numbers in both and in the field initialisers have to agree. Reading
 * does not clamp; the ranges are applied in apply_to_song_obj. MIDI commands take a path of their
 * own, from QSettings into a slot map and from there into the package's settings object.
 */
#include "core/model/st4_song_details.h"

#include "core/model/midi_command_tag.h"
#include "core/util/checked.h"

#include <QSettings>
#include <algorithm>

namespace qv {
namespace {

int as_int(const ojson &d, const char *key, int def) {
    return saturate_cast<int>(json_int(d, key, def));
}

// Null reads as the default, like a missing key.
double real_or(const ojson &d, const char *key, double def) {
    return json_opt_double(d, key).value_or(def);
}

// Cuts at the last dot only: "a.b.wav" gives "a.b", and ".wav" gives an empty text.
QString cut_name(const QString &name) {
    const qsizetype dot = name.lastIndexOf('.');
    return dot < 0 ? name : name.left(dot);
}

} // namespace

// ---- track override -------------------------------------------------------------

bool St4TrackOverride::is_default() const { return *this == St4TrackOverride{}; }

// A blank name or a color of 0 leaves the track's own entry as it was. transpose and mute are
// tested for presence, not for their value, so an explicit false is written too.
void St4TrackOverride::apply(ojson &track_obj) const {
    const QString n = name.trimmed();
    if (!n.isEmpty()) track_obj["name"] = to_json(n);
    if (color != 0) track_obj["color"] = color;
    if (transpose) track_obj["transpose"] = *transpose;
    if (mute) track_obj["mute"] = *mute;
}

// An override holding only defaults gives an empty object. The name is stored as typed; trimming
// happens in apply().
ojson St4TrackOverride::to_dict() const {
    ojson d = ojson::object();
    if (!name.isEmpty()) d["name"] = to_json(name);
    if (color != 0) d["color"] = color;
    if (transpose) d["transpose"] = *transpose;
    if (mute) d["mute"] = *mute;
    if (volume != 0.0) d["volume"] = volume;
    if (pan != 0.0) d["pan"] = pan;
    return d;
}

St4TrackOverride St4TrackOverride::from_dict(const ojson &d) {
    St4TrackOverride o;
    o.name = json_str(d, "name");
    o.color = as_int(d, "color", 0);
    o.transpose = json_opt_bool(d, "transpose");
    o.mute = json_opt_bool(d, "mute");
    o.volume = real_or(d, "volume", 0.0);
    o.pan = real_or(d, "pan", 0.0);
    return o;
}

// ---- song details ---------------------------------------------------------------

bool St4SongDetails::is_default() const { return *this == St4SongDetails{}; }

std::optional<St4TrackOverride> St4SongDetails::track_override_for(const QString &exported) const {
    if (tracks.empty()) return std::nullopt;
    // An exact hit ends the search, even when that override holds only defaults.
    if (const auto *o = tracks.find(exported)) return *o;
    const QString stem = cut_name(exported);
    // The most specific override wins: "Bass_2.mp3" and "Bass_2_bt.mp3" take
    // "Bass_2.wav" before "Bass.wav"; among equals the first in map order.
    const St4TrackOverride *best = nullptr;
    qsizetype best_len = -1;
    for (const auto &[name, o] : tracks) {
        const QString c = cut_name(name);
        // An empty stem would match any file starting with "_", so it is skipped. The "<=" keeps
        // the earlier of two equal stems, such as those of "Bass.wav" and "Bass.mp3".
        if (c.isEmpty() || c.size() <= best_len) continue;
        // The added "_" keeps "Bass" from matching "Bassoon.wav".
        if (c == stem || stem.startsWith(c + "_")) {
            best = &o;
            best_len = c.size();
        }
    }
    if (best) return *best;
    return std::nullopt;
}

// Year, color, key, notes and MIDI trigger leave the object's own entry in place when unset. From
// volume on, each key is overwritten whatever the object held.
void St4SongDetails::apply_to_song_obj(ojson &song, double duration_s, double time_scale) const {
    if (year) song["year"] = *year;
    if (color != 0) song["color"] = color;
    if (const QString k = key.trimmed(); !k.isEmpty()) song["key"] = to_json(k);
    if (const QString n = notes.trimmed(); !n.isEmpty()) song["notes"] = to_json(n);
    if (const QString t = midi_trigger.trimmed(); !t.isEmpty()) song["midiTrigger"] = to_json(t);

    song["volume"] = std::clamp(volume, -60.0, 12.0);
    // A pitch of 9 is written as 6, or as 0 when bake_performance is set, since the song's own
    // pitch, tune and speed then stay out of the object.
    if (bake_performance) {
        song["pitch"] = 0;
        song["tune"] = 0;
        song["speed"] = 1.0;
    } else {
        song["pitch"] = std::clamp(pitch, -6, 6);
        song["tune"] = std::clamp(tune, -50, 50);
        song["speed"] = std::clamp(speed, 0.5, 1.5);
    }

    // A scale of 0 counts as not given; multiplying by it would move every start and end to 0.
    const double scale = time_scale == 0.0 ? 1.0 : time_scale;
    // std::clamp is undefined when its upper bound lies below the lower one, so a negative
    // duration is raised to 0 first.
    const double dur = std::max(0.0, duration_s);
    // Times are scaled before they are clamped: with a duration of 200 and a scale of 0.5, a start
    // of 30 becomes 15, and an end of 500 becomes 250 and is cut to 200.
    double start = start_time_s ? std::clamp(*start_time_s * scale, 0.0, dur) : 0.0;
    double end = end_time_s ? std::clamp(*end_time_s * scale, 0.0, dur) : dur;
    // An end before the start gives the whole song back: start 50 and end 20 in a song of 200
    // seconds become 0 and 200. An end of exactly 0 is exempt and is written together with its
    // start.
    if (end != 0.0 && end < start) {
        start = 0.0;
        end = dur;
    }
    song["startTime"] = start;
    song["endTime"] = end;

    song["fadeIn"] = std::clamp(fade_in_s, 0.0, MAX_FADE_S);
    song["fadeOut"] = std::clamp(fade_out_s, 0.0, MAX_FADE_S);
    song["metronomeMode"] = std::clamp(metronome_mode, 0, 3);
    song["metronomeType"] = std::clamp(metronome_type, 0, 2);
    song["chordTranspose"] = std::clamp(chord_transpose, -11, 11);
    song["pitchToChords"] = pitch_to_chords;
    song["fontSize"] = std::clamp(font_size, 8, 96);
    song["scrollSpeed"] = std::clamp(scroll_speed, 0.1, 10.0);
    song["timecodeOffset"] = timecode_offset;
}

// Each test compares with the default from_dict supplies for a missing key. Changing a default on
// one side alone would turn left-out values into different ones on the next read.
ojson St4SongDetails::to_dict() const {
    ojson d = ojson::object();
    if (year) d["year"] = *year;
    if (color != 0) d["color"] = color;
    if (!key.isEmpty()) d["key"] = to_json(key);
    if (!notes.isEmpty()) d["notes"] = to_json(notes);
    if (!keywords.isEmpty()) d["keywords"] = to_json(keywords);
    if (volume != 0.0) d["volume"] = volume;
    if (pitch != 0) d["pitch"] = pitch;
    if (tune != 0) d["tune"] = tune;
    if (fade_in_s != 0.0) d["fade_in_s"] = fade_in_s;
    if (fade_out_s != 0.0) d["fade_out_s"] = fade_out_s;
    if (metronome_mode != 0) d["metronome_mode"] = metronome_mode;
    if (chord_transpose != 0) d["chord_transpose"] = chord_transpose;
    if (timecode_offset != 0.0) d["timecode_offset"] = timecode_offset;
    if (speed != 1.0) d["speed"] = speed;
    if (start_time_s) d["start_time_s"] = *start_time_s;
    if (end_time_s) d["end_time_s"] = *end_time_s;
    if (metronome_type != 2) d["metronome_type"] = metronome_type;
    if (pitch_to_chords) d["pitch_to_chords"] = true;
    if (font_size != 22) d["font_size"] = font_size;
    if (scroll_speed != 1.2) d["scroll_speed"] = scroll_speed;
    if (!midi_trigger.isEmpty()) d["midi_trigger"] = to_json(midi_trigger);
    if (bake_performance) d["bake_performance"] = true;
    if (bake_eq) d["bake_eq"] = true;
    // Overrides with only defaults are dropped, and the whole key goes when none remain, so a song
    // read back can hold fewer map entries than the one saved.
    ojson t = ojson::object();
    for (const auto &[name, o] : tracks)
        if (!o.is_default()) t[name.toStdString()] = o.to_dict();
    if (!t.empty()) d["tracks"] = std::move(t);
    return d;
}

St4SongDetails St4SongDetails::from_dict(const ojson &d) {
    St4SongDetails s;
    if (!d.is_object()) return s;
    // The year has no default number: without the key it stays unset, and the package object keeps
    // its own year.
    if (auto y = json_opt_double(d, "year")) s.year = saturate_cast<int>(*y);
    s.color = as_int(d, "color", 0);
    s.key = json_str(d, "key");
    s.notes = json_str(d, "notes");
    s.keywords = json_str_list(d, "keywords");
    s.volume = real_or(d, "volume", 0.0);
    s.pitch = as_int(d, "pitch", 0);
    s.tune = as_int(d, "tune", 0);
    // A stored 0 is a former "unset" for speed, font size and scroll speed.
    s.speed = real_or(d, "speed", 1.0);
    if (s.speed == 0.0) s.speed = 1.0;
    s.start_time_s = json_opt_double(d, "start_time_s");
    s.end_time_s = json_opt_double(d, "end_time_s");
    s.fade_in_s = real_or(d, "fade_in_s", 0.0);
    s.fade_out_s = real_or(d, "fade_out_s", 0.0);
    s.metronome_mode = as_int(d, "metronome_mode", 0);
    // A stored 0 is kept, unlike a font size of 0, because it lies within the range of 0 to 2 that
    // apply_to_song_obj writes.
    s.metronome_type = as_int(d, "metronome_type", 2);
    s.chord_transpose = as_int(d, "chord_transpose", 0);
    s.pitch_to_chords = json_bool(d, "pitch_to_chords", false);
    s.font_size = as_int(d, "font_size", 22);
    if (s.font_size == 0) s.font_size = 22;
    s.scroll_speed = real_or(d, "scroll_speed", 1.2);
    if (s.scroll_speed == 0.0) s.scroll_speed = 1.2;
    s.timecode_offset = real_or(d, "timecode_offset", 0.0);
    s.midi_trigger = json_str(d, "midi_trigger");
    s.bake_performance = json_bool(d, "bake_performance", false);
    s.bake_eq = json_bool(d, "bake_eq", false);
    // Entries are added in the order the object yields them, and that order decides between equal
    // matches in track_override_for.
    if (auto it = d.find("tracks"); it != d.end() && it->is_object())
        for (auto t = it->begin(); t != it->end(); ++t)
            s.tracks.set(QString::fromStdString(t.key()), St4TrackOverride::from_dict(t.value()));
    return s;
}

// ---- roles and command slot_texts ----------------------------------------------------

bool default_transpose_for_role(const QString &role) { return !PITCH_EXEMPT_ROLES.contains(role); }

// An override without a transpose value falls through to the role, just like no override. "Drums"
// alone gives false, while an override set to true wins over it.
bool resolved_transpose(const QString &role, const std::optional<St4TrackOverride> &o) {
    if (o && o->transpose) return *o->transpose;
    return default_transpose_for_role(role);
}

// Blank parts are skipped, so a trailing comma does no harm. Checking stops at the first bad
// command, whose validation messages are joined into one text.
std::optional<QString> validate_command_list(const QString &text) {
    for (const QString &part : text.split(',')) {
        if (part.trimmed().isEmpty()) continue;
        const auto parsed = parse_command(part);
        if (!parsed.ok()) return parsed.error();
        const QStringList errors = parsed->validate();
        if (!errors.isEmpty()) return errors.join("; ");
    }
    return std::nullopt;
}

// The "action" names count from 1 and are built again in apply_global_midi_commands, so both
// places must form them alike.
QStringList st4_command_slots() {
    QStringList slot_texts;
    for (const auto &k : ST4_EVENT_COMMAND_KEYS) slot_texts << k.slot;
    for (int n = 1; n <= ST4_ACTION_SLOTS; ++n) slot_texts << QStringLiteral("action%1").arg(n);
    return slot_texts;
}

QString st4_command_settings_key(const QString &slot) { return "st4_midi_cmd_" + slot; }

// A default QSettings depends on the application's organization and application names, which have
// to be set before this runs. Every slot gets an entry, an unset one an empty text.
QMap<QString, QString> read_st4_command_slots() {
    QSettings settings;
    QMap<QString, QString> out;
    for (const QString &slot : st4_command_slots())
        out[slot] = settings.value(st4_command_settings_key(slot), QString()).toString();
    return out;
}

// Merges into what is there: a blank slot leaves the existing command alone. A settings_obj that
// is not an object is replaced by an empty one.
void apply_global_midi_commands(ojson &settings_obj, const QMap<QString, QString> &slot_texts) {
    if (!settings_obj.is_object()) settings_obj = ojson::object();
    for (const auto &k : ST4_EVENT_COMMAND_KEYS) {
        const QString v = slot_texts.value(k.slot).trimmed();
        if (!v.isEmpty()) settings_obj[k.settings_key.toStdString()] = to_json(v);
    }
    // Looked up after the event commands are written, because adding keys can invalidate an
    // iterator into the object.
    const auto existing = settings_obj.find("midi_actionCommands");
    const bool had_list = existing != settings_obj.end() && existing->is_array();
    // Works on a copy padded with empty texts to 16 entries, so that actions[n - 1] exists for
    // every slot even when the old list was shorter.
    std::vector<ojson> actions;
    if (had_list)
        for (const auto &a : *existing) actions.push_back(a);
    while (actions.size() < static_cast<std::size_t>(ST4_ACTION_SLOTS)) actions.emplace_back("");
    bool any = false;
    for (int n = 1; n <= ST4_ACTION_SLOTS; ++n) {
        const QString v = slot_texts.value(QStringLiteral("action%1").arg(n)).trimmed();
        if (v.isEmpty()) continue;
        actions[n - 1] = to_json(v);
        any = true;
    }
    // Without any action and without an old list the key is not created. An old list is rewritten
    // to exactly 16 entries: one of 3 gains 13 empty ones, one of 20 loses its last four.
    if (!any && !had_list) return;
    ojson list = ojson::array();
    for (int i = 0; i < ST4_ACTION_SLOTS; ++i) list.push_back(actions[i]);
    settings_obj["midi_actionCommands"] = std::move(list);
}

// The font size, metronome type and scroll speed repeat the defaults of St4SongDetails. The year
// given here stays unless the details set their own.
ojson default_package_song_obj(double duration_s, int year) {
    ojson s = ojson::object();
    s["volume"] = 0;
    s["pitch"] = 0;
    s["speed"] = 1;
    s["tune"] = 0;
    s["color"] = 0;
    s["chordTranspose"] = 0;
    s["startTime"] = 0;
    s["endTime"] = duration_s;
    s["fadeIn"] = 0;
    s["fadeOut"] = 0;
    s["fontSize"] = 22;
    s["metronomeMode"] = 0;
    s["metronomeType"] = 2;
    s["pitchToChords"] = false;
    s["scrollSpeed"] = 1.2;
    s["timecodeOffset"] = 0;
    s["year"] = year;
    return s;
}

} // namespace qv
