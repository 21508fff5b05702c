#include "core/net/curl_easy.h"

#include <QFile>
#include <QHash>
#include <QList>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <algorithm>
#include <mutex>

namespace qv::curl {

namespace {

void init_once() {
    static const bool done = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
    (void)done;
}

bool is_space(char c) { return c == ' ' || c == '\t'; }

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

HeadLines::Line HeadLines::add(const char *data, size_t size) {
    QByteArray line(data, qsizetype(size));
    if (final_) return Line::Field;  // trailer fields after a chunked body
    if (!in_head_) {
        if (!line.startsWith("HTTP/")) return Line::Field;
        const QList<QByteArray> parts = line.trimmed().split(' ');
        status_ = parts.value(1).toInt();
        fields_.clear();
        in_head_ = true;
        if (status_ >= 100 && status_ < 200) interim_bytes_ += line.size();
        return Line::Field;
    }
    if (status_ >= 100 && status_ < 200) interim_bytes_ += line.size();
    if (line == "\r\n" || line == "\n") {
        in_head_ = false;
        if (status_ >= 100 && status_ < 200) return Line::InterimEnd;
        final_ = true;
        return Line::FinalEnd;
    }
    if (line.isEmpty()) return Line::Field;
    if (is_space(line.front())) {
        // An obsolete folded line continues the field before it.
        if (!fields_.isEmpty()) fields_.last().second += ' ' + line.trimmed();
        return Line::Field;
    }
    const qsizetype colon = line.indexOf(':');
    if (colon > 0) fields_.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
    return Line::Field;
}

QList<QByteArray> HeadLines::values(const QByteArray &name) const {
    QList<QByteArray> found;
    for (const auto &[k, v] : fields_)
        if (k.compare(name, Qt::CaseInsensitive) == 0) found.append(v);
    return found;
}

Result<qint64> HeadLines::declared_length() const {
    if (!values("Transfer-Encoding").isEmpty()) return qint64(-1);
    qint64 length = -1;
    for (const QByteArray &value : values("Content-Length")) {
        // Digits only: no sign, no space inside, nothing past 63 bits.
        bool ok = !value.isEmpty() && std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
        const qint64 n = ok ? value.toLongLong(&ok) : -1;
        if (!ok || (length >= 0 && n != length)) return fail(QStringLiteral("malformed Content-Length in the answer"));
        length = n;
    }
    return length;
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

QString failure_text(CURLcode code, const char *error_buffer, bool head_read, const QString &host) {
    const QString detail = error_buffer && *error_buffer ? QString::fromUtf8(error_buffer)
                                                         : QString::fromUtf8(curl_easy_strerror(code));
    switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST: return QStringLiteral("Host %1 not found").arg(host);
    case CURLE_COULDNT_CONNECT:
        return detail.contains(QLatin1String("refused"), Qt::CaseInsensitive) ? QStringLiteral("Connection refused")
                                                                                : detail;
    case CURLE_PARTIAL_FILE: return head_read ? cut_off_text() : QStringLiteral("Connection closed");
    case CURLE_GOT_NOTHING: return QStringLiteral("Connection closed");
    // What curl gives for a head past its bounds.
    case CURLE_OUT_OF_MEMORY:
        return head_read ? detail : QStringLiteral("reply header too large");
    case CURLE_RECV_ERROR:
        if (detail.contains(QLatin1String("Chunk"), Qt::CaseInsensitive))
            return QStringLiteral("malformed chunk in the answer");
        return head_read ? cut_off_text() : QStringLiteral("Connection closed");
    default: return detail;
    }
}

} // namespace qv::curl
