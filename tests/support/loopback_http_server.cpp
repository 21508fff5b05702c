#include "support/loopback_http_server.h"

#include <QHostAddress>
#include <QMetaObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QThread>
#include <QUrl>

namespace qv::test {

quint16 free_port() {
    QTcpServer s;
    // Port 0 lets the system choose; the listener closes on return, so the port is unbound again.
    s.listen(QHostAddress::LocalHost, 0);
    return s.serverPort();
}

QString closed_url() { return QStringLiteral("http://127.0.0.1:%1").arg(free_port()); }

bool port_is_free(quint16 port) {
    QTcpServer s;
    return s.listen(QHostAddress::LocalHost, port);
}

HttpResponse HttpResponse::json(int status, const QByteArray &body) {
    HttpResponse r;
    r.status = status;
    r.body = body;
    r.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/json")));
    return r;
}

HttpResponse HttpResponse::text(int status, const QByteArray &body, const QByteArray &type) {
    HttpResponse r;
    r.status = status;
    r.body = body;
    r.headers.append(qMakePair(QByteArray("Content-Type"), type));
    return r;
}

namespace {

QByteArray reason_phrase(int status) {
    switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

// Parses one complete request from `buf`; returns false while more bytes are needed.
bool parse_request(QByteArray &buf, HttpRequest &out) {
    const int head_end = buf.indexOf("\r\n\r\n");
    // `buf` stays untouched until head and body are both complete, so the caller can append more
    // bytes and try again.
    if (head_end < 0) return false;
    const QList<QByteArray> lines = buf.left(head_end).split('\n');
    if (lines.isEmpty()) return false;
    const QList<QByteArray> first = lines[0].trimmed().split(' ');
    if (first.size() < 2) return false;
    HttpRequest req;
    req.method = first[0];
    req.target = first[1];
    // The made-up host only completes the URL, so that QUrl can separate the path from the query.
    const QUrl url(QString::fromUtf8("http://x" + first[1]));
    req.path = url.path();
    req.query = QUrlQuery(url);
    for (int i = 1; i < lines.size(); ++i) {
        const int colon = lines[i].indexOf(':');
        if (colon <= 0) continue;
        // Names are stored in lower case, so lookups in this map need lower-case keys. Trimming
        // also removes the '\r' left by splitting at '\n'.
        req.headers.insert(lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed());
    }
    const int length = req.headers.value("content-length", "0").toInt();
    // The 4 is the blank line's "\r\n\r\n": with head_end 50 and a 10-byte body, 64 bytes must be
    // there.
    if (buf.size() < head_end + 4 + length) return false;
    req.body = buf.mid(head_end + 4, length);
    // Bytes of a following request stay at the front of the buffer for the next call.
    buf.remove(0, head_end + 4 + length);
    out = std::move(req);
    return true;
}

} // namespace

// Lives on the server thread, where its methods are invoked, because Qt sockets and timers must be
// used from the thread they belong to.
class LoopbackHttpServer::Worker : public QObject {
public:
    explicit Worker(LoopbackHttpServer *owner) : owner_(owner) {}

    quint16 listen(quint16 port) {
        server_ = new QTcpServer(this);
        if (!server_->listen(QHostAddress::LocalHost, port)) return 0;
        QObject::connect(server_, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *s = server_->nextPendingConnection()) serve(s);
        });
        return server_->serverPort();
    }

    void drop_all() {
        // The sockets are children of server_, which the recursive search covers. Their deletion
        // on disconnect is deferred, so the pointers in the list hold through the loop.
        for (QTcpSocket *s : findChildren<QTcpSocket *>()) s->abort();
    }

    void shutdown() {
        // The listener closes first, so no new connection arrives while the open ones are aborted.
        if (server_) server_->close();
        for (QTcpSocket *s : findChildren<QTcpSocket *>()) s->abort();
    }

private:
    void serve(QTcpSocket *socket) {
        owner_->count_connection();
        // Shared with the readyRead handler, so a partly received request survives from one signal
        // to the next.
        auto buffer = std::make_shared<QByteArray>();
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        QObject::connect(socket, &QTcpSocket::readyRead, this, [this, socket, buffer] {
            buffer->append(socket->readAll());
            HttpRequest req;
            // One read can bring several requests. The state check stops the loop once an answer
            // has dropped or closed the connection.
            while (socket->state() == QAbstractSocket::ConnectedState && parse_request(*buffer, req)) {
                const bool close = !owner_->keep_alive() ||
                                   req.header("connection").toLower().contains("close");
                respond(socket, owner_->dispatch(req), close);
            }
        });
    }

