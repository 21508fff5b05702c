/*
 * Checks MIDI device profiles: the curves that turn decibels, pan and other values into controller
 * numbers, and the profiles themselves. A profile list starts from the built-in ones, is then
 * changed or extended by JSON files in a user folder, and gets its labels from separate overlay
 * files. Names for raw MIDI messages share the overlay file of the generic profile, and named
 * presets of them have a file of their own. Savers that merge read the old file first and must
 * refuse when they cannot. The fixture points the user folder into a temporary one, and tests
 * write files there before loading.
 */
#include "core/midi/device_profile.h"
#include "core/midi/midi_paths.h"
#include "support/temp_env.h"

#include <QDir>
#include <QFile>
#include <QSettings>
#include <gtest/gtest.h>
#include <functional>

using namespace qv;
using qv::test::read_all;

namespace {

class DeviceProfileTest : public qv::test::TempEnvTest {
protected:
    void SetUp() override {
        // The base class has to run first, since the folder's path is taken from the environment
        // it prepares.
        TempEnvTest::SetUp();
        set_user_midi_profile_dir_override(profile_dir());
    }
    void TearDown() override {
        // The override is cleared before the base class cleans up, so it does not outlive the
        // folder it names.
        set_user_midi_profile_dir_override({});
        TempEnvTest::TearDown();
    }
    QString profile_dir() const { return path("data/midi_profiles"); }
    // Writes into the same folder the override points to, so the next load sees the file.
    void put(const QString &name, const QByteArray &bytes) {
        write_file("data/midi_profiles/" + name, bytes);
    }
};

// Keeps the order of the list, which is part of what the tests check.
std::vector<QString> ids(const std::vector<DeviceProfile> &profiles) {
    std::vector<QString> out;
    for (const auto &p : profiles) out.push_back(p.id);
    return out;
}

} // namespace

// The level is first mapped to 0..1 and then scaled to 127. On the top part of the curve 0 dB is
// 0.75, and 0.75 * 127 = 95.25 gives 95. Levels above 10 dB and below -90 dB are held at the ends.
TEST(FaderLaw, DbToControllerTable) {
    struct Case {
        double db;
        int cc;
    } cases[] = {{10, 127}, {20, 127}, {0, 95}, {-10, 64}, {-30, 32}, {-60, 8}, {-90, 0},
                 {-200, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.db);
        EXPECT_EQ(db_to_cc(c.db), c.cc);
    }
}

// Going to the fader position and back must return the same level on every part of the curve, so a
// change to one direction needs the matching change in the other.
TEST(FaderLaw, InverseMatchesEverySegment) {
    for (double db : {10.0, 0.0, -5.0, -10.0, -20.0, -30.0, -40.0, -50.0, -70.0, -90.0}) {
        SCOPED_TRACE(db);
        EXPECT_NEAR(fader_float_to_db(db_to_fader_float(db)), db, 1e-9);
    }
    EXPECT_DOUBLE_EQ(fader_float_to_db(2.0), 10.0);
    EXPECT_DOUBLE_EQ(fader_float_to_db(-1.0), -90.0);
    EXPECT_DOUBLE_EQ(cc_to_db(127), 10.0);
    // Controller numbers above 127 are treated as 127.
    EXPECT_DOUBLE_EQ(cc_to_db(500), 10.0);
    // 64 / 127 is just over half way, on the part where the level is position * 40 - 30, about
    // -9.84 dB.
    EXPECT_NEAR(cc_to_db(64), 64.0 / 127 * 40 - 30, 1e-12);
}

// Full left is 1 and not 0, which puts 64 exactly in the middle between 1 and 127. The values fit
// 64 + 0.63 * pan: 50 gives 95.5 and ends at 96, while -50 gives 32.5 and ends at 32.
TEST(PanLaw, Table) {
    struct Case {
        double pan;
        int cc;
    } cases[] = {{-100, 1}, {-50, 32}, {0, 64}, {50, 96}, {100, 127}, {-400, 1}, {400, 127}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.pan);
        EXPECT_EQ(pan_to_cc(c.pan), c.cc);
    }
}

