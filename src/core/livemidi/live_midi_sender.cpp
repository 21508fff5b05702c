/*
 * Sends MIDI events to a sink or, without one, to the open port, and remembers which notes are on
 * so they can be ended. Loaded events are kept in time order, and fire_window sends the stretch
 * the playhead has just crossed. Everything sent passes through emit_event, which also updates the
 * record of sounding notes and used channels. panic and close work from that record.
 */
#include "core/livemidi/live_midi_sender.h"

#include <QLoggingCategory>
#include <algorithm>
#include <utility>

Q_LOGGING_CATEGORY(lcLiveMidi, "live_midi")

namespace qv {

namespace {

constexpr int ALL_NOTES_OFF_CC = 123;

MidiEvent make_event(const char *kind, int channel, int data1, std::optional<int> data2) {
    MidiEvent e;
    e.kind = QString::fromLatin1(kind);
    e.channel = channel;
    e.data1 = data1;
    e.data2 = data2;
    return e;
}

} // namespace

// A sink takes precedence: the port name is then ignored. A failed open is dropped here and leaves
// the sender inactive.
LiveMidiSender::LiveMidiSender(std::optional<QString> port_name, Sink sink)
    : sink_(std::move(sink)) {
    if (!sink_ && port_name) (void)open(*port_name);
}

LiveMidiSender::~LiveMidiSender() { close(); }

bool LiveMidiSender::available() {
    const auto backend = midi_backend();
    return backend && backend->list_output_ports().ok();
}

bool LiveMidiSender::library_present() { return midi_library_present(); }

QStringList LiveMidiSender::list_ports() {
    const auto backend = midi_backend();
    if (!backend) return {};
    return backend->list_output_ports().value_or(QStringList{});
}

Status LiveMidiSender::open(const QString &port_name) {
    close();
    // close keeps the name, so it is cleared here; after a failed open port_name() is empty.
    port_name_.reset();
    if (port_name.isEmpty()) return fail(QStringLiteral("no MIDI output port chosen"));
    const auto backend = midi_backend();
    if (!backend) {
        qCWarning(lcLiveMidi).noquote()
            << QStringLiteral("Could not open MIDI out '%1': no MIDI backend").arg(port_name);
        return fail(QStringLiteral("No MIDI backend is available"));
    }
    auto port = backend->open_output(port_name);
    if (!port) {
        qCWarning(lcLiveMidi).noquote()
            << QStringLiteral("Could not open MIDI out '%1': %2").arg(port_name, port.error());
        return port.failure();
    }
    port_ = std::move(port).value();
    port_name_ = port_name;
    return {};
}

void LiveMidiSender::close() {
    if (!port_) return;
    // Notes left on would keep sounding on the gear after the port is gone.
    release_notes();
    // The channels belong to the port being closed; kept, they would make a later panic send to
    // channels the next port never used.
    note_channels_ = 0;
    port_->close();
    port_.reset();
}

void LiveMidiSender::load_events(std::vector<MidiEvent> events) {
    std::stable_sort(events.begin(), events.end(),
                     [](const MidiEvent &a, const MidiEvent &b) { return a.abs_ms < b.abs_ms; });
    events_ = std::move(events);
    // The index points into the old list. The sounding notes are kept, so notes of that list can
    // still be released.
    program_sent_.reset();
}

void LiveMidiSender::send_program() {
    for (size_t i = 0; i < events_.size(); ++i) {
        if (events_[i].kind != QLatin1String("pc")) continue;
        emit_event(events_[i]);
        program_sent_ = i;
        return;
    }
}

void LiveMidiSender::send_events(const std::vector<MidiEvent> &events) {
    for (const auto &e : events) emit_event(e);
}

void LiveMidiSender::send_cc(int channel, int controller, int value) {
    // Values wrap rather than clamp: channel 16 becomes 0, and value 128 becomes 0.
    emit_event(make_event("cc", channel & 0x0F, controller & 0x7F, value & 0x7F));
}

// The start is exclusive so that adjoining windows send an event once: one at 100 goes out in (0,
// 100] and not in (100, 200].
void LiveMidiSender::fire_window(double prev_ms, double cur_ms, bool include_start) {
    if (cur_ms < prev_ms) return;
    for (size_t i = 0; i < events_.size(); ++i) {
        const double t = events_[i].abs_ms;
        if (t < prev_ms || (t == prev_ms && !include_start)) continue;
        if (t > cur_ms) break;
        // Play started before the downbeat: the rig's program change went out
        // at play start, and a second one would make the board reload the rig.
        if (program_sent_ == i) continue;
        emit_event(events_[i]);
    }
    // With the program change at 2000, a window ending at 1990 keeps the mark; one reaching 2000
    // skips the event and clears it, so a later pass sends it again.
    if (program_sent_ && events_[*program_sent_].abs_ms <= cur_ms) program_sent_.reset();
}

void LiveMidiSender::panic() {
    if (!is_active()) return;
    release_notes();
    // Gear may hold notes the sender never saw end (a lost Note Off, a
    // sustain): every channel that played a note is told to stop.
    const std::uint16_t channels = std::exchange(note_channels_, 0);
    for (int ch = 0; ch < 16; ++ch)
        if (channels & (1u << ch)) emit_event(make_event("cc", ch, ALL_NOTES_OFF_CC, 0));
}

void LiveMidiSender::release_notes() {
    // Iterates over a copy, because each Note Off sent makes track_note erase from sounding_.
    const auto sounding = sounding_;
    // A Note On with velocity 0 is the MIDI 1.0 Note Off.
    for (const auto &[ch, note] : sounding) emit_event(make_event("note", ch, note, 0));
    sounding_.clear();
}

void LiveMidiSender::track_note(const MidiEvent &e) {
    if (e.kind != QLatin1String("note")) return;
    // Masked as the encoder does, so the key equals what was sent: channel 17, note 60 is stored
    // as (1, 60) and sets bit 1.
    const auto key = std::make_pair(e.channel & 0x0F, e.data1 & 0x7F);
    if ((e.data2.value_or(127) & 0x7F) > 0) {
        sounding_.insert(key);
        note_channels_ |= std::uint16_t(1u << key.first);
    } else {
        sounding_.erase(key);
    }
}

void LiveMidiSender::emit_event(const MidiEvent &event) {
    if (sink_) {
        track_note(event);
        sink_(event);
        return;
    }
    if (!port_) return;
    const auto bytes = encode_midi_event(event);
    if (!bytes) return;
    // A note is tracked only once its send succeeded. After a failed Note Off the note stays
    // recorded, and a later panic tries again.
    if (const Status sent = port_->send(*bytes); !sent) {
        qCDebug(lcLiveMidi).noquote() << QStringLiteral("MIDI send failed: %1").arg(sent.error());
        return;
    }
    track_note(event);
}

} // namespace qv
