/*
 * Checks markers that send one or several commands, kept as JSON records. A record with one
 * command holds its payload as flat fields; with several, a "commands" list is added and the flat
 * fields mirror the first entry. Reading gives a list of payloads in both forms, and writing swaps
 * payloads without touching where the marker sits. The other tests cover how a menu pick becomes a
 * payload, how a payload is labelled in a row, and which device a marker belongs to.
 */
#include "core/markers/marker_commands.h"

#include <gtest/gtest.h>

using namespace qv;

namespace {

ojson block(int slot) { return {{"type", "pedal"}, {"value", slot}, {"text", std::to_string(slot)}}; }
ojson scene(const char *name) { return {{"type", "scene"}, {"value", 0}, {"text", name}}; }

// Adds the fields of a pedal command to a fresh device record, plus a private "_key", so that
// tests can see whether replacing commands disturbs anything else.
ojson placed(qint64 ms) {
    ojson m = device_marker_record(ms);
    m["type"] = "pedal";
    m["value"] = 3;
    m["text"] = "3";
    m["_key"] = 7;
    return m;
}

} // namespace

TEST(MarkerCommands, SeveralPayloadsMirrorTheFirstAndOneIsAPlainMarkerAgain) {
    ojson m = placed(1500);
    const ojson before = m;
    // A plain marker reads as its own one payload.
    ASSERT_EQ(marker_commands(m).size(), 1u);
    // Only the command fields are read out; time, duration and "_key" are not part of the payload.
    EXPECT_EQ(marker_commands(m)[0], block(3));

    apply_marker_commands(m, {block(3), scene("Lead")});
    EXPECT_EQ(json_str(m, "type"), QStringLiteral("pedal"));  // the first payload, flat
    EXPECT_EQ(json_int(m, "value"), 3);
    ASSERT_TRUE(m.contains("commands"));
    // The list holds the first payload too, so it is complete by itself and the flat copy is an
    // addition.
    EXPECT_EQ(m["commands"].size(), 2u);
    EXPECT_EQ(marker_commands(m), (std::vector<ojson>{block(3), scene("Lead")}));
    // Placement and private keys are never touched.
    for (const char *key : {"time_ms", "duration", "alignment", "is_end_aligned", "file", "_key"})
        EXPECT_EQ(m[key], before[key]) << key;

    // Back to one command: the same record a menu placement makes, no "commands".
    apply_marker_commands(m, {block(3)});
    // Comparing the whole record also proves that the "commands" list was removed, not left with a
    // single entry.
    EXPECT_EQ(m, before);
    // An empty list changes nothing.
    apply_marker_commands(m, {});
    EXPECT_EQ(m, before);
    // Fields of the old first payload that the new one lacks do not linger.
    ojson dev = placed(0);
    apply_marker_commands(dev, {ojson{{"type", "device"}, {"profile", "generic"}, {"raw_kind", "pc"}, {"raw_channel", 2},
                                      {"raw_number", 5}, {"value", 0}, {"text", "PC 5 · ch2"}}});
    // A scene has none of the raw fields a device command brings, so the old ones must be erased
    // and not just overwritten.
    apply_marker_commands(dev, {scene("Clean")});
    for (const char *key : {"profile", "raw_kind", "raw_channel", "raw_number"}) EXPECT_FALSE(dev.contains(key)) << key;
}

// The picked text is read as a number where possible. A pedal text that is no number gets value 0
// and keeps its text, while a footswitch needs the number and yields nothing without it. Guides
// send no command.
TEST(MarkerCommands, MenuPicksBecomeThePayloadsAMenuPlacementWouldMake) {
    // Pairs a footswitch number with its label. Number 2 takes the label from here, and 3, which
    // is not listed, falls back to "FS 3".
    const LabelList fs = {{"2", "FS 2 - Boost"}};
    struct Case { const char *text; const char *type; std::optional<ojson> expected; };
    const Case cases[] = {
        {"4", "pedal", ojson{{"type", "pedal"}, {"value", 4}, {"text", "4"}}},
        {"x", "pedal", ojson{{"type", "pedal"}, {"value", 0}, {"text", "x"}}},
        {"Lead", "scene", ojson{{"type", "scene"}, {"value", 0}, {"text", "Lead"}}},
        {"2", "footswitch", ojson{{"type", "footswitch"}, {"value", 2}, {"text", "FS 2 - Boost"}}},
        {"3", "footswitch", ojson{{"type", "footswitch"}, {"value", 3}, {"text", "FS 3"}}},
        {"Boost", "footswitch", std::nullopt},
        {"Verse", "guide", std::nullopt},
    };
    for (const Case &c : cases)
        EXPECT_EQ(make_command(QString::fromUtf8(c.text), QString::fromUtf8(c.type), fs), c.expected)
            << c.text << " " << c.type;
}

