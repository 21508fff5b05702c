// The inspector dock: settings keys from section titles, open states that
// survive a rebuild, sections without a key that never touch the store, and
// sections kept in the order they were added.
#include "gui/gui_test_kit.h"
#include "gui/widgets/inspector_panel.h"

#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSettings>
#include <QSlider>
#include <QSpinBox>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <functional>

namespace qv {
namespace {

using InspectorPanelTest = test::GuiTest;

// Titles with their default open states. The tests address sections by position: 1 is MIDI, 3 is
// Voice / TTS, and 4 is Song Details, the only one closed by default.
const std::vector<std::pair<QString, bool>> WORKBENCH_SECTIONS = {
    {"HeadRush", true}, {"MIDI", true}, {"Playback", true}, {"Voice / TTS", true}, {"Song Details", false}};

// Builds a fresh panel with the same sections each time, so a second call stands for a rebuild:
// what it knows of earlier clicks can only come from the settings.
std::unique_ptr<InspectorPanel> workbench_panel() {
    auto panel = std::make_unique<InspectorPanel>();
    for (const auto &[title, open] : WORKBENCH_SECTIONS) panel->add_section(title, new QLabel(title), open);
    return panel;
}

TEST_F(InspectorPanelTest, SettingsKeysComeFromTheTitles) {
    // Titles are lowercased behind a fixed prefix, and a run of spaces and slashes becomes one
    // underscore: the three characters " / " in "A / B / C d" give a single one. Stored states are
    // found by these keys, so a change to the rule would lose them.
    const std::pair<const char *, const char *> cases[] = {
        {"Voice / TTS", "inspector_voice_tts"},   {"Song Details", "inspector_song_details"},
        {"HeadRush", "inspector_headrush"},       {"MIDI", "inspector_midi"},
        {"A / B / C d", "inspector_a_b_c_d"},
    };
    for (const auto &[title, key] : cases) EXPECT_EQ(InspectorPanel::settings_key_for(title), key) << title;
}

TEST_F(InspectorPanelTest, OpenStatesStartFromTheDefaultsAndSurviveARebuild) {
    {
        // The inner scope destroys this panel before the next one is built, so no state can pass
        // between them except through the store.
        auto panel = workbench_panel();
        ASSERT_EQ(panel->sections().size(), 5);
        for (int i = 0; i < 5; ++i) {
            EXPECT_EQ(panel->sections()[i]->is_expanded(), WORKBENCH_SECTIONS[size_t(i)].second) << i;
            // `isVisibleTo` tells whether the body would show if the panel did, so it works before
            // `show`.
            EXPECT_EQ(panel->sections()[i]->body()->isVisibleTo(panel.get()), WORKBENCH_SECTIONS[size_t(i)].second);
        }
        EXPECT_EQ(panel->sections()[3]->header()->text(), "VOICE / TTS");

        // The state is stored before `toggled` reaches its listener.
        CollapsibleSection *midi = panel->sections()[1];
        // Empty until the listener runs, which tells a signal that never came from one that came
        // before the value was stored.
        std::optional<QVariant> stored_at_signal;
        QObject::connect(midi, &CollapsibleSection::toggled, [&](bool open) {
            EXPECT_FALSE(open);
            stored_at_signal = QSettings().value("inspector_midi");
        });
        panel->show();
        QTest::mouseClick(midi->header(), Qt::LeftButton);
        ASSERT_TRUE(stored_at_signal.has_value());
        EXPECT_EQ(*stored_at_signal, QVariant(false));
        EXPECT_FALSE(midi->body()->isVisibleTo(panel.get()));
        // The opposite change: MIDI was open and is now closed, Song Details was closed and is now
        // opened. The rebuilt panel must show both, while the untouched HeadRush keeps its
        // default.
        QTest::mouseClick(panel->sections()[4]->header(), Qt::LeftButton);
    }
    auto again = workbench_panel();
    EXPECT_FALSE(again->sections()[1]->is_expanded());
    EXPECT_TRUE(again->sections()[4]->is_expanded());
    EXPECT_TRUE(again->sections()[0]->is_expanded());
}

TEST_F(InspectorPanelTest, ASectionWithoutAKeyNeverTouchesTheStore) {
    // The planted value is the opposite of the default passed below, so a section that read it
    // would start open.
    QSettings().setValue("inspector_", true);  // what a careless empty key would read
    CollapsibleSection section("Loose", new QLabel("body"), QString(), false);
    QSignalSpy toggled(&section, &CollapsibleSection::toggled);
    EXPECT_FALSE(section.is_expanded());
    section.show();
    QTest::mouseClick(section.header(), Qt::LeftButton);
    EXPECT_EQ(toggled.count(), 1);
    EXPECT_TRUE(section.is_expanded());
    // The whole key list is compared, so a state written by the click would be noticed under
    // whatever new name it was stored.
    EXPECT_EQ(QSettings().allKeys(), QStringList{"inspector_"});
}

TEST_F(InspectorPanelTest, SectionsStayInTheirOrderAboveTheClosingStretch) {
    auto panel = workbench_panel();
    auto *layout = qobject_cast<QVBoxLayout *>(panel->column()->layout());
    ASSERT_NE(layout, nullptr);
    // Five sections and the stretch that pushes them to the top. A new section has to go in before
    // the stretch; appended after it, it would be pushed to the bottom.
    ASSERT_EQ(layout->count(), 6);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(layout->itemAt(i)->widget(), panel->sections()[i]) << i;
    EXPECT_NE(layout->itemAt(5)->spacerItem(), nullptr);
    EXPECT_EQ(panel->width(), InspectorPanel::DEFAULT_WIDTH);
    EXPECT_EQ(panel->column()->width(), InspectorPanel::CONTENT_MAX_WIDTH);
    EXPECT_EQ(InspectorPanel::CONTENT_LEFT_MARGIN, 15);
}

// Scrolling the panel over its controls scrolls it; only a control the user
// clicked or tabbed into takes the wheel as a change of its value.
TEST_F(InspectorPanelTest, AWheelOverAnUnfocusedControlScrollsThePanel) {
    InspectorPanel panel;
    panel.resize(InspectorPanel::DEFAULT_WIDTH, 300);
    auto *body = new QWidget;
    auto *column = new QVBoxLayout(body);
    auto *slider = new QSlider(Qt::Horizontal);
    // The numeric controls start in the middle of their range, so a wheel turn can change them in
    // either direction. The combo boxes start at their first entry, and turning down leads to the
    // second.
    slider->setRange(0, 100);
    slider->setValue(50);
    auto *spin = new QSpinBox;
    spin->setRange(0, 100);
    spin->setValue(50);
    auto *decimal = new QDoubleSpinBox;
    decimal->setRange(0.0, 100.0);
    decimal->setValue(50.0);
    auto *combo = new QComboBox;
    combo->addItems({"Disabled", "On play", "Always"});
    auto *editable = new QComboBox;
    editable->setEditable(true);
    editable->addItems({"Voice A", "Voice B", "Voice C"});
    // Reads each control as a number, a combo box by its index, so that one loop can check them
    // all.
    struct Control {
        QWidget *widget;
        std::function<double()> value;
    };
    const Control controls[] = {
        {slider, [slider] { return double(slider->value()); }},
        {spin, [spin] { return double(spin->value()); }},
        {decimal, [decimal] { return decimal->value(); }},
        {combo, [combo] { return double(combo->currentIndex()); }},
        {editable, [editable] { return double(editable->currentIndex()); }},
    };
    for (const Control &c : controls) column->addWidget(c.widget);
    // Filler rows that make the column taller than the 300 px panel; without them there would be
    // nothing to scroll.
    for (int i = 0; i < 20; ++i) column->addWidget(new QLabel(QStringLiteral("row %1").arg(i)));
    panel.add_section("Playback", body);
    panel.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel));
    QScrollBar *bar = panel.scroll_area()->verticalScrollBar();
    // The scroll range is known only after the layout has run, so the test waits for it.
    ASSERT_TRUE(QTest::qWaitFor([&] { return bar->maximum() > 0; }, 5000)) << "the column is taller than the panel";

