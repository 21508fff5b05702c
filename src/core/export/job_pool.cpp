/*
 * Runs numbered jobs on short-lived threads while the calling thread takes finished indexes from a
 * queue and reports them. Workers claim an index and post it back under one mutex, but run the job
 * itself outside it. The caller leaves its loop only when the queue is empty and nothing more can
 * arrive, then joins the threads.
 */
#include "core/export/job_pool.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace qv {

int pool_size(int jobs, int cap) {
    const unsigned hw = std::thread::hardware_concurrency();
    const int processors = hw == 0 ? 4 : static_cast<int>(hw);
    return std::max(1, std::min({cap, processors, jobs}));
}

void run_jobs(int count, int threads, const std::function<void(int)> &job,
              const std::function<void(int)> &on_done, const std::function<bool()> &stop) {
    if (count <= 0) return;
    threads = std::clamp(threads, 1, count);

    // All counters are guarded by `mutex`; a worker claims its next index
    // under it, so the calling thread can tell "nothing more will finish".
    std::mutex mutex;
    std::condition_variable finished_cv;
    std::deque<int> finished;
    int next = 0;
    int in_flight = 0;
    bool stopping = false;

    const auto worker = [&] {
        for (;;) {
            int i;
            {
                std::lock_guard lock(mutex);
                if (stopping || next >= count) return;
                i = next++;
                // Raised under the same lock as the claim; otherwise the caller could see every
                // index taken and nothing running, and leave before the last job was reported.
                ++in_flight;
            }
            job(i);
            {
                std::lock_guard lock(mutex);
                finished.push_back(i);
                --in_flight;
            }
            finished_cv.notify_one();
        }
    };

    std::vector<std::thread> pool;
    pool.reserve(static_cast<size_t>(threads));
    for (int t = 0; t < threads; ++t) pool.emplace_back(worker);

    for (;;) {
        int i;
        {
            std::unique_lock lock(mutex);
            finished_cv.wait(lock, [&] {
                return !finished.empty() || (in_flight == 0 && (stopping || next >= count));
            });
            if (finished.empty()) break;
            i = finished.front();
            finished.pop_front();
        }
        // Called without the lock, so a slow callback does not keep workers from claiming or
        // posting jobs.
        on_done(i);
        if (stop && stop()) {
            std::lock_guard lock(mutex);
            stopping = true;
        }
    }
    for (auto &t : pool) t.join();
}

} // namespace qv
