#pragma once
// Where a body's transfer codings end. curl undoes gzip and deflate
// transfer codings (which the client never asks for) but takes a coded
// stream cut short for a whole one, and names bytes after its end only as a
// failed write. Fed the body as it arrives on the connection, chunk framing
// included, this follows each coding to its own end.
#include <QByteArray>
#include <QList>
#include <QString>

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
    // undoes that this cannot (brotli, zstd) or refuses itself.
    void start(const QList<QByteArray> &transfer_encodings);
    bool following() const { return !codings_.empty(); }

    // Body bytes as received (CURLINFO_DATA_IN).
    void feed(const char *data, size_t size);

    // The body ended: why its codings are not whole, or empty. `cut` says
    // a coded stream that ended early; bytes after a stream's end or a
    // stream that does not inflate are named apart.
    QString cut() const;
    QString spoilt() const;

private:
    struct Coding;
    void inflate_into(size_t at, const char *data, size_t size);
    void dechunk(const char *data, size_t size);

    std::vector<std::unique_ptr<Coding>> codings_;  // in the order they are undone
    bool chunked_ = false;
    // Chunk framing: a size line, its data, the line end after it, trailers.
    enum class Frame { Size, Data, DataEnd, Trailer, Done } frame_ = Frame::Size;
    QByteArray line_;
    qint64 left_ = 0;
};

} // namespace qv
