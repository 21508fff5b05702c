#pragma once
// Where a body's transfer codings end. curl undoes gzip and deflate
// transfer codings (which the client never asks for) but takes a coded
// stream cut short for a whole one, and names bytes after its end only as a
// failed write. Fed the body as it arrives on the connection, chunk framing
// included, this follows each coding to its own end.
//
// It undoes no more than curl has: the last coding is followed only as far
// as the bytes curl has handed on (`taken`), each coding a piece at a time
// as curl undoes it, so a small answer that inflates without bound costs
// the check no more than curl's own decoding, which the caps, Cancel and
// the deadline stop.
#include <QByteArray>
#include <QList>
#include <QString>
#include <curl/curl.h>

#include <functional>
#include <memory>
#include <vector>

namespace qv {

class TransferCodingCheck {
public:
    TransferCodingCheck();
    ~TransferCodingCheck();
    TransferCodingCheck(const TransferCodingCheck &) = delete;
    TransferCodingCheck &operator=(const TransferCodingCheck &) = delete;

    // The final answer's Transfer-Encoding values, in order. Nothing is
    // followed where they name no gzip or deflate coding, or a coding curl
    // undoes that this cannot (brotli, zstd) or refuses itself. `go_on` is
    // asked between steps; once it says no, nothing more is followed.
    void start(const QList<QByteArray> &transfer_encodings, std::function<bool()> go_on = {});
    bool following() const { return !codings_.empty(); }

    // Body bytes as received (CURLINFO_DATA_IN), before curl undoes them.
    void feed(const char *data, size_t size);
    // Has `easy` feed this the body as it arrives.
    void listen_to(CURL *easy);
    // curl has handed on `total` body bytes, undone, since the body began.
    void taken(qint64 total);

    // The body ended: why its codings are not whole, or empty. `cut` says
    // a coded stream that ended early; bytes after a stream's end or a
    // stream that does not inflate are named apart.
    QString cut() const;
    QString spoilt() const;

private:
    struct Coding;
    void dechunk(const char *data, size_t size);
    // One piece of the body as curl hands it to its first decoder.
    void unit(const char *data, size_t size);
    void follow();
    bool step(size_t at);
    std::pair<const char *, size_t> input(size_t at) const;
    void consume(size_t at, size_t bytes);

    std::vector<std::unique_ptr<Coding>> codings_;  // in the order they are undone
    std::function<bool()> go_on_;
    bool stopped_ = false;
    // The body, unchunked, that the first coding has not taken; where the
    // latest piece of it began.
    QByteArray input_;
    qsizetype input_at_ = 0;
    qsizetype unit_at_ = 0;
    qint64 taken_ = 0;  // what curl handed on
    qint64 made_ = 0;   // what the last coding gave
    bool chunked_ = false;
    // Chunk framing: a size line, its data, the line end after it, trailers.
    enum class Frame { Size, Data, DataEnd, Trailer, Done } frame_ = Frame::Size;
    QByteArray line_;
    qint64 left_ = 0;
};

} // namespace qv
