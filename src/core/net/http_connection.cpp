#include "core/net/http_connection.h"

#include <QHostAddress>
#include <QNetworkProxy>
#include <QTcpSocket>

#include <algorithm>
#include <limits>

namespace qv {

namespace {

constexpr qsizetype MAX_HEAD_BYTES = 64 * 1024;
// A chunk-size line: up to 16 hex digits and an extension.
constexpr qsizetype MAX_CHUNK_LINE_BYTES = 1024;

int remaining_ms(const QDeadlineTimer &deadline) {
    return static_cast<int>(std::min<qint64>(deadline.remainingTime(), std::numeric_limits<int>::max()));
}

QByteArray header_value(const HttpHeaderList &headers, const QByteArray &name) {
    for (const auto &[k, v] : headers)
        if (k.compare(name, Qt::CaseInsensitive) == 0) return v;
    return {};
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
    buffer_.clear();
    return {};
}

bool HttpConnection::is_open() const {
    return socket_ && socket_->state() == QAbstractSocket::ConnectedState;
}

void HttpConnection::close() {
    if (socket_) socket_->abort();
    socket_.reset();
    buffer_.clear();
}

Status HttpConnection::fill(const QDeadlineTimer &deadline) {
    // A peer that keeps sending must not keep the request alive.
    if (deadline.hasExpired()) return fail(QStringLiteral("timed out"));
    if (socket_->bytesAvailable() == 0 && !socket_->waitForReadyRead(remaining_ms(deadline))) {
        if (socket_->error() == QAbstractSocket::SocketTimeoutError)
            return fail(QStringLiteral("timed out"));
        return fail(socket_->errorString());
    }
    buffer_.append(socket_->readAll());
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
    buffer_.clear();  // nothing may be left of an earlier reply
    socket_->write(request);
    while (socket_->bytesToWrite() > 0) {
        if (deadline.hasExpired()) return fail(QStringLiteral("timed out"));
        if (!socket_->waitForBytesWritten(remaining_ms(deadline))) return fail(socket_->errorString());
    }

    Reply reply;
    QByteArray version;
    qsizetype head_end = -1;
    for (;;) {
        // Interim 1xx answers precede the real one, all within the deadline.
        while ((head_end = buffer_.indexOf("\r\n\r\n")) < 0) {
            if (buffer_.size() > MAX_HEAD_BYTES) return fail(QStringLiteral("reply header too large"));
            if (Status s = fill(deadline); !s) return s.failure();
        }
        if (head_end > MAX_HEAD_BYTES) return fail(QStringLiteral("reply header too large"));
        const QList<QByteArray> lines = buffer_.left(head_end).split('\n');
        const QList<QByteArray> status_line = lines.value(0).trimmed().split(' ');
        bool ok = false;
        reply.status = status_line.value(1).toInt(&ok);
        version = status_line.value(0);
        if (!version.startsWith("HTTP/") || !ok)
            return fail(QStringLiteral("malformed reply status line"));
        reply.headers.clear();
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const qsizetype colon = lines[i].indexOf(':');
            if (colon <= 0) continue;
            reply.headers.append({lines[i].left(colon).trimmed(), lines[i].mid(colon + 1).trimmed()});
        }
        buffer_.remove(0, head_end + 4);
        if (reply.status >= 200 || reply.status < 100) break;
    }

    // HTTP/1.1 keeps the connection unless told otherwise; 1.0 only when asked.
    const QByteArray connection = header_value(reply.headers, "Connection").toLower();
    keep_open = version == "HTTP/1.0" ? connection.contains("keep-alive")
                                      : !connection.contains("close");

    const bool no_body = head_only || reply.status == 204 || reply.status == 304;
    const QByteArray encoding = header_value(reply.headers, "Transfer-Encoding").toLower();
    const QByteArray length_text = header_value(reply.headers, "Content-Length");
    if (no_body) {
        // nothing to read
    } else if (encoding.contains("chunked")) {
        for (;;) {
            qsizetype eol;
            while ((eol = buffer_.indexOf("\r\n")) < 0) {
                if (buffer_.size() > MAX_CHUNK_LINE_BYTES) return fail(QStringLiteral("malformed chunk size"));
                if (Status s = fill(deadline); !s) return s.failure();
            }
            if (eol > MAX_CHUNK_LINE_BYTES) return fail(QStringLiteral("malformed chunk size"));
            const QByteArray digits = buffer_.left(eol).split(';').value(0).trimmed();
            bool ok = false;
            const qint64 size = digits.toLongLong(&ok, 16);
            if (!ok || size < 0 || digits.startsWith('+')) return fail(QStringLiteral("malformed chunk size"));
            // Both are at most max_body here, so nothing below can overflow.
            if (size > max_body - reply.body.size()) return fail(QStringLiteral("reply too large"));
            const qsizetype data_end = eol + 2 + static_cast<qsizetype>(size);
            while (buffer_.size() < data_end + 2)
                if (Status s = fill(deadline); !s) return s.failure();
            if (buffer_.mid(data_end, 2) != "\r\n") return fail(QStringLiteral("malformed chunk"));
            reply.body += buffer_.mid(eol + 2, static_cast<qsizetype>(size));
            buffer_.remove(0, data_end + 2);
            if (size == 0) break;  // trailers are not used
        }
    } else if (!length_text.isEmpty()) {
        bool ok = false;
        const qint64 length = length_text.toLongLong(&ok);
        if (!ok || length < 0) return fail(QStringLiteral("malformed Content-Length"));
        if (length > max_body) return fail(QStringLiteral("reply too large"));
        while (buffer_.size() < length)
            if (Status s = fill(deadline); !s) return s.failure();
        reply.body = buffer_.left(length);
        buffer_.remove(0, length);
    } else {
        // No length: the body runs to the end of the connection.
        keep_open = false;
        for (;;) {
            if (buffer_.size() > max_body) return fail(QStringLiteral("reply too large"));
            if (deadline.hasExpired()) return fail(QStringLiteral("timed out"));
            if (socket_->bytesAvailable() == 0 && !socket_->waitForReadyRead(remaining_ms(deadline))) {
                if (socket_->error() == QAbstractSocket::RemoteHostClosedError) break;
                return fail(socket_->errorString());
            }
            buffer_.append(socket_->readAll());
        }
        reply.body = buffer_;
        buffer_.clear();
    }
    return reply;
}

} // namespace qv
