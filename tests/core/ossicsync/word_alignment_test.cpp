/*
 * Tests word alignment from the bottom up: the normal form and similarity of words, the canonical
 * words and sections built from lyrics, the pairing of heard words with lyric words, and the line
 * times and markers drawn from such pairs. A native aligner can be registered for the pairing; its
 * answer is used unless it fails, makes no sense, or is degenerate and beaten by the portable one.
 * That registration is shared state, so a test that sets it has to clear it.
 */
#include "core/ossicsync/word_alignment.h"

#include <gtest/gtest.h>

using namespace qv;

namespace {

// Starts are in milliseconds. A word lasts 200 ms whatever follows it, so neighbours may overlap;
// the checks below read start times.
std::vector<WordTimestamp> heard(const std::vector<std::pair<QString, double>> &words) {
    std::vector<WordTimestamp> out;
    for (const auto &[text, start] : words) out.push_back({text, start, start + 200, 1.0});
    return out;
}

CanonicalWords lyrics(const QString &plain) {
    LRCLIBResult r;
    r.plain_lyrics = plain;
    return build_canonical_words(r, std::nullopt);
}

// A missing partner shows as the text ---GAP---, so the two lists of one alignment have equal
// length and can be read side by side.
QStringList texts(const std::vector<AlignmentPair> &a, bool stt) {
    QStringList out;
    for (const AlignmentPair &p : a) out << (stt ? p.stt_word : p.canonical_word);
    return out;
}

// Restores "no native aligner" however a test ends.
struct NativeAlignerGuard {
    // The lambdas registered below refer to local variables of their test; one left behind could
    // be called by a later test after those are gone.
    ~NativeAlignerGuard() { set_native_word_aligner({}); }
};

} // namespace

TEST(WordAlignmentTest, NormalFormAndSimilarityForgiveSungWords) {
    // Apostrophes stay inside a word but go at its edges, so "'cause" becomes "cause" and a word
    // made of apostrophes becomes empty. Hyphens vanish without splitting the word, accents are
    // folded, and other scripts and underscores are kept.
    const std::pair<const char *, const char *> forms[] = {
        {"  Don't! ", "don't"}, {"'cause", "cause"}, {"Niño's", "nino's"}, {"rock-n-roll", "rocknroll"},
        {"CAFÉ", "cafe"},       {"東京", "東京"},     {"''", ""},             {"ok_2", "ok_2"},
    };
    for (const auto &[in, out] : forms) EXPECT_EQ(normalize_word(QString::fromUtf8(in)), QString::fromUtf8(out)) << in;

    struct Case {
        const char *a, *b;
        double sim;
    };
    // Plain spelling likeness is twice the shared letters over all letters: heart/hearts gives
    // 10/11, no/na gives 2/4. By that count fire/firefly would get 8/11, but it is raised to 0.9.
    // Sung variants get 0.95, just under equality, and a word with nothing left after normalising
    // scores 0 against anything here.
    const Case cases[] = {
        {"Café", "cafe", 1.0},       {"gonna", "going", 0.95},   {"gonna", "gotta", 0.95},
        {"'cause", "because", 0.95}, {"Ooh", "oh", 0.95},        {"", "love", 0.0},
        {"!!", "love", 0.0},         {"no", "na", 0.5},          {"love", "loving", 0.7714285714285715},
        {"heart", "hearts", 0.9090909090909091}, {"fire", "firefly", 0.9},
    };
    for (const Case &c : cases)
        EXPECT_NEAR(word_similarity(QString::fromUtf8(c.a), QString::fromUtf8(c.b)), c.sim, 1e-12) << c.a << "/" << c.b;
    // Pins the size of the table: adding or removing an entry means changing this number too.
    EXPECT_EQ(CONTRACTIONS.size(), 38);
}

TEST(WordAlignmentTest, SectionNamesNormalise) {
    // Singer names after a colon, numbers and bracketed notes are dropped, and a space after pre
    // or post becomes a hyphen. A name that is all bracket leaves an empty string, so callers have
    // to expect one.
    const std::pair<const char *, const char *> names[] = {
        {"Chorus: Ann Example", "Chorus"}, {"Chorus 2", "Chorus"},   {"Pre Chorus", "Pre-Chorus"},
        {"pre-chorus 1", "Pre-Chorus"},   {"post chorus", "Post-Chorus"}, {"VERSE 1 (Ann & Bob)", "Verse"},
        {"Bridge (x2)", "Bridge"},        {" outro ", "Outro"},      {"(Instrumental)", ""},
    };
    for (const auto &[in, out] : names) EXPECT_EQ(normalize_section_name(in), out) << in;
}

