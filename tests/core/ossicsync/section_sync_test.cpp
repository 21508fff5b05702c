#include "core/ossicsync/section_sync.h"
#include "example_song.h"

#include <gtest/gtest.h>

using namespace qv;
using namespace qv::test;

namespace {

std::vector<CanonicalLine> plain(const QStringList &lines) {
    std::vector<CanonicalLine> out;
    for (const QString &l : lines) out.push_back({l, std::nullopt, false});
    return out;
}

std::vector<CanonicalLine> synced(const std::vector<int64_t> &refs) {
    std::vector<CanonicalLine> out;
    for (std::size_t i = 0; i < refs.size(); ++i) out.push_back({QStringLiteral("line %1").arg(i), refs[i], false});
    return out;
}

Anchor anchor(int line, int word, int64_t audio, std::optional<int64_t> ref = std::nullopt) {
    return {line, word, 4, audio, ref};
}

} // namespace

TEST(SectionSyncTest, LrcLinesTakeTheirFirstTagAndStanzaBreaks) {
    const auto lines = parse_lrc_lines(
        "[ar: Someone]\n[00:01.00]First\n[00:02.5][00:40.00] Second \n[00:04.50]Third\n   \n[01:02.5]Fourth\n"
        "[01:02.50]\n[01:03:50] Fifth\n[by: nobody]\n[01:04.505]Sixth\n[99999999999999999999:00.00]Huge\n[01:05]Seventh");
    const std::vector<std::tuple<QString, int64_t, bool>> expected = {
        {"First", 1000, false},  {"Second", 2500, false}, {"Third", 4500, false}, {"Fourth", 62500, true},
        {"Fifth", 63500, true},  {"Sixth", 64505, false}, {"Seventh", 65000, false}};
    ASSERT_EQ(lines.size(), expected.size());  // a tag too large for any song is no line
    for (std::size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(lines[i].text, std::get<0>(expected[i]));
        EXPECT_EQ(lines[i].ref_ms, std::get<1>(expected[i])) << i;
        EXPECT_EQ(lines[i].stanza_break, std::get<2>(expected[i])) << i;
    }

    const auto p = parse_plain_lines("[Verse 1]\nOne\nTwo\n\n[Chorus]\nThree\n");
    ASSERT_EQ(p.size(), 3u);
    EXPECT_FALSE(p[0].stanza_break);
    EXPECT_FALSE(p[1].stanza_break);
    EXPECT_TRUE(p[2].stanza_break);
    EXPECT_FALSE(p[2].ref_ms);

    // Blank synced lyrics fall through to the plain ones, blank plain ones to the provider's.
    LRCLIBResult r;
    r.synced_lyrics = "  \n ";
    r.plain_lyrics = "Plain words";
    EXPECT_EQ(parse_canonical(r, std::nullopt).front().text, "Plain words");
    r.plain_lyrics = " ";
    GeniusResult g;
    g.lyrics = "[Intro]\nProvider words";
    EXPECT_EQ(parse_canonical(r, g).front().text, "Provider words");
    EXPECT_TRUE(parse_canonical(std::nullopt, std::nullopt).empty());
}

TEST(SectionSyncTest, BoundariesComeFromBreaksGapsAndRepeats) {
    // One gap of at least max(2500, 1.8 × median gap) starts a section.
    EXPECT_EQ(detect_boundaries(synced({0, 2000, 4000, 6000, 12000, 14000})), (std::vector<int>{0, 4}));
    EXPECT_EQ(detect_boundaries(synced({0, 1000, 2000, 3000, 5500, 6500})), (std::vector<int>{0, 4}));  // 2.5 s floor
    EXPECT_EQ(detect_boundaries(synced({0, 2000, 4000, 6000, 9000, 11000})), (std::vector<int>{0}));
    // A stanza break is enough; repeats are then not looked for.
    auto lines = plain({"alpha one", "bravo two", "alpha one", "bravo two"});
    lines[1].stanza_break = true;
    EXPECT_EQ(detect_boundaries(lines), (std::vector<int>{0, 1}));
    // No break: a repeated two-line block marks its starts and ends.
    EXPECT_EQ(detect_boundaries(plain({"alpha one", "bravo two", "charlie", "delta", "alpha one", "bravo two", "echo"})),
              (std::vector<int>{0, 2, 4, 6}));
    EXPECT_EQ(detect_boundaries(plain({"one line"})), (std::vector<int>{0}));
    EXPECT_TRUE(detect_boundaries({}).empty());
}

