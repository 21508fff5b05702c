#pragma once
#include <QDateTime>
#include <cstdint>
#include <memory>

namespace qv {

// Time source that tests can replace. `now` is wall-clock time (shown to the
// user, stored in files); `monotonic_ms` only ever moves forward and is used
// for intervals such as coalescing windows and timeouts.
class Clock {
public:
    virtual ~Clock() = default;
    virtual QDateTime now() const = 0;
    virtual int64_t monotonic_ms() const = 0;
};

class SystemClock final : public Clock {
public:
    QDateTime now() const override;
    int64_t monotonic_ms() const override;
};

// Manually advanced clock for tests.
class FakeClock final : public Clock {
public:
    explicit FakeClock(QDateTime start = QDateTime::fromSecsSinceEpoch(1'700'000'000, Qt::UTC))
        : now_(start) {}
    QDateTime now() const override { return now_.addMSecs(elapsed_ms_); }
    int64_t monotonic_ms() const override { return elapsed_ms_; }
    void advance_ms(int64_t ms) { elapsed_ms_ += ms; }
    void set_now(QDateTime t) { now_ = t; elapsed_ms_ = 0; }

private:
    QDateTime now_;
    int64_t elapsed_ms_ = 0;
};

// Process-wide clock; `set_clock` swaps it (tests), nullptr restores the system
// clock. A clock swapped out stays alive, so a reference to it never dangles.
const Clock &app_clock();
void set_clock(std::shared_ptr<Clock> c);

} // namespace qv
