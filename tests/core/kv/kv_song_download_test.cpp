// A bought song's stems downloaded from the mixer (titles, stem names, tempo,
// the song folder, metadata, retries, checks) and the account's song list
// read from the "My Files" pages, sequentially and in parallel; the browser
// tests drive a real headless Chromium against the fake site.
#include "core/acquisition/download_folders.h"
#include "support/build_paths.h"
#include "core/browser/webdriver_driver.h"
#include "core/kv/kv_downloader.h"
#include "fakes/fake_kv_site.h"
#include "support/browser_kit.h"
#include "support/temp_env.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <mutex>

using namespace qv;
using namespace qv::kv;

namespace {

// The expected values show how the three inputs rank. The backing-track suffix is cut, the artist
// comes from the caller or else from the page, and a user title replaces only the title. In the
// fifth case the user's "My Hello" wins while "Adele" is still read off the page. In the last case
// a user title of two blanks counts as none, so the page title stays.
TEST(KVSongNaming, TitleSettlement) {
    struct Case {
        const char *page_title, *artist, *user_title, *clean, *artist_out;
    };
    const Case cases[] = {
        // Given artist: every " - <artist>" goes.
        {"Hello - Adele - Custom Backing Track MP3", "Adele", "", "Hello", "Adele"},
        // No artist given: taken from the page.
        {"Hello - Adele", "", "", "Hello", "Adele"},
        // Given artist not in the title: the text before the first " - ", artist kept.
        {"Song - Other - Custom Backing Track MP3", "Band", "", "Song", "Band"},
        {"Plain Title", "", "", "Plain Title", ""},
        // The user's own title wins, without the suffix.
        {"Hello - Adele", "", "My Hello - Custom Backing Track MP3", "My Hello", "Adele"},
        {"Unknown Song", "", "  ", "Unknown Song", ""},
    };
    for (const Case &c : cases) {
        const KVSongTitle t = KVDownloader::_settle_title(QString::fromUtf8(c.page_title), QString::fromUtf8(c.artist),
                                                          QString::fromUtf8(c.user_title));
        EXPECT_EQ(t.clean_title, QString::fromUtf8(c.clean)) << c.page_title;
        EXPECT_EQ(t.artist, QString::fromUtf8(c.artist_out)) << c.page_title;
    }
}

// A click stem is shortened only when its whole name, trimmed and in any case, is "Click" or
// "Click Track"; "Drum Click Count" and "Intro Click" stay as they are. Each character a file name
// can't hold becomes one underscore, so "Bass / Keys: 2?" gives "Bass _ Keys_ 2_" with its spaces
// kept.
TEST(KVSongNaming, StemNames) {
    const std::pair<const char *, const char *> cases[] = {
        {"Intro count", "Intro Count"},  {"Click Track", "Click"},         {"Click", "Click"},
        {" click ", "Click"},            {"Drum Click Count", "Drum Click Count"},
        {"Intro Click", "Intro Click"},  {"Bass / Keys: 2?", "Bass _ Keys_ 2_"},
    };
    for (const auto &[name, stem] : cases)
        EXPECT_EQ(KVDownloader::_stem_name(QString::fromUtf8(name)), QString::fromUtf8(stem)) << name;
}

// Patterns are tried in turn and the first number in range wins. In "tempo: 29 and 90 bpm" the
// tempo pattern finds 29, which is too low, and the bpm pattern then finds 90. In "400 bpm, later
// 120 bpm" the bpm pattern stops at 400 and never looks at the 120, so the result is empty.
TEST(KVSongNaming, TempoTexts) {
    const std::pair<const char *, std::optional<int>> cases[] = {
        {"Tempo: 128", 128},
        {"Tempo 1200", 120},            // at most three digits
        {"400 bpm, later 120 bpm", {}},  // only the first match of a pattern counts
        {"96", 96},
        {" 96 ", 96},
        {"♩ = 84", 84},
        {"Key: C major", {}},
        {"", {}},
        {"301", {}},
        {"tempo: 29 and 90 bpm", 90},  // a pattern out of range lets the next one try
    };
    for (const auto &[text, bpm] : cases) EXPECT_EQ(KVDownloader::_parse_bpm(QString::fromUtf8(text)), bpm) << text;
}

// The page number replaces an existing one where it stands, or is appended. The rest of the query
// is parsed and rebuilt, which has visible effects: in "a=1&empty=&a=2" the repeated key keeps its
// first place but its last value, and the empty one is dropped, giving "a=2&page=4". A fragment
// such as "#top" stays at the end.
TEST(KVSongNaming, PageParameter) {
    const std::tuple<const char *, int, const char *> cases[] = {
        {"https://x/my/download.html?file_type=1&page=3", 7, "https://x/my/download.html?file_type=1&page=7"},
        {"https://x/my/download.html", 2, "https://x/my/download.html?page=2"},
        {"https://x/my/download.html?a=1&empty=&a=2", 4, "https://x/my/download.html?a=2&page=4"},
        // Values keep what they say: re-encoded as a form query.
        {"https://x.example/d.html?q=a%26b&r=c%3Dd&s=e%2Bf&t=50%25", 2,
         "https://x.example/d.html?q=a%26b&r=c%3Dd&s=e%2Bf&t=50%25&page=2"},
        {"https://x.example/d.html?x+y=a+b", 3, "https://x.example/d.html?x+y=a+b&page=3"},
        {"https://x.example/d.html?name=Caf%C3%A9&page=1#top", 5,
         "https://x.example/d.html?name=Caf%C3%A9&page=5#top"},
        // A "%" without two hex digits means itself.
        {"https://x.example/d.html?q=%zz", 2, "https://x.example/d.html?q=%25zz&page=2"},
        {"https://x.example/d.html?q=50%&r=%4", 3, "https://x.example/d.html?q=50%25&r=%254&page=3"},
    };
    for (const auto &[url, n, want] : cases)
        EXPECT_EQ(KVDownloader::_with_page_param(QString::fromUtf8(url), n), QString::fromUtf8(want)) << url;
}

class KVSongFolderTest : public test::TempEnvTest {};

TEST_F(KVSongFolderTest, TitlesThatNameNoFolderAndTitlesSharedByTwoSongs) {
    // An empty title, "." and ".." get a fixed folder name because joined to the output path they
    // would mean the output folder itself or its parent, and stems would land outside a song
    // folder.
    const QString out = path("out");
    const std::pair<const char *, const char *> names[] = {
        {"", "Untitled"}, {".", "Untitled"}, {"..", "Untitled"}, {"A/B: C?", "A_B_ C_"}, {"Hello", "Hello"}};
    for (const auto &[title, folder] : names)
        EXPECT_EQ(KVDownloader::_song_folder(out, QString::fromUtf8(title), "a/song"), QDir(out).filePath(folder)) << title;

    // A folder of that title holding another song's metadata is not reused.
    ASSERT_TRUE(QDir().mkpath(QDir(out).filePath("Hello")));
    QFile meta(QDir(out).filePath("Hello/metadata.json"));
    ASSERT_TRUE(meta.open(QIODevice::WriteOnly));
    meta.write(R"({"title": "Hello", "kv_slug": "adele/hello"})");
    // Closing flushes the JSON to disk; the lookups below read the file by path and need the slug
    // in it.
    meta.close();
    EXPECT_EQ(KVDownloader::_song_folder(out, "Hello", "adele/hello"), QDir(out).filePath("Hello"));
    // The slug stored in the folder is "adele/hello", so the other song gets its own slug added in
    // brackets, with "/" turned into "_" to keep it a single folder level.
    EXPECT_EQ(KVDownloader::_song_folder(out, "Hello", "lionel-richie/hello"),
              QDir(out).filePath("Hello (lionel-richie_hello)"));

    // The Downloader marks a row downloaded only by its own song's stems.
    QFile stem(QDir(out).filePath("Hello/Drums.mp3"));
    ASSERT_TRUE(stem.open(QIODevice::WriteOnly));
    // The stem is left empty: a file of that name beside matching metadata is enough for the row
    // to count as downloaded.
    stem.close();
    // Both rows share title and folder name, so only the song path inside the address can tell
    // them apart. It matches the stored slug for the first row and not for the second.
    SongInfo adele{"Hello", "https://x/custombackingtrack/adele/hello.html", "Adele", "", "kv", {}, false};
    SongInfo lionel{"Hello", "https://x/custombackingtrack/lionel-richie/hello.html", "Lionel Richie", "", "kv", {}, false};
    EXPECT_TRUE(is_downloaded(out, adele));
    EXPECT_FALSE(is_downloaded(out, lionel));
}

// ---- real browser -----------------------------------------------------------

class KVDownloadTest : public test::ChromiumTest {
protected:
    void SetUp() override {
        test::ChromiumTest::SetUp();
        // A skip in the base SetUp returns only from that function, so it has to be checked here
        // before the rest of the fixture is prepared.
        if (IsSkipped()) return;
        coordinator_ = std::make_shared<HumanVerificationCoordinator>(std::chrono::milliseconds(2000));
        site_.add_account("alice", "pw-alice");
    }

