// The hand-off channel inside one process: a listener driven by the event
// loop and launches written as raw socket traffic or run through `hand_off`
// on a thread of their own (it blocks, as a launch does before any window).
#include "gui/main_window/single_instance.h"

#include "gui/theme/log_capture.h"

#include <QCoreApplication>
#include <QLocalSocket>
#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <gtest/gtest.h>

#include <atomic>

namespace qv {
namespace {

QString unique_name() {
    static int n = 0;
    return QStringLiteral("quivolt-test-%1-%2").arg(QCoreApplication::applicationPid()).arg(++n);
}

class SingleInstanceTest : public ::testing::Test {
protected:
    void SetUp() override {
        name = unique_name();
        listener = std::make_unique<SingleInstance>(nullptr, name);
        ASSERT_TRUE(listener->listen());
    }

    // A launch as raw traffic: each piece is written once the listener holds
    // the ones before; then the reply, or nothing when the sender closes.
    QByteArray send_raw(const QList<QByteArray> &pieces, bool close_after) {
        QLocalSocket s;
        s.connectToServer(name);
        EXPECT_TRUE(s.waitForConnected(20000));
        qsizetype sent = 0;
        for (qsizetype i = 0; i < pieces.size(); ++i) {
            s.write(pieces[i]);
            s.flush();
            sent += pieces[i].size();
            if (i + 1 < pieces.size()) {
                EXPECT_TRUE(QTest::qWaitFor([&] { return listener->buffered_bytes() == sent; }, 20000));
            }
        }
        if (close_after) {
            EXPECT_TRUE(QTest::qWaitFor([&] { return s.bytesToWrite() == 0 && listener->buffered_bytes() == sent; }, 20000));
            s.disconnectFromServer();
            return {};
        }
        // A message that gets no reply runs the wait out.
        (void)QTest::qWaitFor([&] { return s.bytesAvailable() > 0 || s.state() != QLocalSocket::ConnectedState; }, 3000);
        return s.readAll();
    }

    QString name;
    std::unique_ptr<SingleInstance> listener;
};

TEST_F(SingleInstanceTest, MessagesAreAcknowledgedAndOnlyArraysOfTextReachTheWindow) {
    struct Case {
        const char *what;
        QList<QByteArray> pieces;
        bool sender_closes;
        QByteArray reply;
        QList<QStringList> emitted;
        QString logged;
    };
    const QByteArray unicode = SingleInstance::encode({"/tmp/Ünïcode ♫.varr.json"});
    const Case cases[] = {
        {"in pieces", {"[\"quivolt://fo", "cus\", \"/tmp/song", ".varr.json\"]"}, false, "\x06",
         {{"quivolt://focus", "/tmp/song.varr.json"}}, {}},
        {"empty list", {"[]"}, false, "\x06", {{}}, {}},
        {"non-ASCII as escapes", {unicode}, false, "\x06", {{"/tmp/Ünïcode ♫.varr.json"}}, {}},
        {"an object", {"{\"args\": [\"x\"]}"}, false, "\x06", {},
         "Ignoring launch hand-off with unexpected shape: {\"args\":[\"x\"]}"},
        {"a number in the list", {"[\"a\", 1]"}, false, "\x06", {},
         "Ignoring launch hand-off with unexpected shape: [\"a\",1]"},
        {"half a message", {"[\"quivolt://fo"}, true, "", {}, "Ignoring malformed launch hand-off (14 bytes)"},
        {"oversized", {"[\"" + QByteArray(SingleInstance::MAX_MESSAGE_BYTES, 'a') + "\"]"}, false, "", {},
         "Ignoring oversized launch hand-off (more than 262144 bytes)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        QSignalSpy spy(listener.get(), &SingleInstance::message);
        test::LogCapture log("single_instance");
        EXPECT_EQ(send_raw(c.pieces, c.sender_closes), c.reply);
        if (c.sender_closes || !c.logged.isEmpty()) {
            EXPECT_TRUE(QTest::qWaitFor([&] { return !log.messages().isEmpty(); }, 20000));
        }
        QList<QStringList> emitted;
        for (const auto &args : spy) emitted << args.at(0).toStringList();
        EXPECT_EQ(emitted, c.emitted);
        if (c.logged.isEmpty()) { EXPECT_TRUE(log.messages().isEmpty()) << log.messages().join('\n').toStdString(); }
        else EXPECT_EQ(log.messages(), QStringList{c.logged});
    }
}

TEST_F(SingleInstanceTest, HandOffsBeforeTheWindowListensAreKeptAndDeliveredOnce) {
    EXPECT_EQ(send_raw({"[\"quivolt://focus\"]"}, false), "\x06");
    EXPECT_EQ(send_raw({"[\"second\"]"}, false), "\x06");
    QSignalSpy spy(listener.get(), &SingleInstance::message);  // the window connects now
    ASSERT_TRUE(QTest::qWaitFor([&] { return spy.size() == 2; }, 20000));
    EXPECT_EQ(spy[0][0].toStringList(), QStringList{"quivolt://focus"});
    EXPECT_EQ(spy[1][0].toStringList(), QStringList{"second"});

    QSignalSpy later(listener.get(), &SingleInstance::message);
    QCoreApplication::processEvents();
    EXPECT_EQ(later.size(), 0);  // nothing is delivered twice
}

// hand_off blocks as a launch does, so it runs on a thread of its own while
// this thread's event loop serves the listener.
TEST_F(SingleInstanceTest, ALaterLaunchHandsOverAndTheFirstOneOwnsTheChannelUntilShutdown) {
    QSignalSpy spy(listener.get(), &SingleInstance::message);
    std::atomic<int> handed{-1};
    const QStringList args{"quivolt://focus", "/tmp/a b.varr.json"};
    std::unique_ptr<QThread> launch(QThread::create([&] {
        SingleInstance later(nullptr, name);
        handed = later.hand_off(args) ? 1 : 0;
    }));
    launch->start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return launch->isFinished(); }, 10000));
    EXPECT_EQ(handed.load(), 1);
    ASSERT_EQ(spy.size(), 1);
    EXPECT_EQ(spy[0][0].toStringList(), args);

    listener->shutdown();
    listener->shutdown();
    EXPECT_FALSE(listener->is_listening());
    SingleInstance next(nullptr, name);
    EXPECT_FALSE(next.hand_off({}));  // nobody listens: this one is first
    EXPECT_TRUE(next.listen());
}

TEST(SingleInstanceNameTest, TheKeyReplacesTheWholeNameElseTheLoginNameIsUsed) {
    const QByteArray saved = qgetenv("QUIVOLT_INSTANCE_KEY");
    qputenv("QUIVOLT_INSTANCE_KEY", "my-own-key");
    EXPECT_EQ(SingleInstance::channel_name(), "my-own-key");
    qputenv("QUIVOLT_INSTANCE_KEY", "");
    const QString name = SingleInstance::channel_name();
    EXPECT_TRUE(name.startsWith("quivolt-single-instance-"));
    EXPECT_GT(name.size(), QString("quivolt-single-instance-").size());
    if (saved.isEmpty()) qunsetenv("QUIVOLT_INSTANCE_KEY");
    else qputenv("QUIVOLT_INSTANCE_KEY", saved);
}

} // namespace
} // namespace qv
