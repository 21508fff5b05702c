/*
 * Checks the life of an arrangement: it is built from a song's project state, written and read
 * back, cut down to chosen categories, and applied to a folder of stems. The fixture supplies one
 * state with edits in many categories and small stem files in a temporary folder. Building hashes
 * those files, so they must exist before the state is projected. Applying then uses the hashes to
 * find the same audio under other names, and the last test feeds in a malformed chart to see which
 * limits hold.
 */
#include "core/library/arrangement.h"
#include "core/library/song_folder_marker.h"
#include "support/temp_env.h"

#include <QDir>
#include <QFile>

using namespace qv;

class ArrangementTest : public qv::test::TempEnvTest {
protected:
    // A project state map of three stems with edits in every category.
    ojson project_state(const QString &stems_dir) {
        // Several values are chosen to be changed by the projection: a tempo ratio of 0, full
        // paths in the markers and the click entry, an empty artist_search, and a second lyric
        // line without a section.
        ojson s = ojson::parse(R"({
          "schema_version": 1, "id": "song-1", "title": "Song", "artist": "Band", "bpm": 96,
          "tempo_ratio": 0.0, "song_warp_markers": [{"source_ms": 1.0, "dest_ms": 2.0}],
          "warp_group": null, "tempo_norm": {"orig_click": {"filepath": "/home/u/stems/Click.wav"}},
          "midi_pc": 4, "midi_commands": [], "st4_details": {"key": "C"}, "project_name": "Song - Band",
          "intro_markers_placed": true, "padding_setting_ms": 2000, "extra_bar_padding_ms": 500,
          "guide_markers": [{"type": "guide", "text": "Verse", "time_ms": 1000,
                             "file": "/home/u/cues/verse.mp3", "video_file": "C:\\v\\clip.mp4"}],
          "song_cuts": [{"start_ms": 1000, "end_ms": 2000}], "crossfade_ms": 40,
          "cut_fade_in_ms": 0, "cut_fade_out_ms": 0,
          "synced_lyrics": {"lines": [{"text": "a", "timestamp_ms": 10, "section": "Verse"},
                                      {"text": "b", "timestamp_ms": 1234.5}],
                            "section_break_indices": [1]},
          "sanitized_info": {"title_search": "song", "artist_search": ""}, "kv_slug": "band-song"
        })");
        s["source_tracks"] = ojson::array();
        const char *names[] = {"Drums.wav", "Bass.wav", "Click.wav"};
        const char *roles[] = {"Drums", "Bass", "Click/Guide"};
        for (int i = 0; i < 3; ++i) {
            ojson t = ojson::object();
            t["id"] = "track-" + std::to_string(i);
            t["filename"] = names[i];
            t["filepath"] = (stems_dir + "/" + names[i]).toStdString();
            t["role"] = roles[i];
            // Only the drums have a volume change and only the bass has comp enabled, so a test
            // can tell whether a setting stayed with its own track.
            t["volume_db"] = i == 0 ? -3.0 : 0.0;
            t["eq_gains"] = ojson::array({0.0, 2.0, 0.0, 0.0});
            t["stretch_ratio"] = 1.0;
            t["comp_enabled"] = i == 1;
            t["comp_regions"] = ojson::array();
            t["initial_offset_ms"] = 25;
            s["source_tracks"].push_back(t);
        }
        return s;
    }
    // Writes one file per name, with bytes that depend on the position in the list and not on the
    // name. Two calls with lists of equal length therefore give pairwise identical contents: the
    // second file is "stem-bytes-1" in both folders. Returns the folder's full path.
    QString stems(const QString &dir, const QStringList &names) {
        int i = 0;
        for (const QString &n : names) write_file(dir + "/" + n, "stem-bytes-" + QByteArray::number(i++));
        QDir().mkpath(path(dir));
        return path(dir);
    }
};

