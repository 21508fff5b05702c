#include "core/net/transfer_coding_check.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <tuple>

namespace qv {

namespace {

// A size line longer than this is no chunk size curl reads either.
constexpr qsizetype MAX_CHUNK_LINE = 4096;
// What curl undoes in one call and hands on whole to the next decoder.
constexpr uInt PIECE = 16384;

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
    // zlib may hold output after its input is all taken: asked again, with
    // no more input, as curl asks it, until it has nothing more.
    bool more = false;
    // What one call gave that the next coding has not taken yet.
    char out[PIECE];
    uInt out_at = 0;
    uInt out_size = 0;
};

TransferCodingCheck::TransferCodingCheck() = default;
TransferCodingCheck::~TransferCodingCheck() = default;

void TransferCodingCheck::start(const QList<QByteArray> &transfer_encodings, std::function<bool()> go_on) {
    codings_.clear();
    go_on_ = std::move(go_on);
    stopped_ = false;
    input_.clear();
    input_at_ = unit_at_ = 0;
    taken_ = made_ = 0;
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
    else unit(data, size);
}

void TransferCodingCheck::listen_to(CURL *easy) {
    // curl tells of a piece before it undoes any of it.
    constexpr auto on_debug = [](CURL *, curl_infotype type, char *data, size_t size, void *self) {
        if (type == CURLINFO_DATA_IN) static_cast<TransferCodingCheck *>(self)->feed(data, size);
        return 0;
    };
    curl_easy_setopt(easy, CURLOPT_DEBUGFUNCTION, +on_debug);
    curl_easy_setopt(easy, CURLOPT_DEBUGDATA, this);
    curl_easy_setopt(easy, CURLOPT_VERBOSE, 1L);
}

void TransferCodingCheck::taken(qint64 total) {
    if (codings_.empty()) return;
    taken_ = total;
    follow();
}

void TransferCodingCheck::dechunk(const char *data, size_t size) {
    size_t at = 0;
    while (at < size && frame_ != Frame::Done) {
        if (frame_ == Frame::Data) {
            const size_t take = size_t(std::min<qint64>(left_, qint64(size - at)));
            unit(data + at, take);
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

void TransferCodingCheck::unit(const char *data, size_t size) {
    if (size == 0) return;
    input_.remove(0, input_at_);
    input_at_ = 0;
    unit_at_ = input_.size();
    input_.append(data, qsizetype(size));
    follow();
}

void TransferCodingCheck::follow() {
    while (!stopped_ && step(codings_.size() - 1))
        if (go_on_ && !go_on_()) stopped_ = true;
}

std::pair<const char *, size_t> TransferCodingCheck::input(size_t at) const {
    if (at == 0) return {input_.constData() + input_at_, size_t(input_.size() - input_at_)};
    const Coding &before = *codings_[at - 1];
    return {before.out + before.out_at, before.out_size - before.out_at};
}

void TransferCodingCheck::consume(size_t at, size_t bytes) {
    if (at == 0) input_at_ += qsizetype(bytes);
    else codings_[at - 1]->out_at += uInt(bytes);
}

// One call of coding `at`, as curl makes it: on what the coding before gave
// (asked for when there is none), into a piece the next coding takes whole;
// the last coding gives no more than curl has handed on. Whether anything
// moved.
bool TransferCodingCheck::step(size_t at) {
    Coding &c = *codings_[at];
    if (c.damaged || c.after_end > 0) return false;
    const bool last = at + 1 == codings_.size();
    if (!last && c.out_at < c.out_size) return false;
    auto [data, size] = input(at);
    if (size == 0 && !c.more) {
        if (at == 0 || !step(at - 1)) return false;
        std::tie(data, size) = input(at);
        if (size == 0) return true;
    }
    if (c.ended) {
        const uInt trailer = c.raw ? std::min(uInt(size), c.trailer_left) : 0;
        c.trailer_left -= trailer;
        c.after_end += qint64(size - trailer);
        consume(at, size);
        return true;
    }
    const uInt room = last ? uInt(std::clamp<qint64>(taken_ - made_, 0, PIECE)) : PIECE;
    c.z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data));
    c.z.avail_in = uInt(size);
    c.z.next_out = reinterpret_cast<Bytef *>(c.out);
    c.z.avail_out = room;
    const int rc = inflate(&c.z, Z_BLOCK);
    const size_t used = size - c.z.avail_in;
    // curl hands on what a call gave only when the call went well.
    const uInt made = rc == Z_OK || rc == Z_STREAM_END ? room - c.z.avail_out : 0;
    consume(at, used);
    if (last) {
        made_ += made;
    } else {
        c.out_at = 0;
        c.out_size = made;
    }
    // Output held back for want of room counts as more to come.
    c.more = rc == Z_OK || (rc == Z_BUF_ERROR && c.z.avail_out == 0);
    if (rc == Z_STREAM_END) {
        c.ended = true;
        return true;
    }
    if (rc == Z_DATA_ERROR && c.to_raw()) {
        // curl starts again on the piece it was given.
        if (at == 0) input_at_ = std::min(input_at_, unit_at_);
        else codings_[at - 1]->out_at = 0;
        c.more = false;
        return true;
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
        c.damaged = true;
        return true;
    }
    if (used > 0 || made > 0) return true;
    // Nothing more held here: what the coding before still has.
    return size == 0 && at > 0 && step(at - 1);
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
