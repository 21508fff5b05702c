#include "core/util/clock.h"

#include <QElapsedTimer>
#include <atomic>
#include <mutex>
#include <vector>

namespace qv {

QDateTime SystemClock::now() const { return QDateTime::currentDateTime(); }

int64_t SystemClock::monotonic_ms() const {
    static QElapsedTimer timer = [] { QElapsedTimer t; t.start(); return t; }();
    return timer.elapsed();
}

namespace {
// Clocks set by tests are kept alive for the whole process, so a reference
// handed out by app_clock() stays valid even when the clock is swapped meanwhile.
std::mutex g_clock_mutex;
std::vector<std::shared_ptr<Clock>> g_retained;
std::atomic<const Clock *> g_clock{nullptr};  // null: the system clock

const Clock &system_clock() {
    static const SystemClock clock;
    return clock;
}
} // namespace

const Clock &app_clock() {
    const Clock *c = g_clock.load(std::memory_order_acquire);
    return c ? *c : system_clock();
}

void set_clock(std::shared_ptr<Clock> c) {
    std::lock_guard lock(g_clock_mutex);
    if (c) g_retained.push_back(c);
    g_clock.store(c.get(), std::memory_order_release);
}

} // namespace qv
