/*
 * Derives folder locations from a Platform value and applies process-wide start-up settings. The
 * functions in app_paths_detail read the system, home, environment and build kind from that value,
 * so the rules of one system can run on another; most public functions at the end build a new one
 * with system_platform() and forward to them. No path is cached, so a changed environment variable
 * counts from the next call. The state that outlives a call is the process environment, the
 * programs handed to set_ffmpeg_programs, and the g_no_window flag, which must be set before a
 * child is prepared to have an effect on it.
 */
#include "core/app/app_paths.h"

#include "core/app/ffmpeg_programs.h"
#include "core/app/version.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QProcess>

#include <atomic>
#include <filesystem>

#if defined(Q_OS_WIN)
#include <qt_windows.h>
#include <stdlib.h>
#elif defined(Q_OS_MACOS)
#include <mach-o/dyld.h>
#endif

namespace qv {

namespace app_paths_detail {

namespace {

QString join(const QString &dir, const QString &name) { return QDir(dir).filePath(name); }

// Folds three cases into empty text: no lookup function, a variable that is not set, and one set
// to nothing.
QString non_empty_env(const Platform &p, const char *name) {
    const std::optional<QString> v = p.get_env ? p.get_env(name) : std::nullopt;
    return v ? *v : QString();
}

QString resource_folder(const Platform &p) { return p.packaged ? p.resource_dir : p.source_dir; }

// Creates missing parents too and accepts a folder that already exists. The path comes back
// whatever mkpath reports, so a failure shows up only when the folder is used.
QString make_dir(const QString &dir) {
    QDir().mkpath(dir);
    return dir;
}

// Folder of the running executable, found without a QCoreApplication.
QString executable_dir() {
    if (QCoreApplication::instance()) return QCoreApplication::applicationDirPath();
#if defined(Q_OS_WIN)
    wchar_t buf[32768];
    const DWORD n = GetModuleFileNameW(nullptr, buf, static_cast<DWORD>(std::size(buf)));
    // On truncation the call returns the full buffer size, so n equal to 32768 means a cut-off
    // path and is refused; the current directory is used then.
    if (n > 0 && n < std::size(buf)) return QFileInfo(QString::fromWCharArray(buf, n)).absolutePath();
#elif defined(Q_OS_MACOS)
    char buf[4096];
    uint32_t size = sizeof buf;
    // Zero means the path fitted the buffer. It may contain symbolic links, which canonicalPath()
    // resolves.
    if (_NSGetExecutablePath(buf, &size) == 0)
        return QFileInfo(QString::fromUtf8(buf)).canonicalPath();
#else
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) return QFileInfo(QString::fromStdString(exe.string())).absolutePath();
#endif
    return QDir::currentPath();
}

// A macOS bundle keeps its resources in Contents/Resources beside Contents/MacOS.
[[maybe_unused]] QString packaged_resource_dir() {
    const QString exe_dir = executable_dir();
    QDir dir(exe_dir);
    // The order matters: cdUp() moves dir itself, so "Resources" is looked up in the parent. From
    // X.app/Contents/MacOS it tests X.app/Contents/Resources. exe_dir stays untouched for the
    // fallback when that folder is absent.
    if (dir.dirName() == QLatin1String("MacOS") && dir.cdUp() &&
        QFileInfo(dir.filePath("Resources")).isDir())
        return dir.filePath("Resources");
    return exe_dir;
}

// Atomic because it may be set on one thread while others are preparing children.
std::atomic<bool> g_no_window{false};

} // namespace

OsKind current_os() {
#if defined(Q_OS_WIN)
    return OsKind::Windows;
#elif defined(Q_OS_MACOS)
    return OsKind::MacOS;
#else
    return OsKind::Linux;
#endif
}

Platform system_platform() {
    Platform p;
    p.os = current_os();
    p.get_env = [](const char *name) -> std::optional<QString> {
        if (!qEnvironmentVariableIsSet(name)) return std::nullopt;
        return qEnvironmentVariable(name);
    };
    p.set_env = [](const char *name, const QString &value) {
#if defined(Q_OS_WIN)
        // The wide call keeps characters outside the ANSI code page. On Windows, setting an empty
        // value removes the variable.
        _wputenv_s(QString::fromLatin1(name).toStdWString().c_str(), value.toStdWString().c_str());
#else
        qputenv(name, QFile::encodeName(value));
#endif
    };
    p.home = QDir::homePath();
#if defined(QUIVOLT_PACKAGED)
    p.packaged = true;
    p.resource_dir = packaged_resource_dir();
#else
    p.packaged = false;
    p.source_dir = QStringLiteral(QUIVOLT_SOURCE_DIR);
#endif
    return p;
}

// With home /home/u on Linux and XDG_DATA_HOME unset or empty, the base is /home/u/.local/share,
// and APP_DIR_NAME is appended to it.
QString app_data_dir(const Platform &p) {
    QString base;
    switch (p.os) {
    case OsKind::MacOS:
        base = join(p.home, QStringLiteral("Library/Application Support"));
        break;
    case OsKind::Windows: {
        // An empty APPDATA names no folder; it is treated like an unset one.
        const QString appdata = non_empty_env(p, "APPDATA");
        base = appdata.isEmpty() ? p.home : appdata;
        break;
    }
    case OsKind::Linux: {
        const QString xdg = non_empty_env(p, "XDG_DATA_HOME");
        base = xdg.isEmpty() ? join(p.home, QStringLiteral(".local/share")) : xdg;
        break;
    }
    }
    return make_dir(join(base, QString::fromLatin1(APP_DIR_NAME)));
}

// Only names the folder, unlike app_data_dir, which also creates it.
QString project_root(const Platform &p) { return join(p.home, QString::fromLatin1(APP_DIR_NAME)); }

QString plugins_dir(const Platform &p) {
    return make_dir(join(app_data_dir(p), QStringLiteral("plugins")));
}

QString builtin_plugins_dir(const Platform &p) {
    return join(resource_folder(p), QStringLiteral("builtin_plugins"));
}

QString bundled_plugins_dir(const Platform &p) {
    // An empty source_dir would turn the join below into the relative path "plugins", looked up in
    // the current directory.
    if (p.packaged || p.source_dir.isEmpty()) return {};
    const QString dir = join(p.source_dir, QStringLiteral("plugins"));
    return QFileInfo(dir).isDir() ? dir : QString();
}

QString assets_dir(const Platform &p) { return join(resource_folder(p), QStringLiteral("assets")); }

QString icons_dir(const Platform &p) {
    const QString custom = non_empty_env(p, "VELK_ICON_DIR");
    // The override wins in both build kinds and is returned without checking that the folder
    // exists.
    if (!custom.isEmpty()) return custom;
    return join(resource_folder(p), QStringLiteral("src/gui/icons"));
}

QString bundled_ffmpeg_dir(const Platform &p) {
    if (p.packaged) return join(p.resource_dir, QStringLiteral("ffmpeg"));
    return join(p.source_dir, QStringLiteral("vendor/ffmpeg"));
}

std::pair<QString, QString> find_ffmpeg(const Platform &p) {
    const QString dir = bundled_ffmpeg_dir(p);
    const QString suffix = p.os == OsKind::Windows ? QStringLiteral(".exe") : QString();
    const QString ffmpeg = join(dir, QStringLiteral("ffmpeg") + suffix);
    const QString ffprobe = join(dir, QStringLiteral("ffprobe") + suffix);
    // Both or nothing: a folder with ffmpeg but no ffprobe counts as having neither, so callers
    // can test just the first path.
    if (QFileInfo(ffmpeg).isFile() && QFileInfo(ffprobe).isFile()) return {ffmpeg, ffprobe};
    return {};
}

bool configure_ffmpeg(const Platform &p) {
    const auto [ffmpeg, ffprobe] = find_ffmpeg(p);
    // Leaves before anything is changed, so a false result means PATH and the registered programs
    // are as they were.
    if (ffmpeg.isEmpty()) return false;
    const QString sep = p.os == OsKind::Windows ? QStringLiteral(";") : QStringLiteral(":");
    const std::optional<QString> old_path = p.get_env ? p.get_env("PATH") : std::nullopt;
    // The bundled folder goes in front so that a search of PATH meets it before any other ffmpeg:
    // "/usr/bin" becomes "<folder>:/usr/bin", with ";" on Windows.
    if (p.set_env)
        p.set_env("PATH", QFileInfo(ffmpeg).absolutePath() + sep + old_path.value_or(QString()));
    set_ffmpeg_programs(ffmpeg, ffprobe);
    return true;
}

QString configure_browser_store(const Platform &p) {
    QString dir = non_empty_env(p, BROWSER_STORE_ENV);
    // A value that is already set is kept. Otherwise the default is written to the environment,
    // where the driver and child processes started later can find it.
    if (dir.isEmpty()) {
        dir = join(app_data_dir(p), QStringLiteral("pw-browsers"));
        if (p.set_env) p.set_env(BROWSER_STORE_ENV, dir);
    }
    return make_dir(dir);
}

bool install_no_window(OsKind os) {
    if (os != OsKind::Windows) return false;
    // exchange() returns the previous value in one atomic step, so of several simultaneous callers
    // exactly one gets true.
    return !g_no_window.exchange(true);
}

bool no_window_installed() { return g_no_window.load(); }

uint32_t child_creation_flags(uint32_t caller_flags) {
    // The OR keeps what the caller asked for: 0x00000400 becomes 0x08000400 once the rule is
    // installed.
    return no_window_installed() ? (caller_flags | CREATE_NO_WINDOW_FLAG) : caller_flags;
}

void reset_no_window() { g_no_window = false; }

} // namespace app_paths_detail

