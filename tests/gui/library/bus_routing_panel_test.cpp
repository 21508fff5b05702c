/*
 * Drives the bus routing panel with simulated clicks and key presses, then checks three things
 * against each other: what its widgets show, how often it signals a routing change, and the JSON
 * it leaves in QSettings. Settings link one panel to the next, so a test that needs a stored state
 * writes it before building the panel. Modal dialogs are answered by handlers queued before the
 * click that opens them. Bus numbers are zero-based in the data and JSON but one-based in labels,
 * so index 11 reads "Bus 12".
 */
#include "gui/library/bus_routing_panel.h"

#include "gui/gui_test_kit.h"
#include "library_gui_kit.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QTabWidget>

namespace qv {
namespace {

class BusRoutingPanelTest : public test::GuiTest {
protected:
    // Waits until the window is exposed, because the tests send mouse and key events to its child
    // widgets. The check is an EXPECT since gtest's ASSERT macros cannot be used in a function
    // that returns a value.
    std::unique_ptr<BusRoutingPanel> make_panel() {
        auto panel = std::make_unique<BusRoutingPanel>();
        panel->resize(900, 360);
        panel->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(panel.get()));
        return panel;
    }
    // A combo box separator counts as an item with empty text; it becomes "---" so that its
    // position can be compared too.
    static QStringList preset_entries(const BusRoutingPanel &p) {
        QStringList out;
        for (int i = 0; i < p.preset_combo->count(); ++i) {
            const QString t = p.preset_combo->itemText(i);
            out << (t.isEmpty() ? QStringLiteral("---") : t);
        }
        return out;
    }
    // Details as "Bus n@row,col", in grid order.
    static QStringList details(BusRoutingPanel &p) {
        QStringList out;
        for (auto &[bus, edit] : p.bus_name_inputs) {
            auto *grid = qobject_cast<QGridLayout *>(edit->parentWidget()->layout());
            int row = 0, col = 0, rs = 0, cs = 0;
            grid->getItemPosition(grid->indexOf(edit), &row, &col, &rs, &cs);
            // The name field sits one column right of the position reported, hence col - 1: key 1
            // with its field at row 0, column 4 gives "2@0,3".
            out << QStringLiteral("%1@%2,%3").arg(bus + 1).arg(row).arg(col - 1);
        }
        return out;
    }
    // Dereferences the parse result unchecked, so the key must already hold valid JSON. The last
    // test therefore reads the raw string while the setting is still "{oops".
    static ojson stored() {
        return *parse_json(QSettings().value("bus_routing_config").toString().toUtf8());
    }
    void type_bus_name(BusRoutingPanel &p, int bus, const QString &text) {
        // The name fields are on the second tab, which must be in front for the field to be
        // visible when clicked.
        p.tabs->setCurrentIndex(1);
        QLineEdit *edit = p.bus_name_inputs.at(bus);
        QTest::mouseClick(edit, Qt::LeftButton);
        // The old text is removed explicitly, because typing an empty `text` sends no keys and
        // would leave it in place. Return then commits the edit.
        edit->selectAll();
        QTest::keyClick(edit, Qt::Key_Backspace);
        QTest::keyClicks(edit, text);
        QTest::keyClick(edit, Qt::Key_Return);
    }
};

// A letter after any non-letter starts a new word and the rest are lowered, which is why "2nd"
// becomes "2Nd" and "GTR" becomes "Gtr".
TEST(BusLabels, TitleCaseRunsOfLetters) {
    const std::pair<const char *, const char *> cases[] = {
        {"click / guides", "Click / Guides"}, {"lead GTR", "Lead Gtr"}, {"o'neil 2nd", "O'Neil 2Nd"},
        {"ÉCHO", "Écho"},                     {"", ""},
    };
    for (auto [in, out] : cases) EXPECT_EQ(title_case_words(QString::fromUtf8(in)), QString::fromUtf8(out)) << in;
    BusRoutingConfig r;
    r.set_bus_name(2, "lead GTR");
    // An empty name counts as no name: bus 4 falls back to "Bus 5", just like bus 15, which was
    // never named.
    r.set_bus_name(4, "");
    EXPECT_EQ(bus_display_label(r, 2), "Lead Gtr (3)");
    EXPECT_EQ(bus_display_label(r, 4), "Bus 5");
    EXPECT_EQ(bus_display_label(r, 15), "Bus 16");
}

TEST_F(BusRoutingPanelTest, FirstStartIsGroupedAndRoutingADrumBusAddsItsRow) {
    auto panel = make_panel();
    EXPECT_EQ(preset_entries(*panel), (QStringList{"Grouped", "Separated", "Minimal"}));
    EXPECT_EQ(panel->preset_combo->currentText(), "Grouped");
    EXPECT_FALSE(panel->delete_button->isEnabled());
    EXPECT_EQ(panel->tabs->tabText(0), "Routing");
    EXPECT_EQ(panel->tabs->tabText(1), "Bus Details");
    // Click bus 1 and the grouped buses 2 to 8, two per row.
    EXPECT_EQ(details(*panel), (QStringList{"1@0,0", "2@0,3", "3@1,0", "4@1,3", "5@2,0", "6@2,3", "7@3,0", "8@3,3"}));
    EXPECT_EQ(panel->bus_combos.value("Drums")->currentText(), "Bus 2");

    QSignalSpy changed(panel.get(), &BusRoutingPanel::routing_changed);
    test::choose(panel->bus_combos.value("Drums"), "Bus 12");
    EXPECT_EQ(changed.count(), 1);
    // Bus 12 takes the ninth place, index 8, so with two per row it lands at row 4, column 0. Bus
    // 2 keeps its place although Drums has left it.
    EXPECT_EQ(details(*panel),
              (QStringList{"1@0,0", "2@0,3", "3@1,0", "4@1,3", "5@2,0", "6@2,3", "7@3,0", "8@3,3", "12@4,0"}));
    // Editing a routing does not rename it: both the combo and the stored name stay "Grouped".
    EXPECT_EQ(panel->preset_combo->currentText(), "Grouped");
    EXPECT_EQ(stored()["routing"]["Drums"], 11);
    EXPECT_EQ(stored()["name"], "Grouped");

    // Choosing the preset on display again is no change.
    test::choose(panel->preset_combo, "Grouped");
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(panel->routing.get_bus_for_role("Drums"), 11);
    // Going to another preset and back reloads the factory routing and drops the Drums edit. Each
    // switch signals once, taking the count from 1 to 3.
    test::choose(panel->preset_combo, "Separated");
    test::choose(panel->preset_combo, "Grouped");
    EXPECT_EQ(changed.count(), 3);
    EXPECT_EQ(panel->bus_combos.value("Drums")->currentText(), "Bus 2");
    EXPECT_EQ(stored()["routing"]["Drums"], 1);
}

TEST_F(BusRoutingPanelTest, MinimalShowsItsBusNamesAndClearsMutes) {
    auto panel = make_panel();
    panel->tabs->setCurrentIndex(1);
    QTest::mouseClick(panel->bus_mute_checks.at(3), Qt::LeftButton);
    EXPECT_TRUE(panel->routing.get_bus_mute(3));
    EXPECT_EQ(stored()["bus_mutes"]["3"], true);
    EXPECT_EQ(panel->bus_mute_checks.at(3)->toolTip(), "Mute Bus 4 on export");

    // The mute set on bus 4 above must not survive the switch; it is stored as an explicit false
    // rather than left at true.
    test::choose(panel->preset_combo, "Minimal");
    QComboBox *drums = panel->bus_combos.value("Drums");
    EXPECT_EQ(drums->itemText(0), "Click / Guides (1)");
    EXPECT_EQ(drums->itemText(1), "Live Instruments (2)");
    EXPECT_EQ(drums->itemText(2), "Backing Track (3)");
    EXPECT_EQ(drums->itemText(3), "Bus 4");
    EXPECT_EQ(panel->bus_combos.value("Percussion")->currentText(), "Backing Track (3)");
    for (int b = 0; b < BUS_COUNT; ++b) EXPECT_FALSE(panel->routing.get_bus_mute(b)) << b;
    EXPECT_EQ(stored()["bus_mutes"]["3"], false);
    EXPECT_EQ(details(*panel), (QStringList{"1@0,0", "2@0,3", "3@1,0"}));
    // The field holds the bare name, without the "(1)" that the combo labels add.
    EXPECT_EQ(panel->bus_name_inputs.at(0)->text(), "Click / Guides");
    EXPECT_EQ(panel->bus_name_inputs.at(2)->placeholderText(), "Bus 3");
}

TEST_F(BusRoutingPanelTest, NamingABusRelabelsEveryCombo) {
    auto panel = make_panel();
    QSignalSpy changed(panel.get(), &BusRoutingPanel::routing_changed);
    // Surrounding spaces are trimmed but the typed case is stored; title case is applied only to
    // the label.
    type_bus_name(*panel, 2, "  lead GTR ");
    for (const char *role : {"Bass", "Vocals"})
        EXPECT_EQ(panel->bus_combos.value(role)->itemText(2), "Lead Gtr (3)") << role;
    EXPECT_EQ(panel->bus_combos.value("Bass")->currentText(), "Lead Gtr (3)");
    EXPECT_EQ(stored()["bus_names"]["2"], "lead GTR");
    // Clearing the field restores the default name, and that default text is what gets stored.
    type_bus_name(*panel, 2, "");
    EXPECT_EQ(panel->bus_combos.value("Bass")->currentText(), "Bus 3");
    EXPECT_EQ(stored()["bus_names"]["2"], "Bus 3");
    // Names change labels, not routing, so neither edit may signal.
    EXPECT_EQ(changed.count(), 0);
}

TEST_F(BusRoutingPanelTest, UserPresetsSaveChooseAndDelete) {
    auto panel = make_panel();
    // Queues the answer for the next dialog, so it must be called before the click on Save.
    // `prefilled` receives the text offered before typing replaces it, and must outlive that
    // click.
    auto answer_with = [this](const QString &text, QString *prefilled = nullptr) {
        dialog_handlers.push_back([text, prefilled](QDialog &d) {
            auto &input = dynamic_cast<QInputDialog &>(d);
            EXPECT_EQ(input.windowTitle(), "Save Preset");
            EXPECT_EQ(input.labelText(), "Preset name:");
            if (prefilled) *prefilled = input.textValue();
            auto *edit = input.findChild<QLineEdit *>();
            edit->selectAll();
            QTest::keyClicks(edit, text);
            QTest::keyClick(edit, Qt::Key_Return);
        });
    };
    // The stray spaces show that names are trimmed before the comparison with factory names.
    for (const QString &reserved : {QStringLiteral("Minimal "), QStringLiteral(" Grouped")}) {
        answer_with(reserved);
        click(panel->save_button);
    }
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[0].title, "Reserved Name");
    EXPECT_EQ(boxes[0].text, "'Minimal' is a factory preset name. Choose a different name.");
    EXPECT_TRUE(QSettings().value("bus_routing_user_presets").isNull());

