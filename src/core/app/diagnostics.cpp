/*
 * Collects facts about the running program and turns crashes into JSON reports in the crash
 * folder. install() sets this up: it starts file logging, converts a dump left by an earlier run,
 * remembers the system information, then arms the signal and terminate handlers. C++ exceptions
 * become reports at once through write_crash_report. Fatal signals only write raw text to a file
 * opened beforehand, which the next start converts. Callbacks and the remembered information sit
 * in one Hooks object behind a mutex and are copied out before use, so no callback runs under the
 * lock.
 */
#include "core/app/diagnostics.h"

#include "core/app/app_paths.h"
#include "core/app/breadcrumbs.h"
#include "core/app/logging.h"
#include "core/app/redaction.h"
#include "core/app/version.h"
#include "core/util/atomic_file.h"
#include "core/util/clock.h"
#include "core/util/ids.h"
#include "core/util/rounding.h"


#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QLoggingCategory>
#include <QMutex>
#include <QSettings>
#include <QStorageInfo>
#include <QSysInfo>
#include <QThread>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <cxxabi.h>
#include <portaudio.h>
#include <thread>
#include <typeinfo>

#if defined(Q_OS_UNIX)
#include <execinfo.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

Q_LOGGING_CATEGORY(lcDiag, "diagnostics")