namespace d = app_paths_detail;

QString get_app_data_dir() { return d::app_data_dir(d::system_platform()); }
QString default_project_root() { return d::project_root(d::system_platform()); }
QString get_plugins_dir() { return d::plugins_dir(d::system_platform()); }
QString get_builtin_plugins_dir() { return d::builtin_plugins_dir(d::system_platform()); }
QString get_bundled_plugins_dir() { return d::bundled_plugins_dir(d::system_platform()); }
QString get_resource_dir() { return d::resource_folder(d::system_platform()); }
QString get_assets_dir() { return d::assets_dir(d::system_platform()); }
QString get_icons_dir() { return d::icons_dir(d::system_platform()); }
QString get_bundled_ffmpeg_dir() { return d::bundled_ffmpeg_dir(d::system_platform()); }
std::pair<QString, QString> find_bundled_ffmpeg() { return d::find_ffmpeg(d::system_platform()); }
bool configure_ffmpeg() { return d::configure_ffmpeg(d::system_platform()); }
QString configure_browser_store() { return d::configure_browser_store(d::system_platform()); }
// Needs only the system kind, so no Platform is built; whether this call was the one that
// installed the rule is not passed on.
void configure_subprocess_no_window() { d::install_no_window(d::current_os()); }

// Call it before starting the process, since QProcess applies the modifier during the start. It
// takes the place of any modifier set earlier on the same object.
void prepare_child_process(QProcess &process) {
#if defined(Q_OS_WIN)
    // QProcess offers no process-wide hook; every child is started through
    // here instead, which covers every child this program starts itself.
    if (d::no_window_installed())
        process.setCreateProcessArgumentsModifier([](QProcess::CreateProcessArguments *args) {
            // Runs at start time with the flags QProcess has already chosen, so they are extended
            // and not overwritten.
            args->flags = d::child_creation_flags(args->flags);
        });
#else
    Q_UNUSED(process);
#endif
}

} // namespace qv
