/*
 * Checks which guide markers still lack a clip, how much text is left to speak, and what the user
 * is offered for it. classify_guides sorts markers into resolved, missing standard and missing
 * custom by looking for files, so its tests build small folders on disk. cue_text_chars and
 * plan_missing_cues work on plain values: the first counts characters, the second turns a voice
 * setup into one action with its reason and cost.
 */
#include "core/guidevoice/guide_resolution.h"
#include "support/temp_env.h"

#include <gtest/gtest.h>

using namespace qv;
using namespace qv::test;

namespace {

GuideMarker marker(const QString &text, const QString &file = {}, const QString &type = "guide") {
    GuideMarker m;
    m.text = text;
    m.file = file;
    m.type = type;
    return m;
}

// Reduces markers to their texts in list order, so the comparisons below check the order as well
// as the content.
QStringList texts(const std::vector<GuideMarker> &markers) {
    QStringList out;
    for (const auto &m : markers) out << m.text;
    return out;
}

} // namespace

TEST(GuideResolution, StandardTextsAreExactAfterTrimming) {
    // A new standard text also needs a clip in the shipped pack, since ShippedGuideAssets compares
    // the two sizes.
    EXPECT_EQ(STANDARD_GUIDE_TEXTS.size(), 27);
    for (const char *t : {"Verse", "  Verse ", "Pre-Chorus", "8", "In"}) EXPECT_TRUE(is_standard_guide(t)) << t;
    for (const char *t : {"verse", "PreChorus", "9", "", "Guitar Solo"}) EXPECT_FALSE(is_standard_guide(t)) << t;
}

class ClassifyGuidesTest : public TempEnvTest {};

TEST_F(ClassifyGuidesTest, SortsGuideMarkersByWhetherTheirClipResolves) {
    const QString raw = path("song/raw_guides");
    const QString cache = path("root/_GlobalCache");
    // Lies outside both stores, so its stored path is the one way to find it.
    const QString kept = write_file("elsewhere/guide_Intro.mp3", "x");
    // The same name is put in both stores to show which one is searched first. The marker sets no
    // time, so the 5000 can come from nowhere but the file name in its stale path.
    write_file("song/raw_guides/guide_Bridge_5000.mp3", "x");
    write_file("root/_GlobalCache/guide_Bridge_5000.mp3", "x");
    write_file("root/_GlobalCache/guide_Verse.mp3", "x");

    const std::vector<GuideMarker> markers{
        marker("Intro", kept),                                       // stored path exists
        marker("Verse", "/old/disk/_GlobalCache/guide_Verse.mp3"),   // stale, found in the store
        marker("Chorus", "/old/disk/guide_Chorus.mp3"),              // missing standard
        marker("Big Finish", "/old/disk/guide_BigFinish_9000.mp3"),  // missing custom
        marker("Bridge", "/old/guide_Bridge_5000.mp3", ""),          // no type: a guide; raw_guides first
        marker(" Solo ", ""),                                        // no path at all
        marker("Pedal 1", "", "pedal"),
        marker("Scene", "", "light"),
    };
    const GuideResolution r = classify_guides(markers, raw, cache);
    ASSERT_EQ(r.resolved.size(), 3u);
    EXPECT_EQ(r.resolved[0].second, kept);
    EXPECT_EQ(r.resolved[1].second, QDir(cache).filePath("guide_Verse.mp3"));
    EXPECT_EQ(r.resolved[2].second, QDir(raw).filePath("guide_Bridge_5000.mp3"));
    // " Solo " counts as standard because the check trims, but the marker is passed on with its
    // spaces untouched.
    EXPECT_EQ(texts(r.missing_standard), (QStringList{"Chorus", " Solo "}));
    EXPECT_EQ(texts(r.missing_custom), (QStringList{"Big Finish"}));
    // Standard cues come before custom ones here, whatever their order among the markers.
    EXPECT_EQ(texts(r.needs_regeneration()), (QStringList{"Chorus", " Solo ", "Big Finish"}));
    EXPECT_EQ(texts(r.needs_custom_audio()), (QStringList{"Big Finish"}));
    EXPECT_FALSE(r.all_resolved());
    // Six is the eight markers less the pedal and the light; 3 resolved + 2 standard + 1 custom.
    EXPECT_EQ(r.summary(), "3 of 6 guide clips resolved; 2 standard cue(s) need audio; 1 custom cue(s) need audio.");

    // Only one kind missing: only that part is named.
    const GuideResolution custom_only = classify_guides({marker("verse"), marker("Verse", kept)}, raw, cache);
    EXPECT_EQ(custom_only.summary(), "1 of 2 guide clips resolved; 1 custom cue(s) need audio.");
}

