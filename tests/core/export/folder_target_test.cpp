/*
 * Checks the cue sheet text built from an export spec, and the folder trees written for one song
 * and for a set. The text tests call cue_sheet_text on specs held in memory. The fixture tests
 * first write stem files into a temporary environment, then run FolderTarget on them and read the
 * result back from disk. Both build stems through the same helper, which leaves the path unset, so
 * tests that copy files have to fill it in.
 */
#include "core/export/export_spec.h"
#include "core/export/folder_target.h"
#include "support/temp_env.h"

#include <QDateTime>
#include <gtest/gtest.h>

namespace qv {
namespace {

ExportStem stem(const std::string &name, const std::string &role, double db, double pan, bool keep,
                bool mute = false) {
    ExportStem s;
    s.name = name;
    s.role = role;
    s.volume_db = db;
    s.pan = pan;
    s.keep = keep;
    s.mute = mute;
    return s;
}

TEST(CueSheet, MarkerTimesCarrySecondsIntoMinutes) {
    // Rounding to hundredths has to come before the split into minutes: 59995 ms rounds to 60.00 s
    // and must print as 1:00.00, not 0:60.00, while 59994 still prints 0:59.99. Negative times are
    // held at zero.
    const std::pair<int64_t, const char *> cases[] = {
        {0, "0:00.00"},      {65250, "1:05.25"}, {59994, "0:59.99"}, {59995, "1:00.00"},
        {59996, "1:00.00"},  {119999, "2:00.00"}, {600004, "10:00.00"}, {-20, "0:00.00"}};
    for (const auto &[ms, text] : cases) EXPECT_EQ(cue_time_text(ms), text) << ms;
}

TEST(CueSheet, WholeText) {
    ExportSpec spec;
    spec.title = "Caf\u00e9 Night";
    spec.artist = "Zo\u00eb";
    spec.bpm = 98.5;
    spec.duration_ms = 183456;
    // The values sit on formatting edges: pan 0.0004 rounds to the centre and prints C, 0.995
    // rounds up to R100, and -0.04 dB prints as +0.0 with no stray minus sign. An empty role
    // leaves its column blank but keeps the separators.
    spec.stems = {stem("Bass", "Bass", -3.5, -0.25, false), stem("Click", "Click", 0.0, 0.0004, true),
                  stem("Keys", "", 2.04, 0.995, false, true), stem("Pad", "Other", -0.04, 1.0, false),
                  stem("Guide", "Click", 0.0, 0.0, true, true)};  // kept: it sounds though muted
    spec.markers = {{59996, "Chorus"}, {125500, "Bridge"}};
    EXPECT_EQ(cue_sheet_text(spec),
              "Caf\u00e9 Night - Zo\u00eb\n"
              "Tempo: 98.5 BPM     Length: 183.5 s\n"
              "\n"
              "All stems start together at 0:00 and are already time-aligned.\n"
              "Speed, pitch and EQ are baked into the audio. The mix below is a reference (apply it in your DAW):\n"
              "\n"
              "STEMS (name | role | volume dB | pan | keep / muted):\n"
              "  Bass  |  Bass  |  -3.5 dB  |  L25  |  \n"
              "  Click  |  Click  |  +0.0 dB  |  C  |  keep\n"
              "  Keys  |    |  +2.0 dB  |  R100  |  muted\n"
              "  Pad  |  Other  |  +0.0 dB  |  R100  |  \n"
              "  Guide  |  Click  |  +0.0 dB  |  C  |  keep\n"
              "\n"
              "MARKERS:\n"
              "  1:00.00  Chorus\n"
              "  2:05.50  Bridge\n");

    // Without an artist the title stands alone with no dash, and a whole tempo prints without
    // decimals.
    ExportSpec bare;
    bare.title = "Untitled";
    bare.bpm = 120.0;
    const QString text = cue_sheet_text(bare);
    EXPECT_TRUE(text.startsWith("Untitled\nTempo: 120 BPM     Length: 0.0 s\n"));
    EXPECT_TRUE(text.endsWith("STEMS (name | role | volume dB | pan | keep / muted):\n"));  // no marker block
}

class FolderTargetTest : public test::TempEnvTest {
protected:
    ExportStem on_disk(const QString &rel, const std::string &name, bool mute = false) {
        ExportStem s = stem(name, "Other", 0, 0, false, mute);
        // The file's content is the stem's name, so a test can tell from the bytes which source a
        // copied file came from.
        s.path = to_utf8(write_file(rel, QByteArray::fromStdString(name)));
        return s;
    }
};

TEST_F(FolderTargetTest, SongFolderHoldsEveryStemAndTheCueSheet) {
    ExportSpec spec;
    spec.title = "One";
    spec.stems = {on_disk("st/Bass.mp3", "Bass"), on_disk("st/Muted.mp3", "Muted", true)};
    ExportStem gone = stem("Gone", "Other", 0, 0, false);
    // This path is set but no file is written there; the export must still succeed.
    gone.path = to_utf8(path("st/Gone.mp3"));
    spec.stems.push_back(gone);
    spec.midi_path = to_utf8(write_file("st/midi_track.mid", "MThd"));
    const ExportOutcome out = FolderTarget().export_(spec, to_utf8(path("out/One")));
    ASSERT_TRUE(out.ok()) << out.error;
    EXPECT_EQ(out.path, to_utf8(path("out/One")));
    QStringList files = QDir(path("out/One/Stems")).entryList(QDir::Files);
    files.sort();
    EXPECT_EQ(files, (QStringList{"Bass.mp3", "Muted.mp3"}));  // no MIDI file in a folder export
    const QString sheet = QString::fromUtf8(test::read_all(path("out/One/cue_sheet.txt")));
    EXPECT_TRUE(sheet.contains("  Gone  |  Other"));  // listed although its file was missing
    EXPECT_TRUE(sheet.contains("  Muted  |  Other  |  +0.0 dB  |  C  |  muted\n"));
}

TEST_F(FolderTargetTest, SetWritesOneSubfolderPerSongEvenForEqualTitles) {
    ExportSetSpec set;
    // The first two titles end up as the same folder name, so the second gets a number. The empty
    // title falls back to its position in the set, giving Song 3.
    for (const char *title : {"Encore", "Encore!", ""}) {
        ExportSpec s;
        s.title = title;
        // The number of songs added so far names the source folder, which keeps the three Bass.mp3
        // files apart.
        s.stems = {on_disk(QStringLiteral("st/%1/Bass.mp3").arg(set.songs.size()), std::string("Bass") + title)};
        set.songs.push_back(s);
    }
    const ExportOutcome out = FolderTarget().export_set(set, to_utf8(path("out/Set")));
    ASSERT_TRUE(out.ok()) << out.error;
    QStringList dirs = QDir(path("out/Set")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    dirs.sort();
    EXPECT_EQ(dirs, (QStringList{"Encore", "Encore 2", "Song 3"}));
    EXPECT_EQ(test::read_all(path("out/Set/Encore 2/Stems/Bass.mp3")), "BassEncore!");
    EXPECT_TRUE(QFileInfo::exists(path("out/Set/Song 3/cue_sheet.txt")));
}

} // namespace
} // namespace qv
