#pragma once
// The loopback HTTP server of a browser sign-in or connect flow: it listens on
// 127.0.0.1 on the first port of a list that can be bound, on a thread of its
// own, hands each request line to the flow's handler and writes its answer.
// The flow waits until an answer that ends it has left its socket, then stops
// the server, which closes every connection (idle ones a browser opened ahead
// of time included) and frees the port.
#include <QByteArray>
#include <QMap>
#include <QString>
#include <QUrlQuery>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

class QObject;
class QTcpServer;
class QTcpSocket;
class QThread;

namespace qv {

struct LoopbackRequest {
    QByteArray method;
    QString path;  // without the query, percent-decoded
    QUrlQuery query;
    QMap<QByteArray, QByteArray> headers;  // names in lower case
    QByteArray body;                       // exactly Content-Length bytes

    QByteArray header(const QByteArray &name) const { return headers.value(name.toLower()); }
};

struct LoopbackAnswer {
    QByteArray bytes;        // the whole HTTP answer
    bool completes = false;  // this answer ends the flow
};

// The branded landing page as a complete HTTP answer that closes the connection.
QByteArray landing_answer(int status, const QString &heading, const QString &message, bool ok,
                          const QString &status_text = {});
// A bare 404 answer for requests that are not the redirect.
QByteArray not_found_answer();
// A complete answer with Content-Type and Content-Length that closes the connection.
QByteArray plain_answer(int status, const QByteArray &body, const QByteArray &content_type);

class LoopbackCallbackServer {
public:
    // Runs on the server thread, one request at a time.
    using Handler = std::function<LoopbackAnswer(const LoopbackRequest &)>;

    LoopbackCallbackServer(Handler handler, QString thread_name);
    ~LoopbackCallbackServer();  // stops
    LoopbackCallbackServer(const LoopbackCallbackServer &) = delete;
    LoopbackCallbackServer &operator=(const LoopbackCallbackServer &) = delete;

    // Binds 127.0.0.1 on the first port that can be bound; 0 when none can,
    // with the last bind error in `last_error`.
    quint16 start(const std::vector<quint16> &ports, QString *last_error);
    // Closes the listening socket and every connection; returns when the
    // port is free. Safe to call more than once.
    void stop();

    // Waits up to `slice` for a completing answer to be written; true once it has.
    bool wait_done(std::chrono::milliseconds slice);

private:
    void serve(QTcpSocket *socket);
    void mark_done();

    Handler handler_;
    QString thread_name_;
    QThread *thread_ = nullptr;
    QObject *host_ = nullptr;
    QTcpServer *server_ = nullptr;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
};

} // namespace qv
