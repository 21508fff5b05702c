/*
 * Sends HTTP requests one after another through a single libcurl easy handle, so curl can reuse
 * its connection between them. Opening checks the host and prepares the handle without any network
 * traffic; the first request connects. Each request sets its options on the handle, gathers the
 * answer through callbacks into an Exchange on the stack, then checks endings that curl itself
 * accepts. An exchange that fails drops the handle and its state, so the next request is refused
 * until open() is called again.
 */
#include "core/net/http_connection.h"

#include "core/net/curl_easy.h"
#include "core/net/transfer_coding_check.h"

#include <QUrl>
#include <poll.h>

namespace qv {

// Lives from a successful open() to close(): a null state_ is what "not open" means.
struct HttpConnection::State {
    curl::Easy easy;
    QByteArray origin;  // "http://host:port"
    QString name;       // "host:port", for messages
    int connect_ms = 0;
    // The last answer leaves the connection in a state nobody can be sure of.
    bool distrusted = false;
};

namespace {

// What one request gathers from curl's callbacks.
struct Exchange {
    CURL *easy = nullptr;
    bool head_only = false;  // a HEAD request
    curl::Head head;
    QByteArray body;
    qint64 max_body = 0;
    QString stopped;
    TransferCodingCheck coding;  // the body as it arrives

