/*
 * Checks an edit that repeats a bar at the start of a song. plan_for turns the edit into a list of
 * start and end positions, and apply_plan cuts the audio at those positions and joins the pieces.
 * The tests cover the arithmetic, cuts that run past the audio, and the JSON form.
 */
#include "core/model/extra_bars.h"

#include <gtest/gtest.h>

using namespace qv;

// A plan is the lead-in, the bar once per count, then the rest from the end of the lead-in, with
// each end position exclusive. A lead-in of zero gets no slice.
TEST(ExtraBars, PlanExamples) {
    // The length and the plan are in milliseconds without a rate and in frames with one; the edit
    // itself is in milliseconds in both cases.
    struct Case {
        const char *name;
        std::optional<ExtraBarEdit> edit;
        qint64 length;
        std::optional<int> rate;
        ExtraBarPlan plan;
    };
    // Positions stop at the end of the audio, which can leave empty slices such as 3000 to 3000
    // but keeps their number. With a rate, the lead-in of 10 ms is 441 frames and the bar ends at
    // 441 + 88155 = 88596.
    const Case cases[] = {
        {"two bars with lead-in", ExtraBarEdit{2, 2000, 500}, 10000, std::nullopt,
         {{0, 500}, {500, 2500}, {500, 2500}, {500, 10000}}},
        {"no lead-in", ExtraBarEdit{1, 1000, 0}, 5000, std::nullopt, {{0, 1000}, {0, 5000}}},
        {"lead-in longer than audio", ExtraBarEdit{2, 1000, 9000}, 3000, std::nullopt,
         {{0, 3000}, {3000, 3000}, {3000, 3000}, {3000, 3000}}},
        {"bar past the end", ExtraBarEdit{1, 5000, 1000}, 3000, std::nullopt,
         {{0, 1000}, {1000, 3000}, {1000, 3000}}},
        {"frames truncate", ExtraBarEdit{1, 1999, 10}, 441000, 44100,
         {{0, 441}, {441, 88596}, {441, 441000}}},
        {"absent", std::nullopt, 7000, 44100, {{0, 7000}}},
        {"empty count", ExtraBarEdit{0, 2000, 500}, 7000, std::nullopt, {{0, 7000}}},
        {"empty bar", ExtraBarEdit{3, 0, 500}, 7000, std::nullopt, {{0, 7000}}},
        {"negative length", ExtraBarEdit{1, 100, 0}, -50, std::nullopt, {{0, 0}, {0, 0}}},
    };
    for (const auto &c : cases) EXPECT_EQ(plan_for(c.edit, c.length, c.rate), c.plan) << c.name;

    // 1999 ms at 44.1 kHz is 88 155.9 frames: one bar slice of 88 155.
    const auto p = plan_for(ExtraBarEdit{1, 1999, 0}, 441000, 44100);
    EXPECT_EQ(p[0].second - p[0].first, 88155);

    // The edited length of the first example is 14 000 ms.
    const auto plan = plan_for(ExtraBarEdit{2, 2000, 500}, 10000);
    // Two bars of 2000 ms add 4000. The sum holds only while the bar fits the audio, since a bar
    // cut short adds less.
    qint64 total = 0;
    for (const auto &[s, e] : plan) total += e - s;
    EXPECT_EQ(total, 10000 + (ExtraBarEdit{2, 2000, 500}).added_ms());
    EXPECT_EQ(total, 14000);
}

// The cutting and joining are passed in, so the plan works for any audio type; plain numbers stand
// in here. The bar 1, 2 is heard three times: twice as added and once more in the rest, which
// starts at 1.
TEST(ExtraBars, ApplyPlanJoinsSlices) {
    const std::vector<int> audio = {0, 1, 2, 3, 4, 5};
    const auto plan = plan_for(ExtraBarEdit{2, 2, 1}, 6);
    const auto out = apply_plan(
        audio, plan,
        [](const std::vector<int> &a, qint64 s, qint64 e) {
            return std::vector<int>(a.begin() + s, a.begin() + e);
        },
        [](const std::vector<std::vector<int>> &pieces) {
            std::vector<int> all;
            for (const auto &p : pieces) all.insert(all.end(), p.begin(), p.end());
            return all;
        });
    EXPECT_EQ(out, (std::vector<int>{0, 1, 2, 1, 2, 1, 2, 3, 4, 5}));
}

TEST(ExtraBars, DictForm) {
    EXPECT_EQ(dump_json(ExtraBarEdit{2, 2000, 500}.to_dict(), -1),
              R"({"count":2,"bar_duration_ms":2000,"initial_silence_ms":500})");
    for (const char *none : {"null", "{}", "[]", "3"})
        EXPECT_FALSE(ExtraBarEdit::from_dict(ojson::parse(none))) << none;
    // Missing fields read as zero. The result is a present edit that adds nothing, which is not
    // the same as no edit.
    EXPECT_EQ(ExtraBarEdit::from_dict(ojson::parse(R"({"count": 1})")), (ExtraBarEdit{1, 0, 0}));
    EXPECT_TRUE((ExtraBarEdit{1, 0, 0}).is_empty());
    EXPECT_EQ((ExtraBarEdit{1, 0, 0}).added_ms(), 0);
}
