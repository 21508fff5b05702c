#include "core/net/http_client.h"

#include "core/net/curl_easy.h"
#include "core/net/transfer_coding_check.h"
#include "core/util/service.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QNetworkProxy>
#include <QNetworkProxyFactory>
#include <QThread>
#include <algorithm>
#include <cstring>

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

// Most hops one call follows.
constexpr int MAX_REDIRECTS = 50;
// How often a running call asks whether it is cancelled.
constexpr int CANCEL_POLL_MS = 20;

HttpResult send_call(const HttpCall &call, int redirects_left, QDeadlineTimer ends);

// The next request of a call sent on by `status` to `target`: a 307 or 308
// repeats the request, any other goes on as a GET (a HEAD stays a HEAD)
// without the body.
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

// How a call's redirects are checked, from its credentials and body.
struct HopRules {
    bool carries_credentials = false;  // flagged, an Authorization header or a password in the address
    bool has_body = false;
    // A GET with credentials that may be sent on to another origin.
    bool may_leave_origin = false;
};

HopRules hop_rules(const HttpCall &call, const QUrl &url) {
    HopRules r;
    r.carries_credentials = call.carries_credentials || !url.userInfo().isEmpty();
    for (const auto &h : call.headers) r.carries_credentials |= h.first.compare("Authorization", Qt::CaseInsensitive) == 0;
    r.has_body = !call.body.isEmpty() || bool(call.body_device);
    r.may_leave_origin =
        r.carries_credentials && call.redirects_elsewhere > 0 && call.method.toUpper() == "GET" && !r.has_body;
    return r;
}

int effective_port(const QUrl &url) {
    return url.port(url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0 ? 443 : 80);
}

bool same_origin(const QUrl &a, const QUrl &b) {
    return a.scheme().compare(b.scheme(), Qt::CaseInsensitive) == 0 &&
           a.host().compare(b.host(), Qt::CaseInsensitive) == 0 && effective_port(a) == effective_port(b);
}

// Where a hop of `call` from `from` to `target` may not go: the failure
// text, or empty. `elsewhere` tells a permitted hop to another origin of a
// call with credentials.
QString refused_hop(const HttpCall &call, const HopRules &rules, const QUrl &from, const QUrl &target,
                    bool &elsewhere) {
    elsewhere = false;
    if (call.redirect_allowed && !call.redirect_allowed(target))
        return QStringLiteral("redirected to an address that is not allowed: %1")
            .arg(target.toString(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment));
    if (same_origin(from, target)) return {};
    if (rules.carries_credentials) {
        if (!rules.may_leave_origin) return QStringLiteral("redirected to another origin");
        // The address may hold a signature: never named in the failure.
        if (!credentials_allowed(target.toString())) return QStringLiteral("redirected to an address that is not secure");
        elsewhere = true;
        return {};
    }
    // Never from https down to plain http, unless the caller checks the hops.
    if (!call.redirect_allowed && from.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0 &&
        target.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) != 0)
        return QStringLiteral("redirected to an address that is not secure");
    return {};
}

// The proxy the application sets for `url`, in curl's form; empty for a
// direct connection (always for loopback services).
QByteArray proxy_for(const QUrl &url, QByteArray &user, QByteArray &password) {
    if (is_loopback_host(url.host())) return {};
    const QList<QNetworkProxy> proxies = QNetworkProxyFactory::proxyForQuery(QNetworkProxyQuery(url));
    if (proxies.isEmpty()) return {};
    const QNetworkProxy &p = proxies.first();
    QByteArray scheme;
    switch (p.type()) {
    case QNetworkProxy::HttpProxy:
    case QNetworkProxy::HttpCachingProxy: scheme = "http"; break;
    case QNetworkProxy::Socks5Proxy: scheme = "socks5h"; break;
    default: return {};
    }
    user = p.user().toUtf8();
    password = p.password().toUtf8();
    QByteArray host = QUrl::toAce(p.hostName());
    if (host.isEmpty()) host = p.hostName().toUtf8();
    if (host.contains(':')) host = '[' + host + ']';
    return scheme + "://" + host + ':' + QByteArray::number(p.port());
}

