#include "core/net/http_connection.h"

#include "core/net/http_reply_reader.h"

#include <QHostAddress>
#include <QNetworkProxy>
#include <QTcpSocket>

#include <algorithm>
#include <limits>

namespace qv {

namespace {

int remaining_ms(const QDeadlineTimer &deadline) {
    return static_cast<int>(std::min<qint64>(deadline.remainingTime(), std::numeric_limits<int>::max()));
}

} // namespace

HttpConnection::HttpConnection() = default;
HttpConnection::~HttpConnection() { close(); }

Status HttpConnection::open(const QString &host, quint16 port, int timeout_ms) {
    close();
    auto socket = std::make_unique<QTcpSocket>();
    // Boards and other peers on the local network are reached directly.
    socket->setProxy(QNetworkProxy::NoProxy);
    socket->connectToHost(host, port);
    if (!socket->waitForConnected(timeout_ms)) {
        const QString why = socket->error() == QAbstractSocket::SocketTimeoutError
                                ? QStringLiteral("timed out")
                                : socket->errorString();
        socket->abort();
        return fail(QStringLiteral("cannot connect to %1:%2: %3").arg(host).arg(port).arg(why));
    }
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    socket_ = std::move(socket);
    return {};
}

bool HttpConnection::is_open() const {
    return socket_ && socket_->state() == QAbstractSocket::ConnectedState;
}

void HttpConnection::close() {
    if (socket_) socket_->abort();
    socket_.reset();
}

Status HttpConnection::fill(const QDeadlineTimer &deadline, HttpReplyReader &reader) {
    // A peer that keeps sending must not keep the request alive.
    if (deadline.hasExpired()) return fail(QStringLiteral("timed out"));
    if (socket_->bytesAvailable() == 0 && !socket_->waitForReadyRead(remaining_ms(deadline))) {
        if (socket_->error() == QAbstractSocket::SocketTimeoutError)
            return fail(QStringLiteral("timed out"));
        return fail(socket_->errorString());
    }
    reader.add(socket_->readAll());
    return {};
}

Result<HttpConnection::Reply> HttpConnection::request(const QByteArray &method,
                                                      const QByteArray &target,
                                                      const QByteArray &host_header,
                                                      const QByteArray &body,
                                                      const QByteArray &content_type,
                                                      int timeout_ms, qint64 max_body) {
    if (!is_open()) return fail(QStringLiteral("connection is not open"));
    QByteArray req = method + ' ' + target + " HTTP/1.1\r\nHost: " + host_header +
                     "\r\nAccept-Encoding: identity\r\nConnection: keep-alive\r\n";
    const bool has_body = !body.isEmpty() || method == "POST" || method == "PUT";
    if (has_body) {
        if (!content_type.isEmpty()) req += "Content-Type: " + content_type + "\r\n";
        req += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    }
    req += "\r\n" + body;
    bool keep_open = false;
    const QDeadlineTimer deadline(std::max(0, timeout_ms));
    auto reply = exchange(req, method == "HEAD", deadline, max_body, keep_open);
    if (!reply || !keep_open) close();
    return reply;
}

Result<HttpConnection::Reply> HttpConnection::exchange(const QByteArray &request, bool head_only,
                                                       const QDeadlineTimer &deadline, qint64 max_body,
                                                       bool &keep_open) {
    socket_->write(request);
    while (socket_->bytesToWrite() > 0) {
        if (deadline.hasExpired()) return fail(QStringLiteral("timed out"));
        if (!socket_->waitForBytesWritten(remaining_ms(deadline))) return fail(socket_->errorString());
    }

    // Interim answers, the body and a peer that keeps sending, all within the deadline.
    HttpReplyReader reader(head_only, max_body);
    Reply reply;
    for (;;) {
        QByteArray piece;
        const Result<HttpReplyReader::Step> step = reader.next(&piece);
        if (!step) return step.failure();
        if (*step == HttpReplyReader::Step::Done) break;
        if (*step == HttpReplyReader::Step::Body) reply.body += piece;
        if (*step != HttpReplyReader::Step::More) continue;
        if (Status s = fill(deadline, reader); !s) {
            // A body without a length runs to the end of the connection.
            if (socket_->error() == QAbstractSocket::RemoteHostClosedError && reader.end_of_connection()) break;
            return s.failure();
        }
    }
    reply.status = reader.status();
    reply.headers = reader.headers();
    keep_open = reader.keeps_connection();
    return reply;
}

} // namespace qv
