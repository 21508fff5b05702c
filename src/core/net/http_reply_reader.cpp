/*
 * Parses an HTTP answer as a state machine over one buffer. The caller adds bytes and calls next()
 * until it asks for more or reports the end; phase_ says how the front of buffer_ is to be read,
 * and what has been read is removed from there. The head decides which framing the body follows,
 * and later steps count down from that choice. When the peer closes, end_of_connection() settles
 * whether the answer was whole.
 */
#include "core/net/http_reply_reader.h"

#include <algorithm>

namespace qv {

namespace {

// Bounds a head and, separately, the whole trailer, so a peer that sends no end cannot grow the
// buffer without limit.
constexpr qsizetype MAX_HEAD_BYTES = 64 * 1024;
// A chunk-size line: up to 16 hex digits and an extension.
constexpr qsizetype MAX_CHUNK_LINE_BYTES = 1024;

// The first match wins. A missing header and an empty one both come back empty.
QByteArray header_value(const HttpHeaderList &headers, const QByteArray &name) {
    for (const auto &[k, v] : headers)
        if (k.compare(name, Qt::CaseInsensitive) == 0) return v;
    return {};
}

} // namespace

// A negative limit becomes 0, which lets through only empty bodies.
HttpReplyReader::HttpReplyReader(bool head_only, qint64 max_body)
    : head_only_(head_only), max_body_(std::max<qint64>(0, max_body)) {}

// Hands out at most `most` bytes and adds them to body_read_, on which the size checks for chunks
// and run-to-close bodies rest.
QByteArray HttpReplyReader::take(qint64 most) {
    QByteArray piece;
    if (most >= buffer_.size()) {
        piece = std::move(buffer_);
        // A moved-from array has no promised content, so it is emptied explicitly.
        buffer_.clear();
    } else {
        piece = buffer_.left(static_cast<qsizetype>(most));
        buffer_.remove(0, static_cast<qsizetype>(most));
    }
    body_read_ += piece.size();
    return piece;
}

Result<HttpReplyReader::Step> HttpReplyReader::read_head() {
    for (;;) {
        const qsizetype head_end = buffer_.indexOf("\r\n\r\n");
        // The search starts from the front each time, so an empty line split between two add()
        // calls is still found.
        if (head_end < 0) {
            if (buffer_.size() > MAX_HEAD_BYTES) return fail(QStringLiteral("reply header too large"));
            return Step::More;
        }
        if (head_end > MAX_HEAD_BYTES) return fail(QStringLiteral("reply header too large"));
        // Splitting at the line feed leaves a carriage return on each line, which trimmed()
        // removes. value() gives an empty item past the end, so a short status line fails below
        // instead of reading out of range.
        const QList<QByteArray> lines = buffer_.left(head_end).split('\n');
        const QList<QByteArray> status_line = lines.value(0).trimmed().split(' ');
        bool ok = false;
        status_ = status_line.value(1).toInt(&ok);
        version_ = status_line.value(0);
        if (!version_.startsWith("HTTP/") || !ok) return fail(QStringLiteral("malformed reply status line"));
        // Drops the fields of an interim answer, which must not mix with the final one's.
        headers_.clear();
        for (qsizetype i = 1; i < lines.size(); ++i) {
            const qsizetype colon = lines[i].indexOf(':');
            // Lines without a name before a colon are skipped, not treated as an error.
            if (colon <= 0) continue;
            headers_.append({lines[i].left(colon).trimmed(), lines[i].mid(colon + 1).trimmed()});
        }
        buffer_.remove(0, head_end + 4);
        // Interim answers precede the real one.
        if (status_ >= 100 && status_ < 200) continue;
        break;
    }
    const QByteArray encoding = header_value(headers_, "Transfer-Encoding").toLower();
    const QByteArray length_text = header_value(headers_, "Content-Length");
    // The order matters: a bodyless answer may still declare a length, and chunked framing
    // overrides Content-Length when both are present.
    if (head_only_ || status_ == 204 || status_ == 304) {
        phase_ = Phase::Done;
    } else if (encoding.contains("chunked")) {
        phase_ = Phase::ChunkSize;
    } else if (!length_text.isEmpty()) {
        bool ok = false;
        const qint64 length = length_text.toLongLong(&ok);
        if (!ok || length < 0) return fail(QStringLiteral("malformed Content-Length"));
        if (length > max_body_) return fail(QStringLiteral("reply too large"));
        // A length of 0 needs no special case: next() finds left_ at 0 and goes straight to Done.
        left_ = length;
        phase_ = Phase::Length;
    } else {
        phase_ = Phase::ToClose;
        runs_to_close_ = true;
    }
    return Step::Head;
}

// Framing is passed over inside the loop, so one call may cross several phases before it has
// something to report. `piece` is written only when the step is Body.
Result<HttpReplyReader::Step> HttpReplyReader::next(QByteArray *piece) {
    for (;;) {
        switch (phase_) {
        case Phase::Head:
            return read_head();
        case Phase::ChunkSize: {
            const qsizetype eol = buffer_.indexOf("\r\n");
            if (eol < 0) {
                if (buffer_.size() > MAX_CHUNK_LINE_BYTES) return fail(QStringLiteral("malformed chunk size"));
                return Step::More;
            }
            if (eol > MAX_CHUNK_LINE_BYTES) return fail(QStringLiteral("malformed chunk size"));
            // Extensions after a semicolon are dropped: "1a;x=1" leaves "1a", a chunk of 26 bytes.
            const QByteArray digits = buffer_.left(eol).split(';').value(0).trimmed();
            bool ok = false;
            const qint64 size = digits.toLongLong(&ok, 16);
            // toLongLong accepts a sign, which a chunk size may not have; the plus needs its own
            // test because the number comes out valid.
            if (!ok || size < 0 || digits.startsWith('+')) return fail(QStringLiteral("malformed chunk size"));
            // Both are at most max_body_ here, so nothing can overflow.
            if (size > max_body_ - body_read_) return fail(QStringLiteral("reply too large"));
            buffer_.remove(0, eol + 2);
            left_ = size;
            phase_ = size == 0 ? Phase::Trailer : Phase::ChunkData;
            continue;
        }
        case Phase::ChunkData:
        case Phase::Length:
            // A chunk ends at its line end; a declared length ends the answer.
            if (left_ == 0) {
                phase_ = phase_ == Phase::ChunkData ? Phase::ChunkEnd : Phase::Done;
                continue;
            }
            if (buffer_.isEmpty()) return Step::More;
            *piece = take(left_);
            // A part may arrive at a time: with 10 bytes due and 4 buffered, the piece is 4 and
            // left_ becomes 6.
            left_ -= piece->size();
            return Step::Body;
        case Phase::ChunkEnd:
            // The line end may itself arrive in two parts, so both bytes are awaited before
            // judging it.
            if (buffer_.size() < 2) return Step::More;
            if (!buffer_.startsWith("\r\n")) return fail(QStringLiteral("malformed chunk"));
            buffer_.remove(0, 2);
            phase_ = Phase::ChunkSize;
            continue;
        case Phase::Trailer: {
            // Trailer fields, each on a line, end at an empty line.
            const qsizetype eol = buffer_.indexOf("\r\n");
            if (eol < 0) {
                if (trailer_bytes_ + buffer_.size() > MAX_HEAD_BYTES) return fail(QStringLiteral("reply header too large"));
                return Step::More;
            }
            // Adds up all trailer lines, so many short ones cannot pass the limit together.
            trailer_bytes_ += eol + 2;
            if (trailer_bytes_ > MAX_HEAD_BYTES) return fail(QStringLiteral("reply header too large"));
            buffer_.remove(0, eol + 2);
            if (eol == 0) phase_ = Phase::Done;
            continue;
        }
        case Phase::ToClose:
            if (buffer_.isEmpty()) return Step::More;
            // No size was declared, so the limit can only be applied to bytes as they arrive.
            if (buffer_.size() > max_body_ - body_read_) return fail(QStringLiteral("reply too large"));
            *piece = take(buffer_.size());
            return Step::Body;
        // Bytes after the answer stay in buffer_ unread.
        case Phase::Done:
            return Step::Done;
        }
    }
}

// Call next() until it returns More before this: with bytes still buffered, a body that runs to
// the close is reported as cut.
bool HttpReplyReader::end_of_connection() {
    if (phase_ == Phase::ToClose && buffer_.isEmpty()) phase_ = Phase::Done;
    return phase_ == Phase::Done;
}

// Means something only once the head is read. A body that ran to the close has used up the
// connection, whatever its headers say.
bool HttpReplyReader::keeps_connection() const {
    if (runs_to_close_) return false;
    // HTTP/1.1 keeps the connection unless told otherwise; 1.0 only when asked.
    const QByteArray connection = header_value(headers_, "Connection").toLower();
    return version_ == "HTTP/1.0" ? connection.contains("keep-alive") : !connection.contains("close");
}

} // namespace qv
