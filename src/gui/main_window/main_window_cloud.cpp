// The main window's cloud backup job: at most one backup or restore runs, it
// shows as a task, survives the Settings window, and a continuous backup is
// attempted on a timer while it is switched on.
#include "core/app/task_manager.h"
#include "core/app/timer_scheduler.h"
#include "core/cloud/cloud_mirror_worker.h"
#include "core/net/account_client.h"
#include "gui/library/librarian_widget.h"
#include "gui/main_window/main_window.h"

#include <QLoggingCategory>
#include <QPointer>
#include <QSettings>

// run_cloud_mirror starts a worker thread, registers a task for it and routes the worker's signals
// back to the window through the event queue. The progress handler updates the task; the success
// and error handlers reset the shared job fields with clear_cloud_job, end the task and then emit
// the window's own signal. A non-null cloud_worker_ is the busy mark that the accessors, the timer
// path and the close path test. Timer ticks go through _maybe_continuous_backup, which checks its
// conditions afresh before it starts a quiet backup.
Q_LOGGING_CATEGORY(lcCloudJob, "cloud_job")

namespace qv {

using cloud::CloudMirrorWorker;

cloud::CloudMirrorWorker *MainWindow::run_cloud_mirror(const QString &action, const QVariantMap &payload, bool quiet) {
    if (cloud_mirror_busy()) return nullptr;
    auto *worker = new CloudMirrorWorker(action, payload, this);
    cloud_worker_ = worker;
    cloud_action_ = action;
    cloud_quiet_ = quiet;
    cloud_last_progress_.reset();

    TaskOptions options;
    options.icon = QStringLiteral("cloud");
    options.cancellable = true;
    // The task can outlive the worker, which deletes itself when its thread ends, so the callback
    // holds a QPointer and a late cancel does nothing.
    QPointer<CloudMirrorWorker> guard(worker);
    options.cancel_callback = [guard] {
        if (guard) guard->cancel();
    };
    auto task = get_task_manager().create_task(
        TaskType::General, action == QLatin1String("backup") ? QStringLiteral("Cloud backup") : QStringLiteral("Cloud restore"),
        options);
    cloud_task_id_ = task->id;
    get_task_manager().start_task(task->id);

    // Queued delivery runs the handlers on the GUI thread from its event loop, where they may
    // touch the widgets and the job fields.
    connect(worker, &CloudMirrorWorker::progress, this, &MainWindow::on_cloud_progress, Qt::QueuedConnection);
    connect(worker, &CloudMirrorWorker::success, this, &MainWindow::on_cloud_success, Qt::QueuedConnection);
    connect(worker, &CloudMirrorWorker::error, this, &MainWindow::on_cloud_error, Qt::QueuedConnection);
    connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    worker->start();
    return worker;
}

void MainWindow::cancel_cloud_mirror() {
    if (cloud_worker_) cloud_worker_->cancel();
}

// Busy from the start until its success or failure has been handled.
bool MainWindow::cloud_mirror_busy() const { return !cloud_worker_.isNull(); }

QString MainWindow::cloud_mirror_action() const { return cloud_mirror_busy() ? cloud_action_ : QString(); }

std::optional<std::tuple<QString, double, double>> MainWindow::cloud_mirror_last_progress() const {
    return cloud_mirror_busy() ? cloud_last_progress_ : std::nullopt;
}

void MainWindow::on_cloud_progress(const QString &stage, double done, double total) {
    // A queued signal from an earlier worker can arrive after the job was cleared or replaced; the
    // sender test drops it so it cannot alter the current job.
    if (sender() != cloud_worker_) return;
    cloud_last_progress_ = std::make_tuple(stage, done, total);
    if (cloud_task_id_)
        get_task_manager().update_progress(*cloud_task_id_, cloud::job_fraction(stage, done, total),
                                           cloud::stage_text(stage, done, total));
    emit cloud_mirror_progress(stage, done, total);
}

void MainWindow::clear_cloud_job() {
    cloud_worker_ = nullptr;
    cloud_task_id_.reset();
    cloud_action_.clear();
    cloud_quiet_ = false;
    cloud_last_progress_.reset();
}

void MainWindow::on_cloud_success(const QVariantMap &result_in) {
    if (sender() != cloud_worker_) return;
    QVariantMap result = result_in;
    const bool restore = result.value(QStringLiteral("action")).toString() == QLatin1String("restore");
    if (restore) {
        // The return value of the settings step travels in the result copy, so both the completed
        // task and the receivers of cloud_mirror_finished can read it.
        result.insert(QStringLiteral("_applied_settings"),
                      _apply_portable_settings(result.value(QStringLiteral("settings_bytes")).toByteArray()));
        // The restored library replaces what this window holds in memory:
        // read it again before anything could save the older one over it.
        if (librarian_widget) librarian_widget->load_songs();
        if (workbench_.pause_autosave) workbench_.pause_autosave();
    }
    // These copies are taken first because clear_cloud_job resets the fields. Clearing comes
    // before the signal, so a receiver already finds the window idle and can start another job.
    const bool quiet = cloud_quiet_;
    const auto task_id = cloud_task_id_;
    clear_cloud_job();
    if (task_id) {
        // A quiet or unchanged backup closes its task as cancelled instead of completed, though
        // cloud_mirror_finished still goes out.
        if (quiet || result.value(QStringLiteral("unchanged")).toBool()) get_task_manager().cancel_task(*task_id);
        else get_task_manager().complete_task(*task_id, QVariant(result));
    }
    emit cloud_mirror_finished(result);
}

void MainWindow::on_cloud_error(const QString &message) {
    if (sender() != cloud_worker_) return;
    // Cancellation is recognised by the message text alone: " Cancelled" is trimmed and lowered to
    // "cancelled", which starts with "cancel". Rewording the worker's message would turn a cancel
    // into a failed task.
    const bool cancelled = message.trimmed().toLower().startsWith(QLatin1String("cancel"));
    const bool quiet = cloud_quiet_;
    const auto task_id = cloud_task_id_;
    clear_cloud_job();
    if (task_id) {
        if (cancelled || quiet) get_task_manager().cancel_task(*task_id);
        else get_task_manager().fail_task(*task_id, message);
    }
    // A quiet job's task is cancelled without its message, so a full quota is told here, and
    // quota_warned_ keeps later ticks from repeating it.
    if (quiet && !cancelled && message.toLower().contains(QLatin1String("quota")) && !quota_warned_) {
        quota_warned_ = true;
        get_task_manager().notify(QStringLiteral("Cloud backup is full"),
                                  message + QStringLiteral(" Automatic backups are paused until there's room."),
                                  NotificationLevel::Warning, QStringLiteral("cloud"));
    }
    emit cloud_mirror_failed(message);
}

int MainWindow::_apply_portable_settings(const QByteArray &settings_bytes) {
    QSettings settings;
    return cloud::apply_portable_settings(settings, settings_bytes);
}

QVariantMap MainWindow::_cloud_backup_payload(bool skip_if_unchanged) const {
    QSettings settings;
    return cloud::backup_payload(settings, skip_if_unchanged);
}

void MainWindow::_init_continuous_mirror() {
    // The callbacks are held by a scheduler that is shared and may outlive the window, hence the
    // QPointer test before each call.
    QPointer<MainWindow> self(this);
    timers_->repeating(CONTINUOUS_INTERVAL_MS, [self] {
        if (self) self->_maybe_continuous_backup();
    });
    timers_->single_shot(CONTINUOUS_CATCH_UP_MS, [self] {
        if (self) self->_maybe_continuous_backup();
    });
}

void MainWindow::trigger_continuous_backup_soon() {
    QPointer<MainWindow> self(this);
    timers_->single_shot(CONTINUOUS_SOON_MS, [self] {
        if (self) self->_maybe_continuous_backup();
    });
}

void MainWindow::_maybe_continuous_backup() {
    QSettings settings;
    if (!settings.value(QStringLiteral("mirror_continuous"), false).toBool()) return;
    if (cloud_mirror_busy()) return;  // a tick that finds a job running is dropped
    bool signed_in = false;
    try {
        // An exception from the check counts as signed out, so a timer tick ends quietly here.
        signed_in = signed_in_check ? signed_in_check() : account_client()->is_signed_in();
    } catch (...) {
        signed_in = false;
    }
    if (!signed_in) return;
    if (settings.value(QStringLiteral("project_root")).toString().isEmpty()) return;
    // The payload asks to skip an unchanged library, and the last argument makes the job quiet.
    run_cloud_mirror(QStringLiteral("backup"), _cloud_backup_payload(true), true);
}

void MainWindow::stop_cloud_job_for_close() {
    if (!cloud_mirror_busy()) return;
    cloud_worker_->cancel();
    // This blocks the GUI thread for up to 5000 ms. Queued worker signals are not handled
    // meanwhile, so the job still counts as busy when the wait returns.
    if (!cloud_worker_->wait(CLOUD_CLOSE_WAIT_MS))
        qCWarning(lcCloudJob, "The cloud job did not stop within %d ms", CLOUD_CLOSE_WAIT_MS);
}

} // namespace qv
