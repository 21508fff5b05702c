#include "support/held_lookup.h"

#include <condition_variable>
#include <cstring>
#include <dlfcn.h>
#include <mutex>
#include <netdb.h>

namespace qv::test {

namespace {

constexpr const char *HELD_HOST = "held-lookup.invalid";

struct Hold {
    std::mutex mutex;
    std::condition_variable released;
    bool active = false;
    std::chrono::milliseconds time{0};
    int generation = 0;  // one per scope, so a later scope never holds an earlier lookup again
    int started = 0;
};

Hold &hold() {
    static auto *h = new Hold;  // lookups may outlive every scope and static destruction
    return *h;
}

} // namespace

HeldLookups::HeldLookups(std::chrono::milliseconds time) {
    std::lock_guard lock(hold().mutex);
    hold().active = true;
    hold().time = time;
    ++hold().generation;
}

HeldLookups::~HeldLookups() {
    {
        std::lock_guard lock(hold().mutex);
        hold().active = false;
        ++hold().generation;
    }
    hold().released.notify_all();
}

QString HeldLookups::host() { return QString::fromLatin1(HELD_HOST); }

int HeldLookups::started() {
    std::lock_guard lock(hold().mutex);
    return hold().started;
}

} // namespace qv::test

// Found before the C library's by every library of the process (curl's
// resolver threads, Qt's): only the held name is answered here.
extern "C" int getaddrinfo(const char *node, const char *service, const addrinfo *hints, addrinfo **res) {
    using Lookup = int (*)(const char *, const char *, const addrinfo *, addrinfo **);
    static const auto real = reinterpret_cast<Lookup>(dlsym(RTLD_NEXT, "getaddrinfo"));
    if (node && std::strcmp(node, qv::test::HELD_HOST) == 0) {
        auto &h = qv::test::hold();
        std::unique_lock lock(h.mutex);
        ++h.started;
        const int generation = h.generation;
        if (h.active)
            h.released.wait_for(lock, h.time, [&h, generation] { return h.generation != generation; });
        node = "127.0.0.1";
    }
    return real(node, service, hints, res);
}