// What a call does with its answer's body: a 2xx answer with a receiver is
// streamed to it, any other kept for its text, each within the caps. Each
// step gives the text the call fails with, or empty.
struct BodyIntake {
    explicit BodyIntake(const HttpCall &c) : call(c), cap(std::max<qint64>(0, c.max_body_bytes)) {}

    const HttpCall &call;
    const qint64 cap;
    bool streaming = false;
    qint64 received = 0;  // body bytes handed on or kept
    QByteArray kept;      // a body that is not streamed

    QString too_large() const { return QStringLiteral("the answer is larger than %1 bytes").arg(cap); }
    // The final answer's status and headers; `length` is the declared one, or -1.
    QString head(int status, qint64 length, const HttpHeaderList &headers) {
        streaming = call.on_data && status >= 200 && status < 300;
        if ((!streaming || !call.unbounded_stream) && length > cap) return too_large();
        // A declared length is kept in one piece of memory from the start.
        if (!streaming && length > 0) kept.reserve(qsizetype(length));
        if (streaming && call.on_headers && !call.on_headers(status, headers, length))
            return QStringLiteral("the receiver stopped the transfer");
        return {};
    }
    QString piece(const char *data, qsizetype size) {
        received += size;
        if (!streaming) {
            if (received > cap) return too_large();
            kept.append(data, size);
            return {};
        }
        if (!call.unbounded_stream && received > cap) return too_large();
        if (size > 0 && !call.on_data(QByteArray(data, size))) return QStringLiteral("the receiver stopped the transfer");
        return {};
    }
};

// One request of a call and what became of it, fed by curl's callbacks.
struct Transfer {
    Transfer(const HttpCall &c, const QUrl &u, CURL *e, QDeadlineTimer end)
        : call(c), url(u), rules(hop_rules(c, u)), intake(c), easy(e), ends(end) {
        since_activity.start();
        since_cancel_poll.start();
    }

    const HttpCall &call;
    const QUrl url;
    const HopRules rules;
    BodyIntake intake;
    CURL *const easy;
    const QDeadlineTimer ends;
    curl::Head head;
    TransferCodingCheck coding;  // the final answer's body, as it arrives
    QString stopped;  // why the call ended early
    QUrl hop;         // where the call is sent on to
    int hop_status = 0;
    bool hop_elsewhere = false;
    // The body to send, read as curl asks for it.
    qint64 body_sent = 0;
    // A head line or a piece of the body handed on in this round.
    bool delivered = false;

    bool over() const { return !stopped.isEmpty() || hop.isValid(); }
    void stop(const QString &why) {
        if (!over()) stopped = why;
    }
    void activity() {
        since_activity.restart();
        bytes_pending = false;
    }
    // Bytes came that made no whole line yet: they count unless they turn
    // out to be an interim answer's.
    void bytes_came() {
        since_bytes.start();
        bytes_pending = true;
    }
    qint64 idle_ms() const {
        return bytes_pending ? std::min(since_activity.elapsed(), since_bytes.elapsed()) : since_activity.elapsed();
    }
    // Cancel and the deadline, asked from inside curl's rounds too: one
    // round may hand a slow receiver many pieces.
    bool keep_going() {
        if (over()) return false;
        if (call.deadline_ms > 0 && ends.hasExpired()) {
            stop(http_timeout_text(call.deadline_ms));
        } else if (call.cancelled && since_cancel_poll.elapsed() >= CANCEL_POLL_MS) {
            since_cancel_poll.restart();
            if (call.cancelled()) stop(QStringLiteral("cancelled"));
        }
        return !over();
    }

