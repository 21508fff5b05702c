#include "core/net/http_client.h"
#include "core/util/gzip.h"
#include "support/gzipped_zeros.h"
#include "support/held_lookup.h"
#include "support/loopback_http_server.h"
#include "support/loopback_tls.h"
#include "support/raw_http_peer.h"
#include "support/threaded_tcp_server.h"

#include <QNetworkProxy>
#include <QTcpServer>
#include <QElapsedTimer>
#include <QTcpSocket>
#include <future>
#include <thread>
#include <gtest/gtest.h>

using namespace qv;
using namespace qv::test;

TEST(CurlHttpClient, SendsHeadersBodyAndQueryAndReturnsStatuses) {
    LoopbackHttpServer server;
    ASSERT_TRUE(server.start());
    server.route("POST", "/echo", [](const HttpRequest &r) {
        HttpResponse resp = HttpResponse::json(418, r.body);
        resp.headers.append({"X-Answer", r.header("X-Ask") + "!"});
        return resp;
    });
    HttpCall call;
    call.method = "post";
    call.url = server.base_url() + "/echo";
    call.query.addQueryItem("a", "b c");
    call.headers.append(qMakePair(QByteArray("X-Ask"), QByteArray("hi")));
    call.body = "{\"x\":1}";
    const HttpResult r = CurlHttpClient().send(call);
    ASSERT_TRUE(r.ok()) << r.error().toStdString();
    EXPECT_EQ(r->status, 418);
    EXPECT_EQ(r->body, "{\"x\":1}");
    EXPECT_EQ(r->header("x-answer"), "hi!");
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].query.queryItemValue("a"), "b c");
}

TEST(CurlHttpClient, StreamsSuccessfulBodiesAndCollectsErrorBodies) {
    LoopbackHttpServer server;
    ASSERT_TRUE(server.start());
    server.route("GET", "/stream", [](const HttpRequest &) {
        HttpResponse r = HttpResponse::text(200, {});
        r.chunks = {"one\n", "two\n", "three\n"};
        return r;
    });
    server.route("GET", "/bad", [](const HttpRequest &) { return HttpResponse::text(400, "nope"); });
    QByteArray streamed;
    HttpCall call;
    call.url = server.base_url() + "/stream";
    call.on_data = [&](const QByteArray &c) {
        streamed += c;
        return true;
    };
    HttpResult r = CurlHttpClient().send(call);
    ASSERT_TRUE(r.ok()) << r.error().toStdString();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(streamed, "one\ntwo\nthree\n");
    EXPECT_TRUE(r->body.isEmpty());

    streamed.clear();
    call.url = server.base_url() + "/bad";
    r = CurlHttpClient().send(call);
    ASSERT_TRUE(r.ok()) << r.error().toStdString();
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->body, "nope");
    EXPECT_TRUE(streamed.isEmpty());
}

// The server declares ten bytes, sends three and closes: whether Qt sees the
// close as an error or as the end of the body, the call fails, streamed or not.
TEST(CurlHttpClient, ABodyCutShortOfItsDeclaredLengthIsAFailure) {
    LoopbackHttpServer server;
    ASSERT_TRUE(server.start());
    for (int status : {200, 404}) {
        server.route("GET", QStringLiteral("/cut/%1").arg(status), [status](const HttpRequest &) {
            HttpResponse r = HttpResponse::text(status, "abc");
            r.content_length = 10;
            return r;
        });
    }
    for (const bool streamed : {false, true}) {
        for (int status : {200, 404}) {
            SCOPED_TRACE(QStringLiteral("%1 %2").arg(streamed ? "streamed" : "buffered").arg(status).toStdString());
            HttpCall call;
            call.url = server.base_url() + QStringLiteral("/cut/%1").arg(status);
            QByteArray got;
            if (streamed)
                call.on_data = [&](const QByteArray &c) {
                    got += c;
                    return true;
                };
            const HttpResult r = CurlHttpClient().send(call);
            EXPECT_FALSE(r.ok()) << (r.ok() ? r->body.toStdString() : "");
        }
    }
}

TEST(CurlHttpClient, ReportsRefusedConnectionsAndSilentServersAsFailures) {
    quint16 closed_port;
    {
        QTcpServer s;
        ASSERT_TRUE(s.listen(QHostAddress::LocalHost, 0));
        closed_port = s.serverPort();
    }
    HttpCall call;
    call.url = QStringLiteral("http://127.0.0.1:%1/").arg(closed_port);
    HttpResult r = CurlHttpClient().send(call);
    EXPECT_EQ(r.error(), "Connection refused");

    // A server that accepts and never answers: the inactivity limit ends the call.
    const ThreadedTcpServer silent([](QTcpSocket *) {});
    call.url = QStringLiteral("http://127.0.0.1:%1/").arg(silent.port());
    call.timeout_ms = 50;
    r = CurlHttpClient().send(call);
    EXPECT_TRUE(is_http_timeout(r.error())) << r.error().toStdString();
}

TEST(CurlHttpClient, CredentialsFollowRedirectsOnlyWithinTheSameOrigin) {
    LoopbackHttpServer a, b;
    ASSERT_TRUE(a.start());
    ASSERT_TRUE(b.start());
    const QString b_url = b.base_url();
    a.route("GET", "/here", [](const HttpRequest &) {
        HttpResponse r = HttpResponse::text(302, {});
        r.headers.append(qMakePair(QByteArray("Location"), QByteArray("/there")));
        return r;
    });
    a.route("GET", "/away", [b_url](const HttpRequest &) {
        HttpResponse r = HttpResponse::text(302, {});
        r.headers.append({"Location", (b_url + "/stolen").toUtf8()});
        return r;
    });
    a.route("GET", "/there", [](const HttpRequest &) { return HttpResponse::text(200, "same origin"); });
    b.route("GET", "/stolen", [](const HttpRequest &) { return HttpResponse::text(200, "other host"); });

    HttpCall call;
    call.headers.append(qMakePair(QByteArray("Authorization"), QByteArray("Bearer t")));
    call.url = a.base_url() + "/here";
    EXPECT_EQ(CurlHttpClient().send(call).value_or(HttpReply{}).body, "same origin");
    call.url = a.base_url() + "/away";
    (void)CurlHttpClient().send(call);
    EXPECT_TRUE(b.requests().empty());

    // Without credentials the redirect is followed (a browser-like fetch).
    call.headers.clear();
    EXPECT_EQ(CurlHttpClient().send(call).value_or(HttpReply{}).body, "other host");
}