TEST_F(ClassifyGuidesTest, NoGuideMarkersMeansNothingToResolve) {
    for (const auto &markers : {std::vector<GuideMarker>{},
                                std::vector<GuideMarker>{marker("1", "", "pedal"), marker("Red", "", "light")}}) {
        const GuideResolution r = classify_guides(markers, path("raw"), path("cache"));
        EXPECT_TRUE(r.all_resolved());
        EXPECT_TRUE(r.resolved.empty());
        EXPECT_EQ(r.summary(), "No guide clips.");
    }
    // With no folders to search, an existing stored path is still enough.
    const GuideResolution all = classify_guides({marker("Verse", write_file("v.mp3", "x"))}, {}, {});
    EXPECT_TRUE(all.all_resolved());
    EXPECT_EQ(all.summary(), "1 of 1 guide clips resolved.");
}

TEST(CueTextChars, CountsEachDistinctTrimmedTextOnceInCodePoints) {
    const std::vector<GuideMarker> records{marker("2"), marker("2"), marker("Verse"), marker(""), marker(" 2 "),
                                           marker("   ")};
    // "2" is 1 and "Verse" is 5. The repeated "2" and the padded " 2 " add nothing, nor do the
    // empty and blank texts.
    EXPECT_EQ(cue_text_chars(records), 6);
    std::vector<ojson> dicts;
    for (const auto &m : records) dicts.push_back(m.to_dict());
    dicts.push_back(ojson::object());  // no text at all
    EXPECT_EQ(cue_text_chars(dicts), 6);

    // Case matters; a character outside the BMP is one character.
    EXPECT_EQ(cue_text_chars({marker("Verse"), marker("verse")}), 10);
    // "Go " is 3 and the symbol 1. Counting QString units would give 5, as the symbol takes a
    // surrogate pair.
    EXPECT_EQ(cue_text_chars({marker(QString::fromUtf8("Go \xF0\x9F\x8E\xB8"))}), 4);
}

TEST(PlanMissingCues, FollowsTheUsersSetup) {
    const QString record = "Your guide voice is set to your own recordings, so these cues need recording rather "
                           "than generating.";
    const QString add_key = "Guide voice is set to use your own ElevenLabs key, but no key is saved (Settings → "
                            "Guide Voice). Switch that feature back to credits, or add a key.";
    const QString sign_in = "Generating spoken cues uses AI credits, which need your Quivolt account (Settings → "
                            "Account). You can also record them in your own voice instead.";
    const QString with_key = "These will be generated with your ElevenLabs key.";
    const QString with_credits = "These will be generated with AI credits.";
    struct Case {
        const char *name;
        CueSetup setup;
        const char *action;
        QString reason;
        qint64 cost;
        std::optional<qint64> balance;
    };
    // The choices are tried in order: own recordings, then an own key, then credits, then the
    // advice to add a key or sign in. An unknown balance does not block generating, and a balance
    // equal to the cost is enough.
    const Case cases[] = {
        {"self-record ignores keys and credits",
         {.is_self_record = true, .credits_mode = true, .cost_credits = 9, .balance = 1}, CUE_RECORD, record, 0, {}},
        {"own key while signed in with credits",
         {.has_byok_key = true, .credits_mode = true, .signed_in = true, .cost_credits = 5, .balance = 3},
         CUE_GENERATE, with_key, 0, {}},
        {"credits short", {.credits_mode = true, .signed_in = true, .cost_credits = 5, .balance = 3}, CUE_BUY_CREDITS,
         "Generating these cues costs about 5 credits, but you have 3.", 5, 3},
        {"credits, balance never fetched", {.credits_mode = true, .signed_in = true, .cost_credits = 5, .balance = std::nullopt},
         CUE_GENERATE, with_credits, 5, {}},
        {"credits enough", {.credits_mode = true, .signed_in = true, .cost_credits = 3, .balance = 3}, CUE_GENERATE,
         with_credits, 3, 3},
        {"credits routing off, signed in, no key", {.signed_in = true, .balance = std::nullopt}, CUE_ADD_KEY, add_key, 0, {}},
        {"signed out, no key", {}, CUE_SIGN_IN, sign_in, 0, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const CuePlan plan = plan_missing_cues(c.setup);
        EXPECT_EQ(plan.action, c.action);
        EXPECT_EQ(plan.reason, c.reason);
        // The setup's cost is passed on just when credits would pay: the self-record row puts in 9
        // and the own-key row 5, and both plans say 0.
        EXPECT_EQ(plan.cost_credits, c.cost);
        EXPECT_EQ(plan.balance, c.balance);
        EXPECT_EQ(plan.can_generate(), plan.action == CUE_GENERATE);
        // The row that is short of credits reports a cost of 5, yet costs_credits() is false
        // because buying credits is not generating.
        EXPECT_EQ(plan.costs_credits(), plan.action == CUE_GENERATE && c.cost > 0);
    }
}
