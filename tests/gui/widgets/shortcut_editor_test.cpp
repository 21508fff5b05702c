/*
 * Works a shortcut editing dialog as a user would, through its painted keyboard, its buttons and
 * key presses, and checks that the keymap, the command tree, the details and the status line agree
 * afterwards. Modifier keys pick a layer, and a click on another key means that key within the
 * layer. With a command selected the click binds it, taking it from another command that held it;
 * without one it finds the command. The bindings live in a shared shortcut manager, so the fixture
 * resets it around every test.
 */
#include "gui/widgets/shortcut_editor.h"
#include "support/build_paths.h"

#include "core/app/shortcuts.h"
#include "gui/theme/stylesheet.h"
#include "gui/theme/theme.h"
#include "support/pixels.h"
#include "support/temp_env.h"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>
#include <gtest/gtest.h>

namespace qv {
namespace {

class ShortcutEditorTest : public test::TempEnvTest {
protected:
    void SetUp() override {
        // The order matters: the temporary environment comes first because bindings are saved to a
        // file, and the manager is reset before the dialog is built because the dialog shows its
        // bindings. TearDown undoes this backwards.
        TempEnvTest::SetUp();
        detail::reset_shortcut_manager();
        dialog = std::make_unique<ShortcutEditorDialog>();
        dialog->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog.get()));
    }
    void TearDown() override {
        dialog.reset();
        detail::reset_shortcut_manager();
        TempEnvTest::TearDown();
    }
    // Keys are painted inside one widget, so a key is clicked at the centre of its rectangle; an
    // empty rectangle is taken as a missing key. A failed ASSERT here ends only this helper, and
    // the calling test goes on.
    void click_key(const QString &label) {
        KeyboardWidget *kb = dialog->keyboard();
        const QRectF r = kb->key_rect(label);
        ASSERT_FALSE(r.isEmpty()) << label.toStdString();
        QTest::mouseClick(kb, Qt::LeftButton, {}, r.center().toPoint());
    }
    QTreeWidgetItem *row(const QString &label) const {
        const auto found = dialog->tree()->findItems(label, Qt::MatchExactly | Qt::MatchRecursive, 0);
        return found.isEmpty() ? nullptr : found.first();
    }
    QStringList listed_commands() const {
        QStringList out;
        // Categories are the top-level rows, so only items with a parent are commands.
        for (QTreeWidgetItemIterator it(dialog->tree()); *it; ++it)
            if ((*it)->parent()) out << (*it)->text(0);
        return out;
    }
    std::unique_ptr<ShortcutEditorDialog> dialog;
};

QSet<QString> as_set(const QStringList &l) { return QSet<QString>(l.begin(), l.end()); }

TEST_F(ShortcutEditorTest, KeyboardLightsTheKeysBoundInEachLayer) {
    KeyboardWidget *kb = dialog->keyboard();
    EXPECT_EQ(kb->minimumHeight(), 264);
    EXPECT_EQ(as_set(kb->bound_labels()),
              as_set({"Esc", "0", "-", "=", "Back", "W", "I", "S", "G", "H", "C", "V", "B", "M", "Space",
                      QString::fromUtf8("\u2190"), QString::fromUtf8("\u2192")}));
    click_key("Ctrl");
    EXPECT_TRUE(dialog->layer_button("Ctrl")->isChecked());
    EXPECT_EQ(as_set(kb->bound_labels()),
              as_set({"1", "2", "3", "4", "A", "C", "V", "D", "Z", "Y", "S", "O", "E", "I", "Q", ","}));
    EXPECT_EQ(kb->seq_for_base("Left"), "Ctrl+Left");
    dialog->layer_button("Shift")->click();
    EXPECT_EQ(kb->mods(), (QSet<QString>{"Ctrl", "Shift"}));
    EXPECT_EQ(kb->seq_for_base("Z"), "Ctrl+Shift+Z");
}

