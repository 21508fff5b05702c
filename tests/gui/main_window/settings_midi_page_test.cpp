// The MIDI Devices page offscreen with real clicks: profile boxes with a
// plugin-locked profile, the output port, channel and live switch in the
// rig database, the live-MIDI install row, and the device catalog against
// the fake account service's catalog.
#include "core/components/component_install_run.h"
#include "core/midi/rig_database.h"
#include "core/plugins/plugin_installer.h"
#include "gui/dialogs/component_install_dialog.h"
#include "gui/workers/install_workers.h"
#include "settings_fixture.h"

#include <QLabel>
#include <QPushButton>
#include <QSpinBox>

namespace qv {
namespace {

class MidiPageTest : public test::SettingsTest {
protected:
    void SetUp() override {
        SettingsTest::SetUp();
        ASSERT_TRUE(catalog.start());
        plugin_installer::set_index_url(catalog.catalog_url());
    }
    void TearDown() override {
        set_install_run_factory(nullptr);
        set_midi_library_probe(nullptr);
        SettingsTest::TearDown();
    }

    static QString meta(const QString &key) { return RigDatabase().get_meta(key)->value_or("<unset>"); }
    static void set_meta(const QString &key, const QString &value) { ASSERT_TRUE(RigDatabase().set_meta(key, value).ok()); }
    std::unique_ptr<SettingsDialog> open_midi() {
        auto d = open();
        show_section(*d, "MIDI Devices");
        return d;
    }
    // Labels and buttons of the catalog window, one line per entry.
    static QStringList catalog_rows(QDialog &catalog) {
        QStringList out;
        for (QLabel *label : catalog.findChildren<QLabel *>()) out << label->text();
        return out;
    }

