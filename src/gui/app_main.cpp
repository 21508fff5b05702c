#include "gui/app_main.h"

#include "core/acquisition/song_download_worker.h"
#include "gui/kv/kv_settings_page.h"
#include "core/ai/precompute_runner.h"
#include "core/app/app_paths.h"
#include "core/app/logging.h"
#include "core/app/rebrand_migration.h"
#include "core/app/secrets.h"
#include "core/app/task_manager.h"
#include "core/app/url_scheme.h"
#include "core/app/version.h"
#include "core/components/components.h"
#include "core/kv/kv_source.h"
#include "core/net/account_client.h"
#include "core/plugins/plugin_manager.h"
#include "core/util/worker_thread.h"
#include "gui/main_window/main_window.h"
#include "gui/main_window/single_instance.h"
#include "gui/main_window/startup.h"
#include "gui/theme/icons.h"
#include "gui/theme/splash.h"
#include "gui/theme/stylesheet.h"
#include "gui/widgets/notify.h"

#include <QLoggingCategory>
#include <QSettings>
#include <QTimer>

#include <memory>

Q_LOGGING_CATEGORY(lcApp, "app")
Q_LOGGING_CATEGORY(lcRebrand, "rebrand")

namespace qv {

namespace {

void show_step(SplashScreen &splash, const QString &text) {
    splash.showMessage(text);
    QCoreApplication::processEvents();
}

} // namespace

int run_gui(int argc, char **argv) {
    // Before anything reads settings or makes the per-user folder.
    const rebrand::Report moved = rebrand::migrate();
    _set_windows_app_id();
    setup_console_logging();
    // Before the application object, so the rest of start-up is covered.
    _install_crash_handling();
    for (const QString &line : moved.info) qCInfo(lcRebrand, "%s", qUtf8Printable(line));
    for (const QString &line : moved.warnings) qCWarning(lcRebrand, "%s", qUtf8Printable(line));
    configure_ffmpeg();
    configure_browser_store();
    configure_subprocess_no_window();
    ml_engine::ensure_on_path();
    midi_deps::ensure_on_path();

    QuivoltApplication app(argc, argv);
    QApplication::setOrganizationName(QString::fromLatin1(APP_NAME));
    QApplication::setApplicationName(QString::fromLatin1(APP_NAME));
    QApplication::setApplicationDisplayName(QString::fromLatin1(APP_NAME));
    QApplication::setApplicationVersion(QString::fromLatin1(APP_VERSION));
    const QStringList args = QCoreApplication::arguments().mid(1);
    SingleInstance guard;
    if (guard.hand_off(args)) {
        if (guard.running_copy_not_answering())
            warning_box(nullptr, QStringLiteral("Quivolt is not responding"),
                        QStringLiteral("Quivolt is already running but is not responding. Wait until it responds, "
                                       "or close it, and then try again."));
        return 0;
    }
    guard.listen();
    (void)url_scheme::ensure_registered();  // logs its own failures; a source run leaves it alone
    QApplication::setWindowIcon(icons::app_icon());
    // Services that belong to the GUI thread exist before any worker runs.
    (void)get_task_manager();
    (void)background_workers();
    // The credential store can be used only once the application object
    // exists; it may not answer for a long time, so it is read in the background.
    {
        QSettings settings;
        start_secret_warmup(QStringList{QString::fromLatin1(REFRESH_TOKEN_NAME)} + kv::kv_password_entries(settings));
    }
    _wire_support(app);

    std::unique_ptr<SplashScreen> splash(make_splash());
    splash->show();
    QCoreApplication::processEvents();
    show_step(*splash, QString::fromUtf8("Loading plugins\u2026"));
    kv::provide_kv_plugin_parts();
    try {
        get_plugin_manager().load_all();
    } catch (const std::exception &e) {
        qCWarning(lcApp, "Plugin load failed: %s", e.what());
    }
    show_step(*splash, QString::fromUtf8("Applying theme\u2026"));
    apply_theme(app);
    show_step(*splash, QString::fromUtf8("Preparing workspace\u2026"));
    // May show the first-run welcome box and Settings before the window
    // appears; the splash hides itself as the first of them opens.
    MainWindow window;
    window.show();
    window.activateWindow();
    splash->finish(&window);
    qCInfo(lcApp, "Main window shown");

    QObject::connect(&guard, &SingleInstance::message, &window, &MainWindow::handle_launch_args);
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &guard, &SingleInstance::shutdown);
    _install_mac_open_handler(app, window);
    if (!args.isEmpty())
        QTimer::singleShot(0, &window, [&window, args] { window.handle_launch_args(args); });
    _check_recovered_crashes(&window);
    _warn_if_no_ffmpeg(&window);

    const int status = app.exec();
    // Download-time precompute jobs get a bounded wait; one still running
    // stays referenced until the process ends.
    precompute_threads().drain();
    // So do the stem hashes still being recorded after downloads.
    marker_hash_threads().drain();
    return status;
}

} // namespace qv
