#pragma once
// Where the program keeps things on every system, and the start-up steps that
// prepare the process before any window exists.
//
// Build kinds:
//  - development build (the default): the resource folder is the root of the
//    source tree, passed in by the build as QUIVOLT_SOURCE_DIR;
//  - packaged build (configured with -DQUIVOLT_PACKAGED=ON, which defines
//    QUIVOLT_PACKAGED): the resource folder is the folder of the running
//    executable, or "Resources" beside a macOS bundle's "MacOS" folder.
// Nothing here needs a QCoreApplication, so it can run before one exists.
// Every function may be called from any thread.
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

class QProcess;

namespace qv {

QString get_app_data_dir();
QString default_project_root();
QString get_plugins_dir();
QString get_builtin_plugins_dir();
QString get_bundled_plugins_dir();
// The program's shipped files: the source tree in a development build.
QString get_resource_dir();
QString get_assets_dir();
QString get_icons_dir();
QString get_bundled_ffmpeg_dir();
// (ffmpeg, ffprobe) when both are regular files in the bundled folder, else two empty texts.
std::pair<QString, QString> find_bundled_ffmpeg();
bool configure_ffmpeg();
QString configure_browser_store();
void configure_subprocess_no_window();

// Variable through which the browser-automation driver (Playwright) takes
// the folder of its browser store.
inline constexpr const char *BROWSER_STORE_ENV = "PLAYWRIGHT_BROWSERS_PATH";
inline constexpr uint32_t CREATE_NO_WINDOW_FLAG = 0x08000000;

// Every child process the program starts goes through here: on Windows,
// once configure_subprocess_no_window has run, it is created with
// CREATE_NO_WINDOW added to its creation flags. No-op elsewhere.
void prepare_child_process(QProcess &process);

namespace app_paths_detail {

enum class OsKind { Linux, MacOS, Windows };

// The process's view of the system, replaceable so that every system's
// rules can be tested on any system.
struct Platform {
    OsKind os = OsKind::Linux;
    // Environment lookup: nullopt when the variable is not set.
    std::function<std::optional<QString>(const char *)> get_env;
    std::function<void(const char *, const QString &)> set_env;
    QString home;
    bool packaged = false;
    QString resource_dir;  // packaged build
    QString source_dir;    // development build
};

OsKind current_os();
Platform system_platform();

QString app_data_dir(const Platform &p);  // creates the folder
QString project_root(const Platform &p);
QString plugins_dir(const Platform &p);
QString builtin_plugins_dir(const Platform &p);
QString bundled_plugins_dir(const Platform &p);
QString assets_dir(const Platform &p);
QString icons_dir(const Platform &p);
QString bundled_ffmpeg_dir(const Platform &p);
std::pair<QString, QString> find_ffmpeg(const Platform &p);
bool configure_ffmpeg(const Platform &p);
QString configure_browser_store(const Platform &p);

// Installs the no-window rule when `os` is Windows; true when this call
// installed it (a second call does nothing).
bool install_no_window(OsKind os);
bool no_window_installed();
// The creation flags a child gets from its caller's flags.
uint32_t child_creation_flags(uint32_t caller_flags);
// For tests only.
void reset_no_window();

} // namespace app_paths_detail

} // namespace qv
