#pragma once
// List edits under a lock that the audio callback also takes: storage is
// grown and removed elements are destroyed outside the lock, so holding it
// never costs an allocation or a free.
#include <algorithm>
#include <mutex>
#include <vector>

namespace qv::engine_detail {

// Appends `item`, growing the storage outside the lock when it is full.
template <class T> void append_locked(std::mutex &mutex, std::vector<T> &list, T item) {
    std::vector<T> old_storage;  // released after the lock
    for (;;) {
        std::unique_lock lock(mutex);
        if (list.size() < list.capacity()) {
            list.push_back(std::move(item));
            return;
        }
        const size_t want = list.capacity() * 2 + 8;
        lock.unlock();
        std::vector<T> bigger;
        bigger.reserve(want);
        lock.lock();
        if (list.size() < bigger.capacity()) {
            for (auto &e : list) bigger.push_back(std::move(e));
            list.swap(bigger);
            old_storage.swap(bigger);
            list.push_back(std::move(item));
            return;
        }
    }
}

// Takes every element matching `pred` out of the list (order of the rest
// kept) and returns them for the caller to destroy after the lock.
template <class T, class Pred>
std::vector<T> extract_locked(std::mutex &mutex, std::vector<T> &list, Pred pred) {
    std::vector<T> out;
    size_t want = 0;
    for (;;) {
        out.reserve(want);
        std::lock_guard lock(mutex);
        const auto n = static_cast<size_t>(std::count_if(list.begin(), list.end(), pred));
        if (n > out.capacity()) {
            want = n;
            continue;
        }
        size_t keep = 0;
        for (size_t i = 0; i < list.size(); ++i) {
            if (pred(list[i]))
                out.push_back(std::move(list[i]));
            else if (keep != i)
                list[keep++] = std::move(list[i]);
            else
                ++keep;
        }
        list.resize(keep);
        return out;
    }
}

// Collects make(element) for the elements matching `pred`, into storage
// reserved outside the lock; `make` runs under the lock and must not
// allocate (copy shared pointers, numbers).
template <class R, class T, class Pred, class Make>
std::vector<R> snapshot_locked(std::mutex &mutex, const std::vector<T> &list, Pred pred, Make make) {
    std::vector<R> out;
    size_t want = 0;
    for (;;) {
        out.reserve(want);
        std::lock_guard lock(mutex);
        const size_t n = static_cast<size_t>(std::count_if(list.begin(), list.end(), pred));
        if (n <= out.capacity()) {
            for (auto &e : list)
                if (pred(e)) out.push_back(make(e));
            return out;
        }
        want = n;
    }
}

} // namespace qv::engine_detail
