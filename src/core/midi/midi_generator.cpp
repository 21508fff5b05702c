/*
 * Queues channel messages at absolute ticks and turns the queue into the bytes of a Standard MIDI
 * File. The timed adders convert milliseconds with one tempo and hand the result to the tick-based
 * adders, which do the range checks. Ticks are fixed when an event is queued, so serialising with
 * another bpm shifts every cue in real time. Events may be queued in any order, because
 * serialising sorts a copy and leaves the queue as it was.
 */
#include "core/midi/midi_generator.h"

#include "core/util/atomic_file.h"
#include "core/util/checked.h"

#include <QLoggingCategory>
#include <algorithm>
#include <cmath>

Q_LOGGING_CATEGORY(lcMidiGen, "midi_generator")

namespace qv {

namespace {

constexpr double kDefaultBpm = 120.0;

double effective_bpm(std::optional<double> bpm) {
    // Zero must be caught before the clamp, which would otherwise make it 4 bpm instead of the
    // default. Infinity counts as missing, while a negative tempo reaches the clamp and becomes 4.
    if (!bpm || !std::isfinite(*bpm) || *bpm == 0.0) return kDefaultBpm;
    // The tempo field holds at most 16,777,215 microseconds: 4 bpm needs 15,000,000 and fits, 3
    // bpm would need 20,000,000.
    return std::clamp(*bpm, 4.0, 1000.0);
}

// Shifts put the high byte first, as the file format requires, whatever the byte order of the
// host.
void put_u32(QByteArray &out, uint32_t v) {
    out.append(char((v >> 24) & 0xFF));
    out.append(char((v >> 16) & 0xFF));
    out.append(char((v >> 8) & 0xFF));
    out.append(char(v & 0xFF));
}

void put_u16(QByteArray &out, uint16_t v) {
    out.append(char((v >> 8) & 0xFF));
    out.append(char(v & 0xFF));
}

// Checked before the channel is ORed into a status byte: 0xC0 | 16 would be 0xD0, a different kind
// of message.
bool fits_channel(int channel) { return channel >= 0 && channel <= 15; }
bool fits_data(int v) { return v >= 0 && v <= 127; }

} // namespace

int64_t ms_to_ticks(double ms, double bpm, int ticks_per_beat) {
    // At 120 bpm and 480 ticks per beat, 500 ms gives 500 * 120 * 480 / 60000 = 480 ticks, one
    // beat.
    const double ticks = ms * bpm * ticks_per_beat / 60000.0;
    if (!std::isfinite(ticks)) return 0;
    return saturate_cast<int64_t>(ticks);
}

MidiGenerator::MidiGenerator(int ticks_per_beat) : ticks_per_beat_(ticks_per_beat) {}

bool MidiGenerator::add_program_change(int64_t tick, int channel, int program) {
    if (!fits_channel(channel) || !fits_data(program)) {
        qCWarning(lcMidiGen, "Refused program change: channel %d program %d", channel, program);
        return false;
    }
    QByteArray msg;
    msg.append(char(0xC0 | channel));
    msg.append(char(program));
    events_.push_back({std::max<int64_t>(0, tick), msg});
    return true;
}

bool MidiGenerator::add_cc(int64_t tick, int channel, int controller, int value) {
    if (!fits_channel(channel) || !fits_data(controller) || !fits_data(value)) {
        qCWarning(lcMidiGen, "Refused control change: channel %d controller %d value %d", channel,
                  controller, value);
        return false;
    }
    QByteArray msg;
    msg.append(char(0xB0 | channel));
    msg.append(char(controller));
    msg.append(char(value));
    events_.push_back({std::max<int64_t>(0, tick), msg});
    return true;
}

bool MidiGenerator::add_light_cue(double time_ms, int function_id, std::optional<double> bpm,
                                  int channel) {
    // The remainder of a negative number is negative in C++, hence the second step: -1 becomes -1
    // + 128 = 127, and 130 becomes 2.
    const int program = ((function_id % 128) + 128) % 128;
    return add_program_change(ms_to_ticks(time_ms, effective_bpm(bpm), ticks_per_beat_),
                              channel, program);
}

void MidiGenerator::add_crossfade_markers(double start_ms, double duration_ms,
                                          std::optional<double> bpm, int channel, int steps) {
    // Keeps the two divisions by steps below from dividing by zero.
    steps = std::max(1, steps);
    const double tempo = effective_bpm(bpm);
    const int64_t start = ms_to_ticks(start_ms, tempo, ticks_per_beat_);
    const int64_t end = ms_to_ticks(start_ms + duration_ms, tempo, ticks_per_beat_);
    // Rounding down keeps a rising ramp from passing its end: 100 ticks in 7 steps gives a step of
    // 14, so the last message lands at tick 98.
    const auto step = static_cast<int64_t>(std::floor(double(end - start) / steps));
    // Both ends are included, so steps + 1 messages go out. With 10 steps the values run 0, 12, 25
    // and so on, reaching exactly 127.
    for (int i = 0; i <= steps; ++i) add_cc(start + i * step, channel, 7, i * 127 / steps);
}

int MidiGenerator::tempo_us_per_quarter(std::optional<double> bpm) {
    return static_cast<int>(std::trunc(60'000'000.0 / effective_bpm(bpm)));
}

QByteArray MidiGenerator::variable_length(int64_t value) {
    // The loop below yields no groups for zero, yet a delta time needs at least one byte.
    if (value <= 0) return QByteArray(1, '\0');
    uint8_t groups[10];
    int n = 0;
    while (value > 0) {
        // Groups are collected lowest first and written in reverse, with the top bit set on all
        // but the last byte: 128 becomes 0x81 0x00.
        groups[n++] = uint8_t(value & 0x7F);
        value >>= 7;
    }
    QByteArray out;
    for (int i = n - 1; i >= 0; --i) out.append(char(i > 0 ? (groups[i] | 0x80) : groups[i]));
    return out;
}

QByteArray MidiGenerator::to_bytes(std::optional<double> bpm) const {
    std::vector<Event> sorted = events_;
    // Stability matters: messages on the same tick keep the order in which they were queued, such
    // as a program change before its controllers.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const Event &a, const Event &b) { return a.tick < b.tick; });

    QByteArray track;
    const auto tempo = static_cast<uint32_t>(tempo_us_per_quarter(bpm));
    track.append(char(0x00));
    track.append("\xFF\x51\x03", 3);
    track.append(char((tempo >> 16) & 0xFF));
    track.append(char((tempo >> 8) & 0xFF));
    track.append(char(tempo & 0xFF));
    int64_t previous = 0;
    for (const Event &e : sorted) {
        // Ticks are never negative here (clamped when queued), so every delta
        // is measured from a tick that was actually written.
        track.append(variable_length(e.tick - previous));
        track.append(e.message);
        previous = e.tick;
    }
    // The explicit length is needed because the literal starts with a zero byte, which would
    // otherwise end the string at once. It holds a zero delta and the end-of-track event.
    track.append("\x00\xFF\x2F\x00", 4);

    QByteArray out;
    out.append("MThd", 4);
    // Six bytes of header data follow: format, track count and ticks per beat, two bytes each.
    put_u32(out, 6);
    put_u16(out, 0);
    put_u16(out, 1);
    put_u16(out, static_cast<uint16_t>(ticks_per_beat_));
    out.append("MTrk", 4);
    // The chunk length precedes its data, which is why the track is built in its own buffer first.
    put_u32(out, static_cast<uint32_t>(track.size()));
    out.append(track);
    return out;
}

bool MidiGenerator::write_file(const QString &filepath, std::optional<double> bpm,
                               QString *error) const {
    AtomicWriteOptions options;
    options.keep_bak = false;
    const Status r = write_file_atomic(filepath, to_bytes(bpm), options);
    if (!r) {
        qCWarning(lcMidiGen, "MIDI file write failed: %s", qPrintable(r.error()));
        if (error) *error = r.error();
    }
    return r.ok();
}

} // namespace qv
