// Editor modes and the mode sidebar with device features that come from real
// plugin libraries, loaded by the plugin host from a temp plugin folder.
#include "core/app/shortcuts.h"
#include "core/midi/device_profile.h"
#include "core/plugins/plugin_manager.h"
#include "fakes/fake_account_service.h"
#include "fakes/fake_playback_engine.h"
#include "gui/gui_test_kit.h"
#include "gui/timeline/timeline_canvas.h"
#include "gui/widgets/inspector_panel.h"
#include "gui/workbench/marker_toolbar.h"
#include "gui/workbench/workbench_markers.h"
#include "gui/workbench/workbench_widget.h"

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QSettings>
#include <vector>

#include <gtest/gtest.h>

namespace qv {
namespace {

class EditorModePluginsTest : public test::GuiTest {
protected:
    void SetUp() override {
        GuiTest::SetUp();
        detail::reset_shortcut_manager();
    }
    void TearDown() override {
        close();
        set_plugin_manager(nullptr);
        detail::reset_shortcut_manager();
        GuiTest::TearDown();
    }
    void close() {
        if (wb) { EXPECT_TRUE(wb->wait_for_background(20000)); }
        wb.reset();
    }
    // A fresh plugin host over a folder holding just these plugins, the given
    // device profiles enabled, and a workbench built on the saved mode.
    void open(const std::vector<const char *> &plugins, const std::vector<const char *> &profiles, const char *mode,
              const char *profile = "") {
        close();
        const QString dir = path(QStringLiteral("plugins%1").arg(++folders_));
        QDir().mkpath(dir);
        for (const char *p : plugins)
            ASSERT_TRUE(QFile::copy(test::FakeAccountService::built_test_plugin(p),
                                    dir + "/qvtest_" + QLatin1String(p) + ".so"));
        const PluginFolders f{dir, {}, {}};
        set_plugin_manager(std::make_unique<PluginManager>([f] { return f; }));
        for (const char *id : {"generic", "xr18", "headrush"}) set_device_profile_enabled(id, false);
        for (const char *id : profiles) set_device_profile_enabled(id, true);
        QSettings().setValue("wb_editor_mode", mode);
        QSettings().setValue("wb_editor_profile", profile);
        Result<WorkbenchWidget *> made = WorkbenchWidget::create(nullptr, {test::fake_engine_candidates(), timers, clock});
        ASSERT_TRUE(made);
        wb.reset(*made);
    }
    QString workbench_mode() const { return wb->marker_edits->_editor_mode + "/" + wb->marker_edits->_active_profile; }
    QString canvas_mode() const {
        return wb->canvas->state()._editor_mode + "/" + wb->canvas->state()._active_device_profile;
    }
    bool shown(const char *section) const {
        CollapsibleSection *s = wb->_inspector_wrappers.value(QLatin1String(section));
        EXPECT_NE(s, nullptr) << section;
        return s && !s->isHidden();
    }
    void choose(const QString &label) {
        const int i = wb->marker_bar->combo_mode->findText(label);
        ASSERT_GE(i, 0) << label.toStdString();
        wb->marker_bar->combo_mode->setCurrentIndex(i);
    }

    std::unique_ptr<WorkbenchWidget> wb;
    int folders_ = 0;
};

TEST_F(EditorModePluginsTest, ASavedModeComesBackOnlyWhileItIsStillOffered) {
    struct Case {
        std::vector<const char *> plugins;
        std::vector<const char *> profiles;
        const char *mode;
        const char *profile;
        QString expected;
    };
    const Case cases[] = {
        {{"pedals"}, {"headrush"}, "multi", "", "guide/"},
        {{"pedals"}, {"headrush"}, "light", "", "guide/"},  // "pedals" is no "qlc"
        {{"feature"}, {}, "light", "", "light/"},
        // A disabled device gives way to the first device entry.
        {{"pedals"}, {"headrush"}, "pedal", "xr18", "pedal/headrush"},
        {{}, {}, "pedal", "xr18", "pedal/generic"},
        {{"pedals"}, {"xr18", "headrush"}, "pedal", "headrush", "pedal/headrush"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " " + c.profile + " -> " + c.expected.toStdString());
        open(c.plugins, c.profiles, c.mode, c.profile);
        ASSERT_TRUE(wb);
        EXPECT_EQ(workbench_mode(), c.expected);
        EXPECT_EQ(canvas_mode(), c.expected);
        // Restoring writes nothing back.
        EXPECT_EQ(QSettings().value("wb_editor_mode").toString(), QLatin1String(c.mode));
    }
    // The device's own marker types are edited in its mode, not another device's.
    EXPECT_EQ(wb->canvas->state()._active_owned_types, (QSet<QString>{"pedal", "scene", "footswitch"}));
}

TEST_F(EditorModePluginsTest, TheSectionAnIntegrationClaimsShowsOnlyInItsMode) {
    open({"pedals"}, {"headrush"}, "guide");
    ASSERT_TRUE(wb);
    ASSERT_TRUE(wb->marker_bar->action_clear_pedal_markers);  // "pedals" reached the toolbar
    EXPECT_FALSE(shown("HeadRush"));
    for (const char *other : {"MIDI", "Playback", "Voice / TTS", "Song Details"}) EXPECT_TRUE(shown(other)) << other;

    choose("Pedalboard");  // the integration's mode label
    EXPECT_EQ(workbench_mode(), "pedal/headrush");
    EXPECT_TRUE(shown("HeadRush"));
    EXPECT_EQ(QSettings().value("wb_editor_profile").toString(), "headrush");
    choose("Generic MIDI");
    EXPECT_FALSE(shown("HeadRush"));
    EXPECT_TRUE(shown("MIDI"));
    choose("Guide");
    EXPECT_FALSE(shown("HeadRush"));

    // The owning rules read the same integration.
    EXPECT_EQ(wb->marker_edits->_owned_marker_types("headrush"), (QStringList{"pedal", "scene", "footswitch"}));
    EXPECT_TRUE(wb->marker_edits->_owned_marker_types("generic").isEmpty());
    EXPECT_TRUE(wb->marker_edits->_owned_marker_types("").isEmpty());
    const std::pair<const char *, const char *> owners[] = {
        {"scene", "headrush"}, {"footswitch", "headrush"}, {"device", ""}, {"guide", ""}, {"", ""}};
    for (const auto &[type, profile] : owners) EXPECT_EQ(wb->marker_edits->_profile_owning_type(type), profile) << type;

    // Disabled, the plugin claims nothing: the section is always shown again.
    // The device profiles enabled meanwhile reach the toolbar and the canvas.
    set_device_profile_enabled("xr18", true);
    get_plugin_manager().set_enabled("pedals", false);
    get_plugin_manager().reload();
    wb->refresh_plugin_ui();
    EXPECT_TRUE(shown("HeadRush"));
    QStringList profiles;
    for (const auto &[id, name] : wb->marker_bar->_device_profiles) profiles << id;
    EXPECT_TRUE(profiles.contains("xr18")) << profiles.join(",").toStdString();
    ASSERT_TRUE(wb->canvas->state()._device_profiles);
    EXPECT_EQ(*wb->canvas->state()._device_profiles, wb->marker_bar->_device_profiles);
    EXPECT_EQ(wb->marker_edits->_profile_owning_type("scene"), "");
    choose("HeadRush (Prime/MX5)");  // the profile's own name now
    EXPECT_TRUE(shown("HeadRush"));
}

} // namespace
} // namespace qv
