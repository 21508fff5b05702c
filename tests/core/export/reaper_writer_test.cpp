// Reaper projects compared line by line with reviewed copies under golden/
// (QUIVOLT_UPDATE_GOLDEN=1 rewrites them), and the rules the copies cannot
// show on their own.
#include "core/export/export_spec.h"
#include "golden_file.h"
#include "core/export/reaper_writer.h"
#include "core/midi/midi_generator.h"
#include "support/temp_env.h"

#include <QRegularExpression>
#include <gtest/gtest.h>

namespace qv {
namespace {

// Stops at the first line that differs. With the update variable set to 1 it overwrites the golden
// copy and returns without comparing, so such a run proves nothing about the text. The ASSERT
// macros return from this helper alone; the calling test goes on.
void expect_golden_lines(const QString &name, const QString &text) {
    if (qEnvironmentVariable("QUIVOLT_UPDATE_GOLDEN") == "1") {
        QFile f(test::golden_path(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text.toUtf8());
        return;
    }
    const QStringList want = QString::fromUtf8(test::read_all(test::golden_path(name))).split('\n');
    const QStringList got = text.split('\n');
    // Runs to the longer of the two lists. QStringList::value gives an empty string past the end,
    // so a missing or extra line with content fails here instead of being read out of range.
    for (int i = 0; i < std::max(want.size(), got.size()); ++i)
        ASSERT_EQ(got.value(i).toStdString(), want.value(i).toStdString()) << name.toStdString() << " line " << i + 1;
}

// Every line is a chunk opening, a chunk end or a keyword line, indented by
// two spaces per level, and its quoted values close on the same line.
void expect_well_formed(const QString &text) {
    static const QRegularExpression line_re(R"(^( *)(<[A-Z_]+( .*)?|>|[A-Z_]+( .*)?)$)");
    ASSERT_TRUE(text.endsWith('\n'));
    int level = 0;
    // The final newline is cut off first; otherwise split would add an empty last line, which the
    // pattern rejects.
    const QStringList lines = text.chopped(1).split('\n');
    for (const QString &line : lines) {
        const auto m = line_re.match(line);
        ASSERT_TRUE(m.hasMatch()) << line.toStdString();
        // A chunk end stands at the indentation of its opening line, so the level drops before the
        // check, while an opening raises it after the check. An opening at 0 spaces wants its
        // content at 2 and its end at 0 again.
        if (m.captured(2) == ">") --level;
        ASSERT_EQ(m.captured(1).size(), level * 2) << line.toStdString();
        if (m.captured(2).startsWith('<')) ++level;
        // Tokens: unquoted words or one quote character ... the same one.
        static const QRegularExpression tokens(R"(^(\s*(<?[A-Z_]+|>|"[^"]*"|'[^']*'|`[^`]*`|[^\s"'`]+))*\s*$)");
        EXPECT_TRUE(tokens.match(line).hasMatch()) << line.toStdString();
    }
    EXPECT_EQ(level, 0);
}

class ReaperWriterTest : public test::TempEnvTest {
protected:
    void SetUp() override {
        TempEnvTest::SetUp();
        project = path("proj");
        QDir().mkpath(project);
    }

    // Writes a file holding the word audio, so the path exists but cannot be decoded; the length
    // comes from ms. The role starts as the name, and callers change role, mute or keep on the
    // returned copy.
    ExportStem stem(const QString &rel, const std::string &name, int64_t ms, double db = 0, double pan = 0,
                    int bus = 0) {
        ExportStem s;
        s.path = to_utf8(write_file("proj/" + rel, "audio"));
        s.name = name;
        s.role = name;
        s.duration_ms = ms;
        s.volume_db = db;
        s.pan = pan;
        s.bus = bus;
        return s;
    }

    // An event is a tick, a kind and two data values. Kind 0xC0 adds program a on channel 0 and
    // ignores b; other kinds add controller a with value b on the channel in the low four bits, so
    // 0xB6 means channel 6, counted from 0.
    std::string midi_file(const QString &rel, double bpm, const std::vector<std::array<int, 4>> &events) {
        MidiGenerator gen;
        for (const auto &[tick, kind, a, b] : events) {
            const bool ok = kind == 0xC0 ? gen.add_program_change(tick, 0, a) : gen.add_cc(tick, kind & 0x0F, a, b);
            EXPECT_TRUE(ok);
        }
        QDir().mkpath(QFileInfo(path(rel)).absolutePath());
        EXPECT_TRUE(gen.write_file(path(rel), bpm));
        return to_utf8(path(rel));
    }

    static ExportSpec song_of_stem(ExportStem s, bool muted) {
        s.mute = muted;
        ExportSpec song;
        song.title = "S";
        song.duration_ms = 1000;
        song.stems = {s};
        return song;
    }

    // Gives GUIDs ending in 1, 2, 3 and so on, padded to twelve digits, so expected texts can name
    // them. The counter sits behind a shared pointer, so copies of the returned function continue
    // one sequence; a new call of counting_guids starts again at 1.
    static RppGuidSource counting_guids() {
        auto n = std::make_shared<int>(0);
        return [n] { return QStringLiteral("{00000000-0000-4000-8000-%1}").arg(++*n, 12, 10, QLatin1Char('0')); };
    }

    // Gathers odd inputs in one song: quotes and accents in texts, a pan of -1.7, a stem of length
    // 0, and mute with and without keep. Several tests rely on these names and values, not just
    // the golden copy.
    ExportSpec fixture_song() {
        ExportSpec s;
        s.title = "Caf\u00e9 \"Night\"";
        s.artist = "Zo\u00eb";
        s.bpm = 0;  // none recorded: the project runs at 120
        s.duration_ms = 30000;
        ExportStem guide = stem("Song Stems/guide_track.mp3", "guide_track", 30000);
        guide.role = "Click";
        guide.keep = true;
        ExportStem vox = stem("Song Stems/Lead \"Vox\".wav", "Lead \"Vox\"", 29000, -6.0, 0.3);
        vox.mute = true;
        vox.keep = true;  // muted but kept: still sounds
        ExportStem keys = stem("Song Stems/Keys.flac", "Keys", 30000, 1.5, -1.7);
        keys.mute = true;
        s.stems = {guide, stem("Song Stems/Bass.mp3", "Bass", 30000, -3.5, -0.25), vox, keys,
                   stem("Song Stems/Pad.ogg", "Pad", 0), stem("Song Stems/Strings.aiff", "Strings", 12345)};
        s.markers = {{10250, "Verse"}, {20000, "Chorus \"big\""}};
        s.midi_path = midi_file("proj/midi_track.mid", 120, {{0, 0xC0, 5, 0}, {960, 0xB6, 7, 100}, {1920, 0xB0, 1, 0}});
        return s;
    }

    QString project;
};

TEST_F(ReaperWriterTest, FixtureSongMatchesGolden) {
    const QString text = build_rpp(fixture_song(), project);
    expect_golden_lines("single_song.rpp", text);
    expect_well_formed(text);
}

TEST_F(ReaperWriterTest, TwoSongSetMatchesGolden) {
    ExportSpec a;
    a.title = "Opener";
    a.bpm = 0;
    a.duration_ms = 30000;
    ExportStem click = stem("Set Stems/Opener/Click.mp3", "Click", 30000);
    click.mute = true;
    click.keep = true;
    ExportStem drums = stem("Set Stems/Opener/Drums.mp3", "Drums", 30000, -1.0, 0.0, 1);
    ExportStem bass_a = stem("Set Stems/Opener/Bass.mp3", "Bass", 29500, -2.0, 0.1, 1);
    bass_a.mute = true;
    a.stems = {click, drums, bass_a};
    a.markers = {{10000, "Verse"}};

    ExportSpec b;
    b.title = "";  // untitled: named by its number
    b.bpm = 98;
    b.duration_ms = 45000;
    ExportStem bass_b = stem("Set Stems/Song 2/Bass.mp3", "Bass", 45000, 0.0, -0.5, 1);
    ExportStem keys = stem("Set Stems/Song 2/Keys.wav", "Keys", 44000, -6.0, 0.0, 2);
    b.stems = {bass_b, keys};
    b.markers = {{5000, "Intro"}, {40000, "Outro"}};
    b.midi_path = midi_file("proj/b_midi.mid", 98, {{0, 0xC0, 5, 0}, {480, 0xB2, 11, 64}});

    ExportSetSpec set;
    set.title = "Friday";
    set.songs = {a, b};
    // The gap of 2.0 is in seconds: the first song ends at 30, so the second starts at 32 and its
    // region ends at 32 + 45 = 77. Counted GUIDs keep the text the same on each run, which the
    // golden comparison needs.
    const QString text = build_set_rpp(set, project, 2.0, counting_guids());
    expect_golden_lines("two_song_set.rpp", text);
    expect_well_formed(text);
    // The numbers the golden copy must show.
    EXPECT_TRUE(text.contains("  TEMPO 98.000000 4 4\n"));  // the first song has no BPM
    EXPECT_TRUE(text.contains("  MARKER 2 32.000 \"Song 2\" 1 0 1 R {"));
    EXPECT_TRUE(text.contains("  MARKER 2 77.000 \"\" 1\n"));
    EXPECT_TRUE(text.contains("      POSITION 32.000000\n"));
}

TEST_F(ReaperWriterTest, MuteRulesForSongsAndLanes) {
    ExportSpec song = fixture_song();
    const QStringList lines = build_rpp(song, project).split('\n');
    const auto mutesolo_of = [&](const QString &name) {
        const int i = lines.indexOf("    NAME " + name);
        return i < 0 ? QString() : lines.value(i + 1).trimmed();
    };
    EXPECT_EQ(mutesolo_of("\"Lead 'Vox'\""), "MUTESOLO 0 0 0");  // muted and keep
    EXPECT_EQ(mutesolo_of("\"Keys\""), "MUTESOLO 1 0 0");
    EXPECT_EQ(mutesolo_of("\"Bass\""), "MUTESOLO 0 0 0");

    // In a set a lane is muted only when every stem in it is.
    const auto lane_muted = [&](bool second_muted) {
        ExportSpec a = song_of_stem(stem("a/Bass.mp3", "Bass", 1000), true);
        ExportSpec b = song_of_stem(stem("b/Bass.mp3", "Bass", 1000), second_muted);
        ExportSetSpec set;
        set.songs = {a, b};
        const QStringList l = build_set_rpp(set, project, 2.0, counting_guids()).split('\n');
        return l.value(l.lastIndexOf("    NAME \"Bass\"") + 1).trimmed();  // after its folder, also "Bass"
    };
    EXPECT_EQ(lane_muted(false), "MUTESOLO 0 0 0");
    EXPECT_EQ(lane_muted(true), "MUTESOLO 1 0 0");
}

TEST_F(ReaperWriterTest, OneBusGivesOneFolderAndMidiComesLast) {
    ExportSpec a;
    a.title = "A";
    a.duration_ms = 500;  // shorter than a second: the region still lasts one
    a.stems = {stem("a/Drums.mp3", "Drums", 500, 0, 0, 4), stem("a/Bass.mp3", "Bass", 500, 0, 0, 4)};
    a.midi_path = midi_file("a/m.mid", 120, {{0, 0xC0, 5, 0}});
    ExportSpec b = a;
    b.title = "B";
    b.midi_path = to_utf8(write_file("b/not_midi.mid", "RIFF garbage"));
    ExportSetSpec set;
    set.songs = {a, b};
    const QString text = build_set_rpp(set, project, 2.0, counting_guids());
    const QStringList names = [&] {
        QStringList out;
        for (const QString &l : text.split('\n'))
            if (l.startsWith("    NAME ")) out << l.mid(9);
        return out;
    }();
    EXPECT_EQ(names, (QStringList{"\"Drums / Bass\"", "\"Drums\"", "\"Bass\"", "\"MIDI\""}));
    // In a Reaper project ISBUS 1 1 opens a folder and ISBUS 2 -1 closes it after that track, so
    // the last stem of the bus must carry the closing value; otherwise the MIDI track would fall
    // inside the folder.
    EXPECT_TRUE(text.contains("    NAME \"Bass\"\n    MUTESOLO 0 0 0\n    ISBUS 2 -1\n"));
    EXPECT_TRUE(text.contains("    NAME \"Drums / Bass\"\n    MUTESOLO 0 0 0\n    ISBUS 1 1\n"));
    // Song A lasts 0.5 s but its region runs to 1.000, and the gap of 2 s is counted from there,
    // so B starts at 3.000. The ids 1 and 2 show that the regions draw from the GUID source before
    // anything else does.
    EXPECT_TRUE(text.contains("  MARKER 1 0.000 \"A\" 1 0 1 R {00000000-0000-4000-8000-000000000001}\n"
                              "  MARKER 1 1.000 \"\" 1\n"
                              "  MARKER 2 3.000 \"B\" 1 0 1 R {00000000-0000-4000-8000-000000000002}\n"));
    // Only the first song's MIDI file has events: one MIDI item, a program
    // change to 5 on the first channel at its start.
    EXPECT_EQ(text.count("<SOURCE MIDI"), 1);
    // 960 is the number of ticks per quarter note. The event line holds the tick distance from the
    // previous event, then the status byte and two data bytes in hex.
    EXPECT_TRUE(text.contains("        HASDATA 1 960 QN\n        E 0 c0 05 00\n"));

    // A single song whose MIDI file is no SMF gets no MIDI track.
    EXPECT_FALSE(build_rpp(b, project).contains("MIDI"));
}

TEST_F(ReaperWriterTest, QuotesAndLineBreaksCannotBreakTheProject) {
    ExportSpec s;
    s.title = "T";
    s.bpm = 120;
    s.duration_ms = 1000;
    ExportStem odd;
    odd.name = "Say \"hi\"\nthere";
    odd.duration_ms = 1000;
    // Pairs a path with its expected quoting. Double quotes are the first choice, then single
    // quotes, then backticks, depending on which the path does not contain. When it contains all
    // three, backticks are used and the path's own backtick turns into a single quote. A line
    // break becomes a space.
    const std::pair<std::string, QString> paths[] = {
        {"/outside/it's.wav", "\"/outside/it's.wav\""},
        {"/outside/say \"hi\".wav", "'/outside/say \"hi\".wav'"},
        {"/outside/it's \"x\".wav", "`/outside/it's \"x\".wav`"},
        {"/outside/all ' \" `.wav", "`/outside/all ' \" '.wav`"},
        {"/outside/two\nlines.wav", "\"/outside/two lines.wav\""},
    };
    for (const auto &[p, quoted] : paths) {
        odd.path = p;
        s.stems = {odd};
        s.markers = {{0, "Line\r\nbreak \"q\""}};
        const QString text = build_rpp(s, project);
        expect_well_formed(text);
        EXPECT_TRUE(text.contains("        FILE " + quoted + "\n")) << p;
        // A name keeps double quotes around it and has its inner ones turned into single quotes,
        // unlike a path, which should still match the file on disk where it can.
        EXPECT_TRUE(text.contains("    NAME \"Say 'hi' there\"\n"));
        EXPECT_TRUE(text.contains("  MARKER 1 0.000 \"Line  break 'q'\" 0\n"));
    }
}

TEST_F(ReaperWriterTest, ExportCopiesStemsBesideTheProject) {
    ExportSpec s = fixture_song();
    // Stems are moved to a flat staging folder away from both proj and exp, so a file found beside
    // the new project can only come from the export's copying.
    for (auto &st : s.stems) st.path = to_utf8(write_file("staging/" + QFileInfo(from_utf8(st.path)).fileName(), "a"));
    const ExportOutcome out = ReaperTarget().export_(s, to_utf8(path("exp/My Song.rpp")));
    ASSERT_TRUE(out.ok()) << out.error;
    EXPECT_EQ(out.path, to_utf8(path("exp/My Song.rpp")));
    const QString text = QString::fromUtf8(test::read_all(path("exp/My Song.rpp")));
    EXPECT_TRUE(text.contains("        FILE \"My Song Stems/Bass.mp3\"\n"));
    EXPECT_TRUE(QFileInfo::exists(path("exp/My Song Stems/Keys.flac")));
}

} // namespace
} // namespace qv
