#pragma once
// What the HTTP client and the keep-alive connection share over libcurl: the
// handle, the answer's head as curl passes it on line by line, the trust of
// the process's TLS configuration and the failure texts.
#include "core/net/http_client.h"
#include "core/util/result.h"

#include <QByteArray>
#include <QString>
#include <curl/curl.h>
#include <memory>

namespace qv::curl {

struct EasyDeleter {
    void operator()(CURL *easy) const { curl_easy_cleanup(easy); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

// A new easy handle set up as every transfer of the program is: http and
// https only, HTTP/1.1, no signals, redirects left to the caller, the most
// curl hands on at once bounded by the read buffer.
Easy make_easy();

// Trusts what Qt's default TLS configuration trusts beyond the system's
// authorities (a test's loopback identity), as Qt's own sockets do.
void trust_qt_authorities(CURL *easy);

// The answer's head, from the header lines curl passes on: interim (1xx)
// answers are read and left behind, a folded line continues the field before
// it, and a field given twice stays twice.
class HeadLines {
public:
    enum class Line {
        Field,        // a status line, a field or a trailer line
        InterimEnd,   // a 1xx answer ended
        FinalEnd,     // the final answer's head ended
    };
    Line add(const char *data, size_t size);

    bool head_read() const { return final_; }
    int status() const { return status_; }
    const HttpHeaderList &fields() const { return fields_; }
    // Every value of a field, in order.
    QList<QByteArray> values(const QByteArray &name) const;
    // The final answer's declared length: -1 when it has none or is chunked
    // (its length is then what arrives); a failure for a length that is not
    // one number.
    Result<qint64> declared_length() const;
    // Bytes of interim answers so far.
    qint64 interim_bytes() const { return interim_bytes_; }

private:
    int status_ = 0;
    bool final_ = false;
    bool in_head_ = false;
    qint64 interim_bytes_ = 0;
    HttpHeaderList fields_;
};

// Headers as Qt hands them on: a name given twice is one header, its values
// joined (Set-Cookie by new lines, others by commas).
HttpHeaderList joined_headers(const HttpHeaderList &headers);

// A transfer's failure for the user: `head_read` tells a connection that
// ended inside an answer (a cut-off answer) from one that gave none.
QString failure_text(CURLcode code, const char *error_buffer, bool head_read, const QString &host);

const QString &cut_off_text();

} // namespace qv::curl
