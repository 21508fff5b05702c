/*
 * Checks how a staged song folder becomes an ExportSpec, and how several specs are laid out in
 * lanes, named and copied as one set, without rendering audio. The manifest and copy tests work on
 * real files in a temporary folder, while the layout and naming tests build songs in memory with
 * the small helpers. Data runs from manifest to spec, from the specs of a set to shared lanes and
 * distinct song names, and last to the copied stem files, whose folders carry those distinct
 * names. The target contract test stands beside this path and checks what a target's native
 * parameters imply for baking.
 */
#include "core/export/export_spec.h"
#include "core/export/folder_target.h"
#include "core/export/reaper_writer.h"
#include "core/export/ableton_writer.h"
#include "support/temp_env.h"

#include <QDateTime>
#include <gtest/gtest.h>

namespace qv {
namespace {

// The path is derived from the name, so two stems of one name also share a path. A test that must
// tell them apart, or that needs a real file, overwrites it.
ExportStem stem(const std::string &name, const std::string &role = {}, int bus = 0) {
    ExportStem s;
    s.name = name;
    s.role = role;
    s.bus = bus;
    s.path = "/x/" + name + ".mp3";
    return s;
}

ExportSpec song_of(std::vector<ExportStem> stems, const std::string &title = "Song") {
    ExportSpec s;
    s.title = title;
    s.stems = std::move(stems);
    return s;
}

// Keeps the lane order and repeated labels, so one comparison covers both.
std::vector<std::string> labels(const std::vector<SetColumn> &lanes) {
    std::vector<std::string> out;
    for (const auto &l : lanes) out.push_back(l.label);
    return out;
}

class FromStagingTest : public test::TempEnvTest {};

TEST_F(FromStagingTest, ReadsStemsMidiLyricsAndDefaults) {
    // In a raw string the \n stays two characters, and the JSON parser turns it into the line
    // break between lyric lines. Of the six tracks two become stems: the text file, the entry
    // without a file and the MIDI entries are left out.
    write_file("s/song_manifest.json", R"({
      "title": "", "bpm": 98.5, "duration": 0,
      "lyrics": "[midi: PC5@7]\n[01:05.5]Chorus\n[00:10.25]Verse\n[00:20.00]\nNo stamp",
      "tracks": [
        {"file": "guide_track.mp3", "role": "Click", "bus": 0, "duration": 2.5, "keep": true},
        {"file": "midi_track.mid", "role": "Midi", "duration": 0},
        {"file": "Bass.final.MP3", "role": "Bass", "bus": 3, "duration": 4.0004, "volume_db": -3.5,
         "pan": -0.25, "eq_gains": [1, 0, 0, -2], "mute": true},
        {"file": "notes.txt", "role": "Other"},
        {"role": "Keys"},
        {"file": "lights.MID"}
      ]})");
    // The one track file on disk. The audio files are absent and are still listed as stems, so
    // only the MIDI path depends on the file existing.
    write_file("s/midi_track.mid", "MThd");
    const auto spec = from_staging(path("s"));
    ASSERT_TRUE(spec.ok()) << spec.error().toStdString();
    EXPECT_EQ(spec->title, "Untitled");
    EXPECT_EQ(spec->artist, "");
    EXPECT_DOUBLE_EQ(spec->bpm, 98.5);
    // The later MIDI entry's file is missing, so the existing one stays.
    EXPECT_EQ(spec->midi_path, to_utf8(path("s/midi_track.mid")));
    ASSERT_EQ(spec->stems.size(), 2u);
    const ExportStem &guide = spec->stems[0];
    EXPECT_EQ(guide.name, "guide_track");
    EXPECT_TRUE(guide.keep);
    EXPECT_EQ(guide.eq_gains, (std::array<double, 4>{0, 0, 0, 0}));
    const ExportStem &bass = spec->stems[1];
    EXPECT_EQ(bass.path, to_utf8(path("s/Bass.final.MP3")));
    // Only the last extension is cut off, and an upper case one still counts as audio.
    EXPECT_EQ(bass.name, "Bass.final");
    EXPECT_EQ(bass.role, "Bass");
    // 4.0004 seconds are 4000.4 ms, kept as whole milliseconds.
    EXPECT_EQ(bass.duration_ms, 4000);
    EXPECT_EQ(bass.bus, 3);
    EXPECT_DOUBLE_EQ(bass.volume_db, -3.5);
    EXPECT_DOUBLE_EQ(bass.pan, -0.25);
    EXPECT_EQ(bass.eq_gains, (std::array<double, 4>{1, 0, 0, -2}));
    EXPECT_TRUE(bass.mute);
    EXPECT_FALSE(bass.keep);
    EXPECT_EQ(spec->duration_ms, 4000);  // duration 0: the longest stem
    // Markers are sorted by time, not by their place in the text. The MIDI line, the stamp without
    // words and the line without a stamp give none; 1 minute and 5.5 seconds become 65500 ms.
    ASSERT_EQ(spec->markers.size(), 2u);
    EXPECT_EQ(spec->markers[0].time_ms, 10250);
    EXPECT_EQ(spec->markers[0].label, "Verse");
    EXPECT_EQ(spec->markers[1].time_ms, 65500);
    EXPECT_EQ(spec->markers[1].label, "Chorus");
    EXPECT_EQ(spec->source_dir, to_utf8(path("s")));
}

TEST_F(FromStagingTest, MissingOrMalformedManifestFails) {
    EXPECT_FALSE(from_staging(path("nothing")).ok());
    // Valid JSON, but an array where the manifest has to be an object.
    write_file("bad/song_manifest.json", "[1, 2]");
    EXPECT_FALSE(from_staging(path("bad")).ok());
}

TEST(ExportMarkers, FromLyricLines) {
    const auto m = markers_from_lyrics(
        "[MIDI@play: START@1]\n  [2:00]  Bridge  \n[00:01.5]Intro\n[00:01.5]Also intro\n[x:10]Bad\n[Chorus]");
    // Three of the six lines count: a stamp may be indented and its label is trimmed, while a MIDI
    // command, a minute that is no number and a bracketed word are skipped.
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(m[0].time_ms, 1500);
    EXPECT_EQ(m[0].label, "Intro");
    EXPECT_EQ(m[1].label, "Also intro");  // equal times keep their order
    EXPECT_EQ(m[2].time_ms, 120000);
    EXPECT_EQ(m[2].label, "Bridge");
}

TEST(ColumnLayout, SharedLanesOrderAndMidi) {
    ExportSetSpec set;
    set.songs = {song_of({stem("Drums", "Drums"), stem("Bass", "Bass"), stem("Click", "Click")}),
                 song_of({stem("Bass", "Bass"), stem("Keys", "Keys"), stem("Bass", "Bass")})};
    // Gives the second Bass a path of its own, so the checks below can tell which of the two
    // landed in which lane.
    set.songs[1].stems[2].path = "/x/Bass 2.mp3";
    set.songs[1].midi_path = "/x/midi_track.mid";
    const auto lanes = column_layout(set);
    // Click comes after Keys although it belongs to the first song, so role rank decides before
    // song order. The second Bass needs a lane of its own because a lane holds one stem per song.
    EXPECT_EQ(labels(lanes), (std::vector<std::string>{"Drums", "Bass", "Bass", "Keys", "Click", "MIDI"}));
    // The first song's Bass and the second song's first Bass share a lane.
    EXPECT_EQ(lanes[1].per_song.size(), 2u);
    EXPECT_EQ(lanes[1].per_song.at(1).path, "/x/Bass.mp3");
    ASSERT_EQ(lanes[2].per_song.size(), 1u);
    EXPECT_EQ(lanes[2].per_song.at(1).path, set.songs[1].stems[2].path);
    EXPECT_FALSE(lanes[0].per_song.count(1));  // an empty slot
    EXPECT_TRUE(lanes[5].is_midi);
    EXPECT_EQ(lanes[5].role, "");
    EXPECT_EQ(lanes[5].per_song.size(), 1u);
    EXPECT_TRUE(lanes[5].per_song.count(1));
}

TEST(ColumnLayout, RolesRankLanesAndNamelessStemsShareTheTrackLane) {
    ExportSetSpec set;
    // A stem with a role but no name takes the role as its label, as "Guitar 2" does here.
    set.songs = {song_of({stem("", ""), stem("Brass", "Brass", 2), stem("Lead", "vocals"), stem("", "Guitar 2")}),
                 song_of({stem("", ""), stem("Pad", ""), stem("  lead ", "Vocals")})};
    const auto lanes = column_layout(set);
    // Vocals rank 8; "Other" (the empty role) 11; Brass, Guitar 2 and the
    // unlisted "Pad" 13, ordered by their label.
    EXPECT_EQ(labels(lanes), (std::vector<std::string>{"Lead", "Track", "Brass", "Guitar 2", "Pad"}));
    // The role was given as "vocals" and comes out in its listed spelling.
    EXPECT_EQ(lanes[0].role, "Vocals");
    EXPECT_EQ(lanes[0].per_song.size(), 2u);  // names match without case and spacing
    EXPECT_EQ(lanes[1].role, "Other");
    EXPECT_EQ(lanes[1].per_song.size(), 2u);  // both nameless stems, one lane
    EXPECT_EQ(lanes[2].bus, 2);
    EXPECT_EQ(lanes[4].role, "Pad");  // a role from the name when there is none
}

TEST(ExportNames, SafeNamesBusNamesAndDistinctSetNames) {
    // Forbidden characters are dropped, not replaced, and the fallback steps in when nothing is
    // left.
    const std::pair<QString, QString> safe[] = {
        {"AC/DC: \"Live\"", "ACDC Live"}, {"  \u00c9t\u00e9 \u4e2d\u6587_1-2 ", "\u00c9t\u00e9 \u4e2d\u6587_1-2"},
        {"***", "Song"}, {"", "Song"}, {"a\nb", "ab"}};
    for (const auto &[in, out] : safe) EXPECT_EQ(_safe_name(in, "Song"), out) << in.toStdString();

    // Empty and repeated names are skipped. Bus numbers start at 0, so bus 3 without a usable name
    // reads "Bus 4".
    EXPECT_EQ(bus_display_name(1, {"Bass", "", "Keys", "Bass"}), "Bass / Keys");
    EXPECT_EQ(bus_display_name(0, {}), "Click / Guide");
    EXPECT_EQ(bus_display_name(3, {""}), "Bus 4");

    ExportSetSpec set;
    set.songs = {song_of({}, "Hey Jude"), song_of({}, "hey jude!"), song_of({}, ""), song_of({}, "Hey Jude 2"),
                 song_of({}, "Song 3")};
    // Names are compared after cleaning and without case. "hey jude!" becomes "hey jude", clashes
    // with the first and gets 2; the later "Hey Jude 2" then clashes with that result and gets
    // another 2. The empty third title takes its position, "Song 3", which pushes the real "Song
    // 3" on to "Song 3 2".
    EXPECT_EQ(set_song_names(set),
              (QStringList{"Hey Jude", "hey jude 2", "Song 3", "Hey Jude 2 2", "Song 3 2"}));
}

TEST(ExportTargetContract, BakeFlagsAndSummaries) {
    const ReaperTarget reaper;
    EXPECT_EQ(reaper.native_summary(),
              "Kept editable: tempo, volume, pan, fade, markers  \u2022  Baked into audio: speed, pitch, eq");
    EXPECT_EQ(reaper.bake_flags(), (BakeFlags{true, true}));
    EXPECT_EQ(FolderTarget().native_summary(), "Baked into audio: speed, pitch, eq");
    EXPECT_EQ(AbletonTarget().native_summary(),
              "Kept editable: tempo, volume, pan, markers  \u2022  Baked into audio: speed, pitch, eq");

    // The set iterates alphabetically, so the order in the summary comes from the summary itself.
    struct AllNative : ExportTarget {
        std::set<std::string> native_params() const override {
            return {"speed", "pitch", "eq", "tempo", "volume", "pan", "fade", "markers"};
        }
    } all;
    EXPECT_EQ(all.bake_flags(), (BakeFlags{false, false}));
    EXPECT_EQ(all.native_summary(), "Kept editable: tempo, speed, pitch, eq, volume, pan, fade, markers");
    // Speed and pitch share one bake flag, so keeping just one of them native still bakes both.
    struct SpeedOnly : ExportTarget {
        std::set<std::string> native_params() const override { return {"speed"}; }
    } speed;
    EXPECT_EQ(speed.bake_flags(), (BakeFlags{true, true}));  // pitch is still baked
    struct Nothing : ExportTarget {
        std::set<std::string> native_params() const override { return {"speed", "pitch", "eq"}; }
    } none_baked;
    // Volume, pan and the rest are not reported as baked when a target lacks them; only speed,
    // pitch and eq can appear there.
    EXPECT_EQ(none_baked.native_summary(), "Kept editable: speed, pitch, eq");

    const ExportTarget base;
    EXPECT_FALSE(base.export_({}, "/tmp/x").ok());
    EXPECT_EQ(base.export_set({}, "/tmp/x").error, "Export target '' can't combine songs into one project.");
}

class CopyStemsTest : public test::TempEnvTest {};

TEST_F(CopyStemsTest, CopiesKeepTimesSkipMissingAndSeparateSongs) {
    const QString a = write_file("st/Bass.mp3", "bass");
    QFile f(a);
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    const QDateTime old = QDateTime::fromSecsSinceEpoch(1600000000);
    // Qt sets a file time only on an open file, hence the open above and the close before copying.
    ASSERT_TRUE(f.setFileTime(old, QFileDevice::FileModificationTime));
    f.close();
    const QString odd = write_file("st/Odd\nName.mp3", "odd");
    ExportStem missing = stem("Gone");
    missing.path = to_utf8(path("st/Gone.mp3"));
    ExportStem bass = stem("Bass");
    bass.path = to_utf8(a);
    ExportStem odd_stem = stem("Odd");
    odd_stem.path = to_utf8(odd);

    ExportSetSpec set;
    // The titles differ only in case, so the second song's folder gets a number and the two cannot
    // merge where file names ignore case.
    set.songs = {song_of({bass, missing, odd_stem}, "Same"), song_of({bass}, "same")};
    const auto copied = _copy_set_stems(set, path("out"));
    // A stem whose file is gone does not fail the copy.
    ASSERT_TRUE(copied.ok()) << copied.error().toStdString();
    const auto &first = copied->songs[0].stems;
    EXPECT_EQ(first[0].path, to_utf8(path("out/Same/Bass.mp3")));
    EXPECT_EQ(QFileInfo(path("out/Same/Bass.mp3")).lastModified(), old);
    EXPECT_EQ(first[1].path, missing.path);  // missing: keeps its old path
    EXPECT_EQ(first[2].path, to_utf8(path("out/Same/Odd Name.mp3")));  // no line break in a copy
    EXPECT_EQ(copied->songs[1].stems[0].path, to_utf8(path("out/same 2/Bass.mp3")));
    EXPECT_EQ(test::read_all(path("out/same 2/Bass.mp3")), "bass");
}

} // namespace
} // namespace qv
