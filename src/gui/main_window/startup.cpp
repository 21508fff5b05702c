/*
 * Connects application start-up to crash reporting, support uploads and a few platform services.
 * Exceptions escaping an event handler are caught in `notify` and reported, while `_wire_support`
 * registers the callback that shows crashes to the user and starts or stops the uploads. Both that
 * callback and `_check_recovered_crashes`, which deals with reports left by earlier runs, follow
 * the `crash_report_mode` setting. `_install_crash_handling` works before an application object
 * exists; the later functions read `QSettings()`, which depends on the application's names being
 * set.
 */
#include "gui/main_window/startup.h"

#include "core/app/app_paths.h"
#include "core/app/breadcrumbs.h"
#include "core/app/diagnostics.h"
#include "core/app/version.h"
#include "core/net/support_client.h"
#include "core/util/json.h"
#include "gui/main_window/main_window.h"
#include "gui/support/support_dialog.h"
#include "gui/widgets/notify.h"

#include <QFile>
#include <QLoggingCategory>
#include <QMessageBox>
#include <QPointer>
#include <QSettings>
#include <QStandardPaths>
#include <QTimer>

#ifdef Q_OS_WIN
#include <shobjidl.h>
#include <windows.h>
#endif
#ifdef Q_OS_MACOS
#include <QFileOpenEvent>
#include <QUrl>
#endif

Q_LOGGING_CATEGORY(lcStartup, "startup")

namespace qv {

namespace {

// A missing key and a stored empty string both mean "ask". Other text is returned unchanged: the
// crash callback then shows only its error box, while recovered reports are still offered.
QString crash_report_mode() {
    const QString mode = QSettings().value(QStringLiteral("crash_report_mode"), QStringLiteral("ask")).toString();
    return mode.isEmpty() ? QStringLiteral("ask") : mode;
}

// "Type: message" of a report, cut to 160 characters; empty when unreadable.
QString report_summary(const QString &path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    const auto doc = parse_json(f.readAll());
    if (!doc || !doc->is_object()) return {};
    QString type = json_str(*doc, "exc_type");
    if (type.isEmpty()) type = QStringLiteral("Error");
    // The cut covers type and message together: "ValueError: " takes 12 characters, leaving 148
    // for the message.
    return (type + QStringLiteral(": ") + json_str(*doc, "exc_message")).left(160);
}

} // namespace

// The names given here must select the same store as `QSettings()` does elsewhere, or
// `verbose_logging` would be read from another place. Without a stored value, logging is not
// verbose.
void _install_crash_handling() {
    // No application object yet: the tree is named explicitly.
    const QSettings settings(QSettings::NativeFormat, QSettings::UserScope, QString::fromLatin1(APP_NAME),
                             QString::fromLatin1(APP_NAME));
    install(settings.value(QStringLiteral("verbose_logging"), false).toBool());
}

QuivoltApplication::QuivoltApplication(int &argc, char **argv) : QApplication(argc, argv) {}

// Qt does not support exceptions passing through its event loop, so they stop here, whatever their
// type. Returning false marks the event as not handled and the loop carries on.
bool QuivoltApplication::notify(QObject *receiver, QEvent *event) {
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        report_exception(std::current_exception());
        return false;
    }
}

// Runs while an error is already being reported, so anything thrown by the dialogs or settings is
// swallowed instead of raising a second one.
void _crash_ui_callback(const std::optional<QString> &report_path, const QString &exc_type,
                        const QString &exc_message) {
    try {
        // Widgets cannot be created without an application object.
        if (!QCoreApplication::instance()) return;
        const QString mode = crash_report_mode();
        const bool report = report_path && !report_path->isEmpty();
        // Without a report path there is nothing to send, so even "ask" falls through to the plain
        // error box.
        if (mode == QLatin1String("ask") && report) {
            bool always = false;
            {
                CrashReportDialog dialog(report_path, exc_type, exc_message);
                run_dialog(dialog);
                always = dialog.always_send;
            }
            // Marked whatever the user chose, so the next start does not offer this report again.
            mark_crash_handled(*report_path);
            if (always) QSettings().setValue(QStringLiteral("crash_report_mode"), QStringLiteral("always"));
            return;
        }
        // The upload does not replace the message: in "always" mode the user still sees the error
        // box.
        if (mode == QLatin1String("always") && report) support_client::upload_crashes_async({*report_path});
        error_dialog(nullptr, QStringLiteral("Quivolt - Unexpected Error"),
                     QStringLiteral("An unexpected error occurred:\n\n%1: %2\n\nDetails were written to the log folder:\n%3")
                         .arg(exc_type, exc_message, log_dir()));
    } catch (...) {
    }
}

void _wire_support(QApplication &app) {
    set_crash_ui_callback(&_crash_ui_callback);
    support_client::set_telemetry_enabled(QSettings().value(QStringLiteral("telemetry_enabled"), false).toBool());
    // `_check_recovered_crashes` only marks reports in this mode and relies on this upload, so the
    // support wiring has to come first.
    if (crash_report_mode() == QLatin1String("always")) support_client::upload_pending_crashes_async();
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &app, [] {
        breadcrumb(QStringLiteral("app.quit"), QStringLiteral("clean shutdown"));
        // Ends the uploader and usage threads, then sends the queued events once.
        support_client::shutdown();
    });
}

