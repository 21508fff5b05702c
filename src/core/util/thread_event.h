#pragma once
// A flag threads can wait on: set, clear and wait with or without a time
// limit. Every call is thread-safe.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace qv {

class ThreadEvent {
public:
    explicit ThreadEvent(bool initially_set = false) : set_(initially_set) {}

    void set() {
        {
            std::lock_guard lock(mutex_);
            set_ = true;
        }
        cv_.notify_all();
    }
    void clear() {
        std::lock_guard lock(mutex_);
        set_ = false;
    }
    bool is_set() const {
        std::lock_guard lock(mutex_);
        return set_;
    }
    // True once set; false when `timeout` ran out first. No timeout: no limit.
    bool wait(std::optional<std::chrono::milliseconds> timeout = std::nullopt) const {
        std::unique_lock lock(mutex_);
        if (!timeout) {
            cv_.wait(lock, [this] { return set_; });
            return true;
        }
        return cv_.wait_for(lock, *timeout, [this] { return set_; });
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    bool set_;
};

} // namespace qv
