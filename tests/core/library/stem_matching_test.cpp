/*
 * Checks how the tracks of an arrangement are bound to audio files in a folder. match_tracks
 * returns one result per reference, in reference order, with the method that found the file:
 * content, exact, normalized, fuzzy or unmatched. A file bound to one reference is no longer
 * available to later ones, so the order of the references affects the outcome. The fixture writes
 * small real files for these tests; the name normalization is checked on its own, without a
 * folder.
 */
#include "core/library/stem_matching.h"
#include "support/temp_env.h"

#include <QDir>
#include <QFileInfo>

using namespace qv;

TEST(StemMatching, NormalizeTable) {
    // One suffix is stripped, not a chain of them: "Keys_modified_extended" loses "_extended" and
    // keeps "modified". A leading dot does not start an extension, backslashes separate folders
    // too, and characters outside ASCII are dropped.
    const std::pair<const char *, const char *> cases[] = {
        {"Drum Kit.mp3", "drumkit"},       {"Click_modified.wav", "click"},
        {"Lead Vocal.MP3", "leadvocal"},   {"/a/b/Bass (1).mp3", "bass1"},
        {"Keys_EXTENDED.flac", "keys"},    {"Keys_modified_extended.wav", "keysmodified"},
        {".hidden", "hidden"},             {"", ""},
        {"C:\\stems\\Gtr 2.wav", "gtr2"},  {"Caf\xc3\xa9.mp3", "caf"},
    };
    for (auto [in, out] : cases) EXPECT_EQ(normalize_stem_name(QString::fromUtf8(in)), out) << in;
}

class StemMatchingFolder : public qv::test::TempEnvTest {
protected:
    QString folder(const QStringList &names) {
        for (const QString &n : names) write_file("stems/" + n, n.toUtf8());
        // With an empty list no file creates the folder, so it is made here.
        QDir().mkpath(path("stems"));
        return path("stems");
    }
    // An unmatched track has no filepath; it gives a null string here instead of dereferencing an
    // empty value.
    static QString name_of(const TrackMatch &m) {
        return m.filepath ? QFileInfo(*m.filepath).fileName() : QString();
    }
};

TEST_F(StemMatchingFolder, ListingKeepsAudioInNameOrder) {
    const QString dir = folder({"b.wav", "A.MP3", "notes.txt", "c.opus", "d.aiff"});
    // A directory with an audio extension must not be listed as a file.
    QDir(dir).mkdir("sub.wav");
    QStringList names;
    for (const QString &p : list_audio_files(dir)) names << QFileInfo(p).fileName();
    EXPECT_EQ(names, (QStringList{"A.MP3", "b.wav", "d.aiff"}));
    // QDir takes an empty path as the current directory, so this case must not list whatever lies
    // there.
    EXPECT_TRUE(list_audio_files("").isEmpty());
    EXPECT_TRUE(list_audio_files(path("missing")).isEmpty());
}

TEST_F(StemMatchingFolder, LadderExactCaseThenFuzzy) {
    const QString dir = folder({"drums.MP3", "Bass (1).mp3", "Lead Vox.mp3", "Piano.mp3"});
    const auto r = match_tracks(
        {{"Drums.mp3", "Drums", {}}, {"Bass.mp3", "Bass", {}}, {"Lead Vocal.mp3", "Vocals", {}},
         {"Keys.mp3", "Keys", {}}},
        dir);
    ASSERT_EQ(r.matches.size(), 4u);
    EXPECT_EQ(r.matches[0].method, "exact");
    EXPECT_EQ(name_of(r.matches[0]), "drums.MP3");
    EXPECT_EQ(r.matches[1].method, "fuzzy");
    // "bass" and "bass1" share 4 characters out of 4 + 5, so the score is 2 * 4 / 9.
    EXPECT_NEAR(r.matches[1].score, 8.0 / 9.0, 1e-9);
    EXPECT_EQ(name_of(r.matches[1]), "Bass (1).mp3");
    EXPECT_EQ(r.matches[2].method, "fuzzy");
    // "leadvocal" and "leadvox" share "leadvo": 2 * 6 / (9 + 7) = 0.75.
    EXPECT_DOUBLE_EQ(r.matches[2].score, 0.75);
    // The one file left is Piano.mp3, which has no letter in common with "keys".
    EXPECT_EQ(r.matches[3].method, "unmatched");
    EXPECT_FALSE(r.all_matched());
    EXPECT_EQ(r.summary(), "3 of 4 tracks matched. Unmatched: Keys.mp3");
}

TEST_F(StemMatchingFolder, ContentHashAndNormalizedAndNoDoubleBinding) {
    const QString dir = folder({"track01.wav", "Click_modified.wav", "gtr.wav", "GTR!.wav"});
    // Hashes are keyed by bare file name. The value is made up, so the content match rests on this
    // map and not on the bytes in the file.
    const QMap<QString, QString> hashes{{"track01.wav", "sha256:aa"}};
    const auto r = match_tracks({{"Vocals.wav", "Vocals", "sha256:aa"},
                                 {"Click.wav", "Click", {}},
                                 {"Gtr.wav", "Guitar", {}},
                                 {"gtr.wav", "Guitar", {}},
                                 {"GTR.wav", "Guitar", {}},
                                 {"Other.wav", "Other", "sha256:aa"}},
                                dir, 0.6, hashes);
    EXPECT_EQ(r.matches[0].method, "content");
    EXPECT_EQ(name_of(r.matches[0]), "track01.wav");
    EXPECT_EQ(r.matches[1].method, "normalized");
    EXPECT_EQ(name_of(r.matches[1]), "Click_modified.wav");
    // "Gtr.wav" binds exact to gtr.wav (case ignored); the second reference
    // with the same name falls back to the other file of the same key.
    EXPECT_EQ(name_of(r.matches[2]), "gtr.wav");
    EXPECT_EQ(r.matches[3].method, "normalized");
    EXPECT_EQ(name_of(r.matches[3]), "GTR!.wav");
    // Both files with the key "gtr" are bound by now, so a third reference gets nothing rather
    // than sharing one.
    EXPECT_EQ(r.matches[4].method, "unmatched");
    EXPECT_EQ(r.matches[5].method, "unmatched");  // its file is already taken
}

TEST_F(StemMatchingFolder, EmptyCases) {
    EXPECT_EQ(match_tracks({}, folder({"a.wav"})).summary(), "No tracks in arrangement.");
    // An empty arrangement does not count as fully matched, although no track is missing. The
    // folder still exists from the call above.
    EXPECT_FALSE(match_tracks({}, path("stems")).all_matched());
    // A missing folder still yields a result for the reference, marked unmatched.
    const auto r = match_tracks({{"a.wav", "Other", {}}}, path("nothing"));
    EXPECT_EQ(r.matches[0].method, "unmatched");
}
