/*
 * Fixes how song details are stored, read back and applied. A details record is written as an
 * ordered map that leaves out defaults, is read back leniently, and is then merged into a package
 * song, where its values are scaled and clamped. Track overrides travel inside the record, are
 * looked up by audio file name and change a track entry in place. The later tests cover the MIDI
 * command texts: they are checked as lists, read from the settings by slot name and laid over a
 * package's settings object.
 */
#include "core/model/st4_song_details.h"

#include "print_qt.h"
#include "support/temp_env.h"

#include <QSettings>
#include <gtest/gtest.h>

using namespace qv;

TEST(St4SongDetails, DefaultsWriteEmptyMapAndKeyOrderFollowsTheFormat) {
    // An untouched record writes no keys at all, so each key in a stored map stands for a value
    // somebody set.
    EXPECT_EQ(dump_json(St4SongDetails{}.to_dict(), -1), "{}");
    EXPECT_TRUE(St4SongDetails{}.is_default());

    // Zeros count here: a start time of 0.0 and metronome type 0 must still be written, because
    // for these fields zero is a choice and not the unset state.
    St4SongDetails s;
    s.year = 1999;
    s.color = 3;
    s.key = "Am";
    s.notes = "n";
    s.keywords = {"rock"};
    s.volume = -3.5;
    s.pitch = 2;
    s.tune = -10;
    s.speed = 1.1;
    s.start_time_s = 0.0;
    s.end_time_s = 120.0;
    s.fade_in_s = 1.0;
    s.fade_out_s = 2.0;
    s.metronome_mode = 1;
    s.metronome_type = 0;
    s.chord_transpose = -2;
    s.pitch_to_chords = true;
    s.font_size = 30;
    s.scroll_speed = 1.5;
    s.timecode_offset = 0.25;
    s.midi_trigger = "PC1@1";
    s.bake_performance = true;
    s.bake_eq = true;
    // The override's members are positional: name, color, transpose, mute, volume, pan. Transpose
    // false is written too, since only an unset transpose is left out.
    s.tracks.set("Bass.wav", St4TrackOverride{"Bass", 2, false, true, -6.0, 50.0});
    s.tracks.set("Keys.wav", St4TrackOverride{});
    const ojson d = s.to_dict();
    // The text is compared as a whole, so moving a key in to_dict breaks this test even when every
    // value stays right. Speed and the trim times come after timecode_offset, not beside pitch and
    // tune.
    EXPECT_EQ(dump_json(d, -1),
              R"({"year":1999,"color":3,"key":"Am","notes":"n","keywords":["rock"],"volume":-3.5,)"
              R"("pitch":2,"tune":-10,"fade_in_s":1.0,"fade_out_s":2.0,"metronome_mode":1,)"
              R"("chord_transpose":-2,"timecode_offset":0.25,"speed":1.1,"start_time_s":0.0,)"
              R"("end_time_s":120.0,"metronome_type":0,"pitch_to_chords":true,"font_size":30,)"
              R"("scroll_speed":1.5,"midi_trigger":"PC1@1","bake_performance":true,"bake_eq":true,)"
              R"("tracks":{"Bass.wav":{"name":"Bass","color":2,"transpose":false,"mute":true,)"
              R"("volume":-6.0,"pan":50.0}}})");
    St4SongDetails back = St4SongDetails::from_dict(d);
    s.tracks.remove("Keys.wav");  // default overrides are not written
    EXPECT_EQ(back, s);
}

