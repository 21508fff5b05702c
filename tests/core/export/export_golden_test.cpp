// One fixture song rendered end to end; every file the render writes about
// it is compared with a reviewed copy under golden/. Set
// QUIVOLT_UPDATE_GOLDEN=1 to rewrite the copies after an intended change.
#include "core/export/audio_processor.h"
#include "support/build_paths.h"
#include "core/model/midi_command_tag.h"
#include "export_fixture.h"

#include <QSettings>
#include <gtest/gtest.h>

namespace qv {
namespace {

using test::dc_audio;
using test::ramp_audio;

QString golden(const QString &name) {
    return qv::test::source_path("/tests/core/export/golden/") + name;
}

// The parse result holds an optional, so a line can fail to parse or parse to no tag. Both are
// reported with the line, and a default tag is returned so that nothing empty is dereferenced.
MidiCommandTag tag(const char *line) {
    auto parsed = parse_tag_line(QString::fromLatin1(line));
    EXPECT_TRUE(parsed.ok() && parsed->has_value()) << line;
    return parsed.ok() && parsed->has_value() ? **parsed : MidiCommandTag{};
}

GuideMarker light(qint64 time_ms, qint64 function, const QString &name, qint64 duration) {
    GuideMarker m;
    m.type = "light";
    m.time_ms = time_ms;
    m.qlc_function_id = function;
    m.qlc_function_name = name;
    m.duration = duration;
    return m;
}

class ExportGoldenTest : public test::ExportTest {
protected:
    // The accents in title and artist feed the ASCII check at the end of the first test. add_stem
    // appends to song.tracks, so each block of settings after it applies to the stem just added.
    SongModel fixture_song() {
        SongModel song("Caf\u00e9 Night");
        song.id = "0f8e2b7a-1c3d-4e5f-8a9b-0c1d2e3f4a5b";
        song.artist = "Zo\u00eb & The Lights";
        song.bpm = 100;
        song.midi_pc = 4;
        song.sanitized_info = ojson{{"title_original", "Caf\u00e9 Night (Live)"},
                                    {"title_display", "Caf\u00e9 Night"}};
        song.st4_details.key = "Am";

        add_stem(song, "Bass.wav", ramp_audio(6000, 8000), TrackRole::BASS);
        song.tracks.back().bus_id = 2;
        song.tracks.back().volume_db = -3.5;
        song.tracks.back().pan = -0.25;
        song.tracks.back().eq_gains = {1.5, 0.0, 0.0, -2.0};
        add_stem(song, "Lead Vox.wav", dc_audio(5000, 800, 8000), TrackRole::VOCALS);
        song.tracks.back().bus_id = 7;
        song.tracks.back().initial_offset_ms = 200;
        song.tracks.back().comp_enabled = true;
        song.tracks.back().comp_regions = {{1000, 1500}};

        // Events lie around the 500 ms cut: lyric lines at 1000 and 5000, a MIDI command at 2500
        // before it and one at 3200 inside it. Moving the cut or an event can change the reviewed
        // copies.
        SongCut cut;
        cut.start_ms = 3000;
        cut.end_ms = 3500;
        song.song_cuts = {cut};

        SyncedLyrics lyrics;
        lyrics.lines = {{"First line", 1000.0, std::nullopt, std::nullopt},
                        {"Second line", 5000.0, std::nullopt, std::nullopt}};
        lyrics.section_break_indices = {1};
        song.synced_lyrics = lyrics;
        // Parsed like the others and then switched off, so the copies show what becomes of a
        // disabled command.
        MidiCommandTag off = tag("[midi@00:01.000: CC1.1@1]");
        off.enabled = false;
        song.midi_commands = {tag("[midi@00:02.500: CC7.100@2]"), tag("[midi@play: PC5@1]"),
                              tag("[midi@00:03.200: CC7.0@2]"), off};

        GuideMarker verse;
        verse.text = "Verse";
        verse.alignment = "start";
        verse.file = add_clip("guide_Verse.wav", dc_audio(200, 1200, 44100));
        GuideMarker raw;
        raw.type = "device";
        raw.time_ms = 1000;
        raw.raw_kind = "cc";
        raw.raw_channel = 2;
        raw.raw_number = 20;
        raw.value = 64;
        GuideMarker pedal;
        pedal.type = "pedal";
        pedal.time_ms = 2000;
        pedal.value = 1;
        // The light spans meet the cut and each other: l1 runs from 1500 to 3500, where the cut
        // ends, l2 from 2600 to 3600 across it, and l4 from 4500 to 5000 inside l3, which lasts
        // until 5500.
        GuideMarker l1 = light(1500, 7, "Wash", 2000);
        l1.fade_in_ms = 100;
        GuideMarker l2 = light(2600, 3, "", 1000);
        l2.fade_out_ms = 250;
        l2.video_file = "intro.mp4";
        GuideMarker l3 = light(4000, 7, "Wash", 1500);
        l3.crossfade_duration_ms = 500;
        l3.video_file = "outro.mp4";
        GuideMarker l4 = light(4500, 130, "Ghost", 500);
        l4.video_file = "ghost.mp4";
        song.guide_markers = {verse, raw, pedal, l1, l2, l3, l4};
        return song;
    }

