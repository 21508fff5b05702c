#pragma once
// A TCP server on 127.0.0.1 running on a thread of its own, handing each new
// connection to `serve` there: a peer that goes on sending while the thread
// under test is busy or blocked.
#include <QHostAddress>
#include <QMetaObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <functional>
#include <memory>

namespace qv::test {

class ThreadedTcpServer {
public:
    explicit ThreadedTcpServer(std::function<void(QTcpSocket *)> serve) {
        server_ = new QTcpServer;
        server_->moveToThread(&thread_);
        thread_.start();
        QMetaObject::invokeMethod(server_, [this, serve = std::move(serve)] {
            server_->listen(QHostAddress::LocalHost, 0);
            port_ = server_->serverPort();
            QObject::connect(server_, &QTcpServer::newConnection, server_, [this, serve] {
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
// Flooding, it sends `chunk` again and again as fast as the connection takes it.
class EndlessHttpServer {
public:
    EndlessHttpServer(QByteArray head, QByteArray chunk, bool flood = false)
        : server_([head, chunk, flood](QTcpSocket *s) {
              auto request = std::make_shared<QByteArray>();
              auto answered = std::make_shared<bool>(false);
              QObject::connect(s, &QTcpSocket::readyRead, s, [s, head, chunk, request, answered] {
                  request->append(s->readAll());
                  if (*answered) return;
                  const qsizetype end = request->indexOf("\r\n\r\n");
                  if (end < 0) return;
                  qsizetype length = 0;
                  for (const QByteArray &line : request->left(end).split('\n'))
                      if (line.toLower().startsWith("content-length:")) length = line.mid(15).trimmed().toLongLong();
                  if (request->size() < end + 4 + length) return;
                  *answered = true;
                  request->clear();
                  s->write(head);
                  s->write(chunk);
              });
              if (flood)
                  QObject::connect(s, &QTcpSocket::bytesWritten, s, [s, chunk, answered] {
                      while (*answered && s->bytesToWrite() < 4 * chunk.size()) s->write(chunk);
                  });
          }) {}
    QString url() const { return QStringLiteral("http://127.0.0.1:%1/").arg(server_.port()); }

private:
    ThreadedTcpServer server_;
};

} // namespace qv::test