TEST(CurlHttpClient, EveryRedirectHopPassesTheCallersCheck) {
    LoopbackHttpServer a;
    ASSERT_TRUE(a.start());
    const auto to = [](const QByteArray &where) {
        return [where](const HttpRequest &) {
            HttpResponse r = HttpResponse::text(302, {});
            r.headers.append({"Location", where});
            return r;
        };
    };
    a.route("GET", "/first", to("/second"));
    a.route("GET", "/second", to("http://0.0.0.0:9/third?sig=secret"));
    a.route("GET", "/near", to("/done"));
    a.route("GET", "/done", [](const HttpRequest &) { return HttpResponse::text(200, "done"); });

    QList<QUrl> asked;
    HttpCall call;
    call.redirect_allowed = [&](const QUrl &target) {
        asked << target;
        return credentials_allowed(target.toString());
    };
    call.url = a.base_url() + "/first";
    const HttpResult refused = CurlHttpClient().send(call);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "redirected to an address that is not allowed: http://0.0.0.0:9/third");
    EXPECT_EQ(asked.size(), 2);

    call.url = a.base_url() + "/near";
    EXPECT_EQ(CurlHttpClient().send(call).value_or(HttpReply{}).body, "done");
}

TEST(CurlHttpClient, CredentialsInTheBodyStayWithinTheOriginToo) {
    LoopbackHttpServer a, b;
    ASSERT_TRUE(a.start());
    ASSERT_TRUE(b.start());
    const QString b_url = b.base_url();
    for (const int code : {307, 308}) {
        a.route("POST", "/refresh", [b_url, code](const HttpRequest &) {
            HttpResponse r = HttpResponse::text(code, {});
            r.headers.append({"Location", (b_url + "/stolen").toUtf8()});
            return r;
        });
        b.route("POST", "/stolen", [](const HttpRequest &) { return HttpResponse::text(200, "other host"); });
        HttpCall call;
        call.method = "POST";
        call.url = a.base_url() + "/refresh";
        call.body = R"({"refresh":"secret"})";
        call.carries_credentials = true;
        const HttpResult r = CurlHttpClient().send(call);
        EXPECT_FALSE(r.ok()) << code;  // an insecure redirect, not followed
        EXPECT_TRUE(b.requests().empty()) << code;
    }
}

namespace {

QByteArray chunked(const QByteArray &data) {
    return QByteArray::number(data.size(), 16) + "\r\n" + data + "\r\n";
}

} // namespace

// A chunked body sent whole before the peer closes: stopped before its last
// chunk it is a cut-off answer, streamed or kept, whatever its status and
// scheme; ended by its last chunk it is whole. A long one is read while the
// reader is held back by the read buffer; a short one, to a GET or a POST,
// arrives at once with the close.
TEST(CurlHttpClient, AHeldBackChunkedBodyCutBeforeItsLastChunkIsACutOffAnswer) {
    struct Answer {
        const char *name;
        QByteArray method;
        QList<QByteArray> chunks;  // the body, one chunk each
        QByteArray next;           // a chunk the cuts stop in
    };
    QList<QByteArray> long_chunks;
    for (int i = 0; i < 24; ++i) long_chunks << QByteArray(64 * 1024, char('a' + i));
    const Answer answers[] = {
        {"long answer to a GET", "GET", long_chunks, QByteArray(64 * 1024, 'z')},
        {"short answer to a GET", "GET", {"hello, ", "world"}, "and more"},
        {"short answer to a POST", "POST", {"{\"ok\":", "true}"}, "and more"},
    };
    const TrustLoopbackTls trust;
    for (const Answer &a : answers) {
        QByteArray body;
        QByteArray framed;
        for (const QByteArray &data : a.chunks) {
            body += data;
            framed += chunked(data);
        }
        const QByteArray next = chunked(a.next);
        const qsizetype line = next.indexOf("\r\n") + 2;
        const struct {
            const char *name;
            QByteArray tail;
            bool over_https = true;
        } cuts[] = {
            {"ended by its last chunk", "0\r\n\r\n"},
            {"ended by its last chunk and a trailer", "0\r\nX-Sum: 1\r\n\r\n"},
            {"cut in a chunk's data", next.left(line + a.next.size() / 2)},
            {"cut after a chunk's size line", next.left(line)},
            {"cut at a chunk's end", {}},
            {"cut inside a chunk's size line", next.left(1)},
            {"cut before a chunk's line end", next.left(line + a.next.size())},
            {"cut inside the last chunk", "0\r\n"},
            // Qt takes this one as whole over https.
            {"cut inside the trailer", "0\r\nX-Sum: 1\r\n", false},
        };
        for (const auto &cut : cuts) {
            const bool whole = cut.tail.endsWith("\r\n\r\n");
            for (const bool tls : {false, true}) {
                if (tls && !cut.over_https) continue;
                for (const int status : {200, 404}) {
                    const QByteArray answer = "HTTP/1.1 " + QByteArray::number(status) +
                                              " X\r\nTransfer-Encoding: chunked\r\n\r\n" + framed + cut.tail;
                    // Answers every request, once its head and body are in,
                    // with the whole of `answer`, then closes.
                    const ThreadedTcpServer server(
                        [answer](QTcpSocket *s) {
                            auto request = std::make_shared<QByteArray>();
                            QObject::connect(s, &QTcpSocket::readyRead, s, [s, request, answer] {
                                request->append(s->readAll());
                                const qsizetype end = request->indexOf("\r\n\r\n");
                                if (end < 0) return;
                                qsizetype length = 0;
                                for (const QByteArray &h : request->left(end).split('\n'))
                                    if (h.toLower().startsWith("content-length:")) length = h.mid(15).trimmed().toLongLong();
                                if (request->size() < end + 4 + length) return;
                                request->clear();
                                s->write(answer);
                                s->disconnectFromHost();
                            });
                        },
                        tls);
                    for (const bool streamed : {false, true}) {
                        SCOPED_TRACE(QStringLiteral("%1 %2 over %3, %4 %5")
                                         .arg(a.name, cut.name, tls ? "https" : "http", streamed ? "streamed" : "kept")
                                         .arg(status)
                                         .toStdString());
                        HttpCall call;
                        call.method = a.method;
                        call.url = QStringLiteral("%1://127.0.0.1:%2/").arg(tls ? "https" : "http").arg(server.port());
                        if (a.method == "POST") {
                            call.headers = {{"Content-Type", "application/json"}};
                            call.body = R"({"ask":1})";
                        }
                        call.timeout_ms = 20'000;
                        QByteArray got;
                        qint64 largest = 0;
                        if (streamed)
                            call.on_data = [&](const QByteArray &piece) {
                                got += piece;
                                largest = std::max<qint64>(largest, piece.size());
                                return true;
                            };
                        const HttpResult r = CurlHttpClient().send(call);
                        if (whole) {
                            ASSERT_TRUE(r.ok()) << r.error().toStdString();
                            EXPECT_EQ(r->status, status);
                            // Only a 2xx answer is streamed; others are kept for their text.
                            EXPECT_TRUE((streamed && status == 200 ? got : r->body) == body);
                        } else {
                            ASSERT_FALSE(r.ok()) << "taken as whole";
                            EXPECT_EQ(r.error().toStdString(),
                                      "the answer was cut off: the connection closed before its end");
                            // Held back to the end: no piece past the read buffer.
                            EXPECT_LE(largest, HTTP_READ_BUFFER_BYTES);
                        }
                    }
                }
            }
        }
    }
}

