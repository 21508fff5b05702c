// Numbers read from rig files, the board and device profiles: hostile values
// come back saturated (or are refused), never with a flipped sign.
#include "core/midi/device_profile.h"
#include "core/midi/rig.h"

#include "support/hostile_numbers.h"

#include <gtest/gtest.h>

using namespace qv;
using namespace qv::test;

namespace {

// Wraps a record type whose from_dict can refuse its input. A refusal becomes a null JSON value,
// so the checker can tell it apart from a record that was read back.
template <class R>
RoundTrip through_optional() {
    return [](const ojson &d) {
        const auto r = R::from_dict(d);
        return r ? r->to_dict() : ojson();
    };
}

// For record types whose from_dict always returns a record, so there is no refusal to pass on.
template <class R>
RoundTrip through() {
    return [](const ojson &d) { return R::from_dict(d).to_dict(); };
}

} // namespace

// Pairs a well-formed sample of each record with its own read-and-write-back function, then hands
// both to one shared checker. A new numeric field is covered once it appears in a sample here.
TEST(MidiRecordNumbers, HostileValuesComeBackSaturatedNeverFlipped) {
    struct Case {
        const char *record;
        ojson sample;
        RoundTrip round_trip;
    };
    const Case cases[] = {
        {"rig",
         ojson::parse(R"({"program_number": 5, "name": "Lead", "channel": 7, "device_id": "headrush",
                          "sounds": [{"name": "Drive", "cc": 20, "cc_on": 127, "cc_off": 0}]})"),
         through_optional<Rig>()},
        {"board rig",
         ojson::parse(R"({"rig_id": "r1", "name": "Clean", "color": 4, "program_number": 9,
                          "sort_order": 3, "blocks": [{"slot": 2, "name": "Amp", "cc": 61}]})"),
         through_optional<BoardRig>()},
        {"scene",
         ojson::parse(R"({"name": "Solo", "kind": "native", "block_states": {"2": true},
                          "footswitch": 3, "cc": 70})"),
         through<Scene>()},
        {"footswitch",
         ojson::parse(R"({"number": 4, "label": "Boost", "cc": 52, "mode": "toggle"})"),
         through<FootswitchAssign>()},
        {"device profile",
         ojson::parse(R"({"id": "desk", "name": "Desk",
                          "controls": [{"id": "ch01_fader", "channel": 2, "cc": 7}]})"),
         through_optional<DeviceProfile>()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.record);
        // Comparing with an empty list, rather than testing for emptiness, makes a failure print
        // the problems found.
        EXPECT_EQ(hostile_number_problems(c.sample, c.round_trip), QStringList{});
    }
}
