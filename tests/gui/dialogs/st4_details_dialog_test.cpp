// The full song details dialog: it works on a copy, checks trim times and
// the MIDI trigger (OK disabled with the problems listed), reads times in
// the MM:SS.mmm form, builds overrides from the table alone, and "Reset all"
// keeps the bake switches it has no control for.
#include "gui/dialogs/st4_details_dialog.h"
#include "gui/gui_test_kit.h"

#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>

namespace qv {
namespace {

using St4DetailsDialogTest = test::GuiTest;

// Sends real key presses, so the dialog reacts as it does to a user. Selecting everything first
// makes the typed keys replace the old text. An empty string sends no keys at all, so Delete has
// to remove the selection, or the old text would stay.
void type(QLineEdit *edit, const QString &text) {
    edit->selectAll();
    QTest::keyClicks(edit, text);
    if (text.isEmpty()) QTest::keyClick(edit, Qt::Key_Delete);
}

TEST_F(St4DetailsDialogTest, TimesReadAsMinutesSecondsAndMilliseconds) {
    St4DetailsDialog dialog(St4SongDetails{}, {});
    // Minutes may run past two digits: "123:00.5" is 123 * 60 + 0.5 = 7380.5 s. Seconds need two
    // digits and stop at 59, and a fraction has at most three digits. Blanks around the text are
    // ignored, and an empty field is valid but yields no time.
    const struct {
        const char *text;
        std::optional<double> seconds;  // absent: invalid, or blank
        bool valid;
    } cases[] = {{"1:5", {}, false},       {"1:05", 65.0, true},   {"01:60", {}, false},   {"123:00.5", 7380.5, true},
                 {"00:07", 7.0, true},     {"  02:03.04 ", 123.04, true}, {"", {}, true},
                 {"1:2:03", {}, false},    {"00:07.1234", {}, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        type(dialog.start_edit(), c.text);
        EXPECT_EQ(dialog.ok_button()->isEnabled(), c.valid);
        EXPECT_EQ(dialog.error_label()->text(),
                  c.valid ? QString() : QStringLiteral("Start time must be MM:SS or MM:SS.mmm"));
        // The result is read back for valid input alone. For the empty field the expected value is
        // an empty optional, so this also shows that blank means "not set" and not 0 s.
        if (c.valid) { EXPECT_EQ(dialog.result_details().start_time_s, c.seconds); }
    }
    // The last case left the start field invalid. A good time there removes its message, so the
    // text below must be the end field's alone.
    type(dialog.start_edit(), "00:07");
    type(dialog.end_edit(), "7");
    EXPECT_EQ(dialog.error_label()->text(), "End time must be MM:SS or MM:SS.mmm");
}

TEST_F(St4DetailsDialogTest, TheMidiTriggerIsCheckedAndErrorsAreListedInOrder) {
    St4DetailsDialog dialog(St4SongDetails{}, {});
    // An empty second string means the trigger is accepted. "PC5" fails on its form, because
    // nothing follows an "@", while "PC200@1" has the right form and fails on its value. OK must
    // be enabled exactly when there is no message.
    const std::pair<const char *, const char *> cases[] = {
        {"PC5@1", ""},
        {"SS12", ""},
        {"PC5", "MIDI trigger: unrecognized MIDI command: 'PC5'"},
        {"PC200@1", "MIDI trigger: PC: first value 200 out of range 0-127"},
        {"", ""},
    };
    for (const auto &[text, error] : cases) {
        type(dialog.trigger_edit(), text);
        EXPECT_EQ(dialog.error_label()->text(), QString(error)) << text;
        EXPECT_EQ(dialog.ok_button()->isEnabled(), QString(error).isEmpty()) << text;
    }
    // The fields are broken in the order trigger, end, start, yet the message lists start, end,
    // trigger, so the order is the dialog's own and not that of typing. In "CC7.200@1" the 7 is in
    // range and just the second value, 200, is reported.
    type(dialog.trigger_edit(), "CC7.200@1");
    type(dialog.end_edit(), "xx");
    type(dialog.start_edit(), "1:5");
    EXPECT_EQ(dialog.error_label()->text(),
              "Start time must be MM:SS or MM:SS.mmm\nEnd time must be MM:SS or MM:SS.mmm\n"
              "MIDI trigger: CC: second value 200 out of range 0-127");

    // OK refuses while a problem stands and the dialog keeps every value typed.
    dialog.show();
    // Calling accept() directly goes round the disabled OK button, so the refusal has to sit in
    // accept() itself. The dialog is shown first because QDialog::accept() hides it, and still
    // being visible proves nothing for a dialog that never was.
    dialog.accept();
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_NE(dialog.result(), QDialog::Accepted);
    EXPECT_EQ(dialog.end_edit()->text(), "xx");
}

TEST_F(St4DetailsDialogTest, OpensOnACopyAndHandsBackWhatTheControlsShow) {
    // Several values do not fit the controls exactly and come back as the controls show them. The
    // speed 1.135 appears as 114 and returns as 1.14, the start 12.3456 is rounded to 12.346, and
    // metronome type 9 is shown as "Visual & audio" and returns as 2.
    St4SongDetails in;
    in.year = 1999;
    in.color = 4;
    in.key = "Dm";
    in.keywords = {"a", "b"};
    in.notes = "n";
    in.speed = 1.135;
    in.start_time_s = 12.3456;
    in.metronome_type = 9;
    in.scroll_speed = 2.5;
    in.timecode_offset = -1.25;
    in.bake_performance = true;
    // The last three fields of this override have no column in the table, and "Gone.wav" is not
    // among the files given to the dialog. Both are there to be dropped from the result.
    in.tracks.set("Bass.wav", St4TrackOverride{"BASS", 3, false, true, -2.0, 10.0});
    in.tracks.set("Gone.wav", St4TrackOverride{"OLD", 1, {}, {}, 0, 0});
    const St4SongDetails original = in;

    St4DetailsDialog dialog(in, {"Drums.wav", "Bass.wav"}, nullptr, 180.0, 120.5);
    EXPECT_EQ(dialog.windowTitle(), "Stage Rizod Song Details");
    EXPECT_EQ(dialog.start_edit()->text(), "00:12.346");
    EXPECT_EQ(dialog.speed_box()->value(), 114);
    EXPECT_EQ(dialog.click_type_combo()->currentText(), "Visual & audio");
    EXPECT_EQ(dialog.metronome_hint()->text(), "Uses the song BPM (120.5).");
    EXPECT_EQ(dialog.override_name(1)->text(), "BASS");
    // Transpose has three states: a stored false reads "Off", while the drums, which have no
    // override yet, read "Auto".
    EXPECT_EQ(dialog.override_transpose(1)->currentText(), "Off");
    EXPECT_EQ(dialog.override_transpose(0)->currentText(), "Auto");
    EXPECT_EQ(dialog.override_name(0)->maxLength(), 24);

    // The edits carry blanks on purpose: key, notes, name and trigger come back trimmed, and the
    // blank entry between the commas is left out of the keywords.
    dialog.key_edit()->setText("  Em ");
    dialog.notes_edit()->setPlainText("  Watch the break \n");
    dialog.keywords_edit()->setText("x, ,y");
    dialog.override_name(0)->setText(" KIK ");
    // Index 1 is the "on" choice and returns as true in the drums' override below; index 0 is
    // "Auto" and leaves the field unset.
    dialog.override_transpose(0)->setCurrentIndex(1);
    dialog.trigger_edit()->setText(" SS4 ");
    EXPECT_EQ(in, original) << "the caller's record is never touched";

    // The result can be read without accepting the dialog; it is built from the current state of
    // the controls.
    const St4SongDetails out = dialog.result_details();
    EXPECT_EQ(out.year, 1999);
    EXPECT_EQ(out.key, "Em");
    EXPECT_EQ(out.notes, "Watch the break");
    EXPECT_EQ(out.keywords, (QStringList{"x", "y"}));
    EXPECT_DOUBLE_EQ(out.speed, 1.14);
    EXPECT_EQ(out.start_time_s, 12.346);
    EXPECT_EQ(out.end_time_s, std::nullopt);
    EXPECT_EQ(out.metronome_type, 2);
    EXPECT_DOUBLE_EQ(out.scroll_speed, 2.5);
    EXPECT_DOUBLE_EQ(out.timecode_offset, -1.25);
    EXPECT_EQ(out.midi_trigger, "SS4");
    EXPECT_TRUE(out.bake_performance);
    // Overrides come from the rows alone, with only the fields the table shows.
    ASSERT_EQ(out.tracks.size(), 2u);
    EXPECT_EQ(out.tracks.value("Drums.wav"), (St4TrackOverride{"KIK", 0, true, {}, 0, 0}));
    EXPECT_EQ(out.tracks.value("Bass.wav"), (St4TrackOverride{"BASS", 3, false, {}, 0, 0}));

    // A row set back to empty disappears.
    dialog.override_name(1)->clear();
    dialog.override_color(1)->setValue(0);
    dialog.override_transpose(1)->setCurrentIndex(0);
    EXPECT_FALSE(dialog.result_details().tracks.contains("Bass.wav"));

    // Zero stands for "no year": the box shows a text in place of the number, and the result holds
    // no value.
    dialog.year_box()->setValue(0);
    EXPECT_EQ(dialog.year_box()->text(), "(export year)");
    EXPECT_EQ(dialog.result_details().year, std::nullopt);
}

TEST_F(St4DetailsDialogTest, ResetAllShowsTheDefaultsAndKeepsTheBakeSwitches) {
    St4SongDetails in;
    in.key = "A";
    in.pitch = 3;
    in.fade_in_s = 2.0;
    in.font_size = 40;
    in.bake_performance = true;
    in.bake_eq = true;
    in.tracks.set("Keys.wav", St4TrackOverride{"KEYS", 2, true, {}, 0, 0});
    const St4SongDetails original = in;

    // Reset all, then Cancel: nothing changes.
    dialog_handlers.push_back([](QDialog &d) {
        auto &dialog = static_cast<St4DetailsDialog &>(d);
        QTest::mouseClick(dialog.reset_button(), Qt::LeftButton);
        EXPECT_EQ(dialog.key_edit()->text(), "");
        dialog.reject();
    });
    {
        St4DetailsDialog dialog(in, {"Keys.wav"});
        EXPECT_EQ(run_dialog(dialog), QDialog::Rejected);
    }
    EXPECT_EQ(in, original);

    St4DetailsDialog dialog(in, {"Keys.wav"});
    // An invalid time is typed before the reset, so the reset has to clear the field and also drop
    // the error that disabled OK.
    type(dialog.start_edit(), "bad");
    QTest::mouseClick(dialog.reset_button(), Qt::LeftButton);
    EXPECT_TRUE(dialog.ok_button()->isEnabled()) << "the reset form is checked again";
    EXPECT_EQ(dialog.start_edit()->text(), "");
    EXPECT_EQ(dialog.font_size_box()->value(), 22);
    EXPECT_DOUBLE_EQ(dialog.scroll_speed_box()->value(), 1.2);
    EXPECT_EQ(dialog.metronome_combo()->currentText(), "Disabled");
    EXPECT_EQ(dialog.override_transpose(0)->currentText(), "Auto");
    // A default record plus the two switches. Comparing the whole record also proves that pitch,
    // fade, font size and the track override are gone, without naming each one.
    St4SongDetails expected;
    expected.bake_performance = true;
    expected.bake_eq = true;
    EXPECT_EQ(dialog.result_details(), expected);
}

TEST_F(St4DetailsDialogTest, OverrideTableHasARowPerTrackFile) {
    // The heights fit 64 px plus 40 per row: three files give 184. An empty table keeps room for
    // one row, 104, and nine files would need 424 but are held at 300. Nine equal names still make
    // nine rows.
    const std::pair<QStringList, int> cases[] = {
        {{}, 104}, {{"a.wav", "b.wav", "c.wav"}, 184}, {QStringList(9, "x.wav"), 300}};
    for (const auto &[files, min_height] : cases) {
        St4DetailsDialog dialog(St4SongDetails{}, files);
        EXPECT_EQ(dialog.overrides_table()->rowCount(), files.size());
        EXPECT_EQ(dialog.overrides_table()->minimumHeight(), min_height) << files.size();
    }
    St4DetailsDialog dialog(St4SongDetails{}, {"Drums.wav"});
    EXPECT_EQ(dialog.overrides_table()->item(0, 0)->text(), "Drums.wav");
    // The file name identifies the row, so its item must not be editable.
    EXPECT_FALSE(dialog.overrides_table()->item(0, 0)->flags() & Qt::ItemIsEditable);
    EXPECT_EQ(dialog.overrides_table()->rowHeight(0), 40);
}

} // namespace
} // namespace qv
