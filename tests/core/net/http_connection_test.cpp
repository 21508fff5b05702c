#include "core/net/http_connection.h"

#include "core/util/gzip.h"
#include "core/util/thread_event.h"
#include "support/held_lookup.h"
#include "support/loopback_http_server.h"
#include "support/raw_http_peer.h"

#include <QElapsedTimer>
#include <gtest/gtest.h>

#include <future>
#include <limits>
#include <memory>
#include <thread>

namespace qv {
namespace {

using test::HttpRequest;
using test::HttpResponse;
using test::LoopbackHttpServer;
using test::RawAnswer;
using test::RawHttpPeer;

constexpr int kTimeoutMs = 500;

struct Outcome {
    ThreadEvent done;
    Result<HttpConnection::Reply> reply = fail(QStringLiteral("not sent"));
};

// One GET on a connection of its own thread (a connection belongs to the
// thread that opened it). Absent when the request never ends: the thread
// is then left behind, still running.
std::optional<Result<HttpConnection::Reply>> get(quint16 port, int timeout_ms = kTimeoutMs,
                                                 qint64 max_body = HttpConnection::DEFAULT_MAX_BODY,
                                                 const QString &host = QStringLiteral("127.0.0.1")) {
    auto outcome = std::make_shared<Outcome>();
    std::thread worker([outcome, port, timeout_ms, max_body, host] {
        HttpConnection connection;
        if (Status opened = connection.open(host, port, 5000); !opened)
            outcome->reply = opened.failure();
        else
            outcome->reply = connection.request("GET", "/x", "127.0.0.1", {}, {}, timeout_ms, max_body);
        outcome->done.set();
    });
    // Far beyond any deadline given here: this only tells a request that
    // never ends from one that does.
    if (!outcome->done.wait(std::chrono::seconds(30))) {
        worker.detach();
        return std::nullopt;
    }
    worker.join();
    return std::move(outcome->reply);
}

HttpResponse raw(QByteArray bytes, QByteArray repeat = {}) {
    HttpResponse r;
    r.raw = std::move(bytes);
    r.raw_repeat = std::move(repeat);
    return r;
}

const QByteArray kChunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

// A file the board sends, and its gzip transfer coding in one chunk, whole
// or cut inside its stream.
QByteArray board_file() {
    QByteArray file;
    for (int i = 0; i < 200000; ++i) file += char('a' + i * 7919 % 26);
    return file;
}
QByteArray gzip_coded(qsizetype keep = std::numeric_limits<qsizetype>::max()) {
    const QByteArray coded = gzip_compress(board_file()).left(keep);
    return "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n" + QByteArray::number(coded.size(), 16) +
           "\r\n" + coded + "\r\n0\r\n\r\n";
}

TEST(HttpConnectionTest, HostileRepliesEndInAClearFailureWithinTheDeadline) {
    const struct {
        const char *what;
        HttpResponse reply;
        const char *error;  // a part of the failure's text
    } cases[] = {
        // The body limit holds for the bytes that arrive, whatever a size line says.
        {"chunk size that overflows the body size", raw(kChunked + "1\r\na\r\n7fffffffffffffff\r\n"), "timed out"},
        {"chunk size past the body limit", raw(kChunked + "ffffffffff\r\n"), "timed out"},
        {"chunk size past 64 bits", raw(kChunked + "1ffffffffffffffff\r\n"), "malformed chunk"},
        {"negative chunk size", raw(kChunked + "-5\r\nabcde\r\n0\r\n\r\n"), "malformed chunk"},
        {"chunk size that is not hex", raw(kChunked + "zz\r\n"), "malformed chunk"},
        {"chunk data without its line end", raw(kChunked + "3\r\nabcdef\r\n0\r\n\r\n"), "malformed chunk"},
        {"chunk size line that never ends", raw(kChunked + "1", QByteArray(4096, '0')), "malformed chunk"},
        {"header line that never ends", raw("HTTP/1.1 200 OK\r\nX-Long: ", QByteArray(4096, 'a')),
         "reply header too large"},
        {"endless interim replies", raw({}, "HTTP/1.1 100 Continue\r\n\r\n"), "timed out"},
        {"body that trickles in past the deadline",
         raw("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n", "x"), "timed out"},
        {"chunks that trickle in past the deadline", raw(kChunked, "1\r\nx\r\n"), "timed out"},
        {"content length past the body limit", raw("HTTP/1.1 200 OK\r\nContent-Length: 99999999999\r\n\r\n"),
         "reply too large"},
        {"content length past 64 bits",
         raw("HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n"), "malformed Content-Length"},
        // Its chunks whole: curl takes what it inflated for the whole file.
        {"gzip coding cut inside its stream", raw(gzip_coded(gzip_compress(board_file()).size() / 2)),
         "the answer was cut off inside its gzip coding"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        LoopbackHttpServer server;
        ASSERT_TRUE(server.start());
        server.route("GET", "/x", [reply = c.reply](const HttpRequest &) { return reply; });
        const auto reply = get(server.port());
        ASSERT_TRUE(reply) << "the request never ended";
        ASSERT_FALSE(*reply);
        EXPECT_TRUE(reply->error().contains(QLatin1String(c.error))) << qPrintable(reply->error());
    }
}

TEST(HttpConnectionTest, ARefusedConnectionSaysSo) {
    const auto reply = get(test::free_port());
    ASSERT_TRUE(reply) << "the request never ended";
    ASSERT_FALSE(*reply);
    EXPECT_TRUE(reply->error().endsWith(QLatin1String(": Connection refused"))) << qPrintable(reply->error());
}

TEST(HttpConnectionTest, WellFormedRepliesStillRead) {
    // Interim replies before the answer, chunks with extensions or a trailer,
    // a plain body.
    const struct {
        const char *what;
        HttpResponse reply;
        QByteArray body;
        int status = 200;
    } cases[] = {
        // Status lines as curl reads them.
        {"two spaces before the status", raw("HTTP/1.1  200 OK\r\nContent-Length: 2\r\n\r\nok"), "ok"},
        {"a status run into its reason", raw("HTTP/1.1 404x\r\nContent-Length: 2\r\n\r\nno"), "no", 404},
        {"a double-spaced 100 before the answer",
         raw("HTTP/1.1  100 Continue\r\n\r\nHTTP/1.1 401 Who\r\nContent-Length: 2\r\n\r\nno"), "no", 401},
        {"a space before Content-Length's colon",
         raw("HTTP/1.1 200 OK\r\nContent-Length : 99999999999\r\nContent-Length: 2\r\n\r\nok"), "ok"},
        {"interim replies first",
         raw("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\n\r\n"
             "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"),
         "ok"},
        {"chunks", raw(kChunked + "3;x=y\r\nabc\r\nA\r\n0123456789\r\n0\r\n\r\n"), "abc0123456789"},
        {"chunks and a trailer", raw(kChunked + "3\r\nabc\r\n0\r\nX-Sum: 3\r\nX-Note: a\r\n\r\n"), "abc"},
        {"plain body", HttpResponse::text(200, "hello"), "hello"},
        {"gzip coding", raw(gzip_coded()), board_file()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        LoopbackHttpServer server;
        ASSERT_TRUE(server.start());
        server.route("GET", "/x", [reply = c.reply](const HttpRequest &) { return reply; });
        const auto reply = get(server.port(), 5000);
        ASSERT_TRUE(reply && *reply) << (reply ? qPrintable(reply->error()) : "never ended");
        EXPECT_EQ((*reply)->status, c.status);
        EXPECT_EQ((*reply)->body, c.body);
    }
}

// A head cut off at any point before its blank line is no answer, with a
// length or chunked.
TEST(HttpConnectionTest, AHeadCutBeforeItsEndIsAFailure) {
    for (const QByteArray &head : {QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n"), kChunked}) {
        for (qsizetype cut = 0; cut < head.size(); ++cut) {
            SCOPED_TRACE(head.left(cut).toStdString());
            const RawHttpPeer peer([bytes = head.left(cut)](const QByteArray &) { return RawAnswer{bytes, false, true}; });
            const auto reply = get(peer.port());
            ASSERT_TRUE(reply) << "the request never ended";
            EXPECT_FALSE(*reply) << "read as " << (*reply)->status;
        }
    }
}

// A name lookup that hangs ends with the request's time, without waiting
// for the lookup.
TEST(HttpConnectionTest, AHangingLookupEndsWithTheRequestsTime) {
    const test::HeldLookups held(std::chrono::seconds(8));
    const int before = test::HeldLookups::started();
    QElapsedTimer clock;
    clock.start();
    const auto reply = get(9, 1000, HttpConnection::DEFAULT_MAX_BODY, test::HeldLookups::host());
    ASSERT_TRUE(reply) << "the request never ended";
    EXPECT_FALSE(*reply);
    EXPECT_LE(clock.elapsed(), 1200);
    EXPECT_EQ(test::HeldLookups::started() - before, 1);
}

// Two requests on one keep-alive connection, the first answered out of step
// (bytes past its end, a framing that leaves the connection's state unknown)
// or the connection dropped while idle: the second request still gets its
// own answer, on a new connection where the old one cannot be trusted.
TEST(HttpConnectionTest, TheSecondAnswerIsItsOwnWhateverTheFirstLeftBehind) {
    const QByteArray stale = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nstale";
    const QByteArray fresh = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfresh";
    struct Row {
        const char *name;
        QByteArray method;  // of the first request
        RawAnswer first;
        QByteArray first_body;
        int connections;    // the peer should see; 0: curl's own choice (it read the extra bytes and dropped them)
    };
    const auto late = [](QByteArray bytes, QByteArray later, bool close = false) {
        RawAnswer a;
        a.bytes = std::move(bytes);
        a.later = std::move(later);
        a.later_ms = 50;
        a.close_later = close;
        return a;
    };
    const std::vector<Row> rows{
        {"kept alive", "GET", late("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", {}), "ok", 1},
        {"an answer nobody asked for", "GET", late("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", stale), "ok", 2},
        {"more than the declared length", "GET", late("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok" + stale, {}),
         "ok", 2},
        {"a body on a 204", "GET", late("HTTP/1.1 204 No Content\r\n\r\n" + stale, {}), "", 0},
        {"a body on a HEAD", "HEAD",
         late("HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(stale.size()) + "\r\n\r\n" + stale, {}), "",
         0},
        {"both Content-Length and chunked", "GET",
         late("HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n", {}),
         "ok", 2},
        {"identity then chunked", "GET",
         late("HTTP/1.1 200 OK\r\nTransfer-Encoding: identity\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n",
              {}),
         "ok", 0},
        {"closed by the peer while idle", "GET", late("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", {}, true), "ok",
         2},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const RawHttpPeer peer([&](const QByteArray &head) {
            if (head.startsWith(row.method + " /first ")) return row.first;
            RawAnswer a;
            a.bytes = fresh;
            return a;
        });
        auto outcome = std::async(std::launch::async, [&] {
            HttpConnection connection;
            std::pair<Result<HttpConnection::Reply>, Result<HttpConnection::Reply>> replies{
                fail(QStringLiteral("not sent")), fail(QStringLiteral("not sent"))};
            if (Status opened = connection.open(QStringLiteral("127.0.0.1"), peer.port(), 5000); !opened) {
                replies.first = opened.failure();
                return replies;
            }
            replies.first = connection.request(row.method, "/first", "127.0.0.1", {}, {}, 5000);
            // Whatever comes late is in before the next request.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            if (!connection.is_open())
                if (Status opened = connection.open(QStringLiteral("127.0.0.1"), peer.port(), 5000); !opened)
                    return replies;
            replies.second = connection.request("GET", "/second", "127.0.0.1", {}, {}, 5000);
            return replies;
        });
        ASSERT_EQ(outcome.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        const auto [first, second] = outcome.get();
        ASSERT_TRUE(first) << qPrintable(first.error());
        EXPECT_EQ(first->body, row.first_body);
        ASSERT_TRUE(second) << qPrintable(second.error());
        EXPECT_EQ(second->body, "fresh");
        if (row.connections) EXPECT_EQ(peer.connections(), row.connections);
    }
}

} // namespace
} // namespace qv
