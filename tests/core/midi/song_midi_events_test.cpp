/*
 * Checks how song markers, rig programs and tag commands become a timed list of MIDI events. Most
 * tests feed JSON markers to the fixture's build(), which runs build_midi_events with a HeadRush
 * profile and without the program change, then compare the result through simple() and notes().
 * The fixture points the profile folder and the rig database at temporary paths before a test and
 * clears both overrides after it. The last two tests need no fixture: they go from command or tag
 * text through parsing to command_to_event and tags_to_events.
 */
#include "core/midi/device_profile.h"
#include "core/midi/midi_paths.h"
#include "core/midi/rig_database.h"
#include "core/midi/song_midi_events.h"
#include "support/temp_env.h"

#include <gtest/gtest.h>

using namespace qv;

namespace {

// The compared part of an event. A missing data2 differs from a data2 of 0, so a program change
// cannot pass for a message that carries a zero.
struct Ev {
    double ms;
    QString kind;
    int channel;
    int data1;
    std::optional<int> data2;
    // Times are compared exactly as doubles, so expected lists hold only times that come out
    // exact; the raw glide, with its 1000/66 ms steps, uses EXPECT_NEAR instead.
    bool operator==(const Ev &) const = default;
};

// GoogleTest finds this through argument-dependent lookup, so it must stay in the same namespace
// as Ev. Without it a failed comparison would print raw bytes.
void PrintTo(const Ev &e, std::ostream *os) {
    *os << "{" << e.ms << " " << e.kind.toStdString() << " ch" << e.channel << " " << e.data1
        << " " << (e.data2 ? std::to_string(*e.data2) : "-") << "}";
}

// Leaves out the note and the payload, so a test that cares about those has to check them on the
// events themselves.
std::vector<Ev> simple(const std::vector<MidiEvent> &events) {
    std::vector<Ev> out;
    for (const auto &e : events) out.push_back({e.abs_ms, e.kind, e.channel, e.data1, e.data2});
    return out;
}

// Keeps the order of the events, so entry i here belongs to entry i of simple().
std::vector<QString> notes(const std::vector<MidiEvent> &events) {
    std::vector<QString> out;
    for (const auto &e : events) out.push_back(e.note);
    return out;
}

// An empty text leaves the key out altogether, which lets tests cover markers that have no text.
// The pointer is read at once, so it must not be null.
ojson marker(const char *type, double time_ms, double value, const char *text = "") {
    ojson m = ojson::object();
    m["type"] = type;
    m["time_ms"] = time_ms;
    m["value"] = value;
    if (*text) m["text"] = text;
    return m;
}

// The glide flag belongs on the point where a glide starts; the next marker for the same control
// gives its end. The key is absent, not false, when no glide is wanted.
ojson device(double time_ms, const char *profile, const char *control, double value,
             bool glide = false) {
    ojson m = marker("device", time_ms, value);
    m["profile"] = profile;
    m["control"] = control;
    if (glide) m["glide"] = true;
    return m;
}

// The channel counts from 1, so 3 goes out as 2 in the event. A negative channel leaves the key
// out, to test a message that names none.
ojson raw(double time_ms, const char *kind, int channel, int number, double value) {
    ojson m = marker("device", time_ms, value);
    m["raw_kind"] = kind;
    if (channel >= 0) m["raw_channel"] = channel;
    m["raw_number"] = number;
    return m;
}

// Builds with the HeadRush profile, no rig program, markers only.
class SongMidiEventsTest : public qv::test::TempEnvTest {
protected:
    // The overrides are set through free functions and so outlive the fixture object; TearDown has
    // to clear them or they would reach the next test.
    void SetUp() override {
        TempEnvTest::SetUp();
        set_user_midi_profile_dir_override(path("profiles"));
        set_rig_db_path_override(path("rigs.db"));
    }
    // Undoes SetUp in reverse order, so the overrides are gone before the base class takes down
    // its environment.
    void TearDown() override {
        set_user_midi_profile_dir_override({});
        set_rig_db_path_override({});
        TempEnvTest::TearDown();
    }
    // Overwrites include_program and markers whatever the caller put in the options; the other
    // options, such as scenes or the time map, pass through. With neither song data nor a rig,
    // these events go out on channel 0 unless the marker or its profile names another.
    std::vector<MidiEvent> build(std::vector<ojson> markers, MidiBuildOptions o = {}) {
        o.include_program = false;
        o.markers = std::move(markers);
        return build_midi_events(MidiSongInput{}, std::nullopt, &hr, o);
    }
    HeadRushProfile hr;
};

} // namespace

