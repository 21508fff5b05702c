/*
 * Runs one-shot, repeating and cancelled timers under one event loop, which ends when two labels
 * have been recorded or the 10-second guard fires.
 */
#include "core/app/timer_scheduler.h"

#include <QEventLoop>
#include <QTimer>
#include <gtest/gtest.h>

using namespace qv;

namespace {

TEST(QtTimerSchedulerTest, SingleShotRepeatingAndCancel) {
    QtTimerScheduler timers;
    QEventLoop loop;
    QStringList fired;
    const auto done = [&] {
        if (fired.size() == 2) loop.quit();
    };
    const auto cancelled = timers.single_shot(1, [&] { fired << "cancelled"; });
    timers.cancel(cancelled);
    timers.cancel(cancelled);  // twice: ignored
    timers.single_shot(5, [&] {
        fired << "single";
        done();
    });
    int repeats = 0;
    // Declared ahead of the callback, which captures it by reference and cancels its own timer on
    // the third tick.
    TimerScheduler::TimerId rep = 0;
    rep = timers.repeating(1, [&] {
        if (++repeats == 3) {
            timers.cancel(rep);
            fired << "repeating";
            done();
        }
    });
    bool timed_out = false;
    QTimer::singleShot(10000, &loop, [&] {
        timed_out = true;
        loop.quit();
    });
    loop.exec();
    ASSERT_FALSE(timed_out) << fired.join(",").toStdString();
    // The two timers may finish in either order, so sorting makes the comparison independent of
    // it.
    fired.sort();
    EXPECT_EQ(fired, (QStringList{"repeating", "single"}));
    EXPECT_EQ(repeats, 3);
}

} // namespace
