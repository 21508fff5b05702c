/*
 * Builds short MIDI tracks with MidiGenerator and compares the result byte for byte. The add calls
 * check their values and collect events; to_bytes then orders the events by tick, turns ticks into
 * deltas and puts a header and a tempo event in front. The time-based helpers take milliseconds
 * and need the same tempo that is later written to the file, so several tests tie ms_to_ticks,
 * tempo_us_per_quarter and the stored tempo together. Fixed byte offsets recur: 14 header bytes
 * plus 8 track-chunk bytes put the tempo event at 22 and the first added event at 29.
 */
#include "core/midi/midi_generator.h"
#include "support/temp_env.h"

#include <QTemporaryDir>
#include <cmath>
#include <gtest/gtest.h>

using namespace qv;

namespace {

QByteArray hex(const char *text) { return QByteArray::fromHex(QByteArray(text).replace(' ', "")); }

} // namespace

TEST(MidiGenerator, GoldenFileBytes) {
    MidiGenerator gen;
    ASSERT_TRUE(gen.add_program_change(0, 6, 5));
    // The gap of 960 ticks is 7 * 128 + 64, so its delta is written as 87 40. The track length
    // 0x13 is 19: 7 bytes of tempo, 3 of program change, 5 of controller and 4 of end marker; with
    // 14 + 8 bytes in front that makes 41.
    ASSERT_TRUE(gen.add_cc(960, 6, 77, 127));
    const QByteArray bytes = gen.to_bytes(120.0);
    EXPECT_EQ(bytes.size(), 41);
    EXPECT_EQ(bytes.toHex(' '),
              hex("4D 54 68 64 00 00 00 06 00 00 00 01 01 E0 4D 54 72 6B 00 00 00 13 00 FF 51 03 "
                  "07 A1 20 00 C6 05 87 40 B6 4D 7F 00 FF 2F 00")
                  .toHex(' '));
}

TEST(MidiGenerator, EmptyWriterGivesHeaderTempoAndEndOfTrack) {
    const QByteArray bytes = MidiGenerator().to_bytes(std::nullopt);
    EXPECT_EQ(bytes.toHex(' '), hex("4D 54 68 64 00 00 00 06 00 00 00 01 01 E0 4D 54 72 6B 00 00 "
                                    "00 0B 00 FF 51 03 07 A1 20 00 FF 2F 00")
                                    .toHex(' '));
    EXPECT_EQ(bytes.size(), 33);
}

TEST(MidiGenerator, WritesFileAndReplacesIt) {
    QTemporaryDir dir;
    const QString path = dir.filePath("midi_track.mid");
    MidiGenerator gen;
    gen.add_cc(0, 0, 7, 100);
    ASSERT_TRUE(gen.write_file(path, 90.0));
    // The second file is shorter (33 bytes against 37), so bytes left over from the first write
    // would show up in the comparison.
    ASSERT_TRUE(MidiGenerator().write_file(path, 90.0));
    EXPECT_EQ(qv::test::read_all(path), MidiGenerator().to_bytes(90.0));
}

TEST(MidiGenerator, TempoField) {
    struct Case {
        std::optional<double> bpm;
        // 2000 bpm would be 30000 microseconds and is held at 60000; 1 bpm would be 60000000, too
        // big for the three-byte field, and is held at 15000000. A missing or zero tempo gives 120
        // bpm.
        int us;
    } cases[] = {{120.0, 500000}, {std::nullopt, 500000}, {0.0, 500000},
                 {2000.0, 60000}, {1.0, 15000000},        {100.0, 600000}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.bpm ? *c.bpm : -1);
        EXPECT_EQ(MidiGenerator::tempo_us_per_quarter(c.bpm), c.us);
        const QByteArray bytes = MidiGenerator().to_bytes(c.bpm);
        // The tempo value starts at 26, after the 22 bytes of headers, a zero delta and FF 51 03.
        // The uint8_t casts keep bytes of 0x80 and above from being sign-extended before the
        // shifts.
        const uint32_t written = (uint8_t(bytes[26]) << 16) | (uint8_t(bytes[27]) << 8) |
                                 uint8_t(bytes[28]);
        EXPECT_EQ(int(written), c.us);
    }
}