TEST_F(ArrangementTest, ProjectionHashesAndRoundTrip) {
    const QString dir = stems("src", {"Drums.wav", "Bass.wav", "Click.wav"});
    const Arrangement a = Arrangement::from_project_state(project_state(dir), "me", "2.0.0");
    ASSERT_EQ(a.tracks.size(), 3u);
    EXPECT_TRUE(a.tracks[0].content_sha256.startsWith("sha256:"));
    EXPECT_TRUE(a.content_fingerprint.startsWith("sha256:"));
    // The track fingerprint is taken from names alone, and it ignores their order, letter case,
    // extension and a "_modified" ending.
    EXPECT_EQ(a.track_fingerprint, compute_track_fingerprint({"click.mp3", "BASS.wav", "Drums_modified.flac"}));
    EXPECT_EQ(a.tempo_ratio, 1.0);  // a stored 0 reads as 1
    // Paths shrink to the bare file name, so a chart does not carry its maker's folders. The video
    // path shows that backslashes count as separators too.
    EXPECT_EQ(json_str(a.guide_markers[0], "file"), "verse.mp3");
    EXPECT_EQ(json_str(a.guide_markers[0], "video_file"), "clip.mp4");
    EXPECT_EQ(json_str((*a.tempo_norm)["orig_click"], "filepath"), "Click.wav");
    // The search fields come first and the plain ones fill in: artist_search is empty, so "Band"
    // is used, while title_search gives "song" in place of "Song".
    EXPECT_EQ(json_str(*a.lrclib_key, "artist"), "Band");
    EXPECT_EQ(json_str(*a.lrclib_key, "title"), "song");
    EXPECT_TRUE(json_str(a.meta, "created").endsWith("Z"));

    const QString file = path("out/song" + ARRANGEMENT_EXT);
    ASSERT_TRUE(a.save(file));
    QString error;
    const auto back = Arrangement::load(file, &error);
    ASSERT_TRUE(back) << error.toStdString();
    // Comparing the dictionaries covers every written field at once. The joined keys below also
    // fix the order in which they are written.
    EXPECT_EQ(back->to_dict(), a.to_dict());
    const ojson dict = a.to_dict();
    QStringList order;
    for (const auto &kv : dict.items()) order << QString::fromStdString(kv.key());
    EXPECT_EQ(order.join(','), "schema_version,song,tracks,guide_markers,midi_commands,st4_details,"
                               "synced_lyrics,lyric_timings,lyric_section_breaks,lrclib_key,meta");

    // One missing stem empties its own hash and the fingerprint of the whole content, while the
    // remaining stems keep theirs.
    QFile::remove(dir + "/Bass.wav");
    const Arrangement partial = Arrangement::from_project_state(project_state(dir));
    EXPECT_TRUE(partial.content_fingerprint.isEmpty());
    EXPECT_TRUE(partial.tracks[1].content_sha256.isEmpty());
    EXPECT_FALSE(partial.tracks[0].content_sha256.isEmpty());

    // A track with almost no fields takes its defaults. The stretch ratio of 0 reads as 1, and the
    // written form leaves out volume, EQ and stretch when they hold nothing special.
    const ArrangementTrack bare = ArrangementTrack::from_dict(ojson::parse(R"({"filename":"x.wav","stretch_ratio":0})"));
    EXPECT_EQ(bare.role, "Other");
    EXPECT_EQ(bare.bus_id, 0);
    EXPECT_EQ(bare.stretch_ratio, 1.0);
    EXPECT_EQ(dump_json(bare.to_dict(), -1),
              R"({"filename":"x.wav","role":"Other","bus_id":0,"mute":false,"keep":false,"initial_offset_ms":0,"comp_enabled":false,"comp_mode":"keep","comp_regions":[]})");
}

TEST_F(ArrangementTest, SubsetStripAndMergeLyrics) {
    const QString dir = stems("src", {"Drums.wav", "Bass.wav", "Click.wav"});
    Arrangement a = Arrangement::from_project_state(project_state(dir));
    // Keeping one category resets the edits of the others to their defaults. The stems' hashes and
    // the padding setting stay, as the checks at the end of this block show.
    const Arrangement only = a.subset({CATEGORY_MARKERS});
    EXPECT_EQ(only.guide_markers.size(), 1u);
    EXPECT_TRUE(only.intro_markers_placed);
    EXPECT_EQ(only.tracks[0].volume_db, 0.0);
    EXPECT_TRUE(only.tracks[0].eq_gains.empty());
    EXPECT_EQ(only.tracks[0].initial_offset_ms, 0);
    EXPECT_FALSE(only.tracks[1].comp_enabled);
    EXPECT_TRUE(only.song_cuts.empty());
    EXPECT_TRUE(only.song_warp_markers.empty());
    EXPECT_FALSE(only.tempo_norm);
    EXPECT_EQ(only.midi_pc, 0);
    EXPECT_FALSE(only.synced_lyrics);
    EXPECT_TRUE(only.st4_details.empty());
    EXPECT_EQ(only.tracks[0].content_sha256, a.tracks[0].content_sha256);
    EXPECT_EQ(only.padding_setting_ms, 2000);

    // Stripping drops the words but keeps when each line starts and where sections break. The
    // second line had no section, so its timing gets an empty one.
    a.strip_lyric_text();
    EXPECT_FALSE(a.synced_lyrics);
    EXPECT_EQ(dump_json(a.lyric_timings, -1),
              R"([{"timestamp_ms":10,"section":"Verse"},{"timestamp_ms":1234.5,"section":""}])");
    EXPECT_EQ(a.lyric_section_breaks, ojson::array({1}));
    const ojson again = a.to_dict();
    // A second strip must change nothing, although the lyrics it would read the timings from are
    // already gone.
    a.strip_lyric_text();
    EXPECT_EQ(a.to_dict(), again);

    // Timings pair with text lines by position, so the counts must agree: three lines for two
    // timings give no result.
    EXPECT_FALSE(merge_lyric_timings(a.lyric_timings, {"one", "two", "three"}));
    // Lines are trimmed and blank ones dropped before counting, so these four entries become "one"
    // and "two" and fit the two timings.
    const auto merged = merge_lyric_timings(a.lyric_timings, {" one ", "", "two", "  "}, a.lyric_section_breaks);
    ASSERT_TRUE(merged);
    EXPECT_EQ(dump_json(*merged, -1),
              R"({"lines":[{"text":"one","timestamp_ms":10,"section":"Verse"},{"text":"two","timestamp_ms":1234.5,"section":""}],"source_lrclib":true,"section_break_indices":[1]})");
}