TEST(St4SongDetails, LenientReading) {
    // Zero is no usable speed, font size or scroll speed, so these three fall back to 1.0, 22 and
    // 1.2. Metronome type 0 is a real choice and stays 0. Null reads like a missing key.
    const auto s = St4SongDetails::from_dict(ojson::parse(
        R"({"speed": 0, "font_size": 0, "scroll_speed": 0, "metronome_type": 0, "year": null,
            "color": null, "key": null, "start_time_s": null, "end_time_s": 30,
            "tracks": {"A.wav": {"name": null, "volume": null, "transpose": null, "mute": false}}})"));
    EXPECT_DOUBLE_EQ(s.speed, 1.0);
    EXPECT_EQ(s.font_size, 22);
    EXPECT_DOUBLE_EQ(s.scroll_speed, 1.2);
    EXPECT_EQ(s.metronome_type, 0);
    EXPECT_FALSE(s.year);
    // Color has no unset state: null becomes 0, while year and start time stay empty optionals.
    EXPECT_EQ(s.color, 0);
    EXPECT_FALSE(s.start_time_s);
    EXPECT_EQ(s.end_time_s, 30.0);
    const auto *o = s.tracks.find("A.wav");
    // The pointer is checked first because the next lines dereference it. Unset and false differ:
    // the null transpose stays empty, whereas mute keeps its explicit false.
    ASSERT_TRUE(o);
    EXPECT_FALSE(o->transpose);
    EXPECT_EQ(o->mute, false);
    // A null in place of the whole map gives the default record instead of an error.
    EXPECT_EQ(St4SongDetails::from_dict(nullptr), St4SongDetails{});
}

TEST(St4SongDetails, TrackOverrideLookup) {
    St4SongDetails s;
    // With no overrides stored the lookup returns an empty optional.
    EXPECT_FALSE(s.track_override_for("Bass.wav"));
    s.tracks.set("Bass.wav", St4TrackOverride{"B1", 0, {}, {}, 0, 0});
    s.tracks.set("Bass_2.wav", St4TrackOverride{"B2", 0, {}, {}, 0, 0});
    s.tracks.set(".hidden", St4TrackOverride{"H", 0, {}, {}, 0, 0});
    s.tracks.set("Gtr.mp3", St4TrackOverride{"G", 0, {}, {}, 0, 0});
    struct Case { const char *file; const char *name; };
    // The extension does not matter, so Bass.mp3 and even plain Gtr find their entries. A _bt
    // ending is accepted, and Bass_2_bt.mp3 must reach Bass_2, not the shorter Bass. A shared
    // beginning is not enough: Bassline finds nothing, and _x.wav must not be caught by the
    // .hidden entry.
    const Case cases[] = {
        {"Bass.wav", "B1"},     {"Bass.mp3", "B1"},  {"Bass_bt.mp3", "B1"},
        {"Bass_2.mp3", "B2"},   {"Bass_2_bt.mp3", "B2"}, {"Bass_2.wav", "B2"},
        {"Bassline.mp3", ""},   {"_x.wav", ""},      {"Gtr.mp3", "G"},
        {"Gtr", "G"},           {"Drums.wav", ""},
    };
    for (const auto &c : cases) {
        const auto o = s.track_override_for(c.file);
        // A miss is turned into an empty name, so hits and misses can share one table column.
        EXPECT_EQ(o ? o->name : QString(), c.name) << c.file;
    }
}

