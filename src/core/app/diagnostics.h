#pragma once
// Diagnostics: the file log and start banner, the per-run and install ids,
// system information, JSON crash reports (uncaught C++ exceptions on the GUI
// thread and on workers, native crashes recorded by a signal handler and
// turned into a report on the next start) and the redacted settings snapshot.
// No widgets: the crash dialog registers itself through set_crash_ui_callback.
#include "core/util/json.h"

#include <QString>
#include <QStringList>
#include <exception>
#include <functional>
#include <optional>

namespace qv {

inline constexpr int CRASH_REPORT_CAP = 20;
inline constexpr const char *NATIVE_DUMP_FILE_NAME = "native_crash.log";
inline constexpr const char *NATIVE_CRASH_MESSAGE =
    "The previous run ended in a native crash without a trace of its own; the native crash "
    "dump below holds the details.";

// Per-run id: 12 lower-case hex digits, fixed on first use.
QString session_id();
// The anonymous install id from the file "install_id" (created when missing).
QString install_id();

// "logs" and "crashes" in the application folder, created on every call.
QString log_dir();
QString crash_dir();
QString native_dump_path();

// Sets up the file log, turns a previous run's native dump into a report, arms
// the native crash handler, installs the Qt message bridge and the terminate
// hook, logs the "session" banner and records "app.start". Runs once; never
// throws.
void install(bool verbose);
// File log level DEBUG (true) or INFO (false); nothing without a file log.
void set_verbose(bool verbose);

// Seconds since the module was first used.
double uptime_seconds();

// System information, in the order support tooling expects.
ojson collect_system_info();
// Collects the system information once for crash reports (install() does),
// so a dying program only formats it: no audio system start, no file writes
// but the report. Without it, reports collect afresh. `forget_…` is for tests.
void remember_system_info();
void forget_system_info();
// Format of one output-device entry of the system information.
QString format_audio_device(const QString &name, int host_api, double default_rate,
                            bool is_default);
// Sources of the device and plugin lists for tests; nullptr restores the
// default (PortAudio / the plugin source below).
void set_audio_device_lister(std::function<QStringList()> lister);
void set_plugin_lister(std::function<QStringList()> lister);
// Where the plugin list comes from by default: the plugin manager registers
// its records of the last load here when it is made (no manager: no plugins).
void set_plugin_source(std::function<QStringList()> source);

// Every settings key, secret-looking values replaced by "<redacted>".
ojson redacted_settings_snapshot();

using CrashUiCallback = std::function<void(const std::optional<QString> &report_path,
                                           const QString &exc_type, const QString &exc_message)>;
void set_crash_ui_callback(CrashUiCallback callback);

// Writes one report into the crash folder (then prunes to the newest 20);
// nullopt on failure (logged).
std::optional<QString> write_crash_report(const QString &exc_type, const QString &exc_message,
                                          const QString &trace,
                                          const QString &thread_name = QStringLiteral("MainThread"),
                                          const QString &kind = QStringLiteral("exception"));

// Type name and text of an exception (the demangled dynamic type for
// std::exception, the thrown type otherwise).
struct ExceptionInfo {
    QString type;
    QString message;
};
ExceptionInfo describe_exception(const std::exception_ptr &e);

// The GUI-thread hook: called where an exception reached the top of the GUI
// thread (QApplication::notify, the terminate handler). Logs under "crash",
// writes a report, prints to stderr and calls the crash UI callback. Returns
// the report path.
std::optional<QString> report_exception(const std::exception_ptr &e);
// The worker hook: called at a worker's boundary with its thread name ("?" when
// unknown). Logs and writes a "thread-exception" report; no callback.
std::optional<QString> report_thread_exception(const std::exception_ptr &e,
                                               const QString &thread_name);

// Runs `fn`, sending an escaping exception to the worker hook. For the body of
// worker threads and pool tasks.
template <typename F>
void run_guarded(const QString &thread_name, F &&fn) noexcept {
    try {
        fn();
    } catch (...) {
        report_thread_exception(std::current_exception(), thread_name);
    }
}

// Turns a non-empty native dump left by the previous run into a "-native.json"
// report and deletes the dump. Returns the report path when one was written.
std::optional<QString> convert_native_crash_dump();

// Crash report queries: ".json" reports in name order.
QStringList pending_crash_reports();    // "uploaded" missing or false
QStringList unhandled_crash_reports();  // pending and "handled" missing or false
bool mark_crash_uploaded(const QString &path);
bool mark_crash_handled(const QString &path);
void prune_crash_reports();

// JSON text of this module's files: indent 1, ASCII only.
QByteArray diagnostics_json_bytes(const ojson &value);

} // namespace qv
