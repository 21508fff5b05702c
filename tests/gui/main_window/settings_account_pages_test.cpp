// The Settings window's Account and Google Drive pages against the fake
// account service and the fake Google on 127.0.0.1, driven with clicks: the
// sign-in through the test browser, the balance, sign-out, and the Drive
// connect, reconnect and disconnect with their failures.
#include "core/acquisition/gdrive.h"
#include "core/net/credits.h"
#include "fakes/fake_browser.h"
#include "fakes/fake_google.h"
#include "gui/theme/icons.h"
#include "gui/theme/theme.h"
#include "gui/workers/oauth_worker.h"
#include "settings_fixture.h"
#include "support/loopback_http_server.h"

#include <QLabel>
#include <QPushButton>
#include <QTimer>

namespace qv {
namespace {

using test::free_port;
using test::HttpRequest;
using test::HttpResponse;
using test::LoopbackHttpServer;
using test::WAIT_MS;

// What a status line shows: the text in the colour, with the icon when named.
void expect_status(const QLabel *line, const QString &text, const char *colour, const QString &icon = {}) {
    // A fatal assertion in a void helper returns from this helper only. It keeps the lines below
    // from reading a null label, but the calling test carries on after it.
    ASSERT_NE(line, nullptr);
    // Visibility is asked relative to the window, so a label passes when neither it nor a parent
    // below the window is hidden, even if the window itself is not on screen.
    EXPECT_TRUE(line->isVisibleTo(line->window())) << text.toStdString();
    // Without an icon the label must hold the bare text. With one it must equal the markup
    // icon_text() builds from the same icon, text and colour at size 12, so a change of size in
    // the dialog has to be repeated here.
    EXPECT_EQ(line->text(), icon.isEmpty() ? text : icons::icon_text(icon, text, css(colour), 12));
    EXPECT_TRUE(line->styleSheet().contains(css(colour), Qt::CaseInsensitive)) << line->styleSheet().toStdString();
}

// An error line: the "x" icon first, the text (holding `part`) in the error colour.
void expect_error(const QLabel *line, const QString &part) {
    // Building the markup with an empty text leaves just the icon part. This works as a prefix
    // only while icon_text() puts the text last, with nothing closing after it.
    const QString icon_prefix = icons::icon_text("x", QString(), css(Colors::ERROR), 12);
    EXPECT_TRUE(line->text().startsWith(icon_prefix)) << line->text().toStdString();
    // The line holds rich text, so the expected part is escaped before the search; a quote in it,
    // for instance, appears there as &quot;.
    EXPECT_TRUE(line->text().contains(part.toHtmlEscaped())) << line->text().toStdString();
    EXPECT_TRUE(line->styleSheet().contains(css(Colors::ERROR), Qt::CaseInsensitive));
}

// Fixture that swaps the dialog's outside connections for local ones. The seams are set through
// static functions of SettingsDialog, so a test that changes them does so before open().
class AccountPageTest : public test::SettingsTest {
protected:
    void SetUp() override {
        SettingsTest::SetUp();
        SettingsDialog::ConnectionSeams seams;
        seams.browser = browser.opener();
        SignInTuning tuning;
        // A single port, picked afresh for each test. ClosingTheWindowCancelsAWaitingSignIn relies
        // on this list having a front entry to know which port to watch.
        tuning.ports = {free_port()};
        tuning.poll = std::chrono::milliseconds(20);
        seams.sign_in = tuning;
        SettingsDialog::set_connection_seams(seams);
        account.set_balance(1250);
    }
    // As a fixture member it outlives the dialog, which is a local of the test body and so is
    // destroyed first.
    test::FakeBrowser browser;
};

TEST_F(AccountPageTest, SignInSwitchesThePageAndASecondPressStartsNothing) {
    auto d = open();
    EXPECT_EQ(d->nav->currentItem()->text(), "Account");
    EXPECT_TRUE(shown(d->sign_in_button));
    EXPECT_FALSE(shown(d->sign_out_button));
    EXPECT_FALSE(shown(d->credits_group));
    EXPECT_FALSE(shown(d->account_status_line));

    click(d->sign_in_button);
    EXPECT_FALSE(d->sign_in_button->isEnabled());
    // The slot is called directly because the button is disabled by now and a click would not
    // reach it. This tests the slot's own guard, not just the button's state.
    d->_connect_quivolt();  // a second press while the sign-in runs
    ASSERT_TRUE(QTest::qWaitFor([&] { return shown(d->sign_out_button); }, WAIT_MS));
    browser.join();
    EXPECT_EQ(browser.opened().size(), 1u) << "one sign-in only";
    EXPECT_EQ(account.server().requests_to("/auth/start").size(), 1u);
    EXPECT_FALSE(shown(d->sign_in_button));
    // The button is hidden at this point but must be enabled again, or it would come back unusable
    // after the sign-out below.
    EXPECT_TRUE(d->sign_in_button->isEnabled());
    EXPECT_FALSE(shown(d->account_status_line)) << "the page shows no account e-mail";
    EXPECT_TRUE(shown(d->credits_group));
    EXPECT_EQ(d->balance_label->text(), "Balance: -") << "no balance cached yet";

    // The fetch turns the 1250 set in SetUp() into "1,250" on the label, while the cache keeps the
    // plain number.
    click(d->refresh_credits_button);
    ASSERT_TRUE(QTest::qWaitFor([&] { return d->balance_label->text() == "Balance: 1,250 credits"; }, WAIT_MS));
    EXPECT_EQ(cached_balance(), std::optional<qint64>(1250));

    click(d->sign_out_button);
    // Nothing is waited for after the click, so signing out has to clear the client and switch the
    // page before the click returns.
    EXPECT_FALSE(account_client()->is_signed_in());
    EXPECT_TRUE(shown(d->sign_in_button));
    EXPECT_FALSE(shown(d->credits_group));
}

// A credential store that does not answer (a keyring waiting on its unlock
// prompt) never holds the window up: Settings opens with what is known and
// fills in the sign-in and the keys once the store answers.
TEST_F(AccountPageTest, SettingsOpenWhileTheCredentialStoreIsSilent) {
    sign_in_before();
    // Installed after sign_in_before(), and declared before the dialog so that the dialog is gone
    // before the store is. The next line copies the refresh token from the ordinary fake store
    // into this one.
    test::ScopedSilentSecretStore silent;
    silent->entries.put("refresh_token", secrets->value("refresh_token"));
    silent->entries.put("elevenlabs_key", "el-own");
    silent->entries.put(gdrive::REFRESH_TOKEN_SECRET, "1//drive-refresh");
    int turns = 0;
    QTimer ticker;
    // A zero interval fires each time the event loop has worked off its pending events, so the
    // count shows whether the GUI thread is still turning.
    ticker.setInterval(0);
    QObject::connect(&ticker, &QTimer::timeout, [&] { ++turns; });
    ticker.start();

    auto d = open();
    EXPECT_TRUE(shown(d->sign_in_button)) << "the sign-in is not known yet";
    show_section(*d, "Google Drive");
    show_section(*d, "AI");
    EXPECT_TRUE(d->elevenlabs_key_edit->text().isEmpty());
    EXPECT_FALSE(d->gdrive_status_line->text().contains("Connected"));
    // The baseline is taken after opening, so turns made during open() do not count. If it were 3,
    // the wait below would need the counter to reach 54.
    const int opened_at = turns;
    ASSERT_TRUE(QTest::qWaitFor([&] { return turns > opened_at + 50; }, WAIT_MS)) << "the window stopped turning";
    // Zero calls on the GUI thread means the store was read from elsewhere, which is why its
    // silence cannot block the window. The count is checked again after the answer.
    EXPECT_EQ(silent->gui_thread_calls, 0);

    silent->answer();
    // The values reach the page through the event loop after the answer, so each one is waited for
    // instead of being read at once.
    ASSERT_TRUE(QTest::qWaitFor([&] { return d->elevenlabs_key_edit->text() == "el-own"; }, WAIT_MS));
    ASSERT_TRUE(QTest::qWaitFor([&] { return d->gdrive_status_line->text().contains("Connected"); }, WAIT_MS));
    show_section(*d, "Google Drive");
    EXPECT_TRUE(shown(d->gdrive_disconnect_button));
    show_section(*d, "Account");
    ASSERT_TRUE(QTest::qWaitFor([&] { return shown(d->sign_out_button); }, WAIT_MS));
    EXPECT_EQ(silent->gui_thread_calls, 0);
}

TEST_F(AccountPageTest, AFailedSignInShowsItsTextAsAnError) {
    account.set_sign_in_outcome(test::FakeAccountService::SignInOutcome::Error, "Account suspended");
    auto d = open();
    click(d->sign_in_button);
    // The press disables the button, so its being enabled again marks the end of the attempt,
    // whatever the outcome.
    ASSERT_TRUE(QTest::qWaitFor([&] { return d->sign_in_button->isEnabled(); }, WAIT_MS));
    expect_error(d->account_status_line, "Account suspended");
    EXPECT_TRUE(shown(d->sign_in_button));
    EXPECT_FALSE(shown(d->credits_group));
}

// Closing the window while the browser sign-in waits ends the wait: its
// loopback port is free again long before the sign-in's own time limit.
TEST_F(AccountPageTest, ClosingTheWindowCancelsAWaitingSignIn) {
    // Starts from the seams SetUp() stored, so the port and the short poll stay and only the
    // browser changes.
    SettingsDialog::ConnectionSeams seams = SettingsDialog::connection_seams();
    seams.browser = browser.opener(false);  // the user never comes back
    const quint16 port = seams.sign_in->ports.front();
    SettingsDialog::set_connection_seams(seams);
    auto d = open();
    click(d->sign_in_button);
    // Closing before the browser was asked for would prove little: the port could be free simply
    // because the sign-in had not got that far.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !browser.opened().empty(); }, WAIT_MS));
    d->reject();
    d.reset();
    EXPECT_TRUE(QTest::qWaitFor([port] { return test::port_is_free(port); }, WAIT_MS));
    EXPECT_FALSE(account_client()->is_signed_in());
}

TEST_F(AccountPageTest, ASignedInUserSeesTheCachedBalanceUntilTheFetchRewritesIt) {
    sign_in_before();
    // The cached 7 differs from the server's 1234567, so the label can reach the awaited text only
    // through a fetch.
    QSettings().setValue(CREDITS_BALANCE_CACHE_SETTING, 7);
    account.set_balance(1234567);
    auto d = open();
    EXPECT_TRUE(shown(d->sign_out_button));
    EXPECT_FALSE(shown(d->sign_in_button));
    // The fetch started at opening; the cached value shows until it answers.
    ASSERT_TRUE(QTest::qWaitFor([&] { return d->balance_label->text() == "Balance: 1,234,567 credits"; }, WAIT_MS));

    // A failing refresh leaves the text as it was.
    account.server().route("GET", "/credits", [](const HttpRequest &) { return HttpResponse::text(500, "down"); });
    click(d->refresh_credits_button);
    EXPECT_EQ(d->balance_label->text(), "Balance: 1,234,567 credits");
}

// ---- Google Drive -------------------------------------------------------------------

class DrivePageTest : public AccountPageTest {
protected:
    // Extends the seams the account fixture has just stored, so both flows share one fake browser.
    // The base SetUp() must therefore run first.
    void SetUp() override {
        AccountPageTest::SetUp();
        ASSERT_TRUE(google.install());
        SettingsDialog::ConnectionSeams seams = SettingsDialog::connection_seams();
        gdrive::FlowOptions flow;
        flow.ports = {free_port()};
        flow.step = std::chrono::milliseconds(20);
        seams.gdrive_flow = flow;
        SettingsDialog::set_connection_seams(seams);
    }
    void TearDown() override {
        // Undone in the reverse order of SetUp(): the fake Google goes before the account fixture
        // it was installed on top of.
        test::FakeGoogle::uninstall();
        AccountPageTest::TearDown();
    }
    // Connects through the page and waits for the outcome.
    void connect_drive(SettingsDialog &d) {
        show_section(d, "Google Drive");
        click(d.gdrive_connect_button);
        // The dialog's worker pointer is null again once the flow has ended, in success or
        // failure, so callers check the message line to tell which.
        ASSERT_TRUE(QTest::qWaitFor([&] { return d.gdrive_worker == nullptr; }, WAIT_MS));
    }
    test::FakeGoogle google;
};

TEST_F(DrivePageTest, ConnectReconnectAndDisconnect) {
    struct Case {
        const char *what;
        int about_status;
        QString status;
    };
    // The status 500 case makes the account lookup fail after consent. The connection must still
    // succeed, with the status line falling back to "Connected" without an address.
    for (const Case &c : {Case{"e-mail known", 200, "Connected as player@example.com"},
                          Case{"e-mail unknown", 500, "Connected"}}) {
        SCOPED_TRACE(c.what);
        google.set_email("player@example.com");
        google.set_about_status(c.about_status);
        // Each case opens its own dialog and ends disconnected, which is what lets the next one
        // begin at "Not connected".
        auto d = open();
        show_section(*d, "Google Drive");
        expect_status(d->gdrive_status_line, "Not connected", Colors::TEXT_SECONDARY);
        EXPECT_EQ(d->gdrive_connect_button->text(), "Connect Google Drive");
        EXPECT_FALSE(shown(d->gdrive_disconnect_button));

        connect_drive(*d);
        expect_status(d->gdrive_message_line,
                      "Connected - Google Drive is now available in the Downloader tab's Source dropdown.",
                      Colors::SUCCESS, "check");
        expect_status(d->gdrive_status_line, c.status, Colors::SUCCESS, "check");
        EXPECT_EQ(d->gdrive_connect_button->text(), "Reconnect");
        EXPECT_TRUE(shown(d->gdrive_disconnect_button));
        EXPECT_TRUE(d->gdrive_connect_button->isEnabled());

        // "Reconnect" runs the same flow.
        connect_drive(*d);
        EXPECT_EQ(d->gdrive_connect_button->text(), "Reconnect");

        click(d->gdrive_disconnect_button);
        expect_status(d->gdrive_message_line, "Disconnected.", Colors::TEXT_SECONDARY);
        expect_status(d->gdrive_status_line, "Not connected", Colors::TEXT_SECONDARY);
        EXPECT_FALSE(gdrive::is_connected());
        EXPECT_FALSE(shown(d->gdrive_disconnect_button));
        d->reject();
    }
}

TEST_F(DrivePageTest, FailuresAreShownAndLeaveTheStateAsItWas) {
    // A refused sign-in.
    google.set_consent(test::FakeGoogle::Consent::Deny, "access_denied");
    auto d = open();
    connect_drive(*d);
    expect_error(d->gdrive_message_line, "access_denied");
    EXPECT_TRUE(d->gdrive_connect_button->isEnabled());
    // The outcome goes to the message line, while the status line keeps telling the stored state,
    // so a refusal changes only the former.
    expect_status(d->gdrive_status_line, "Not connected", Colors::TEXT_SECONDARY);

    // A disconnect the credential store refuses.
    google.set_consent(test::FakeGoogle::Consent::Grant);
    connect_drive(*d);
    // Without a real connection there would be nothing to remove, and the failure set up next
    // would not be exercised.
    ASSERT_TRUE(gdrive::is_connected());
    // Makes the fake store fail on removal. The page must show its own prefix followed by the
    // store's words, hence the two checks on the same line.
    secrets->remove_error = "The keyring is locked.";
    click(d->gdrive_disconnect_button);
    expect_error(d->gdrive_message_line, "Could not disconnect: ");
    expect_error(d->gdrive_message_line, "The keyring is locked.");
    EXPECT_EQ(d->gdrive_connect_button->text(), "Reconnect") << "the status stays";
    EXPECT_TRUE(shown(d->gdrive_disconnect_button));
}

TEST_F(DrivePageTest, ASecondConnectWhileWaitingStartsNothingAndClosingCancelsIt) {
    SettingsDialog::ConnectionSeams seams = SettingsDialog::connection_seams();
    seams.browser = browser.opener(false);  // the user never comes back
    SettingsDialog::set_connection_seams(seams);
    auto d = open();
    show_section(*d, "Google Drive");
    click(d->gdrive_connect_button);
    // A QPointer turns null when the worker is deleted, so it can still be read after the window
    // has closed.
    QPointer<GDriveOAuthWorker> first = d->gdrive_worker;
    ASSERT_TRUE(first);
    d->_connect_gdrive();
    EXPECT_EQ(d->gdrive_worker, first.data());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !browser.opened().empty(); }, WAIT_MS));
    d->reject();
    // Checked right after reject(), with no wait in between: by the time it returns the worker
    // must be either deleted or no longer running.
    EXPECT_TRUE(!first || !first->isRunning()) << "closing ends the wait";
    EXPECT_EQ(browser.opened().size(), 1u);
}

} // namespace
} // namespace qv
