// Google Drive songs: stem references, the file names stems are saved
// under, downloading a song against the fake Google (folder, partial and
// total failures, nothing fetched for bad references), and turning a pick
// of folders and loose files into songs.
#include "core/acquisition/download_folders.h"
#include "core/acquisition/gdrive_source.h"
#include "core/library/song_folder_marker.h"
#include "core/naming/song_naming.h"
#include "fakes/fake_google.h"
#include "fakes/memory_secret_store.h"
#include "support/temp_env.h"

#include <QDir>
#include <QFile>
#include <gtest/gtest.h>

using namespace qv;
using namespace qv::test;

namespace {

// SongInfo and DownloadResult carry std::string, while the path helpers and the fixture work in
// QString.
QString qs(const std::string &text) { return QString::fromStdString(text); }

// The files of a song folder but its identity marker.
QStringList files_in(const QString &dir) {
    // Hidden files are listed too, so a leftover under a dotted name would show up in the
    // comparison. Sorting by name lets callers compare against a fixed list, and a folder that
    // does not exist reads as an empty one.
    QStringList files = QDir(dir).entryList(QDir::Files | QDir::Hidden, QDir::Name);
    files.removeAll(MARKER_NAME);
    return files;
}

} // namespace

TEST(GDriveStemRefs, RoundTripAndRejects) {
    for (const QString &name : {QString("Kick/Snare.wav"), QString("100% Bass?.wav"), QString("Vox é #1.flac")}) {
        const QString ref = encode_stem_ref("abc_123-X", name);
        EXPECT_TRUE(ref.startsWith("gdrive://abc_123-X/")) << ref.toStdString();
        EXPECT_EQ(ref.count('/'), 3) << ref.toStdString();  // the name's own "/" is encoded
        const auto back = decode_stem_ref(ref);
        ASSERT_TRUE(back) << back.error().toStdString();
        EXPECT_EQ(back->first, "abc_123-X");
        EXPECT_EQ(back->second, name);
    }
    // One row for a foreign scheme, then one each for a missing separator, a missing id and a
    // missing name. The foreign scheme has an error of its own, and every error ends with the
    // whole reference, so the user can tell which one was meant.
    const std::pair<const char *, const char *> bad[] = {
        {"https://x/y.wav", "Not a Google Drive stem reference: https://x/y.wav"},
        {"gdrive://only-id", "Malformed Google Drive stem reference: gdrive://only-id"},
        {"gdrive:///name.wav", "Malformed Google Drive stem reference: gdrive:///name.wav"},
        {"gdrive://id/", "Malformed Google Drive stem reference: gdrive://id/"},
    };
    for (const auto &[ref, want] : bad) EXPECT_EQ(decode_stem_ref(ref).error(), want) << ref;
}

TEST(GDriveStemNames, SafeAudioNamesNumberedWhenTheyClash) {
    struct Case {
        QStringList drive;
        QStringList want;
    };
    // Cleaning comes first and clash numbering second, on the cleaned names and without regard to
    // case. "Bass?.wav" becomes "Bass_.wav", "Bass*.wav" cleans to the same and gets " (2)", and
    // "BASS_.WAV" gets " (3)" but keeps its capitals. On a file system that ignores case the three
    // would otherwise be one file. A name with nothing usable left becomes "Track 1.mp3", a
    // leading dot and a line break are dropped, and the Windows device name CON gets an
    // underscore.
    const Case cases[] = {
        {{"Bass: Final?.wav"}, {"Bass_ Final_.wav"}},
        {{"Kick/Snare.wav"}, {"Kick_Snare.wav"}},
        {{"   "}, {"Track 1.mp3"}},
        {{"..", ".hidden.wav", "CON.wav", "a\nb.flac"}, {"Track 1.mp3", "hidden.wav", "_CON.wav", "ab.flac"}},
        {{"Bass?.wav", "Bass*.wav", "BASS_.WAV"}, {"Bass_.wav", "Bass_ (2).wav", "BASS_ (3).WAV"}},
    };
    for (const Case &c : cases) EXPECT_EQ(GDriveDownloadSource::_plan_file_names(c.drive), c.want) << c.drive.join("|").toStdString();

    // A picked stem without an audio ending takes one from its type.
    const std::tuple<const char *, const char *, const char *> typed[] = {
        {"Track 1", "audio/wav", "Track 1.wav"},
        {"Take", "audio/x-unknown", "Take.mp3"},
        {"Keys.FLAC", "audio/flac", "Keys.FLAC"},
        {"Pad.v2", "audio/ogg", "Pad.v2.ogg"},
        {"Loop", "audio/x-aiff", "Loop.aiff"},
    };
    // An ending is added, never swapped: ".v2" is no audio ending, so "Pad.v2" becomes
    // "Pad.v2.ogg", while "Keys.FLAC" already has one and stays as it is. An audio type without a
    // known ending falls back to ".mp3".
    for (const auto &[name, mime, want] : typed)
        EXPECT_EQ(stem_name_for(gdrive::GDriveFile{"id", name, mime}), want) << name;
}

