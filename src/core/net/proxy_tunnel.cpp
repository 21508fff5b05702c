/*
 * Opens a connection to an HTTP proxy with curl, then carries out the CONNECT exchange by hand
 * over curl_easy_send and curl_easy_recv. Complete answer heads are taken off the buffer one at a
 * time: interim ones are dropped, a 2xx hands the bare socket to the caller, and anything else
 * fails. The call blocks, but between short waits it checks keep_going and the idle limit. The
 * Claim flag decides whether curl's close callback really closes the socket.
 */
#include "core/net/proxy_tunnel.h"

#include "core/net/curl_easy.h"
#include "core/net/http_client.h"

#include <QElapsedTimer>
#include <QUrl>

#include <algorithm>

#ifdef Q_OS_WIN
#include <winsock2.h>
#else
#include <sys/select.h>
#include <unistd.h>
#endif

namespace qv {

namespace {

// Most bytes of interim answers read past: more is a proxy that never opens.
constexpr qsizetype MAX_INTERIM_BYTES = 16 * 1024;
// Most bytes of the final answer's head, as curl bounds a head.
constexpr qsizetype MAX_HEAD_BYTES = 100 * 1024;
// Longest wait on the socket between two looks at Cancel and the deadline.
constexpr int POLL_MS = 20;

void wait_for(curl_socket_t fd, bool to_read) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd, &set);
    timeval tv{0, POLL_MS * 1000};
    // The result is not needed: ready or not, the caller tries again and gets CURLE_AGAIN if it
    // was too early.
    select(int(fd + 1), to_read ? &set : nullptr, to_read ? nullptr : &set, nullptr, &tv);
}

// The connection curl opened to the proxy stays open once claimed.
struct Claim {
    bool claimed = false;
};

// curl calls this in place of closing its socket, so a failed attempt closes the connection and a
// claimed one survives the curl handle.
int close_unless_claimed(void *claim, curl_socket_t fd) {
    if (!static_cast<Claim *>(claim)->claimed) close_tunnel(fd);
    return 0;
}

int on_progress(void *request, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto *r = static_cast<const TunnelRequest *>(request);
    // A nonzero result makes curl abort the connect; without a keep_going function nothing is
    // cancelled.
    return !r->keep_going || r->keep_going() ? 0 : 1;
}

// The status of an answer's head: "HTTP/1.x NNN ...", or 0.
int status_of(const QByteArray &head) {
    const qsizetype line_end = head.indexOf('\n');
    // "HTTP/1.1 200 Connection established" gives 200. A line that is no HTTP status gives 0,
    // which the caller treats as a refusal.
    const QList<QByteArray> words = (line_end < 0 ? head : head.left(line_end)).simplified().split(' ');
    if (words.size() < 2 || !words[0].startsWith("HTTP/")) return 0;
    bool ok = false;
    const int status = words[1].left(3).toInt(&ok);
    return ok && status >= 100 && status <= 999 ? status : 0;
}

} // namespace

void close_tunnel(curl_socket_t fd) {
#ifdef Q_OS_WIN
    closesocket(fd);
#else
    ::close(fd);
#endif
}