TEST(St4SongDetails, MergeIntoPackageSongClamps) {
    struct Case {
        const char *name;
        St4SongDetails d;
        double duration;
        double scale;
        ojson expected;  // members checked
    };
    // Builds a default record and lets the case change only the fields it is about.
    auto details = [](auto f) {
        St4SongDetails d;
        f(d);
        return d;
    };
    // A start of 70 after an end of 50 drops the trim and gives the full 0 to 200. With scale 0.8
    // a start of 60 becomes 48, while an end of 500 becomes 400 and is cut to the duration of 200.
    // A scale of 0 would wipe out the times, so it counts as 1. Baked performance resets speed,
    // pitch and tune to neutral, whatever the record holds.
    const Case cases[] = {
        {"start after end", details([](auto &d) { d.start_time_s = 70; d.end_time_s = 50; }), 200, 1,
         {{"startTime", 0.0}, {"endTime", 200.0}}},
        {"no trim", St4SongDetails{}, 200, 1, {{"startTime", 0.0}, {"endTime", 200.0}}},
        {"scaled trim", details([](auto &d) { d.start_time_s = 60; d.end_time_s = 500; }), 200, 0.8,
         {{"startTime", 48.0}, {"endTime", 200.0}}},
        {"zero scale means 1", details([](auto &d) { d.start_time_s = 60; }), 200, 0,
         {{"startTime", 60.0}}},
        {"performance clamped",
         details([](auto &d) { d.speed = 2.0; d.pitch = 9; d.tune = -80; d.volume = 30; }), 10, 1,
         {{"speed", 1.5}, {"pitch", 6}, {"tune", -50}, {"volume", 12.0}}},
        {"performance baked",
         details([](auto &d) { d.speed = 2.0; d.pitch = 9; d.bake_performance = true; }), 10, 1,
         {{"speed", 1.0}, {"pitch", 0}, {"tune", 0}}},
        {"display clamps",
         details([](auto &d) {
             // The duration is 10 here, which is what cuts the fade in from 30 to 10; a negative
             // fade becomes 0.
             d.fade_in_s = 30; d.fade_out_s = -1; d.metronome_mode = 9; d.metronome_type = -1;
             // Transpose stops at 11, font size at 96 and scroll speed at 0.1 from below. The
             // timecode offset may be negative and passes unchanged.
             d.chord_transpose = 20; d.font_size = 200; d.scroll_speed = 0.01; d.timecode_offset = -5;
         }),
         10, 1,
         {{"fadeIn", 10.0}, {"fadeOut", 0.0}, {"metronomeMode", 3}, {"metronomeType", 0},
          {"chordTranspose", 11}, {"fontSize", 96}, {"scrollSpeed", 0.1}, {"timecodeOffset", -5.0}}},
        {"texts trimmed",
         details([](auto &d) { d.key = " Am "; d.notes = "  "; d.midi_trigger = "PC2@1 "; d.year = 1987; d.color = 4; }),
         10, 1, {{"key", "Am"}, {"notes", "keep"}, {"midiTrigger", "PC2@1"}, {"year", 1987}, {"color", 4}}},
    };
    for (const auto &c : cases) {
        ojson song = default_package_song_obj(c.duration, 2026);
        // Gives the song a text of its own, so the case with blank notes can show that they do not
        // overwrite it.
        song["notes"] = "keep";
        c.d.apply_to_song_obj(song, c.duration, c.scale);
        // Only the listed members are compared. A key the merge failed to write fails too, as its
        // lookup yields null.
        for (auto it = c.expected.begin(); it != c.expected.end(); ++it)
            EXPECT_EQ(song[it.key()], it.value()) << c.name << " " << it.key();
    }
}

TEST(St4SongDetails, TransposeRulesAndOverrideApply) {
    EXPECT_FALSE(default_transpose_for_role("Drums"));
    EXPECT_FALSE(default_transpose_for_role("Click/Guide"));
    EXPECT_TRUE(default_transpose_for_role("Bass"));
    // Without an override the role alone decides.
    EXPECT_TRUE(resolved_transpose("Bass", std::nullopt));
    // An explicit transpose wins over the role, so even drums can be made to follow. In the next
    // case the override exists but leaves transpose unset, and the role default for bass applies
    // again.
    EXPECT_TRUE(resolved_transpose("Drums", St4TrackOverride{"", 0, true, {}, 0, 0}));
    EXPECT_TRUE(resolved_transpose("Bass", St4TrackOverride{"x", 0, {}, {}, 0, 0}));

    ojson track = {{"name", "Bass"}, {"transpose", true}};
    St4TrackOverride{"  Low end ", 5, false, true, -6, 20}.apply(track);
    // Volume and pan are set on the override but do not reach the track entry. Name and transpose
    // keep their places in the map; color and mute are appended.
    EXPECT_EQ(dump_json(track, -1), R"({"name":"Low end","transpose":false,"color":5,"mute":true})");
    ojson untouched = {{"name", "Bass"}};
    // A blank name, color 0 and unset flags mean no change, so the entry keeps its name and gains
    // no keys.
    St4TrackOverride{"   ", 0, {}, {}, 0, 0}.apply(untouched);
    EXPECT_EQ(dump_json(untouched, -1), R"({"name":"Bass"})");
}

