#pragma once
// The MIDI output seam: a backend lists output ports and opens one by name;
// an open port sends raw messages. The live sender looks the backend up at
// each use, so one that becomes usable while the program runs (a JACK server
// started later) is picked up at the next play start.
#include "core/midi/midi_event.h"
#include "core/util/result.h"

#include <QByteArray>
#include <QStringList>
#include <functional>
#include <memory>
#include <optional>

namespace qv {

class MidiOutPort {
public:
    virtual ~MidiOutPort() = default;
    // One complete MIDI message.
    virtual Status send(const QByteArray &message) = 0;
    virtual void close() = 0;
};

class MidiBackend {
public:
    virtual ~MidiBackend() = default;
    virtual Result<QStringList> list_output_ports() = 0;
    virtual Result<std::unique_ptr<MidiOutPort>> open_output(const QString &port_name) = 0;
};

// Returns the backend, or nullptr when none can be loaded. Whatever loader
// returns is nullptr when the backend is unusable (it is asked again at the
// next use); once a backend has loaded it is kept.
using MidiBackendLoader = std::function<std::shared_ptr<MidiBackend>()>;

std::shared_ptr<MidiBackend> midi_backend();
// Replaces the loader and forgets a loaded backend (tests); nullptr restores RtMidi.
void set_midi_backend_loader(MidiBackendLoader loader);

// Whether the MIDI library itself is there, so that a backend which does not
// load points at the system's MIDI service instead.
bool midi_library_present();
// Replaces that answer (tests); nullptr restores RtMidi's.
void set_midi_library_probe(std::function<bool()> probe);

// The MIDI 1.0 bytes of an event: channel modulo 16, data bytes modulo 128.
// Absent for an unknown kind and for a system exclusive event without a
// payload of at least two bytes.
std::optional<QByteArray> encode_midi_event(const MidiEvent &event);

} // namespace qv
