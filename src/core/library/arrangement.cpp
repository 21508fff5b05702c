/*
 * Converts a song's arrangement between three forms: a project's state, a shareable JSON chart and
 * a playable SongModel bound to the stems in a folder. from_project_state() builds a chart from a
 * project and fingerprints its stems, and save() and load() move it to and from disk through
 * to_dict() and from_dict(). apply_arrangement() narrows the chart with subset() if asked, matches
 * its tracks to the folder's audio files and builds the song from those that matched. Lyrics can
 * travel without their words: strip_lyric_text() leaves only the timings, and
 * merge_lyric_timings() joins these to words obtained elsewhere.
 */
#include "core/library/arrangement.h"

#include "core/library/song_folder_marker.h"
#include "core/util/atomic_file.h"
#include "core/util/checked.h"
#include "core/util/ids.h"
#include "core/util/json_capped.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <cmath>

namespace qv {

// Each entry has its own block in subset(), which resets the data of that category. A category
// added here needs such a block too, or its data would stay in the chart when it is switched off.
const QStringList &ALL_CATEGORIES() {
    static const QStringList all{CATEGORY_MARKERS, CATEGORY_MIX,  CATEGORY_WARP,   CATEGORY_CUTS,
                                 CATEGORY_CLICK,   CATEGORY_MIDI, CATEGORY_LYRICS, CATEGORY_DETAILS};
    return all;
}

namespace {

// A lyric line's time, which is a real number: a stored number is kept as it
// is (fraction and form), numeric text is read as a real, anything else is 0.
ojson lyric_time(const ojson &line) {
    if (line.is_object()) {
        const auto it = line.find("timestamp_ms");
        // Returning the JSON value itself keeps its form: 1500 stays an integer and 1500.5 keeps
        // its fraction through load and save.
        if (it != line.end() && it->is_number() && std::isfinite(it->get<double>())) return *it;
        if (it != line.end())
            if (const auto v = json_as_double(*it)) return *v;
    }
    return 0;
}

// A chart may come from anyone: file references keep only their base name.
QString base_name(const QString &path) {
    QString p = path;
    // Backslashes become slashes first, so a Windows path also splits on other platforms:
    // "C:\stems\bass.wav" gives "bass.wav".
    p.replace('\\', '/');
    const QString name = p.section('/', -1);
    // "." and ".." name folders, not files, so they count as no name. A path that ends in a slash
    // gives an empty name as well.
    return name == QLatin1String("..") || name == QLatin1String(".") ? QString() : name;
}

// A JSON null counts as absent, which lets the readers treat the nulls that nullable() writes like
// missing keys. contains() has to come before d[key], because reading a missing key of a const
// object is undefined.
bool present(const ojson &d, const char *key) { return d.is_object() && d.contains(key) && !d[key].is_null(); }

// Copies the list under the key and always returns an array, empty if the key is absent or holds
// something else. Entries past the cap are dropped without an error. The entries are not checked,
// so callers that need objects test each one.
ojson list_of(const ojson &d, const char *key, size_t cap = ChartLimits::max_list) {
    ojson out = ojson::array();
    if (!present(d, key) || !d[key].is_array()) return out;
    for (const auto &v : d[key]) {
        if (out.size() >= cap) break;
        out.push_back(v);
    }
    return out;
}

// Gives a copy of the object under the key, or nothing if it is absent, null or of another type.
// An empty object still counts as a value, which is why callers test empty() separately where that
// matters.
std::optional<ojson> map_of(const ojson &d, const char *key) {
    if (!present(d, key) || !d[key].is_object()) return std::nullopt;
    return d[key];
}

// A stored 0 counts as missing and gives the default. That matters for the ratios, whose default
// is 1.0: a tempo_ratio of 0 is read as 1.0, so no zero ratio gets through.
double real_or(const ojson &d, const char *key, double def) {
    const double v = json_double(d, key, 0.0);
    return v == 0.0 ? def : v;
}

// An unset value is written as null rather than left out, so its key stays in the file.
ojson nullable(const std::optional<ojson> &v) { return v ? *v : ojson(nullptr); }

// Works on its own copy and reduces both file references to base names. A marker that is not an
// object comes back unchanged; apply_arrangement() skips those later.
ojson clean_marker(ojson m) {
    for (const char *key : {"file", "video_file"})
        if (m.is_object() && m.contains(key) && m[key].is_string())
            m[key] = base_name(to_qstring(m[key])).toStdString();
    return m;
}

// Expects an object, which the callers ensure by passing only what map_of() returned. Only the
// click file's path is shortened.
ojson clean_tempo_norm(ojson tn) {
    if (tn.contains("orig_click") && tn["orig_click"].is_object() &&
        tn["orig_click"].contains("filepath") && tn["orig_click"]["filepath"].is_string())
        tn["orig_click"]["filepath"] = base_name(to_qstring(tn["orig_click"]["filepath"])).toStdString();
    return tn;
}

} // namespace

// Identifies a set of stems by name alone, not by content. The names are normalised, sorted and
// joined with "|" before hashing, so folder order has no effect. Duplicates are kept: two files
// with the same normalised name count twice. An empty list still gives a non-empty fingerprint.
QString compute_track_fingerprint(const QStringList &names) {
    QStringList keys;
    for (const QString &n : names) {
        const QString k = normalize_stem_name(n);
        if (!k.isEmpty()) keys << k;
    }
    std::sort(keys.begin(), keys.end());
    return QStringLiteral("sha1:") +
           QString::fromLatin1(QCryptographicHash::hash(keys.join('|').toUtf8(), QCryptographicHash::Sha1).toHex());
}

// The fields down to comp_regions are always written; those after it only when they differ from
// the default that from_dict() puts back. If a default changes in one of the two methods, the
// other must follow, or omitted values would be read back differently.
ojson ArrangementTrack::to_dict() const {
    ojson d = ojson::object();
    d["filename"] = filename.toStdString();
    d["role"] = role.toStdString();
    d["bus_id"] = bus_id;
    d["mute"] = mute;
    d["keep"] = keep;
    d["initial_offset_ms"] = initial_offset_ms;
    d["comp_enabled"] = comp_enabled;
    d["comp_mode"] = comp_mode.toStdString();
    d["comp_regions"] = comp_regions;
    if (extra_bar && !extra_bar->empty()) d["extra_bar"] = *extra_bar;
    if (double_time) d["double_time"] = true;
    if (volume_db != 0.0) d["volume_db"] = volume_db;
    if (pan != 0.0) d["pan"] = pan;
    // One gain other than zero writes the whole list, so positions survive: {0, 0, 3, 0} is stored
    // with all four values.
    if (std::any_of(eq_gains.begin(), eq_gains.end(), [](double g) { return g != 0.0; }))
        d["eq_gains"] = eq_gains;
    if (stretch_ratio != 1.0) d["stretch_ratio"] = stretch_ratio;
    if (!warp_markers.empty()) d["warp_markers"] = warp_markers;
    if (click_align_adjust_ms != 0) d["click_align_adjust_ms"] = click_align_adjust_ms;
    if (duration_ms != 0) d["duration_ms"] = duration_ms;
    if (!content_sha256.isEmpty()) d["content_sha256"] = content_sha256.toStdString();
    if (!track_id.isEmpty()) d["track_id"] = track_id.toStdString();
    return d;
}

// Reads what to_dict() writes and fills defaults for missing keys. The filename is kept as stored,
// without the base-name step; apply_arrangement() does that before matching.
ArrangementTrack ArrangementTrack::from_dict(const ojson &d) {
    ArrangementTrack t;
    t.filename = json_str(d, "filename");
    t.role = json_str(d, "role", QStringLiteral("Other"));
    t.bus_id = json_int(d, "bus_id", 0);
    t.mute = json_bool(d, "mute", false);
    t.keep = json_bool(d, "keep", false);
    t.initial_offset_ms = json_int(d, "initial_offset_ms", 0);
    t.comp_enabled = json_bool(d, "comp_enabled", false);
    t.comp_mode = json_str(d, "comp_mode", QStringLiteral("keep"));
    t.comp_regions = list_of(d, "comp_regions");
    t.extra_bar = map_of(d, "extra_bar");
    t.double_time = json_bool(d, "double_time", false);
    t.volume_db = real_or(d, "volume_db", 0.0);
    t.pan = real_or(d, "pan", 0.0);
    // A gain that is not a number becomes 0.0 instead of being skipped, so the later ones keep
    // their band. No more than 16 are kept, however long the stored list is.
    if (present(d, "eq_gains") && d["eq_gains"].is_array())
        for (const auto &g : d["eq_gains"])
            if (t.eq_gains.size() < 16) t.eq_gains.push_back(json_as_double(g).value_or(0.0));
    t.stretch_ratio = real_or(d, "stretch_ratio", 1.0);
    t.warp_markers = list_of(d, "warp_markers");
    t.click_align_adjust_ms = json_int(d, "click_align_adjust_ms", 0);
    t.duration_ms = json_int(d, "duration_ms", 0);
    t.content_sha256 = json_str(d, "content_sha256");
    t.track_id = json_str(d, "track_id");
    return t;
}

// Project entries share most keys with chart tracks, so from_dict() does the bulk and only the
// differences are handled here.
ArrangementTrack ArrangementTrack::from_project_track(const ojson &entry) {
    ArrangementTrack t = from_dict(entry);
    t.filename = json_str(entry, "filename");
    // Entries without a filename take it from the last part of their file path.
    if (t.filename.isEmpty()) t.filename = QFileInfo(json_str(entry, "filepath")).fileName();
    // Any hash stored in the project is dropped, so that a chart made from a project carries only
    // hashes that attach_content_hashes() has just computed from the files.
    t.content_sha256.clear();
    // A project keeps the track's id under "id", a chart under "track_id", so the value
    // from_dict() read is replaced.
    t.track_id = json_str(entry, "id");
    return t;
}

// Song-wide values go under "song"; tracks, markers, MIDI commands, lyrics and meta sit beside it
// at the top level. The keys must match those in from_dict(), also because subset() copies a chart
// by writing and reading it: a field missing from either side would be lost there.
ojson Arrangement::to_dict() const {
    ojson song = ojson::object();
    song["kv_slug"] = kv_slug.toStdString();
    song["artist"] = artist.toStdString();
    song["title"] = title.toStdString();
    song["bpm"] = bpm;
    song["midi_pc"] = midi_pc;
    song["track_fingerprint"] = track_fingerprint.toStdString();
    song["content_fingerprint"] = content_fingerprint.toStdString();
    song["sanitized_info"] = nullable(sanitized_info);
    song["tempo_ratio"] = tempo_ratio;
    song["song_warp_markers"] = song_warp_markers;
    song["warp_group"] = nullable(warp_group);
    song["tempo_norm"] = nullable(tempo_norm);
    song["song_cuts"] = song_cuts;
    song["crossfade_ms"] = crossfade_ms;
    song["cut_fade_in_ms"] = cut_fade_in_ms;
    song["cut_fade_out_ms"] = cut_fade_out_ms;
    song["padding_setting_ms"] = padding_setting_ms;
    song["extra_bar_padding_ms"] = extra_bar_padding_ms;
    song["intro_markers_placed"] = intro_markers_placed;

    ojson d = ojson::object();
    d["schema_version"] = schema_version;
    d["song"] = song;
    d["tracks"] = ojson::array();
    for (const auto &t : tracks) d["tracks"].push_back(t.to_dict());
    d["guide_markers"] = guide_markers;
    d["midi_commands"] = midi_commands;
    d["st4_details"] = st4_details;
    d["synced_lyrics"] = nullable(synced_lyrics);
    d["lyric_timings"] = lyric_timings;
    d["lyric_section_breaks"] = lyric_section_breaks;
    d["lrclib_key"] = nullable(lrclib_key);
    d["meta"] = meta;
    return d;
}

// Builds a chart from parsed JSON of any origin. Wrongly typed lists and objects are read as empty
// or unset, lists are capped, and the file references in markers and tempo_norm lose their
// folders.
Arrangement Arrangement::from_dict(const ojson &d) {
    Arrangement a;
    // Without a "song" object an empty one stands in, so the reads below fall back to their
    // defaults.
    const ojson song = map_of(d, "song").value_or(ojson::object());
    if (present(d, "schema_version")) a.schema_version = d["schema_version"];
    a.kv_slug = json_str(song, "kv_slug");
    a.artist = json_str(song, "artist");
    a.title = json_str(song, "title");
    // The bpm stays a JSON number, so 120 is not rewritten as 120.0. Anything else leaves the
    // member's default.
    if (present(song, "bpm") && song["bpm"].is_number()) a.bpm = song["bpm"];
    a.midi_pc = json_int(song, "midi_pc", 0);
    a.track_fingerprint = json_str(song, "track_fingerprint");
    a.content_fingerprint = json_str(song, "content_fingerprint");
    a.sanitized_info = map_of(song, "sanitized_info");
    a.tempo_ratio = real_or(song, "tempo_ratio", 1.0);
    a.song_warp_markers = list_of(song, "song_warp_markers");
    a.warp_group = map_of(song, "warp_group");
    if (auto tn = map_of(song, "tempo_norm")) a.tempo_norm = clean_tempo_norm(*tn);
    a.song_cuts = list_of(song, "song_cuts");
    a.crossfade_ms = json_int(song, "crossfade_ms", 30);
    a.cut_fade_in_ms = json_int(song, "cut_fade_in_ms", 0);
    a.cut_fade_out_ms = json_int(song, "cut_fade_out_ms", 0);
    a.padding_setting_ms = json_int(song, "padding_setting_ms", 0);
    a.extra_bar_padding_ms = json_int(song, "extra_bar_padding_ms", 0);
    a.intro_markers_placed = json_bool(song, "intro_markers_placed", false);

    // The cap applies before the type test, so entries that are not objects use up places although
    // they are dropped.
    for (const auto &t : list_of(d, "tracks", ChartLimits::max_tracks))
        if (t.is_object()) a.tracks.push_back(ArrangementTrack::from_dict(t));
    for (const auto &m : list_of(d, "guide_markers", ChartLimits::max_markers))
        a.guide_markers.push_back(clean_marker(m));
    a.midi_commands = list_of(d, "midi_commands");
    a.st4_details = map_of(d, "st4_details").value_or(ojson::object());
    a.synced_lyrics = map_of(d, "synced_lyrics");
    a.lyric_timings = list_of(d, "lyric_timings");
    a.lyric_section_breaks = list_of(d, "lyric_section_breaks");
    a.lrclib_key = map_of(d, "lrclib_key");
    a.meta = map_of(d, "meta").value_or(ojson::object());
    return a;
}

// Returns the given path on success. On failure it returns nothing and puts the reason into error,
// which may be null. No backup of a replaced file is requested.
std::optional<QString> Arrangement::save(const QString &path, QString *error) const {
    AtomicWriteOptions opt;
    opt.keep_bak = false;
    const auto r = write_file_atomic(path, dump_json_bytes(to_dict()), opt);
    if (!r) {
        if (error) *error = r.error();
        return std::nullopt;
    }
    return path;
}

// Checks in order of cost: open, size, parse, type. A failure at any of them returns nothing, with
// the reason in error if one was passed.
std::optional<Arrangement> Arrangement::load(const QString &path, QString *error) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        if (error) *error = f.errorString();
        return std::nullopt;
    }
    // The size is tested before readAll(), so an oversized file is never pulled into memory.
    if (f.size() > ChartLimits::max_file_bytes) {
        // The shift divides by 1048576 and rounds down: a file of 5767168 bytes, 5.5 MB, is
        // reported as 5 MB.
        if (error) *error = QStringLiteral("The chart file is too large (%1 MB).").arg(f.size() >> 20);
        return std::nullopt;
    }
    // No list of a chart is kept past its cap: longer ones are never stored.
    auto doc = parse_json_capped(f.readAll(), ChartLimits::max_list, error);
    if (!doc) return std::nullopt;
    // Valid JSON may also be a list or a bare number, from which from_dict() would build an empty
    // chart instead of reporting an error.
    if (!doc->is_object()) {
        if (error) *error = QStringLiteral("The chart file is not a JSON object.");
        return std::nullopt;
    }
    return from_dict(*doc);
}

