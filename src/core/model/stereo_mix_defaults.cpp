/*
 * Builds the starting mixes of a song and later brings stored mixes in line with its current
 * tracks. infer_band_send decides the ears of one track, both when the band mix is first built and
 * when a new stem turns up during a sync. The full mix skips that decision and sends everything to
 * both ears. Without a routing no bus counts as live, so the mute flag alone silences a stem that
 * is not click-like.
 */
#include "core/model/stereo_mix_defaults.h"

#include <QDir>

namespace qv {

bool is_click_like(const TrackModel &track) {
    if (track.role == TrackRole::CLICK) return true;
    const QString name = track.filename.toLower();
    return name.contains("click") || name.contains("count");
}

bool is_live_bus(const BusRoutingConfig *routing, int bus) {
    if (!routing) return false;
    return routing->get_bus_mute(bus) || routing->get_bus_name(bus).toLower().contains("live");
}

bool routes_to_live_bus(const TrackModel &track, const BusRoutingConfig *routing) {
    // The bus is looked up by the track's role in the routing; the track's own bus_id plays no
    // part.
    if (!routing || is_click_like(track)) return false;
    return is_live_bus(routing, routing->get_bus_for_role(role_value(track.role)));
}

std::optional<BusRoutingConfig> load_current_routing() { return read_bus_routing_setting(); }

StemSend infer_band_send(const TrackModel &track, const BusRoutingConfig *routing) {
    // The click test has to come first: a muted click still goes to the left ear, where a muted
    // guitar goes nowhere.
    if (is_click_like(track)) return StemSend{true, false};
    if (track.mute || routes_to_live_bus(track, routing)) return StemSend{false, false};
    return StemSend{false, true};
}

StereoMixDef build_band_mix(const SongModel &song, bool has_guide, const BusRoutingConfig *routing) {
    StereoMixDef mix{DEFAULT_BAND_MIX_NAME, true, {}};
    if (has_guide) mix.sends.set(GUIDE_KEY, StemSend{true, false});
    for (const auto &t : song.tracks) mix.sends.set(t.id, infer_band_send(t, routing));
    return mix;
}

StereoMixDef build_full_mix(const SongModel &song, bool has_guide) {
    StereoMixDef mix{DEFAULT_FULL_MIX_NAME, true, {}};
    if (has_guide) mix.sends.set(GUIDE_KEY, StemSend{});
    for (const auto &t : song.tracks) mix.sends.set(t.id, StemSend{});
    return mix;
}

StereoMixConfig build_default_config(const SongModel &song, bool has_guide,
                                     const BusRoutingConfig *routing) {
    StereoMixConfig c;
    // A plain StereoMixConfig starts disabled, so the flag is set here. The output folder stays
    // empty, which stands for the default folder.
    c.enabled = true;
    c.format = QStringLiteral("mp3");
    c.mixes = {build_band_mix(song, has_guide, routing), build_full_mix(song, has_guide)};
    return c;
}

void sync_config_with_song(StereoMixConfig &config, const SongModel &song, bool has_guide,
                           const BusRoutingConfig *routing) {
    for (auto &mix : config.mixes) {
        // Judged before any send is added, because the additions below would change the answer. If
        // every present send is left and right, new stems and the guide also go to both ears. A
        // single {false, true} send is enough to switch the mix to the band rules, and so is
        // having no sends at all.
        bool all_in = !mix.sends.empty();
        for (const auto &[key, send] : mix.sends)
            if (!(send.left && send.right)) all_in = false;

        for (const auto &t : song.tracks)
            if (!mix.sends.contains(t.id))
                mix.sends.set(t.id, all_in ? StemSend{} : infer_band_send(t, routing));
        if (has_guide) {
            if (!mix.sends.contains(GUIDE_KEY))
                mix.sends.set(GUIDE_KEY, all_in ? StemSend{} : StemSend{true, false});
        } else {
            mix.sends.remove(GUIDE_KEY);
        }
        // Survivors are copied to a new map in their present order, which avoids removing entries
        // while iterating. The guide key matches no track id, so it needs its own exemption;
        // whether it belongs was settled just above.
        OrderedMap<QString, StemSend> kept;
        for (const auto &[key, send] : mix.sends) {
            const bool current = key == GUIDE_KEY ||
                                 std::any_of(song.tracks.begin(), song.tracks.end(),
                                             [&key = key](const TrackModel &t) { return t.id == key; });
            if (current) kept.set(key, send);
        }
        mix.sends = std::move(kept);
    }
}

QString default_output_folder(const QString &exports_dir, const SongModel &song) {
    // Gives exports_dir/Stereo Mixes/<song folder>. This only composes the path and creates
    // nothing on disk.
    return QDir(QDir(exports_dir).filePath("Stereo Mixes")).filePath(song.folder_name());
}

namespace {
QString safe_part(const QString &name, const QString &fallback) {
    const QString kept = folder_title_part(name, u"_");
    return kept.isEmpty() ? fallback : kept;
}
} // namespace

// The extension comes without its dot: "mp3" ends the name in ".mp3". Title and mix name are
// cleaned separately, so each has its own fallback when nothing is left of it.
QString safe_mix_filename(const QString &title, const QString &mix_name, const QString &extension) {
    return safe_part(title, QStringLiteral("Song")) + " - " + safe_part(mix_name, QStringLiteral("Mix")) +
           "." + extension;
}

} // namespace qv