// "never" returns before marking anything, so those reports can still be offered if the setting
// changes later. An empty `schedule` selects a timer.
void _check_recovered_crashes(QWidget *window, DelayedCall schedule) {
    const QString mode = crash_report_mode();
    if (mode == QLatin1String("never")) return;
    const QStringList reports = unhandled_crash_reports();
    if (reports.isEmpty()) return;
    if (mode == QLatin1String("always")) {
        for (const QString &r : reports) mark_crash_handled(r);  // their upload started with the support wiring
        return;
    }
    // With the window as context, the timer does not fire once the window is destroyed.
    if (!schedule)
        schedule = [window](int ms, std::function<void()> fn) { QTimer::singleShot(ms, window, std::move(fn)); };
    // The list is copied because the call runs after this function returns. A caller's own
    // `schedule` may outlast the window; the `QPointer` then gives the box a null parent.
    schedule(CRASH_PROMPT_DELAY_MS, [reports, w = QPointer<QWidget>(window)] {
        // Marked first: a declined offer never comes back.
        for (const QString &r : reports) mark_crash_handled(r);
        const QString headline =
            reports.size() == 1 ? QStringLiteral("Quivolt didn't close normally the last time it ran.")
                                : QStringLiteral("Quivolt didn't close normally on %1 recent runs.").arg(reports.size());
        QMessageBox box(QMessageBox::Warning, QStringLiteral("Send a crash report?"),
                        headline + QStringLiteral("\n\nSend a crash report so this can be fixed?"),
                        QMessageBox::Yes | QMessageBox::No, w);
        box.setDefaultButton(QMessageBox::Yes);
        // Only the last report is summarised, but Yes sends them all: with three, the headline
        // says 3, the details show the third, and three are uploaded.
        const QString summary = report_summary(reports.last());
        if (!summary.isEmpty()) box.setInformativeText(summary);
        run_modal(box);
        if (box.standardButton(box.clickedButton()) != QMessageBox::Yes) return;
        support_client::upload_crashes_async(reports);
        toast_info(QStringLiteral("Sending crash report"), QStringLiteral("Thanks - this helps us fix it."));
    });
}

// Returns true when the warning was shown. Each place must supply both programs: a bundled ffmpeg
// with only ffprobe on the PATH still warns.
bool _warn_if_no_ffmpeg(QWidget *window) {
    const auto [ffmpeg, ffprobe] = find_bundled_ffmpeg();
    if (!ffmpeg.isEmpty() && !ffprobe.isEmpty()) return false;
    if (!QStandardPaths::findExecutable(QStringLiteral("ffmpeg")).isEmpty() &&
        !QStandardPaths::findExecutable(QStringLiteral("ffprobe")).isEmpty())
        return false;
#ifdef Q_OS_WIN
    // Starts with a space and has no full stop because it is joined between two sentences parts
    // below.
    const QString where = QStringLiteral(" Get it from https://ffmpeg.org/download.html or with the system package "
                                         "manager (winget install ffmpeg)");
#else
    const QString where = QStringLiteral(" Get it from https://ffmpeg.org/download.html");
#endif
    warning_box(window, QStringLiteral("FFmpeg Not Found"),
                QStringLiteral("Quivolt needs FFmpeg to read and write MP3 files, and it isn't on your system PATH.\n\n"
                               "WAV files still work, but MP3 import/export will fail until FFmpeg is installed.") +
                    where + QStringLiteral(", then restart Quivolt."));
    return true;
}

// Has to run before the first window appears for the taskbar to group by this id. A failure is
// only logged, and other platforms do nothing.
void _set_windows_app_id() {
#ifdef Q_OS_WIN
    // The same id in every version keeps taskbar pins working after an update.
    const HRESULT hr = SetCurrentProcessExplicitAppUserModelID(L"Quivolt.DesktopApp");
    if (FAILED(hr)) qCDebug(lcStartup, "AppUserModelID not set: 0x%08lx", static_cast<unsigned long>(hr));
#endif
}

#ifdef Q_OS_MACOS
namespace {
// The system keeps one copy per bundle and sends it file and link opens as events.
class MacOpenFilter : public QObject {
public:
    // The application owns the filter, which can therefore outlive the window; the `QPointer`
    // turns null then and opens are ignored.
    MacOpenFilter(MainWindow &window, QObject *parent) : QObject(parent), window_(&window) {}

protected:
    // Installed on the application, this sees events for all its objects, so everything but
    // `FileOpen` is passed on. A `FileOpen` is consumed even when it yields no argument.
    bool eventFilter(QObject *watched, QEvent *event) override {
        if (event->type() != QEvent::FileOpen) return QObject::eventFilter(watched, event);
        auto *open = static_cast<QFileOpenEvent *>(event);
        const QString arg = open->url().scheme().compare(QLatin1String("quivolt"), Qt::CaseInsensitive) == 0
                                ? open->url().toString()
                                : open->file();
        if (!arg.isEmpty() && window_) window_->handle_launch_args({arg});
        return true;
    }

private:
    QPointer<MainWindow> window_;
};
} // namespace
#endif

void _install_mac_open_handler(QApplication &app, MainWindow &window) {
#ifdef Q_OS_MACOS
    app.installEventFilter(new MacOpenFilter(window, &app));
#else
    Q_UNUSED(app);
    Q_UNUSED(window);
#endif
}

} // namespace qv
