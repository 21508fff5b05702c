// The real program as child processes in a temp home with a channel of its
// own: hand-offs between launches, launches started together, a copy killed
// without cleaning up, and a hand-off that arrives while the first copy is
// still starting. Each copy runs offscreen; its console log is read back.
#include "core/app/keychain_secret_store.h"
#include "support/build_paths.h"
#include "core/app/secrets.h"
#include "support/temp_env.h"

#include <QCoreApplication>
#include <QSettings>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalSocket>
#include <QLockFile>
#include <QProcess>
#include <QTest>
#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace qv {
namespace {

const QString kProgram = qv::test::binary_path("/../quivolt-bin");

class Launch {
public:
    Launch(const QStringList &args, const QProcessEnvironment &env) {
        process_.setProcessEnvironment(env);
        process_.start(kProgram, args);
    }
    ~Launch() {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished(5000);
        }
    }
    QProcess &process() { return process_; }
    // Everything written to stderr so far.
    QString log() {
        err_ += QString::fromUtf8(process_.readAllStandardError());
        return err_;
    }
    bool wait_for_log(const QString &text, int ms = 20000) {
        return QTest::qWaitFor([&] { return log().contains(text); }, ms);
    }
    bool wait_for_exit(int ms = 20000) {
        return QTest::qWaitFor([&] { return process_.state() == QProcess::NotRunning; }, ms);
    }
    bool running() const { return process_.state() != QProcess::NotRunning; }

private:
    QProcess process_;
    QString err_;
};

class LaunchProcessTest : public test::TempEnvTest {
protected:
    void SetUp() override {
        TempEnvTest::SetUp();
        channel = path("channel");
        write_file(".config/Quivolt/Quivolt.conf", ("[General]\nproject_root=" + path("projects") + "\n").toUtf8());
    }

    QProcessEnvironment environment() const {
        QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
        e.insert("QT_QPA_PLATFORM", "offscreen");
        e.insert("QUIVOLT_INSTANCE_KEY", channel);
        e.insert("QUIVOLT_LOG_LEVEL", "DEBUG");
        e.remove("QUIVOLT_REGISTER_SCHEME");
        // No sound server for these launches: the device survey at start-up could
        // otherwise wait on a JACK server that other tests keep busy.
        e.insert("JACK_DEFAULT_SERVER", "quivolt-launch-test-none");
        e.insert("JACK_NO_START_SERVER", "1");
        return e;
    }
    std::unique_ptr<Launch> launch(const QStringList &args = {}, QProcessEnvironment env = {}) {
        return std::make_unique<Launch>(args, env.isEmpty() ? environment() : env);
    }
    // Someone listens on the channel (a connection that sends nothing is ignored).
    bool listening() const {
        QLocalSocket s;
        s.connectToServer(channel);
        return s.waitForConnected(200);
    }
    bool wait_for_listener(int ms = 20000) const {
        return QTest::qWaitFor([&] { return listening(); }, ms);
    }
    static int handed_over(Launch &l) { return l.log().contains("Another Quivolt is running; handed it") ? 1 : 0; }

    QString channel;
};

TEST_F(LaunchProcessTest, SelftestWinsOverEveryOtherArgument) {
    QProcess p;
    p.setProcessEnvironment(environment());
    p.start(kProgram, {"quivolt://focus", "--selftest", "--component-installer", "x"});
    ASSERT_TRUE(p.waitForFinished(20000));
    EXPECT_EQ(p.exitCode(), 0);
    EXPECT_EQ(p.readAllStandardOutput(), "SELFTEST OK 2.0.0\n");
    EXPECT_FALSE(QFileInfo::exists(channel));
}

// One copy runs; later launches hand over and exit without a window; raw
// traffic of other shapes is dropped as logged; after kill -9 the next launch
// replaces the dead copy's socket and takes hand-offs itself.
TEST_F(LaunchProcessTest, LaterLaunchesHandOverAndADeadCopysSocketIsReplaced) {
    auto first = launch();
    ASSERT_TRUE(first->wait_for_log("Main window shown")) << first->log().toStdString();

    auto second = launch({"quivolt://bogus-1"});
    ASSERT_TRUE(second->wait_for_exit());
    EXPECT_EQ(second->process().exitCode(), 0);
    EXPECT_TRUE(second->log().contains("Another Quivolt is running; handed it 1 arg(s) and exiting"))
        << second->log().toStdString();
    EXPECT_FALSE(second->log().contains("Main window shown"));
    ASSERT_TRUE(first->wait_for_log("Ignoring unknown deep link: 'quivolt://bogus-1'"));

    // Raw hand-offs: pieces form one message; other shapes are dropped as logged.
    const auto send = [&](const QList<QByteArray> &pieces, bool wait_ack) {
        QLocalSocket s;
        s.connectToServer(channel);
        EXPECT_TRUE(s.waitForConnected(20000));
        for (const QByteArray &piece : pieces) {
            s.write(piece);
            while (s.bytesToWrite() > 0 && s.waitForBytesWritten(20000)) {
            }
        }
        QByteArray reply;
        if (wait_ack && s.waitForReadyRead(20000)) reply = s.readAll();
        s.disconnectFromServer();
        return reply;
    };
    EXPECT_EQ(send({"[\"quivolt://bo", "gus-2\"]"}, true), "\x06");
    EXPECT_EQ(send({"{\"launch\": 1}"}, true), "\x06");
    send({"[\"quivolt://half"}, false);
    send({"[\"" + QByteArray(300 * 1024, 'x') + "\"]"}, false);
    ASSERT_TRUE(first->wait_for_log("Ignoring oversized launch hand-off"));
    ASSERT_TRUE(first->wait_for_log("Ignoring malformed launch hand-off (16 bytes)"));
    const QString log = first->log();
    EXPECT_EQ(log.count("Ignoring unknown deep link: 'quivolt://bogus-2'"), 1);
    EXPECT_TRUE(log.contains("Ignoring launch hand-off with unexpected shape: {\"launch\":1}"));

    first->process().kill();
    ASSERT_TRUE(first->wait_for_exit());
    ASSERT_TRUE(QFileInfo::exists(channel)) << "a killed copy leaves its socket behind";
    ASSERT_FALSE(listening());

    auto third = launch();
    ASSERT_TRUE(third->wait_for_log("Main window shown")) << third->log().toStdString();
    auto fourth = launch({"quivolt://bogus-4"});
    ASSERT_TRUE(fourth->wait_for_exit());
    EXPECT_EQ(fourth->process().exitCode(), 0);
    EXPECT_EQ(handed_over(*fourth), 1);
    EXPECT_TRUE(third->wait_for_log("Ignoring unknown deep link: 'quivolt://bogus-4'"));
}

