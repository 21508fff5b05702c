#pragma once
// A host name whose lookup takes as long as a slow name server's: the test
// binary's own getaddrinfo holds a lookup of `HeldLookups::host()` while a
// HeldLookups lives, up to its hold time, and then finds 127.0.0.1. Other
// names are looked up as usual.
#include <QString>

#include <chrono>

namespace qv::test {

class HeldLookups {
public:
    explicit HeldLookups(std::chrono::milliseconds hold = std::chrono::seconds(8));
    // Lookups still held end at once.
    ~HeldLookups();
    HeldLookups(const HeldLookups &) = delete;
    HeldLookups &operator=(const HeldLookups &) = delete;

    static QString host();
    // Lookups of `host()` begun so far.
    static int started();
};

} // namespace qv::test
