// The hand-off channel inside one process: a listener driven by the event
// loop and launches written as raw socket traffic or run through `hand_off`
// on a thread of their own (it blocks, as a launch does before any window).
#include "gui/main_window/single_instance.h"

#include "gui/theme/log_capture.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTemporaryDir>
#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <gtest/gtest.h>

#include <atomic>

#include <sys/stat.h>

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

// The running copy frozen (its GUI thread stopped, as under SIGSTOP) while a
// launch comes: the launch tells its user and exits instead of opening a
// second window, the frozen copy's channel is left alone, and when it comes
// back it drops the hand-off whose sender went unconfirmed. One action per
// launch, never two copies.
TEST_F(SingleInstanceTest, AFrozenRunningCopyGetsNeitherASecondCopyNorALateAction) {
    QSignalSpy spy(listener.get(), &SingleInstance::message);
    bool exits = false, told = false, second_listens = true;
    // This thread is the running copy's and does not turn while the launch runs.
    std::unique_ptr<QThread> launch(QThread::create([&] {
        SingleInstance later(nullptr, name);
        later.set_ack_timeout_ms(300);
        exits = later.hand_off({"quivolt://open?song=1"});
        told = later.running_copy_not_answering();
        if (!exits) second_listens = later.listen();
        else second_listens = SingleInstance(nullptr, name).listen();  // a copy that ran on anyway
    }));
    launch->start();
    ASSERT_TRUE(launch->wait(20000));
    EXPECT_TRUE(exits);
    EXPECT_TRUE(told);
    EXPECT_FALSE(second_listens) << "a socket that still accepts connections was taken over";

    // The running copy comes back.
    for (int i = 0; i < 100; ++i) {
        QCoreApplication::processEvents();
        QThread::msleep(2);
    }
    EXPECT_EQ(spy.size(), 0) << "a hand-off nobody waits for any more was acted on";
    EXPECT_TRUE(listener->is_listening());

    // A launch while it turns is handed over once.
    std::atomic<int> handed{-1};
    std::unique_ptr<QThread> next(QThread::create([&] {
        SingleInstance later(nullptr, name);
        handed = later.hand_off({"quivolt://focus"}) && !later.running_copy_not_answering() ? 1 : 0;
    }));
    next->start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return next->isFinished(); }, 20000));
    EXPECT_EQ(handed.load(), 1);
    ASSERT_EQ(spy.size(), 1);
    EXPECT_EQ(spy[0][0].toStringList(), QStringList{"quivolt://focus"});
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

// Sets environment variables for one test and puts the old values back.
class ScopedEnv {
public:
    void set(const char *name, const QByteArray &value) {
        if (!saved_.contains(name)) saved_.insert(name, qEnvironmentVariableIsSet(name) ? qgetenv(name) : QByteArray());
        if (value.isNull()) qunsetenv(name);
        else qputenv(name, value);
    }
    ~ScopedEnv() {
        for (auto it = saved_.cbegin(); it != saved_.cend(); ++it) {
            if (it.value().isNull()) qunsetenv(it.key().constData());
            else qputenv(it.key().constData(), it.value());
        }
    }

private:
    QHash<QByteArray, QByteArray> saved_;
};

int mode_of(const QString &path) {
    struct stat st {};
    return lstat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 0777) : -1;
}

