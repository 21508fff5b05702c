#pragma once
// In-memory MIDI backend: scripted port names, every message sent recorded
// per port, and failures on demand (listing, opening, sending).
#include "core/livemidi/midi_output.h"

#include <QByteArray>
#include <QStringList>
#include <map>
#include <memory>
#include <vector>

namespace qv::test {

class FakeMidiBackend final : public MidiBackend,
                              public std::enable_shared_from_this<FakeMidiBackend> {
public:
    QStringList ports;
    bool fail_listing = false;
    QStringList refuse_open;  // ports that fail to open
    int fail_sends = 0;  // the next sends that fail

    // Messages each port received, in order.
    std::map<QString, std::vector<QByteArray>> sent;
    int opened = 0;
    int closed = 0;

    Result<QStringList> list_output_ports() override;
    Result<std::unique_ptr<MidiOutPort>> open_output(const QString &port_name) override;

    // Installs this backend as the program's (restored by the guard).
    struct Installed {
        ~Installed() { set_midi_backend_loader(nullptr); }
    };
    [[nodiscard]] std::unique_ptr<Installed> install();
};

} // namespace qv::test
