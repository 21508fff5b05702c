// Lyric text forms, re-parsing with kept timings, the timing edits and the
// vocal-activity profile.
#include "core/lyrics/lyric_text.h"

#include <QStringList>
#include <cmath>
#include <gtest/gtest.h>

namespace qv {
namespace {

// Section and confidence default to no value rather than to an empty string or zero, because the
// tests below tell "not given" apart from a real value. The text is decoded as UTF-8.
LyricLine line(const char *text, double t, std::optional<QString> section = std::nullopt,
               std::optional<double> confidence = std::nullopt) {
    LyricLine l;
    l.text = QString::fromUtf8(text);
    l.timestamp_ms = t;
    l.section = std::move(section);
    l.confidence = confidence;
    return l;
}

// The breaks are indices into lines: a break of 4 means a gap before the fifth line. Every other
// field of SyncedLyrics keeps its default.
SyncedLyrics lyrics_of(std::vector<LyricLine> lines, std::vector<int> breaks = {}) {
    SyncedLyrics s;
    s.lines = std::move(lines);
    s.section_break_indices = std::move(breaks);
    return s;
}

// Collects the timestamps in line order so that one comparison covers both the number of lines and
// each time.
std::vector<double> times_of(const SyncedLyrics &s) {
    std::vector<double> out;
    for (const auto &l : s.lines) out.push_back(l.timestamp_ms);
    return out;
}

// A header is written when a line names a section other than the one last written. A blank line
// comes before a new section and before a line listed as a break.
TEST(LyricTextTest, TextFormWritesHeadersAndBlankLines) {
    EXPECT_EQ(synced_to_text(std::nullopt), "");
    EXPECT_EQ(synced_to_text(SyncedLyrics{}), "");
    const auto s = lyrics_of({line("one", 0, "Verse"), line("two", 1000, "Verse"),
                              line("three", 2000, "Chorus"), line("four", 3000),
                              line("five", 4000), line("six", 5000, "Chorus")},
                             {4});
    // "two" repeats Verse and gets no header. "three" changes the section, so a gap and a header
    // come out though index 2 is not in the breaks. "four" has no section and leaves Chorus
    // running, which is why "six" needs no second header. Break 4 alone gives the bare gap before
    // "five".
    EXPECT_EQ(synced_to_text(s), "[Verse]\none\ntwo\n\n[Chorus]\nthree\nfour\n\nfive\nsix");
    EXPECT_EQ(plain_lyrics_text(s), synced_to_text(s));
    // A break on the first line writes no leading blank line.
    EXPECT_EQ(synced_to_text(lyrics_of({line("a", 0), line("b", 1)}, {0})), "a\nb");
}

// Round trip: writing lyrics as text and reading that text back against the same lyrics must lose
// no timing. The last line has no confidence, to show that a missing value stays missing instead
// of turning into a number.
TEST(LyricTextTest, UnchangedTextKeepsTimesConfidencesAndBlocks) {
    SyncedLyrics prev = lyrics_of({line("Hello there", 1000, "Verse", 0.8),
                                   line("General Kenobi", 2000, "Verse", 1.0),
                                   line("Chorus line", 3000, "Chorus", 0.5),
                                   line("Chorus again", 4000, "Chorus")},
                                  {2});
    prev.source_lrclib = true;
    prev.raw_transcription = QStringLiteral("raw");
    // Every line finds its old counterpart here, so the times come from prev and the 60000 has no
    // effect on them.
    const SyncedLyrics back = text_to_synced(synced_to_text(prev), prev, 60000);
    ASSERT_EQ(back.lines.size(), 4u);
    EXPECT_EQ(times_of(back), times_of(prev));
    for (int i = 0; i < 4; ++i) EXPECT_EQ(back.lines[i].confidence, prev.lines[i].confidence);
    // Headers name only the first line after them.
    EXPECT_EQ(back.lines[0].section, "Verse");
    // The second line was in Verse before. The text holds the header once, so the section is not
    // copied down to the lines that follow it.
    EXPECT_EQ(back.lines[1].section, std::nullopt);
    EXPECT_EQ(back.lines[2].section, "Chorus");
    EXPECT_EQ(back.lines[3].section, std::nullopt);
    EXPECT_EQ(back.section_break_indices, (std::vector<int>{2}));
    // The source flag and the raw transcription do not appear in the text at all; they can only be
    // carried over from prev.
    EXPECT_TRUE(back.source_lrclib);
    EXPECT_EQ(back.raw_transcription, "raw");
}

// Each case edits the text of the same three timed lines and checks which times and confidences
// survive. A confidence belongs to the exact words, so it is dropped as soon as the words change,
// while the time is still useful and stays.
TEST(LyricTextTest, EditsKeepTimesOfSurvivingLines) {
    const SyncedLyrics prev = lyrics_of({line("First line", 10000, "Verse", 0.9),
                                         line("Secnd line", 20000, "Verse", 0.9),
                                         line("Third line", 30000, "Chorus", 0.9)});
    // Times and confidences run parallel to the lines expected in the result.
    struct Case {
        const char *text;
        std::vector<double> times;
        std::vector<std::optional<double>> confidences;
    };
    const Case cases[] = {
        // A typo fixed: the time stays, the confidence goes.
        {"First line\nSecond line\nThird line", {10000, 20000, 30000}, {0.9, std::nullopt, 0.9}},
        // An insertion between 10000 and 20000 lands in the middle.
        {"First line\nNew one\nSecnd line\nThird line", {10000, 15000, 20000, 30000},
         {0.9, std::nullopt, 0.9, 0.9}},
        // Case and punctuation changes still match.
        {"FIRST LINE!\nsecnd, line\nThird line", {10000, 20000, 30000}, {0.9, 0.9, 0.9}},
        // A deletion keeps the others.
        {"First line\nThird line", {10000, 30000}, {0.9, 0.9}},
        // Lines after the last known time step by the minimum gap.
        {"First line\nSecnd line\nThird line\nOutro", {10000, 20000, 30000, 30300},
         {0.9, 0.9, 0.9, std::nullopt}},
    };
    for (const Case &c : cases) {
        const SyncedLyrics out = text_to_synced(QString::fromUtf8(c.text), prev);
        SCOPED_TRACE(c.text);
        EXPECT_EQ(times_of(out), c.times);
        // This must stop the test on a mismatch, because the loop below uses the result's index to
        // read the expected confidences.
        ASSERT_EQ(out.lines.size(), c.confidences.size());
        for (std::size_t i = 0; i < out.lines.size(); ++i)
            EXPECT_EQ(out.lines[i].confidence, c.confidences[i]) << i;
    }
    // Without headers matched lines keep their old sections.
    const SyncedLyrics kept = text_to_synced("First line\nSecond line\nThird line", prev);
    EXPECT_EQ(kept.lines[0].section, "Verse");
    // The corrected line is new text, yet it still counts as the old second line and so inherits
    // Verse along with the time.
    EXPECT_EQ(kept.lines[1].section, "Verse");
    EXPECT_EQ(kept.lines[2].section, "Chorus");
    // With any header only the header's first line carries a section.
    const SyncedLyrics headed = text_to_synced("First line\n[Bridge]\nSecond line\nThird line", prev);
    // The first line is unchanged and was in Verse, but one header anywhere in the text switches
    // off the inheriting of old sections for all lines.
    EXPECT_EQ(headed.lines[0].section, std::nullopt);
    EXPECT_EQ(headed.lines[1].section, "Bridge");
    EXPECT_EQ(headed.lines[2].section, std::nullopt);
    // The header makes a break before its line even though no blank line stands in front of it.
    EXPECT_EQ(headed.section_break_indices, (std::vector<int>{1}));
}

// Bracketed lines are told apart by content. A time stamp with text after it is stripped, a stamp
// standing alone is kept as a lyric, a MIDI-like line is kept too, and [Chorus] becomes a section
// header instead of a line.
TEST(LyricTextTest, ParseKeepsTimesAndMidiLinesAsLyrics) {
    const SyncedLyrics out =
        text_to_synced("\n\n[01:23]\n[1:23.45] Stamped text\n[MIDI cc 1 2]\n[Chorus]\nSing", {});
    QStringList texts;
    for (const auto &l : out.lines) texts << l.text;
    EXPECT_EQ(texts, (QStringList{"[01:23]", "Stamped text", "[MIDI cc 1 2]", "Sing"}));
    EXPECT_EQ(out.lines[3].section, "Chorus");
    // The two blank lines at the start leave no break at index 0; the only break comes from the
    // header before "Sing".
    EXPECT_EQ(out.section_break_indices, (std::vector<int>{3}));
    EXPECT_FALSE(out.source_lrclib);
}

// Known times are kept as long as they rise, and gaps are filled around them with steps of at
// least 300 ms where a time has to be made up.
TEST(LyricTextTest, FillMissingTimes) {
    using T = std::vector<std::optional<double>>;
    struct Case {
        T in;
        // With no known time at all, a positive hint is divided by the number of entries: 60000 /
        // 3 gives steps of 20000. A hint of 0 gives steps of 3000, and 600 / 3 = 200 is raised to
        // 300.
        double hint;
        std::vector<double> out;
    };
    // In the last case the middle of 10000 and 10200 is 10100, too close to the first entry, so it
    // becomes 10300. The known 10200 is now no longer after its neighbour and is pushed to 10600.
    // In the case before it, the missing entry goes 300 ms ahead of 1000.
    const Case cases[] = {
        {{}, 0, {}},
        {{std::nullopt, std::nullopt, std::nullopt}, 60000, {0, 20000, 40000}},
        {{std::nullopt, std::nullopt, std::nullopt}, 0, {0, 3000, 6000}},
        {{std::nullopt, std::nullopt, std::nullopt}, 600, {0, 300, 600}},  // at least 300
        {{5000, 4000}, 0, {5000, 5300}},
        {{5000, 5000}, 0, {5000, 5300}},
        {{5000, 5100}, 0, {5000, 5100}},  // known and after: stays
        // Filled entries make room; a known one closer than 300 ms but after stays.
        {{std::nullopt, std::nullopt, 400}, 0, {0, 300, 400}},
        {{std::nullopt, 1000}, 0, {700, 1000}},
        {{10000, std::nullopt, 10200}, 0, {10000, 10300, 10600}},
    };
    for (const Case &c : cases) EXPECT_EQ(fill_missing_times(c.in, c.hint), c.out);
}

// Stamps and the MIDI line are removed, section headers stay, and the text of each line is
// trimmed. Windows line ends are accepted.
TEST(LyricTextTest, LrcToPlainText) {
    const QString lrc = "[midi:pc 1 5]\r\n[00:01.00]One\n\n\n[00:02.00]Two\n[00:03.00]\n"
                        "[Chorus]\n[00:04.00] Three \n\n";
    // The two empty lines after "One" shrink to a single one. The stamp without text at 3 seconds
    // leaves nothing behind, not even a blank line.
    EXPECT_EQ(lrc_to_plain_text(lrc), "One\n\nTwo\n[Chorus]\nThree");
    EXPECT_EQ(lrc_to_plain_text("\n\n[00:01.00]One\n\n"), "One");
    EXPECT_EQ(lrc_to_plain_text(""), "");
}

// Without the last argument a line is held at least 10 ms away from its neighbours. With true, the
// lines after it move by the same amount, so only the line before it limits the move.
TEST(LyricTextTest, RetimeLineClampsOrRipples) {
    const SyncedLyrics base = lyrics_of({line("a", 1000), line("b", 2000), line("c", 3000)});

    SyncedLyrics s = base;
    retime_line(s, 1, 500);
    EXPECT_EQ(times_of(s), (std::vector<double>{1000, 1010, 3000}));
    // The line had no confidence before; setting its time by hand makes it certain.
    EXPECT_EQ(s.lines[1].confidence, 1.0);

    s = base;
    retime_line(s, 1, 500, true);  // shift raised from -1500 to -990
    EXPECT_EQ(times_of(s), (std::vector<double>{1000, 1010, 2010}));

    s = base;
    retime_line(s, 1, 2500, true);
    EXPECT_EQ(times_of(s), (std::vector<double>{1000, 2500, 3500}));

    s = base;
    retime_line(s, 0, -300, true);
    // The request of -300 is held at 0, and the others move by the shift really made, -1000,
    // rather than by -1300.
    EXPECT_EQ(times_of(s), (std::vector<double>{0, 1000, 2000}));

    s = base;
    retime_line(s, 2, 9000);  // the last line has no upper bound
    EXPECT_EQ(times_of(s), (std::vector<double>{1000, 2000, 9000}));

    s = base;
    retime_line(s, 3, 100);
    retime_line(s, -1, 100);
    // Indices past either end do nothing. The whole object is compared, so a changed confidence
    // would show as well.
    EXPECT_EQ(s, base);
}

TEST(LyricTextTest, ClampWhenNeighboursAreCloserThanTwoGaps) {
    const SyncedLyrics s = lyrics_of({line("a", 1000), line("b", 1005), line("c", 1012)});
    // The lower bound is 1000 + 10 = 1010 and the upper one 1012 - 10 = 1002.
    EXPECT_EQ(clamp_line_time(s, 1, 0), 1010);  // bounds cross: the lower one
    // The first line has no neighbour before it, so zero is its lower bound.
    EXPECT_EQ(clamp_line_time(s, 0, -50), 0);
    // For an index that names no line the requested time comes back unchanged.
    EXPECT_EQ(clamp_line_time(s, 7, 123), 123);
}

// No index list means all lines. A nudge moves each line by the same amount unless zero or a
// neighbour that stays put is in the way.
TEST(LyricTextTest, NudgeLinesNeverCross) {
    const SyncedLyrics base =
        lyrics_of({line("a", 200, {}, 0.5), line("b", 700), line("c", 1500), line("d", 5000)});

    SyncedLyrics s = base;
    nudge_lines(s, std::nullopt, -500);
    // Only "a" is cut short, at 0; the others still move the full 500, so the distance between "a"
    // and "b" shrinks from 500 to 200.
    EXPECT_EQ(times_of(s), (std::vector<double>{0, 200, 1000, 4500}));
    // Unlike retiming a single line, a nudge leaves the confidence alone.
    EXPECT_EQ(s.lines[0].confidence, 0.5);

    s = base;
    nudge_lines(s, std::nullopt, 1000);
    EXPECT_EQ(times_of(s), (std::vector<double>{1200, 1700, 2500, 6000}));

    s = base;
    // The indices may come unsorted, and 9 matches no line and is ignored. "b" ends at 3700,
    // beyond the old place of "c", which works because "c" moves too and is not treated as a fixed
    // limit.
    nudge_lines(s, std::vector<int>{2, 1, 9}, 3000);
    EXPECT_EQ(times_of(s), (std::vector<double>{200, 3700, 4500, 5000}));
    // 1500 + 3000 would pass line d, so c stops 10 ms before it, then b follows.
    s = base;
    nudge_lines(s, std::vector<int>{2}, 4000);
    // 1500 + 4000 = 5500 is past "d", so "c" ends at 5000 - 10. "b" is not in the list and keeps
    // 700.
    EXPECT_EQ(times_of(s), (std::vector<double>{200, 700, 4990, 5000}));
}

// The nearest onset wins if it lies inside the window, which is 150 ms unless given. In the first
// case 880 is 120 away and 1140 is 140 away.
TEST(LyricTextTest, SnapToOnset) {
    EXPECT_EQ(snap_to_onset(1000, {880, 1140}), 880);
    EXPECT_EQ(snap_to_onset(1000, {800, 1300}), 1000);
    EXPECT_EQ(snap_to_onset(1000, {850}), 850);  // window inclusive
    EXPECT_EQ(snap_to_onset(1000, {900, 1100}), 900);  // tie: first listed
    EXPECT_EQ(snap_to_onset(1000, {}), 1000);
    EXPECT_EQ(snap_to_onset(1000, {1200}, 250), 1200);
}

// A quiet noise bed with bursts of tone; 1 kHz rate so 20 ms bins hold 20 samples.
std::vector<float> bursts(const std::vector<std::pair<int, int>> &loud_ms, int total_ms) {
    // At 1 kHz one sample lasts one millisecond, so indices and times are the same number
    // throughout these tests.
    std::vector<float> out(std::size_t(total_ms), 0.0f);
    for (int i = 0; i < total_ms; ++i) out[i] = (i % 2 ? 0.001f : -0.001f);
    // Each range includes its start and excludes its end. Nothing checks it against the length, so
    // callers must keep it within total_ms.
    for (auto [from, to] : loud_ms)
        for (int i = from; i < to; ++i) out[i] = 0.8f * std::sin(i * 1.3f);
    return out;
}

TEST(VocalProfileTest, OnsetsAfterSilencesOfAtLeast180ms) {
    // Gaps: 200 ms (new onset), 100 ms (none), 400 ms (new onset).
    const auto audio = bursts({{0, 300}, {500, 800}, {900, 1200}, {1600, 1800}}, 2000);
    const VocalProfile p = compute_vocal_profile(std::span<const float>(audio), 1000);
    ASSERT_TRUE(p.envelope);
    // 2000 samples in bins of 20 give 100 levels.
    EXPECT_EQ(p.envelope->size(), 100u);
    EXPECT_DOUBLE_EQ(p.duration_ms, 2000.0);
    // The first burst starts with the audio and counts as an onset without any silence before it.
    // The burst at 900 follows a gap of only 100 ms and adds none.
    EXPECT_EQ(p.onsets_ms, (std::vector<double>{0, 500, 1600}));
    for (double v : *p.envelope) {
        EXPECT_GE(v, 0.0);
        EXPECT_LE(v, 1.0);
    }
    // Levels are relative to the loud parts: a tone with a peak of 0.8 still reads close to 1, and
    // the noise bed reads as exactly 0.
    EXPECT_GT(p.level_at(100), 0.95);
    EXPECT_DOUBLE_EQ(p.level_at(400), 0.0);
    EXPECT_EQ(p.level_at(-1), 0.0);
    EXPECT_EQ(p.level_at(5000), 0.0);
    // Half of 300..500 is loud.
    EXPECT_NEAR(p.activity_in(200, 400), 0.5, 0.02);
    // A span shorter than a bin reads the bin at its start.
    EXPECT_DOUBLE_EQ(p.activity_in(105, 110), p.level_at(105));
    EXPECT_EQ(p.activity_in(400, 400), 0.0);
}

// The same signal is measured as float, as 16-bit integers and as two equal channels.
TEST(VocalProfileTest, IntegerAndInterleavedInputAgreeWithFloat) {
    const auto mono = bursts({{100, 400}}, 1000);
    std::vector<int16_t> pcm;
    std::vector<float> stereo;
    for (float v : mono) {
        // The factor keeps the peak at 16000, within the 16-bit range, and the noise at 20, so
        // that it does not round away to zero. It is not full scale, which shows that the overall
        // gain does not matter.
        pcm.push_back(int16_t(std::lround(v * 20000)));
        stereo.push_back(v);
        stereo.push_back(v);
    }
    const VocalProfile f = compute_vocal_profile(std::span<const float>(mono), 1000);
    const VocalProfile i = compute_vocal_profile(std::span<const int16_t>(pcm), 1000);
    const VocalProfile s = compute_vocal_profile(std::span<const float>(stereo), 1000, 2);
    EXPECT_EQ(f.onsets_ms, i.onsets_ms);
    EXPECT_EQ(f.onsets_ms, s.onsets_ms);
    ASSERT_TRUE(i.envelope && s.envelope);
    for (std::size_t k = 0; k < f.envelope->size(); ++k) {
        // Rounding to integers costs some precision, hence the wider tolerance than for stereo.
        EXPECT_NEAR((*f.envelope)[k], (*i.envelope)[k], 0.01);
        EXPECT_NEAR((*f.envelope)[k], (*s.envelope)[k], 1e-6);
    }
}

TEST(VocalProfileTest, NothingToMeasureGivesAnEmptyEnvelope) {
    const std::vector<float> short_audio(10, 0.5f);  // half a bin at 1 kHz
    struct Case {
        // A span only refers to the samples, so short_audio has to outlive the cases.
        std::span<const float> samples;
        int rate;
    };
    // No samples, no usable rate, and too few samples: with the 25 ms bins used below, a bin at 1
    // kHz needs 25 samples and there are 10.
    const Case cases[] = {{{}, 44100}, {short_audio, 0}, {short_audio, 1000}};
    for (const Case &c : cases) {
        const VocalProfile p = compute_vocal_profile(c.samples, c.rate, 1, 25.0);
        // The envelope must exist even when it is empty, so callers can read its size without a
        // special case.
        ASSERT_TRUE(p.envelope);
        EXPECT_TRUE(p.envelope->empty());
        EXPECT_TRUE(p.onsets_ms.empty());
        EXPECT_EQ(p.bin_ms, 25.0);
        EXPECT_EQ(p.level_at(0), 0.0);
        EXPECT_EQ(p.activity_in(0, 100), 0.0);
    }
    EXPECT_EQ(VocalProfile{}.activity_in(0, 100), 0.0);
}

} // namespace
} // namespace qv
