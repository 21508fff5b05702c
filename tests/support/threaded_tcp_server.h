#pragma once
// A TCP server on 127.0.0.1 running on a thread of its own, handing each new
// connection to `serve` there: a peer that goes on sending while the thread
// under test is busy or blocked. With `tls`, connections are handed on once
// encrypted, with the loopback identity (see loopback_tls.h).
#include "support/loopback_tls.h"

#include <QHostAddress>
#include <QMetaObject>
#include <QSslServer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <functional>
#include <memory>

namespace qv::test {

class ThreadedTcpServer {
public:
    explicit ThreadedTcpServer(std::function<void(QTcpSocket *)> serve, bool tls = false) {
        if (tls) {
            auto *secure = new QSslServer;
            secure->setSslConfiguration(loopback_tls_server_configuration());
            server_ = secure;
        } else {
            server_ = new QTcpServer;
        }
        server_->moveToThread(&thread_);
        thread_.start();
        QMetaObject::invokeMethod(server_, [this, serve = std::move(serve)] {
            server_->listen(QHostAddress::LocalHost, 0);
            port_ = server_->serverPort();
            QObject::connect(server_, &QTcpServer::pendingConnectionAvailable, server_, [this, serve] {
                while (QTcpSocket *s = server_->nextPendingConnection()) serve(s);
            });
        }, Qt::BlockingQueuedConnection);
    }
    // The server and its connections go on their own thread.
    ~ThreadedTcpServer() {
        QMetaObject::invokeMethod(server_, [this] { delete server_; }, Qt::BlockingQueuedConnection);
        thread_.quit();
        thread_.wait();
    }
    ThreadedTcpServer(const ThreadedTcpServer &) = delete;
    ThreadedTcpServer &operator=(const ThreadedTcpServer &) = delete;

    quint16 port() const { return port_; }

private:
    QThread thread_;
    QTcpServer *server_ = nullptr;
    quint16 port_ = 0;
};

// Answers a connection's request, once its head and body are in, with `head`
// and then `chunk`, and keeps the connection open: a body that never ends.
// Flooding, it sends `chunk` again and again as fast as the connection takes it,
// and with `cut_after` closes the connection once that many more bytes and then
// `cut_tail` are out.
// With `redirect` (a status such as "303 See Other"), a request for "/hop/N"
// with N above 0 is sent on to "/hop/N-1" first. With `tls` it speaks https.
class EndlessHttpServer {
public:
    EndlessHttpServer(QByteArray head, QByteArray chunk, bool flood = false, QByteArray redirect = {},
                      qint64 cut_after = 0, QByteArray cut_tail = {}, bool tls = false)
        : tls_(tls), server_([head, chunk, flood, redirect, cut_after, cut_tail](QTcpSocket *s) {
              auto request = std::make_shared<QByteArray>();
              auto answered = std::make_shared<bool>(false);
              auto sent = std::make_shared<qint64>(0);
              QObject::connect(s, &QTcpSocket::readyRead, s, [s, head, chunk, redirect, request, answered] {
                  request->append(s->readAll());
                  while (!*answered) {
                      const qsizetype end = request->indexOf("\r\n\r\n");
                      if (end < 0) return;
                      qsizetype length = 0;
                      const QList<QByteArray> lines = request->left(end).split('\n');
                      for (const QByteArray &line : lines)
                          if (line.toLower().startsWith("content-length:")) length = line.mid(15).trimmed().toLongLong();
                      if (request->size() < end + 4 + length) return;
                      request->remove(0, end + 4 + length);
                      const QByteArray target = lines.value(0).split(' ').value(1);
                      const int hops = target.startsWith("/hop/") ? target.mid(5).toInt() : 0;
                      if (!redirect.isEmpty() && hops > 0) {
                          s->write("HTTP/1.1 " + redirect + "\r\nLocation: /hop/" + QByteArray::number(hops - 1) +
                                   "\r\nContent-Length: 0\r\n\r\n");
                          continue;
                      }
                      *answered = true;
                      request->clear();
                      s->write(head);
                      s->write(chunk);
                  }
              });
              if (flood)
                  QObject::connect(s, &QTcpSocket::bytesWritten, s, [s, chunk, answered, sent, cut_after, cut_tail] {
                      while (*answered && s->state() == QAbstractSocket::ConnectedState &&
                             s->bytesToWrite() < 4 * chunk.size()) {
                          if (cut_after > 0 && *sent >= cut_after) {
                              s->write(cut_tail);
                              s->disconnectFromHost();
                              return;
                          }
                          s->write(chunk);
                          *sent += chunk.size();
                      }
                  });
          }, tls) {}
    QString url() const { return QStringLiteral("%1://127.0.0.1:%2/").arg(tls_ ? "https" : "http").arg(server_.port()); }
    // An address `hops` redirects away from the answer.
    QString hop_url(int hops) const { return url() + QStringLiteral("hop/%1").arg(hops); }

private:
    bool tls_;
    ThreadedTcpServer server_;
};

} // namespace qv::test
