/*
 * Runs the LRCLIB client and the lyric recovery built on it against a fake local service. A test
 * stocks the fake with records or fixed answers, calls the client, then checks both the result and
 * the requests the fake logged, since several rules concern which lookups are made or skipped.
 * Lookups return a result around an optional: a failure means the service could not answer
 * properly, while success with an empty optional means it has no record. Scoring and script
 * detection are checked directly on hand-built records. The recovery tests reuse the same fixture
 * and add timings and plain lyrics of a chosen length.
 */
#include "core/ossicsync/lrclib_client.h"
#include "core/ossicsync/lyric_recovery.h"
#include "fakes/fake_speech_services.h"
#include "support/temp_env.h"

#include <QTcpServer>
#include <gtest/gtest.h>

using namespace qv;
using namespace qv::test;
using nlohmann::json;

namespace {

// Exactly two timed lines; the recovery test relies on that count to tell these timings from a
// chart's own.
const QString kSynced = "[00:01.00] First line\n[00:03.50] Second line";

// Gives an address where nothing listens: port 0 lets the system pick a free port, which is read
// before the server is destroyed on return. Connecting there is then refused at once instead of
// running into a timeout.
QString closed_root() {
    QTcpServer s;
    s.listen(QHostAddress::LocalHost, 0);
    return QStringLiteral("http://127.0.0.1:%1/api").arg(s.serverPort());  // closed again when s goes
}

// Builds a record without the service. Lyrics left as nullopt are absent, which the tests keep
// apart from lyrics that are present but blank.
LRCLIBResult make(const QString &track, const QString &artist, double duration, std::optional<QString> synced,
                  std::optional<QString> plain = std::nullopt) {
    LRCLIBResult r;
    r.track_name = track;
    r.artist_name = artist;
    r.duration = duration;
    r.synced_lyrics = std::move(synced);
    r.plain_lyrics = std::move(plain);
    return r;
}

} // namespace

// Starts a fresh fake for each test, so records, fixed answers and logged requests never carry
// over from one test to the next.
class LrclibClientTest : public TempEnvTest {
protected:
    void SetUp() override {
        TempEnvTest::SetUp();
        // A fatal failure here makes GoogleTest skip the test body, so no test runs against a
        // service that did not start.
        ASSERT_TRUE(lrclib.start());
    }
    // Makes a new client on each call; what successive calls in a test share is the state of the
    // fake.
    LRCLIBClient client() { return LRCLIBClient(lrclib.api_root()); }
    FakeLrclibService lrclib;
};

TEST_F(LrclibClientTest, ExactLookupEncodesEveryValueAndReadsTheRecord) {
    const QString title = "AC/DC & Friends + More #1 = Café";
    lrclib.add_record(FakeLrclibService::record(7, title, "Ånnie", 213.4, "Hi", kSynced));
    // The blanks around the title must be trimmed before sending: the request checked below
    // carries the bare title.
    auto r = client().get_lyrics(" " + title + " ", "Ånnie", "Live & Loud", 213);
    ASSERT_TRUE(r.ok()) << r.error().toStdString();
    // ok() only says the lookup worked; the inner optional must be checked too before the record
    // is read through it.
    ASSERT_TRUE(*r);
    EXPECT_EQ((*r)->id, 7);
    EXPECT_EQ((*r)->track_name, title);
    EXPECT_DOUBLE_EQ((*r)->duration, 213.4);
    EXPECT_EQ((*r)->synced_lyrics, kSynced);

    const HttpRequest req = lrclib.gets().front();
    EXPECT_EQ(req.header("User-Agent"), "Quivolt/2.0 (https://quivolt.app)");
    EXPECT_EQ(req.query.queryItemValue("track_name", QUrl::FullyDecoded), title);
    EXPECT_EQ(req.query.queryItemValue("album_name", QUrl::FullyDecoded), "Live & Loud");
    EXPECT_EQ(req.query.queryItemValue("duration"), "213");
    // "+" would read as a blank on the service; "&" and "#" would cut the value.
    const QByteArray query = req.target.mid(req.target.indexOf('?') + 1);
    EXPECT_FALSE(query.contains('+')) << query.toStdString();
    EXPECT_FALSE(query.contains('#'));
    // Four parameters need three separators. An unencoded "&" from the title or from "Live & Loud"
    // would raise the count.
    EXPECT_EQ(query.count('&'), 3);

    // 404 is no record; a blank artist asks nothing; a blank title is refused.
    r = client().get_lyrics("Unknown", "Nobody");
    EXPECT_TRUE(r.ok() && !*r);
    // Counting requests before and after shows that the blank artist was answered locally; an
    // empty result alone would look the same as a 404.
    const auto before = lrclib.gets().size();
    r = client().get_lyrics("Song", "  ");
    EXPECT_TRUE(r.ok() && !*r);
    EXPECT_EQ(lrclib.gets().size(), before);
    EXPECT_EQ(client().get_lyrics(" ", "A").error(), "track_name cannot be empty");
    EXPECT_EQ(client().search_lyrics(std::nullopt).error(), "Either query or track_name must be provided");
}

