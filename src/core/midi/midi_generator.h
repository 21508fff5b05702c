#pragma once
// Format-0 Standard MIDI File writer: one track, one constant tempo, program
// and control changes only.
#include <QByteArray>
#include <QString>
#include <cstdint>
#include <optional>
#include <vector>

namespace qv {

// Milliseconds to ticks at a tempo, truncated toward zero. Never clamps the
// tempo: callers pass one inside 4..1000.
int64_t ms_to_ticks(double ms, double bpm, int ticks_per_beat = 480);

class MidiGenerator {
public:
    struct Event {
        int64_t tick = 0;
        QByteArray message;  // complete channel message with its status byte
    };

    explicit MidiGenerator(int ticks_per_beat = 480);

    int ticks_per_beat() const { return ticks_per_beat_; }
    const std::vector<Event> &events() const { return events_; }

    // Queue one message at an absolute tick. A negative tick is placed at 0.
    // A channel outside 0-15 or a data value outside 0-127 is refused (false,
    // nothing queued) rather than folded onto another channel or controller.
    bool add_program_change(int64_t tick, int channel, int program);
    bool add_cc(int64_t tick, int channel, int controller, int value);

    // Timed adders place their events at the tempo to_bytes writes for the same
    // `bpm` (missing, zero or NaN as 120, clamped to 4..1000).
    // A lighting cue (function id, wrapped modulo 128) as a program change.
    bool add_light_cue(double time_ms, int function_id, std::optional<double> bpm,
                       int channel = 15);
    // Volume ramp (controller 7, 0..127) across a crossfade in `steps` steps.
    void add_crossfade_markers(double start_ms, double duration_ms, std::optional<double> bpm,
                               int channel = 15, int steps = 10);

    // The whole file. A missing or zero tempo means 120 bpm; the tempo is
    // clamped to 4..1000 so it fits the three-byte tempo field.
    QByteArray to_bytes(std::optional<double> bpm) const;
    // Writes the file (atomically), replacing any file of that name.
    bool write_file(const QString &filepath, std::optional<double> bpm,
                    QString *error = nullptr) const;

    static int tempo_us_per_quarter(std::optional<double> bpm);
    static QByteArray variable_length(int64_t value);

private:
    int ticks_per_beat_;
    std::vector<Event> events_;
};

} // namespace qv
