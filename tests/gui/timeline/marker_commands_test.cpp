// The twelve marker and navigation commands through the keys, the selection
// they act on, and the marker context menu's entries.
#include "canvas_events.h"
#include "canvas_fixture.h"
#include "core/app/shortcuts.h"
#include "core/guidevoice/guide_voice.h"
#include "fakes/fake_canvas_host.h"
#include "gui/gui_test_kit.h"
#include "gui/timeline/canvas_menus.h"
#include "gui/timeline/marker_selection.h"

#include <QAction>
#include <QMenu>

#include <gtest/gtest.h>

namespace qv {
namespace {

// Each test drives a timeline canvas from outside with keys, clicks and menu picks, then reads the
// signals it recorded or the selection held in the canvas state. A fake host supplies the marker
// list and answers some of the signals, so a Delete key can really shorten the list unless a test
// cuts that link. Menus never wait for a user: a runner put in place by the test notes the entries
// and triggers the one it was told to pick. Shortcuts have to be bound before any key is sent, and
// markers are named by their index in the host's list, which grows at the end whatever their
// times.
QList<int> ints(const QVariant &v) { return v.value<QList<int>>(); }

// A 1200 px canvas at 1 px = 10 ms, markers placed by the host, shortcuts
// bound on a fresh manager.
class MarkerCommandsTest : public test::GuiTest {
protected:
    // The shortcut manager is shared, so it is reset before the canvas binds its keys, or bindings
    // of an earlier test could remain. 441 samples per pixel at 44100 samples a second make the 10
    // ms pixel that x_of_ms counts on.
    void SetUp() override {
        test::GuiTest::SetUp();
        detail::reset_shortcut_manager();
        canvas = std::make_unique<TimelineCanvas>();
        canvas->resize(1200, 400);
        lanes::append_track(canvas->state(), "lane0", "Lane", test::frames_of_silence(44100LL * 60), {});
        canvas->set_samples_per_pixel(441.0);
        host = std::make_unique<test::FakeCanvasHost>(*canvas);
        canvas->register_shortcuts();
    }
    // The menu runners capture locals of the test body by reference, and those are gone by now, so
    // the runner is cleared first. The host was built on the canvas and therefore goes before it.
    void TearDown() override {
        set_menu_runner(nullptr);
        host.reset();
        canvas.reset();
        detail::reset_shortcut_manager();
        test::GuiTest::TearDown();
    }
    // Guide markers at the given ms.
    void guides(std::initializer_list<int64_t> times) {
        // No type is set: a marker without one counts as a guide.
        for (int64_t t : times) host->add({{"text", "g"}, {"time_ms", t}});
    }
    // Writes the selected set straight into the state and leaves the range anchor as it was; a
    // test that needs an anchor sets it itself.
    void select(QSet<int> indices) { canvas->state()._selected_marker_indices = indices; }
    // Time zero lies at x 200, right of the header column. With 10 ms to a pixel, 3000 ms gives
    // 200 + 300 = 500.
    double x_of_ms(double ms) const { return 200.0 + ms / 10.0; }

