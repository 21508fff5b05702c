// The stereo mix dialogs over a small song: rows and their info, smart
// defaults from mutes, click-like names and live buses, tab edits landing in
// the mix, adding and removing mixes, "Nothing to Export", and the batch
// dialog's choices and settings (written on acceptance only).
#include "core/model/stereo_mix_defaults.h"
#include "gui/dialogs/stereo_mix_dialog.h"
#include "gui/gui_test_kit.h"
#include "gui/widgets/file_dialogs.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSettings>
#include <QTabWidget>
#include <QTableWidget>

namespace qv {
namespace {

// A song of five stems plus a bus routing, arranged so that stems are out of the band for
// different reasons: Bass is muted on its track, Keys through its bus, and Count In is muted but
// has a click-like name. The tests pass both to the dialogs and read results back through the ids,
// which are the keys of a mix's sends.
class StereoMixDialogTest : public test::GuiTest {
protected:
    // The base setup runs first. Keys keeps its own mute off, so when the smart defaults leave it
    // out, the bus mute is the cause.
    void SetUp() override {
        GuiTest::SetUp();
        const std::tuple<const char *, TrackRole, const char *, bool> list[] = {
            {"drums_01.wav", TrackRole::DRUMS, "dr", false},   {"Bass.wav", TrackRole::BASS, "ba", true},
            {"Count In.wav", TrackRole::OTHER, "ci", true},    {"LEAD VOX.wav", TrackRole::VOCALS, "vx", false},
            {"Keys.wav", TrackRole::KEYS, "ky", false}};
        for (const auto &[file, role, id, muted] : list) {
            TrackModel t(QString("/s/") + file, file, role, 0);
            t.id = id;
            t.mute = muted;
            song.tracks.push_back(t);
        }
        routing.set_bus_mute(routing.get_bus_for_role("Keys"), true);  // the keys are played live
    }
    // The file chooser is installed globally, and the one set in FolderAndFormat refers to a local
    // list of that test. Left in place, it would point at a variable that no longer exists.
    void TearDown() override {
        set_file_chooser(nullptr);
        GuiTest::TearDown();
    }
    // A missing key reads as neither ear, so a send that was not written cannot pass for one that
    // plays. The helper does not tell a missing send from a silent one.
    static StemSend send(const StereoMixDef &mix, const QString &key) { return mix.sends.value(key, {false, false}); }
    // Column 1 must hold a label in the given row; the result of the cast is used without a check.
    static QString info(_MixTab *tab, int row) {
        return qobject_cast<QLabel *>(tab->grid()->cellWidget(row, 1))->text();
    }

