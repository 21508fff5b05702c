/*
 * Builds a gzip member by hand around one compressed MiB that is copied as often as needed, so the
 * cost of deflating does not grow with the size.
 */
#include "support/gzipped_zeros.h"

#include <zlib.h>

namespace qv::test {

QByteArray gzipped_zeros(qint64 size) {
    constexpr uInt MIB = 1 << 20;
    const QByteArray zeros(MIB, '\0');
    QByteArray block(MIB, '\0');
    QByteArray end(64, '\0');
    z_stream z{};
    // Negative window bits give raw deflate, as the gzip header and trailer are written below.
    deflateInit2(&z, 9, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(zeros.constData()));
    z.avail_in = MIB;
    z.next_out = reinterpret_cast<Bytef *>(block.data());
    z.avail_out = MIB;
    deflate(&z, Z_FULL_FLUSH);  // no reference back into the block before
    block.resize(MIB - z.avail_out);
    z.next_out = reinterpret_cast<Bytef *>(end.data());
    z.avail_out = uInt(end.size());
    deflate(&z, Z_FINISH);
    end.resize(end.size() - z.avail_out);
    deflateEnd(&z);
    QByteArray member("\x1f\x8b\x08\0\0\0\0\0\0\xff", 10);
    const uLong unit_crc = crc32(0, reinterpret_cast<const Bytef *>(zeros.constData()), MIB);
    uLong crc = crc32(0, nullptr, 0);
    // For 3 MiB, the block goes in three times and the checksum is combined three times, without
    // reading the zeros again.
    for (qint64 done = 0; done < size; done += MIB) {
        member += block;
        crc = crc32_combine(crc, unit_crc, MIB);
    }
    member += end;
    // The trailer is little-endian: the CRC, then the size modulo 2^32, so 4 GiB is stated as 0.
    for (const quint32 word : {quint32(crc), quint32(size)})
        for (int i = 0; i < 4; ++i) member += char(word >> (8 * i) & 0xff);
    return member;
}

} // namespace qv::test
