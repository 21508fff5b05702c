// The Karaoke Version plugin file as CMake builds it, loaded by the plugin
// manager: the Downloader lists and selects its source, the Settings window
// gets its page, and disabling it takes both away. The page itself: rows,
// deleting, saving without passwords in the settings.
#include "core/app/secrets.h"
#include "core/plugins/plugin_context.h"
#include "support/build_paths.h"
#include "core/plugins/plugin_manager.h"
#include "fakes/memory_secret_store.h"
#include "gui/downloader/downloader_widget.h"
#include "gui/gui_test_kit.h"
#include "gui/kv/kv_settings_page.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QTest>

#include <gtest/gtest.h>

using namespace qv;

namespace {

// Sets up a plugin manager over the builtin plugin folder, with a user folder of its own, and
// provides the host parts that go with the id "kv". Both are installed through free functions and
// not owned by the fixture, so TearDown has to unset them or they would outlast the test.
class KVPluginTest : public test::GuiTest {
protected:
    void SetUp() override {
        GuiTest::SetUp();
        const PluginFolders f{path("user"), qv::test::source_path("/builtin_plugins"), {}};
        // The lambda keeps its own copy of f, because the manager goes on using it after SetUp has
        // returned.
        set_plugin_manager(std::make_unique<PluginManager>([f] { return f; }));
        kv::provide_kv_plugin_parts();
    }
    void TearDown() override {
        // Undone in the reverse order of SetUp, with the base class last.
        set_host_parts_provider("kv", nullptr);
        set_plugin_manager(nullptr);
        GuiTest::TearDown();
    }
    // As a member it is built before SetUp and destroyed after TearDown, so the in-memory store is
    // in place for the whole test.
    test::ScopedMemorySecretStore store;
};

TEST_F(KVPluginTest, TheBuiltPluginRegistersTheSourceAndThePage) {
    PluginManager &pm = get_plugin_manager();
    const auto found = pm.discover();
    // An assertion, not an expectation, because the lines below index found[0]; the size checks on
    // sources and pages do the same job.
    ASSERT_EQ(found.size(), 1u) << "the plugin file was not built into builtin_plugins";
    EXPECT_EQ(found[0].manifest.id, "kv");
    EXPECT_EQ(found[0].manifest.name, "Karaoke Version Downloader");
    EXPECT_EQ(found[0].manifest.requires_, std::vector<std::string>{"chromium-driver"});

    const auto sources = pm.get_download_sources();
    ASSERT_EQ(sources.size(), 1u);
    EXPECT_EQ(sources[0]->id, "kv");
    EXPECT_EQ(sources[0]->display_name, "Karaoke Version");
    EXPECT_TRUE(sources[0]->supports_library);
    EXPECT_TRUE(sources[0]->picker_label.empty());
    EXPECT_NE(sources[0]->get_verification_coordinator(), nullptr);
    const auto pages = pm.get_settings_pages();
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0].title, "Karaoke Version");
    // The factory gets no parent, so the unique_ptr has to delete the page. The qobject_cast then
    // checks its real class through the meta-object.
    std::unique_ptr<QWidget> page(static_cast<QWidget *>(pages[0].factory(nullptr)));
    EXPECT_NE(qobject_cast<kv::KVSettingsPage *>(page.get()), nullptr);

    {
        // The inner scope destroys this widget, and its hold on current_source, before the plugin
        // is disabled. A second widget is built afterwards to see the changed list.
        DownloaderWidget downloader(nullptr, {}, timers);
        EXPECT_EQ(downloader.current_source->id, "kv");
        EXPECT_EQ(downloader.source_combo->currentText(), "Karaoke Version");
    }

    pm.set_enabled("kv", false);
    // The lists are checked after disabling and reloading together.
    pm.reload();
    EXPECT_TRUE(pm.get_download_sources().empty());
    EXPECT_TRUE(pm.get_settings_pages().empty());
    DownloaderWidget without(nullptr, {}, timers);
    // Combo entries are looked up by source id, not by shown name; findData returns -1 when there
    // is none.
    EXPECT_EQ(without.source_combo->findData("kv"), -1);
}

TEST_F(KVPluginTest, SettingsPageRowsAndSaving) {
    QSettings settings;
    // Accounts are a JSON array without passwords. Each password lies in the secret store under
    // "kv_password:" plus the username, so the two are joined by username.
    settings.setValue("kv_accounts", R"([{"name": "Main", "username": "a@x", "enabled": true},
                                         {"name": "Old", "username": "gone@x", "enabled": false}])");
    store->put("kv_password:a@x", "pa");
    store->put("kv_password:gone@x", "pg");
    // Built after the settings and the store are filled, since the page gets its rows from them as
    // it is made.
    kv::KVSettingsPage page;
    ASSERT_EQ(page.rows().size(), 2u);
    EXPECT_EQ(page.rows()[0]->password_edit->text(), "pa");
    EXPECT_EQ(page.rows()[0]->password_edit->echoMode(), QLineEdit::Password);
    EXPECT_FALSE(page.rows()[1]->enabled_box->isChecked());

    click(page.add_button);
    ASSERT_EQ(page.rows().size(), 3u);
    // The new account is named after its position: with two rows present it becomes "Account 3",
    // and it keeps that name when a row above it is deleted.
    EXPECT_EQ(page.accounts()[2].name, "Account 3");
    page.rows()[2]->username_edit->setText("new@x");
    page.rows()[2]->password_edit->setText("pn");
    // The added row moves up from index 2 to 1, so row indexes taken before this click no longer
    // hold.
    click(page.rows()[1]->delete_button);  // "Old" goes
    ASSERT_EQ(page.rows().size(), 2u);
    page.path_edit->setText("/music/kv");
    page.async_box->setChecked(true);
    EXPECT_TRUE(page.save_settings());

    // The page is handed no QSettings object, so both sides go through the default one. Within a
    // process, a value written through one such object is seen by the others at once.
    const QString stored = settings.value("kv_accounts").toString();
    // Compared as exact text: compact JSON in the key order name, username, enabled, with no
    // password key.
    EXPECT_EQ(stored, R"([{"name":"Main","username":"a@x","enabled":true},{"name":"Account 3","username":"new@x","enabled":true}])");
    EXPECT_EQ(store->value("kv_password:new@x"), "pn");
    // Deleting an account must take its password out of the store too, or the secret would stay
    // behind with no account pointing to it.
    EXPECT_FALSE(store->contains("kv_password:gone@x"));
    EXPECT_EQ(settings.value("kv_download_path").toString(), "/music/kv");
    EXPECT_TRUE(settings.value("kv_experimental_async_paging").toBool());
    EXPECT_EQ(kv::load_kv_accounts(settings).size(), 2u);
}

