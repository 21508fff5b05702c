/*
 * Drives TaskManager through the life of its tasks: creation, progress, completion, failure with
 * retries, cancelling and timed removal, together with notifications, groups and do-not-disturb.
 * The fixture gives the manager a fake clock and a fake timer scheduler, so delays pass when a
 * test advances them and not in real time. Signals are collected in one list, which lets a test
 * check their order across different signals. Tests often clear that list after the setup steps,
 * so that it holds just the effects of the call under test. The process-wide instance is tested
 * separately, with real threads and the Qt event loop.
 */
#include "core/app/breadcrumbs.h"
#include "core/app/logging.h"
#include "core/app/task_manager.h"
#include "fakes/fake_timer_scheduler.h"
#include "log_capture.h"

#include <QCoreApplication>
#include <QSignalSpy>
#include <QThread>
#include <gtest/gtest.h>
#include <chrono>
#include <future>
#include <limits>
#include <thread>
#include <stdexcept>

using namespace qv;
using qv::test::FakeTimerScheduler;

namespace {

class TaskManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        qputenv("QUIVOLT_LOG_LEVEL", "ERROR");
        setup_console_logging();
        clear_breadcrumbs();
        clock = std::make_shared<FakeClock>();
        // The scheduler is built on the clock that the manager reads, so due times and task times
        // share one time base.
        timers = std::make_shared<FakeTimerScheduler>(clock);
        tm = std::make_unique<TaskManager>(clock, timers);
        // One ordered record of every signal, to check emission order.
        auto rec = [this](const QString &e) { events.push_back(e); };
        // A lambda connected without a context object runs directly in the emitting thread, so
        // events is already filled when the manager's call returns.
        QObject::connect(tm.get(), &TaskManager::task_added, [rec](const QString &) { rec("added"); });
        QObject::connect(tm.get(), &TaskManager::task_updated, [rec](const QString &) { rec("updated"); });
        QObject::connect(tm.get(), &TaskManager::task_completed, [rec](const QString &) { rec("completed"); });
        QObject::connect(tm.get(), &TaskManager::task_failed,
                         [rec](const QString &, const QString &e) { rec("failed:" + e); });
        QObject::connect(tm.get(), &TaskManager::task_cancelled, [rec](const QString &) { rec("cancelled"); });
        QObject::connect(tm.get(), &TaskManager::task_removed, [rec](const QString &) { rec("removed"); });
        QObject::connect(tm.get(), &TaskManager::task_retrying,
                         [rec](const QString &, int n) { rec("retrying:" + QString::number(n)); });
        QObject::connect(tm.get(), &TaskManager::notification_posted, [rec](const QString &) { rec("posted"); });
        QObject::connect(tm.get(), &TaskManager::notification_history_changed, [rec] { rec("history"); });
        QObject::connect(tm.get(), &TaskManager::active_tasks_changed,
                         [rec](int n) { rec("active:" + QString::number(n)); });
        QObject::connect(tm.get(), &TaskManager::dnd_changed,
                         [rec](bool on) { rec(on ? "dnd:on" : "dnd:off"); });
    }
    void TearDown() override {
        // The manager goes first, while logging is still up. Members are destroyed in reverse
        // order, so leaving it to the fixture would destroy events before the manager whose
        // signals write to it.
        tm.reset();
        clear_breadcrumbs();
        shutdown_logging();
        qunsetenv("QUIVOLT_LOG_LEVEL");
    }
    // The history is newest first, so index 0 is the latest. At least one notification must have
    // been posted.
    QString last_message() const { return tm->get_notifications(std::nullopt, 1).at(0).message; }

    std::shared_ptr<FakeClock> clock;
    std::shared_ptr<FakeTimerScheduler> timers;
    std::unique_ptr<TaskManager> tm;
    QStringList events;
};