// Project state is flat: the values a chart keeps under "song" lie at the top level here. Tracks
// are read first, because their names feed the track fingerprint and their paths the content
// hashes.
Arrangement Arrangement::from_project_state(const ojson &state, const QString &contributor,
                                            const QString &app_version) {
    Arrangement a;
    QStringList names;
    QMap<QString, QString> paths;
    for (const auto &entry : list_of(state, "source_tracks", ChartLimits::max_tracks)) {
        if (!entry.is_object()) continue;
        ArrangementTrack t = ArrangementTrack::from_project_track(entry);
        names << t.filename;
        paths.insert(t.filename, json_str(entry, "filepath"));
        a.tracks.push_back(std::move(t));
    }
    a.track_fingerprint = compute_track_fingerprint(names);
    const auto info = map_of(state, "sanitized_info");
    // The lyrics lookup key prefers the search terms, and each half falls back on its own: with
    // only title_search set, the key holds that title and the project's artist. Without
    // sanitized_info the key stays unset.
    if (info && !info->empty()) {
        ojson key = ojson::object();
        const QString artist = json_str(*info, "artist_search");
        const QString title = json_str(*info, "title_search");
        key["artist"] = (artist.isEmpty() ? json_str(state, "artist") : artist).toStdString();
        key["title"] = (title.isEmpty() ? json_str(state, "title") : title).toStdString();
        a.lrclib_key = key;
    }
    a.kv_slug = json_str(state, "kv_slug");
    a.artist = json_str(state, "artist");
    a.title = json_str(state, "title");
    if (present(state, "bpm") && state["bpm"].is_number()) a.bpm = state["bpm"];
    a.midi_pc = json_int(state, "midi_pc", 0);
    a.sanitized_info = info;
    a.midi_commands = list_of(state, "midi_commands");
    a.st4_details = map_of(state, "st4_details").value_or(ojson::object());
    // The lyrics are copied with their words. A chart that must not carry them needs a
    // strip_lyric_text() call afterwards.
    a.synced_lyrics = map_of(state, "synced_lyrics");
    a.tempo_ratio = real_or(state, "tempo_ratio", 1.0);
    a.song_warp_markers = list_of(state, "song_warp_markers");
    a.warp_group = map_of(state, "warp_group");
    a.song_cuts = list_of(state, "song_cuts");
    a.crossfade_ms = json_int(state, "crossfade_ms", 30);
    a.cut_fade_in_ms = json_int(state, "cut_fade_in_ms", 0);
    a.cut_fade_out_ms = json_int(state, "cut_fade_out_ms", 0);
    a.padding_setting_ms = json_int(state, "padding_setting_ms", 0);
    a.extra_bar_padding_ms = json_int(state, "extra_bar_padding_ms", 0);
    a.intro_markers_placed = json_bool(state, "intro_markers_placed", false);
    for (const auto &m : list_of(state, "guide_markers", ChartLimits::max_markers))
        a.guide_markers.push_back(clean_marker(m));
    if (auto tn = map_of(state, "tempo_norm")) a.tempo_norm = clean_tempo_norm(*tn);
    a.meta["contributor"] = contributor.toStdString();
    a.meta["app_version"] = app_version.toStdString();
    a.meta["created"] = QDateTime::currentDateTimeUtc().toString(Qt::ISODate).toStdString();
    // Has to follow the track loop, since it fills in the hashes of the tracks already in the
    // chart.
    a.attach_content_hashes(paths);
    return a;
}

