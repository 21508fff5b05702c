/*
 * Checks how log lines are built and where they go. The first tests call the formatting and
 * parsing functions directly. The file tests send Qt messages and direct records through the
 * installed logging, flush it, then read the log file back; two more force rotation by size.
 * Logging state is shared by the whole process, so it is shut down again after use.
 */
#include "core/app/logging.h"
#include "support/temp_env.h"

#include <QDateTime>
#include <QDir>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QThread>

Q_LOGGING_CATEGORY(lcTestState, "state_manager")
Q_LOGGING_CATEGORY(lcTestQtInternal, "qt.test.internal")

using namespace qv;

namespace {

TEST(LogFormat, ConsoleAndFileLines) {
    // The 7 milliseconds appear as ",007" in the file form and not at all on the console.
    const QDateTime t(QDate(2026, 1, 31), QTime(18, 4, 5, 7));
    EXPECT_EQ(format_console_line(t, LogLevel::Warning, "state_manager", "disk full"),
              "18:04:05 [WARNING] state_manager: disk full");
    EXPECT_EQ(format_file_line(t, LogLevel::Critical, "MainThread", "crash", "boom"),
              "2026-01-31 18:04:05,007 [CRITICAL] [MainThread] crash: boom");
}

TEST(LogFormat, LevelNamesAndLoggerNames) {
    // Letter case and surrounding spaces are ignored, and an unknown word or an empty string gives
    // Info.
    const std::pair<const char *, LogLevel> levels[] = {
        {"debug", LogLevel::Debug},     {"INFO", LogLevel::Info},  {" Warning ", LogLevel::Warning},
        {"error", LogLevel::Error},     {"CRITICAL", LogLevel::Critical},
        {"loud", LogLevel::Info},       {"", LogLevel::Info},
    };
    for (const auto &[text, level] : levels) EXPECT_EQ(parse_log_level(text), level) << text;

    EXPECT_EQ(logger_name_for_category("default"), "qt");
    EXPECT_EQ(logger_name_for_category("qt.qpa.xcb"), "qt");
    EXPECT_EQ(logger_name_for_category("state_manager"), "state_manager");
    // Starting with the letters "qt" is not enough: the dot after them is what marks a Qt
    // category.
    EXPECT_EQ(logger_name_for_category("qtkeychain_like"), "qtkeychain_like");
}

TEST(LogFormat, ConsoleLevelComesFromTheEnvironment) {
    qv::test::ScopedEnv env;
    const std::pair<const char *, LogLevel> cases[] = {
        {"warning", LogLevel::Warning}, {"DEBUG", LogLevel::Debug}, {"chatty", LogLevel::Info}};
    for (const auto &[value, level] : cases) {
        env.set("QUIVOLT_LOG_LEVEL", value);
        // The variable is read during setup, so each new value needs another call.
        setup_console_logging();
        EXPECT_EQ(console_log_level(), level) << value;
    }
    env.unset("QUIVOLT_LOG_LEVEL");
    setup_console_logging();
    EXPECT_EQ(console_log_level(), LogLevel::Info);
    shutdown_logging();
}

// The ERROR threshold applies to the console and leaves the file's own threshold alone, which is
// why warnings and info lines still show up in the file. Logging starts after the base setup and
// stops before the base teardown.
class FileLogTest : public qv::test::TempEnvTest {
protected:
    void SetUp() override {
        TempEnvTest::SetUp();
        env.set("QUIVOLT_LOG_LEVEL", "ERROR");  // keep the console quiet
        setup_console_logging();
    }
    void TearDown() override {
        shutdown_logging();
        TempEnvTest::TearDown();
    }
    QStringList file_lines() {
        // Flushing first makes sure that records still waiting are in the file when it is read.
        // Empty parts are skipped because the final newline would otherwise add an empty last
        // line.
        flush_logs();
        return QString::fromUtf8(qv::test::read_all(path("logs/quivolt.log")))
            .split('\n', Qt::SkipEmptyParts);
    }
};

TEST_F(FileLogTest, QtMessagesReachTheFileUnderTheirLoggerNames) {
    ASSERT_TRUE(install_file_logging(path("logs"), false));
    qCWarning(lcTestState, "state file %s unreadable", "x.json");
    qWarning("plain qt warning");
    qCWarning(lcTestQtInternal) << "internal";
    qCDebug(lcTestState, "hidden at INFO");
    qCCritical(lcTestState, "critical maps to error");
    log_record(LogLevel::Critical, "crash", "Unhandled exception\ntrace line");

    const QStringList lines = file_lines();
    const QRegularExpression stamp(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} )");
    ASSERT_GE(lines.size(), 5);
    EXPECT_TRUE(stamp.match(lines[0]).hasMatch()) << lines[0].toStdString();
    EXPECT_TRUE(lines[0].endsWith("[WARNING] [MainThread] state_manager: state file x.json unreadable"))
        << lines[0].toStdString();
    EXPECT_TRUE(lines[1].endsWith("[WARNING] [MainThread] qt: plain qt warning"));
    EXPECT_TRUE(lines[2].endsWith("[WARNING] [MainThread] qt: internal")) << lines[2].toStdString();
    EXPECT_TRUE(lines[3].endsWith("[ERROR] [MainThread] state_manager: critical maps to error"));
    EXPECT_TRUE(lines[4].endsWith("[CRITICAL] [MainThread] crash: Unhandled exception"));
    EXPECT_EQ(lines[5], "trace line") << "a trace follows on the next lines";
    EXPECT_FALSE(lines.join('\n').contains("hidden at INFO"));
}