    // The final answer's head is in: sent on, refused or read.
    void on_head() {
        const int status = head.status();
        if (is_redirect(status)) {
            const QList<QByteArray> locations = head.values("Location");
            if (locations.size() > 1) {
                stop(QStringLiteral("the redirect names more than one address"));
                return;
            }
            QUrl target = QUrl::fromEncoded(locations.value(0).trimmed());
            if (target.isRelative()) target = url.resolved(target);
            // Elsewhere (file:, ftp:, nothing) the answer itself is handed on.
            const QString scheme = target.scheme().toLower();
            if (!locations.isEmpty() && target.isValid() &&
                (scheme == QLatin1String("http") || scheme == QLatin1String("https"))) {
                bool elsewhere = false;
                if (const QString refused = refused_hop(call, rules, url, target, elsewhere); !refused.isEmpty()) {
                    stop(refused);
                    return;
                }
                hop = target;
                hop_status = status;
                hop_elsewhere = elsewhere;
                return;
            }
        }
        // A chunked answer's length is what arrives: a Content-Length beside it means nothing.
        const Result<qint64> length = head.declared_length();
        if (!length) {
            stop(length.error());
            return;
        }
        if (const QString failure = intake.head(status, *length, curl::joined_headers(head.fields())); !failure.isEmpty())
            stop(failure);
        if (call.method.toUpper() != "HEAD" && status != 204 && status != 304)
            coding.start(head.values("Transfer-Encoding"), [this] { return keep_going(); });
    }