namespace qv {

namespace {

#ifdef QUIVOLT_PACKAGED
constexpr bool PACKAGED = true;
#else
constexpr bool PACKAGED = false;
#endif

// Taken during static initialisation, so uptime counts from program load. The steady clock keeps
// it right when the system time is changed.
const auto START = std::chrono::steady_clock::now();

QString app_folder() { return get_app_data_dir(); }

// Runs mkpath on every call; it creates missing parents and also succeeds when the folder exists.
// The outcome isn't checked, so a failure first shows when a caller opens or writes a file there.
QString ensure_sub(const QString &name) {
    const QString dir = QDir(app_folder()).filePath(name);
    QDir().mkpath(dir);
    return dir;
}

QString utc_iso_seconds() {
    return app_clock().now().toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")) +
           QStringLiteral("+00:00");
}

// Local time for file names, while the times inside reports are UTC. The fixed-width, year-first
// form makes name order follow the stamp, which pruning relies on.
QString local_stamp() {
    return app_clock().now().toLocalTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
}

QString platform_text() {
    QString text = QSysInfo::kernelType() + '-' + QSysInfo::kernelVersion() + '-' +
                   QSysInfo::currentCpuArchitecture();
    const QString pretty = QSysInfo::prettyProductName();
    if (!pretty.isEmpty()) text += QStringLiteral(" (") + pretty + ')';
    return text;
}

QString runtime_text() { return QStringLiteral("Qt ") + QString::fromLatin1(qVersion()); }

// applicationFilePath needs a QCoreApplication. Without one, Linux resolves the /proc/self/exe
// link and other systems get an empty string.
QString executable_path() {
    if (QCoreApplication::instance()) return QCoreApplication::applicationFilePath();
#if defined(Q_OS_LINUX)
    return QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
#else
    return {};
#endif
}

// Physical memory in MiB, or null where the system doesn't tell. The product is taken in unsigned
// long long so that a 32-bit long can't overflow: 4194304 pages of 4096 bytes give 17179869184 /
// 1048576 = 16384.
ojson ram_mb() {
#if defined(Q_OS_UNIX) && defined(_SC_PHYS_PAGES)
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGE_SIZE);
    if (pages > 0 && page_size > 0)
        return int64_t((static_cast<unsigned long long>(pages) * page_size) / 1048576ULL);
#endif
    return nullptr;
}

QStringList portaudio_output_devices() {
    QStringList list;
    // PortAudio counts initialisations, so this pair of Pa_Initialize and Pa_Terminate leaves a
    // user elsewhere in the process initialised. A failed Pa_Initialize must not be matched by
    // Pa_Terminate, hence the early return.
    PaError err = Pa_Initialize();
    if (err != paNoError)
        return {QStringLiteral("<unavailable: ") + QString::fromUtf8(Pa_GetErrorText(err)) + '>'};
    const int count = Pa_GetDeviceCount();
    // A negative count is a PortAudio error code, not a number of devices. It falls through to
    // Pa_Terminate because initialisation did succeed.
    if (count < 0) {
        list << QStringLiteral("<unavailable: ") + QString::fromUtf8(Pa_GetErrorText(count)) + '>';
    } else {
        const PaDeviceIndex def = Pa_GetDefaultOutputDevice();
        for (int i = 0; i < count; ++i) {
            const PaDeviceInfo *info = Pa_GetDeviceInfo(i);
            // Input-only devices are left out. The info struct belongs to PortAudio and dies with
            // Pa_Terminate, so its name is copied into a QString here.
            if (!info || info->maxOutputChannels < 1) continue;
            list << format_audio_device(QString::fromUtf8(info->name), info->hostApi,
                                        info->defaultSampleRate, i == def);
        }
    }
    Pa_Terminate();
    return list;
}

// Everything here is read and written under the mutex. Callers copy a callback out and call it
// after unlocking, because QMutex is not recursive and a callback that used one of the setters
// would deadlock.
struct Hooks {
    QMutex mutex;
    std::function<QStringList()> audio_lister;
    std::function<QStringList()> plugin_lister;
    std::function<QStringList()> plugin_source;  // registered by the plugin manager
    CrashUiCallback crash_ui;
    std::optional<ojson> system_info;  // collected at start-up for crash reports
};

Hooks &hooks() {
    // Never deleted, so threads still running during static destruction can lock the mutex.
    static Hooks *h = new Hooks;
    return *h;
}

// Converts a settings value to JSON, recursing through lists and maps. A type without a case of
// its own becomes null or its string form, cut to 200 characters so that one odd value can't swell
// the snapshot.
ojson variant_to_json(const QVariant &v) {
    switch (v.typeId()) {
    case QMetaType::UnknownType: return nullptr;
    case QMetaType::Bool: return v.toBool();
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
    case QMetaType::ULongLong: return v.toLongLong();
    case QMetaType::Double:
    case QMetaType::Float: return v.toDouble();
    case QMetaType::QString: return v.toString().toStdString();
    case QMetaType::QStringList: return to_json(v.toStringList());
    case QMetaType::QVariantList: {
        ojson arr = ojson::array();
        for (const QVariant &item : v.toList()) arr.push_back(variant_to_json(item));
        return arr;
    }
    case QMetaType::QVariantMap: {
        ojson obj = ojson::object();
        const QVariantMap map = v.toMap();
        for (auto it = map.begin(); it != map.end(); ++it)
            obj[it.key().toStdString()] = variant_to_json(it.value());
        return obj;
    }
    default:
        if (v.isNull()) return nullptr;
        return v.toString().left(200).toStdString();
    }
}

QString demangle(const char *name) {
    if (!name) return QStringLiteral("unknown");
    int status = 0;
    // __cxa_demangle returns a malloc'd string that the caller must free. For a name that isn't
    // mangled, such as "main", the status is non-zero and the name is returned as it came.
    char *out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    QString result = (status == 0 && out) ? QString::fromUtf8(out) : QString::fromUtf8(name);
    std::free(out);
    return result;
}

// The calling thread's stack, most recent call first, skipping `skip` frames.
QString capture_stack(int skip) {
#if defined(Q_OS_UNIX)
    void *frames[96];
    const int n = backtrace(frames, 96);
    // One malloc'd block holds both the array and its strings, so a single free releases it all.
    // It is null when memory runs out, and the frames then show as "?".
    char **symbols = backtrace_symbols(frames, n);
    QString text;
    for (int i = skip; i < n; ++i) {
        QString line = symbols ? QString::fromUtf8(symbols[i]) : QStringLiteral("?");
        // "binary(mangled+0x1f) [0x...]": show the demangled function.
        const int open = line.indexOf('('), plus = line.indexOf('+', open);
        // The name must be non-empty: "app(+0x1f)" stays as it is, while
        // "app(_ZN2qv7installEb+0x1f)" becomes "app(qv::install(bool)+0x1f)".
        if (open >= 0 && plus > open + 1) {
            const QByteArray mangled = line.mid(open + 1, plus - open - 1).toUtf8();
            line = line.left(open + 1) + demangle(mangled.constData()) + line.mid(plus);
        }
        // Numbering restarts after the skipped frames, so the first line shown is #0.
        text += QStringLiteral("  #%1 ").arg(i - skip) + line + '\n';
    }
    std::free(symbols);
    return text;
#else
    Q_UNUSED(skip);
    return {};
#endif
}

// The stack is captured while reporting, after the throw, so it shows the place of the report and
// not the throw site. The heading says so for whoever reads the report.
QString trace_text(const ExceptionInfo &info, const QString &stack) {
    QString t = info.type;
    if (!info.message.isEmpty()) t += QStringLiteral(": ") + info.message;
    t += QStringLiteral("\nStack where the exception was reported (most recent call first):\n");
    return t + stack;
}

// Full paths in name order. Both kinds of report start with "crash-" and a local stamp, so the
// oldest come first.
QStringList report_files() {
    QDir dir(crash_dir());
    QStringList names = dir.entryList({QStringLiteral("*.json")}, QDir::Files, QDir::Name);
    QStringList paths;
    for (const QString &n : names) paths << dir.filePath(n);
    return paths;
}

bool write_report_file(const QString &path, const ojson &report, QString *error) {
    AtomicWriteOptions opts;
    opts.keep_bak = false;
    const Status r = write_file_atomic(path, diagnostics_json_bytes(report), opts);
    if (!r && error) *error = r.error();
    return r.ok();
}

// Reads the report, sets one key to true and writes the whole document back, keeping the other
// fields. Returns false when the file can't be read, isn't a JSON object or can't be written.
bool set_report_flag(const QString &path, const char *flag) {
    auto doc = read_json_file(path);
    if (!doc || !doc->is_object()) return false;
    (*doc)[flag] = true;
    return write_report_file(path, *doc, nullptr);
}

// ---- native crash dump ------------------------------------------------------

#if defined(Q_OS_UNIX)
int g_dump_fd = -1;
// Built by arm_native_handler so that the signal handler has nothing to format or allocate. It has
// no terminating zero; the length is kept beside it.
char g_dump_header[160];
size_t g_dump_header_len = 0;
const int NATIVE_SIGNALS[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL};
// Signal handlers run on this memory, since after a stack overflow the normal stack has no room
// left for them.
alignas(16) char g_alt_stack[64 * 1024];

// write may take only part of the data, so this loops over the rest. An error ends the attempt
// silently, as a crash handler has nowhere to report it.
void write_all(int fd, const char *data, size_t len) {
    while (len > 0) {
        const ssize_t n = ::write(fd, data, len);
        if (n <= 0) return;
        data += n;
        len -= size_t(n);
    }
}

void write_cstr(int fd, const char *s) { write_all(fd, s, std::strlen(s)); }

// Formats without printf, which is not async-signal-safe. Digits fill the buffer from the end: -42
// puts '2' at index 23, '4' at 22 and '-' at 21, then writes 3 bytes.
void write_number(int fd, long long v) {
    char buf[24];
    int i = sizeof buf;
    const bool neg = v < 0;
    // Negating in unsigned arithmetic also works for the smallest long long, whose magnitude
    // doesn't fit the signed type.
    unsigned long long u = neg ? 0ULL - static_cast<unsigned long long>(v) : v;
    do {
        buf[--i] = char('0' + u % 10);
        // The do loop runs at least once, so 0 prints "0". Stopping at i == 1 keeps a place for
        // the sign.
        u /= 10;
    } while (u && i > 1);
    if (neg) buf[--i] = '-';
    write_all(fd, buf + i, sizeof buf - i);
}

const char *signal_name(int sig) {
    switch (sig) {
    case SIGSEGV: return "SIGSEGV";
    case SIGABRT: return "SIGABRT";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    default: return "signal";
    }
}

// Async-signal-safe: write(2), backtrace_symbols_fd and fsync only.
extern "C" void native_crash_handler(int sig, siginfo_t *info, void *) {
    // The descriptor was opened at start-up, so the handler needs no path or allocation to reach
    // the file.
    const int fd = g_dump_fd;
    if (fd >= 0) {
        write_all(fd, g_dump_header, g_dump_header_len);
        write_cstr(fd, "Fatal signal ");
        write_number(fd, sig);
        write_cstr(fd, " (");
        write_cstr(fd, signal_name(sig));
        write_cstr(fd, ")");
        // Only for these two signals is si_addr printed, as the memory address that faulted. It
        // comes out as a signed decimal number, not in hex.
        if (info && (sig == SIGSEGV || sig == SIGBUS)) {
            write_cstr(fd, " at address ");
            write_number(fd, static_cast<long long>(reinterpret_cast<intptr_t>(info->si_addr)));
        }
#if defined(SYS_gettid)
        write_cstr(fd, " in thread ");
        write_number(fd, static_cast<long long>(syscall(SYS_gettid)));
#endif
        write_cstr(fd, "\nStack of the crashing thread (most recent call first):\n");
        void *frames[128];
        const int n = backtrace(frames, 128);
        backtrace_symbols_fd(frames, n, fd);
        // Forces the dump to disk before the process dies, since the next start reads it from
        // there.
        fsync(fd);
    }
    // With the default action restored, raising the signal again ends the process with its
    // original signal, so the parent or the system still sees a real crash. The signal is blocked
    // while the handler runs, so it takes effect on return.
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

void arm_native_handler() {
    // O_TRUNC empties the file, so an earlier dump has to be converted before this runs. Mode 0600
    // keeps the dump to the user, and O_CLOEXEC keeps the descriptor out of programs started with
    // exec.
    const QString path = native_dump_path();
    const int fd = ::open(QFile::encodeName(path).constData(),
                          O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // Without a dump file no handlers are installed, and signals keep the behaviour they had.
    if (fd < 0) return;
    g_dump_fd = fd;
    // The cut to the buffer's size is what keeps the memcpy below within g_dump_header.
    const QByteArray header = (QStringLiteral("Quivolt %1 session %2 native crash\n")
                                   .arg(QString::fromLatin1(APP_VERSION), session_id()))
                                  .toUtf8()
                                  .left(sizeof g_dump_header);
    std::memcpy(g_dump_header, header.constData(), size_t(header.size()));
    g_dump_header_len = size_t(header.size());

    // backtrace() loads its unwinder on first use; do that now, not in the handler.
    void *warmup[4];
    backtrace(warmup, 4);

    stack_t ss{};
    ss.ss_sp = g_alt_stack;
    ss.ss_size = sizeof g_alt_stack;
    // An alternate stack belongs to one thread, so this covers the thread that calls
    // arm_native_handler. SA_ONSTACK below makes the handler use it.
    sigaltstack(&ss, nullptr);

    struct sigaction sa {};
    sa.sa_sigaction = &native_crash_handler;
    sigemptyset(&sa.sa_mask);
    // SA_RESETHAND restores the default action on entry, so a second fault of the same kind can't
    // re-enter the handler. SA_SIGINFO supplies the siginfo_t that holds the fault address.
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESETHAND;
    for (int sig : NATIVE_SIGNALS) sigaction(sig, &sa, nullptr);
}

void disarm_native_abort() { std::signal(SIGABRT, SIG_DFL); }
#else
void arm_native_handler() {}
void disarm_native_abort() {}
#endif

// Last stop for a C++ exception that nothing caught. It writes a report while the process still
// runs, flushes the logs and aborts.
[[noreturn]] void terminate_handler() {
    static std::atomic<bool> entered{false};
    // Only the first entry reports. If reporting itself ends in terminate, or a second thread gets
    // here, that call goes straight to the flush and abort.
    if (!entered.exchange(true)) {
        try {
            if (std::exception_ptr e = std::current_exception()) {
                // The main thread's report also reaches the crash UI callback; a report for
                // another thread only writes the file.
                if (current_thread_name() == QLatin1StringView("MainThread"))
                    report_exception(e);
                else
                    report_thread_exception(e, current_thread_name());
                // The report holds the trace: keep the abort below out of the native dump.
                disarm_native_abort();
            } else {
                // No exception means there is no JSON report here. SIGABRT stays armed, so the
                // abort below writes a native dump that the next start converts.
                log_record(LogLevel::Critical, QStringLiteral("crash"),
                           QStringLiteral("Terminated without an active exception\n") +
                               capture_stack(1));
            }
        } catch (...) {
        }
    }
    flush_logs();
    std::abort();
}

} // namespace

// ---- ids and folders ----------------------------------------------------------

QString session_id() {
    // Made once, on first use, and the same for the rest of the run. Initialising a static local
    // is thread-safe, so threads that race here get one id.
    static const QString id = new_uuid().remove('-').left(12).toLower();
    return id;
}

// Reads the id from its file, and creates one when the file is missing, unreadable or blank. If
// the new id can't be saved it is still returned, but a later call will then make a different one.
QString install_id() {
    const QString path = QDir(app_folder()).filePath(QStringLiteral("install_id"));
    QFile f(path);
    if (f.open(QIODevice::ReadOnly)) {
        const QString text = QString::fromUtf8(f.readAll()).trimmed();
        if (!text.isEmpty()) return text;
    }
    const QString id = new_uuid().remove('-').toLower();
    AtomicWriteOptions opts;
    opts.keep_bak = false;
    const Status r = write_file_atomic(path, id.toUtf8(), opts);
    if (!r) qCWarning(lcDiag, "Could not persist install id: %s", qUtf8Printable(r.error()));
    return id;
}

QString log_dir() { return ensure_sub(QStringLiteral("logs")); }
QString crash_dir() { return ensure_sub(QStringLiteral("crashes")); }
QString native_dump_path() {
    return QDir(log_dir()).filePath(QString::fromLatin1(NATIVE_DUMP_FILE_NAME));
}

double uptime_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - START).count();
}