TEST(WordAlignmentTest, ProviderSectionsLandOnTheLinesTheyStartWith) {
    LRCLIBResult lrc;
    lrc.plain_lyrics = "\n  Walking down the road  \n\nI feel the fire\nBurning in my heart\nSing it loud tonight\n";
    GeniusResult provider;
    provider.lyrics = "[Verse 1: Ann]\nWalking down the road\n\n[Chorus]\n\nBurning in my heart!\nSing it loud tonight\n[Outro]";
    // The numbers are line positions in the provider's text. From position 2 the search passes the
    // blank lines and the header and reaches "Burning in my heart!", which matches the LRCLIB line
    // without the exclamation mark.
    provider.sections = {{"Verse 1: Ann", 0}, {"Chorus", 2}, {"Outro", 7}};
    const CanonicalWords c = build_canonical_words(lrc, provider);
    EXPECT_EQ(c.lines, (QStringList{"Walking down the road", "I feel the fire", "Burning in my heart", "Sing it loud tonight"}));
    // There is one slot per lyric line, filled only where a section starts.
    ASSERT_EQ(c.sections.size(), 4u);
    EXPECT_EQ(c.sections[0], "Verse");
    EXPECT_FALSE(c.sections[1]);
    EXPECT_EQ(c.sections[2], "Chorus");
    EXPECT_FALSE(c.sections[3]);  // the outro header has no lyric line after it
    ASSERT_EQ(c.words.size(), 16u);
    EXPECT_EQ(c.words[8].text, "Burning");
    EXPECT_EQ(c.words[8].section_name, "Chorus");
    EXPECT_TRUE(c.words[8].is_line_start);
    EXPECT_EQ(c.words[9].line_idx, 2);
    EXPECT_EQ(c.words[9].word_in_line, 1);

    // Provider lyrics alone lose their headers; blank LRCLIB words count as none.
    lrc.plain_lyrics = " \n ";
    // The five header and blank lines of the provider's eight go, which leaves three. The
    // exclamation mark stays, because the text is kept for display and normalised only for
    // comparing.
    const CanonicalWords p = build_canonical_words(lrc, provider);
    EXPECT_EQ(p.lines.size(), 3);
    EXPECT_EQ(p.lines[1], "Burning in my heart!");
    EXPECT_TRUE(build_canonical_words(std::nullopt, std::nullopt).words.empty());
}

TEST(WordAlignmentTest, AlignmentPairsHeardWordsWithLyricWords) {
    const CanonicalWords c = lyrics("I'm gonna find you\nwherever you go");
    // "you" heard as slang, an extra word heard, the second "you" missed.
    const auto stt = heard({{"I'm", 1000}, {"gonna", 1300}, {"find", 1700}, {"ya", 2000}, {"hey", 2500},
                            {"wherever", 3000}, {"go", 3600}});
    // Seven heard and seven lyric words give eight pairs: six matches, one word that was only
    // heard and one that was only in the lyrics.
    const auto a = needleman_wunsch(stt, c.words);
    EXPECT_EQ(texts(a, true), (QStringList{"I'm", "gonna", "find", "ya", "hey", "wherever", "---GAP---", "go"}));
    EXPECT_EQ(texts(a, false), (QStringList{"I'm", "gonna", "find", "you", "---GAP---", "wherever", "you", "go"}));
    EXPECT_DOUBLE_EQ(a[3].score, 0.95);
    EXPECT_DOUBLE_EQ(a[4].timestamp_ms, 2500.0);  // a heard-only word keeps its time
    EXPECT_FALSE(a[4].canonical_idx);
    EXPECT_DOUBLE_EQ(a[4].score, 0.0);
    EXPECT_DOUBLE_EQ(a[6].timestamp_ms, 0.0);
    EXPECT_FALSE(a[6].stt_idx);
    // Counts words over the whole lyrics, not within the line: the second "you" is word 5 overall
    // but word 1 of its line.
    EXPECT_EQ(*a[6].canonical_idx, 5);
    EXPECT_TRUE(needleman_wunsch({}, c.words).empty());

    // The band has to cover the difference in length, here 1000 - 400 = 600, or no path could
    // reach the last pair. Short lists get 50, far more than their difference of 2.
    EXPECT_EQ(alignment_band(1000, 400), 630);
    EXPECT_EQ(alignment_band(10, 12), 50);
    // The band changes nothing while the best path stays inside it.
    const auto full = portable_alignment(stt, c.words, ALIGNMENT_GAP_PENALTY, 1000);
    EXPECT_EQ(texts(full, false), texts(a, false));
}

