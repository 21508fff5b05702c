#include "core/export/midi_file_reader.h"
#include "core/midi/midi_generator.h"
#include "support/temp_env.h"

#include <gtest/gtest.h>

#include <random>

namespace qv {
namespace {

using smf::MidiData;
using smf::parse_midi;

QByteArray bytes(std::initializer_list<int> values) {
    QByteArray out;
    for (int v : values) out.append(static_cast<char>(v));
    return out;
}

// A header announcing `tracks` tracks at `division`, then the given track bodies.
QByteArray smf_file(int division, const std::vector<QByteArray> &tracks, int announced = -1) {
    QByteArray out = "MThd" + bytes({0, 0, 0, 6, 0, 1});
    const int n = announced < 0 ? static_cast<int>(tracks.size()) : announced;
    out += bytes({n >> 8, n & 0xFF, (division >> 8) & 0xFF, division & 0xFF});
    for (const QByteArray &t : tracks) {
        const auto len = static_cast<uint32_t>(t.size());
        out += "MTrk" + bytes({int(len >> 24), int((len >> 16) & 0xFF), int((len >> 8) & 0xFF), int(len & 0xFF)}) + t;
    }
    return out;
}

struct Ev {
    int64_t tick;
    QString kind;
    int channel, data1, data2;
    bool operator==(const Ev &) const = default;
};
void PrintTo(const Ev &e, std::ostream *os) {
    *os << e.tick << " " << e.kind.toStdString() << " ch" << e.channel << " " << e.data1 << " " << e.data2;
}
std::vector<Ev> events_of(const MidiData &d) {
    std::vector<Ev> out;
    for (const auto &e : d.events) out.push_back({e.abs_tick, e.kind, e.channel, e.data1, e.data2});
    return out;
}

TEST(MidiFileReader, ReadsWhatTheSongMidiWriterWrites) {
    MidiGenerator gen;
    ASSERT_TRUE(gen.add_program_change(0, 0, 5));
    ASSERT_TRUE(gen.add_cc(960, 6, 7, 100));
    ASSERT_TRUE(gen.add_cc(480, 15, 1, 0));
    const MidiData d = parse_midi(gen.to_bytes(90.0));
    EXPECT_EQ(d.ticks_per_beat, 480);
    EXPECT_NEAR(d.tempo_bpm, 90.0, 1e-3);
    EXPECT_EQ(events_of(d), (std::vector<Ev>{{0, "pc", 0, 5, 0}, {480, "cc", 15, 1, 0}, {960, "cc", 6, 7, 100}}));
    // 960 ticks at 90 bpm and 480 per beat: two beats, 1333.33 ms.
    EXPECT_NEAR(d.events[2].abs_ms, 2 * 60000.0 / 90.0, 0.01);
}

TEST(MidiFileReader, ChannelMessagesRunningStatusAndSkippedEvents) {
    const QByteArray track = bytes({
        0x00, 0x90, 60, 100,        // note on
        0x10, 62, 90,               // running status: another note on
        0x00, 0xF0, 0x03, 1, 2, 3,  // sysex, skipped; cancels running status
        0x00, 0xFF, 0x01, 0x02, 'h', 'i',  // text meta, skipped
        0x81, 0x00, 0x90, 60, 0,    // delta 128; velocity 0 is a note off
        0x00, 0x80, 62, 64,
        0x00, 0xA1, 60, 10,         // poly pressure
        0x00, 0xD2, 33,             // channel pressure: one data byte
        0x00, 0xE3, 0x00, 0x40,     // pitch bend
        0x00, 0xC4, 7,
        0x00, 0xFF, 0x2F, 0x00});
    const MidiData d = parse_midi(smf_file(96, {track}));
    EXPECT_EQ(d.ticks_per_beat, 96);
    EXPECT_EQ(events_of(d), (std::vector<Ev>{{0, "note_on", 0, 60, 100},
                                             {16, "note_on", 0, 62, 90},
                                             {144, "note_off", 0, 60, 0},
                                             {144, "note_off", 0, 62, 64},
                                             {144, "poly_pressure", 1, 60, 10},
                                             {144, "pressure", 2, 33, 0},
                                             {144, "pitch", 3, 0, 64},
                                             {144, "pc", 4, 7, 0}}));
}

TEST(MidiFileReader, TempoAndDivisionEdgeCases) {
    struct Case {
        const char *name;
        int division;
        std::vector<int> tempo_us;  // set-tempo events at tick 0, in order
        int expect_tpb;
        double expect_bpm;
        double expect_ms_at_480;
    };
    const Case cases[] = {
        {"no tempo: 120 bpm", 480, {}, 480, 120.0, 500.0},
        {"zero tempo reads as the default", 480, {0}, 480, 120.0, 500.0},
        {"bpm from the first, timing from the last", 480, {1000000, 250000}, 480, 60.0, 250.0},
        {"SMPTE division falls back to 480", -7936, {}, 480, 120.0, 500.0},
        {"zero division falls back to 480", 0, {}, 480, 120.0, 500.0},
    };
    for (const Case &c : cases) {
        QByteArray track;
        for (int us : c.tempo_us) track += bytes({0x00, 0xFF, 0x51, 0x03, us >> 16, (us >> 8) & 0xFF, us & 0xFF});
        track += bytes({0x83, 0x60, 0xB0, 7, 1});  // delta 480
        const MidiData d = parse_midi(smf_file(c.division, {track}));
        EXPECT_EQ(d.ticks_per_beat, c.expect_tpb) << c.name;
        EXPECT_DOUBLE_EQ(d.tempo_bpm, c.expect_bpm) << c.name;
        ASSERT_EQ(d.events.size(), 1u) << c.name;
        EXPECT_DOUBLE_EQ(d.events[0].abs_ms, c.expect_ms_at_480 * 480.0 / c.expect_tpb) << c.name;
    }
}

TEST(MidiFileReader, SeveralTracksMergeByTickInFileOrder) {
    const QByteArray a = bytes({0x00, 0xC0, 1, 0x60, 0xC0, 2});
    const QByteArray b = bytes({0x60, 0xC1, 3, 0x00, 0xC1, 4});
    // A third announced track that is not there ends the read quietly.
    const MidiData d = parse_midi(smf_file(480, {a, b}, 3));
    EXPECT_EQ(events_of(d), (std::vector<Ev>{{0, "pc", 0, 1, 0}, {96, "pc", 0, 2, 0},
                                             {96, "pc", 1, 3, 0}, {96, "pc", 1, 4, 0}}));
}

TEST(MidiFileReader, NotMidiOrMissingReadsAsEmpty) {
    for (const QByteArray &data : {QByteArray(), QByteArray("RIFF....WAVEfmt "), QByteArray("MThd"),
                                   QByteArray("MThd\0\0\0\6\0\0\0\1\1\340", 14)}) {
        const MidiData d = parse_midi(data);
        EXPECT_TRUE(d.is_empty());
        EXPECT_EQ(d.ticks_per_beat, 480);
        EXPECT_DOUBLE_EQ(d.tempo_bpm, 120.0);
    }
    EXPECT_TRUE(smf::read_midi("/nonexistent/song.mid").is_empty());
}

// Every prefix of a valid file reads without running past the data and
// keeps exactly the events that were complete before the cut.
TEST(MidiFileReader, TruncatedFilesKeepTheEventsBeforeTheCut) {
    MidiGenerator gen;
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(gen.add_cc(i * 100, 1, 10 + i, i));
    const QByteArray whole = gen.to_bytes(120.0);
    const auto full = events_of(parse_midi(whole));
    ASSERT_EQ(full.size(), 6u);
    size_t previous = 0;
    for (int n = 0; n <= whole.size(); ++n) {
        const auto got = events_of(parse_midi(whole.left(n)));
        ASSERT_LE(got.size(), full.size()) << n;
        EXPECT_TRUE(std::equal(got.begin(), got.end(), full.begin())) << n;
        EXPECT_GE(got.size(), previous) << n;  // a longer prefix never loses events
        previous = got.size();
    }
    EXPECT_EQ(previous, full.size());
}

// Random bytes behind a valid header and track chunk (so the event parser
// sees them), and random bytes alone: nothing may crash or read out of
// bounds (run under a sanitizer to see the latter), and every event read is
// a well-formed channel message.
TEST(MidiFileReader, RandomBytesNeverBreakTheReader) {
    std::mt19937 rng(25);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<int> length(0, 300);
    for (int round = 0; round < 20000; ++round) {
        QByteArray body;
        const int n = length(rng);
        for (int i = 0; i < n; ++i) body.append(static_cast<char>(byte(rng)));
        const QByteArray data = round % 4 == 0 ? body : smf_file(round % 7 == 0 ? -1 : 480, {body});
        const MidiData d = parse_midi(data);
        EXPECT_GT(d.ticks_per_beat, 0);
        EXPECT_TRUE(std::isfinite(d.tempo_bpm) && d.tempo_bpm > 0);
        int64_t last = 0;
        for (const auto &e : d.events) {
            ASSERT_TRUE(e.channel >= 0 && e.channel <= 15);
            ASSERT_TRUE(e.data1 >= 0 && e.data1 <= 255 && e.data2 >= 0 && e.data2 <= 255);
            ASSERT_GE(e.abs_tick, last);
            ASSERT_TRUE(std::isfinite(e.abs_ms) && e.abs_ms >= 0);
            last = e.abs_tick;
        }
    }
}

} // namespace
} // namespace qv
