#include "support/audio_header_edits.h"

#include <QtEndian>

namespace qv::test {

namespace {

// Where the first frame starts: after an ID3v2 tag if any.
qsizetype first_frame_at(const QByteArray &mp3) {
    if (!mp3.startsWith("ID3") || mp3.size() < 10) return 0;
    const auto b = [&](int i) { return qsizetype(uchar(mp3[i]) & 0x7f); };
    return 10 + (b(6) << 21 | b(7) << 14 | b(8) << 7 | b(9));
}

// Where the Xing/Info frame's fields start ("Xing" or "Info" in the first
// frame), or -1.
qsizetype xing_at(const QByteArray &mp3) {
    const qsizetype start = first_frame_at(mp3);
    const QByteArray head = mp3.mid(start, 48);
    const qsizetype at = std::max(head.indexOf("Xing"), head.indexOf("Info"));
    return at < 0 ? -1 : start + at;
}

// Where the LAME extension starts: after the flags, then the frame count,
// byte count, seek table and quality, each when its flag is set.
qsizetype lame_at(const QByteArray &mp3) {
    const qsizetype xing = xing_at(mp3);
    if (xing < 0) return -1;
    const quint32 flags = qFromBigEndian<quint32>(mp3.constData() + xing + 4);
    const qsizetype ext = xing + 8 + (flags & 1 ? 4 : 0) + (flags & 2 ? 4 : 0) + (flags & 4 ? 100 : 0) + (flags & 8 ? 4 : 0);
    // Edits land on the encoder's extension only: none, none edited.
    return mp3.mid(ext, 4) == "LAME" || mp3.mid(ext, 3) == "Lav" ? ext : -1;
}

// Where the Xing/Info frame's fields end: past the LAME extension where
// there is one, else past the last field its flags give.
qsizetype xing_fields_end(const QByteArray &mp3) {
    const qsizetype xing = xing_at(mp3);
    if (xing < 0) return -1;
    const qsizetype ext = lame_at(mp3);
    if (ext >= 0) return ext + 36;
    const quint32 flags = qFromBigEndian<quint32>(mp3.constData() + xing + 4);
    return xing + 8 + (flags & 1 ? 4 : 0) + (flags & 2 ? 4 : 0) + (flags & 4 ? 100 : 0) + (flags & 8 ? 4 : 0);
}

void put_le32(QByteArray &b, quint32 v) {
    const quint32 le = qToLittleEndian(v);
    b.append(reinterpret_cast<const char *>(&le), 4);
}

} // namespace

QByteArray with_xing_count(const QByteArray &mp3, qint64 delta) {
    const qsizetype xing = xing_at(mp3);
    if (xing < 0 || !(qFromBigEndian<quint32>(mp3.constData() + xing + 4) & 1)) return {};
    QByteArray out = mp3;
    const quint32 count = qFromBigEndian<quint32>(out.constData() + xing + 8);
    qToBigEndian(quint32(qint64(count) + delta), out.data() + xing + 8);
    return out;
}

QByteArray with_lame_padding(const QByteArray &mp3, int padding) {
    const qsizetype ext = lame_at(mp3);
    if (ext < 0 || ext + 24 > mp3.size()) return {};
    QByteArray out = mp3;
    out[ext + 22] = char((uchar(out[ext + 22]) & 0xf0) | ((padding >> 8) & 0x0f));
    out[ext + 23] = char(padding & 0xff);
    return out;
}

QByteArray without_lame_extension(const QByteArray &mp3) {
    const qsizetype ext = lame_at(mp3);
    if (ext < 0 || ext + 36 > mp3.size()) return {};
    return QByteArray(mp3).replace(ext, 36, QByteArray(36, 0));
}

QByteArray without_xing_count(const QByteArray &mp3) {
    const qsizetype xing = xing_at(mp3);
    if (xing < 0) return {};
    const quint32 flags = qFromBigEndian<quint32>(mp3.constData() + xing + 4);
    if (!(flags & 1)) return {};
    // The frame's zero padding behind its fields takes the four bytes back.
    const qsizetype fields_end = xing_fields_end(mp3);
    QByteArray out = mp3;
    qToBigEndian(flags & ~1u, out.data() + xing + 4);
    out.remove(xing + 8, 4);
    out.insert(fields_end - 4, QByteArray(4, 0));
    return out;
}

QByteArray as_vbri(const QByteArray &mp3) {
    const qsizetype xing = xing_at(mp3);
    if (xing < 0 || !(qFromBigEndian<quint32>(mp3.constData() + xing + 4) & 1)) return {};
    const quint32 count = qFromBigEndian<quint32>(mp3.constData() + xing + 8);
    // VBRI stands 32 bytes after the frame's header whatever the channels.
    const qsizetype frame = first_frame_at(mp3);
    const qsizetype end = xing_fields_end(mp3);
    if (frame + 36 + 26 > end) return {};
    QByteArray out = mp3;
    // The Xing fields and LAME extension go, then the VBRI header: version,
    // delay, quality, bytes, frames, and an empty seek table.
    out.replace(frame + 4, end - frame - 4, QByteArray(end - frame - 4, 0));
    QByteArray vbri("VBRI");
    const auto be = [&vbri](quint32 v, int bytes) {
        for (int i = bytes - 1; i >= 0; --i) vbri.append(char((v >> (8 * i)) & 0xff));
    };
    be(1, 2);
    be(0, 2);
    be(75, 2);
    be(quint32(mp3.size() - frame), 4);
    be(count, 4);
    be(0, 2);
    be(1, 2);
    be(2, 2);
    be(1, 2);
    out.replace(frame + 36, vbri.size(), vbri);
    return out;
}

QByteArray with_apev2_tag(const QByteArray &audio) {
    const QByteArray key = "REPLAYGAIN_TRACK_GAIN";
    const QByteArray value = "-6.20 dB";
    QByteArray item;
    put_le32(item, quint32(value.size()));
    put_le32(item, 0);
    item += key + '\0' + value;
    const auto frame = [&](bool header) {
        QByteArray b("APETAGEX");
        put_le32(b, 2000);
        put_le32(b, quint32(item.size() + 32));  // items and footer
        put_le32(b, 1);
        put_le32(b, 0x80000000u | (header ? 0x20000000u : 0));
        return b + QByteArray(8, 0);
    };
    return audio + frame(true) + item + frame(false);
}

QByteArray with_flac_total(const QByteArray &flac, qint64 total) {
    // "fLaC", the block header, then STREAMINFO: the total's 36 bits end it 18 bytes in.
    if (!flac.startsWith("fLaC") || flac.size() < 42) return {};
    QByteArray out = flac;
    char *info = out.data() + 8;
    info[13] = char((uchar(info[13]) & 0xf0) | ((total >> 32) & 0x0f));
    qToBigEndian(quint32(total & 0xffffffff), info + 14);
    return out;
}

QByteArray as_piped_flac(const QByteArray &flac) {
    if (!flac.startsWith("fLaC") || flac.size() < 42) return {};
    const auto *info = reinterpret_cast<const uchar *>(flac.constData() + 8);
    const qint64 channels = ((info[12] >> 1) & 7) + 1;
    const qint64 bits = ((info[12] & 1) << 4 | info[13] >> 4) + 1;
    QByteArray out = with_flac_total(flac, 0xffffffffLL / (channels * ((bits + 7) / 8)));
    out.replace(8 + 4, 6, QByteArray(6, 0));     // smallest and largest frame
    out.replace(8 + 18, 16, QByteArray(16, 0));  // MD5 sum
    return out;
}

} // namespace qv::test