TEST(WordAlignmentTest, NativeResultIsKeptUnlessDegenerateAndBeaten) {
    NativeAlignerGuard guard;
    const CanonicalWords c = lyrics("one two three four\nfive six seven eight");
    const auto stt = heard({{"one", 100}, {"two", 200}, {"three", 300}, {"four", 400},
                            {"five", 500}, {"six", 600}, {"seven", 700}, {"eight", 800}});
    int calls = 0;
    // Matches only the second half of the lyrics: degenerate.
    auto last_half = [&](const QStringList &sn, const std::vector<QStringList> &se, const QStringList &cn,
                         const std::vector<QStringList> &, double gap) -> Result<std::vector<AlignTriple>> {
        ++calls;
        EXPECT_EQ(sn.size(), 8);
        EXPECT_EQ(se[0], QStringList{"one"});
        EXPECT_EQ(cn[7], "eight");
        EXPECT_DOUBLE_EQ(gap, -0.3);
        // A triple holds the heard index, the lyric index and the score, with -1 for a gap. These
        // twelve cover each word of both sides once, but match just 4 of 8.
        std::vector<AlignTriple> t;
        for (int i = 0; i < 4; ++i) t.push_back({i, -1, 0.0});
        for (int j = 0; j < 4; ++j) t.push_back({-1, j, 0.0});
        for (int k = 4; k < 8; ++k) t.push_back({k, k, 1.0});
        return t;
    };
    set_native_word_aligner(last_half);
    auto a = needleman_wunsch(stt, c.words);
    // Shows that the native aligner was asked, so the eight matches below come from the comparison
    // with the portable result and not from skipping the native one.
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(std::count_if(a.begin(), a.end(), [](const AlignmentPair &p) { return p.matched(); }), 8);

    // A degenerate result that the portable one cannot beat stays.
    const auto stt_half = heard({{"five", 500}, {"six", 600}, {"seven", 700}, {"eight", 800}});
    set_native_word_aligner([](const QStringList &, const std::vector<QStringList> &, const QStringList &,
                               const std::vector<QStringList> &, double) -> Result<std::vector<AlignTriple>> {
        std::vector<AlignTriple> t;
        for (int j = 0; j < 4; ++j) t.push_back({-1, j, 0.0});
        for (int k = 0; k < 4; ++k) t.push_back({k, k + 4, 0.5});
        return t;
    });
    a = needleman_wunsch(stt_half, c.words);
    ASSERT_EQ(a.size(), 8u);
    EXPECT_DOUBLE_EQ(a[4].score, 0.5);  // the native scores, not the portable 1.0
    EXPECT_DOUBLE_EQ(a[0].timestamp_ms, 0.0);
    EXPECT_EQ(a[4].stt_word, "five");

    // A failing or nonsensical native aligner falls back to the portable one.
    for (const auto &bad : std::vector<Result<std::vector<AlignTriple>>>{
             fail("module crashed"), std::vector<AlignTriple>{{99, 0, 1.0}}, std::vector<AlignTriple>{{-1, -1, 0.0}}}) {
        // The three bad results are an error, an index of 99 in a list of eight, and a triple with
        // a gap on both sides.
        set_native_word_aligner([&](const QStringList &, const std::vector<QStringList> &, const QStringList &,
                                    const std::vector<QStringList> &, double) { return bad; });
        a = needleman_wunsch(stt, c.words);
        EXPECT_EQ(texts(a, false), texts(portable_alignment(stt, c.words, -0.3, 50), false));
    }
}