    // Keeps the browser real but makes it countable, points the downloader at the fake site and
    // replaces waiting with recording. The lambdas hold a pointer to the fixture, so a downloader
    // built from them must not outlive it; the tests keep theirs as locals.
    KVDownloader::Seams seams() {
        KVDownloader::Seams s;
        const browser::ChromiumPaths paths = *paths_;
        s.driver_factory = [paths, this] {
            ++drivers_made_;
            return browser::make_webdriver_driver(paths);
        };
        s.coordinator = coordinator_;
        s.base_url = site_.base_url();
        // Returns at once, so retry waits cost no test time, and notes the requested length
        // instead. The lock allows calls from more than one thread.
        s.sleep = [this](std::chrono::milliseconds ms) {
            std::lock_guard lock(pauses_lock_);
            pauses_.push_back(int(ms.count()));
        };
        return s;
    }

    // Leaves out pauses under five seconds, so a test can check the retry waits without depending
    // on how many short pauses the page handling asks for.
    std::vector<int> long_pauses() {
        std::lock_guard lock(pauses_lock_);
        std::vector<int> out;
        for (int p : pauses_)
            if (p >= 5000) out.push_back(p);
        return out;
    }

    QString song_url(const QString &slug) const { return site_.base_url() + "/custombackingtrack/" + slug + ".html"; }