TEST_F(ArrangementTest, ApplyByContentOntoRenamedStems) {
    const QString src = stems("src", {"Drums.wav", "Bass.wav", "Click.wav"});
    const Arrangement a = Arrangement::from_project_state(project_state(src));
    // Same bytes under other names (written in the same order, so same content).
    const QString mine = stems("mine", {"01 kit.wav", "02 low.wav", "03 metronome.wav"});
    const auto applied = apply_arrangement(a, mine);
    EXPECT_TRUE(applied.report.all_matched());
    // The two checks are independent: the bytes match for each stem, while the fingerprint differs
    // because the names do.
    EXPECT_TRUE(applied.content_verified);
    EXPECT_FALSE(applied.fingerprint_ok);
    ASSERT_EQ(applied.song.tracks.size(), 3u);
    EXPECT_EQ(applied.song.tracks[0].filename, "01 kit.wav");
    EXPECT_EQ(applied.song.tracks[0].volume_db, -3.0);
    EXPECT_EQ(applied.song.tracks[0].id, "track-0");
    EXPECT_EQ(applied.song.tracks[2].role, TrackRole::CLICK);
    EXPECT_EQ(applied.song.tracks[1].eq_gains[1], 2.0);
    EXPECT_EQ(applied.song.bpm, 96);
    EXPECT_EQ(applied.padding_setting_ms, 2000);
    EXPECT_EQ(applied.song.guide_markers.size(), 1u);

    // Without this file two tracks are still applied, and the report names the lost one as the
    // chart does, "Bass.wav", not by its local name.
    QFile::remove(mine + "/02 low.wav");
    const auto partial = apply_arrangement(a, mine);
    EXPECT_EQ(partial.song.tracks.size(), 2u);
    EXPECT_FALSE(partial.content_verified);
    ASSERT_EQ(partial.report.unmatched().size(), 1u);
    EXPECT_EQ(partial.report.unmatched()[0].ref_name, "Bass.wav");
}

TEST_F(ArrangementTest, HostileChartIsContained) {
    const QString mine = stems("mine", {"Drums.wav", "Bass.wav"});
    // Lies beside the stems folder, exactly where "../secret.wav" would lead from inside it.
    write_file("secret.wav", "secret");
    ojson doc = ojson::parse(R"({"song": {"title": "", "tempo_ratio": null},
      "tracks": [{"filename": "../secret.wav", "track_id": "dup"},
                 {"filename": "/etc/Drums.wav", "track_id": "dup"},
                 {"filename": "Bass.wav", "track_id": "dup", "role": "Nonsense"}],
      "guide_markers": [{"type": "guide", "time_ms": 1, "file": "../../../../etc/passwd"}]})");
    // Together with the marker already in the document this makes 50001 markers, which loading
    // must cut to the limit. The first one is kept, as the file name check shows.
    for (int i = 0; i < 50000; ++i) doc["guide_markers"].push_back({{"type", "guide"}, {"time_ms", i}});
    const Arrangement a = Arrangement::from_dict(doc);
    EXPECT_EQ(a.guide_markers.size(), ChartLimits::max_markers);
    EXPECT_EQ(json_str(a.guide_markers[0], "file"), "passwd");

    const auto applied = apply_arrangement(a, mine);
    EXPECT_EQ(applied.song.title, "Untitled");
    EXPECT_EQ(applied.report.matches[0].method, "unmatched");  // never the file outside
    // The track naming "/etc/Drums.wav" ends up on the Drums.wav inside the stems folder, so two
    // of the three tracks are applied.
    ASSERT_EQ(applied.song.tracks.size(), 2u);
    for (const auto &t : applied.song.tracks) EXPECT_TRUE(t.filepath.startsWith(mine));
    // The first applied track keeps the shared id and the next one gets another, since two tracks
    // of a song may not have the same id.
    EXPECT_EQ(applied.song.tracks[0].id, "dup");
    EXPECT_NE(applied.song.tracks[1].id, "dup");
    EXPECT_EQ(applied.song.tracks[1].role, TrackRole::OTHER);

    // A file far larger than any real chart is refused before it is parsed.
    QFile big(path("big" + ARRANGEMENT_EXT));
    ASSERT_TRUE(big.open(QIODevice::WriteOnly));
    // Resizing reaches one byte over the limit without writing the content out. The bytes are not
    // a valid chart either, so the error text is what proves the size check came first.
    ASSERT_TRUE(big.resize(ChartLimits::max_file_bytes + 1));
    big.close();
    QString error;
    EXPECT_FALSE(Arrangement::load(big.fileName(), &error));
    EXPECT_TRUE(error.contains("too large"));
    EXPECT_FALSE(Arrangement::load(path("none.varr.json"), &error));
}