// Hashes the files that exist and stores the result in their tracks. A track whose file is missing
// or cannot be hashed keeps the hash it had, if any.
void Arrangement::attach_content_hashes(const QMap<QString, QString> &paths_by_filename) {
    QStringList hashes;
    for (auto &t : tracks) {
        const QString p = paths_by_filename.value(t.filename);
        if (!p.isEmpty() && QFileInfo(p).isFile())
            if (const auto h = hash_file(p)) t.content_sha256 = *h;
        if (!t.content_sha256.isEmpty()) hashes << t.content_sha256;
    }
    // The fingerprint is set only when every track has a hash: with two hashes for three tracks it
    // stays as it was. The qv:: prefix is needed because the member of the same name hides the
    // free function.
    if (!tracks.empty() && hashes.size() == static_cast<qsizetype>(tracks.size()))
        content_fingerprint = qv::content_fingerprint(hashes);
}

// Replaces the lyrics by one entry per line holding only time and section. Once the words are gone
// a further call returns at once, so it cannot wipe the timings already made.
void Arrangement::strip_lyric_text() {
    if (!synced_lyrics || synced_lyrics->empty()) return;
    lyric_timings = ojson::array();
    for (const auto &line : list_of(*synced_lyrics, "lines")) {
        if (!line.is_object()) continue;
        ojson t = ojson::object();
        t["timestamp_ms"] = lyric_time(line);
        t["section"] = json_str(line, "section").toStdString();
        lyric_timings.push_back(t);
    }
    // The breaks must be read before the reset below, which discards the object they come from.
    lyric_section_breaks = list_of(*synced_lyrics, "section_break_indices");
    synced_lyrics.reset();
}

