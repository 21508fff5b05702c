#include "core/util/sequence_matcher.h"

#include <gtest/gtest.h>

using namespace qv;

// Expected values computed with difflib.SequenceMatcher(None, a, b).
TEST(SequenceMatcher, RatioTable) {
    struct Case { const char *a, *b; double ratio; };
    const Case cases[] = {
        {"bass", "bass1", 8.0 / 9.0},
        {"leadvocal", "leadvox", 0.75},
        {"keys", "piano", 0.0},
        {"", "", 1.0},
        {"abc", "", 0.0},
        {"abcd", "bcde", 0.75},
        {"private Thread currentThread;", "private volatile Thread currentThread;", 58.0 / 67.0},
    };
    for (const auto &c : cases)
        EXPECT_NEAR(similarity_ratio(c.a, c.b), c.ratio, 1e-12) << c.a << " / " << c.b;
}

TEST(SequenceMatcher, BlocksPreferEarliestOnTies) {
    // "ab" occurs twice in b: the earliest position in b wins.
    CharMatcher m(to_chars("ab"), to_chars("xabab"), false);
    const auto &blocks = m.get_matching_blocks();
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0], (MatchBlock{0, 1, 2}));
    EXPECT_EQ(blocks[1], (MatchBlock{2, 5, 0}));
}

TEST(SequenceMatcher, LineOpcodes) {
    const QStringList a{"one", "two", "three", "four"};
    const QStringList b{"one", "2", "three", "four", "five"};
    const auto ops = line_matcher(a, b).get_opcodes();
    const std::vector<Opcode> expected{{Opcode::Equal, 0, 1, 0, 1},
                                       {Opcode::Replace, 1, 2, 1, 2},
                                       {Opcode::Equal, 2, 4, 2, 4},
                                       {Opcode::Insert, 4, 4, 4, 5}};
    EXPECT_EQ(ops, expected);
}

TEST(SequenceMatcher, AutojunkOnLongSequences) {
    // With 200+ items, an item making up more than 1% of b no longer seeds a
    // match, exactly like difflib (values from difflib).
    QString ab, ba;
    for (int i = 0; i < 150; ++i) { ab += "ab"; ba += "ba"; }
    EXPECT_DOUBLE_EQ(similarity_ratio(ab, ba, true), 0.0);
    EXPECT_NEAR(similarity_ratio(ab, ba, false), 299.0 / 300.0, 1e-12);
    // Equal neighbours of an empty best match are still absorbed.
    EXPECT_DOUBLE_EQ(similarity_ratio(QString(300, 'a'), QString(300, 'a'), true), 1.0);
}
