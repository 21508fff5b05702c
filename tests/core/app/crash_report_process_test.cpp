// Crash reports across process runs: a child process starts the diagnostics
// like the application and dies; the next start finds the report.
#include "core/app/diagnostics.h"
#include "support/build_paths.h"
#include "support/temp_env.h"

#include <QDir>
#include <QProcess>
#include <QRegularExpression>

using namespace qv;

namespace {

// Starts the helper program with a mode naming how it ends, then reads what it left in the temp
// home. A test needs at least two runs to see a native report: one that dies and one that starts
// after it.
class CrashProcessTest : public qv::test::TempEnvTest {
protected:
    // Runs the helper in the temp home; returns whether it crashed.
    bool run_helper(const QString &mode, int *exit_code = nullptr) {
        QProcess p;
        p.setProgram(qv::test::binary_path("/app_crash_helper/app_crash_helper"));
        p.setArguments({mode});
        // Taken at the time of the call, so the child gets the variables the fixture has set for
        // this test.
        p.setProcessEnvironment(QProcessEnvironment::systemEnvironment());
        p.start();
        // A fatal ASSERT cannot be used in a function that returns a value, so a timeout is
        // recorded as a failure and the function goes on.
        EXPECT_TRUE(p.waitForFinished(60000)) << mode.toStdString();
        last_stderr = QString::fromLocal8Bit(p.readAllStandardError());
        // The exit code means something only after a normal end, so callers look at it when this
        // function returns false.
        if (exit_code) *exit_code = p.exitCode();
        return p.exitStatus() == QProcess::CrashExit;
    }

    QString crashes() const { return path(".local/share/Quivolt/crashes"); }
    QString logs() const { return path(".local/share/Quivolt/logs"); }
    QStringList reports(const QString &pattern) const {
        return QDir(crashes()).entryList({pattern}, QDir::Files, QDir::Name);
    }
    // An unreadable report is recorded as a failure and replaced by an empty object, so the caller
    // always gets an object.
    ojson load(const QString &name) const {
        auto doc = read_json_file(QDir(crashes()).filePath(name));
        EXPECT_TRUE(doc.has_value()) << name.toStdString();
        return doc.value_or(ojson::object());
    }
    // Returns the keys in their stored order, so comparing them checks the order of the fields as
    // well as their names.
    static std::vector<std::string> keys(const ojson &o) {
        std::vector<std::string> k;
        for (auto it = o.begin(); it != o.end(); ++it) k.push_back(it.key());
        return k;
    }