// Returns a reduced copy and leaves this chart untouched. Categories not in the set go back to
// their defaults, while the tracks stay with filename, role and hash, so they can still be matched
// to stems. Values outside the categories, such as title and bpm, are kept.
Arrangement Arrangement::subset(const QSet<QString> &categories) const {
    Arrangement a = from_dict(to_dict());
    auto off = [&](const QString &c) { return !categories.contains(c); };
    if (off(CATEGORY_MARKERS)) {
        a.guide_markers = ojson::array();
        a.intro_markers_placed = false;
    }
    if (off(CATEGORY_WARP)) {
        a.tempo_ratio = 1.0;
        a.song_warp_markers = ojson::array();
        a.warp_group.reset();
        a.tempo_norm.reset();
    }
    if (off(CATEGORY_CUTS)) a.song_cuts = ojson::array();
    if (off(CATEGORY_MIDI)) {
        a.midi_pc = 0;
        a.midi_commands = ojson::array();
    }
    if (off(CATEGORY_LYRICS)) {
        a.synced_lyrics.reset();
        a.lyric_timings = ojson::array();
        a.lyric_section_breaks = ojson::array();
    }
    if (off(CATEGORY_DETAILS)) a.st4_details = ojson::object();
    for (auto &t : a.tracks) {
        if (off(CATEGORY_MIX)) {
            t.mute = t.keep = false;
            t.volume_db = t.pan = 0.0;
            t.eq_gains.clear();
        }
        // Warp and cuts have both song-wide and per-track data; the song-wide part was cleared
        // above, and both must go together.
        if (off(CATEGORY_WARP)) {
            t.stretch_ratio = 1.0;
            t.warp_markers = ojson::array();
        }
        if (off(CATEGORY_CUTS)) {
            t.comp_enabled = false;
            t.comp_regions = ojson::array();
        }
        // The start offset belongs to the click category, so switching that off moves every track
        // back to offset 0.
        if (off(CATEGORY_CLICK)) {
            t.extra_bar.reset();
            t.double_time = false;
            t.click_align_adjust_ms = 0;
            t.initial_offset_ms = 0;
        }
    }
    return a;
}