// Each test starts connected: a refresh token the fake Google accepts is already in the in-memory
// store, so downloads can get access tokens without a sign-in.
class GDriveSourceTest : public TempEnvTest {
protected:
    // The base class goes first because path() lies inside the environment it sets up. A failed
    // install() ends SetUp with a fatal failure, and GoogleTest then skips the test body but still
    // runs TearDown. The downloads folder is created here so that a test can later show that
    // nothing was put into it.
    void SetUp() override {
        TempEnvTest::SetUp();
        ASSERT_TRUE(google.install());
        secrets->put(gdrive::REFRESH_TOKEN_SECRET, google.refresh_token());
        dest = path("Downloads");
        QDir().mkpath(dest);
    }
    // Undone in the reverse order of SetUp: the fake goes while the temporary environment still
    // stands.
    void TearDown() override {
        FakeGoogle::uninstall();
        TempEnvTest::TearDown();
    }
    // Takes (id, Drive name) pairs and stores them as encoded references, so a stem name may hold
    // a "/" or "?" just as on Drive.
    SongInfo song(const QString &title, const QString &artist, const QList<std::pair<QString, QString>> &stems) {
        SongInfo out;
        out.title = title.toStdString();
        out.artist = artist.toStdString();
        out.source = "gdrive";
        for (const auto &[id, name] : stems) out.stem_urls.push_back(encode_stem_ref(id, name).toStdString());
        return out;
    }

    ScopedMemorySecretStore secrets;
    FakeGoogle google;
    QString dest;
    GDriveDownloadSource source;
};

TEST_F(GDriveSourceTest, DownloadsIntoTheSongsFolderUnderSafeNames) {
    google.set_media("f1", "bass-bytes");
    google.set_media("f2", "kick-bytes");
    google.set_media("f3", "loop-bytes");
    // A Drive file without an ending in its name. stem_name_for() turns it into "Track 1.wav"
    // before the reference is made, because the reference carries only id and name and the type
    // would be lost.
    gdrive::GDriveFile bare{"f3", "Track 1", "audio/wav"};
    SongInfo s = song("Song - Custom Backing Track MP3", "Band",
                      {{"f1", "Bass: Final?.wav"}, {"f2", "Kick/Snare.wav"}, {"f3", stem_name_for(bare)}});
    s.stem_urls.insert(s.stem_urls.begin(), "  ");  // blank references are skipped

    std::vector<std::string> found, saved, progress;
    DownloadSource::Hooks hooks;
    // The hook gets the stem names without their endings and the folder as a full path. The title
    // still has its " - Custom Backing Track MP3" suffix, though the folder name has dropped it.
    // The throw comes last, after the names are recorded and the values checked, so the test sees
    // both the arguments and that the download goes on.
    hooks.stems_found = [&](const auto &stems, const std::string &folder, const std::string &title,
                            const std::string &artist, const auto &) {
        for (const auto &st : stems) found.push_back(st.at("name"));
        EXPECT_EQ(qs(folder), QDir(dest).filePath("Song - Band"));
        EXPECT_EQ(title, "Song - Custom Backing Track MP3");
        EXPECT_EQ(artist, "Band");
        throw std::runtime_error("a failing hook stops nothing");
    };
    hooks.stem_progress = [&](int i, int n, const std::string &name) {
        progress.push_back(std::to_string(i) + "/" + std::to_string(n) + " " + name);
    };
    // The file must already be there under its final name when this hook runs, since a listener
    // may open it at once.
    hooks.stem_saved = [&](const std::string &name, const std::string &file, const std::string &) {
        saved.push_back(name);
        EXPECT_TRUE(QFile::exists(qs(file)));
    };
    const DownloadResult r = source.download_song(s, dest.toStdString(), {}, hooks);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.message, "Downloaded 3 stems.");
    const QString folder = QDir(dest).filePath("Song - Band");
    EXPECT_EQ(files_in(folder), QStringList({"Bass_ Final_.wav", "Kick_Snare.wav", "Track 1.wav"}));
    EXPECT_EQ(read_all(folder + "/Bass_ Final_.wav"), "bass-bytes");
    EXPECT_EQ(found, (std::vector<std::string>{"Bass_ Final_", "Kick_Snare", "Track 1"}));
    // Both hooks use the same names in the same order, so a listener can match a saved stem to the
    // one announced. The progress count starts at 1 and runs to 3, not 4, which shows that the
    // blank reference was dropped before counting.
    EXPECT_EQ(saved, found);
    EXPECT_EQ(progress, (std::vector<std::string>{"1/3 Bass_ Final_", "2/3 Kick_Snare", "3/3 Track 1"}));
    // The Downloader's on-disk test finds the song.
    EXPECT_TRUE(is_downloaded(dest, s));
}

