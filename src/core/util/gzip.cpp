/*
 * Compresses and inflates whole byte arrays in memory, passing zlib's output through a fixed stack
 * buffer into a growing QByteArray. Both directions start a stream, loop until zlib reports its
 * end or an error, and free zlib's state before handing back the result. Compression reports
 * failure as an empty array, decompression as a failed Result with a message.
 */
#include "core/util/gzip.h"

#include <zlib.h>

namespace qv {

namespace {
constexpr int GZIP_WINDOW_BITS = 15 + 16;  // 15-bit window, gzip wrapper
constexpr int CHUNK = 64 * 1024;
} // namespace

QByteArray gzip_compress(const QByteArray &data, int level) {
    z_stream zs{};
    if (deflateInit2(&zs, level, Z_DEFLATED, GZIP_WINDOW_BITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return {};
    zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.constData()));
    zs.avail_in = static_cast<uInt>(data.size());
    QByteArray out;
    char buffer[CHUNK];
    int rc = Z_OK;
    do {
        zs.next_out = reinterpret_cast<Bytef *>(buffer);
        zs.avail_out = CHUNK;
        // All input is present from the start, so Z_FINISH applies on each call; Z_OK then means
        // the buffer filled up before the stream ended.
        rc = deflate(&zs, Z_FINISH);
        out.append(buffer, CHUNK - static_cast<int>(zs.avail_out));
    } while (rc == Z_OK);
    deflateEnd(&zs);
    // Even empty input yields a gzip header and trailer, so an empty array can only mean failure.
    return rc == Z_STREAM_END ? out : QByteArray();
}

Result<QByteArray> gzip_decompress(const QByteArray &data, qint64 max_size) {
    z_stream zs{};
    if (inflateInit2(&zs, GZIP_WINDOW_BITS) != Z_OK) return fail(QStringLiteral("zlib could not start"));
    zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.constData()));
    zs.avail_in = static_cast<uInt>(data.size());
    QByteArray out;
    char buffer[CHUNK];
    int rc = Z_OK;
    while (rc == Z_OK) {
        zs.next_out = reinterpret_cast<Bytef *>(buffer);
        zs.avail_out = CHUNK;
        rc = inflate(&zs, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END) break;
        out.append(buffer, CHUNK - static_cast<int>(zs.avail_out));
        // Tested after each chunk, so the output overshoots max_size by at most 65536 bytes before
        // it is given up.
        if (out.size() > max_size) {
            inflateEnd(&zs);
            return fail(QStringLiteral("the data inflates past %1 bytes").arg(max_size));
        }
        // Room left in the buffer shows that inflate stopped for want of input; with a full
        // buffer, output may still be pending and the loop goes on.
        if (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0) {
            rc = Z_BUF_ERROR;  // input ended inside the stream
            break;
        }
    }
    inflateEnd(&zs);
    if (rc != Z_STREAM_END) return fail(QStringLiteral("not complete gzip data"));
    return out;
}

} // namespace qv