QByteArray diagnostics_json_bytes(const ojson &value) { return dump_json_bytes(value, 1); }

// ---- system information ---------------------------------------------------------

QString format_audio_device(const QString &name, int host_api, double default_rate,
                            bool is_default) {
    // Gives "* Speakers (0, 44100Hz)" for a default device on host API 0. The rate is cut to a
    // whole number, so 44100.0 loses its decimals.
    return (is_default ? QStringLiteral("* ") : QString()) + name + QStringLiteral(" (") +
           QString::number(host_api) + QStringLiteral(", ") +
           QString::number(static_cast<long long>(default_rate)) + QStringLiteral("Hz)");
}

void set_audio_device_lister(std::function<QStringList()> lister) {
    QMutexLocker lock(&hooks().mutex);
    hooks().audio_lister = std::move(lister);
}

void set_plugin_source(std::function<QStringList()> source) {
    QMutexLocker lock(&hooks().mutex);
    hooks().plugin_source = std::move(source);
}

void set_plugin_lister(std::function<QStringList()> lister) {
    QMutexLocker lock(&hooks().mutex);
    hooks().plugin_lister = std::move(lister);
}

// Gathers the facts for reports and bundles. It can be slow, as it may start PortAudio and call
// the registered listers. A lister that throws costs its own entry, not the rest.
ojson collect_system_info() {
    ojson info = ojson::object();
    info["app_version"] = APP_VERSION;
    info["session_id"] = session_id().toStdString();
    info["install_id"] = install_id().toStdString();
    info["packaged"] = PACKAGED;
    info["executable"] = executable_path().toStdString();
    info["qt_version"] = runtime_text().toStdString();
    info["platform"] = platform_text().toStdString();
    info["machine"] = QSysInfo::currentCpuArchitecture().toStdString();
    const unsigned cpus = std::thread::hardware_concurrency();
    // hardware_concurrency returns 0 when the count is unknown; that is stored as null so it can't
    // pass for a real count.
    info["cpu_count"] = cpus > 0 ? ojson(cpus) : ojson(nullptr);
    info["ram_mb"] = ram_mb();
    info["uptime_s"] = round_to(uptime_seconds(), 1);
    info["utc_now"] = utc_iso_seconds().toStdString();

    std::function<QStringList()> audio, plugins;
    {
        // The lock covers only the copying, because the listers are foreign code and may take
        // their time. A plugin lister wins over the source registered by the plugin manager.
        QMutexLocker lock(&hooks().mutex);
        audio = hooks().audio_lister;
        plugins = hooks().plugin_lister ? hooks().plugin_lister : hooks().plugin_source;
    }
    QStringList devices;
    try {
        devices = audio ? audio() : portaudio_output_devices();
    } catch (const std::exception &e) {
        devices = {QStringLiteral("<unavailable: ") + QString::fromUtf8(e.what()) + '>'};
    } catch (...) {
        devices = {QStringLiteral("<unavailable: unknown error>")};
    }
    info["audio_output_devices"] = to_json(devices);
    QStringList plugin_list;
    try {
        plugin_list = plugins ? plugins() : QStringList();
    } catch (...) {
        plugin_list.clear();
    }
    info["plugins"] = to_json(plugin_list);

    const QString locale = QLocale::system().name();
    // An empty name or "C" says nothing about the user's language, so both become null.
    info["locale"] = (locale.isEmpty() || locale == QLatin1StringView("C")) ? ojson(nullptr)
                                                                         : ojson(locale.toStdString());

    try {
        info["bundled_ffmpeg"] = !find_bundled_ffmpeg().first.isEmpty();
    } catch (...) {
    }

    // The key is added only when a project folder is set, exists and lies on a valid volume, so
    // readers must expect it to be absent. The unit is GiB: 53687091200 bytes give 50.0.
    const QString root = QSettings().value(QStringLiteral("project_root")).toString();
    if (!root.isEmpty() && QFileInfo(root).isDir()) {
        const QStorageInfo storage(root);
        if (storage.isValid())
            info["project_root_free_gb"] =
                round_to(double(storage.bytesAvailable()) / 1073741824.0, 1);
    }
    return info;
}