// A rig counts both program and channel from 1, while the event counts from 0: program 13 on
// channel 7 becomes PC 12 on channel 6.
TEST_F(SongMidiEventsTest, SongWithoutMarkersGivesOnlyTheRigProgram) {
    Rig rig;
    rig.program_number = 13;
    rig.channel = 7;
    const auto events = build_midi_events(MidiSongInput{}, AnyRig{rig}, &hr);
    // An assertion rather than an expectation, because the next lines index events[0] and must not
    // run on an empty list.
    ASSERT_EQ(simple(events), (std::vector<Ev>{{0, "pc", 6, 12, std::nullopt}}));
    EXPECT_EQ(events[0].note, "Rig select (PC 12)");
    EXPECT_EQ(events[0].channel_1based(), 7);

    // The song's own program number, unlike the rig's, goes out as it stands: 4 stays 4. With no
    // rig the channel is 0.
    MidiSongInput song;
    song.midi_pc = 4;
    EXPECT_EQ(simple(build_midi_events(song, std::nullopt, &hr)),
              (std::vector<Ev>{{0, "pc", 0, 4, std::nullopt}}));
}

// Slot n uses controller 74 + n, so slot 3 is 77. A toggle is a 127 followed 30 ms later by a 0
// that readies the controller for the next one. The markers are passed latest first to show that
// the result is sorted by time.
TEST_F(SongMidiEventsTest, PedalSlotThreeTogglesControllerSeventySeven) {
    const auto events = build({marker("pedal", 2000, 3), marker("pedal", 1000, 3, "Drive")});
    EXPECT_EQ(simple(events), (std::vector<Ev>{{1000, "cc", 0, 77, 127},
                                               {1030, "cc", 0, 77, 0},
                                               {2000, "cc", 0, 77, 127},
                                               {2030, "cc", 0, 77, 0}}));
    EXPECT_EQ(notes(events), (std::vector<QString>{"Drive toggle", "Drive re-arm",
                                                   "Block 3 toggle", "Block 3 re-arm"}));
    // Slots count from 1, so zero and negative numbers send nothing.
    EXPECT_TRUE(build({marker("pedal", 0, 0), marker("pedal", 0, -2)}).empty());
}

// The padding is added first, then the map is applied: (1000 + 500) * 2 - 3000 = 0 and (2000 +
// 500) * 2 - 3000 = 2000. The re-arm gap is added after the map and stays 40 ms; mapped as well,
// it would stretch to 80.
TEST_F(SongMidiEventsTest, PreRollAndTimeMapMoveTheBaseTimeOnly) {
    MidiBuildOptions o;
    o.negative_padding_ms = 500;
    o.time_map = [](double ms) { return ms * 2 - 3000; };
    o.rearm_gap_ms = 40;
    const auto events = build({marker("pedal", 1000, 1), marker("pedal", 2000, 1)}, o);
    EXPECT_EQ(simple(events), (std::vector<Ev>{{0, "cc", 0, 75, 127},
                                               {40, "cc", 0, 75, 0},
                                               {2000, "cc", 0, 75, 127},
                                               {2040, "cc", 0, 75, 0}}));
}