TEST(RetryPolicyTest, DelayLadder) {
    RetryPolicy p;
    std::vector<int> delays;
    for (int i = 0; i < 6; ++i) delays.push_back(p.get_delay_ms(i));
    // The delay is 2000 ms doubled once per earlier retry. Index 4 would give 32000 and is capped
    // at 30000, as are later ones.
    EXPECT_EQ(delays, (std::vector<int>{2000, 4000, 8000, 16000, 30000, 30000}));
    RetryPolicy q{5, 1500, 1.5, 100000, std::nullopt};
    // The index counts from 0, so index 1 multiplies once: 1500 * 1.5 = 2250, and index 2
    // multiplies again to 3375.
    EXPECT_EQ(q.get_delay_ms(1), 2250);
    EXPECT_EQ(q.get_delay_ms(2), 3375);
    // A multiplier that overflows or is not a number waits the cap.
    for (const double m : {1e300, std::numeric_limits<double>::quiet_NaN()}) {
        // 1e300 squared exceeds the range of a double and becomes infinity. Neither infinity nor
        // NaN may be converted to int, and NaN also fails every ordered comparison, so a plain
        // check against the cap can miss it.
        RetryPolicy wild{3, 2000, m, 30000, std::nullopt};
        EXPECT_EQ(wild.get_delay_ms(2), 30000) << m;
    }
}

TEST_F(TaskManagerTest, CreateStartAndProgress) {
    auto t = tm->create_task(TaskType::SongExport, "Export Song");
    EXPECT_EQ(t->id.size(), 8);
    EXPECT_EQ(t->icon, "save");
    EXPECT_EQ(t->status, TaskStatus::Pending);
    // A pending task already counts as active.
    EXPECT_EQ(events, (QStringList{"added", "active:1"}));

    // The first progress report starts a pending task.
    tm->update_progress(t->id, std::nullopt, "Rendering stems", 3, 4);
    EXPECT_EQ(t->status, TaskStatus::Running);
    ASSERT_TRUE(t->started_at.has_value());
    // Without a fraction the progress comes from the step numbers: 3 of 4 gives 0.75.
    EXPECT_DOUBLE_EQ(t->progress, 0.75);
    EXPECT_EQ(t->current_step, "Rendering stems");

    // Fractions are clamped to the range 0 to 1 instead of being rejected.
    const std::pair<std::optional<double>, double> fractions[] = {{1.7, 1.0}, {-0.2, 0.0}, {0.4, 0.4}};
    for (const auto &[given, stored] : fractions) {
        tm->update_progress(t->id, given);
        EXPECT_DOUBLE_EQ(t->progress, stored);
    }
    tm->update_progress(t->id, std::nullopt, std::nullopt, 6, 4);  // index past the total
    // 6 of 4 would be 1.5 and is clamped in the same way.
    EXPECT_DOUBLE_EQ(t->progress, 1.0);

    tm->update_progress("nope", 0.5);  // untracked: nothing
    tm->start_task("nope");
    // One signal for the first report, three for the fractions and one for the step past the
    // total. Starting the task through a progress report adds no second signal, and unknown ids
    // add none.
    EXPECT_EQ(events.count("updated"), 5);

    const ojson crumbs = recent_breadcrumbs();
    EXPECT_TRUE(crumbs.empty()) << "only start_task records task.start";
    auto u = tm->create_task(TaskType::Download, "Fetch");
    tm->start_task(u->id);
    EXPECT_EQ(recent_breadcrumbs().back()["cat"], "task.start");
    EXPECT_EQ(recent_breadcrumbs().back()["data"]["type"], "download");
}

