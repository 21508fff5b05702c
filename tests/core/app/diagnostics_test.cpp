/*
 * Checks the diagnostics inside one process: ids and folders, system information, redacted
 * settings, crash reports and the functions that catch exceptions. A report gathers the ids, the
 * breadcrumbs and the system information into a JSON file in the crash folder; older files are
 * then pruned, and queries tell which ones still await the user or an upload. Device and plugin
 * listers, the crash callback, the breadcrumbs and the logging are process-wide, so the fixture
 * sets known values before each test and removes them afterwards. Tests that need a crash throw
 * and catch in place, so the process goes on.
 */
#include "core/app/breadcrumbs.h"
#include "core/app/diagnostics.h"
#include "core/app/logging.h"
#include "core/plugins/plugin_manager.h"
#include "core/util/atomic_file.h"
#include "support/temp_env.h"

#include <QDir>
#include <QRegularExpression>
#include <QSettings>
#include <stdexcept>

using namespace qv;

namespace {

// Keys in their stored order, so that comparing with an expected list also checks the order of the
// fields.
std::vector<std::string> keys_of(const ojson &o) {
    std::vector<std::string> k;
    for (auto it = o.begin(); it != o.end(); ++it) k.push_back(it.key());
    return k;
}

class DiagnosticsTest : public qv::test::TempEnvTest {
protected:
    void SetUp() override {
        TempEnvTest::SetUp();
        // Set before console logging starts, so that the level is in place when the logger is set
        // up.
        env.set("QUIVOLT_LOG_LEVEL", "CRITICAL");
        setup_console_logging();
        // Fixed answers keep the system information independent of the sound devices and plugins
        // of the machine running the tests.
        set_audio_device_lister([] { return QStringList{"* Speakers (0, 48000Hz)"}; });
        set_plugin_lister([] { return QStringList{"Karaoke Source", "Lyrics (disabled)"}; });
        clear_breadcrumbs();
    }
    // The callbacks hold references to local variables of a test, so they must be removed before
    // another test can set one off.
    void TearDown() override {
        set_audio_device_lister(nullptr);
        set_plugin_lister(nullptr);
        set_crash_ui_callback(nullptr);
        clear_breadcrumbs();
        shutdown_logging();
        TempEnvTest::TearDown();
    }
    QString app(const QString &rel) const { return path(".local/share/Quivolt/" + rel); }
    // Only *.json files count, sorted by name; a name starts with date and time, so older reports
    // come first.
    QStringList crash_files() const {
        return QDir(crash_dir()).entryList({"*.json"}, QDir::Files, QDir::Name);
    }
};

TEST_F(DiagnosticsTest, IdsAndFolders) {
    EXPECT_TRUE(QRegularExpression("^[0-9a-f]{12}$").match(session_id()).hasMatch());
    // The session id is made once and must not change between calls in the same process.
    EXPECT_EQ(session_id(), session_id());
    EXPECT_EQ(log_dir(), app("logs"));
    EXPECT_EQ(crash_dir(), app("crashes"));
    EXPECT_TRUE(QFileInfo(app("logs")).isDir());

    // Missing, empty and blank files all give a new id that later calls read back.
    for (const char *content : {static_cast<const char *>(nullptr), "", "  \n"}) {
        // The pass before has left a valid id behind, which would otherwise be read back instead
        // of a new one being made.
        QFile::remove(app("install_id"));
        // The null entry writes no file at all, which is the missing-file case.
        if (content) write_file(".local/share/Quivolt/install_id", content);
        const QString id = install_id();
        EXPECT_TRUE(QRegularExpression("^[0-9a-f]{32}$").match(id).hasMatch()) << id.toStdString();
        EXPECT_EQ(install_id(), id);
        EXPECT_EQ(QString::fromUtf8(qv::test::read_all(app("install_id"))).trimmed(), id);
    }
    // A value that is already there is trimmed and kept, even if it does not look like a generated
    // id.
    write_file(".local/share/Quivolt/install_id", " abc \n");
    EXPECT_EQ(install_id(), "abc");
}

TEST_F(DiagnosticsTest, InstallIdThatCannotBePersistedIsStillReturned) {
    FileOps ops = default_file_ops();
    // Makes the write fail in the way a full disk would, with an error text and a false result,
    // without touching the real disk.
    ops.write_synced = [](const QString &, const QByteArray &, int, QString *e) {
        *e = "disk full";
        return false;
    };
    ScopedFileOps scoped(ops);
    // The caller still gets a full id of 32 characters although nothing could be stored.
    const QString a = install_id();
    EXPECT_EQ(a.size(), 32);
    EXPECT_FALSE(QFile::exists(app("install_id")));
}

TEST_F(DiagnosticsTest, SystemInformation) {
    QDir().mkpath(path("projects"));
    // The folder must exist for the free space to be reported, so it is created first and then
    // named in the settings.
    QSettings().setValue("project_root", path("projects"));
    const ojson info = collect_system_info();
    const std::vector<std::string> expected = {
        "app_version", "session_id", "install_id", "packaged", "executable", "qt_version",
        "platform", "machine", "cpu_count", "ram_mb", "uptime_s", "utc_now",
        "audio_output_devices", "plugins", "locale", "bundled_ffmpeg", "project_root_free_gb"};
    // Compares the whole list, so a field that is added, dropped or moved fails here.
    EXPECT_EQ(keys_of(info), expected);
    EXPECT_EQ(info["app_version"], "2.0.0");
    EXPECT_EQ(json_str(info, "install_id"), install_id());
    EXPECT_EQ(info["audio_output_devices"], ojson::array({"* Speakers (0, 48000Hz)"}));
    EXPECT_EQ(info["plugins"], ojson::array({"Karaoke Source", "Lyrics (disabled)"}));
    EXPECT_TRUE(info["ram_mb"].is_number_integer());
    EXPECT_TRUE(info["project_root_free_gb"].is_number());
    EXPECT_TRUE(QRegularExpression(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+00:00$)")
                    .match(json_str(info, "utc_now")).hasMatch());

    // When the folder does not exist, the field is left out rather than given as zero or null.
    QSettings().setValue("project_root", path("missing"));
    EXPECT_FALSE(collect_system_info().contains("project_root_free_gb"));

    // Without a lister the plugin manager is asked; before its first load it holds nothing.
    set_plugin_manager(std::make_unique<PluginManager>([this] {
        return PluginFolders{path("no_plugins"), {}, {}};
    }));
    // The lister set by the fixture would answer first, so it has to go before the manager is
    // asked.
    set_plugin_lister(nullptr);
    EXPECT_EQ(collect_system_info()["plugins"], ojson::array());
    // The manager is process-wide and its function holds a pointer to this fixture, so it is
    // removed before the test ends.
    set_plugin_manager(nullptr);

    // The star marks the default device, and the sample rate is cut, not rounded: 44100.7 gives
    // 44100.
    EXPECT_EQ(format_audio_device("Speakers", 2, 44100.7, true), "* Speakers (2, 44100Hz)");
    EXPECT_EQ(format_audio_device("HDMI", 0, 48000, false), "HDMI (0, 48000Hz)");
}

TEST_F(DiagnosticsTest, RedactedSettingsSnapshot) {
    QSettings s;
    // Redacted although the value is short, so its name must be what gives it away. The next
    // setting has a harmless name and is redacted for its value.
    s.setValue("openrouter_key", "sk-short");
    s.setValue("opaque", QString(60, 'Q'));
    // Eleven characters plus 49 make 60, the same length as the opaque value above, yet a path has
    // to stay readable.
    s.setValue("library_path", "/mnt/media/" + QString(49, 'p'));
    s.setValue("ui/show_zoom_bar", true);
    s.setValue("recent", QStringList{"a", "b"});
    s.sync();
    const ojson snap = redacted_settings_snapshot();
    EXPECT_EQ(snap["openrouter_key"], "<redacted>");
    EXPECT_EQ(snap["opaque"], "<redacted>");
    EXPECT_EQ(json_str(snap, "library_path"), "/mnt/media/" + QString(49, 'p'));
    // Only the presence of the key is checked, so the form in which a stored boolean comes back is
    // left open.
    EXPECT_TRUE(snap.contains("ui/show_zoom_bar"));
    EXPECT_EQ(snap["recent"], ojson::array({"a", "b"}));
}

TEST_F(DiagnosticsTest, ExceptionReportFieldsAndFormat) {
    // Recorded just before the report, so that it must be the last entry of the report's trail.
    breadcrumb("song.import", "single-file import chosen");
    // From here on the name path means this result and hides the fixture's path() function.
    const auto path = write_crash_report("std::runtime_error", "decode failed for " + home() + "/a.mp3",
                                         "std::runtime_error: decode failed\n  #0 f()", "Decoder",
                                         "thread-exception");
    ASSERT_TRUE(path.has_value());
    EXPECT_TRUE(QRegularExpression(R"(/crash-\d{8}-\d{6}-[0-9a-f]{6}\.json$)").match(*path).hasMatch());
    const QByteArray bytes = qv::test::read_all(*path);
    EXPECT_TRUE(bytes.startsWith("{\n \"kind\": \"thread-exception\",\n \"session_id\": ")) << "indent 1";
    const ojson r = *read_json_file(*path);
    // Has uptime_s after utc, which a native report lacks, because here the failing process itself
    // is still running.
    const std::vector<std::string> expected = {
        "kind", "session_id", "install_id", "app_version", "utc", "uptime_s", "thread", "exc_type",
        "exc_message", "traceback", "breadcrumbs", "system", "uploaded"};
    EXPECT_EQ(keys_of(r), expected);
    EXPECT_EQ(json_str(r, "session_id"), session_id());
    EXPECT_EQ(r["thread"], "Decoder");
    // The home folder is replaced by "~" in the message, so the user's folder name does not end up
    // in the report.
    EXPECT_EQ(r["exc_message"], "decode failed for ~/a.mp3") << "home folder redacted";
    EXPECT_EQ(r["breadcrumbs"].back()["cat"], "song.import");
    EXPECT_EQ(r["uploaded"], false);
}

TEST_F(DiagnosticsTest, CrashReportsFormatTheInformationCollectedAtStartUp) {
    int listed = 0;
    // Counts how often the audio system is asked, which is what this test is about.
    set_audio_device_lister([&] {
        ++listed;
        return QStringList{"Start-up Output (0, 48000Hz)"};
    });
    // Has to follow the new lister, as the devices are read at this moment and kept for later
    // reports.
    remember_system_info();
    // Drops the remembered information when the test ends, also when a failed ASSERT returns
    // early; otherwise later tests would get these devices in their reports.
    struct Forget {
        ~Forget() { forget_system_info(); }
    } forget;
    ASSERT_EQ(listed, 1);
    const QString id = install_id();
    // With the id file gone, a report that looked the id up again would create a new file and a
    // different id; both are checked below.
    QFile::remove(app("install_id"));

    // A crash asks the audio system nothing and writes no file but the report.
    const auto path = write_crash_report("std::logic_error", "dying", "trace");
    ASSERT_TRUE(path);
    EXPECT_EQ(listed, 1);
    EXPECT_FALSE(QFile::exists(app("install_id")));
    const ojson r = *read_json_file(*path);
    EXPECT_EQ(json_str(r, "install_id"), id);
    EXPECT_EQ(r["system"]["audio_output_devices"], ojson::array({"Start-up Output (0, 48000Hz)"}));
    EXPECT_EQ(json_str(r["system"], "install_id"), id);
    // The uptime is still part of the information, even though the devices come from the start.
    EXPECT_TRUE(r["system"].contains("uptime_s"));
}

TEST_F(DiagnosticsTest, PruningKeepsTheNewestTwenty) {
    QDir().mkpath(crash_dir());
    // Twenty names with seconds 00 to 19 in the year 2000, all older than a report written now.
    // The new one makes 21, so only the file ending in second 00 has to go.
    for (int i = 0; i < 20; ++i)
        write_file(QString(".local/share/Quivolt/crashes/crash-20000101-0000%1-aaaaaa.json")
                       .arg(i, 2, 10, QChar('0')),
                   "{}");
    // A file that is not a report must neither count towards the twenty nor be deleted.
    write_file(".local/share/Quivolt/crashes/notes.txt", "not a report");
    ASSERT_TRUE(write_crash_report("E", "m", "t").has_value());
    const QStringList files = crash_files();
    EXPECT_EQ(files.size(), 20);
    EXPECT_FALSE(files.contains("crash-20000101-000000-aaaaaa.json"));
    EXPECT_TRUE(files.contains("crash-20000101-000001-aaaaaa.json"));
    EXPECT_TRUE(QFile::exists(crash_dir() + "/notes.txt"));
}

TEST_F(DiagnosticsTest, PendingAndUnhandledQueries) {
    const QString a = *write_crash_report("E", "a", "t");
    const QString b = *write_crash_report("E", "b", "t");
    const QString c = *write_crash_report("E", "c", "t");
    // A file that cannot be parsed must not upset the queries: it is in neither list, and marking
    // it returns false.
    write_file(".local/share/Quivolt/crashes/crash-19990101-000000-broken.json", "{not json");
    EXPECT_TRUE(mark_crash_handled(b));
    EXPECT_TRUE(mark_crash_uploaded(c));
    EXPECT_FALSE(mark_crash_handled(crash_dir() + "/crash-19990101-000000-broken.json"));

    // The three reports may share the same second, and then the rest of the name decides the
    // order, so the expected list is sorted and not taken in order of creation.
    QStringList sorted_ab{a, b};
    sorted_ab.sort();
    EXPECT_EQ(pending_crash_reports(), sorted_ab) << "handled but not uploaded stays pending";
    // Handled and uploaded each take a report off this list, so only the first one is left.
    EXPECT_EQ(unhandled_crash_reports(), QStringList{a});
    const ojson rb = *read_json_file(b);
    EXPECT_EQ(rb["handled"], true);
    // Marking a report writes the file again; the fields must keep their order, with the new one
    // not put in front.
    EXPECT_EQ(keys_of(rb).front(), "kind") << "rewritten in the same form";
}

TEST_F(DiagnosticsTest, NativeDumpConversion) {
    write_file(".local/share/Quivolt/logs/" + QString(NATIVE_DUMP_FILE_NAME), "");
    EXPECT_FALSE(convert_native_crash_dump().has_value()) << "an empty dump produces nothing";

    QByteArray dump = "Fatal signal 11 (SIGSEGV)\n";
    // Makes the dump longer than the 64000 characters a report may hold, so the conversion has to
    // cut it.
    dump += QByteArray(70000, 'f');
    dump += "\xff\xfe tail\n";  // undecodable bytes are replaced, not fatal
    write_file(".local/share/Quivolt/logs/" + QString(NATIVE_DUMP_FILE_NAME), dump);
    const auto path = convert_native_crash_dump();
    ASSERT_TRUE(path.has_value());
    EXPECT_TRUE(path->endsWith("-native.json"));
    // The dump is removed once converted, otherwise the next start would report the same crash
    // again.
    EXPECT_FALSE(QFile::exists(native_dump_path()));
    const ojson r = *read_json_file(*path);
    const QString trace = json_str(r, "traceback");
    // The cut takes away the beginning: exactly 64000 characters are left and the last line is
    // still there.
    EXPECT_EQ(trace.size(), 64000);
    EXPECT_TRUE(trace.endsWith(" tail\n"));
    EXPECT_FALSE(r.contains("uptime_s"));
}

TEST_F(DiagnosticsTest, ExceptionHooks) {
    // One entry per callback run: the report path, if there is one, and "type: message".
    std::vector<std::pair<std::optional<QString>, QString>> calls;
    set_crash_ui_callback([&](const std::optional<QString> &p, const QString &type, const QString &msg) {
        calls.emplace_back(p, type + ": " + msg);
        // An exception from the callback must not get out of report_exception(), nor keep it from
        // returning the path.
        throw std::runtime_error("the dialog failed too");  // contained
    });
    std::optional<QString> gui;
    // Throwing and catching here is needed because std::current_exception() holds something only
    // while an exception is being handled.
    try {
        throw std::out_of_range("index 7");
    } catch (...) {
        gui = report_exception(std::current_exception());
    }
    ASSERT_TRUE(gui.has_value());
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].first, gui);
    EXPECT_EQ(calls[0].second, "std::out_of_range: index 7");
    EXPECT_EQ((*read_json_file(*gui))["kind"], "exception");
    EXPECT_EQ((*read_json_file(*gui))["thread"], "MainThread");

    // Not derived from std::exception, so it has no message; the type name alone must tell what
    // was thrown.
    struct Custom {};
    run_guarded("Exporter", [] { throw Custom{}; });
    // The count is still 1 from the main-thread failure, although run_guarded() has caught the
    // exception and written its report.
    EXPECT_EQ(calls.size(), 1u) << "worker failures run no callback";
    const QStringList files = crash_files();
    ASSERT_EQ(files.size(), 2);
    bool found = false;
    // Both reports may fall in the same second, so their order by name is not fixed; the worker's
    // report is found by its kind.
    for (const QString &f : files) {
        const ojson r = *read_json_file(crash_dir() + "/" + f);
        if (r["kind"] == "thread-exception") {
            found = true;
            EXPECT_EQ(r["thread"], "Exporter");
            EXPECT_TRUE(json_str(r, "exc_type").contains("Custom"));
        }
    }
    EXPECT_TRUE(found);
}

TEST_F(DiagnosticsTest, UnwritableCrashFolderYieldsNoPathButStillCallsBack) {
    QDir(crash_dir()).removeRecursively();
    // A plain file under the folder's name makes it impossible to create the folder or write a
    // report in it.
    write_file(".local/share/Quivolt/crashes", "a file, not a folder");
    int called = 0;
    set_crash_ui_callback([&](const std::optional<QString> &p, const QString &, const QString &) {
        // The callback has to run even though there is no file to show, and it learns this from
        // the empty path.
        EXPECT_FALSE(p.has_value());
        ++called;
    });
    try {
        throw std::runtime_error("x");
    } catch (...) {
        EXPECT_FALSE(report_exception(std::current_exception()).has_value());
    }
    EXPECT_EQ(called, 1);
}

} // namespace
