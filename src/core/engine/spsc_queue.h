#pragma once
// Bounded single-producer / single-consumer queue of trivially copyable
// values. Neither side ever blocks or allocates after construction; one
// thread pushes and one pops at any time (the roles may pass from one thread
// to another only with a hand-over that orders them, such as a stream stop).
#include <atomic>
#include <cstddef>
#include <type_traits>
#include <vector>

namespace qv {

template <class T> class SpscQueue {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    explicit SpscQueue(size_t capacity) : slots_(capacity > 0 ? capacity : 1) {}
    SpscQueue(const SpscQueue &) = delete;
    SpscQueue &operator=(const SpscQueue &) = delete;

    // False when full.
    bool push(const T &value) {
        const size_t head = head_.load(std::memory_order_relaxed);
        if (head - tail_.load(std::memory_order_acquire) >= slots_.size()) return false;
        slots_[head % slots_.size()] = value;
        head_.store(head + 1, std::memory_order_release);
        return true;
    }

    // False when empty.
    bool pop(T &out) {
        const size_t tail = tail_.load(std::memory_order_relaxed);
        if (tail == head_.load(std::memory_order_acquire)) return false;
        out = slots_[tail % slots_.size()];
        tail_.store(tail + 1, std::memory_order_release);
        return true;
    }

    size_t capacity() const { return slots_.size(); }
    // Whether `n` pushes would succeed now; the pushing side only (room
    // only grows until it pushes).
    bool has_room(size_t n) const {
        return head_.load(std::memory_order_relaxed) - tail_.load(std::memory_order_acquire) + n <= slots_.size();
    }

private:
    std::vector<T> slots_;
    alignas(64) std::atomic<size_t> head_{0};
    alignas(64) std::atomic<size_t> tail_{0};
};

} // namespace qv