    static size_t on_header(char *data, size_t size, size_t count, void *self) {
        auto *t = static_cast<Transfer *>(self);
        const size_t bytes = size * count;
        if (t->over()) return 0;
        t->delivered = true;
        const curl::Head::Line line = t->head.add(t->easy, data, bytes);
        if (t->head.status() == 101) {
            t->stop(QStringLiteral("the server switched to another protocol unasked"));
            return 0;
        }
        // Interim answers never keep a call alive, nor do the bytes that made them.
        if (line == curl::Head::Line::Interim) t->bytes_pending = false;
        else t->activity();
        if (line == curl::Head::Line::FinalEnd) t->on_head();
        return t->keep_going() ? bytes : 0;
    }
    static size_t on_body(char *data, size_t size, size_t count, void *self) {
        auto *t = static_cast<Transfer *>(self);
        const size_t bytes = size * count;
        if (t->over()) return 0;
        t->delivered = true;
        t->activity();
        if (const QString failure = t->intake.piece(data, qsizetype(bytes)); !failure.isEmpty()) t->stop(failure);
        // The check goes as far as curl has undone the body, and no further.
        if (!t->over()) t->coding.taken(t->intake.received);
        return t->keep_going() ? bytes : 0;
    }
    static int on_progress(void *self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
        return static_cast<Transfer *>(self)->keep_going() ? 0 : 1;
    }
    static size_t on_upload(char *buffer, size_t size, size_t count, void *self) {
        auto *t = static_cast<Transfer *>(self);
        if (!t->keep_going()) return CURL_READFUNC_ABORT;
        t->activity();
        const qint64 most = qint64(size * count);
        qint64 got = 0;
        if (t->call.body_device) {
            got = t->call.body_device->read(buffer, most);
            if (got < 0) {
                t->stop(QStringLiteral("the body to send could not be read"));
                return CURL_READFUNC_ABORT;
            }
        } else {
            got = std::min(most, qint64(t->call.body.size()) - t->body_sent);
            memcpy(buffer, t->call.body.constData() + t->body_sent, size_t(got));
        }
        t->body_sent += got;
        return size_t(got);
    }
    static int on_rewind(void *self, curl_off_t offset, int origin) {
        auto *t = static_cast<Transfer *>(self);
        if (origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
        if (t->call.body_device && !t->call.body_device->seek(offset)) return CURL_SEEKFUNC_FAIL;
        t->body_sent = offset;
        return CURL_SEEKFUNC_OK;
    }

private:
    QElapsedTimer since_activity;
    QElapsedTimer since_bytes;
    QElapsedTimer since_cancel_poll;
    bool bytes_pending = false;
};

// The request's header lines as curl takes them; the framing, the host and
// the connection are curl's own.
curl_slist *request_headers(const HttpCall &call, const QByteArray &verb, bool sends_body, bool has_query) {
    HttpHeaderList headers;  // the last of a name given twice
    for (const auto &[k, v] : call.headers) {
        if (k.compare("Host", Qt::CaseInsensitive) == 0 || k.compare("Content-Length", Qt::CaseInsensitive) == 0 ||
            k.compare("Connection", Qt::CaseInsensitive) == 0 ||
            k.compare("Transfer-Encoding", Qt::CaseInsensitive) == 0)
            continue;
        headers.removeIf([&k](const auto &h) { return h.first.compare(k, Qt::CaseInsensitive) == 0; });
        headers.append({k, v});
    }
    const auto has = [&headers](const char *name) {
        return std::any_of(headers.begin(), headers.end(),
                           [name](const auto &h) { return h.first.compare(name, Qt::CaseInsensitive) == 0; });
    };
    curl_slist *list = nullptr;
    const auto add = [&list](const QByteArray &line) { list = curl_slist_append(list, line.constData()); };
    for (const auto &[k, v] : headers) add(v.isEmpty() ? k + ';' : k + ": " + v);
    // The body as it is, with no compression to undo.
    if (!has("Accept-Encoding")) add("Accept-Encoding: identity");
    if (!has("User-Agent")) add("User-Agent: Mozilla/5.0");
    // The body goes at once, as it always has, rather than after a wait for a 100.
    if (!has("Expect")) add("Expect:");
    // A form type only for a POST that sends a form.
    if (sends_body && !has("Content-Type") && !(verb == "POST" && (!call.body.isEmpty() || call.body_device || has_query)))
        add("Content-Type:");
    return list;
}

// One request on a connection of its own: the body read through a bounded
// buffer (curl reads from the socket only as the pieces are handed on), the
// caps, the idle time and the deadline, cancelling and redirects.
HttpResult send_one(const HttpCall &call, const QUrl &url, int redirects_left, QDeadlineTimer ends) {
    const QByteArray verb = call.method.toUpper();
    curl::Easy easy = curl::make_easy();
    CURL *e = easy.get();
    Transfer transfer(call, url, e, ends);
    char error_buffer[CURL_ERROR_SIZE] = {};
    const QByteArray address = url.toEncoded(QUrl::RemoveFragment);
    curl_easy_setopt(e, CURLOPT_URL, address.constData());
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, &transfer);
    transfer.coding.listen_to(e);
    QByteArray proxy_user, proxy_password;
    const QByteArray proxy = proxy_for(url, proxy_user, proxy_password);
    curl_easy_setopt(e, CURLOPT_PROXY, proxy.constData());  // empty: straight to the host
    if (!proxy_user.isEmpty()) {
        curl_easy_setopt(e, CURLOPT_PROXYUSERNAME, proxy_user.constData());
        curl_easy_setopt(e, CURLOPT_PROXYPASSWORD, proxy_password.constData());
    }
    curl::trust_qt_authorities(e);