// Compares names only, over the whole folder: one additional audio file with a usable name is
// enough to make it false. A chart without a stored fingerprint never matches.
bool Arrangement::fingerprint_matches(const QString &stems_folder) const {
    if (track_fingerprint.isEmpty()) return false;
    QStringList names;
    for (const QString &p : list_audio_files(stems_folder)) names << QFileInfo(p).fileName();
    return compute_track_fingerprint(names) == track_fingerprint;
}

// Tracks without a matching file are left out of the song but remain in the report, so the caller
// can show what is missing.
AppliedArrangement apply_arrangement(const Arrangement &input, const QString &stems_folder,
                                     double fuzzy_threshold,
                                     const std::optional<QSet<QString>> &categories) {
    // No category set means the whole chart; an empty set is different and switches every category
    // off.
    const Arrangement chart = categories ? input.subset(*categories) : input;
    std::vector<TrackRef> refs;
    bool any_hash = false;
    for (const auto &t : chart.tracks) {
        // A chart's filename may still contain folders here, so "../other/bass.wav" is matched as
        // "bass.wav".
        refs.push_back({base_name(t.filename), t.role, t.content_sha256});
        any_hash = any_hash || !t.content_sha256.isEmpty();
    }
    // The folder's hashes are requested only if at least one track has a hash to compare them
    // with.
    const QMap<QString, QString> hashes = any_hash ? folder_hashes(stems_folder) : QMap<QString, QString>{};

    AppliedArrangement out;
    out.report = match_tracks(refs, stems_folder, fuzzy_threshold, hashes);

    SongModel &song = out.song;
    song.title = chart.title.isEmpty() ? QStringLiteral("Untitled") : chart.title;
    song.artist = chart.artist;
    song.bpm = chart.bpm.is_number() ? chart.bpm.get<double>() : 120.0;
    song.sanitized_info = chart.sanitized_info;
    // Chart numbers can exceed an int; they are clamped to its range instead of wrapping around.
    song.midi_pc = saturate_cast<int>(chart.midi_pc);
    song.kv_slug = chart.kv_slug;
    for (const auto &m : chart.midi_commands)
        if (auto tag = MidiCommandTag::from_dict(m)) song.midi_commands.push_back(*tag);
    song.st4_details = St4SongDetails::from_dict(chart.st4_details);

    QSet<QString> used_ids;
    for (size_t i = 0; i < chart.tracks.size(); ++i) {
        // Matches are looked up by position, so refs must hold one entry per chart track in the
        // same order. Skipping a track in the loop that fills it would bind files to the wrong
        // tracks.
        const TrackMatch &m = out.report.matches[i];
        if (!m.filepath) continue;
        const ArrangementTrack &t = chart.tracks[i];
        TrackModel track(*m.filepath, QFileInfo(*m.filepath).fileName(), role_from_stored_value(t.role),
                         saturate_cast<int>(t.bus_id));
        track.mute = t.mute;
        track.initial_offset_ms = t.initial_offset_ms;
        track.keep = t.keep;
        track.comp_enabled = t.comp_enabled;
        track.comp_mode = t.comp_mode;
        for (const auto &r : t.comp_regions) track.comp_regions.push_back(CompRegion::from_dict(r));
        if (t.extra_bar) track.extra_bar = ExtraBarEdit::from_dict(*t.extra_bar);
        track.double_time = t.double_time;
        track.volume_db = t.volume_db;
        track.pan = t.pan;
        // The model has four bands: {3, -2} becomes 3, -2, 0, 0, and gains past the fourth are
        // ignored.
        for (size_t g = 0; g < 4; ++g) track.eq_gains[g] = g < t.eq_gains.size() ? t.eq_gains[g] : 0.0;
        track.stretch_ratio = t.stretch_ratio;
        for (const auto &w : t.warp_markers) track.warp_markers.push_back(WarpMarker::from_dict(w));
        track.click_align_adjust_ms = t.click_align_adjust_ms;
        // Keep the contributor's id so markers and mixes naming it still work,
        // but never let two tracks share one.
        if (!t.track_id.isEmpty() && !used_ids.contains(t.track_id)) track.id = t.track_id;
        // Records the id the track ended up with, whether the chart's or the model's own. If two
        // chart tracks both say "a1", the first takes it and the second keeps the id it was
        // constructed with.
        used_ids.insert(track.id);
        song.tracks.push_back(std::move(track));
    }

    for (const auto &m : chart.guide_markers)
        if (m.is_object()) song.guide_markers.push_back(GuideMarker::from_dict(m));
    song.intro_markers_placed = chart.intro_markers_placed;
    // An empty object counts as no lyrics, as it does for warp_group and tempo_norm below.
    if (chart.synced_lyrics && !chart.synced_lyrics->empty())
        song.synced_lyrics = SyncedLyrics::from_dict(*chart.synced_lyrics);
    song.tempo_ratio = chart.tempo_ratio;
    for (const auto &w : chart.song_warp_markers) song.song_warp_markers.push_back(WarpMarker::from_dict(w));
    if (chart.warp_group && !chart.warp_group->empty()) song.warp_group = WarpGroup::from_dict(*chart.warp_group);
    if (chart.tempo_norm && !chart.tempo_norm->empty())
        song.tempo_norm = TempoNormalization::from_dict(*chart.tempo_norm);
    for (const auto &c : chart.song_cuts) song.song_cuts.push_back(SongCut::from_dict(c));
    song.crossfade_ms = chart.crossfade_ms;
    song.cut_fade_in_ms = chart.cut_fade_in_ms;
    song.cut_fade_out_ms = chart.cut_fade_out_ms;

    // Verified means every chart track found its bytes: a missing stem is not
    // "verified", even when the tracks that did bind all bound by content.
    const auto matched = out.report.matched();
    out.content_verified = out.report.all_matched() &&
                           std::all_of(matched.begin(), matched.end(), [](const TrackMatch &m) {
                               return m.method == QLatin1String("content");
                           });
    // Independent of content_verified: this compares the names in the folder, that one how each
    // track was matched.
    out.fingerprint_ok = chart.fingerprint_matches(stems_folder);
    // The paddings are handed back beside the song, not set on it, so the caller has to apply
    // them.
    out.padding_setting_ms = chart.padding_setting_ms;
    out.extra_bar_padding_ms = chart.extra_bar_padding_ms;
    return out;
}