    std::shared_ptr<HumanVerificationCoordinator> coordinator_;
    test::FakeKvSite site_;
    // Atomic because the factory may run on a thread other than the one reading the count.
    std::atomic_int drivers_made_{0};
    std::mutex pauses_lock_;
    std::vector<int> pauses_;
};

TEST_F(KVDownloadTest, DownloadsEveryStemWithMetadataAndThePreCountOnTheFirstOnly) {
    test::FakeKvSite::SongSpec spec;
    spec.heading = QString::fromUtf8("Café Song - The Band - Custom Backing Track MP3");
    // The names cover the awkward cases together: a double space that is collapsed, two names that
    // both settle on "Click.mp3", and a blank one that is called after its zero-based position,
    // "Track 5", although it is reported as 6 of 6.
    spec.tracks = {"Intro count", "Click  Track", "Click", "Drum Click Count", "Bass", ""};
    spec.extra_html = "<ul class=\"custom__song-details\"><li>Key: C</li><li>Tempo: 128 BPM</li></ul>";
    site_.add_song("the-band/cafe-song", spec);

    KVDownloader s(true, "www.example.test", false, seams());
    // Declared after the downloader, so it is destroyed first, while the downloader still exists.
    // Its start result has to be checked before the session is used.
    KVDownloader::Scope scope(s);
    ASSERT_TRUE(scope.started.ok()) << scope.started.error().toStdString();
    ASSERT_TRUE(s.login("alice", "pw-alice").ok());

    std::vector<std::tuple<int, int, QString>> progress;
    std::vector<QString> done;
    QString discovered_dir;
    int discovered_tracks = 0;
    // The callbacks only record what they are given; the checks come after the call, where a
    // failed assertion can end the test.
    auto r = s.download_song(
        song_url("the-band/cafe-song"), path("out"), std::nullopt,
        [&](int i, int n, const QString &name) { progress.emplace_back(i, n, name); }, {}, {}, {}, false,
        [&](const std::vector<KVTrack> &tracks, const QString &dir, const QString &, const QString &, const ojson &) {
            discovered_tracks = int(tracks.size());
            discovered_dir = dir;
        },
        [&](const QString &name, const QString &file, const QString &) { done.push_back(name + " -> " + QFileInfo(file).fileName()); });
    ASSERT_TRUE(r.ok()) << r.error().toStdString();
    const QString dir = QDir(path("out")).filePath(QString::fromUtf8("Café Song"));
    // The count is of tracks handled, not of files fetched: six here, although only five downloads
    // reach the site.
    EXPECT_EQ(*r, "Successfully downloaded 6 tracks to " + dir);
    EXPECT_EQ(discovered_dir, dir);
    EXPECT_EQ(discovered_tracks, 6);
    ASSERT_EQ(progress.size(), 6u);
    EXPECT_EQ(progress[1], std::make_tuple(2, 6, QString("Click Track")));
    EXPECT_EQ(progress[5], std::make_tuple(6, 6, QString("Track 5")));

    // The second "Click" finds the first one's file and is not downloaded,
    // yet still reported.
    const std::vector<QString> want_done = {"Intro count -> Intro Count.mp3", "Click Track -> Click.mp3",
                                            "Click -> Click.mp3", "Drum Click Count -> Drum Click Count.mp3",
                                            "Bass -> Bass.mp3", "Track 5 -> Track 5.mp3"};
    EXPECT_EQ(done, want_done);
    const auto downloads = site_.downloads();
    // Pairs of soloed track and pre-count flag, in request order. Track 2 is absent because its
    // file was already there, and the flag is set for track 0 alone; a pre-count on further stems
    // would shift them against each other.
    std::vector<std::pair<int, bool>> got;
    for (const auto &d : downloads) got.emplace_back(d.solo, d.precount);
    const std::vector<std::pair<int, bool>> want = {{0, true}, {1, false}, {3, false}, {4, false}, {5, false}};
    EXPECT_EQ(got, want);
    // Each stem holds its own soloed mix, and nothing half-written is left.
    for (const auto &[file, solo] : std::vector<std::pair<QString, int>>{{"Intro Count.mp3", 0}, {"Bass.mp3", 4}})
        EXPECT_EQ(test::read_all(QDir(dir).filePath(file)), test::FakeKvSite::stem_bytes("the-band/cafe-song", solo, solo == 0));
    EXPECT_TRUE(QDir(dir).entryList({"*.part"}, QDir::Files).isEmpty());

    QByteArray meta = test::read_all(QDir(dir).filePath("metadata.json"));
    // The fake site's own address is swapped for a fixed word, so the golden file doesn't depend
    // on where the site listens.
    meta.replace(site_.base_url().toUtf8(), "BASE");
    // Compared as whole text, so a change in key order or formatting fails as well as a changed
    // value.
    EXPECT_EQ(meta.toStdString(),
              test::read_all(qv::test::source_path("/tests/core/kv/golden/song_metadata.json")).toStdString());
}

TEST_F(KVDownloadTest, ACutStemIsRetriedThenFetchedAgainOnTheNextRun) {
    test::FakeKvSite::SongSpec spec;
    spec.tracks = {"Drums", "Bass", "Keys"};
    spec.cut_track = 1;
    // Far more cuts than one run makes attempts, so track 1 can't succeed until the song is
    // registered again.
    spec.cut_times = 1000;
    site_.add_song("artist/song", spec);

    KVDownloader s(true, "www.example.test", false, seams());
    KVDownloader::Scope scope(s);
    ASSERT_TRUE(scope.started.ok());
    ASSERT_TRUE(s.login("alice", "pw-alice").ok());
    auto r = s.download_song(song_url("artist/song"), path("out"));
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().startsWith("Failed to download 'Bass' after 3 attempts: ")) << r.error().toStdString();
    // Three attempts have two waits between them, 5000 ms and then 10000 ms; no wait follows the
    // last failure.
    EXPECT_EQ(long_pauses(), (std::vector<int>{5000, 10000}));
    const QDir dir(path("out/Song"));
    // Stems finished before the failure stay, while the cut one leaves neither a final file nor a
    // partial one. The next run depends on this, since it takes a file under its final name as
    // complete.
    EXPECT_TRUE(dir.exists("Drums.mp3"));
    EXPECT_FALSE(dir.exists("Bass.mp3"));
    EXPECT_TRUE(dir.entryList({"*.part"}, QDir::Files).isEmpty());

