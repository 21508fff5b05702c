/*
 * Drives the live MIDI sender against a fake backend that records the bytes sent to each port.
 * Events are loaded and sorted by time, then fire_window sends those the playhead crosses, while
 * send_events sends directly and send_program sends the leading program change. The sender
 * remembers which notes are sounding, so that panic or a change of port can release them. It also
 * remembers a program change sent ahead of its time, so that the next crossing does not repeat it.
 * The remaining tests cover failed opens and sends, a sink in place of a port, and the lookup of
 * the backend.
 */
#include "core/livemidi/live_midi_sender.h"
#include "core/app/log_capture.h"
#include "fakes/fake_midi_backend.h"

#include <gtest/gtest.h>

using namespace qv;
using qv::test::FakeMidiBackend;

namespace {

const QString PORT = QStringLiteral("Stage Synth");

// Leaving out data2 is not the same as passing 0: a note without it goes out at full velocity,
// while a note with 0 is a release.
MidiEvent ev(double ms, const char *kind, int channel = 0, int data1 = 0,
             std::optional<int> data2 = std::nullopt) {
    MidiEvent e;
    e.abs_ms = ms;
    e.kind = QString::fromLatin1(kind);
    e.channel = channel;
    e.data1 = data1;
    e.data2 = data2;
    return e;
}

QByteArray hex(const char *text) { return QByteArray::fromHex(QByteArray(text)); }

class LiveMidiSenderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The second port gives the tests somewhere to switch to.
        backend->ports = {PORT, QStringLiteral("Other")};
        installed = backend->install();
    }

    // The sender on PORT, with the given events loaded.
    std::unique_ptr<LiveMidiSender> sender_on_port(std::vector<MidiEvent> events = {}) {
        auto s = std::make_unique<LiveMidiSender>(PORT);
        EXPECT_TRUE(s->is_active());
        s->load_events(std::move(events));
        return s;
    }
    // Traffic on PORT alone, oldest first. The reference lets a test clear what was sent so far
    // and check just the next step.
    std::vector<QByteArray> &wire() { return backend->sent[PORT]; }

    std::shared_ptr<FakeMidiBackend> backend = std::make_shared<FakeMidiBackend>();
    // Declared after backend, so it is destroyed first, while the fixture still holds the backend.
    std::unique_ptr<FakeMidiBackend::Installed> installed;
};

} // namespace

TEST_F(LiveMidiSenderTest, EncodesEachKindAsItsMidiBytes) {
    MidiEvent sysex = ev(0, "sysex");
    sysex.payload = hex("F043104C00007FF7");
    MidiEvent short_sysex = ev(0, "sysex");
    short_sysex.payload = hex("F0");
    MidiEvent no_payload = ev(0, "sysex");

    // Channels keep their low 4 bits and data bytes their low 7, so channel 17 becomes 1 and data
    // 200 becomes 72 (0x48), giving C1 48. A missing control value is sent as 0 and a missing
    // velocity as 127 (0x7F).
    const struct {
        const char *what;
        MidiEvent event;
        const char *bytes;  // nullptr: nothing is sent
    } cases[] = {
        {"program change", ev(0, "pc", 2, 5), "C205"},
        {"control change without value", ev(0, "cc", 0, 7), "B00700"},
        {"control change", ev(0, "cc", 15, 74, 127), "BF4A7F"},
        {"note without velocity", ev(0, "note", 0, 60), "903C7F"},
        {"note off by velocity 0", ev(0, "note", 0, 60, 0), "903C00"},
        {"channel 17 and data 200 wrap", ev(0, "pc", 17, 200), "C148"},
        {"value 130 wraps", ev(0, "cc", 0, 1, 130), "B00102"},
        {"system exclusive", sysex, "F043104C00007FF7"},
        {"song select", ev(0, "song_select", 0, 12), "F30C"},
        {"start", ev(0, "start"), "FA"},
        {"continue", ev(0, "continue"), "FB"},
        {"stop", ev(0, "stop"), "FC"},
        {"one-byte system exclusive", short_sysex, nullptr},
        {"system exclusive without payload", no_payload, nullptr},
        {"unknown kind", ev(0, "aftertouch", 0, 1, 2), nullptr},
    };
    auto sender = sender_on_port();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // One sender serves all the cases, so bytes from the case before must go first.
        wire().clear();
        sender->send_events({c.event});
        if (c.bytes) {
            ASSERT_EQ(wire().size(), 1u);
            EXPECT_EQ(wire()[0].toHex().toUpper(), QByteArray(c.bytes));
        } else {
            EXPECT_TRUE(wire().empty());
        }
    }
}