    SongModel song{"Song"};
    // Passed to the dialog just by the tests that look at bus names or live stems.
    BusRoutingConfig routing;
};

TEST_F(StereoMixDialogTest, RowsNameEveryStemAndSayWhereItIsRouted) {
    // The last extension is dropped, underscores become spaces, and a letter is raised when it
    // follows anything but a letter and lowered otherwise. That is why "2nd" turns into "2Nd" and
    // "o'neil" into "O'Neil".
    EXPECT_EQ(_MixTab::row_name("drums_01.wav"), "Drums 01");
    EXPECT_EQ(_MixTab::row_name("LEAD VOX.wav"), "Lead Vox");
    EXPECT_EQ(_MixTab::row_name("gtr.2nd_take.flac"), "Gtr.2Nd Take");
    EXPECT_EQ(_MixTab::row_name("o'neil"), "O'Neil");

    StereoMixConfig config;
    // The mix has a send for Bass and one for "old", a key that no track has. The other rows have
    // none, so one dialog covers a stored send, a missing one and a leftover.
    config.mixes = {StereoMixDef{"Mine", true, {{"ba", StemSend{true, false}}, {"old", StemSend{false, true}}}}};
    StereoMixDialog dialog(song, config, "/exports/Stereo Mixes/Song", true, routing);
    _MixTab *tab = dialog.tab(0);
    ASSERT_NE(tab, nullptr);
    // The guide row comes first and the tracks follow in song order, so track n of the song,
    // counted from 0, is at row n + 1.
    EXPECT_EQ(tab->row_keys(), (QStringList{GUIDE_KEY, "dr", "ba", "ci", "vx", "ky"}));
    QStringList names;
    for (int row = 0; row < tab->grid()->rowCount(); ++row) names << tab->grid()->item(row, 0)->text();
    EXPECT_EQ(names, (QStringList{"Guide / Cues", "Drums 01", "Bass", "Count In", "Lead Vox", "Keys"}));
    EXPECT_EQ(info(tab, 0), "generated guide track");
    const QString drums_bus = routing.get_bus_name(routing.get_bus_for_role("Drums"));
    EXPECT_EQ(info(tab, 1), "Drums  ·  " + drums_bus);
    EXPECT_TRUE(info(tab, 2).endsWith("  ·  muted"));
    // The role of Count In is Other, yet it is expected on the click bus, so the name and not just
    // the role decides the bus shown.
    EXPECT_EQ(info(tab, 3), "Other  ·  " + routing.get_bus_name(routing.click_bus) + "  ·  muted");
    EXPECT_TRUE(info(tab, 5).endsWith(" (live)"));
    // A row without a send starts in both ears; a send with no row stays.
    EXPECT_EQ(send(tab->mix(), "dr"), (StemSend{true, true}));
    EXPECT_EQ(send(tab->mix(), "ba"), (StemSend{true, false}));
    EXPECT_TRUE(tab->mix().sends.contains("old"));
    // boxes() returns the pair of left and right, so `second` is the right ear, which the stored
    // Bass send has off.
    EXPECT_FALSE(tab->boxes("ba").second->isChecked());

    // Without the guide the rows move up by one, and Bass is at row 1 instead of 2. With no
    // routing passed, its info leaves out the bus name.
    StereoMixDialog plain(song, config, "/x", false);
    EXPECT_EQ(plain.tab(0)->row_keys().first(), "dr");
    EXPECT_EQ(info(plain.tab(0), 1), "Bass  ·  muted");
}

TEST_F(StereoMixDialogTest, SmartDefaultsLeaveMutedAndLiveStemsOut) {
    // Format and folder are set to values of their own, to show that the reset replaces the list
    // of mixes and nothing else.
    StereoMixConfig config;
    config.format = "wav";
    config.output_folder = "/mixes";
    config.mixes = {StereoMixDef{"Old", false, {}}};
    const StereoMixConfig original = config;
    StereoMixDialog dialog(song, config, "/x", true, routing);
    QTest::mouseClick(dialog.reset_button(), Qt::LeftButton);
    const StereoMixConfig out = dialog.result_config();
    ASSERT_EQ(out.mixes.size(), 2u);
    const StereoMixDef &band = out.mixes[0];
    EXPECT_EQ(band.name, "Band Mix");
    // Guide and click go to the left ear and the band to the right. Bass is muted and Keys is
    // live, so both are in neither ear. Count In is muted as well but still goes left, so looking
    // like a click counts for more than the mute.
    const std::pair<QString, StemSend> expected[] = {
        {GUIDE_KEY, {true, false}}, {"dr", {false, true}}, {"ba", {false, false}},
        {"ci", {true, false}},      {"vx", {false, true}}, {"ky", {false, false}}};
    for (const auto &[key, s] : expected) EXPECT_EQ(send(band, key), s) << key.toStdString();
    EXPECT_EQ(out.mixes[1].name, "All In");
    // This mix takes in the muted and live stems too, in both ears.
    for (const auto &[key, s] : out.mixes[1].sends) EXPECT_EQ(s, (StemSend{true, true})) << key.toStdString();
    EXPECT_EQ(out.format, "wav");
    EXPECT_EQ(out.output_folder, "/mixes");
    EXPECT_EQ(dialog.tabs()->count(), 2);
    EXPECT_EQ(dialog.tabs()->tabText(0), "Band Mix");
    EXPECT_TRUE(dialog.tab(0)->boxes("ci").first->isChecked());
    EXPECT_EQ(config, original) << "the dialog works on a copy";
}

TEST_F(StereoMixDialogTest, TabEditsLandInTheMix) {
    StereoMixConfig config;
    // The mix is stored with no sends, so what is read back below comes from the dialog's own
    // starting values and the edits.
    config.mixes = {StereoMixDef{"Rehearsal", false, {}}};
    StereoMixDialog dialog(song, config, "/x", true);
    _MixTab *tab = dialog.tab(0);
    EXPECT_FALSE(tab->grid()->isEnabled()) << "an excluded mix starts with its grid disabled";
    QTest::mouseClick(tab->preset_button("All L"), Qt::LeftButton);  // presets still work
    EXPECT_EQ(send(dialog.result_config().mixes[0], "vx"), (StemSend{true, false}));
    // A preset reaches the guide row as well, not just the song's stems.
    EXPECT_EQ(send(dialog.result_config().mixes[0], GUIDE_KEY), (StemSend{true, false}));
    tab->include_box()->setChecked(true);
    EXPECT_TRUE(tab->grid()->isEnabled());
    EXPECT_TRUE(dialog.result_config().mixes[0].enabled);

    // The two ears are set one after the other, and the mix has to follow each box by itself: from
    // both ears, through both again, to right alone.
    tab->boxes("dr").second->setChecked(true);
    tab->boxes("dr").first->setChecked(false);
    EXPECT_EQ(send(dialog.result_config().mixes[0], "dr"), (StemSend{false, true}));
    for (const auto &[preset, expected] : {std::pair{"All both", StemSend{true, true}},
                                           {"All R", StemSend{false, true}}, {"None", StemSend{false, false}}}) {
        QTest::mouseClick(tab->preset_button(preset), Qt::LeftButton);
        const StereoMixConfig config = dialog.result_config();
        for (const auto &[key, s] : config.mixes[0].sends) EXPECT_EQ(s, expected) << preset;
    }

    // Blanks around the name are trimmed for the mix and the tab alike.
    tab->name_edit()->setText("  Click Left  ");
    EXPECT_EQ(dialog.result_config().mixes[0].name, "Click Left");
    EXPECT_EQ(dialog.tabs()->tabText(0), "Click Left");
    // The field itself stays empty, so a new name can be typed without deleting a filler first.
    // The fallback "Mix" appears just in the tab and the result.
    tab->name_edit()->clear();
    EXPECT_EQ(tab->name_edit()->text(), "");
    EXPECT_EQ(dialog.tabs()->tabText(0), "Mix");
    EXPECT_EQ(dialog.result_config().mixes[0].name, "Mix");
}

TEST_F(StereoMixDialogTest, AddAndRemoveMixes) {
    // An empty configuration opens with no tabs and no mix made up for it, so Remove is first
    // pressed with nothing there.
    StereoMixDialog dialog(song, StereoMixConfig{}, "/x", true);
    EXPECT_EQ(dialog.tabs()->count(), 0);
    QTest::mouseClick(dialog.remove_button(), Qt::LeftButton);  // nothing to remove
    QTest::mouseClick(dialog.add_button(), Qt::LeftButton);
    ASSERT_EQ(dialog.result_config().mixes.size(), 1u);
    EXPECT_EQ(dialog.result_config().mixes[0].name, "Mix 1");
    // Six sends: the guide and the song's five stems.
    EXPECT_EQ(dialog.result_config().mixes[0].sends.size(), 6u);
    const StereoMixConfig first = dialog.result_config();
    for (const auto &[key, s] : first.mixes[0].sends) EXPECT_EQ(s, (StemSend{true, true}));
    QTest::mouseClick(dialog.remove_button(), Qt::LeftButton);  // the last mix stays
    EXPECT_EQ(dialog.tabs()->count(), 1);

    // The new tab becomes the current one. Remove acts on the current tab, so the test goes back
    // to index 0 to take out "Mix 1".
    QTest::mouseClick(dialog.add_button(), Qt::LeftButton);
    EXPECT_EQ(dialog.tabs()->currentIndex(), 1);
    dialog.tabs()->setCurrentIndex(0);
    // `answer` is the reply the fixture gives to a question box. It has to be set before the click
    // that raises the box.
    answer = QMessageBox::No;
    QTest::mouseClick(dialog.remove_button(), Qt::LeftButton);
    EXPECT_EQ(dialog.tabs()->count(), 2);
    answer = QMessageBox::Yes;
    QTest::mouseClick(dialog.remove_button(), Qt::LeftButton);
    // Two boxes, one for the No and one for the Yes. The earlier clicks on Remove, with no mix and
    // with a single one, asked nothing.
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[1].title, "Remove Mix");
    EXPECT_EQ(boxes[1].text, "Remove the mix 'Mix 1'?");
    QTest::mouseClick(dialog.add_button(), Qt::LeftButton);
    const auto mixes = dialog.result_config().mixes;
    ASSERT_EQ(mixes.size(), 2u);
    // The number comes from how many mixes there are, not from the names in use: one mix is left,
    // so the added one is number 2, although the remaining mix already has that name.
    EXPECT_EQ(mixes[0].name, "Mix 2");
    EXPECT_EQ(mixes[1].name, "Mix 2");  // names need not be unique
    EXPECT_EQ(dialog.tabs()->tabText(1), "Mix 2");
}

TEST_F(StereoMixDialogTest, ExportNowNeedsAnEnabledMixWithAStemRouted) {
    StereoMixConfig config;
    // Each mix fails one half of the condition: the first has stems routed but is switched off,
    // the second is switched on but gets no stem.
    config.mixes = {StereoMixDef{"Off", false, {}}, StereoMixDef{"Silent", true, {}}};
    StereoMixDialog dialog(song, config, "/x", false);
    // An empty list of sends does not mean silence, as rows without a send start in both ears. The
    // preset is needed to mute the second mix.
    QTest::mouseClick(dialog.tab(1)->preset_button("None"), Qt::LeftButton);
    dialog.show();
    QTest::mouseClick(dialog.export_button(), Qt::LeftButton);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].title, "Nothing to Export");
    EXPECT_EQ(boxes[0].text, "Enable at least one mix with at least one stem routed.");
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_FALSE(dialog.export_now);

    // One ear of one stem is enough for the export to go ahead. The disabled mix does not block it
    // and is not counted among the enabled ones.
    dialog.tab(1)->boxes("vx").second->setChecked(true);
    QTest::mouseClick(dialog.export_button(), Qt::LeftButton);
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_TRUE(dialog.export_now);
    EXPECT_EQ(dialog.result_config().enabled_mixes().size(), 1u);
}

