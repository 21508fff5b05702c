#include "core/util/background_release.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace qv {

namespace {

// How often a release that waits for other owners looks at them again.
constexpr auto kPoll = std::chrono::milliseconds(20);

struct Held {
    std::vector<std::shared_ptr<const void>> buffers;
    std::function<void()> nudge;
    std::chrono::steady_clock::time_point until;

    bool shared() const {
        return std::any_of(buffers.begin(), buffers.end(), [](const auto &b) { return b.use_count() > 1; });
    }
    // Whether it goes on waiting for the other owners.
    bool waits(std::chrono::steady_clock::time_point now) const {
        if (!shared() || now >= until) return false;
        if (nudge) nudge();
        return shared();
    }
};

// Set once the release thread is torn down at exit: whatever is let go of
// after that (by objects torn down later) is dropped by the caller.
constinit std::atomic<bool> g_torn_down{false};

// One thread for the whole process; it frees outside its lock, so a caller
// never waits for a free, and nudges outside it, so a nudge may release too.
class ReleaseThread {
public:
    ReleaseThread() : thread_([this] { run(); }) {}
    ~ReleaseThread() {
        g_torn_down.store(true);
        {
            std::lock_guard l(mutex_);
            stopping_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }

    // False once the thread is ending: the caller keeps `held`.
    bool post(Held &held) {
        {
            std::lock_guard l(mutex_);
            if (stopping_) return false;
            arrived_.push_back(std::move(held));
        }
        wake_.notify_one();
        return true;
    }

private:
    void run() {
        std::vector<Held> waiting;  // this thread's alone
        for (;;) {
            std::vector<Held> arrived;
            bool stopping = false;
            {
                std::unique_lock l(mutex_);
                const auto ready = [&] { return stopping_ || !arrived_.empty(); };
                if (waiting.empty()) wake_.wait(l, ready);
                else wake_.wait_for(l, kPoll, ready);
                arrived.swap(arrived_);
                stopping = stopping_;
            }
            std::move(arrived.begin(), arrived.end(), std::back_inserter(waiting));
            arrived.clear();
            // At exit nothing waits any longer: the shares held here go now.
            if (stopping) return;
            const auto now = std::chrono::steady_clock::now();
            std::erase_if(waiting, [&](const Held &h) { return !h.waits(now); });
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<Held> arrived_;
    bool stopping_ = false;
    std::thread thread_;
};

ReleaseThread *release_thread() {
    if (g_torn_down.load()) return nullptr;
    try {
        static ReleaseThread thread;
        return &thread;
    } catch (const std::system_error &) {
        return nullptr;  // tried again at the next release
    }
}

} // namespace

void release_in_background(std::vector<std::shared_ptr<const void>> buffers, std::function<void()> nudge,
                           std::chrono::milliseconds patience) {
    if (buffers.empty()) return;
    Held held{std::move(buffers), std::move(nudge), std::chrono::steady_clock::now() + patience};
    if (ReleaseThread *thread = release_thread()) thread->post(held);
    // Without the thread the buffers go with `held`, here.
}

} // namespace qv
