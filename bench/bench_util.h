#pragma once
// Helpers shared by the benchmarks.
#include "core/util/huge_pages.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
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

// Wall seconds `threads` threads take to write `bytes` of memory never used
// before, advised as the engine's floats are. A decode floor touches next to
// no memory, so this is the part of a load's time the machine charges for the
// buffers alone; on virtual machines that hand free memory back to their host
// it is many times a memset of memory just freed. It rests `rest_s` first, so
// memory freed by the runs before has gone back as it has for a new process.
inline double fresh_memory_touch_s(size_t bytes, int threads, double rest_s = 3.0) {
    std::this_thread::sleep_for(std::chrono::duration<double>(rest_s));
    threads = std::max(1, threads);
    const size_t part = bytes / size_t(threads);
    std::vector<std::unique_ptr<char[]>> blocks(static_cast<size_t>(threads));
    for (auto &b : blocks) {
        b.reset(new char[part]);
        qv::advise_huge_pages(b.get(), part);
    }
    return timed([&] {
        std::vector<std::thread> writers;
        for (auto &b : blocks) writers.emplace_back([&b, part] { std::memset(b.get(), 1, part); });
        for (auto &w : writers) w.join();
    });
}

// A step of the program timed beside its reference (a floor) in turns, each
// run of the step right after a run of its reference, so that what other
// programs load the machine with weighs on both alike. The ratio is the
// median of the rounds' own ratios: one round caught by a burst of outside
// load on either side moves it no more than any other.
struct SideBySide {
    std::vector<double> ours, reference;
    void add(double ours_s, double reference_s) {
        ours.push_back(ours_s);
        reference.push_back(reference_s);
    }
    double median_ours() const { return median(ours); }
    double median_reference() const { return median(reference); }
    double ratio() const {
        std::vector<double> ratios;
        for (size_t i = 0; i < ours.size() && i < reference.size(); ++i)
            if (reference[i] > 0) ratios.push_back(ours[i] / reference[i]);
        return median(std::move(ratios));
    }
};

// The machine's one-minute load average; Linux only, else 0.
inline double load_average_1min() {
    std::ifstream avg("/proc/loadavg");
    double now = 0;
    avg >> now;
    return avg ? now : 0.0;
}

// Starts a new peak ("VmHWM:") from the current resident size; Linux only.
inline void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

} // namespace qv::bench
