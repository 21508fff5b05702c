/*
 * Checks the main row of a MarkerToolbar: the editor modes, the tool segments, the warp scope, the
 * saved toggles and the clear and add menus. The toolbar reads its features and profiles through
 * callbacks into the fixture and its saved choices from QSettings, so a test sets these up before
 * make(). Much of it is about signals: which ones go out, in what order, and which changes stay
 * silent.
 */
#include "gui/workbench/marker_toolbar.h"

#include "gui/gui_test_kit.h"
#include "gui/timeline/canvas_menus.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>

#include <gtest/gtest.h>

namespace qv {
namespace {

// The callbacks given to the toolbar read `features` and `profiles` when they are called, so a
// test can change them under a living toolbar and then ask it to refresh.
class MarkerToolbarTest : public test::GuiTest {
protected:
    void TearDown() override {
        // The runner set by the menu test holds references to that test's locals, which are gone
        // by now, so it is removed before anything else.
        set_menu_runner(nullptr);
        GuiTest::TearDown();
    }
    std::unique_ptr<MarkerToolbar> make() {
        MarkerToolbarDeps deps;
        deps.feature_enabled = [this](const QString &f) { return features.contains(f); };
        deps.profiles = [this] { return profiles; };
        deps.rig_db_path = path("rigs.db");
        deps.board.host = QStringLiteral("127.0.0.1:1");
        return std::make_unique<MarkerToolbar>(nullptr, deps);
    }
    QStringList mode_labels(const MarkerToolbar &bar) {
        QStringList out;
        for (const auto &m : bar.mode_items()) out << m.label;
        return out;
    }
    QSet<QString> features;
    // Id, name, enabled, integration label and owned marker types. Looper is disabled and must not
    // be offered; Generic MIDI is disabled too and still is.
    std::vector<ToolbarProfile> profiles = {
        {"generic", "Generic MIDI", false, {}, {}},
        {"headrush", "HeadRush", true, "HeadRush", {"pedal", "scene", "footswitch"}},
        {"looper", "Looper", false, {}, {}},
        {"xr18", "XR18 Mixer", true, {}, {}},
    };
};

TEST_F(MarkerToolbarTest, ModeEntriesAndTheSavedModeRestoreRule) {
    struct Case {
        QString saved_mode, saved_profile;
        bool qlc;
        QString mode, profile;
    };
    const Case cases[] = {
        {"light", "", false, "guide", ""},           // no light without "qlc"
        {"light", "", true, "light", ""},
        {"multi", "", true, "guide", ""},            // retired
        {"pedal", "gone", false, "pedal", "headrush"},  // profile gone: the first pedal entry
        {"pedal", "xr18", false, "pedal", "xr18"},
        {"pedal", "generic", false, "pedal", "generic"},  // not enabled, still offered
    };
    for (const Case &c : cases) {
        // Both keys are written for each case, even when empty, so nothing carries over from the
        // case before. The toolbar reads them while it is built.
        QSettings().setValue("wb_editor_mode", c.saved_mode);
        QSettings().setValue("wb_editor_profile", c.saved_profile);
        features = c.qlc ? QSet<QString>{"qlc"} : QSet<QString>{};
        auto bar = make();
        EXPECT_EQ(bar->_editor_mode, c.mode) << c.saved_mode.toStdString() << "/" << c.saved_profile.toStdString();
        EXPECT_EQ(bar->_active_profile, c.profile) << c.saved_mode.toStdString();
        // mode_items() and the combo share one index; a mismatch would show one mode and work in
        // another.
        EXPECT_EQ(bar->mode_items()[bar->combo_mode->currentIndex()].profile, c.profile);
    }
    features = {"qlc"};
    auto bar = make();
    // Integration label, then the profile's name; disabled profiles left out; Generic MIDI last.
    EXPECT_EQ(mode_labels(*bar), (QStringList{"Guide", "Light", "HeadRush", "XR18 Mixer", "Generic MIDI"}));
    const auto modes = bar->available_modes();
    ASSERT_EQ(modes.size(), 5u);
    // Pedal entries follow Guide and Light, so HeadRush is at 2 and XR18 Mixer, which owns no
    // types, at 3.
    EXPECT_EQ(modes[2].owned_types, (QSet<QString>{"pedal", "scene", "footswitch"}));
    EXPECT_TRUE(modes[3].owned_types.isEmpty());
}

TEST_F(MarkerToolbarTest, SetEditorModeAndPickingEmitOnce) {
    auto bar = make();
    QSignalSpy changed(bar.get(), &MarkerToolbar::editor_mode_changed);
    // An unknown mode changes nothing and emits nothing.
    bar->set_editor_mode("light");  // no such entry without "qlc"
    EXPECT_EQ(changed.count(), 0);
    EXPECT_EQ(bar->_editor_mode, "guide");
    bar->set_editor_mode("pedal", "xr18");
    ASSERT_EQ(changed.count(), 1);
    EXPECT_EQ(changed.at(0).at(1).toString(), "xr18");
    EXPECT_EQ(bar->combo_mode->currentText(), "XR18 Mixer");
    bar->combo_mode->setCurrentIndex(0);  // the user picks Guide
    ASSERT_EQ(changed.count(), 2);
    EXPECT_EQ(changed.at(1).at(0).toString(), "guide");
    EXPECT_EQ(bar->_active_profile, "");

    // A plugin change rebuilds the entries silently and keeps the choice.
    bar->set_editor_mode("pedal", "headrush");
    changed.clear();
    // Light now goes in before the pedal entries and moves HeadRush from index 1 to 2. The choice
    // must be kept by mode and profile, since the old index would now be another entry.
    features = {"qlc"};
    bar->refresh_plugin_features();
    EXPECT_EQ(changed.count(), 0);
    EXPECT_EQ(bar->combo_mode->currentText(), "HeadRush");
    EXPECT_EQ(mode_labels(*bar).size(), 5);
}

TEST_F(MarkerToolbarTest, ToolSelectionSwitchesTheHiddenTogglesInOrder) {
    auto bar = make();
    bar->set_warp_tool_available(true);
    QStringList seen;
    // Connects one of the four differently named signals to the shared list, so that the order
    // across the signals can be compared. A bool is written as 1 or 0.
    auto watch = [&](auto signal, const char *name) {
        QObject::connect(bar.get(), signal, bar.get(), [&seen, name](bool on) {
            seen << QStringLiteral("%1=%2").arg(QLatin1String(name)).arg(on);
        });
    };
    watch(&MarkerToolbar::cut_mode_toggled, "cut");
    watch(&MarkerToolbar::song_warp_mode_toggled, "warp");
    watch(&MarkerToolbar::time_shift_mode_toggled, "shift");
    watch(&MarkerToolbar::trim_mode_toggled, "trim");

    test::GuiTest::click(bar->btn_tool_warp);
    EXPECT_EQ(seen, QStringList{"warp=1"});
    EXPECT_FALSE(bar->combo_warp_scope->isHidden());
    seen.clear();
    test::GuiTest::click(bar->btn_tool_cut);
    // The new tool goes on before the old one goes off, so a listener briefly sees both on and at
    // no moment neither.
    EXPECT_EQ(seen, (QStringList{"cut=1", "warp=0"}));
    EXPECT_TRUE(bar->btn_tool_cut->isChecked());
    EXPECT_TRUE(bar->combo_warp_scope->isHidden());
    seen.clear();
    test::GuiTest::click(bar->btn_tool_markers);
    // Markers has no toggle of its own: it is the state in which the others are off, so just one
    // signal goes out.
    EXPECT_EQ(seen, QStringList{"cut=0"});
    EXPECT_TRUE(bar->btn_tool_markers->isChecked());

    // The workbench switching a toggle off is mirrored into the segments.
    bar->_select_tool("trim");
    EXPECT_TRUE(bar->btn_tool_trim->isChecked());
    bar->btn_trim_mode->setChecked(false);
    EXPECT_TRUE(bar->btn_tool_markers->isChecked());

    // Losing the warp engine while warping leaves the Markers tool on.
    bar->_select_tool("warp");
    seen.clear();
    // The warp toggle is switched off with its signal before the segment is out of reach;
    // otherwise the workbench would stay in a mode with no button to leave it.
    bar->set_warp_tool_available(false);
    EXPECT_EQ(seen, QStringList{"warp=0"});
    EXPECT_TRUE(bar->btn_tool_warp->isHidden());
    EXPECT_TRUE(bar->btn_tool_markers->isChecked());
}

TEST_F(MarkerToolbarTest, WarpScopeRepickEmitsTheSetterNever) {
    auto bar = make();
    QSignalSpy scope(bar.get(), &MarkerToolbar::warp_scope_selected);
    bar->set_warp_scope_selection("custom");
    // An unknown scope leaves the earlier choice in place.
    bar->set_warp_scope_selection("nope");
    EXPECT_EQ(bar->combo_warp_scope->currentData().toString(), "custom");
    EXPECT_EQ(scope.count(), 0);
    bar->set_warp_scope_selection("song");
    // The index does not change here, so a handler on currentIndexChanged() would miss it;
    // activated() also fires for the entry already shown.
    emit bar->combo_warp_scope->activated(0);  // re-picking the shown entry
    ASSERT_EQ(scope.count(), 1);
    EXPECT_EQ(scope.at(0).at(0).toString(), "song");
}

TEST_F(MarkerToolbarTest, SavedTogglesAreRestoredAndTheClearMenuListsDevices) {
    QSettings().setValue("wb_snap_transients", true);
    QSettings().setValue("wb_loop_playback", true);
    QSettings().setValue("wb_dim_click", true);
    features = {"pedals"};
    auto bar = make();
    EXPECT_TRUE(bar->btn_snap->isChecked());
    // This key was not saved, so the toggle keeps its default, off.
    EXPECT_FALSE(bar->btn_nudge_transient->isChecked());
    EXPECT_TRUE(bar->chk_loop_playback->isChecked());
    EXPECT_TRUE(bar->chk_dim_click->isChecked());
    EXPECT_FALSE(bar->chk_return_to_start->isChecked());
    ASSERT_NE(bar->action_clear_pedal_markers, nullptr);

    // HeadRush and Generic MIDI are not in this list and still get their entries, before and after
    // the listed devices.
    bar->_device_profiles = {{"xr18", "XR18 Mixer"}};
    QSignalSpy cleared(bar.get(), &MarkerToolbar::clear_device_markers_requested);
    bar->_rebuild_clear_device_entries();
    bar->_rebuild_clear_device_entries();  // rebuilt, never doubled
    QStringList texts;
    for (QAction *a : bar->clear_menu->actions()) texts << (a->isSeparator() ? "-" : a->text());
    EXPECT_EQ(texts, (QStringList{"Guide Markers", "HeadRush Markers", "XR18 Mixer Markers", "Generic MIDI Markers", "-",
                                  "All Markers"}));
    // The last device entry is Generic MIDI; the entry for all markers is not among these actions.
    bar->device_clear_actions().last()->trigger();
    ASSERT_EQ(cleared.count(), 1);
    EXPECT_EQ(cleared.at(0).at(0).toString(), "generic");

    features.clear();
    auto plain = make();
    EXPECT_EQ(plain->action_clear_pedal_markers, nullptr);
}

TEST_F(MarkerToolbarTest, AddMarkerMenuCustomFieldAndFailingProvider) {
    auto bar = make();
    // A failing provider must cost no more than its own entries: the menu still has to open with
    // its text field.
    bar->set_custom_guides_provider([]() -> QStringList { throw std::runtime_error("no song"); });
    QSignalSpy added(bar.get(), &MarkerToolbar::add_marker_requested);
    // Starts as true, so the check below also fails when the runner did not get as far as the
    // blank text.
    bool closed_by_blank = true;
    // Stands in for the menu's own loop. It returns no action, so the one marker added can come
    // only from the text field.
    set_menu_runner([&](QMenu &menu, const QPoint &) -> QAction * {
        auto *field = menu.findChild<QLineEdit *>();
        EXPECT_NE(field, nullptr);
        if (!field) return nullptr;
        // The menu has to be on screen, or isVisible() could not tell whether the blank text
        // closed it.
        menu.show();
        field->setText("   ");
        emit field->returnPressed();
        closed_by_blank = !menu.isVisible();
        // The text is trimmed before it is used: the marker is named "Key change", and the three
        // spaces above counted as nothing.
        field->setText("  Key change ");
        emit field->returnPressed();
        return nullptr;
    });
    bar->_show_marker_menu();
    EXPECT_FALSE(closed_by_blank);
    ASSERT_EQ(added.count(), 1);
    EXPECT_EQ(added.at(0).at(0).toString(), "Key change");
    EXPECT_EQ(added.at(0).at(1).toString(), "guide");
}

} // namespace
} // namespace qv
