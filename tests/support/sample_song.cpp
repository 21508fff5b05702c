#include "support/sample_song.h"

namespace qv::test {

SongModel full_song() {
    SongModel s(QString::fromUtf8("Caf\u00e9 \u6771\u4eac"));
    s.id = "3f2a9c1e-1111-4222-8333-444455556666";
    s.artist = QString::fromUtf8("Bj\u00f6rk");
    s.bpm = 98;
    s.tempo_ratio = 0.8;
    s.song_warp_markers = {{1000.0, 1010.5}};
    s.warp_group = WarpGroup{{"t-click", "t-bass"}, {{0.0, 0.0}}, "t-click", "Warp to click"};
    TempoNormalization tn;
    tn.bpm = 98.0;
    tn.grid_ms = 612.2448979591837;
    tn.exempt_track_id = "t-click";
    tn.orig_click = {{"filepath", "/s/Click.wav"}, {"filename", "Click.wav"},
                     {"extra_bar", nullptr}, {"double_time", false}};
    tn.ticks = {{3.0, 0.0, true}};
    s.tempo_norm = tn;
    s.midi_pc = 4;
    s.midi_commands = {*parse_tag_line("[midi: PC5@1]").value(),
                       *parse_tag_line("[midi@01:02.500: CC7.100@2, SX F0 7F F7]").value()};
    s.midi_commands[1].note = "Chorus";
    s.st4_details.year = 2001;
    s.st4_details.speed = 1.25;
    s.st4_details.tracks.set("Bass.wav", St4TrackOverride{"Bass", 0, true, {}, 0.0, 0.0});
    s.project_name = "Set 1";
    s.intro_markers_placed = true;

    TrackModel click("/s/Click.wav", "Click.wav", TrackRole::CLICK, 0);
    click.id = "t-click";
    click.duration_ms = 180000;
    click.initial_offset_ms = -250;
    click.extra_bar = ExtraBarEdit{2, 2449, 120};
    click.double_time = true;
    TrackModel bass("/s/Bass.wav", "Bass.wav", TrackRole::BASS, 2);
    bass.id = "t-bass";
    bass.mute = true;
    bass.volume_db = -3.5;
    bass.pan = 0.25;
    bass.eq_gains = {1.0, 0.0, -2.5, 0.0};
    bass.keep = true;
    bass.comp_enabled = true;
    bass.comp_mode = "mute";
    bass.comp_regions = {{1000, 2000}};
    bass.stretch_ratio = 1.5;
    bass.warp_markers = {{500.0, 520.0}};
    s.tracks = {click, bass};

    GuideMarker verse;
    verse.text = "Verse";
    verse.time_ms = 4000;
    verse.file = "/s/cues/verse.wav";
    verse.extra = {{"_selected", true}};
    GuideMarker light;
    light.text = "Wash";
    light.time_ms = 8000;
    light.type = "light";
    light.alignment = "start";
    light.is_end_aligned = false;
    light.qlc_function_id = 0;
    light.fade_in_ms = 250;
    s.guide_markers = {verse, light};

    SongCut cut{60000, 64000, 80, {{"t-bass", 20}}, {}};
    s.song_cuts = {cut};
    s.crossfade_ms = 40;
    s.cut_fade_in_ms = 10;

    SyncedLyrics lyrics;
    lyrics.lines = {{QString::fromUtf8("\u00c7a va"), 12345.5, "Verse", std::nullopt},
                    {"Hey", 20000.0, std::nullopt, 1.0}};
    lyrics.source_lrclib = true;
    lyrics.section_break_indices = {1};
    s.synced_lyrics = lyrics;
    s.sanitized_info = {{"title_display", "Cafe"}, {"is_live", false}};
    s.kv_slug = "cafe-tokyo";
    StereoMixConfig mix;
    StereoMixDef band{DEFAULT_BAND_MIX_NAME, true, {}};
    band.sends.set("t-bass", StemSend{true, false});
    band.sends.set(GUIDE_KEY, StemSend{false, true});
    mix.mixes = {band};
    s.stereo_mix_config = mix;
    return s;
}

} // namespace qv::test

namespace qv::test {

QByteArray library_song_state(int i, const QString &folder, const QString &title, const QString &artist) {
    SongModel song(title);
    song.artist = artist;
    song.id = QStringLiteral("00000000-0000-4000-8000-%1").arg(i, 12, 10, QChar('0'));
    song.project_name = title + " - " + artist;
    song.bpm = 90 + i % 60;
    const TrackRole roles[] = {TrackRole::CLICK, TrackRole::DRUMS, TrackRole::PERCUSSION, TrackRole::BASS,
                               TrackRole::GUITAR, TrackRole::GUITAR_2, TrackRole::KEYS, TrackRole::BRASS,
                               TrackRole::OTHER, TrackRole::VOCALS, TrackRole::BACKING_VOCALS};
    for (int t = 0; t < 16; ++t) {
        const QString name = QStringLiteral("Stem %1 of %2.mp3").arg(t + 1).arg(title);
        TrackModel track(folder + "/" + name, name, roles[t % 11], 1 + t % 8);
        track.id = QStringLiteral("track-%1-%2").arg(i).arg(t);
        track.duration_ms = 300000;
        track.volume_db = -1.5 * (t % 4);
        track.pan = (t % 3 - 1) * 0.25;
        track.eq_gains = {0.5, -1.0, 0.0, 1.5};
        track.initial_offset_ms = 12 * t;
        song.tracks.push_back(track);
    }
    for (int m = 0; m < 40; ++m) {
        GuideMarker marker;
        marker.text = m % 4 == 0 ? QStringLiteral("Chorus") : QStringLiteral("Verse %1").arg(m / 4 + 1);
        marker.time_ms = 7000 * m;
        marker.file = QStringLiteral("guide_%1.wav").arg(m);
        song.guide_markers.push_back(marker);
    }
    SyncedLyrics lyrics;
    for (int l = 0; l < 60; ++l)
        lyrics.lines.push_back({QStringLiteral("Line %1 of the words we sing tonight").arg(l), 4800.0 * l, {}, {}});
    song.synced_lyrics = lyrics;
    return dump_json_bytes(song.to_dict(), -1);
}

} // namespace qv::test
