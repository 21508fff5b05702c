// Direct stem links against a loopback file server: file names from the link
// or the server (hostile ones stay plain files inside the song folder), the
// size cap on the declared and the received length, transfers cut off, the
// per-link failures and the summary texts, hooks, and the song folder.
#include "core/acquisition/direct_download_source.h"
#include "core/acquisition/download_folders.h"
#include "core/acquisition/stem_file_names.h"
#include "core/library/song_folder_marker.h"
#include "core/util/gzip.h"
#include "fakes/fake_file_server.h"
#include "support/gzipped_zeros.h"
#include "support/raw_http_peer.h"
#include "support/temp_env.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QThread>
#include <QFileInfo>
#include <gtest/gtest.h>

#include <stdexcept>

namespace qv {
namespace {

using test::FakeFileServer;
using test::HeaderList;

// The value goes out exactly as written, so each test supplies its own quotes and
// percent-encoding. The name table passes the list straight to the parser, the download tests send
// it through the file server.
HeaderList disposition(const QByteArray &value) { return {{"Content-Disposition", value}}; }

// Results carry their texts as std::string. Converting them gives the tests QString's split and
// startsWith, and puts the whole error beside the actual text when a comparison fails.
QString s(const std::string &text) { return QString::fromStdString(text); }

// Naming is checked without a network: the static function gets the link, its position and, where
// a server would have answered, its headers. The download tests further down check the same rules
// through to the file on disk.
TEST(DirectLinkNames, FromTheLinkOrTheServer) {
    struct Case {
        const char *url;
        // Zero-based position of the link in the song. It shows only when nothing usable is left
        // for a name, and then counts from one: index 0 gives "Track 1.mp3", index 3 gives "Track
        // 4.mp3".
        int index;
        std::optional<QByteArray> header;  // Content-Disposition, when answered
        QString want;
    };
    // 304 bytes in all. The expected name keeps the extension and shortens the stem instead: 196
    // letters plus ".wav" make 200 bytes.
    const QString long_name = QString(300, QLatin1Char('a')) + ".wav";
    // Query and fragment take no part in the name, so the ".mp3" inside the first link's query is
    // ignored. A known audio extension is kept in its own case ("Drums.WAV"); a missing one, or
    // one not kept such as ".aac", becomes ".mp3". A slash that appears only after decoding turns
    // into "_" and never separates folders.
    const Case cases[] = {
        {"https://h/a/Drums.WAV?sig=1&x=.mp3#f", 0, std::nullopt, "Drums.WAV"},
        {"https://h/dir/", 0, std::nullopt, "Track 1.mp3"},
        {"https://h/dir/", 1, std::nullopt, "Track 2.mp3"},
        {"https://h/s/stem.aac", 0, std::nullopt, "stem.mp3"},
        {"https://h/s/Lead%20Vox.flac", 0, std::nullopt, "Lead Vox.flac"},
        {"https://h/s/noext", 2, std::nullopt, "noext.mp3"},
        {"https://h/s/what%3F.wav", 0, std::nullopt, "what_.wav"},
        {"https://h/x.mp3", 0, QByteArray("attachment; filename*=UTF-8''B%C3%A4ss.wav"), "Bäss.wav"},
        // A "%" without two hex digits is kept as written.
        {"https://h/x.mp3", 0, QByteArray("attachment; filename*=utf-8''na%ZZme.mp3"), "na%ZZme.mp3"},
        {"https://h/x.mp3", 0, QByteArray("attachment; filename*=UTF-8''50%25 mix%2.wav"), "50% mix%2.wav"},
        {"https://h/s/100%.wav", 0, std::nullopt, "100%.wav"},
        {"https://h/x.mp3", 0, QByteArray("attachment; filename=\"Lead Vox.flac\"; size=3"), "Lead Vox.flac"},
        {"https://h/x.mp3", 0, QByteArray("ATTACHMENT; FILENAME=keys.OGG"), "keys.OGG"},
        // No file name in the header: the link's name.
        {"https://h/x.wav", 0, QByteArray("inline"), "x.wav"},
        // Hostile names stay plain, visible files of the song folder.
        {"https://h/x.mp3", 3, QByteArray("attachment; filename=\"..\""), "Track 4.mp3"},
        {"https://h/x.mp3", 0, QByteArray("attachment; filename=\".bashrc\""), "bashrc.mp3"},
        {"https://h/x.mp3", 0, QByteArray("attachment; filename*=UTF-8''a%0Ab.wav"), "ab.wav"},
        {"https://h/x.mp3", 0, QByteArray("attachment; filename=\"CON.wav\""), "_CON.wav"},
        {"https://h/x.mp3", 0, QByteArray("attachment; filename=\"lpt1\""), "_lpt1.mp3"},
        {"https://h/x.mp3", 0, QByteArray("attachment; filename=\"../../x.wav\""), "_.._x.wav"},
        {"https://h/..%2F..%2Fevil.wav", 0, std::nullopt, "_.._evil.wav"},
        {"https://h/x.mp3", 0, QByteArray("attachment; filename=\"") + long_name.toUtf8() + "\"",
         QString(196, QLatin1Char('a')) + ".wav"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        HeaderList headers;
        if (c.header) headers = disposition(*c.header);
        // A null header pointer means no answer is at hand, and the link alone decides. That
        // differs from the "inline" row, which passes headers that merely hold no file name; both
        // must end at the link's name.
        const QString got = DirectDownloadSource::_filename_from_url(QString::fromUtf8(c.url), c.index,
                                                                    c.header ? &headers : nullptr);
        EXPECT_EQ(got, c.want);
        // The limit is on UTF-8 bytes, not characters: "ä" is one character but two bytes, so a
        // check on the QString's length would let names through that are too long.
        EXPECT_LE(got.toUtf8().size(), MAX_STEM_NAME_BYTES);
    }
}

TEST(DirectLinkNames, DeclaredLengthCheck) {
    const qint64 cap = DirectDownloadSource::MAX_STEM_BYTES;
    // 2 GiB, that is 2 × 1024³ bytes.
    EXPECT_EQ(cap, 2147483648LL);
    EXPECT_TRUE(DirectDownloadSource::check_declared_length(0, cap).ok());
    // The cap itself is still allowed; one byte more is refused on the next line.
    EXPECT_TRUE(DirectDownloadSource::check_declared_length(2147483648LL, cap).ok());
    // The text counts in decimal gigabytes: 2147483649 / 10⁹ is 2.147, shown as 2.1. In binary
    // units the two messages would read 2.0 and 2.8.
    EXPECT_EQ(DirectDownloadSource::check_declared_length(2147483649LL, cap).error(), "File too large (2.1 GB)");
    EXPECT_EQ(DirectDownloadSource::check_declared_length(3000000000LL, cap).error(), "File too large (3.0 GB)");
}

// Gives each test its own loopback server, a downloads folder inside the temp home and a set of
// hooks. A test registers answers on the server, builds a song from the server's links, runs
// download() and then compares the files on disk with the names it expects.
class DirectDownloadTest : public test::TempEnvTest {
protected:
    void SetUp() override {
        TempEnvTest::SetUp();
        // A fatal failure in SetUp keeps the test body from running, so a server that could not
        // start is reported once here and not as a row of failed downloads.
        ASSERT_TRUE(server.ok());
        downloads = path("Downloads/Quivolt");
    }

    // Links are stored untouched, blanks and surrounding spaces included, so that trimming and
    // skipping are left to the source under test.
    SongInfo song(const QString &title, const QString &artist, const QStringList &links) const {
        SongInfo out;
        out.title = title.toStdString();
        out.artist = artist.toStdString();
        out.source = "direct";
        for (const QString &l : links) out.stem_urls.push_back(l.toStdString());
        return out;
    }

    // For tests that need a source with a smaller cap. The fixture's hooks are handed over at the
    // time of the call, so a test must set them before it downloads.
    DownloadResult download(const SongInfo &song, DirectDownloadSource &source) {
        return source.download_song(song, downloads.toStdString(), DownloadOptions{}, hooks);
    }
    // Each call makes a new source, so no member of one download carries over to the next. When a
    // test downloads a song twice, the second run has to recognise the folder without help from
    // the first source object.
    DownloadResult download(const SongInfo &song) {
        DirectDownloadSource source;
        return download(song, source);
    }

    // Every file under the downloads folder but the song folders' identity
    // markers, relative, sorted.
    QStringList files_under_downloads() const {
        QStringList out;
        // Hidden files are listed too; otherwise a leftover temporary file or a stem with a
        // leading dot would go unnoticed.
        QDirIterator it(downloads, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext())
            if (const QString p = it.next(); QFileInfo(p).fileName() != MARKER_NAME)
                out << QDir(downloads).relativeFilePath(p);
        // Directory order is not defined, so the list is sorted to be comparable. The sort is
        // case-sensitive: capitals come before small letters, and a space comes before a dot.
        out.sort();
        return out;
    }
    // Everything in the temp home outside the downloads folder.
    QStringList files_outside_downloads() const {
        QStringList out;
        QDirIterator it(home(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString p = it.next();
            // The slash after the folder's name matters: without it a sibling whose name merely
            // begins like the downloads folder would count as inside. The other patterns leave out
            // the settings, data, cache and runtime folders of the temp home, which are not stems.
            if (!p.startsWith(downloads + "/") && !p.contains("/.config/") && !p.contains("/.local/") &&
                !p.contains("/.cache/") && !p.contains("/runtime"))
                out << p;
        }
        return out;
    }

    FakeFileServer server;
    // Tests that run several cases point this at a new folder for each one, so that folder
    // numbering starts afresh.
    QString downloads;
    DownloadSource::Hooks hooks;
};

TEST_F(DirectDownloadTest, SavesEveryLinkUnderItsNameInTheSongFolder) {
    server.file("/a/Drums.WAV", "drums");
    server.file("/dir/", "first");
    server.file("/dir2/", "second");
    server.file("/s/stem.aac", "aac");
    server.file("/cd/1", "bass", disposition("attachment; filename*=UTF-8''B%C3%A4ss.wav"));
    // The empty part in the middle must not be taken for the end of the body: the file is later
    // read back as "lead vox".
    server.streamed("/cd/2", {"lead ", "", "vox"}, disposition("attachment; filename=\"Lead Vox.flac\""));
    // Seven entries, one of them empty: the blank is skipped without being counted, hence "6
    // stems". The spaces around the .aac link are trimmed, and the folder name loses the "Custom
    // Backing Track MP3" ending before the artist is added.
    const auto r = download(song("Harbour Lights - Custom Backing Track MP3", "The Ports",
                                 {server.url("/dir/"), server.url("/dir2/"), server.url("/a/Drums.WAV?token=abc"),
                                  "  " + server.url("/s/stem.aac") + "  ", "", server.url("/cd/1"),
                                  server.url("/cd/2")}));
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.message, "Downloaded 6 stems.");
    const QString f = "Harbour Lights - The Ports/";
    // "stem.mp3" stands last because the sort puts small letters after capitals.
    EXPECT_EQ(files_under_downloads(), (QStringList{f + "Bäss.wav", f + "Drums.WAV", f + "Lead Vox.flac",
                                                     f + "Track 1.mp3", f + "Track 2.mp3", f + "stem.mp3"}));
    EXPECT_EQ(test::read_all(downloads + "/" + f + "Lead Vox.flac"), "lead vox");
    EXPECT_EQ(test::read_all(downloads + "/" + f + "Track 2.mp3"), "second");
}

TEST_F(DirectDownloadTest, HostileServerNamesLandInsideTheSongFolder) {
    // The names are already percent-encoded, as they go into the filename*= form. "%2F" therefore
    // becomes a real slash only when the source decodes it, after which it must not lead out of
    // the folder.
    const QByteArray names[] = {"..", ".bashrc", "a%0Ab.wav", "CON.wav", QByteArray(300, 'n') + ".wav",
                                "..%2F..%2Fx.wav", "%2Fetc%2Fpasswd.wav"};
    QStringList links;
    int i = 0;
    for (const QByteArray &n : names) {
        const QString p = QStringLiteral("/h/%1").arg(i++);
        server.file(p, "x", disposition("attachment; filename*=UTF-8''" + n));
        links << server.url(p);
    }
    const auto r = download(song("Evil", "", links));
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.message, "Downloaded 7 stems.");
    const QStringList files = files_under_downloads();
    ASSERT_EQ(files.size(), 7) << files.join(", ").toStdString();
    for (const QString &rel : files) {
        EXPECT_TRUE(rel.startsWith("Evil/")) << rel.toStdString();
        // Exactly one slash means song folder plus file: nothing was placed in a subfolder made
        // from a decoded slash.
        EXPECT_EQ(rel.count('/'), 1) << rel.toStdString();
        EXPECT_FALSE(QFileInfo(rel).fileName().startsWith('.')) << rel.toStdString();
    }
    EXPECT_TRUE(files.contains("Evil/_CON.wav"));
    EXPECT_TRUE(files.contains("Evil/ab.wav"));
    EXPECT_TRUE(files_outside_downloads().isEmpty()) << files_outside_downloads().join(", ").toStdString();
}

// Names are compared without regard to case, since "Bass.wav" and "bass.WAV" are one file on some
// file systems. The third link therefore becomes "bass (3).WAV": it takes the next number but
// keeps its own spelling.
TEST_F(DirectDownloadTest, LinksThatComeOutWithOneNameAreNumbered) {
    server.file("/1/Bass.wav", "one");
    server.file("/2/Bass.wav", "two");
    server.file("/3/x", "three", disposition("attachment; filename=\"bass.WAV\""));
    const auto r = download(song("Twins", "", {server.url("/1/Bass.wav"), server.url("/2/Bass.wav"), server.url("/3/x")}));
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(files_under_downloads(), (QStringList{"Twins/Bass (2).wav", "Twins/Bass.wav", "Twins/bass (3).WAV"}));
    EXPECT_EQ(test::read_all(downloads + "/Twins/Bass (2).wav"), "two");

    // A later download into the folder writes over none of them: its
    // stem takes the next free name.
    server.file("/1/Bass.wav", "newer");
    // The same link now serves other bytes, so an overwritten file would show. The count goes on
    // from what is in the folder: the names up to (3) are taken, so this stem becomes "Bass
    // (4).wav".
    ASSERT_TRUE(download(song("Twins", "", {server.url("/1/Bass.wav")})).ok());
    EXPECT_EQ(test::read_all(downloads + "/Twins/Bass.wav"), "one");
    EXPECT_EQ(test::read_all(downloads + "/Twins/Bass (4).wav"), "newer");
}

TEST_F(DirectDownloadTest, FailedLinksAreReportedOneByOne) {
    server.file("/ok/Drums.wav", "d");
    // Declares 10,000 bytes but sends 3,000 before the connection ends, which must count as a
    // failure and not as a short stem.
    server.cut_off("/cut/Bass.wav", 10'000, QByteArray(3000, 'b'));
    const auto partial = download(song("Mixed", "Band",
                                       {server.url("/ok/Drums.wav"), "example.com/Keys.wav",
                                        server.url("/missing/Vox.wav"), server.url("/cut/Bass.wav"),
                                        "ftp://h/Gtr.wav"}));
    ASSERT_TRUE(partial.ok()) << partial.error;
    // One saved stem is enough for success. The four failures are the link without a scheme, the
    // 404, the cut transfer and the ftp link.
    EXPECT_EQ(partial.message, "Downloaded 1/5 stems (4 failed).");
    // Neither a truncated stem nor its temporary file stays behind.
    EXPECT_EQ(files_under_downloads(), (QStringList{"Mixed - Band/Drums.wav"}));

    const auto none = download(song("Lost", "", {"example.com/Keys.wav", server.url("/missing/Vox.wav"),
                                                 "ftp://h/Gtr.wav"}));
    ASSERT_FALSE(none.ok());
    // With nothing saved, the error has a heading and then one line for each failed link, in link
    // order, each beginning with the planned name without its extension.
    EXPECT_EQ(s(none.error),
              "No stems could be downloaded.\nKeys: Unsupported URL scheme: (none)\nVox: HTTP 404\n"
              "Gtr: Unsupported URL scheme: ftp");
    // The song folder stays, empty.
    EXPECT_TRUE(QFileInfo(downloads + "/Lost").isDir());
    // Blank entries are dropped before anything is fetched, so a list of blanks is answered as
    // having no links and not as two failed ones.
    EXPECT_EQ(download(song("Nothing", "", {" ", ""})).error, "No stem links provided for this song.");
}

TEST_F(DirectDownloadTest, SizeCapOnDeclaredAndReceivedBytes) {
    // Only three bytes are sent behind the huge declared length, so the check on the declared size
    // is exercised without moving gigabytes.
    server.cut_off("/huge/Drums.wav", 3'000'000'000LL, "abc");
    server.cut_off("/edge/Bass.wav", 2'147'483'648LL, "abc");
    auto r = download(song("Huge", "", {server.url("/huge/Drums.wav"), server.url("/edge/Bass.wav")}));
    ASSERT_FALSE(r.ok());
    const QStringList lines = s(r.error).split('\n');
    // The heading plus one line for each of the two links.
    ASSERT_EQ(lines.size(), 3);
    EXPECT_EQ(lines[1], "Drums: File too large (3.0 GB)");
    // Exactly the cap passes the declared check; this body then ends early.
    EXPECT_TRUE(lines[2].startsWith("Bass: ")) << lines[2].toStdString();
    EXPECT_FALSE(lines[2].contains("too large")) << lines[2].toStdString();
    EXPECT_TRUE(files_under_downloads().isEmpty()) << files_under_downloads().join(", ").toStdString();

    // Received bytes count too, also with no declared length.
    DirectDownloadSource small(1000);
    // 1,800 bytes in three parts against a cap of 1,000: the second part brings the total to 1,200
    // and so passes it. The other link sends exactly 1,000 bytes and is saved, so the cap is
    // inclusive for received bytes as well.
    server.streamed("/long/Keys.wav", {QByteArray(600, 'k'), QByteArray(600, 'k'), QByteArray(600, 'k')});
    server.file("/fits/Vox.wav", QByteArray(1000, 'v'));
    r = download(song("Capped", "", {server.url("/long/Keys.wav"), server.url("/fits/Vox.wav")}), small);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.message, "Downloaded 1/2 stems (1 failed).");
    EXPECT_EQ(files_under_downloads(), (QStringList{"Capped/Vox.wav"}));
}

TEST_F(DirectDownloadTest, FailureTextOfABodyPastTheCap) {
    DirectDownloadSource small(100);
    // 160 bytes against a cap of 100. As no length is declared, the message is the one for a body
    // that grew too long, not "File too large" with a size.
    server.streamed("/long/Keys.wav", {QByteArray(80, 'k'), QByteArray(80, 'k')});
    const auto r = download(song("Capped", "", {server.url("/long/Keys.wav")}), small);
    EXPECT_EQ(s(r.error), "No stems could be downloaded.\nKeys: Download exceeded the size limit");
    EXPECT_TRUE(files_under_downloads().isEmpty());
}

TEST_F(DirectDownloadTest, EmptyTitlesNeverWriteIntoTheDownloadsFolder) {
    server.file("/a/Drums.wav", "d");
    struct Case {
        const char *title;
        const char *artist;
        const char *folder;
    };
    // The cases share one downloads folder, so their order matters. The first takes "Untitled";
    // the third, whose title is empty once its ending is removed, is expected there too, while
    // ".." counts as another song and gets "Untitled (2)".
    for (const Case c : {Case{"", "", "Untitled"}, Case{"  ", "Band", "Untitled - Band"},
                         Case{" - Custom Backing Track MP3", "", "Untitled"}, Case{"..", "", "Untitled (2)"},
                         Case{".", "Band", ". - Band"}}) {
        SCOPED_TRACE(c.title);
        ASSERT_TRUE(download(song(c.title, c.artist, {server.url("/a/Drums.wav")})).ok());
        EXPECT_TRUE(QFileInfo(downloads + "/" + c.folder + "/Drums.wav").isFile());
    }
    // An empty folder name would put the stem straight into the downloads folder, and ".." would
    // put it one level higher; both places are checked.
    EXPECT_FALSE(QFileInfo(downloads + "/Drums.wav").exists());
    EXPECT_FALSE(QFileInfo(QFileInfo(downloads).path() + "/Drums.wav").exists());
}

// Songs the user sees apart whose folder names meet once named: the second
// gets a folder of its own, the first keeps its folder and stems, each is
// found as downloaded in its own folder, and downloading again reuses it.
TEST_F(DirectDownloadTest, SongsWhoseFolderNamesMeetNeverShareAFolder) {
    server.file("/first/Drums.wav", "first");
    server.file("/second/Drums.wav", "second");
    struct Case {
        const char *first_title, *first_artist, *second_title, *second_artist;
        const char *first_folder, *second_folder;
    };
    // The pairs meet in different ways: trailing dots are dropped, "/" becomes "_", and a title
    // with nothing usable left becomes "Untitled". The first two rows swap the order, showing that
    // whichever song is downloaded first keeps the plain name.
    const Case cases[] = {
        {"Choir", "", "Choir.", "", "Choir", "Choir (2)"},
        {"Choir.", "", "Choir", "", "Choir", "Choir (2)"},
        {"Wait", "", "Wait...", "", "Wait", "Wait (2)"},
        {"AC_DC", "", "AC/DC", "", "AC_DC", "AC_DC (2)"},
        {"Hymn", "Band.", "Hymn", "Band", "Hymn - Band", "Hymn - Band (2)"},
        {"", "", "..", "", "Untitled", "Untitled (2)"},
        {".", "", "..", "", "Untitled", "Untitled (2)"},
        {".", "Band.", ".", "Band", ". - Band", ". - Band (2)"},  // hidden folders on this system
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.first_title) + " / " + c.second_title);
        downloads = path(QStringLiteral("case%1").arg(n++));
        const SongInfo first = song(c.first_title, c.first_artist, {server.url("/first/Drums.wav")});
        const SongInfo second = song(c.second_title, c.second_artist, {server.url("/second/Drums.wav")});
        ASSERT_TRUE(download(first).ok());
        ASSERT_TRUE(download(second).ok());
        // Downloaded again on purpose: it must return to its numbered folder. Were the folder not
        // recognised, a third one would appear and the count of two below would fail.
        ASSERT_TRUE(download(second).ok());
        const QString a = downloads + "/" + c.first_folder, b = downloads + "/" + c.second_folder;
        EXPECT_EQ(test::read_all(a + "/Drums.wav"), "first");
        EXPECT_EQ(test::read_all(b + "/Drums.wav"), "second");
        // Hidden is needed for the last row, whose folders begin with a dot.
        EXPECT_EQ(QDir(downloads).entryList(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden).size(), 2);
        EXPECT_TRUE(is_downloaded(downloads, first));
        EXPECT_TRUE(is_downloaded(downloads, second));
        EXPECT_EQ(resolve_song_folder(downloads, first), a);
        EXPECT_EQ(resolve_song_folder(downloads, second), b);
    }
}

// A folder of the song's name that the program did not mark is the user's:
// the download takes the next free numbered folder and marks that one,
// leaving every file of the user's as it was and adding none beside them.
TEST_F(DirectDownloadTest, AnUnmarkedFolderOfTheSongsNameIsLeftAsItWas) {
    server.file("/band/Bass.wav", "downloaded bass");
    server.file("/band/Drums.wav", "downloaded drums");
    struct Case {
        const char *name;
        QStringList users;  // files of the user's, under the downloads folder
        const char *folder;  // where the download goes
    };
    const Case cases[] = {
        {"same stem names", {"Wonderwall - Oasis/Bass.wav"}, "Wonderwall - Oasis (2)"},
        {"an empty folder", {"Wonderwall - Oasis/.keep"}, "Wonderwall - Oasis (2)"},
        {"numbered ones too",
         {"Wonderwall - Oasis/Bass.wav", "Wonderwall - Oasis (2)/Drums.wav"},
         "Wonderwall - Oasis (3)"},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        downloads = path(QStringLiteral("case%1").arg(n++));
        // Each of the user's files holds its own path as text, so a file that was overwritten or
        // swapped with another shows up in the comparison.
        for (const QString &f : c.users) write_file(QDir(home()).relativeFilePath(downloads + "/" + f), "mine: " + f.toUtf8());
        const auto before = test::files_with_bytes(downloads);
        const SongInfo wonderwall = song("Wonderwall", "Oasis", {server.url("/band/Bass.wav"), server.url("/band/Drums.wav")});
        // The second download finds the same folder, and numbers its stems
        // beside the first one's.
        for (int round = 0; round < 2; ++round) ASSERT_TRUE(download(wonderwall).ok());
        auto after = test::files_with_bytes(downloads);
        const std::string f = std::string(c.folder) + "/";
        EXPECT_EQ(after[f + "Bass.wav"], "downloaded bass");
        EXPECT_EQ(after[f + "Drums.wav"], "downloaded drums");
        EXPECT_EQ(after[f + "Bass (2).wav"], "downloaded bass");
        EXPECT_EQ(after[f + "Drums (2).wav"], "downloaded drums");
        EXPECT_TRUE(after.count(f + MARKER_NAME.toStdString()));
        // Takes out everything the two downloads were expected to add. What remains must equal the
        // earlier snapshot, so a changed user file, or a stray stem or marker beside one, fails
        // the test.
        for (const std::string &name : {std::string("Bass.wav"), std::string("Drums.wav"), std::string("Bass (2).wav"),
                                        std::string("Drums (2).wav"), MARKER_NAME.toStdString()})
            after.erase(f + name);
        EXPECT_EQ(after, before);
        EXPECT_EQ(resolve_song_folder(downloads, wonderwall).toStdString(), (downloads + "/" + c.folder).toStdString());
    }
}

TEST_F(DirectDownloadTest, RedirectsAreFollowedAndNamesComeFromTheLink) {
    // The name comes from the link the song gave. Had it come from the redirect's target, the stem
    // would be named after "blob-1".
    server.redirect("/old/Guitar.wav", server.url("/store/blob-1"));
    server.file("/store/blob-1", "gtr");
    const auto r = download(song("Moved", "", {server.url("/old/Guitar.wav")}));
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(files_under_downloads(), (QStringList{"Moved/Guitar.wav"}));
    EXPECT_EQ(server.hits("/store/blob-1"), 1);
}

// The stem is what the HTTP client reads of the answer: a head cut before
// its end writes nothing, and a length beside chunks or given twice alike
// frames nothing the client does not read whole.
TEST_F(DirectDownloadTest, AStemIsTheAnswerAsTheClientReadsIt) {
    const QByteArray head = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n";
    struct Row {
        QString name;
        QByteArray answer;
        QByteArray stem;  // null: the link fails
        std::string error = {};  // a part of the failure's text
    };
    std::vector<Row> rows{
        {"chunked beside a huge Content-Length",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 99999999999\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
         "hello"},
        {"two equal Content-Length lines", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\nhello",
         "hello"},
        // A transfer coding nobody asked for, cut inside its coded stream.
        {"gzip coding cut inside its stream",
         [] {
             // A gzip stream ends with an 8-byte trailer, so dropping 12 bytes also cuts into the
             // compressed data. The chunk's size is computed from the shortened data, which leaves
             // the chunked framing whole: only the gzip layer can notice the loss.
             const QByteArray cut = gzip_compress(QByteArray(200000, 'x') + QByteArray("stem end")).chopped(12);
             return "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n" +
                    QByteArray::number(cut.size(), 16) + "\r\n" + cut + "\r\n0\r\n\r\n";
         }(),
         {}, "Drums: the answer was cut off inside its gzip coding"},
    };
    // Covers each proper prefix of the 38-byte head, from an empty answer to one lacking only the
    // last newline. The null stem marks all of these rows as failures.
    for (qsizetype cut = 0; cut < head.size(); ++cut)
        rows.push_back({QStringLiteral("head cut after %1 bytes").arg(cut), head.left(cut), {}});
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name.toStdString());
        const test::RawHttpPeer peer([bytes = row.answer](const QByteArray &) { return test::RawAnswer{bytes, false, true}; });
        const auto r = download(song("Raw", "", {peer.url("/Drums.wav")}));
        // Null, not empty, is what marks a failing row; a stem of zero bytes would have to be
        // written as a non-null empty array.
        if (row.stem.isNull()) {
            EXPECT_FALSE(r.ok()) << r.message;
            // Rows without an error text pass here whatever the message is, since an empty string
            // is found in every string.
            EXPECT_NE(r.error.find(row.error), std::string::npos) << r.error;
            EXPECT_TRUE(files_under_downloads().isEmpty()) << files_under_downloads().join(", ").toStdString();
        } else {
            ASSERT_TRUE(r.ok()) << r.error;
            EXPECT_EQ(test::read_all(downloads + "/Raw/Drums.wav"), row.stem);
        }
        // Rows share one song folder. Without this, a stem saved by one row would break the "no
        // files" check of a later failing row, and the next saved stem would become "Drums
        // (2).wav".
        QDir(downloads + "/Raw").removeRecursively();
    }
}