    // The next run skips the stem on disk and fetches the others.
    spec.cut_track = -1;
    // Registered again under the same address, this time without a cut, so the second run can
    // complete.
    site_.add_song("artist/song", spec);
    auto again = s.download_song(song_url("artist/song"), path("out"));
    ASSERT_TRUE(again.ok()) << again.error().toStdString();
    EXPECT_EQ(test::read_all(dir.filePath("Bass.mp3")), test::FakeKvSite::stem_bytes("artist/song", 1, false));
    // The site's log covers both runs, so a total of one request for track 0 means the second run
    // did not fetch it again.
    int drums = 0;
    for (const auto &d : site_.downloads()) drums += d.solo == 0;
    EXPECT_EQ(drums, 1);
}

// Solves a check as a person would: the clearance cookie lands in the session.
class SolvingSession : public KVDownloader {
public:
    using KVDownloader::KVDownloader;
    int solves = 0;
    // Reports success only after the cookie has been added to this session's browser context, so
    // the page that is opened next already carries it.
    bool _interactive_solve(const QString &, ThreadEvent &) override {
        ++solves;
        // Only the host part is wanted: a cookie's domain has no scheme or port.
        const QUrl base(base_url());
        (void)context()->add_cookies({ojson{{"name", "cf_clearance"}, {"value", "passed"},
                                            {"domain", base.host().toStdString()}, {"path", "/"}}});
        return true;
    }
};