// The rows differ in few inputs so that single contributions can be read off. Equal title and
// artist give 100 together, a duration 1 s off adds 30, and preferred synced lyrics add 100, hence
// 230. At 12 s off, or with a record duration of 0, the duration adds nothing.
TEST_F(LrclibClientTest, ScoresFollowTheTable) {
    struct Case {
        LRCLIBResult record;
        const char *title, *artist;
        std::optional<double> duration;
        bool prefer_synced;
        int score;
    };
    const Case cases[] = {
        {make("Song", "Band", 200, kSynced), "song", "BAND", 201, true, 230},
        {make("Song", "Band", 200, std::nullopt, "words"), "Song", "Band", 201, true, 130},
        // Blank synced lyrics are no synced lyrics.
        {make("Song", "Band", 200, QString(" \n\t")), "Song", "Band", 201, true, 130},
        {make("Song", "Band", 200, kSynced), "Song", "Band", 201, false, 130},
        {make("Song (Live)", "The Band", 200, std::nullopt), "song", "band", 204, true, 75},
        {make("Song", "Band", 200, std::nullopt), "Song", "", 208, true, 55},
        {make("Song", "Band", 200, std::nullopt), "Song", "Band", 212, true, 100},
        {make("Song", "Band", 0, std::nullopt), "Song", "Band", 212, true, 100},
        {make("Other", "Else", 200, std::nullopt), "Song", "Band", std::nullopt, true, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(LRCLIBClient::_score_result(c.record, c.title, c.artist, c.duration, c.prefer_synced), c.score)
            << c.record.track_name.toStdString() << " " << c.title;
}

TEST_F(LrclibClientTest, BestMatchSkipsRecordsWithoutWordsAndSearchesByQueryWithoutArtist) {
    // A perfect instrumental match is passed over for a record with words.
    lrclib.add_record(FakeLrclibService::record(1, "Song", "Band", 200, std::nullopt, std::nullopt));
    lrclib.add_record(FakeLrclibService::record(2, "Song (Remastered)", "Band", 200, "la la", std::nullopt));
    // Synced lyrics of blanks alone count as no words, so this record must lose as well, although
    // its title matches exactly.
    lrclib.add_record(FakeLrclibService::record(3, "Song", "Band Tribute", 200, std::nullopt, QString("   ")));
    auto r = client().get_best_match("Song", "Band", 200);
    ASSERT_TRUE(r.ok() && *r);
    EXPECT_EQ((*r)->id, 2);

    // Without an artist: no exact lookup, one search by query.
    lrclib.server().clear_requests();
    r = client().get_best_match("song", "");
    ASSERT_TRUE(r.ok() && *r);
    EXPECT_EQ((*r)->id, 2);
    EXPECT_TRUE(lrclib.gets().empty());
    ASSERT_EQ(lrclib.searches().size(), 1u);
    EXPECT_EQ(lrclib.searches().front().query.queryItemValue("q"), "song");
}

TEST_F(LrclibClientTest, VariationsStopAtTheFirstGoodSyncedRecord) {
    // Variations of "Song" by "Ann, Bob": the artists as given, then "Ann", then "Ann & Bob".
    lrclib.add_record(FakeLrclibService::record(1, "Song", "Ann, Bob", 200, "plain words", std::nullopt));
    // The first record has only plain words, so the search goes on to this one. Record 3 is synced
    // too but must never be asked for, which the list of artists at the end proves.
    lrclib.add_record(FakeLrclibService::record(2, "Song", "Ann", 200, std::nullopt, kSynced));
    lrclib.add_record(FakeLrclibService::record(3, "Song", "Ann & Bob", 200, std::nullopt, kSynced));
    const SanitizedTrackInfo info = SanitizedTrackInfo::make("Song", "Ann, Bob");
    const auto r = client().get_best_match_with_sanitized(info, 200);
    ASSERT_TRUE(r.ok() && *r);
    EXPECT_EQ((*r)->id, 2);
    QStringList asked;
    for (const auto &g : lrclib.gets()) asked << g.query.queryItemValue("artist_name", QUrl::FullyDecoded);
    EXPECT_EQ(asked, (QStringList{"Ann, Bob", "Ann"}));
}

TEST_F(LrclibClientTest, BaseTitleSearchIsTheLastResort) {
    lrclib.add_record(FakeLrclibService::record(9, "Song", "Ann", 200, "words", std::nullopt));
    // The last search drops the bracketed part and the suffix after the dash from the title and
    // keeps only the first artist, giving "Song Nobody Known". The record is by Ann, so lookups
    // under the full names do not match it.
    const SanitizedTrackInfo info = SanitizedTrackInfo::make("Song (45 Edit) - 2011 Mix", "Nobody Known, Ann");
    const auto r = client().get_best_match_with_sanitized(info, std::nullopt);
    ASSERT_TRUE(r.ok()) << r.error().toStdString();
    ASSERT_TRUE(*r);
    EXPECT_EQ((*r)->id, 9);
    EXPECT_EQ(lrclib.searches().back().query.queryItemValue("q"), "Song Nobody Known");
}

TEST_F(LrclibClientTest, AnUnreachableServiceIsAFailureNotAnEmptyAnswer) {
    LRCLIBClient down(closed_root());
    auto r = down.get_best_match("Song", "Band");
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().startsWith("Network error: ")) << r.error().toStdString();
    EXPECT_FALSE(down.get_best_match_with_sanitized(SanitizedTrackInfo::make("Song", "Band")).ok());

    // With both endpoints failing, the best match reports the error of the search, which comes
    // after the exact lookup; get_lyrics alone reports the 500.
    lrclib.set_get_response(HttpResponse::text(500, "overloaded"));
    lrclib.set_search_response(HttpResponse::text(503, "later"));
    r = client().get_best_match("Song", "Band");
    EXPECT_EQ(r.error(), "LRCLIB API error (503): later");
    EXPECT_EQ(client().get_lyrics("Song", "Band").error(), "LRCLIB API error (500): overloaded");
    // A 200 answer with valid JSON of the wrong shape must also be a failure, not an empty list of
    // results.
    lrclib.set_search_response(HttpResponse::json(200, R"({"not":"a list"})"));
    EXPECT_TRUE(client().search_lyrics("Song").error().startsWith("Error searching lyrics: "));
}

// A few foreign letters are not enough: six count as non-Latin, four do not. When synced lyrics
// exist they decide alone, so the fourth row is false despite its Japanese plain text.
TEST_F(LrclibClientTest, NonLatinLyricsAreCountedWithoutTimeTags) {
    struct Case {
        std::optional<QString> synced, plain;
        bool non_latin;
    };
    const Case cases[] = {
        {QString::fromUtf8("[00:01.00] 사랑해요 너를"), std::nullopt, true},   // 6 Hangul syllables
        {QString::fromUtf8("[00:01.00] 사랑해 너"), std::nullopt, false},     // 4
        {std::nullopt, QString::fromUtf8("東京の夜 です"), true},
        {QString("[12:34.56] [01:02:03] plain latin"), QString::fromUtf8("日本語の歌詞です"), false},
        {std::nullopt, std::nullopt, false},
    };
    for (const Case &c : cases) EXPECT_EQ(make("t", "a", 0, c.synced, c.plain).has_non_latin_lyrics(), c.non_latin);
}

class LyricRecoveryTest : public LrclibClientTest {
protected:
    // Timings one second apart, so entry i is expected at 1000 * i ms; only the first names a
    // section.
    static json timings(int n) {
        json t = json::array();
        for (int i = 0; i < n; ++i) t.push_back({{"timestamp_ms", 1000 * i}, {"section", i == 0 ? "Verse" : ""}});
        return t;
    }
    // Yields n lines with words plus a blank after every eighth: 40 lines come with 5 blanks,
    // which pairing must ignore to reach 40.
    static QString lines(int n) {
        QStringList l;
        for (int i = 0; i < n; ++i) {
            l << QStringLiteral("Line %1").arg(i);
            if (i % 8 == 7) l << "";  // stanza breaks are not lines
        }
        return l.join('\n');
    }
};

TEST_F(LyricRecoveryTest, ContributorTimingsWinWhenTheLinesPairUp) {
    lrclib.add_record(FakeLrclibService::record(1, "Song", "Band", 180, lines(40), kSynced));
    LRCLIBClient c = client();
    // The 40 plain lines match the 40 timings, so the chart's timestamps and section breaks are
    // kept and the record's own two-line sync is ignored. The length is given in milliseconds but
    // asked for in whole seconds: 180500 becomes 180.
    LyricRecovery r = recover_lyrics({{"title", "Song"}, {"artist", "Band"}}, timings(40), json::array({8, 16}), 180500, &c);
    EXPECT_EQ(r.method, "contributor_sync");
    EXPECT_TRUE(r.recovered() && r.kept_contributor_sync());
    EXPECT_EQ(r.message, "Lyrics fetched from LRCLIB and matched to this chart's sync (40 lines).");
    EXPECT_EQ((*r.synced_lyrics)["lines"][39]["text"], "Line 39");
    EXPECT_EQ((*r.synced_lyrics)["lines"][3]["timestamp_ms"], 3000);
    EXPECT_EQ((*r.synced_lyrics)["section_break_indices"], json::array({8, 16}));
    EXPECT_EQ(lrclib.gets().front().query.queryItemValue("duration"), "180");

    // One line short: LRCLIB's own timings.
    r = recover_lyrics({{"title", "Song"}, {"artist", "Band"}}, timings(41), json::array(), 0, &c);
    EXPECT_EQ(r.method, "lrclib_sync");
    EXPECT_FALSE(r.kept_contributor_sync());
    ASSERT_TRUE(r.synced_lyrics);
    EXPECT_EQ((*r.synced_lyrics)["lines"].size(), 2u);
    EXPECT_EQ((*r.synced_lyrics)["source_lrclib"], true);
    EXPECT_TRUE(r.message.startsWith("Lyrics fetched from LRCLIB, but they didn't line up"));
}

TEST_F(LyricRecoveryTest, EveryOtherOutcomeCarriesAMessage) {
    lrclib.add_record(FakeLrclibService::record(1, "Plain", "Band", 180, "one\ntwo", std::nullopt));
    LRCLIBClient c = client();
    struct Case {
        json key;
        QString message;
    };
    const std::vector<Case> cases = {
        {json::object(), "This chart didn't carry a lyrics lookup key, so the words can't be fetched automatically."},
        {{{"title", "  "}, {"artist", "Band"}}, "This chart didn't carry a lyrics lookup key, so the words can't be fetched automatically."},
        {{{"title", "Missing"}, {"artist", "Band"}}, "No lyrics found on LRCLIB for “Missing”."},
        {{{"title", "Plain"}, {"artist", "Band"}}, "LRCLIB has an entry for “Plain” but no usable lyrics."},
    };
    for (const Case &k : cases) {
        const LyricRecovery r = recover_lyrics(k.key, timings(3), json::array(), 0, &c);
        EXPECT_EQ(r.method, "none");
        EXPECT_FALSE(r.recovered());
        EXPECT_EQ(r.message, k.message);
    }
    EXPECT_EQ(lrclib.server().requests().size(), 3u);  // the two key-less charts asked nothing

    // An unreachable service must not read as "No lyrics found"; the client's own error text is
    // passed on inside the message.
    LRCLIBClient down(closed_root());
    const LyricRecovery r = recover_lyrics({{"title", "Song"}, {"artist", "Band"}}, timings(3), json::array(), 0, &down);
    EXPECT_TRUE(r.message.startsWith("Could not reach LRCLIB: Network error: ")) << r.message.toStdString();
}