// A password the credential store refuses is never dropped unsaid: the page
// tells the user and reports the failure, so Settings stays open.
TEST_F(KVPluginTest, ARefusedPasswordIsReportedAndKeepsSettingsOpen) {
    QSettings().setValue("kv_accounts", R"([{"name": "Main", "username": "a@x", "enabled": true}])");
    // Makes the store refuse the write with this message, which has to reach the user word for
    // word at the end of the box text.
    store->write_error = "The keyring is locked";
    kv::KVSettingsPage page;
    page.rows()[0]->password_edit->setText("secret");
    EXPECT_FALSE(page.save_settings());
    ASSERT_FALSE(boxes.empty());
    EXPECT_EQ(boxes.back().title, "Password Not Saved");
    EXPECT_TRUE(boxes.back().text.startsWith("Main: ")) << boxes.back().text.toStdString();
    EXPECT_TRUE(boxes.back().text.endsWith("The keyring is locked")) << boxes.back().text.toStdString();
    EXPECT_FALSE(store->contains("kv_password:a@x"));
    // A refused password must not end up in the settings as plain text instead.
    EXPECT_FALSE(QSettings().value("kv_accounts").toString().contains("secret"));
}

TEST_F(KVPluginTest, DeletingTheOnlyRowClearsItAndAnEmptyPageShowsOneAccount) {
    // With no accounts stored the page still offers one default row, so there is something to fill
    // in.
    kv::KVSettingsPage empty;
    ASSERT_EQ(empty.rows().size(), 1u);
    EXPECT_EQ(empty.accounts()[0], kv::KVAccount::create_default());

    QSettings().setValue("kv_accounts", R"([{"name": "Only", "username": "o@x", "enabled": true}])");
    store->put("kv_password:o@x", "po");
    kv::KVSettingsPage page;
    ASSERT_EQ(page.rows().size(), 1u);
    click(page.rows()[0]->delete_button);
    // The last row is emptied, not removed: the name stays while username and password are
    // cleared, in the fields and in accounts() alike. The page therefore never falls to zero rows
    // here.
    ASSERT_EQ(page.rows().size(), 1u);
    EXPECT_EQ(page.rows()[0]->name_edit->text(), "Only");
    EXPECT_TRUE(page.rows()[0]->username_edit->text().isEmpty());
    EXPECT_TRUE(page.rows()[0]->password_edit->text().isEmpty());
    EXPECT_TRUE(page.accounts()[0].username.isEmpty());
    EXPECT_TRUE(page.accounts()[0].password.isEmpty());
}

} // namespace

namespace {

// A store that answers late (a keyring waiting on its unlock): a password
// arriving after the page was built is shown when it comes, and Save, before
// or after it came, writes nothing for a field the user did not change.
TEST_F(KVPluginTest, SavingBeforeOrAfterALateStoreAnswerKeepsEveryStoredPassword) {
    for (const bool answered_first : {false, true}) {
        SCOPED_TRACE(answered_first ? "saved after the answer" : "saved before the answer");
        // Both rounds run in one test without a new SetUp, so accounts and store entries are
        // written again each time.
        QSettings().setValue("kv_accounts", R"([{"name": "Main", "username": "a@x", "enabled": true},
                                               {"name": "Spare", "username": "b@x", "enabled": true}])");
        // Takes the place of the fixture's store for this round. It is declared before the page,
        // so the page is destroyed first.
        test::ScopedSilentSecretStore late;
        late->entries.put("kv_password:a@x", "pa");
        late->entries.put("kv_password:b@x", "pb");
        kv::KVSettingsPage page;
        ASSERT_EQ(page.rows().size(), 2u);
        EXPECT_TRUE(page.rows()[0]->password_edit->text().isEmpty()) << "not read yet";
        if (answered_first) {
            late->answer();
            // The answer reaches the fields through the event loop, so the test runs it until the
            // second row is filled, for at most ten seconds.
            ASSERT_TRUE(QTest::qWaitFor([&] { return page.rows()[1]->password_edit->text() == "pb"; }, 10000));
            EXPECT_EQ(page.rows()[0]->password_edit->text(), "pa");
        }
        // In the unanswered round the password fields are still empty. Saving them as they look
        // would overwrite "pa" and "pb" with nothing.
        EXPECT_TRUE(page.save_settings());
        // Lets requests still open finish, and the wait below lets their tasks run out. Checking
        // the entries earlier could miss a write that was still on its way.
        late->answer();
        ASSERT_TRUE(wait_for_secret_tasks(10000));
        EXPECT_EQ(late->entries.value("kv_password:a@x"), "pa");
        EXPECT_EQ(late->entries.value("kv_password:b@x"), "pb");
    }
}

} // namespace