// A pedal is looked up by its value in the block list first, then shows its own text, then "Block"
// with the number. The other types use their text, with a prefix for footswitches and scenes, and
// a general word when there is none.
TEST(MarkerCommands, RowLabels) {
    const LabelList blocks = {{"1", "Block 1 - Amp"}, {"2", "Block 2"}};
    struct Case { ojson command; const char *label; };
    const Case cases[] = {
        {block(1), "Block 1 - Amp"},
        {block(2), "Block 2"},
        {ojson{{"type", "pedal"}, {"value", 9}, {"text", "9"}}, "9"},
        {ojson{{"type", "pedal"}, {"value", 9}}, "Block 9"},
        {ojson{{"type", "footswitch"}, {"value", 1}, {"text", "FS 1 - Solo"}}, "Footswitch - FS 1 - Solo"},
        {ojson{{"type", "footswitch"}, {"value", 1}}, "Footswitch"},
        {scene("Lead"), "MultiBlock - Lead"},
        {ojson{{"type", "scene"}}, "MultiBlock"},
        {ojson{{"type", "device"}, {"text", "Main → -5 dB"}}, "Main → -5 dB"},
        {ojson{{"type", "device"}}, "Command"},
    };
    for (const Case &c : cases) EXPECT_EQ(command_label(c.command, blocks), QString::fromUtf8(c.label)) << c.command.dump();
}

TEST(MarkerCommands, TheDeviceOfAMarker) {
    // Stands in for the lookup of the profile that owns a marker type: only pedals have an owner
    // here, so scenes must fall through to the active profile.
    const auto owner = [](const QString &type) {
        return type == QLatin1String("pedal") ? QStringLiteral("headrush") : QString();
    };
    struct Case { ojson marker; const char *active; const char *expected; };
    // A profile named by a device command comes first, even when it is the second command of a
    // pedal marker whose type has an owner. Next comes the owner of the type, then the active
    // profile, which may be empty.
    const Case cases[] = {
        {ojson{{"type", "device"}, {"profile", "xr18"}}, "generic", "xr18"},
        {ojson{{"type", "pedal"}, {"commands", ojson::array({block(1), ojson{{"type", "device"}, {"profile", "xr18"}}})}},
         "", "xr18"},
        {block(1), "generic", "headrush"},
        {scene("Lead"), "generic", "generic"},
        {scene("Lead"), "", ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(marker_profile_id(c.marker, owner, QString::fromLatin1(c.active)), QString::fromLatin1(c.expected))
            << c.marker.dump();
}

TEST(MarkerCommands, ANamedProgramChangeCarriesItsRawLabelWithTheUsersName) {
    // The key is made of kind, channel and number, so the name applies to program 5 on channel 1
    // only.
    const std::map<QString, QString> names = {{QStringLiteral("pc:1:5"), QStringLiteral("Verse patch")}};
    const ojson named = raw_program_change_payload(QStringLiteral("generic"), ojson{{"raw_kind", "pc"}, {"raw_channel", 1}, {"raw_number", 5}}, names);
    // The user's name replaces "PC 5" in the text, while the channel is still appended. Value and
    // glide are filled in although the input lacks them.
    EXPECT_EQ(named, (ojson{{"type", "device"}, {"profile", "generic"}, {"raw_kind", "pc"}, {"raw_channel", 1},
                            {"raw_number", 5}, {"value", 0}, {"glide", false}, {"text", "Verse patch · ch1"}}));
    // Without channel and number: channel 1, program 0.
    const ojson bare = raw_program_change_payload(QStringLiteral("generic"), ojson{{"raw_kind", "pc"}}, {});
    EXPECT_EQ(json_int(bare, "raw_channel"), 1);
    EXPECT_EQ(json_int(bare, "raw_number"), 0);
    EXPECT_EQ(json_str(bare, "text"), QStringLiteral("PC 0 · ch1"));
}
