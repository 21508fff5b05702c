/*
 * Feeds DeviceMarkerDialog a device profile and a stored marker, works its widgets and checks the
 * marker that result_fields() gives back. With a normal profile the chosen control decides which
 * value editor shows, how the value is limited and whether it may glide. With a raw profile the
 * marker is a plain CC or PC message, and the dialog also edits a name for each message. Those
 * names sit in a working copy until result_fields() writes them to the names file, so the tests
 * compare raw_names() with load_raw_names() before and after that call.
 */
#include "gui/rig/device_marker_dialog.h"

#include "core/midi/midi_paths.h"
#include "gui/gui_test_kit.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QLineEdit>
#include <QSpinBox>

namespace qv {
namespace {

// Mode and units together select the value editor: "set" with db, pan or raw gives three different
// boxes, "onoff" a chooser and "pulse" with index a number box. The continuous flag alone decides
// whether glide is offered.
DeviceControl control(const char *id, const char *label, const char *group, const char *mode, const char *units,
                      bool continuous) {
    DeviceControl c;
    c.id = id;
    c.label = label;
    c.group = group;
    c.mode = mode;
    c.units = units;
    c.continuous = continuous;
    return c;
}

// The Scenes control stands between the Channels controls, so positions here differ from those in
// the chooser: the pan is third in this list but second in the chooser.
DeviceProfile mixer() {
    DeviceProfile p;
    p.id = "xr18";
    p.name = "X Air XR18";
    p.controls = {control("ch05_fader", "Ch 5 fader", "Channels", "set", "db", true),
                  control("snap", "Recall snapshot", "Scenes", "pulse", "index", false),
                  control("ch05_pan", "Ch 5 pan", "Channels", "set", "pan", true),
                  control("ch05_mute", "Ch 5 mute", "Channels", "onoff", "raw", false),
                  control("fx_send", "FX send", "Effects", "set", "raw", false)};
    return p;
}

// The raw flag switches the dialog to its message form; there are no controls to choose from.
DeviceProfile generic() {
    DeviceProfile p;
    p.id = GENERIC_PROFILE_ID;
    p.name = "Generic MIDI";
    p.raw = true;
    return p;
}

class DeviceMarkerDialogTest : public test::GuiTest {
protected:
    // Names files are read and written below the temp folder, so the tests do not touch the user's
    // own profiles.
    void SetUp() override {
        GuiTest::SetUp();
        set_user_midi_profile_dir_override(path("midi_profiles"));
    }
    void TearDown() override {
        set_user_midi_profile_dir_override(QString());
        GuiTest::TearDown();
    }
};

// Groups appear in the order of their first control, and controls keep the profile's order within
// a group. "Ch 5 pan" therefore moves ahead of "Recall snapshot".
TEST_F(DeviceMarkerDialogTest, ControlsAreListedGroupByGroup) {
    DeviceMarkerDialog dialog(mixer());
    EXPECT_EQ(dialog.windowTitle(), "X Air XR18 Control");
    EXPECT_GE(dialog.minimumWidth(), 360);
    QStringList entries;
    for (int i = 0; i < dialog.control_combo()->count(); ++i) entries << dialog.control_combo()->itemText(i);
    EXPECT_EQ(entries, (QStringList{"Channels  \u00b7  Ch 5 fader", "Channels  \u00b7  Ch 5 pan",
                                    "Channels  \u00b7  Ch 5 mute", "Scenes  \u00b7  Recall snapshot",
                                    "Effects  \u00b7  FX send"}));
}

TEST_F(DeviceMarkerDialogTest, AMarkerFillsTheControlsEditorAndComesBackInTheControlsUnits) {
    // One marker as stored and what the dialog must give back for it without any edit.
    struct Case {
        const char *control;
        ojson value;
        bool glide_in;
        ojson value_out;
        bool glide_out;
        const char *text;
    };
    // Values are limited and rounded by the editor they land in. The fader turns -120 into -90.0,
    // 25 into 10.0 and -6.04 into -6.0; a snapshot of 0 becomes 1; a raw 63.5 becomes 64 and a
    // text value becomes 0. A mute comes back as true or false even when it was stored as a
    // number.
    const Case cases[] = {
        {"ch05_fader", -120, true, -90.0, true, "Ch 5 fader \u2192 -90.0 dB"},
        {"ch05_fader", -6.04, false, -6.0, false, "Ch 5 fader \u2192 -6.0 dB"},
        {"ch05_fader", 0, false, 0.0, false, "Ch 5 fader \u2192 +0.0 dB"},
        {"ch05_fader", 25, false, 10.0, false, "Ch 5 fader \u2192 +10.0 dB"},
        {"ch05_pan", -35, true, -35, true, "Ch 5 pan \u2192 L35"},
        {"ch05_pan", 0, false, 0, false, "Ch 5 pan \u2192 C"},
        {"ch05_pan", 20, false, 20, false, "Ch 5 pan \u2192 R20"},
        {"ch05_mute", 0, false, false, false, "Ch 5 mute OFF"},
        {"ch05_mute", true, false, true, false, "Ch 5 mute ON"},
        {"snap", 3, true, 3, false, "Recall snapshot 3"},  // not continuous: never glides
        {"snap", 0, false, 1, false, "Recall snapshot 1"},
        {"fx_send", 63.5, false, 64, false, "FX send \u2192 64"},
        {"fx_send", "", false, 0, false, "FX send \u2192 0"},
        {"gone", 5, false, 5.0, false, "Ch 5 fader \u2192 +5.0 dB"},  // unknown id: the first control
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.control) + " " + c.value.dump());
        DeviceMarkerDialog dialog(mixer(), nullptr,
                                  ojson{{"control", c.control}, {"value", c.value}, {"glide", c.glide_in}});
        // Child widgets report isVisible() as false until their window is shown, and the glide
        // check below depends on it.
        dialog.show();
        const ojson out = dialog.result_fields();
        EXPECT_EQ(out["type"], "device");
        EXPECT_EQ(out["profile"], "xr18");
        EXPECT_EQ(out["value"], c.value_out);
        EXPECT_EQ(out["glide"], c.glide_out);
        EXPECT_EQ(out["text"], c.text);
        EXPECT_FALSE(out.contains("raw_kind"));
        // Uses the control id from the result and not from the case, because the unknown id "gone"
        // falls back to the first control.
        EXPECT_EQ(dialog.glide_box()->isVisible(), mixer().control(out["control"].get<std::string>().c_str())
                                                       ->continuous);
    }
}