TEST_F(KVDownloadTest, ACheckDuringTheStemsReopensTheSongPageOnceAndNotPurchasedIsTold) {
    test::FakeKvSite::SongSpec spec;
    spec.tracks = {"Drums", "Bass", "Keys"};
    // The check appears once the first stem is through, so two stems are still to come when the
    // session has to recover.
    spec.check_after_track = 0;
    site_.add_song("artist/checked", spec);
    test::FakeKvSite::SongSpec cart;
    cart.bought = false;
    site_.add_song("artist/cart", cart);

    // The third argument is true in the two tests that answer a check through _interactive_solve
    // and false in the others of this fixture.
    SolvingSession s(true, "www.example.test", true, seams());
    KVDownloader::Scope scope(s);
    ASSERT_TRUE(scope.started.ok());
    ASSERT_TRUE(s.login("alice", "pw-alice").ok());
    auto r = s.download_song(song_url("artist/checked"), path("out"));
    ASSERT_TRUE(r.ok()) << r.error().toStdString();
    EXPECT_EQ(s.solves, 1);
    // One request opens the song and one reopens it after the solve. A third would mean that the
    // page is loaded again for each remaining stem.
    EXPECT_EQ(site_.requests_to("/custombackingtrack/artist/checked.html"), 2);
    for (const char *f : {"Drums.mp3", "Bass.mp3", "Keys.mp3"}) EXPECT_TRUE(QDir(path("out/Song")).exists(f)) << f;

    auto not_bought = s.download_song(song_url("artist/cart"), path("out2"));
    ASSERT_FALSE(not_bought.ok());
    // Callers recognise this case through the helper, not the text, so both are checked.
    EXPECT_TRUE(is_song_not_purchased_error(not_bought));
    EXPECT_EQ(not_bought.error(), "Song is not purchased on this account.");
}