TEST_F(ShortcutEditorTest, ClickingAKeyMovesItToTheSelectedCommand) {
    dialog->select_command("marker.add");
    EXPECT_EQ(dialog->details_title(), "Add Marker");
    EXPECT_EQ(dialog->details_meta(), QString::fromUtf8("Markers   \u00B7   default: M"));
    click_key("Ctrl");
    click_key("S");
    // The new key is added behind M rather than replacing it, and file.save loses Ctrl+S, so the
    // sequence does not serve two commands.
    EXPECT_EQ(get_shortcut_manager().keymap.bindings("marker.add"), QStringList({"M", "Ctrl+S"}));
    EXPECT_TRUE(get_shortcut_manager().keymap.bindings("file.save").isEmpty());
    // The note is rich text with an inline picture, so only its start and end are compared.
    EXPECT_TRUE(dialog->conflict_text().endsWith(QString::fromUtf8("&nbsp;Ctrl+S was reassigned from \u201CSave Project\u201D.")))
        << dialog->conflict_text().right(80).toStdString();
    EXPECT_TRUE(dialog->conflict_text().startsWith("<img src=\"data:image/png;base64,"));
    EXPECT_EQ(dialog->status_text(), "Bound Ctrl+S  (taken from Save Project).");
    EXPECT_EQ(row("Save Project")->text(1), "-");
    EXPECT_EQ(row("Add Marker")->text(1), "M , Ctrl+S");
    EXPECT_EQ(dialog->chip_texts(), QStringList({"M", "Ctrl+S"}));
    EXPECT_EQ(dialog->selected_command(), "marker.add");
    EXPECT_TRUE(QFile::exists(get_shortcut_manager().keymap.path())) << "saved at once";

    dialog->remove_chip("M");
    EXPECT_EQ(dialog->status_text(), "Removed M.");
    EXPECT_EQ(dialog->chip_texts(), QStringList({"Ctrl+S"}));
    // The removed default M comes back and the added Ctrl+S goes, so a reset replaces the list
    // instead of adding to it.
    dialog->reset_button()->click();
    EXPECT_EQ(dialog->status_text(), "Reset to default.");
    EXPECT_EQ(dialog->chip_texts(), QStringList({"M"}));
    dialog->reset_all_button()->click();
    EXPECT_EQ(dialog->status_text(), "All shortcuts reset to defaults.");
    EXPECT_EQ(row("Save Project")->text(1), "Ctrl+S");
}

TEST_F(ShortcutEditorTest, KeyClicksWithoutASelectionFindOrReport) {
    // No command is selected yet, so a free key can only be reported; M below is bound and selects
    // its command instead.
    click_key("F5");
    EXPECT_EQ(dialog->status_text(), "F5 is unassigned - select a command first to bind it.");
    EXPECT_FALSE(dialog->add_button()->isEnabled());
    click_key("M");
    EXPECT_EQ(dialog->selected_command(), "marker.add");
    EXPECT_EQ(dialog->tree()->currentItem()->text(0), "Add Marker");
    EXPECT_TRUE(dialog->add_button()->isEnabled());
}

TEST_F(ShortcutEditorTest, CapturingAssignsFindsAndCancels) {
    dialog->select_command("edit.undo");
    dialog->add_button()->click();
    EXPECT_EQ(dialog->capture_mode(), ShortcutEditorDialog::Capture::Assign);
    EXPECT_EQ(dialog->add_button()->text(), QString::fromUtf8("Press a key\u2026"));
    EXPECT_EQ(dialog->status_text(), QString::fromUtf8("Press a shortcut\u2026  (Esc to cancel)"));
    QTest::keyClick(dialog.get(), Qt::Key_Shift, Qt::ShiftModifier);
    EXPECT_EQ(dialog->capture_mode(), ShortcutEditorDialog::Capture::Assign) << "a bare modifier keeps waiting";
    // Undo already owns Ctrl+Z. The duplicate ends the capture and changes nothing, which the list
    // of bindings further down confirms by showing it once.
    QTest::keyClick(dialog.get(), Qt::Key_Z, Qt::ControlModifier);
    EXPECT_EQ(dialog->status_text(), "Ctrl+Z is already bound to this command.");
    EXPECT_EQ(dialog->capture_mode(), ShortcutEditorDialog::Capture::Off);
    EXPECT_EQ(dialog->add_button()->text(), "Add shortcut");

    dialog->add_button()->click();
    QTest::keyClick(dialog.get(), Qt::Key_S, Qt::ControlModifier);
    EXPECT_EQ(dialog->status_text(), "Bound Ctrl+S  (taken from Save Project).");
    EXPECT_TRUE(dialog->conflict_text().contains(QString::fromUtf8("reassigned from \u201CSave Project\u201D")));

    dialog->add_button()->click();
    QTest::keyClick(dialog.get(), Qt::Key_Escape);
    EXPECT_EQ(dialog->status_text(), "Cancelled.");
    EXPECT_TRUE(dialog->isVisible()) << "Esc during a capture does not close";
    EXPECT_EQ(get_shortcut_manager().keymap.bindings("edit.undo"), QStringList({"Ctrl+Z", "Ctrl+S"}));

    // Find mode looks a sequence up instead of binding it, and sets the keyboard to exactly the
    // layer of what was pressed.
    dialog->find_button()->click();
    EXPECT_EQ(dialog->capture_mode(), ShortcutEditorDialog::Capture::Find);
    QTest::keyClick(dialog.get(), Qt::Key_Y, Qt::ControlModifier);
    EXPECT_EQ(dialog->selected_command(), "edit.redo");
    EXPECT_EQ(dialog->status_text(), QString::fromUtf8("Ctrl+Y \u2192 Redo"));
    EXPECT_TRUE(dialog->layer_button("Ctrl")->isChecked());
    EXPECT_FALSE(dialog->layer_button("Shift")->isChecked());
    EXPECT_FALSE(dialog->layer_button("Alt")->isChecked());

    dialog->find_button()->click();
    QTest::keyClick(dialog.get(), Qt::Key_F7, Qt::AltModifier);
    EXPECT_EQ(dialog->status_text(), "Alt+F7 is unassigned.");
    EXPECT_EQ(dialog->keyboard()->mods(), QSet<QString>{"Alt"});

    // Esc can still be bound through the painted keyboard.
    dialog->select_command("transport.stop");
    // Alt is still on from the search, and a click turns it off again; otherwise the next click
    // would bind Alt+Esc.
    dialog->layer_button("Alt")->click();
    click_key("Esc");
    EXPECT_EQ(get_shortcut_manager().keymap.bindings("transport.stop"), QStringList({"Esc"}));

    // Outside a capture Escape closes the dialog.
    QTest::keyClick(dialog.get(), Qt::Key_Escape);
    EXPECT_FALSE(dialog->isVisible());
}