// Without a key the channel lives in a folder only this user can enter, so
// another account's listener on the old shared name is never handed anything.
class SingleInstanceChannelTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(runtime.isValid() && cache.isValid());
        env.set("QUIVOLT_INSTANCE_KEY", QByteArray());
        env.set("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
        env.set("XDG_CACHE_HOME", QFile::encodeName(cache.path()));
        QFile::setPermissions(runtime.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
    QTemporaryDir runtime, cache;
    ScopedEnv env;
};

TEST_F(SingleInstanceChannelTest, TheChannelFolderIsPrivateAndFollowsTheRuntimeFolderOrTheCache) {
    const QString fallback = cache.path() + "/quivolt-runtime";
    struct Case {
        const char *what;
        int runtime_mode;
        int fallback_mode;  // 0: the fallback folder does not exist yet
        QString expected_dir;
    };
    const Case cases[] = {
        {"private runtime folder", 0700, 0, runtime.path()},
        {"runtime folder others can read", 0755, 0, fallback},
        {"fallback left open is closed", 0755, 0755, fallback},
        {"fallback already private", 0711, 0700, fallback},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        QDir(fallback).removeRecursively();
        if (c.fallback_mode) {
            ASSERT_TRUE(QDir().mkpath(fallback));
            ASSERT_EQ(chmod(QFile::encodeName(fallback).constData(), mode_t(c.fallback_mode)), 0);
        }
        ASSERT_EQ(chmod(QFile::encodeName(runtime.path()).constData(), mode_t(c.runtime_mode)), 0);
        const QString channel = SingleInstance::channel_name();
        EXPECT_EQ(QFileInfo(channel).absolutePath(), c.expected_dir);
        EXPECT_EQ(mode_of(c.expected_dir) & 077, 0);
    }
    // A link in place of the fallback folder is not followed.
    ASSERT_EQ(chmod(QFile::encodeName(runtime.path()).constData(), 0755), 0);
    QDir(fallback).removeRecursively();
    QTemporaryDir elsewhere;
    ASSERT_TRUE(QFile::link(elsewhere.path(), fallback));
    EXPECT_EQ(SingleInstance::channel_name(), QString());
    SingleInstance none;
    EXPECT_FALSE(none.hand_off({"/tmp/a.varr.json"}));
    EXPECT_FALSE(none.listen());
}

TEST_F(SingleInstanceChannelTest, AListenerOnTheOldSharedNameIsNeverHandedAnything) {
    const QString old_name = QFileInfo(SingleInstance::channel_name()).fileName();
    ASSERT_TRUE(old_name.startsWith("quivolt-single-instance-"));
    QLocalServer intruder;
    QLocalServer::removeServer(old_name);
    ASSERT_TRUE(intruder.listen(old_name));

    SingleInstance launch;
    EXPECT_FALSE(launch.hand_off({"/home/me/secret-chart.varr.json"}));
    QCoreApplication::processEvents();
    EXPECT_FALSE(intruder.hasPendingConnections());
    EXPECT_TRUE(launch.listen());
}

TEST_F(SingleInstanceChannelTest, OnlyAnAcknowledgedHandOffCounts) {
    // Something on the channel that takes the bytes and never answers.
    QLocalServer mute;
    QLocalServer::removeServer(SingleInstance::channel_name());
    ASSERT_TRUE(mute.listen(SingleInstance::channel_name()));
    SingleInstance launch;
    launch.set_ack_timeout_ms(300);
    EXPECT_TRUE(launch.hand_off({"quivolt://focus"})) << "a launch never runs beside what holds the channel";
    EXPECT_TRUE(launch.running_copy_not_answering());
    mute.close();

    // The running copy in the same home takes it.
    SingleInstance running;
    ASSERT_TRUE(running.listen());
    QSignalSpy spy(&running, &SingleInstance::message);
    std::atomic<int> handed{-1};
    std::unique_ptr<QThread> later(QThread::create([&] {
        SingleInstance second;
        handed = second.hand_off({"quivolt://focus"}) ? 1 : 0;
    }));
    later->start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return later->isFinished(); }, 20000));
    EXPECT_EQ(handed.load(), 1);
    ASSERT_EQ(spy.size(), 1);
    EXPECT_EQ(spy[0][0].toStringList(), QStringList{"quivolt://focus"});
}

TEST_F(SingleInstanceTest, ConnectionsAndWaitingHandOffsAreCapped) {
    std::vector<std::unique_ptr<QLocalSocket>> idle;
    for (int i = 0; i < SingleInstance::MAX_CONNECTIONS + 4; ++i) {
        idle.push_back(std::make_unique<QLocalSocket>());
        idle.back()->connectToServer(name);
        ASSERT_TRUE(idle.back()->waitForConnected(20000));
    }
    // The listener drops what is over the cap, so some of the idle ones close.
    EXPECT_TRUE(QTest::qWaitFor([&] {
        int open = 0;
        for (auto &s : idle) {
            s->waitForReadyRead(0);
            open += s->state() == QLocalSocket::ConnectedState;
        }
        return open == SingleInstance::MAX_CONNECTIONS;
    }, 20000));
    idle.clear();
    ASSERT_TRUE(QTest::qWaitFor([&] { return listener->connection_count() == 0; }, 20000));

    for (int i = 0; i < SingleInstance::MAX_QUEUED + 3; ++i)
        EXPECT_EQ(send_raw({SingleInstance::encode({QString::number(i)})}, false), "\x06");
    QSignalSpy spy(listener.get(), &SingleInstance::message);
    ASSERT_TRUE(QTest::qWaitFor([&] { return spy.size() == SingleInstance::MAX_QUEUED; }, 20000));
    QCoreApplication::processEvents();
    EXPECT_EQ(spy.size(), SingleInstance::MAX_QUEUED);
    EXPECT_EQ(spy.first()[0].toStringList(), QStringList{"0"});
}

TEST(SingleInstanceNameTest, TheKeyReplacesTheWholeNameElseTheLoginNameIsUsed) {
    const QByteArray saved = qgetenv("QUIVOLT_INSTANCE_KEY");
    qputenv("QUIVOLT_INSTANCE_KEY", "my-own-key");
    EXPECT_EQ(SingleInstance::channel_name(), "my-own-key");
    qputenv("QUIVOLT_INSTANCE_KEY", "");
    const QString name = QFileInfo(SingleInstance::channel_name()).fileName();
    EXPECT_TRUE(name.startsWith("quivolt-single-instance-"));
    EXPECT_GT(name.size(), QString("quivolt-single-instance-").size());
    if (saved.isEmpty()) qunsetenv("QUIVOLT_INSTANCE_KEY");
    else qputenv("QUIVOLT_INSTANCE_KEY", saved);
}

} // namespace
} // namespace qv
