/*
 * Checks what AudioProcessor writes into a song's manifest, above all the lyrics text that merges
 * MIDI tags with timed lyric lines. The lyrics tests skip the full export: they build a cut
 * context, give it to a processor and ask for the text directly. The last test runs process_song
 * twice on one song and reads the staged manifest back after each run.
 */
#include "core/export/audio_processor.h"
#include "core/midi/rig_database.h"
#include "core/model/midi_command_tag.h"
#include "export_fixture.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

using test::ramp_audio;

// The parse result has two layers, an error state and an optional tag. If either is empty the test
// is marked as failed and gets a default tag, so nothing empty is dereferenced.
MidiCommandTag tag(const char *line) {
    auto parsed = parse_tag_line(QString::fromLatin1(line));
    EXPECT_TRUE(parsed.ok() && parsed->has_value()) << line;
    return parsed.ok() && parsed->has_value() ? **parsed : MidiCommandTag{};
}

SyncedLyrics lyrics_at(std::initializer_list<double> times) {
    SyncedLyrics l;
    int n = 0;
    for (double t : times) l.lines.push_back({QStringLiteral("Line %1").arg(++n), t, std::nullopt, std::nullopt});
    return l;
}

class SongManifestTest : public test::ExportTest {
protected:
    // The cut context must be set before the text is composed, since tag times depend on it. A
    // fresh processor per call keeps one case's cuts out of the next.
    QString lyrics(const SongModel &song, qint64 pre_roll, double ratio) {
        AudioProcessor p = processor();
        p.set_cut_context(p._build_cut_context(song, pre_roll, ratio));
        return p._manifest_lyrics(song, pre_roll, song.midi_pc);
    }
};

TEST_F(SongManifestTest, LyricsTextComposesTagsAndLinesOnTheOutputTimeline) {
    SongCut cut;
    cut.start_ms = 1000;
    cut.end_ms = 2000;
    struct Case {
        const char *name;
        bool baked;
        qint64 vocal_offset;
        std::vector<SongCut> cuts;
        QString expected;
    } cases[] = {
        {"plain", false, 0, {},
         "[midi@play: PC5@1]\n[midi@00:03.500: CC7.1@2]\n[00:01.50]Line 1\n[00:04.50]Line 2"},
        // A tag after a cut moves earlier by the cut; lyric lines stay put.
        {"cut", false, 0, {cut},
         "[midi@play: PC5@1]\n[midi@00:02.500: CC7.1@2]\n[00:01.50]Line 1\n[00:04.50]Line 2"},
        // A baked tempo stretches the tag's time, never the lyric lines.
        {"baked tempo", true, 0, {cut},
         "[midi@play: PC5@1]\n[midi@00:05.000: CC7.1@2]\n[00:01.50]Line 1\n[00:04.50]Line 2"},
        // Pre-roll and a negative vocal offset before 0 give 0, not a broken stamp.
        {"negative vocal offset", false, -2500, {},
         "[midi@play: PC5@1]\n[midi@00:03.500: CC7.1@2]\n[00:00.00]Line 1\n[00:02.00]Line 2"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SongModel song("Song");
        song.tempo_ratio = 2.0;
        song.st4_details.bake_performance = c.baked;
        song.song_cuts = c.cuts;
        add_stem(song, "Vox.wav", ramp_audio(100), TrackRole::VOCALS);
        song.tracks.back().initial_offset_ms = c.vocal_offset;
        song.synced_lyrics = lyrics_at({1000, 4000});
        song.midi_commands = {tag("[midi@00:03.000: CC7.1@2]"), tag("[midi@00:01.500: CC7.9@2]"),
                              tag("[midi@play: PC5@1]")};
        // The tag at 1.5 s lies inside the cut and must vanish there. Without a cut it would be
        // printed, so it is taken out of those cases.
        if (c.cuts.empty()) song.midi_commands.erase(song.midi_commands.begin() + 1);
        EXPECT_EQ(lyrics(song, 500, AudioProcessor::_export_tempo_ratio(song)), c.expected);
    }
}

TEST_F(SongManifestTest, RigLoadTagComesFirstOnce) {
    ASSERT_TRUE(RigDatabase().upsert_rig(Rig{3, "Clean", {}, std::nullopt, "headrush"}).ok());
    features.insert("pedals");
    SongModel song("Song");
    song.midi_pc = 2;
    song.synced_lyrics = lyrics_at({0});
    song.midi_commands = {tag("[midi@play: PC5@1]"), tag("[midi@00:01.000: CC7.1@2]")};
    EXPECT_EQ(lyrics(song, 0, 1.0),
              "[midi: PC2@7]\n[midi@play: PC5@1]\n[midi@00:01.000: CC7.1@2]\n[00:00.00]Line 1");
    // The song already holds the tag that would be put in front, so it must not appear twice. Tags
    // are written even when there are no lyrics.
    song.midi_commands = {tag("[midi: PC2@7]")};
    song.synced_lyrics.reset();
    EXPECT_EQ(lyrics(song, 0, 1.0), "[midi: PC2@7]");
}

TEST_F(SongManifestTest, OptionalKeysAppearOnlyWithContent) {
    SongModel song("Song");
    AudioProcessor p = processor();
    ASSERT_TRUE(p.process_song(song).ok());
    const auto plain = manifest_of(song);
    ASSERT_TRUE(plain);
    QStringList keys;
    // Comparing the keys as a list checks their order as well as their presence.
    for (auto it = plain->begin(); it != plain->end(); ++it) keys << QString::fromStdString(it.key());
    EXPECT_EQ(keys, (QStringList{"id", "title", "artist", "bpm", "midi_pc", "duration", "tracks", "lyrics"}));

    song.st4_details.bake_eq = true;
    song.sanitized_info = ojson{{"title_display", "Song"}};
    ASSERT_TRUE(p.process_song(song).ok());
    const auto full = manifest_of(song);
    EXPECT_EQ((*full)["st4_details"], (ojson{{"bake_eq", true}}));
    EXPECT_EQ((*full)["sanitized_info"], (ojson{{"title_display", "Song"}}));
    EXPECT_FALSE(QFileInfo::exists(staged(song, "song_manifest.json.bak")));
}

} // namespace
} // namespace qv
