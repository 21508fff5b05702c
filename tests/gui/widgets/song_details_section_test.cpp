// The live song details form: silent loading, which edits report and when,
// the MIDI trigger check, the notes debounce, and edits that are still
// pending reaching the song they were typed for (hide, switching songs, a
// save, destruction).
#include "gui/gui_test_kit.h"
#include "gui/theme/theme.h"
#include "gui/widgets/song_details_section.h"

#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>

namespace qv {
namespace {

// The workbench's side: every report is copied onto the current song.
class SongDetailsSectionTest : public test::GuiTest {
protected:
    void SetUp() override {
        GuiTest::SetUp();
        make_section();
    }
    void make_section() {
        section = std::make_unique<SongDetailsSection>(nullptr, timers);
        // The sender itself: a report made while it is destroyed still reads it.
        SongDetailsSection *sender = section.get();
        QObject::connect(sender, &SongDetailsSection::details_edited, [this, sender](SongDetailsSection::Fields fields) {
            ++reports;
            sender->apply_to(*current, fields);
        });
    }
    void TearDown() override {
        section.reset();
        GuiTest::TearDown();
    }
    void present(St4SongDetails &song) {
        section->set_details(song);
        current = &song;
    }
    static void type(QLineEdit *edit, const QString &text) {
        edit->setFocus();
        edit->selectAll();
        QTest::keyClicks(edit, text);
    }

