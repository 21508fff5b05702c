#include "core/net/http_client.h"
#include "support/loopback_http_server.h"
#include "support/loopback_tls.h"
#include "support/threaded_tcp_server.h"

#include <QNetworkProxy>
#include <QTcpServer>
#include <QElapsedTimer>
#include <QTcpSocket>
#include <future>
#include <gtest/gtest.h>

using namespace qv;
using namespace qv::test;

TEST(QtHttpClient, SendsHeadersBodyAndQueryAndReturnsStatuses) {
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
    const HttpResult r = QtHttpClient().send(call);
    ASSERT_TRUE(r.ok()) << r.error().toStdString();
    EXPECT_EQ(r->status, 418);
    EXPECT_EQ(r->body, "{\"x\":1}");
    EXPECT_EQ(r->header("x-answer"), "hi!");
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].query.queryItemValue("a"), "b c");
}

TEST(QtHttpClient, StreamsSuccessfulBodiesAndCollectsErrorBodies) {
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
    HttpResult r = QtHttpClient().send(call);
    ASSERT_TRUE(r.ok()) << r.error().toStdString();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(streamed, "one\ntwo\nthree\n");
    EXPECT_TRUE(r->body.isEmpty());

    streamed.clear();
    call.url = server.base_url() + "/bad";
    r = QtHttpClient().send(call);
    ASSERT_TRUE(r.ok()) << r.error().toStdString();
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->body, "nope");
    EXPECT_TRUE(streamed.isEmpty());
}

// The server declares ten bytes, sends three and closes: whether Qt sees the
// close as an error or as the end of the body, the call fails, streamed or not.
TEST(QtHttpClient, ABodyCutShortOfItsDeclaredLengthIsAFailure) {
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
            const HttpResult r = QtHttpClient().send(call);
            EXPECT_FALSE(r.ok()) << (r.ok() ? r->body.toStdString() : "");
        }
    }
}

TEST(QtHttpClient, ReportsRefusedConnectionsAndSilentServersAsFailures) {
    quint16 closed_port;
    {
        QTcpServer s;
        ASSERT_TRUE(s.listen(QHostAddress::LocalHost, 0));
        closed_port = s.serverPort();
    }
    HttpCall call;
    call.url = QStringLiteral("http://127.0.0.1:%1/").arg(closed_port);
    HttpResult r = QtHttpClient().send(call);
    EXPECT_FALSE(r.ok());
    EXPECT_FALSE(r.error().isEmpty());
    EXPECT_FALSE(is_http_timeout(r.error()));

    // A server that accepts and never answers: the inactivity limit ends the call.
    const ThreadedTcpServer silent([](QTcpSocket *) {});
    call.url = QStringLiteral("http://127.0.0.1:%1/").arg(silent.port());
    call.timeout_ms = 50;
    r = QtHttpClient().send(call);
    EXPECT_TRUE(is_http_timeout(r.error())) << r.error().toStdString();
}

TEST(QtHttpClient, CredentialsFollowRedirectsOnlyWithinTheSameOrigin) {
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
    EXPECT_EQ(QtHttpClient().send(call).value_or(HttpReply{}).body, "same origin");
    call.url = a.base_url() + "/away";
    (void)QtHttpClient().send(call);
    EXPECT_TRUE(b.requests().empty());

    // Without credentials the redirect is followed (a browser-like fetch).
    call.headers.clear();
    EXPECT_EQ(QtHttpClient().send(call).value_or(HttpReply{}).body, "other host");
}

TEST(QtHttpClient, EveryRedirectHopPassesTheCallersCheck) {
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
    const HttpResult refused = QtHttpClient().send(call);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "redirected to an address that is not allowed: http://0.0.0.0:9/third");
    EXPECT_EQ(asked.size(), 2);

    call.url = a.base_url() + "/near";
    EXPECT_EQ(QtHttpClient().send(call).value_or(HttpReply{}).body, "done");
}

TEST(QtHttpClient, CredentialsInTheBodyStayWithinTheOriginToo) {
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
        const HttpResult r = QtHttpClient().send(call);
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
TEST(QtHttpClient, AHeldBackChunkedBodyCutBeforeItsLastChunkIsACutOffAnswer) {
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
                        const HttpResult r = QtHttpClient().send(call);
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
TEST(QtHttpClient, PlainHttpGoesThroughTheApplicationsProxy) {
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
    const HttpResult via = QtHttpClient().send(call);
    call.url = local.base_url() + "/here";
    const HttpResult direct = QtHttpClient().send(call);
    QNetworkProxy::setApplicationProxy(QNetworkProxy::NoProxy);
    ASSERT_TRUE(via.ok()) << via.error().toStdString();
    EXPECT_EQ(via->body, "proxied");
    ASSERT_TRUE(direct.ok()) << direct.error().toStdString();
    EXPECT_EQ(direct->body, "direct");
}

TEST(QtHttpClient, BodiesOverTheCapEndTheCallAsTheyArrive) {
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
        const HttpResult r = QtHttpClient().send(call);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), "the answer is larger than 1024 bytes");
    }
}

// Data that keeps flowing never restarts the whole call's time: the deadline
// ends an opted-out stream whatever arrives.
TEST(QtHttpClient, TheDeadlineEndsACallWhileDataStillFlows) {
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
    const HttpResult r = QtHttpClient().send(call);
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
TEST(QtHttpClient, AFloodingPeerIsReadThroughABoundedBuffer) {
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
            const HttpResult r = QtHttpClient().send(call);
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

TEST(QtHttpClient, AReceiverCanStopAStream) {
    EndlessHttpServer server("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", chunked("data"));
    HttpCall call;
    call.url = server.url();
    call.timeout_ms = 20'000;
    int chunks = 0;
    call.on_data = [&](const QByteArray &) { return ++chunks < 1; };
    const HttpResult r = QtHttpClient().send(call);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "the receiver stopped the transfer");
    EXPECT_EQ(chunks, 1);
}

// A call that must end early (a thread stopping at quit): cancelled before it
// starts it sends nothing; cancelled while the server keeps it waiting it ends
// at once, long before its inactivity limit.
TEST(QtHttpClient, ACancelledCallEndsWithoutWaitingForTheServer) {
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
    HttpResult r = QtHttpClient().send(call);
    EXPECT_EQ(r.error(), "cancelled");
    EXPECT_TRUE(server.requests().empty());

    // Cancelled once the server holds the request.
    call.cancelled = [&] { return !server.requests().empty(); };
    r = QtHttpClient().send(call);
    EXPECT_EQ(r.error(), "cancelled");
    EXPECT_EQ(server.requests().size(), 1u);
}
