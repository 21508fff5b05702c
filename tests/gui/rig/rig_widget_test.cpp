/*
 * Checks how RigWidget turns a list of panel factories into tabs, and how it answers refreshes,
 * title searches, panel signals and clicks on its settings link. The fixture installs a panel
 * source that returns its panels member, so a test fills that list before it builds a RigWidget,
 * or changes it and calls refresh_plugins(). Tab 0 is the built-in generic panel and the plugin
 * panels follow in list order, which puts panels[0] at page 1. The source belongs to the class and
 * not to one widget, so tear-down has to clear it.
 */
#include "gui/rig/rig_widget.h"

#include "core/midi/midi_paths.h"
#include "gui/rig/generic_midi_panel.h"
#include "gui/gui_test_kit.h"
#include "rig_test_widgets.h"

#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalSpy>
#include <QVBoxLayout>

#include <stdexcept>

namespace qv {
namespace {

using test::AnnouncingPanel;

class RigWidgetTest : public test::GuiTest {
protected:
    void SetUp() override {
        GuiTest::SetUp();
        set_user_midi_profile_dir_override(path("midi_profiles"));
        // The lambda copies panels when it is called, not when it is installed, so a list assigned
        // later in a test still counts. It holds this, so it must not stay installed after the
        // fixture is gone.
        RigWidget::set_panel_source([this] { return panels; });
    }
    void TearDown() override {
        RigWidget::set_panel_source(nullptr);
        set_user_midi_profile_dir_override(QString());
        GuiTest::TearDown();
    }

    // The factory makes a new panel on every call, under the parent it is handed, so the Qt parent
    // owns the panel and a refresh gets a fresh one.
    static RigPanel announcing(const std::string &title) {
        return {title, [](void *parent) -> void * { return new AnnouncingPanel(static_cast<QWidget *>(parent)); }};
    }
    // Listing this panel succeeds; the exception comes only when the factory is run. That differs
    // from a source that throws while it is asked for the list.
    static RigPanel throwing(const std::string &title) {
        return {title, [](void *) -> void * { throw std::runtime_error("device library missing"); }};
    }

    std::vector<RigPanel> panels;
};

// Covers the three results a factory can have: a widget, an exception and a null pointer. All
// three keep their tab, and the last two get a label as their page.
TEST_F(RigWidgetTest, TabsComeFromThePluginPanelsAndAFailedPanelShowsItsError) {
    panels = {announcing("HeadRush Rigs"), throwing("X Air Strips"),
              {"Empty", [](void *) -> void * { return nullptr; }}};
    RigWidget rig;
    rig.show();
    EXPECT_EQ(rig.tab_titles(), (QStringList{"Generic MIDI", "HeadRush Rigs", "X Air Strips", "Empty"}));
    EXPECT_NE(qobject_cast<GenericMidiPanel *>(rig.page(0)), nullptr);
    EXPECT_NE(qobject_cast<AnnouncingPanel *>(rig.page(1)), nullptr);
    auto *error = qobject_cast<QLabel *>(rig.page(2));
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->text(), "The \"X Air Strips\" panel failed to load:\ndevice library missing");
    EXPECT_NE(qobject_cast<QLabel *>(rig.page(3)), nullptr);
    // Each page sits in a frameless scroll area that resizes it.
    auto *scroll = qobject_cast<QScrollArea *>(rig.page(1)->parentWidget()->parentWidget());
    // QScrollArea puts its widget under its viewport, so the scroll area is two parents above the
    // page.
    ASSERT_NE(scroll, nullptr);
    EXPECT_TRUE(scroll->widgetResizable());
    EXPECT_EQ(scroll->frameShape(), QFrame::NoFrame);
    EXPECT_TRUE(rig.plugin_hint()->isHidden());
    EXPECT_EQ(rig.current_tab_title(), "Generic MIDI");

    click(rig.tab_button(1));
    EXPECT_EQ(rig.current_tab_title(), "HeadRush Rigs");
    EXPECT_TRUE(rig.tab_button(1)->isChecked());
    EXPECT_FALSE(rig.tab_button(0)->isChecked());
    EXPECT_TRUE(rig.page(1)->isVisible());

