/*
 * Reduces a chart document to a fixed set of yes/no badges and turns such a record into display
 * labels. The small readers at the top take absent or wrongly shaped members as null, empty or
 * neutral, so derive_badges can test the document without checking its shape first. It gathers the
 * tracks and marker types once, then sets each key from them, the song object or the chart itself.
 * badge_chips later reads those keys back through BADGE_LABELS, so a key has to be spelled alike
 * in both places.
 */
#include "core/charts/chart_badges.h"

#include <algorithm>

namespace qv {

namespace {

// Returns a reference into obj, or to a shared static null when obj is no object or lacks the key.
// The result is valid only while obj lives, so don't pass a temporary and keep the reference.
const ojson &member(const ojson &obj, const char *key) {
    static const ojson null_value;
    if (!obj.is_object()) return null_value;
    const auto it = obj.find(key);
    return it == obj.end() ? null_value : *it;
}

bool present(const ojson &obj, const char *key) { return !member(obj, key).is_null(); }

bool not_empty(const ojson &obj, const char *key) {
    const ojson &v = member(obj, key);
    return (v.is_array() || v.is_object()) && !v.empty();
}

// Missing, null or zero ratios are 1.0.
double ratio(const ojson &obj, const char *key) {
    // An unreadable value becomes 0.0 first and so ends as 1.0 too, which the badge tests read as
    // "not stretched".
    const double v = json_as_double(member(obj, key)).value_or(0.0);
    return v == 0.0 ? 1.0 : v;
}

// Missing or null amounts are zero.
double amount(const ojson &v) { return json_as_double(v).value_or(0.0); }
double amount(const ojson &obj, const char *key) { return amount(member(obj, key)); }

bool flag(const ojson &obj, const char *key) { return json_as_bool(member(obj, key)).value_or(false); }

// Entries that are not objects are dropped, so marker_type can call find on each result directly.
std::vector<ojson> objects(const ojson &list) {
    std::vector<ojson> out;
    if (!list.is_array()) return out;
    for (const auto &v : list)
        if (v.is_object()) out.push_back(v);
    return out;
}

// A marker without a type counts as a guide cue, so it alone is enough to set has_guide_voices.
QString marker_type(const ojson &marker) {
    const auto it = marker.find("type");
    return it == marker.end() ? QStringLiteral("guide") : to_qstring(*it);
}

} // namespace

const std::vector<std::pair<QString, QString>> &BADGE_LABELS() {
    static const std::vector<std::pair<QString, QString>> labels{
        {"has_guide_voices", "Guide cues"}, {"has_warp", "Warp"},
        {"has_cuts", "Cuts"},               {"has_comps", "Comps"},
        {"has_tempo_norm", "Tempo norm"},   {"has_click_edits", "Click edits"},
        {"has_mix", "Mix"},                 {"has_midi", "MIDI"},
        {"has_devices", "Device cues"},     {"has_lighting", "Lighting"},
        {"has_lyrics", "Lyrics sync"},
    };
    return labels;
}

ojson derive_badges(const ojson &chart) {
    const ojson &song = member(chart, "song");
    const std::vector<ojson> tracks = objects(member(chart, "tracks"));
    QStringList types;
    for (const auto &m : objects(member(chart, "guide_markers"))) types << marker_type(m);
    const auto any_track = [&](auto pred) { return std::any_of(tracks.begin(), tracks.end(), pred); };
    const auto any_type = [&](std::initializer_list<const char *> wanted) {
        return std::any_of(wanted.begin(), wanted.end(), [&](const char *t) { return types.contains(QLatin1String(t)); });
    };

    ojson b = ojson::object();
    b["has_guide_voices"] = any_type({"guide"});
    // A tempo_ratio of 0 or none reads as 1.0 and sets nothing, while 1.05 on the song or a
    // stretch_ratio of 0.98 on one track does.
    b["has_warp"] = not_empty(song, "song_warp_markers") || present(song, "warp_group") ||
                    ratio(song, "tempo_ratio") != 1.0 ||
                    any_track([](const ojson &t) { return not_empty(t, "warp_markers") || ratio(t, "stretch_ratio") != 1.0; });
    b["has_cuts"] = not_empty(song, "song_cuts");
    // Both conditions must hold on the same track: regions left on a track with comping off don't
    // count.
    b["has_comps"] = any_track([](const ojson &t) { return flag(t, "comp_enabled") && not_empty(t, "comp_regions"); });
    b["has_tempo_norm"] = member(song, "tempo_norm").is_object();
    b["has_click_edits"] = any_track([](const ojson &t) {
        const ojson &extra_bar = member(t, "extra_bar");
        // An empty extra_bar object counts as no edit, the same as null.
        const bool has_extra_bar = !extra_bar.is_null() && !(extra_bar.is_object() && extra_bar.empty());
        return has_extra_bar || flag(t, "double_time") || amount(t, "click_align_adjust_ms") != 0.0;
    });
    b["has_mix"] = any_track([](const ojson &t) {
        const ojson &eq = member(t, "eq_gains");
        const bool eq_moved = eq.is_array() && std::any_of(eq.begin(), eq.end(), [](const ojson &g) { return amount(g) != 0.0; });
        return amount(t, "volume_db") != 0.0 || amount(t, "pan") != 0.0 || eq_moved;
    });
    // A "device" marker sets both this badge and has_devices.
    b["has_midi"] = not_empty(chart, "midi_commands") || any_type({"device", "midi"});
    b["has_devices"] = any_type({"pedal", "footswitch", "device"});
    b["has_lighting"] = any_type({"light"});
    b["has_lyrics"] = present(chart, "synced_lyrics") || not_empty(chart, "lyric_timings");
    return b;
}

QStringList badge_chips(const ojson &badges) {
    QStringList out;
    for (const auto &[key, label] : BADGE_LABELS())
        if (json_opt_bool(badges, key.toUtf8().constData()).value_or(false)) out << label;
    return out;
}

} // namespace qv
