// The community charts client against the fake account service's charts
// routes. Calls run on a worker thread: the client refuses the GUI thread.
#include "core/charts/charts_client.h"

#include "fakes/account_fixture.h"
#include "fakes/fake_charts_service.h"

#include <gtest/gtest.h>

#include <future>

namespace qv::test {
namespace {

using nlohmann::json;

// Runs the callable on a new thread and blocks until it ends, handing back its result or
// rethrowing its exception. The explicit async policy matters: the default policy may defer the
// call to get(), which would run it on the test's own thread, where the client refuses to work.
// Because the caller waits here, lambdas may capture the test's locals by reference.
template <class F>
auto off_gui(F &&f) {
    return std::async(std::launch::async, std::forward<F>(f)).get();
}

// The charts fake is built from the base fixture's fake service, so it is created after the base
// SetUp and released before the base TearDown. Keep that nesting when adding members that use
// either of them.
class ChartsClientTest : public AccountFixture {
protected:
    void SetUp() override {
        AccountFixture::SetUp();
        charts = std::make_unique<FakeChartsService>(fake);
    }
    void TearDown() override {
        charts.reset();
        AccountFixture::TearDown();
    }
    // Reads the query of the newest recorded request. The result is a list of pairs and not a map,
    // so a comparison also notices a changed order or a repeated parameter. With no request
    // recorded it is empty, which avoids calling back() on an empty list.
    std::vector<std::pair<QString, QString>> last_query() const {
        const auto reqs = charts->requests();
        if (reqs.empty()) return {};
        std::vector<std::pair<QString, QString>> out;
        // Full decoding turns percent escapes back into characters, so the expected values below
        // can be written as plain text.
        for (const auto &[k, v] : reqs.back().query.queryItems(QUrl::FullyDecoded)) out.emplace_back(k, v);
        return out;
    }
    std::unique_ptr<FakeChartsService> charts;
};

using Query = std::vector<std::pair<QString, QString>>;

// Compares the whole ordered query for four searches, so a parameter sent without being set fails
// the test just as a missing one does. Sort, limit and offset are expected even for a default
// search; the filters appear when they hold a value.
TEST_F(ChartsClientTest, SearchSendsOnlyTheParametersThatAreSetInTheServiceOrder) {
    const Query defaults{{"sort", "top"}, {"limit", "100"}, {"offset", "0"}};
    ChartSearch everything;
    // The ampersand, plus and equals signs have meanings of their own in a query string. If the
    // client left the ampersand unescaped, the value would be cut after "AC/DC " and the rest
    // would be read as another parameter.
    everything.q = "AC/DC & Friends + 1=2";
    everything.kv_slug = "back-in-black";
    everything.track_fingerprint = "sha1:ab";
    everything.content_fingerprint = "sha256:cd";
    everything.badges = {"has_warp"};
    everything.min_stars = 4.5;
    everything.verified_only = true;
    everything.sort = "new";
    everything.limit = 500;
    ChartSearch two_badges;
    two_badges.badges = {"has_warp", "has_lyrics"};
    ChartSearch whole_stars;
    // A number format that drops trailing zeros would send "4" here, while the service is expected
    // to receive "4.0".
    whole_stars.min_stars = 4.0;
    struct Case {
        const char *name;
        ChartSearch search;
        Query expected;
    } cases[] = {
        {"defaults", ChartSearch{}, defaults},
        {"two badges join with a comma", two_badges,
         {{"sort", "top"}, {"limit", "100"}, {"offset", "0"}, {"badge", "has_warp,has_lyrics"}}},
        {"a whole minimum keeps its fraction", whole_stars,
         {{"sort", "top"}, {"limit", "100"}, {"offset", "0"}, {"min_stars", "4.0"}}},
        {"every filter", everything,
         {{"sort", "new"}, {"limit", "500"}, {"offset", "0"}, {"q", "AC/DC & Friends + 1=2"},
          {"kv_slug", "back-in-black"}, {"track_fingerprint", "sha1:ab"}, {"content_fingerprint", "sha256:cd"},
          {"badge", "has_warp"}, {"min_stars", "4.5"}, {"verified", "1"}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto res = off_gui([&] { return search_charts(c.search); });
        ASSERT_TRUE(res.ok()) << res.error().toStdString();
        EXPECT_EQ(last_query(), c.expected);
        // Searching is open to signed-out users, and this test does not sign in, so no session
        // header may appear.
        EXPECT_FALSE(charts->requests().back().headers.contains("authorization"));
    }
}

// First feeds rows straight to from_row, then lists charts through the client. Missing, null and
// empty fields must fall back and not fail: a null avg_stars becomes 0.0, an empty contributor
// reads "anon" like a missing one, a numeric id 42 becomes the text "42", and a row without an id
// keeps an empty one.
TEST_F(ChartsClientTest, RowsBecomeSummariesWithTheirDefaults) {
    struct Case {
        const char *name;
        json row;
        QString id, contributor;
        double avg_stars;
        qint64 rating_count, track_count;
        bool verified;
    } cases[] = {
        {"no contributor", {{"id", "a"}}, "a", "anon", 0.0, 0, 0, false},
        {"empty contributor, null stars", {{"id", "b"}, {"contributor", ""}, {"avg_stars", nullptr}}, "b", "anon", 0.0, 0, 0, false},
        {"numeric id and full numbers",
         {{"id", 42}, {"contributor", "Sam"}, {"avg_stars", 4.25}, {"rating_count", 8}, {"track_count", 9}, {"verified", true}},
         "42", "Sam", 4.25, 8, 9, true},
        {"no id", {{"title", "x"}}, "", "anon", 0.0, 0, 0, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const ChartSummary s = ChartSummary::from_row(c.row);
        EXPECT_EQ(s.id, c.id);
        EXPECT_EQ(s.contributor, c.contributor);
        EXPECT_DOUBLE_EQ(s.avg_stars, c.avg_stars);
        EXPECT_EQ(s.rating_count, c.rating_count);
        EXPECT_EQ(s.track_count, c.track_count);
        EXPECT_EQ(s.verified, c.verified);
    }

    // The charts are expected back in the order they were added, with the badges still readable as
    // a JSON object.
    charts->add_chart({{"id", "c1"}, {"title", "One"}, {"badges", {{"has_warp", true}}}}, json::object());
    charts->add_chart({{"id", "c2"}, {"title", "Two"}}, json::object());
    const auto listed = off_gui([] { return search_charts(); });
    ASSERT_TRUE(listed.ok()) << listed.error().toStdString();
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ((*listed)[0].title, "One");
    EXPECT_EQ((*listed)[1].title, "Two");
    EXPECT_TRUE((*listed)[0].badges.value("has_warp", false));

    // The queued answer takes the place of the fake's own listing. It is valid JSON but carries no
    // rows, which must count as an empty result and not as an unreadable answer.
    charts->queue_response(HttpResponse::json(200, R"({"total": 0})"));
    const auto none = off_gui([] { return search_charts(); });
    ASSERT_TRUE(none.ok()) << none.error().toStdString();
    EXPECT_TRUE(none->empty());
}

// A non-empty error member is passed on word for word. Without one the text is built from the
// status, as with the HTML page and the empty member, so markup from a gateway does not reach the
// user. A 200 that cannot be parsed has a text of its own.
TEST_F(ChartsClientTest, FailedAnswersGiveTextsFitForTheUser) {
    HttpResponse oversized = HttpResponse::json(200, "{}");
    // The body is two bytes long, but the declared length is one byte over the cap. The call must
    // end as a network failure even though the status is 200.
    oversized.content_length = CHARTS_MAX_ANSWER_BYTES + 1;
    const QString network = "Network error contacting the charts service: ";
    struct Case {
        const char *name;
        HttpResponse answer;
        QString text;
        bool prefix;
    } cases[] = {
        {"error member", HttpResponse::json(404, R"({"error":"Chart not found."})"), "Chart not found.", false},
        {"html 500", HttpResponse::text(500, "<html><body>Bad gateway</body></html>", "text/html"), "Charts service error (500).", false},
        {"empty error member", HttpResponse::json(403, R"({"error":""})"), "Charts service error (403).", false},
        {"200 that is not json", HttpResponse::text(200, "<html></html>", "text/html"), ChartsError::unreadable_answer(), false},
        {"answer over the cap", oversized, network, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        charts->queue_response(c.answer);
        const auto res = off_gui([] { return search_charts(); });
        ASSERT_FALSE(res.ok());
        // What follows the prefix comes from a lower layer, so its wording is not pinned. The size
        // check still demands that some detail follows.
        if (c.prefix) {
            EXPECT_TRUE(res.error().startsWith(c.text)) << res.error().toStdString();
            EXPECT_GT(res.error().size(), c.text.size());
        } else {
            EXPECT_EQ(res.error(), c.text);
        }
    }
}

// One answer supplies both halves of the result: the summary comes from the row's fields and the
// arrangement from its document. The second part shows that a 200 status and a matching id are not
// enough.
TEST_F(ChartsClientTest, FetchReadsTheDocumentAndTheSummaryOfOneAnswer) {
    const json doc = {{"schema_version", 2}, {"song", {{"title", "Hello"}, {"artist", "Band"}}},
                      {"tracks", json::array({{{"filename", "Drums.wav"}, {"role", "Drums"}}})}};
    charts->add_chart({{"id", "c1"}, {"title", "Hello"}, {"rating_count", 3}}, doc);
    const auto res = off_gui([] { return fetch_chart("c1"); });
    ASSERT_TRUE(res.ok()) << res.error().toStdString();
    EXPECT_EQ(res->chart.title, "Hello");
    ASSERT_EQ(res->chart.tracks.size(), 1u);
    EXPECT_EQ(res->chart.tracks[0].filename, "Drums.wav");
    EXPECT_EQ(res->summary.id, "c1");
    EXPECT_EQ(res->summary.rating_count, 3);

    // The data member is an array, absent and null in turn. All three must give the same message,
    // so a caller does not receive an empty chart that looks genuine.
    for (const char *bad : {R"({"id":"c1","data":[1,2]})", R"({"id":"c1"})", R"({"id":"c1","data":null})"}) {
        SCOPED_TRACE(bad);
        charts->queue_response(HttpResponse::json(200, bad));
        const auto r = off_gui([] { return fetch_chart("c1"); });
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), "Chart payload is malformed.");
    }
}

TEST_F(ChartsClientTest, AChartIdStaysOnePathSegment) {
    // Rating and deleting need a session. Signing in first also means that the refusals at the end
    // of this test cannot be explained by a missing one.
    sign_in_with();
    const QString id = "a/b?c d#e";
    charts->add_chart({{"id", id.toStdString()}, {"title", "Odd"}}, json::object());
    const auto fetched = off_gui([&] { return fetch_chart(id); });
    ASSERT_TRUE(fetched.ok()) << fetched.error().toStdString();
    const auto rated = off_gui([&] { return rate_chart(id, 5); });
    ASSERT_TRUE(rated.ok()) << rated.error().toStdString();
    const auto reqs = charts->requests();
    ASSERT_EQ(reqs.size(), 2u);
    // The slash becomes %2F, the question mark %3F, the space %20 and the hash sign %23. Left as
    // they are, the slash would add a path segment, the question mark would start a query and the
    // hash sign would cut the rest off as a fragment. The rate suffix must stay outside the
    // escaped part.
    EXPECT_EQ(reqs[0].target, "/charts/v1/charts/a%2Fb%3Fc%20d%23e");
    EXPECT_EQ(reqs[1].target, "/charts/v1/charts/a%2Fb%3Fc%20d%23e/rate");
    for (const auto &r : reqs) EXPECT_EQ(FakeChartsService::chart_id(r), id);

    // Ids a URL normaliser would fold into the path never leave the program.
    for (const QString bad : {"", ".", ".."}) {
        const auto f = off_gui([&] { return fetch_chart(bad); });
        const auto d = off_gui([&] { return delete_chart(bad); });
        EXPECT_FALSE(f.ok());
        EXPECT_FALSE(d.ok());
    }
    // Still the two requests from above: the empty id and the dot ids were refused before sending,
    // for the delete as well as for the fetch. A folded path could otherwise address something
    // other than a single chart.
    EXPECT_EQ(charts->requests().size(), 2u);
}

// Publishing replaces the synced lyrics with timings and section breaks. The test looks at what
// the service received and then at the caller's chart, which must still hold its lyrics and have
// gained no timings.
TEST_F(ChartsClientTest, PublishingSendsTimingsWithoutLyricTextAndLeavesTheCallersChart) {
    sign_in_with();
    Arrangement chart;
    chart.title = "Sung";
    // The break index 2 points at the third line, where the section changes from Verse to Chorus.
    // It has to survive the conversion unchanged, because the timings keep the same line order.
    chart.synced_lyrics = ojson{{"lines", ojson::array({{{"timestamp_ms", 1000}, {"text", "first words"}, {"section", "Verse"}},
                                                        {{"timestamp_ms", 2500}, {"text", "second words"}, {"section", "Verse"}},
                                                        {{"timestamp_ms", 4000}, {"text", "third words"}, {"section", "Chorus"}}})},
                                {"section_break_indices", ojson::array({2})}};
    const auto res = off_gui([&] { return submit_chart(chart, true); });
    ASSERT_TRUE(res.ok()) << res.error().toStdString();
    const auto sent = charts->submitted();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["verified"], true);
    const json &arr = sent[0]["arrangement"];
    EXPECT_TRUE(arr["synced_lyrics"].is_null());
    ASSERT_EQ(arr["lyric_timings"].size(), 3u);
    EXPECT_EQ(arr["lyric_timings"][2]["section"], "Chorus");
    EXPECT_EQ(arr["lyric_section_breaks"], json::array({2}));
    // The three lyric texts share the word "words" and nothing else in the chart contains it, so
    // one search over the whole body finds a leak in whichever field it appears.
    EXPECT_EQ(sent[0].dump().find("words"), std::string::npos);
    // The conversion has to work on a copy. If it changed the argument, publishing would strip the
    // lyrics from the song the user has open.
    ASSERT_TRUE(chart.synced_lyrics.has_value());
    EXPECT_EQ((*chart.synced_lyrics)["lines"].size(), 3u);
    EXPECT_TRUE(chart.lyric_timings.empty());
}

TEST_F(ChartsClientTest, AccountCallsCarryTheSessionAndTheirBodies) {
    sign_in_with();
    charts->add_chart({{"id", "c1"}, {"avg_stars", 3.0}, {"rating_count", 1}}, json::object());
    charts->add_chart({{"id", "c2"}}, json::object());

    const auto rated = off_gui([] { return rate_chart("c1", 4); });
    ASSERT_TRUE(rated.ok()) << rated.error().toStdString();
    // The new rating joins the existing one: (3.0 * 1 + 4) / 2 = 3.5, and the count goes from 1 to
    // 2.
    EXPECT_DOUBLE_EQ((*rated)["avg_stars"].get<double>(), 3.5);
    EXPECT_EQ((*rated)["rating_count"], 2);
    const auto reported = off_gui([] { return report_chart("c1", "spam"); });
    ASSERT_TRUE(reported.ok()) << reported.error().toStdString();
    const auto mine = off_gui([] { return my_charts(); });
    ASSERT_TRUE(mine.ok()) << mine.error().toStdString();
    EXPECT_EQ(mine->size(), 2u);
    const auto deleted = off_gui([] { return delete_chart("c2"); });
    ASSERT_TRUE(deleted.ok()) << deleted.error().toStdString();
    EXPECT_EQ(charts->deleted(), std::vector<QString>{"c2"});

    const auto reqs = charts->requests();
    ASSERT_EQ(reqs.size(), 4u);
    // The bodies follow the order of the calls above: rate, report, list own charts, delete. The
    // last two have nothing to say but still send an empty JSON object. The comparison is byte for
    // byte, so spacing counts too.
    const QByteArray bodies[] = {R"({"stars":4})", R"({"reason":"spam"})", "{}", "{}"};
    for (size_t i = 0; i < reqs.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(reqs[i].header("Authorization").startsWith("Bearer "));
        EXPECT_EQ(reqs[i].body, bodies[i]);
    }
}

TEST_F(ChartsClientTest, SignedOutAccountCallsFailWithTheAccountText) {
    charts->add_chart({{"id", "c1"}}, json::object());
    // The account calls return different result types. This reduces them to a plain Status,
    // carrying the failure over, so they fit into one array and one loop.
    const auto status_of = [](const auto &r) { return r.ok() ? Status() : Status(r.failure()); };
    const std::function<Status()> calls[] = {
        [&] { return status_of(submit_chart(Arrangement{})); },
        [&] { return status_of(my_charts()); },
        [&] { return status_of(rate_chart("c1", 3)); },
        [&] { return status_of(report_chart("c1")); },
        [&] { return status_of(delete_chart("c1")); },
    };
    for (size_t i = 0; i < std::size(calls); ++i) {
        SCOPED_TRACE(i);
        const Status st = off_gui(calls[i]);
        ASSERT_FALSE(st.ok());
        // The text of the account layer is passed through unchanged, the same for the five calls,
        // with no charts prefix added.
        EXPECT_EQ(st.error(), "Your session has expired. Please sign in again.");
    }
    // Failing is not enough: the fake must also have recorded no deletion and no submission.
    EXPECT_TRUE(charts->deleted().empty());
    EXPECT_TRUE(charts->submitted().empty());
}

// The calls are made directly, without off_gui, so the test's own thread plays the GUI thread.
// Being signed in rules out the session as the cause of the refusal. One open call and one account
// call are tried, since both kinds must be guarded.
TEST_F(ChartsClientTest, CallsOnTheGuiThreadAreRefusedBeforeAnyRequest) {
    sign_in_with();
    const auto searched = search_charts();
    const auto rated = rate_chart("c1", 4);
    ASSERT_FALSE(searched.ok());
    ASSERT_FALSE(rated.ok());
    EXPECT_EQ(searched.error(), ChartsError::gui_thread());
    EXPECT_EQ(rated.error(), ChartsError::gui_thread());
    EXPECT_TRUE(charts->requests().empty());
}

} // namespace
} // namespace qv::test
