#include "core/net/http_client.h"

#include "core/net/http_reply_reader.h"
#include "core/util/service.h"

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkProxyFactory>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTcpSocket>
#include <QTimer>
#include <algorithm>
#include <mutex>

namespace qv {

QByteArray HttpReply::header(const QByteArray &name) const {
    for (const auto &[k, v] : headers)
        if (k.compare(name, Qt::CaseInsensitive) == 0) return v;
    return {};
}

bool HttpReply::has_header(const QByteArray &name) const {
    for (const auto &[k, v] : headers)
        if (k.compare(name, Qt::CaseInsensitive) == 0) return true;
    return false;
}

QString http_timeout_text(int timeout_ms) {
    return QStringLiteral("timed out after %1 ms").arg(timeout_ms);
}

bool is_http_timeout(const QString &error) { return error.startsWith(QLatin1String("timed out after ")); }

namespace {

// Most hops one call follows, as Qt does.
constexpr int MAX_REDIRECTS = 50;

HttpResult send_call(const HttpCall &call, int redirects_left, QDeadlineTimer ends);

// The next request of a call sent on by `status` to `target`, as Qt follows
// hops: a 307 or 308 repeats the request, any other goes on as a GET (a HEAD
// stays a HEAD) without the body.
HttpCall hop_call(const HttpCall &call, const QUrl &target, int status) {
    HttpCall next = call;
    next.url = target.toString(QUrl::FullyEncoded);
    next.query.clear();
    if (status != 307 && status != 308) {
        next.method = call.method.toUpper() == "HEAD" ? "HEAD" : "GET";
        next.body.clear();
        next.body_device.reset();
        next.headers.removeIf([](const auto &h) {
            return h.first.compare("Content-Type", Qt::CaseInsensitive) == 0 ||
                   h.first.compare("Content-Length", Qt::CaseInsensitive) == 0;
        });
    }
    return next;
}

// A GET with credentials sent on to another origin: without its
// Authorization header, its address now a credential itself.
HttpCall elsewhere_call(const HttpCall &call, const QUrl &target) {
    HttpCall next = call;
    next.url = target.toString(QUrl::FullyEncoded);
    next.query.clear();
    next.headers.removeIf([](const auto &h) { return h.first.compare("Authorization", Qt::CaseInsensitive) == 0; });
    next.carries_credentials = true;
    --next.redirects_elsewhere;
    return next;
}

bool is_redirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 305 || status == 307 || status == 308;
}

// Starts a call's polling of `cancelled` and its deadline, whichever it has;
// `stop` ends the call with a failure text.
template <class Stop>
void start_clocks(const HttpCall &call, QEventLoop &loop, QTimer &cancel_poll, QTimer &deadline,
                  const QDeadlineTimer &ends, Stop &stop) {
    if (call.cancelled) {
        QObject::connect(&cancel_poll, &QTimer::timeout, &loop, [&call, &stop] {
            if (call.cancelled()) stop(QStringLiteral("cancelled"));
        });
        cancel_poll.start(50);
    }
    if (call.deadline_ms > 0) deadline.start(int(std::clamp<qint64>(ends.remainingTime(), 1, call.deadline_ms)));
}

// How a call's redirects are checked, from its credentials and body.
struct HopRules {
    bool carries_credentials = false;  // flagged, or an Authorization header
    bool has_body = false;
    // A GET with credentials that may be sent on to another origin.
    bool may_leave_origin = false;
    // Hops are checked by our code (and a request with a body resent by it).
    bool verify_hops = false;
};

HopRules hop_rules(const HttpCall &call) {
    HopRules r;
    r.carries_credentials = call.carries_credentials;
    for (const auto &h : call.headers) r.carries_credentials |= h.first.compare("Authorization", Qt::CaseInsensitive) == 0;
    r.has_body = !call.body.isEmpty() || bool(call.body_device);
    r.may_leave_origin =
        r.carries_credentials && call.redirects_elsewhere > 0 && call.method.toUpper() == "GET" && !r.has_body;
    r.verify_hops = r.may_leave_origin || bool(call.redirect_allowed) || r.has_body;
    return r;
}

// A hop the caller's own check refuses: the failure text, or empty.
QString refused_by_caller(const HttpCall &call, const QUrl &target) {
    if (!call.redirect_allowed || call.redirect_allowed(target)) return {};
    return QStringLiteral("redirected to an address that is not allowed: %1")
        .arg(target.toString(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment));
}

// A hop to another origin of a call with credentials: the failure text, or
// empty when it may go there.
QString refused_elsewhere(bool may_leave_origin, const QUrl &target) {
    if (!may_leave_origin) return QStringLiteral("redirected to another origin");
    // The address may hold a signature: never named in the failure.
    if (!credentials_allowed(target.toString())) return QStringLiteral("redirected to an address that is not secure");
    return {};
}

// Plain http that Qt would send straight to the host (no proxy for it) is
// read by our own reader: Qt reads plain http through an unbuffered socket
// and can take a close before the last chunk, or inside a short answer, as
// the body's end. Through a proxy it stays with Qt.
bool reads_plain_http(const QUrl &url) {
    if (url.scheme().compare(QLatin1String("http"), Qt::CaseInsensitive) != 0) return false;
    if (is_loopback_host(url.host())) return true;
    const QList<QNetworkProxy> proxies = QNetworkProxyFactory::proxyForQuery(QNetworkProxyQuery(url));
    return proxies.isEmpty() || proxies.first().type() == QNetworkProxy::NoProxy;
}

// Headers as Qt hands them on: a name given twice is one header, its values
// joined.
HttpHeaderList joined_headers(const HttpHeaderList &headers) {
    HttpHeaderList joined;
    for (const auto &[k, v] : headers) {
        auto same = std::find_if(joined.begin(), joined.end(),
                                 [&](const auto &h) { return h.first.compare(k, Qt::CaseInsensitive) == 0; });
        if (same == joined.end()) joined.append({k, v});
        else same->second += (k.compare("Set-Cookie", Qt::CaseInsensitive) == 0 ? "\n" : ", ") + v;
    }
    return joined;
}

// Bytes of an uploaded device queued on the socket at a time.
constexpr qint64 UPLOAD_PIECE_BYTES = 64 * 1024;

const QString CUT_OFF_TEXT = QStringLiteral("the answer was cut off: the connection closed before its end");

// What a call does with its answer's body, whichever reader reads it: a 2xx
// answer with a receiver is streamed to it, any other kept for its text, each
// within the caps. Each step gives the text the call fails with, or empty.
struct BodyIntake {
    explicit BodyIntake(const HttpCall &c) : call(c), cap(std::max<qint64>(0, c.max_body_bytes)) {}

