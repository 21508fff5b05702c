#pragma once
// One timed MIDI message of a song's event list, shared by the exported MIDI
// track and the live output.
#include <QByteArray>
#include <QString>
#include <QStringList>
#include <optional>

namespace qv {

inline constexpr int BLOCK_TOGGLE_REARM_MS = 30;     // gap between a toggle's 127 and its 0
inline constexpr int FOOTSWITCH_PRESS_MS = 60;       // hold of a simulated footswitch press
inline constexpr int DEVICE_GLIDE_MIN_STEP_MS = 15;  // smallest spacing of glide steps
inline const QStringList MIDI_MARKER_TYPES = {QStringLiteral("pedal"), QStringLiteral("scene"),
                                              QStringLiteral("footswitch"),
                                              QStringLiteral("device")};

struct MidiEvent {
    double abs_ms = 0.0;  // output timeline (the song timeline for the live list)
    QString kind;         // pc, cc, note, sysex, song_select, start, stop, continue
    int channel = 0;      // 0-based, as on the wire
    int data1 = 0;        // program, controller, note or song number
    std::optional<int> data2;  // value or velocity; the bank of a tag's program change
    QString note;              // readable label for lists and logs
    std::optional<QByteArray> payload;  // SysEx only: the whole message, F0..F7

    int channel_1based() const { return (channel & 15) + 1; }
    bool operator==(const MidiEvent &) const = default;
};

} // namespace qv