    test::FakeAccountService catalog;
};

// One box per profile but Generic MIDI, named by maker and name with the
// notes as tooltip; a profile a plugin locks is ticked and disabled with the
// plugin's tooltip and saved among the enabled ids; Cancel drops a changed box.
TEST_F(MidiPageTest, ProfileBoxesWithAPluginLockedProfile) {
    QDir().mkpath(folders.user);
    ASSERT_TRUE(QFile::copy(test::FakeAccountService::built_test_plugin("good"), folders.user + "/qvtest_good.so"));
    get_plugin_manager().reload();
    write_file("midi_profiles/acme-pedal.json",
               QByteArray::fromStdString(test::FakeAccountService::device_profile("acme-pedal", "Acme Pedal").dump()));
    QSettings().setValue("midi_device_profiles", "acme-pedal");

    auto d = open_midi();
    QStringList ids, texts;
    for (const auto &[id, box] : d->profile_boxes) {
        ids << id;
        texts << box->text();
    }
    EXPECT_EQ(ids, (QStringList{"xr18", "headrush", "acme-pedal"}));
    EXPECT_EQ(texts, (QStringList{"Behringer X Air XR18", "HeadRush HeadRush (Prime/MX5)", "Acme Acme Pedal"}));
    QCheckBox *xr18 = d->profile_boxes[0].second;
    QCheckBox *headrush = d->profile_boxes[1].second;
    QCheckBox *pedal = d->profile_boxes[2].second;
    EXPECT_TRUE(xr18->toolTip().startsWith("Official MIDI implementation"));
    EXPECT_FALSE(xr18->isChecked());
    EXPECT_TRUE(headrush->isChecked());
    EXPECT_FALSE(headrush->isEnabled());
    EXPECT_EQ(headrush->toolTip(),
              "Enabled by the 'good' plugin (Settings → Plugins). Disable the plugin to turn it off.");
    EXPECT_TRUE(pedal->isChecked());

    click_box(pedal);
    click(d->cancel_button);
    EXPECT_EQ(QSettings().value("midi_device_profiles").toString(), "acme-pedal");

    d = open_midi();
    click_box(d->profile_boxes[0].second);
    click(d->save_button);
    EXPECT_EQ(QSettings().value("midi_device_profiles").toString(), "xr18,headrush,acme-pedal");
}

// The port list shows "(none)" for a stored port that is not connected and
// writes nothing until the user picks; a channel that is not a whole number
// shows 7 and stays stored.
TEST_F(MidiPageTest, OutputPortChannelAndLiveSwitchAreStoredAtOnce) {
    set_meta("midi_out_port", "Gone Port");
    set_meta("midi_channel", "abc");
    auto d = open_midi();
    QStringList ports;
    for (int i = 0; i < d->midi_port_combo->count(); ++i) ports << d->midi_port_combo->itemText(i);
    EXPECT_EQ(ports, (QStringList{"(none)", "Port A", "Port B"}));
    EXPECT_EQ(d->midi_port_combo->currentText(), "(none)");
    EXPECT_EQ(d->midi_channel_spin->value(), 7);
    EXPECT_EQ(d->midi_channel_spin->minimum(), 1);
    EXPECT_EQ(d->midi_channel_spin->maximum(), 16);
    EXPECT_FALSE(d->midi_live_box->isChecked());
    EXPECT_FALSE(d->midi_enable_row->isVisibleTo(d.get())) << "a MIDI backend works";
    click(d->cancel_button);
    EXPECT_EQ(meta("midi_out_port"), "Gone Port");
    EXPECT_EQ(meta("midi_channel"), "abc");
    EXPECT_EQ(meta("midi_live_enabled"), "<unset>");

    d = open_midi();
    pick(d->midi_port_combo, "Port B");
    EXPECT_EQ(meta("midi_out_port"), "Port B");
    pick(d->midi_port_combo, "(none)");
    EXPECT_EQ(meta("midi_out_port"), "");
    d->midi_channel_spin->setFocus();
    QTest::keyClick(d->midi_channel_spin, Qt::Key_Down);
    EXPECT_EQ(meta("midi_channel"), "6");
    click_box(d->midi_live_box);
    EXPECT_EQ(meta("midi_live_enabled"), "1");
    click_box(d->midi_live_box);
    EXPECT_EQ(meta("midi_live_enabled"), "0");
}

// With the MIDI library there but no MIDI service (no ALSA sequencer, no
// JACK), a download cannot help: the page names the cause, and Refresh picks
// up a service started since.
TEST_F(MidiPageTest, WithoutAMidiSystemThePageSaysSoAndRefreshes) {
    bool backend_ready = false;
    set_midi_backend_loader([&]() -> std::shared_ptr<MidiBackend> { return backend_ready ? midi : nullptr; });
    set_midi_library_probe([] { return true; });
    auto d = open_midi();
    EXPECT_FALSE(d->midi_enable_row->isVisibleTo(d.get())) << "no download is offered";
    ASSERT_TRUE(d->midi_no_system_row->isVisibleTo(d.get()));
    EXPECT_EQ(d->midi_no_system_label->text(),
              "No MIDI system found: start the ALSA sequencer or JACK, then press Refresh");
    EXPECT_EQ(d->midi_port_combo->count(), 1);

    click(d->midi_refresh_button);  // still nothing
    EXPECT_TRUE(d->midi_no_system_row->isVisibleTo(d.get()));
    backend_ready = true;
    click(d->midi_refresh_button);
    EXPECT_FALSE(d->midi_no_system_row->isVisibleTo(d.get()));
    EXPECT_FALSE(d->midi_enable_row->isVisibleTo(d.get()));
    EXPECT_EQ(d->midi_port_combo->count(), 3);
    EXPECT_EQ(meta("midi_out_port"), "<unset>") << "refreshing writes nothing";
}

// Without the MIDI library the enable row offers the install; a failed
// install changes nothing; a good one refills the port list without
// writing, hides the row and says so.
TEST_F(MidiPageTest, EnableLiveMidiRunsTheInstallAndRefillsThePorts) {
    bool backend_ready = false;
    set_midi_backend_loader([&]() -> std::shared_ptr<MidiBackend> { return backend_ready ? midi : nullptr; });
    set_midi_library_probe([&] { return backend_ready; });
    bool install_ok = false;
    set_install_run_factory([&](ComponentKind kind, bool) {
        return std::make_unique<ComponentInstallRun>(kind, std::vector<QStringList>{{"/bin/sh", "-c", "exit 0"}},
                                                     [&] { return install_ok; });
    });
    set_meta("midi_out_port", "Gone Port");
    auto d = open_midi();
    ASSERT_TRUE(d->midi_enable_row->isVisibleTo(d.get()));
    EXPECT_FALSE(d->midi_no_system_row->isVisibleTo(d.get()));
    EXPECT_EQ(d->midi_port_combo->count(), 1);
    EXPECT_EQ(d->midi_enable_button->property("class").toString(), "primary");

    const auto run_install = [this](QDialog &dialog) {
        auto *install = qobject_cast<ComponentInstallDialog *>(&dialog);
        ASSERT_NE(install, nullptr);
        EXPECT_EQ(dialog.windowTitle(), "Enable Live MIDI Output");
        click(install->primary_button());
        ASSERT_TRUE(QTest::qWaitFor([&] { return !install->running(); }, 20000));
        if (!install->succeeded()) click(install->cancel_button());
    };
    dialog_handlers.push_back(run_install);
    click(d->midi_enable_button);
    EXPECT_TRUE(d->midi_enable_row->isVisibleTo(d.get()));
    EXPECT_EQ(d->midi_port_combo->count(), 1);
    EXPECT_TRUE(toasts().isEmpty());

    install_ok = true;
    backend_ready = true;
    dialog_handlers.push_back(run_install);
    click(d->midi_enable_button);
    EXPECT_FALSE(d->midi_enable_row->isVisibleTo(d.get()));
    EXPECT_EQ(d->midi_port_combo->count(), 3);
    EXPECT_EQ(d->midi_port_combo->currentText(), "(none)");
    EXPECT_EQ(meta("midi_out_port"), "Gone Port");
    EXPECT_EQ(toasts(), QStringList{"Live MIDI output enabled | Pick your output port above."});
}

// The catalog lists each entry by maker and name, "  (with plugin)" for one
// that needs its companion plugin, "Installed" for one present; an install
// closes it and says to reopen Settings, leaving the page's boxes as they were.
TEST_F(MidiPageTest, TheDeviceCatalogInstallsAndAsksToReopen) {
    write_file("midi_profiles/acme-mixer.json",
               QByteArray::fromStdString(test::FakeAccountService::device_profile("acme-mixer", "Acme Mixer").dump()));
    auto d = open_midi();
    const size_t boxes_before = d->profile_boxes.size();
    EXPECT_EQ(d->device_catalog_button->text(), "Get more devices…");
    dialog_handlers.push_back([&](QDialog &catalog_window) {
        EXPECT_EQ(catalog_window.windowTitle(), "Device Catalog");
        EXPECT_EQ(catalog_window.minimumWidth(), 460);
        EXPECT_EQ(catalog_rows(catalog_window), (QStringList{"Acme Acme Mixer  (with plugin)", "Installed", "Acme Acme Pedal"}));
        auto *mixer_label = catalog_window.findChildren<QLabel *>().at(0);
        EXPECT_EQ(mixer_label->toolTip(), "Scenes and snapshots");
        EXPECT_EQ(catalog_window.findChild<QPushButton *>("install:acme-mixer"), nullptr);
        click(catalog_window.findChild<QPushButton *>("install:acme-pedal"));
    });
    click(d->device_catalog_button);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].title, "Device Catalog");
    EXPECT_EQ(boxes[0].text, "Installed. Reopen Settings to enable the new device.");
    ASSERT_EQ(toasts().size(), 1);
    EXPECT_TRUE(toasts()[0].startsWith("Device Catalog | ")) << toasts()[0].toStdString();
    EXPECT_TRUE(QFileInfo::exists(path("midi_profiles/acme-pedal.json")));
    EXPECT_EQ(d->profile_boxes.size(), boxes_before);
}