void remember_system_info() {
    // Collect before locking: collect_system_info takes the same non-recursive mutex and would
    // deadlock under it.
    ojson info = collect_system_info();
    QMutexLocker lock(&hooks().mutex);
    hooks().system_info = std::move(info);
}

void forget_system_info() {
    QMutexLocker lock(&hooks().mutex);
    hooks().system_info.reset();
}

namespace {

// The start-up information with its clock fields brought up to date; nothing
// when none was collected.
std::optional<ojson> remembered_system_info() {
    QMutexLocker lock(&hooks().mutex);
    if (!hooks().system_info) return std::nullopt;
    // Changes a copy, so the stored start-up values stay as collected. Audio devices and plugins
    // therefore show the state at start-up, not at the crash.
    ojson info = *hooks().system_info;
    info["uptime_s"] = round_to(uptime_seconds(), 1);
    info["utc_now"] = utc_iso_seconds().toStdString();
    return info;
}

} // namespace

// Copies every setting into JSON, with values that looks_secret picks out replaced by the REDACTED
// marker. When settings can't be read, the result is an object whose only key is "_error".
ojson redacted_settings_snapshot() {
    ojson out = ojson::object();
    try {
        QSettings settings;
        if (settings.status() != QSettings::NoError) {
            out["_error"] = (QStringLiteral("settings unavailable: ") +
                             (settings.status() == QSettings::AccessError
                                  ? QStringLiteral("access error")
                                  : QStringLiteral("format error")))
                                .toStdString();
            return out;
        }
        for (const QString &key : settings.allKeys()) {
            const QVariant v = settings.value(key);
            out[key.toStdString()] =
                looks_secret(key, v) ? ojson(REDACTED) : variant_to_json(v);
        }
    } catch (const std::exception &e) {
        // Drops the keys copied so far, so a half-read snapshot isn't taken for a complete one.
        out = ojson::object();
        out["_error"] = std::string("settings unavailable: ") + e.what();
    }
    return out;
}

