#pragma once
// The start-up pieces around the main window: the application object that
// sends an exception escaping an event handler to the crash hook, the support
// wiring (crash callback, telemetry switch, crash uploads, quit handler), the
// next-start offer of crash reports left by a run that died, the FFmpeg
// warning, and the system hooks of Windows and macOS. GUI thread only.
#include <QApplication>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace qv {

class MainWindow;

// The application object of the GUI: an exception that escapes an event
// handler or slot reaches the diagnostics hook (crash report and crash
// callback) instead of ending the program.
class QuivoltApplication : public QApplication {
    Q_OBJECT
public:
    QuivoltApplication(int &argc, char **argv);
    bool notify(QObject *receiver, QEvent *event) override;
};

inline constexpr int CRASH_PROMPT_DELAY_MS = 800;

// The diagnostics layer with the "verbose_logging" setting; runs before the
// application object exists.
void _install_crash_handling();

// The diagnostics layer's crash callback: the consent dialog ("ask"), an
// upload and the error box ("always"), or the error box alone.
void _crash_ui_callback(const std::optional<QString> &report_path, const QString &exc_type,
                        const QString &exc_message);

// Crash callback, telemetry switch, uploads in "always" mode, quit handler.
void _wire_support(QApplication &app);

// Offers crash reports left unsent by earlier runs, 800 ms later. `schedule`
// runs a function after a delay (default: a timer on `window`).
using DelayedCall = std::function<void(int ms, std::function<void()> fn)>;
void _check_recovered_crashes(QWidget *window, DelayedCall schedule = {});

// Warns when neither the program's own FFmpeg pair nor both programs on the
// PATH exist; true when the warning was shown.
bool _warn_if_no_ffmpeg(QWidget *window);

// Windows: the explicit application user model id. Nothing elsewhere.
void _set_windows_app_id();

// macOS: file and link opens become launch arguments of the window. Nothing
// elsewhere.
void _install_mac_open_handler(QApplication &app, MainWindow &window);

} // namespace qv
