#pragma once
// Answers whose transfer codings inflate without bound, made in a moment.
#include <QByteArray>

namespace qv::test {

// The gzip member of `size` zero bytes (a whole number of MiB), made of one
// deflated MiB given again and again: about 1 KiB a MiB, and a few bytes
// a GiB once gzipped again.
QByteArray gzipped_zeros(qint64 size);

} // namespace qv::test