TEST_F(GDriveSourceTest, FailuresArePerStemUntilNoneArrives) {
    // Two stems arrive whole. "missing" is never registered, so the fake answers that there is no
    // such file, and "cut" loses its connection partway through 4000 bytes. That covers a refused
    // request and a broken transfer.
    google.set_media("ok1", "1");
    google.set_media("ok2", "2");
    google.set_media("cut", QByteArray(4000, 'c'), FakeGoogle::Media::DropMidBody);
    // The stems the download goes on without are told to the Downloader one by one.
    std::vector<std::string> failed;
    DownloadSource::Hooks hooks;
    hooks.stem_failed = [&](const std::string &name, const std::string &error) {
        EXPECT_FALSE(error.empty()) << name;
        failed.push_back(name);
    };
    const DownloadResult partial = source.download_song(
        song("Four", "", {{"ok1", "Drums.wav"}, {"missing", "Bass.wav"}, {"ok2", "Keys.wav"}, {"cut", "Vox.wav"}}),
        dest.toStdString(), {}, hooks);
    // One stem that arrives is enough for success; the message then counts 2 of 4. Failures are
    // reported in the order of the references, and the listing below would also show any piece of
    // "Vox" left on disk.
    ASSERT_TRUE(partial.ok()) << partial.error;
    EXPECT_EQ(partial.message, "Downloaded 2/4 stems (2 failed).");
    EXPECT_EQ(failed, (std::vector<std::string>{"Bass", "Vox"}));
    EXPECT_EQ(files_in(QDir(dest).filePath("Four")), QStringList({"Drums.wav", "Keys.wav"}));

    const DownloadResult none =
        source.download_song(song("None", "X", {{"missing", "Bass.wav"}, {"cut", "Vox.wav"}}), dest.toStdString(), {});
    ASSERT_FALSE(none.ok());
    // With no stem saved, the error is a heading and then one line per stem, so two stems make
    // three lines. Only the start of the "Vox" line is fixed, because the rest is the wording of a
    // dropped connection.
    const QStringList lines = qs(none.error).split('\n');
    ASSERT_EQ(lines.size(), 3);
    EXPECT_EQ(lines[0], "No stems could be downloaded.");
    EXPECT_EQ(lines[1], "Bass: Google Drive request failed: File not found.");
    EXPECT_TRUE(lines[2].startsWith("Vox: ")) << lines[2].toStdString();
    EXPECT_TRUE(files_in(QDir(dest).filePath("None - X")).isEmpty());
}

