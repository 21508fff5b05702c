#pragma once
// Helpers shared by the benchmarks.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <time.h>

namespace qv::bench {

// Wall-clock seconds one call of `f` takes.
template <typename F> double timed(F &&f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The median of `values` (0 when empty).
inline double median(std::vector<double> values) {
    if (values.empty()) return 0.0;
    const auto mid = values.begin() + std::ptrdiff_t(values.size() / 2);
    std::nth_element(values.begin(), mid, values.end());
    if (values.size() % 2) return *mid;
    return (*mid + *std::max_element(values.begin(), mid)) / 2.0;
}

// A "/proc/self/status" field in kB ("VmRSS:", "VmHWM:"); Linux only, else 0.
inline long read_status_kb(const char *key) {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
    return 0;
}

// CPU milliseconds the calling thread has used so far; 0 where the clock is
// missing. Beside wall time it tells work from waiting: a thread blocked on a
// call adds wall time but no CPU.
inline double thread_cpu_ms() {
#ifdef CLOCK_THREAD_CPUTIME_ID
    timespec ts{};
    if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0) return 0.0;
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
#else
    return 0.0;
#endif
}

// Starts a new peak ("VmHWM:") from the current resident size; Linux only.
inline void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

} // namespace qv::bench