    std::unique_ptr<SongDetailsSection> section;
    St4SongDetails a, b;
    St4SongDetails *current = &a;
    int reports = 0;
};

TEST_F(SongDetailsSectionTest, SetDetailsShowsTheRecordWithoutReporting) {
    a.key = "F#m";
    a.keywords = {"live", "opener"};
    a.pitch = 9;
    a.tune = -12;
    a.speed = 1.125;
    a.volume = -80.0;
    a.metronome_mode = 2;
    a.metronome_type = 7;
    a.midi_trigger = "PC5@1";
    a.notes = "Capo 2";
    a.bake_performance = true;
    present(a);
    EXPECT_EQ(reports, 0);
    EXPECT_EQ(section->key_edit()->text(), "F#m");
    EXPECT_EQ(section->keywords_edit()->text(), "live, opener");
    EXPECT_EQ(section->pitch_box()->value(), 6);
    EXPECT_EQ(section->speed_box()->value(), 112);
    EXPECT_DOUBLE_EQ(section->volume_box()->value(), -60.0);
    EXPECT_EQ(section->metronome_combo()->currentText(), "On play");
    EXPECT_EQ(section->click_type_combo()->currentText(), "Visual & audio");
    EXPECT_EQ(section->bake_performance_combo()->currentIndex(), 1);
    EXPECT_EQ(section->bake_eq_combo()->currentIndex(), 0);
    EXPECT_EQ(section->notes_edit()->toPlainText(), "Capo 2");
    EXPECT_FALSE(section->has_pending());

    // Another field's edit writes that field alone: the pitch the form limits
    // to 6, the speed it rounds and the click type it cannot show stay as the
    // song holds them.
    const St4SongDetails before = a;
    section->tune_box()->stepUp();
    EXPECT_EQ(reports, 1);
    EXPECT_EQ(a.tune, -11);
    St4SongDetails others = a;
    others.tune = before.tune;
    EXPECT_EQ(others, before);

    for (const auto &[speed, percent] : {std::pair{1.125, 112}, {1.135, 114}, {0.995, 100}, {1.5, 150}})
        EXPECT_EQ(speed_percent(speed), percent) << speed;
}

TEST_F(SongDetailsSectionTest, EditsReportAsTheFieldsFinish) {
    present(a);
    type(section->key_edit(), " Am ");
    EXPECT_EQ(reports, 0) << "a line edit reports when editing finishes";
    QTest::keyClick(section->key_edit(), Qt::Key_Return);
    EXPECT_EQ(reports, 1);
    EXPECT_EQ(a.key, "Am");

    type(section->keywords_edit(), "rock, , ballad ,slow,");
    QTest::keyClick(section->keywords_edit(), Qt::Key_Return);
    EXPECT_EQ(reports, 2);
    EXPECT_EQ(a.keywords, (QStringList{"rock", "ballad", "slow"}));

    QTest::keyClick(section->speed_box(), Qt::Key_Up);  // arrow steps report each time
    EXPECT_EQ(reports, 3);
    EXPECT_DOUBLE_EQ(a.speed, 1.01);
    section->volume_box()->setFocus();
    section->volume_box()->selectAll();
    QTest::keyClicks(section->volume_box(), "-3");
    EXPECT_GE(reports, 4);
    EXPECT_DOUBLE_EQ(a.volume, -3.0);

    const int before = reports;
    section->bake_eq_combo()->setCurrentIndex(1);  // not the user's pick
    EXPECT_EQ(reports, before);
    QTest::keyClick(section->metronome_combo(), Qt::Key_Down);
    EXPECT_EQ(reports, before + 1);
    EXPECT_EQ(a.metronome_mode, 1);
    EXPECT_FALSE(a.bake_eq);  // a change made in code is not the user's: never copied

    QSignalSpy full(section.get(), &SongDetailsSection::open_full_editor);
    section->show();
    QTest::mouseClick(section->full_editor_button(), Qt::LeftButton);
    EXPECT_EQ(full.count(), 1);
}

TEST_F(SongDetailsSectionTest, OnlyAValidMidiTriggerReportsAndReachesTheSong) {
    EXPECT_TRUE(midi_trigger_valid(""));
    EXPECT_TRUE(midi_trigger_valid(" PC5@1 "));
    EXPECT_TRUE(midi_trigger_valid("SS12"));
    EXPECT_FALSE(midi_trigger_valid("PC5"));     // no channel: not a command
    EXPECT_FALSE(midi_trigger_valid("PC200@1"));  // a command, out of range

    a.midi_trigger = "SS3";
    present(a);
    const struct {
        const char *text;
        bool valid;
        const char *stored;
    } cases[] = {{"PC5@1", true, "PC5@1"}, {"PC5", false, "PC5@1"}, {"PC200@1", false, "PC5@1"},
                 {"SS12", true, "SS12"},   {"", true, ""}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        const int before = reports;
        type(section->trigger_edit(), c.text);
        if (QString(c.text).isEmpty()) QTest::keyClick(section->trigger_edit(), Qt::Key_Backspace);
        QTest::keyClick(section->trigger_edit(), Qt::Key_Return);
        EXPECT_EQ(reports, before + (c.valid ? 1 : 0));
        EXPECT_EQ(section->trigger_edit()->styleSheet().contains(Colors::ERROR), !c.valid);
        // Decided here: while the field shows an invalid trigger, another
        // field's report keeps the song's last valid one.
        section->pitch_box()->stepUp();
        EXPECT_EQ(a.midi_trigger, c.stored);
    }
}

TEST_F(SongDetailsSectionTest, NotesReportOnceAPauseAfterTheLastKeystroke) {
    present(a);
    section->notes_edit()->setFocus();
    for (int i = 0; i < 20; ++i) {  // two seconds of typing, 100 ms apart
        QTest::keyClicks(section->notes_edit(), i == 0 ? "  x" : "x");
        timers->advance_ms(100);
    }
    QTest::keyClicks(section->notes_edit(), "  ");
    EXPECT_EQ(reports, 0);
    timers->advance_ms(599);
    EXPECT_EQ(reports, 0);
    timers->advance_ms(1);
    EXPECT_EQ(reports, 1);
    EXPECT_EQ(a.notes, QString(20, 'x'));  // stored trimmed
    timers->advance_ms(5000);
    EXPECT_EQ(reports, 1);
}

// Typed text that has not been reported yet reaches the song it was typed
// for, whatever ends the typing.
TEST_F(SongDetailsSectionTest, PendingEditsReachTheirOwnSong) {
    b.notes = "B's notes";
    b.key = "C";
    const std::vector<std::pair<const char *, std::function<void()>>> endings = {
        {"hidden", [this] { section->hide(); }},
        {"next song presented", [this] { present(b); }},
        {"saved", [this] { section->flush_pending(); }},
        {"destroyed", [this] { section.reset(); }},
    };
    const std::vector<std::pair<const char *, std::function<void()>>> edits = {
        {"notes", [this] { QTest::keyClicks(section->notes_edit(), "Watch the break"); }},
        {"key", [this] { type(section->key_edit(), "Watch the break"); }},
        {"keywords", [this] { type(section->keywords_edit(), "Watch the break"); }},
        {"trigger", [this] { type(section->trigger_edit(), "SS7"); }},
    };
    for (const auto &[ending, end] : endings) {
        for (const auto &[field, edit] : edits) {
            SCOPED_TRACE(std::string(ending) + " / " + field);
            if (!section) make_section();
            a = St4SongDetails{};
            b.notes = "B's notes";
            reports = 0;
            present(a);
            section->show();
            edit();
            ASSERT_TRUE(section->has_pending());
            end();
            EXPECT_EQ(reports, 1);
            const QString typed = QString(field) == "notes"      ? a.notes
                                  : QString(field) == "key"      ? a.key
                                  : QString(field) == "keywords" ? a.keywords.join(",")
                                                                 : a.midi_trigger;
            EXPECT_EQ(typed, QString(field) == "trigger" ? "SS7" : "Watch the break");
            EXPECT_EQ(b.notes, "B's notes");
            EXPECT_EQ(b.key, "C");
            if (section) {
                EXPECT_FALSE(section->has_pending());
                timers->advance_ms(1000);
                EXPECT_EQ(reports, 1) << "reported twice";
            }
        }
    }
    // After a switch the form shows the next song.
    if (!section) make_section();
    present(b);
    EXPECT_EQ(section->notes_edit()->toPlainText(), "B's notes");
    EXPECT_EQ(section->key_edit()->text(), "C");
}

TEST_F(SongDetailsSectionTest, APendingInvalidTriggerIsNeverFlushedIntoTheSong) {
    a.midi_trigger = "PC1@1";
    present(a);
    type(section->trigger_edit(), "PC5");
    section->flush_pending();
    EXPECT_EQ(reports, 0);
    EXPECT_TRUE(section->trigger_edit()->styleSheet().contains(Colors::ERROR));
    St4SongDetails copy = a;
    section->apply_to(copy, SongDetailsSection::ALL_FIELDS);
    EXPECT_EQ(copy.midi_trigger, "PC1@1");
}

} // namespace
} // namespace qv
