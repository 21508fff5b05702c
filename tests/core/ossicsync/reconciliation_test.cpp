/*
 * Checks how uncertain stretches of a word alignment are found and then rescored by a language
 * model, and how lyric lines get section names from the model or from a plain algorithm. The first
 * group of tests is pure computation on made-up columns and lines. The second signs in and queues
 * chat answers on the fake account service, one for each request expected, and then inspects both
 * the results and the requests. Throughout, a missing key, a failed request or a malformed entry
 * must leave usable scores or labels behind.
 */
#include "core/ossicsync/reconciliation.h"
#include "fakes/account_fixture.h"

#include <gtest/gtest.h>

using namespace qv;
using namespace qv::test;
using nlohmann::json;

namespace {

// An alignment of matched columns with the given scores; the heard word of
// column i is words[i].
std::vector<AlignmentPair> columns(const std::vector<double> &scores, const QStringList &words = {}) {
    std::vector<AlignmentPair> out;
    for (std::size_t i = 0; i < scores.size(); ++i) {
        AlignmentPair p;
        p.stt_idx = p.canonical_idx = int(i);
        p.stt_word = i < std::size_t(words.size()) ? words[int(i)] : QStringLiteral("w%1").arg(i);
        p.canonical_word = QStringLiteral("c%1").arg(i);
        p.score = scores[i];
        out.push_back(p);
    }
    return out;
}

// Start and end are both inclusive column indices.
std::vector<std::pair<int, int>> spans(const std::vector<LowConfidenceRegion> &r) {
    std::vector<std::pair<int, int>> out;
    for (const auto &x : r) out.emplace_back(x.start, x.end);
    return out;
}

// Shows a line without a label as "-", so a whole song's labels can be compared as one list.
QStringList labels_text(const std::vector<std::optional<QString>> &labels) {
    QStringList out;
    for (const auto &l : labels) out << l.value_or("-");
    return out;
}

HttpResponse reply(const json &content) { return FakeAccountService::chat_json(QString::fromStdString(content.dump())); }

} // namespace

TEST(ReconciliationRegionTest, LowColumnsCloseTogetherFormOneWidenedRegion) {
    std::vector<double> s(20, 0.9);
    s[5] = s[8] = 0.2;     // three apart: one region
    s[14] = s[18] = 0.3;   // four apart: two regions
    auto r = find_low_confidence_regions(columns(s), {}, {});
    // Each group is widened by three columns on both sides and cut off at the ends. Low columns 5
    // and 8 give 2 to 11, 14 gives 11 to 17, and 18 gives 15 to 19 because 21 is past the end.
    // Regions may overlap after widening.
    EXPECT_EQ(spans(r), (std::vector<std::pair<int, int>>{{2, 11}, {11, 17}, {15, 19}}));
    // Only the low columns themselves are listed here, not those added by widening.
    EXPECT_EQ(r[0].pairs, (std::vector<int>{5, 8}));

    // Next to the start it widens to column 0 only; gaps and score-0.45 columns are not low.
    s.assign(6, 0.9);
    s[1] = 0.1;
    s[4] = 0.45;
    auto a = columns(s);
    // Column 2 becomes a heard word without a canonical partner. Its score of 0.0 must not make it
    // low, or it would widen the region to column 5.
    a[2].canonical_idx.reset();
    a[2].canonical_word = GAP_TEXT;
    a[2].score = 0.0;
    r = find_low_confidence_regions(a, {}, {});
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(spans(r), (std::vector<std::pair<int, int>>{{0, 4}}));
    EXPECT_EQ(r[0].stt_fragment, (QStringList{"w0", "w1", "w2", "w3", "w4"}));
    // The gap has a heard word but no canonical one, so this fragment is one shorter than the
    // heard one and c2 is missing.
    EXPECT_EQ(r[0].canonical_fragment, (QStringList{"c0", "c1", "c3", "c4"}));
}