// ---- crash reports ------------------------------------------------------------

void set_crash_ui_callback(CrashUiCallback callback) {
    QMutexLocker lock(&hooks().mutex);
    hooks().crash_ui = std::move(callback);
}

// Builds the report, saves it and returns its path, or nothing on failure. Failures are logged and
// not thrown, since the callers are already dealing with a crash.
std::optional<QString> write_crash_report(const QString &exc_type, const QString &exc_message,
                                          const QString &trace, const QString &thread_name,
                                          const QString &kind) {
    try {
        // Prefers the start-up information, which spares a failing process the device and plugin
        // listing. Only when none was remembered is it collected now.
        const std::optional<ojson> remembered = remembered_system_info();
        ojson report = ojson::object();
        report["kind"] = kind.toStdString();
        report["session_id"] = session_id().toStdString();
        report["install_id"] =
            remembered ? (*remembered)["install_id"] : ojson(install_id().toStdString());
        report["app_version"] = APP_VERSION;
        report["utc"] = utc_iso_seconds().toStdString();
        report["uptime_s"] = round_to(uptime_seconds(), 1);
        report["thread"] = thread_name.toStdString();
        report["exc_type"] = exc_type.toStdString();
        // Reports leave the machine: no tokens or home folder in the free text.
        report["exc_message"] = redact_text(exc_message).toStdString();
        report["traceback"] = redact_text(trace).toStdString();
        report["breadcrumbs"] = redact_json(recent_breadcrumbs());
        report["system"] = redact_json(remembered ? *remembered : collect_system_info());
        report["uploaded"] = false;

        // The random part keeps two crashes within the same second from sharing a file name.
        const QString path = QDir(crash_dir()).filePath(QStringLiteral("crash-") + local_stamp() +
                                                        '-' + random_hex(6) +
                                                        QStringLiteral(".json"));
        QString error;
        if (!write_report_file(path, report, &error)) throw std::runtime_error(error.toStdString());
        // Prune after writing, so the new report counts towards the cap.
        prune_crash_reports();
        return path;
    } catch (const std::exception &e) {
        log_record(LogLevel::Error, QStringLiteral("diagnostics"),
                   QStringLiteral("Failed to write crash report\n") + QString::fromUtf8(e.what()) +
                       '\n' + capture_stack(1));
    } catch (...) {
        log_record(LogLevel::Error, QStringLiteral("diagnostics"),
                   QStringLiteral("Failed to write crash report\n") + capture_stack(1));
    }
    return std::nullopt;
}

