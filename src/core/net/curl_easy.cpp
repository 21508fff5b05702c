#include "core/net/curl_easy.h"

#include <QFile>
#include <QHash>
#include <QList>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <algorithm>
#include <cerrno>
#include <mutex>

namespace qv::curl {

namespace {

void init_once() {
    static const bool done = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
    (void)done;
}

} // namespace

Easy make_easy() {
    init_once();
    Easy easy(curl_easy_init());
    CURL *e = easy.get();
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, long(HTTP_READ_BUFFER_BYTES));
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_NODELAY, 1L);
    // Ending a transfer never waits for a name lookup still running: its
    // thread is left to finish alone.
    curl_easy_setopt(e, CURLOPT_QUICK_EXIT, 1L);
    return easy;
}

void trust_qt_authorities(CURL *easy) {
    // The system's authorities are curl's own; those Qt's default
    // configuration adds go with them in one bundle, built again only when
    // that list changes.
    static std::mutex mutex;
    static QList<QSslCertificate> added;
    static QByteArray bundle;
    const QList<QSslCertificate> authorities = QSslConfiguration::defaultConfiguration().caCertificates();
    if (authorities.isEmpty()) return;
    std::lock_guard lock(mutex);
    if (authorities != added || bundle.isEmpty()) {
        added = authorities;
        bundle.clear();
        char *system_file = nullptr;
        if (curl_easy_getinfo(easy, CURLINFO_CAINFO, &system_file) == CURLE_OK && system_file) {
            QFile file(QString::fromLocal8Bit(system_file));
            if (file.open(QIODevice::ReadOnly)) bundle = file.readAll() + '\n';
        }
        for (const QSslCertificate &c : authorities) bundle += c.toPem();
    }
    curl_blob blob{bundle.data(), size_t(bundle.size()), CURL_BLOB_COPY};
    curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
}

Head::Line Head::add(CURL *easy, const char *data, size_t size) {
    if (final_) return Line::Final;  // trailer fields after a chunked body
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    status_ = int(code);
    if (status_ >= 100 && status_ < 200) return Line::Interim;
    // A line that begins with CR or LF ends the head, as curl reads it.
    const bool blank = size > 0 && (data[0] == '\r' || data[0] == '\n');
    if (!blank) return Line::Final;
    final_ = true;
    curl_off_t length = -1;
    curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    length_ = length;
    for (curl_header *h = nullptr; (h = curl_easy_nextheader(easy, CURLH_HEADER, -1, h)) != nullptr;)
        fields_.append({QByteArray(h->name), QByteArray(h->value)});
    return Line::FinalEnd;
}

QList<QByteArray> Head::values(const QByteArray &name) const {
    QList<QByteArray> found;
    for (const auto &[k, v] : fields_)
        if (k.compare(name, Qt::CaseInsensitive) == 0) found.append(v);
    return found;
}

Result<qint64> Head::declared_length() const {
    const QList<QByteArray> lengths = values("Content-Length");
    // Chunks frame the body whatever length is declared beside them; answers
    // without a body have none.
    if (lengths.isEmpty() || !values("Transfer-Encoding").isEmpty() || status_ == 204 || status_ == 304) return length_;
    // Lines of one decimal value agree however it is written ("5", "005").
    const bool agree = std::all_of(lengths.begin(), lengths.end(), [&](const QByteArray &v) {
        const QByteArray digits = v.trimmed();
        bool ok = !digits.isEmpty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
        return ok && digits.toLongLong(&ok) == length_ && ok;
    });
    // curl drops a length past 63 bits and reads to the close.
    if (!agree || length_ < 0) return fail(QStringLiteral("malformed Content-Length in the answer"));
    return length_;
}

HttpHeaderList joined_headers(const HttpHeaderList &headers) {
    HttpHeaderList joined;
    QHash<QByteArray, qsizetype> seen;  // a name in lower case, and where it is
    for (const auto &[k, v] : headers) {
        const QByteArray key = k.toLower();
        const auto at = seen.constFind(key);
        if (at == seen.cend()) {
            seen.insert(key, joined.size());
            joined.append({k, v});
        } else {
            joined[*at].second += (key == "set-cookie" ? "\n" : ", ") + v;
        }
    }
    return joined;
}

const QString &cut_off_text() {
    static const QString text = QStringLiteral("the answer was cut off: the connection closed before its end");
    return text;
}

QString failure_text(CURL *easy, CURLcode code, const char *error_buffer, const Head &head, const QString &host) {
    const QString detail = error_buffer && *error_buffer ? QString::fromUtf8(error_buffer)
                                                         : QString::fromUtf8(curl_easy_strerror(code));
    long proxy_status = 0;
    curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &proxy_status);
    if (proxy_status >= 300) return QStringLiteral("the proxy refused the connection (HTTP %1)").arg(proxy_status);
    // curl takes the first answer to a tunnel's request as the last.
    if (proxy_status >= 100 && proxy_status < 200)
        return QStringLiteral("the proxy answered the tunnel request with an interim answer (HTTP %1), which is not supported")
            .arg(proxy_status);
    // The head passed curl's bounds: a line, or all its lines with those of
    // the interim answers before it.
    const bool head_too_large = !head.head_read() && (code == CURLE_OUT_OF_MEMORY ||
                                                       (code == CURLE_RECV_ERROR && detail.startsWith(QLatin1String("Too large response headers"))));
    if (head_too_large) {
        if (head.status() >= 100 && head.status() < 200)
            return QStringLiteral("the server kept answering \"continue\" without an answer");
        return QStringLiteral("reply header too large");
    }
    const bool answer_began = head.status() != 0;
    switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST: return QStringLiteral("Host %1 not found").arg(host);
    case CURLE_COULDNT_CONNECT: {
        long error = 0;
        curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &error);
        if (error == ECONNREFUSED) return QStringLiteral("Connection refused");
        return error ? qt_error_string(int(error)) : detail;
    }
    case CURLE_PARTIAL_FILE: return answer_began ? cut_off_text() : QStringLiteral("Connection closed");
    case CURLE_GOT_NOTHING: return QStringLiteral("Connection closed");
    case CURLE_RECV_ERROR:
        if (detail.contains(QLatin1String("Chunk"), Qt::CaseInsensitive))
            return QStringLiteral("malformed chunk in the answer");
        return answer_began ? cut_off_text() : QStringLiteral("Connection closed");
    default: return detail;
    }
}

} // namespace qv::curl
