#include "core/util/failure_kind.h"

#include <gtest/gtest.h>

namespace qv {

namespace {
constexpr const char *TIMED_OUT = "test.timed_out";
constexpr const char *REFUSED = "test.refused";

Result<int> wait_for_answer() { return fail_as(TIMED_OUT, QStringLiteral("No answer")); }
Status pass_on() {
    auto r = wait_for_answer();
    if (!r) return r.failure();
    return {};
}
} // namespace

TEST(FailureKindTest, AKindTravelsWithTheFailureAndOnlyWithIt) {
    const Status passed = pass_on();
    EXPECT_TRUE(failed_as(passed, TIMED_OUT));
    EXPECT_FALSE(failed_as(passed, REFUSED));
    EXPECT_EQ(passed.error(), "No answer");

    // The same text made anew is another failure: no kind.
    const Status same_text = fail(QStringLiteral("No answer"));
    EXPECT_FALSE(failed_as(same_text, TIMED_OUT));
    // Success has no kind, and a kind compares by text, not by address.
    EXPECT_FALSE(failed_as(Result<int>(3), TIMED_OUT));
    const std::string copy = TIMED_OUT;
    EXPECT_TRUE(failed_as(passed, copy.c_str()));
}

} // namespace qv