TEST_F(StereoMixDialogTest, FolderAndFormat) {
    QStringList asked;
    // Stands in for the folder dialog: it records the title and the start folder of each call and
    // answers at once with a fixed path.
    set_file_chooser([&](const QString &title, const QString &start, const QString &) {
        asked << title + " @ " + start;
        return QStringLiteral("/picked");
    });
    StereoMixConfig config;
    // The combo offers no "flac", so an unknown stored format falls back to the MP3 entry.
    config.format = "flac";
    StereoMixDialog dialog(song, config, "/default", true);
    EXPECT_EQ(dialog.format_combo()->currentText(), "MP3 (export bitrate)");
    EXPECT_EQ(dialog.folder_edit()->placeholderText(), "/default");
    // With the field empty, browsing starts at the default folder shown as the placeholder. Once a
    // path is typed it starts there, trimmed.
    QTest::mouseClick(dialog.browse_button(), Qt::LeftButton);
    EXPECT_EQ(dialog.result_config().output_folder, "/picked");
    dialog.folder_edit()->setText("  /typed  ");
    QTest::mouseClick(dialog.browse_button(), Qt::LeftButton);
    EXPECT_EQ(asked, (QStringList{"Stereo mix folder @ /default", "Stereo mix folder @ /typed"}));
    // The second browse put the picked path back into the field, so it is overwritten to check
    // that a typed folder is trimmed in the result as well.
    dialog.folder_edit()->setText(" /mine ");
    dialog.format_combo()->setCurrentIndex(1);
    EXPECT_EQ(dialog.result_config().output_folder, "/mine");
    EXPECT_EQ(dialog.result_config().format, "wav");

    config.format = "wav";
    StereoMixDialog wav(song, config, "/default", true);
    EXPECT_EQ(wav.format_combo()->currentText(), "WAV (16-bit)");
}

