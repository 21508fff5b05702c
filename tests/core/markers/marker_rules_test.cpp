/*
 * Checks the rules for placing, moving and clearing markers against click times in milliseconds.
 * Click detection turns audio into a rising list of times, a cache keeps that list, and snapping,
 * beat nudges and count sequences all start from the click nearest to a given time. Further tests
 * cover markers made from song sections, the pre-roll needed by clips that start before zero, the
 * limit on moving a group, and the counts and texts for clearing.
 */
#include "core/markers/marker_rules.h"

#include <gtest/gtest.h>

using namespace qv;

namespace {

// A null alignment leaves the field out, which is not the same as passing "end". The peak offset
// is likewise written only when given.
ojson marker(const char *type, const char *text, qint64 time, const char *alignment = "end", qint64 duration = 1000,
             std::optional<double> peak = std::nullopt) {
    ojson m = {{"text", text}, {"time_ms", time}, {"duration", duration}, {"type", type}};
    if (alignment) m["alignment"] = alignment;
    if (peak) m["peak_offset_ms"] = *peak;
    return m;
}

const std::vector<qint64> CLICKS = {0, 500, 1000};

} // namespace

TEST(MarkerRules, SnapGoesToTheNearestClickAndATieToTheEarlier) {
    struct Case { qint64 ms; bool snap; std::vector<qint64> transients; qint64 expected; };
    // 750 is 250 away from both 500 and 1000 and goes to 500. With snapping off, or with no
    // clicks, the time comes back as it was.
    const Case cases[] = {
        {740, true, CLICKS, 500},    {750, true, CLICKS, 500},   {760, true, CLICKS, 1000},
        {-300, true, CLICKS, 0},     {90000, true, CLICKS, 1000}, // no snapping distance
        {740, false, CLICKS, 740},   {740, true, {}, 740},
    };
    for (const Case &c : cases)
        EXPECT_EQ(snap_marker_time(c.ms, c.snap, c.transients), c.expected) << c.ms << " snap " << c.snap;
}

