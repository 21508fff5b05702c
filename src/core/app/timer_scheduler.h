#pragma once
// Timers behind a seam so that services with timeouts and delays can be
// driven by a fake in tests instead of waiting for real time.
#include <QObject>
#include <cstdint>
#include <functional>
#include <map>

class QTimer;

namespace qv {

class TimerScheduler {
public:
    using TimerId = uint64_t;
    virtual ~TimerScheduler() = default;
    // Calls `fn` once after `ms` milliseconds.
    virtual TimerId single_shot(int ms, std::function<void()> fn) = 0;
    // Calls `fn` every `ms` milliseconds until cancelled.
    virtual TimerId repeating(int ms, std::function<void()> fn) = 0;
    // Stops a timer; an unknown or finished id is ignored.
    virtual void cancel(TimerId id) = 0;
};

// QTimer-based scheduler; the timers run on the thread that owns the scheduler.
class QtTimerScheduler final : public TimerScheduler {
public:
    QtTimerScheduler();
    ~QtTimerScheduler() override;
    TimerId single_shot(int ms, std::function<void()> fn) override;
    TimerId repeating(int ms, std::function<void()> fn) override;
    void cancel(TimerId id) override;

private:
    TimerId start(int ms, bool single, std::function<void()> fn);
    QObject context_;
    std::map<TimerId, QTimer *> timers_;
    TimerId next_id_ = 1;
};

} // namespace qv
