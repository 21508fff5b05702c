/*
 * Pins down how numbers that do not fit are handled, first in the casts and arithmetic helpers and
 * then in the JSON readers built for untrusted values. Finite values out of range clamp to the
 * nearest limit and fractions are cut towards zero, except in the round_half_even functions. NaN
 * becomes 0 or the caller's fallback.
 */
#include "core/util/checked.h"
#include "core/util/json.h"
#include "core/util/rounding.h"

#include <gtest/gtest.h>

#include <limits>

using namespace qv;

namespace {
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
} // namespace

TEST(Checked, DoublesSaturateIntoIntegers) {
    struct Case {
        double x;
        int64_t as_i64;
        int as_int;
    };
    // 9.3e18 lies just above the int64_t limit of about 9.22e18, so it clamps. 3e9 fits int64_t
    // but not int, which is why its two columns differ.
    const Case cases[] = {
        {kNaN, 0, 0},           {kInf, kMax, INT_MAX},   {-kInf, kMin, INT_MIN},
        {1e300, kMax, INT_MAX}, {-1e300, kMin, INT_MIN}, {9.3e18, kMax, INT_MAX},
        {-2.9, -2, -2},         {2.9, 2, 2},             {3e9, 3'000'000'000, INT_MAX},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.x);
        EXPECT_EQ(saturate_cast<int64_t>(c.x), c.as_i64);
        EXPECT_EQ(saturate_cast<int>(c.x), c.as_int);
    }
    EXPECT_EQ(saturate_cast<int>(kNaN, -1), -1);
    EXPECT_EQ(saturate_cast<int>(int64_t(1) << 40), INT_MAX);
    EXPECT_EQ(saturate_cast<int>(-(int64_t(1) << 40)), INT_MIN);
    EXPECT_EQ(saturate_cast<int64_t>(uint64_t(1) << 63), kMax);
    EXPECT_EQ(saturate_cast<unsigned>(-5), 0u);
}

TEST(Checked, ArithmeticSaturatesInsteadOfWrapping) {
    EXPECT_EQ(saturating_mul(kMax / 2, 3), kMax);
    EXPECT_EQ(saturating_mul(kMin / 2, 3), kMin);
    EXPECT_EQ(saturating_mul(-(kMax / 2), -3), kMax);
    EXPECT_EQ(saturating_mul(1'000'000, 60'000), 60'000'000'000);
    EXPECT_EQ(saturating_add(kMax, 1), kMax);
    EXPECT_EQ(saturating_add(kMin, -1), kMin);
    EXPECT_EQ(mul_div(kMax, 48'000, 1000), kMax);
    // 1999 * 44100 is 88,155,900, and dividing by 1000 gives 88155.9, which is cut to 88155 rather
    // than rounded.
    EXPECT_EQ(mul_div(1999, 44100, 1000), 88155);
    EXPECT_EQ(round_half_even_i64(kNaN), 0);
    EXPECT_EQ(round_half_even_i64(1e300), kMax);
    EXPECT_EQ(round_half_even_int(-1e300), INT_MIN);
    EXPECT_EQ(round_half_even_int(2.5), 2);
}

TEST(Checked, JsonReadersSaturateWholeNumbersAndRejectNonFinite) {
    // "u" is 2^63, one more than int64_t can hold.
    const ojson d = ojson::parse(R"({"big": 1e300, "neg": -1e300, "u": 9223372036854775808,
                                     "frac": -7.9, "text": "12", "bad": "x"})");
    EXPECT_EQ(json_int(d, "big"), kMax);
    EXPECT_EQ(json_int(d, "neg"), kMin);
    EXPECT_EQ(json_int(d, "u"), kMax);
    EXPECT_EQ(json_int(d, "frac"), -7);
    EXPECT_EQ(json_int(d, "text"), 12);
    EXPECT_EQ(json_int(d, "bad", 5), 5);
    EXPECT_EQ(json_opt_int(d, "u"), kMax);
    EXPECT_EQ(json_as_int(d["u"]), kMax);
    EXPECT_EQ(json_as_int(d["big"]), kMax);
    EXPECT_EQ(to_qstring(d["u"]), "9223372036854775808");

    // JSON text has no spelling for NaN or infinity, so these are set in code. Unlike 1e300, which
    // clamps, they count as unreadable: the caller gets the fallback, or an empty optional.
    ojson hostile = ojson::object();
    hostile["nan"] = kNaN;
    hostile["inf"] = kInf;
    EXPECT_EQ(json_int(hostile, "nan", 3), 3);
    EXPECT_EQ(json_int(hostile, "inf", 3), 3);
    EXPECT_FALSE(json_opt_int(hostile, "inf"));
    EXPECT_FALSE(json_as_int(hostile["nan"]));
    EXPECT_EQ(json_double(hostile, "inf", 1.0), 1.0);
    EXPECT_FALSE(json_opt_double(hostile, "nan"));
}
