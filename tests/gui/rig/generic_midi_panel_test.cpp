/*
 * Works the table of MIDI message names through real clicks and typing, and checks what reaches
 * the names file and when. An edit starts a delay; when it runs out, the panel writes the names
 * and emits rig_data_changed, or shows a toast if the write fails. Clearing and loading a preset
 * write at once. The names file is shared with the device marker dialog, so the panel has to merge
 * its own edits with names stored there. Time moves only through advance_ms() on the timers handed
 * to each panel.
 */
#include "gui/rig/generic_midi_panel.h"

#include "core/midi/midi_paths.h"
#include "gui/rig/device_marker_dialog.h"
#include "gui/gui_test_kit.h"

#include <QComboBox>
#include <QInputDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTableWidget>

namespace qv {
namespace {

const QString GENERIC = QString::fromLatin1(GENERIC_PROFILE_ID);

class GenericMidiPanelTest : public test::GuiTest {
protected:
    void SetUp() override {
        GuiTest::SetUp();
        set_user_midi_profile_dir_override(path("midi_profiles"));
    }
    void TearDown() override {
        set_user_midi_profile_dir_override(QString());
        GuiTest::TearDown();
    }

    // The panel must be exposed before it is used, because the helpers click at positions inside
    // the table and type into focused editors.
    std::unique_ptr<GenericMidiPanel> make_panel() {
        auto panel = std::make_unique<GenericMidiPanel>(nullptr, timers);
        panel->resize(900, 500);
        panel->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(panel.get()));
        return panel;
    }

    // Rows as "kind:channel:number=name", in table order.
    static QStringList rows(const GenericMidiPanel &p) {
        QStringList out;
        for (int r = 0; r < p.table()->rowCount(); ++r)
            out << QStringLiteral("%1:%2:%3=%4")
                       .arg(p.kind_combo(r)->currentData().toString())
                       .arg(p.channel_box(r)->value())
                       .arg(p.number_box(r)->value())
                       .arg(p.table()->item(r, GenericMidiPanel::COL_NAME)->text());
        return out;
    }

