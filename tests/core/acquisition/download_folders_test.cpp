// Song folders of the downloads folder: the canonical and title-only names,
// which folder a song resolves to, the on-disk test (audio directly or in
// "STEMS"), titles that must never name the downloads folder or its parent,
// song keys, and where the downloads folder is.
#include "core/acquisition/download_folders.h"
#include "core/library/song_folder_marker.h"
#include "core/util/json.h"
#include "support/temp_env.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <gtest/gtest.h>

namespace qv {
namespace {

SongInfo song(const char *title, const char *artist = "", const char *url = "") {
    SongInfo s;
    s.title = title;
    s.artist = artist;
    s.url = url;
    return s;
}

TEST(DownloadFolderNames, CanonicalAndTitleOnly) {
    struct Case {
        const char *title;
        const char *artist;
        const char *canonical;
        const char *title_only;  // empty: none
    };
    const Case cases[] = {
        {"Harbour Lights - Custom Backing Track MP3", "The Ports", "Harbour Lights - The Ports", "Harbour Lights"},
        {"AC/DC: Live?", "", "AC_DC_ Live_", "AC_DC_ Live_"},
        {"", "", "Untitled", ""},
        {"", "Band", "Untitled - Band", ""},
        {".", "", "Untitled", ""},
        {"..", "", "Untitled", ""},
        {"..", "Band", ".. - Band", ""},
        // Trailing dots are trimmed from a folder name, never the letters before them.
        {"Song.", "", "Song", "Song"},
        {"T.N.T.", "AC/DC", "T.N.T. - AC_DC", "T.N.T"},
        {"Wait...", "", "Wait", "Wait"},
        {"Wait. . .", "", "Wait", "Wait"},
        {"CON", "", "_CON", ""},
        {"nul.txt", "X", "_nul.txt - X", ""},
        {"Console", "", "Console", "Console"},
        {" - Custom Backing Track MP3 - Custom Backing Track MP3", "", "Untitled", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.title);
        EXPECT_EQ(song_folder_name(c.title, c.artist), c.canonical);
        EXPECT_EQ(title_only_folder_name(c.title), c.title_only);
        // A Karaoke Version download is named by its title alone.
        EXPECT_EQ(kv_song_folder_name(QString(), c.title, QString()),
                  *c.title_only ? QString(c.title_only) : QStringLiteral("Untitled"));
    }
}

// Names the user sees apart never share a row key, even where their folder
// names meet.
TEST(DownloadFolderNames, NamesThatDifferByTrailingDotsKeepApartKeys) {
    const std::pair<SongInfo, SongInfo> pairs[] = {
        {song("Choir."), song("Choir")},
        {song("."), song("..")},
        {song("Wait..."), song("Wait")},
        {song("T.N.T.", "AC/DC"), song("T.N.T", "AC/DC")},
    };
    for (const auto &[a, b] : pairs) {
        SCOPED_TRACE(a.title + " / " + b.title);
        EXPECT_NE(name_key(a), name_key(b));
        EXPECT_NE(song_key(a), song_key(b));
    }
    EXPECT_EQ(name_key(song("Choir.")), name_key(song(" choir. ")));
}

TEST(DownloadFolderNames, SongKeys) {
    EXPECT_EQ(song_key(song("Noël", "Choir", "  HTTPS://KV/Song/1 ")), "https://kv/song/1");
    EXPECT_EQ(song_key(song("Noël", "Choir")), "noël - choir");
    EXPECT_EQ(name_key(song("Noël", "Choir", "u")), "noël - choir");
    EXPECT_EQ(url_key(song("Noël", "Choir")), "");
    EXPECT_TRUE(is_song_audio_name("a.OPUS"));
    EXPECT_TRUE(is_song_audio_name("b.Aif"));
    EXPECT_FALSE(is_song_audio_name("c.wav.part"));
    EXPECT_FALSE(is_song_audio_name("d.aac"));
}

class DownloadFoldersTest : public test::TempEnvTest {
protected:
    QString d() const { return path("dl"); }
    void put(const QString &rel) const { write_file("dl/" + rel, "x"); }
};

TEST_F(DownloadFoldersTest, OnDiskTestAndResolution) {
    put("Title Only/Drums.mp3");
    put("Stems Only - Band/STEMS/Bass.flac");
    put("Not Audio - Band/notes.txt");
    put("Partial - Band/Drums.wav.part");
    put("Both - Band/x.txt");
    put("Both/Keys.ogg");
    put("Drums.wav");                       // loose audio in the downloads folder itself
    write_file("Stray.wav", "x");           // and in its parent
    struct Case {
        SongInfo song;
        bool downloaded;
        const char *resolved;
    };
    const Case cases[] = {
        {song("Title Only", "Band"), true, "Title Only"},
        {song("Title Only - Custom Backing Track MP3", ""), true, "Title Only"},
        {song("Stems Only", "Band"), true, "Stems Only - Band"},
        {song("Not Audio", "Band"), false, "Not Audio - Band"},
        {song("Partial", "Band"), false, "Partial - Band"},
        // The canonical folder wins resolution; the title-only one still counts.
        {song("Both", "Band"), true, "Both - Band"},
        {song("Missing", ""), false, "Missing"},
        {song("", ""), false, "Untitled"},
        {song(".", ""), false, "Untitled"},
        {song("..", ""), false, "Untitled"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.song.title);
        EXPECT_EQ(is_downloaded(d(), c.song), c.downloaded);
        EXPECT_EQ(QDir(d()).relativeFilePath(resolve_song_folder(d(), c.song)), c.resolved);
    }
    EXPECT_FALSE(is_downloaded(QString(), song("Title Only")));
}

// A folder whose marker names another song, or an unmarked one named for
// another song, is never taken for a song whose folder name meets it there:
// its own numbered folder is found instead, or the next free one is offered.
TEST_F(DownloadFoldersTest, AFolderOfAnotherSongIsNeverTheSongsFolder) {
    const auto marked = [&](const QString &folder, const SongInfo &owner) {
        put(folder + "/Drums.mp3");
        write_marker(QDir(d()).filePath(folder), owner);
    };
    marked("Choir", song("Choir"));
    marked("Choir (2)", song("Choir."));
    marked("AC_DC", song("AC_DC"));
    marked("Psalm", song("Psalm."));  // downloaded before numbered folders existed
    marked("Anthem", [] { SongInfo s = song("Anthem"); s.source = "direct"; return s; }());
    put("Hymn/Drums.mp3");             // unmarked: the song its name says
    put("Carol - Band/Drums.mp3");
    const char *kv = "https://www.example.com/custombackingtrack/band/anthem.html";
    struct Case {
        SongInfo song;
        bool downloaded;
        const char *resolved;
    };
    const Case cases[] = {
        {song("Choir"), true, "Choir"},
        {song("Choir."), true, "Choir (2)"},
        {song("Choir.."), false, "Choir (3)"},
        {song("AC_DC"), true, "AC_DC"},
        {song("AC/DC"), false, "AC_DC (2)"},
        {song("Psalm."), true, "Psalm"},
        {song("Psalm"), false, "Psalm (2)"},
        {song("Hymn"), true, "Hymn"},
        {song("Hymn."), false, "Hymn (2)"},
        {song("Carol", "Band"), true, "Carol - Band"},
        {song("Carol", "Band."), false, "Carol - Band (2)"},
        // A Karaoke Version song never takes a folder another source filled.
        {song("Anthem", "Band", kv), false, "Anthem - Band"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.song.title + " - " + c.song.artist);
        EXPECT_EQ(is_downloaded(d(), c.song), c.downloaded);
        EXPECT_EQ(QDir(d()).relativeFilePath(resolve_song_folder(d(), c.song)), c.resolved);
    }
    EXPECT_EQ(kv_song_folder_name(d(), "Anthem", "band/anthem"), "Anthem (band_anthem)");
    EXPECT_EQ(kv_song_folder_name(d(), "Choir.", "band/choir"), "Choir (band_choir)");
    EXPECT_EQ(kv_song_folder_name(d(), "Psalm.", "band/psalm"), "Psalm");
    EXPECT_EQ(kv_song_folder_name(d(), "Hymn", "band/hymn"), "Hymn");
}

// A claim of a folder whose download never ended deletes the ".part" files
// that download recorded and no other file, keeps its stems still to come
// as missing, and holds the folder until it goes: a second claim meanwhile
// is refused, and the end leaves no record behind.
TEST_F(DownloadFoldersTest, AClaimClearsWhatADownloadThatNeverEndedLeft) {
    const QString folder = path("dl/Night Drive - The Ports");
    const SongInfo night = song("Night Drive", "The Ports");
    for (const char *f : {"Drums.wav", "Keys.wav.part", "Vox.wav.part", "Bass.wav"})
        write_file(QString("dl/Night Drive - The Ports/") + f, f);
    write_file("dl/escape.part", "outside");
    write_marker(folder, night);
    ASSERT_TRUE(edit_marker(folder, [](ojson &m) {
        m[RUN_MEMBER] = parse_json(R"({"pending": ["Keys"], "saved": ["Drums"], "failed": [],
                                       "parts": ["Keys.wav.part", "../escape.part", "Drums.wav"]})").value();
    }));
    {
        const auto claimed = claim_song_folder(path("dl"), night);
        ASSERT_TRUE(claimed.ok()) << claimed.error().toStdString();
        EXPECT_EQ((*claimed)->folder(), folder);
        EXPECT_FALSE(QFileInfo::exists(folder + "/Keys.wav.part"));
        for (const char *kept : {"/Drums.wav", "/Vox.wav.part", "/Bass.wav", "/../escape.part"})
            EXPECT_TRUE(QFileInfo::exists(folder + kept)) << kept;
        EXPECT_EQ(json_str_list(read_marker(folder).value(), "failed_stems"),
                  QStringList{"Keys: the download was cut short"});
        const auto again = claim_song_folder(path("dl"), night);
        EXPECT_FALSE(again.ok());
        EXPECT_FALSE(holds_whole_download(folder));
    }
    const ojson after = read_marker(folder).value();
    EXPECT_FALSE(has_download_run(after));
    EXPECT_EQ(missing_stems_of(after), QStringList{"Keys: the download was cut short"});
    EXPECT_TRUE(claim_song_folder(path("dl"), night).ok());
}

TEST_F(DownloadFoldersTest, DownloadsFolderSetting) {
    QSettings settings;
    EXPECT_EQ(get_download_dir(settings), QDir::homePath() + "/Downloads/Quivolt");
    settings.setValue("kv_download_path", path("kv"));
    EXPECT_EQ(get_download_dir(settings), path("kv"));
    settings.setValue("download_path", path("mine"));
    EXPECT_EQ(get_download_dir(settings), path("mine"));
    settings.setValue("download_path", QString());
    EXPECT_EQ(get_download_dir(), path("kv"));
}

} // namespace
} // namespace qv