    // Error output of the latest run; each run replaces it.
    QString last_stderr;
};

TEST_F(CrashProcessTest, SegfaultBecomesNativeReportOnNextStart) {
    // The first run dies by the signal. Its handler leaves only a raw dump in the logs folder; the
    // report comes from a later start.
    ASSERT_TRUE(run_helper("segv")) << last_stderr.toStdString();
    const QByteArray dump = qv::test::read_all(logs() + "/" + NATIVE_DUMP_FILE_NAME);
    ASSERT_FALSE(dump.isEmpty()) << "the signal handler wrote nothing";
    EXPECT_TRUE(dump.contains("SIGSEGV"));
    EXPECT_TRUE(reports("*.json").isEmpty()) << "the crashing run itself writes no report";

    // Starts at -1 so that the check for 0 cannot pass unless the run has filled it in.
    int code = -1;
    ASSERT_FALSE(run_helper("start", &code));
    EXPECT_EQ(code, 0);
    const QStringList native = reports("crash-*-native.json");
    ASSERT_EQ(native.size(), 1) << reports("*").join(", ").toStdString();
    // Native report names end in "-native", where exception reports have six random-looking hex
    // digits.
    EXPECT_TRUE(QRegularExpression(R"(^crash-\d{8}-\d{6}-native\.json$)").match(native[0]).hasMatch());

    const ojson r = load(native[0]);
    const std::vector<std::string> expected_keys = {
        "kind", "session_id", "install_id", "app_version", "utc", "thread", "exc_type",
        "exc_message", "traceback", "breadcrumbs", "system", "uploaded"};
    EXPECT_EQ(keys(r), expected_keys) << "no uptime_s in a native report";
    EXPECT_EQ(r["kind"], "native");
    // The report is written by the run after the crash, so the session and, further down, the
    // thread are fixed texts and not details of the run that died.
    EXPECT_EQ(r["session_id"], "previous-run");
    // The id in the report must be the one kept on disk, which stays the same from run to run.
    const QString install = QString::fromUtf8(
        qv::test::read_all(path(".local/share/Quivolt/install_id"))).trimmed();
    EXPECT_EQ(json_str(r, "install_id"), install);
    EXPECT_TRUE(QRegularExpression("^[0-9a-f]{32}$").match(install).hasMatch());
    EXPECT_EQ(r["app_version"], "2.0.0");
    EXPECT_TRUE(QRegularExpression(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+00:00$)")
                    .match(json_str(r, "utc")).hasMatch());
    EXPECT_EQ(r["thread"], "?");
    EXPECT_EQ(r["exc_type"], "NativeCrash");
    EXPECT_EQ(r["exc_message"], NATIVE_CRASH_MESSAGE);
    EXPECT_TRUE(json_str(r, "traceback").contains("SIGSEGV"));
    // The trail lived in the memory of the process that died, so a native report has an empty
    // list.
    EXPECT_EQ(r["breadcrumbs"], ojson::array());
    ASSERT_TRUE(r["system"].is_object());
    EXPECT_EQ(r["system"]["app_version"], "2.0.0");
    EXPECT_EQ(r["uploaded"], false);

    // The dump was consumed; the new run holds it open and empty.
    EXPECT_TRUE(qv::test::read_all(logs() + "/" + NATIVE_DUMP_FILE_NAME).isEmpty());
    ASSERT_FALSE(run_helper("start"));
    EXPECT_EQ(reports("*.json").size(), 1) << "an empty dump produces nothing";
}

TEST_F(CrashProcessTest, AbortIsCaughtToo) {
    // The same two steps as for the segfault: one run dies, the next one turns the dump into a
    // report that names the signal.
    ASSERT_TRUE(run_helper("abort"));
    ASSERT_FALSE(run_helper("start"));
    const QStringList native = reports("crash-*-native.json");
    ASSERT_EQ(native.size(), 1);
    EXPECT_TRUE(json_str(load(native[0]), "traceback").contains("SIGABRT"));
}

TEST_F(CrashProcessTest, UncaughtExceptionsWriteExceptionReports) {
    struct Case {
        const char *mode;
        const char *kind;
        const char *type;
        const char *message;
    };
    // The first message also proves redaction: the value of access_token in the address is
    // replaced, while the rest of the address stays readable.
    const Case cases[] = {
        {"throw", "exception", "std::runtime_error",
         "loader failed for https://api.example.com/v1?access_token=<redacted>"},
        {"thread-throw", "thread-exception", "std::logic_error", "worker gave up"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mode);
        // Reports of the previous case must be gone, or the count of one below would fail.
        QDir(crashes()).removeRecursively();
        ASSERT_TRUE(run_helper(c.mode));
        EXPECT_TRUE(last_stderr.contains("Unhandled exception")) << last_stderr.toStdString();
        // Unlike a native crash, an exception is reported by the dying run itself, so the file is
        // there before any new start.
        const QStringList found = reports("crash-*.json");
        ASSERT_EQ(found.size(), 1);
        EXPECT_TRUE(QRegularExpression(R"(^crash-\d{8}-\d{6}-[0-9a-f]{6}\.json$)")
                        .match(found[0]).hasMatch()) << found[0].toStdString();
        const ojson r = load(found[0]);
        EXPECT_EQ(r["kind"], c.kind);
        EXPECT_EQ(r["exc_type"], c.type);
        EXPECT_EQ(r["exc_message"], c.message);
        EXPECT_TRUE(json_str(r, "traceback").contains(c.type));
        EXPECT_TRUE(r.contains("uptime_s"));
        const QString thread = json_str(r, "thread");
        // The main thread has a fixed name; for a worker only the prefix is checked, since its
        // ending is not fixed here.
        if (std::string(c.kind) == "exception") { EXPECT_EQ(thread, "MainThread"); }
        else EXPECT_TRUE(thread.startsWith("Thread-")) << thread.toStdString();
        ASSERT_TRUE(r["breadcrumbs"].is_array());
        ASSERT_FALSE(r["breadcrumbs"].empty());
        // The trail is still in memory when the report is written, so the helper's own record
        // comes last in it.
        EXPECT_EQ(r["breadcrumbs"].back()["cat"], "test.helper");
        // As the run that failed writes the report, it carries its real session id and not the
        // fixed text of native reports.
        EXPECT_NE(r["session_id"], "previous-run");

        // The report holds the trace, so the abort that follows leaves no native report.
        ASSERT_FALSE(run_helper("start"));
        EXPECT_TRUE(reports("crash-*-native.json").isEmpty());
    }
}

} // namespace