    // Cancelling and entering only blanks both leave the preset list as it was.
    dialog_handlers.push_back([](QDialog &d) { d.reject(); });
    click(panel->save_button);
    answer_with("   ");
    click(panel->save_button);
    EXPECT_EQ(preset_entries(*panel).size(), 3);

    test::choose(panel->bus_combos.value("Keys"), "Bus 9");
    // The "unset" marker tells an empty suggestion apart from a handler that never ran. The
    // suggestion is empty because a factory preset is current.
    QString prefilled = "unset";
    answer_with(" Stage ", &prefilled);
    click(panel->save_button);
    EXPECT_EQ(prefilled, "");
    EXPECT_EQ(preset_entries(*panel), (QStringList{"Grouped", "Separated", "Minimal", "---", "Stage"}));
    EXPECT_EQ(panel->preset_combo->currentText(), "Stage");
    EXPECT_TRUE(panel->delete_button->isEnabled());
    EXPECT_EQ(stored()["name"], "Stage");

    test::choose(panel->preset_combo, "Separated");
    EXPECT_FALSE(panel->delete_button->isEnabled());
    // Separated puts Keys on another bus, so seeing "Bus 9" again after choosing Stage proves it
    // came from the saved preset.
    EXPECT_EQ(panel->bus_combos.value("Keys")->currentText(), "Bus 7");
    QSignalSpy changed(panel.get(), &BusRoutingPanel::routing_changed);
    test::choose(panel->preset_combo, "Stage");
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(panel->bus_combos.value("Keys")->currentText(), "Bus 9");
    EXPECT_TRUE(panel->delete_button->isEnabled());