TEST_F(TaskManagerTest, CompletionMessagesAndDurations) {
    // The message is built from the run time, then the subtitle after a dash, then each warning on
    // a line of its own. A task that never started has no run time to show.
    struct Case {
        std::optional<int> run_ms;  // none: never started
        const char *subtitle;
        const char *message;
        QStringList warnings = {};
    };
    const Case cases[] = {
        // A task that did its work but left something out says so.
        {42000, "songs.st4s", "Completed with warnings in 42s - songs.st4s\nLeft out: B\nSlow disk", {"Left out: B", "Slow disk"}},
        {std::nullopt, "", "Completed with warnings\nLeft out: B", {"Left out: B"}},
        {42000, "", "Completed in 42s"},
        {150000, "", "Completed in 2.5m"},
        {std::nullopt, "", "Completed"},
        {42500, "", "Completed in 42s"},       // halves to even
        {59400, "", "Completed in 59s"},
        {59600, "", "Completed in 1.0m"},      // rounds to 60 s: minutes, never "60s"
        {42000, "3 stems", "Completed in 42s - 3 stems"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        auto t = tm->create_task(TaskType::SongExport, "Export Song");
        if (c.run_ms) {
            tm->start_task(t->id);
            clock->advance_ms(*c.run_ms);
        }
        // get_task hands out the tracked object itself, so a change made here is seen by
        // complete_task.
        tm->get_task(t->id)->subtitle = c.subtitle;  // callers may change it before completing
        events.clear();
        tm->complete_task(t->id, QVariant(7), c.warnings);
        // The notification is posted before task_completed, so a slot on that signal can already
        // find it in the history. The active count drops at once, although the task stays tracked
        // for a while.
        EXPECT_EQ(events, (QStringList{"posted", "history", "completed", "active:0"}));
        const Notification n = tm->get_notifications(std::nullopt, 1).at(0);
        EXPECT_EQ(n.message, c.message);
        EXPECT_EQ(n.title, "Export Song");
        EXPECT_EQ(n.level, c.warnings.isEmpty() ? NotificationLevel::Success : NotificationLevel::Warning);
        EXPECT_EQ(t->warnings, c.warnings);
        EXPECT_EQ(n.icon, "save");
        EXPECT_EQ(n.task_id, t->id);
        EXPECT_EQ(n.route, "library");
        EXPECT_EQ(t->status, TaskStatus::Completed);
        EXPECT_EQ(t->result, QVariant(7));
        EXPECT_DOUBLE_EQ(t->progress, 1.0);
    }
    // The last case has no warnings, so its breadcrumb is the success one.
    EXPECT_EQ(recent_breadcrumbs().back()["cat"], "toast.success");
}

TEST_F(TaskManagerTest, AFinishedTaskEndsOnlyOnce) {
    auto t = tm->create_task(TaskType::General, "Job");
    // The first outcome wins. Later calls neither change the status nor post a notification, and
    // the completed history gets no second entry.
    tm->complete_task(t->id);
    tm->complete_task(t->id);
    tm->fail_task(t->id, "late error");
    EXPECT_EQ(tm->get_notifications().size(), 1u);
    EXPECT_EQ(t->status, TaskStatus::Completed);
    EXPECT_EQ(tm->get_recent_completed().size(), 1u);

    auto f = tm->create_task(TaskType::General, "Other");
    tm->fail_task(f->id, "boom");
    // The same holds after a failure, and the first error text is kept.
    tm->complete_task(f->id);
    tm->fail_task(f->id, "again");
    EXPECT_EQ(tm->get_notifications().size(), 2u);
    EXPECT_EQ(f->status, TaskStatus::Failed);
    EXPECT_EQ(f->error_message, "boom");
}

TEST_F(TaskManagerTest, RetryLadder) {
    int restarts = 0;
    TaskOptions o;
    // The default policy allows three retries, so the fourth failure is final.
    o.retry_policy = RetryPolicy{};
    o.retry_callback = [&] { ++restarts; };
    auto t = tm->create_task(TaskType::Download, "Download song", o);
    tm->start_task(t->id);

    const std::pair<int, const char *> ladder[] = {
        {2000, "Retry 1/3 in 2s..."}, {4000, "Retry 2/3 in 4s..."}, {8000, "Retry 3/3 in 8s..."}};
    int n = 0;
    for (const auto &[delay, notice] : ladder) {
        ++n;
        events.clear();
        tm->fail_task(t->id, "HTTP 503");
        // A failure that will be retried emits neither task_failed nor a notification. The caller
        // sees the retry signal with the attempt number, then an update.
        EXPECT_EQ(events, (QStringList{"retrying:" + QString::number(n), "updated"}));
        EXPECT_EQ(t->status, TaskStatus::Retrying);
        // While the task waits, error_message holds the countdown notice instead of the error. It
        // is cleared when the retry starts.
        EXPECT_EQ(t->error_message, notice);
        EXPECT_EQ(t->retry_count, n);
        EXPECT_EQ(timers->next_single_shot_in(), delay);
        // Stopping one millisecond early shows that the callback does not run before its time: in
        // the first round it is still uncalled after 1999 ms and has run once after 2000 ms.
        timers->advance_ms(delay - 1);
        EXPECT_EQ(restarts, n - 1);
        timers->advance_ms(1);
        EXPECT_EQ(restarts, n);
        // The manager sets the task running again by itself; the callback here does nothing but
        // count.
        EXPECT_EQ(t->status, TaskStatus::Running);
        EXPECT_FALSE(t->error_message.has_value());
    }
    EXPECT_TRUE(tm->get_notifications().empty()) << "retries post nothing";
    // All three retries are used up, so this failure ends the task and its notification carries
    // the real error.
    tm->fail_task(t->id, "HTTP 503");
    EXPECT_EQ(t->status, TaskStatus::Failed);
    EXPECT_EQ(last_message(), "Failed: HTTP 503");
    EXPECT_EQ(tm->get_notifications().at(0).level, NotificationLevel::Error);
}

TEST_F(TaskManagerTest, RetryConditions) {
    // Retryable texts that do not occur in the error: fails at once.
    TaskOptions o;
    o.retry_policy = RetryPolicy{};
    // Each text is searched for inside the error, so "read timeout" matches "timeout" while "404
    // not found" matches neither. Matching is needed just when this list is set; the ladder test
    // above retries without one.
    o.retry_policy->retryable_errors = QStringList{"timeout", "503"};
    o.retry_callback = [] {};
    auto a = tm->create_task(TaskType::Download, "A", o);
    // A task can fail without having been started.
    tm->fail_task(a->id, "404 not found");
    EXPECT_EQ(a->status, TaskStatus::Failed);
    auto b = tm->create_task(TaskType::Download, "B", o);
    tm->fail_task(b->id, "read timeout");
    EXPECT_EQ(b->status, TaskStatus::Retrying);

    // A policy without a callback never retries.
    TaskOptions no_cb;
    no_cb.retry_policy = RetryPolicy{};
    auto c = tm->create_task(TaskType::Download, "C", no_cb);
    tm->fail_task(c->id, "x");
    EXPECT_EQ(c->status, TaskStatus::Failed);

    // A callback that throws becomes a failure, which schedules the next retry.
    TaskOptions throwing;
    throwing.retry_policy = RetryPolicy{};
    throwing.retry_callback = [] { throw std::runtime_error("cannot restart"); };
    auto d = tm->create_task(TaskType::Download, "D", throwing);
    tm->fail_task(d->id, "first");
    // The first failure waits 2000 ms. The callback then throws, which counts as the second
    // failure and puts the task back into waiting with a count of 2.
    timers->advance_ms(2000);
    EXPECT_EQ(d->status, TaskStatus::Retrying);
    EXPECT_EQ(d->retry_count, 2);

    // Cancelled while waiting: the scheduled retry does nothing.
    int restarts = 0;
    TaskOptions counted;
    counted.retry_policy = RetryPolicy{};
    counted.retry_callback = [&] { ++restarts; };
    auto e = tm->create_task(TaskType::Download, "E", counted);
    tm->fail_task(e->id, "x");
    EXPECT_TRUE(tm->cancel_task(e->id));
    // Far longer than the 2000 ms delay, so a retry that was still armed would have run by now.
    timers->advance_ms(60000);
    EXPECT_EQ(restarts, 0);
}

TEST_F(TaskManagerTest, RetryNowAndTimedRemoval) {
    int restarts = 0;
    TaskOptions o;
    // No retry policy is set: a manual retry needs just the callback, and the failure below
    // becomes final at once.
    o.retry_callback = [&] { ++restarts; };
    auto t = tm->create_task(TaskType::LyricSync, "Sync lyrics", o);
    auto plain = tm->create_task(TaskType::General, "Plain");
    EXPECT_FALSE(tm->retry_task_now(t->id)) << "not failed";
    // Both tasks fail at the same moment, so their removals fall due together, 10 s later.
    tm->fail_task(plain->id, "x");
    EXPECT_FALSE(tm->retry_task_now(plain->id)) << "no callback";
    EXPECT_FALSE(tm->retry_task_now("missing"));

    tm->fail_task(t->id, "network down");
    // The failed task is still tracked after 3 s. Once it has been removed, its id would be as
    // unknown as "missing".
    timers->advance_ms(3000);
    EXPECT_TRUE(tm->retry_task_now(t->id));
    EXPECT_EQ(restarts, 1);
    EXPECT_EQ(t->status, TaskStatus::Running);
    // A manual retry counts as an attempt too.
    EXPECT_EQ(t->retry_count, 1);
    // The end time of the failure is cleared, since the task is no longer finished.
    EXPECT_FALSE(t->completed_at.has_value());

    // The failure's removal falls due while the task runs again: it stays.
    timers->advance_ms(7000);
    // 3000 + 7000 ms reaches the 10 s limit. The plain task goes because it is still failed, while
    // the restarted one is spared.
    EXPECT_FALSE(tm->get_task(plain->id)) << "failed tasks leave after 10 s";
    EXPECT_TRUE(tm->get_task(t->id));

    events.clear();
    tm->complete_task(t->id);
    // A completed task leaves after 5 s, half the time of a failed one, counted from its
    // completion and not from the earlier failure.
    timers->advance_ms(4999);
    EXPECT_TRUE(tm->get_task(t->id));
    timers->advance_ms(1);
    EXPECT_FALSE(tm->get_task(t->id));
    EXPECT_TRUE(events.contains("removed"));
    EXPECT_EQ(events.last(), "active:0");
    // The history shares ownership of the task, so the object stays usable after its id is gone
    // from the manager.
    EXPECT_EQ(tm->get_recent_completed().front()->id, t->id) << "history outlives tracking";
}

TEST_F(TaskManagerTest, Cancelling) {
    TaskOptions fixed;
    // A task marked this way refuses the cancel and keeps its status.
    fixed.cancellable = false;
    auto a = tm->create_task(TaskType::General, "Fixed", fixed);
    EXPECT_FALSE(tm->cancel_task(a->id));
    EXPECT_EQ(a->status, TaskStatus::Pending);
    EXPECT_FALSE(tm->cancel_task("missing"));

    int cancels = 0;
    TaskOptions o;
    o.cancel_callback = [&] {
        ++cancels;
        // The throw checks that a failing callback cannot keep the task from being cancelled.
        throw std::runtime_error("ignored");
    };
    auto b = tm->create_task(TaskType::General, "Cancellable", o);
    events.clear();
    {
        qv::test::LogCapture log;
        EXPECT_TRUE(tm->cancel_task(b->id));
        // The callback's failure does not stop the cancel, and is not lost.
        EXPECT_TRUE(log.text().contains("Cancel callback failed for task " + b->id + ": ignored"))
            << log.text().toStdString();
    }
    EXPECT_EQ(cancels, 1);
    EXPECT_EQ(b->status, TaskStatus::Cancelled);
    // A cancelled task is removed within the call, without the delay used for finished ones. The
    // count stays at 1 because the task that refused to be cancelled is still pending.
    EXPECT_EQ(events, (QStringList{"cancelled", "removed", "active:1"}));
    EXPECT_FALSE(tm->get_task(b->id));
    EXPECT_TRUE(tm->get_notifications().empty());

    // A finished task keeps its outcome; its cancel callback is not called.
    for (const bool complete : {true, false}) {
        auto done = tm->create_task(TaskType::General, "Done", o);
        if (complete) tm->complete_task(done->id);
        else tm->fail_task(done->id, "err");
        const TaskStatus outcome = done->status;
        EXPECT_FALSE(tm->cancel_task(done->id));
        EXPECT_EQ(done->status, outcome);
        EXPECT_TRUE(tm->get_task(done->id));
    }
    // Still the one call from before: finished tasks refuse the cancel, although they are still
    // tracked and their options allow it.
    EXPECT_EQ(cancels, 1);
}

TEST_F(TaskManagerTest, AGroupWhoseLastOpenTaskIsCancelledStillReports) {
    const TaskGroup g = tm->create_group("Batch export");
    TaskOptions o;
    o.group_id = g.id;
    const QString a = tm->create_task(TaskType::SongExport, "A", o)->id;
    const QString b = tm->create_task(TaskType::SongExport, "B", o)->id;
    const QString c = tm->create_task(TaskType::SongExport, "C", o)->id;
    tm->complete_task(a);
    // Removing a member must not take its outcome out of the group. This success is the 1 in "1/2
    // succeeded" below.
    timers->advance_ms(TaskManager::COMPLETED_REMOVE_MS);  // A leaves tracking
    tm->fail_task(b, "err");
    // B's own failure is the latest entry. C is still pending, so no summary has been posted yet.
    EXPECT_EQ(tm->get_notifications(std::nullopt, 1).at(0).title, "B") << "the group is still open";
    // Cancelling posts nothing for C itself, but it closes the last open member and so triggers
    // the summary.
    ASSERT_TRUE(tm->cancel_task(c));
    const Notification n = tm->get_notifications(std::nullopt, 1).at(0);
    EXPECT_EQ(n.title, "Batch export");
    EXPECT_EQ(n.message, "1/2 succeeded, 1 failed");  // the cancelled member is not counted
    // B is the last tracked member. Its removal empties the group, which is then dropped without a
    // second summary.
    timers->advance_ms(TaskManager::FAILED_REMOVE_MS);
    EXPECT_FALSE(tm->get_group(g.id));
    EXPECT_EQ(tm->get_notifications(std::nullopt, 1).at(0).title, "Batch export") << "posted once";

    // A group whose every member is cancelled reports nothing.
    const TaskGroup h = tm->create_group("Nothing done");
    o.group_id = h.id;
    const auto lone = tm->create_task(TaskType::SongExport, "Lone", o);
    ASSERT_TRUE(tm->cancel_task(lone->id));
    // With no completed or failed member there is nothing to sum up, so the latest entry is still
    // an older one.
    EXPECT_NE(tm->get_notifications(std::nullopt, 1).at(0).title, "Nothing done");
    EXPECT_FALSE(tm->get_group(h.id));
}

TEST_F(TaskManagerTest, NotificationHistory) {
    // One more than the history holds, so n0 is pushed out. Odd numbers are warnings and even ones
    // are informational.
    for (int i = 0; i < 201; ++i) tm->notify("n" + QString::number(i), {}, i % 2 ? NotificationLevel::Warning : NotificationLevel::Info);
    const auto all = tm->get_notifications(std::nullopt, 1000);
    ASSERT_EQ(all.size(), 200u);
    EXPECT_EQ(all.front().title, "n200");
    EXPECT_EQ(all.back().title, "n1");
    // Without a limit argument at most 50 entries are returned.
    EXPECT_EQ(tm->get_notifications().size(), 50u);
    const auto warnings = tm->get_notifications(NotificationLevel::Warning, 3);
    ASSERT_EQ(warnings.size(), 3u);
    // The level filter is applied before the limit. The newest entry, n200, is informational and
    // does not use up one of the three places.
    EXPECT_EQ(warnings[0].title, "n199");
    EXPECT_EQ(warnings[0].icon, "alert-triangle");
    // The entry that was pushed out no longer counts as unread.
    EXPECT_EQ(tm->get_unread_count(), 200);

    // This post pushes out n1, so there are still 200 unread entries and dismissing one leaves
    // 199.
    const Notification n = tm->notify("Cloud backup is full", "Free space", NotificationLevel::Warning, "cloud",
                                      std::nullopt, "library", "mirror");
    EXPECT_EQ(tm->get_notification(n.id)->route_arg, "mirror");
    EXPECT_EQ(tm->get_notification(n.id)->icon, "cloud");
    events.clear();
    tm->dismiss_notification(n.id);
    tm->dismiss_notification("unknown");
    EXPECT_EQ(tm->get_unread_count(), 199);
    tm->dismiss_all_notifications();
    EXPECT_EQ(tm->get_unread_count(), 0);
    tm->clear_notification_history();
    tm->clear_notification_history();
    EXPECT_TRUE(tm->get_notifications().empty());
    // Each of the five calls after the clear announces a change, even the dismissal of an unknown
    // id and the second clearing of an empty history.
    EXPECT_EQ(events, (QStringList{"history", "history", "history", "history", "history"}));
}

TEST_F(TaskManagerTest, CompletedHistoryKeepsFifty) {
    QStringList ids;
    for (int i = 0; i < 51; ++i) {
        auto t = tm->create_task(TaskType::General, "T" + QString::number(i));
        ids << t->id;
        tm->complete_task(t->id);
    }
    const auto done = tm->get_recent_completed();
    ASSERT_EQ(done.size(), 50u);
    // The clock never moves here, so newest first has to come from the order of completion and not
    // from the times. T0 is the one that was dropped.
    EXPECT_EQ(done.front()->id, ids.last());
    EXPECT_EQ(done.back()->id, ids[1]);
}

TEST_F(TaskManagerTest, DoNotDisturb) {
    tm->set_dnd(true, 30);
    EXPECT_TRUE(tm->dnd_active());
    // The limit is given in minutes: 30 * 60000 = 1800000 ms, and the mode holds until the last of
    // them.
    timers->advance_ms(30 * 60000 - 1);
    EXPECT_TRUE(tm->dnd_active());
    timers->advance_ms(1);
    EXPECT_FALSE(tm->dnd_active());
    EXPECT_EQ(events, (QStringList{"dnd:on", "dnd:off"}));

    events.clear();
    tm->set_dnd(true, 30);
    // Switched off after 10 of 30 minutes. The old timer falls due later and must not emit another
    // dnd:off, which the list below would show.
    timers->advance_ms(10 * 60000);
    tm->set_dnd(false);
    tm->set_dnd(false);  // emitted also when unchanged
    timers->advance_ms(60 * 60000);
    EXPECT_EQ(events, (QStringList{"dnd:on", "dnd:off", "dnd:off"}));

    // Minutes past the int range of milliseconds: the longest timer, not a wrapped one.
    tm->set_dnd(true, std::numeric_limits<int>::max());
    // The largest int in minutes, times 60000, is about 1.3e14 ms and far above the 2147483647
    // that an int can hold, so the delay is clamped.
    EXPECT_EQ(timers->next_single_shot_in(), std::numeric_limits<int>::max());
    tm->set_dnd(false);

    EXPECT_TRUE(tm->toggle_dnd());
    timers->advance_ms(24 * 3600000LL);
    EXPECT_TRUE(tm->dnd_active()) << "toggling sets no time limit";
    EXPECT_FALSE(tm->toggle_dnd());
}

TEST_F(TaskManagerTest, GroupsSummariseTheirOutcome) {
    struct Case {
        std::vector<bool> outcomes;  // true: completes
        // Success when all complete, error when all fail, warning for a mix.
        NotificationLevel level;
        const char *message;
    };
    const Case cases[] = {
        {{true, true}, NotificationLevel::Success, "All 2 tasks completed successfully"},
        {{false, false}, NotificationLevel::Error, "All 2 tasks failed"},
        {{true, false, true}, NotificationLevel::Warning, "2/3 succeeded, 1 failed"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        const TaskGroup g = tm->create_group("Batch export");
        EXPECT_EQ(g.icon, "clipboard");
        std::vector<std::shared_ptr<Task>> tasks;
        for (size_t i = 0; i < c.outcomes.size(); ++i) {
            TaskOptions o;
            o.group_id = g.id;
            tasks.push_back(tm->create_task(TaskType::SongExport, "Song " + QString::number(i), o));
            // The group's title is copied to the task when it is created, so a task can name its
            // group without a lookup.
            EXPECT_EQ(tasks.back()->group_title, "Batch export");
        }
        tm->update_progress(tasks[0]->id, 0.5);
        // Group progress is the mean over all members, with untouched ones counting as 0: one task
        // at 0.5 gives 0.25 in a group of two.
        EXPECT_DOUBLE_EQ(tm->get_group_progress(g.id), 0.5 / double(tasks.size()));
        for (size_t i = 0; i < tasks.size(); ++i) {
            // Checked before each member ends, so the group has to stay open until the last one is
            // done.
            EXPECT_FALSE(tm->is_group_complete(g.id));
            if (c.outcomes[i]) tm->complete_task(tasks[i]->id);
            else tm->fail_task(tasks[i]->id, "err");
        }
        EXPECT_TRUE(tm->is_group_complete(g.id));
        // The last member posts its own notification first and the summary follows, so the summary
        // is the latest entry.
        const Notification n = tm->get_notifications(std::nullopt, 1).at(0);
        EXPECT_EQ(n.title, "Batch export");
        EXPECT_EQ(n.message, c.message);
        EXPECT_EQ(n.level, c.level);
        EXPECT_EQ(n.icon, "clipboard");
        // The longer of the two removal delays, so completed and failed members are gone alike.
        timers->advance_ms(10000);
        EXPECT_FALSE(tm->get_group(g.id).has_value()) << "a group left empty is dropped";
    }

    // A failure removed from tracking before the group ends still counts.
    const TaskGroup g = tm->create_group("Batch export");
    TaskOptions o;
    o.group_id = g.id;
    const QString a = tm->create_task(TaskType::SongExport, "A", o)->id;
    const QString b = tm->create_task(TaskType::SongExport, "B", o)->id;
    tm->fail_task(a, "err");
    timers->advance_ms(TaskManager::FAILED_REMOVE_MS);
    // Confirms that the failed member is really gone before the group ends, otherwise the count
    // below would prove nothing.
    ASSERT_EQ(tm->get_task(a), nullptr);
    tm->complete_task(b);
    const Notification n = tm->get_notifications(std::nullopt, 1).at(0);
    EXPECT_EQ(n.message, "1/2 succeeded, 1 failed");
    EXPECT_EQ(n.level, NotificationLevel::Warning);
}

TEST_F(TaskManagerTest, OrderingAndSummary) {
    // With no tasks there is no summary, rather than an empty text.
    EXPECT_FALSE(tm->get_current_task_summary().has_value());
    TaskOptions low, high;
    low.priority = TaskPriority::Low;
    high.priority = TaskPriority::High;
    auto a = tm->create_task(TaskType::General, "A", low);
    // The steps between creations give each task its own time, so equal priorities can be ordered
    // by age.
    clock->advance_ms(1000);
    auto b = tm->create_task(TaskType::General, "B");
    clock->advance_ms(1000);
    auto c = tm->create_task(TaskType::General, "C", high);
    clock->advance_ms(1000);
    auto d = tm->create_task(TaskType::General, "D");
    EXPECT_EQ(tm->get_current_task_summary(), "4 task(s) queued");

    auto ids = [](const std::vector<std::shared_ptr<Task>> &v) {
        QStringList out;
        for (const auto &t : v) out << t->title;
        return out;
    };
    // Both lists put higher priority first. Within a priority the active list has the oldest
    // first, B before D, and the full list the newest first, D before B.
    EXPECT_EQ(ids(tm->get_active_tasks()), (QStringList{"C", "B", "D", "A"}));
    EXPECT_EQ(ids(tm->get_all_tasks()), (QStringList{"C", "D", "B", "A"}));

    // Two running tasks of equal priority: the later start wins.
    tm->start_task(d->id);
    // Without this gap both tasks would have the same start time and the choice between them would
    // not be settled.
    clock->advance_ms(1000);
    tm->start_task(b->id);
    // A task without a current step is shown by its title.
    EXPECT_EQ(tm->get_current_task_summary(), "B");
    tm->update_progress(b->id, 0.5, "Mixing");
    EXPECT_EQ(tm->get_current_task_summary(), "Mixing") << "no estimate within the first second";
    clock->advance_ms(20000);
    // The estimate scales the elapsed time by the work left: 20 s at 0.5 leaves 20 * 0.5 / 0.5 =
    // 20 s.
    EXPECT_EQ(tm->get_current_task_summary(), "Mixing  ~20s left");
    tm->update_progress(b->id, 0.1);
    // 20 s at 0.1 gives 20 * 0.9 / 0.1 = 180 s, shown as 3.0 minutes. The step text is kept
    // because this report gave none.
    EXPECT_EQ(tm->get_current_task_summary(), "Mixing  ~3.0m left");
    tm->start_task(c->id);
    EXPECT_EQ(tm->get_current_task_summary(), "C") << "higher priority first";

    // The low-priority task stays pending. It is the second active task counted below, and the
    // retrying one is preferred over it in the summary.
    for (const auto &t : {b, c, d}) tm->cancel_task(t->id);
    TaskOptions r;
    r.retry_policy = RetryPolicy{};
    r.retry_callback = [] {};
    auto e = tm->create_task(TaskType::Download, "Fetch stems", r);
    tm->fail_task(e->id, "x");
    EXPECT_EQ(tm->get_current_task_summary(), "Retrying Fetch stems...");
    EXPECT_EQ(tm->get_active_task_count(), 2);
    EXPECT_TRUE(tm->has_active_tasks());
}

TEST(TaskManagerInstance, OneInstanceOnTheGuiThreadThatReplacementsNeverDangle) {
    // Drops an instance left by earlier code, so that the worker's call is the one that creates
    // it.
    set_task_manager(nullptr);
    // Asked first from a worker, it is still made on the GUI thread.
    std::promise<TaskManager *> made;
    auto ready = made.get_future();
    std::thread worker([&] { made.set_value(&get_task_manager()); });
    // The worker waits while the manager is created on this thread, so events must be processed
    // here. A blocking wait could leave both threads waiting for each other. The zero timeout
    // merely polls the result.
    while (ready.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
    worker.join();
    TaskManager &a = *ready.get();
    // Thread affinity decides where queued slots and events of the manager run, so it must be the
    // GUI thread even though a worker asked first.
    EXPECT_EQ(a.thread(), QCoreApplication::instance()->thread());
    EXPECT_EQ(&a, &get_task_manager());

    // A replaced manager stays alive for whoever still holds it.
    bool destroyed = false;
    QObject::connect(&a, &QObject::destroyed, [&] { destroyed = true; });
    set_task_manager(nullptr);
    // The next request creates a new manager, while the reference taken earlier still points to
    // the old one.
    EXPECT_NE(&get_task_manager(), &a);
    EXPECT_FALSE(destroyed);
    // More than the memory has to survive: the replaced manager still accepts notifications and
    // keeps its own history.
    a.notify("still usable");
    EXPECT_EQ(a.get_notifications().at(0).title, "still usable");
}

} // namespace