// The test holds the launch lock until all five have found nobody listening,
// so they really decide together.
TEST_F(LaunchProcessTest, FiveLaunchesAtOnceLeaveOneRunningCopy) {
    auto held = std::make_unique<QLockFile>(channel + ".lock");
    ASSERT_TRUE(held->tryLock(0));
    std::vector<std::unique_ptr<Launch>> launches;
    for (int i = 0; i < 5; ++i) launches.push_back(launch());
    for (auto &l : launches)
        ASSERT_TRUE(l->wait_for_log("No running Quivolt answered; taking the launch lock")) << l->log().toStdString();
    held.reset();
    const auto exited = [&] {
        int n = 0;
        for (auto &l : launches) n += l->running() ? 0 : 1;
        return n;
    };
    ASSERT_TRUE(QTest::qWaitFor([&] { return exited() == 4; }, 60000)) << exited();
    int handed = 0;
    Launch *survivor = nullptr;
    for (auto &l : launches) {
        if (l->running()) {
            survivor = l.get();
            continue;
        }
        EXPECT_EQ(l->process().exitCode(), 0);
        EXPECT_FALSE(l->log().contains("Main window shown")) << l->log().toStdString();
        handed += handed_over(*l);
    }
    EXPECT_EQ(handed, 4);
    ASSERT_NE(survivor, nullptr);
    EXPECT_TRUE(survivor->wait_for_log("Main window shown"));
    EXPECT_FALSE(survivor->log().contains("Could not listen for launch hand-offs"));
    EXPECT_TRUE(listening());
}

// The first copy is held in its plugin step, after it listens and before its
// window exists; a launch then hands over and is acknowledged at once, and the
// window still gets the arguments once it is up.
TEST_F(LaunchProcessTest, AHandOffDuringStartUpReachesTheWindow) {
    const QString plugins = path(".local/share/Quivolt/plugins");
    ASSERT_TRUE(QDir().mkpath(plugins));
    ASSERT_TRUE(QFile::copy(qv::test::binary_path("/test_plugins/out/qvtest_gate.so"), plugins + "/qvtest_gate.so"));
    QProcessEnvironment env = environment();
    const QString gate = path("gate");
    env.insert("QUIVOLT_TEST_GATE", gate);

    auto first = launch({}, env);
    ASSERT_TRUE(wait_for_listener());
    auto second = launch({"quivolt://during-start-up"});
    ASSERT_TRUE(second->wait_for_log("Connected to the running Quivolt")) << second->log().toStdString();
    EXPECT_FALSE(first->log().contains("Main window shown"));
    write_file("gate", "open");

    ASSERT_TRUE(second->wait_for_exit());
    EXPECT_EQ(second->process().exitCode(), 0);
    EXPECT_TRUE(second->log().contains("handed it 1 arg(s) and exiting")) << second->log().toStdString();
    ASSERT_TRUE(first->wait_for_log("Ignoring unknown deep link: 'quivolt://during-start-up'"))
        << first->log().toStdString();
    const QString log = first->log();
    EXPECT_LT(log.indexOf("Main window shown"), log.indexOf("Ignoring unknown deep link"));
}

// The credential store can be used only once the application object exists;
// a plaintext copy an earlier version left in the settings moves there at start.
TEST_F(LaunchProcessTest, APlaintextSecretMovesIntoTheCredentialStoreAtStart) {
    if (qgetenv("QUIVOLT_KEYRING") != "1")
        GTEST_SKIP() << "QUIVOLT_KEYRING=1 not set: no unlocked Secret Service to test against";
    const QString value = "genius-" + QString::number(QCoreApplication::applicationPid());
    write_file(".config/Quivolt/Quivolt.conf",
               ("[General]\nproject_root=" + path("projects") + "\ngenius_key=" + value + "\n").toUtf8());
    auto first = launch();
    ASSERT_TRUE(first->wait_for_log("Main window shown")) << first->log().toStdString();
    // The move runs in the background, beside the start-up.
    EXPECT_TRUE(first->wait_for_log("Moved 1 stored secret(s) into the credential store")) << first->log().toStdString();
    first.reset();

    EXPECT_FALSE(QSettings(path(".config/Quivolt/Quivolt.conf"), QSettings::IniFormat).contains("genius_key"));
    KeychainSecretStore store(QString::fromLatin1(SECRET_SERVICE));
    EXPECT_EQ(store.read("genius_key").value, value);
    (void)store.remove("genius_key");
}

} // namespace
} // namespace qv
