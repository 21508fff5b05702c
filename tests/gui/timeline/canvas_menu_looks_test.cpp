// The Add Marker menu in each mode, the marker context menu and the
// multi-command dialog: their entries, what a pick does, and how they look.
#include "core/midi/device_profile.h"
#include "gui/dialogs/multi_command_dialog.h"
#include "gui/gui_test_kit.h"
#include "gui/timeline/add_marker_menu.h"
#include "gui/timeline/canvas_menus.h"

#include <QAction>
#include <QListWidget>
#include <QPushButton>

#include <gtest/gtest.h>

namespace qv {
namespace {

using test::token;

// Flattens the top level of a menu into strings so a test can compare texts and order in one
// check. A separator's text is normally empty too, so it is tested first; what is left without
// text, such as the guide menu's text field, becomes "[row]". Submenus show up only as their
// title.
QStringList entries(const QMenu &menu) {
    QStringList out;
    for (QAction *a : menu.actions()) {
        if (a->isSeparator()) out << "---";
        else if (!a->text().isEmpty()) out << a->text();
        else out << "[row]";
    }
    return out;
}

// Looks for an exact text match among the top-level actions and gives nullptr when there is none,
// which the tests also use to prove an entry is absent. An entry of a submenu is found by passing
// that submenu.
QAction *find(const QMenu &menu, const QString &text) {
    for (QAction *a : menu.actions())
        if (a->text() == text) return a;
    return nullptr;
}

// Fixture that owns the parent widget and the log of picked markers. Menu builders get their
// callbacks from args(), so a triggered entry ends up in picks, where a test can read it back.
class MenuLooksTest : public test::GuiTest {
protected:
    // Both hooks are set through free functions and would outlive the test that installed them.
    // The menu runner in the dialog test, for one, would go on picking entries in later tests, so
    // both are cleared before the base class tears down.
    void TearDown() override {
        set_pick_modifiers_source(nullptr);
        set_menu_runner(nullptr);
        test::GuiTest::TearDown();
    }
    QWidget owner;
    // Each pick is stored as "text|type", for example "4|guide", in the order the entries were
    // triggered.
    QStringList picks;
    AddMarkerMenuArgs args() {
        AddMarkerMenuArgs a;
        a.emit_marker = [this](const QString &t, const QString &type) { picks << t + "|" + type; };
        return a;
    }
    // The menu drawn with one entry highlighted: the panel colour inside, the
    // highlight where the entry is, the border at the edge.
    void check_look(QMenu &menu, const QString &highlight, const QString &png) {
        // The style sheet has to be applied and the size settled first, because the row rectangles
        // used below come from the laid-out menu.
        menu.ensurePolished();
        menu.adjustSize();
        QAction *a = find(menu, highlight);
        ASSERT_NE(a, nullptr) << highlight.toStdString();
        menu.setActiveAction(a);
        const QImage img = test::grab_window(&menu, png);
        // Pixel checks are only meaningful inside the picture, so a row that sticks out stops the
        // helper here.
        const QRect row = menu.actionGeometry(a);
        ASSERT_TRUE(img.rect().contains(row)) << "entry outside the menu";
        // The row is shrunk by 2 px on each side to leave out its edge, then more than a third of
        // the full row area must be accent coloured. A row of 200 by 24 needs over 1600 of the
        // 3920 pixels looked at, which leaves room for text and icon.
        EXPECT_GT(test::count_near(img, row.adjusted(2, 2, -2, -2), token(Colors::ACCENT_PRIMARY)), row.width() * row.height() / 3)
            << png.toStdString();
        // Text in the highlighted row is dark, in the others light.
        EXPECT_GT(test::count_near(img, row, token(Colors::BG_DARKEST), 60), 5);
        // A strip of 8 by 2 pixels just above the bottom edge, below the entries. More than 10 of
        // its 16 pixels must have the panel colour; the top border is checked the same way on 8
        // pixels of the first line.
        const QRect panel(menu.width() / 2 - 4, img.height() - 6, 8, 2);
        EXPECT_GT(test::count_near(img, panel, token(Colors::SURFACE_ELEVATED), 8), 10) << png.toStdString();
        EXPECT_GT(test::count_near(img, QRect(menu.width() / 2 - 4, 0, 8, 1), token(Colors::BORDER_LIGHT), 12), 4);
        // The highlight must stay in its own row. Separators, disabled entries and rows without
        // text are skipped, since they need not show text in the normal colour.
        for (QAction *other : menu.actions()) {
            if (other == a || other->isSeparator() || !other->isEnabled() || other->text().isEmpty()) continue;
            const QRect r = menu.actionGeometry(other);
            EXPECT_EQ(test::count_near(img, r, token(Colors::ACCENT_PRIMARY), 8), 0) << other->text().toStdString();
            // The wide tolerance of 60 lets antialiased glyph edges count as text, and a few
            // pixels are enough to prove the text is there in the light colour.
            EXPECT_GT(test::count_near(img, r, token(Colors::TEXT_PRIMARY), 60), 3) << other->text().toStdString();
        }
    }
};

TEST_F(MenuLooksTest, GuideModeOffersTheSongsOwnTextsAndTypesIntoTheField) {
    AddMarkerMenuArgs a = args();
    // Mixes a preset text ("Verse"), a duplicate and an empty string with two new texts. Only
    // "Tag" and "Build" should be left, in the order they first appear.
    a.custom_guides = QStringList{"Verse", "Tag", "", "Tag", "Build"};
    a.paste_callback = [this] { picks << "paste"; };
    int counted = 0;
    // Captures the counter by reference, so the menu must not be triggered after this test's
    // locals are gone.
    a.emit_count_seq = [&](int n) { counted = n; };
    auto [menu, field] = build_add_marker_menu(&owner, "guide", timeline_menu_style(true), a);
    // The menu also has owner as parent. Deleting it here, before the fixture destroys owner,
    // takes it off the parent's child list, so it is not deleted twice.
    std::unique_ptr<QMenu> own(menu);
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(entries(*menu), (QStringList{"Count (1-8)", "Song Sections", "Instruments", "In this song", "---", "Stop",
                                           "---", "[row]", "---", "Paste Markers Here"}));
    QMenu *song = find(*menu, "In this song")->menu();
    EXPECT_EQ(entries(*song), (QStringList{"Tag", "Build"}));
    // The submenu is a window of its own, so it is checked for the same style sheet as the menu it
    // opens from.
    EXPECT_EQ(song->styleSheet(), menu->styleSheet());

    QMenu *counts = find(*menu, "Count (1-8)")->menu();
    // The modifier keys come from a replaceable source, so the test needs no real keyboard. With
    // Shift held, picking "4" reports a count sequence of 4 and adds no single marker; without it
    // the same entry gives the marker "4|guide".
    set_pick_modifiers_source([] { return Qt::ShiftModifier; });
    find(*counts, "4")->trigger();
    EXPECT_EQ(counted, 4);
    EXPECT_TRUE(picks.isEmpty());
    set_pick_modifiers_source([] { return Qt::NoModifier; });
    find(*counts, "4")->trigger();
    EXPECT_EQ(picks, QStringList{"4|guide"});

    // popup() returns at once, unlike exec(), so the test can send keys to the open menu.
    // sendEvent() delivers them before it returns, and the field can be read straight after.
    menu->popup(QPoint(100, 100));
    QKeyEvent v(QEvent::KeyPress, Qt::Key_V, Qt::NoModifier, "v");
    QCoreApplication::sendEvent(menu, &v);
    EXPECT_EQ(field->text(), "v");
    EXPECT_TRUE(menu->isVisible());
    // Ctrl+V arrives with the control character 0x16 as its text. It must not be typed into the
    // field, so the content stays "v".
    QKeyEvent ctrl_v(QEvent::KeyPress, Qt::Key_V, Qt::ControlModifier, "\x16");
    QCoreApplication::sendEvent(menu, &ctrl_v);
    EXPECT_EQ(field->text(), "v");
    menu->close();

    // Only preset texts: no such submenu.
    a.custom_guides = QStringList{"Verse", "Stop"};
    // Both texts are presets, so after filtering nothing is left to put in the submenu and the
    // entry is missing altogether.
    auto [plain, plain_field] = build_add_marker_menu(&owner, "guide", timeline_menu_style(true), a);
    std::unique_ptr<QMenu> own2(plain);
    EXPECT_EQ(find(*plain, "In this song"), nullptr);
    check_look(*plain, "Stop", "timeline_add_marker_guide.png");

    // "Stop" reads as a stop sign, not as an unticked checkbox: its icon is a
    // filled square, not an outline around the menu's own background.
    plain->setActiveAction(nullptr);
    // A second grab is needed because check_look left "Stop" highlighted. With the highlight
    // cleared, the icon stands on the plain panel colour.
    const QImage img = test::grab_window(plain, "timeline_add_marker_stop.png");
    const QRect row = plain->actionGeometry(find(*plain, "Stop"));
    // Background sample near the right end of the row, clear of the icon and the text on the left.
    const QColor panel = img.pixelColor(row.right() - 4, row.center().y());
    QRect ink;  // the icon: the first run of drawn columns from the row's left
    // Scans column by column and stops at the first blank column after something was drawn, which
    // is the gap before the text. An icon in columns 10 to 21 ends the scan at column 22 and gives
    // a width of 12.
    for (int x = row.left() + 2; x < row.center().x(); ++x) {
        QRect column;
        for (int y = row.top() + 2; y < row.bottom() - 1; ++y)
            if (test::count_drawn(img, QRect(x, y, 1, 1), panel, 24)) column |= QRect(x, y, 1, 1);
        if (column.isNull() && !ink.isNull()) break;
        ink |= column;
    }
    ASSERT_GE(ink.width(), 8) << "no icon drawn left of the text";
    // All nine pixels around the middle must differ from the panel. An outline would have the
    // background colour there.
    const QRect centre(ink.center().x() - 1, ink.center().y() - 1, 3, 3);
    EXPECT_EQ(test::count_drawn(img, centre, panel, 24), 9) << "a hollow square, drawn like a checkbox";
}

TEST_F(MenuLooksTest, PedalModeListsNamedBlocksFirst) {
    AddMarkerMenuArgs a = args();
    // Three types belong to this device, and the expected list has a section for each, split by
    // separators. No scene labels are set, which leaves only a note in the first section.
    a.active_owned_types = {"pedal", "scene", "footswitch"};
    LabelPairs blocks;
    // Fourteen blocks, of which only 2 and 9 carry a name of their own. The other 12 still have
    // the default "Block n" text and go into the "Empty slots" submenu.
    for (int n = 1; n <= 14; ++n)
        blocks.emplace_back(QString::number(n), n == 2   ? QStringLiteral("Block 2 - Lead")
                                                : n == 9 ? QStringLiteral("Block 9 - Clean")
                                                         : QStringLiteral("Block %1").arg(n));
    a.block_labels = blocks;
    a.footswitch_labels = LabelPairs{{"3", "FS 3 Boost"}};
    a.device_profiles = LabelPairs{{"x", "Other"}};  // changes nothing
    auto [menu, field] = build_add_marker_menu(&owner, "pedal", timeline_menu_style(true), a);
    std::unique_ptr<QMenu> own(menu);
    // Without the text row of guide mode there is no field to return, and no field for typed
    // letters to go to.
    EXPECT_EQ(field, nullptr);
    EXPECT_EQ(menu->type_ahead(), nullptr);
    EXPECT_EQ(entries(*menu), (QStringList{"No MultiBlocks yet - create them in HeadRush → MultiBlocks…", "---",
                                           "FS 3 Boost", "---", "Block 2 - Lead", "Block 9 - Clean", "Empty slots"}));
    EXPECT_EQ(find(*menu, "Empty slots")->menu()->actions().size(), 12);
    // The pick reports the key of the label pair and not its text, so "Block 9 - Clean" is logged
    // as "9|pedal".
    find(*menu, "Block 9 - Clean")->trigger();
    find(*menu, "FS 3 Boost")->trigger();
    EXPECT_EQ(picks, (QStringList{"9|pedal", "3|footswitch"}));
    check_look(*menu, "Block 2 - Lead", "timeline_add_marker_pedal.png");

    // Without block labels there is nothing to tell named from empty, so all 14 blocks are listed
    // flat. mid(4) skips the note, the footswitch and their two separators.
    a.block_labels.reset();
    auto [flat, f2] = build_add_marker_menu(&owner, "pedal", timeline_menu_style(true), a);
    std::unique_ptr<QMenu> own2(flat);
    EXPECT_EQ(entries(*flat).mid(4), (QStringList{"Block 1", "Block 2", "Block 3", "Block 4", "Block 5", "Block 6", "Block 7",
                                                  "Block 8", "Block 9", "Block 10", "Block 11", "Block 12", "Block 13",
                                                  "Block 14"}));
}

TEST_F(MenuLooksTest, DeviceModeListsNamedRawMessagesByName) {
    // The keys read kind, channel, number: "pc:1:5" is shown as "PC 5 · ch1". The key "bad" does
    // not fit that form and gets no entry. "delay mix" sorting before "Solo Boost" shows that case
    // is ignored, as a capital S would otherwise come first.
    ASSERT_TRUE(save_raw_names({{"pc:1:5", "Solo Boost"}, {"cc:1:20", "delay mix"}, {"bad", "x"}}).ok());
    AddMarkerMenuArgs a = args();
    std::vector<std::pair<QString, QVariantMap>> device;
    // The payload is optional; a missing one is logged as an empty map, so the lookups below would
    // fail as plain mismatches.
    a.emit_device = [&](const QString &id, const std::optional<QVariantMap> &p) { device.emplace_back(id, p.value_or(QVariantMap{})); };
    a.active_profile = GENERIC_PROFILE_ID;
    auto [menu, field] = build_add_marker_menu(&owner, "pedal", timeline_menu_style(true), a);
    std::unique_ptr<QMenu> own(menu);
    EXPECT_EQ(entries(*menu), (QStringList{"delay mix   ·  CC 20 · ch1", "Solo Boost   ·  PC 5 · ch1", "---",
                                           "Custom Generic MIDI message…"}));
    find(*menu, "Solo Boost   ·  PC 5 · ch1")->trigger();
    // Must be an ASSERT, because the next lines index the first element.
    ASSERT_EQ(device.size(), 1u);
    EXPECT_EQ(device[0].second.value("raw_kind").toString(), "pc");
    EXPECT_EQ(device[0].second.value("raw_number").toInt(), 5);
    check_look(*menu, "delay mix   ·  CC 20 · ch1", "timeline_add_marker_device.png");

    // An id that matches no profile gives a menu with one explaining line instead of an empty one.
    a.active_profile = "no-such-profile";
    auto [none, f2] = build_add_marker_menu(&owner, "pedal", timeline_menu_style(true), a);
    std::unique_ptr<QMenu> own2(none);
    EXPECT_EQ(entries(*none), QStringList{"No device selected for this mode."});
}

TEST_F(MenuLooksTest, LightModeAndTheMarkerMenu) {
    AddMarkerMenuArgs a = args();
    // The callback does nothing, but its being set is what adds the "Paste Markers Here" entry;
    // the pedal menu above has no callback and no such entry.
    a.paste_callback = [] {};
    auto [menu, field] = build_add_marker_menu(&owner, "light", timeline_menu_style(true), a);
    std::unique_ptr<QMenu> own(menu);
    EXPECT_EQ(entries(*menu), (QStringList{"Light Marker", "---", "Paste Markers Here"}));
    find(*menu, "Light Marker")->trigger();
    EXPECT_EQ(picks, QStringList{"Light|light"});
    check_look(*menu, "Light Marker", "timeline_add_marker_light.png");

    // Three selected markers put "(3)" behind the entries that act on all of them, and the current
    // alignment decides which of the three is ticked.
    MarkerMenuInput in;
    in.alignment = "peak";
    in.target_count = 3;
    QStringList actions;
    MarkerMenuActions act;
    act.multi = [&](const QString &s) { actions << s; };
    auto marker_menu = build_marker_menu(&owner, in, act);
    EXPECT_EQ(entries(*marker_menu),
              (QStringList{"Start Aligned (3)", "Peak Aligned (3)", "End Aligned (3)", "---", "Preview Audio",
                           "Regenerate (3)", "Edit Text (3)", "---", "Copy 3 Markers", "Paste Markers at Playhead", "---",
                           "Delete (3)"}));
    EXPECT_TRUE(find(*marker_menu, "Peak Aligned (3)")->isChecked());
    // Picking an entry reports an action name, here "end_aligned", and moves the tick away from
    // the peak entry.
    find(*marker_menu, "End Aligned (3)")->trigger();
    EXPECT_EQ(actions, QStringList{"end_aligned"});
    EXPECT_FALSE(find(*marker_menu, "Peak Aligned (3)")->isChecked());  // one alignment ticked
    // Ticked again so that the saved picture shows a checked entry.
    find(*marker_menu, "Peak Aligned (3)")->setChecked(true);
    check_look(*marker_menu, "Edit Text (3)", "timeline_marker_menu.png");
}

TEST_F(MenuLooksTest, MultiCommandDialog) {
    const ojson pedal = {{"type", "pedal"}, {"text", "Block 2"}};
    const ojson dev = {{"type", "device"}, {"text", "Fader 1"}};
    int edits = 0;
    MultiCommandDialog::Options o;
    // The first call returns a null value, which stands for a cancelled edit, and later calls
    // return a changed copy. That lets two clicks on the same button cover both outcomes.
    o.edit_command = [&](const ojson &p) -> ojson {
        ++edits;
        if (edits == 1) return nullptr;  // nothing changed
        ojson q = p;
        q["text"] = "Fader 2";
        return q;
    };
    // The action keeps its own copies of the callback and the command, since it is triggered after
    // this function has returned.
    o.menu_provider = [&](const MultiCommandDialog::OnCommand &on) {
        auto menu = std::make_unique<QMenu>();
        QObject::connect(menu->addAction("Fader 1"), &QAction::triggered, [on, dev] { on(dev); });
        return menu;
    };
    o.other_devices = {{"rig2", "Second Board"}};
    // Replaces the blocking menu with one that picks its first entry at once. value(0) gives
    // nullptr for an empty menu, which then counts as nothing picked.
    set_menu_runner([](QMenu &menu, const QPoint &) {
        QAction *a = menu.actions().value(0);
        if (a) a->trigger();
        return a;
    });

    MultiCommandDialog d("HeadRush", {}, o);
    EXPECT_FALSE(d.ok_button()->isEnabled());
    EXPECT_EQ(d.ok_button()->toolTip(), "Add at least one command.");
    EXPECT_FALSE(d.edit_button()->isEnabled());
    EXPECT_FALSE(d.remove_button()->isEnabled());
    // The click runs through the menu provider and the runner above, so "Fader 1" is in the list
    // by the time click() returns.
    d.add_button()->click();
    EXPECT_TRUE(d.ok_button()->isEnabled());
    EXPECT_TRUE(d.ok_button()->toolTip().isEmpty());
    EXPECT_FALSE(d.remove_button()->isEnabled());  // one command can not be removed
    EXPECT_TRUE(d.edit_button()->isEnabled());
    d.edit_button()->click();  // returns nothing: unchanged
    EXPECT_EQ(json_str(d.result_commands()[0], "text"), "Fader 1");
    d.edit_button()->click();
    EXPECT_EQ(json_str(d.result_commands()[0], "text"), "Fader 2");

    MultiCommandDialog two("HeadRush", {pedal, dev}, o);
    two.list()->setCurrentRow(0);
    EXPECT_FALSE(two.edit_button()->isEnabled());  // pedal rows are the device's own
    // Removing the last row must move the selection to the row that remains, so the buttons still
    // refer to a valid command.
    two.list()->setCurrentRow(1);
    two.remove_button()->click();
    EXPECT_EQ(two.list()->currentRow(), 0);
    EXPECT_EQ(two.result_commands().size(), 1u);

    // Another device with an empty list ends rejected, with the device pending.
    MultiCommandDialog empty("HeadRush", {}, o);
    // The runner picks the only other device. result() is Rejected even before a dialog is
    // finished, so the pending id is what shows that the click did something.
    empty.other_device_button()->click();
    EXPECT_EQ(empty.result(), QDialog::Rejected);
    EXPECT_EQ(empty.pending_other_device(), "rig2");
    MultiCommandDialog full("HeadRush", {pedal}, o);
    full.other_device_button()->click();
    // With a command in the list the same switch accepts the dialog, so the work done so far is
    // kept.
    EXPECT_EQ(full.result(), QDialog::Accepted);
    EXPECT_EQ(full.result_commands().size(), 1u);

    MultiCommandDialog look("HeadRush", {pedal, dev}, o);
    look.resize(look.sizeHint());
    look.show();
    EXPECT_EQ(look.windowTitle(), "HeadRush Commands");
    EXPECT_GE(look.width(), 420);
    EXPECT_TRUE(test::clipped_controls(&look).isEmpty()) << test::clipped_controls(&look).join("; ").toStdString();
    const QImage img = test::grab_window(&look, "multi_command_dialog.png");
    // The picture covers the whole dialog, so button and list positions are mapped to dialog
    // coordinates first.
    const QRect ok(look.ok_button()->mapTo(&look, QPoint(0, 0)), look.ok_button()->size());
    EXPECT_GT(test::count_near(img, ok.adjusted(3, 3, -3, -3), token(Colors::ACCENT_PRIMARY), 40), ok.width() * ok.height() / 4);
    const QRect list(look.list()->mapTo(&look, QPoint(0, 0)), look.list()->size());
    // The background is sampled near the bottom of the list, below its two rows. More than 20
    // pixels unlike it mean that the rows are drawn.
    EXPECT_GT(test::count_drawn(img, list.adjusted(4, 4, -4, -4), img.pixelColor(list.center().x(), list.bottom() - 6)), 20);
}

} // namespace
} // namespace qv
