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

} // namespace qv::test