TEST_F(LiveMidiSenderTest, WindowsSendEachEventOnceAsThePlayheadMovesForward) {
    auto sender = sender_on_port({ev(1030, "cc", 0, 2, 2), ev(1000, "cc", 0, 1, 1),
                                  ev(0, "cc", 0, 9, 9), ev(1060, "cc", 0, 3, 3)});
    // Sorted by time on load.
    EXPECT_EQ(sender->events().front().abs_ms, 0.0);

    // Song time can be negative before the downbeat; this window catches the event at 0.
    sender->fire_window(-40, 10);
    ASSERT_EQ(wire().size(), 1u);
    EXPECT_EQ(wire()[0], hex("B00909"));

    wire().clear();
    sender->fire_window(1000, 1030);  // lower bound exclusive, upper inclusive
    ASSERT_EQ(wire().size(), 1u);
    EXPECT_EQ(wire()[0], hex("B00202"));

    wire().clear();
    // This window starts where the last one ended. The event at 1030 went out there as its upper
    // bound and is not sent again as the lower bound here.
    sender->fire_window(1030, 1060);
    ASSERT_EQ(wire().size(), 1u);
    EXPECT_EQ(wire()[0], hex("B00303"));

    wire().clear();
    sender->fire_window(2000, 1000);  // backwards: nothing is replayed
    EXPECT_TRUE(wire().empty());

    // A window that includes its start (play, seek or loop) sends the event on it.
    sender->fire_window(1000, 1020, true);
    ASSERT_EQ(wire().size(), 1u);
    EXPECT_EQ(wire()[0], hex("B00101"));
}

TEST_F(LiveMidiSenderTest, EqualTimesKeepTheirGivenOrder) {
    // The program change at 100 is given out of order, so loading has to sort; the three events at
    // 500 must come through that sort in the order given.
    auto sender = sender_on_port({ev(500, "cc", 0, 1, 1), ev(100, "pc", 0, 4),
                                  ev(500, "cc", 0, 2, 2), ev(500, "cc", 0, 3, 3)});
    sender->fire_window(400, 500);
    ASSERT_EQ(wire().size(), 3u);
    EXPECT_EQ(wire()[0], hex("B00101"));
    EXPECT_EQ(wire()[1], hex("B00202"));
    EXPECT_EQ(wire()[2], hex("B00303"));
}

TEST_F(LiveMidiSenderTest, SendProgramSendsOnlyTheEarliestProgramChange) {
    // Without a program change in the song there is nothing to send, and the control change at 0
    // is no substitute.
    auto none = sender_on_port({ev(0, "cc", 0, 1, 1)});
    none->send_program();
    EXPECT_TRUE(wire().empty());

    // Earliest means by time, not by place in the list: program 4 at 10 ms wins over program 8 at
    // 9000 ms, which is listed first.
    auto several = sender_on_port({ev(9000, "pc", 0, 8), ev(0, "cc", 0, 1, 1), ev(10, "pc", 0, 4)});
    several->send_program();
    ASSERT_EQ(wire().size(), 1u);
    EXPECT_EQ(wire()[0], hex("C004"));
}

