// The click and tempo dialogs: Add Click's tempo, count-in length and its
// whole-number tempo; Align Click's reference keeping and hint; Detect
// Tempo's halving, doubling and whole-number switch, remembered on OK only.
#include "core/dsp/click_synth.h"
#include "core/model/song_model.h"
#include "gui/dialogs/add_click_dialog.h"
#include "gui/dialogs/align_click_dialog.h"
#include "gui/dialogs/tempo_dialog.h"
#include "gui/gui_test_kit.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QSettings>
#include <QSpinBox>

namespace qv {
namespace {

using ClickTempoDialogsTest = test::GuiTest;

// Three rules meet in this table. A tempo of 0 opens on 120, while -4 is merely out of range and
// is raised to 30, and 500 comes down to 300. Halves go to the even neighbour, so 92.5 opens on 92
// but 93.5 on 94. A change to plain rounding up would break only the 92.5 row.
TEST_F(ClickTempoDialogsTest, AddClickOpensOnAWholeTempoWithinTheGeneratorsRange) {
    const std::pair<double, double> cases[] = {{0.0, 120.0}, {500.0, 300.0}, {12.0, 30.0}, {92.5, 92.0},
                                               {93.5, 94.0}, {-4.0, 30.0},   {128.0, 128.0}};
    for (const auto &[given, opens] : cases) {
        AddClickTrackDialog dialog(nullptr, given);
        EXPECT_DOUBLE_EQ(dialog.bpm(), opens) << given;
        EXPECT_EQ(dialog.windowTitle(), "Add Click Track");
    }
    // The third argument changes the window title, and the count-in and bar length stay at one bar
    // of four beats.
    AddClickTrackDialog replacing(nullptr, 120.0, true);
    EXPECT_EQ(replacing.windowTitle(), "Regenerate Click Track");
    EXPECT_EQ(replacing.count_in_bars(), 1);
    EXPECT_EQ(replacing.beats_per_bar(), 4);
}

// The length is bars x beats x 60 / tempo. One bar of 4 at 120 gives 2.00 s, and at 90 it gives
// 2.667 s, shown as 2.67. Two bars of 3 at 90 give 6 x 60 / 90 = 4.00 s. Each box must refresh the
// label itself, because nothing else is called between a change and the check.
TEST_F(ClickTempoDialogsTest, AddClickShowsTheCountInLength) {
    AddClickTrackDialog dialog(nullptr, 120.0);
    const auto shown = [&] { return dialog.info_label()->text(); };
    EXPECT_EQ(shown(), "Count-in length: 2.00 s. The tempo is saved as the song's BPM.");
    dialog.tempo_box()->setValue(90.0);
    EXPECT_EQ(shown(), "Count-in length: 2.67 s. The tempo is saved as the song's BPM.");
    dialog.count_in_box()->setValue(0);
    EXPECT_EQ(shown(), "Count-in length: 0.00 s. The tempo is saved as the song's BPM.");
    dialog.count_in_box()->setValue(2);
    dialog.beats_box()->setValue(3);
    EXPECT_EQ(shown(), "Count-in length: 4.00 s. The tempo is saved as the song's BPM.");
}

// The song stores a whole BPM; the click must be generated at that very
// tempo, or its beats slide against the song's grid bar by bar.
TEST_F(ClickTempoDialogsTest, AddClickTempoIsTheWholeBpmTheSongStores) {
    // Selecting the whole text first makes the keys replace the opening 92. Typing, unlike
    // setValue(), goes through the box's own input handling, where a fraction could slip in. The
    // result is compared with whole_bpm() of itself, so the check is that bpm() is already whole
    // and not which whole number the keys produce.
    AddClickTrackDialog dialog(nullptr, 92.5);
    dialog.tempo_box()->setFocus();
    dialog.tempo_box()->selectAll();
    QTest::keyClicks(dialog.tempo_box(), "121.5");
    EXPECT_DOUBLE_EQ(dialog.bpm(), double(whole_bpm(dialog.bpm())));
    const double tempo = dialog.bpm();
    // A long stretch makes a small mismatch plain. 100 bars of 4 are 400 beats, which last 197.53
    // s at 121.5 but 196.72 s at 122, so half a BPM would already put the click 0.8 s off the
    // grid.
    const int stored = whole_bpm(tempo);
    // Bar 100 of a click at the chosen tempo lands where the stored tempo puts it.
    EXPECT_EQ(count_in_ms(tempo, 100, 4), count_in_ms(stored, 100, 4));
    // The label is worked out from the stored tempo too, so what the user reads matches what is
    // generated and saved.
    EXPECT_EQ(dialog.info_label()->text(),
              QStringLiteral("Count-in length: %1 s. The tempo is saved as the song's BPM.")
                  .arg(count_in_ms(stored, 1, 4) / 1000.0, 0, 'f', 2));
}

// Builds tracks from file name, role and id. The id is overwritten after construction so that
// tests can refer to tracks by short fixed ids in the order they are listed.
std::vector<TrackModel> tracks(const std::vector<std::tuple<const char *, TrackRole, const char *>> &list) {
    std::vector<TrackModel> out;
    for (const auto &[file, role, id] : list) {
        TrackModel t(QString("/x/") + file, file, role, 0);
        t.id = id;
        out.push_back(t);
    }
    return out;
}

// The role is added in brackets unless the file name already contains it with the same capitals:
// "Drums.wav" stands alone, while "drums_take2.wav" and "click.wav" get the suffix. With an empty
// file name the role is the whole label.
TEST_F(ClickTempoDialogsTest, AlignLabelsNameTheRoleWhenTheFileNameDoesNot) {
    auto ts = tracks({{"drums_take2.wav", TrackRole::DRUMS, "d"}, {"Drums.wav", TrackRole::DRUMS, "e"},
                      {"", TrackRole::BASS, "b"}, {"click.wav", TrackRole::CLICK, "c"}});
    EXPECT_EQ(AlignClickDialog::track_label(ts[0]), "drums_take2.wav  (Drums)");
    EXPECT_EQ(AlignClickDialog::track_label(ts[1]), "Drums.wav");
    EXPECT_EQ(AlignClickDialog::track_label(ts[2]), "Bass");
    EXPECT_EQ(AlignClickDialog::track_label(ts[3]), "click.wav  (Click)");  // letter case counts
}

TEST_F(ClickTempoDialogsTest, AlignTheReferenceIsNeverMoved) {
    const auto ts = tracks({{"Click.wav", TrackRole::CLICK, "c"}, {"Drums.wav", TrackRole::DRUMS, "d"},
                            {"Bass.wav", TrackRole::BASS, "b"}});
    // Drums is asked for both as a track to move and as the reference. Being the reference wins:
    // its row is unticked and disabled, which leaves "c" as the one track to move and makes the
    // hint say "1 track".
    AlignClickDialog dialog(ts, {"c", "d"}, QString("d"));
    EXPECT_EQ(dialog.windowTitle(), "Align Click");
    QListWidget *list = dialog.move_list();
    const auto enabled = [&](int i) { return bool(list->item(i)->flags() & Qt::ItemIsEnabled); };
    EXPECT_EQ(dialog.reference_track_id(), "d");
    EXPECT_EQ(list->item(1)->checkState(), Qt::Unchecked);
    EXPECT_FALSE(enabled(1));
    EXPECT_EQ(dialog.selected_track_ids(), QStringList{"c"});
    EXPECT_EQ(dialog.align_button()->text(), "Align");
    EXPECT_TRUE(dialog.align_button()->isEnabled());
    EXPECT_EQ(dialog.hint_label()->text(), "1 track will be moved onto Drums.wav. Tracks that can't be locked "
                                           "confidently are left alone.");

    // Changing the reference frees the Drums row but does not tick it, although it was in the list
    // passed in, so the user has to choose it again. The row of the new reference is locked in its
    // place.
    dialog.reference_combo()->setCurrentIndex(2);  // Bass
    EXPECT_TRUE(enabled(1));
    EXPECT_EQ(list->item(1)->checkState(), Qt::Unchecked);
    EXPECT_FALSE(enabled(2));
    list->item(1)->setCheckState(Qt::Checked);
    EXPECT_EQ(dialog.selected_track_ids(), (QStringList{"c", "d"}));
    EXPECT_TRUE(dialog.hint_label()->text().startsWith("2 tracks will be moved onto Bass.wav. "));

    // Bass is the reference and can't count as a choice, so clearing the other two rows leaves
    // nothing to move. The button goes off and the hint turns into an instruction.
    list->item(0)->setCheckState(Qt::Unchecked);
    list->item(1)->setCheckState(Qt::Unchecked);
    EXPECT_FALSE(dialog.align_button()->isEnabled());
    EXPECT_EQ(dialog.hint_label()->text(), "Tick at least one track to align.");
}

TEST_F(ClickTempoDialogsTest, AlignOpeningReferenceAndASingleTrack) {
    const auto ts = tracks({{"Click.wav", TrackRole::CLICK, "c"}, {"Drums.wav", TrackRole::DRUMS, "d"}});
    // A reference id that matches no track falls back to the first track in the list. The button
    // is off because no track was passed as ticked.
    AlignClickDialog unknown(ts, {}, QString("gone"));
    EXPECT_EQ(unknown.reference_track_id(), "c");
    EXPECT_FALSE(unknown.align_button()->isEnabled());

    // A lone track has to be the reference, so its requested tick is dropped and there is nothing
    // to align.
    AlignClickDialog single(tracks({{"Click.wav", TrackRole::CLICK, "c"}}), {"c"});
    EXPECT_EQ(single.reference_track_id(), "c");
    EXPECT_EQ(single.selected_track_ids(), QStringList());
    EXPECT_FALSE(single.move_list()->item(0)->flags() & Qt::ItemIsEnabled);
    EXPECT_FALSE(single.align_button()->isEnabled());

    // With no tracks there is no reference at all, and callers get an empty optional, not an empty
    // id.
    AlignClickDialog none({}, {});
    EXPECT_EQ(none.reference_track_id(), std::nullopt);
}

// The field holds 20 to 320, so estimates of 400 and 10 open on those ends. Rounding applies only
// with the switch on: 119.6 opens as 120 or stays 119.6. The headline keeps the raw estimate in
// each case, so the user can still see what was detected.
TEST_F(ClickTempoDialogsTest, DetectTempoOpensOnTheEstimateTakenWholeWhenAsked) {
    struct Case {
        double estimate;
        bool round;
        double field;
        double bpm;
    };
    for (const Case c : {Case{119.6, true, 120.0, 120.0}, Case{119.6, false, 119.6, 119.6},
                         Case{400.0, true, 320.0, 320.0}, Case{10.0, false, 20.0, 20.0}}) {
        // The setting has to be in place before the dialog is built, because it decides the
        // opening value.
        QSettings().setValue("bpm_detect_round", c.round);
        DetectTempoDialog dialog(c.estimate);
        SCOPED_TRACE(c.estimate);
        EXPECT_DOUBLE_EQ(dialog.tempo_box()->value(), c.field);
        EXPECT_DOUBLE_EQ(dialog.bpm(), c.bpm);
        EXPECT_TRUE(dialog.headline()->text().contains(QString::number(c.estimate, 'f', 1) + " BPM"));
    }
    QSettings().remove("bpm_detect_round");
    DetectTempoDialog fresh(119.6);
    EXPECT_TRUE(fresh.round_box()->isChecked());  // default on
    // Switching rounding off doesn't bring 119.6 back: the opening value was already written to
    // the field as 120, and the field is what bpm() goes by.
    fresh.round_box()->setChecked(false);
    EXPECT_DOUBLE_EQ(fresh.tempo_box()->value(), 120.0);
    EXPECT_DOUBLE_EQ(fresh.bpm(), 120.0);
}

// With rounding on, a button's result is made whole and kept in range. 121 halves to 60.5 and goes
// to the even 60, 123 halves to 61.5 and goes to 62. 200 doubled is 400 and stops at 320, and 30
// halved is 15 and stops at 20.
TEST_F(ClickTempoDialogsTest, DetectTempoHalvesDoublesAndTakesTypedTempos) {
    QSettings().setValue("bpm_detect_round", true);
    DetectTempoDialog dialog(121.0);
    const std::tuple<double, QPushButton *, double> cases[] = {
        {121.0, dialog.halve_button(), 60.0}, {123.0, dialog.halve_button(), 62.0},
        {200.0, dialog.double_button(), 320.0}, {30.0, dialog.halve_button(), 20.0}};
    for (const auto &[from, button, to] : cases) {
        dialog.tempo_box()->setValue(from);
        QTest::mouseClick(button, Qt::LeftButton);
        EXPECT_DOUBLE_EQ(dialog.tempo_box()->value(), to) << from;
    }
    // Typed text is treated differently from a button press. The field keeps the fraction, so
    // digits don't change under the user's hands, and bpm() alone rounds it, with halves going to
    // the even number.
    for (const auto &[typed, bpm] : {std::pair{"120.5", 120.0}, {"121.5", 122.0}}) {
        dialog.tempo_box()->selectAll();
        QTest::keyClicks(dialog.tempo_box(), typed);
        EXPECT_DOUBLE_EQ(dialog.tempo_box()->value(), QString(typed).toDouble());  // shown as typed
        EXPECT_DOUBLE_EQ(dialog.bpm(), bpm) << typed;
    }
}

// Songs keep whole-number tempos: a fractional choice says what is stored.
TEST_F(ClickTempoDialogsTest, DetectTempoNamesTheWholeTempoTheSongKeeps) {
    QSettings().setValue("bpm_detect_round", false);
    DetectTempoDialog dialog(119.6);
    // isVisible() is false for a child of a window that isn't shown, so the note can be checked
    // only after show().
    dialog.show();
    EXPECT_DOUBLE_EQ(dialog.bpm(), 119.6);
    EXPECT_EQ(dialog.song_bpm(), 120);
    EXPECT_TRUE(dialog.stored_note()->isVisible());
    EXPECT_TRUE(dialog.stored_note()->text().contains("120 BPM"));
    // song_bpm() is whole whatever the switch says, and 92.5 goes to the even 92. Once the switch
    // is on, the chosen and stored tempos agree, and the note has nothing left to explain.
    dialog.tempo_box()->setValue(92.5);
    EXPECT_EQ(dialog.song_bpm(), 92);
    dialog.round_box()->setChecked(true);
    EXPECT_FALSE(dialog.stored_note()->isVisible());
    EXPECT_EQ(dialog.song_bpm(), 92);
}

TEST_F(ClickTempoDialogsTest, DetectTempoRemembersTheSwitchOnlyOnOk) {
    QSettings().setValue("bpm_detect_round", true);
    // The switch is changed before the dialog is rejected, so a dialog that saved on every toggle
    // would fail here.
    dialog_handlers.push_back([](QDialog &d) {
        static_cast<DetectTempoDialog &>(d).round_box()->setChecked(false);
        d.reject();
    });
    {
        // The inner scope destroys the dialog before the setting is read, which also shows that
        // closing it down writes nothing.
        DetectTempoDialog dialog(100.0);
        EXPECT_EQ(run_dialog(dialog), QDialog::Rejected);
    }
    EXPECT_TRUE(QSettings().value("bpm_detect_round").toBool());

    dialog_handlers.push_back([](QDialog &d) {
        auto &dialog = static_cast<DetectTempoDialog &>(d);
        dialog.round_box()->setChecked(false);
        // OK is pressed through the button box, not by calling accept(), so the button's own
        // connection is tested along with the saving.
        QTest::mouseClick(dialog.findChild<QDialogButtonBox *>()->button(QDialogButtonBox::Ok), Qt::LeftButton);
    });
    DetectTempoDialog dialog(100.0);
    EXPECT_EQ(run_dialog(dialog), QDialog::Accepted);
    EXPECT_FALSE(QSettings().value("bpm_detect_round").toBool());
}

} // namespace
} // namespace qv