    // Sends one notch towards the user to the middle of the control. Qt passes a wheel event that
    // a widget ignores on to its parents, which is how it can reach the scroll area.
    const auto wheel_down = [](QWidget *w) {
        const QPointF at(w->width() / 2.0, w->height() / 2.0);
        QWheelEvent e(at, w->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
        QApplication::sendEvent(w, &e);
    };
    // A widget has keyboard focus only in the active window, so the `hasFocus` checks below depend
    // on this.
    QApplication::setActiveWindow(&panel);
    for (const Control &c : controls) {
        // Two of the controls are combo boxes with the same class name; the suffix tells them
        // apart in a failure message.
        SCOPED_TRACE(c.widget->metaObject()->className() + std::string(c.widget == editable ? " (editable)" : ""));
        EXPECT_NE(c.widget->focusPolicy(), Qt::WheelFocus) << "the wheel would give it focus first";
        const double before = c.value();
        // Takes the focus away from the control, which may have it from the window being shown,
        // and puts the bar at the top so that a scroll down can be seen.
        panel.setFocus();
        bar->setValue(0);
        wheel_down(c.widget);
        EXPECT_GT(bar->value(), 0);
        EXPECT_EQ(c.value(), before);
        EXPECT_FALSE(c.widget->hasFocus());

        // Back to the top, so that the last check can tell whether this second turn scrolled
        // anything.
        bar->setValue(0);
        c.widget->setFocus();
        ASSERT_TRUE(c.widget->hasFocus());
        wheel_down(c.widget);
        EXPECT_NE(c.value(), before);
        // A focused control uses up the turn: its value changes and the panel stays where it is,
        // never both at once.
        EXPECT_EQ(bar->value(), 0);
    }
}

} // namespace
} // namespace qv
