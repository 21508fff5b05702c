#include "support/audio_header_edits.h"

#include <QtEndian>

namespace qv::test {

namespace {

// Where the Xing/Info frame's fields start ("Xing" or "Info" in the first
// frame, after an ID3v2 tag if any), or -1.
qsizetype xing_at(const QByteArray &mp3) {
    qsizetype start = 0;
    if (mp3.startsWith("ID3") && mp3.size() >= 10) {
        const auto b = [&](int i) { return qsizetype(uchar(mp3[i]) & 0x7f); };
        start = 10 + (b(6) << 21 | b(7) << 14 | b(8) << 7 | b(9));
    }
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

} // namespace qv::test
