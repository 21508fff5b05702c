#include "gui/app_main.h"

#include "core/ai/precompute_runner.h"
#include "core/app/task_manager.h"
#include "core/app/version.h"
#include "core/components/components.h"
#include "core/net/support_client.h"
#include "core/util/worker_thread.h"

#include <QApplication>
#include <QLabel>
#include <QMainWindow>

namespace qv {

int run_gui(int argc, char **argv) {
    // The on-demand components are findable before anything looks for them.
    ml_engine::ensure_on_path();
    midi_deps::ensure_on_path();
    QApplication app(argc, argv);
    QApplication::setOrganizationName(APP_NAME);
    QApplication::setApplicationName(APP_NAME);
    QApplication::setApplicationDisplayName(APP_NAME);
    QApplication::setApplicationVersion(APP_VERSION);
    // Services that belong to the GUI thread exist before any worker runs.
    (void)get_task_manager();
    (void)background_workers();

    QMainWindow window;
    window.setWindowTitle(APP_NAME);
    window.resize(1280, 800);
    auto *label = new QLabel(QStringLiteral("Quivolt %1").arg(APP_VERSION), &window);
    label->setAlignment(Qt::AlignCenter);
    window.setCentralWidget(label);
    window.show();
    const int status = app.exec();
    // Download-time precompute jobs get a bounded wait; one still running
    // stays referenced until the process ends.
    precompute_threads().drain();
    // The support threads end here; queued usage events leave once, bounded
    // by the events limit.
    support_client::shutdown();
    return status;
}

} // namespace qv