    std::unique_ptr<TimelineCanvas> canvas;
    std::unique_ptr<test::FakeCanvasHost> host;
};

TEST_F(MarkerCommandsTest, WithoutASelectionOnlyPasteSpeaks) {
    guides({1000, 2000});
    // The fraction is there to show that the paste position is cut, not rounded: 1234.9 has to
    // arrive as 1234, not 1235.
    canvas->set_playhead_ms(1234.9);
    test::SignalLog log(*canvas);
    const std::pair<int, Qt::KeyboardModifiers> keys[] = {
        {Qt::Key_Delete, {}}, {Qt::Key_Backspace, {}}, {Qt::Key_C, Qt::ControlModifier}, {Qt::Key_D, Qt::ControlModifier},
        {Qt::Key_Left, {}}, {Qt::Key_Right, {}}, {Qt::Key_Left, Qt::ShiftModifier}, {Qt::Key_Right, Qt::ShiftModifier},
        {Qt::Key_V, Qt::ControlModifier}};
    // The keys count as handled even when there is nothing selected to act on, so they do not
    // travel on to a parent widget.
    for (const auto &[k, m] : keys) EXPECT_TRUE(test::key(*canvas, k, m)) << k;
    // Comparing the whole list also proves that the other eight keys emitted nothing the log
    // records.
    EXPECT_EQ(log.fired(), QStringList{"markers_pasted"});
    EXPECT_EQ(log.spy("markers_pasted").at(0).at(0).toLongLong(), 1234);
    EXPECT_FALSE(test::key(*canvas, Qt::Key_Q));  // unbound keys go on to the parent
}

TEST_F(MarkerCommandsTest, DeleteCopyAndNudgeCarryTheSelection) {
    guides({0, 100, 200, 300, 400, 500, 600, 700});
    test::SignalLog log(*canvas);
    // The host removes nothing here, so the indices stay put.
    QObject::disconnect(canvas.get(), &TimelineCanvas::markers_deleted, host.get(), nullptr);

    select({2, 7, 4});
    canvas->state()._selection_anchor_idx = 4;
    test::key(*canvas, Qt::Key_Delete);
    ASSERT_EQ(log.spy("markers_deleted").count(), 1);
    // Deletion lists the indices from high to low, so a receiver can remove them one by one
    // without shifting those still to come. If 2 went first, the marker at 4 would already sit at
    // 3.
    EXPECT_EQ(ints(log.spy("markers_deleted").at(0).at(0)), (QList<int>{7, 4, 2}));
    EXPECT_TRUE(canvas->get_selected_marker_indices().isEmpty());
    EXPECT_EQ(canvas->state()._selection_anchor_idx, -1);

    select({7, 2});
    test::key(*canvas, Qt::Key_C, Qt::ControlModifier);
    // Copy lists them in ascending order instead. The set itself has no order, so the canvas has
    // to sort.
    EXPECT_EQ(ints(log.spy("markers_copied").at(0).at(0)), (QList<int>{2, 7}));

    // In fine mode Shift makes the step ten times larger, 10 to 100. In transient mode only the
    // direction is sent, -1 or 1, and Shift changes nothing.
    const struct {
        int key;
        Qt::KeyboardModifiers mods;
        int fine, transient;
    } nudges[] = {{Qt::Key_Left, {}, -10, -1},
                  {Qt::Key_Right, {}, 10, 1},
                  {Qt::Key_Left, Qt::ShiftModifier, -100, -1},
                  {Qt::Key_Right, Qt::ShiftModifier, 100, 1}};
    for (const auto &n : nudges) {
        canvas->set_nudge_transient_mode(false);
        test::key(*canvas, n.key, n.mods);
        // takeLast removes the record it reads, so the zero count after the loop shows that no key
        // in transient mode also sent a plain nudge.
        EXPECT_EQ(log.spy("markers_nudge").takeLast().at(0).toInt(), n.fine);
        canvas->set_nudge_transient_mode(true);
        test::key(*canvas, n.key, n.mods);
        EXPECT_EQ(log.spy("markers_nudge_transient").takeLast().at(0).toInt(), n.transient);
    }
    EXPECT_EQ(log.spy("markers_nudge").count(), 0);
    // A selected index beyond the list is skipped.
    select({3, 40});
    // Eight markers exist, indices 0 to 7, so 40 names none. The valid 3 is enough for both
    // commands to go ahead.
    test::key(*canvas, Qt::Key_D, Qt::ControlModifier);
    test::key(*canvas, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(ints(log.spy("markers_copied").last().at(0)), (QList<int>{3}));
    EXPECT_EQ(log.spy("markers_duplicate").count(), 1);
}

TEST_F(MarkerCommandsTest, JumpsSkipTheMarkerUnderThePlayhead) {
    guides({1000, 2000});
    host->add({{"type", "light"}, {"time_ms", 1500}});  // not editable in guide mode
    test::SignalLog log(*canvas);
    // The marker at 1000 is only half a millisecond ahead and counts as under the playhead, so the
    // jump passes it, passes the light cue at 1500 and lands on 2000.
    canvas->set_playhead_ms(999.5);
    test::key(*canvas, Qt::Key_Right, Qt::AltModifier);
    ASSERT_EQ(log.spy("position_changed").count(), 1);
    EXPECT_EQ(log.spy("position_changed").at(0).at(0).toLongLong(), 2000);
    test::key(*canvas, Qt::Key_Right, Qt::AltModifier);  // nothing after 2000
    // This depends on the first jump having moved the playhead to 2000. From 999.5 there would be
    // no marker to the left at all.
    test::key(*canvas, Qt::Key_Left, Qt::AltModifier);
    EXPECT_EQ(log.spy("position_changed").count(), 2);
    EXPECT_EQ(log.spy("position_changed").at(1).at(0).toLongLong(), 1000);
    test::key(*canvas, Qt::Key_Left, Qt::AltModifier);  // 1000 is within the margin
    EXPECT_EQ(log.spy("position_changed").count(), 2);
    // In this view the jump and Select All do nothing. Without the block, Alt+Right from 1000
    // would reach 2000 and raise the count to 3.
    canvas->state()._tempo_norm_view = true;
    test::key(*canvas, Qt::Key_Right, Qt::AltModifier);
    test::key(*canvas, Qt::Key_A, Qt::ControlModifier);
    EXPECT_EQ(log.spy("position_changed").count(), 2);
    EXPECT_TRUE(canvas->get_selected_marker_indices().isEmpty());
    canvas->state()._tempo_norm_view = false;
    test::key(*canvas, Qt::Key_A, Qt::ControlModifier);
    // The light cue has index 2 and is left out, because Select All takes editable markers only.
    EXPECT_EQ(canvas->get_selected_marker_indices(), (QSet<int>{0, 1}));
    test::key(*canvas, Qt::Key_Escape);
    EXPECT_TRUE(canvas->get_selected_marker_indices().isEmpty());
}

TEST_F(MarkerCommandsTest, ShiftRangeFromTheAnchor) {
    guides({1000, 2000, 3000, 4000, 5000});
    // Added last, so its index is 5, but its time falls between markers 2 and 3. The range below
    // spans that time and must still not pick it up.
    host->add({{"type", "light"}, {"time_ms", 3500}});
    CanvasState &s = canvas->state();
    canvas->_select_range_to(4);  // no anchor: only the clicked marker
    EXPECT_EQ(canvas->get_selected_marker_indices(), QSet<int>{4});
    EXPECT_EQ(s._selection_anchor_idx, 4);
    canvas->_select_range_to(1);  // earlier than the anchor, light cue left out
    EXPECT_EQ(canvas->get_selected_marker_indices(), (QSet<int>{1, 2, 3, 4}));
    // The anchor stays where it was, so a further range would again start from 4 and not from the
    // marker reached last.
    EXPECT_EQ(s._selection_anchor_idx, 4);
}

TEST_F(MarkerCommandsTest, HeldIndicesFollowTheirMarkersThroughDeleteAndAdd) {
    guides({1000, 2000, 3000});  // A B C
    test::SignalLog log(*canvas);
    test::click_at(*canvas, {x_of_ms(3000), 200});  // selects C (2)
    ASSERT_EQ(canvas->get_selected_marker_indices(), QSet<int>{2});
    // The host's list is changed behind the canvas, which learns of it through set_markers. There
    // the held index has to move from 2 to 1 along with C; if it stayed at 2, the next marker
    // added would silently become the selected one.
    host->markers.erase(host->markers.begin() + 1);  // an undo drops B
    canvas->set_markers(host->markers);
    host->add({{"text", "D"}, {"time_ms", 9000}});  // D takes index 2
    test::key(*canvas, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(ints(log.spy("markers_copied").at(0).at(0)), QList<int>{1});
    // Unlike in the earlier delete test, the host is still connected here and removes what the
    // signal names.
    test::key(*canvas, Qt::Key_Delete);
    ASSERT_EQ(host->markers.size(), 2u);
    EXPECT_EQ(json_str(host->markers[1], "text"), "D");  // C went, D stayed
}

TEST_F(MarkerCommandsTest, MarkerMenuTargetsAndLabels) {
    guides({1000, 2000, 3000, 4000});
    QStringList seen;
    QString pick;
    // Stands in for showing the popup. It records the texts of the entries without separators and
    // triggers the one equal to pick; an empty pick only collects the texts.
    set_menu_runner([&](QMenu &menu, const QPoint &) -> QAction * {
        seen.clear();
        QAction *chosen = nullptr;
        for (QAction *a : menu.actions()) {
            if (a->isSeparator()) continue;
            seen << a->text();
            if (a->text() == pick) chosen = a;
        }
        if (chosen) chosen->trigger();
        return chosen;
    });
    test::SignalLog log(*canvas);
    select({0, 1, 2});
    test::click_at(*canvas, {x_of_ms(4000), 200}, Qt::RightButton);  // not selected: single
    EXPECT_TRUE(seen.contains("Start Aligned"));
    EXPECT_TRUE(seen.contains("Copy Marker"));
    // A right click on an unselected marker acts on that marker alone and leaves the selection
    // untouched.
    EXPECT_EQ(canvas->get_selected_marker_indices(), (QSet<int>{0, 1, 2}));
    pick = "Delete (3)";
    // Marker 1 belongs to the selection, so the labels carry the count and the action goes out
    // once with all three indices.
    test::click_at(*canvas, {x_of_ms(2000), 200}, Qt::RightButton);
    EXPECT_TRUE(seen.contains("End Aligned (3)"));
    EXPECT_TRUE(seen.contains("Copy 3 Markers"));
    ASSERT_EQ(log.spy("marker_action_multi").count(), 1);
    EXPECT_EQ(log.spy("marker_action_multi").at(0).at(0).toString(), "delete");
    EXPECT_EQ(ints(log.spy("marker_action_multi").at(0).at(1)), (QList<int>{0, 1, 2}));

    guide_voice::set_guide_voice_mode(guide_voice::MODE_SELF_RECORD);
    // The flag is set in the host's list without a set_markers call, and the menu still has to
    // show it. In self-record mode it decides between the two recording labels.
    host->markers[3]["_fallback"] = true;
    pick.clear();
    test::click_at(*canvas, {x_of_ms(4000), 200}, Qt::RightButton);
    EXPECT_TRUE(seen.contains("Change to Recording"));
    host->markers[3].erase("_fallback");
    test::click_at(*canvas, {x_of_ms(4000), 200}, Qt::RightButton);
    EXPECT_TRUE(seen.contains("Re-record"));

    canvas->set_editor_mode("pedal", "", {"pedal"});
    // This follows the four guides, so it has index 4. The command count appears in the label only
    // above one: two commands give "Commands (2)…", a single one gives "Commands…".
    host->add({{"type", "pedal"}, {"time_ms", 6000}, {"commands", ojson::array({ojson::object(), ojson::object()})}});
    host->add({{"type", "pedal"}, {"time_ms", 7000}, {"commands", ojson::array({ojson::object()})}});
    pick = "Commands (2)…";
    test::click_at(*canvas, {x_of_ms(6000), 200}, Qt::RightButton);
    EXPECT_EQ(log.spy("marker_action").last().at(0).toString(), "commands");
    EXPECT_EQ(log.spy("marker_action").last().at(1).toInt(), 4);
    pick.clear();
    test::click_at(*canvas, {x_of_ms(7000), 200}, Qt::RightButton);
    EXPECT_TRUE(seen.contains("Commands…"));
}

TEST_F(MarkerCommandsTest, CustomTextGoesInOnReturnOnly) {
    host->add({{"text", "Tag"}, {"time_ms", 1000}});
    test::SignalLog log(*canvas);
    auto [menu, field] = canvas->build_canvas_add_marker_menu();
    ASSERT_NE(field, nullptr);
    ASSERT_NE(menu->findChild<QMenu *>(), nullptr);
    // popup returns at once, where exec would block, and the menu must be open for the visibility
    // checks to mean anything.
    menu->popup(QPoint(50, 50));
    // Blanks are trimmed away, which leaves nothing to add: no signal goes out and the menu stays
    // open for another try.
    field->setText("   ");
    QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QCoreApplication::sendEvent(field, &enter);
    EXPECT_EQ(log.spy("add_marker_requested").count(), 0);
    EXPECT_TRUE(menu->isVisible());
    field->setText("  Bridge 2 ");
    QKeyEvent enter2(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QCoreApplication::sendEvent(field, &enter2);
    ASSERT_EQ(log.spy("add_marker_requested").count(), 1);
    EXPECT_EQ(log.spy("add_marker_requested").at(0).at(0).toString(), "Bridge 2");
    EXPECT_EQ(log.spy("add_marker_requested").at(0).at(1).toString(), "guide");
    EXPECT_FALSE(menu->isVisible());
}

TEST_F(MarkerCommandsTest, RoleStretchAndRegenerateMenus) {
    QString pick;
    QStringList seen;
    // This runner keeps separators, so they appear in seen as empty strings and count towards its
    // size.
    set_menu_runner([&](QMenu &menu, const QPoint &) -> QAction * {
        seen.clear();
        QAction *chosen = nullptr;
        for (QAction *a : menu.actions()) {
            seen << a->text();
            if (a->text() == pick) chosen = a;
        }
        if (chosen) chosen->trigger();
        return chosen;
    });
    test::SignalLog log(*canvas);
    TrackData &t = *canvas->state()._tracks[0];
    t.role = "Bass";
    t.stretch_ratio = 1.5;
    pick = "Bass";  // the role it already has still reports
    canvas->_show_role_menu(0, {});
    EXPECT_EQ(seen.size(), 11);
    ASSERT_EQ(log.spy("track_role_changed").count(), 1);
    EXPECT_EQ(log.spy("track_role_changed").at(0).at(1).toString(), "Bass");
    // The pick is still "Bass", so if a menu opened for this missing lane, a second signal would
    // show up.
    canvas->_show_role_menu(5, {});  // not a lane
    EXPECT_EQ(log.spy("track_role_changed").count(), 1);

    pick = "Time Stretch…  (1.50×)";
    canvas->_show_track_stretch_menu(0, {});
    EXPECT_EQ(log.spy("track_stretch_requested").count(), 1);

    pick = "Track Guides";
    canvas->_show_regenerate_menu({});
    EXPECT_EQ(seen, (QStringList{"Regenerating guides takes time", "", "Cancel", "All Guides", "Track Guides"}));
    EXPECT_EQ(log.spy("regenerate_guides_requested").at(0).at(0).toString(), "track");
    pick = "Cancel";
    canvas->_show_regenerate_menu({});
    EXPECT_EQ(log.spy("regenerate_guides_requested").count(), 1);

    // The snap button flips the light cue snap switch and says nothing.
    const int before = log.fired().size();
    // Expecting false means the switch is on in a fresh canvas. The log already holds signals from
    // the menus above, so its size is compared with the one taken just before.
    canvas->_show_snap_menu({});
    EXPECT_FALSE(canvas->state()._snap_enabled);
    EXPECT_EQ(log.fired().size(), before);
}

} // namespace
} // namespace qv
