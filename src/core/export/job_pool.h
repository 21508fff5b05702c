#pragma once
// A bounded pool for the per-stem jobs of one render: at most `threads`
// jobs run at once (so no more stems are decoded at once), and the calling
// thread hears of each finished job in completion order, so progress is
// reported from the thread that runs the render.
#include <functional>

namespace qv {

// Processors the pool may use: the smallest of `cap`, the processor count
// (4 when the system does not report it) and `jobs`; at least 1.
int pool_size(int jobs, int cap);

// Runs job(i) for every i in [0, count) on up to `threads` threads and
// calls on_done(i) on the calling thread as each one finishes. Once
// `stop()` answers true (asked on the calling thread after each on_done),
// jobs not yet started are skipped; running ones finish. Jobs must not
// throw. Returns after every started job has finished.
void run_jobs(int count, int threads, const std::function<void(int)> &job,
              const std::function<void(int)> &on_done,
              const std::function<bool()> &stop = {});

} // namespace qv