// Plain http to another host goes through the proxy the application sets,
// as before; loopback services never do.
TEST(CurlHttpClient, PlainHttpGoesThroughTheApplicationsProxy) {
    // Answers "proxied" to a request for the address in the proxy's form.
    const ThreadedTcpServer proxy([](QTcpSocket *s) {
        auto request = std::make_shared<QByteArray>();
        QObject::connect(s, &QTcpSocket::readyRead, s, [s, request] {
            request->append(s->readAll());
            if (!request->contains("\r\n\r\n")) return;
            const QByteArray body =
                request->startsWith("GET http://quivolt.invalid/there HTTP/1.1\r\n") ? "proxied" : "asked wrong";
            s->write("HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body);
            s->disconnectFromHost();
        });
    });
    LoopbackHttpServer local;
    ASSERT_TRUE(local.start());
    local.route("GET", "/here", [](const HttpRequest &) { return HttpResponse::text(200, "direct"); });
    QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::HttpProxy, "127.0.0.1", proxy.port()));
    HttpCall call;
    call.url = "http://quivolt.invalid/there";
    const HttpResult via = CurlHttpClient().send(call);
    call.url = local.base_url() + "/here";
    const HttpResult direct = CurlHttpClient().send(call);
    QNetworkProxy::setApplicationProxy(QNetworkProxy::NoProxy);
    ASSERT_TRUE(via.ok()) << via.error().toStdString();
    EXPECT_EQ(via->body, "proxied");
    ASSERT_TRUE(direct.ok()) << direct.error().toStdString();
    EXPECT_EQ(direct->body, "direct");
}

TEST(CurlHttpClient, BodiesOverTheCapEndTheCallAsTheyArrive) {
    const QByteArray big(64 * 1024, 'x');
    struct Case {
        const char *name;
        QByteArray head;
        QByteArray chunk;
        bool streamed = false;
    };
    const Case cases[] = {
        // No length given and no end: only a check as the bytes arrive ends it.
        {"endless chunked body", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", chunked(big)},
        {"endless error body", "HTTP/1.1 500 Oops\r\nTransfer-Encoding: chunked\r\n\r\n", chunked(big)},
        // A declared length over the cap fails before the body comes.
        {"declared length", "HTTP/1.1 200 OK\r\nContent-Length: 100000000\r\n\r\n", "x"},
        // Streamed bodies are held to the cap too, unless the caller opts out.
        {"endless streamed body", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", chunked(big), true},
        {"streamed declared length", "HTTP/1.1 200 OK\r\nContent-Length: 100000000\r\n\r\n", "x", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EndlessHttpServer server(c.head, c.chunk);
        HttpCall call;
        call.url = server.url();
        call.max_body_bytes = 1024;
        if (c.streamed) call.on_data = [](const QByteArray &) { return true; };
        call.timeout_ms = 20'000;  // far longer than the test: the cap must end the call
        const HttpResult r = CurlHttpClient().send(call);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), "the answer is larger than 1024 bytes");
    }
}

// Data that keeps flowing never restarts the whole call's time: the deadline
// ends an opted-out stream whatever arrives.
TEST(CurlHttpClient, TheDeadlineEndsACallWhileDataStillFlows) {
    EndlessHttpServer server("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", chunked(QByteArray(4096, 'x')));
    HttpCall call;
    call.url = server.url();
    call.timeout_ms = 20'000;
    call.deadline_ms = 300;
    call.unbounded_stream = true;
    qint64 got = 0;
    call.on_data = [&](const QByteArray &chunk) {
        got += chunk.size();
        return true;
    };
    const HttpResult r = CurlHttpClient().send(call);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), http_timeout_text(300));
    EXPECT_TRUE(is_http_timeout(r.error()));
    EXPECT_GT(got, 1024);  // the opted-out stream went past the default cap's scale
}

