#pragma once
// A small, tolerant Standard MIDI File reader for carrying a song's MIDI
// track into DAW projects. It never reads past the data: an event cut off by
// the end of the file or of its chunk ends that track, keeping what came
// before, and a file that is no SMF reads as empty.
#include <QByteArray>
#include <QString>

#include <cstdint>
#include <vector>

namespace qv::smf {

// One channel message. The reader's own record, not the song MIDI event.
struct MidiEvent {
    int64_t abs_tick = 0;
    double abs_ms = 0.0;  // from the file's start
    QString kind;         // "note_on", "note_off", "cc", "pc", "pitch", "poly_pressure", "pressure"
    int channel = 0;      // 0..15
    int data1 = 0;
    int data2 = 0;  // 0 for "pc" and "pressure"
};

struct MidiData {
    int ticks_per_beat = 480;
    double tempo_bpm = 120.0;
    std::vector<MidiEvent> events;  // by tick, file order within a tick

    bool is_empty() const { return events.empty(); }
};

// A missing or unreadable file reads as empty.
MidiData read_midi(const QString &path);
MidiData parse_midi(const QByteArray &bytes);

} // namespace qv::smf