TEST_F(StereoMixDialogTest, BatchAsksWhatToRenderAndRemembersItOnAcceptOnly) {
    // The whole text is compared for one song, and just the beginning for three, which is where
    // singular and plural differ.
    BatchStereoMixDialog one(1, "/x");
    EXPECT_EQ(one.intro_label()->text(), "Render stereo listening mixes for 1 selected song. Each song gets its own "
                                         "subfolder; nothing is added to the Stage Rizod export.");
    BatchStereoMixDialog three(3, "/x");
    EXPECT_TRUE(three.intro_label()->text().startsWith("Render stereo listening mixes for 3 selected songs."));
    EXPECT_TRUE(three.saved_radio()->isChecked());
    EXPECT_TRUE(three.band_box()->isChecked());
    EXPECT_TRUE(three.all_in_box()->isChecked());
    EXPECT_EQ(three.mix_format(), "mp3");
    EXPECT_EQ(three.out_root(), "");

    // Smart defaults with no default mix: refused, nothing stored.
    BatchStereoMixDialog dialog(2, "/x");
    dialog.show();
    // The default mixes matter just while the smart defaults are chosen, so that choice is made
    // before both boxes are cleared. The dialog then has nothing to render and must stay open.
    dialog.defaults_radio()->setChecked(true);
    dialog.band_box()->setChecked(false);
    dialog.all_in_box()->setChecked(false);
    QTest::mouseClick(dialog.render_button(), Qt::LeftButton);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].title, "Nothing to Render");
    EXPECT_EQ(boxes[0].text, "Pick at least one default mix.");
    EXPECT_TRUE(dialog.isVisible());
    // Covers the refused click and also the two dialogs built above: opening one must not write
    // its settings.
    EXPECT_TRUE(QSettings().allKeys().filter("batch_mix").isEmpty());

    // Saved setups need no default mix.
    dialog.saved_radio()->setChecked(true);
    dialog.format_combo()->setCurrentIndex(1);
    dialog.folder_edit()->setText("  /out  ");
    QTest::mouseClick(dialog.render_button(), Qt::LeftButton);
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    EXPECT_EQ(dialog.out_root(), "/out");
    QSettings s;
    EXPECT_TRUE(s.value("batch_mix_use_saved").toBool());
    // The unchecked boxes are stored too, although saved setups were chosen, so the next dialog
    // opens with the same state.
    EXPECT_FALSE(s.value("batch_mix_band").toBool());
    EXPECT_FALSE(s.value("batch_mix_all_in").toBool());
    EXPECT_EQ(s.value("batch_mix_format").toString(), "wav");
    EXPECT_EQ(s.value("batch_mix_folder").toString(), "/out");

    // Read back next time; Cancel stores nothing.
    BatchStereoMixDialog again(2, "/x");
    EXPECT_FALSE(again.band_box()->isChecked());
    EXPECT_EQ(again.mix_format(), "wav");
    EXPECT_EQ(again.folder_edit()->text(), "/out");
    // Two settings are changed before the cancel, and both stored values must still be those of
    // the accepted dialog.
    again.band_box()->setChecked(true);
    again.defaults_radio()->setChecked(true);
    again.reject();
    EXPECT_FALSE(QSettings().value("batch_mix_band").toBool());
    EXPECT_TRUE(QSettings().value("batch_mix_use_saved").toBool());

    // A stored format has to match to the letter: "WAV" in capitals is as unknown as "ogg", and
    // what is not recognised gives mp3.
    for (const char *stored : {"WAV", "", "ogg"}) {
        QSettings().setValue("batch_mix_format", stored);
        BatchStereoMixDialog d(1, "/x");
        EXPECT_EQ(d.mix_format(), "mp3") << stored;
    }
}

} // namespace
} // namespace qv