    // Saving again offers the user preset's own name.
    answer_with("Stage", &prefilled);
    click(panel->save_button);
    EXPECT_EQ(prefilled, "Stage");

    click(panel->delete_button);
    // Only the deletion adds to the count; saving Stage under its own name did not signal.
    EXPECT_EQ(changed.count(), 2);
    EXPECT_EQ(preset_entries(*panel), (QStringList{"Grouped", "Separated", "Minimal"}));
    EXPECT_EQ(panel->preset_combo->currentText(), "Grouped");
    EXPECT_EQ(panel->bus_combos.value("Keys")->currentText(), "Bus 5");
    EXPECT_FALSE(panel->delete_button->isEnabled());
    EXPECT_EQ(QSettings().value("bus_routing_user_presets").toString(), "{}");
}

TEST_F(BusRoutingPanelTest, StoredRoutingsOutsideThePresets) {
    QSettings().setValue("bus_routing_user_presets",
                         R"({"Stage": {"name": "Stage", "routing": {"Drums": 9}}})");
    // There is no "name" here, so the routing is listed as "Custom". Routing values and name keys
    // share the zero-based index: Drums on 3 picks up the name "kit" and shows "Kit (4)".
    QSettings().setValue("bus_routing_config", R"({"routing": {"Drums": 3}, "bus_names": {"3": "kit"}})");
    {
        auto panel = make_panel();
        EXPECT_EQ(preset_entries(*panel),
                  (QStringList{"Grouped", "Separated", "Minimal", "---", "Stage", "Custom"}));
        EXPECT_EQ(panel->preset_combo->currentText(), "Custom");
        EXPECT_TRUE(panel->delete_button->isEnabled());
        EXPECT_EQ(panel->bus_combos.value("Drums")->currentText(), "Kit (4)");
        EXPECT_EQ(panel->bus_combos.value("Bass")->currentText(), "Bus 6");  // not in the stored routing
        QSignalSpy changed(panel.get(), &BusRoutingPanel::routing_changed);
        click(panel->delete_button);
        EXPECT_EQ(changed.count(), 1);
        // Deleting Custom removes only that entry; the stored preset Stage stays.
        EXPECT_EQ(preset_entries(*panel), (QStringList{"Grouped", "Separated", "Minimal", "---", "Stage"}));
        EXPECT_EQ(panel->preset_combo->currentText(), "Grouped");
        EXPECT_EQ(panel->bus_combos.value("Drums")->currentText(), "Bus 2");
    }
    // Unreadable texts: the default routing and no presets; the bad routing
    // text is replaced by the next save.
    QSettings().setValue("bus_routing_config", "{oops");
    // This is valid JSON but an array instead of an object, so it yields no presets.
    QSettings().setValue("bus_routing_user_presets", "[1]");
    auto panel = make_panel();
    EXPECT_EQ(preset_entries(*panel), (QStringList{"Grouped", "Separated", "Minimal"}));
    EXPECT_EQ(panel->bus_combos.value("Drums")->currentText(), "Bus 2");
    // Loading alone must not overwrite the unreadable text; only the edit below does.
    EXPECT_EQ(QSettings().value("bus_routing_config").toString(), "{oops");
    test::choose(panel->bus_combos.value("Bass"), "Bus 16");
    EXPECT_EQ(stored()["routing"]["Bass"], 15);
}

} // namespace
} // namespace qv
