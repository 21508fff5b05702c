/*
 * Covers lyrics with timestamps in their two stored forms, LRC text and the JSON map. LRC keeps
 * only times and words, so sections, breaks and source flags are lost on the way back; the map
 * form keeps them. Times are in milliseconds throughout, and an offset or a mapping function can
 * move them as lines are written.
 */
#include "core/model/synced_lyrics.h"

#include "print_qt.h"

#include <gtest/gtest.h>

using namespace qv;

TEST(LyricLine, LrcLineFormatting) {
    struct Case { double ts; double offset; const char *expected; };
    // Hundredths are cut off, not rounded: 83456.7 ms is 1 minute and 23.4567 seconds, written as
    // 01:23.45. Minutes may grow past two digits, as 6000000 ms is 100 minutes.
    const Case cases[] = {
        {83456.7, 0, "[01:23.45]Hello"},
        {0, 0, "[00:00.00]Hello"},
        {5999.99, 0, "[00:05.99]Hello"},
        {6000000, 0, "[100:00.00]Hello"},
        {1000, -3000, "[00:00.00]Hello"},  // never negative
        {1000, 500, "[00:01.50]Hello"},
    };
    for (const auto &c : cases) {
        LyricLine l{"Hello", c.ts, std::nullopt, std::nullopt};
        EXPECT_EQ(l.to_lrc_line(c.offset), c.expected) << c.ts;
    }
    LyricLine l{"Hi", 1000, std::nullopt, std::nullopt};
    // The offset is added before the mapping: 1000 + 200 = 1200, then 1200 * 0.8 - 2000 = -1040,
    // which is raised to zero afterwards. Doubling in the next case gives 2400 ms; with the offset
    // added last it would be 2200.
    EXPECT_EQ(l.to_lrc_line(200, [](double t) { return t * 0.8 - 2000; }), "[00:00.00]Hi");
    EXPECT_EQ(l.to_lrc_line(200, [](double t) { return t * 2; }), "[00:02.40]Hi");
}

TEST(LyricLine, LrcLineParsing) {
    struct Case { const char *line; bool ok; double ms; const char *text; };
    // The fraction is required and is read as a decimal, so .5 is 500 ms and .05 is 50 ms. Digits
    // after the third are dropped. An empty text is still a valid line.
    const Case cases[] = {
        {"[01:23.45]Hello", true, 83450, "Hello"},
        {"[00:05.5] Hi   ", true, 5500, "Hi"},
        {"  [00:05.456]x", true, 5456, "x"},
        {"[00:05.4567]x", true, 5456, "x"},
        {"[00:05.05]", true, 5050, ""},
        {"[00:05]Hi", false, 0, ""},
        {"00:05.50 Hi", false, 0, ""},
        {"[ar:Someone]", false, 0, ""},
    };
    for (const auto &c : cases) {
        const auto l = LyricLine::from_lrc_line(c.line);
        ASSERT_EQ(l.has_value(), c.ok) << c.line;
        if (!l) continue;
        EXPECT_DOUBLE_EQ(l->timestamp_ms, c.ms) << c.line;
        EXPECT_EQ(l->text, c.text) << c.line;
    }
}

TEST(SyncedLyrics, LrcStringWithBreaksAndReadingBack) {
    SyncedLyrics s;
    s.lines = {{"One", 1000, "Verse", std::nullopt},
               {"Two", 2000, "Verse", 1.0},
               {"Three", 3000, "Chorus", std::nullopt}};
    // A break index puts a blank line before that lyric line, so index 0 makes the text start with
    // a newline.
    s.section_break_indices = {0, 2};
    s.source_lrclib = true;
    EXPECT_EQ(s.to_lrc_string(), "\n[00:01.00]One\n[00:02.00]Two\n\n[00:03.00]Three");
    EXPECT_EQ(s.to_lrc_string(1000), "\n[00:02.00]One\n[00:03.00]Two\n\n[00:04.00]Three");

    // The added line has no fraction and is skipped without failing the rest. Blank lines are not
    // turned back into breaks.
    const auto back = SyncedLyrics::from_lrc_string(s.to_lrc_string() + "\n[00:05]skipped\n");
    ASSERT_EQ(back.lines.size(), 3u);
    EXPECT_EQ(back.lines[2].text, "Three");
    EXPECT_FALSE(back.lines[0].section);
    EXPECT_TRUE(back.section_break_indices.empty());
    EXPECT_FALSE(back.source_lrclib);
}

TEST(SyncedLyrics, SectionsRepeatAfterAnInterruption) {
    SyncedLyrics s;
    // Line b continues the first Verse and adds no entry. Line c has no section and ends the run,
    // so Verse is listed again at 30.
    s.lines = {{"a", 0, "Verse", {}}, {"b", 10, "Verse", {}}, {"c", 20, std::nullopt, {}},
               {"d", 30, "Verse", {}}, {"e", 40, "Chorus", {}}};
    EXPECT_EQ(s.get_sections(), (std::vector<LyricSection>{
                                    {"Verse", 0}, {"Verse", 30}, {"Chorus", 40}}));
}

TEST(SyncedLyrics, DictForm) {
    SyncedLyrics s;
    s.lines = {{"Caf\u00e9", 1500.0, std::nullopt, 0.75}};
    // Non-ASCII text is written as an escape, and unset members appear as null. The break indices
    // have no key while the list is empty.
    EXPECT_EQ(dump_json(s.to_dict(), -1),
              R"({"lines":[{"text":"Caf\u00e9","timestamp_ms":1500.0,"section":null,"confidence":0.75}],)"
              R"("source_lrclib":false,"source_genius":false,"source_transcription":false,)"
              R"("raw_transcription":null})");
    // Fills the two members that were empty above, so the round trip covers them as well.
    s.raw_transcription = "raw";
    s.section_break_indices = {1};
    EXPECT_EQ(SyncedLyrics::from_dict(s.to_dict()), s);
    const auto empty = SyncedLyrics::from_dict(ojson::object());
    EXPECT_TRUE(empty.lines.empty());
    EXPECT_FALSE(empty.raw_transcription);
    const auto line = LyricLine::from_dict(ojson::object());
    EXPECT_EQ(line, (LyricLine{"", 0.0, std::nullopt, std::nullopt}));
}
