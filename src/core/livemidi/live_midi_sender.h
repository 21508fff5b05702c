#pragma once
// Plays a song's MIDI events live while the workbench plays the song: each
// event goes to the one output port when the playhead passes its time. Used
// on the GUI thread only; failures of the backend or the port never escape.
#include "core/livemidi/midi_output.h"
#include "core/midi/midi_event.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace qv {

class LiveMidiSender {
public:
    // Receives every event in place of the port (tests, previews).
    using Sink = std::function<void(const MidiEvent &)>;

    explicit LiveMidiSender(std::optional<QString> port_name = std::nullopt, Sink sink = {});
    ~LiveMidiSender();
    LiveMidiSender(const LiveMidiSender &) = delete;
    LiveMidiSender &operator=(const LiveMidiSender &) = delete;

    // True when a backend loads and can list its output ports.
    static bool available();
    // True when the MIDI library is installed, whether or not a MIDI service runs.
    static bool library_present();
    // Output port names; empty without a backend or when listing fails.
    static QStringList list_ports();

    // Closes any open port, then opens the named one. An empty name or a
    // missing backend only closes; a port that does not open is logged.
    Status open(const QString &port_name);
    // Releases the notes it holds on, then closes; `port_name` keeps the last name.
    void close();
    const std::optional<QString> &port_name() const { return port_name_; }
    bool is_active() const { return port_ != nullptr || static_cast<bool>(sink_); }

    // Replaces the list, sorted by time; equal times keep their order.
    void load_events(std::vector<MidiEvent> events);
    const std::vector<MidiEvent> &events() const { return events_; }

    // The earliest program change of the list (the song's rig), if any.
    // A window that then crosses its time does not send it a second time.
    void send_program();
    void send_events(const std::vector<MidiEvent> &events);
    void send_cc(int channel, int controller, int value);
    // Every loaded event with prev_ms < abs_ms <= cur_ms (prev_ms <= abs_ms
    // with `include_start`), in list order; nothing for a window that runs
    // backwards.
    void fire_window(double prev_ms, double cur_ms, bool include_start = false);
    // Note Off for every note still sounding, then All Notes Off (CC 123) on
    // each channel a note went out on since the last panic. The workbench
    // calls it whenever playback leaves its place (pause, stop, a seek,
    // closing the song, quitting) so nothing keeps sounding on stage gear.
    void panic();

private:
    void emit_event(const MidiEvent &event);
    void track_note(const MidiEvent &event);
    void release_notes();

    std::vector<MidiEvent> events_;
    Sink sink_;
    std::unique_ptr<MidiOutPort> port_;
    std::optional<QString> port_name_;
    // (channel, note) pairs turned on and not yet off.
    std::set<std::pair<int, int>> sounding_;
    // Channels a Note On went out on since the last panic (bit per channel).
    std::uint16_t note_channels_ = 0;
    // Index of the program change send_program sent, until a window passes it.
    std::optional<size_t> program_sent_;
};

} // namespace qv