    // curl calls this for each header line. Returning anything but the byte count aborts the
    // transfer, and `stopped` then holds the reason, which request() prefers to curl's own text.
    static size_t on_header(char *data, size_t size, size_t count, void *self) {
        auto *x = static_cast<Exchange *>(self);
        const size_t bytes = size * count;
        if (x->head.add(x->easy, data, bytes) == curl::Head::Line::FinalEnd) {
            // The declared length is judged at the end of the head, so an answer of 1001 bytes
            // against a limit of 1000 fails before its body is read.
            const Result<qint64> declared = x->head.declared_length();
            if (!declared) x->stopped = declared.error();
            else if (*declared > x->max_body) x->stopped = QStringLiteral("reply too large");
            // Answers to HEAD and those with status 204 or 304 carry no body, so there is no
            // coding to follow.
            const int status = x->head.status();
            if (!x->head_only && status != 204 && status != 304) x->coding.start(x->head.values("Transfer-Encoding"));
        }
        if (x->head.status() == 101) x->stopped = QStringLiteral("the board switched to another protocol unasked");
        return x->stopped.isEmpty() ? bytes : 0;
    }
    static size_t on_body(char *data, size_t size, size_t count, void *self) {
        auto *x = static_cast<Exchange *>(self);
        const size_t bytes = size * count;
        // Tested before appending, so `body` stays within the limit: with 900 bytes held and a
        // limit of 1000, a piece of 100 fits and one of 101 stops the transfer.
        if (x->body.size() + qint64(bytes) > x->max_body) {
            x->stopped = QStringLiteral("reply too large");
            return 0;
        }
        x->body.append(data, qsizetype(bytes));
        // The checker is given the total so far, not the size of this piece.
        x->coding.taken(x->body.size());
        return bytes;
    }
};

// Bytes or a close waiting on the idle connection: whatever they are, they
// answer no request of ours.
bool idle_connection_spoilt(CURL *easy) {
    curl_socket_t socket = CURL_SOCKET_BAD;
    // Without a live socket, as before the first request, there is nothing to spoil.
    if (curl_easy_getinfo(easy, CURLINFO_ACTIVESOCKET, &socket) != CURLE_OK || socket == CURL_SOCKET_BAD)
        return false;
    // A wait of 0 makes poll return at once. A close by the peer counts as readable, and poll
    // reports hang-ups and errors without being asked.
    pollfd p{int(socket), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

} // namespace

// Defined here because unique_ptr can delete State only where the type is complete.
HttpConnection::HttpConnection() = default;
HttpConnection::~HttpConnection() = default;

// The old state goes first, so a failed open() leaves the object closed rather than aimed at the
// former host.
Status HttpConnection::open(const QString &host, quint16 port, int timeout_ms) {
    close();
    // A host with a colon is taken for an IPv6 address, which a URL accepts only inside brackets;
    // otherwise its colons would read as a port.
    const QUrl probe(QStringLiteral("http://") + (host.contains(':') ? '[' + host + ']' : host));
    if (host.isEmpty() || !probe.isValid())
        return fail(QStringLiteral("cannot connect to %1:%2: not a host").arg(host).arg(port));
    auto state = std::make_unique<State>();
    state->easy = curl::make_easy();
    state->origin = probe.toEncoded() + ':' + QByteArray::number(port);
    state->name = QStringLiteral("%1:%2").arg(host).arg(port);
    // curl takes 0 as its own default time-out, so the least value passed is 1 ms.
    state->connect_ms = std::max(1, timeout_ms);
    CURL *e = state->easy.get();
    // Boards and other peers on the local network are reached directly, on
    // one connection at a time.
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    curl_easy_setopt(e, CURLOPT_MAXCONNECTS, 1L);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, long(state->connect_ms));
    state_ = std::move(state);
    return {};
}

bool HttpConnection::is_open() const { return state_ != nullptr; }

void HttpConnection::close() { state_.reset(); }

Result<HttpConnection::Reply> HttpConnection::request(const QByteArray &method, const QByteArray &target,
                                                      const QByteArray &host_header, const QByteArray &body,
                                                      const QByteArray &content_type, int timeout_ms,
                                                      qint64 max_body) {
    if (!state_) return fail(QStringLiteral("connection is not open"));
    CURL *e = state_->easy.get();
    const QByteArray address = state_->origin + (target.startsWith('/') ? target : '/' + target);
    curl_easy_setopt(e, CURLOPT_URL, address.constData());
    // The option stays on the handle, so it is set both ways on each request; otherwise one bad
    // answer would force new connections from then on.
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, long(state_->distrusted || idle_connection_spoilt(e)));
    // Here 0 would mean no limit at all to curl.
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, long(std::max(1, timeout_ms)));
    const bool has_body = !body.isEmpty() || method == "POST" || method == "PUT";
    // These options each switch the method the handle remembers from the request before, so HEAD
    // is settled first and the body or GET after it.
    curl_easy_setopt(e, CURLOPT_NOBODY, long(method == "HEAD"));
    if (has_body) {
        // The size must come before the body: COPYPOSTFIELDS copies that many bytes at once, and
        // without a size it would stop at the first zero byte.
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
        curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, body.constData());
    } else if (method != "HEAD") {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    }
    // Null returns the choice to the options above. Without it the name from an earlier DELETE
    // would go out with the next GET.
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method == "GET" || method == "HEAD" || (method == "POST" && has_body)
                                                   ? nullptr
                                                   : method.constData());
    curl_slist *lines = nullptr;
    // curl_slist_append copies its text, so these temporaries may end with the statement.
    lines = curl_slist_append(lines, ("Host: " + host_header).constData());
    lines = curl_slist_append(lines, "Accept-Encoding: identity");
    // A name with nothing after the colon makes curl leave that header out. Without "Expect:"
    // removed, curl may hold back a larger body to wait for a 100 answer.
    lines = curl_slist_append(lines, "Accept:");
    lines = curl_slist_append(lines, "Expect:");
    // Removing the header keeps curl from labelling a body of unstated type as form data.
    lines = curl_slist_append(lines, has_body && !content_type.isEmpty() ? ("Content-Type: " + content_type).constData()
                                                                          : "Content-Type:");
    // curl keeps only the pointer, so the list must outlive the transfer; the owner frees it on
    // every return below.
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(lines, &curl_slist_free_all);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());

    Exchange exchange;
    exchange.easy = e;
    exchange.head_only = method == "HEAD";
    exchange.max_body = std::max<qint64>(0, max_body);
    char error_buffer[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Exchange::on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &exchange);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Exchange::on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &exchange);
    exchange.coding.listen_to(e);
    const CURLcode code = curl_easy_perform(e);
    // The buffer and the list end with this call while the handle lives on, so their addresses are
    // taken back.
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, nullptr);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(e, CURLOPT_VERBOSE, 0L);

    if (code != CURLE_OK) {
        // Reasons are tried from the most exact to the most general: what a callback stopped for,
        // a spoilt coding, the time-out, then curl's own account.
        QString why = exchange.stopped;
        // curl names bytes after a coding's end, or a coding that does not
        // inflate, only as a failed write.
        if (why.isEmpty()) why = exchange.coding.spoilt();
        if (why.isEmpty() && code == CURLE_OPERATION_TIMEDOUT) why = QStringLiteral("timed out");
        if (why.isEmpty()) why = curl::failure_text(e, code, error_buffer, exchange.head, state_->name);
        if (code == CURLE_COULDNT_CONNECT) why = QStringLiteral("cannot connect to %1: %2").arg(state_->name, why);
        close();
        return fail(why);
    }
    // curl takes a connection closed inside the head as the answer's end.
    if (!exchange.head.head_read()) {
        close();
        return fail(curl::cut_off_text());
    }
    // It takes a coded stream cut short for a whole one, too.
    if (const QString cut = exchange.coding.cut(); !cut.isEmpty()) {
        close();
        return fail(cut);
    }
    // An answer framed both by its length and by chunks leaves it unknown
    // where the next one starts.
    state_->distrusted = !exchange.head.values("Transfer-Encoding").isEmpty() &&
                         !exchange.head.values("Content-Length").isEmpty();
    // The status is not judged here: a 404 or 500 is a successful Reply, and only a broken
    // exchange is a failure.
    Reply reply;
    reply.status = exchange.head.status();
    reply.headers = exchange.head.fields();
    reply.body = std::move(exchange.body);
    return reply;
}

} // namespace qv