// A person who never gets past the check.
class NeverSolvingSession : public KVDownloader {
public:
    using KVDownloader::KVDownloader;
    int solves = 0;
    // Claims success without changing anything in the session. The scrape therefore has to find
    // out by loading the page again that the check is still there.
    bool _interactive_solve(const QString &, ThreadEvent &) override { return ++solves, true; }
};

TEST_F(KVDownloadTest, ACheckStillThereAtTheFourthLibraryLoadFailsTheScrape) {
    // The account does own a song, so an empty result could not pass for a correct one.
    site_.set_library("alice", test::FakeKvSite::Library{{{{"Song", "Artist", "/custombackingtrack/a/b.html"}}}});
    site_.set_library_check(true);
    NeverSolvingSession s(true, "www.example.test", true, seams());
    KVDownloader::Scope scope(s);
    ASSERT_TRUE(scope.started.ok());
    ASSERT_TRUE(s.login("alice", "pw-alice").ok());
    // An empty list here would replace the user's whole catalogue.
    auto songs = s.fetch_library();
    ASSERT_FALSE(songs.ok());
    EXPECT_TRUE(is_human_verification_error(songs)) << songs.error().toStdString();
    // Every load meets the check and asks for one solve, so solves and page requests are both
    // four, and then the scrape gives up with an error.
    EXPECT_EQ(s.solves, 4);
    EXPECT_EQ(site_.requests_to("/my/download.html"), 4);
}

// ---- library scrape ----------------------------------------------------------

test::FakeKvSite::Library catalogue(int pages) {
    // Each page adds two songs that count, so 14 pages give 28 and 3 give 6. The extra rows on
    // page 2 must not change that: one repeats a song from page 1 and the other has an address of
    // another kind. With a single page there are no extras.
    test::FakeKvSite::Library lib;
    for (int p = 1; p <= pages; ++p) {
        std::vector<test::FakeKvSite::LibraryRow> rows;
        rows.push_back({QStringLiteral("Song %1a").arg(p), QStringLiteral("Artist %1").arg(p),
                        QStringLiteral("/custombackingtrack/a%1/one.html").arg(p)});
        // No artist in this row, which has to come out as an empty artist and not as a lost song.
        rows.push_back({QStringLiteral("Song %1b").arg(p), {}, QStringLiteral("/custombackingtrack/b%1/two.html").arg(p)});
        if (p == 2) {
            rows.push_back({"Song 1a", "Artist 1", "/custombackingtrack/a1/one.html"});  // also on page 1
            rows.push_back({"Karaoke", "X", "/mp3-backingtrack/x/karaoke.html"});         // no custom track
        }
        lib.pages.push_back(rows);
    }
    return lib;
}

std::vector<std::string> titles(const std::vector<SongInfo> &songs) {
    std::vector<std::string> out;
    for (const SongInfo &s : songs) out.push_back(s.title);
    return out;
}

