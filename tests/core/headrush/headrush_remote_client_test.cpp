/*
 * Pins down how the HTTP client for the board behaves: connection reuse, host lookup, retries,
 * error texts and reply parsing. Client tests aim a real client at a fake board on a local port,
 * inject failures there, and read the recorded pauses and lookups to see which path the client
 * took. Those pauses are only noted, so the exact back-off can be compared without waiting for it.
 * The last tests cover the helpers around the client: the bounded host lookup, name and number
 * conversion, and the catalogue cached in the database.
 */
#include "core/headrush/headrush_remote_client.h"
#include "core/midi/rig_database.h"
#include "fakes/fake_headrush_board.h"
#include "support/raw_http_peer.h"

#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>
#include <cmath>
#include <future>

using namespace qv;
using qv::test::FakeHeadRushBoard;
using qv::test::FakeRig;
using qv::test::HttpResponse;

namespace {

const QString RIGS = QStringLiteral("/Evil/API/Rigs");

// The clients' hooks write into this fixture through a captured pointer, so a client must not
// outlive the test that made it.
class HeadRushRemoteClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The fifth value is the program number as the board holds it; the first test reads this 4
        // back as loadedProgMIDICC.
        FakeRig clean{"r1", "s1", "Clean", 3, 4, {}, {}};
        clean.chain[0] = 1;
        board.set_catalog({"", "Tape Echo", "Fuzz #1"});
        board.set_rigs({clean});
    }

    // A client for `host` whose pauses and host lookups are recorded.
    std::unique_ptr<HeadRushRemoteClient> make_client(const QString &host, double timeout = 2.0) {
        auto c = std::make_unique<HeadRushRemoteClient>(host, timeout);
        // Rounded to whole milliseconds so that tests can compare pauses exactly, without
        // floating-point noise: 0.3 s is recorded as 300.
        c->set_sleep([this](double s) { sleeps.push_back(static_cast<int>(std::lround(s * 1000))); });
        c->set_resolver([this](const QString &name, double) -> std::optional<QHostAddress> {
            lookups << name;
            if (name == QLatin1String("board.test")) return QHostAddress(QHostAddress::LocalHost);
            return std::nullopt;
        });
        return c;
    }

    FakeHeadRushBoard board;
    std::vector<int> sleeps;  // ms
    QStringList lookups;
};

} // namespace

TEST_F(HeadRushRemoteClientTest, OneKeepAliveConnectionServesEveryCallAndAnIpv4HostIsNeverLookedUp) {
    auto client = make_client(board.host());
    auto rigs = client->value(RIGS);
    ASSERT_TRUE(rigs) << rigs.error().toStdString();
    EXPECT_EQ((*rigs)["loadedName"], "Clean");
    EXPECT_EQ((*rigs)["loadedProgMIDICC"], 4);
    ASSERT_TRUE(client->call_method(RIGS, "saveRig"));
    ASSERT_TRUE(client->set_properties(RIGS, {{"loadedProgMIDICC", 9}}));
    EXPECT_EQ(client->value(RIGS)->at("loadedProgMIDICC"), 9);

    EXPECT_EQ(board.connection_count(), 1);
    // The host is a dotted IPv4 address, so the resolver hook is not needed at all.
    EXPECT_TRUE(lookups.isEmpty());
    EXPECT_TRUE(sleeps.empty());

    client->close();  // the next call opens a new connection
    ASSERT_TRUE(client->value(RIGS));
    EXPECT_EQ(board.connection_count(), 2);
}

TEST_F(HeadRushRemoteClientTest, HostNamesAreLookedUpOnceAndAnUnresolvableBoardFailsWithoutAttempts) {
    const QString port = QString::number(board.server().port());
    auto named = make_client("board.test:" + port);
    ASSERT_TRUE(named->value(RIGS));
    ASSERT_TRUE(named->value(RIGS));
    // Two calls but one lookup: the client keeps the address it found.
    EXPECT_EQ(lookups, QStringList{"board.test"});

    auto offline = make_client("nowhere.invalid:" + port);
    auto rigs = offline->get_raw(RIGS);
    ASSERT_FALSE(rigs);
    // The 2.0s in the message is the client's own time-out from make_client, so changing that
    // default changes this text.
    EXPECT_EQ(rigs.error(), "GET http://nowhere.invalid:" + port +
                                "/api/v1/subtree/Evil/API/Rigs failed: host 'nowhere.invalid' "
                                "did not resolve within 2.0s (board offline?)");
    EXPECT_EQ(board.connection_count(), 1);  // only the named client's
    EXPECT_TRUE(sleeps.empty());
}