// A smart scene compares its block states with the running state, which starts from the baseline,
// and toggles only blocks that differ. Block 2 goes from off to on through CC 76; block 5 is off
// already and gets no message.
TEST_F(SongMidiEventsTest, SmartSceneSendsOnlyTheDifferences) {
    Scene scene;
    scene.name = "Chorus";
    scene.block_states = {{2, true}, {5, false}};
    MidiBuildOptions o;
    o.scenes = {scene};
    o.baseline_states = {{2, false}, {5, false}};
    const auto events = build({marker("scene", 1000, 0, "Chorus")}, o);
    EXPECT_EQ(simple(events),
              (std::vector<Ev>{{1000, "cc", 0, 76, 127}, {1030, "cc", 0, 76, 0}}));
    EXPECT_EQ(notes(events), (std::vector<QString>{"MultiBlock 'Chorus': block 2 on",
                                                   "MultiBlock 'Chorus': block 2 re-arm"}));

    // A pedal toggle of block 2 first leaves the scene nothing to do; a second
    // recall later also sends nothing.
    const auto after_pedal = build({marker("pedal", 500, 2), marker("scene", 1000, 0, "Chorus"),
                                    marker("scene", 3000, 0, "Chorus")},
                                   o);
    EXPECT_EQ(simple(after_pedal),
              (std::vector<Ev>{{500, "cc", 0, 76, 127}, {530, "cc", 0, 76, 0}}));

    // Switching a block off that the baseline has on.
    o.baseline_states = {{2, true}, {5, true}};
    // Block 2 already matches, so only block 5 is sent, on 74 + 5 = 79.
    const auto off = build({marker("scene", 0, 0, "Chorus")}, o);
    // Switching off uses the same 127 then 0 as switching on, since the controller toggles; only
    // the note tells the direction. This is why the running state must be right: a toggle too many
    // would leave the block in the opposite state.
    EXPECT_EQ(simple(off), (std::vector<Ev>{{0, "cc", 0, 79, 127}, {30, "cc", 0, 79, 0}}));
    EXPECT_EQ(off[0].note, "MultiBlock 'Chorus': block 5 off");
}

// A native scene is recalled by one footswitch press, held for 60 ms, and sends no block toggles
// of its own. Its block states are still recorded as the running state: block 3 counts as on after
// "Solo", so the smart scene "Back", which wants it off, toggles CC 77.
TEST_F(SongMidiEventsTest, NativeSceneIsAFootswitchPressAndSetsTheRunningState) {
    Scene native{"Solo", "native", {{3, true}}, 4, 52};
    Scene smart{"Back", "smart", {{3, false}}, std::nullopt, std::nullopt};
    MidiBuildOptions o;
    o.scenes = {native, smart};
    const auto events = build({marker("scene", 0, 0, "Solo"), marker("scene", 1000, 0, "Back")}, o);
    EXPECT_EQ(simple(events), (std::vector<Ev>{{0, "cc", 0, 52, 127},
                                               {60, "cc", 0, 52, 0},
                                               {1000, "cc", 0, 77, 127},
                                               {1030, "cc", 0, 77, 0}}));
    EXPECT_EQ(events[0].note, "Scene 'Solo' (FS press)");
    EXPECT_EQ(events[1].note, "Scene 'Solo' (FS release)");
}

// Without a controller of its own, footswitch n uses 48 + n, so 2 gives 50 and 8 gives 56. The
// mode sets the shape: momentary is 127 then 0 after 60 ms, toggle is the same with 30 ms, on is a
// single 127 and off a single 0. An empty mode acts as momentary.
TEST_F(SongMidiEventsTest, FootswitchModes) {
    MidiBuildOptions o;
    // Switch 3 has controller 0, which counts as not set and gives 51 from the profile; switch 4
    // has 20, which replaces the profile's number. The label "Boost" does not appear in the notes,
    // which use the switch number.
    o.footswitches = {FootswitchAssign{2, "Boost", std::nullopt, "momentary", ""},
                      FootswitchAssign{3, "", 0, "toggle", ""},
                      FootswitchAssign{4, "", 20, "on", ""},
                      FootswitchAssign{5, "", std::nullopt, "off", ""},
                      FootswitchAssign{8, "", std::nullopt, "", ""}};
    struct Case {
        int number;
        std::vector<Ev> events;
        std::vector<QString> notes;
    } cases[] = {
        {2, {{0, "cc", 0, 50, 127}, {60, "cc", 0, 50, 0}}, {"FS 2 press", "FS 2 release"}},
        {3, {{0, "cc", 0, 51, 127}, {30, "cc", 0, 51, 0}}, {"FS 3 toggle", "FS 3 re-arm"}},
        {4, {{0, "cc", 0, 20, 127}}, {"FS 4 on"}},
        {5, {{0, "cc", 0, 53, 0}}, {"FS 5 off"}},
        {8, {{0, "cc", 0, 56, 127}, {60, "cc", 0, 56, 0}}, {"FS 8 press", "FS 8 release"}},
        {9, {}, {}},  // the profile knows its controller, but nothing is assigned
        {0, {}, {}},
    };
    // A new build for each case starts from the same options, so no case depends on the one
    // before. The trace adds the switch number to a failure message.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.number);
        const auto events = build({marker("footswitch", 0, c.number)}, o);
        EXPECT_EQ(simple(events), c.events);
        EXPECT_EQ(notes(events), c.notes);
    }
}