// The user's own folder of the song's name, unmarked, keeps its files byte
// for byte and gains none: the stems go into a numbered folder of their own.
TEST_F(GDriveSourceTest, AnUnmarkedFolderOfTheSongsNameIsLeftAsItWas) {
    write_file("Downloads/Wonderwall - Oasis/Bass.wav", "the user's bass");
    write_file("Downloads/Wonderwall - Oasis/notes.txt", "the user's notes");
    // A snapshot of every file and its bytes, so that a change to the user's files shows as well
    // as an added or deleted one.
    const auto before = files_with_bytes(dest);
    google.set_media("b", "drive bass");
    const SongInfo wonderwall = song("Wonderwall", "Oasis", {{"b", "Bass.wav"}});
    // The second download finds the same folder and writes over nothing in it.
    for (int round = 0; round < 2; ++round) ASSERT_TRUE(source.download_song(wonderwall, dest.toStdString(), {}).ok());
    // Round one creates "Wonderwall - Oasis (2)" and saves "Bass.wav" there. Round two comes back
    // to that folder, finds the name taken and saves "Bass (2).wav" beside it. With these two
    // files and the marker erased, what remains must equal the snapshot.
    auto after = files_with_bytes(dest);
    EXPECT_EQ(after["Wonderwall - Oasis (2)/Bass.wav"], "drive bass");
    EXPECT_EQ(after["Wonderwall - Oasis (2)/Bass (2).wav"], "drive bass");
    const std::string marker = "Wonderwall - Oasis (2)/" + MARKER_NAME.toStdString();
    EXPECT_TRUE(after.count(marker));
    after.erase("Wonderwall - Oasis (2)/Bass.wav");
    after.erase("Wonderwall - Oasis (2)/Bass (2).wav");
    after.erase(marker);
    EXPECT_EQ(after, before);
    // From now on the lookup leads to the numbered folder, although the user's folder has the
    // plain name.
    EXPECT_EQ(resolve_song_folder(dest, wonderwall).toStdString(), QDir(dest).filePath("Wonderwall - Oasis (2)").toStdString());
}

TEST_F(GDriveSourceTest, BadReferencesFailBeforeAnyFolderExists) {
    // Blank references are skipped, so a song with nothing else counts as having no files at all.
    SongInfo blank;
    blank.title = "Blank";
    blank.stem_urls = {"", "   "};
    EXPECT_EQ(source.download_song(blank, dest.toStdString(), {}).error, "No Google Drive files recorded for this song.");
    google.set_media("f1", "x");
    // The good reference stands before the bad one on purpose. If references were decoded one at a
    // time while downloading, "f1" would be fetched and the folder made before the error came up;
    // the empty folder and the missing request show that all are checked first.
    SongInfo bad = song("Bad", "", {{"f1", "Bass.wav"}});
    bad.stem_urls.push_back("gdrive://nothing-after-id");
    EXPECT_EQ(source.download_song(bad, dest.toStdString(), {}).error,
              "Malformed Google Drive stem reference: gdrive://nothing-after-id");
    EXPECT_TRUE(QDir(dest).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).isEmpty());
    EXPECT_TRUE(google.server().requests_to("/drive/v3/files/f1").empty());
}

TEST_F(GDriveSourceTest, ConfiguredWhileConnected) {
    EXPECT_EQ(source.is_configured(), (std::pair<bool, std::string>{true, {}}));
    secrets->put(gdrive::REFRESH_TOKEN_SECRET, "");
    EXPECT_EQ(source.is_configured().second,
              "Google Drive is not connected. Connect your account in Settings → Google Drive.");
    // The same word that songs from a Drive pick carry in their source field.
    EXPECT_EQ(source.id, "gdrive");
    EXPECT_EQ(source.picker_label, "Browse Google Drive…");
    EXPECT_FALSE(source.supports_library);
}