TEST_F(HeadRushRemoteClientTest, GatewayErrorsAreRetriedWithGrowingPauses) {
    auto client = make_client(board.host());
    // One first try and three retries use up all four failures. The pause grows by 500 ms each
    // time, and none follows the last try, because the 503 is then returned as the error.
    board.fail_next(4, 503);
    auto rigs = client->get_raw(RIGS);
    ASSERT_FALSE(rigs);
    EXPECT_EQ(rigs.error(), "GET subtree/Evil/API/Rigs -> HTTP 503");
    EXPECT_EQ(sleeps, (std::vector<int>{500, 1000, 1500}));
    EXPECT_EQ(board.count_requests("GET"), 4);

    sleeps.clear();
    // One failure fewer, so the fourth and last try gets the real answer after the same three
    // pauses.
    board.fail_next(3, 502);
    EXPECT_TRUE(client->get_raw(RIGS));
    EXPECT_EQ(sleeps, (std::vector<int>{500, 1000, 1500}));
}

TEST_F(HeadRushRemoteClientTest, TransportFailuresAreRetriedThenReported) {
    auto client = make_client(board.host());
    // Four attempts meet four drops. Unlike the gateway case, a pause also follows the last failed
    // attempt, hence four pauses in steps of 300 ms.
    board.drop_next(4);
    auto result = client->call_method(RIGS, "saveRig");
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().startsWith("POST http://" + board.host() +
                                          "/api/v1/object-method/Evil/API/Rigs/saveRig failed: "))
        << result.error().toStdString();
    EXPECT_EQ(sleeps, (std::vector<int>{300, 600, 900, 1200}));
}

TEST_F(HeadRushRemoteClientTest, AKeepAliveConnectionTheBoardClosedIsReplacedWithoutARetry) {
    auto client = make_client(board.host());
    ASSERT_TRUE(client->value(RIGS));
    board.drop_connections();  // the board closed the idle connection

    auto again = client->value(RIGS);
    ASSERT_TRUE(again) << again.error().toStdString();
    // The second connection was opened inside the same attempt. Had the drop counted as a failed
    // attempt, a 300 ms pause would have been recorded.
    EXPECT_TRUE(sleeps.empty());
    EXPECT_EQ(board.connection_count(), 2);
}

TEST_F(HeadRushRemoteClientTest, ReadTimeOutCountsAsATransportFailure) {
    auto client = make_client(board.host(), 0.1);
    // The short time-out is really waited for, since only the pauses between attempts are faked.
    // The stalled first attempt ends after about 0.1 s and the second one is answered.
    board.stall_next(1);
    auto rigs = client->value(RIGS);
    ASSERT_TRUE(rigs) << rigs.error().toStdString();
    EXPECT_EQ(sleeps, std::vector<int>{300});
}

TEST_F(HeadRushRemoteClientTest, VerbsReportTheirStatusAndReadTheirReplies) {
    auto client = make_client(board.host());
    // The reply is valid but is keyed by another path than the one requested, which gives an empty
    // object instead of an error.
    board.server().route("GET", "/api/v1/subtree/Evil/Other", [](const auto &) {
        return HttpResponse::json(200, R"({"/Evil/Something": {"value": {"x": 1}}})");
    });
    board.server().route("GET", "/api/v1/subtree/Evil/Html", [](const auto &) {
        return HttpResponse::text(200, "<html>board rebooting</html>", "text/html");
    });
    board.server().route("POST", "/api/v1/object-method/Evil/API/Rigs/answer", [](const auto &) {
        return HttpResponse::json(200, R"({"methodReturnValue": [1, 2]})");
    });

    auto missing = client->value("/Evil/Other");
    ASSERT_TRUE(missing);
    EXPECT_EQ(*missing, ojson::object());

    // A page instead of JSON is a board failure like any other.
    auto html = client->get_raw("/Evil/Html");
    ASSERT_FALSE(html);
    EXPECT_TRUE(html.error().startsWith("GET subtree/Evil/Html -> reply is not JSON"));

    auto nothing = client->call_method(RIGS, "saveRig");  // empty body
    ASSERT_TRUE(nothing);
    // Two levels to tell apart: the call succeeded, but the empty body carried no return value.
    // The "answer" call below fills both levels.
    EXPECT_FALSE(nothing->has_value());
    auto answer = client->call_method(RIGS, "answer", ojson::array({"a", true}));
    ASSERT_TRUE(answer && answer->has_value());
    EXPECT_EQ(**answer, ojson::array({1, 2}));

    // A single failure is enough to make the call fail, so 500 is not retried; a retry would have
    // met a working board. The same holds for the 404 below.
    board.fail_next(1, 500);
    EXPECT_EQ(client->call_method(RIGS, "saveRig").error(), "POST saveRig on /Evil/API/Rigs -> HTTP 500");
    board.fail_next(1, 404);
    EXPECT_EQ(client->set_properties(RIGS, {{"x", 1}}).error(),
              "PUT properties on /Evil/API/Rigs -> HTTP 404");

    const auto requests = board.requests();
    const auto post = std::find_if(requests.begin(), requests.end(),
                                   [](const auto &r) { return r.target.endsWith("/answer"); });
    ASSERT_NE(post, requests.end());
    EXPECT_EQ(post->header("content-type"), "application/json");
    // The inner braces build the array ["a", true], not an object, because its elements are not
    // key-value pairs. Arguments are thus sent as a list under one key.
    EXPECT_EQ(parse_json(post->body), ojson({{"arguments", {"a", true}}}));
    EXPECT_TRUE(requests.front().header("content-type").isEmpty());  // a GET carries none
}

