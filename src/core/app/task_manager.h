#pragma once
// The registry of long-running jobs and of user notifications. Every job owner
// reports its job here from the GUI thread; the manager keeps state and
// progress, posts a notification when a job ends, keeps the notification
// history for the bell and holds Do Not Disturb. GUI thread only: workers
// report through queued signals whose slots call the manager.
#include "core/app/timer_scheduler.h"
#include "core/util/clock.h"

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace qv {

enum class TaskStatus { Pending, Running, Completed, Failed, Cancelled, Retrying };
QString task_status_value(TaskStatus status);
bool is_active_status(TaskStatus status);
bool is_finished_status(TaskStatus status);

enum class TaskType {
    SongLoad, SongExport, LyricSync, LlmCategorize, St4bExport, StereoMixExport,
    GuideRegenerate, Download, LibraryRepair, BoardSync, General,
};
QString task_type_value(TaskType type);
QString task_type_icon(TaskType type);
std::optional<QString> task_type_route(TaskType type);

enum class TaskPriority { Low = 0, Normal = 1, High = 2, Critical = 3 };

enum class NotificationLevel { Info, Success, Warning, Error };
QString notification_level_value(NotificationLevel level);
QString notification_level_icon(NotificationLevel level);

struct RetryPolicy {
    int max_retries = 3;
    int base_delay_ms = 2000;
    double backoff_multiplier = 2.0;
    int max_delay_ms = 30000;
    // Present: only errors containing one of these texts are retried.
    std::optional<QStringList> retryable_errors;

    // base × multiplier^attempt, capped, truncated (attempt counts from 0).
    int get_delay_ms(int attempt) const;
};

struct Notification {
    QString id;
    NotificationLevel level = NotificationLevel::Info;
    QString title;
    QString message;
    QString icon;
    QDateTime timestamp;
    std::optional<QString> task_id;
    bool dismissed = false;
    std::optional<QString> route;
    std::optional<QString> route_arg;
};

struct Task {
    QString id;
    TaskType type = TaskType::General;
    QString title;
    TaskStatus status = TaskStatus::Pending;
    double progress = 0.0;
    QString current_step;
    int total_steps = 0;
    int current_step_index = 0;
    QDateTime created_at;
    std::optional<QDateTime> started_at;
    std::optional<QDateTime> completed_at;
    std::optional<QString> error_message;
    std::optional<QVariant> result;
    QStringList warnings;  // a completion that left something out says what
    bool cancellable = true;
    std::function<void()> cancel_callback;
    QString subtitle;
    QString icon;
    TaskPriority priority = TaskPriority::Normal;
    std::optional<QString> group_id;
    std::optional<QString> group_title;
    std::optional<RetryPolicy> retry_policy;
    int retry_count = 0;
    std::function<void()> retry_callback;

    bool is_active() const { return is_active_status(status); }
    // Seconds from the start to the end (or to `now` while unfinished).
    std::optional<double> elapsed_seconds(const QDateTime &now) const;
    std::optional<double> estimated_seconds_left(const QDateTime &now) const;
};

struct TaskGroup {
    QString id;
    QString title;
    QString icon;
    QStringList task_ids;
    QDateTime created_at;
    // Outcomes of members already removed from tracking, so the group's
    // summary still counts a failure that was cleared before the group ended.
    std::map<QString, TaskStatus> removed_outcomes;
    bool is_empty() const { return task_ids.isEmpty(); }
};

struct TaskOptions {
    QString subtitle;
    QString icon;
    bool cancellable = true;
    std::function<void()> cancel_callback;
    TaskPriority priority = TaskPriority::Normal;
    std::optional<QString> group_id;
    std::optional<RetryPolicy> retry_policy;
    std::function<void()> retry_callback;
};

class TaskManager : public QObject {
    Q_OBJECT
public:
    static constexpr int NOTIFICATION_CAP = 200;
    static constexpr int COMPLETED_HISTORY_CAP = 50;
    static constexpr int CLEANUP_INTERVAL_MS = 60000;
    static constexpr int FINISHED_MAX_AGE_S = 300;
    static constexpr int COMPLETED_REMOVE_MS = 5000;
    static constexpr int FAILED_REMOVE_MS = 10000;

    // Null clock or scheduler: the process clock and Qt timers.
    explicit TaskManager(std::shared_ptr<const Clock> clock = nullptr,
                         std::shared_ptr<TimerScheduler> timers = nullptr,
                         QObject *parent = nullptr);
    ~TaskManager() override;

    std::shared_ptr<Task> create_task(TaskType type, const QString &title, TaskOptions options = {});
    void start_task(const QString &id);
    void update_progress(const QString &id, std::optional<double> progress = std::nullopt,
                         std::optional<QString> current_step = std::nullopt,
                         std::optional<int> current_step_index = std::nullopt,
                         std::optional<int> total_steps = std::nullopt);
    // With warnings the task still completes, and its notice says "Completed
    // with warnings" and lists them, one a line.
    void complete_task(const QString &id, std::optional<QVariant> result = std::nullopt,
                       const QStringList &warnings = {});
    void fail_task(const QString &id, const QString &error);
    bool cancel_task(const QString &id);
    bool retry_task_now(const QString &id);

    Notification notify(const QString &title, const QString &message = {},
                        NotificationLevel level = NotificationLevel::Info, const QString &icon = {},
                        std::optional<QString> task_id = std::nullopt,
                        std::optional<QString> route = std::nullopt,
                        std::optional<QString> route_arg = std::nullopt);
    std::vector<Notification> get_notifications(std::optional<NotificationLevel> level = std::nullopt,
                                                int limit = 50) const;
    std::optional<Notification> get_notification(const QString &id) const;
    int get_unread_count() const;
    void dismiss_notification(const QString &id);
    void dismiss_all_notifications();
    void clear_notification_history();

    bool dnd_active() const { return dnd_; }
    void set_dnd(bool on, std::optional<int> minutes = std::nullopt);
    bool toggle_dnd();

    TaskGroup create_group(const QString &title, const QString &icon = {});
    std::optional<TaskGroup> get_group(const QString &id) const;
    std::vector<std::shared_ptr<Task>> get_group_tasks(const QString &id) const;
    double get_group_progress(const QString &id) const;
    bool is_group_complete(const QString &id) const;

    std::shared_ptr<Task> get_task(const QString &id) const;
    std::vector<std::shared_ptr<Task>> get_active_tasks() const;
    std::vector<std::shared_ptr<Task>> get_all_tasks() const;
    std::vector<std::shared_ptr<Task>> get_recent_completed() const;
    bool has_active_tasks() const;
    int get_active_task_count() const;
    std::optional<QString> get_current_task_summary() const;

    // The manager's clock, so views time tasks and notifications as it does.
    QDateTime now() const;

    // "42s" below a minute, else minutes with one decimal ("2.5m").
    static QString short_duration(double seconds);
    // " in 42s" / " in 2.5m"; empty without an elapsed time.
    static QString duration_text(std::optional<double> seconds);

signals:
    void task_added(const QString &task_id);
    void task_updated(const QString &task_id);
    void task_completed(const QString &task_id);
    void task_failed(const QString &task_id, const QString &error);
    void task_cancelled(const QString &task_id);
    void task_removed(const QString &task_id);
    void task_retrying(const QString &task_id, int retry_number);
    void notification_posted(const QString &notification_id);
    void notification_history_changed();
    void active_tasks_changed(int active_count);
    void dnd_changed(bool active);

private:
    void schedule_retry(const std::shared_ptr<Task> &task, const QString &error);
    void run_retry(const QString &id);
    void invoke_retry_callback(const std::shared_ptr<Task> &task);
    void remove_task(const QString &id);
    void remove_later(const QString &id, int ms);
    void cleanup();
    void check_group(const QString &group_id);
    TimerScheduler::TimerId start_timer(int ms, std::function<void()> fn);

    std::shared_ptr<const Clock> clock_;
    std::shared_ptr<TimerScheduler> timers_;
    std::map<QString, std::shared_ptr<Task>> tasks_;
    std::vector<QString> order_;  // creation order of the tracked tasks
    std::deque<std::shared_ptr<Task>> completed_;
    std::map<QString, TaskGroup> groups_;
    std::deque<Notification> notifications_;
    bool dnd_ = false;
    std::optional<TimerScheduler::TimerId> dnd_timer_;
    TimerScheduler::TimerId cleanup_timer_ = 0;
    std::set<TimerScheduler::TimerId> pending_timers_;
};

// The process's one task manager, made on the GUI thread (at start-up, or on
// first use from any thread).
TaskManager &get_task_manager();
// Replaces it (tests); null makes the next call create a fresh one. A manager
// replaced stays alive, so references to it never dangle.
void set_task_manager(std::unique_ptr<TaskManager> manager);

} // namespace qv
