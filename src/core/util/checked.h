#pragma once
// Checked arithmetic for numbers that come from files and peers. A double cast
// to an integer is undefined for NaN, infinities and values past the type's
// range, and integer products of times and rates overflow; these saturate to
// the nearest representable value instead (NaN gives the fallback), so a
// hostile number never reaches a cast, a loop bound or an allocation as
// garbage.
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace qv {

// `x` truncated toward zero into I, clamped to I's range; NaN gives `nan_value`.
template <class I>
inline I saturate_cast(double x, I nan_value = 0) {
    static_assert(std::is_integral_v<I>);
    if (std::isnan(x)) return nan_value;
    // The bounds as doubles: the upper one rounds up to 2^(bits-1) (or 2^bits),
    // which is already out of range, hence ">=".
    constexpr double lo = static_cast<double>(std::numeric_limits<I>::min());
    constexpr double hi = static_cast<double>(std::numeric_limits<I>::max());
    if (x <= lo) return std::numeric_limits<I>::min();
    if (x >= hi) return std::numeric_limits<I>::max();
    return static_cast<I>(x);
}

// An integer of another width clamped into I's range.
template <class I, class J>
constexpr I saturate_cast(J x) {
    static_assert(std::is_integral_v<I> && std::is_integral_v<J>);
    if constexpr (std::is_signed_v<J> && !std::is_signed_v<I>) {
        if (x < 0) return 0;
    }
    if constexpr (std::is_signed_v<I> && !std::is_signed_v<J>) {
        if (x > static_cast<std::make_unsigned_t<I>>(std::numeric_limits<I>::max()))
            return std::numeric_limits<I>::max();
        return static_cast<I>(x);
    } else {
        using W = std::common_type_t<I, J>;
        if (static_cast<W>(x) > static_cast<W>(std::numeric_limits<I>::max()))
            return std::numeric_limits<I>::max();
        if constexpr (std::is_signed_v<J>) {
            if (static_cast<W>(x) < static_cast<W>(std::numeric_limits<I>::min()))
                return std::numeric_limits<I>::min();
        }
        return static_cast<I>(x);
    }
}

constexpr int64_t saturating_add(int64_t a, int64_t b) {
    int64_t out = 0;
    if (__builtin_add_overflow(a, b, &out))
        return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    return out;
}

constexpr int64_t saturating_mul(int64_t a, int64_t b) {
    int64_t out = 0;
    if (__builtin_mul_overflow(a, b, &out))
        return (a < 0) != (b < 0) ? std::numeric_limits<int64_t>::min()
                                  : std::numeric_limits<int64_t>::max();
    return out;
}

// a * b / c without the overflow of the product; c must not be 0.
constexpr int64_t mul_div(int64_t a, int64_t b, int64_t c) {
    const __int128 q = static_cast<__int128>(a) * b / c;
    if (q > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
    if (q < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(q);
}

} // namespace qv