TEST(St4CommandSlots, ValidateCommandList) {
    EXPECT_FALSE(validate_command_list(""));
    // A result without a value means the list is valid; blank items between commas are skipped.
    EXPECT_FALSE(validate_command_list("PC1@1, , CC7.1@2"));
    // The message quotes the item as typed, including the space after the comma.
    EXPECT_EQ(validate_command_list("PC1@1, XX"), "unrecognized MIDI command: ' XX'");
    // All problems of a command are reported together, joined by a semicolon, not just the first.
    EXPECT_EQ(validate_command_list("PC200@0"),
              "PC: first value 200 out of range 0-127; PC: channel 0 out of range 1-16");
}

TEST(St4CommandSlots, GlobalCommandsOverlay) {
    ojson settings = {{"midi_loadCommand", "PC9@1"}};
    // A blank slot leaves the package's own command alone, and a filled one is trimmed before it
    // is stored.
    apply_global_midi_commands(settings, {{"load", "  "}, {"start", " START "}});
    EXPECT_EQ(dump_json(settings, -1), R"({"midi_loadCommand":"PC9@1","midi_startCommand":"START"})");

    // Action slots count from 1 but the list counts from 0: action3 goes to index 2 and action16
    // to index 15. The list is created with 16 entries even though only two are set.
    apply_global_midi_commands(settings, {{"action3", "PC3@1"}, {"action16", "STOP"}});
    ASSERT_TRUE(settings["midi_actionCommands"].is_array());
    const auto &list = settings["midi_actionCommands"];
    ASSERT_EQ(list.size(), 16u);
    EXPECT_EQ(list[2], "PC3@1");
    EXPECT_EQ(list[15], "STOP");
    EXPECT_EQ(list[0], "");

    ojson existing = {{"midi_actionCommands", {"A", "B"}}};
    // Even without any slot texts an existing short list is padded to 16, and its entries keep
    // their positions.
    apply_global_midi_commands(existing, {});
    EXPECT_EQ(existing["midi_actionCommands"].size(), 16u);
    EXPECT_EQ(existing["midi_actionCommands"][1], "B");
    ojson long_list = {{"midi_actionCommands", ojson::array()}};
    // Twenty entries are cut down to 16, so the list has the same length whatever came in.
    for (int i = 0; i < 20; ++i) long_list["midi_actionCommands"].push_back(std::to_string(i));
    apply_global_midi_commands(long_list, {{"action1", "X"}});
    EXPECT_EQ(long_list["midi_actionCommands"].size(), 16u);
    EXPECT_EQ(long_list["midi_actionCommands"][0], "X");
}

// These tests write to QSettings, so they run on the TempEnvTest fixture, unlike the plain tests
// above.
class St4CommandSettings : public qv::test::TempEnvTest {};

TEST_F(St4CommandSettings, SlotsComeFromSettingsKeys) {
    EXPECT_EQ(st4_command_slots().size(), 20);
    EXPECT_EQ(st4_command_slots().last(), "action16");
    // The settings key is the slot name behind the prefix st4_midi_cmd_. Separate QSettings
    // objects see each other's values, so nothing needs to be passed along.
    QSettings().setValue("st4_midi_cmd_ends", "STOP");
    QSettings().setValue("st4_midi_cmd_action2", "PC2@1");
    const auto slot_texts = read_st4_command_slots();
    EXPECT_EQ(slot_texts.value("ends"), "STOP");
    EXPECT_EQ(slot_texts.value("load"), "");
    ojson settings = ojson::object();
    // The texts go straight from the settings into the overlay. The slot ends lands in
    // midi_playbackEndsCommand, so the target key cannot be formed from the slot name alone.
    apply_global_midi_commands(settings, slot_texts);
    EXPECT_EQ(settings["midi_playbackEndsCommand"], "STOP");
    EXPECT_EQ(settings["midi_actionCommands"][1], "PC2@1");
}