// A failed install shows the installer's message in an error toast and
// keeps the catalog open; a catalog that cannot be read or has no devices
// is told in a box.
TEST_F(MidiPageTest, CatalogFailuresAreShown) {
    auto doc = catalog.catalog();
    doc["devices"][1]["sha256"] = std::string(64, '0');
    catalog.set_catalog(doc);
    auto d = open_midi();
    dialog_handlers.push_back([&](QDialog &catalog_window) {
        click(catalog_window.findChild<QPushButton *>("install:acme-pedal"));
        EXPECT_TRUE(catalog_window.isVisible());
        ASSERT_EQ(toasts().size(), 1);
        EXPECT_TRUE(toasts()[0].startsWith("Device Catalog | ")) << toasts()[0].toStdString();
        auto buttons = catalog_window.findChildren<QPushButton *>();
        for (QPushButton *b : buttons)
            if (b->text() == "Close") click(b);
    });
    click(d->device_catalog_button);
    EXPECT_TRUE(boxes.empty());
    EXPECT_FALSE(QFileInfo::exists(path("midi_profiles/acme-pedal.json")));
    EXPECT_EQ(get_task_manager().get_notifications().front().level, NotificationLevel::Error);

    doc["devices"] = nlohmann::json::array();
    catalog.set_catalog(doc);
    click(d->device_catalog_button);
    catalog.set_catalog_bytes("{not json");
    click(d->device_catalog_button);
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[0].title, "Device Catalog");
    EXPECT_EQ(boxes[0].text, "The catalog has no device entries yet.");
    EXPECT_EQ(boxes[0].icon, QMessageBox::Information);
    EXPECT_EQ(boxes[1].title, "Device Catalog");
    EXPECT_EQ(boxes[1].icon, QMessageBox::Warning);
    EXPECT_TRUE(boxes[1].text.startsWith("Could not reach")) << boxes[1].text.toStdString();
}

} // namespace
} // namespace qv
