#pragma once
// Counts heap allocations made on the calling thread between arm() and
// disarm(), for checks that real-time code allocates nothing, and the bytes
// freed there, for checks that a thread leaves large frees to others. Linking this
// file replaces the global operator new/delete of the test binary with
// malloc/free and a thread-local counter.
#include <cstdint>

namespace qv::test {

struct AllocationCounter {
    static void arm();
    // Allocations since arm() on this thread; stops counting.
    static int64_t disarm();
    // Bytes freed on this thread since arm() (read after disarm()).
    static int64_t freed_bytes();
};

} // namespace qv::test
