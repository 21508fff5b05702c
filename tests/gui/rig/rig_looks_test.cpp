// The Rig tab and the device marker dialog at their default sizes: grabbed
// to PNGs for a person to look at, with the theme colours probed where the
// controls are and every control checked for room to show its text.
#include "core/midi/midi_paths.h"
#include "gui/gui_test_kit.h"
#include "gui/rig/device_marker_dialog.h"
#include "gui/rig/generic_midi_panel.h"
#include "gui/rig/rig_widget.h"
#include "gui/theme/theme.h"
#include "rig_test_widgets.h"

#include <QComboBox>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

namespace qv {
namespace {

// Both overrides made here are set through static or free functions, so they outlast the widgets
// and have to be undone for the next test.
class RigLooksTest : public test::GuiTest {
protected:
    // The base set-up goes first, then the profile directory is redirected under path(), so that
    // save_raw_names() and the panel built later meet in the same folder.
    void SetUp() override {
        GuiTest::SetUp();
        set_user_midi_profile_dir_override(path("midi_profiles"));
    }
    // Undoes the set-up in reverse order: a null source drops the panel list and a null QString
    // drops the directory override, before the base fixture is torn down.
    void TearDown() override {
        RigWidget::set_panel_source(nullptr);
        set_user_midi_profile_dir_override(QString());
        GuiTest::TearDown();
    }
};

// Gives the rectangle of w in the coordinates of window, which is how the probes below address the
// grabbed image. w has to be a descendant of window, because mapTo() walks up the parent chain.
QRect in(QWidget *w, QWidget *window) { return QRect(w->mapTo(window, QPoint(0, 0)), w->size()); }

TEST_F(RigLooksTest, RigTabWithNamesAndAPluginPanel) {
    // The names are saved before the RigWidget exists, so its generic panel finds them while it is
    // being built. These three entries are the three rows counted below.
    ASSERT_TRUE(save_raw_names({{"cc:1:20", "Solo Boost"}, {"cc:1:21", "Delay on"}, {"pc:2:5", "Clean"}},
                               GENERIC_PROFILE_ID)
                    .ok());
    // One plugin panel is enough to give a second, unselected tab button to compare with the
    // selected one. The factory works with void pointers, so the parent is cast back to QWidget on
    // the way in.
    RigWidget::set_panel_source([] {
        return std::vector<RigPanel>{
            {"HeadRush Rigs", [](void *p) -> void * { return new test::AnnouncingPanel(static_cast<QWidget *>(p)); }}};
    });
    QWidget window;
    test::paint_as_main_window(window);
    auto *rig = new RigWidget(&window);
    (new QVBoxLayout(&window))->addWidget(rig);
    window.resize(1000, 640);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    const QImage img = test::grab_window(&window, "rig_tab.png");

    // The selected sub-tab: surface background with accent text; the other flat.
    const QRect selected = in(rig->tab_button(0), &window).adjusted(2, 2, -2, -2);
    // The rectangle was shrunk by 2 pixels a side to leave out the border. A 120 by 30 button
    // would leave 116 by 26, or 3016 pixels, of which more than 1508 have to be close to the
    // surface colour; the text may take the rest.
    EXPECT_GT(test::count_near(img, selected, QColor(Colors::SURFACE), 6), selected.width() * selected.height() / 2);
    // The tolerance is wide because smoothed text edges blend the accent with the background, and
    // a few matching pixels are enough to prove that accent text was drawn.
    EXPECT_GT(test::count_near(img, selected, QColor(Colors::ACCENT_PRIMARY), 80), 10);
    const QRect other = in(rig->tab_button(1), &window).adjusted(2, 2, -2, -2);
    EXPECT_GT(test::count_near(img, other, QColor(Colors::BG_DARK), 3), other.width() * other.height() / 2);
    // The accent-tinted rig icon left of the title.
    EXPECT_GT(test::count_near(img, QRect(0, 0, 60, 60), QColor(Colors::ACCENT_PRIMARY), 40), 20);

    auto *panel = qobject_cast<GenericMidiPanel *>(rig->page(0));
    ASSERT_NE(panel, nullptr);
    ASSERT_EQ(panel->table()->rowCount(), 3);
    // Each row's editors stay inside their cells, clear of the edges.
    for (int row = 0; row < 3; ++row)
        for (int col = 0; col < 3; ++col) {
            QWidget *cell_widget = panel->table()->cellWidget(row, col);
            // value(0) gives a null pointer for an empty list instead of failing on the index, so
            // a cell without an editor is caught by the assertion below.
            QWidget *editor = cell_widget->findChildren<QWidget *>().value(0);
            ASSERT_NE(editor, nullptr);
            // visualRect() answers in viewport coordinates, so the editor is mapped to the
            // viewport as well. With the row height of 44 checked below, a margin of 4 above and
            // below leaves the editor at most 36 pixels.
            const QRect cell = panel->table()->visualRect(panel->table()->model()->index(row, col));
            const QRect box(editor->mapTo(panel->table()->viewport(), QPoint(0, 0)), editor->size());
            EXPECT_TRUE(cell.adjusted(4, 4, -4, -4).contains(box)) << row << "," << col;
        }
    EXPECT_EQ(panel->table()->rowHeight(0), 44);
    EXPECT_EQ(test::clipped_controls(&window), QStringList());
}

TEST_F(RigLooksTest, DeviceMarkerDialogBothForms) {
    DeviceProfile mixer;
    mixer.id = "xr18";
    mixer.name = "X Air XR18";
    DeviceControl fader;
    fader.id = "ch05_fader";
    fader.label = "Ch 5 fader";
    fader.group = "Channels";
    fader.units = "db";
    fader.continuous = true;
    mixer.controls = {fader};
    // The marker's "control" value has to equal the fader's id for the two to belong together. The
    // nested pairs become a JSON object because each begins with a string.
    DeviceMarkerDialog control(mixer, nullptr, ojson{{"control", "ch05_fader"}, {"value", -6}});
    control.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&control));
    const QImage a = test::grab_window(&control, "device_marker_control.png");
    // Samples one pixel just inside the left edge, halfway down, where the dialog's own background
    // should show.
    EXPECT_TRUE(test::near_colour(a.pixelColor(2, a.height() / 2), QColor(Colors::BG_DARK), 6));
    EXPECT_EQ(test::clipped_controls(&control), QStringList());
    EXPECT_GE(control.width(), 360);

    DeviceProfile generic;
    generic.id = GENERIC_PROFILE_ID;
    generic.name = "Generic MIDI";
    generic.raw = true;
    // This profile lists no controls and has raw set, so the marker carries a message kind and
    // number in place of a control id.
    DeviceMarkerDialog raw(generic, nullptr, ojson{{"raw_kind", "cc"}, {"raw_number", 20}, {"value", 64}});
    raw.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&raw));
    const QImage b = test::grab_window(&raw, "device_marker_raw.png");
    // The name field is an input: its own background, not the dialog's.
    const QRect name = in(raw.name_edit(), &raw).adjusted(3, 3, -3, -3);
    EXPECT_GT(test::count_drawn(b, name, QColor(Colors::BG_DARK), 6), name.width() * name.height() / 2);
    EXPECT_EQ(test::clipped_controls(&raw), QStringList());
}

} // namespace
} // namespace qv