// A link of a few KiB whose transfer codings inflate to 8 GiB costs what
// any stem does: it ends at the size cap, or as soon as its thread is asked
// to stop, and leaves nothing behind.
TEST_F(DirectDownloadTest, AStemThatInflatesWithoutBoundEndsAtTheCapOrWhenItsThreadStops) {
    // The zeros are compressed three times, matching the three gzip codings in the header, so the
    // client has to undo all of them before it reaches the 8 GiB body.
    const QByteArray coded = gzip_compress(gzip_compress(test::gzipped_zeros(8LL << 30), 9), 9);
    const QByteArray answer = "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, gzip, gzip\r\n\r\n" + coded;
    const test::RawHttpPeer peer([answer](const QByteArray &) { return test::RawAnswer{answer, false, true}; });
    const auto fetch = [&](const QString &title, DirectDownloadSource &source) {
        return download(song(title, "", {peer.url("/Drums.wav")}), source);
    };
    // 64 MiB, a 128th of what the body would inflate to.
    DirectDownloadSource capped(64LL << 20);
    auto r = fetch("Capped", capped);
    EXPECT_EQ(r.error, "No stems could be downloaded.\nDrums: Download exceeded the size limit");

    // Asked to stop long before the cap, as a thread that must end does.
    DirectDownloadSource source;
    QElapsedTimer clock;
    // The lambda writes the shared result from the worker thread. The test reads it only after
    // wait() has returned, which is what keeps the two threads from touching it at once.
    std::unique_ptr<QThread> thread(QThread::create([&] { r = fetch("Stopped", source); }));
    clock.start();
    thread->start();
    QThread::msleep(100);
    // This only sets a flag on the thread; nothing is stopped by force. The download has to look
    // at the flag while it inflates, or it would run on to the cap.
    thread->requestInterruption();
    ASSERT_TRUE(thread->wait(20'000)) << "the download went on";
    // The clock also covers the 100 ms sleep before the request, leaving about 1.4 seconds for the
    // download to notice it and end.
    EXPECT_LT(clock.elapsed(), 1500);
    EXPECT_EQ(r.error, "No stems could be downloaded.\nDrums: cancelled");
    EXPECT_TRUE(files_under_downloads().isEmpty()) << files_under_downloads().join(", ").toStdString();
}

TEST_F(DirectDownloadTest, HooksSeePlannedAndSavedNamesAndTheirFailuresAreSkipped) {
    server.file("/a/Drums.wav", "d", disposition("attachment; filename=\"Kit.wav\""));
    server.file("/b/Lead%20Vocals.mp3", "v");
    std::vector<std::map<std::string, std::string>> records;
    std::string found_folder, found_title;
    std::vector<std::string> statuses, progress, saved;
    hooks.status = [&](const std::string &t) { statuses.push_back(t); };
    hooks.stems_found = [&](const auto &stems, const std::string &folder, const std::string &title,
                            const std::string &, const nlohmann::ordered_json &sanitized) {
        records = stems;
        found_folder = folder;
        found_title = title;
        EXPECT_TRUE(sanitized.is_object());
        // Thrown after the values are stored, so the test can still check them while proving that
        // a failing hook does not stop the download. The stem_saved hook does the same for each
        // stem.
        throw std::runtime_error("precompute is down");
    };
    hooks.stem_progress = [&](int i, int n, const std::string &name) {
        // The position counts from one, unlike the zero-based "index" in the stem records.
        progress.push_back(std::to_string(i) + "/" + std::to_string(n) + " " + name);
    };
    hooks.stem_saved = [&](const std::string &name, const std::string &path, const std::string &role) {
        saved.push_back(name + "|" + role + "|" + QFileInfo(s(path)).fileName().toStdString());
        throw std::runtime_error("hash failed");
    };
    const auto r = download(song("Hooked - Custom Backing Track MP3", "", {server.url("/a/Drums.wav"),
                                                                             server.url("/b/Lead%20Vocals.mp3")}));
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r.message, "Downloaded 2 stems.");
    EXPECT_EQ(statuses, std::vector<std::string>{"Preparing…"});
    ASSERT_EQ(records.size(), 2u);
    // The planned name comes from the link, though the server names it Kit.
    EXPECT_EQ(records[0].at("name"), "Drums");
    EXPECT_EQ(records[0].at("index"), "0");
    EXPECT_EQ(records[0].at("role"), "Drums");
    EXPECT_EQ(records[1].at("name"), "Lead Vocals");
    EXPECT_EQ(records[1].at("role"), "Vocals");
    EXPECT_FALSE(records[1].at("bus_id").empty());
    EXPECT_EQ(found_title, "Hooked");
    EXPECT_EQ(QFileInfo(s(found_folder)).fileName(), "Hooked");
    EXPECT_EQ(progress, (std::vector<std::string>{"1/2 Drums", "2/2 Lead Vocals"}));
    // The first stem is saved under the server's name, "Kit", but keeps the role "Drums" from its
    // planned name. The progress texts, by contrast, use the planned names throughout.
    EXPECT_EQ(saved, (std::vector<std::string>{"Kit|Drums|Kit.wav", "Lead Vocals|Vocals|Lead Vocals.mp3"}));
}

TEST(DirectSource, DescribesItself) {
    DirectDownloadSource source;
    EXPECT_EQ(source.id, "direct");
    EXPECT_EQ(source.display_name, "Direct Links");
    EXPECT_FALSE(source.supports_library);
    EXPECT_TRUE(source.picker_label.empty());
    // Direct links need no setup, so the source reports itself ready with an empty message. The
    // coordinator and picker checked below are null, which code that handles sources in general
    // has to allow for.
    EXPECT_EQ(source.is_configured(), (std::pair<bool, std::string>{true, {}}));
    EXPECT_EQ(source.get_verification_coordinator(), nullptr);
    EXPECT_EQ(source.create_picker(), nullptr);
}

} // namespace
} // namespace qv
