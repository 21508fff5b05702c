#pragma once
// A small HTTP/1.1 server on 127.0.0.1 (port 0) for fakes of outside
// services. It runs on its own thread so that code under test may block on a
// request from the test thread. Routes are scripted per method and path;
// every request is logged.
#include <QByteArray>
#include <QList>
#include <QMap>
#include <QPair>
#include <QString>
#include <QUrlQuery>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

class QThread;

namespace qv::test {

struct HttpRequest {
    QByteArray method;
    QByteArray target;        // as sent, percent-encoded, with the query
    QString path;             // without the query
    QUrlQuery query;
    QMap<QByteArray, QByteArray> headers;  // names in lower case
    QByteArray body;
    QByteArray header(const QByteArray &name) const { return headers.value(name.toLower()); }
};

struct HttpResponse {
    int status = 200;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    // When not empty, the body is sent with chunked transfer encoding, one
    // chunk per entry (server-sent events, streamed downloads).
    std::vector<QByteArray> chunks;
    // Declared in Content-Length instead of the body's size (not with
    // chunks). When the body is shorter, the connection closes after it: a
    // transfer cut off mid-body.
    std::optional<qint64> content_length;
    // Closes the connection instead of answering (a peer that went away).
    bool drop = false;
    // Never answers; the connection stays open until the client gives up.
    bool stall = false;
    // Above 0: the body (not chunks) is paced out at about this rate.
    qint64 bytes_per_second = 0;
    // A peer that does not keep to HTTP: when either is set, `raw` is sent
    // as it is in place of a reply, then `raw_repeat` again every 10 ms
    // until the client goes away (endless interim replies, a line that
    // never ends, a body that never completes).
    QByteArray raw;
    QByteArray raw_repeat;

    static HttpResponse json(int status, const QByteArray &body);
    static HttpResponse text(int status, const QByteArray &body,
                             const QByteArray &type = "text/plain");
};

using HttpHandler = std::function<HttpResponse(const HttpRequest &)>;

// A port on 127.0.0.1 that was free a moment ago (someone else may take it).
quint16 free_port();
// The root address of a port on 127.0.0.1 nothing listened on a moment ago.
QString closed_url();
// Whether a server could listen on `port` of 127.0.0.1 right now.
bool port_is_free(quint16 port);

class LoopbackHttpServer {
public:
    LoopbackHttpServer();
    ~LoopbackHttpServer();
    LoopbackHttpServer(const LoopbackHttpServer &) = delete;
    LoopbackHttpServer &operator=(const LoopbackHttpServer &) = delete;

    // Listens on 127.0.0.1; `port` 0 picks a free one. False when it cannot bind.
    bool start(quint16 port = 0);
    void stop();
    quint16 port() const { return port_; }
    QString base_url() const;

    // Keep-alive: answers keep the connection open for the next request
    // (unless the client asks to close it). Off by default.
    void set_keep_alive(bool on);
    // Connections accepted since start.
    int connection_count() const;
    // Closes every open connection from the server side, as a peer that
    // drops idle keep-alive connections does. Returns when they are closed.
    void drop_connections();

    // Exact path; method "*" matches any method. A later route for the same
    // key replaces the earlier one.
    void route(const QByteArray &method, const QString &path, HttpHandler handler);
    // Longest matching prefix wins when no exact route matches.
    void route_prefix(const QByteArray &method, const QString &prefix, HttpHandler handler);
    void clear_routes();
    // Removes the routes whose path starts with `prefix` and returns once no
    // handler of theirs is running: a fake whose handlers point into it calls
    // this before it goes, since a client (Qt retries a GET whose body was cut
    // off) may still send a request after its test has moved on.
    void remove_routes_under(const QString &prefix);

    std::vector<HttpRequest> requests() const;
    std::vector<HttpRequest> requests_to(const QString &path) const;
    void clear_requests();

    // Used by the server thread.
    HttpResponse dispatch(const HttpRequest &req);
    bool keep_alive() const;
    void count_connection();

private:
    struct Route {
        QByteArray method;
        QString path;
        bool prefix;
        HttpHandler handler;
    };
    class Worker;
    mutable std::mutex mutex_;
    std::vector<Route> routes_;
    std::vector<HttpRequest> log_;
    QThread *thread_ = nullptr;
    Worker *worker_ = nullptr;
    quint16 port_ = 0;
    bool keep_alive_ = false;
    int connections_ = 0;
};

} // namespace qv::test
