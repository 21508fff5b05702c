// What an applied chart did not deliver, in the order the report shows it.
#include "core/charts/chart_gaps.h"

#include <gtest/gtest.h>

// Cases name only the fields they set; the rest keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace qv {
namespace {

// Describes charts in a few fields, builds the chart and the result of applying it, and checks
// which gaps analyze_gaps reports. A Given goes through build, which makes both halves, and cues,
// which makes the guide resolution; gaps_of joins these with the lyric recovery and runs the
// analysis. The tests then check the kinds and their order, the wording for unmatched tracks, and
// the counts inside the lyric and cue texts.
struct Given {
    std::vector<std::tuple<QString, QString, bool, QString>> tracks;  // name, role, matched, content hash
    // Copied to the applied result as it is, independent of the tracks, so a case can have hashed
    // and matched tracks that are still unverified. That combination is the one expected to report
    // altered stems.
    bool content_verified = false;
    int lyric_timings = 0;
    bool synced_lyrics = false;
    std::optional<LyricRecovery> recovery;
    // Unset means that no guide resolution is passed at all, while 0 passes one with empty lists.
    // Neither may produce a gap.
    std::optional<int> missing_cues;
};

struct Built {
    Arrangement chart;
    AppliedArrangement applied;
};

// Each given track becomes a chart track and a match entry under the same name and role. An
// unmatched track still gets its entry, only without a file path and method, so the report lists
// it instead of leaving it out.
Built build(const Given &s) {
    Built b;
    for (const auto &[name, role, matched, hash] : s.tracks) {
        ArrangementTrack t;
        t.filename = name;
        t.role = role;
        t.content_sha256 = hash;
        b.chart.tracks.push_back(t);
        TrackMatch m;
        m.ref_name = name;
        m.role = role;
        if (matched) {
            m.filepath = "/stems/" + name;
            m.method = hash.isEmpty() ? "exact" : "content";
        }
        b.applied.report.matches.push_back(m);
    }
    b.applied.content_verified = s.content_verified;
    // Timings lie one second apart with an empty section: a count of 3 gives 0, 1000 and 2000 ms.
    // The tests depend on how many there are, not on their times.
    for (int i = 0; i < s.lyric_timings; ++i) b.chart.lyric_timings.push_back({{"timestamp_ms", i * 1000}, {"section", ""}});
    // An empty list of lines is enough here: the case for a chart that carries its lyrics expects
    // no lyric gap from it.
    if (s.synced_lyrics) b.chart.synced_lyrics = ojson{{"lines", ojson::array()}};
    return b;
}

// Spreads the count over both lists by turns, starting with the standard one: 3 gives two standard
// cues and one custom. A gap title that says 3 therefore has to add up both lists.
std::optional<GuideResolution> cues(std::optional<int> missing) {
    if (!missing) return std::nullopt;
    GuideResolution r;
    // Both branches name a vector of the same type, so the conditional yields a reference and
    // push_back changes r itself, not a copy.
    for (int i = 0; i < *missing; ++i) (i % 2 ? r.missing_custom : r.missing_standard).push_back(GuideMarker{});
    return r;
}

// Without lyrics, synced_lyrics keeps its default. Such a recovery counts as a failed fetch: the
// expected gap is the one for missing words, not the one for other timings.
LyricRecovery recovery(const QString &method, bool with_lyrics, const QString &message) {
    LyricRecovery r;
    r.method = method;
    if (with_lyrics) r.synced_lyrics = ojson{{"lines", ojson::array()}};
    r.message = message;
    return r;
}

std::vector<ChartGap> gaps_of(const Given &s) {
    const Built b = build(s);
    return analyze_gaps(b.chart, b.applied, s.recovery, cues(s.missing_cues));
}

TEST(ChartGaps, KindsAndOrder) {
    const QString h = "ab12";
    struct Case {
        const char *name;
        // Designated initializers must follow the order in which Given declares its fields, so
        // reordering that struct breaks these tables.
        Given given;
        // Expected kinds in report order: those that need action come before those that only
        // inform. In the "all four" case, unmatched tracks and lyric text precede altered stems
        // and guide audio.
        QStringList kinds;
    } cases[] = {
        {"whole chart bound by content", {.tracks = {{"Drums.wav", "Drums", true, h}}, .content_verified = true}, {}},
        {"no content hashes never reports altered stems", {.tracks = {{"Drums.wav", "Drums", true, ""}}}, {}},
        {"hashes but matched by name", {.tracks = {{"Drums.wav", "Drums", true, h}}}, {GAP_ALTERED_STEMS}},
        {"nothing matched is no altered stems", {.tracks = {{"Drums.wav", "Drums", false, h}}}, {GAP_UNMATCHED_TRACKS}},
        {"timings without recovery", {.lyric_timings = 42}, {GAP_LYRICS_TEXT}},
        {"recovery kept the sync", {.lyric_timings = 3, .recovery = recovery("contributor_sync", true, "Matched line for line.")}, {}},
        {"recovery on other timings", {.lyric_timings = 3, .recovery = recovery("lrclib_sync", true, "Used LRCLIB's timings.")}, {GAP_LYRICS_RESYNCED}},
        {"recovery without lyrics", {.lyric_timings = 3, .recovery = recovery("none", false, "No lyrics found.")}, {GAP_LYRICS_TEXT}},
        {"chart carries its lyrics", {.lyric_timings = 3, .synced_lyrics = true}, {}},
        {"guide resolution with nothing missing", {.missing_cues = 0}, {}},
        {"all four", {.tracks = {{"Click.wav", "Click", false, h}, {"Bass.wav", "Bass", true, h}}, .lyric_timings = 5, .missing_cues = 2},
         {GAP_UNMATCHED_TRACKS, GAP_LYRICS_TEXT, GAP_ALTERED_STEMS, GAP_GUIDE_AUDIO}},
        {"info after action", {.tracks = {{"Keys.wav", "Keys", false, ""}}, .lyric_timings = 3, .recovery = recovery("lrclib_sync", true, "x"), .missing_cues = 1},
         {GAP_UNMATCHED_TRACKS, GAP_LYRICS_RESYNCED, GAP_GUIDE_AUDIO}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QStringList kinds;
        for (const auto &g : gaps_of(c.given)) {
            kinds << g.kind;
            // Just these two kinds ask the user to act. The check runs for each gap reported, so a
            // new kind that needs action has to be added here.
            EXPECT_EQ(g.needs_action(), g.kind == GAP_UNMATCHED_TRACKS || g.kind == GAP_LYRICS_TEXT) << g.kind.toStdString();
        }
        EXPECT_EQ(kinds, c.kinds);
    }
}

TEST(ChartGaps, UnmatchedTracksNameTheToolsThatCanRebuildThem) {
    // The remedy depends on what is missing. One absent click track among others is enough for
    // this text, as in the case with Keys.wav and two clicks; Keys.wav and Horns.wav alone get the
    // other text.
    const QString rebuild = "Your download doesn't include these. Add Click can rebuild what it can; anything else has "
                            "to come from the same source the contributor used.";
    const QString elsewhere = "Your download doesn't include these. They may be tracks the contributor generated "
                              "themselves (a click, separated stems) or a different track selection from the same song "
                              "- the chart's other edits still applied.";
    struct Case {
        const char *name;
        Given given;
        QString title, remedy;
        // Missing files in chart order, not sorted: "Click 2.wav" stays ahead of "Click.wav". A
        // matched track such as Bass.wav in the first case is neither listed nor counted.
        QStringList items;
    } cases[] = {
        {"one click", {.tracks = {{"Click.wav", "Click", false, ""}, {"Bass.wav", "Bass", true, ""}}},
         "1 track not found in your stems", rebuild, {"Click.wav"}},
        {"click and keys", {.tracks = {{"Keys.wav", "Keys", false, ""}, {"Click 2.wav", "Click", false, ""}, {"Click.wav", "Click", false, ""}}},
         "3 tracks not found in your stems", rebuild, {"Keys.wav", "Click 2.wav", "Click.wav"}},
        {"nothing regenerable", {.tracks = {{"Keys.wav", "Keys", false, ""}, {"Horns.wav", "Brass", false, ""}}},
         "2 tracks not found in your stems", elsewhere, {"Keys.wav", "Horns.wav"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto gaps = gaps_of(c.given);
        // Stops the test before gaps[0] is read from an empty list. The tracks have no hashes, so
        // no altered-stems gap can join the one expected.
        ASSERT_EQ(gaps.size(), 1u);
        EXPECT_EQ(gaps[0].title, c.title);
        EXPECT_EQ(gaps[0].remedy, c.remedy);
        EXPECT_EQ(gaps[0].items, c.items);
        EXPECT_EQ(gaps[0].severity, SEVERITY_ACTION);
    }
}

TEST(ChartGaps, LyricAndCueTextsCarryTheirCounts) {
    // No recovery was attempted, so the detail ends with the fixed sentence about words that
    // weren't fetched. In the failed recovery below, the recovery's own message takes that place.
    const auto no_text = gaps_of({.lyric_timings = 42});
    ASSERT_EQ(no_text.size(), 1u);
    EXPECT_EQ(no_text[0].detail, "Charts never carry lyric text - only the contributor's sync (42 lines), which is kept. "
                                 "The words weren't fetched.");
    EXPECT_EQ(no_text[0].remedy, "Open Lyrics to fetch or paste the words, then Sync Lyrics to time them.");

    const auto failed = gaps_of({.lyric_timings = 2, .recovery = recovery("none", false, "LRCLIB has no lyrics for this song.")});
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_TRUE(failed[0].detail.endsWith("(2 lines), which is kept. LRCLIB has no lyrics for this song."));

    // Here the words did arrive, so the detail is the recovery message alone, without a line
    // count, and the severity drops to info.
    const auto resynced = gaps_of({.lyric_timings = 2, .recovery = recovery("lrclib_sync", true, "Timed by LRCLIB.")});
    ASSERT_EQ(resynced.size(), 1u);
    EXPECT_EQ(resynced[0].title, "Lyrics fetched, but not on this chart's sync");
    EXPECT_EQ(resynced[0].detail, "Timed by LRCLIB.");
    EXPECT_EQ(resynced[0].severity, SEVERITY_INFO);

    for (const auto &[missing, title] : {std::pair{1, "1 guide cue need audio"}, std::pair{3, "3 guide cues need audio"}}) {
        // Three missing cues are two standard and one custom, so the title must count both lists
        // together.
        const auto g = gaps_of({.missing_cues = missing});
        ASSERT_EQ(g.size(), 1u);
        EXPECT_EQ(g[0].title, title);
        EXPECT_EQ(g[0].kind, GAP_GUIDE_AUDIO);
    }
}

} // namespace
} // namespace qv