    // The spy starts after the tab click, so the count of 1 belongs to the announcement alone.
    QSignalSpy names(&rig, &RigWidget::device_names_changed);
    emit static_cast<AnnouncingPanel *>(rig.page(1))->rig_data_changed();
    EXPECT_EQ(names.count(), 1);
}

TEST_F(RigWidgetTest, PluginHintShowsOnlyWithoutPluginPanels) {
    {
        RigWidget rig;
        EXPECT_EQ(rig.tab_titles(), QStringList{"Generic MIDI"});
        // isHidden() reads the hint's own state, so it works although this RigWidget is never
        // shown; isVisible() would be false in either case.
        EXPECT_FALSE(rig.plugin_hint()->isHidden());
    }
    // A failing listing counts as no panels.
    RigWidget::set_panel_source([]() -> std::vector<RigPanel> { throw std::runtime_error("registry broken"); });
    {
        // The exception from the source must not leave the constructor: the widget still comes up
        // with its built-in tab.
        RigWidget rig;
        EXPECT_EQ(rig.tab_titles(), QStringList{"Generic MIDI"});
        EXPECT_FALSE(rig.plugin_hint()->isHidden());
    }
    // A panel that failed to load is still a plugin panel.
    RigWidget::set_panel_source([] { return std::vector<RigPanel>{throwing("Broken")}; });
    RigWidget rig;
    EXPECT_TRUE(rig.plugin_hint()->isHidden());
}

TEST_F(RigWidgetTest, ShowPageMatchesTitlesIgnoringCaseAndBlanks) {
    panels = {announcing("HeadRush Rigs"), announcing("X Air Mixer")};
    RigWidget rig;
    struct Case {
        const char *asked;
        bool found;
        const char *selected;
    };
    // The cases share one widget and their order matters, since a miss must leave the earlier
    // selection alone. "rigs" selects HeadRush Rigs, and the three misses after it still expect
    // that tab. Blanks alone are a miss, although nothing would be left to compare after trimming
    // and any title contains that. "i" occurs in all three titles, so the first tab wins.
    const Case cases[] = {
        {"generic", true, "Generic MIDI"},       {"  x air mixer ", true, "X Air Mixer"},
        {"rigs", true, "HeadRush Rigs"},         {"", false, "HeadRush Rigs"},
        {"   ", false, "HeadRush Rigs"},         {"Lighting", false, "HeadRush Rigs"},
        {"i", true, "Generic MIDI"},  // the first tab that contains it
    };
    for (const Case &c : cases) {
        EXPECT_EQ(rig.show_page(c.asked), c.found) << c.asked;
        EXPECT_EQ(rig.current_tab_title(), c.selected) << c.asked;
    }
}

TEST_F(RigWidgetTest, RefreshKeepsTheSelectedTabWhileItsPluginStays) {
    panels = {announcing("HeadRush Rigs"), announcing("X Air Mixer")};
    RigWidget rig;
    // A QPointer turns null when its object is deleted, which shows below that the old page is
    // really gone.
    QPointer<QWidget> old_generic = rig.page(0);
    ASSERT_TRUE(rig.show_page("X Air"));
    rig.refresh_plugins();
    EXPECT_EQ(rig.current_tab_title(), "X Air Mixer");
    EXPECT_TRUE(rig.tab_button(2)->isChecked());
    // Every panel, the built-in one included, is a fresh instance.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    // Deletions asked for with deleteLater() wait for the event loop. The call above delivers them
    // at once; without it the old page could still be alive here.
    EXPECT_TRUE(old_generic.isNull());
    EXPECT_NE(rig.page(0), nullptr);

    // The selected plugin is now missing from the list, so the refresh has to fall back to the
    // first tab.
    panels = {announcing("HeadRush Rigs")};
    rig.refresh_plugins();
    EXPECT_EQ(rig.tab_titles(), (QStringList{"Generic MIDI", "HeadRush Rigs"}));
    EXPECT_EQ(rig.current_tab_title(), "Generic MIDI");
}

TEST_F(RigWidgetTest, GenericPanelSavesAreForwardedAsDeviceNameChanges) {
    RigWidget rig;
    auto *generic = qobject_cast<GenericMidiPanel *>(rig.page(0));
    ASSERT_NE(generic, nullptr);
    QSignalSpy names(&rig, &RigWidget::device_names_changed);
    // Nothing was edited before this call, and a save still has to be announced exactly once.
    generic->save_now();
    EXPECT_EQ(names.count(), 1);
}

TEST_F(RigWidgetTest, SettingsLinkOpensThePluginsSectionWhereTheWindowOffersIt) {
    // Clicks the middle of the label, so the layout must have given it its size and place first.
    auto click_link = [](RigWidget *rig) {
        QLabel *link = rig->settings_link();
        QTest::mouseClick(link, Qt::LeftButton, {}, QPoint(link->width() / 2, link->height() / 2));
    };
    {
        // This window records the section it is asked for. Its open_settings is invokable, so it
        // can be found by name without knowledge of the class.
        test::SettingsWindow window;
        auto *rig = new RigWidget(&window);
        (new QVBoxLayout(&window))->addWidget(rig);
        window.resize(900, 600);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        click_link(rig);
        EXPECT_EQ(window.calls, QStringList{"Plugins"});
    }
    {
        // Here open_settings takes no argument, so the link has to fall back to the plain call,
        // which is recorded as "(none)".
        test::PlainSettingsWindow window;
        auto *rig = new RigWidget(&window);
        (new QVBoxLayout(&window))->addWidget(rig);
        window.resize(900, 600);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        click_link(rig);
        EXPECT_EQ(window.calls, QStringList{"(none)"});
    }
    // A window without open_settings is left alone.
    QWidget window;
    auto *rig = new RigWidget(&window);
    (new QVBoxLayout(&window))->addWidget(rig);
    window.show();
    // There is no result to compare: the test passes if the click returns without trouble.
    click_link(rig);
}

} // namespace
} // namespace qv