TEST(SectionSyncTest, BlocksAreLabelledByRepetitionAndPlace) {
    const QStringList text = {"Intro words here",                       // 0 intro
                              "Verse one a", "Verse one b",              // 1 verse
                              "Chorus line a", "Chorus line b",          // 2 chorus
                              "Verse two a", "Verse two b",              // 3 verse
                              "Chorus line a", "Chorus line b",          // 4 chorus
                              "Bridge line a", "Bridge line b",          // 5 bridge
                              "Chorus line a", "Chorus line b",          // 6 chorus
                              "Fade out words"};                         // 7 outro
    const std::vector<int> b = {0, 1, 3, 5, 7, 9, 11, 13};
    auto labels = label_sections(plain(text), b, std::nullopt);
    std::vector<QString> got;
    for (int i : b) got.push_back(labels[std::size_t(i)].value_or("-"));
    EXPECT_EQ(got, (std::vector<QString>{"Intro", "Verse", "Chorus", "Verse", "Chorus", "Bridge", "Chorus", "Outro"}));
    EXPECT_FALSE(labels[2]);  // only a block's first line carries its label

    // A short repeated block before a chorus is a pre-chorus; no chorus at all: verses.
    const QStringList pre = {"Verse one", "Oh no", "Chorus here a", "Verse two", "Oh no", "Chorus here a"};
    labels = label_sections(plain(pre), {0, 1, 2, 3, 4, 5}, std::nullopt);
    EXPECT_EQ(labels[1], "Pre-Chorus");
    EXPECT_EQ(labels[2], "Chorus");
    labels = label_sections(plain({"a one", "b two", "c three"}), {0, 1, 2}, std::nullopt);
    for (const auto &l : labels) EXPECT_EQ(l, "Verse");

    // Provider headers replace labels of the blocks their first lines match, in order.
    GeniusResult g;
    g.lyrics = "[Hook]\nChorus line A!\nChorus line b\n\n[Refrain 2: Ann]\n\nchorus line a\n[Empty]";
    g.sections = {{"Hook", 0}, {"Refrain 2: Ann", 4}, {"Empty", 7}};
    labels = label_sections(plain(text), b, g);
    EXPECT_EQ(labels[3], "Hook");
    EXPECT_EQ(labels[7], "Refrain");
    EXPECT_EQ(labels[11], "Chorus");
}

TEST(SectionSyncTest, AnchorsAreRareWordsOnAForwardChain) {
    const auto lines = plain({"Thunder rolls tonight", "Thunder calling softly", "Lightning strikes again",
                              "Morning comes slowly", "the the the"});
    std::vector<WordTimestamp> words;
    auto hear = [&](const char *w, double t) { words.push_back({w, t, t + 200, 1.0}); };
    // "thunder": twice in the lyrics but heard four times, so never an anchor;
    // "lightning" heard out of order drops out of the chain.
    hear("thunder", 100); hear("rolls", 300); hear("lightning", 500); hear("tonight", 600);
    hear("thunder", 1000); hear("calling", 1200); hear("softly", 1500); hear("strikes", 2100);
    hear("again", 2300); hear("morning", 2600); hear("comes", 2800); hear("slowly", 3000);
    hear("thunder", 3200); hear("thunder", 3400); hear("the", 3500);
    const auto chain = extract_anchors(lines, words);
    QStringList got;
    for (const Anchor &a : chain) got << QStringLiteral("%1.%2@%3").arg(a.line_idx).arg(a.word_idx).arg(a.audio_ms);
    EXPECT_EQ(got, (QStringList{"0.1@300", "0.2@600", "1.1@1200", "1.2@1500", "2.1@2100", "2.2@2300", "3.0@2600",
                                "3.1@2800", "3.2@3000"}));
    EXPECT_EQ(chain.front().words_in_line, 3);
    EXPECT_TRUE(extract_anchors(lines, {}).empty());
}

TEST(SectionSyncTest, LineTimesWarpShiftStretchOrSpread) {
    // Two or more warp pairs: piecewise, extended past both ends.
    auto lines = synced({0, 10000, 20000, 30000});
    EXPECT_EQ(compute_line_times(lines, {anchor(1, 0, 12000, 10000), anchor(2, 0, 32000, 20000)}, {}, 0),
              (std::vector<int64_t>{-8000, 12000, 32000, 52000}));
    // One anchor: a constant shift.
    lines = synced({10000, 12000, 14000});
    EXPECT_EQ(compute_line_times(lines, {anchor(1, 2, 15000, 12000)}, {}, 0),
              (std::vector<int64_t>{13000, 15000, 17000}));
    // None: the reference stretched to the song's length.
    lines = synced({10000, 20000, 30000});
    EXPECT_EQ(compute_line_times(lines, {}, {}, 60), (std::vector<int64_t>{20000, 40000, 60000}));
    // Plain lyrics without anchors in a 60 s song: spread evenly from 0.
    EXPECT_EQ(compute_line_times(plain({"a", "b", "c", "d"}), {}, {}, 60),
              (std::vector<int64_t>{0, 15000, 30000, 45000}));
    EXPECT_EQ(compute_line_times(plain({"a", "b"}), {}, {}, 0), (std::vector<int64_t>{0, 3000}));
    // Plain lyrics with anchors: the line starts before its anchor word, the
    // rest interpolated, 1.5 s steps outside, capped at the song's end.
    EXPECT_EQ(compute_line_times(plain({"a", "b", "c", "d", "e"}), {anchor(1, 2, 5000), anchor(3, 0, 9000)}, {}, 10),
              (std::vector<int64_t>{2800, 4300, 6650, 9000, 10000}));
    // Times never run backwards.
    EXPECT_EQ(compute_line_times(plain({"a", "b"}), {anchor(0, 0, 5000), anchor(1, 3, 5100)}, {}, 0),
              (std::vector<int64_t>{5000, 5050}));
}

