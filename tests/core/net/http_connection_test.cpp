#include "core/net/http_connection.h"

#include "core/util/thread_event.h"
#include "support/loopback_http_server.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

namespace qv {
namespace {

using test::HttpRequest;
using test::HttpResponse;
using test::LoopbackHttpServer;

constexpr int kTimeoutMs = 500;

struct Outcome {
    ThreadEvent done;
    Result<HttpConnection::Reply> reply = fail(QStringLiteral("not sent"));
};

// One GET on a connection of its own thread (a connection belongs to the
// thread that opened it). Absent when the request never ends: the thread
// is then left behind, still running.
std::optional<Result<HttpConnection::Reply>> get(quint16 port, int timeout_ms = kTimeoutMs,
                                                 qint64 max_body = HttpConnection::DEFAULT_MAX_BODY) {
    auto outcome = std::make_shared<Outcome>();
    std::thread worker([outcome, port, timeout_ms, max_body] {
        HttpConnection connection;
        if (Status opened = connection.open(QStringLiteral("127.0.0.1"), port, 5000); !opened)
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

TEST(HttpConnectionTest, HostileRepliesEndInAClearFailureWithinTheDeadline) {
    const struct {
        const char *what;
        HttpResponse reply;
        const char *error;  // a part of the failure's text
    } cases[] = {
        {"chunk size that overflows the body size", raw(kChunked + "1\r\na\r\n7fffffffffffffff\r\n"), "reply too large"},
        {"chunk size past the body limit", raw(kChunked + "ffffffffff\r\n"), "reply too large"},
        {"chunk size past 64 bits", raw(kChunked + "1ffffffffffffffff\r\n"), "malformed chunk size"},
        {"negative chunk size", raw(kChunked + "-5\r\nabcde\r\n0\r\n\r\n"), "malformed chunk size"},
        {"chunk size that is not hex", raw(kChunked + "zz\r\n"), "malformed chunk size"},
        {"chunk data without its line end", raw(kChunked + "3\r\nabcdef\r\n0\r\n\r\n"), "malformed chunk"},
        {"chunk size line that never ends", raw(kChunked + "1", QByteArray(4096, '0')), "malformed chunk size"},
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

TEST(HttpConnectionTest, WellFormedRepliesStillRead) {
    // Interim replies before the answer, chunks with extensions or a trailer,
    // a plain body.
    const struct {
        const char *what;
        HttpResponse reply;
        QByteArray body;
    } cases[] = {
        {"interim replies first",
         raw("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\n\r\n"
             "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"),
         "ok"},
        {"chunks", raw(kChunked + "3;x=y\r\nabc\r\nA\r\n0123456789\r\n0\r\n\r\n"), "abc0123456789"},
        {"chunks and a trailer", raw(kChunked + "3\r\nabc\r\n0\r\nX-Sum: 3\r\nX-Note: a\r\n\r\n"), "abc"},
        {"plain body", HttpResponse::text(200, "hello"), "hello"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        LoopbackHttpServer server;
        ASSERT_TRUE(server.start());
        server.route("GET", "/x", [reply = c.reply](const HttpRequest &) { return reply; });
        const auto reply = get(server.port(), 5000);
        ASSERT_TRUE(reply && *reply) << (reply ? qPrintable(reply->error()) : "never ended");
        EXPECT_EQ((*reply)->status, 200);
        EXPECT_EQ((*reply)->body, c.body);
    }
}

} // namespace
} // namespace qv