TEST(ReconciliationRegionTest, PromptsReadAsWritten) {
    EXPECT_EQ(reconciliation_prompt({"gonna", "café"}, {"going", "to"}),
              "You are matching transcribed audio words to canonical lyrics.\n\n"
              "TRANSCRIBED WORDS (from audio, may have recognition errors):\n[\"gonna\", \"caf\\u00e9\"]\n\n"
              "CANONICAL WORDS (correct lyrics text):\n[\"going\", \"to\"]\n\n"
              "Match each STT word to the canonical word it corresponds to.\n"
              "Common STT errors: \"gonna\" ↔ \"going to\", \"'cause\" ↔ \"because\", \"wanna\" ↔ \"want to\",\n"
              "\"ya\" ↔ \"you\", \"gotta\" ↔ \"got to\", \"ain't\" ↔ \"isn't\", dropped articles.\n\n"
              "Return JSON:\n{\n  \"mappings\": [\n"
              "    {\"stt_word\": \"gonna\", \"canonical_word\": \"going\", \"confidence\": 0.9},\n"
              "    {\"stt_word\": \"...\", \"canonical_word\": \"to\", \"confidence\": 0.9}\n  ],\n"
              "  \"unmatched_stt\": [\"word1\"],\n  \"unmatched_canonical\": [\"word2\"]\n}");
    // Lines are numbered from 0, the same numbering in which the model returns line_index.
    const QString p = section_inference_prompt({"First", "Second"});
    EXPECT_TRUE(p.startsWith("Analyze these song lyrics and identify the section structure.\n\n"
                             "LYRICS (numbered lines):\n0: First\n1: Second\n\nINSTRUCTIONS:\n"));
    EXPECT_TRUE(p.endsWith("Use these section names ONLY: Verse, Chorus, Pre-Chorus, Bridge, Intro, Outro\n\n"
                           "Return JSON:\n{\n  \"sections\": [\n    {\"line_index\": 0, \"section\": \"Intro\"},\n"
                           "    {\"line_index\": 2, \"section\": \"Verse\"},\n"
                           "    {\"line_index\": 10, \"section\": \"Chorus\"}\n  ]\n}"));
}

TEST(ReconciliationRegionTest, AlgorithmicSectionsFindRepeatedBlocks) {
    const QStringList song = {"Intro line here", "Second intro line", "Chorus one", "Chorus two",
                              "Verse b one", "Verse b two", "Verse b three", "Chorus one!", "Chorus two",
                              "Lone bridge", "CHORUS ONE", "Chorus two", "Fade out"};
    EXPECT_EQ(labels_text(infer_sections_algorithmic(song)),
              (QStringList{"Intro", "-", "Chorus", "-", "Verse 1", "-", "-", "Chorus", "-", "-", "Chorus", "-", "Outro"}));

    QStringList twenty;
    for (int i = 0; i < 20; ++i) twenty << QStringLiteral("unique line %1").arg(i);
    const auto l = infer_sections_algorithmic(twenty);
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(l[std::size_t(i)], i % 5 ? std::nullopt : std::optional<QString>(QStringLiteral("Verse %1").arg(i / 5 + 1)));
    EXPECT_EQ(labels_text(infer_sections_algorithmic({"a line", "b line", "c line"})), (QStringList{"Verse", "-", "-"}));
    EXPECT_TRUE(infer_sections_algorithmic({}).empty());
}

class ReconciliationTest : public AccountFixture {
protected:
    void SetUp() override {
        AccountFixture::SetUp();
        sign_in_with();
    }
    // The account proxy stands in for any chat provider; the key only has to be there.
    const QString key = "quivolt-session";
};