    // Types a name into a row's name cell as a user does: double-click, type, Enter.
    static void type_name(GenericMidiPanel &p, int row, const QString &text) {
        QTableWidget *t = p.table();
        // The cell's rectangle is in viewport coordinates, so the clicks go to the viewport and
        // not to the table.
        const QRect cell = t->visualItemRect(t->item(row, GenericMidiPanel::COL_NAME));
        QTest::mouseClick(t->viewport(), Qt::LeftButton, {}, cell.center());
        QTest::mouseDClick(t->viewport(), Qt::LeftButton, {}, cell.center());
        // The open editor is a child of the view and is reached through the cell's index. A null
        // here means that the double-click did not start editing.
        auto *editor = qobject_cast<QLineEdit *>(t->indexWidget(t->model()->index(row, GenericMidiPanel::COL_NAME)));
        ASSERT_NE(editor, nullptr);
        editor->selectAll();
        QTest::keyClicks(editor, text);
        QTest::keyClick(editor, Qt::Key_Return);
        // The view closes its editor through a queued call, then deletes it.
        QCoreApplication::sendPostedEvents();
        // The plain call above leaves deferred deletes of the same loop level waiting, so they are
        // asked for by type. Otherwise the old editor could still be there for the next edit.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // Leaving the box with Tab makes it take over the typed text, as it would for a user.
    static void set_spin(QSpinBox *box, int value) {
        box->setFocus();
        box->selectAll();
        QTest::keyClicks(box, QString::number(value));
        QTest::keyClick(box, Qt::Key_Tab);
    }
};

TEST_F(GenericMidiPanelTest, StoredNamesLoadSortedByKindChannelAndNumber) {
    // Five names are stored but four rows appear, because the blank name of cc:1:3 is dropped.
    ASSERT_TRUE(save_raw_names({{"pc:1:5", "Lead"}, {"cc:2:7", "Volume"}, {"cc:1:20", "Solo Boost"},
                                {"pc:1:2", "Clean"}, {"cc:1:3", " "}},
                               GENERIC)
                    .ok());
    auto panel = make_panel();
    EXPECT_EQ(rows(*panel), (QStringList{"cc:1:20=Solo Boost", "cc:2:7=Volume", "pc:1:2=Clean", "pc:1:5=Lead"}));
    EXPECT_EQ(panel->kind_combo(0)->currentText(), "Control Change (CC)");
    EXPECT_EQ(panel->kind_combo(2)->currentText(), "Program Change (PC)");
    EXPECT_FALSE(panel->save_pending());  // building rows is no edit
}

TEST_F(GenericMidiPanelTest, EditsAreSavedOnce500MsAfterTheLastOne) {
    auto panel = make_panel();
    QSignalSpy saved(panel.get(), &GenericMidiPanel::rig_data_changed);

    click(panel->add_button());
    click(panel->add_button());
    click(panel->add_button());
    // A new row starts as CC, channel 1, number 0. Several rows may share a key while they are
    // being edited; this is settled only when the names are saved.
    EXPECT_EQ(rows(*panel), (QStringList{"cc:1:0=", "cc:1:0=", "cc:1:0="}));
    type_name(*panel, 0, "First");
    set_spin(panel->number_box(0), 20);
    type_name(*panel, 1, "Second");
    set_spin(panel->number_box(1), 20);  // same key as row 0: the lower row wins
    panel->kind_combo(2)->setCurrentIndex(1);
    set_spin(panel->channel_box(2), 3);  // row 2 stays unnamed: not stored
    EXPECT_TRUE(panel->save_pending());

    // One millisecond short of the delay nothing may be written; the next one triggers a single
    // save for all the edits above.
    timers->advance_ms(GenericMidiPanel::SAVE_DELAY_MS - 1);
    EXPECT_EQ(saved.count(), 0);
    EXPECT_TRUE(load_raw_names(GENERIC).empty());
    timers->advance_ms(1);
    EXPECT_EQ(saved.count(), 1);
    // Three rows give one entry: rows 0 and 1 share cc:1:20 and "Second" wins, and the unnamed row
    // is left out.
    EXPECT_EQ(load_raw_names(GENERIC), (NameMap{{"cc:1:20", "Second"}}));

    // Removing the selected row schedules one more save; the empty name
    // is gone when the names are loaded again.
    panel->table()->selectRow(1);
    // Removing "Second" uncovers "First", which had the same key, so the next save must store that
    // name and not drop the key.
    click(panel->remove_button());
    // The unnamed row is still in the table, though it is not in the file.
    EXPECT_EQ(panel->table()->rowCount(), 2);
    timers->advance_ms(GenericMidiPanel::SAVE_DELAY_MS);
    EXPECT_EQ(saved.count(), 2);
    EXPECT_EQ(load_raw_names(GENERIC), (NameMap{{"cc:1:20", "First"}}));
    auto again = make_panel();
    EXPECT_EQ(rows(*again), QStringList{"cc:1:20=First"});
}

TEST_F(GenericMidiPanelTest, ClearAllAsksOnlyWhenThereAreNames) {
    auto panel = make_panel();
    QSignalSpy saved(panel.get(), &GenericMidiPanel::rig_data_changed);
    click(panel->clear_button());
    EXPECT_TRUE(boxes.empty());
    // Clearing an empty panel skips the question but still saves and signals.
    EXPECT_EQ(saved.count(), 1);
    EXPECT_TRUE(load_raw_names(GENERIC).empty());

    ASSERT_TRUE(save_raw_names({{"cc:1:20", "Boost"}}, GENERIC).ok());
    auto named = make_panel();
    answer = QMessageBox::No;
    click(named->clear_button());
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].title, "Clear all names");
    EXPECT_EQ(boxes[0].text,
              "Remove every custom name? Markers go back to plain CC/PC numbers. Saved presets are kept.");
    EXPECT_EQ(named->table()->rowCount(), 1);
    answer = QMessageBox::Yes;
    click(named->clear_button());
    EXPECT_EQ(named->table()->rowCount(), 0);
    EXPECT_TRUE(load_raw_names(GENERIC).empty());
    // The file was emptied without moving the clock, so clearing writes at once and leaves no
    // delayed save that could run later.
    EXPECT_FALSE(named->save_pending());
}

