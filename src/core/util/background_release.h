#pragma once
// Lets go of large shared buffers (a whole song's stems) on a thread of its
// own: freeing gigabytes returns them to the system page by page, which would
// hold the caller (the window thread at a song change) for a noticeable time.
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

namespace qv {

// Holds `buffers` until nothing else does, or `patience` has passed, then drops
// them on the one release thread of the process: whoever lets go last pays
// for the free, so the thread waits for the other owners to go, calling
// `nudge` (when given) as it waits, which lets an owner free what it only
// holds until its next turn (a stream's state that its callback has handed
// back). `nudge` runs on that thread and may run after its owner is gone: it
// must check for that itself. At exit the thread waits no longer and lets go
// of what it holds; without the thread (none to be had, or torn down at
// exit) the buffers are dropped here.
void release_in_background(std::vector<std::shared_ptr<const void>> buffers, std::function<void()> nudge = {},
                           std::chrono::milliseconds patience = std::chrono::seconds(5));

// The same for whatever `owned` holds (stem records, the buffers a swap
// replaced): what it is the last owner of is freed on that thread. An empty
// container or a null pointer is left alone.
template <class T>
void free_in_background(T owned) {
    if constexpr (requires { owned.empty(); }) {
        if (owned.empty()) return;
    } else if constexpr (requires { owned == nullptr; }) {
        if (owned == nullptr) return;
    }
    release_in_background({std::make_shared<const T>(std::move(owned))});
}

} // namespace qv
