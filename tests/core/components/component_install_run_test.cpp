/*
 * Runs ComponentInstallRun against real child processes and checks its outcome, the lines it hands
 * on and what a cancel leaves behind. Small shell scripts stand in for the installer in the first
 * tests; the last one starts the built program against a fake package index. A run takes a kind, a
 * list of commands and a presence test: the commands go in order, each output line reaches the
 * callback, and the presence test has its say once the commands have succeeded. The callback is
 * also where the tests cancel or start a competing run, since the run is surely active at that
 * moment.
 */
#include "core/components/component_install_run.h"
#include "support/build_paths.h"
#include "core/components/components.h"
#include "fakes/fake_package_index.h"
#include "support/temp_env.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>
#include <gtest/gtest.h>

#include <csignal>
#include <thread>

using namespace qv;
using namespace qv::test;

namespace {

const QString kProgram = qv::test::binary_path("/../quivolt-bin");

QStringList sh(const QString &script) { return {"/bin/sh", "-c", script}; }

// A process that is gone or only waits to be reaped.
bool process_ended(qint64 pid) {
    // Linux keeps a process's state in this file, and the entry vanishes once the process is
    // reaped, so a failed open counts as ended.
    QFile stat(QString("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) return true;
    const QByteArray text = stat.readAll();
    // The text reads like "42 (sleep) Z 1". The name in brackets may itself hold spaces or
    // brackets, so the search is for the last one: here it is at index 9 and the state letter at
    // 11. An empty read gives -1 and counts as still running, which leaves the answer to the next
    // poll.
    const qsizetype close = text.lastIndexOf(')');
    return close >= 0 && text.mid(close + 2, 1) == "Z";
}

// Waits for the kernel to finish a process that was sent SIGKILL.
bool ends_soon(qint64 pid) {
    // Polls every 20 ms for at most 10 seconds. The process is looked at before the deadline, so
    // one that has already ended passes without any wait.
    QDeadlineTimer deadline(10'000);
    while (!process_ended(pid)) {
        if (deadline.hasExpired()) return false;
        QThread::msleep(20);
    }
    return true;
}

class InstallRunTest : public TempEnvTest {
protected:
    void SetUp() override {
        TempEnvTest::SetUp();
        // The search path is reached through free functions and not through the fixture, so an
        // entry left by one test would be seen by the next. It is cleared on both sides of each
        // test.
        clear_component_search_path();
    }
    void TearDown() override {
        clear_component_search_path();
        TempEnvTest::TearDown();
    }
};

} // namespace

TEST_F(InstallRunTest, OutcomesFollowTheCommandsAndThePresenceTest) {
    struct Case {
        ComponentKind kind;
        std::vector<QStringList> commands;
        bool installed;
        bool ok;
        QString message;
    };
    // A failed command outranks the presence test: the "exit 3" row says installed and still
    // fails. With exit code 0 everywhere the presence test decides, as the last two rows show. The
    // MIDI row with exit code 1 gets its own message instead of the exit code one, because its
    // output names a missing distribution.
    const std::vector<Case> cases = {
        {ComponentKind::MlEngine, {sh("echo one"), sh("echo two")}, true, true, "Engine installed."},
        {ComponentKind::MidiDeps, {sh("true")}, true, true, "Live MIDI is ready."},
        {ComponentKind::MlEngine, {sh("exit 3"), sh("echo never")}, true, false,
         "The installer exited with code 3 - see the log below."},
        {ComponentKind::MidiDeps, {sh("echo 'ERROR: No matching distribution found for rtmidi_binding>=1.5'; exit 1")},
         true, false,
         "No prebuilt live MIDI package exists for this runtime - the packaged download of Quivolt includes it; see "
         "the log."},
        {ComponentKind::MlEngine, {sh("true")}, false, false,
         "Install finished but the engine still won't import - see the log below."},
        {ComponentKind::MidiDeps, {sh("true")}, false, false, "Install finished but MIDI still won't load - see the log."},
    };
    for (const Case &c : cases) {
        ComponentInstallRun run(c.kind, c.commands, [&] { return c.installed; });
        QStringList lines;
        const InstallOutcome out = run.run([&](const QString &l) { lines << l; });
        EXPECT_EQ(out.ok, c.ok) << c.message.toStdString();
        EXPECT_EQ(out.message, c.message);
        // This compares whole lines. The echoed command line "$ /bin/sh -c echo never" would not
        // match, only output of the command itself.
        EXPECT_FALSE(lines.contains("never")) << "a failed command ends the run";
    }

    // A program that cannot be started has no exit code, so it has a message of its own, even
    // though the presence test would say yes.
    ComponentInstallRun missing(ComponentKind::MlEngine, {{"/no/such/installer", "install"}}, [] { return true; });
    const InstallOutcome out = missing.run([](const QString &) {});
    EXPECT_FALSE(out.ok);
    EXPECT_TRUE(out.message.startsWith("Could not run the installer: ")) << out.message.toStdString();
}

TEST_F(InstallRunTest, OutputLinesArePassedOnAsTheyCome) {
    // After C++ unescaping, printf gets \n and \377. The latter is the byte 0xFF, which is never
    // valid in UTF-8 and so must arrive as the replacement character without losing the rest of
    // its line.
    ComponentInstallRun run(ComponentKind::MlEngine, {sh("printf 'Collecting demucs   \\n\\377bad\\nno newline  '; echo err >&2")},
                            [] { return true; });
    QStringList lines;
    ASSERT_TRUE(run.run([&](const QString &l) { lines << l; }).ok);
    ASSERT_EQ(lines.size(), 4) << lines.join("|").toStdString();
    // The command itself is the first line, its words joined by spaces with no quoting added.
    EXPECT_EQ(lines[0], "$ /bin/sh -c printf 'Collecting demucs   \\n\\377bad\\nno newline  '; echo err >&2");
    EXPECT_EQ(lines[1], "Collecting demucs");
    EXPECT_EQ(lines[2], QString(QChar::ReplacementCharacter) + "bad");
    // Only trailing blanks are cut. The two spaces here end up in the middle of the line once
    // "err" follows them, so they stay.
    EXPECT_EQ(lines[3], "no newline  err") << "stderr is merged into the same stream";
}

TEST_F(InstallRunTest, CancelEndsTheWholeTreeAndStartsNothingMore) {
    const QString pidfile = path("grandchild.pid");
    const QString marker = path("second-command-ran");
    // The shell ignores SIGTERM and its background sleep inherits that, so only SIGKILL to the
    // whole tree ends both. The pid is written before "started" is printed, so the file is
    // complete when the callback cancels.
    ComponentInstallRun run(ComponentKind::MlEngine,
                            {sh(QString("trap '' TERM; sleep 600 & echo $! > '%1'; echo started; wait").arg(pidfile)),
                             sh(QString("touch '%1'").arg(marker))},
                            [] { return true; });
    // The script sits out the whole grace period, so a short one keeps the test quick.
    run.set_terminate_grace_ms(200);
    const InstallOutcome out = run.run([&](const QString &l) {
        if (l == "started") run.cancel();
    });
    EXPECT_FALSE(out.ok);
    EXPECT_EQ(out.message, "Cancelled.");
    EXPECT_FALSE(QFileInfo::exists(marker)) << "nothing runs after a cancel";
    QFile f(pidfile);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const qint64 grandchild = f.readAll().trimmed().toLongLong();
    // Text that is no number converts to 0, and process_ended(0) would find no entry and pass for
    // the wrong reason.
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(ends_soon(grandchild)) << "the installer's own children end with it";
}

TEST_F(InstallRunTest, OneInstallOfAComponentAtATime) {
    ComponentInstallRun first(ComponentKind::MidiDeps, {sh("echo started; sleep 600")}, [] { return true; });
    first.set_terminate_grace_ms(200);
    InstallOutcome second_out, other_kind_out;
    const InstallOutcome first_out = first.run([&](const QString &l) {
        // The echoed command line also contains "started", so only the exact output line may
        // trigger the nested runs.
        if (l != "started") return;
        ComponentInstallRun second(ComponentKind::MidiDeps, {sh("true")}, [] { return true; });
        second_out = second.run([](const QString &) {});
        ComponentInstallRun engine(ComponentKind::MlEngine, {sh("true")}, [] { return true; });
        other_kind_out = engine.run([](const QString &) {});
        // Without this the outer run would go on for the 600 seconds of its sleep.
        first.cancel();
    });
    EXPECT_EQ(first_out.message, "Cancelled.");
    EXPECT_FALSE(second_out.ok);
    EXPECT_EQ(second_out.message, "Another install of this component is already running.");
    EXPECT_TRUE(other_kind_out.ok) << "the other component is not held up";

    // The first run object is still alive here, so the slot must be given back when run() ends and
    // not when the object is destroyed.
    ComponentInstallRun again(ComponentKind::MidiDeps, {sh("true")}, [] { return true; });
    EXPECT_TRUE(again.run([](const QString &) {}).ok) << "the slot is free once the run ended";
}

TEST_F(InstallRunTest, ACancelledInstallLeavesNothingHalfInstalled) {
    ASSERT_TRUE(QFileInfo(kProgram).isExecutable()) << kProgram.toStdString();
    FakePackageIndex index;
    ASSERT_TRUE(index.start());
    publish_test_engine(index, "simple", "cpu", "2.3.1+cpu");
    // The first command fetches demucs and then sndfile_io. Holding up the second download puts
    // the cancel between a finished package and an unfinished one.
    index.stall_downloads_of(ml_engine::SNDFILE_IO);
    const PackageIndexes indexes{index.index_url("simple"), index.index_url("cu121"), index.index_url("cpu")};
    const auto commands = ml_engine::install_commands_for("cpu", false, {kProgram, COMPONENT_INSTALLER_SWITCH},
                                                          ml_engine::engine_dir(), indexes);
    {
        ComponentInstallRun run(ComponentKind::MlEngine, commands, [] { return ml_engine::deps_installed(); });
        QStringList lines;
        const InstallOutcome out = run.run([&](const QString &l) {
            lines << l;
            if (l.startsWith("  Downloading sndfile_io-")) run.cancel();  // demucs is already downloaded
        });
        EXPECT_EQ(out.message, "Cancelled.") << lines.join("\n").toStdString();
        EXPECT_TRUE(lines.contains("Collecting demucs")) << lines.join("\n").toStdString();
    }
    // Hidden folders are left out on purpose here: a killed installer may leave its dot-named
    // staging folder, but no package folder.
    const QStringList left = QDir(ml_engine::engine_dir()).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    EXPECT_TRUE(left.isEmpty()) << "no package is in place: " << left.join(",").toStdString();
    EXPECT_FALSE(ml_engine::deps_installed());

    // The killed installer's lock and staging do not block the next one.
    FakePackageIndex fresh;
    ASSERT_TRUE(fresh.start());
    publish_test_engine(fresh, "simple", "cpu", "2.3.1+cpu");
    const PackageIndexes fresh_indexes{fresh.index_url("simple"), fresh.index_url("cu121"), fresh.index_url("cpu")};
    ComponentInstallRun retry(ComponentKind::MlEngine,
                              ml_engine::install_commands_for("cpu", false, {kProgram, COMPONENT_INSTALLER_SWITCH},
                                                              ml_engine::engine_dir(), fresh_indexes),
                              [] { return ml_engine::deps_installed(); });
    QStringList lines;
    const InstallOutcome out = retry.run([&](const QString &l) { lines << l; });
    EXPECT_TRUE(out.ok) << out.message.toStdString() << "\n" << lines.join("\n").toStdString();
    EXPECT_EQ(out.message, "Engine installed.");
    // Hidden folders count this time, so the four are exactly demucs, sndfile_io, tensor_audio and
    // tensor_runtime, and a leftover staging folder would make five.
    EXPECT_EQ(QDir(ml_engine::engine_dir()).entryList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot).size(), 4)
        << "the staging of the killed run is gone";
}
