/*
 * Passes the page-aligned inside of a large buffer to the Linux kernel as a candidate for huge
 * pages.
 */
#include "core/util/huge_pages.h"

#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace qv {

void advise_huge_pages(void *data, size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr size_t huge = size_t(2) << 20;
    if (!data || bytes < 2 * huge) return;
    constexpr uintptr_t page = 4096;
    // The start rounds up and the end down, so neighbouring memory is left out: data at 0x1234
    // begins at 0x2000.
    const auto begin = (reinterpret_cast<uintptr_t>(data) + page - 1) & ~(page - 1);
    const auto end = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(page - 1);
    if (end > begin) (void)madvise(reinterpret_cast<void *>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)data;
    (void)bytes;
#endif
}

} // namespace qv
