#include "core/util/simd_state.h"

namespace qv {

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
void clear_upper_simd_state() {
    static const bool has_avx = __builtin_cpu_supports("avx");
    // Code built for plain x86-64 keeps nothing in the upper halves.
    if (has_avx) asm volatile("vzeroupper" ::: "memory");
}
#else
void clear_upper_simd_state() {}
#endif

} // namespace qv