// When no scene has the marker's name, a footswitch label is tried, ignoring case and outer
// spaces, so "lead boost" finds " Lead Boost ". The switch is set to toggle, yet a recall by name
// is a 60 ms press and release.
TEST_F(SongMidiEventsTest, SceneNameFallsBackToFootswitchLabel) {
    MidiBuildOptions o;
    o.footswitches = {FootswitchAssign{3, " Lead Boost ", std::nullopt, "toggle", ""}};
    const auto events = build({marker("scene", 100, 0, "lead boost")}, o);
    EXPECT_EQ(simple(events), (std::vector<Ev>{{100, "cc", 0, 51, 127}, {160, "cc", 0, 51, 0}}));
    EXPECT_EQ(notes(events), (std::vector<QString>{"lead boost (FS press)",
                                                   "lead boost (FS release)"}));
    // A name that matches neither a scene nor a label sends nothing.
    EXPECT_TRUE(build({marker("scene", 100, 0, "unknown")}, o).empty());
}

// Block 60 would need controller 74 + 60 = 134, above the MIDI limit of 127, and switch 2 asks for
// 300. Such messages are dropped, because folding 134 into seven bits would give 6 and move some
// other control. One bad marker does not stop the valid one at 10 ms.
TEST_F(SongMidiEventsTest, ControllersOutsideMidiAreRefusedNotFolded) {
    MidiBuildOptions o;
    o.footswitches = {FootswitchAssign{2, "", 300, "on", ""}};
    o.scenes = {Scene{"Far", "smart", {{60, true}}, std::nullopt, std::nullopt}};
    const auto events = build({marker("pedal", 0, 60), marker("footswitch", 0, 2),
                               marker("scene", 0, 0, "Far"), marker("pedal", 10, 1)},
                              o);
    EXPECT_EQ(simple(events), (std::vector<Ev>{{10, "cc", 0, 75, 127}, {40, "cc", 0, 75, 0}}));

    ASSERT_TRUE(save_label_overlay("dummy", {}));  // makes the folder
    qv::test::TempEnvTest::write_file(
        "profiles/mine.json",
        R"({"id":"mine","controls":[{"id":"hi","channel":17,"cc":7},{"id":"big","cc":130},)"
        R"({"id":"ok","channel":16,"cc":7}]})");
    // Profile channels count from 1, so 16 is the last valid one and goes out as 15. Channel 17
    // and controller 130 are out of range, which leaves only "ok".
    EXPECT_EQ(simple(build({device(0, "mine", "hi", 5), device(0, "mine", "big", 5),
                            device(0, "mine", "ok", 5)})),
              (std::vector<Ev>{{0, "cc", 15, 7, 5}}));
}