// Rethrows the exception to learn its type, as an exception_ptr can't be inspected directly. A
// null pointer gives the type "unknown" and no message.
ExceptionInfo describe_exception(const std::exception_ptr &e) {
    ExceptionInfo info;
    if (!e) {
        info.type = QStringLiteral("unknown");
        return info;
    }
    try {
        std::rethrow_exception(e);
    } catch (const std::exception &ex) {
        // typeid on the reference gives the dynamic type, so a std::runtime_error is named as such
        // and not as std::exception.
        info.type = demangle(typeid(ex).name());
        info.message = QString::fromUtf8(ex.what());
    } catch (const QString &s) {
        info.type = QStringLiteral("QString");
        info.message = s;
    } catch (const char *s) {
        info.type = QStringLiteral("const char*");
        info.message = QString::fromUtf8(s ? s : "");
    } catch (...) {
        // For types without a handler above, the C++ runtime still knows the type: throw 42 gives
        // "int" with an empty message.
        const std::type_info *t = abi::__cxa_current_exception_type();
        info.type = t ? demangle(t->name()) : QStringLiteral("unknown");
    }
    return info;
}

// Logs the exception, writes the report and then tells the crash UI. Each stage has its own catch,
// so the callback still runs when no report could be written; it then gets an empty path.
std::optional<QString> report_exception(const std::exception_ptr &e) {
    std::optional<QString> path;
    ExceptionInfo info;
    try {
        info = describe_exception(e);
        const QString trace = trace_text(info, capture_stack(1));
        log_record(LogLevel::Critical, QStringLiteral("crash"),
                   QStringLiteral("Unhandled exception\n") + trace);
        path = write_crash_report(info.type, info.message, trace, QStringLiteral("MainThread"),
                                  QStringLiteral("exception"));
    } catch (...) {
    }
    CrashUiCallback cb;
    {
        // Copied under the lock and called after it, so the callback may take as long as it needs
        // without blocking the other users of the hooks.
        QMutexLocker lock(&hooks().mutex);
        cb = hooks().crash_ui;
    }
    if (cb) {
        try {
            cb(path, info.type, info.message);
        } catch (...) {
        }
    }
    return path;
}