TEST_F(DeviceProfileTest, BuiltInsWithoutUserFolder) {
    const auto list = list_device_profiles();
    // Stops the test on a mismatch because the profiles are picked by position below.
    ASSERT_EQ(ids(list), (std::vector<QString>{"xr18", "headrush", "generic"}));
    const DeviceProfile &xr = list[0];
    EXPECT_EQ(xr.controls.size(), 105u);
    EXPECT_EQ(xr.groups(), (QStringList{"Faders", "Mutes", "Pan", "Snapshots"}));
    EXPECT_EQ(xr.controls_in_group("Pan").size(), 28u);
    const auto main_fader = xr.control("main_fader");
    ASSERT_TRUE(main_fader);
    EXPECT_EQ(main_fader->cc, 31);
    EXPECT_EQ(main_fader->label, "Main LR fader");
    EXPECT_EQ(xr.control("dca4_mute")->cc, 35);
    EXPECT_EQ(xr.control("mutegrp4")->cc, 39);
    EXPECT_EQ(xr.control("bus6_pan")->channel, 3);
    // Asking for an id that does not exist gives an empty result instead of a default control.
    EXPECT_FALSE(xr.control("fxsend1_pan"));

    const DeviceProfile &hr = list[1];
    EXPECT_EQ(hr.controls.size(), 14u + 8u + 1u);
    EXPECT_EQ(hr.control("block14_toggle")->cc, 88);
    EXPECT_EQ(hr.control("block01_toggle")->mode, "pulse");
    EXPECT_EQ(hr.control("fs11_press")->cc, 59);
    EXPECT_EQ(hr.control("fs02_press")->label, "Footswitch 2 press");
    // The raw profile offers no fixed controls, so an empty list is right for it.
    EXPECT_TRUE(list[2].raw);
    EXPECT_TRUE(list[2].controls.empty());
}

TEST_F(DeviceProfileTest, WireValues) {
    const auto xr = *get_device_midi_profile("xr18");
    const auto snapshot = *xr.control("snapshot");
    const auto mute = *xr.control("ch01_mute");
    const auto pan = *xr.control("ch01_pan");
    const auto fader = *xr.control("ch01_fader");
    // Only the id is set, so this control shows the conversion that applies by default.
    DeviceControl raw;
    raw.id = "x";
    struct Case {
        const DeviceControl *control;
        // The cases point to the local controls above, which must stay alive during the loop.
        double value;
        // Snapshots count from 1 but are sent from 0, and fractions are cut: 2.9 becomes 2 and is
        // sent as 1. A mute sends 127 for anything but zero, even a negative value. Plain values
        // round halves to the even number, so 64.5 gives 64 and 65.5 gives 66, and are held within
        // 0..127.
        int wire;
    } cases[] = {{&snapshot, 1, 0},   {&snapshot, 64, 63}, {&snapshot, 2.9, 1}, {&snapshot, -5, 0},
                 {&mute, 0, 0},       {&mute, 1, 127},     {&mute, -0.5, 127},  {&pan, -100, 1},
                 {&fader, 0, 95},     {&raw, 64.5, 64},    {&raw, 65.5, 66},    {&raw, 300, 127},
                 {&raw, -3, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.control->id.toStdString() + " " + std::to_string(c.value));
        EXPECT_EQ(c.control->wire_value(c.value), c.wire);
    }
}

// A file whose id matches a built-in profile takes over its place in the list; a new id is added
// at the end. One faulty file is left out without affecting the others.
TEST_F(DeviceProfileTest, UserFilesReplaceOrJoinAndBadOnesAreSkipped) {
    // The channel is given as a string and still accepted, because it reads as a number. The
    // missing labels and names fall back to the ids.
    put("b_new.json", R"({"id":"mixer2","controls":[{"id":"vol","channel":"3"}]})");
    put("a_override.json", R"({"id":"xr18","name":"My XR","controls":[]})");
    // "lots" cannot be read as a controller number, and that rejects the whole profile, not just
    // this control.
    put("bad.json", R"({"id":"broken","controls":[{"id":"x","cc":"lots"}]})");
    put("noid.json", R"({"name":"nameless"})");
    // Files with the overlay endings for names and colours are never read as profiles, whatever
    // the case of their letters.
    put("xr18_names.json", R"({"id":"imposter"})");
    put("XR18_COLORS.JSON", R"({"id":"imposter2"})");
    put("notes.txt", "ignored");
    const auto list = list_device_profiles();
    ASSERT_EQ(ids(list), (std::vector<QString>{"xr18", "headrush", "generic", "mixer2"}));
    EXPECT_EQ(list[0].name, "My XR");
    EXPECT_TRUE(list[0].controls.empty());
    const auto vol = list[3].control("vol");
    ASSERT_TRUE(vol);
    EXPECT_EQ(vol->label, "vol");
    EXPECT_EQ(vol->channel, 3);
    EXPECT_EQ(list[3].name, "mixer2");
    EXPECT_FALSE(get_device_midi_profile("broken"));
    EXPECT_FALSE(get_device_midi_profile("imposter"));
}

