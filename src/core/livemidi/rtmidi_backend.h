#pragma once
// MIDI output through RtMidi. The first compiled API that starts and can list
// its ports is used: ALSA on Linux where the sequencer exists, else JACK
// (machines without /dev/snd/seq), CoreMIDI or Windows MM elsewhere.
#include "core/livemidi/midi_output.h"

#include <memory>

namespace qv {

class RtMidiBackend final : public MidiBackend {
public:
    // nullptr when no API works right now.
    static std::shared_ptr<RtMidiBackend> load();
    // True when RtMidi was built with a real MIDI API (not only its dummy):
    // then a failing load means no MIDI service runs, not a missing library.
    static bool library_present();
    ~RtMidiBackend() override;

    Result<QStringList> list_output_ports() override;
    Result<std::unique_ptr<MidiOutPort>> open_output(const QString &port_name) override;

    QString api_name() const;

    struct Client;

private:
    RtMidiBackend(int api, std::unique_ptr<Client> lister);
    int api_;
    std::unique_ptr<Client> lister_;  // one client kept for listing
};

} // namespace qv