TEST_F(FileLogTest, VerboseSwitchAndThreadNames) {
    ASSERT_TRUE(install_file_logging(path("logs"), false));
    qCDebug(lcTestState, "debug one");
    set_file_log_verbose(true);
    qCDebug(lcTestState, "debug two");

    QThread worker;
    worker.setObjectName("AudioLoader");
    // With no context object the lambda runs in the thread that emits the signal, here the worker,
    // so the line carries its name. The signal comes before the event loop, so the message is
    // logged even if quit() arrives first.
    QObject::connect(&worker, &QThread::started, [] { qCInfo(lcTestState, "from worker"); });
    worker.start();
    worker.quit();
    ASSERT_TRUE(worker.wait(10000));
    set_file_log_verbose(false);
    qCDebug(lcTestState, "debug three");

    const QString text = file_lines().join('\n');
    EXPECT_FALSE(text.contains("debug one"));
    EXPECT_TRUE(text.contains("[DEBUG] [MainThread] state_manager: debug two"));
    EXPECT_TRUE(text.contains("[INFO] [AudioLoader] state_manager: from worker")) << text.toStdString();
    EXPECT_FALSE(text.contains("debug three"));
}

TEST_F(FileLogTest, UnwritableFolderIsReported) {
    write_file("blocker", "a file where the folder should be");
    QString error;
    EXPECT_FALSE(install_file_logging(path("blocker/logs"), false, &error));
    EXPECT_FALSE(error.isEmpty());
    EXPECT_FALSE(file_logging_installed());
}

TEST_F(FileLogTest, RotationKeepsFiveOlderFilesUnderTheCap) {
    const QString log = path("rot/app.log");
    QDir().mkpath(path("rot"));
    // The lines are 100 bytes each, so a 1000-byte file holds ten. The current file and five older
    // ones keep 60 of the 100 lines: 90 to 99 in the current file, 80 to 89 in ".1", down to 40 to
    // 49 in ".5".
    RotatingFileWriter w(log, 1000, 5);
    ASSERT_TRUE(w.open());
    // 100-byte lines numbered so the order of the files can be checked.
    for (int i = 0; i < 100; ++i) w.write(QByteArray::number(i).rightJustified(99, '.') + '\n');
    w.close();

    EXPECT_FALSE(QFile::exists(log + ".6"));
    int previous_first = 1 << 30;
    for (const QString &name : {log, log + ".1", log + ".2", log + ".3", log + ".4", log + ".5"}) {
        const QByteArray bytes = qv::test::read_all(name);
        ASSERT_FALSE(bytes.isEmpty()) << name.toStdString();
        EXPECT_LE(bytes.size(), 1000) << name.toStdString();
        const int first = bytes.left(99).replace('.', "").toInt();
        EXPECT_LT(first, previous_first) << "newer files hold later lines";
        previous_first = first;
    }
    // The current file ends with the last line; everything before the 6 files is gone.
    EXPECT_TRUE(qv::test::read_all(log).endsWith(QByteArray::number(99) + '\n'));
    EXPECT_EQ(previous_first, 40);
}

TEST_F(FileLogTest, FileLogRotatesAtTwoMebibytes) {
    ASSERT_TRUE(install_file_logging(path("logs"), false));
    const QString chunk(1000, 'x');
    // With its prefix and newline a record is about 1050 bytes, so 2200 of them make roughly 2.3
    // million: past the limit once but not twice.
    for (int i = 0; i < 2200; ++i) log_record(LogLevel::Info, "bulk", chunk);
    flush_logs();
    const qint64 rotated = QFileInfo(path("logs/quivolt.log.1")).size();
    // Rotation happens before a record that no longer fits, so the older file ends short of the
    // limit by less than one record. The 1200 leaves a little room above those 1050 bytes.
    EXPECT_GT(rotated, LOG_ROTATE_BYTES - 1200);
    EXPECT_LE(rotated, LOG_ROTATE_BYTES);
    EXPECT_FALSE(QFile::exists(path("logs/quivolt.log.2")));
}

} // namespace