TEST(MidiGenerator, VariableLengthQuantities) {
    struct Case {
        // Seven bits go in each byte, high group first, with the top bit set on all but the last:
        // 128 is 1 * 128 + 0, hence 81 00. Negative values encode as zero, and 0x0FFFFFFF is the
        // largest that fits four bytes.
        int64_t value;
        const char *bytes;
    } cases[] = {{0, "00"},       {127, "7f"},         {128, "8100"}, {960, "8740"},
                 {16383, "ff7f"}, {16384, "818000"},   {-7, "00"},
                 {0x0FFFFFFF, "ffffff7f"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(MidiGenerator::variable_length(c.value).toHex(), QByteArray(c.bytes));
    }
}

TEST(MidiGenerator, MsToTicksTruncates) {
    EXPECT_EQ(ms_to_ticks(1000, 120), 960);
    EXPECT_EQ(ms_to_ticks(999.9, 120), 959);
    EXPECT_EQ(ms_to_ticks(500, 60, 96), 48);
    // Truncation is toward zero: -959.904 becomes -959, where rounding down would give -960.
    EXPECT_EQ(ms_to_ticks(-999.9, 120), -959);
}

TEST(MidiGenerator, NegativeTickDoesNotDelayLaterEvents) {
    MidiGenerator gen;
    gen.add_cc(-5, 0, 1, 1);
    gen.add_cc(10, 0, 2, 2);
    const QByteArray bytes = gen.to_bytes(120.0);
    // After the tempo event: delta 0 + CC, then delta 10 (not 15) + CC.
    EXPECT_EQ(bytes.mid(29, 8).toHex(' '), QByteArray("00 b0 01 01 0a b0 02 02"));
}

TEST(MidiGenerator, EqualTicksKeepOrderOfAddition) {
    MidiGenerator gen;
    // Added out of time order on purpose: the event at tick 0 must come first, while the two at
    // 480 keep controller before program change. The delta 480 is 3 * 128 + 96, written 83 60.
    gen.add_cc(480, 1, 10, 1);
    gen.add_program_change(480, 1, 3);
    gen.add_cc(0, 1, 11, 2);
    ASSERT_EQ(gen.events().size(), 3u);
    const QByteArray bytes = gen.to_bytes(120.0);
    EXPECT_EQ(bytes.mid(29, 13).toHex(' '),
              QByteArray("00 b1 0b 02 83 60 b1 0a 01 00 c1 03 00"));
}

TEST(MidiGenerator, OutOfRangeValuesAreRefusedNotFolded) {
    MidiGenerator gen;
    EXPECT_FALSE(gen.add_cc(0, 16, 7, 1));
    // Masking to seven bits would turn 205 into 77, a valid but different controller, so the call
    // has to fail and store nothing.
    EXPECT_FALSE(gen.add_cc(0, 0, 205, 1));
    EXPECT_FALSE(gen.add_cc(0, 0, 7, 128));
    EXPECT_FALSE(gen.add_cc(0, -1, 7, 1));
    EXPECT_FALSE(gen.add_program_change(0, 0, 128));
    EXPECT_TRUE(gen.events().empty());
}

TEST(MidiGenerator, LightCueWrapsFunctionId) {
    MidiGenerator gen;
    // Function 130 is sent as 130 - 128 = 2, unlike add_program_change, which refuses 128 and
    // above.
    ASSERT_TRUE(gen.add_light_cue(1000, 130, 120.0));
    ASSERT_EQ(gen.events().size(), 1u);
    EXPECT_EQ(gen.events()[0].tick, 960);
    EXPECT_EQ(gen.events()[0].message.toHex(' '), QByteArray("cf 02"));
}

TEST(MidiGenerator, TimedEventsUseTheTempoWrittenInTheHeader) {
    // One second is two beats (960 ticks) at 120 bpm; out-of-range tempos land
    // where the header's clamped tempo plays them.
    struct Case {
        std::optional<double> bpm;
        int64_t ticks;
    } cases[] = {{std::nullopt, 960},  {0.0, 960},      {std::nan(""), 960},
                 {2000.0, 8000},       {1.0, 32},       {60.0, 480}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.bpm ? *c.bpm : -1);
        MidiGenerator gen;
        ASSERT_TRUE(gen.add_light_cue(1000, 1, c.bpm));
        // One step gives two markers, so events()[2] is the end of the ramp, at 1000 ms like the
        // light cue.
        gen.add_crossfade_markers(0, 1000, c.bpm, 0, 1);
        ASSERT_EQ(gen.events().size(), 3u);
        EXPECT_EQ(gen.events()[0].tick, c.ticks);
        EXPECT_EQ(gen.events()[2].tick, c.ticks);
        const double header_bpm = 60'000'000.0 / MidiGenerator::tempo_us_per_quarter(c.bpm);
        // One tick of tolerance covers the truncation in the tick count and the whole-microsecond
        // tempo.
        EXPECT_NEAR(c.ticks, header_bpm * 480 / 60.0, 1.0);
    }
}

TEST(MidiGenerator, CrossfadeRamp) {
    MidiGenerator gen;
    gen.add_crossfade_markers(1000, 1001, 120.0);
    const auto &ev = gen.events();
    ASSERT_EQ(ev.size(), 11u);
    const int expected[] = {0, 12, 25, 38, 50, 63, 76, 88, 101, 114, 127};
    const int64_t start = ms_to_ticks(1000, 120), end = ms_to_ticks(2001, 120);
    // Here (1920 - 960) / 10 = 96. Whole-number division can only shorten the step, which is why
    // the last marker never passes the end. The values are 127 * i / 10 cut down, so i = 1 gives
    // 12, not 13.
    const int64_t step = (end - start) / 10;
    for (int i = 0; i <= 10; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(ev[i].tick, start + i * step);
        EXPECT_EQ(ev[i].message.toHex(' '),
                  QByteArray("bf 07 ") + QByteArray::number(expected[i], 16).rightJustified(2, '0'));
    }
    EXPECT_LE(ev.back().tick, end);

    MidiGenerator one;
    one.add_crossfade_markers(0, 1000, 120.0, 0, 0);  // steps below 1 act as 1
    ASSERT_EQ(one.events().size(), 2u);
    EXPECT_EQ(one.events()[1].tick, 960);
}