// The result is a distance to move by, not a new time, so a marker keeps its offset from the beat.
// Where no neighbour exists in the chosen direction the distance is 0.
TEST(MarkerRules, BeatNudgeStepsByTheGapBetweenNeighbouringClicks) {
    struct Case { std::vector<qint64> transients; qint64 ref; int dir; qint64 expected; };
    // For 760 the nearest click is 1000, and the one before it is 500, which gives -500 even
    // though 500 is only 260 away from the marker.
    const Case cases[] = {
        {CLICKS, 510, +1, 500},   // 510 -> 1010: stays 10 ms off the beat
        {CLICKS, 5, -1, 0},       // nearest is the first
        {CLICKS, 990, +1, 0},     // nearest is the last
        {CLICKS, 760, -1, -500},
        {{0, 400, 1000}, 200, +1, 400},  // tie 0/400 takes 0
        {{500}, 500, +1, 0},      // one click gives no step
        {{}, 500, -1, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(transient_nudge_delta(c.transients, c.ref, c.dir), c.expected) << c.ref << " dir " << c.dir;
}

TEST(MarkerRules, CountSequenceRunsOnConsecutiveClicksUntilTheyRunOut) {
    const std::vector<qint64> clicks = {0, 500, 1000, 1500};
    // 980 starts on the click at 1000. Four counts were asked for but only two clicks remain, so
    // the list is shorter rather than continued with made-up times.
    EXPECT_EQ(count_sequence_times(clicks, 980, 4), (std::vector<qint64>{1000, 1500}));
    EXPECT_EQ(count_sequence_times(clicks, 260, 3), (std::vector<qint64>{500, 1000, 1500}));
    // 250 is halfway between 0 and 500, and the tie goes to the earlier click as in snapping.
    EXPECT_EQ(count_sequence_times(clicks, 250, 2), (std::vector<qint64>{0, 500}));
    EXPECT_TRUE(count_sequence_times({}, 250, 4).empty());
    EXPECT_TRUE(count_sequence_times(clicks, 250, 0).empty());
}

TEST(MarkerRules, TransientCacheDetectsOncePerAudioAndAddsTheCurrentOffset) {
    ClickTransientCache cache;
    int detections = 0;
    // Counting the calls is what shows whether the cache answered by itself.
    const auto detect = [&]() -> std::optional<std::vector<qint64>> {
        ++detections;
        return std::vector<qint64>{0, 500, 1000};
    };
    EXPECT_EQ(cache.get(0, detect), (std::vector<qint64>{0, 500, 1000}));
    // The offset is added to the stored times on each request. Were it stored with them, a changed
    // offset would need a new detection.
    EXPECT_EQ(cache.get(20, detect), (std::vector<qint64>{20, 520, 1020}));
    EXPECT_EQ(detections, 1);
    cache.invalidate();
    EXPECT_EQ(cache.get(0, detect).size(), 3u);
    EXPECT_EQ(detections, 2);

    ClickTransientCache failing;
    // Uses the same counter, which stands at 2 by now, so one more call makes 3.
    const auto fail = [&]() -> std::optional<std::vector<qint64>> { ++detections; return std::nullopt; };
    EXPECT_TRUE(failing.get(0, fail).empty());
    EXPECT_TRUE(failing.get(0, fail).empty());
    EXPECT_EQ(detections, 3);  // a failure is cached too
}

TEST(MarkerRules, ClickDetectionTakesLoudSamplesAtLeast100MsApart) {
    const int rate = 1000;  // one sample per ms
    std::vector<float> mono(2000, 0.01f);
    // 150 comes only 50 ms after the click at 100 and is dropped; 250 is far enough away and
    // counts.
    for (int at : {100, 150, 250, 1200}) mono[static_cast<size_t>(at)] = 0.8f;
    mono[700] = 0.1f;  // 0.125 of the peak: below the threshold
    // The threshold is 0.15 * 0.8 = 0.12, so 0.13 passes and the 0.1 above does not.
    mono[1800] = 0.13f;  // above 0.15 of the peak
    EXPECT_EQ(detect_click_transients(mono, rate), (std::vector<qint64>{100, 250, 1200, 1800}));
    // Silence has a peak of zero, which must not let every sample pass the threshold.
    EXPECT_TRUE(detect_click_transients(std::vector<float>(100, 0.0f), rate).empty());
}

// The limit applies to the section's own time, before the offset: Intro at 800 would reach 1050
// with it and is still skipped. Exactly 1000 is kept.
TEST(MarkerRules, SectionsBeforeOneSecondAreSkippedAndTheVocalOffsetAdded) {
    const std::vector<ojson> sections = {{{"name", "Intro"}, {"timestamp_ms", 800}},
                                         {{"name", "Chorus"}, {"timestamp_ms", 12000}},
                                         {{"name", "Start"}},  // no timestamp: 0
                                         {{"name", "Edge"}, {"timestamp_ms", 1000}}};
    const auto placed = section_marker_times(sections, 250);
    ASSERT_EQ(placed.size(), 2u);
    EXPECT_EQ(placed[0].name, "Chorus");
    EXPECT_EQ(placed[0].time_ms, 12250);
    EXPECT_EQ(placed[1].time_ms, 1250);
}

// An "end" clip starts its whole duration before the marker, a "peak" clip its peak offset before
// it, and a "start" clip at the marker itself. The pre-roll is as long as the earliest start lies
// before zero, and never negative.
TEST(MarkerRules, PreRollCoversTheEarliestClipStartAndTheExtraBars) {
    struct Case { std::vector<ojson> markers; int extra; double expected; };
    // In the first case 500 - 1200 = -700 needs 700 ms. With 2000 ms of extra bars the larger
    // value is used, not the sum, since the bars already cover the clip.
    const Case cases[] = {
        {{marker("guide", "Chorus", 500, "end", 1200)}, 0, 700.0},
        {{}, 0, 0.0},
        {{}, 1500, 1500.0},
        {{marker("guide", "Chorus", 500, "end", 1200)}, 2000, 2000.0},
        {{marker("guide", "1", 0, "peak", 1000, 80.0)}, 0, 80.0},
        {{marker("guide", "1", 0, "peak", 1000)}, 0, 0.0},  // peak never measured
        {{marker("pedal", "3", 200, "start")}, 0, 0.0},
        {{marker("guide", "Verse", 300, nullptr, 1000)}, 0, 700.0},  // no alignment counts as "end"
        {{marker("guide", "Verse", 3000), marker("device", "x", -40, "start", 0)}, 0, 40.0},
        {{marker("guide", "1", 10, "peak", 1000, 30.5)}, 0, 20.5},  // peak offsets carry fractions
    };
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_DOUBLE_EQ(pre_roll_ms(cases[i].markers, cases[i].extra), cases[i].expected) << "case " << i;
}

TEST(MarkerRules, GroupDeltaStopsTheEarliestAtTheLimit) {
    // The arguments are the earliest time in the group, the wanted shift and the limit. -660 - 100
    // would be -760, so only the 40 ms down to -700 are allowed.
    EXPECT_EQ(clamp_group_delta(-660, -100, -700), -40);
    EXPECT_EQ(clamp_group_delta(-700, -10, -700), 0);
    EXPECT_EQ(clamp_group_delta(100, -50, -700), -50);
    // The limit acts on moves to the left only.
    EXPECT_EQ(clamp_group_delta(100, 5000, -700), 5000);
}

// A marker without a type counts as a guide. Whether a guide is preset or custom is decided by its
// text: "Verse" is a preset, "My cue" is not.
TEST(MarkerRules, ClearFamiliesCountTheirTargetsAndWordTheirQuestions) {
    ojson untyped = {{"text", "Verse"}, {"time_ms", 1}};
    ojson device = marker("device", "Boost", 10, "start", 0);
    device["profile"] = "generic_midi";
    const std::vector<ojson> markers = {marker("guide", "Verse", 0), untyped, marker("guide", "My cue", 5),
                                        marker("pedal", "3", 7, "start"), marker("scene", "Lead", 8, "start"),
                                        device};
    struct Case { ClearFamily family; int count; QString question; QString undo; };
    // HeadRush takes the pedal and the scene marker but not the device one. The total for All
    // covers all six markers, while its second line breaks out guides and pedals only.
    const Case cases[] = {
        {ClearFamily::PresetGuides, 2, "Clear 2 preset guide marker(s)?", "Clear 2 preset markers"},
        {ClearFamily::CustomGuides, 1, "Clear 1 custom guide marker(s)?", "Clear 1 custom markers"},
        {ClearFamily::AllGuides, 3, "Clear all guide markers?\n  2 preset + 1 custom", "Clear all guide markers"},
        {ClearFamily::HeadRush, 2, "Clear 2 HeadRush marker(s) - blocks, MultiBlocks and footswitches?",
         "Clear 2 HeadRush markers"},
        {ClearFamily::Device, 1, "Clear 1 Generic MIDI marker(s)?", "Clear 1 Generic MIDI markers"},
        {ClearFamily::All, 6, "Clear all 6 markers?\n  3 guide + 1 pedal", "Clear all markers"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(count_targets(c.family, markers, "generic_midi"), c.count) << c.undo.toStdString();
        const ClearTexts t = clear_texts(c.family, markers, "generic_midi", "Generic MIDI");
        EXPECT_EQ(t.question, c.question);
        EXPECT_EQ(t.undo, c.undo);
    }
    // Device markers are matched by their profile, so another profile's id finds none.
    EXPECT_EQ(count_targets(ClearFamily::Device, markers, "other"), 0);
    // "1" and "Stop" are preset texts too, which leaves no custom guide and leads to the message
    // for an empty family.
    const std::vector<ojson> presets = {marker("guide", "1", 0, "peak"), marker("guide", "Stop", 9)};
    EXPECT_EQ(count_targets(ClearFamily::CustomGuides, presets), 0);
    EXPECT_EQ(clear_texts(ClearFamily::CustomGuides, presets).empty_text, "There are no custom guide markers.");
    EXPECT_EQ(clear_texts(ClearFamily::Device, {}, "x", "Looper").empty_text, "There are no Looper markers.");
}