// Follows presets through saving, replacing, loading and deleting. The chooser, the stored presets
// and the current names are checked separately, since deleting a preset must not change the names
// in use.
TEST_F(GenericMidiPanelTest, PresetsSaveLoadAndDelete) {
    auto panel = make_panel();
    EXPECT_FALSE(panel->load_button()->isEnabled());
    EXPECT_FALSE(panel->delete_button()->isEnabled());

    click(panel->save_preset_button());
    EXPECT_EQ(toasts(), QStringList{"Generic MIDI | Nothing to save - name a message first."});

    click(panel->add_button());
    type_name(*panel, 0, "Boost");
    QString prefilled;
    // Handlers are queued before the click that opens the dialog, because that click does not
    // return until the dialog has closed.
    dialog_handlers.push_back([&](QDialog &d) {
        auto &input = dynamic_cast<QInputDialog &>(d);
        EXPECT_EQ(input.windowTitle(), "Save preset");
        EXPECT_EQ(input.labelText(), "Preset name:");
        prefilled = input.textValue();
        auto *edit = input.findChild<QLineEdit *>();
        edit->selectAll();
        QTest::keyClicks(edit, "  Stage A ");
        QTest::keyClick(edit, Qt::Key_Return);
    });
    click(panel->save_preset_button());
    // No preset was selected yet, so nothing is suggested. Later the selected preset's name is
    // filled in, which makes replacing it a matter of pressing Enter.
    EXPECT_EQ(prefilled, "");
    EXPECT_EQ(load_raw_name_presets(GENERIC), (std::map<QString, NameMap>{{"Stage A", {{"cc:1:0", "Boost"}}}}));
    EXPECT_EQ(panel->preset_combo()->currentText(), "Stage A");
    EXPECT_TRUE(panel->load_button()->isEnabled());
    EXPECT_EQ(toasts().last(), "Generic MIDI | Preset \"Stage A\" saved.");

    // The same name again replaces the preset; a cancelled or blank name stores nothing.
    type_name(*panel, 0, "Boost 2");
    // Three handlers for the three clicks below, used in this order: accept the suggested name,
    // cancel, and accept a blank name.
    dialog_handlers.push_back([&](QDialog &d) {
        prefilled = dynamic_cast<QInputDialog &>(d).textValue();
        QTest::keyClick(d.findChild<QLineEdit *>(), Qt::Key_Return);
    });
    dialog_handlers.push_back([](QDialog &d) { d.reject(); });
    dialog_handlers.push_back([](QDialog &d) {
        d.findChild<QLineEdit *>()->setText("   ");
        d.accept();
    });
    click(panel->save_preset_button());
    EXPECT_EQ(prefilled, "Stage A");
    click(panel->save_preset_button());
    click(panel->save_preset_button());
    EXPECT_EQ(load_raw_name_presets(GENERIC), (std::map<QString, NameMap>{{"Stage A", {{"cc:1:0", "Boost 2"}}}}));

    // Stored directly and not through the panel, so the chooser does not know this preset until it
    // is added by hand.
    ASSERT_TRUE(save_raw_name_preset("Bass rig", {{"pc:2:9", "Drive"}, {"cc:2:1", "Wah"}}, GENERIC).ok());
    panel->preset_combo()->addItem("Bass rig");  // as a chooser filled before it was stored
    panel->preset_combo()->setCurrentText("Bass rig");
    // Created only now, so the count covers loading the preset and none of the earlier work.
    QSignalSpy saved(panel.get(), &GenericMidiPanel::rig_data_changed);
    click(panel->load_button());
    EXPECT_EQ(rows(*panel), (QStringList{"cc:2:1=Wah", "pc:2:9=Drive"}));
    // The clock has not been moved, so loading a preset saves at once and does not wait for the
    // delay.
    EXPECT_EQ(saved.count(), 1);
    EXPECT_EQ(load_raw_names(GENERIC), (NameMap{{"cc:2:1", "Wah"}, {"pc:2:9", "Drive"}}));
    EXPECT_EQ(toasts().last(), "Generic MIDI | Preset \"Bass rig\" loaded.");

    // A preset deleted behind the chooser's back: the chooser is reloaded.
    ASSERT_TRUE(delete_raw_name_preset("Bass rig", GENERIC).ok());
    panel->preset_combo()->setCurrentText("Bass rig");
    click(panel->load_button());
    // Only "Stage A" is left. The failed load refreshed the chooser and kept the table as it was.
    EXPECT_EQ(panel->preset_combo()->count(), 1);
    EXPECT_EQ(rows(*panel), (QStringList{"cc:2:1=Wah", "pc:2:9=Drive"}));

    answer = QMessageBox::No;
    click(panel->delete_button());
    EXPECT_EQ(boxes.back().title, "Delete preset");
    EXPECT_EQ(boxes.back().text, "Delete the preset \"Stage A\"?");
    EXPECT_EQ(load_raw_name_presets(GENERIC).size(), 1u);
    answer = QMessageBox::Yes;
    click(panel->delete_button());
    EXPECT_TRUE(load_raw_name_presets(GENERIC).empty());
    EXPECT_EQ(panel->preset_combo()->count(), 0);
    EXPECT_FALSE(panel->load_button()->isEnabled());
    EXPECT_EQ(rows(*panel), (QStringList{"cc:2:1=Wah", "pc:2:9=Drive"}));  // names untouched
}