// Mixes usable and malformed mappings in one answer and checks every column, so that a bad entry
// can neither raise a score nor stop the entries after it.
TEST_F(ReconciliationTest, ModelAnswersOnlyRaiseScores) {
    // The heard word "1" is there for the mapping whose stt_word is the number 1: if numbers were
    // read as text, column 0 would rise from 0.9 to 1.0.
    const QStringList heard = {"1", "gonna", "gonna", "find", "ya", "now", "there"};
    std::vector<double> s = {0.9, 0.3, 0.3, 0.9, 0.2, 0.9, 0.9};
    const auto a = columns(s, heard);
    const auto regions = find_low_confidence_regions(a, {}, {});
    // Low columns 1, 2 and 4 lie close together, so they form one region and one chat answer is
    // enough.
    ASSERT_EQ(regions.size(), 1u);
    // One heard word mapped twice raises its first column once per mapping;
    // a missing confidence counts 0.8; a lower one lowers nothing; a mapping
    // with a field of the wrong type is passed over, and the next still counts.
    fake.queue_chat_response(reply({{"mappings", json::array({{{"stt_word", " GONNA "}, {"confidence", 0.7}},
                                                              {{"stt_word", "now"}, {"confidence", true}},
                                                              {{"stt_word", "there"}, {"confidence", "0.95"}},
                                                              {{"stt_word", 1}, {"confidence", 1.0}},
                                                              {{"stt_word", "ya"}, {"confidence", nullptr}},
                                                              {{"stt_word", "gonna"}, {"confidence", 0.9}},
                                                              {{"stt_word", "ya"}},
                                                              {{"stt_word", "find"}, {"confidence", 0.1}},
                                                              {{"stt_word", "absent"}, {"confidence", 1.0}}})}}));
    const auto out = reconcile_regions(regions, a, {}, {}, key, "some/model", fake.ai_base_url());
    EXPECT_DOUBLE_EQ(out[0].score, 0.9);
    EXPECT_DOUBLE_EQ(out[1].score, 0.9);
    // Both mappings went to the first "gonna", so the second keeps its old score.
    EXPECT_DOUBLE_EQ(out[2].score, 0.3);
    // From the mapping without a confidence: 0.8 replaces 0.2.
    EXPECT_DOUBLE_EQ(out[4].score, 0.8);
    EXPECT_DOUBLE_EQ(out[3].score, 0.9);
    EXPECT_DOUBLE_EQ(out[5].score, 0.9);
    EXPECT_DOUBLE_EQ(out[6].score, 0.9);
    const auto bodies = fake.chat_bodies();
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_EQ(bodies[0]["model"], "some/model");
    EXPECT_EQ(bodies[0]["response_format"], json({{"type", "json_object"}}));
    EXPECT_DOUBLE_EQ(bodies[0]["temperature"].get<double>(), 0.1);
    EXPECT_EQ(bodies[0]["max_tokens"], 10024);
    // The prompt is built from the region's fragments, which include the sure words around the low
    // ones as context.
    EXPECT_EQ(QString::fromStdString(bodies[0]["messages"][0]["content"].get<std::string>()),
              reconciliation_prompt(regions[0].stt_fragment, regions[0].canonical_fragment));
}

TEST_F(ReconciliationTest, FailuresLeaveScoresAsTheyWere) {
    std::vector<double> s(12, 0.9);
    s[1] = 0.2;
    // Columns 9 and 11 join into a second region, 6 to 11, while column 1 gives 0 to 4. With two
    // regions, a failure in one can be seen not to affect the other.
    s[9] = s[11] = 0.2;
    const auto a = columns(s);
    const auto regions = find_low_confidence_regions(a, {}, {});
    ASSERT_EQ(regions.size(), 2u);

    // No key: nothing asked. A region with one heard word: skipped.
    EXPECT_DOUBLE_EQ(reconcile_regions(regions, a, {}, {}, "", "m", fake.ai_base_url())[1].score, 0.2);
    LowConfidenceRegion tiny = regions[0];
    // With a single heard word the region is passed over even though a key is given, so no request
    // is recorded below.
    tiny.stt_fragment = {"w1"};
    EXPECT_DOUBLE_EQ(reconcile_regions({tiny}, a, {}, {}, key, "m", fake.ai_base_url())[1].score, 0.2);
    EXPECT_TRUE(fake.chat_bodies().empty());

    // An error answer skips its region; a confidence in words is passed over
    // like any mapping of the wrong shape, and the mappings around it count.
    fake.queue_chat_response(HttpResponse::json(500, R"({"error":{"message":"down"}})"));
    fake.queue_chat_response(reply({{"mappings", json::array({{{"stt_word", "w9"}, {"confidence", 0.75}},
                                                              {{"stt_word", "w10"}, {"confidence", "sure"}},
                                                              "w10",
                                                              {{"stt_word", "w11"}, {"confidence", 1.0}}})}}));
    auto out = reconcile_regions(regions, a, {}, {}, key, "m", fake.ai_base_url());
    EXPECT_DOUBLE_EQ(out[1].score, 0.2);
    EXPECT_DOUBLE_EQ(out[9].score, 0.75);
    EXPECT_DOUBLE_EQ(out[11].score, 1.0);
    fake.queue_chat_response(FakeAccountService::chat_json("not json at all"));
    fake.queue_chat_response(reply({{"mappings", json::array({{{"stt_word", "w9"}, {"confidence", 7.5}}})}}));
    // Starts again from the unchanged alignment a, so the scores raised by the call before play no
    // part.
    out = reconcile_regions(regions, a, {}, {}, key, "m", fake.ai_base_url());
    EXPECT_DOUBLE_EQ(out[1].score, 0.2);
    EXPECT_DOUBLE_EQ(out[9].score, 1.0);  // a model's figure stays a similarity
}

