/*
 * Serves HTTP requests on the loopback address from a thread of its own until one answer ends the
 * flow. start() creates host_ on that thread and parents the listening server to it, and new
 * connections go to serve(). There the bytes are gathered until head and body are whole, handler_
 * produces the answer, and the socket is closed after it is written. A completing answer sets
 * done_ under mutex_, which wakes wait_done() on the flow's thread. start() and stop() block on
 * the server thread, so neither may be called from it, and thus not from the handler.
 */
#include "core/net/loopback_callback.h"

#include "core/app/landing_page.h"

#include <QHostAddress>
#include <QMetaObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>
#include <QUrl>
#include <memory>

namespace qv {

namespace {

// Longest request head and body read; anything longer is dropped unanswered.
constexpr qsizetype MAX_REQUEST_HEAD = 64 * 1024;
// Counted once from the moment a connection is served, not from its last byte, so a slow sender is
// cut off too.
constexpr int IDLE_CONNECTION_MS = 5000;
constexpr qsizetype MAX_REQUEST_BODY = 1024 * 1024;

QByteArray status_line(int status) {
    // A status without a phrase of its own here keeps its number but gets the text of 400, so a
    // new status needs a new case.
    const char *reason = status == 200 ? "OK" : status == 404 ? "Not Found" : status == 403 ? "Forbidden" : "Bad Request";
    return "HTTP/1.1 " + QByteArray::number(status) + ' ' + reason + "\r\n";
}

// Collects one answer so it can be written in one go.
class BufferWriter final : public landing_page::ResponseWriter {
public:
    // Each call appends to the same bytes, so status, headers, end_headers() and body must come in
    // that order.
    void send_status(int status) override { bytes += status_line(status); }
    void send_header(const std::string &name, const std::string &value) override {
        bytes += QByteArray::fromStdString(name) + ": " + QByteArray::fromStdString(value) + "\r\n";
    }
    void end_headers() override { bytes += "Connection: close\r\n\r\n"; }
    void write_body(const std::string &body) override { bytes += QByteArray::fromStdString(body); }
    QByteArray bytes;
};

} // namespace

QByteArray landing_answer(int status, const QString &heading, const QString &message, bool ok,
                          const QString &status_text) {
    BufferWriter w;
    landing_page::write(w, heading.toStdString(), message.toStdString(), ok, status, status_text.toStdString());
    return w.bytes;
}

QByteArray not_found_answer() {
    return status_line(404) + "Content-Length: 0\r\nConnection: close\r\n\r\n";
}

QByteArray plain_answer(int status, const QByteArray &body, const QByteArray &content_type) {
    // The length counts bytes of the encoded body, not characters.
    return status_line(status) + "Content-Type: " + content_type + "\r\nContent-Length: " +
           QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

LoopbackCallbackServer::LoopbackCallbackServer(Handler handler, QString thread_name)
    : handler_(std::move(handler)), thread_name_(std::move(thread_name)) {}

// The server thread uses handler_, mutex_ and cv_, so it has to be finished before these members
// are destroyed.
LoopbackCallbackServer::~LoopbackCallbackServer() { stop(); }

quint16 LoopbackCallbackServer::start(const std::vector<quint16> &ports, QString *last_error) {
    // A second call ignores its ports and reports the existing binding. The thread also stays
    // after a start that bound nothing, so trying other ports needs stop() first.
    if (thread_) return server_ ? server_->serverPort() : 0;
    thread_ = new QThread;
    thread_->setObjectName(thread_name_);
    host_ = new QObject;
    host_->moveToThread(thread_);
    thread_->start();
    quint16 bound = 0;
    // The blocking call lets the lambda use the locals by reference, and bound is set when it
    // returns. Server and sockets are created inside it because they must belong to the thread
    // that handles their events.
    QMetaObject::invokeMethod(host_, [&] {
        for (quint16 p : ports) {
            // QTcpServer allows reuse of a recently closed address on Unix,
            // so a port freed by the previous attempt binds again at once.
            auto *server = new QTcpServer(host_);
            if (server->listen(QHostAddress::LocalHost, p)) {
                server_ = server;
                bound = server->serverPort();
                break;
            }
            // With ports 8001 and 8002 and the first one taken, this keeps the error of 8001 while
            // 8002 is bound. The text therefore means failure only when the result is 0.
            if (last_error) *last_error = server->errorString();
            delete server;
        }
        if (server_) {
            QObject::connect(server_, &QTcpServer::newConnection, host_, [this] {
                while (QTcpSocket *s = server_->nextPendingConnection()) serve(s);
            });
        }
    }, Qt::BlockingQueuedConnection);
    return bound;
}

void LoopbackCallbackServer::stop() {
    if (!thread_) return;
    // Sockets and server must be destroyed on the thread they live on, so the deletion is sent
    // there and waited for.
    QMetaObject::invokeMethod(host_, [this] {
        if (server_) server_->close();
        delete host_;  // closes the server and any open sockets
        host_ = nullptr;
        server_ = nullptr;
    }, Qt::BlockingQueuedConnection);
    thread_->quit();
    // A QThread must not be deleted while it still runs.
    thread_->wait();
    delete thread_;
    thread_ = nullptr;
}

bool LoopbackCallbackServer::wait_done(std::chrono::milliseconds slice) {
    std::unique_lock lock(mutex_);
    // The predicate covers an answer that ended before the wait began, as well as spurious
    // wakeups. done_ is not reset, not even by stop(), so each flow needs its own object.
    return cv_.wait_for(lock, slice, [this] { return done_; });
}

void LoopbackCallbackServer::mark_done() {
    std::lock_guard lock(mutex_);
    done_ = true;
    cv_.notify_all();
}

void LoopbackCallbackServer::serve(QTcpSocket *socket) {
    // Shared pointers, because the slots below run many times after serve() has returned.
    auto buffer = std::make_shared<QByteArray>();
    auto handled = std::make_shared<bool>(false);
    QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    // A connection that never sends a whole request (a browser's spare one, a
    // local program holding the port) does not stay open.
    QTimer::singleShot(IDLE_CONNECTION_MS, socket, [socket, handled] {
        // Once a request is handled the timer leaves the socket alone, so an answer still being
        // written is not cut off.
        if (!*handled) socket->abort();
    });
    QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, buffer, handled] {
        // One request per connection: later bytes are drained and dropped, and the handler does
        // not run again.
        if (*handled) {
            socket->readAll();
            return;
        }
        buffer->append(socket->readAll());
        const qsizetype head_end = buffer->indexOf("\r\n\r\n");
        if (head_end < 0) {
            if (buffer->size() > MAX_REQUEST_HEAD) socket->abort();
            return;
        }
        // The check above sees only unfinished heads; this one catches a long head that arrives
        // together with its end.
        if (head_end > MAX_REQUEST_HEAD) {
            socket->abort();
            return;
        }
        const QList<QByteArray> lines = buffer->left(head_end).split('\n');
        // Splitting at the line feed leaves a carriage return, which trimmed() removes. "GET
        // /cb?x=1 HTTP/1.1" gives three words, of which the first two are used.
        const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
        QMap<QByteArray, QByteArray> headers;
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const qsizetype colon = lines[i].indexOf(':');
            // Lines without a name before the colon are skipped, and a repeated header keeps its
            // last value.
            if (colon > 0) headers.insert(lines[i].left(colon).trimmed().toLower(), lines[i].mid(colon + 1).trimmed());
        }
        qint64 length = 0;
        if (headers.contains("content-length")) {
            bool ok = false;
            length = headers.value("content-length").toLongLong(&ok);
            if (!ok || length < 0 || length > MAX_REQUEST_BODY) {
                socket->abort();
                return;
            }
        }
        // A body is read whole before the request is handled.
        if (buffer->size() - (head_end + 4) < length) return;
        // With head_end at 100 and a length of 20, the body starts at 104 and the buffer must hold
        // 124 bytes to get here. Bytes beyond that are discarded.
        const QByteArray body = buffer->mid(head_end + 4, length);
        buffer->clear();
        *handled = true;
        LoopbackAnswer answer;
        if (first.size() >= 2) {
            // The scheme and host only make the request target a full address that QUrl can split
            // into path and query.
            const QUrl url(QString::fromLatin1("http://127.0.0.1" + first[1]));
            LoopbackRequest req{first[0], url.path(QUrl::FullyDecoded), QUrlQuery(url), headers, body};
            answer = handler_(req);
        } else {
            answer.bytes = not_found_answer();
        }
        if (answer.completes) {
            // The flow stops the server as soon as it ends: end it only once
            // the page has left this socket.
            auto finish = [this] { mark_done(); };
            QObject::connect(socket, &QTcpSocket::disconnected, socket, finish);
            // A client that breaks the connection ends the flow as well. Both signals may fire,
            // which is harmless since mark_done() only sets a flag, and they are connected before
            // the write so that neither is missed.
            QObject::connect(socket, &QTcpSocket::errorOccurred, socket, finish);
        }
        socket->write(answer.bytes);
        // Qt sends the pending bytes before it closes, and only then emits disconnected.
        socket->disconnectFromHost();
    });
}

} // namespace qv