TEST_F(DeviceMarkerDialogTest, TheValueEditorFollowsTheControl) {
    DeviceMarkerDialog dialog(mixer());
    dialog.show();
    // Names the visible editors in a fixed order, so one string comparison shows both a missing
    // editor and one too many.
    auto shown = [&] {
        QStringList out;
        if (dialog.db_box()->isVisible()) out << "db";
        if (dialog.pan_box()->isVisible()) out << "pan";
        if (dialog.onoff_combo()->isVisible()) out << "onoff";
        if (dialog.index_box()->isVisible()) out << "index";
        if (dialog.raw_value_box()->isVisible()) out << "raw";
        if (dialog.glide_box()->isVisible()) out << "glide";
        return out.join(',');
    };
    // The numbers are positions in the grouped chooser, not in the profile's list.
    const std::pair<int, const char *> steps[] = {
        {0, "db,glide"}, {1, "pan,glide"}, {2, "onoff"}, {3, "index"}, {4, "raw"}};
    for (const auto &[index, expected] : steps) {
        dialog.control_combo()->setCurrentIndex(index);
        EXPECT_EQ(shown(), expected) << index;
    }
    // Ticked on a fader, then moved to a control that cannot glide.
    dialog.control_combo()->setCurrentIndex(0);
    QTest::mouseClick(dialog.glide_box(), Qt::LeftButton);
    EXPECT_TRUE(dialog.glide_box()->isChecked());
    dialog.control_combo()->setCurrentIndex(4);
    // The tick itself is removed, not just hidden, so the result cannot carry a glide for a
    // control that has none.
    EXPECT_FALSE(dialog.glide_box()->isChecked());
}

// With no control to apply them to, the marker's value 5 and its glide are dropped, but every
// field is still present in the result.
TEST_F(DeviceMarkerDialogTest, AProfileWithoutControlsGivesAnEmptyCommand) {
    DeviceProfile empty = mixer();
    empty.controls.clear();
    DeviceMarkerDialog dialog(empty, nullptr, ojson{{"control", "x"}, {"value", 5}, {"glide", true}});
    const ojson out = dialog.result_fields();
    EXPECT_EQ(out, (ojson{{"type", "device"}, {"profile", "xr18"}, {"control", ""}, {"value", 0}, {"glide", false},
                          {"text", ""}}));
}

