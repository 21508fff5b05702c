#pragma once
// gzip members (RFC 1952) through zlib.
#include "core/util/result.h"

#include <QByteArray>

namespace qv {

QByteArray gzip_compress(const QByteArray &data, int level = 6);

// Fails on anything but complete gzip data, and on output past `max_size`
// bytes (a small file can inflate without bound).
Result<QByteArray> gzip_decompress(const QByteArray &data, qint64 max_size);

} // namespace qv
