#pragma once
// Rounding rules shared by every timing and sample computation.
// Half-way values go to the even neighbour (banker's rounding), which is
// what std::nearbyint does in the default FE_TONEAREST mode.
#include "core/util/checked.h"

#include <cmath>
#include <cstdint>

namespace qv {

inline double round_half_even(double x) { return std::nearbyint(x); }

// Integer forms saturate: NaN gives 0, values past the range its nearest end.
inline int64_t round_half_even_i64(double x) { return saturate_cast<int64_t>(std::nearbyint(x)); }

inline int round_half_even_int(double x) { return saturate_cast<int>(std::nearbyint(x)); }

// Round to a number of decimal places, half to even on the scaled value.
inline double round_to(double x, int decimals) {
    const double scale = std::pow(10.0, decimals);
    return std::nearbyint(x * scale) / scale;
}

} // namespace qv
