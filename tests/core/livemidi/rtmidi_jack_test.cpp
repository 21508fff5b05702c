// The RtMidi backend against a running JACK server (scripts/headless starts
// one on the dummy driver): what the live sender sends reaches a virtual input.
#include "core/livemidi/live_midi_sender.h"
#include "core/livemidi/rtmidi_backend.h"
#include "support/jack_server.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>
#include <gtest/gtest.h>
#include <rtmidi/RtMidi.h>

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

    const std::string client = "qvtest-" + std::to_string(QCoreApplication::applicationPid());
    RtMidiIn input(RtMidi::UNIX_JACK, client);
    input.ignoreTypes(false, false, false);
    input.openVirtualPort("in");

    ASSERT_TRUE(LiveMidiSender::available());
    QString target;
    for (const QString &name : LiveMidiSender::list_ports())
        if (name.startsWith(QString::fromStdString(client))) target = name;
    ASSERT_FALSE(target.isEmpty()) << LiveMidiSender::list_ports().join(", ").toStdString();

    LiveMidiSender sender(target);
    ASSERT_EQ(sender.port_name(), target);

    // A new connection takes effect when the server next switches its graph,
    // which a client starved of CPU (a loaded test run) can hold back for
    // seconds; until then sent bytes go nowhere. Probe until one gets through.
    QElapsedTimer waited;
    waited.start();
    const QByteArray probe = hex_bytes("BF0300");
    const auto take = [&input]() -> QByteArray {
        std::vector<unsigned char> message;
        input.getMessage(&message);
        return QByteArray(reinterpret_cast<const char *>(message.data()), static_cast<qsizetype>(message.size()));
    };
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
