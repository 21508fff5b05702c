// Numbers read from project files and charts: NaN, infinities, 1e300 and
// values past the int64 range reach no undefined cast, loop or allocation.
#include "core/model/bus_routing.h"
#include "core/model/extra_bars.h"
#include "core/model/midi_command_tag.h"
#include "core/model/song_model.h"

#include "print_qt.h"
#include "support/hostile_numbers.h"
#include "support/sample_song.h"

#include <gtest/gtest.h>

using namespace qv;
using namespace qv::test;

namespace {

// The full song with every numeric key of the song details and of a marker
// present, so each reader meets each hostile value.
ojson full_song_document() {
    ojson d = full_song().to_dict();
    d["st4_details"] = ojson::parse(R"({
        "year": 2001, "color": 3, "volume": -2.5, "pitch": 2, "tune": -10, "speed": 1.25,
        "start_time_s": 1.5, "end_time_s": 200.0, "fade_in_s": 0.5, "fade_out_s": 1.0,
        "metronome_mode": 1, "metronome_type": 1, "chord_transpose": 2, "font_size": 30,
        "scroll_speed": 1.5, "timecode_offset": 0.25,
        "tracks": {"Bass.wav": {"color": 2, "volume": -3.0, "pan": 40.0}}})");
    d["guide_markers"].push_back(ojson::parse(R"({
        "text": "Cue", "time_ms": 1000, "duration": 500, "value": 64, "peak_offset_ms": 2.5,
        "raw_channel": 3, "raw_number": 20, "fade_in_ms": 10, "fade_out_ms": 20,
        "crossfade_duration_ms": 30, "qlc_function_id": 7})"));
    return d;
}

template <class R>
RoundTrip through() {
    return [](const ojson &d) { return R::from_dict(d).to_dict(); };
}

template <class R>
RoundTrip through_optional() {
    return [](const ojson &d) {
        const auto r = R::from_dict(d);
        return r ? r->to_dict() : ojson();
    };
}

} // namespace

TEST(RecordNumbers, HostileValuesComeBackSaturatedNeverFlipped) {
    struct Case {
        const char *record;
        ojson sample;
        RoundTrip round_trip;
    };
    const Case cases[] = {
        {"song", full_song_document(), through<SongModel>()},
        {"bus routing",
         ojson::parse(R"({"name": "Live", "routing": {"Drums": 2, "Bass": 3}, "click_bus": 1})"),
         through<BusRoutingConfig>()},
        {"extra bar", ojson::parse(R"({"count": 2, "bar_duration_ms": 2000, "initial_silence_ms": 120})"),
         through_optional<ExtraBarEdit>()},
        {"MIDI command", ojson::parse(R"({"kind": "CC", "data1": 7, "data2": 100, "channel": 2})"),
         through_optional<MidiCommand>()},
        {"MIDI tag",
         ojson::parse(R"({"trigger": "time", "time_ms": 62500,
                          "commands": [{"kind": "PC", "data1": 5, "channel": 1}]})"),
         through_optional<MidiCommandTag>()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.record);
        EXPECT_EQ(hostile_number_problems(c.sample, c.round_trip), QStringList{});
    }
}

TEST(RecordNumbers, AHugeExtraBarCountIsClampedAndItsPlanStaysSmall) {
    const auto edit = ExtraBarEdit::from_dict(
        ojson::parse(R"({"count": 1e15, "bar_duration_ms": 2000, "initial_silence_ms": 0})"));
    ASSERT_TRUE(edit);
    EXPECT_EQ(edit->count, ExtraBarEdit::MAX_COUNT);
    // Even a count set in code: the plan has at most MAX_COUNT bar slices, and
    // times past the int64 range of frames saturate instead of wrapping.
    const ExtraBarEdit huge{qint64(1) << 50, qint64(1) << 60, 0};
    const ExtraBarPlan plan = plan_for(huge, 441000, 44100);
    EXPECT_EQ(plan.size(), size_t(ExtraBarEdit::MAX_COUNT) + 1);
    for (const auto &[start, end] : plan) {
        EXPECT_GE(start, 0);
        EXPECT_LE(end, 441000);
    }
    EXPECT_GT(huge.added_ms(), 0);
}

TEST(RecordNumbers, TagTimesWithHugeMinutesSaturate) {
    EXPECT_EQ(parse_timestamp_ms("153722867280912931", "00"), std::numeric_limits<qint64>::max());
    EXPECT_EQ(parse_timestamp_ms("99999999999999999999999", "59", "9"), std::numeric_limits<qint64>::max());
    const auto tag = parse_tag_line("[midi@999999999999999999:00.000: PC1@1]");
    ASSERT_TRUE(tag.ok() && *tag);
    EXPECT_GT((*tag)->time_ms, 0);
}
