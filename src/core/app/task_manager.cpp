/*
 * Keeps the application's background jobs and the notifications about them, in memory. Callers
 * create a task, report start and progress, and end it by completing, failing or cancelling; the
 * manager does not do the work itself, it records state, emits signals and calls the task's retry
 * and cancel callbacks. A failure may lead into a timed retry instead of an end. Finished tasks
 * stay visible for a while, then a timer removes them, and a group posts one summary when its last
 * open member ends. tasks_ and order_ must hold the same ids, since several loops look up order_'s
 * ids with at().
 */
#include "core/app/task_manager.h"

#include "core/app/breadcrumbs.h"
#include "core/util/checked.h"
#include "core/util/ids.h"
#include "core/util/service.h"
#include "core/util/rounding.h"

#include <QLoggingCategory>
#include <QMutex>
#include <algorithm>
#include <cmath>

Q_LOGGING_CATEGORY(lcTasks, "task_manager")

namespace qv {

// ---- enums ----------------------------------------------------------------------

QString task_status_value(TaskStatus s) {
    // With no default label the compiler can warn about an enumerator that is not handled; a value
    // outside the enum falls through to the empty string.
    switch (s) {
    case TaskStatus::Pending: return QStringLiteral("pending");
    case TaskStatus::Running: return QStringLiteral("running");
    case TaskStatus::Completed: return QStringLiteral("completed");
    case TaskStatus::Failed: return QStringLiteral("failed");
    case TaskStatus::Cancelled: return QStringLiteral("cancelled");
    case TaskStatus::Retrying: return QStringLiteral("retrying");
    }
    return {};
}

// Retrying counts as active: the task is waiting for its timer and has not ended. The statuses
// here and in is_finished_status() do not overlap, and a new status has to be added to one of the
// two.
bool is_active_status(TaskStatus s) {
    return s == TaskStatus::Pending || s == TaskStatus::Running || s == TaskStatus::Retrying;
}

bool is_finished_status(TaskStatus s) {
    return s == TaskStatus::Completed || s == TaskStatus::Failed || s == TaskStatus::Cancelled;
}

namespace {
struct TypeInfo {
    const char *value;
    const char *icon;
    const char *route;
};
// One table for the stored name, the icon and the page to open. A null route means the task has no
// page, which task_type_route() turns into nullopt.
TypeInfo type_info(TaskType t) {
    switch (t) {
    case TaskType::SongLoad: return {"song_load", "folder-open", "workbench"};
    case TaskType::SongExport: return {"song_export", "save", "library"};
    case TaskType::LyricSync: return {"lyric_sync", "mic", "workbench"};
    case TaskType::LlmCategorize: return {"llm_categorize", "sparkles", "library"};
    case TaskType::St4bExport: return {"st4b_export", "package", "library"};
    case TaskType::StereoMixExport: return {"stereo_mix_export", "hourglass", "library"};
    case TaskType::GuideRegenerate: return {"guide_regenerate", "volume", "workbench"};
    case TaskType::Download: return {"download", "cloud", "downloader"};
    case TaskType::LibraryRepair: return {"library_repair", "wrench", "library"};
    case TaskType::BoardSync: return {"board_sync", "link", nullptr};
    case TaskType::General: return {"general", "hourglass", nullptr};
    }
    return {"general", "hourglass", nullptr};
}

// `e` must not be null, as rethrowing a null exception_ptr is undefined; the callers here pass
// current_exception() from inside a catch block.
QString error_text(const std::exception_ptr &e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception &ex) {
        return QString::fromUtf8(ex.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

// "42s" below a minute, else minutes with one decimal ("2.5m"). A value that
// rounds to 60 seconds is a minute, never "60s".
QString seconds_or_minutes(double seconds) {
    // The unit is chosen on the rounded value but the minutes come from the raw one: 59.2 gives
    // "59s", while 59.7 rounds to 60 and gives "1.0m".
    const double whole = round_half_even(seconds);
    if (whole < 60) return QString::number(saturate_cast<long long>(whole)) + 's';
    return QString::number(seconds / 60.0, 'f', 1) + 'm';
}
} // namespace

QString task_type_value(TaskType t) { return QString::fromLatin1(type_info(t).value); }
QString task_type_icon(TaskType t) { return QString::fromLatin1(type_info(t).icon); }
std::optional<QString> task_type_route(TaskType t) {
    const char *r = type_info(t).route;
    if (!r) return std::nullopt;
    return QString::fromLatin1(r);
}

QString notification_level_value(NotificationLevel l) {
    switch (l) {
    case NotificationLevel::Info: return QStringLiteral("info");
    case NotificationLevel::Success: return QStringLiteral("success");
    case NotificationLevel::Warning: return QStringLiteral("warning");
    case NotificationLevel::Error: return QStringLiteral("error");
    }
    return QStringLiteral("info");
}

QString notification_level_icon(NotificationLevel l) {
    switch (l) {
    case NotificationLevel::Info: return QStringLiteral("info");
    case NotificationLevel::Success: return QStringLiteral("check-circle");
    case NotificationLevel::Warning: return QStringLiteral("alert-triangle");
    case NotificationLevel::Error: return QStringLiteral("x-circle");
    }
    return QStringLiteral("info");
}

// `attempt` counts from 0, so the first retry waits the base delay itself. With a base of 1000 ms
// and a multiplier of 2, attempt 2 waits 4000 ms, unless max_delay_ms is lower.
int RetryPolicy::get_delay_ms(int attempt) const {
    const double delay = base_delay_ms * std::pow(backoff_multiplier, attempt);
    // A NaN or past-int delay (a huge multiplier) waits the cap.
    if (!(delay < double(max_delay_ms))) return max_delay_ms;
    return saturate_cast<int>(delay);
}

// Measured from the latest start. A retry sets started_at anew, so earlier attempts and the waits
// between them are not included.
std::optional<double> Task::elapsed_seconds(const QDateTime &now) const {
    if (!started_at) return std::nullopt;
    const QDateTime end = completed_at ? *completed_at : now;
    return started_at->msecsTo(end) / 1000.0;
}

// Extrapolates the average speed so far: 0.25 done after 10 s is 0.025 per second, so the
// remaining 0.75 takes 30 s. Without a start, at either end of the range or within the first
// second there is no usable rate and the result is nullopt.
std::optional<double> Task::estimated_seconds_left(const QDateTime &now) const {
    if (!started_at || progress <= 0.0 || progress >= 1.0) return std::nullopt;
    const double elapsed = started_at->msecsTo(now) / 1000.0;
    if (elapsed < 1.0) return std::nullopt;
    return (1.0 - progress) / (progress / elapsed);
}

// ---- manager --------------------------------------------------------------------

TaskManager::TaskManager(std::shared_ptr<const Clock> clock, std::shared_ptr<TimerScheduler> timers,
                         QObject *parent)
    : QObject(parent), clock_(std::move(clock)), timers_(std::move(timers)) {
    if (!timers_) timers_ = std::make_shared<QtTimerScheduler>();
    // The callback captures `this`, so the destructor has to cancel this timer.
    cleanup_timer_ = timers_->repeating(CLEANUP_INTERVAL_MS, [this] { cleanup(); });
}

// The scheduler is shared and may outlive the manager; a timer left in it would call into a
// destroyed object.
TaskManager::~TaskManager() {
    timers_->cancel(cleanup_timer_);
    if (dnd_timer_) timers_->cancel(*dnd_timer_);
    for (auto id : pending_timers_) timers_->cancel(id);
}

QDateTime TaskManager::now() const { return clock_ ? clock_->now() : app_clock().now(); }

TimerScheduler::TimerId TaskManager::start_timer(int ms, std::function<void()> fn) {
    // The callback needs its own timer id, which is known once single_shot() has returned. The
    // shared cell is filled in afterwards, so the scheduler must not run the callback from within
    // single_shot().
    auto id = std::make_shared<TimerScheduler::TimerId>(0);
    *id = timers_->single_shot(ms, [this, id, fn = std::move(fn)] {
        // Forgets the id before calling fn, so the set holds timers that are still due even if fn
        // starts new ones.
        pending_timers_.erase(*id);
        fn();
    });
    pending_timers_.insert(*id);
    return *id;
}

// Registers a task without starting it; start_task() or the first update_progress() does that. The
// returned pointer shares the task with the manager, so changes made here later show through it.
std::shared_ptr<Task> TaskManager::create_task(TaskType type, const QString &title, TaskOptions options) {
    auto task = std::make_shared<Task>();
    task->id = new_short_id();
    task->type = type;
    task->title = title;
    task->created_at = now();
    task->subtitle = options.subtitle;
    task->icon = options.icon.isEmpty() ? task_type_icon(type) : options.icon;
    task->cancellable = options.cancellable;
    task->cancel_callback = std::move(options.cancel_callback);
    task->priority = options.priority;
    task->retry_policy = std::move(options.retry_policy);
    task->retry_callback = std::move(options.retry_callback);
    if (options.group_id) {
        // An unknown group id is still stored on the task, but no group lists it and group_title
        // is not filled in.
        task->group_id = options.group_id;
        auto g = groups_.find(*options.group_id);
        if (g != groups_.end()) {
            task->group_title = g->second.title;
            if (!g->second.task_ids.contains(task->id)) g->second.task_ids << task->id;
        }
    }
    // Both containers are filled before the signals, so a slot can already look the task up.
    tasks_[task->id] = task;
    order_.push_back(task->id);
    emit task_added(task->id);
    emit active_tasks_changed(get_active_task_count());
    return task;
}

void TaskManager::start_task(const QString &id) {
    auto task = get_task(id);
    if (!task) return;
    task->status = TaskStatus::Running;
    task->started_at = now();
    ojson data = ojson::object();
    data["type"] = task_type_value(task->type).toStdString();
    breadcrumb(QStringLiteral("task.start"), task->title, data);
    // Pending and Running both count as active, so that step leaves the active count unchanged and
    // no active_tasks_changed is needed.
    emit task_updated(id);
}

// Arguments left as nullopt keep the task's present values; an unknown id is ignored.
void TaskManager::update_progress(const QString &id, std::optional<double> progress,
                                  std::optional<QString> current_step,
                                  std::optional<int> current_step_index,
                                  std::optional<int> total_steps) {
    auto task = get_task(id);
    if (!task) return;
    if (progress) task->progress = std::clamp(*progress, 0.0, 1.0);
    if (current_step) task->current_step = *current_step;
    if (current_step_index) task->current_step_index = *current_step_index;
    if (total_steps) task->total_steps = *total_steps;
    // Without an explicit value the progress follows the step counter: index 3 of 4 gives 0.75.
    // The stored counters are used, so a call that passes nothing but a step text recomputes it
    // too.
    if (!progress && task->total_steps > 0)
        task->progress = std::clamp(double(task->current_step_index) / task->total_steps, 0.0, 1.0);
    // Reporting progress starts a task that nobody started explicitly, and gives it the start time
    // that the duration and the estimate rely on.
    if (task->status == TaskStatus::Pending) {
        task->status = TaskStatus::Running;
        task->started_at = now();
    }
    emit task_updated(id);
}

QString TaskManager::short_duration(double seconds) { return seconds_or_minutes(seconds); }

QString TaskManager::duration_text(std::optional<double> seconds) {
    if (!seconds) return {};
    return QStringLiteral(" in ") + seconds_or_minutes(*seconds);
}

// Ends the task as a success, even when it has warnings; those change the message and the
// notification level, not the status. A task waiting for a retry can be completed too, and
// run_retry() then finds another status and does nothing.
void TaskManager::complete_task(const QString &id, std::optional<QVariant> result, const QStringList &warnings) {
    auto task = get_task(id);
    if (!task || is_finished_status(task->status)) return;  // ends once
    const QDateTime t = now();
    task->status = TaskStatus::Completed;
    task->progress = 1.0;
    task->completed_at = t;
    task->result = std::move(result);
    task->warnings = warnings;
    // The history shares the task object, so it remains readable here after remove_task() has
    // dropped it from tasks_. The newest entry is at the front and the oldest falls off the back.
    completed_.push_front(task);
    while (completed_.size() > size_t(COMPLETED_HISTORY_CAP)) completed_.pop_back();

    QString message = (warnings.isEmpty() ? QStringLiteral("Completed") : QStringLiteral("Completed with warnings")) +
                      duration_text(task->elapsed_seconds(t));
    if (!task->subtitle.isEmpty()) message += QStringLiteral(" - ") + task->subtitle;
    for (const QString &w : warnings) message += QLatin1Char('\n') + w;
    notify(task->title, message, warnings.isEmpty() ? NotificationLevel::Success : NotificationLevel::Warning,
           task->icon, task->id, task_type_route(task->type));

    emit task_completed(id);
    emit active_tasks_changed(get_active_task_count());
    // Comes after the status change, because the group check counts this task as finished.
    if (task->group_id) check_group(*task->group_id);
    remove_later(id, COMPLETED_REMOVE_MS);
}

// Either schedules a retry or ends the task as failed. Automatic retries need both a policy and a
// callback, and run out at max_retries: with 3, the first three failures retry and the fourth is
// final.
void TaskManager::fail_task(const QString &id, const QString &error) {
    auto task = get_task(id);
    if (!task || is_finished_status(task->status)) return;  // ends once
    if (task->retry_policy && task->retry_callback &&
        task->retry_count < task->retry_policy->max_retries) {
        bool retryable = true;
        // With no list set, any error may be retried. With a list, the error must contain one of
        // its texts, case included, and an empty list therefore allows no retry.
        if (task->retry_policy->retryable_errors) {
            retryable = false;
            for (const QString &text : *task->retry_policy->retryable_errors)
                if (error.contains(text)) retryable = true;
        }
        if (retryable) {
            schedule_retry(task, error);
            return;
        }
    }
    task->status = TaskStatus::Failed;
    task->error_message = error;
    task->completed_at = now();

    QString message = QStringLiteral("Failed: ") + error;
    if (!task->subtitle.isEmpty()) message += QStringLiteral(" - ") + task->subtitle;
    notify(task->title, message, NotificationLevel::Error, task->icon, task->id,
           task_type_route(task->type));

    emit task_failed(id, error);
    emit active_tasks_changed(get_active_task_count());
    if (task->group_id) check_group(*task->group_id);
    remove_later(id, FAILED_REMOVE_MS);
}

// Parks the task in Retrying until the timer fires. It stays active meanwhile, so no failure
// notification is posted and the active count does not change.
void TaskManager::schedule_retry(const std::shared_ptr<Task> &task, const QString &error) {
    task->retry_count += 1;
    // The count has already been raised, so one is taken off to get the zero-based attempt that
    // get_delay_ms() expects.
    const int delay = task->retry_policy->get_delay_ms(task->retry_count - 1);
    task->status = TaskStatus::Retrying;
    // error_message carries the waiting text for now, and run_retry() clears it. The seconds are
    // rounded half to even, so 2500 ms reads "2s".
    task->error_message = QStringLiteral("Retry %1/%2 in %3s...")
                              .arg(task->retry_count)
                              .arg(task->retry_policy->max_retries)
                              .arg(round_half_even_i64(delay / 1000.0));
    task->progress = 0.0;
    qCInfo(lcTasks, "Task %s (%s) retry %d/%d in %d ms after error: %s", qUtf8Printable(task->id),
           qUtf8Printable(task->title), task->retry_count, task->retry_policy->max_retries, delay,
           qUtf8Printable(error));
    const QString id = task->id;
    emit task_retrying(id, task->retry_count);
    emit task_updated(id);
    // The timer takes the id, not the task, so a task removed during the wait is noticed by the
    // lookup in run_retry().
    start_timer(delay, [this, id] { run_retry(id); });
}

// Timer end of schedule_retry(). The fields are reset before the callback runs, since the callback
// may complete or fail the task at once.
void TaskManager::run_retry(const QString &id) {
    auto task = get_task(id);
    if (!task || task->status != TaskStatus::Retrying) return;  // cancelled meanwhile
    task->status = TaskStatus::Running;
    task->started_at = now();
    task->completed_at.reset();
    task->error_message.reset();
    emit task_updated(id);
    invoke_retry_callback(task);
}

// A normal return leaves the task as the callback set it; its outcome arrives through
// complete_task() or fail_task(). An exception counts as a failure and goes through fail_task(),
// which may schedule the next retry.
void TaskManager::invoke_retry_callback(const std::shared_ptr<Task> &task) {
    try {
        task->retry_callback();
    } catch (...) {
        const QString error = error_text(std::current_exception());
        qCWarning(lcTasks, "Retry callback failed for task %s: %s", qUtf8Printable(task->id),
                  qUtf8Printable(error));
        fail_task(task->id, error);
    }
}

// Retry by hand, for failed tasks with a callback; it needs no retry policy. The result says that
// the callback was called, so it is true even when the callback threw.
bool TaskManager::retry_task_now(const QString &id) {
    auto task = get_task(id);
    if (!task || task->status != TaskStatus::Failed || !task->retry_callback) return false;
    // Counted like an automatic retry. Once a limit of 3 is used up, this makes the count 4, and
    // the next failure is final again.
    task->retry_count += 1;
    task->status = TaskStatus::Running;
    task->started_at = now();
    task->completed_at.reset();
    task->error_message.reset();
    task->progress = 0.0;
    emit task_updated(id);
    invoke_retry_callback(task);
    return true;
}

bool TaskManager::cancel_task(const QString &id) {
    auto task = get_task(id);
    // A finished task keeps its outcome: a late cancel must not turn a
    // completed or failed job into a cancelled one.
    if (!task || !task->cancellable || is_finished_status(task->status)) return false;
    // Set before the callback, so a complete_task() or fail_task() call made from inside it finds
    // a finished task and returns.
    task->status = TaskStatus::Cancelled;
    task->completed_at = now();
    if (task->cancel_callback) {
        try {
            task->cancel_callback();
        } catch (...) {
            // The task is cancelled all the same; the failure is kept for support.
            qCWarning(lcTasks, "Cancel callback failed for task %s: %s", qUtf8Printable(id),
                      qUtf8Printable(error_text(std::current_exception())));
        }
    }
    // Sent while the task can still be looked up; remove_task() then drops it at once, with no
    // delay as for completed and failed tasks.
    emit task_cancelled(id);
    remove_task(id);
    return true;
}

// Gives the user time to see the outcome before the task disappears.
void TaskManager::remove_later(const QString &id, int ms) {
    start_timer(ms, [this, id] {
        // A task retried by hand meanwhile is running again and stays.
        auto task = get_task(id);
        if (task && is_finished_status(task->status)) remove_task(id);
    });
}

// Takes the task out of its group, tasks_ and order_, then tells the listeners. It does not stop
// any work: cancel_task() calls the cancel callback before coming here.
void TaskManager::remove_task(const QString &id) {
    auto it = tasks_.find(id);
    if (it == tasks_.end()) return;
    std::optional<QString> group_to_check;
    if (const auto &gid = it->second->group_id) {
        auto g = groups_.find(*gid);
        if (g != groups_.end()) {
            g->second.task_ids.removeAll(id);
            // The group keeps the outcome of a member that has left, so a later summary still
            // counts it.
            if (is_finished_status(it->second->status)) g->second.removed_outcomes[id] = it->second->status;
            // Completions and failures check the group as they happen; a
            // cancel may take the last open member away, ending it here.
            if (it->second->status == TaskStatus::Cancelled) group_to_check = *gid;
            else if (g->second.is_empty()) groups_.erase(g);
        }
    }
    // The erase comes before the group check, which must see just the members that remain.
    tasks_.erase(it);
    order_.erase(std::remove(order_.begin(), order_.end(), id), order_.end());
    emit task_removed(id);
    emit active_tasks_changed(get_active_task_count());
    if (group_to_check) {
        check_group(*group_to_check);
        // Looked up again, because the slots called by the signals above may have changed groups_
        // and made the earlier iterator invalid.
        auto g = groups_.find(*group_to_check);
        if (g != groups_.end() && g->second.is_empty()) groups_.erase(g);
    }
}

// Periodic sweep for finished tasks older than FINISHED_MAX_AGE_S, working alongside the single
// timers of remove_later().
void TaskManager::cleanup() {
    const QDateTime t = now();
    // Ids are collected first, as remove_task() changes order_ and would break the loop over it.
    QStringList stale;
    for (const QString &id : order_) {
        const auto &task = tasks_.at(id);
        if (is_finished_status(task->status) && task->completed_at &&
            task->completed_at->secsTo(t) > FINISHED_MAX_AGE_S)
            stale << id;
    }
    for (const QString &id : stale) remove_task(id);
}

// Posts the group's summary once no member is open. With two completed members and one failed it
// reads "2/3 succeeded, 1 failed".
void TaskManager::check_group(const QString &group_id) {
    if (!is_group_complete(group_id)) return;
    auto g = groups_.find(group_id);
    // is_group_complete() is also true for an unknown group, so the lookup has to be checked
    // separately.
    if (g == groups_.end()) return;
    int found = 0, succeeded = 0, failed = 0;
    // Cancelled members are not part of the outcome.
    const auto count = [&](TaskStatus status) {
        if (status == TaskStatus::Cancelled) return;
        ++found;
        if (status == TaskStatus::Completed) ++succeeded;
        else if (status == TaskStatus::Failed) ++failed;
    };
    // Members still present are counted from their live status, departed ones from
    // removed_outcomes. remove_task() moves an id from one to the other, so no member counts
    // twice.
    for (const QString &id : g->second.task_ids)
        if (std::shared_ptr<Task> task = get_task(id)) count(task->status);
    for (const auto &[id, status] : g->second.removed_outcomes) count(status);
    if (found == 0) return;  // every member was cancelled: nothing to report
    const TaskGroup &group = g->second;
    if (failed == 0)
        notify(group.title, QStringLiteral("All %1 tasks completed successfully").arg(found),
               NotificationLevel::Success, group.icon);
    else if (succeeded == 0)
        notify(group.title, QStringLiteral("All %1 tasks failed").arg(found), NotificationLevel::Error,
               group.icon);
    else
        notify(group.title, QStringLiteral("%1/%2 succeeded, %3 failed").arg(succeeded).arg(found).arg(failed),
               NotificationLevel::Warning, group.icon);
}

// ---- notifications ----------------------------------------------------------------

Notification TaskManager::notify(const QString &title, const QString &message, NotificationLevel level,
                                 const QString &icon, std::optional<QString> task_id,
                                 std::optional<QString> route, std::optional<QString> route_arg) {
    // Leaves a breadcrumb, stores the notification and announces it. The do-not-disturb state is
    // not consulted here, so entries reach the history while it is on.
    ojson data = ojson::object();
    data["msg"] = message.toStdString();
    breadcrumb(QStringLiteral("toast.") + notification_level_value(level), title, data);

    Notification n;
    n.id = new_short_id();
    n.level = level;
    n.title = title;
    n.message = message;
    n.icon = icon.isEmpty() ? notification_level_icon(level) : icon;
    n.timestamp = now();
    n.task_id = std::move(task_id);
    n.route = std::move(route);
    n.route_arg = std::move(route_arg);
    // Stored before the signals, so a slot can fetch the entry by the id it receives. The newest
    // is at the front, and past the cap the oldest is dropped.
    notifications_.push_front(n);
    while (notifications_.size() > size_t(NOTIFICATION_CAP)) notifications_.pop_back();
    emit notification_posted(n.id);
    emit notification_history_changed();
    return n;
}

// Newest first. The limit applies to the entries that match the level, not to those looked at;
// zero or a negative limit gives an empty list.
std::vector<Notification> TaskManager::get_notifications(std::optional<NotificationLevel> level,
                                                         int limit) const {
    std::vector<Notification> out;
    for (const Notification &n : notifications_) {
        if (int(out.size()) >= limit) break;
        if (!level || n.level == *level) out.push_back(n);
    }
    return out;
}

std::optional<Notification> TaskManager::get_notification(const QString &id) const {
    for (const Notification &n : notifications_)
        if (n.id == id) return n;
    return std::nullopt;
}

int TaskManager::get_unread_count() const {
    return int(std::count_if(notifications_.begin(), notifications_.end(),
                             [](const Notification &n) { return !n.dismissed; }));
}

// Marks the entry and keeps it in the history, where it no longer counts as unread. The signal is
// sent even when the id is unknown.
void TaskManager::dismiss_notification(const QString &id) {
    for (Notification &n : notifications_) {
        if (n.id == id) {
            n.dismissed = true;
            break;
        }
    }
    emit notification_history_changed();
}

void TaskManager::dismiss_all_notifications() {
    for (Notification &n : notifications_) n.dismissed = true;
    emit notification_history_changed();
}

void TaskManager::clear_notification_history() {
    notifications_.clear();
    emit notification_history_changed();
}

// ---- do not disturb -----------------------------------------------------------------

void TaskManager::set_dnd(bool on, std::optional<int> minutes) {
    dnd_ = on;
    emit dnd_changed(on);
    // A new call replaces the old time limit; otherwise an earlier timer could end a later, longer
    // quiet period. The id is also erased from the set because a cancelled callback does not run
    // to do it.
    if (dnd_timer_) {
        timers_->cancel(*dnd_timer_);
        pending_timers_.erase(*dnd_timer_);
        dnd_timer_.reset();
    }
    // Without a positive number of minutes the quiet period lasts until it is switched off. 30
    // minutes become 1800000 ms, and the saturating arithmetic keeps a huge number within int.
    if (on && minutes && *minutes > 0)
        dnd_timer_ = start_timer(saturate_cast<int>(saturating_mul(*minutes, 60000)), [this] {
            // This timer has already fired, so its id is cleared first and set_dnd() does not try
            // to cancel it.
            dnd_timer_.reset();
            set_dnd(false);
        });
}

bool TaskManager::toggle_dnd() {
    // No minutes are passed, so switching on this way has no time limit.
    set_dnd(!dnd_);
    return dnd_;
}

// ---- groups ---------------------------------------------------------------------

TaskGroup TaskManager::create_group(const QString &title, const QString &icon) {
    TaskGroup g;
    g.id = new_short_id();
    g.title = title;
    g.icon = icon.isEmpty() ? QStringLiteral("clipboard") : icon;
    g.created_at = now();
    // The caller gets a copy. Members added later show up in the stored group, to be read through
    // get_group().
    groups_[g.id] = g;
    return g;
}

std::optional<TaskGroup> TaskManager::get_group(const QString &id) const {
    auto it = groups_.find(id);
    if (it == groups_.end()) return std::nullopt;
    return it->second;
}

// Members in the order they joined; removed tasks are not included, and an unknown group gives an
// empty list.
std::vector<std::shared_ptr<Task>> TaskManager::get_group_tasks(const QString &id) const {
    std::vector<std::shared_ptr<Task>> out;
    auto it = groups_.find(id);
    if (it == groups_.end()) return out;
    for (const QString &tid : it->second.task_ids)
        if (auto t = get_task(tid)) out.push_back(t);
    return out;
}

// Plain average over the members still present, without weights: 1.0 and 0.5 give 0.75. A failed
// member counts with the progress it had reached.
double TaskManager::get_group_progress(const QString &id) const {
    const auto tasks = get_group_tasks(id);
    if (tasks.empty()) return 0.0;
    double sum = 0.0;
    for (const auto &t : tasks) sum += t->progress;
    return sum / double(tasks.size());
}

// Also true for an empty or unknown group, as there is no open member to find.
bool TaskManager::is_group_complete(const QString &id) const {
    for (const auto &t : get_group_tasks(id))
        if (!is_finished_status(t->status)) return false;
    return true;
}

// ---- queries --------------------------------------------------------------------

std::shared_ptr<Task> TaskManager::get_task(const QString &id) const {
    auto it = tasks_.find(id);
    return it == tasks_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<Task>> TaskManager::get_active_tasks() const {
    std::vector<std::shared_ptr<Task>> out;
    for (const QString &id : order_) {
        const auto &t = tasks_.at(id);
        if (t->is_active()) out.push_back(t);
    }
    // The stable sort keeps creation order within one priority.
    std::stable_sort(out.begin(), out.end(),
                     [](const auto &a, const auto &b) { return int(a->priority) > int(b->priority); });
    return out;
}

std::vector<std::shared_ptr<Task>> TaskManager::get_all_tasks() const {
    std::vector<std::shared_ptr<Task>> out;
    for (const QString &id : order_) out.push_back(tasks_.at(id));
    // Priority, then creation time, both descending; later-created first on ties.
    std::reverse(out.begin(), out.end());
    std::stable_sort(out.begin(), out.end(), [](const auto &a, const auto &b) {
        if (a->priority != b->priority) return int(a->priority) > int(b->priority);
        return a->created_at > b->created_at;
    });
    return out;
}

std::vector<std::shared_ptr<Task>> TaskManager::get_recent_completed() const {
    return {completed_.begin(), completed_.end()};
}

bool TaskManager::has_active_tasks() const { return get_active_task_count() > 0; }

int TaskManager::get_active_task_count() const {
    int n = 0;
    for (const auto &[id, t] : tasks_)
        if (t->is_active()) ++n;
    return n;
}

// One line of status text, taken from the first that exists: a running task, a retrying one, the
// number of pending ones. It is nullopt when nothing is active.
std::optional<QString> TaskManager::get_current_task_summary() const {
    const auto active = get_active_tasks();
    if (active.empty()) return std::nullopt;

    std::shared_ptr<Task> best;
    for (const QString &id : order_) {
        const auto &t = tasks_.at(id);
        if (t->status != TaskStatus::Running) continue;
        const QDateTime t_start = t->started_at.value_or(t->created_at);
        if (!best) {
            best = t;
            continue;
        }
        const QDateTime b_start = best->started_at.value_or(best->created_at);
        // Higher priority wins, then the later start. On equal starts >= lets the task created
        // later win.
        if (int(t->priority) > int(best->priority) ||
            (t->priority == best->priority && t_start >= b_start))
            best = t;
    }
    if (best) {
        QString text = best->current_step.isEmpty() ? best->title : best->current_step;
        // The estimate is added when there is one: 150 seconds left gives "  ~2.5m left".
        if (auto left = best->estimated_seconds_left(now()))
            text += QStringLiteral("  ~") + seconds_or_minutes(*left) + QStringLiteral(" left");
        return text;
    }
    for (const QString &id : order_) {
        const auto &t = tasks_.at(id);
        if (t->status == TaskStatus::Retrying) return QStringLiteral("Retrying ") + t->title + QStringLiteral("...");
    }
    // Reached when no active task is running or retrying, so what remains is waiting to start.
    int pending = 0;
    for (const auto &t : active)
        if (t->status == TaskStatus::Pending) ++pending;
    return QStringLiteral("%1 task(s) queued").arg(pending);
}

// ---- the process's instance -------------------------------------------------------

namespace {
// The holder is a heap object behind a static pointer, so static destruction at exit does not
// reach it.
Service<TaskManager> &task_managers() {
    // Its timers and signals belong to the GUI thread.
    static auto *s = new Service<TaskManager>([] { return std::make_shared<TaskManager>(); },
                                              ServiceThread::Gui);
    return *s;
}
} // namespace

// The reference is valid while the service keeps this manager; fetch it anew after
// set_task_manager() instead of storing it.
TaskManager &get_task_manager() { return *task_managers().get(); }

void set_task_manager(std::unique_ptr<TaskManager> manager) {
    task_managers().replace(std::shared_ptr<TaskManager>(std::move(manager)));
}

} // namespace qv