TEST_F(HeadRushRemoteClientTest, BlockNamesArePercentEncodedInPaths) {
    // Type 2 is "Fuzz #1" in the catalogue from SetUp, and the block's state is keyed by its slug,
    // where only the space has changed.
    FakeRig fuzz{"r1", "s1", "Clean", 0, -1, {}, {{"Fuzz_#1", true}}};
    fuzz.chain[0] = 2;
    board.set_rigs({fuzz});
    auto client = make_client(board.host());
    auto block = client->value("/Evil/Engine/Patch/" + block_slug("Fuzz #1"));
    ASSERT_TRUE(block) << block.error().toStdString();
    EXPECT_EQ((*block)["On"], true);
    // The slug keeps the "#", so the client has to encode it as %23. Left bare, it would start a
    // URL fragment and cut the path off after "Fuzz_".
    EXPECT_TRUE(board.requests().back().target.endsWith("/Evil/Engine/Patch/Fuzz_%231"));
}

TEST_F(HeadRushRemoteClientTest, FilesAreFetchedWithoutLookupAndNeverFail) {
    board.set_file("/files/Evil/Web/Blocks/img/Tape_Echo", "PNGDATA");
    auto client = make_client(QStringLiteral("localhost:%1").arg(board.server().port()));
    board.fail_next(2, 503);
    EXPECT_EQ(client->get_file("/files/Evil/Web/Blocks/img/Tape_Echo"), QByteArray("PNGDATA"));
    // File fetches have their own back-off: gateway errors pause in steps of 300 ms, and the third
    // attempt succeeds here.
    EXPECT_EQ(sleeps, (std::vector<int>{300, 600}));
    EXPECT_EQ(client->get_file("/files/Evil/Web/Blocks/img/Nope"), std::nullopt);
    // A kept connection dropped before its answer is replaced once within
    // the same attempt: three attempts take four drops.
    board.drop_next(4);
    sleeps.clear();
    EXPECT_EQ(client->get_file("/files/Evil/Web/Blocks/img/Tape_Echo"), std::nullopt);
    // Dropped connections pause in steps of 200 ms, after the last attempt too. The replacement
    // within the first attempt adds no pause, so four drops leave three entries.
    EXPECT_EQ(sleeps, (std::vector<int>{200, 400, 600}));
    // "localhost" is a name, not an address, so an empty list shows that file fetches bypass the
    // resolver hook.
    EXPECT_TRUE(lookups.isEmpty());
}

// A file whose answer stops inside its head is no file, wherever it stops.
TEST_F(HeadRushRemoteClientTest, AFileWhoseHeadIsCutOffIsNoFile) {
    const QByteArray head = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n";
    // Runs from no bytes at all up to the head without its final line feed. The complete head is
    // never sent, so no step may yield a file, not even an empty one.
    for (qsizetype cut = 0; cut < head.size(); ++cut) {
        SCOPED_TRACE(head.left(cut).toStdString());
        const qv::test::RawHttpPeer peer(
            [bytes = head.left(cut)](const QByteArray &) { return qv::test::RawAnswer{bytes, false, true}; });
        auto client = make_client(QStringLiteral("127.0.0.1:%1").arg(peer.port()));
        EXPECT_EQ(client->get_file("/files/icon"), std::nullopt);
    }
}