TEST(SectionSyncTest, MarkersAreOrderedMergedSpacedAndKeptInsideTheSong) {
    auto names = [](const std::vector<SectionMarker> &m) {
        QStringList out;
        for (const auto &x : m) out << QStringLiteral("%1@%2").arg(x.name).arg(x.timestamp_ms);
        return out;
    };
    // 400 ms apart: one marker with the higher-ranking label; 1000 ms apart:
    // moved to 1500 ms after; past the end by more than 1 s: dropped.
    EXPECT_EQ(names(validate_section_markers({{"Chorus", 30000, 4}, {"Verse", 10000, 0}, {"Chorus", 10400, 1},
                                              {"Bridge", 20000, 2}, {"Outro", 21000, 3}, {"Outro", 61500, 5}},
                                             60000)),
              (QStringList{"Chorus@10000", "Bridge@20000", "Outro@21500", "Chorus@30000"}));
    // A marker pushed later is checked against the end again.
    EXPECT_EQ(names(validate_section_markers({{"Chorus", 59900, 0}, {"Outro", 60600, 1}}, 60000)),
              (QStringList{"Chorus@59900"}));
    EXPECT_EQ(names(validate_section_markers({{"Chorus", 58000, 0}, {"Outro", 58900, 1}}, 60000)),
              (QStringList{"Chorus@58000", "Outro@59500"}));
    // Without a known length nothing is past the end.
    EXPECT_EQ(names(validate_section_markers({{"Verse", 99000, 0}}, 0)), (QStringList{"Verse@99000"}));
}

TEST(SectionSyncTest, SyncedLyricsFollowTheVocalThroughRareWords) {
    LRCLIBResult record;
    record.synced_lyrics = song_lrc();
    const auto r = run_section_sync(heard_song(3000), record, std::nullopt);
    ASSERT_EQ(r.lines.size(), 8u);
    std::vector<int64_t> times;
    for (const auto &l : r.lines) times.push_back(l.timestamp_ms);
    EXPECT_EQ(times, (std::vector<int64_t>{13000, 17000, 23000, 27000, 33000, 37000, 43000, 47000}));
    EXPECT_DOUBLE_EQ(r.lines[0].confidence, 0.99);
    EXPECT_DOUBLE_EQ(r.lines[7].confidence, 0.9);  // the second chorus has no anchor of its own
    EXPECT_EQ(r.lines[2].section, "Chorus");
    EXPECT_TRUE(r.lines[2].is_section_start);
    EXPECT_FALSE(r.lines[3].section);
    ASSERT_EQ(r.markers.size(), 4u);
    EXPECT_EQ(r.markers[3].name, "Chorus");
    EXPECT_EQ(r.markers[3].timestamp_ms, 43000);
    EXPECT_EQ(r.markers[3].line_idx, 6);
    EXPECT_EQ(r.confidence, "high");
    EXPECT_EQ(r.notes, "Section sync: 8 lines, 24 rare-word anchors, 4 section markers (synced LRC warp).");

    // Nothing heard: stretched to the given length, confidence low.
    const auto silent = run_section_sync(std::nullopt, record, std::nullopt, 88);
    EXPECT_EQ(silent.lines[0].timestamp_ms, 20000);
    EXPECT_EQ(silent.lines[7].timestamp_ms, 88000);
    EXPECT_DOUBLE_EQ(silent.lines[0].confidence, 0.5);
    EXPECT_EQ(silent.confidence, "low");

    // Plain lyrics, nothing heard.
    record.synced_lyrics.reset();
    record.plain_lyrics = kSong.join('\n');
    const auto spread = run_section_sync(TranscriptionResult{}, record, std::nullopt, 80);
    EXPECT_EQ(spread.lines[1].timestamp_ms, 10000);
    EXPECT_DOUBLE_EQ(spread.lines[1].confidence, 0.3);
    EXPECT_TRUE(spread.notes.endsWith("(anchor interpolation)."));

    const auto none = run_section_sync(heard_song(0), std::nullopt, std::nullopt);
    EXPECT_TRUE(none.lines.empty() && none.markers.empty());
    EXPECT_EQ(none.confidence, "low");
    EXPECT_EQ(none.notes, "No canonical lyrics available for section sync.");
}