    // The cases exclude each other in this order: drop, stall, raw bytes, paced body, plain body,
    // chunks. Raw bytes go out without a generated head and ignore `close`.
    void respond(QTcpSocket *socket, const HttpResponse &r, bool close) {
        if (r.drop) {
            socket->abort();
            return;
        }
        // Nothing is written and the socket stays open, so the client waits until it gives up or
        // the connection is dropped.
        if (r.stall) return;
        if (!r.raw.isEmpty() || !r.raw_repeat.isEmpty()) {
            socket->write(r.raw);
            socket->flush();
            if (!r.raw_repeat.isEmpty()) repeat(socket, r.raw_repeat);
            return;
        }
        QByteArray head = "HTTP/1.1 " + QByteArray::number(r.status) + " " + reason_phrase(r.status) + "\r\n";
        bool has_type = false;
        for (const auto &[name, value] : r.headers) {
            head += name + ": " + value + "\r\n";
            if (name.toLower() == "content-type") has_type = true;
        }
        if (!has_type) head += "Content-Type: application/octet-stream\r\n";
        if (close) head += "Connection: close\r\n";
        // A paced answer states the body's real size; content_length is not consulted here.
        if (r.chunks.empty() && r.bytes_per_second > 0) {
            head += "Content-Length: " + QByteArray::number(r.body.size()) + "\r\n\r\n";
            socket->write(head);
            pace(socket, r.body, r.bytes_per_second, close);
            return;
        }
        if (r.chunks.empty()) {
            const qint64 declared = r.content_length.value_or(r.body.size());
            head += "Content-Length: " + QByteArray::number(declared) + "\r\n\r\n";
            socket->write(head + r.body);
            // With 10 bytes sent and 100 declared, the client would wait for the other 90; closing
            // ends the body short instead.
            if (declared > r.body.size()) close = true;
        } else {
            head += "Transfer-Encoding: chunked\r\n\r\n";
            socket->write(head);
            for (const QByteArray &c : r.chunks) {
                // An empty chunk would be written with size 0, which marks the end of a chunked
                // body.
                if (c.isEmpty()) continue;
                // Chunk sizes are hexadecimal: 26 bytes are announced as "1a".
                socket->write(QByteArray::number(c.size(), 16) + "\r\n" + c + "\r\n");
                socket->flush();
            }
            socket->write("0\r\n\r\n");
        }
        socket->flush();
        if (close) socket->disconnectFromHost();
    }

    // Writes `bytes` every 10 ms while the client reads, until it goes away.
    static void repeat(QTcpSocket *socket, const QByteArray &bytes) {
        // The socket is the timer's parent, so the timer goes when the socket is deleted.
        auto *timer = new QTimer(socket);
        timer->setInterval(10);
        QObject::connect(timer, &QTimer::timeout, socket, [socket, bytes] {
            if (socket->state() != QAbstractSocket::ConnectedState) return;
            // Skips a turn while 1 MiB or more is unsent, so a slow reader does not make the
            // buffer grow without end.
            if (socket->bytesToWrite() < 1024 * 1024) socket->write(bytes);
            socket->flush();
        });
        timer->start();
    }

    // Writes the body in slices every 10 ms, so many sockets share the thread.
    static void pace(QTcpSocket *socket, const QByteArray &body, qint64 rate, bool close) {
        // There are about 100 ticks a second: a rate of 50000 gives slices of 500 bytes. Rates
        // under 100 still send one byte a tick.
        const qint64 slice = std::max<qint64>(1, rate / 100);
        auto pos = std::make_shared<qint64>(0);
        auto *timer = new QTimer(socket);
        timer->setInterval(10);
        QObject::connect(timer, &QTimer::timeout, socket, [socket, timer, body, slice, pos, close] {
            const QByteArray piece = body.mid(*pos, slice);
            *pos += piece.size();
            socket->write(piece);
            // An empty body ends at the first tick, as 0 is not below 0.
            if (*pos < body.size()) return;
            timer->stop();
            timer->deleteLater();
            socket->flush();
            if (close) socket->disconnectFromHost();
        });
        timer->start();
    }

    LoopbackHttpServer *owner_;
    QTcpServer *server_ = nullptr;
};

LoopbackHttpServer::LoopbackHttpServer() = default;

LoopbackHttpServer::~LoopbackHttpServer() { stop(); }

bool LoopbackHttpServer::start(quint16 port) {
    // A repeated call does not bind again: it ignores `port` and reports how the first attempt
    // went, until stop() resets the state.
    if (thread_) return port_ != 0;
    thread_ = new QThread;
    thread_->setObjectName(QStringLiteral("LoopbackHttpServer"));
    worker_ = new Worker(this);
    worker_->moveToThread(thread_);
    thread_->start();
    quint16 bound = 0;
    // Waiting for the call keeps the captured locals alive and makes the result ready to read.
    // Called from the server thread itself, it would deadlock.
    QMetaObject::invokeMethod(worker_, [&] { bound = worker_->listen(port); },
                              Qt::BlockingQueuedConnection);
    port_ = bound;
    return port_ != 0;
}

