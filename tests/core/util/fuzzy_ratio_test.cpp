#include "core/util/fuzzy_ratio.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

using namespace qv;

namespace {

// Textbook quadratic LCS, the reference for the bit-parallel one.
std::size_t naive_lcs(const std::vector<char32_t> &a, const std::vector<char32_t> &b) {
    std::vector<std::size_t> prev(b.size() + 1, 0), cur(b.size() + 1, 0);
    for (char32_t x : a) {
        for (std::size_t j = 0; j < b.size(); ++j)
            cur[j + 1] = x == b[j] ? prev[j] + 1 : std::max(prev[j + 1], cur[j]);
        std::swap(prev, cur);
    }
    return prev[b.size()];
}

double naive_sim(const std::vector<char32_t> &a, const std::vector<char32_t> &b) {
    const double total = double(a.size() + b.size());
    return total == 0 ? 1.0 : 2.0 * double(naive_lcs(a, b)) / total;
}

// Every stretch of the longer text, by definition, without the shortcuts.
double naive_partial(const std::vector<char32_t> &s1, const std::vector<char32_t> &s2) {
    const std::size_t l1 = s1.size(), l2 = s2.size();
    double best = 0;
    for (std::size_t i = 1; i < l1; ++i) best = std::max(best, naive_sim(s1, {s2.begin(), s2.begin() + i}));
    for (std::size_t i = 0; i + l1 <= l2; ++i)
        best = std::max(best, naive_sim(s1, {s2.begin() + i, s2.begin() + i + l1}));
    for (std::size_t i = l2 - l1 + 1; i < l2; ++i) best = std::max(best, naive_sim(s1, {s2.begin() + i, s2.end()}));
    return best * 100;
}

QString to_q(const std::vector<char32_t> &v) { return QString::fromUcs4(v.data(), qsizetype(v.size())); }

} // namespace

// Published scores of the standard algorithms (python-Levenshtein's ratio,
// the fuzzy-matching libraries' documentation) and of the search examples.
TEST(FuzzyRatioTest, MatchesReferenceScores) {
    struct Case {
        const char *a, *b;
        double ratio, partial, token_sort;
    };
    const Case cases[] = {
        {"this is a test", "this is a test!", 96.55172413793103, 100.0, 96.55172413793103},
        {"fuzzy wuzzy was a bear", "wuzzy fuzzy was a bear", 90.9090909090909, 93.02325581395348, 100.0},
        {"kitten", "sitting", 61.53846153846154, 66.66666666666667, 61.53846153846154},
        {"YANKEES", "NEW YORK YANKEES", 60.86956521739131, 100.0, 60.86956521739131},
        {"NEW YORK METS", "NEW YORK MEATS", 96.2962962962963, 92.3076923076923, 96.2962962962963},
        {"harbour lihgts", "harbour lights", 92.85714285714286, 92.85714285714286, 92.85714285714286},
        {"lihgts", "harbour lights", 50.0, 83.33333333333334, 50.0},
        // Equal lengths: the second text slid along the first scores best.
        {"abcd", "bcde", 75.0, 85.71428571428572, 75.0},
        {"", "", 100.0, 100.0, 100.0},
        {"", "abc", 0.0, 0.0, 0.0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.a) + " | " + c.b);
        EXPECT_NEAR(fuzzy::ratio(QString(c.a), QString(c.b)), c.ratio, 1e-9);
        EXPECT_NEAR(fuzzy::partial_ratio(QString(c.a), QString(c.b)), c.partial, 1e-9);
        EXPECT_NEAR(fuzzy::partial_ratio(QString(c.b), QString(c.a)), c.partial, 1e-9);
        EXPECT_NEAR(fuzzy::token_sort_ratio(QString(c.a), QString(c.b)), c.token_sort, 1e-9);
    }
    EXPECT_EQ(fuzzy::indel_distance(u"kitten", u"sitting"), 5u);
}

// The bit-parallel LCS and the shortcuts of the partial ratio against the
// definitions, on texts that span several 64-bit words and hold code points
// beyond the Basic Multilingual Plane.
TEST(FuzzyRatioTest, AgreesWithTheDefinitionsOnRandomTexts) {
    std::mt19937 rng(27);
    const std::vector<char32_t> alphabet{U'a', U'b', U'c', U'd', U' ', U'é', U'\U0001F3B5'};
    auto random_text = [&](std::size_t n) {
        std::vector<char32_t> v(n);
        for (auto &c : v) c = alphabet[rng() % alphabet.size()];
        return v;
    };
    const std::size_t lengths[] = {1, 5, 63, 64, 65, 130};
    for (std::size_t la : lengths) {
        for (std::size_t lb : lengths) {
            const auto a = random_text(la), b = random_text(lb);
            SCOPED_TRACE(testing::Message() << la << " x " << lb);
            EXPECT_EQ(fuzzy::lcs_length(to_q(a), to_q(b)), naive_lcs(a, b));
            EXPECT_NEAR(fuzzy::ratio(to_q(a), to_q(b)), naive_sim(a, b) * 100, 1e-9);
            double expected = la <= lb ? naive_partial(a, b) : naive_partial(b, a);
            if (la == lb) expected = std::max(expected, naive_partial(b, a));
            EXPECT_NEAR(fuzzy::partial_ratio(to_q(a), to_q(b)), expected, 1e-9);
        }
    }
}

TEST(FuzzyRatioTest, TokenSortIgnoresWordOrderAndSpacing) {
    EXPECT_DOUBLE_EQ(fuzzy::token_sort_ratio(u"  bear  was\ta fuzzy ", u"fuzzy was a\u00a0bear"), 100.0);
    EXPECT_LT(fuzzy::token_sort_ratio(u"Fuzzy bear", u"fuzzy bear"), 100.0);  // no case folding
}

TEST(FuzzyRatioTest, FoldForSearchDropsCaseAndAccents) {
    EXPECT_EQ(fold_for_search(u"Café NOËL"), "cafe noel");
    EXPECT_EQ(fold_for_search(u"Ångström"), "angstrom");
    EXPECT_EQ(fold_for_search(u"Don't-Stop"), "don't-stop");  // punctuation is the caller's business
    EXPECT_EQ(fold_for_search(u"東京"), u"東京");
    EXPECT_EQ(fold_for_search(u"\ufeff"), u"\ufeff");  // a lone byte-order mark is text like any other
    EXPECT_EQ(fold_for_search(u"\ufeffA\ufeff\U0001F3B8"), u"\ufeffa\ufeff\U0001F3B8");
}
