/*
 * Holds the process-wide MIDI backend and turns events into the bytes sent on the wire. The
 * backend is loaded on first use and then shared; a replaceable loader and library probe stand in
 * for RtMidi when set. One mutex guards all three.
 */
#include "core/livemidi/midi_output.h"

#include "core/livemidi/rtmidi_backend.h"

#include <mutex>

namespace qv {

namespace {

std::mutex g_backend_mutex;
MidiBackendLoader g_loader;
std::shared_ptr<MidiBackend> g_backend;

// Bit 7 marks a status byte, so data must stay below 128: 200 becomes 72.
int data_byte(int v) { return v & 0x7F; }
int status_byte(int base, int channel) { return base | (channel & 0x0F); }

QByteArray bytes(std::initializer_list<int> values) {
    QByteArray out;
    for (int v : values) out.append(static_cast<char>(v));
    return out;
}

} // namespace

std::shared_ptr<MidiBackend> midi_backend() {
    std::lock_guard lock(g_backend_mutex);
    // A load that gives null is not remembered, so the next call tries again. The loader runs
    // under the lock and must not call back into these functions.
    if (!g_backend) g_backend = g_loader ? g_loader() : RtMidiBackend::load();
    return g_backend;
}

void set_midi_backend_loader(MidiBackendLoader loader) {
    std::lock_guard lock(g_backend_mutex);
    g_loader = std::move(loader);
    // Drops only this reference; callers still holding the old backend keep it alive.
    g_backend.reset();
}

namespace {
std::function<bool()> g_library_probe;
} // namespace

bool midi_library_present() {
    std::lock_guard lock(g_backend_mutex);
    return g_library_probe ? g_library_probe() : RtMidiBackend::library_present();
}

void set_midi_library_probe(std::function<bool()> probe) {
    std::lock_guard lock(g_backend_mutex);
    g_library_probe = std::move(probe);
}

// A note on channel 2 with data1 60 and no data2 becomes 92 3C 7F in hex. Unknown kinds give
// nullopt.
std::optional<QByteArray> encode_midi_event(const MidiEvent &e) {
    QByteArray out;
    if (e.kind == QLatin1String("pc")) {
        out = bytes({status_byte(0xC0, e.channel), data_byte(e.data1)});
    } else if (e.kind == QLatin1String("cc")) {
        out = bytes({status_byte(0xB0, e.channel), data_byte(e.data1), data_byte(e.data2.value_or(0))});
    } else if (e.kind == QLatin1String("note")) {
        out = bytes({status_byte(0x90, e.channel), data_byte(e.data1), data_byte(e.data2.value_or(127))});
    } else if (e.kind == QLatin1String("sysex")) {
        if (!e.payload || e.payload->size() < 2) return std::nullopt;
        // The payload carries its own framing; only the bytes between are sent.
        out.append(static_cast<char>(0xF0));
        // Skips the payload's first and last byte, whatever they are; a two-byte payload gives
        // just F0 F7.
        for (qsizetype i = 1; i + 1 < e.payload->size(); ++i)
            out.append(static_cast<char>(data_byte(e.payload->at(i))));
        out.append(static_cast<char>(0xF7));
    } else if (e.kind == QLatin1String("song_select")) {
        out = bytes({0xF3, data_byte(e.data1)});
    } else if (e.kind == QLatin1String("start")) {
        out = bytes({0xFA});
    } else if (e.kind == QLatin1String("continue")) {
        out = bytes({0xFB});
    } else if (e.kind == QLatin1String("stop")) {
        out = bytes({0xFC});
    } else {
        return std::nullopt;
    }
    return out;
}

} // namespace qv