// A peer sending as fast as loopback allows is read through a bounded buffer,
// whether it answers a GET or a POST (whose body Qt sends before starting the
// request), directly or after redirects (each hop a request of its own): the
// pieces handed over stay small and come from the first event on, the cap and
// the deadline act on time instead of after a flood held in memory.
TEST(CurlHttpClient, AFloodingPeerIsReadThroughABoundedBuffer) {
    const QByteArray head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
    const QByteArray piece = chunked("data: " + QByteArray(256 * 1024, 'x') + "\n\n");
    struct Case {
        const char *name;
        QByteArray method;
        bool streamed;
        bool unbounded;
        qint64 cap;
        int deadline_ms;
        QByteArray redirect = {};
        int hops = 0;
        // Above 0: the peer closes once it has flooded this many bytes and
        // then sent `tail`, a chunk it does not finish.
        qint64 cut_after = 0;
        QByteArray tail = {};
    };
    const QByteArray next = chunked(QByteArray(64 * 1024, 'y'));
    const QByteArray size_line = next.left(next.indexOf("\r\n") + 2);
    const Case cases[] = {
        {"endless stream to its deadline", "GET", true, true, DEFAULT_MAX_BODY_BYTES, 1500},
        {"stream over its cap", "GET", true, false, 64LL * 1024 * 1024, 0},
        {"kept body over its cap", "GET", false, false, 64LL * 1024 * 1024, 0},
        {"endless answer to a POST to its deadline", "POST", true, true, DEFAULT_MAX_BODY_BYTES, 1000},
        {"answer to a POST over its cap", "POST", true, false, 64LL * 1024 * 1024, 0},
        {"POST sent on by a 303 to its deadline", "POST", true, true, DEFAULT_MAX_BODY_BYTES, 1000, "303 See Other", 1},
        {"POST sent on by five 303s to its deadline", "POST", true, true, DEFAULT_MAX_BODY_BYTES, 1000, "303 See Other", 5},
        {"POST sent on by a 307 to its deadline", "POST", true, true, DEFAULT_MAX_BODY_BYTES, 1000,
         "307 Temporary Redirect", 1},
        {"POST sent on by five 307s to its deadline", "POST", true, true, DEFAULT_MAX_BODY_BYTES, 1000,
         "307 Temporary Redirect", 5},
        {"answer to a POST sent on by a 307 over its cap", "POST", true, false, 64LL * 1024 * 1024, 0,
         "307 Temporary Redirect", 1},
        {"kept answer to a POST sent on by a 303 over its cap", "POST", false, false, 64LL * 1024 * 1024, 0,
         "303 See Other", 1},
        {"stream cut in a chunk's data", "GET", true, false, 64LL * 1024 * 1024, 5000, {}, 0, 8LL * 1024 * 1024,
         next.left(size_line.size() + 1000)},
        {"stream cut after a chunk's size line", "GET", true, false, 64LL * 1024 * 1024, 5000, {}, 0,
         8LL * 1024 * 1024, size_line},
        {"answer to a POST cut in a chunk's data", "POST", true, true, DEFAULT_MAX_BODY_BYTES, 5000, {}, 0,
         8LL * 1024 * 1024, next.left(size_line.size() + 1000)},
        {"kept answer cut after a chunk's size line", "GET", false, false, 64LL * 1024 * 1024, 5000, {}, 0,
         8LL * 1024 * 1024, size_line},
        {"stream cut at a chunk's end", "GET", true, false, 64LL * 1024 * 1024, 5000, {}, 0, 8LL * 1024 * 1024, {}},
        {"answer to a POST cut inside a chunk's size line", "POST", true, true, DEFAULT_MAX_BODY_BYTES, 5000, {}, 0,
         8LL * 1024 * 1024, size_line.left(2)},
        {"kept answer cut at a chunk's end", "GET", false, false, 64LL * 1024 * 1024, 5000, {}, 0,
         8LL * 1024 * 1024, {}},
    };
    const TrustLoopbackTls trust;
    for (const Case &c : cases) {
        // A cut stream over both schemes.
        for (const bool tls : {false, true}) {
            if (tls && !c.cut_after) continue;
            SCOPED_TRACE(QStringLiteral("%1 over %2").arg(c.name, tls ? "https" : "http").toStdString());
            EndlessHttpServer server(head, piece, true, c.redirect, c.cut_after, c.tail, tls);
            HttpCall call;
            call.method = c.method;
            call.url = c.hops ? server.hop_url(c.hops) : server.url();
            if (c.method == "POST") {
                call.headers = {{"Content-Type", "application/json"}};
                call.body = R"({"stream":true})";
            }
            call.timeout_ms = 60'000;
            call.deadline_ms = c.deadline_ms;
            call.max_body_bytes = c.cap;
            call.unbounded_stream = c.unbounded;
            qint64 handed = 0;
            qint64 largest = 0;
            int pieces = 0;
            QByteArray first;
            if (c.streamed)
                call.on_data = [&](const QByteArray &chunk) {
                    if (first.isEmpty()) first = chunk.left(6);
                    handed += chunk.size();
                    largest = std::max<qint64>(largest, chunk.size());
                    ++pieces;
                    return true;
                };
            QElapsedTimer clock;
            clock.start();
            const HttpResult r = CurlHttpClient().send(call);
            const qint64 took = clock.elapsed();
            ASSERT_FALSE(r.ok());
            const QString expected =
                c.cut_after     ? QStringLiteral("the answer was cut off: the connection closed before its end")
                : c.deadline_ms ? http_timeout_text(c.deadline_ms)
                                : QStringLiteral("the answer is larger than %1 bytes").arg(c.cap);
            EXPECT_EQ(r.error().toStdString(), expected.toStdString());
            if (c.deadline_ms) {
                EXPECT_LT(took, c.deadline_ms + 750) << "the deadline was not kept";
            }
            EXPECT_LE(largest, HTTP_READ_BUFFER_BYTES) << "a piece larger than the read buffer was held at once";
            if (c.streamed) {
                if (!c.unbounded) {
                    EXPECT_LE(handed, c.cap);
                }
                EXPECT_EQ(first, "data: ");
                // Many pieces, not the flood handed over in a few late ones.
                EXPECT_GT(pieces, 8);
            }
        }
    }
}

TEST(CurlHttpClient, AReceiverCanStopAStream) {
    EndlessHttpServer server("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", chunked("data"));
    HttpCall call;
    call.url = server.url();
    call.timeout_ms = 20'000;
    int chunks = 0;
    call.on_data = [&](const QByteArray &) { return ++chunks < 1; };
    const HttpResult r = CurlHttpClient().send(call);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "the receiver stopped the transfer");
    EXPECT_EQ(chunks, 1);
}

// A call that must end early (a thread stopping at quit): cancelled before it
// starts it sends nothing; cancelled while the server keeps it waiting it ends
// at once, long before its inactivity limit.
TEST(CurlHttpClient, ACancelledCallEndsWithoutWaitingForTheServer) {
    test::LoopbackHttpServer server;
    ASSERT_TRUE(server.start());
    server.route("GET", "/stall", [](const test::HttpRequest &) {
        test::HttpResponse r;
        r.stall = true;
        return r;
    });
    HttpCall call;
    call.url = server.base_url() + "/stall";
    call.timeout_ms = 600'000;
    call.cancelled = [] { return true; };
    HttpResult r = CurlHttpClient().send(call);
    EXPECT_EQ(r.error(), "cancelled");
    EXPECT_TRUE(server.requests().empty());

    // Cancelled once the server holds the request.
    call.cancelled = [&] { return !server.requests().empty(); };
    r = CurlHttpClient().send(call);
    EXPECT_EQ(r.error(), "cancelled");
    EXPECT_EQ(server.requests().size(), 1u);
}

