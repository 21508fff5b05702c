/*
 * Runs a table of titles through safe_name, which drops characters unfit for a name.
 */
#include "core/util/safe_name.h"

#include <gtest/gtest.h>

namespace qv {

TEST(SafeNameTest, KeepsLettersAndDigitsOfAnyScriptOnly) {
    const struct {
        const char *in;
        const char *out;
    } cases[] = {
        {"  My Song: Live/2024?  ", "My Song Live2024"},
        {"a_b-c", "a_b-c"},
        {"Für Élise", "Für Élise"},
        {"東京 ٣", "東京 ٣"},
        {"\xF0\x9D\x92\x9C mathematical", "\xF0\x9D\x92\x9C mathematical"},  // a letter beyond the BMP
        {"\xF0\x9F\x8E\xB8 riff", "riff"},                                     // an emoji is no letter
        {"../..\\x", "x"},
        {"?!/", "fallback"},
        {"", "fallback"},
    };
    // Trimming follows removal: taking the emoji out of the riff case leaves a leading space,
    // which goes too. When nothing remains, the fallback is returned.
    for (const auto &c : cases)
        EXPECT_EQ(safe_name(QString::fromUtf8(c.in), QStringLiteral("fallback")), QString::fromUtf8(c.out)) << c.in;
}

} // namespace qv
