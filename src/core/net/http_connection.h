#pragma once
// One blocking HTTP/1.1 connection kept open from one request to the next
// (keep-alive), for peers on the local network where a new TCP connection
// per request costs more than the request. It belongs to the thread that
// opened it; it needs no event loop. A connection left in a state it cannot
// be trusted in (bytes nobody asked for, a framing both ways, a close by the
// peer while idle) is replaced by a new one before the next request.
#include "core/net/http_client.h"
#include "core/util/result.h"

#include <QByteArray>
#include <QString>
#include <memory>

namespace qv {

class HttpConnection {
public:
    struct Reply {
        int status = 0;
        HttpHeaderList headers;
        QByteArray body;
    };

    // Replies larger than this fail as a protocol error.
    static constexpr qint64 DEFAULT_MAX_BODY = 64LL * 1024 * 1024;

    HttpConnection();
    ~HttpConnection();
    HttpConnection(const HttpConnection &) = delete;
    HttpConnection &operator=(const HttpConnection &) = delete;

    // Aims the connection at a host name or address; `timeout_ms` bounds each
    // connect (for a name, the lookup too), made by the first request and
    // again whenever the connection must be replaced.
    Status open(const QString &host, quint16 port, int timeout_ms);
    bool is_open() const;
    void close();

    // Sends one request and reads the whole reply within `timeout_ms`,
    // whatever the peer sends (interim replies included). A failure closes
    // the connection. A body is sent with its length and, when given, its
    // content type.
    Result<Reply> request(const QByteArray &method, const QByteArray &target,
                          const QByteArray &host_header, const QByteArray &body = {},
                          const QByteArray &content_type = {}, int timeout_ms = 20'000,
                          qint64 max_body = DEFAULT_MAX_BODY);

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace qv
