#pragma once
// Reads one HTTP/1.1 answer from a connection's bytes as they come: interim
// (1xx) answers are skipped, then the status line and headers, then the body
// framed by chunked encoding (its last chunk and trailer included), by
// Content-Length or by the connection's end. The body is handed on in pieces
// of what has arrived, so the reader holds no more than its caller gives it.
#include "core/net/http_client.h"
#include "core/util/result.h"

#include <QByteArray>
#include <limits>

namespace qv {

class HttpReplyReader {
public:
    enum class Step {
        More,  // the bytes so far hold nothing more: add the next ones
        Head,  // the final answer's status and headers are read
        Body,  // a piece of the body
        Done,  // the answer is whole
    };

    // `head_only`: the answer to a HEAD, which has no body. A body past
    // `max_body` (declared or arriving) fails as "reply too large".
    explicit HttpReplyReader(bool head_only = false, qint64 max_body = std::numeric_limits<qint64>::max());

    void add(const QByteArray &bytes) { buffer_ += bytes; }
    // What the bytes added so far go on to; a piece of the body in `piece`.
    // Fails on an answer that breaks the framing.
    Result<Step> next(QByteArray *piece);
    // The connection has ended: true when that ends the answer (a body
    // without a length runs to the close), false when the answer was cut.
    bool end_of_connection();

    bool head_read() const { return phase_ != Phase::Head; }
    bool done() const { return phase_ == Phase::Done; }
    int status() const { return status_; }
    const HttpHeaderList &headers() const { return headers_; }
    // Whether the connection may carry another request after this answer.
    bool keeps_connection() const;

private:
    enum class Phase { Head, ChunkSize, ChunkData, ChunkEnd, Trailer, Length, ToClose, Done };
    Result<Step> read_head();
    QByteArray take(qint64 most);

    bool head_only_;
    qint64 max_body_;
    QByteArray buffer_;
    Phase phase_ = Phase::Head;
    int status_ = 0;
    QByteArray version_;
    HttpHeaderList headers_;
    qint64 left_ = 0;       // of the current chunk or the declared length
    qint64 body_read_ = 0;
    qsizetype trailer_bytes_ = 0;
    bool runs_to_close_ = false;
};

} // namespace qv
