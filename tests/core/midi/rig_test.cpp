/*
 * Checks the plain rig records and the rules that turn them into MIDI numbers. Rigs carry numbers
 * and channels counted from 1, while the resolve functions return values counted from 0, take a
 * fallback for rigs that have none, and clamp to the MIDI range. Controllers come from the rig's
 * own sounds first and otherwise from the device profile, which is looked up by id in a
 * process-wide registry. The remaining tests pin the JSON form of the records: key order, explicit
 * nulls, and defaults for absent keys.
 */
#include "core/midi/rig.h"

#include <gtest/gtest.h>

using namespace qv;

TEST(RigModel, ProgramChangeFromBoardNumber) {
    struct Case {
        int number;
        int pc;
    } cases[] = {{1, 0}, {0, 0}, {-3, 0}, {12, 11}, {128, 127}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.number);
        Rig rig;
        rig.program_number = c.number;
        EXPECT_EQ(rig.program_change(), c.pc);
        // The fallback 40 is never used: a library rig always has a number, and 0 or -3 is raised
        // to program 0 instead of counting as unset.
        EXPECT_EQ(resolve_program(AnyRig{rig}, 40), c.pc);
    }
    BoardRig board;
    board.rig_id = "r1";
    EXPECT_FALSE(board.has_pc());
    EXPECT_FALSE(board.program_change());
    // A board rig may have no number, and then the fallback is returned as it stands, with nothing
    // subtracted.
    EXPECT_EQ(resolve_program(AnyRig{board}, 9), 9);
    board.program_number = 5;
    EXPECT_EQ(board.program_change(), 4);
    EXPECT_EQ(resolve_program(AnyRig{board}, 9), 4);
    // The fallback is clamped as well, so -4 becomes 0.
    EXPECT_EQ(resolve_program(std::nullopt, -4), 0);
    EXPECT_EQ(resolve_program(std::nullopt, 17), 17);
}

TEST(RigModel, ChannelResolution) {
    Rig rig;
    rig.program_number = 1;
    EXPECT_EQ(resolve_channel_index(AnyRig{rig}), DEFAULT_MIDI_CHANNEL_INDEX);
    // Channel 0 counts as unset and gives the fallback 3, while 40 further down is out of range
    // and is clamped to the last index, 15.
    rig.channel = 0;
    EXPECT_EQ(resolve_channel_index(AnyRig{rig}, 3), 3);
    rig.channel = 2;
    EXPECT_EQ(resolve_channel_index(AnyRig{rig}), 1);
    rig.channel = 40;
    EXPECT_EQ(resolve_channel_index(AnyRig{rig}), 15);
    EXPECT_EQ(resolve_channel_index(AnyRig{BoardRig{}}), 6);

    HeadRushProfile hr;
    EXPECT_EQ(hr.channel_index(&rig), 15);
    // Without a rig the profile uses its own default channel, index 0 here, not the 6 that
    // resolve_channel_index falls back to.
    EXPECT_EQ(hr.channel_index(nullptr), 0);
}

TEST(RigModel, PedalControllerResolution) {
    HeadRushProfile hr;
    Rig rig;
    rig.program_number = 3;
    rig.sounds = {RigSound{"Clean", 20, 100, 10}, RigSound{"Lead", std::nullopt, 127, 0},
                  RigSound{"Dirt", std::nullopt, 127, 0}};
    // The third sound has no controller, so the profile supplies 55 + 3 = 58, with the on and off
    // values still taken from the sound.
    EXPECT_EQ(resolve_pedal_cc(&rig, 3, hr), (PedalCc{58, 127, 0}));
    EXPECT_EQ(resolve_pedal_cc(&rig, 1, hr), (PedalCc{20, 100, 10}));
    // There is no fourth sound, so both the controller and the 127/0 pair are defaults.
    EXPECT_EQ(resolve_pedal_cc(&rig, 4, hr), (PedalCc{59, 127, 0}));
    EXPECT_EQ(resolve_pedal_cc(nullptr, 1, hr), (PedalCc{56, 127, 0}));
    // A controller above the range is clamped to 127 and the sound's own on value of 90 is kept.
    rig.sounds[2].cc = 200;
    rig.sounds[2].cc_on = 90;
    EXPECT_EQ(resolve_pedal_cc(&rig, 3, hr), (PedalCc{127, 90, 0}));
}