// 0 dB is 95 and +10 dB is 127, a distance of 32. The glide sends one event per whole value, so
// 1000 / 32 = 31.25 ms apart: two end points and 31 between them make 33.
TEST_F(SongMidiEventsTest, FaderGlideFollowsTheFaderLaw) {
    const auto glide = build({device(0, "xr18", "ch01_fader", 0, true),
                              device(1000, "xr18", "ch01_fader", 10)});
    ASSERT_EQ(glide.size(), 33u);
    EXPECT_EQ(glide.front().data2, 95);
    EXPECT_EQ(glide.back().data2, 127);
    EXPECT_EQ(glide.back().abs_ms, 1000);
    // Only the points between the two markers are checked here; they carry the "(glide)" note.
    for (int k = 1; k <= 31; ++k) {
        SCOPED_TRACE(k);
        EXPECT_DOUBLE_EQ(glide[k].abs_ms, 31.25 * k);
        EXPECT_EQ(glide[k].data2, 95 + k);
        EXPECT_EQ(glide[k].note, "Ch 1 fader (glide)");
    }
    // Without the flag the same two markers give just their own events, with a jump from 95 to
    // 127.
    const auto plain = build({device(0, "xr18", "ch01_fader", 0),
                              device(1000, "xr18", "ch01_fader", 10)});
    EXPECT_EQ(simple(plain), (std::vector<Ev>{{0, "cc", 0, 0, 95}, {1000, "cc", 0, 0, 127}}));

    // Fader law through markers: +10, 0, -10, -30, -60 dB.
    std::vector<ojson> law;
    // The size is read before the push, so the times run 0, 100, 200 and so on, and the values
    // come back in the order of the list.
    for (double db : {10.0, 0.0, -10.0, -30.0, -60.0})
        law.push_back(device(law.size() * 100.0, "xr18", "main_fader", db));
    std::vector<int> values;
    for (const auto &e : build(law)) values.push_back(*e.data2);
    // The law is not linear in dB: the 10 dB from +10 down to 0 take 32 steps, while the 30 dB
    // from -30 to -60 take only 24.
    EXPECT_EQ(values, (std::vector<int>{127, 95, 64, 32, 8}));
}

// Here the spacing limits the glide, not the value. One event per value would mean 127 steps of
// about 7.9 ms; instead the second is cut into 66 steps of about 15.2 ms, so some values are
// skipped. In the fader glide the value steps were wider than that and set the pace.
TEST_F(SongMidiEventsTest, RawGlideSpacing) {
    ojson from = raw(0, "cc", 2, 20, 0);
    from["glide"] = true;
    const auto events = build({from, raw(1000, "cc", 2, 20, 127)});
    ASSERT_EQ(events.size(), 67u);  // two points and 65 steps about 15 ms apart
    EXPECT_EQ(events[1].note, "CC 20 (glide)");
    EXPECT_NEAR(events[1].abs_ms, 1000.0 / 66, 1e-9);
    EXPECT_EQ(events[1].channel, 1);
    EXPECT_EQ(events[1].data2, 2);  // 127/66 rounded
}

// Raw numbers and values are limited to the MIDI range instead of being refused: controller 200
// becomes 127 and value -4 becomes 0, while 64.5 goes out as 64. The kind is read without regard
// to case, and a channel of 0 or none goes out as 0. A program change ignores its value, so the 99
// is nowhere in the result.
TEST_F(SongMidiEventsTest, RawMessages) {
    ojson named = raw(0, "pc", 3, 5, 99);
    named["text"] = "Solo patch";
    const auto events = build({raw(10, "cc", 0, 200, 64.5), raw(20, "CC", -1, 7, -4), named});
    EXPECT_EQ(simple(events), (std::vector<Ev>{{0, "pc", 2, 5, std::nullopt},
                                               {10, "cc", 0, 127, 64},
                                               {20, "cc", 0, 7, 0}}));
    // The marker's text becomes the note when there is one; otherwise the note is built from the
    // number actually sent, 127 rather than 200.
    EXPECT_EQ(notes(events), (std::vector<QString>{"Solo patch", "CC 127", "CC 7"}));
}

// The pedal and the raw CC are listed before both program changes, yet the program changes come
// out first at 500 ms. The pedal's re-arm has its own time, 530, and so comes last.
TEST_F(SongMidiEventsTest, ProgramChangeComesFirstAtEqualTimes) {
    const auto events = build({marker("pedal", 500, 1), raw(500, "cc", 1, 10, 1),
                               raw(500, "pc", 1, 3, 0), device(500, "xr18", "snapshot", 4)});
    ASSERT_EQ(events.size(), 5u);
    EXPECT_EQ(events[0].kind, "pc");
    EXPECT_EQ(events[0].data1, 3);
    EXPECT_EQ(events[1].kind, "pc");
    EXPECT_EQ(events[1].data1, 3);  // snapshot 4 goes out as program 3
    EXPECT_EQ(events[2].data1, 75);  // then block, then raw CC, in creation order
    EXPECT_EQ(events[3].data1, 10);
    EXPECT_EQ(events[4].abs_ms, 530);
}