// The order of the keys is part of the file format, so it is compared as a list. Reading must
// refuse a profile or a control without an id. The large number at the end is 2^32 + 1, which cut
// down to 32 bits would pass as a harmless 1.
TEST_F(DeviceProfileTest, JsonFormRoundTripsInKeyOrder) {
    const auto hr = *get_device_midi_profile("headrush");
    const ojson d = hr.to_dict();
    std::vector<std::string> keys;
    for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "manufacturer", "notes",
                                              "integration_plugin", "raw", "controls"}));
    EXPECT_EQ(DeviceProfile::from_dict(d), hr);
    QString error;
    EXPECT_FALSE(DeviceProfile::from_dict(ojson::parse(R"({"controls":[]})"), &error));
    EXPECT_FALSE(error.isEmpty());
    EXPECT_FALSE(DeviceProfile::from_dict(ojson::parse(R"({"id":"a","controls":[{"label":"x"}]})")));
    // A number beyond the integer range is refused rather than wrapped.
    EXPECT_FALSE(DeviceProfile::from_dict(
        ojson::parse(R"({"id":"a","controls":[{"id":"x","cc":4294967297}]})")));
}

// A key may be the stem shared by several controls or one full id. "ch05" renames the fader, mute
// and pan of that channel, while "ch07_pan" leaves the fader of channel 7 alone. The word for the
// kind of control is kept after the new name.
TEST_F(DeviceProfileTest, LabelOverlayByStemOrFullId) {
    ASSERT_TRUE(save_label_overlay("xr18", {{"ch05", "Kick"}, {"ch07_pan", "Snare"}, {"ch08", ""}}));
    // The entry with the empty name is not written, so clearing a name brings the built-in label
    // back.
    EXPECT_EQ(read_all(profile_dir() + "/xr18_names.json"),
              "{\n  \"ch05\": \"Kick\",\n  \"ch07_pan\": \"Snare\"\n}");
    const auto xr = *get_device_midi_profile("xr18");
    EXPECT_EQ(xr.control("ch05_fader")->label, "Kick fader");
    EXPECT_EQ(xr.control("ch05_mute")->label, "Kick mute");
    EXPECT_EQ(xr.control("ch05_pan")->label, "Kick pan");
    EXPECT_EQ(xr.control("ch07_pan")->label, "Snare pan");
    EXPECT_EQ(xr.control("ch07_fader")->label, "Ch 7 fader");
    EXPECT_EQ(xr.control("ch08_fader")->label, "Ch 8 fader");
    EXPECT_EQ(load_label_overlay("xr18"), (NameMap{{"ch05", "Kick"}, {"ch07_pan", "Snare"}}));

    put("xr18_names.json", "[1,2]");  // not an object: profile unchanged
    EXPECT_EQ(get_device_midi_profile("xr18")->control("ch05_fader")->label, "Ch 5 fader");

    // Colours follow the same rule as names: an empty value removes the entry.
    ASSERT_TRUE(save_color_overlay("xr18", {{"ch01", "#E23B3B"}, {"ch02", ""}}));
    EXPECT_EQ(load_color_overlay("xr18"), (NameMap{{"ch01", "#E23B3B"}}));
    EXPECT_TRUE(load_color_overlay("nothing").empty());
}

