/*
 * Drives the MIDI command tag editor and its helper dialogs through key presses, mouse clicks and
 * direct widget changes, then compares labels, previews, errors and stored tags with exact
 * expected values. Tag lines are parsed into tags, handed to a dialog, edited there and read back
 * through tags() or result_tags(). Most tests share a fixture whose helpers open the dialog,
 * retype a field and select a row. Nested dialogs are answered by handlers that have to be queued
 * before the click that opens them. The last test goes through QSettings, so its values must be
 * stored before the dialog is opened.
 */
#include "gui/dialogs/midi_commands_dialog.h"

#include "core/model/st4_song_details.h"
#include "gui/dialogs/command_builder_dialog.h"
#include "gui/dialogs/global_commands_tab.h"
#include "gui/dialogs/import_tags_dialog.h"
#include "gui/gui_test_kit.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSettings>
#include <QSpinBox>

namespace qv {
namespace {

// Builds a tag from its text form, so that the tests can write input the way it stands in a song.
// The note is not part of that text and is set separately.
MidiCommandTag tag(const char *line, const char *note = "") {
    auto parsed = parse_tag_line(line);
    EXPECT_TRUE(parsed.ok() && parsed->has_value()) << line;
    // The expectation above does not stop the function, so a line that fails to parse yields an
    // empty tag here instead of dereferencing a missing value. The first star unwraps the parse
    // result, the second the optional inside it.
    MidiCommandTag t = parsed.ok() && parsed->has_value() ? **parsed : MidiCommandTag{};
    t.note = note;
    return t;
}

TEST(ParseTimeFieldTest, MinutesSecondsAndAnOptionalFraction) {
    // The fraction counts as decimal digits, not as a number of milliseconds: ".5" is 500 ms and
    // ".05" is 50 ms. Minutes may run to three digits, so "123:00.001" is 123 * 60000 + 1 =
    // 7380001. Seconds need two digits below 60, and a dot must be followed by one to three
    // digits.
    const std::pair<const char *, std::optional<qint64>> cases[] = {
        {"1:05", 65000},          {"01:05.5", 65500},   {"01:05.05", 65050},  {"123:00.001", 7380001},
        {"  02:03.250 ", 123250}, {"00:59.999", 59999}, {"01:60", std::nullopt}, {"1:5", std::nullopt},
        {"01:05.1234", std::nullopt}, {"1234:00", std::nullopt}, {"01:05.", std::nullopt},
        {"", std::nullopt},       {"-1:05", std::nullopt}, {"01:05:00", std::nullopt}, {"ab:cd", std::nullopt},
    };
    for (const auto &[text, ms] : cases) EXPECT_EQ(_parse_time_field(text), ms) << text;
}

class MidiCommandsDialogTest : public test::GuiTest {
protected:
    // The default playhead of 83500 ms reads 01:23.500 in the time field. The trailing 7 is the
    // channel on which the command builder starts, which the builder test further down relies on.
    std::unique_ptr<MidiCommandsDialog> open(const std::vector<MidiCommandTag> &tags, qint64 playhead = 83500) {
        auto d = std::make_unique<MidiCommandsDialog>(tags, nullptr, playhead, 7);
        d->show();
        // A fatal assertion cannot be used in a function that returns a value, so a window that
        // fails to appear is recorded and the test carries on with the dialog.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(d.get()));
        return d;
    }
    // Replaces the whole text by key events, so the field reacts as it does to a user. Typing an
    // empty string would send no key and leave the selected text in place, hence the Backspace for
    // that case.
    static void retype(QLineEdit *edit, const QString &text) {
        edit->setFocus();
        edit->selectAll();
        if (text.isEmpty()) QTest::keyClick(edit, Qt::Key_Backspace);
        else QTest::keyClicks(edit, text);
    }
    static QString label(const MidiCommandsDialog &d, int row) { return d.tag_list()->item(row)->text(); }
    // Clicks the middle of the item in the list's viewport, since item rectangles are in viewport
    // coordinates. The assertion leaves only this helper when it fails; the calling test
    // continues.
    static void select_row(MidiCommandsDialog &d, int row) {
        QListWidget *list = d.tag_list();
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(list->item(row)).center());
        ASSERT_EQ(list->currentRow(), row);
    }
};

TEST_F(MidiCommandsDialogTest, ListsTheTagsAndFillsTheFormFromTheSelectedOne) {
    auto d = open({tag("[midi@01:23.500: N60@1, CC10.64@2]"), tag("[midi@play: PC5@1]", "Clean amp"),
                   tag("[midi: SS3]")});
    EXPECT_EQ(d->windowTitle(), "Custom MIDI Commands (Stage Rizod)");
    EXPECT_EQ(d->size(), QSize(840, 540));
    EXPECT_EQ(d->tabs()->tabText(0), "This song");
    EXPECT_EQ(d->tabs()->tabText(1), "App commands (.st4b)");
    // N60 gives no velocity and is shown with 127, and the channel after the @ appears as ch1 or
    // ch2. Commands are joined by a semicolon here, while the commands field keeps the commas.
    EXPECT_EQ(label(*d, 0), "01:23.500  -  Note 60 vel 127 ch1; CC 10 = 64 ch2");
    // A note takes the place of the command description in the row, so the tool tip checked below
    // is where the tag's real text can still be read.
    EXPECT_EQ(label(*d, 1), "On play  -  Clean amp");
    EXPECT_EQ(label(*d, 2), "On song load  -  Song Select 3");
    EXPECT_EQ(d->tag_list()->item(1)->toolTip(), "[midi@play: PC5@1]");

    EXPECT_EQ(d->commands_edit()->text(), "N60@1, CC10.64@2");
    EXPECT_EQ(d->time_edit()->text(), "01:23.500");
    EXPECT_TRUE(d->time_row_visible());
    EXPECT_EQ(d->preview_label()->text(), "[midi@01:23.500: N60@1, CC10.64@2]");
    EXPECT_TRUE(d->ok_button()->isEnabled());

    select_row(*d, 1);
    EXPECT_EQ(d->trigger_combo()->currentText(), "On play");
    EXPECT_FALSE(d->time_row_visible());
    // A tag without a time fills the hidden field with zero, so the 01:23.500 of the row selected
    // before does not linger there.
    EXPECT_EQ(d->time_edit()->text(), "00:00.000");
    EXPECT_EQ(d->note_edit()->text(), "Clean amp");
    EXPECT_TRUE(d->row_errors().empty());  // filling the form is no edit
}

TEST_F(MidiCommandsDialogTest, TypedCommandsAreValidatedLive) {
    auto d = open({tag("[midi@play: PC5@1]"), tag("[midi: PC1@1]")});
    // A piece that does not parse keeps the tag's commands and clears the preview.
    d->commands_edit()->setFocus();
    QTest::keyClick(d->commands_edit(), Qt::Key_End);
    QTest::keyClicks(d->commands_edit(), ", CC7@1");
    // The text is split at the commas and the faulty piece is quoted as it was typed, which is why
    // the message contains the space before CC7.
    EXPECT_EQ(d->error_label()->text(), "unrecognized MIDI command: ' CC7@1'");
    EXPECT_EQ(d->preview_label()->text(), "");
    // The tag still holds its one old command, PC5, although the field now shows two pieces. Valid
    // pieces are not taken over on their own while another piece fails.
    EXPECT_EQ(d->tags()[0].commands.size(), 1u);
    EXPECT_EQ(d->tags()[0].commands[0].data1, 5);
    EXPECT_FALSE(d->ok_button()->isEnabled());

    // Another row shows where the problem is.
    select_row(*d, 1);
    // The message counts tags from 1, whereas row_errors() and the list count rows from 0. The
    // preview is that of the selected tag, so it is filled again even though OK stays blocked by
    // the other row.
    EXPECT_EQ(d->error_label()->text(), "Tag 1 has an error - fix it before saving.");
    EXPECT_EQ(d->preview_label()->text(), "[midi: PC1@1]");
    select_row(*d, 0);

    // Covers values that parse but are out of range as well as text that is no command at all. Two
    // problems in one command are joined by a semicolon, as with velocity 128 and channel 17. A
    // lone comma between blanks counts as no command, just like an empty field.
    const std::pair<const char *, const char *> cases[] = {
        {"PC200@1", "PC: first value 200 out of range 0-127"},
        {"N60.128@17", "N: second value 128 out of range 0-127; N: channel 17 out of range 1-16"},
        {"SX F0 7F", "SysEx must end with F7"},
        {" , ", "At least one command is required"},
        {"", "At least one command is required"},
    };
    for (const auto &[typed, error] : cases) {
        retype(d->commands_edit(), typed);
        EXPECT_EQ(d->error_label()->text(), error) << typed;
        EXPECT_FALSE(d->ok_button()->isEnabled());
    }
    // Lower case and uneven blanks are accepted, and the preview shows the normalised form. The
    // same edit also clears the error, renames the row and releases OK.
    retype(d->commands_edit(), "pc6@1,  cc7.100@2 ");
    EXPECT_EQ(d->error_label()->text(), "");
    EXPECT_EQ(d->preview_label()->text(), "[midi@play: PC6@1, CC7.100@2]");
    EXPECT_EQ(label(*d, 0), "On play  -  Program 6 ch1; CC 7 = 100 ch2");
    EXPECT_TRUE(d->ok_button()->isEnabled());
}

TEST_F(MidiCommandsDialogTest, TriggerTimeAndNoteEdits) {
    auto d = open({tag("[midi@00:10.000: PC5@1]")});
    // A single digit for the seconds is refused, so while "1:5" stands in the field the tag keeps
    // its 10000 ms.
    retype(d->time_edit(), "1:5");
    EXPECT_EQ(d->error_label()->text(), "Time must be MM:SS or MM:SS.mmm");
    EXPECT_EQ(d->tags()[0].time_ms, 10000);  // the last valid time stays
    retype(d->time_edit(), "02:03.5");
    EXPECT_EQ(d->tags()[0].time_ms, 123500);
    EXPECT_EQ(label(*d, 0), "02:03.500  -  Program 5 ch1");

    // To "On play" and back: the time still in the field comes back.
    d->trigger_combo()->setCurrentIndex(d->trigger_combo()->findData("play"));
    EXPECT_FALSE(d->time_row_visible());
    EXPECT_EQ(label(*d, 0), "On play  -  Program 5 ch1");
    EXPECT_EQ(d->preview_label()->text(), "[midi@play: PC5@1]");
    d->trigger_combo()->setCurrentIndex(d->trigger_combo()->findData("time"));
    EXPECT_TRUE(d->time_row_visible());
    // The time field was merely hidden while the trigger was "play". Its text 02:03.5 is used
    // again on the way back and written out with three decimals.
    EXPECT_EQ(d->preview_label()->text(), "[midi@02:03.500: PC5@1]");

    // A bad time on another trigger is no error.
    retype(d->time_edit(), "xx");
    EXPECT_FALSE(d->ok_button()->isEnabled());
    // The unreadable "xx" is still in the field, but a stop trigger has no use for a time, so the
    // error goes away and OK is released.
    d->trigger_combo()->setCurrentIndex(d->trigger_combo()->findData("stop"));
    EXPECT_TRUE(d->ok_button()->isEnabled());

    // The note stands in for the commands in the list, trimmed.
    retype(d->note_edit(), "  Kill reverb ");
    // The blanks typed around the note are dropped in both the row and the tag. Emptying the note
    // brings the command description back.
    EXPECT_EQ(label(*d, 0), "On stop  -  Kill reverb");
    EXPECT_EQ(d->tags()[0].note, "Kill reverb");
    retype(d->note_edit(), "");
    EXPECT_EQ(label(*d, 0), "On stop  -  Program 5 ch1");

    // The trigger is still "stop" here, so the time row is hidden when the button is clicked.
    click(d->playhead_button());  // writes the playhead even while hidden
    EXPECT_EQ(d->time_edit()->text(), "01:23.500");
}

// Errors are kept by row number, so each insertion or removal above a faulty row has to move its
// entry along. A missed shift would block OK on the wrong tag and name the wrong number.
TEST_F(MidiCommandsDialogTest, AddDuplicateRemoveKeepRowErrorsWithTheirRows) {
    auto d = open({tag("[midi: PC1@1]"), tag("[midi: PC2@1]"), tag("[midi: PC3@1]")});
    select_row(*d, 2);
    retype(d->commands_edit(), "bad");
    select_row(*d, 0);
    // The copy goes directly below its source, to row 1, and gets selected. The faulty tag slides
    // from row 2 to row 3, so its key becomes 3 and the message says "Tag 4".
    click(d->duplicate_button());
    EXPECT_EQ(d->tag_list()->count(), 4);
    EXPECT_EQ(d->tag_list()->currentRow(), 1);
    EXPECT_EQ(d->tags()[1].commands[0].data1, 1);
    EXPECT_EQ(d->row_errors(), (std::map<int, QString>{{3, "unrecognized MIDI command: 'bad'"}}));
    EXPECT_EQ(d->error_label()->text(), "Tag 4 has an error - fix it before saving.");

    // Removes the fresh copy at row 1, which moves the error back from 3 to 2. The selection stays
    // at row 1, now held by the tag that followed the copy.
    click(d->remove_button());
    EXPECT_EQ(d->row_errors(), (std::map<int, QString>{{2, "unrecognized MIDI command: 'bad'"}}));
    EXPECT_EQ(d->tag_list()->currentRow(), 1);

    // A new tag has no command: OK waits until one is typed, or the tag goes.
    click(d->add_button());
    // The new tag goes to the end and not below the selected row 1. It starts as a timed tag at
    // the playhead, with the commands field focused for typing.
    EXPECT_EQ(d->tag_list()->currentRow(), 3);
    EXPECT_EQ(d->tags()[3].trigger, "time");
    EXPECT_EQ(d->tags()[3].time_ms, 83500);
    EXPECT_EQ(d->error_label()->text(), "At least one command is required");
    EXPECT_TRUE(d->commands_edit()->hasFocus());
    // Fixing row 2 takes one of two errors away; the one left belongs to the empty new tag in row
    // 3, which is then removed.
    select_row(*d, 2);
    retype(d->commands_edit(), "PC3@1");
    EXPECT_EQ(d->row_errors().size(), 1u);
    select_row(*d, 3);
    click(d->remove_button());  // the last row: the new last row is selected
    EXPECT_EQ(d->tag_list()->currentRow(), 2);
    EXPECT_TRUE(d->row_errors().empty());
    EXPECT_TRUE(d->ok_button()->isEnabled());

    // Three clicks without selecting anything in between work because each removal leaves another
    // row selected, until the list is empty and there is nothing to edit, duplicate or remove.
    for (int i = 0; i < 3; ++i) click(d->remove_button());
    EXPECT_EQ(d->tag_list()->count(), 0);
    EXPECT_FALSE(d->tag_group()->isEnabled());
    EXPECT_FALSE(d->duplicate_button()->isEnabled());
    EXPECT_FALSE(d->remove_button()->isEnabled());
}

TEST_F(MidiCommandsDialogTest, ResultKeepsUncheckedTagsAndDropsEmptyOnes) {
    const std::vector<MidiCommandTag> original = {tag("[midi: PC1@1]"), tag("[midi@stop: STOP]")};
    auto d = open(original);
    QListWidget *list = d->tag_list();
    select_row(*d, 1);
    // Space toggles the check box of the current item, so the row has to be selected first.
    QTest::keyClick(list, Qt::Key_Space);
    EXPECT_EQ(list->item(1)->checkState(), Qt::Unchecked);
    select_row(*d, 0);
    retype(d->commands_edit(), "PC9@1");
    click(d->ok_button());
    EXPECT_EQ(d->result(), QDialog::Accepted);
    // The unchecked tag comes back in its old place with enabled set to false, so switching a tag
    // off does not delete it from the song.
    const auto result = d->result_tags();
    ASSERT_EQ(result.size(), 2u);
    EXPECT_EQ(result[1].to_st4(), "[midi@stop: STOP]");
    EXPECT_FALSE(result[1].enabled);
    EXPECT_EQ(result[0].to_st4(), "[midi: PC9@1]");
    EXPECT_EQ(original[0].to_st4(), "[midi: PC1@1]");  // the caller's list is a copy
}

TEST_F(MidiCommandsDialogTest, AddCommandAppendsWhatTheBuilderBuilt) {
    auto d = open({tag("[midi: PC1@1]")});
    int channel = 0;
    // The first click on the button meets this handler and the second one meets the rejecting
    // handler queued below. The channel is copied out because the builder is no longer at hand
    // once the click has returned.
    dialog_handlers.push_back([&](QDialog &dialog) {
        auto &b = dynamic_cast<CommandBuilderDialog &>(dialog);
        channel = b.channel_box()->value();
        b.kind_combo()->setCurrentIndex(b.kind_combo()->findData("CC"));
        b.first_box()->setValue(7);
        b.second_box()->setValue(100);
        click(b.findChild<QDialogButtonBox *>()->button(QDialogButtonBox::Ok));
    });
    dialog_handlers.push_back([](QDialog &dialog) { dialog.reject(); });
    click(d->add_command_button());
    // The builder starts on the channel that open() passed to the editor, and the CC command built
    // here therefore ends in @7.
    EXPECT_EQ(channel, 7);
    EXPECT_EQ(d->commands_edit()->text(), "PC1@1, CC7.100@7");
    EXPECT_EQ(d->tags()[0].commands.size(), 2u);
    click(d->add_command_button());
    // Rejecting the builder leaves the commands field as it was.
    EXPECT_EQ(d->commands_edit()->text(), "PC1@1, CC7.100@7");
}

TEST_F(MidiCommandsDialogTest, ImportedTagsAreCheckedLikeTypedOnes) {
    auto d = open({});
    dialog_handlers.push_back([](QDialog &dialog) {
        auto &import = dynamic_cast<ImportTagsDialog &>(dialog);
        // A lyric line, a good tag and a tag with values out of range. The lyric is skipped, but
        // the last one still counts as a tag because its form is right, so two tags arrive.
        for (const char *line : {"Verse one", "[midi@play: PC5@1]", "[midi: PC200@1, CC7.100@20]"}) {
            QTest::keyClicks(import.text_edit(), line);
            QTest::keyClick(import.text_edit(), Qt::Key_Return);
        }
        click(import.import_button());
    });
    click(d->import_button());
    ASSERT_EQ(d->tags().size(), 2u);
    EXPECT_EQ(d->tag_list()->currentRow(), 1);
    // Only the problem of the first bad command is shown, although channel 20 in the second one is
    // out of range too.
    EXPECT_EQ(d->error_label()->text(), "PC: first value 200 out of range 0-127");
    EXPECT_FALSE(d->ok_button()->isEnabled());
    retype(d->commands_edit(), "PC100@1");
    EXPECT_TRUE(d->ok_button()->isEnabled());
}

TEST_F(MidiCommandsDialogTest, ImportStatusCountsTagsAndMalformedLines) {
    ImportTagsDialog d;
    d.show();
    EXPECT_EQ(d.windowTitle(), "Import MIDI Tags");
    EXPECT_FALSE(d.import_button()->isEnabled());
    EXPECT_EQ(d.import_button()->text(), "Import");
    struct Case {
        const char *text;
        const char *status;
        bool enabled;
    };
    // A bracket with an unknown trigger such as "xx" counts neither as a tag nor as malformed; it
    // is treated like plain text. A known trigger with bad or no commands is malformed and gets
    // its reason in the status. The Import button needs at least one good tag, so malformed lines
    // alone leave it disabled.
    const Case cases[] = {
        {"[midi: PC5@1]\n[midi@xx: PC5@1]", "1 tag found", true},
        {"[midi: PC5@1]\n[midi@stop: STOP]", "2 tags found", true},
        {"[midi: PC5@1]\n[midi@play: BOGUS]", "1 tag found - 1 malformed: unrecognized MIDI command: 'BOGUS'", true},
        {"[midi: ]\nplain lyric", "1 malformed: MIDI tag has no commands: '[midi: ]'", false},
        {"plain lyric", "", false},
    };
    for (const Case &c : cases) {
        d.text_edit()->setPlainText(c.text);
        EXPECT_EQ(d.status_label()->text(), c.status) << c.text;
        EXPECT_EQ(d.import_button()->isEnabled(), c.enabled) << c.text;
    }
}

TEST_F(MidiCommandsDialogTest, BuilderFormFollowsTheKindAndBuildsTheCommand) {
    // The starting channel 40 is beyond the MIDI range and ends up as 16, which is why the
    // commands built below carry @16.
    CommandBuilderDialog b(nullptr, 40);
    b.show();
    EXPECT_EQ(b.windowTitle(), "Add MIDI Command");
    EXPECT_EQ(b.channel_box()->value(), 16);
    struct Row {
        const char *kind;
        const char *first;  // "" when hidden
        const char *second;
        bool check_shown;
        bool channel;
        bool hex;
    };
    // An empty label text stands for a row that must be hidden, and its wording is then not
    // compared. The check box for the second value belongs to PC alone, where the bank is
    // optional.
    const Row rows[] = {
        {"PC", "Program (0-127)", "Bank select", true, true, false},
        {"CC", "Controller (0-127)", "Value (0-127)", false, true, false},
        {"N", "Note (0-127, 60 = middle C)", "Velocity (0 = note off)", false, true, false},
        {"SS", "Song number (0-127)", "", false, false, false},
        {"SX", "", "", false, false, true},
        {"START", "", "", false, false, false},
        {"CONTINUE", "", "", false, false, false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.kind);
        b.kind_combo()->setCurrentIndex(b.kind_combo()->findData(r.kind));
        EXPECT_EQ(b.row_visible(b.first_box()), *r.first != 0);
        if (*r.first) { EXPECT_EQ(b.first_label()->text(), r.first); }
        EXPECT_EQ(b.row_visible(b.second_row()), *r.second != 0);
        if (*r.second) {
            EXPECT_EQ(b.second_label()->text(), r.second);
            EXPECT_EQ(b.second_check()->isVisible(), r.check_shown);
        }
        EXPECT_EQ(b.row_visible(b.channel_box()), r.channel);
        EXPECT_EQ(b.row_visible(b.hex_edit()), r.hex);
    }

    struct Build {
        const char *kind;
        int first;
        std::optional<int> second;  // ticks the check box for PC
        const char *hex;
        const char *command;
    };
    // Velocity 127 is left out of the text because it is the default, while 0 has to be written as
    // N60.0. PC gets a second value only when its check box is ticked: bank 2 turns PC5 into
    // PC5.2. SysEx bytes come out in upper case.
    const Build builds[] = {
        {"N", 60, 127, "", "N60@16"},        {"N", 60, 0, "", "N60.0@16"},
        {"PC", 5, std::nullopt, "", "PC5@16"}, {"PC", 5, 2, "", "PC5.2@16"},
        {"CC", 7, 100, "", "CC7.100@16"},    {"SS", 12, std::nullopt, "", "SS12"},
        {"SX", 0, std::nullopt, "f0 43 10 4c 00 00 7f f7", "SX F0 43 10 4C 00 00 7F F7"},
        {"STOP", 0, std::nullopt, "", "STOP"},
    };
    for (const Build &c : builds) {
        b.kind_combo()->setCurrentIndex(b.kind_combo()->findData(c.kind));
        b.first_box()->setValue(c.first);
        if (c.second) {
            // The click toggles the box, so this works as long as a single PC case with a bank
            // follows those without one. A second such case would untick it again.
            if (b.second_check()->isVisible()) QTest::mouseClick(b.second_check(), Qt::LeftButton);
            EXPECT_TRUE(b.second_box()->isEnabled());
            b.second_box()->setValue(*c.second);
        }
        b.hex_edit()->setText(c.hex);
        EXPECT_EQ(b.build().to_st4(), c.command) << c.kind;
    }

    // An invalid command keeps the dialog open with one problem per line.
    b.kind_combo()->setCurrentIndex(b.kind_combo()->findData("SX"));
    // These bytes lack both the F0 at the start and the F7 at the end, so two problems are
    // reported at once.
    b.hex_edit()->setText("43 10 4C");
    QPushButton *ok = b.findChild<QDialogButtonBox *>()->button(QDialogButtonBox::Ok);
    click(ok);
    EXPECT_EQ(b.error_label()->text(), "SysEx must start with F0\nSysEx must end with F7");
    EXPECT_FALSE(b.result_command.has_value());
    EXPECT_TRUE(b.isVisible());
    // Changing the kind clears the old messages at once, before OK is tried again.
    b.kind_combo()->setCurrentIndex(b.kind_combo()->findData("START"));
    EXPECT_EQ(b.error_label()->text(), "");
    click(ok);
    ASSERT_TRUE(b.result_command.has_value());
    EXPECT_EQ(b.result_command->to_st4(), "START");
    EXPECT_EQ(b.result(), QDialog::Accepted);
}

TEST_F(MidiCommandsDialogTest, AppWideSlotsAreValidatedAndStoredOnlyOnOk) {
    // Both values must be stored before the dialog opens, since its fields start from the
    // settings. A bad stored value is reported straight away and blocks OK, even though the tab
    // has not been opened.
    QSettings().setValue(st4_command_settings_key("load"), "PC200@1");
    QSettings().setValue(st4_command_settings_key("action3"), "CC7.100@1");
    auto d = open({});
    GlobalCommandsTab *g = d->global_tab();
    EXPECT_TRUE(g->has_errors());
    EXPECT_EQ(g->error_label()->text(), "load: PC: first value 200 out of range 0-127");
    EXPECT_FALSE(d->ok_button()->isEnabled());
    EXPECT_EQ(g->field("action3")->text(), "CC7.100@1");
    EXPECT_EQ(g->field("ends")->placeholderText(), "PC5@1, CC7.100@1");

    // At most three problems are listed.
    d->tabs()->setCurrentIndex(1);
    // Together with "load" this makes four faulty slots. The message stops after "stop", so the
    // problem of action16 goes unlisted.
    for (const char *slot : {"start", "stop", "action16"}) retype(g->field(slot), "nope");
    EXPECT_EQ(g->error_label()->text(), "load: PC: first value 200 out of range 0-127\n"
                                        "start: unrecognized MIDI command: 'nope'\n"
                                        "stop: unrecognized MIDI command: 'nope'");
    // An empty slot is valid, so clearing the four faulty fields is enough to release OK.
    for (const char *slot : {"load", "start", "stop", "action16"}) retype(g->field(slot), "");
    EXPECT_FALSE(g->has_errors());
    EXPECT_TRUE(d->ok_button()->isEnabled());
    // Only the outer blanks are cut when this is stored; the blank before the comma survives, as
    // the comparison below shows.
    retype(g->field("ends"), "  START , PC4@2 ");

    // Cancel stores nothing; OK stores all twenty slots, trimmed.
    auto cancelled = open({});
    retype(cancelled->global_tab()->field("stop"), "STOP");
    cancelled->reject();
    EXPECT_FALSE(QSettings().contains(st4_command_settings_key("stop")));
    click(d->ok_button());
    EXPECT_EQ(d->result(), QDialog::Accepted);
    QSettings s;
    EXPECT_EQ(s.value(st4_command_settings_key("ends")).toString(), "START , PC4@2");
    // A cleared slot is written as an empty value and not removed, so the old PC200@1 is
    // overwritten and the key still exists.
    EXPECT_EQ(s.value(st4_command_settings_key("load")).toString(), "");
    for (const QString &slot : st4_command_slots()) EXPECT_TRUE(s.contains(st4_command_settings_key(slot))) << slot.toStdString();
}

} // namespace
} // namespace qv
