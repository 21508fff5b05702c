#include "core/net/http_client.h"

#include <QEventLoop>
#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <mutex>

namespace qv {

QByteArray HttpResult::header(const QByteArray &name) const {
    for (const auto &[k, v] : headers)
        if (k.compare(name, Qt::CaseInsensitive) == 0) return v;
    return {};
}

bool HttpResult::has_header(const QByteArray &name) const {
    for (const auto &[k, v] : headers)
        if (k.compare(name, Qt::CaseInsensitive) == 0) return true;
    return false;
}

HttpResult QtHttpClient::send(const HttpCall &call) {
    HttpResult result;
    QUrl url(call.url);
    if (!call.query.isEmpty()) {
        QUrlQuery q(url);
        for (const auto &[k, v] : call.query.queryItems(QUrl::FullyEncoded))
            q.addQueryItem(k, v);
        url.setQuery(q);
    }
    if (!url.isValid() || url.scheme().isEmpty()) {
        result.failure = HttpResult::Failure::Network;
        result.error = QStringLiteral("Invalid URL: %1").arg(call.url);
        return result;
    }

    QNetworkAccessManager nam;
    // Loopback services must never be routed through a proxy.
    if (is_loopback_host(url.host())) nam.setProxy(QNetworkProxy::NoProxy);
    QNetworkRequest req(url);
    bool carries_credentials = call.carries_credentials;
    for (const auto &[k, v] : call.headers) {
        req.setRawHeader(k, v);
        carries_credentials |= k.compare("Authorization", Qt::CaseInsensitive) == 0;
    }
    // Redirects keep the request headers and a 307/308 keeps the body: a call
    // with credentials in either follows them only within the same origin, so
    // a token never reaches another host.
    if (carries_credentials) req.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                                              QNetworkRequest::SameOriginRedirectPolicy);
    const QByteArray verb = call.method.toUpper();
    QNetworkReply *reply = nullptr;
    if (verb == "GET") reply = nam.get(req);
    else if (verb == "HEAD") reply = nam.head(req);
    else if (verb == "DELETE" && call.body.isEmpty()) reply = nam.deleteResource(req);
    else if (verb == "POST") reply = nam.post(req, call.body);
    else if (verb == "PUT") reply = nam.put(req, call.body);
    else reply = nam.sendCustomRequest(req, verb, call.body);

    QEventLoop loop;
    QTimer idle;
    idle.setSingleShot(true);
    bool timed_out = false;
    bool streaming = false;
    QObject::connect(&idle, &QTimer::timeout, &loop, [&] {
        timed_out = true;
        reply->abort();
    });
    auto activity = [&] { idle.start(std::max(1, call.timeout_ms)); };
    QObject::connect(reply, &QNetworkReply::metaDataChanged, &loop, [&] {
        activity();
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        streaming = call.on_data && status >= 200 && status < 300;
    });
    QObject::connect(reply, &QNetworkReply::readyRead, &loop, [&] {
        activity();
        if (streaming) {
            const QByteArray chunk = reply->readAll();
            if (!chunk.isEmpty()) call.on_data(chunk);
        }
    });
    QObject::connect(reply, &QNetworkReply::uploadProgress, &loop, [&] { activity(); });
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    activity();
    if (!reply->isFinished()) loop.exec();
    idle.stop();

    result.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    for (const auto &pair : reply->rawHeaderPairs()) result.headers.append(pair);
    const QByteArray rest = reply->readAll();
    if (streaming) {
        if (!rest.isEmpty() && !timed_out) call.on_data(rest);
    } else {
        result.body = rest;
    }
    if (timed_out) {
        result.failure = HttpResult::Failure::Timeout;
        result.error = QStringLiteral("timed out after %1 ms").arg(call.timeout_ms);
    } else if (const auto err = reply->error();
               err != QNetworkReply::NoError && (result.status == 0 || err < 100)) {
        // HTTP error statuses are answers; only transport errors (also a
        // connection dropped after the status line) are failures.
        result.failure = HttpResult::Failure::Network;
        result.error = reply->errorString();
    }
    delete reply;
    return result;
}

namespace {
std::mutex g_client_mutex;
std::shared_ptr<IHttpClient> g_client;
} // namespace

std::shared_ptr<IHttpClient> http_client() {
    std::lock_guard lock(g_client_mutex);
    if (!g_client) g_client = std::make_shared<QtHttpClient>();
    return g_client;
}

void set_http_client(std::shared_ptr<IHttpClient> client) {
    std::lock_guard lock(g_client_mutex);
    g_client = std::move(client);
}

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