void LoopbackHttpServer::stop() {
    if (!thread_) return;
    // The worker is deleted on its own thread, with its sockets and timers, while the event loop
    // still runs; only then may the thread quit.
    QMetaObject::invokeMethod(worker_, [this] { worker_->shutdown(); delete worker_; },
                              Qt::BlockingQueuedConnection);
    worker_ = nullptr;
    thread_->quit();
    thread_->wait();
    delete thread_;
    thread_ = nullptr;
    port_ = 0;
}

void LoopbackHttpServer::set_keep_alive(bool on) {
    std::lock_guard lock(mutex_);
    keep_alive_ = on;
}

bool LoopbackHttpServer::keep_alive() const {
    std::lock_guard lock(mutex_);
    return keep_alive_;
}

void LoopbackHttpServer::count_connection() {
    std::lock_guard lock(mutex_);
    ++connections_;
}

int LoopbackHttpServer::connection_count() const {
    std::lock_guard lock(mutex_);
    return connections_;
}

void LoopbackHttpServer::drop_connections() {
    if (!worker_) return;
    // The listener stays open, so clients can connect again afterwards.
    QMetaObject::invokeMethod(worker_, [this] { worker_->drop_all(); },
                              Qt::BlockingQueuedConnection);
}

QString LoopbackHttpServer::base_url() const {
    return QStringLiteral("http://127.0.0.1:%1").arg(port_);
}

void LoopbackHttpServer::route(const QByteArray &method, const QString &path, HttpHandler handler) {
    std::lock_guard lock(mutex_);
    // Registering the same method and path again replaces the handler; a prefix route with the
    // same path is kept.
    std::erase_if(routes_, [&](const Route &r) { return !r.prefix && r.method == method && r.path == path; });
    routes_.push_back({method, path, false, std::move(handler)});
}

void LoopbackHttpServer::route_prefix(const QByteArray &method, const QString &prefix,
                                      HttpHandler handler) {
    std::lock_guard lock(mutex_);
    std::erase_if(routes_, [&](const Route &r) { return r.prefix && r.method == method && r.path == prefix; });
    routes_.push_back({method, prefix, true, std::move(handler)});
}

void LoopbackHttpServer::clear_routes() {
    std::lock_guard lock(mutex_);
    routes_.clear();
}

void LoopbackHttpServer::remove_routes_under(const QString &prefix) {
    {
        // The lock must end before the blocking call below: a running dispatch() may need mutex_,
        // and each side would wait for the other.
        std::lock_guard lock(mutex_);
        std::erase_if(routes_, [&](const Route &r) { return r.path.startsWith(prefix); });
    }
    // Handlers run on the server thread: a call queued behind them returns
    // once the one running now has ended.
    if (worker_) QMetaObject::invokeMethod(worker_, [] {}, Qt::BlockingQueuedConnection);
}

std::vector<HttpRequest> LoopbackHttpServer::requests() const {
    std::lock_guard lock(mutex_);
    return log_;
}

std::vector<HttpRequest> LoopbackHttpServer::requests_to(const QString &path) const {
    std::lock_guard lock(mutex_);
    std::vector<HttpRequest> out;
    for (const auto &r : log_)
        if (r.path == path) out.push_back(r);
    return out;
}

void LoopbackHttpServer::clear_requests() {
    std::lock_guard lock(mutex_);
    log_.clear();
}

HttpResponse LoopbackHttpServer::dispatch(const HttpRequest &req) {
    // The handler is copied under the lock and called after it, so it may use the server's locking
    // methods itself, and its route may be removed meanwhile.
    HttpHandler handler;
    {
        std::lock_guard lock(mutex_);
        // Logged before routing, so requests that end in a 404 are recorded too.
        log_.push_back(req);
        const Route *best = nullptr;
        for (const auto &r : routes_) {
            if (r.method != "*" && r.method != req.method) continue;
            // An exact path wins at once; otherwise the longest prefix does. For /a/b/c, the
            // prefix /a/b/ beats /a/ whatever their order, and between equally long ones the
            // earlier stays.
            if (!r.prefix && r.path == req.path) { best = &r; break; }
            if (r.prefix && req.path.startsWith(r.path) &&
                (!best || (best->prefix && r.path.size() > best->path.size())))
                best = &r;
        }
        if (best) handler = best->handler;
    }
    if (!handler) return HttpResponse::json(404, R"({"error":"not found"})");
    return handler(req);
}

} // namespace qv::test