    const bool sends_body = transfer.rules.has_body || verb == "POST" || verb == "PUT";
    const qint64 body_size = call.body_device ? call.body_device->size() : call.body.size();
    if (verb == "HEAD") {
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (sends_body) {
        if (call.body_device) call.body_device->seek(0);
        curl_easy_setopt(e, CURLOPT_POST, 1L);
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body_size));
        curl_easy_setopt(e, CURLOPT_READFUNCTION, &Transfer::on_upload);
        curl_easy_setopt(e, CURLOPT_READDATA, &transfer);
        curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &Transfer::on_rewind);
        curl_easy_setopt(e, CURLOPT_SEEKDATA, &transfer);
        if (verb != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, verb.constData());
    } else if (verb != "GET") {
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, verb.constData());
    }
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
        request_headers(call, verb, sends_body, url.hasQuery()), &curl_slist_free_all);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());

    std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(), &curl_multi_cleanup);
    curl_multi_add_handle(multi.get(), e);
    // A thread with an event loop (the caller's objects, a test's local peer)
    // goes on handling its events while it waits, as a local event loop would.
    const bool runs_events = QThread::currentThread()->eventDispatcher() != nullptr;
    const int idle_ms = std::max(1, call.timeout_ms);
    bool readable = false;  // the last wait ended on bytes (or a close) to read
    CURLcode outcome = CURLE_OK;
    for (;;) {
        transfer.delivered = false;
        int running = 0;
        if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
            transfer.stop(QStringLiteral("the network layer failed"));
            break;
        }
        if (transfer.over()) break;
        if (running == 0) {
            int left = 0;
            while (CURLMsg *msg = curl_multi_info_read(multi.get(), &left))
                if (msg->msg == CURLMSG_DONE) outcome = msg->data.result;
            break;
        }
        // curl hands a head on by whole lines: bytes it took and handed
        // nothing of are part of a line still coming.
        if (readable && !transfer.delivered) transfer.bytes_came();
        if (!transfer.keep_going()) break;
        if (transfer.idle_ms() >= idle_ms) {
            transfer.stop(http_timeout_text(call.timeout_ms));
            break;
        }
        qint64 wait = std::min<qint64>(idle_ms - transfer.idle_ms(), runs_events ? 5 : 50);
        if (call.cancelled) wait = std::min<qint64>(wait, CANCEL_POLL_MS);
        if (call.deadline_ms > 0) wait = std::min<qint64>(wait, ends.remainingTime());
        int events = 0;
        curl_multi_poll(multi.get(), nullptr, 0, int(std::max<qint64>(wait, 0)), &events);
        readable = events > 0;
        if (runs_events) QCoreApplication::processEvents();
    }
    // Never waits for a name lookup still running (see make_easy).
    curl_multi_remove_handle(multi.get(), e);

    if (!transfer.stopped.isEmpty()) return fail(transfer.stopped);
    if (transfer.hop.isValid()) {
        if (transfer.hop_elsewhere) return send_call(elsewhere_call(call, transfer.hop), redirects_left, ends);
        if (redirects_left <= 0) return fail(QStringLiteral("too many redirects"));
        return send_call(hop_call(call, transfer.hop, transfer.hop_status), redirects_left - 1, ends);
    }
    if (outcome != CURLE_OK) {
        // curl names bytes after a coding's end, or a coding that does not
        // inflate, only as a failed write.
        if (const QString spoilt = transfer.coding.spoilt(); !spoilt.isEmpty()) return fail(spoilt);
        return fail(curl::failure_text(e, outcome, error_buffer, transfer.head, url.host()));
    }
    // curl takes a connection closed inside the head as the answer's end,
    // and a coded stream cut short as a whole one.
    if (!transfer.head.head_read()) return fail(curl::cut_off_text());
    if (const QString cut = transfer.coding.cut(); !cut.isEmpty()) return fail(cut);
    HttpReply answer;
    answer.status = transfer.head.status();
    answer.headers = curl::joined_headers(transfer.head.fields());
    if (!transfer.intake.streaming) answer.body = std::move(transfer.intake.kept);
    return answer;
}

// One request; a hop goes as a new request of its own, with the hops left
// and the time left of the whole call.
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
    const QString scheme = url.scheme().toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        return fail(QStringLiteral("Protocol \"%1\" is unknown").arg(url.scheme()));
    if (call.cancelled && call.cancelled()) return fail(QStringLiteral("cancelled"));
    return send_one(call, url, redirects_left, ends);
}

} // namespace

HttpResult CurlHttpClient::send(const HttpCall &call) {
    return send_call(call, MAX_REDIRECTS,
                     call.deadline_ms > 0 ? QDeadlineTimer(call.deadline_ms) : QDeadlineTimer(QDeadlineTimer::Forever));
}

namespace {
Service<IHttpClient> &http_clients() {
    static auto *s = new Service<IHttpClient>([] { return std::make_shared<CurlHttpClient>(); });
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