// The marker value plays no part for these controls: both markers have 0, yet a 127 goes out
// first. The block pulse is held for 30 ms and the footswitch press for 60, as with pedal and
// footswitch markers.
TEST_F(SongMidiEventsTest, PulseAndMomentaryControlsUseFixedHolds) {
    const auto events = build({device(0, "headrush", "block02_toggle", 0),
                               device(1000, "headrush", "fs03_press", 0)});
    EXPECT_EQ(simple(events), (std::vector<Ev>{{0, "cc", 0, 76, 127},
                                               {30, "cc", 0, 76, 0},
                                               {1000, "cc", 0, 51, 127},
                                               {1060, "cc", 0, 51, 0}}));
    EXPECT_EQ(events[1].note, "Block 2 toggle release");
}

// Covers both misses, an unknown profile and an unknown control in a known one. Each marker is
// skipped without an error.
TEST_F(SongMidiEventsTest, MissingProfileOrControlIsSilent) {
    EXPECT_TRUE(build({device(0, "not-installed", "x", 1), device(0, "xr18", "nope", 1)}).empty());
}

// A marker with commands stands for its commands. They take over the parent's time, so the inner 0
// becomes 1500, but not its text. A marker without commands expands to itself.
TEST_F(SongMidiEventsTest, MultiCommandMarkersExpandAndStrip) {
    ojson multi = ojson::object();
    multi["type"] = "guide";
    multi["time_ms"] = 1500;
    multi["text"] = "parent";
    multi["commands"] = ojson::array({marker("pedal", 0, 1), device(0, "xr18", "ch02_mute", 1)});
    const auto expanded = expand_marker_commands(multi);
    ASSERT_EQ(expanded.size(), 2u);
    EXPECT_EQ(expanded[0]["time_ms"], 1500);
    EXPECT_FALSE(expanded[0].contains("text"));
    EXPECT_EQ(expand_marker_commands(marker("pedal", 3, 1)).size(), 1u);

    const auto events = build({multi});
    // The mute is a single message on the second channel, with nothing to follow it. The pedal's
    // re-arm at 1530 therefore sorts after it, although the pedal command came first.
    EXPECT_EQ(simple(events), (std::vector<Ev>{{1500, "cc", 0, 75, 127},
                                               {1500, "cc", 1, 1, 127},
                                               {1530, "cc", 0, 75, 0}}));

    const ojson plain_guide = marker("guide", 0, 0, "Verse");
    // Stripping looks at the types of the expanded commands: the multi marker loses its pedal and
    // leaves one device marker at 1500. The plain guide is kept unchanged and the separate pedal
    // marker goes.
    const auto stripped = strip_marker_types({multi, plain_guide, marker("pedal", 5, 1)},
                                             {"pedal"});
    ASSERT_EQ(stripped.size(), 2u);
    EXPECT_EQ(json_str(stripped[0], "type"), "device");
    EXPECT_EQ(stripped[0]["time_ms"], 1500);
    EXPECT_EQ(stripped[1], plain_guide);
    EXPECT_TRUE(strip_marker_types({plain_guide}, {"guide"}).empty());
}

// The tag writes the program as sent and the channel counted from 1, so the rig gives PC12@7. The
// channel argument counts from 0, so 2 shows as @3 and takes the place of the rig's 7. Without a
// rig the song's program 5 is used on channel 1.
TEST_F(SongMidiEventsTest, ChannelAndLoadTag) {
    Rig rig;
    rig.program_number = 13;
    rig.channel = 7;
    EXPECT_EQ(lyric_load_tag(AnyRig{rig}, 0), "[midi: PC12@7]");
    EXPECT_EQ(lyric_load_tag(AnyRig{rig}, 0, nullptr, 2), "[midi: PC12@3]");
    EXPECT_EQ(lyric_load_tag(std::nullopt, 5), "[midi: PC5@1]");
    EXPECT_EQ(resolve_channel(std::nullopt, nullptr), 0);
    BoardRig board;
    board.rig_id = "b";
    EXPECT_EQ(resolve_channel(AnyRig{board}, &hr), 0);
    MidiBuildOptions o;
    o.channel = 6;
    o.markers = std::vector<ojson>{marker("pedal", 0, 1)};
    // Calls the builder directly because build() passes no rig and switches the program change
    // off; here the rig's program and the pedal events must share the chosen channel.
    for (const auto &e : build_midi_events(MidiSongInput{}, AnyRig{rig}, &hr, o)) EXPECT_EQ(e.channel, 6);
}

