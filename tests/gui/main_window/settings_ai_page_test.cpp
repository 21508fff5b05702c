// The Settings window's AI page: providers with their keys and models kept
// per provider until Save, the OpenRouter sign-in against the fake OpenRouter,
// "Browse…", the ElevenLabs key test against a fake subscription route, the
// own-keys switch, stem splitting, and keys the credential store refuses.
#include "core/components/components.h"
#include "core/net/llm_client.h"
#include "core/app/secrets.h"
#include "core/separation/separator.h"
#include "fakes/fake_browser.h"
#include "fakes/fake_openrouter.h"
#include "gui/dialogs/model_picker.h"
#include "gui/theme/icons.h"
#include "gui/theme/theme.h"
#include "gui/workers/oauth_worker.h"
#include "settings_fixture.h"
#include "support/loopback_http_server.h"

#include <QLabel>
#include <QLoggingCategory>
#include <QMutex>
#include <QPushButton>
#include <QRadioButton>

namespace qv {
namespace {

using test::free_port;
using test::HttpRequest;
using test::HttpResponse;
using test::LoopbackHttpServer;
using test::WAIT_MS;

// Every log message of every category, debug included, while it lives.
class AllLogs {
public:
    // Clears the shared lines before the handler goes in, so a test does not read messages left by
    // an earlier instance. The inner block gives the lock back first, because handle() takes the
    // same non-recursive mutex.
    AllLogs() {
        QLoggingCategory::setFilterRules(QStringLiteral("*.debug=true"));
        {
            QMutexLocker lock(&mutex());
            lines().clear();
        }
        previous_ = qInstallMessageHandler(&AllLogs::handle);
    }
    // The handler found at construction goes back in. The filter rules were not saved, so rules
    // that other code set before this object was made are not brought back.
    ~AllLogs() {
        qInstallMessageHandler(previous_);
        QLoggingCategory::setFilterRules(QString());
    }
    // Joins the lines into one string while holding the lock, so one contains() call searches all
    // messages so far and the caller holds a copy that later messages do not change.
    static QString text() {
        QMutexLocker lock(&mutex());
        return lines().join('\n');
    }

private:
    // Qt takes a plain function pointer here, so this is static and the lines live in function
    // statics instead of members. Messages can come from any thread, hence the lock. They are not
    // passed on to the previous handler, so they are kept here instead of being printed.
    static void handle(QtMsgType, const QMessageLogContext &, const QString &msg) {
        QMutexLocker lock(&mutex());
        lines() << msg;
    }
    static QMutex &mutex() {
        static QMutex m;
        return m;
    }
    // Shared by all instances; take mutex() before touching the list.
    static QStringList &lines() {
        static QStringList l;
        return l;
    }
    QtMessageHandler previous_ = nullptr;
};

// Fixture that points the Settings window at two local servers and a fake browser. The connection
// seams are static on SettingsDialog, so they have to be set before a test opens its window. A
// test that needs a different browser or picker copies the current seams, changes that one member
// and sets them again, which keeps the server addresses given here.
class AiPageTest : public test::SettingsTest {
protected:
    // The base fixture comes first, then both servers, then the seams, because the seams carry the
    // servers' addresses. A server that does not start ends the set-up with a failure, and the
    // test body is not run.
    void SetUp() override {
        SettingsTest::SetUp();
        ASSERT_TRUE(eleven.start());
        ASSERT_TRUE(openrouter.start());
        SettingsDialog::ConnectionSeams seams;
        seams.browser = browser.opener();
        seams.elevenlabs_api_root = eleven.base_url();
        openrouter::PkceOptions flow;
        // One port, picked free for this test, so the sign-in does not depend on a fixed port that
        // another process may hold.
        flow.ports = {free_port()};
        flow.step = std::chrono::milliseconds(20);
        flow.site = openrouter.site();
        seams.openrouter_flow = flow;
        SettingsDialog::set_connection_seams(seams);
    }
    // Opens the window on the AI page. The mode is written first because the page takes its
    // own-keys switch from the stored setting. With the default of true the key fields are on
    // screen and can be typed into.
    std::unique_ptr<SettingsDialog> open_ai(bool own_keys = true) {
        QSettings().setValue("advanced_mode", own_keys);
        auto d = open();
        show_section(*d, "AI");
        return d;
    }
    // Sets what the fake ElevenLabs server answers from now on; a later call changes the answer.
    // The lambda holds its own copy of the response, as the argument is gone by the time a request
    // arrives.
    void subscription(HttpResponse r) {
        eleven.route("GET", "/v1/user/subscription", [r](const HttpRequest &) { return r; });
    }
    // Runs one key test to its end. The button being enabled again is the sign that the answer is
    // in, which relies on the click having disabled it at once. A timeout here ends this helper
    // only, so the caller's remaining checks still run.
    void test_key(SettingsDialog &d, const QString &key) {
        type_into(d.elevenlabs_key_edit, key);
        click(d.elevenlabs_test_button);
        ASSERT_TRUE(QTest::qWaitFor([&] { return d.elevenlabs_test_button->isEnabled(); }, WAIT_MS));
    }
    // The expected rich text of a good result. It is built with icon_text, so comparing it with a
    // label checks the icon, colour and size as well as the words.
    static QString success(const QString &text) {
        return icons::icon_text("check", text, css(Colors::SUCCESS), 12);
    }

