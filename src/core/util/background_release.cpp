#include "core/util/background_release.h"

#include <algorithm>
#include <system_error>
#include <thread>

namespace qv {

void release_in_background(std::vector<std::shared_ptr<const void>> buffers, std::function<void()> nudge,
                           std::chrono::milliseconds patience) {
    if (buffers.empty()) return;
    try {
        std::thread([held = std::move(buffers), nudge = std::move(nudge), patience]() mutable {
            const auto until = std::chrono::steady_clock::now() + patience;
            const auto shared = [&] {
                return std::any_of(held.begin(), held.end(), [](const auto &b) { return b.use_count() > 1; });
            };
            while (shared() && std::chrono::steady_clock::now() < until) {
                if (nudge) nudge();
                if (!shared()) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            held.clear();
        }).detach();
    } catch (const std::system_error &) {
        // No thread to be had: the buffers went with the lambda, here.
    }
}

} // namespace qv