// Ids become part of file names, so separators, double dots, a leading dot, spaces and an empty id
// are refused before anything is written. Single dots inside an id are fine.
TEST_F(DeviceProfileTest, ProfileIdsThatWouldEscapeTheFolderAreRefused) {
    for (const QString bad : {"../evil", "a/b", "a\\b", "..", ".hidden", "", "x..y", "a b"}) {
        SCOPED_TRACE(bad.toStdString());
        EXPECT_FALSE(is_valid_profile_id(bad));
        const auto w = save_label_overlay(bad, {{"k", "v"}});
        EXPECT_FALSE(w.ok());
        EXPECT_FALSE(save_raw_name_preset("p", {{"cc:1:2", "x"}}, bad).ok());
    }
    for (const QString good : {"xr18", "my-mixer_2", "v1.2"}) EXPECT_TRUE(is_valid_profile_id(good));
    // This is where "../evil" would have ended up, one level above the profile folder.
    EXPECT_FALSE(QFile::exists(path("data/evil_names.json")));
    EXPECT_TRUE(QDir(profile_dir()).entryList(QDir::Files).isEmpty());
}

// Building a key lowers the case of the kind, but parsing accepts lower case only. It also wants
// exactly three parts, a known kind and whole numbers.
TEST_F(DeviceProfileTest, RawNameKeys) {
    EXPECT_EQ(raw_name_key("CC", 1, 20), "cc:1:20");
    EXPECT_EQ(parse_raw_name_key("pc:1:5"), (RawNameKey{"pc", 1, 5}));
    for (const char *bad : {"CC:1:20", "cc:1", "nrpn:1:2", "cc:x:2", "cc:1:2:3", "ch01"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parse_raw_name_key(bad));
    }
}

// The given raw names replace all raw names stored before, so "cc:1:21" goes because it is not in
// the new set. Keys that are not raw, like "ch01", belong to the label overlay in the same file
// and must survive.
TEST_F(DeviceProfileTest, SavingRawNamesKeepsControlNamesAndDropsOldRawOnes) {
    ASSERT_TRUE(save_label_overlay("generic", {{"ch01", "Kick"}, {"cc:1:20", "Old"},
                                               {"cc:1:21", "Gone"}}));
    // "bogus" is no raw key and the last entry has no name, so neither is stored.
    ASSERT_TRUE(save_raw_names({{"cc:1:20", "Delay Mix"}, {"pc:1:5", "Solo Boost"},
                                {"bogus", "x"}, {"cc:2:2", ""}}));
    EXPECT_EQ(load_label_overlay("generic"),
              (NameMap{{"cc:1:20", "Delay Mix"}, {"ch01", "Kick"}, {"pc:1:5", "Solo Boost"}}));
    // Reads the same file but leaves out the keys that are not raw.
    EXPECT_EQ(load_raw_names(), (NameMap{{"cc:1:20", "Delay Mix"}, {"pc:1:5", "Solo Boost"}}));

    EXPECT_EQ(raw_marker_label("PC", 1, 5), QString::fromUtf8("Solo Boost · ch1"));
    // A program change has no value to show, so the 9 is ignored.
    EXPECT_EQ(raw_marker_label("pc", 1, 6, 9.0), QString::fromUtf8("PC 6 · ch1"));
    EXPECT_EQ(raw_marker_label("cc", 1, 20, 64.0), QString::fromUtf8("Delay Mix → 64 · ch1"));
    // Passing a map, even an empty one, replaces the stored names, so the general label appears
    // although a name is saved.
    EXPECT_EQ(raw_marker_label("cc", 1, 20, 64.0, NameMap{}),
              QString::fromUtf8("CC 20 → 64 · ch1"));
    EXPECT_EQ(raw_marker_label("cc", 3, 7), QString::fromUtf8("CC 7 · ch3"));
}

