/*
 * Serves one process-wide clock from a holder that app_clock reads and set_clock replaces.
 */
#include "core/util/clock.h"

#include "core/util/service.h"

#include <QElapsedTimer>

namespace qv {

QDateTime SystemClock::now() const { return QDateTime::currentDateTime(); }

int64_t SystemClock::monotonic_ms() const {
    // The first call starts the timer, so readings count from about 0 there.
    static QElapsedTimer timer = [] { QElapsedTimer t; t.start(); return t; }();
    return timer.elapsed();
}

namespace {
Service<Clock> &clocks() {
    // Never deleted, so destructors running at exit can still reach it.
    static auto *s = new Service<Clock>([] { return std::make_shared<SystemClock>(); });
    return *s;
}
} // namespace

const Clock &app_clock() { return *clocks().get(); }

void set_clock(std::shared_ptr<Clock> c) { clocks().replace(std::move(c)); }

} // namespace qv