    LoopbackHttpServer eleven;
    test::FakeOpenRouter openrouter;
    test::FakeBrowser browser;
};

// Walks OpenRouter, NanoGPT and back to OpenRouter, leaving Custom unvisited. The three outcomes
// at Save differ: OpenRouter's key is replaced, NanoGPT's emptied key is removed from the store,
// and Custom's key stays while no model is written for it.
TEST_F(AiPageTest, ProviderEditsSurviveSwitchingAndSaveWritesEveryProviderShown) {
    secrets->put("openrouter_key", "sk-or-stored");
    secrets->put("nanogpt_key", "nano-stored");
    secrets->put("custom_key", "custom-stored");
    QSettings().setValue("llm_provider", "openrouter");
    auto d = open_ai();
    ASSERT_EQ(d->llm_provider_combo->count(), 3);
    EXPECT_EQ(d->llm_provider_combo->itemText(0), "OpenRouter");
    EXPECT_EQ(d->llm_provider_combo->itemText(1), "NanoGPT");
    EXPECT_EQ(d->llm_provider_combo->itemText(2), "Custom (OpenAI-compatible)");
    EXPECT_EQ(d->llm_key_edit->text(), "sk-or-stored");
    EXPECT_EQ(d->llm_model_edit->text(), provider_model(get_provider("openrouter")));
    EXPECT_EQ(d->llm_connect_button->text(), "Connect with OpenRouter");
    EXPECT_FALSE(shown(d->llm_custom_block));

    // Neither value is stored yet, so finding them again after the round trip shows that the
    // window itself keeps them per provider.
    type_into(d->llm_key_edit, "sk-or-typed");
    type_into(d->llm_model_edit, "vendor/model-a");
    pick(d->llm_provider_combo, "NanoGPT");
    EXPECT_EQ(d->llm_key_edit->text(), "nano-stored");
    EXPECT_EQ(d->llm_connect_button->text(), "Get API key");
    EXPECT_EQ(d->llm_connect_button->toolTip(), "Open " + get_provider("nanogpt").signup_url + " to create an API key");
    type_into(d->llm_key_edit, "");  // emptied: deletes the stored key on Save
    type_into(d->llm_model_edit, "nano-model");
    // Going back also makes OpenRouter the provider on screen at Save. NanoGPT's edits are then no
    // longer in the fields and have to be written from what the window kept for it.
    pick(d->llm_provider_combo, "OpenRouter");
    EXPECT_EQ(d->llm_key_edit->text(), "sk-or-typed");
    EXPECT_EQ(d->llm_model_edit->text(), "vendor/model-a");

    click(d->save_button);
    ASSERT_EQ(d->result(), QDialog::Accepted);
    EXPECT_EQ(secrets->value("openrouter_key"), "sk-or-typed");
    EXPECT_FALSE(secrets->contains("nanogpt_key"));
    EXPECT_EQ(secrets->value("custom_key"), "custom-stored") << "a provider never shown is left alone";
    QSettings s;
    EXPECT_EQ(s.value("llm_provider").toString(), "openrouter");
    EXPECT_EQ(s.value("openrouter_model").toString(), "vendor/model-a");
    EXPECT_EQ(s.value("nanogpt_model").toString(), "nano-model");
    // Writing a default model for Custom would fail here, even though its key was left alone.
    EXPECT_FALSE(s.contains("custom_model"));
    EXPECT_TRUE(s.value("advanced_mode").toBool());
}

// Keys a late store (a keyring waiting on its unlock) has not answered with
// when the page opens: switching providers and saving, before or after the
// answer, keeps every stored key, and a key that arrives shows once its
// provider is shown.
TEST_F(AiPageTest, SwitchingProvidersBeforeALateStoreAnswersKeepsEveryStoredKey) {
    for (const bool answered_first : {false, true}) {
        SCOPED_TRACE(answered_first ? "saved after the answer" : "saved before the answer");
        QSettings().setValue("llm_provider", "openrouter");
        // Takes the place of the fixture's store for one round. The entries are filled directly,
        // but reads stay unanswered until answer() is called.
        test::ScopedSilentSecretStore late;
        late->entries.put("openrouter_key", "sk-or-stored");
        late->entries.put("nanogpt_key", "nano-stored");
        auto d = open_ai();
        EXPECT_TRUE(d->llm_key_edit->text().isEmpty()) << "not read yet";
        // The field is empty here because nothing was read, while in the test above an empty field
        // meant "delete the key". Switching away must not confuse the two, or Save would remove
        // OpenRouter's stored key.
        pick(d->llm_provider_combo, "NanoGPT");
        if (answered_first) {
            late->answer();
            ASSERT_TRUE(QTest::qWaitFor([&] { return d->llm_key_edit->text() == "nano-stored"; }, WAIT_MS));
            // OpenRouter's key arrived while NanoGPT was on screen, so it has to have been kept
            // for OpenRouter until this switch shows it.
            pick(d->llm_provider_combo, "OpenRouter");
            EXPECT_EQ(d->llm_key_edit->text(), "sk-or-stored");
        }
        click(d->save_button);
        // In the round saved before the answer, this lets the waiting reads finish after Save.
        // Waiting for the secret tasks then makes sure that a late write or delete would already
        // show in the entries checked below.
        late->answer();
        ASSERT_TRUE(wait_for_secret_tasks(WAIT_MS));
        EXPECT_EQ(late->entries.value("openrouter_key"), "sk-or-stored");
        EXPECT_EQ(late->entries.value("nanogpt_key"), "nano-stored");
    }
}

// No provider is stored, so the list stands on its first entry, OpenRouter. Save writes that
// provider with its default model even though the controls are hidden, and the hidden key field
// must not cost the user the stored key.
TEST_F(AiPageTest, CreditsModeHidesTheOwnKeysYetSavesTheFirstProvider) {
    secrets->put("openrouter_key", "sk-or-stored");
    auto d = open_ai(false);
    EXPECT_FALSE(shown(d->own_key_container));
    EXPECT_FALSE(shown(d->advanced_warning_label));
    EXPECT_TRUE(shown(d->credits_info_label));
    EXPECT_TRUE(shown(d->llm_categorization_box));
    EXPECT_EQ(d->llm_provider_combo->currentText(), "OpenRouter");
    click(d->save_button);
    QSettings s;
    EXPECT_EQ(s.value("llm_provider").toString(), "openrouter");
    EXPECT_EQ(s.value("openrouter_model").toString(), get_provider("openrouter").default_model);
    EXPECT_EQ(secrets->value("openrouter_key"), "sk-or-stored");
    EXPECT_FALSE(s.value("advanced_mode").toBool());
}

TEST_F(AiPageTest, TickingOwnKeysShowsBothPagesAdvancedPartsAtOnceAndCancelKeepsTheMode) {
    auto d = open_ai(false);
    // The Guide Voice page, seen once, is not the one shown: its container's own state counts.
    show_section(*d, "Guide Voice");
    show_section(*d, "AI");
    EXPECT_TRUE(d->tts_advanced_container->isHidden());
    // One box governs parts of two pages, so the Guide Voice container has to change while the AI
    // page is the one on screen.
    click_box(d->advanced_box);
    EXPECT_TRUE(shown(d->own_key_container));
    EXPECT_TRUE(shown(d->elevenlabs_container));
    EXPECT_TRUE(shown(d->advanced_warning_label));
    EXPECT_FALSE(shown(d->credits_info_label));
    EXPECT_FALSE(d->tts_advanced_container->isHidden()) << "the Guide Voice page's Model ID and Voice ID";
    show_section(*d, "Guide Voice");
    EXPECT_TRUE(shown(d->model_id_edit));
    EXPECT_TRUE(shown(d->voice_id_edit));
    // open_ai(false) stored the mode as false; a box that wrote its state when ticked would leave
    // true behind.
    click(d->cancel_button);
    EXPECT_FALSE(QSettings().value("advanced_mode").toBool());
}

// Custom has no catalogue address until the user gives one, so Browse stops with a warning.
// OpenRouter goes on to the picker even without a key.
TEST_F(AiPageTest, BrowseNeedsARootOnlyWithoutARichCatalogue) {
    auto d = open_ai();
    pick(d->llm_provider_combo, "Custom (OpenAI-compatible)");
    EXPECT_TRUE(shown(d->llm_custom_block));
    EXPECT_FALSE(shown(d->llm_connect_button));
    click(d->llm_browse_button);
    EXPECT_EQ(d->llm_status_line->text(), "Enter a Base URL first to browse models.");
    EXPECT_TRUE(d->llm_status_line->styleSheet().contains(css(Colors::WARNING), Qt::CaseInsensitive));

    // OpenRouter opens the picker with an empty key; the picked model lands in the field.
    pick(d->llm_provider_combo, "OpenRouter");
    EXPECT_FALSE(shown(d->llm_status_line)) << "loading a provider empties the status";
    type_into(d->llm_key_edit, "");
    ModelPickerOptions seen;
    // Starts from the seams in force, so the fake servers and browser set in SetUp stay in place.
    SettingsDialog::ConnectionSeams seams = SettingsDialog::connection_seams();
    // The options are copied before fetch is replaced, so the checks below see what the page
    // passed. The replacement fails straight away, which keeps the picker from fetching a real
    // model list.
    seams.model_picker = [&seen](ModelPickerOptions &o) {
        seen = o;
        o.fetch = []() -> ModelsResult { return fail(QStringLiteral("offline")); };
    };
    SettingsDialog::set_connection_seams(seams);
    // Has to be queued before the click that opens the picker. It checks the dialog's type and
    // closes it without a choice.
    dialog_handlers.push_back([](QDialog &dialog) {
        auto *picker = qobject_cast<ModelPickerDialog *>(&dialog);
        ASSERT_NE(picker, nullptr);
        dialog.reject();
    });
    click(d->llm_browse_button);
    EXPECT_EQ(seen.provider_id, "openrouter");
    EXPECT_EQ(seen.api_key, "");
    EXPECT_TRUE(seen.rich);
}

// Covers a press with no key, which must not reach the server, and then four answers shown one
// after another in the same window, so each result also has to replace the one before.
TEST_F(AiPageTest, ElevenLabsKeyTest) {
    auto d = open_ai();
    click(d->elevenlabs_test_button);
    EXPECT_EQ(d->elevenlabs_status_line->text(), "Enter or paste an API key first.");
    EXPECT_TRUE(d->elevenlabs_status_line->styleSheet().contains(css(Colors::WARNING), Qt::CaseInsensitive));
    EXPECT_EQ(d->elevenlabs_validate_worker, nullptr) << "nothing started";
    EXPECT_TRUE(eleven.requests().empty());

    // The last two answers are both 401, so the HTTP code alone does not decide:
    // "missing_permissions" in the body counts as a valid key, while "invalid_api_key" shows the
    // server's own message. In the second case the count "many" is no number, so both counts are
    // dropped, the good limit of 10000 included, and the tier alone is shown.
    const struct {
        const char *what;
        HttpResponse answer;
        QString shown;
    } cases[] = {
        {"full counts",
         test::FakeOpenRouter::json(200, {{"tier", "creator"}, {"character_count", 1234}, {"character_limit", 10000}}),
         success("Connected (tier: creator - 1,234/10,000 characters used)")},
        {"counts that are not whole numbers",
         test::FakeOpenRouter::json(200, {{"tier", "free"}, {"character_count", "many"}, {"character_limit", 10000}}),
         success("Connected (tier: free)")},
        {"limited scope",
         test::FakeOpenRouter::json(401, {{"detail", {{"status", "missing_permissions"}, {"message", "x"}}}}),
         success("Key valid (limited-scope key - account details unavailable, but TTS will work).")},
        {"refused",
         test::FakeOpenRouter::json(401, {{"detail", {{"status", "invalid_api_key"}, {"message", "Invalid API key"}}}}),
         icons::icon_text("x", "Invalid API key", css(Colors::ERROR), 12)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        subscription(c.answer);
        // The spaces around the key are deliberate: the header checked below must carry it
        // trimmed.
        test_key(*d, "  xi-test-key ");
        EXPECT_EQ(d->elevenlabs_status_line->text(), c.shown);
        // The server keeps the requests of earlier cases too, so the last one belongs to this
        // case.
        EXPECT_EQ(eleven.requests().back().headers.value("xi-api-key"), "xi-test-key");
    }
    click(d->cancel_button);
    EXPECT_FALSE(secrets->contains("elevenlabs_key")) << "testing stores nothing";
}

// The signed-out round has to come first, because the sign-in made in the second round would
// otherwise carry over. Both rounds start from a stored "cloud" and click the local choice: signed
// out the stored mode stays "cloud", signed in it becomes "local".
TEST_F(AiPageTest, SignedOutTheCloudChoiceIsDisabledAndSaveKeepsTheMode) {
    for (const bool signed_in : {false, true}) {
        SCOPED_TRACE(signed_in ? "signed in" : "signed out");
        // Written again in each round, so that both start from the same stored mode.
        QSettings().setValue("separation_mode", "cloud");
        if (signed_in) sign_in_before();
        auto d = open_ai();
        EXPECT_EQ(d->separation_cloud_choice->isEnabled(), signed_in);
        EXPECT_EQ(d->separation_cloud_choice->isChecked(), signed_in);
        if (!signed_in) {
            EXPECT_EQ(d->separation_cloud_choice->toolTip(),
                      "Sign in on the Account tab to use cloud separation with credits.");
        }
        click(d->separation_local_choice);
        click(d->save_button);
        EXPECT_EQ(separation_mode(), signed_in ? "local" : "cloud");
    }
}

// Buttons that only open a page in the browser, with a browser and without.
TEST_F(AiPageTest, PagesOpenedInTheBrowser) {
    sign_in_before();
    for (const bool opens : {true, false}) {
        SCOPED_TRACE(opens ? "browser opens" : "no browser");
        std::vector<QString> opened;
        SettingsDialog::ConnectionSeams seams = SettingsDialog::connection_seams();
        // The address is noted before the answer is given, so the list of opened pages is the same
        // in both rounds and only the status texts and their colours differ.
        seams.browser = [&opened, opens](const QString &url) {
            opened.push_back(url);
            return opens;
        };
        SettingsDialog::set_connection_seams(seams);
        auto d = open_ai();

        pick(d->llm_provider_combo, "NanoGPT");
        const QString signup = get_provider("nanogpt").signup_url;
        click(d->llm_connect_button);
        EXPECT_EQ(d->llm_status_line->text(),
                  opens ? "Opened " + signup + " - create a key, paste it above, then Save Settings."
                        : "Couldn't open a browser. Visit " + signup + " manually.");
        EXPECT_TRUE(d->llm_status_line->styleSheet().contains(
            css(opens ? Colors::TEXT_SECONDARY : Colors::WARNING), Qt::CaseInsensitive));

        click(d->elevenlabs_connect_button);
        EXPECT_EQ(d->elevenlabs_status_line->text(),
                  opens ? QString("Opened the ElevenLabs API keys page. Create a key, paste it above, then click "
                                  "\"Test key\".")
                        : QString("Couldn't open a browser. Visit https://elevenlabs.io/app/settings/api-keys manually."));

        show_section(*d, "Account");
        click(d->buy_credits_button);
        // Compares order as well as content: one entry for each of the three buttons clicked
        // above, with the account page's address taken from the fake service.
        EXPECT_EQ(opened, (std::vector<QString>{signup, "https://elevenlabs.io/app/settings/api-keys",
                                                 account.base_url() + "/account"}));
        d->reject();
    }
}

// Opened in credits mode, so the engine line and its button have to be there without the own-keys
// parts. The size in the text is asked from ml_engine, so a changed download size does not break
// the test.
TEST_F(AiPageTest, TheEngineLineOffersTheDownloadWhenNothingIsInstalled) {
    auto d = open_ai(false);
    EXPECT_EQ(d->engine_status_line->text(),
              "Needs a one-time engine download (" + ml_engine::download_size_hint() +
                  ", matched to this machine's hardware) - offered automatically the first time you split a song.");
    ASSERT_NE(d->engine_button, nullptr);
    EXPECT_EQ(d->engine_button->text(), "Download engine now…");
    EXPECT_TRUE(shown(d->engine_button));
}

// The OpenRouter sign-in ends after the user moved on to NanoGPT: the key is
// OpenRouter's, never NanoGPT's.
TEST_F(AiPageTest, AnOpenRouterKeyArrivingLateLandsInOpenRoutersEntryOnly) {
    SettingsDialog::ConnectionSeams seams = SettingsDialog::connection_seams();
    // With false the browser notes the address but does not visit it, so the sign-in keeps waiting
    // until the test calls visit() below. That leaves time to switch providers.
    seams.browser = browser.opener(false);
    SettingsDialog::set_connection_seams(seams);
    secrets->put("nanogpt_key", "nano-stored");
    auto d = open_ai();
    click(d->llm_connect_button);
    // The address is handed over some time after the click; front() below needs it to be there.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !browser.opened().empty(); }, WAIT_MS));
    d->_connect_openrouter();  // a second press while it waits starts nothing
    pick(d->llm_provider_combo, "NanoGPT");
    browser.visit(browser.opened().front());
    // The worker pointer goes back to null when the sign-in has ended, so the checks after this
    // see its final effect. The single opened page then shows that the second press started no
    // other sign-in.
    ASSERT_TRUE(QTest::qWaitFor([&] { return d->openrouter_worker == nullptr; }, WAIT_MS));
    EXPECT_EQ(browser.opened().size(), 1u);
    // Putting the new key into whatever field is on screen would overwrite NanoGPT's key here, and
    // Save would then store it under the wrong provider.
    EXPECT_EQ(d->llm_key_edit->text(), "nano-stored");
    EXPECT_EQ(d->llm_connect_button->text(), "Get API key");

    pick(d->llm_provider_combo, "OpenRouter");
    EXPECT_EQ(d->llm_key_edit->text(), openrouter.issued_key());
    EXPECT_TRUE(d->llm_connect_button->isEnabled());
    click(d->save_button);
    EXPECT_EQ(secrets->value("openrouter_key"), openrouter.issued_key());
    EXPECT_EQ(secrets->value("nanogpt_key"), "nano-stored");
}

// The browser from SetUp completes the sign-in by itself, so no visit() is needed. OpenRouter is
// still the provider shown when the key comes, so it goes straight into the field.
TEST_F(AiPageTest, TheOpenRouterSignInFillsTheFieldOnly) {
    auto d = open_ai();
    click(d->llm_connect_button);
    ASSERT_TRUE(QTest::qWaitFor([&] { return d->openrouter_worker == nullptr; }, WAIT_MS));
    EXPECT_EQ(d->llm_key_edit->text(), openrouter.issued_key());
    EXPECT_EQ(d->llm_status_line->text(), success("Connected - API key acquired. Click Save Settings to keep it."));
    EXPECT_FALSE(secrets->contains("openrouter_key")) << "stored only by Save";
}

// A key the credential store refuses: its own text, never the key; the
// window stays open and the other settings are written.
TEST_F(AiPageTest, KeysTheStoreRefusesKeepTheWindowOpen) {
    // Made before the window, so messages logged while it opens, while the keys are typed and
    // while it saves are all searched for the keys.
    AllLogs log;
    auto d = open_ai();
    type_into(d->llm_key_edit, "sk-or-secret-123");
    type_into(d->elevenlabs_key_edit, "xi-secret-456");
    // An ordinary setting changed along with the keys; finding it stored below shows that the
    // refused keys did not stop the rest of the save.
    click_box(d->llm_categorization_box);
    // From here the store refuses writes with this reason, which the message box has to pass on to
    // the user.
    secrets->write_error = "The keyring is locked.";
    click(d->save_button);
    EXPECT_TRUE(d->isVisible());
    EXPECT_NE(d->result(), QDialog::Accepted);
    // Two keys are refused but one box is expected, naming both services.
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].title, "API Key Not Saved");
    EXPECT_TRUE(boxes[0].text.contains("The keyring is locked.")) << boxes[0].text.toStdString();
    EXPECT_TRUE(boxes[0].text.contains("your ElevenLabs key")) << boxes[0].text.toStdString();
    EXPECT_TRUE(boxes[0].text.contains("your OpenRouter key")) << boxes[0].text.toStdString();
    // Looks for each typed key in the box and in the log, debug messages included, since an error
    // text or a log line could easily carry the value that failed.
    for (const QString &secret : {QString("sk-or-secret-123"), QString("xi-secret-456")}) {
        EXPECT_FALSE(boxes[0].text.contains(secret));
        EXPECT_FALSE(AllLogs::text().contains(secret));
    }
    EXPECT_TRUE(QSettings().value("enable_llm_categorization").toBool());

    // Once the store takes them, Save closes the window.
    secrets->write_error.clear();
    // Nothing is typed again: the refused keys must still be in the open window for this second
    // Save to store them.
    click(d->save_button);
    EXPECT_EQ(d->result(), QDialog::Accepted);
    EXPECT_EQ(secrets->value("openrouter_key"), "sk-or-secret-123");
    EXPECT_EQ(secrets->value("elevenlabs_key"), "xi-secret-456");
}

} // namespace
} // namespace qv