// The counterpart of strip_lyric_text(): pairs words and timings purely by position. Blank lines
// are dropped first, so three plain lines with one blank fit two timings.
std::optional<ojson> merge_lyric_timings(const ojson &lyric_timings, const QStringList &plain_lines,
                                         const ojson &section_breaks) {
    QStringList lines;
    for (const QString &l : plain_lines)
        if (!l.trimmed().isEmpty()) lines << l.trimmed();
    // Unequal counts give no result at all, since a single extra line would shift every later line
    // onto the wrong time.
    if (!lyric_timings.is_array() || lyric_timings.empty() ||
        static_cast<size_t>(lines.size()) != lyric_timings.size())
        return std::nullopt;
    ojson out = ojson::object();
    out["lines"] = ojson::array();
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const ojson &t = lyric_timings[static_cast<size_t>(i)];
        ojson line = ojson::object();
        line["text"] = lines[i].toStdString();
        // A timing without a readable time puts its line at 0 rather than failing the merge.
        line["timestamp_ms"] = lyric_time(t);
        line["section"] = json_str(t, "section").toStdString();
        out["lines"].push_back(line);
    }
    out["source_lrclib"] = true;
    if (section_breaks.is_array() && !section_breaks.empty()) out["section_break_indices"] = section_breaks;
    return out;
}

} // namespace qv
