/*
 * Turns a song into its JSON object and back, and derives its folder name and its display and
 * search texts. The constructor gives a song a fresh id, and from_dict starts from such a song and
 * replaces what the document supplies. Most display and search getters go through sanitized_or,
 * which prefers sanitized_info over the plain title or artist. to_dict and from_dict have to name
 * the same keys, or a value is lost on the next read.
 */
#include "core/model/song_model.h"

#include "core/util/checked.h"
#include <cmath>
#include "core/util/ids.h"
#include "core/util/rounding.h"

#include <QLoggingCategory>

namespace qv {

Q_LOGGING_CATEGORY(lcSongModel, "song_model")

SongModel::SongModel(QString title_) : title(std::move(title_)), id(new_uuid()) {}

int whole_bpm(double tempo) { return round_half_even_int(tempo); }

ojson bpm_to_json(double bpm) {
    // Infinity equals its own trunc, so it needs the finite test, and the 1e15 bound keeps the
    // cast within int64_t. 120.0 is written as 120, while 92.5 stays 92.5.
    if (std::isfinite(bpm) && bpm == std::trunc(bpm) && std::abs(bpm) < 1e15) return ojson(int64_t(bpm));
    return ojson(bpm);
}

// remove() edits in place, so it works on a copy of the id. An id shorter than six characters
// comes back whole.
QString SongModel::short_guid() const { return QString(id).remove('-').left(6); }

// Goes by code points, not UTF-16 units, so a letter beyond U+FFFF is judged and copied whole;
// also_keep holds 16-bit units and can only match up to there. "Rock & Roll!" gives "Rock Roll":
// the "&" goes, and the second blank is skipped because the kept text already ends in one.
QString folder_title_part(const QString &title, QStringView also_keep) {
    QString kept;
    for (char32_t cp : title.toUcs4()) {
        // Dashes of every kind ("Artist \u2013 Song") are as safe as "-".
        const bool keep = QChar::isLetterOrNumber(cp) || cp == U' ' || cp == U'-' ||
                          QChar::category(cp) == QChar::Punctuation_Dash || cp == U'\'' || cp == U'.' ||
                          (cp <= 0xFFFF && also_keep.contains(QChar(char16_t(cp))));
        // A dropped sign between blanks leaves one blank, not two.
        if (keep && !(cp == U' ' && kept.endsWith(QLatin1Char(' ')))) kept += QString::fromUcs4(&cp, 1);
    }
    // One blank can still stand at either end: "Song !" leaves "Song " before the trim.
    return kept.trimmed();
}

// The title part is built without also_keep and so holds no underscore, which makes the first "__"
// the border before the guid. A title of signs alone, such as "!!!", leaves just "__" and the
// guid.
QString SongModel::folder_name() const { return folder_title_part(title) + "__" + short_guid(); }

// from_dict stores any non-null value in sanitized_info, so the getters need this object test
// before they look up a key.
bool SongModel::has_sanitized_info() const {
    return sanitized_info && sanitized_info->is_object() && !sanitized_info->empty();
}

// Only a missing key falls back; a key that is present is used whatever it holds.
QString SongModel::sanitized_or(const char *key, const QString &fallback) const {
    if (!has_sanitized_info()) return fallback;
    auto it = sanitized_info->find(key);
    if (it == sanitized_info->end()) return fallback;
    return to_qstring(*it);
}

QString SongModel::title_display() const { return sanitized_or("title_display", title); }
QString SongModel::artist_display() const { return sanitized_or("artist_display", artist); }
QString SongModel::title_search() const { return sanitized_or("title_search", title); }
QString SongModel::artist_search() const { return sanitized_or("artist_search", artist); }

// Unlike sanitized_or, an empty short form counts as missing here and leads to artist_display(),
// which may itself end at the plain artist.
QString SongModel::artist_display_short() const {
    if (!has_sanitized_info()) return artist;
    const QString s = json_str(*sanitized_info, "artist_display_short");
    return s.isEmpty() ? artist_display() : s;
}

qint64 SongModel::vocal_offset_ms() const {
    for (const TrackModel &t : tracks)
        if (t.role == TrackRole::VOCALS) return t.initial_offset_ms;
    return 0;
}

bool SongModel::is_live() const {
    return has_sanitized_info() && json_bool(*sanitized_info, "is_live", false);
}

ojson SongModel::to_dict() const {
    ojson d = ojson::object();
    d["id"] = to_json(id);
    d["title"] = to_json(title);
    d["artist"] = to_json(artist);
    d["bpm"] = bpm_to_json(bpm);
    d["tempo_ratio"] = tempo_ratio;
    ojson swm = ojson::array();
    for (const auto &m : song_warp_markers) swm.push_back(m.to_dict());
    d["song_warp_markers"] = std::move(swm);
    d["warp_group"] = warp_group ? warp_group->to_dict() : ojson(nullptr);
    d["tempo_norm"] = tempo_norm ? tempo_norm->to_dict() : ojson(nullptr);
    d["midi_pc"] = midi_pc;
    ojson tags = ojson::array();
    for (const auto &t : midi_commands) tags.push_back(t.to_dict());
    d["midi_commands"] = std::move(tags);
    d["st4_details"] = st4_details.to_dict();
    d["project_name"] = to_json(project_name);
    d["intro_markers_placed"] = intro_markers_placed;
    ojson tr = ojson::array();
    for (const auto &t : tracks) tr.push_back(t.to_dict());
    d["source_tracks"] = std::move(tr);
    ojson markers = ojson::array();
    for (const auto &m : guide_markers) markers.push_back(m.to_dict());
    d["guide_markers"] = std::move(markers);
    ojson cuts = ojson::array();
    for (const auto &c : song_cuts) cuts.push_back(c.to_dict());
    d["song_cuts"] = std::move(cuts);
    d["crossfade_ms"] = crossfade_ms;
    d["cut_fade_in_ms"] = cut_fade_in_ms;
    d["cut_fade_out_ms"] = cut_fade_out_ms;
    d["synced_lyrics"] = synced_lyrics ? synced_lyrics->to_dict() : ojson(nullptr);
    d["sanitized_info"] = sanitized_info ? *sanitized_info : ojson(nullptr);
    d["kv_slug"] = to_json(kv_slug);
    // Left out when unset, where the optional records above are written as null; from_dict reads
    // both forms as unset.
    if (stereo_mix_config) d["stereo_mix"] = stereo_mix_config->to_dict();
    return d;
}

namespace {

// The pointer leads into d, so it must not outlive d or a change to it.
const ojson *present(const ojson &d, const char *key) {
    auto it = d.find(key);
    return it == d.end() || it->is_null() ? nullptr : &*it;
}

// Present and not an empty map or list.
const ojson *filled(const ojson &d, const char *key) {
    const ojson *v = present(d, key);
    return v && !v->empty() ? v : nullptr;
}

// A value that is not a list is passed over without a warning, as if the key were missing.
template <class F>
void each(const ojson &d, const char *key, F f) {
    if (const ojson *v = present(d, key); v && v->is_array())
        for (const auto &e : *v) f(e);
}

} // namespace

SongModel SongModel::from_dict(const ojson &d) {
    SongModel s(json_str(d, "title", QStringLiteral("Untitled")));
    if (!d.is_object()) return s;
    s.artist = json_str(d, "artist");
    s.bpm = json_double(d, "bpm", 120.0);
    // A missing or empty id keeps the constructor's fresh one; assigning it anyway would leave
    // short_guid() empty.
    if (const QString id = json_str(d, "id"); !id.isEmpty()) s.id = id;
    s.tempo_ratio = json_double(d, "tempo_ratio", 1.0);
    s.song_warp_markers = json_records<WarpMarker>(d, "song_warp_markers");
    // An empty object leaves the group unset instead of building one from defaults. empty() is
    // false for a number or a string, hence the separate is_object test.
    if (const ojson *g = filled(d, "warp_group"); g && g->is_object())
        s.warp_group = WarpGroup::from_dict(*g);
    if (const ojson *n = filled(d, "tempo_norm"); n && n->is_object())
        s.tempo_norm = TempoNormalization::from_dict(*n);
    s.midi_pc = saturate_cast<int>(json_int(d, "midi_pc", 0));
    each(d, "midi_commands", [&](const ojson &t) {
        QString error;
        if (auto tag = MidiCommandTag::from_dict(t, &error))
            s.midi_commands.push_back(*tag);
        else
            qCWarning(lcSongModel, "Skipping unreadable MIDI tag: %s", qPrintable(error));
    });
    // No object test is needed here, since St4SongDetails::from_dict returns the defaults for
    // anything else.
    if (const ojson *st4 = present(d, "st4_details")) s.st4_details = St4SongDetails::from_dict(*st4);
    s.project_name = json_str(d, "project_name");
    s.intro_markers_placed = json_bool(d, "intro_markers_placed", false);
    s.tracks = json_records<TrackModel>(d, "source_tracks");
    s.guide_markers = json_records<GuideMarker>(d, "guide_markers");
    s.song_cuts = json_records<SongCut>(d, "song_cuts");
    // 30 repeats the field's initialiser, as 120.0 and 1.0 do above. Changing one alone would make
    // a song read without the key differ from a new one.
    s.crossfade_ms = json_int(d, "crossfade_ms", 30);
    s.cut_fade_in_ms = json_int(d, "cut_fade_in_ms", 0);
    s.cut_fade_out_ms = json_int(d, "cut_fade_out_ms", 0);
    if (const ojson *l = filled(d, "synced_lyrics"); l && l->is_object())
        s.synced_lyrics = SyncedLyrics::from_dict(*l);
    if (const ojson *info = present(d, "sanitized_info")) s.sanitized_info = *info;
    s.kv_slug = json_str(d, "kv_slug");
    if (const ojson *mix = filled(d, "stereo_mix"); mix && mix->is_object())
        s.stereo_mix_config = StereoMixConfig::from_dict(*mix);
    return s;
}

} // namespace qv
