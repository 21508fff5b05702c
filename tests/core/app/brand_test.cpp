/*
 * Checks the brand colours: their conversion to CSS rgba() text, the table of CSS variables and
 * the web font stacks. Conversion comes in two forms, try_rgba() returning a text and an error and
 * rgba() throwing, and both must report the same message. The table test then runs its colours
 * through try_rgba(), so a malformed token is caught there.
 */
#include "core/app/brand.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace qv::brand {
namespace {

TEST(BrandRgba, ConvertsColoursAndWritesShortestOpacity) {
    struct Case {
        const char *colour;
        double opacity;
        const char *expected;
    };
    // Each pair of hex digits becomes a decimal number: 0C, 0E and 12 give 12, 14 and 18. The
    // opacity has no padding, so 1 stays "1", and the '#' may be missing.
    const Case cases[] = {
        {ACCENT_PRIMARY, 0.14, "rgba(0, 212, 170, 0.14)"},
        {"#FFFFFF", 0.08, "rgba(255, 255, 255, 0.08)"},
        {"#ffffff", 1, "rgba(255, 255, 255, 1)"},
        {"#0C0E12", 0.5, "rgba(12, 14, 18, 0.5)"},
        {"##EF4444", 0.05, "rgba(239, 68, 68, 0.05)"}, // every leading '#' is dropped
        {"171A21", 0, "rgba(23, 26, 33, 0)"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(rgba(c.colour, c.opacity), c.expected) << c.colour;
    }
}

TEST(BrandRgba, RejectsAnythingButSixHexDigits) {
    // The last entry has six characters after the '#', but one is a blank, so counting characters
    // alone would let it through.
    for (const char *bad : {"#FFF", "#FFFFFFF", "", "#GGGGGG", "#12 456"}) {
        auto [text, error] = try_rgba(bad, 0.5);
        EXPECT_TRUE(text.empty()) << bad;
        EXPECT_EQ(error, std::string("expected #rrggbb, got '") + bad + "'");
        try {
            rgba(bad, 0.5);
            ADD_FAILURE() << "no error for " << bad;
        } catch (const std::invalid_argument &e) {
            // The exception carries the very text that try_rgba() returned, with the input quoted
            // as it was given.
            EXPECT_EQ(std::string(e.what()), error);
        }
    }
}

TEST(BrandTokens, CssVariablesMapTheBrandColoursInOrder) {
    // Has to stop the test on failure, because the fixed index 12 below relies on this size.
    ASSERT_EQ(CSS_VARS.size(), 16u);
    EXPECT_STREQ(CSS_VARS.front().first, "--bg-darkest");
    EXPECT_STREQ(CSS_VARS.front().second, BG_DARKEST);
    EXPECT_STREQ(CSS_VARS[12].first, "--teal-ink");
    EXPECT_STREQ(CSS_VARS[12].second, ACCENT_INK);
    EXPECT_STREQ(CSS_VARS.back().first, "--success");
    for (const auto &[name, colour] : CSS_VARS) {
        EXPECT_TRUE(try_rgba(colour, 1).second.empty()) << name;
    }
    // Each web font stack starts with its brand family in double quotes.
    EXPECT_EQ(std::string(FONT_STACK_PRIMARY).rfind("\"Inter\", ", 0), 0u);
    // Searching backwards from position 0 can match only at the start, so a result of 0 means
    // "starts with".
    EXPECT_EQ(std::string(FONT_STACK_DISPLAY).rfind("\"Space Grotesk\", \"Inter\"", 0), 0u);
    EXPECT_EQ(std::string(FONT_STACK_MONO).rfind("\"JetBrains Mono\", ui-monospace", 0), 0u);
}

} // namespace
} // namespace qv::brand