TEST_F(GenericMidiPanelTest, AFailedWriteKeepsTheEditsAndSignalsNothing) {
    auto panel = make_panel();
    QSignalSpy saved(panel.get(), &GenericMidiPanel::rig_data_changed);
    // A names file that cannot be read is never overwritten.
    write_file("midi_profiles/generic_names.json", "{ not json");
    click(panel->add_button());
    type_name(*panel, 0, "Boost");
    timers->advance_ms(GenericMidiPanel::SAVE_DELAY_MS);
    // The signal stands for names that were written, so a failed write must not send it.
    EXPECT_EQ(saved.count(), 0);
    ASSERT_EQ(toasts().size(), 1);
    EXPECT_TRUE(toasts()[0].startsWith("Generic MIDI | Could not save names: ")) << toasts()[0].toStdString();
    EXPECT_EQ(rows(*panel), QStringList{"cc:1:0=Boost"});

    // With the unreadable file gone the next save can succeed. A further edit starts the delay
    // again, and the name typed during the failure is still in its row.
    QFile::remove(path("midi_profiles/generic_names.json"));
    type_name(*panel, 0, "Boost!");
    timers->advance_ms(GenericMidiPanel::SAVE_DELAY_MS);
    EXPECT_EQ(saved.count(), 1);
    EXPECT_EQ(load_raw_names(GENERIC), (NameMap{{"cc:1:0", "Boost!"}}));
}

// A name given in the device marker dialog while the panel is open survives
// the panel's next save, and the panel shows it.
TEST_F(GenericMidiPanelTest, NamesStoredElsewhereAreKeptWhenThePanelSaves) {
    ASSERT_TRUE(save_raw_names({{"cc:1:20", "Boost"}, {"cc:1:21", "Delay"}}, GENERIC).ok());
    auto panel = make_panel();
    DeviceProfile generic;
    generic.id = GENERIC;
    generic.name = "Generic MIDI";
    generic.raw = true;

    // A pending edit of the panel, then a name from the dialog.
    type_name(*panel, 0, "Solo Boost");
    {
        DeviceMarkerDialog dialog(generic, nullptr, ojson{{"raw_kind", "pc"}, {"raw_channel", 2}, {"raw_number", 5}});
        dialog.show();
        QTest::keyClicks(dialog.name_edit(), "Lead");
        dialog.accept();
        (void)dialog.result_fields();
    }
    EXPECT_EQ(rows(*panel), (QStringList{"cc:1:20=Solo Boost", "cc:1:21=Delay"}));  // pending edit kept
    timers->advance_ms(GenericMidiPanel::SAVE_DELAY_MS);
    // The save puts the panel's own edit over what the file holds now. Writing out just its two
    // rows would have lost "Lead".
    EXPECT_EQ(load_raw_names(GENERIC),
              (NameMap{{"cc:1:20", "Solo Boost"}, {"cc:1:21", "Delay"}, {"pc:2:5", "Lead"}}));
    EXPECT_EQ(rows(*panel), (QStringList{"cc:1:20=Solo Boost", "cc:1:21=Delay", "pc:2:5=Lead"}));

    // With nothing pending the panel follows a save elsewhere at once.
    {
        // No channel is given, so 1 is used and the dialog opens on "Delay", the name of cc:1:21.
        // Deleting the text removes that name from the file.
        DeviceMarkerDialog dialog(generic, nullptr, ojson{{"raw_kind", "cc"}, {"raw_number", 21}});
        dialog.show();
        dialog.name_edit()->selectAll();
        QTest::keyClick(dialog.name_edit(), Qt::Key_Delete);
        (void)dialog.result_fields();
    }
    // The clock has not been moved since the dialog stored its names, so the panel followed the
    // change itself and not through its own delayed save.
    EXPECT_EQ(rows(*panel), (QStringList{"cc:1:20=Solo Boost", "pc:2:5=Lead"}));

    // Names written while the panel was hidden show when it is shown again.
    panel->hide();
    // Replaces the whole set of names, so the earlier rows must disappear and not just be joined
    // by the new one.
    ASSERT_TRUE(save_raw_names({{"cc:9:9", "Other"}}, GENERIC).ok());
    panel->show();
    EXPECT_EQ(rows(*panel), QStringList{"cc:9:9=Other"});
}

} // namespace
} // namespace qv