TEST_F(LiveMidiSenderTest, LeadingProgramChangeGoesOutOnceWhenPlayStartsBeforeTheDownbeat) {
    // send_program sends the change at 0 early. The window (-30, 0] then skips that event but
    // still sends the control change at the same time, and the later change at 40 goes out as
    // usual in (30, 60].
    auto sender = sender_on_port({ev(0, "pc", 6, 11), ev(0, "cc", 6, 75, 127), ev(40, "pc", 6, 12)});
    sender->send_program();  // play start at -60 ms
    sender->fire_window(-60, -30);
    sender->fire_window(-30, 0);
    sender->fire_window(0, 30);
    sender->fire_window(30, 60);
    const std::vector<QByteArray> expected = {hex("C60B"), hex("B64B7F"), hex("C60C")};
    EXPECT_EQ(wire(), expected);

    // Once the playhead has passed it, a later crossing sends it again (a seek
    // back before the downbeat is a new pass over the song).
    wire().clear();
    // The skip was used up by the first crossing, so both events at 0 go out; the change at 40
    // lies outside this window.
    sender->fire_window(-20, 10);
    EXPECT_EQ(wire(), (std::vector<QByteArray>{hex("C60B"), hex("B64B7F")}));
}

TEST_F(LiveMidiSenderTest, ProgramSentAfterTheDownbeatDoesNotHideALaterCrossing) {
    auto sender = sender_on_port({ev(0, "pc", 0, 3)});
    sender->send_program();  // play start at 5 s
    // The playhead is already past the event at 0 here, so the early send must not suppress the
    // crossing in the next window. The program is therefore expected twice.
    sender->fire_window(5000, 5030);
    sender->fire_window(-10, 20);  // the user went back before the downbeat
    EXPECT_EQ(wire(), (std::vector<QByteArray>{hex("C003"), hex("C003")}));
}

TEST_F(LiveMidiSenderTest, StopReleasesEveryNoteLeftSounding) {
    // Notes 60 and 64 are never released by the song, on channels 0 and 1. Note 67 is, by its
    // second event with velocity 0.
    auto sender = sender_on_port({ev(10, "note", 0, 60), ev(20, "note", 1, 64, 90),
                                  ev(30, "note", 0, 67, 100), ev(40, "note", 0, 67, 0)});
    sender->fire_window(0, 50);
    wire().clear();

    // Releases come first, as note-ons with velocity 0, followed by controller 123 (0x7B) on each
    // channel that played.
    sender->panic();
    // Note 67 was already released by the song itself; All Notes Off goes to
    // the two channels that played notes.
    EXPECT_EQ(wire(), (std::vector<QByteArray>{hex("903C00"), hex("914000"), hex("B07B00"), hex("B17B00")}));

    wire().clear();
    sender->panic();  // nothing played since: nothing to silence
    EXPECT_TRUE(wire().empty());

    // Control changes hold no notes: their channel gets no All Notes Off.
    sender->send_events({ev(0, "cc", 5, 7, 100), ev(0, "note", 9, 36, 0), ev(0, "note", 2, 50)});
    wire().clear();
    // Channel 9 saw only a release, which leaves nothing sounding, so channel 2 alone is silenced.
    sender->panic();
    EXPECT_EQ(wire(), (std::vector<QByteArray>{hex("923200"), hex("B27B00")}));
}

TEST_F(LiveMidiSenderTest, SwitchingPortsReleasesNotesOnTheOldPort) {
    auto sender = sender_on_port({ev(10, "note", 2, 48)});
    sender->fire_window(0, 10);
    // The release has to go out before the old port is closed, because the new port knows nothing
    // of the note.
    ASSERT_TRUE(sender->open(QStringLiteral("Other")));
    // A switch sends just the release of the held note, without the All Notes Off that panic adds.
    EXPECT_EQ(wire(), (std::vector<QByteArray>{hex("92307F"), hex("923000")}));
    EXPECT_TRUE(backend->sent[QStringLiteral("Other")].empty());
    EXPECT_EQ(backend->closed, 1);
    EXPECT_EQ(sender->port_name(), QStringLiteral("Other"));
}

