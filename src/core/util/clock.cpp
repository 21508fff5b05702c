#include "core/util/clock.h"

#include <QElapsedTimer>
#include <atomic>
#include <mutex>

namespace qv {

QDateTime SystemClock::now() const { return QDateTime::currentDateTime(); }

int64_t SystemClock::monotonic_ms() const {
    static QElapsedTimer timer = [] { QElapsedTimer t; t.start(); return t; }();
    return timer.elapsed();
}

namespace {
std::mutex g_clock_mutex;
std::shared_ptr<Clock> g_clock = std::make_shared<SystemClock>();
} // namespace

const Clock &app_clock() {
    std::lock_guard lock(g_clock_mutex);
    return *g_clock;
}

void set_clock(std::shared_ptr<Clock> c) {
    std::lock_guard lock(g_clock_mutex);
    g_clock = c ? std::move(c) : std::make_shared<SystemClock>();
}

} // namespace qv
