/*
 * Exercises the loopback HTTP server with a real Qt network client: handlers are registered on a
 * running server, requests are sent one after another, and the server's request log is read at the
 * end.
 */
#include "support/loopback_http_server.h"

#include <gtest/gtest.h>

#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>

using namespace qv::test;

namespace {
// Turns an asynchronous request into a blocking one by running a local event loop until the reply
// finishes. A null body selects GET; an empty but non-null one would still be sent as POST.
QByteArray fetch(const QString &url, int *status, QByteArray body = {}) {
    QNetworkAccessManager nam;
    QNetworkRequest req{QUrl(url)};
    req.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    QNetworkReply *reply = body.isNull() ? nam.get(req) : nam.post(req, body);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    loop.exec();
    *status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QByteArray out = reply->readAll();
    reply->deleteLater();
    return out;
}
} // namespace

TEST(LoopbackHttpServer, RoutesLogsAndStreams) {
    LoopbackHttpServer server;
    ASSERT_TRUE(server.start());
    EXPECT_GT(server.port(), 0);
    server.route("POST", "/echo", [](const HttpRequest &r) {
        return HttpResponse::json(201, "{\"got\":" + r.body + "}");
    });
    server.route_prefix("GET", "/files/", [](const HttpRequest &r) {
        HttpResponse resp = HttpResponse::text(200, {});
        // The path handed to a handler excludes the query, hence /files/x in the answer although
        // ?y=1 was requested.
        resp.chunks = {"data: " + r.path.toUtf8() + "\n\n", "data: [DONE]\n\n"};
        return resp;
    });

    int status = 0;
    EXPECT_EQ(fetch(server.base_url() + "/echo", &status, "{\"a\":1}"), "{\"got\":{\"a\":1}}");
    EXPECT_EQ(status, 201);
    EXPECT_EQ(fetch(server.base_url() + "/files/x?y=1", &status), "data: /files/x\n\ndata: [DONE]\n\n");
    EXPECT_EQ(status, 200);
    fetch(server.base_url() + "/nothing", &status);
    EXPECT_EQ(status, 404);

    const auto log = server.requests();
    // The request that matched no route is logged as well, which makes three.
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].header("Content-Type"), "application/json");
    EXPECT_EQ(log[1].query.queryItemValue("y"), "1");
    EXPECT_EQ(server.requests_to("/echo").size(), 1u);
}