TEST_F(LiveMidiSenderTest, OpenFailuresLeaveTheSenderWithoutAPort) {
    backend->refuse_open = {QStringLiteral("Other")};
    auto sender = sender_on_port();
    ASSERT_EQ(sender->port_name(), PORT);

    // Capture starts before the failing open so that its message is caught.
    test::LogCapture log;
    // The old port is given up even though the new one cannot be opened; the sender does not fall
    // back to it.
    const Status refused = sender->open(QStringLiteral("Other"));
    EXPECT_FALSE(refused);
    EXPECT_FALSE(sender->is_active());
    EXPECT_FALSE(sender->port_name().has_value());
    EXPECT_TRUE(log.text().contains("Could not open MIDI out 'Other': port is busy"))
        << log.text().toStdString();

    ASSERT_TRUE(sender->open(PORT));
    // The status is false although closing is what was asked for: it tells whether a port is open
    // afterwards.
    EXPECT_FALSE(sender->open(QString()));  // an empty name closes
    EXPECT_FALSE(sender->is_active());
    // PORT was closed twice, by the refused switch and by the empty name. The refused open adds no
    // close of its own.
    EXPECT_EQ(backend->closed, 2);
}

TEST_F(LiveMidiSenderTest, FailedSendIsDroppedAndTheNextGoesOut) {
    auto sender = sender_on_port();
    // The first send fails and is not retried. The port stays in use, so the second event of the
    // same call still goes out.
    backend->fail_sends = 1;
    sender->send_events({ev(0, "pc", 0, 1), ev(0, "pc", 0, 2)});
    EXPECT_EQ(wire(), std::vector<QByteArray>{hex("C002")});
}

TEST_F(LiveMidiSenderTest, SinkReceivesEventsUnchangedInPlaceOfAPort) {
    std::vector<MidiEvent> received;
    // With a sink the port name is not used: no port is opened, yet the sender counts as active.
    LiveMidiSender sender(PORT, [&](const MidiEvent &e) { received.push_back(e); });
    EXPECT_TRUE(sender.is_active());
    EXPECT_FALSE(sender.port_name().has_value());
    EXPECT_EQ(backend->opened, 0);

    // Channel 17 and data 200 would wrap when encoded to bytes. The sink must get them as they
    // are, along with the text in note.
    MidiEvent odd = ev(12.5, "pc", 17, 200);
    odd.note = QStringLiteral("Rig 201");
    sender.send_events({odd});
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0], odd);
}

TEST_F(LiveMidiSenderTest, InertSenderSendsNothing) {
    LiveMidiSender sender;
    EXPECT_FALSE(sender.is_active());
    // Both events lie inside the window fired below, so silence comes from having no port and not
    // from having nothing due.
    sender.load_events({ev(0, "pc", 0, 1), ev(10, "note", 0, 60)});
    sender.send_program();
    sender.fire_window(-10, 20);
    sender.panic();
    // Looks at the whole record rather than wire(), which would add an entry for PORT by looking
    // it up.
    EXPECT_TRUE(backend->sent.empty());
}

TEST_F(LiveMidiSenderTest, BackendIsLookedUpAgainUntilOneLoads) {
    int attempts = 0;
    std::shared_ptr<FakeMidiBackend> later;
    // Returns null until later is set, and counts its calls so the test can tell a fresh lookup
    // from a kept backend.
    set_midi_backend_loader([&]() -> std::shared_ptr<MidiBackend> {
        ++attempts;
        return later;
    });
    EXPECT_FALSE(LiveMidiSender::available());
    EXPECT_TRUE(LiveMidiSender::list_ports().isEmpty());
    LiveMidiSender sender;
    // Without a backend, open reports failure; the same sender can open the port once one has
    // loaded.
    EXPECT_FALSE(sender.open(PORT));

    later = backend;  // installed while the program runs
    EXPECT_TRUE(LiveMidiSender::available());
    EXPECT_EQ(LiveMidiSender::list_ports(), backend->ports);
    EXPECT_TRUE(sender.open(PORT));
    // The count is taken after a successful load, so any further call of the loader would show.
    const int before = attempts;
    EXPECT_TRUE(LiveMidiSender::available());
    EXPECT_EQ(attempts, before);  // a loaded backend is kept

    // Being available takes a working port list as well as a loaded backend.
    backend->fail_listing = true;  // loads, but cannot list: not available
    EXPECT_FALSE(LiveMidiSender::available());
    EXPECT_TRUE(LiveMidiSender::list_ports().isEmpty());
}