TEST(HeadRushHostLookup, RunsOnTheResolverPoolAndGivesUpAtTheTimeOut) {
    QString thread_name;
    const auto found = resolve_host_bounded("board", 5.0, [&](const QString &) {
        thread_name = QThread::currentThread()->objectName();
        return QList<QHostAddress>{QHostAddress("10.0.0.7"), QHostAddress("10.0.0.8")};
    });
    // Of several addresses the first one is used.
    EXPECT_EQ(found, QHostAddress("10.0.0.7"));
    EXPECT_TRUE(thread_name.startsWith("hr-dns"));

    EXPECT_EQ(resolve_host_bounded("board", 5.0, [](const QString &) { return QList<QHostAddress>{}; }),
              std::nullopt);

    // A resolver that hangs: the caller gets nothing after the time-out.
    auto release = std::make_shared<std::promise<void>>();
    // A shared future can be copied into the lookup function, which then holds its own handle on
    // the gate and stays valid after the caller has given up.
    auto gate = release->get_future().share();
    EXPECT_EQ(resolve_host_bounded("board", 0.05, [gate](const QString &) {
                  gate.wait();
                  return QList<QHostAddress>{QHostAddress("10.0.0.9")};
              }),
              std::nullopt);
    // The abandoned lookup is still blocked on a pool thread; opening the gate lets that thread
    // finish.
    release->set_value();
}

TEST(HeadRushNames, SlugsCategoriesAndProgramNumbers) {
    EXPECT_EQ(block_slug("Tape Echo"), "Tape_Echo");
    EXPECT_EQ(block_slug("Tape Echo 2"), "Tape_Echo_2");
    EXPECT_EQ(block_slug(""), "");

    // Some names fit two groups, so the order of the keyword checks matters: "Rotary Cab" counts
    // as a cab and "Gated Reverb" as a reverb. A name without a known keyword, or an empty one,
    // falls to "Other".
    const std::pair<const char *, const char *> categories[] = {
        {"Big Screamer", "Overdrive"},  {"Rotary Cab", "Cab/IR"},    {"Gated Reverb", "Reverb"},
        {"Pirate", "Distortion/Fuzz"},  {"Looper", "Utility"},       {"Ambience", "Other"},
        {"British Amp", "Amp"},         {"Tape Echo", "Delay"},      {"OD 808", "Overdrive"},
        {"Cab IR", "Cab/IR"},           {"Univibe", "Vib/Trem/Rotary"}, {"", "Other"},
    };
    for (const auto &[name, category] : categories)
        EXPECT_EQ(heuristic_block_category(name), category) << name;

    // Converts the board's count from 0 into numbers from 1 to 128: 0 becomes 1 and 127 becomes
    // 128. The result 0 stands for no number, whether the value is absent, null or -1.
    EXPECT_EQ(program_number_from_prog_cc(std::optional<int64_t>{}), 0);
    EXPECT_EQ(program_number_from_prog_cc(ojson(-1)), 0);
    EXPECT_EQ(program_number_from_prog_cc(ojson(0)), 1);
    EXPECT_EQ(program_number_from_prog_cc(ojson(127)), 128);
    EXPECT_EQ(program_number_from_prog_cc(ojson()), 0);
}

TEST(HeadRushCachedCatalog, ReadsWhatTheMirrorStoredAndNothingUnreadable) {
    QTemporaryDir dir;
    RigDatabase db(dir.filePath("rigs.db"));
    EXPECT_TRUE(cached_block_catalog(db).isEmpty());
    EXPECT_TRUE(cached_block_categories(db).empty());

    // A name's position in the list is its type id, and the category map uses the same ids as
    // string keys: "1" is "Tape Echo", a delay.
    ASSERT_TRUE(db.set_meta("block_catalog", R"(["", "Tape Echo", "Big Screamer"])"));
    ASSERT_TRUE(db.set_meta("block_categories", R"({"1": "Delay", "2": "Overdrive"})"));
    EXPECT_EQ(cached_block_catalog(db), (QStringList{"", "Tape Echo", "Big Screamer"}));
    EXPECT_EQ(cached_block_categories(db), (std::map<int, QString>{{1, "Delay"}, {2, "Overdrive"}}));

    // One key that is not a number discards the whole map, including the valid entry for 3, so
    // callers never see a partly read table.
    ASSERT_TRUE(db.set_meta("block_categories", R"({"3": "Amp", "x": "Delay"})"));
    EXPECT_TRUE(cached_block_categories(db).empty());
    // Unreadable text gives the same empty list as a missing entry, so a caller cannot tell the
    // two apart.
    ASSERT_TRUE(db.set_meta("block_catalog", "not json"));
    EXPECT_TRUE(cached_block_catalog(db).isEmpty());
}