// The setup is written through one database object and read back by calls that get only the rig,
// so the values have to come from storage under the board's rig_id. No rig, or a plain Rig, gives
// empty context.
TEST_F(SongMidiEventsTest, SceneAndFootswitchContextFromTheRigDatabase) {
    BoardRig board;
    board.rig_id = "rig-1";
    EXPECT_TRUE(scene_context(std::nullopt).first.empty());
    EXPECT_TRUE(footswitch_context(AnyRig{Rig{}}).empty());

    RigDatabase db;
    Scene s{"Verse", "smart", {{1, true}}, std::nullopt, std::nullopt};
    ASSERT_TRUE(db.set_rig_scenes("rig-1", {s}));
    ASSERT_TRUE(db.set_rig_baseline("rig-1", {{2, true}}));
    ASSERT_TRUE(db.set_rig_footswitches("rig-1", {FootswitchAssign{2, "A", {}, "on", ""}}));
    const auto [scenes, baseline] = scene_context(AnyRig{board});
    EXPECT_EQ(scenes, std::vector<Scene>{s});
    EXPECT_EQ(baseline, (std::map<int, bool>{{2, true}}));
    EXPECT_EQ(footswitch_context(AnyRig{board}).size(), 1u);
    const RigMidiSetup setup = rig_midi_context(AnyRig{board});
    EXPECT_EQ(setup.scenes, std::vector<Scene>{s});
    EXPECT_EQ(setup.baseline, (std::map<int, bool>{{2, true}}));
    // Stops the test before the next line would index an empty list.
    ASSERT_EQ(setup.footswitches.size(), 1u);
    EXPECT_EQ(setup.footswitches[0].label, "A");

    // An unreadable database gives empty context, never an error.
    set_rig_db_path_override(home());
    EXPECT_TRUE(scene_context(AnyRig{board}).first.empty());
    EXPECT_TRUE(footswitch_context(AnyRig{board}).empty());
}

// Passes a whole song instead of separate markers, in no order of time. The fader leaves its value
// at the default 0, which is 0 dB and goes out as 95. Since build() is not used, the song's
// program 9 is sent as well, at time 0.
TEST_F(SongMidiEventsTest, SongRecordsAreReadThroughTheirDictionaryForm) {
    SongModel song;
    song.midi_pc = 9;
    GuideMarker pedal;
    pedal.type = "pedal";
    pedal.time_ms = 100;
    pedal.value = 2;
    GuideMarker fader;
    fader.type = "device";
    fader.time_ms = 200;
    fader.profile = "xr18";
    fader.control = "ch02_fader";
    GuideMarker raw_pc;  // raw channel 0 goes out on channel 1
    raw_pc.type = "device";
    raw_pc.time_ms = 300;
    raw_pc.raw_kind = "pc";
    raw_pc.raw_number = 4;
    GuideMarker cue;  // a spoken cue sends nothing
    cue.text = "Verse";
    song.guide_markers = {cue, raw_pc, fader, pedal};
    const auto events = build_midi_events(song, std::nullopt, &hr);
    EXPECT_EQ(simple(events), (std::vector<Ev>{{0, "pc", 0, 9, std::nullopt},
                                               {100, "cc", 0, 76, 127},
                                               {130, "cc", 0, 76, 0},
                                               {200, "cc", 0, 1, 95},
                                               {300, "pc", 0, 4, std::nullopt}}));
}