TEST(RigModel, HeadRushConventions) {
    HeadRushProfile hr;
    EXPECT_EQ(hr.block_toggle_cc(1), 75);
    EXPECT_EQ(hr.block_toggle_cc(14), 88);
    std::vector<int> fs;
    for (int n : HeadRushProfile::assignable_footswitches()) fs.push_back(*hr.footswitch_cc(n));
    // The list jumps from 53 to 56, so a controller can't be worked out by adding a fixed offset
    // to the switch's position.
    EXPECT_EQ(fs, (std::vector<int>{50, 51, 52, 53, 56, 57, 58, 59}));
    EXPECT_EQ(hr.default_cc_for_slot(1), 56);
}

namespace {
// Overrides four methods and leaves block toggles to the base class, which has none to offer, so
// block_toggle_cc returns an empty optional.
class TestDevice final : public MidiDeviceProfile {
public:
    QString id() const override { return "testdev"; }
    QString name() const override { return "Test"; }
    int default_channel() const override { return 3; }
    int default_cc_for_slot(int slot) const override { return 10 + slot; }
};
} // namespace

TEST(RigModel, ProfileRegistry) {
    // An unknown id gives the HeadRush profile rather than null, so a rig naming an unregistered
    // device still resolves.
    EXPECT_EQ(get_device_profile("nonexistent")->id(), "headrush");
    EXPECT_EQ(get_device_profile("headrush")->name(), "HeadRush");
    register_device_profile(std::make_shared<TestDevice>());
    auto dev = get_device_profile("testdev");
    EXPECT_EQ(dev->name(), "Test");
    EXPECT_FALSE(dev->block_toggle_cc(1));
    // The default channel 3 counts from 1, which makes the index 2.
    EXPECT_EQ(dev->channel_index(nullptr), 2);
}

TEST(RigModel, RecordsRoundTripWithEveryKey) {
    Rig rig{7, "Crunch", {RigSound{"A", 30, 127, 0}, RigSound{}}, 4, "headrush"};
    const ojson d = rig.to_dict();
    // Compared as text because key order matters, and so does the null written for a sound without
    // a controller.
    EXPECT_EQ(d.dump(), R"({"program_number":7,"name":"Crunch","sounds":[{"name":"A","cc":30,)"
                        R"("cc_on":127,"cc_off":0},{"name":"","cc":null,"cc_on":127,"cc_off":0}],)"
                        R"("channel":4,"device_id":"headrush"})");
    EXPECT_EQ(Rig::from_dict(d), rig);
    // Without its identifying key a record is refused; for a board rig, below, that key is rig_id.
    EXPECT_FALSE(Rig::from_dict(ojson::parse(R"({"name":"x"})")));

    BoardRig board;
    board.rig_id = "abc";
    board.name = "Lead";
    board.color = 3;
    board.blocks = {BlockToggle{1, "Amp", 75}, BlockToggle{2, "", 76}};
    board.blocks_synced = true;
    board.sort_order = 4;
    const ojson bd = board.to_dict();
    std::vector<std::string> keys;
    for (auto it = bd.begin(); it != bd.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"rig_id", "name", "color", "program_number",
                                              "blocks", "source", "synced_at", "blocks_synced",
                                              "dirty", "sort_order"}));
    EXPECT_TRUE(bd["program_number"].is_null());
    EXPECT_EQ(BoardRig::from_dict(bd), board);
    // A block with no name is labelled by its slot number, 2, not by its index in the list.
    EXPECT_EQ(board.blocks[1].label(), "Block 2");
    EXPECT_FALSE(BoardRig::from_dict(ojson::parse(R"({"name":"x"})")));
}

TEST(RigModel, SceneSlotsAreTextKeysReadBackAsIntegers) {
    Scene s;
    s.name = "Verse";
    s.block_states = {{2, true}, {10, false}};
    const ojson d = s.to_dict();
    EXPECT_EQ(d["block_states"].dump(), R"({"2":true,"10":false})");
    const Scene back = Scene::from_dict(d);
    EXPECT_EQ(back.block_states, (std::map<int, bool>{{2, true}, {10, false}}));
    // The kind was never set above, so this is the default.
    EXPECT_EQ(back.kind, "smart");
    // A null map reads as no block states instead of failing the whole scene.
    EXPECT_TRUE(Scene::from_dict(ojson::parse(R"({"name":"x","block_states":null})"))
                    .block_states.empty());
}

TEST(RigModel, FootswitchDefaults) {
    const auto f = FootswitchAssign::from_dict(ojson::parse(R"({"number":4,"label":"Solo"})"));
    EXPECT_EQ(f.mode, "momentary");
    EXPECT_EQ(f.number, 4);
    EXPECT_FALSE(f.cc);
    EXPECT_EQ(FootswitchAssign::from_dict(f.to_dict()), f);
}
