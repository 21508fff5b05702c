#pragma once
// Small blocking HTTP seam for worker threads: it works on any thread that
// may block (never the GUI thread).
#include <QByteArray>
#include <QIODevice>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>
#include <QUrlQuery>

#include "core/util/result.h"

#include <functional>
#include <memory>

namespace qv {

using HttpHeaderList = QList<QPair<QByteArray, QByteArray>>;

inline constexpr qint64 DEFAULT_MAX_BODY_BYTES = 32LL * 1024 * 1024;
// Most a reply holds unread, and the largest piece handed on: the network
// layer reads from the socket only as pieces are taken, so a peer faster
// than the caller is throttled instead of filling memory.
inline constexpr qint64 HTTP_READ_BUFFER_BYTES = 256LL * 1024;

struct HttpCall {
    QByteArray method = "GET";  // upper or lower case
    QString url;
    QUrlQuery query;            // merged into the address
    HttpHeaderList headers;
    QByteArray body;
    // Read as the upload goes instead of `body` (a large file); open,
    // random-access and of known size.
    std::shared_ptr<QIODevice> body_device;
    // The body carries credentials (a refresh token, a password): redirects
    // are followed only within the origin, as for an Authorization header.
    bool carries_credentials = false;
    // A GET with credentials may be sent on to another origin this many times
    // (a service handing a download to object storage): the next request
    // goes without the Authorization header, only to https or loopback http,
    // and its address counts as a credential itself.
    int redirects_elsewhere = 0;
    // When set, a redirect is followed only to an address it accepts; a
    // refused hop fails the call, naming the address (without its query).
    std::function<bool(const QUrl &target)> redirect_allowed;
    // Inactivity time-out: the call fails when nothing arrives for this long.
    int timeout_ms = 60'000;
    // Above 0: the whole call times out after this long, however steadily
    // bytes arrive.
    int deadline_ms = 0;
    // A collected body larger than this ends the call with a failure, checked
    // as the bytes arrive (a declared length over it fails at once).
    qint64 max_body_bytes = DEFAULT_MAX_BODY_BYTES;
    // Streamed body: when set and the status is 2xx, body bytes are passed on
    // as they arrive instead of being collected; returning false stops the
    // call with a failure. Other statuses still collect the body (within the
    // cap), so error texts can be read.
    std::function<bool(const QByteArray &chunk)> on_data;
    // A streamed body counts against `max_body_bytes` too, unless this is set
    // (a download the receiver writes to disk as it arrives).
    bool unbounded_stream = false;
    // Streamed body: called once with the final (2xx) answer's status,
    // headers and length as the client reads its framing (-1: none declared,
    // or chunked), before its first body chunk; returning false stops the
    // call with a failure (a declared length the receiver refuses).
    std::function<bool(int status, const HttpHeaderList &headers, qint64 length)> on_headers;
    // Polled while the call runs, from the calling thread: true ends it with
    // the failure "cancelled" (a thread that must end at quit, a deadline).
    std::function<bool()> cancelled;
};

// An answer, whatever its status.
struct HttpReply {
    int status = 0;
    HttpHeaderList headers;
    QByteArray body;

    // First header of that name, compared without case.
    QByteArray header(const QByteArray &name) const;
    bool has_header(const QByteArray &name) const;
};

// An answer, or why there was none: connection, time-out, a body over the
// cap or a stopped stream.
using HttpResult = Result<HttpReply>;

// The failure text of a call that timed out, and its test.
QString http_timeout_text(int timeout_ms);
bool is_http_timeout(const QString &error);

class IHttpClient {
public:
    virtual ~IHttpClient() = default;
    // Blocks until the answer is complete, the call times out or fails.
    virtual HttpResult send(const HttpCall &call) = 0;
};

// libcurl on the calling thread, one connection per request; a thread with
// an event loop goes on handling its events while it waits.
class CurlHttpClient final : public IHttpClient {
public:
    HttpResult send(const HttpCall &call) override;
};

// Process-wide client; `set_http_client(nullptr)` restores the curl client.
std::shared_ptr<IHttpClient> http_client();
void set_http_client(std::shared_ptr<IHttpClient> client);

// Loopback host names and addresses (127.0.0.0/8, ::1, "localhost").
bool is_loopback_host(const QString &host);
// True when credentials may travel to `url`: https, or plain http to a
// loopback address. Everything else would send them in the clear.
bool credentials_allowed(const QString &url);

} // namespace qv
