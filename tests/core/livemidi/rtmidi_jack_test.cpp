// The RtMidi backend against a running JACK server (scripts/headless starts
// one on the dummy driver): what the live sender sends reaches a virtual input.
#include "core/livemidi/live_midi_sender.h"
#include "core/livemidi/rtmidi_backend.h"
#include "support/jack_server.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <cstdint>
#include <gtest/gtest.h>
#include <jack/jack.h>
#include <jack/midiport.h>
#include <jack/ringbuffer.h>

using namespace qv;

namespace {

QByteArray hex_bytes(const char *text) { return QByteArray::fromHex(QByteArray(text)); }

MidiEvent ev(const char *kind, int channel, int data1, std::optional<int> data2 = std::nullopt) {
    MidiEvent e;
    e.kind = QString::fromLatin1(kind);
    e.channel = channel;
    e.data1 = data1;
    e.data2 = data2;
    return e;
}

// A JACK MIDI input of the test's own. RtMidi's input unregisters its port
// while its process callback may still be running on JACK's thread, which
// crashed a loaded run now and then; this one deactivates first, which
// returns once no callback runs.
class JackMidiInput {
public:
    explicit JackMidiInput(const std::string &name) {
        client_ = jack_client_open(name.c_str(), JackNoStartServer, nullptr);
        if (!client_) return;
        port_ = jack_port_register(client_, "in", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
        ring_ = jack_ringbuffer_create(1 << 16);
        if (!port_ || !ring_ || jack_set_process_callback(client_, &JackMidiInput::process, this) != 0) return;
        active_ = jack_activate(client_) == 0;
    }
    ~JackMidiInput() {
        if (client_) {
            jack_deactivate(client_);
            jack_client_close(client_);
        }
        if (ring_) jack_ringbuffer_free(ring_);
    }
    JackMidiInput(const JackMidiInput &) = delete;
    JackMidiInput &operator=(const JackMidiInput &) = delete;

    bool active() const { return active_; }
    // The name JACK gave the client (it renames one whose name is taken).
    QString client_name() const { return client_ ? QString::fromUtf8(jack_get_client_name(client_)) : QString(); }
    // The next message received, or empty. Its size and bytes are two writes
    // on JACK's thread: it is taken only once both are in.
    QByteArray take() {
        std::uint32_t size = 0;
        if (jack_ringbuffer_peek(ring_, reinterpret_cast<char *>(&size), sizeof size) < sizeof size ||
            jack_ringbuffer_read_space(ring_) < sizeof size + size)
            return {};
        jack_ringbuffer_read_advance(ring_, sizeof size);
        QByteArray message(static_cast<qsizetype>(size), Qt::Uninitialized);
        jack_ringbuffer_read(ring_, message.data(), size);
        return message;
    }

private:
    // Each message goes into the ring whole (size, then bytes) or not at all.
    static int process(jack_nframes_t frames, void *arg) {
        auto *self = static_cast<JackMidiInput *>(arg);
        void *buffer = jack_port_get_buffer(self->port_, frames);
        const std::uint32_t count = jack_midi_get_event_count(buffer);
        for (std::uint32_t i = 0; i < count; ++i) {
            jack_midi_event_t event;
            if (jack_midi_event_get(&event, buffer, i) != 0) continue;
            const auto size = static_cast<std::uint32_t>(event.size);
            if (jack_ringbuffer_write_space(self->ring_) < sizeof size + size) break;
            jack_ringbuffer_write(self->ring_, reinterpret_cast<const char *>(&size), sizeof size);
            jack_ringbuffer_write(self->ring_, reinterpret_cast<const char *>(event.buffer), size);
        }
        return 0;
    }

    jack_client_t *client_ = nullptr;
    jack_port_t *port_ = nullptr;
    jack_ringbuffer_t *ring_ = nullptr;
    bool active_ = false;
};

struct RealBackend {
    RealBackend() { set_midi_backend_loader(nullptr); }
    ~RealBackend() { set_midi_backend_loader(nullptr); }
};

} // namespace

TEST(RtMidiJackTest, VirtualInputReceivesTheSentBytes) {
    if (qEnvironmentVariableIsEmpty("QUIVOLT_JACK"))
        GTEST_SKIP() << "no JACK server (run the tests under scripts/headless)";
    const auto turn = qv::test::take_jack_server_turn();
    ASSERT_TRUE(turn) << "another test kept the JACK server";
    RealBackend real;

    JackMidiInput input("qvtest-" + std::to_string(QCoreApplication::applicationPid()));
    ASSERT_TRUE(input.active());

    ASSERT_TRUE(LiveMidiSender::available());
    const QString target = input.client_name() + QStringLiteral(":in");
    ASSERT_TRUE(LiveMidiSender::list_ports().contains(target)) << LiveMidiSender::list_ports().join(", ").toStdString();

    LiveMidiSender sender(target);
    ASSERT_EQ(sender.port_name(), target);

    // A new connection takes effect when the server next switches its graph,
    // which a client starved of CPU (a loaded test run) can hold back for
    // seconds; until then sent bytes go nowhere. Probe until one gets through.
    QElapsedTimer waited;
    waited.start();
    const QByteArray probe = hex_bytes("BF0300");
    const auto take = [&input] { return input.take(); };
    bool connected = false;
    while (!connected && waited.elapsed() < 120'000) {
        sender.send_events({ev("cc", 15, 3, 0)});
        for (int i = 0; i < 20 && !connected; ++i) {
            connected = take() == probe;
            if (!connected) QThread::msleep(5);
        }
    }
    ASSERT_TRUE(connected) << "the connection never carried a message";

    MidiEvent sysex = ev("sysex", 0, 0);
    sysex.payload = hex_bytes("F043104C00007FF7");
    sender.send_events({ev("pc", 17, 200), ev("cc", 6, 75), ev("note", 0, 60), sysex, ev("start", 0, 0)});
    sender.panic();

    const std::vector<QByteArray> expected = {hex_bytes("C148"), hex_bytes("B64B00"), hex_bytes("903C7F"),
                                        hex_bytes("F043104C00007FF7"), hex_bytes("FA"), hex_bytes("903C00"), hex_bytes("B07B00")};

    std::vector<QByteArray> received;
    waited.restart();
    // Delivery is asynchronous (one JACK period or more); bounded wait for all
    // of it. Probes still in flight arrive first and are not part of it.
    while (received.size() < expected.size() && waited.elapsed() < 60'000) {
        const QByteArray message = take();
        if (message.isEmpty()) {
            QThread::msleep(5);
            continue;
        }
        if (message != probe) received.push_back(message);
    }
    EXPECT_EQ(received, expected);
}