    const HttpCall &call;
    const qint64 cap;
    bool streaming = false;
    qint64 received = 0;  // body bytes handed on or kept
    QByteArray kept;      // a body that is not streamed

    QString too_large() const { return QStringLiteral("the answer is larger than %1 bytes").arg(cap); }
    // The answer's status and headers; `length` is the declared one, or -1.
    // The receiver hears of a streamed answer once.
    QString head(int status, qint64 length, const HttpHeaderList &headers) {
        const bool was_streaming = streaming;
        streaming = call.on_data && status >= 200 && status < 300;
        QString failure;
        if ((!streaming || !call.unbounded_stream) && length > cap) failure = too_large();
        if (streaming && !was_streaming && call.on_headers && !call.on_headers(status, headers) && failure.isEmpty())
            failure = QStringLiteral("the receiver stopped the transfer");
        return failure;
    }
    QString piece(const QByteArray &bytes) {
        received += bytes.size();
        if (!streaming) {
            if (received > cap) return too_large();
            kept += bytes;
            return {};
        }
        if (!call.unbounded_stream && received > cap) return too_large();
        if (!bytes.isEmpty() && !call.on_data(bytes)) return QStringLiteral("the receiver stopped the transfer");
        return {};
    }
};

// One request over plain http on a connection of its own, with the same rules
// as the Qt path: the body bounded by the read buffer (bytes are read from the
// socket only as the pieces are handed on), the caps, the idle time and the
// deadline, cancelling and redirects.
HttpResult send_plain(const HttpCall &call, const QUrl &url, int redirects_left, QDeadlineTimer ends) {
    const QByteArray verb = call.method.toUpper();
    const HopRules rules = hop_rules(call);
    // Qt keeps the last of a header given twice.
    HttpHeaderList headers;
    for (const auto &[k, v] : call.headers) {
        headers.removeIf([&k](const auto &h) { return h.first.compare(k, Qt::CaseInsensitive) == 0; });
        headers.append({k, v});
    }

    // The request as Qt words it, but asking for the body as it is (no
    // compression to undo) on a connection that ends with the answer.
    QUrl target_url = url;
    QUrl::FormattingOptions format = QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::RemoveFragment;
    if (target_url.path().isEmpty()) target_url.setPath(QStringLiteral("/"));
    else format |= QUrl::NormalizePathSegments;
    QByteArray host = url.host(QUrl::FullyEncoded).toLatin1();
    if (host.contains(':')) host = '[' + host + ']';
    if (url.port() != -1 && url.port() != 80) host += ':' + QByteArray::number(url.port());
    const qint64 body_size = call.body_device ? call.body_device->size() : call.body.size();
    QByteArray head = verb + ' ' + target_url.toEncoded(format) + " HTTP/1.1\r\nHost: " + host + "\r\n";
    bool has_type = false;
    bool has_encoding = false;
    bool has_agent = false;
    for (const auto &[k, v] : headers) {
        // The host, the framing and the connection are the reader's own.
        if (k.compare("Host", Qt::CaseInsensitive) == 0 || k.compare("Content-Length", Qt::CaseInsensitive) == 0 ||
            k.compare("Connection", Qt::CaseInsensitive) == 0 ||
            k.compare("Transfer-Encoding", Qt::CaseInsensitive) == 0)
            continue;
        has_type |= k.compare("Content-Type", Qt::CaseInsensitive) == 0;
        has_encoding |= k.compare("Accept-Encoding", Qt::CaseInsensitive) == 0;
        has_agent |= k.compare("User-Agent", Qt::CaseInsensitive) == 0;
        head += k + ": " + v + "\r\n";
    }
    if (rules.has_body || verb == "POST" || verb == "PUT") {
        if (verb == "POST" && !has_type && (body_size > 0 || url.hasQuery()))
            head += "Content-Type: application/x-www-form-urlencoded\r\n";
        head += "Content-Length: " + QByteArray::number(body_size) + "\r\n";
    }
    if (!has_encoding) head += "Accept-Encoding: identity\r\n";
    if (!has_agent) head += "User-Agent: Mozilla/5.0\r\n";
    head += "Connection: close\r\n\r\n";

    QTcpSocket socket;
    socket.setProxy(QNetworkProxy::NoProxy);
    // What the socket holds unread: past it, it stops reading from the
    // connection until the pieces read so far are handed on.
    socket.setReadBufferSize(HTTP_READ_BUFFER_BYTES);
    HttpReplyReader reader(verb == "HEAD");

    QEventLoop loop;
    QTimer idle;
    idle.setSingleShot(true);
    QTimer deadline;
    deadline.setSingleShot(true);
    bool over = false;  // the outcome is known: nothing more is read
    bool timed_out = false;
    int timed_out_after = call.timeout_ms;
    bool connected = false;
    BodyIntake intake(call);
    QString stopped;      // why the call ended without an answer
    QUrl hop;             // where the call is sent on to
    int hop_status = 0;
    bool hop_elsewhere = false;
    qint64 body_sent = 0;
    auto end = [&] {
        over = true;
        socket.abort();
        loop.quit();
    };
    auto stop = [&](const QString &why) {
        if (over) return;
        stopped = why;
        end();
    };
    auto activity = [&] { idle.start(std::max(1, call.timeout_ms)); };
    QObject::connect(&idle, &QTimer::timeout, &loop, [&] {
        if (over) return;
        timed_out = true;
        end();
    });
    QObject::connect(&deadline, &QTimer::timeout, &loop, [&] {
        if (over) return;
        timed_out = true;
        timed_out_after = call.deadline_ms;
        end();
    });

    // A redirect, checked by the rules of the Qt path; a hop goes as a new request.
    auto redirected = [&](const QUrl &target, int status) {
        const bool same_origin = target.scheme() == url.scheme() && target.host() == url.host() &&
                                 target.port() == url.port();
        if (rules.verify_hops) {
            if (const QString refused = refused_by_caller(call, target); !refused.isEmpty()) {
                stop(refused);
                return;
            }
            if (!same_origin && rules.carries_credentials) {
                if (const QString refused = refused_elsewhere(rules.may_leave_origin, target); !refused.isEmpty()) {
                    stop(refused);
                    return;
                }
                hop_elsewhere = true;
            }
        } else if (rules.carries_credentials && !same_origin) {
            stop(QStringLiteral("Insecure redirect"));
            return;
        }
        if (!hop_elsewhere && redirects_left <= 0) {
            stop(rules.has_body ? QStringLiteral("too many redirects") : QStringLiteral("Too many redirects"));
            return;
        }
        hop = target;
        hop_status = status;
        end();
    };
    auto on_head = [&] {
        const int status = reader.status();
        const HttpReply head_reply{status, joined_headers(reader.headers()), {}};
        if (is_redirect(status)) {
            const QByteArray location = head_reply.header("Location");
            QUrl target = QUrl::fromEncoded(location);
            if (target.isRelative()) target = url.resolved(target);
            // Elsewhere Qt gives up on the hop and hands on the answer itself.
            const QString scheme = target.scheme().toLower();
            if (target.isValid() && !location.isEmpty() &&
                (scheme == QLatin1String("http") || scheme == QLatin1String("https"))) {
                redirected(target, status);
                return;
            }
        }
        bool ok = false;
        const qint64 length = head_reply.header("Content-Length").toLongLong(&ok);
        if (const QString failure = intake.head(status, ok ? length : -1, head_reply.headers); !failure.isEmpty())
            stop(failure);
    };
    // Hands on what the reader holds.
    auto take = [&] {
        while (!over) {
            QByteArray piece;
            const Result<HttpReplyReader::Step> step = reader.next(&piece);
            if (!step) {
                stop(step.error());
                return;
            }
            switch (*step) {
            case HttpReplyReader::Step::More: return;
            case HttpReplyReader::Step::Head: on_head(); break;
            case HttpReplyReader::Step::Body:
                if (const QString failure = intake.piece(piece); !failure.isEmpty()) stop(failure);
                break;
            case HttpReplyReader::Step::Done: end(); return;
            }
        }
    };
    auto send_body = [&] {
        while (!over && call.body_device && body_sent < body_size && socket.bytesToWrite() < UPLOAD_PIECE_BYTES) {
            const QByteArray piece = call.body_device->read(std::min(UPLOAD_PIECE_BYTES, body_size - body_sent));
            if (piece.isEmpty()) {
                stop(QStringLiteral("the body to send could not be read"));
                return;
            }
            body_sent += piece.size();
            socket.write(piece);
        }
    };
    // The connection ended (the peer closed it, or it broke): what the socket
    // still holds belongs to the answer, which is whole only when that end
    // is its end.
    auto ended = [&] {
        if (over) return;
        while (!over && socket.bytesAvailable() > 0) {
            reader.add(socket.read(HTTP_READ_BUFFER_BYTES));
            take();
        }
        if (over) return;
        if (reader.end_of_connection()) end();
        else stop(reader.head_read() ? CUT_OFF_TEXT : QStringLiteral("Connection closed"));
    };
    QObject::connect(&socket, &QTcpSocket::connected, &loop, [&] {
        connected = true;
        activity();
        if (call.body_device) call.body_device->seek(0);
        socket.write(call.body_device ? head : head + call.body);
        send_body();
    });
    QObject::connect(&socket, &QTcpSocket::bytesWritten, &loop, [&] {
        activity();
        send_body();
    });
    QObject::connect(&socket, &QTcpSocket::readyRead, &loop, [&] {
        if (over) return;
        activity();
        reader.add(socket.readAll());
        take();
    });
    QObject::connect(&socket, &QTcpSocket::disconnected, &loop, ended);
    QObject::connect(&socket, &QTcpSocket::errorOccurred, &loop, [&](QAbstractSocket::SocketError error) {
        if (over) return;
        if (connected) ended();
        else if (error == QAbstractSocket::ConnectionRefusedError) stop(QStringLiteral("Connection refused"));
        else if (error == QAbstractSocket::HostNotFoundError) stop(QStringLiteral("Host %1 not found").arg(url.host()));
        else stop(socket.errorString());
    });
    QTimer cancel_poll;
    start_clocks(call, loop, cancel_poll, deadline, ends, stop);
    activity();
    socket.connectToHost(url.host(), quint16(url.port(80)));
    if (!over) loop.exec();
    idle.stop();
    deadline.stop();
    cancel_poll.stop();

    if (timed_out) return fail(http_timeout_text(timed_out_after));
    if (!stopped.isEmpty()) return fail(stopped);
    if (hop.isValid()) {
        if (hop_elsewhere) return send_call(elsewhere_call(call, hop), redirects_left, ends);
        return send_call(hop_call(call, hop, hop_status), redirects_left - 1, ends);
    }
    HttpReply answer;
    answer.status = reader.status();
    answer.headers = joined_headers(reader.headers());
    if (!intake.streaming) answer.body = intake.kept;
    return answer;
}

// One request; a hop of a request with a body goes as a new request of its
// own, with the hops left and the time left of the whole call.
HttpResult send_call(const HttpCall &call, int redirects_left, QDeadlineTimer ends) {
    QUrl url(call.url);
    if (!call.query.isEmpty()) {
        QUrlQuery q(url);
        for (const auto &[k, v] : call.query.queryItems(QUrl::FullyEncoded))
            q.addQueryItem(k, v);
        url.setQuery(q);
    }
    if (!url.isValid() || url.scheme().isEmpty())
        return fail(QStringLiteral("Invalid URL: %1").arg(call.url));
    if (call.cancelled && call.cancelled()) return fail(QStringLiteral("cancelled"));
    if (reads_plain_http(url)) return send_plain(call, url, redirects_left, ends);

    QNetworkAccessManager nam;
    // Loopback services must never be routed through a proxy.
    if (is_loopback_host(url.host())) nam.setProxy(QNetworkProxy::NoProxy);
    QNetworkRequest req(url);
    for (const auto &[k, v] : call.headers) req.setRawHeader(k, v);
    // Redirects keep the request headers and a 307/308 keeps the body: a call
    // with credentials in either follows them only within the same origin, so
    // a token never reaches another host. A hop of a request with a body is
    // sent as a new request here rather than by Qt, which can fail a chain of
    // them with "Unknown error" or lose the answer behind a 303.
    const QByteArray verb = call.method.toUpper();
    const HopRules rules = hop_rules(call);
    if (rules.verify_hops)
        req.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::UserVerifiedRedirectPolicy);
    else if (rules.carries_credentials)
        req.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);
    QNetworkReply *reply = nullptr;
    if (call.body_device) {
        call.body_device->seek(0);
        req.setHeader(QNetworkRequest::ContentLengthHeader, call.body_device->size());
        if (verb == "POST") reply = nam.post(req, call.body_device.get());
        else if (verb == "PUT") reply = nam.put(req, call.body_device.get());
        else reply = nam.sendCustomRequest(req, verb, call.body_device.get());
    } else if (verb == "GET" && call.body.isEmpty()) reply = nam.get(req);  // a GET body goes as a custom request
    else if (verb == "HEAD") reply = nam.head(req);
    else if (verb == "DELETE" && call.body.isEmpty()) reply = nam.deleteResource(req);
    else if (verb == "POST") reply = nam.post(req, call.body);
    else if (verb == "PUT") reply = nam.put(req, call.body);
    else reply = nam.sendCustomRequest(req, verb, call.body);

    // Without a limit Qt reads as fast as the peer sends and holds readyRead
    // back meanwhile: caps and the deadline would act only after the flood.
    reply->setReadBufferSize(HTTP_READ_BUFFER_BYTES);
    // The limit reaches the network thread's reading only once the request is
    // under way there; a request with a body (a POST) and every redirected hop
    // start later, from the event loop, and would read the socket unbounded
    // while the pieces handed on starve. Set again once each has started.
    const auto limit_reading = [reply] { reply->setReadBufferSize(HTTP_READ_BUFFER_BYTES); };
    QMetaObject::invokeMethod(reply, limit_reading, Qt::QueuedConnection);

    QEventLoop loop;
    QTimer idle;
    idle.setSingleShot(true);
    QTimer deadline;
    deadline.setSingleShot(true);
    bool timed_out = false;
    int timed_out_after = call.timeout_ms;
    BodyIntake intake(call);  // the body read out as it comes
    QString stopped;  // why the call was ended early
    auto stop = [&](const QString &why) {
        if (stopped.isEmpty()) stopped = why;
        reply->abort();
    };
    QObject::connect(&idle, &QTimer::timeout, &loop, [&] {
        timed_out = true;
        reply->abort();
    });
    QObject::connect(&deadline, &QTimer::timeout, &loop, [&] {
        timed_out = true;
        timed_out_after = call.deadline_ms;
        reply->abort();
    });
    auto activity = [&] { idle.start(std::max(1, call.timeout_ms)); };
    QObject::connect(reply, &QNetworkReply::metaDataChanged, &loop, [&] {
        activity();
        limit_reading();
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        HttpHeaderList headers;
        for (const auto &pair : reply->rawHeaderPairs()) headers.append(pair);
        if (const QString failure = intake.head(status, length.isValid() ? length.toLongLong() : -1, headers);
            !failure.isEmpty())
            stop(failure);
    });
    QObject::connect(reply, &QNetworkReply::readyRead, &loop, [&] {
        activity();
        if (const QString failure = intake.piece(reply->readAll()); !failure.isEmpty()) stop(failure);
    });
    QObject::connect(reply, &QNetworkReply::uploadProgress, &loop, [&] { activity(); });
    // A redirected hop is a new request that Qt queues once this signal has
    // been handled (or, for a checked hop, once it is allowed): the limit is
    // set from behind it, so that the new hop never reads unbounded.
    QObject::connect(reply, &QNetworkReply::redirected, &loop, [&] {
        QMetaObject::invokeMethod(reply, [&] { QMetaObject::invokeMethod(reply, limit_reading, Qt::QueuedConnection); },
                                  Qt::QueuedConnection);
    });
    QUrl elsewhere;  // another origin this call is sent on to
    QUrl resend;     // where a hop of a request with a body goes
    int resend_status = 0;
    QUrl current = url;  // the reply already names the target when it asks
    if (rules.verify_hops) {
        QObject::connect(reply, &QNetworkReply::redirected, &loop, [&](const QUrl &target) {
            if (const QString refused = refused_by_caller(call, target); !refused.isEmpty()) {
                stop(refused);
                return;
            }
            const bool same_origin = target.scheme() == current.scheme() && target.host() == current.host() &&
                                     target.port() == current.port();
            if (same_origin || !rules.carries_credentials) {
                // Checked here only for a body's sake: never from https to http.
                if (!rules.carries_credentials && !call.redirect_allowed && current.scheme() == QLatin1String("https") &&
                    target.scheme() != QLatin1String("https")) {
                    stop(QStringLiteral("redirected to an address that is not secure"));
                    return;
                }
                if (rules.has_body) {
                    resend = target;
                    resend_status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
                    stop(QStringLiteral("redirected"));
                    return;
                }
                current = target;
                emit reply->redirectAllowed();
                return;
            }
            if (const QString refused = refused_elsewhere(rules.may_leave_origin, target); !refused.isEmpty()) {
                stop(refused);
                return;
            }
            elsewhere = target;
            stop(QStringLiteral("redirected to another origin"));
        });
    }
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer cancel_poll;
    start_clocks(call, loop, cancel_poll, deadline, ends, stop);
    activity();
    if (!reply->isFinished()) loop.exec();
    idle.stop();
    deadline.stop();
    cancel_poll.stop();
    if (elsewhere.isValid() && !timed_out) {
        delete reply;
        return send_call(elsewhere_call(call, elsewhere), redirects_left, ends);
    }
    if (resend.isValid()) {
        delete reply;
        if (timed_out) return fail(http_timeout_text(timed_out_after));
        if (redirects_left <= 0) return fail(QStringLiteral("too many redirects"));
        return send_call(hop_call(call, resend, resend_status), redirects_left - 1, ends);
    }

    HttpReply answer;
    answer.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    for (const auto &pair : reply->rawHeaderPairs()) answer.headers.append(pair);
    QString failure;
    if (!stopped.isEmpty()) {
        failure = stopped;
    } else if (timed_out) {
        failure = http_timeout_text(timed_out_after);
    } else {
        failure = intake.piece(reply->readAll());
        if (failure.isEmpty() && !intake.streaming) answer.body = intake.kept;
    }
    if (failure.isEmpty()) {
        // HTTP error statuses are answers; only transport errors (also a
        // connection dropped after the status line) are failures.
        const auto err = reply->error();
        if (err == QNetworkReply::RemoteHostClosedError && answer.status != 0)
            failure = CUT_OFF_TEXT;
        else if (err != QNetworkReply::NoError && (answer.status == 0 || err < 100))
            failure = reply->errorString();
    }
    if (failure.isEmpty() && verb != "HEAD" && answer.status != 204 && answer.status != 304 &&
        reply->rawHeader("Content-Encoding").isEmpty()) {
        // A connection closed before the declared length is a cut-off body;
        // Qt reports it as complete when the close comes with the last bytes.
        const QVariant declared = reply->header(QNetworkRequest::ContentLengthHeader);
        if (declared.isValid() && intake.received < declared.toLongLong())
            failure = QStringLiteral("the connection closed after %1 of %2 bytes")
                          .arg(intake.received)
                          .arg(declared.toLongLong());
    }
    delete reply;
    if (!failure.isEmpty()) return fail(failure);
    return answer;
}

} // namespace

HttpResult QtHttpClient::send(const HttpCall &call) {
    return send_call(call, MAX_REDIRECTS,
                     call.deadline_ms > 0 ? QDeadlineTimer(call.deadline_ms) : QDeadlineTimer(QDeadlineTimer::Forever));
}

namespace {
Service<IHttpClient> &http_clients() {
    static auto *s = new Service<IHttpClient>([] { return std::make_shared<QtHttpClient>(); });
    return *s;
}
} // namespace

std::shared_ptr<IHttpClient> http_client() { return http_clients().get(); }

void set_http_client(std::shared_ptr<IHttpClient> client) { http_clients().replace(std::move(client)); }

bool is_loopback_host(const QString &host) {
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0) return true;
    QHostAddress addr;
    if (!addr.setAddress(host)) return false;
    return addr.isLoopback();
}

bool credentials_allowed(const QString &url) {
    const QUrl u(url);
    if (!u.isValid() || u.host().isEmpty()) return false;
    const QString scheme = u.scheme().toLower();
    if (scheme == QLatin1String("https")) return true;
    return scheme == QLatin1String("http") && is_loopback_host(u.host());
}

} // namespace qv