TEST(WordAlignmentTest, LinesTakeHeardTimesGapsAndBackingVocalFlags) {
    const CanonicalWords c = lyrics("Hold me close\nnever let go\n(ooh ooh)\nunder the stars\nuntil the dawn");
    // Line 0 and 1 heard 100 ms apart; "under" heard at 0 ms gives no time;
    // the parenthesised line is not heard at all; the last line neither.
    std::vector<AlignmentPair> a;
    // The same index serves both sides, since the line times depend on the pair's time and score
    // and not on a real list of heard words.
    auto match = [&](int j, double t, double score) {
        AlignmentPair p;
        p.stt_idx = j;
        p.canonical_idx = j;
        p.stt_word = p.canonical_word = c.words[std::size_t(j)].text;
        p.score = score;
        p.timestamp_ms = t;
        a.push_back(p);
    };
    // A lyric word that was not heard has no heard index and keeps the default time and score.
    auto gap = [&](int j) {
        AlignmentPair p;
        p.canonical_idx = j;
        p.canonical_word = c.words[std::size_t(j)].text;
        a.push_back(p);
    };
    match(0, 5000, 1.0); match(1, 5100, 1.0); match(2, 5150, 1.0);
    match(3, 5100.7, 0.9); match(4, 5300, 0.8); match(5, 5400, 1.0);
    gap(6); gap(7);
    match(8, 0, 1.0); match(9, 9000.9, 1.0); match(10, 9100, 0.7);
    gap(11); gap(12); gap(13);
    std::vector<std::optional<QString>> sections(5);
    sections[0] = "Verse";
    sections[3] = "Chorus";
    // 300 is both the smallest distance between two lines and the step past the last heard one.
    // Gaps are filled before lines are pushed apart: (5100.7 + 9000.9) / 2 is 7050.8, cut to 7050,
    // whereas the pushed 5300 would have given 7150.
    const auto r = alignment_to_synced_lines(a, c.words, c.lines, sections, 300);
    ASSERT_EQ(r.lines.size(), 5u);
    std::vector<int64_t> times;
    for (const SyncedLine &l : r.lines) times.push_back(l.timestamp_ms);
    // The unheard line halfway between 5100.7 and 9000.9 ("under" at 0 ms is
    // no time, "the" is), the last 300 ms on; then 5100.7 pushed to 5300.
    EXPECT_EQ(times, (std::vector<int64_t>{5000, 5300, 7050, 9000, 9300}));
    EXPECT_TRUE(r.lines[2].is_backing_vocal);
    // With no heard word the average score would be 0; a backing line gets 0.5 instead.
    EXPECT_DOUBLE_EQ(r.lines[2].confidence, 0.5);
    EXPECT_FALSE(r.lines[3].is_backing_vocal);
    // The mean of the line's word scores: (0.9 + 0.8 + 1.0) / 3.
    EXPECT_NEAR(r.lines[1].confidence, 0.9, 1e-12);
    EXPECT_TRUE(r.lines[4].is_backing_vocal);  // nothing heard, confidence 0
    EXPECT_DOUBLE_EQ(r.lines[4].confidence, 0.5);
    EXPECT_TRUE(r.lines[0].is_section_start);
    EXPECT_FALSE(r.lines[1].section);
    ASSERT_EQ(r.markers.size(), 2u);
    EXPECT_EQ(r.markers[1].name, "Chorus");
    // A marker takes the final time of its line, so it moves with any change to the line times.
    EXPECT_EQ(r.markers[1].timestamp_ms, 9000);
    EXPECT_EQ(r.markers[1].line_idx, 3);
}

TEST(WordAlignmentTest, LrcTimeTagsCarryRoundedSecondsIntoMinutes) {
    // Times are rounded to hundredths before minutes are split off for good: 59996 ms is 59.996 s,
    // which would print as 60.00 and so becomes one minute. Negative times count as 0, and minutes
    // run on to 60 since there is no hour field. 61005 ms ends in .00, so rounding halves up in
    // whole milliseconds would break that row.
    const std::pair<int64_t, const char *> tags[] = {
        {65432, "[01:05.43]"}, {0, "[00:00.00]"}, {-20, "[00:00.00]"}, {59996, "[01:00.00]"},
        {119999, "[02:00.00]"}, {3599999, "[60:00.00]"}, {61005, "[01:01.00]"},
    };
    for (const auto &[ms, tag] : tags) EXPECT_EQ(lrc_time_tag(ms), tag) << ms;
    OssicSyncResult r;
    // The second line is earlier than the first on purpose: lines are written in the order given,
    // not sorted, and no line break follows the last.
    r.lines = {{"Hello", 65432}, {"World", 59996}};
    EXPECT_EQ(r.to_lrc(), "[01:05.43] Hello\n[01:00.00] World");
}
