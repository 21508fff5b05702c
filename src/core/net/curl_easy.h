#pragma once
// What the HTTP client and the keep-alive connection share over libcurl: the
// handle, the answer's head as curl reads it, the trust of the process's TLS
// configuration and the failure texts.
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
// curl hands on at once bounded by the read buffer, and an end that never
// waits for a name lookup.
Easy make_easy();

// Trusts what Qt's default TLS configuration trusts beyond the system's
// authorities (a test's loopback identity), as Qt's own sockets do.
void trust_qt_authorities(CURL *easy);

// The answer's head as curl reads it: the status is curl's status code and
// the fields are those curl stores (a folded line joined to the field before
// it, a field given twice kept twice); the lines curl passes on only tell
// where an interim (1xx) answer or the final one ends.
class Head {
public:
    enum class Line {
        Interim,   // a line of a 1xx answer, its end included
        Final,     // a line of the final answer's head, or a trailer line
        FinalEnd,  // the final answer's head ended
    };
    Line add(CURL *easy, const char *data, size_t size);

    bool head_read() const { return final_; }
    int status() const { return status_; }
    const HttpHeaderList &fields() const { return fields_; }
    // Every value of a field, in order.
    QList<QByteArray> values(const QByteArray &name) const;
    // The final answer's length as curl frames it: -1 when it has none or is
    // chunked (its length is then what arrives); a failure for lengths that
    // disagree or one too large for curl to take.
    Result<qint64> declared_length() const;

private:
    int status_ = 0;
    bool final_ = false;
    qint64 length_ = -1;
    HttpHeaderList fields_;
};

// Headers as Qt hands them on: a name given twice is one header, its values
// joined (Set-Cookie by new lines, others by commas).
HttpHeaderList joined_headers(const HttpHeaderList &headers);

// A transfer's failure for the user, in plain words from what curl tells
// of it; `head` tells a connection that ended inside an answer (a cut-off
// answer) from one that gave none.
QString failure_text(CURL *easy, CURLcode code, const char *error_buffer, const Head &head, const QString &host);

const QString &cut_off_text();

} // namespace qv::curl
