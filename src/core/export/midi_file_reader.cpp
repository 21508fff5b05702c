/*
 * Reads the bytes of a standard MIDI file into one list of channel events with their times and a
 * tempo. The header gives the track count and the tick division; each track chunk is then walked
 * by a bounded cursor that adds to a shared event list and a shared tempo record. Ticks become
 * milliseconds only after the track loop, since the tempo can come from a later track than the
 * events. Malformed data ends its track, and the events read before it are kept.
 */
#include "core/export/midi_file_reader.h"

#include <QFile>

#include <algorithm>

namespace qv::smf {

namespace {

// Far beyond any song's MIDI track; a larger file is not one of ours.
constexpr qint64 MAX_FILE_BYTES = 64 * 1024 * 1024;
// Microseconds per quarter note, the MIDI default: 60000000 / 500000 is 120 BPM.
constexpr int DEFAULT_TEMPO_US = 500000;

// Reads forward and never past `end`; a failed read returns false. It keeps a reference to the
// bytes, so they must outlive it.
class Cursor {
public:
    Cursor(const QByteArray &data, qint64 pos, qint64 end) : d_(data), pos_(pos), end_(end) {}

    qint64 pos() const { return pos_; }
    bool take(int &byte) {
        if (pos_ >= end_) return false;
        byte = static_cast<uint8_t>(d_[pos_++]);
        return true;
    }
    // Variable-length quantity of at most four bytes (28 bits), as the
    // format defines it; a longer one is malformed.
    bool vlq(int64_t &value) {
        value = 0;
        for (int i = 0; i < 4; ++i) {
            int b = 0;
            if (!take(b)) return false;
            // Each byte adds seven bits, high ones first, and a clear top bit ends the number:
            // 0x81 0x48 gives 1 * 128 + 72 = 200.
            value = (value << 7) | (b & 0x7F);
            if (!(b & 0x80)) return true;
        }
        return false;
    }
    bool skip(int64_t n) {
        // Compared with the bytes remaining, so a huge length cannot overflow the position; on
        // failure the position does not move.
        if (n < 0 || n > end_ - pos_) return false;
        pos_ += n;
        return true;
    }

private:
    const QByteArray &d_;
    qint64 pos_;
    qint64 end_;
};

// Big-endian read without a bounds check: the caller makes sure that four bytes are there. The
// casts keep bytes above 0x7F from being sign-extended.
uint32_t be32(const QByteArray &d, qint64 at) {
    return (uint32_t(uint8_t(d[at])) << 24) | (uint32_t(uint8_t(d[at + 1])) << 16) |
           (uint32_t(uint8_t(d[at + 2])) << 8) | uint32_t(uint8_t(d[at + 3]));
}
int be16(const QByteArray &d, qint64 at) { return (uint8_t(d[at]) << 8) | uint8_t(d[at + 1]); }

const char *channel_kind(int status, int data2) {
    switch (status & 0xF0) {
    case 0x80: return "note_off";
    // By MIDI convention a note-on with velocity 0 is a note-off.
    case 0x90: return data2 > 0 ? "note_on" : "note_off";
    case 0xA0: return "poly_pressure";
    case 0xB0: return "cc";
    case 0xC0: return "pc";
    case 0xD0: return "pressure";
    default: return "pitch";
    }
}

// Shared by all tracks and filled in reading order: the last tempo times the events, the first one
// is reported as the file's BPM.
struct TempoSeen {
    int first = 0;  // 0: none yet
    int last = 0;
};

// Parses one track chunk's events in [pos, end).
void parse_track(const QByteArray &d, qint64 pos, qint64 end, std::vector<MidiEvent> &out,
                 TempoSeen &tempo) {
    Cursor c(d, pos, end);
    int64_t tick = 0;
    int running = 0;  // the last channel status; meta and sysex events cancel it
    while (c.pos() < end) {
        int64_t delta = 0;
        if (!c.vlq(delta)) return;
        tick += delta;  // at most 2^28 per event and bounded by the file size
        int b = 0;
        if (!c.take(b)) return;
        int status = running;
        int first = -1;
        // A byte below 0x80 is already the first data byte of a message that reuses the previous
        // status. After 90 3C 64, a delta followed by 3E 64 is another note-on.
        if (b & 0x80) {
            status = b;
        } else {
            if (!running) return;
            first = b;
        }
        if (status == 0xFF) {
            running = 0;
            int type = 0;
            int64_t length = 0;
            if (!c.take(type) || !c.vlq(length)) return;
            // The tempo bytes are read straight from the data, so their presence is checked here;
            // the cursor passes them only at the skip below. 07 A1 20 gives 500000.
            if (type == 0x51 && length == 3 && end - c.pos() >= 3) {
                const qint64 at = c.pos();
                int us = (uint8_t(d[at]) << 16) | (uint8_t(d[at + 1]) << 8) | uint8_t(d[at + 2]);
                if (us == 0) us = DEFAULT_TEMPO_US;  // a zero tempo is no tempo
                if (!tempo.first) tempo.first = us;
                tempo.last = us;
            }
            if (!c.skip(length)) return;
            continue;
        }
        if (status == 0xF0 || status == 0xF7) {
            running = 0;
            int64_t length = 0;
            if (!c.vlq(length) || !c.skip(length)) return;
            continue;
        }
        if (status < 0x80 || status >= 0xF0) return;  // not a channel message
        running = status;
        const int high = status & 0xF0;
        // Program change and channel pressure carry one data byte, the other channel messages two.
        // Reading the wrong number would put the rest of the track out of step.
        const bool two = high != 0xC0 && high != 0xD0;
        int data1 = first;
        if (data1 < 0 && !c.take(data1)) return;
        int data2 = 0;
        if (two && !c.take(data2)) return;
        MidiEvent e;
        e.abs_tick = tick;
        e.kind = QString::fromLatin1(channel_kind(status, data2));
        e.channel = status & 0x0F;
        e.data1 = data1;
        e.data2 = two ? data2 : 0;
        out.push_back(std::move(e));
    }
}

} // namespace

MidiData parse_midi(const QByteArray &d) {
    MidiData out;
    // The 8-byte chunk head and 6 bytes of header data must be present before the fixed offsets
    // below are read.
    if (d.size() < 14 || !d.startsWith("MThd")) return out;
    const int tracks = be16(d, 10);
    const int division = static_cast<int16_t>(be16(d, 12));  // negative: SMPTE timing
    out.ticks_per_beat = division > 0 ? division : 480;

    TempoSeen tempo;
    qint64 pos = 14;
    for (int t = 0; t < tracks; ++t) {
        if (d.size() - pos < 8 || d.mid(pos, 4) != "MTrk") break;
        const qint64 length = be32(d, pos + 4);
        const qint64 start = pos + 8;
        // The end is clipped to the data, so a truncated last track still yields its events. The
        // next position uses the declared length, and the size check at the top of the loop then
        // stops.
        const qint64 end = std::min<qint64>(d.size(), start + length);
        parse_track(d, start, end, out.events, tempo);
        pos = start + length;
    }

    // One tempo for the whole file.
    const int last_us = tempo.last > 0 ? tempo.last : DEFAULT_TEMPO_US;
    const int first_us = tempo.first > 0 ? tempo.first : DEFAULT_TEMPO_US;
    // At 500000 microseconds and 480 ticks per beat a tick lasts about 1.0417 ms, so tick 960
    // falls at 1000 ms.
    const double ms_per_tick = static_cast<double>(last_us) / out.ticks_per_beat / 1000.0;
    for (auto &e : out.events) e.abs_ms = static_cast<double>(e.abs_tick) * ms_per_tick;
    // Tracks were appended one after another; the stable sort merges them by time and keeps events
    // on the same tick in track order.
    std::stable_sort(out.events.begin(), out.events.end(),
                     [](const MidiEvent &a, const MidiEvent &b) { return a.abs_tick < b.abs_tick; });
    out.tempo_bpm = 60000000.0 / first_us;
    return out;
}

MidiData read_midi(const QString &path) {
    QFile f(path);
    // A file that cannot be opened or is too large gives the same default result as a caller gets
    // for no data.
    if (!f.open(QIODevice::ReadOnly) || f.size() > MAX_FILE_BYTES) return {};
    return parse_midi(f.readAll());
}

} // namespace qv::smf
