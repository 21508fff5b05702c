#pragma once
// Teaches the system that "quivolt:" links belong to this program, for the
// current user only: the user class registry on Windows, a desktop entry on
// Linux; on macOS the application bundle declares it when packaged. Only a
// packaged build registers itself unless QUIVOLT_REGISTER_SCHEME is "1", so a
// development run leaves the scheme with the installed program.
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <optional>

namespace qv::url_scheme {

inline constexpr const char *DESKTOP_FILE_NAME = "quivolt.desktop";
inline constexpr const char *REGISTER_ENV = "QUIVOLT_REGISTER_SCHEME";
inline constexpr std::chrono::milliseconds TOOL_TIMEOUT{10'000};

// The Exec value for the executable: the path as it is when it holds no
// character the Desktop Entry rules reserve, else in double quotes with
// '"', '`', '$' and '\' escaped; '%' doubled either way; then " %u".
QString desktop_exec(const QString &executable);
// The nine lines of the desktop entry, each ended by a line feed.
QString desktop_entry_text(const QString &executable);

// What registration needs of the system; the defaults are the process's own.
struct Environment {
    QString executable;     // the running executable's absolute path
    bool packaged = false;  // a packaged build
    std::function<std::optional<QString>(const char *)> get_env;
    QString home;
    // The program's path on PATH, or empty when it is not there.
    std::function<QString(const QString &)> find_program;
    // Runs a program with its arguments, output discarded, within the
    // time-out; false when it could not be run or did not end in time.
    std::function<bool(const QString &, const QStringList &, std::chrono::milliseconds)> run_program;
};
Environment system_environment();

// Registers the scheme for the current user where needed; true when the
// scheme now belongs to this program. Never throws.
bool ensure_registered();
bool ensure_registered(const Environment &env);

#ifdef Q_OS_WIN
// Deletes the scheme's user class keys, deepest first; missing keys are fine.
void unregister_windows();
#endif

} // namespace qv::url_scheme