TEST_F(ShortcutEditorTest, SearchFiltersByLabelOrCategoryAndRowsShowBindings) {
    EXPECT_EQ(row("Redo")->text(1), "Ctrl+Shift+Z , Ctrl+Y");
    EXPECT_EQ(row("Stop")->text(1), "-");
    dialog->select_command("edit.undo");
    // Spaces around the text and its case are ignored. The text is looked for in labels and
    // category names: Add Marker matches through its category, Markers, while Jump to Previous
    // Marker has only the singular and is left out.
    dialog->search()->setText("  MARKERS ");
    const QStringList listed = listed_commands();
    EXPECT_TRUE(listed.contains("Markers Tool"));
    EXPECT_TRUE(listed.contains("Clear All Markers"));
    EXPECT_TRUE(listed.contains("Add Marker"));
    EXPECT_FALSE(listed.contains("Jump to Previous Marker"));
    EXPECT_EQ(listed.size(), 15 + 1);
    EXPECT_EQ(dialog->details_title(), "Undo") << "a hidden selection stays in the details";
    dialog->search()->clear();
    EXPECT_EQ(listed_commands().size(), 46);
    EXPECT_EQ(dialog->tree()->topLevelItem(0)->text(0), "Transport");
    EXPECT_FALSE(dialog->tree()->topLevelItem(0)->flags() & Qt::ItemIsSelectable);
}

TEST_F(ShortcutEditorTest, Screenshot) {
    const QPalette saved_palette = QApplication::palette();
    apply_theme(*qApp);
    // These steps leave the dialog in the Ctrl layer with a reassignment note, which the pixel
    // checks further down look for.
    dialog->select_command("marker.add");
    click_key("Ctrl");
    click_key("S");
    QCoreApplication::processEvents(); // new chips are shown on the next turn
    const QString dir = qv::test::binary_path("/gallery");
    QDir().mkpath(dir);
    const QImage shot = dialog->grab().toImage();
    const bool saved = shot.save(dir + "/shortcut_editor.png");
    qApp->setStyleSheet(QString());
    QApplication::setPalette(saved_palette);
    // Asserted only after the theme is put back, because a failing ASSERT returns at once and the
    // theme is application-wide.
    ASSERT_TRUE(saved);

    const QColor teal(Colors::ACCENT_PRIMARY);
    // The picture covers the whole dialog, so rectangles of child widgets are first moved into
    // dialog coordinates.
    const auto box_of = [&](const QWidget *w, const QRect &r) {
        return QRect(w->mapTo(dialog.get(), r.topLeft()), r.size());
    };
    // The active layer shows in teal: its button and the keyboard's Ctrl keys.
    const QPushButton *ctrl = dialog->layer_button("Ctrl");
    const QRect ctrl_box = box_of(ctrl, ctrl->rect());
    EXPECT_GT(test::count_near(shot, ctrl_box, teal, 30), ctrl_box.width() * ctrl_box.height() / 2);
    KeyboardWidget *kb = dialog->keyboard();
    const QRect ctrl_key = box_of(kb, kb->key_rect("Ctrl").toAlignedRect());
    // Shrunk by 4 on each side to leave out the border, hence width and height less 8; a 50 by 40
    // key must have more than 42 * 32 * 3 / 4 = 1008 teal pixels.
    EXPECT_GT(test::count_near(shot, ctrl_key.adjusted(4, 4, -4, -4), teal, 30),
              (ctrl_key.width() - 8) * (ctrl_key.height() - 8) * 3 / 4);
    // A key bound in the layer carries its command in teal; an unbound one none.
    EXPECT_GT(test::count_near(shot, box_of(kb, kb->key_rect("S").toAlignedRect()), teal, 60), 10);
    EXPECT_EQ(test::count_near(shot, box_of(kb, kb->key_rect("F").toAlignedRect()), teal, 60), 0);
    // The reassignment note is written in the warning colour.
    const QLabel *note = nullptr;
    // Hidden labels are skipped, since a label out of sight has no pixels in the picture.
    for (const QLabel *l : dialog->findChildren<QLabel *>())
        if (l->isVisible() && l->text().contains("was reassigned from")) note = l;
    ASSERT_TRUE(note);
    EXPECT_GT(test::count_near(shot, box_of(note, note->rect()), QColor(Colors::WARNING), 50), 10);
}

} // namespace
} // namespace qv
