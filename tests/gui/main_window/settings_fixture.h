#pragma once
// The Settings window's test set-up: temp plugin folders and profile folder,
// the fake sound card and MIDI backend, plugin pages from the test, and the
// switches Save applies recorded instead of made; plus the clicks and keys a
// user would use on its controls.
#include "core/midi/midi_paths.h"
#include "core/net/account_client.h"
#include "core/plugins/plugin_manager.h"
#include "fakes/fake_account_service.h"
#include "fakes/fake_audio_backend.h"
#include "fakes/fake_midi_backend.h"
#include "fakes/memory_secret_store.h"
#include "gui/gui_test_kit.h"
#include "gui/main_window/settings_dialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QScrollArea>
#include <QSettings>
#include <QStackedWidget>
#include <QThreadPool>

namespace qv::test {

// How long a page may take to show what its background worker found.
inline constexpr int WAIT_MS = 20000;

class SettingsTest : public GuiTest {
protected:
    void SetUp() override {
        GuiTest::SetUp();
        folders = {path("plugins/user"), path("plugins/builtin"), path("plugins/dev")};
        const PluginFolders f = folders;
        set_plugin_manager(std::make_unique<PluginManager>([f] { return f; }));
        set_user_midi_profile_dir_override(path("midi_profiles"));
        audio = std::make_shared<FakeAudioBackend>();
        // Called on the window's worker: the card is held, not the fixture.
        SettingsDialog::set_audio_backend_source([card = audio] { return card; });
        SettingsDialog::set_plugin_page_source([this] {
            if (pages_fail) throw std::runtime_error("host unavailable");
            return pages;
        });
        SettingsDialog::set_save_hooks({[this](bool on) { verbose_calls.push_back(on); },
                                        [this](bool on) { telemetry_calls.push_back(on); },
                                        [this] { ++crash_upload_starts; }});
        midi = std::make_shared<FakeMidiBackend>();
        midi->ports = {"Port A", "Port B"};
        midi_guard = midi->install();
        ASSERT_TRUE(account.start());
        AccountClient::Deps deps;
        deps.api_url = account.base_url();
        deps.session_dir = path("appdata");
        set_account_client(std::make_shared<AccountClient>(deps));
    }
    void TearDown() override {
        // Device lists still being read end before the next test's set-up.
        QThreadPool::globalInstance()->waitForDone();
        set_account_client(nullptr);
        SettingsDialog::set_connection_seams({});
        midi_guard.reset();
        SettingsDialog::set_save_hooks({});
        SettingsDialog::set_plugin_page_source(nullptr);
        SettingsDialog::set_audio_backend_source(nullptr);
        set_user_midi_profile_dir_override(QString());
        set_plugin_manager(nullptr);
        GuiTest::TearDown();
    }

    std::unique_ptr<SettingsDialog> open() {
        auto d = std::make_unique<SettingsDialog>();
        d->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(d.get()));
        return d;
    }

    // A click on the section's row of the list.
    static void show_section(SettingsDialog &d, const QString &name) {
        const int row = d._section_names.indexOf(name);
        ASSERT_GE(row, 0) << name.toStdString();
        QListWidgetItem *item = d.nav->item(row);
        d.nav->scrollToItem(item);
        QTest::mouseClick(d.nav->viewport(), Qt::LeftButton, {}, d.nav->visualItemRect(item).center());
        ASSERT_EQ(d.nav->currentRow(), row);
        ASSERT_EQ(d.tab_stack->currentIndex(), row);
    }
    // The output device list, read off the window thread, has arrived.
    static void wait_for_devices(SettingsDialog &d) {
        ASSERT_NE(d.device_refresh_button, nullptr);
        ASSERT_TRUE(QTest::qWaitFor([&] { return d.device_refresh_button->isEnabled(); }, WAIT_MS));
    }
    // A tick box is clicked on its indicator: a wide box's centre may lie
    // beyond its text, where a click does nothing.
    static void click_box(QCheckBox *box) {
        ASSERT_TRUE(box->isEnabled()) << box->text().toStdString();
        QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(8, box->height() / 2));
    }
    // Arrow keys on the list until it shows `text`.
    static void pick(QComboBox *combo, const QString &text) {
        const int target = combo->findText(text);
        ASSERT_GE(target, 0) << text.toStdString();
        combo->setFocus();
        for (int i = 0; i < 32 && combo->currentIndex() != target; ++i)
            QTest::keyClick(combo, combo->currentIndex() < target ? Qt::Key_Down : Qt::Key_Up);
        ASSERT_EQ(combo->currentText(), text);
    }
    static void type_into(QLineEdit *edit, const QString &text) {
        edit->setFocus();
        QTest::keyClick(edit, Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(edit, Qt::Key_Delete);
        QTest::keyClicks(edit, text);
    }

    // A user who was signed in to the fake account before the window opened.
    void sign_in_before() {
        secrets->put("refresh_token", account.issue_refresh());
        write_file("appdata/session.json",
                   QByteArray::fromStdString(
                       nlohmann::json{{"access", account.issue_access().toStdString()}, {"keyring", true}}.dump()));
        AccountClient::Deps deps;
        deps.api_url = account.base_url();
        deps.session_dir = path("appdata");
        set_account_client(std::make_shared<AccountClient>(deps));
    }
    static bool shown(QWidget *w) { return w->isVisibleTo(w->window()); }

    // Every key of the settings store with its value as text.
    static std::map<QString, QString> stored_settings() {
        QSettings s;
        std::map<QString, QString> out;
        for (const QString &key : s.allKeys()) out[key] = s.value(key).toString();
        return out;
    }

    // Keys go to memory; the account client talks to the fake service.
    ScopedMemorySecretStore secrets;
    FakeAccountService account;
    PluginFolders folders;
    std::shared_ptr<FakeAudioBackend> audio;
    std::shared_ptr<FakeMidiBackend> midi;
    std::unique_ptr<FakeMidiBackend::Installed> midi_guard;
    std::vector<SettingsPage> pages;
    bool pages_fail = false;
    std::vector<bool> verbose_calls;
    std::vector<bool> telemetry_calls;
    int crash_upload_starts = 0;
};

} // namespace qv::test