TEST_F(ReconciliationTest, SectionInferenceRetriesFreeModelsAndChecksIndices) {
    const QStringList lines = {"l0", "l1", "l2", "l3", "l4", "l5", "l6", "l7", "l8", "l9"};
    std::vector<int> waits;
    // Records the requested delay instead of sleeping, which keeps the test fast and makes the
    // waits checkable.
    auto wait = [&](int ms) { waits.push_back(ms); };

    // A free model: a failed first attempt, 2 s later a second; line 99 is
    // ignored, and so is an entry whose index or name is of the wrong type.
    fake.queue_chat_response(HttpResponse::json(500, R"({"error":{"message":"busy"}})"));
    fake.queue_chat_response(reply({{"sections", json::array({{{"line_index", 0}, {"section", "Intro"}},
                                                              {{"line_index", 99}, {"section", "Chorus"}},
                                                              {{"line_index", -3}, {"section", "Chorus"}},
                                                              {{"line_index", "4"}, {"section", "Chorus"}},
                                                              {{"line_index", true}, {"section", "Bridge"}},
                                                              {{"line_index", 2.5}, {"section", "Bridge"}},
                                                              {{"line_index", 2}, {"section", 5}},
                                                              {{"line_index", 3}, {"section", true}},
                                                              {{"line_index", 5}, {"section", "Outro"}},
                                                              {{"line_index", 6}, {"section", ""}},
                                                              {{"line_index", 0}, {"section", "Verse"}}})}}));
    auto labels = infer_sections_with_llm(lines, key, "vendor/model:free", fake.ai_base_url(), wait);
    EXPECT_EQ(labels_text(labels), (QStringList{"Verse", "-", "-", "-", "-", "Outro", "-", "-", "-", "-"}));
    // One wait between the two attempts, and none after the one that succeeded.
    EXPECT_EQ(waits, (std::vector<int>{2000}));
    const auto bodies = fake.chat_bodies();
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_EQ(bodies[1]["max_tokens"], 1024);

    // An empty list is an answer, not a failure.
    fake.queue_chat_response(reply({{"sections", json::array()}}));
    labels = infer_sections_with_llm(lines, key, "vendor/model", fake.ai_base_url(), wait);
    // All ten lines stay without a label; the algorithm is not called in to fill them.
    EXPECT_EQ(labels_text(labels), QStringList(10, "-"));

    // Another model gets one attempt, then the algorithm answers.
    fake.queue_chat_response(FakeAccountService::chat_json("no json"));
    labels = infer_sections_with_llm(lines, key, "vendor/model", fake.ai_base_url(), wait);
    EXPECT_EQ(labels, infer_sections_algorithmic(lines));
    EXPECT_EQ(waits.size(), 1u);
    EXPECT_EQ(fake.chat_bodies().size(), 4u);

    // Without a key nothing is asked.
    EXPECT_EQ(infer_sections_with_llm(lines, "", "vendor/model:free", fake.ai_base_url(), wait),
              infer_sections_algorithmic(lines));
    EXPECT_EQ(fake.chat_bodies().size(), 4u);
    // No lines give an empty list even when a key is present.
    EXPECT_TRUE(infer_sections_with_llm({}, key).empty());
}
