/*
 * Keeps pending callbacks in a map keyed by id, each with an absolute due time read from the
 * shared clock when it was added. Nothing runs on its own: callbacks run only inside `advance_ms`,
 * on the caller's thread, with the clock standing at the due time of the timer being fired.
 */
#pragma once
// Timer scheduler driven by the test: `advance_ms` moves a FakeClock forward
// and fires every timer that falls due on the way, in time order.
#include "core/app/timer_scheduler.h"
#include "core/util/clock.h"

#include <map>
#include <memory>

namespace qv::test {

class FakeTimerScheduler final : public TimerScheduler {
public:
    explicit FakeTimerScheduler(std::shared_ptr<FakeClock> clock) : clock_(std::move(clock)) {}

    TimerId single_shot(int ms, std::function<void()> fn) override { return add(ms, false, std::move(fn)); }
    TimerId repeating(int ms, std::function<void()> fn) override { return add(ms, true, std::move(fn)); }
    void cancel(TimerId id) override { timers_.erase(id); }

    // With a 100 ms repeating timer added at time 0, `advance_ms(250)` fires it at 100 and 200 and
    // leaves the clock at 250 with the next due time at 300.
    void advance_ms(int64_t ms) {
        const int64_t target = clock_->monotonic_ms() + ms;
        // The map is searched afresh on every pass, so a timer added by a callback still fires in
        // this call if it falls due by `target`. The strict `<` gives equal due times to the
        // lowest id, the one added first.
        for (;;) {
            auto next = timers_.end();
            for (auto it = timers_.begin(); it != timers_.end(); ++it)
                if (it->second.due <= target && (next == timers_.end() || it->second.due < next->second.due))
                    next = it;
            if (next == timers_.end()) break;
            clock_->advance_ms(next->second.due - clock_->monotonic_ms());
            // The callback is copied and its timer rescheduled or erased before it runs, because
            // it may cancel itself or add timers, which would leave `next` dangling.
            auto fn = next->second.fn;
            if (next->second.repeat) next->second.due += next->second.interval;
            else timers_.erase(next);
            fn();
        }
        clock_->advance_ms(target - clock_->monotonic_ms());
    }

    size_t pending() const { return timers_.size(); }
    // Delay from now of the earliest pending single-shot timer, -1 when none.
    int64_t next_single_shot_in() const {
        int64_t best = -1;
        for (const auto &[id, t] : timers_)
            if (!t.repeat && (best < 0 || t.due < best)) best = t.due;
        return best < 0 ? -1 : best - clock_->monotonic_ms();
    }

private:
    struct Timer {
        int64_t due;
        int64_t interval;
        bool repeat;
        std::function<void()> fn;
    };
    TimerId add(int ms, bool repeat, std::function<void()> fn) {
        const TimerId id = next_id_++;
        timers_[id] = {clock_->monotonic_ms() + ms, ms, repeat, std::move(fn)};
        return id;
    }

    std::shared_ptr<FakeClock> clock_;
    std::map<TimerId, Timer> timers_;
    TimerId next_id_ = 1;
};

} // namespace qv::test