TEST_F(DeviceMarkerDialogTest, RawFormGivesTheMessageAndAProgramChangeNeverGlides) {
    // A CC value is a whole number, so 64.4 comes back as 64.
    DeviceMarkerDialog dialog(generic(), nullptr,
                              ojson{{"raw_kind", "cc"}, {"raw_channel", 3}, {"raw_number", 20}, {"value", 64.4},
                                    {"glide", true}});
    dialog.show();
    EXPECT_EQ(dialog.number_label()->text(), "CC number");
    EXPECT_TRUE(dialog.cc_value_box()->isVisible());
    EXPECT_EQ(dialog.result_fields(),
              (ojson{{"type", "device"}, {"profile", "generic"}, {"raw_kind", "cc"}, {"raw_channel", 3},
                     {"raw_number", 20}, {"value", 64}, {"glide", true}, {"text", "CC 20 \u2192 64 \u00b7 ch3"}}));

    // The entry is found by its stored key "pc", which does not depend on the label or the order
    // of the chooser.
    dialog.kind_combo()->setCurrentIndex(dialog.kind_combo()->findData("pc"));
    EXPECT_EQ(dialog.number_label()->text(), "Program");
    EXPECT_FALSE(dialog.cc_value_box()->isVisible());
    EXPECT_FALSE(dialog.glide_box()->isVisible());
    // A program change has no value of its own, so the 64 entered for the CC must not leak into
    // the result.
    const ojson pc = dialog.result_fields();
    EXPECT_EQ(pc["value"], 0);
    EXPECT_EQ(pc["glide"], false);
    EXPECT_EQ(pc["text"], "PC 20 \u00b7 ch3");
    // Switching back does not bring the glide back.
    dialog.kind_combo()->setCurrentIndex(dialog.kind_combo()->findData("cc"));
    EXPECT_FALSE(dialog.glide_box()->isChecked());

    // A kind the chooser lacks leaves it as it is; missing fields take their defaults.
    DeviceMarkerDialog odd(generic(), nullptr, ojson{{"raw_kind", "nrpn"}});
    const ojson out = odd.result_fields();
    EXPECT_EQ(out["raw_kind"], "cc");
    EXPECT_EQ(out["raw_channel"], 1);
    EXPECT_EQ(out["raw_number"], 0);
    EXPECT_EQ(out["value"], 0);
}

TEST_F(DeviceMarkerDialogTest, MessageNamesAreStoredOnlyByAnAcceptedDialog) {
    const QString profile = GENERIC_PROFILE_ID;
    // Names are keyed as kind:channel:number. The dialog below is given no channel, takes 1, and
    // so finds "cc:1:20".
    ASSERT_TRUE(save_raw_names({{"cc:1:20", "Solo Boost"}, {"cc:2:20", "Chorus"}}, profile).ok());
    DeviceMarkerDialog dialog(generic(), nullptr, ojson{{"raw_kind", "cc"}, {"raw_number", 20}});
    dialog.show();
    EXPECT_EQ(dialog.name_edit()->text(), "Solo Boost");
    EXPECT_EQ(dialog.display_text(), "Solo Boost \u2192 0 \u00b7 ch1");

    // An edit, then a switch of channel: the new message's name shows and the
    // edit stays in the working copy.
    dialog.name_edit()->selectAll();
    // The trailing blank checks that names are trimmed: the working copy below holds "Big Boost".
    QTest::keyClicks(dialog.name_edit(), "Big Boost ");
    dialog.channel_box()->setValue(2);
    EXPECT_EQ(dialog.name_edit()->text(), "Chorus");
    dialog.channel_box()->setValue(4);
    EXPECT_EQ(dialog.name_edit()->text(), "");
    // The edit is in the working copy, while the file still has the old name. Channel 4 was shown
    // without a name and leaves no empty entry behind.
    EXPECT_EQ(dialog.raw_names(), (NameMap{{"cc:1:20", "Big Boost"}, {"cc:2:20", "Chorus"}}));
    EXPECT_EQ(load_raw_names(profile), (NameMap{{"cc:1:20", "Solo Boost"}, {"cc:2:20", "Chorus"}}));

    // Blanking a name removes it once the dialog is accepted.
    dialog.channel_box()->setValue(2);
    dialog.name_edit()->selectAll();
    QTest::keyClick(dialog.name_edit(), Qt::Key_Backspace);
    // Asking for the result is what writes the names, so both the rename on channel 1 and the
    // removal on channel 2 reach the file here.
    const ojson out = dialog.result_fields();
    EXPECT_EQ(out["text"], "CC 20 \u2192 0 \u00b7 ch2");
    EXPECT_EQ(load_raw_names(profile), (NameMap{{"cc:1:20", "Big Boost"}}));

    // A cancelled dialog stores nothing.
    {
        DeviceMarkerDialog cancelled(generic(), nullptr, ojson{{"raw_kind", "cc"}, {"raw_number", 20}});
        cancelled.show();
        QTest::keyClicks(cancelled.name_edit(), "x");
        cancelled.reject();
    }
    EXPECT_EQ(load_raw_names(profile), (NameMap{{"cc:1:20", "Big Boost"}}));

    // A write that fails still gives the marker.
    write_file("midi_profiles/generic_names.json", "{ broken");
    // The names file is now unreadable. The marker still carries the typed name in its text, and
    // the file stays exactly as it was so that nothing in it is lost.
    DeviceMarkerDialog failing(generic(), nullptr, ojson{{"raw_kind", "pc"}, {"raw_number", 7}});
    failing.show();
    QTest::keyClicks(failing.name_edit(), "Clean");
    const ojson kept = failing.result_fields();
    EXPECT_EQ(kept["text"], "Clean \u00b7 ch1");
    EXPECT_EQ(test::read_all(path("midi_profiles/generic_names.json")), "{ broken");
}

} // namespace
} // namespace qv
