/*
 * Both kinds of timer go through start(), which files a QTimer under a fresh id in timers_. A
 * single shot that fires, or a call to cancel(), takes the entry out again, so a later cancel() of
 * that id does nothing.
 */
#include "core/app/timer_scheduler.h"

#include <QTimer>

namespace qv {

QtTimerScheduler::QtTimerScheduler() = default;

QtTimerScheduler::~QtTimerScheduler() {
    for (auto &[id, timer] : timers_) delete timer;
}

TimerScheduler::TimerId QtTimerScheduler::single_shot(int ms, std::function<void()> fn) {
    return start(ms, true, std::move(fn));
}

TimerScheduler::TimerId QtTimerScheduler::repeating(int ms, std::function<void()> fn) {
    return start(ms, false, std::move(fn));
}

TimerScheduler::TimerId QtTimerScheduler::start(int ms, bool single, std::function<void()> fn) {
    const TimerId id = next_id_++;
    auto *timer = new QTimer(&context_);
    timer->setSingleShot(single);
    timer->setInterval(ms);
    QObject::connect(timer, &QTimer::timeout, &context_, [this, id, single, fn = std::move(fn)] {
        // The entry goes before fn runs, so fn may cancel its own id harmlessly. The timer is
        // still emitting here, hence deleteLater() and not delete.
        if (single) {
            auto it = timers_.find(id);
            if (it != timers_.end()) {
                it->second->deleteLater();
                timers_.erase(it);
            }
        }
        fn();
    });
    timers_[id] = timer;
    timer->start();
    return id;
}

void QtTimerScheduler::cancel(TimerId id) {
    auto it = timers_.find(id);
    if (it == timers_.end()) return;
    it->second->stop();
    it->second->deleteLater();
    timers_.erase(it);
}

} // namespace qv