Result<curl_socket_t> open_proxy_tunnel(const TunnelRequest &r) {
    curl::Easy easy = curl::make_easy();
    CURL *e = easy.get();
    Claim claim;
    char error_buffer[CURL_ERROR_SIZE] = {};
    const QByteArray address = r.proxy + '/';
    curl_easy_setopt(e, CURLOPT_URL, address.constData());
    // An empty string also turns off a proxy set in the environment: the proxy itself is the
    // server to reach here.
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    // curl stops once connected and sends no request, leaving the socket for the exchange below.
    curl_easy_setopt(e, CURLOPT_CONNECT_ONLY, 1L);
    // At least 1, because 0 would select curl's own default timeout.
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, long(std::max(1, r.idle_ms)));
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &close_unless_claimed);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, &claim);
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, &r);
    if (const CURLcode rc = curl_easy_perform(e); rc != CURLE_OK)
        return fail(curl::failure_text(e, rc, error_buffer, curl::Head{}, QUrl(QString::fromLatin1(r.proxy)).host()));
    curl_socket_t fd = CURL_SOCKET_BAD;
    if (curl_easy_getinfo(e, CURLINFO_ACTIVESOCKET, &fd) != CURLE_OK || fd == CURL_SOCKET_BAD)
        return fail(QStringLiteral("Connection closed"));

    // An IPv6 address needs brackets to set it apart from the port: ::1 with port 443 becomes
    // [::1]:443.
    const QByteArray target = (r.host.contains(':') ? '[' + r.host + ']' : r.host) + ':' + QByteArray::number(r.port);
    QByteArray ask = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
    // Basic, sent at once, as curl sends it.
    if (!r.user.isEmpty()) ask += "Proxy-Authorization: Basic " + (r.user + ':' + r.password).toBase64() + "\r\n";
    ask += "User-Agent: Mozilla/5.0\r\n\r\n";

    // Interim answers never keep the exchange alive, as in the client.
    QElapsedTimer idle;
    idle.start();
    // Gives the reason to stop, or an empty text to go on. A cancel is reported ahead of a
    // timeout.
    const auto over = [&]() -> QString {
        if (r.keep_going && !r.keep_going()) return QStringLiteral("cancelled");
        if (idle.elapsed() >= r.idle_ms) return http_timeout_text(r.idle_ms);
        return {};
    };
    for (qsizetype sent = 0; sent < ask.size();) {
        if (const QString why = over(); !why.isEmpty()) return fail(why);
        size_t n = 0;
        const CURLcode rc = curl_easy_send(e, ask.constData() + sent, size_t(ask.size() - sent), &n);
        if (rc == CURLE_AGAIN) {
            wait_for(fd, false);
            continue;
        }
        if (rc != CURLE_OK) return fail(QStringLiteral("Connection closed"));
        // curl may take only part of the request, so the next round goes on from the first unsent
        // byte.
        sent += qsizetype(n);
    }
    QByteArray head;
    qsizetype interim = 0;
    for (;;) {
        if (const QString why = over(); !why.isEmpty()) return fail(why);
        char buffer[4096];
        size_t n = 0;
        const CURLcode rc = curl_easy_recv(e, buffer, sizeof buffer, &n);
        if (rc == CURLE_AGAIN) {
            wait_for(fd, true);
            continue;
        }
        if (rc != CURLE_OK || n == 0) return fail(QStringLiteral("Connection closed"));
        head.append(buffer, qsizetype(n));
        // One read can bring several heads, such as a 100 directly followed by a 200, so each
        // complete one is handled before reading again.
        for (qsizetype end; (end = head.indexOf("\r\n\r\n")) >= 0;) {
            const int status = status_of(head.left(end));
            // 101 is not an interim answer that another follows, so it falls through to the
            // refusal below.
            if (status >= 100 && status < 200 && status != 101) {
                interim += end + 4;
                head.remove(0, end + 4);
                continue;
            }
            if (status < 200 || status >= 300)
                return fail(QStringLiteral("the proxy refused the connection (HTTP %1)").arg(status));
            // The tunnel's first bytes are the client's (its TLS hello).
            if (head.size() > end + 4) return fail(QStringLiteral("the proxy answered with bytes before the tunnel opened"));
            // Set only on this path, so every earlier return leaves the socket for curl to close.
            claim.claimed = true;
            return fd;
        }
        if (interim > MAX_INTERIM_BYTES)
            return fail(QStringLiteral("the proxy kept answering \"continue\" without opening the tunnel"));
        // After the loop only an unfinished head is left in the buffer, and this bounds it.
        if (head.size() > MAX_HEAD_BYTES) return fail(QStringLiteral("reply header too large"));
        // Only a partly received head restarts the clock. A proxy sending a whole "100 Continue"
        // every 10 seconds leaves the buffer empty each time and still runs out after an idle_ms
        // of 60000.
        if (!head.isEmpty()) idle.restart();
    }
}

} // namespace qv
