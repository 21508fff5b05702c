/*
 * Shows how Result and Status carry either a value or a failure text. Three small helpers stand in
 * for real callers: one parses a character, one checks without returning a value, and one loops
 * over the first and hands its failure upwards.
 */
#include "core/util/result.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using namespace qv;

namespace {
Result<int> parse_digit(QChar c) {
    if (!c.isDigit()) return fail(QStringLiteral("'%1' is not a digit").arg(c));
    return c.digitValue();
}

Status check_positive(int v) {
    if (v <= 0) return fail(QStringLiteral("must be positive"));
    // An empty brace pair is the success value of a Status.
    return {};
}

Result<std::vector<int>> digits(const QString &text) {
    std::vector<int> out;
    for (QChar c : text) {
        auto d = parse_digit(c);
        if (!d) return d.failure();  // passes the first failure on unchanged
        out.push_back(*d);
    }
    return out;
}
}  // namespace

TEST(ResultTest, ValueOrErrorAndPassingFailuresOn) {
    EXPECT_EQ(parse_digit('7').value(), 7);
    EXPECT_TRUE(parse_digit('7').error().isEmpty());
    const auto bad = parse_digit('x');
    EXPECT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), "'x' is not a digit");
    EXPECT_EQ(bad.value_or(-1), -1);

    EXPECT_EQ(digits("123").value(), (std::vector<int>{1, 2, 3}));
    // The loop stops at the a, so the 3 after it is not looked at and no partial list comes back.
    EXPECT_EQ(digits("1a3").error(), "'a' is not a digit");

    EXPECT_TRUE(check_positive(1).ok());
    EXPECT_EQ(check_positive(0).error(), "must be positive");
}

TEST(ResultTest, EmptyFailureTextStillFailsAndMoveOnlyValuesWork) {
    // Failing does not depend on the text: even a null string must yield a failure with something
    // to show.
    Status s = fail(QString());
    EXPECT_FALSE(s.ok());
    EXPECT_FALSE(s.error().isEmpty());

    Result<std::unique_ptr<int>> p = std::make_unique<int>(5);
    ASSERT_TRUE(p.ok());
    // A unique_ptr cannot be copied, so the result has to be moved from to release its value.
    std::unique_ptr<int> taken = std::move(p).value();
    EXPECT_EQ(*taken, 5);

    // A text value is a value, never mistaken for a failure.
    Result<QString> t = QStringLiteral("hello");
    EXPECT_TRUE(t.ok());
    EXPECT_EQ(*t, "hello");
}