TEST_F(DeviceProfileTest, NamePresets) {
    const QString file = profile_dir() + "/generic_name_presets.json";
    EXPECT_TRUE(load_raw_name_presets().empty());
    ASSERT_TRUE(save_raw_name_preset("Live", {{"cc:1:20", "Delay"}, {"cc:1:21", ""}}));
    ASSERT_TRUE(save_raw_name_preset("Studio", {{"pc:1:1", "Clean"}}));
    // Saving under an existing name replaces that preset as a whole; the old "cc:1:20" entry is
    // not merged in.
    ASSERT_TRUE(save_raw_name_preset("Live", {{"cc:1:22", "Verb"}}));
    const auto presets = load_raw_name_presets();
    EXPECT_EQ(presets, (std::map<QString, NameMap>{{"Live", {{"cc:1:22", "Verb"}}},
                                                   {"Studio", {{"pc:1:1", "Clean"}}}}));
    const QByteArray before = read_all(file);
    // Comparing the time stamp as well as the bytes shows that deleting an unknown name does not
    // rewrite the file with the same content.
    const QDateTime stamp = QFileInfo(file).lastModified();
    ASSERT_TRUE(delete_raw_name_preset("Nope"));
    EXPECT_EQ(read_all(file), before);
    EXPECT_EQ(QFileInfo(file).lastModified(), stamp);
    ASSERT_TRUE(delete_raw_name_preset("Live"));
    EXPECT_EQ(load_raw_name_presets().size(), 1u);

    put("generic_name_presets.json", "{broken");
    EXPECT_TRUE(load_raw_name_presets().empty());
}

// These savers read the file, change a part and write it all back. Treating an unreadable file as
// empty would wipe out everything else in it, so they have to fail and leave it as it is.
TEST_F(DeviceProfileTest, MergingSaversRefuseToReplaceAnUnreadableFile) {
    struct Case {
        const char *file;
        std::function<OverlayWrite()> save;
    };
    const std::vector<Case> cases = {
        {"generic_names.json", [] { return save_raw_names({{"cc:1:20", "Delay"}}); }},
        {"generic_name_presets.json",
         [] { return save_raw_name_preset("Live", {{"cc:1:20", "Delay"}}); }},
        {"generic_name_presets.json", [] { return delete_raw_name_preset("Live"); }},
    };
    for (const auto &c : cases) {
        // The first content is broken JSON; the second is valid JSON but a list where an object is
        // needed.
        for (const QByteArray &bytes :
             {QByteArray(R"({"ch01": "Kick", broken)"), QByteArray("[1]")}) {
            SCOPED_TRACE(std::string(c.file) + " " + bytes.toStdString());
            put(c.file, bytes);
            const OverlayWrite w = c.save();
            EXPECT_FALSE(w.ok());
            EXPECT_TRUE(w.error().contains(c.file)) << w.error().toStdString();
            EXPECT_EQ(read_all(profile_dir() + "/" + c.file), bytes);
            // A refused save must not leave a backup behind either.
            EXPECT_FALSE(QFile::exists(profile_dir() + "/" + c.file + ".bak"));
        }
    }
    // Both files still hold the last bad content from the loop. Loaders return an empty result for
    // them too, so the error text is the only way to tell a damaged file from a missing one, which
    // is no error.
    QString error;
    EXPECT_TRUE(load_label_overlay("generic", &error).empty());
    EXPECT_FALSE(error.isEmpty());
    // Without clearing, the message from the previous call would satisfy the next check.
    error.clear();
    EXPECT_TRUE(load_raw_name_presets("generic", &error).empty());
    EXPECT_FALSE(error.isEmpty());
    error.clear();
    EXPECT_TRUE(load_label_overlay("nothing", &error).empty());
    EXPECT_TRUE(error.isEmpty());
}

// The setting is one string with ids separated by commas. Reading trims spaces and skips empty
// parts; each change writes the whole set back in sorted order, so "mixer2" comes before "xr18"
// although it was added later.
TEST_F(DeviceProfileTest, EnabledIdsSetting) {
    EXPECT_TRUE(enabled_device_profile_ids().empty());
    QSettings().setValue(DEVICE_PROFILES_KEY, " xr18 , ,headrush,");
    EXPECT_EQ(enabled_device_profile_ids(), (std::set<QString>{"xr18", "headrush"}));
    set_device_profile_enabled("mixer2", true);
    set_device_profile_enabled("headrush", false);
    EXPECT_EQ(QSettings().value(DEVICE_PROFILES_KEY).toString(), "mixer2,xr18");
}