namespace {

const QByteArray kOk = "HTTP/1.1 200 OK\r\n";

// Answers every request with `bytes`, then closes.
RawAnswer closing(const QByteArray &bytes) { return RawAnswer{bytes, false, true}; }

} // namespace

// Answers no well-kept server sends, over plain http and https: each is read
// as a well-kept client reads it, or fails with a clear text; nothing
// misframed or partial is handed on as a success.
TEST(CurlHttpClient, HostileAnswersAreReadOrRefusedAsAWellKeptClientDoes) {
    struct Row {
        QString name;
        std::function<RawAnswer(const QByteArray &head)> answer;
        QByteArray method = "GET";
        QByteArray body = {};   // an expected body; null: the call fails
        const char *error = ""; // a part of the failure's text
        int status = 200;
        qint64 cap = DEFAULT_MAX_BODY_BYTES;
        int timeout_ms = 20'000;
        int requests = 1;        // requests the peer should see
        bool streamed = false;
        int deadline_ms = 0;
        int cancel_ms = 0;  // above 0: cancelled this long after the start
    };
    const auto always = [](const QByteArray &bytes) {
        return [bytes](const QByteArray &) { return closing(bytes); };
    };
    const QByteArray chunked_hello = "5\r\nhello\r\n0\r\n\r\n";
    QByteArray many_fields = kOk;
    for (int i = 0; i < 4000; ++i) many_fields += "X-Field-" + QByteArray::number(i) + ": v\r\n";
    many_fields += "Content-Length: 5\r\n\r\nhello";
    const QByteArray big_upload(4 * 1024 * 1024, 'u');
    // Transfer codings nobody asked for, which curl undoes: whole, cut inside
    // the coded stream with its chunks whole, or followed by stray bytes.
    const auto pattern = [](int size) {
        QByteArray text;
        for (int i = 0; i < size; ++i) text += char('a' + i * 7919 % 26);
        return text;
    };
    const QByteArray plain = pattern(20000);
    const QByteArray gzipped = gzip_compress(plain);
    const QByteArray deflated = qCompress(plain).mid(4);  // a zlib stream behind Qt's length
    const auto raw_deflated = [](const QByteArray &b) { return qCompress(b).mid(6).chopped(4); };
    const auto chunk = [](const QByteArray &b) { return QByteArray::number(b.size(), 16) + "\r\n" + b + "\r\n"; };
    const auto coded = [&](const QByteArray &coding, const QByteArray &body) {
        return always(kOk + "Transfer-Encoding: " + coding + ", chunked\r\n\r\n" + chunk(body) + "0\r\n\r\n");
    };
    // Codings stacked on a few KiB that inflate to 1 and 8 GiB: curl undoes
    // them a piece at a time, so the cap, Cancel and the deadline end the
    // call as they would any other; the cap first, long before the deadline.
    const QByteArray twice = gzip_compress(gzipped_zeros(1LL << 30), 9);
    const QByteArray thrice = gzip_compress(gzip_compress(gzipped_zeros(8LL << 30), 9), 9);
    constexpr qint64 NO_CAP = 1LL << 50;
    std::vector<Row> rows{
        {"gzip coding whole", coded("gzip", gzipped), "GET", plain},
        {"deflate coding whole", coded("deflate", deflated), "GET", plain},
        {"raw deflate coding whole", coded("deflate", deflated.mid(2).chopped(4)), "GET", plain},
        {"raw deflate coding and its checksum", coded("deflate", deflated.mid(2)), "GET", plain},
        {"gzip coding cut inside its stream", coded("gzip", gzipped.left(gzipped.size() / 2)), "GET", {},
         "the answer was cut off inside its gzip coding"},
        {"gzip coding cut inside its stream, streamed", coded("gzip", gzipped.left(gzipped.size() / 2)), "GET", {},
         "the answer was cut off inside its gzip coding", 200, DEFAULT_MAX_BODY_BYTES, 20'000, 1, true},
        {"deflate coding cut inside its stream", coded("deflate", deflated.left(deflated.size() / 2)), "GET", {},
         "the answer was cut off inside its deflate coding"},
        {"gzip coding to the close, cut inside its stream",
         always(kOk + "Transfer-Encoding: gzip\r\n\r\n" + gzipped.left(gzipped.size() / 2)), "GET", {},
         "the answer was cut off inside its gzip coding"},
        {"stray bytes after a gzip coding",
         always(kOk + "Transfer-Encoding: gzip\r\n\r\n" + gzipped + "junk"), "GET", {},
         "the answer holds bytes after the end of its gzip coding"},
        {"stray bytes after a gzip coding, in its chunks", coded("gzip", gzipped + "junk"), "GET", {},
         "the answer holds bytes after the end of its gzip coding"},
        // zlib still holds output once the last input byte is in.
        {"raw deflate coding of 16,451 zeros whole", coded("deflate", raw_deflated(QByteArray(16451, '\0'))), "GET",
         QByteArray(16451, '\0')},
        {"raw deflate coding of 32,769 bytes whole", coded("deflate", raw_deflated(pattern(32769))), "GET",
         pattern(32769)},
        // Cancel and the deadline stand far enough off for a slow machine to
        // reach the cap; undoing the codings whole first outlasts them both.
        {"gzip, gzip to a GiB, kept", coded("gzip, gzip", twice), "GET", {}, "the answer is larger than", 200,
         DEFAULT_MAX_BODY_BYTES, 20'000, 1, false, 10'000, 5000},
        {"gzip, gzip, gzip to 8 GiB, kept", coded("gzip, gzip, gzip", thrice), "GET", {}, "the answer is larger than",
         200, DEFAULT_MAX_BODY_BYTES, 20'000, 1, false, 10'000, 5000},
        {"gzip, gzip to a GiB, streamed to its cap", coded("gzip, gzip", twice), "GET", {},
         "the answer is larger than", 200, DEFAULT_MAX_BODY_BYTES, 20'000, 1, true, 10'000},
        {"gzip, gzip to a GiB, streamed and cancelled", coded("gzip, gzip", twice), "GET", {}, "cancelled", 200,
         NO_CAP, 20'000, 1, true, 0, 300},
        {"gzip, gzip, gzip to 8 GiB, streamed and cancelled", coded("gzip, gzip, gzip", thrice), "GET", {},
         "cancelled", 200, NO_CAP, 20'000, 1, true, 0, 300},
        {"gzip, gzip to a GiB, streamed to its deadline", coded("gzip, gzip", twice), "GET", {},
         "timed out after 500 ms", 200, NO_CAP, 20'000, 1, true, 500},
        {"gzip, gzip, gzip to 8 GiB, streamed to its deadline",
         always(kOk + "Transfer-Encoding: gzip, gzip, gzip\r\n\r\n" + thrice), "GET", {}, "timed out after 500 ms",
         200, NO_CAP, 20'000, 1, true, 500},
        // A line that begins with a CR ends the head, as curl reads it.
        {"a head that ends CR CR LF", always(kOk + "Content-Length: 5\r\n\r\r\nhello"), "GET", "hello"},
        {"a chunked head that ends CR CR LF",
         always(kOk + "Transfer-Encoding: chunked\r\n\r\r\n5\r\nhello\r\n0\r\n\r\n"), "GET", "hello"},
        // Two Transfer-Encoding lines: the last one frames the body.
        {"identity then chunked",
         always(kOk + "Transfer-Encoding: identity\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked_hello), "GET",
         "hello"},
        {"identity then chunked, streamed",
         always(kOk + "Transfer-Encoding: identity\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked_hello), "GET",
         "hello", "", 200, DEFAULT_MAX_BODY_BYTES, 20'000, 1, true},
        {"gzip then chunked, cut before the last chunk",
         always(kOk + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n"), "GET", {}, ""},
        {"gzip then chunked, streamed and cut",
         always(kOk + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n"), "GET", {}, "",
         200, DEFAULT_MAX_BODY_BYTES, 20'000, 1, true},
        // A folded line continues the field before it.
        {"folded Content-Length", always(kOk + "X-A: b\r\n Content-Length: 2\r\n\r\nhello"), "GET", "hello"},
        {"folded Location",
         always("HTTP/1.1 302 Found\r\nX-A: b\r\n\tLocation: /elsewhere\r\nContent-Length: 5\r\n\r\nhello"), "GET",
         "hello", "", 302},
        {"101 nobody asked for",
         always("HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\nConnection: Upgrade\r\n\r\n" + kOk +
                "Content-Length: 2\r\n\r\nok"),
         "GET", {}, "switched to another protocol"},
        {"two Location lines",
         always("HTTP/1.1 302 Found\r\nLocation: /a\r\nLocation: /b\r\nContent-Length: 0\r\n\r\n"), "GET", {},
         "more than one address"},
        {"chunked with a Content-Length over the cap",
         always(kOk + "Transfer-Encoding: chunked\r\nContent-Length: 99999999\r\n\r\n" + chunked_hello), "GET",
         "hello", "", 200, 1024},
        {"a 64 KB head", always(many_fields), "GET", "hello"},
        // Forms that hold.
        {"Content-Length", always(kOk + "Content-Length: 5\r\n\r\nhello"), "GET", "hello"},
        {"negative Content-Length", always(kOk + "Content-Length: -5\r\n\r\nhello"), "GET", {}, ""},
        {"Content-Length that is not a number", always(kOk + "Content-Length: five\r\n\r\nhello"), "GET", {}, ""},
        {"Content-Length past 64 bits", always(kOk + "Content-Length: 99999999999999999999\r\n\r\nhello"), "GET", {},
         ""},
        {"chunk with an extension", always(kOk + "Transfer-Encoding: chunked\r\n\r\n5;x=y\r\nhello\r\n0\r\n\r\n"),
         "GET", "hello"},
        {"chunk size past 64 bits",
         always(kOk + "Transfer-Encoding: chunked\r\n\r\n1ffffffffffffffff\r\nhello\r\n0\r\n\r\n"), "GET", {}, ""},
        {"negative chunk size", always(kOk + "Transfer-Encoding: chunked\r\n\r\n-5\r\nhello\r\n0\r\n\r\n"), "GET", {},
         ""},
        {"chunk size that is not hex", always(kOk + "Transfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n"),
         "GET", {}, ""},
        {"interim answers first",
         always("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\n\r\n" + kOk + "Content-Length: 2\r\n\r\nok"),
         "GET", "ok"},
        {"HEAD with a body", always(kOk + "Content-Length: 5\r\n\r\nhello"), "HEAD", ""},
        {"204 with a body", always("HTTP/1.1 204 No Content\r\n\r\nhello"), "GET", "", "", 204},
        {"304 with a body", always("HTTP/1.1 304 Not Modified\r\n\r\nhello"), "GET", "", "", 304},
        {"413 before the upload is read",
         [](const QByteArray &) {
             RawAnswer a = closing("HTTP/1.1 413 Too Large\r\nContent-Length: 8\r\n\r\ntoo much");
             a.before_body = true;
             return a;
         },
         "POST", "too much", "", 413},
        {"body cut short of its length", always(kOk + "Content-Length: 10\r\n\r\nhello"), "GET", {}, "cut off"},
        {"chunked body cut before its last chunk", always(kOk + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n"),
         "GET", {}, "cut off"},
        // Redirects: 50 hops are followed, a loop ends at them, elsewhere is handed back.
        {"50 hops",
         [](const QByteArray &head) {
             const int n = head.split(' ').value(1).mid(1).toInt();
             if (n >= 50) return closing(kOk + "Content-Length: 4\r\n\r\nhere");
             return closing("HTTP/1.1 302 Found\r\nLocation: /" + QByteArray::number(n + 1) +
                            "\r\nContent-Length: 0\r\n\r\n");
         },
         "GET", "here", "", 200, DEFAULT_MAX_BODY_BYTES, 20'000, 51},
        {"a loop", always("HTTP/1.1 302 Found\r\nLocation: /\r\nContent-Length: 0\r\n\r\n"), "GET", {},
         "too many redirects", 200, DEFAULT_MAX_BODY_BYTES, 20'000, 51},
        {"file: handed back",
         always("HTTP/1.1 302 Found\r\nLocation: file:///etc/passwd\r\nContent-Length: 4\r\n\r\nfile"), "GET", "file",
         "", 302},
        {"ftp: handed back",
         always("HTTP/1.1 301 Moved\r\nLocation: ftp://127.0.0.1/x\r\nContent-Length: 3\r\n\r\nftp"), "GET", "ftp", "",
         301},
        // Status lines and field names as curl reads them.
        {"two spaces before the status", always("HTTP/1.1  200 OK\r\nContent-Length: 5\r\n\r\nhello"), "GET", "hello"},
        {"a status run into its reason", always("HTTP/1.1 200x\r\nContent-Length: 5\r\n\r\nhello"), "GET", "hello"},
        {"an error status run into its reason", always("HTTP/1.1 404x\r\nContent-Length: 5\r\n\r\nhello"), "GET",
         "hello", "", 404},
        {"a double-spaced 100 before the answer",
         always("HTTP/1.1  100 Continue\r\n\r\nHTTP/1.1 401 Who\r\nContent-Length: 2\r\n\r\nno"), "GET", "no", "",
         401},
        {"101 run into its reason", always("HTTP/1.1 101x\r\nUpgrade: x\r\n\r\n" + kOk + "Content-Length: 2\r\n\r\nok"),
         "GET", {}, "switched to another protocol"},
        {"double-spaced 101",
         always("HTTP/1.1  101 Switching\r\nUpgrade: x\r\n\r\n" + kOk + "Content-Length: 2\r\n\r\nok"), "GET", {},
         "switched to another protocol"},
        // A space before the colon makes another name: no address to go to, no length.
        {"a space before Location's colon",
         always("HTTP/1.1 302 Found\r\nLocation : http://127.0.0.1:9/x\r\nContent-Length: 2\r\n\r\nok"), "GET", "ok",
         "", 302},
        {"a space before Content-Length's colon", always(kOk + "Content-Length : 99999999999\r\n\r\nhello"), "GET",
         "hello"},
        {"two equal Content-Length lines", always(kOk + "Content-Length: 5\r\nContent-Length: 5\r\n\r\nhello"), "GET",
         "hello"},
        {"two Content-Length lines of one value written apart",
         always(kOk + "Content-Length: 5\r\nContent-Length: 005\r\n\r\nhello"), "GET", "hello"},
        {"two Content-Length lines that differ", always(kOk + "Content-Length: 5\r\nContent-Length: 3\r\n\r\nhello"),
         "GET", {}, "malformed Content-Length"},
        // Bytes of a head line still arriving keep the call alive: the deadline ends it.
        {"a head line that grows a byte at a time",
         [](const QByteArray &) {
             RawAnswer a;
             a.bytes = kOk + "X-Slow: ";
             a.repeat = "a";
             a.repeat_ms = 100;
             return a;
         },
         "GET", {}, "timed out after 1500 ms", 200, DEFAULT_MAX_BODY_BYTES, 400, 1, false, 1500},
        // Last: it never ends on a reader that lets interim answers keep a call alive.
        {"endless 100 Continue",
         [](const QByteArray &) {
             RawAnswer a;
             a.repeat = "HTTP/1.1 100 Continue\r\n\r\n";
             return a;
         },
         "GET", {}, "", 200, DEFAULT_MAX_BODY_BYTES, 500},
    };
    // A head cut at any point before its blank line is no answer, kept or streamed.
    const QByteArray head = kOk + "Content-Length: 5\r\n\r\n";
    for (qsizetype cut = 0; cut < head.size(); ++cut)
        for (const bool streamed : {false, true})
            rows.insert(rows.end() - 1, Row{QStringLiteral("head cut after %1 bytes%2").arg(cut).arg(streamed ? ", streamed" : ""),
                                            always(head.left(cut)), "GET", {}, "", 200, DEFAULT_MAX_BODY_BYTES, 20'000, 1,
                                            streamed});
    const TrustLoopbackTls trust;
    for (const Row &row : rows) {
        for (const bool tls : {false, true}) {
            SCOPED_TRACE(QStringLiteral("%1 over %2").arg(row.name, tls ? "https" : "http").toStdString());
            const RawHttpPeer peer(row.answer, tls);
            HttpCall call;
            call.method = row.method;
            call.url = peer.url();
            call.timeout_ms = row.timeout_ms;
            call.deadline_ms = row.deadline_ms;
            call.max_body_bytes = row.cap;
            if (row.method == "POST") call.body = big_upload;
            QByteArray streamed;
            if (row.streamed)
                call.on_data = [&](const QByteArray &piece) {
                    // More than any row reads: an endless stream stays in memory's bounds.
                    streamed += piece.left(std::max<qsizetype>(0, 64 * 1024 * 1024 - streamed.size()));
                    return true;
                };
            QElapsedTimer clock;
            clock.start();
            if (row.cancel_ms) call.cancelled = [&] { return clock.elapsed() >= row.cancel_ms; };
            const HttpResult r = CurlHttpClient().send(call);
            if (row.body.isNull()) {
                EXPECT_FALSE(r.ok()) << "read as " << (r.ok() ? r->status : 0) << " "
                                     << (r.ok() ? (row.streamed ? streamed : r->body).left(200).toStdString() : "");
                EXPECT_TRUE(r.error().contains(QLatin1String(row.error))) << r.error().toStdString();
                EXPECT_LT(clock.elapsed(), row.timeout_ms + 2000) << "ended long after its idle time";
                if (const int ends = row.cancel_ms ? row.cancel_ms : row.deadline_ms; ends > 0) {
                    EXPECT_LT(clock.elapsed(), ends + 750) << "ended long after its Cancel or deadline";
                }
            } else if (!r.ok()) {
                ADD_FAILURE() << r.error().toStdString();
            } else {
                EXPECT_EQ(r->status, row.status);
                EXPECT_EQ((row.streamed ? streamed : r->body).toStdString(), row.body.toStdString());
            }
            EXPECT_EQ(peer.requests(), row.requests);
        }
    }
}

// A password in the address answers the server's challenge, as browsers and
// curl do.
TEST(CurlHttpClient, APasswordInTheAddressAnswersAChallenge) {
    const RawHttpPeer peer([](const QByteArray &head) {
        const bool signed_in = head.contains("Authorization: Basic " + QByteArray("ann:secret").toBase64());
        return closing(signed_in ? kOk + "Content-Length: 2\r\n\r\nin"
                                 : "HTTP/1.1 401 Who\r\nWWW-Authenticate: Basic realm=\"x\"\r\nContent-Length: 3\r\n\r\nout");
    });
    HttpCall call;
    call.url = QStringLiteral("http://ann:secret@127.0.0.1:%1/").arg(peer.port());
    const HttpResult r = CurlHttpClient().send(call);
    ASSERT_TRUE(r.ok()) << r.error().toStdString();
    EXPECT_EQ(r->body, "in");
}

// Cancelled while the body trickles in, streamed or kept, over either
// scheme: the call ends at once, long before its idle time.
TEST(CurlHttpClient, ACallCancelledWhileItsBodyArrivesEndsAtOnce) {
    const TrustLoopbackTls trust;
    for (const bool tls : {false, true}) {
        for (const bool streamed : {false, true}) {
            SCOPED_TRACE(QStringLiteral("%1 over %2").arg(streamed ? "streamed" : "kept", tls ? "https" : "http").toStdString());
            const RawHttpPeer peer(
                [](const QByteArray &) {
                    RawAnswer a;
                    a.bytes = kOk + "Content-Length: 1000000\r\n\r\nx";
                    a.repeat = "x";
                    return a;
                },
                tls);
            HttpCall call;
            call.url = peer.url();
            call.timeout_ms = 600'000;
            QElapsedTimer since_start;
            since_start.start();
            call.cancelled = [&] { return since_start.elapsed() > 300; };
            if (streamed) call.on_data = [](const QByteArray &) { return true; };
            const HttpResult r = CurlHttpClient().send(call);
            EXPECT_EQ(r.error(), "cancelled");
            EXPECT_LT(since_start.elapsed(), 10'000);
        }
    }
}

// Cancel, the idle time and the deadline end a call on time whatever it
// waits for: a name lookup that hangs (the caller never waits for it to end)
// or a receiver slow to take the pieces of a flood.
TEST(CurlHttpClient, CancelIdleTimeAndDeadlineEndACallOnTimeInEveryPhase) {
    struct Row {
        const char *name;
        bool held_lookup;  // else a flood for a receiver taking `piece_ms` a piece
        int timeout_ms;
        int deadline_ms;
        int cancel_ms;     // above 0: cancelled this long after the start
        QString error;
        int ends_ms;       // when the call should end, give or take `margin_ms`
        int margin_ms;
        int piece_ms = 0;
    };
    const Row rows[] = {
        {"a held lookup cancelled", true, 60'000, 0, 500, "cancelled", 500, 200},
        {"a held lookup past its deadline", true, 60'000, 1000, 0, http_timeout_text(1000), 1000, 200},
        {"a held lookup past its idle time", true, 1000, 0, 0, http_timeout_text(1000), 1000, 200},
        {"a slow receiver cancelled", false, 60'000, 0, 1000, "cancelled", 1000, 300, 5},
        {"a slow receiver past its deadline", false, 60'000, 1000, 0, http_timeout_text(1000), 1000, 300, 5},
    };
    const TrustLoopbackTls trust;
    const HeldLookups held(std::chrono::seconds(8));
    const int before = HeldLookups::started();
    const QByteArray piece = chunked(QByteArray(256 * 1024, 'x'));
    for (const Row &row : rows) {
        for (const bool tls : {false, true}) {
            // The test's TLS peer cannot flood a client that stopped reading and then go.
            if (tls && !row.held_lookup) continue;
            SCOPED_TRACE(QStringLiteral("%1 over %2").arg(row.name, tls ? "https" : "http").toStdString());
            const EndlessHttpServer flood("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", piece, true, {}, 0,
                                          {}, tls);
            HttpCall call;
            call.url = row.held_lookup
                           ? QStringLiteral("%1://%2:9/").arg(tls ? "https" : "http", HeldLookups::host())
                           : flood.url();
            call.timeout_ms = row.timeout_ms;
            call.deadline_ms = row.deadline_ms;
            call.unbounded_stream = true;
            call.on_data = [&row](const QByteArray &) {
                std::this_thread::sleep_for(std::chrono::milliseconds(row.piece_ms));
                return true;
            };
            QElapsedTimer clock;
            clock.start();
            if (row.cancel_ms) call.cancelled = [&] { return clock.elapsed() >= row.cancel_ms; };
            const HttpResult r = CurlHttpClient().send(call);
            const qint64 took = clock.elapsed();
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().toStdString(), row.error.toStdString());
            EXPECT_LE(took, row.ends_ms + row.margin_ms);
        }
    }
    EXPECT_EQ(HeldLookups::started() - before, 6);
}

// A failure says what happened in plain words: a proxy that refuses the
// tunnel or answers "continue" to it, a head past curl's bounds, a server
// that only ever answers "continue".
TEST(CurlHttpClient, FailureTextsSayWhatHappened) {
    QByteArray fields;
    for (int i = 0; i < 100; ++i) fields += "X-Field: " + QByteArray(100, 'v') + "\r\n";
    QByteArray interim;
    for (int i = 0; i < 100; ++i) interim += "HTTP/1.1 100 Continue\r\n\r\n";
    struct Row {
        const char *name;
        QByteArray proxy_answer;  // set: the call goes through a proxy answering its CONNECT so
        QByteArray head;          // else a peer floods `flood` after `head`
        QByteArray flood;
        const char *error;
    };
    const Row rows[] = {
        {"a proxy asking for a sign-in",
         "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"x\"\r\nContent-Length: 0\r\n\r\n",
         {}, {}, "the proxy refused the connection (HTTP 407)"},
        {"a proxy sending the tunnel elsewhere",
         "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:9/\r\nContent-Length: 0\r\n\r\n", {}, {},
         "the proxy refused the connection (HTTP 302)"},
        // curl ends the tunnel's request at the proxy's first answer.
        {"a proxy answering \"continue\" before it opens the tunnel",
         "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 Connection established\r\n\r\n", {}, {},
         "the proxy answered the tunnel request with an interim answer (HTTP 100), which is not supported"},
        {"a head without end", {}, kOk, fields, "reply header too large"},
        {"interim answers without end", {}, {}, interim, "the server kept answering \"continue\" without an answer"},
    };
    const TrustLoopbackTls trust;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const RawHttpPeer proxy([answer = row.proxy_answer](const QByteArray &) { return closing(answer); });
        const EndlessHttpServer peer(row.head, row.flood, true);
        HttpCall call;
        call.url = peer.url();
        if (!row.proxy_answer.isEmpty()) {
            QNetworkProxy::setApplicationProxy(QNetworkProxy(QNetworkProxy::HttpProxy, "127.0.0.1", proxy.port()));
            call.url = "https://quivolt.invalid/";
        }
        call.timeout_ms = 20'000;
        const HttpResult r = CurlHttpClient().send(call);
        QNetworkProxy::setApplicationProxy(QNetworkProxy::NoProxy);
        EXPECT_EQ(r.error().toStdString(), row.error);
    }
}
