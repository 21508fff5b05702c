#pragma once
// Helpers shared by the benchmarks.
#include <chrono>

namespace qv::bench {

// Wall-clock seconds one call of `f` takes.
template <typename F> double timed(F &&f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace qv::bench
