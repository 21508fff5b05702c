#pragma once
// Large audio buffers (a decoded five-minute stem is 50–100 MB) are touched for
// the first time right after they are allocated. With 4 KB pages that first
// touch is one page fault per 4 KB, which costs more than the decode itself on
// virtual machines; 2 MB pages cut the faults by 512. Advice only: where the
// system has no transparent huge pages nothing changes.
#include <cstddef>
#include <vector>

namespace qv {

// Asks for huge pages over the whole 4 KB pages inside [data, data + bytes).
void advise_huge_pages(void *data, size_t bytes);

// Reserves room for `n` elements and advises huge pages for a large reservation
// before anything is written to it.
template <class T>
void reserve_huge(std::vector<T> &v, size_t n) {
    v.reserve(n);
    advise_huge_pages(v.data() + v.size(), (v.capacity() - v.size()) * sizeof(T));
}

} // namespace qv