// The channel after @ counts from 1, so @16 becomes 15. A note without a second number gets
// velocity 127, while an explicit 0 is kept. Kinds that take no channel report 0, and START and
// CONTINUE have 0 as data1 too.
TEST(MidiTagBridge, CommandsBecomeEvents) {
    struct Case {
        const char *text;
        const char *kind;
        int channel;
        int data1;
        std::optional<int> data2;
    } cases[] = {{"PC5.2@3", "pc", 2, 5, 2},  {"CC7.100@16", "cc", 15, 7, 100},
                 {"N60@1", "note", 0, 60, 127}, {"N60.0@2", "note", 1, 60, 0},
                 {"SS12", "song_select", 0, 12, std::nullopt},
                 {"START", "start", 0, 0, std::nullopt}, {"CONTINUE", "continue", 0, 0, std::nullopt}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        const auto cmd = parse_command(c.text);
        ASSERT_TRUE(cmd.ok());
        const auto e = command_to_event(*cmd, 5);
        ASSERT_TRUE(e);
        EXPECT_EQ(simple({*e}), (std::vector<Ev>{{5, c.kind, c.channel, c.data1, c.data2}}));
        EXPECT_EQ(e->note, cmd->describe());
    }
    // System exclusive data travels in the payload, with the F0 and F7 frame bytes included.
    const auto sx = command_to_event(parse_command("SX F0 43 10 F7").value());
    ASSERT_TRUE(sx);
    EXPECT_EQ(sx->payload, QByteArray::fromHex("F04310F7"));
    // Any white space between the digits, as validation accepts it.
    for (const char *hex : {"F0\t43 10\nF7", "f04310f7", " F0 43\r\n10 F7 "}) {
        SCOPED_TRACE(hex);
        // Built from its fields instead of parsed text, so the white space reaches validate() and
        // command_to_event as written.
        MidiCommand spaced{KIND_SYSEX, 0, std::nullopt, 1, hex};
        EXPECT_TRUE(spaced.validate().isEmpty());
        const auto e = command_to_event(spaced);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->payload, QByteArray::fromHex("F04310F7"));
    }

    // Two kinds of failure are told apart: a kind that is not known sets the flag, a known kind
    // with a bad value does not.
    MidiCommand bogus;
    bogus.kind = "NRPN";
    QString error;
    bool unknown = false;
    EXPECT_FALSE(command_to_event(bogus, 0, {}, &error, &unknown));
    EXPECT_FALSE(error.isEmpty());
    EXPECT_TRUE(unknown);
    // PC128@1 parses without trouble and fails only on conversion. The flag is still true from the
    // call before, so this also checks that it is reset.
    EXPECT_FALSE(command_to_event(parse_command("PC128@1").value(), 0, {}, &error, &unknown));
    EXPECT_FALSE(unknown);
}

// Only enabled tags with the asked trigger are converted. A value out of range, such as PC200, is
// left out without failing the call.
TEST(MidiTagBridge, TagsByTrigger) {
    const auto play = *parse_tag_line("[midi@play: PC5@1, CC7.100@2]").value();
    auto disabled = *parse_tag_line("[midi@play: PC9@1]").value();
    disabled.enabled = false;
    auto timed = *parse_tag_line("[midi@00:02.000: CC1.1@1]").value();
    timed.note = "Intro";
    const auto out_of_range = *parse_tag_line("[midi@play: PC200@1]").value();

    const auto r = tags_to_events({timed, play, disabled, out_of_range}, TRIGGER_PLAY);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(simple(*r), (std::vector<Ev>{{0, "pc", 0, 5, std::nullopt},
                                           {0, "cc", 1, 7, 100}}));
    EXPECT_EQ((*r)[0].note, "Program 5 ch1");

    // As with markers, the offset is added before the map: (2000 + 1000) / 2 = 1500. The other
    // order would give 2000. The tag's own note goes in front of the command's description.
    const auto t = tags_to_events({timed, play}, TRIGGER_TIME,
                                  [](double ms) { return ms / 2; }, 1000);
    ASSERT_TRUE(t.ok());
    ASSERT_EQ(t->size(), 1u);
    EXPECT_EQ((*t)[0].abs_ms, 1500);
    EXPECT_EQ((*t)[0].note, "Intro: CC 1 = 1 ch1");

    MidiCommandTag bad;
    bad.trigger = TRIGGER_PLAY;
    bad.commands = {MidiCommand{"NRPN", 1, std::nullopt, 1, {}}};
    // A command of unknown kind fails the whole call, even though the tag before it is valid; no
    // partial list is returned.
    const auto failed = tags_to_events({play, bad}, TRIGGER_PLAY);
    EXPECT_FALSE(failed.ok());
    EXPECT_FALSE(failed.error().isEmpty());
}
