#include "core/audio/audio_headers.h"

#include <QByteArray>
#include <QFile>
#include <QtEndian>

#include <algorithm>
#include <bit>
#include <cstring>

namespace qv {

namespace {

// Where the audio of a file starts: past an ID3v2 tag (its size is four 7-bit
// bytes, plus a footer when flagged), else 0.
qint64 skip_id3v2(QFile &f) {
    if (!f.seek(0)) return 0;
    const QByteArray head = f.read(10);
    if (head.size() < 10 || !head.startsWith("ID3")) return 0;
    const auto b = [&](int i) { return static_cast<qint64>(static_cast<uint8_t>(head[i]) & 0x7f); };
    return 10 + (b(6) << 21 | b(7) << 14 | b(8) << 7 | b(9)) + ((static_cast<uint8_t>(head[5]) & 0x10) ? 10 : 0);
}

// The STREAMINFO block of a FLAC file, empty where `f` holds none; `f` is
// left past it.
QByteArray read_streaminfo(QFile &f) {
    if (!f.seek(skip_id3v2(f))) return {};
    const QByteArray head = f.read(4 + 4 + 34);
    // "fLaC", then the first metadata block, which is always STREAMINFO.
    if (head.size() < 42 || !head.startsWith("fLaC") || (static_cast<uint8_t>(head[4]) & 0x7f) != 0) return {};
    return head.mid(8);
}

// Bytes of the MPEG Layer III frame whose four header bytes `h` holds, its
// padding included; 0 where `h` is no such header (frame sync, MPEG version
// not reserved, Layer III, a bit rate that is neither free nor bad, a valid
// sample rate).
int layer3_frame_bytes(const uchar *h) {
    if (h[0] != 0xff || (h[1] & 0xe0) != 0xe0) return 0;
    const int version = (h[1] >> 3) & 3;  // 3: MPEG-1, 2: MPEG-2, 0: MPEG-2.5
    const int bitrate_index = h[2] >> 4;
    const int rate_index = (h[2] >> 2) & 3;
    if (version == 1 || ((h[1] >> 1) & 3) != 1 || bitrate_index == 0 || bitrate_index == 15 || rate_index == 3)
        return 0;
    static constexpr int mpeg1_kbps[] = {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320};
    static constexpr int mpeg2_kbps[] = {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160};
    static constexpr int mpeg1_rates[] = {44100, 48000, 32000};
    const int rate = mpeg1_rates[rate_index] >> (version == 3 ? 0 : version == 2 ? 1 : 2);
    const int kbps = (version == 3 ? mpeg1_kbps : mpeg2_kbps)[bitrate_index];
    return (version == 3 ? 144 : 72) * kbps * 1000 / rate + ((h[2] >> 1) & 1);
}

// The bytes at the end of a file that are tags, not audio: an ID3v1 tag,
// an APEv2 tag before it, or both. `tail` holds the file's last `n` bytes
// (at least 160 of them, or all that follow the audio's start), `avail` the
// bytes from the audio's start to the end.
qint64 trailing_tag_bytes(const uchar *tail, qint64 n, qint64 avail) {
    qint64 tags = 0;
    if (avail >= 128 && n >= 128 && std::memcmp(tail + n - 128, "TAG", 3) == 0) tags = 128;
    // An APEv2 footer gives the bytes of the items and footer; a flag says a
    // header of its own size precedes them.
    if (avail - tags < 32 || n - tags < 32 || std::memcmp(tail + n - tags - 32, "APETAGEX", 8) != 0) return tags;
    const uchar *footer = tail + n - tags - 32;
    const qint64 ape = qint64(qFromLittleEndian<quint32>(footer + 12)) +
                       ((qFromLittleEndian<quint32>(footer + 20) & 0x80000000u) ? 32 : 0);
    return ape <= avail - tags ? tags + ape : tags;
}

// Whether nothing but an ID3v1 tag, an APEv2 tag or both follows `at`.
bool only_tags_from(const uchar *p, qint64 at, qint64 size) {
    return trailing_tag_bytes(p + at, size - at, size - at) == size - at;
}

// FLAC's frame header check: x^8 + x^2 + x + 1.
uint8_t crc8(const uchar *p, qint64 n) {
    uint8_t c = 0;
    for (qint64 i = 0; i < n; ++i) {
        c ^= p[i];
        for (int b = 0; b < 8; ++b) c = (c & 0x80) ? uint8_t((c << 1) ^ 0x07) : uint8_t(c << 1);
    }
    return c;
}

// FLAC's whole-frame check: x^16 + x^15 + x^2 + 1.
uint16_t crc16(const uchar *p, qint64 n) {
    uint16_t c = 0;
    for (qint64 i = 0; i < n; ++i) {
        c ^= uint16_t(p[i] << 8);
        for (int b = 0; b < 8; ++b) c = (c & 0x8000) ? uint16_t((c << 1) ^ 0x8005) : uint16_t(c << 1);
    }
    return c;
}

struct FlacFrameHeader {
    int bytes = 0;  // 0: not a frame header
    bool variable = false;  // `number` counts samples, else frames of the stream's block size
    qint64 number = 0;
    qint64 block = 0;
};

// The FLAC frame header `p` begins (of `n` bytes at most), checked by its CRC-8.
FlacFrameHeader flac_frame_header(const uchar *p, qint64 n) {
    if (n < 6 || p[0] != 0xff || (p[1] & 0xfe) != 0xf8) return {};
    const int block_code = p[2] >> 4;
    const int rate_code = p[2] & 0x0f;
    if (block_code == 0 || rate_code == 15 || (p[3] >> 4) > 10 || (p[3] & 1)) return {};
    FlacFrameHeader h;
    h.variable = p[1] & 1;
    // The number, UTF-8 coded in one to seven bytes.
    const int len = (p[4] & 0x80) ? std::countl_one(p[4]) : 1;
    if (len == 1 && (p[4] & 0x80)) return {};
    if (len > 7 || 4 + len >= n) return {};
    h.number = len == 1 ? p[4] : p[4] & (0x7f >> len);
    for (int i = 1; i < len; ++i) {
        if ((p[4 + i] & 0xc0) != 0x80) return {};
        h.number = h.number << 6 | (p[4 + i] & 0x3f);
    }
    qint64 at = 4 + len;
    if (block_code == 1) h.block = 192;
    else if (block_code <= 5) h.block = qint64(576) << (block_code - 2);
    else if (block_code >= 8) h.block = qint64(256) << (block_code - 8);
    else {
        const int bytes = block_code == 6 ? 1 : 2;
        if (at + bytes >= n) return {};
        h.block = (bytes == 1 ? p[at] : (p[at] << 8 | p[at + 1])) + 1;
        at += bytes;
    }
    at += rate_code == 12 ? 1 : (rate_code == 13 || rate_code == 14) ? 2 : 0;
    if (at >= n || crc8(p, at) != p[at]) return {};
    h.bytes = int(at + 1);
    return h;
}

} // namespace

Mp3Head read_mp3_head(const QString &path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    const qint64 at = skip_id3v2(f);
    // The tag sits after the side information (9 to 32 bytes) and an
    // optional checksum; VBRI at 36 bytes. Its fields and the LAME extension
    // follow within the first frame.
    if (!f.seek(at)) return {};
    const QByteArray head = f.read(512);
    if (head.size() < 4) return {};
    const auto h = [&](int i) { return static_cast<uint8_t>(head[i]); };
    Mp3Head out;
    out.mp3 = layer3_frame_bytes(reinterpret_cast<const uchar *>(head.constData())) > 0;
    if (!out.mp3) return out;
    out.first_frame = at;
    out.frame_samples = ((h(1) >> 3) & 3) == 3 ? 1152 : 576;
    const QByteArray start = head.left(48);
    const qsizetype xing = std::max(start.indexOf("Xing"), start.indexOf("Info"));
    const qsizetype vbri = start.indexOf("VBRI");
    out.sized = xing >= 4 || vbri >= 4;
    if (!out.sized) return out;
    const auto be32 = [&](qsizetype i) -> qint64 {
        return i >= 0 && i + 4 <= head.size() ? qint64(qFromBigEndian<quint32>(head.constData() + i)) : -1;
    };
    // Bytes of the stream from its first frame: tags after it are not audio.
    qint64 stream_bytes = f.size() - at;
    if (const qint64 n = std::min<qint64>(stream_bytes, 160); f.seek(f.size() - n)) {
        const QByteArray tail = f.read(n);
        if (tail.size() == n)
            stream_bytes -= trailing_tag_bytes(reinterpret_cast<const uchar *>(tail.constData()), n, stream_bytes);
    }
    qint64 stated = -1;
    if (xing >= 4) {
        // Flags, then the frame count, the byte count, the seek table and the
        // quality, each when its flag is set.
        const qint64 flags = be32(xing + 4);
        qsizetype field = xing + 8;
        if (flags >= 0 && (flags & 1)) {
            out.count = be32(field);
            field += 4;
        }
        if (flags >= 0 && (flags & 2)) {
            stated = be32(field);
            field += 4;
        }
        if (flags >= 0 && (flags & 4)) field += 100;
        if (flags >= 0 && (flags & 8)) field += 4;
        const QByteArray encoder = head.mid(field, 4);
        out.delay_unstated = flags < 0 || (encoder != "LAME" && encoder != "Lavf" && encoder != "Lavc");
        // The extension's delay and padding are two 12-bit values 21 bytes in.
        out.lame = !out.delay_unstated && field + 24 <= head.size();
        if (out.lame) {
            const qint64 delays = qint64(h(int(field) + 21)) << 16 | qint64(h(int(field) + 22)) << 8 | h(int(field) + 23);
            out.delay = delays >> 12;
            out.padding = delays & 0xfff;
        }
    } else {
        stated = be32(vbri + 10);
    }
    out.more_than_stated = stated <= 0 || stream_bytes > stated;
    return out;
}

// FFmpeg 5.1 reads the LAME extension as: skip the encoder delay and the
// decoder's own 529 samples at the start; drop the samples from `count`
// frames less the padding plus those 529 on, but only from frames before the
// count. End padding under 529 thus drops nothing, and frames past a count
// that understates are kept. Without the extension it keeps every sample.
qint64 ffmpeg_mp3_length(const Mp3Head &head, qint64 frames) {
    const qint64 spf = head.frame_samples;
    if (frames <= 0) return 0;
    qint64 out = frames * spf;
    if (!head.lame) return out;
    constexpr qint64 decoder_delay = 529;
    if (head.count > 0) {
        // The samples of the frames before the stated count from there on.
        const qint64 first_dropped = head.count * spf - head.padding + decoder_delay;
        out -= std::max<qint64>(0, std::min(frames, head.count) * spf - std::max<qint64>(0, first_dropped));
    }
    return std::max<qint64>(0, out - head.delay - decoder_delay);
}

Mp3Frames count_mp3_frames(const QString &path, const Mp3Head &head) {
    Mp3Frames out;
    QFile f(path);
    if (!head.mp3 || !f.open(QIODevice::ReadOnly)) return out;
    const qint64 size = f.size();
    const uchar *p = size > 0 ? f.map(0, size) : nullptr;
    if (!p) return out;
    qint64 at = head.first_frame;
    while (at + 4 <= size) {
        const int bytes = layer3_frame_bytes(p + at);
        if (bytes == 0 || at + bytes > size) break;
        at += bytes;
        ++out.frames;
    }
    if (head.sized && out.frames > 0) --out.frames;  // the Xing/Info or VBRI frame
    out.whole = only_tags_from(p, at, size);
    return out;
}

StatedLength flac_stated_length(const QString &path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    const QByteArray streaminfo = read_streaminfo(f);
    if (streaminfo.isEmpty()) return {};
    const auto *info = reinterpret_cast<const uint8_t *>(streaminfo.constData());
    const qint64 total = qint64(info[13] & 0x0f) << 32 | qint64(info[14]) << 24 | qint64(info[15]) << 16 |
                         qint64(info[16]) << 8 | qint64(info[17]);
    if (total <= 0) return {};
    StatedLength out{total, false};
    // An encoder that goes back at its end fills in the smallest frame and the
    // MD5 sum; one on a pipe leaves them as first written, 0.
    const bool unfinished = (info[4] | info[5] | info[6]) == 0 &&
                            std::all_of(info + 18, info + 34, [](uint8_t b) { return b == 0; });
    const qint64 channels = ((info[12] >> 1) & 7) + 1;
    const qint64 bits = ((info[12] & 1) << 4 | info[13] >> 4) + 1;
    // The WAV data bytes that total stands for (a whole number of frames at
    // most, so up to a frame less than its writer stated).
    const qint64 align = channels * ((bits + 7) / 8);
    const qint64 wav_bytes = total * align;
    out.placeholder = unfinished && wav_bytes > 0x7fff0000LL - align && wav_bytes <= 0xffffffffLL;
    return out;
}

FlacEnd read_flac_end(const QString &path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    const QByteArray streaminfo = read_streaminfo(f);
    if (streaminfo.isEmpty()) return {};
    // STREAMINFO's largest block (the block of a stream of fixed blocks),
    // channels and sample size bound a frame: the last one lies within that
    // much of the end, its samples stored verbatim (a side channel one bit
    // wider) with the largest header and its checks.
    const auto *info = reinterpret_cast<const uchar *>(streaminfo.constData());
    const qint64 block = qint64(info[2]) << 8 | info[3];
    const qint64 channels = ((info[12] >> 1) & 7) + 1;
    const qint64 bits = ((info[12] & 1) << 4 | info[13] >> 4) + 1;
    const qint64 size = f.size();
    const qint64 window = std::min(size - f.pos(), block * channels * (bits + 1) / 8 + 64);
    if (window < 8) return {};
    const uchar *p = f.map(size - window, window);
    if (!p) return {};
    const uint16_t crc = uint16_t(p[window - 2] << 8 | p[window - 1]);
    // The last frame is the one whose header and whole-frame checks both hold
    // up to the end of the file.
    for (qint64 at = window - 8; at >= 0; --at) {
        if (p[at] != 0xff) continue;
        const FlacFrameHeader h = flac_frame_header(p + at, window - at);
        if (!h.bytes || crc16(p + at, window - at - 2) != crc) continue;
        FlacEnd end;
        end.frames = h.variable ? h.number + h.block : h.number * block + h.block;
        end.short_block = !h.variable && h.block < block;
        return end;
    }
    return {};
}

} // namespace qv