TEST_F(KVDownloadTest, BothScrapesListTheSameSongsAcrossAGrowingPaginationWindow) {
    site_.set_library("alice", catalogue(14));
    KVDownloader s(true, "www.example.test", false, seams());
    KVDownloader::Scope scope(s);
    ASSERT_TRUE(scope.started.ok());
    ASSERT_TRUE(s.login("alice", "pw-alice").ok());

    // Atomic because the parallel pass may report pages from several threads.
    std::atomic_int pages{0};
    auto sequential = s.fetch_library([&] { ++pages; });
    ASSERT_TRUE(sequential.ok()) << sequential.error().toStdString();
    // One call for each page, so a page that is skipped or read twice shows up even when the song
    // list comes out right.
    EXPECT_EQ(pages, 14);
    ASSERT_EQ(sequential->size(), 28u);
    EXPECT_EQ((*sequential)[0].title, "Song 1a");
    EXPECT_EQ((*sequential)[0].artist, "Artist 1");
    // The row holds only a path; the scrape has to complete it with the site's address.
    EXPECT_EQ((*sequential)[0].url, (site_.base_url() + "/custombackingtrack/a1/one.html").toStdString());
    EXPECT_EQ((*sequential)[1].artist, "");
    // The third entry is the first song of page 2, so the list follows page order and then row
    // order.
    EXPECT_EQ((*sequential)[2].title, "Song 2a");
    EXPECT_EQ(sequential->back().title, "Song 14b");

    pages = 0;
    // The session's own browser is already counted, so only the difference tells what the parallel
    // pass started.
    const int drivers_before = drivers_made_;
    auto parallel = s.fetch_library_parallel([&] { ++pages; });
    ASSERT_TRUE(parallel.ok()) << parallel.error().toStdString();
    EXPECT_EQ(drivers_made_, drivers_before + 1) << "the parallel pass runs in a browser of its own";
    EXPECT_EQ(pages, 14);
    // Compares order as well as content: pages read side by side may finish in any order, but the
    // result has to follow the catalogue.
    EXPECT_EQ(titles(*parallel), titles(*sequential));
}

TEST_F(KVDownloadTest, ScrapeStopRules) {
    KVDownloader s(true, "www.example.test", false, seams());
    KVDownloader::Scope scope(s);
    ASSERT_TRUE(scope.started.ok());
    ASSERT_TRUE(s.login("alice", "pw-alice").ok());

    struct Case {
        const char *name;
        test::FakeKvSite::Library lib;
        size_t songs;
    };
    test::FakeKvSite::Library hidden = catalogue(3);
    // Page 2 has a next link that isn't shown, so page 3 is never read. Pages 1 and 2 hold six
    // rows; without the repeated song and the one of another kind, four remain.
    hidden.hidden_next_on = 2;
    test::FakeKvSite::Library cyclic = catalogue(3);
    // Page 3 points back to page 2. All three pages are read once, giving six songs, and the
    // scrape has to end there instead of going round.
    cyclic.next_overrides.insert(3, 2);
    const Case cases[] = {
        {"no files", test::FakeKvSite::Library{}, 0},
        {"hidden next", hidden, 4},  // pages 1 and 2, one song listed twice
        {"cyclic next", cyclic, 6},
    };
    for (const Case &c : cases) {
        // The signed-in session is kept and only the account's library changes, so each case also
        // shows that nothing is carried over from the scrape before it.
        site_.set_library("alice", c.lib);
        auto songs = s.fetch_library();
        ASSERT_TRUE(songs.ok()) << c.name << ": " << songs.error().toStdString();
        EXPECT_EQ(songs->size(), c.songs) << c.name;
    }
    // "No files" on the first page: the parallel pass finds nothing and the
    // sequential result (empty) is returned.
    site_.set_library("alice", test::FakeKvSite::Library{});
    auto empty = s.fetch_library_parallel();
    ASSERT_TRUE(empty.ok());
    EXPECT_TRUE(empty->empty());

    // Without cookies no second browser is started.
    s.logout();
    const int drivers_before = drivers_made_;
    auto signed_out = s.fetch_library_parallel();
    // Being signed out gives an empty list and not an error, so a caller can't tell it from an
    // account without songs by this result alone.
    ASSERT_TRUE(signed_out.ok());
    EXPECT_TRUE(signed_out->empty());
    EXPECT_EQ(drivers_made_, drivers_before);
}

} // namespace
