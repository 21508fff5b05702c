#pragma once
// A peer on 127.0.0.1 (plain or TLS) that answers each request with the
// bytes a script gives, exactly as given: answers no HTTP server would send
// (hostile framing, a keep-alive connection fed out of step, endless interim
// answers). It runs on a thread of its own and counts connections and
// requests.
#include "support/threaded_tcp_server.h"

#include <QTimer>

#include <atomic>
#include <functional>
#include <memory>

namespace qv::test {

struct RawAnswer {
    QByteArray bytes;
    // Answered as soon as the request's head is in, its body left unread.
    bool before_body = false;
    // Closes the connection once `bytes` are out.
    bool close = false;
    // Sent this long after `bytes` (an answer nobody asked for, a close).
    QByteArray later;
    int later_ms = 0;
    bool close_later = false;
    // Sent again every `repeat_ms` until the client goes.
    QByteArray repeat;
    int repeat_ms = 10;
};

class RawHttpPeer {
public:
    // `answer` gets each request's head (its request line and fields).
    explicit RawHttpPeer(std::function<RawAnswer(const QByteArray &head)> answer, bool tls = false)
        : tls_(tls), counts_(std::make_shared<Counts>()),
          server_([answer = std::move(answer), counts = counts_](QTcpSocket *s) { serve(s, answer, counts); }, tls) {}

    QString url(const QString &path = QStringLiteral("/")) const {
        return QStringLiteral("%1://127.0.0.1:%2%3").arg(tls_ ? "https" : "http").arg(server_.port()).arg(path);
    }
    quint16 port() const { return server_.port(); }
    int connections() const { return counts_->connections; }
    int requests() const { return counts_->requests; }

private:
    struct Counts {
        std::atomic<int> connections{0};
        std::atomic<int> requests{0};
    };

    static void serve(QTcpSocket *s, const std::function<RawAnswer(const QByteArray &)> &answer,
                      const std::shared_ptr<Counts> &counts) {
        ++counts->connections;
        auto buffer = std::make_shared<QByteArray>();
        // Body bytes of a request answered early, still to be read and dropped
        // before a closing answer closes: closing with them unread would reset
        // the connection, and the client could lose the answer to the reset.
        auto unread = std::make_shared<qint64>(-1);
        QObject::connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
        QObject::connect(s, &QTcpSocket::readyRead, s, [s, buffer, unread, answer, counts] {
            if (*unread >= 0) {
                *unread -= s->readAll().size();
                if (*unread <= 0) s->disconnectFromHost();
                return;
            }
            buffer->append(s->readAll());
            for (;;) {
                const qsizetype end = buffer->indexOf("\r\n\r\n");
                if (end < 0) return;
                const QByteArray head = buffer->left(end);
                qint64 length = 0;
                for (const QByteArray &line : head.split('\n'))
                    if (line.toLower().startsWith("content-length:")) length = line.mid(15).trimmed().toLongLong();
                const RawAnswer a = answer(head);
                if (!a.before_body && buffer->size() < end + 4 + length) return;
                const qint64 left = end + 4 + length - buffer->size();
                buffer->remove(0, std::min<qsizetype>(buffer->size(), end + 4 + length));
                ++counts->requests;
                s->write(a.bytes);
                if (!a.later.isEmpty() || a.close_later)
                    QTimer::singleShot(a.later_ms, s, [s, a] {
                        s->write(a.later);
                        if (a.close_later) s->disconnectFromHost();
                    });
                if (!a.repeat.isEmpty()) {
                    auto *again = new QTimer(s);
                    QObject::connect(again, &QTimer::timeout, s, [s, bytes = a.repeat] {
                        if (s->state() == QAbstractSocket::ConnectedState) s->write(bytes);
                    });
                    again->start(a.repeat_ms);
                }
                if (a.close) {
                    if (a.before_body && left > 0) {
                        // As servers do: read out the rest (for a while) and close after.
                        *unread = left;
                        QTimer::singleShot(10'000, s, [s] { s->disconnectFromHost(); });
                        return;
                    }
                    s->disconnectFromHost();
                    return;
                }
                if (a.before_body) return;
            }
        });
    }

    bool tls_;
    std::shared_ptr<Counts> counts_;
    ThreadedTcpServer server_;
};

} // namespace qv::test