    void expect_golden(const QString &name, QByteArray actual) {
        // The home path can differ between runs, so it is replaced before the bytes are written or
        // compared.
        actual.replace(home().toUtf8(), "$HOME");
        const QString file = golden(name);
        if (qEnvironmentVariableIsSet("QUIVOLT_UPDATE_GOLDEN")) {
            // The file is closed when this block ends, so the comparison below reads back the
            // complete new copy.
            QFile out(file);
            ASSERT_TRUE(out.open(QIODevice::WriteOnly));
            out.write(actual);
        }
        EXPECT_EQ(actual.toStdString(), test::read_all(file).toStdString()) << "golden " << name.toStdString();
    }

    // Sixteen bytes to a line, so a changed MIDI byte shows up as one changed line of text. The
    // last line holds the rest: 20 bytes give lines of 16 and 4, and empty input gives empty
    // output.
    static QByteArray hex_lines(const QByteArray &bytes) {
        QByteArray out;
        for (qsizetype i = 0; i < bytes.size(); i += 16) out += bytes.mid(i, 16).toHex(' ') + "\n";
        return out;
    }

    // Settings and features are in place before the processor is made, and the render works from a
    // copy of the reviewed template. A failed assertion leaves only this helper; the calling test
    // still goes on to its comparisons.
    void render_with_template(SongModel &song, const QString &template_name) {
        const QString copy = write_file("lights/" + template_name, test::read_all(golden(template_name)));
        QSettings().setValue("qlc_template_path", copy);
        QSettings().setValue("qlc_enable_fades", true);
        features = {"qlc"};
        AudioProcessor p = processor();
        ASSERT_TRUE(p.process_song(song, 1000).ok());
    }
};

TEST_F(ExportGoldenTest, FixtureSongFilesMatchTheReviewedCopies) {
    SongModel song = fixture_song();
    render_with_template(song, "template_plain.qxw");
    expect_golden("song_manifest.json", test::read_all(staged(song, "song_manifest.json")));
    expect_golden("midi_track.mid.hex", hex_lines(test::read_all(staged(song, "midi_track.mid"))));
    expect_golden("lighting_cues.mid.hex", hex_lines(test::read_all(staged(song, "lighting_cues.mid"))));
    expect_golden("final_plain.qxw", test::read_all(staged(song, "final.qxw")));
    expect_golden("videocues.json", test::read_all(staged(song, "videocues.json")));
    const QByteArray manifest = test::read_all(staged(song, "song_manifest.json"));
    // A byte with the high bit set is not ASCII, so the accented title and artist must appear as
    // JSON escapes.
    EXPECT_FALSE(std::any_of(manifest.begin(), manifest.end(), [](char c) { return c & 0x80; }));
}

TEST_F(ExportGoldenTest, NamespacedTemplateGetsTheSameShow) {
    SongModel song = fixture_song();
    render_with_template(song, "template_namespaced.qxw");
    expect_golden("final_namespaced.qxw", test::read_all(staged(song, "final.qxw")));
}

} // namespace
} // namespace qv