// The variant for other threads: the report has the kind "thread-exception", and the crash UI
// callback is not called.
std::optional<QString> report_thread_exception(const std::exception_ptr &e,
                                               const QString &thread_name) {
    try {
        const QString name = thread_name.isEmpty() ? QStringLiteral("?") : thread_name;
        const ExceptionInfo info = describe_exception(e);
        const QString trace = trace_text(info, capture_stack(1));
        log_record(LogLevel::Critical, QStringLiteral("crash"),
                   QStringLiteral("Unhandled exception in thread '") + name +
                       QStringLiteral("'\n") + trace);
        return write_crash_report(info.type, info.message, trace, name,
                                  QStringLiteral("thread-exception"));
    } catch (...) {
        return std::nullopt;
    }
}

// Turns the dump of an earlier run into a normal report. It must run before arm_native_handler,
// which empties the same file.
std::optional<QString> convert_native_crash_dump() {
    try {
        const QString dump = native_dump_path();
        QFile f(dump);
        // An empty dump is the usual case: arming creates the file on each start, and it stays
        // empty unless a signal arrives.
        if (!f.exists() || f.size() == 0) return std::nullopt;
        if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
        const QString text = QString::fromUtf8(f.readAll());  // bad bytes become U+FFFD
        f.close();

        ojson report = ojson::object();
        report["kind"] = "native";
        // The version, time and system fields describe this start, not the run that crashed. That
        // run's own version and session id are in the header line at the top of the dump.
        report["session_id"] = "previous-run";
        report["install_id"] = install_id().toStdString();
        report["app_version"] = APP_VERSION;
        report["utc"] = utc_iso_seconds().toStdString();
        report["thread"] = "?";
        report["exc_type"] = "NativeCrash";
        report["exc_message"] = NATIVE_CRASH_MESSAGE;
        // Keeps at most the last 64000 characters, which bounds the size of the report.
        report["traceback"] = redact_text(text.right(64000)).toStdString();
        report["breadcrumbs"] = ojson::array();
        report["system"] = redact_json(collect_system_info());
        report["uploaded"] = false;

        const QString path = QDir(crash_dir()).filePath(QStringLiteral("crash-") + local_stamp() +
                                                        QStringLiteral("-native.json"));
        if (!write_report_file(path, report, nullptr)) return std::nullopt;
        // The dump goes only after its report is on disk, so a failed write doesn't delete the
        // sole record of the crash.
        QFile::remove(dump);
        prune_crash_reports();
        return path;
    } catch (...) {
        return std::nullopt;
    }
}

