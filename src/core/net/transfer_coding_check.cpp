#include "core/net/transfer_coding_check.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>

namespace qv {

namespace {

// A size line longer than this is no chunk size curl reads either.
constexpr qsizetype MAX_CHUNK_LINE = 4096;

} // namespace

struct TransferCodingCheck::Coding {
    explicit Coding(QByteArray n) : name(std::move(n)) {
        // gzip as curl reads it: a gzip or a zlib stream.
        init = inflateInit2(&z, name == "deflate" ? MAX_WBITS : MAX_WBITS + 32) == Z_OK;
    }
    ~Coding() {
        if (init) inflateEnd(&z);
    }
    // curl takes a deflate coding without its zlib wrapper as raw deflate,
    // and lets up to four bytes of an unknown trailer follow it.
    bool to_raw() {
        if (name != "deflate" || raw || z.total_out > 0) return false;
        inflateEnd(&z);
        z = z_stream{};
        init = inflateInit2(&z, -MAX_WBITS) == Z_OK;
        raw = true;
        return init;
    }

    QByteArray name;
    z_stream z{};
    bool init = false;
    bool raw = false;
    bool ended = false;
    bool damaged = false;
    uInt trailer_left = 4;  // raw deflate's unknown trailer
    qint64 after_end = 0;   // bytes that came after the stream's end
};

TransferCodingCheck::TransferCodingCheck() = default;
TransferCodingCheck::~TransferCodingCheck() = default;

void TransferCodingCheck::start(const QList<QByteArray> &transfer_encodings) {
    codings_.clear();
    chunked_ = false;
    frame_ = Frame::Size;
    line_.clear();
    left_ = 0;
    QList<QByteArray> applied;
    for (const QByteArray &value : transfer_encodings)
        for (const QByteArray &token : value.split(',')) {
            const QByteArray coding = token.trimmed().toLower();
            if (coding == "chunked") chunked_ = true;
            else if (!coding.isEmpty() && coding != "identity") applied.append(coding);
        }
    const bool all_known = std::all_of(applied.begin(), applied.end(), [](const QByteArray &c) {
        return c == "gzip" || c == "x-gzip" || c == "deflate";
    });
    if (applied.isEmpty() || !all_known) return;
    // The last coding applied is the first undone.
    for (auto it = applied.crbegin(); it != applied.crend(); ++it) {
        auto coding = std::make_unique<Coding>(*it);
        if (!coding->init) {
            codings_.clear();
            return;
        }
        codings_.push_back(std::move(coding));
    }
}

void TransferCodingCheck::feed(const char *data, size_t size) {
    if (codings_.empty() || size == 0) return;
    if (chunked_) dechunk(data, size);
    else inflate_into(0, data, size);
}

void TransferCodingCheck::dechunk(const char *data, size_t size) {
    size_t at = 0;
    while (at < size && frame_ != Frame::Done) {
        if (frame_ == Frame::Data) {
            const size_t take = size_t(std::min<qint64>(left_, qint64(size - at)));
            inflate_into(0, data + at, take);
            at += take;
            left_ -= qint64(take);
            if (left_ == 0) frame_ = Frame::DataEnd;
            continue;
        }
        const char c = data[at++];
        if (frame_ == Frame::DataEnd) {
            if (c == '\n') frame_ = Frame::Size;
            continue;
        }
        if (c != '\n') {
            if (line_.size() < MAX_CHUNK_LINE) line_.append(c);
            continue;
        }
        // A whole line: a chunk's size (hex, extensions after it), or a trailer.
        const QByteArray line = line_.trimmed();
        line_.clear();
        if (frame_ == Frame::Trailer) {
            if (line.isEmpty()) frame_ = Frame::Done;
            continue;
        }
        qsizetype digits = 0;
        while (digits < line.size() && std::isxdigit(static_cast<unsigned char>(line[digits]))) ++digits;
        bool ok = false;
        left_ = line.left(digits).toLongLong(&ok, 16);
        if (!ok) {
            // Framing curl refuses itself: nothing more to follow.
            frame_ = Frame::Done;
            continue;
        }
        frame_ = left_ == 0 ? Frame::Trailer : Frame::Data;
    }
}

void TransferCodingCheck::inflate_into(size_t at, const char *data, size_t size) {
    if (at >= codings_.size()) return;
    Coding &c = *codings_[at];
    char out[16384];
    c.z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data));
    c.z.avail_in = uInt(size);
    while (c.z.avail_in > 0) {
        if (c.damaged) return;
        if (c.ended) {
            const uInt trailer = c.raw ? std::min(c.z.avail_in, c.trailer_left) : 0;
            c.trailer_left -= trailer;
            c.after_end += c.z.avail_in - trailer;
            return;
        }
        c.z.next_out = reinterpret_cast<Bytef *>(out);
        c.z.avail_out = sizeof out;
        const uInt before = c.z.avail_in;
        const int rc = inflate(&c.z, Z_NO_FLUSH);
        const size_t made = sizeof out - c.z.avail_out;
        if (made > 0) inflate_into(at + 1, out, made);
        if (rc == Z_STREAM_END) {
            c.ended = true;
        } else if (rc == Z_DATA_ERROR && c.to_raw()) {
            c.z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data));
            c.z.avail_in = uInt(size);
        } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
            c.damaged = true;
        } else if (made == 0 && c.z.avail_in == before) {
            return;  // needs more input
        }
    }
}

QString TransferCodingCheck::cut() const {
    for (const auto &c : codings_)
        if (!c->ended && !c->damaged)
            return QStringLiteral("the answer was cut off inside its %1 coding").arg(QString::fromLatin1(c->name));
    return {};
}

QString TransferCodingCheck::spoilt() const {
    for (const auto &c : codings_) {
        if (c->damaged) return QStringLiteral("the answer's %1 coding is damaged").arg(QString::fromLatin1(c->name));
        if (c->after_end > 0)
            return QStringLiteral("the answer holds bytes after the end of its %1 coding").arg(QString::fromLatin1(c->name));
    }
    return {};
}

} // namespace qv
