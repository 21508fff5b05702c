#include "core/net/http_client.h"
#include "support/loopback_http_server.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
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
    EXPECT_FALSE(r.failed()) << r.error.toStdString();
    EXPECT_EQ(r.status, 418);
    EXPECT_EQ(r.body, "{\"x\":1}");
    EXPECT_EQ(r.header("x-answer"), "hi!");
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
    call.on_data = [&](const QByteArray &c) { streamed += c; };
    HttpResult r = QtHttpClient().send(call);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(streamed, "one\ntwo\nthree\n");
    EXPECT_TRUE(r.body.isEmpty());

    streamed.clear();
    call.url = server.base_url() + "/bad";
    r = QtHttpClient().send(call);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "nope");
    EXPECT_TRUE(streamed.isEmpty());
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
    EXPECT_EQ(r.failure, HttpResult::Failure::Network);
    EXPECT_FALSE(r.error.isEmpty());

    // A server that accepts and never answers: the inactivity limit ends the call.
    QThread thread;
    QTcpServer *silent = new QTcpServer;
    silent->moveToThread(&thread);
    thread.start();
    quint16 port = 0;
    QMetaObject::invokeMethod(silent, [&] {
        silent->listen(QHostAddress::LocalHost, 0);
        port = silent->serverPort();
    }, Qt::BlockingQueuedConnection);
    call.url = QStringLiteral("http://127.0.0.1:%1/").arg(port);
    call.timeout_ms = 50;
    r = QtHttpClient().send(call);
    EXPECT_TRUE(r.timed_out());
    QMetaObject::invokeMethod(silent, [&] { delete silent; }, Qt::BlockingQueuedConnection);
    thread.quit();
    thread.wait();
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
    EXPECT_EQ(QtHttpClient().send(call).body, "same origin");
    call.url = a.base_url() + "/away";
    QtHttpClient().send(call);
    EXPECT_TRUE(b.requests().empty());

    // Without credentials the redirect is followed (a browser-like fetch).
    call.headers.clear();
    EXPECT_EQ(QtHttpClient().send(call).body, "other host");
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
        EXPECT_EQ(r.status, code);
        EXPECT_TRUE(b.requests().empty()) << code;
    }
}