TEST_F(GDriveSourceTest, APickBecomesSongsFoldersFirst) {
    const QString folder = gdrive::FOLDER_MIME;
    // " Stems " is recognised despite its spaces and capital, and as "A" has no audio of its own,
    // the stems come from there. "Mixes" in folder "B" is not such a name, so "Full.wav" is never
    // offered.
    google.set_children("A", {{"sA", " Stems ", folder}});
    google.set_children("sA", {{"a1", "Drums.wav", "audio/wav"}, {"a2", "Bass", "audio/flac"}, {"a3", "readme.txt", "text/plain"}});
    google.set_children("B", {{"b0", "notes.txt", "text/plain"}, {"mix", "Mixes", folder}});
    google.set_children("mix", {{"m1", "Full.wav", "audio/wav"}});
    // Audio directly in a folder wins over its "stems" folder: "Mix.mp3" is taken and "Never.wav"
    // is not. The song is titled after that file, not after the folder "Cee".
    google.set_children("C", {{"sC", "stems", folder}, {"c1", "Mix.mp3", "audio/mpeg"}});
    google.set_children("sC", {{"c2", "Never.wav", "audio/wav"}});
    // Each loose file becomes a song of its own, listed after the folders. "Band - One" splits
    // into artist and title, a name without " - " gives a title only, and "Three" gains ".wav"
    // from its type.
    const std::vector<gdrive::GDriveFile> loose{{"l1", "Band - One.wav", "audio/wav"},
                                                {"l2", "Two.mp3", "audio/mpeg"},
                                                {"l3", "Three", "audio/wav"}};
    const auto r = build_songs_from_pick({{"A", "The Ports - Harbour Lights"}, {"B", "Mix Folder"}, {"C", "Cee"}},
                                         loose, false);
    ASSERT_TRUE(r) << r.error().toStdString();
    QStringList got;
    for (const SongInfo &song : *r) {
        QStringList names;
        for (const auto &ref : song.stem_urls) names << decode_stem_ref(qs(ref))->second;
        got << qs(song.title) + " | " + qs(song.artist) + " | " + names.join(",") + " | " + qs(song.source);
    }
    EXPECT_EQ(got, QStringList({"Harbour Lights | The Ports | Drums.wav,Bass.flac | gdrive",
                                "Mix |  | Mix.mp3 | gdrive",
                                "One | Band | Band - One.wav | gdrive",
                                "Two |  | Two.mp3 | gdrive",
                                "Three |  | Three.wav | gdrive"}));

    // A folder of nothing but a document and a "Mixes" folder gives no song.
    const auto empty = build_songs_from_pick({{"B", "Mix Folder"}}, {}, false);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());

    // A listing failure fails the whole pick.
    google.fail_next_with_401(2);
    // It takes two refusals, since a single 401 is cured by a retry with a fresh token. The loose
    // files need no listing, yet they are not returned without the folder.
    const auto failed = build_songs_from_pick({{"A", "x"}}, loose, false);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "Google Drive request failed: Invalid Credentials");
}

TEST_F(GDriveSourceTest, LanguageModelNamesWhenAvailable) {
    // The backend is shared by the whole process, so a copy is kept and put back right after the
    // call, before the first ASSERT. A failed check would otherwise leave later tests with lambdas
    // that refer to this test's dead locals.
    LlmGuessBackend saved = llm_guess_backend();
    QStringList prompts;
    llm_guess_backend().ready = [] { return true; };
    // The reply depends on the file name found in the prompt: empty fields for "Unknown.wav", a
    // full guess for the other. One run thus covers both an accepted guess and the fallback.
    llm_guess_backend().complete = [&](const QString &msg, const ojson &, double, int, double) -> Result<QString> {
        prompts << msg;
        if (msg.contains("Unknown.wav")) return QString("{\"title\":\"\",\"artist\":\"\"}");
        return QString("{\"title\":\"Real Title\",\"artist\":\"Real Artist\"}");
    };
    QStringList statuses;
    const auto r = build_songs_from_pick(
        {}, {{"l1", "Loose Tune.wav", "audio/wav"}, {"l2", "Band - Unknown.wav", "audio/wav"}}, true,
        [&](const QString &t) { statuses << t; });
    llm_guess_backend() = saved;
    ASSERT_TRUE(r) << r.error().toStdString();
    ASSERT_EQ(r->size(), 2u);
    EXPECT_EQ(qs((*r)[0].title), "Real Title");
    EXPECT_EQ(qs((*r)[0].artist), "Real Artist");
    // An empty guess falls back to the names, in artist-title order.
    EXPECT_EQ(qs((*r)[1].title), "Unknown");
    // "Band - Unknown.wav" is read as artist, then title. There is one status and one prompt per
    // song, also where the guess turns out empty.
    EXPECT_EQ(qs((*r)[1].artist), "Band");
    EXPECT_EQ(statuses, QStringList({"Naming with AI…", "Naming with AI…"}));
    EXPECT_EQ(prompts.size(), 2);
}
