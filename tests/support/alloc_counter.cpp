/*
 * Replaces the global operator new and delete with malloc and free, keeping thread-local tallies
 * that move only while the calling thread is armed. Allocations are counted as calls and frees as
 * bytes.
 */
#include "support/alloc_counter.h"

#include <malloc.h>

#include <cstdlib>
#include <new>

namespace {
thread_local bool armed = false;
thread_local int64_t count = 0;
thread_local int64_t freed = 0;

void *allocate(std::size_t size) {
    if (armed) ++count;
    // A request for zero bytes becomes one, since malloc(0) may return null and operator new must
    // not.
    if (void *p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void release(void *p) noexcept {
    // The size must be read before free() ends the block's life; it can exceed what was requested.
    if (armed && p) freed += static_cast<int64_t>(malloc_usable_size(p));
    std::free(p);
}
} // namespace

void *operator new(std::size_t size) { return allocate(size); }
void *operator new[](std::size_t size) { return allocate(size); }
void *operator new(std::size_t size, const std::nothrow_t &) noexcept {
    // Counted here instead of through allocate(), which would throw on failure where this form
    // returns null.
    if (armed) ++count;
    return std::malloc(size ? size : 1);
}
void *operator new[](std::size_t size, const std::nothrow_t &) noexcept {
    if (armed) ++count;
    return std::malloc(size ? size : 1);
}
void operator delete(void *p) noexcept { release(p); }
void operator delete[](void *p) noexcept { release(p); }
void operator delete(void *p, std::size_t) noexcept { release(p); }
void operator delete[](void *p, std::size_t) noexcept { release(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { release(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { release(p); }

namespace qv::test {

void AllocationCounter::arm() {
    count = 0;
    freed = 0;
    armed = true;
}

int64_t AllocationCounter::disarm() {
    armed = false;
    return count;
}

int64_t AllocationCounter::freed_bytes() { return freed; }

} // namespace qv::test