// Reports not yet uploaded, including those already marked handled. Unreadable files and files
// that aren't JSON objects are skipped.
QStringList pending_crash_reports() {
    QStringList out;
    for (const QString &path : report_files()) {
        const auto doc = read_json_file(path);
        if (!doc || !doc->is_object()) continue;
        if (!json_bool(*doc, "uploaded", false)) out << path;
    }
    return out;
}

// Narrower than pending_crash_reports: a report marked handled is left out here but stays pending.
// New reports have no "handled" key, which counts as false.
QStringList unhandled_crash_reports() {
    QStringList out;
    for (const QString &path : report_files()) {
        const auto doc = read_json_file(path);
        if (!doc || !doc->is_object()) continue;
        if (!json_bool(*doc, "uploaded", false) && !json_bool(*doc, "handled", false)) out << path;
    }
    return out;
}

bool mark_crash_uploaded(const QString &path) { return set_report_flag(path, "uploaded"); }
bool mark_crash_handled(const QString &path) { return set_report_flag(path, "handled"); }

void prune_crash_reports() {
    const QStringList files = report_files();
    // Deletes from the front, where the oldest names are, until the cap is met. With a cap of 20
    // and 23 files, i takes 0, 1 and 2. Adding on the left avoids a negative bound when there are
    // fewer files.
    for (qsizetype i = 0; i + CRASH_REPORT_CAP < files.size(); ++i) QFile::remove(files[i]);
}

// ---- install ------------------------------------------------------------------

void install(bool verbose) {
    static std::atomic<bool> installed{false};
    if (installed.exchange(true)) return;
    try {
        (void)session_id();
        (void)install_id();
        QString error;
        if (!install_file_logging(log_dir(), verbose, &error))
            qCWarning(lcDiag, "File logging unavailable: %s", qUtf8Printable(error));
        // The order matters. The old dump is converted before arming truncates it, and system
        // information is remembered before the handlers that may need it are in place.
        convert_native_crash_dump();
        remember_system_info();
        arm_native_handler();
        std::set_terminate(&terminate_handler);

        const QString platform = platform_text();
        log_record(LogLevel::Info, QStringLiteral("session"),
                   QStringLiteral("=== Quivolt %1 | session %2 | %3 | %4 | %5 ===")
                       .arg(QString::fromLatin1(APP_VERSION), session_id(), platform,
                            runtime_text(),
                            PACKAGED ? QStringLiteral("packaged build")
                                     : QStringLiteral("development build")));
        ojson data = ojson::object();
        data["platform"] = platform.toStdString();
        data["packaged"] = PACKAGED;
        breadcrumb(QStringLiteral("app.start"),
                   QStringLiteral("Quivolt %1 started").arg(QString::fromLatin1(APP_VERSION)), data);
    } catch (...) {
    }
}

// Can be called at any time after install to change how much the log file records.
void set_verbose(bool verbose) { set_file_log_verbose(verbose); }

} // namespace qv
