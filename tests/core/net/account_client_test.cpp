/*
 * Runs the account client against a fake account service on this machine, from browser sign-in
 * through token refresh and API requests to sign-out. A sign-in opens a local callback port, hands
 * the browser a start address naming that port and a one-time state, and waits for the tokens to
 * come back. The access token then lives in the session file and the refresh token in the
 * credential store, and the tests check both after each success or failure. Where a fake browser
 * is used, it must be joined before its pages are read.
 */
#include "fakes/account_fixture.h"
#include "fakes/fake_browser.h"
#include "core/util/atomic_file.h"
#include "support/loopback_http_server.h"

#include <QDateTime>
#include <QFile>
#include <QSettings>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>
#include <QUrlQuery>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

using namespace qv;
using namespace qv::test;
using nlohmann::json;

namespace {

// Limits the callback server to the given ports and shortens the wait slice to 1 ms, so that waits
// in the tests end quickly.
SignInTuning fast(std::vector<quint16> ports) {
    SignInTuning t;
    t.ports = std::move(ports);
    t.poll = std::chrono::milliseconds(1);
    return t;
}

// Reads back the port the client announced in the start address, which is the port its callback
// server really got.
quint16 port_of(const QString &start_url) {
    return QUrlQuery(QUrl(start_url)).queryItemValue("port").toUShort();
}

} // namespace

class AccountClientTest : public AccountFixture {};

TEST_F(AccountClientTest, ServiceRootsComeFromTheEnvironmentWithoutTrailingSlash) {
    // Two slashes, to show that all trailing ones go and not just the last. Paths are appended to
    // this root, so a leftover slash would be doubled.
    env.set("QUIVOLT_API_URL", "https://accounts.example.test//");
    EXPECT_EQ(service_root_from_env(), "https://accounts.example.test");
    // Built while the variable is set, because the addresses checked below derive from it.
    AccountClient c;
    EXPECT_EQ(c.ai_base_url(), "https://accounts.example.test/ai/v1");
    EXPECT_EQ(c.buy_credits_url(), "https://accounts.example.test/account");
    env.unset("QUIVOLT_API_URL");
    EXPECT_EQ(service_root_from_env(), QString::fromLatin1(DEFAULT_API_URL));
}

TEST_F(AccountClientTest, AccessTokenExpiryUsesExpWithSixtySecondMargin) {
    // A fixed time passed in by hand keeps the margin cases exact, whatever the clock says.
    const qint64 now = 1'800'000'000;
    const auto jwt = [](const json &p) { return FakeAccountService::make_jwt(p); };
    // A token is expired when exp is at most now + 60, so now + 60 is expired and now + 61 is not.
    // A readable payload without exp counts as 0 and is expired. Tokens that cannot be decoded, or
    // whose exp is no number, count as not expired, which leaves the verdict to the service.
    const struct {
        QString token;
        bool expired;
        const char *what;
    } cases[] = {
        {jwt({{"sub", "u"}}), true, "no exp counts as 0"},
        {jwt({{"exp", now + 60}}), true, "exactly at the margin"},
        {jwt({{"exp", now + 61}}), false, "just past the margin"},
        {jwt({{"exp", now - 5}}), true, "in the past"},
        {jwt({{"exp", "soon"}}), false, "non-numeric exp"},
        {"opaque-token", false, "opaque token without a dot"},
        {"a.!!!not-base64!!!.c", false, "bad base64"},
        {"a." + QString::fromLatin1(QByteArray("not json").toBase64(QByteArray::Base64UrlEncoding)) + ".c", false,
         "bad json"},
    };
    for (const auto &c : cases) EXPECT_EQ(access_token_expired(c.token, now), c.expired) << c.what;
}

TEST_F(AccountClientTest, SignInWithBrowserStoresSessionAndRefreshToken) {
    FakeBrowser browser;
    std::vector<QString> statuses;
    const quint16 port = free_port();
    const auto err = client->sign_in(browser.opener(), [&](const QString &s) { statuses.push_back(s); }, nullptr,
                                     std::chrono::seconds(30), fast({port}));
    // The fake browser's visit has to end before its recorded pages are read.
    browser.join();
    ASSERT_TRUE(err.ok()) << err.error().toStdString();

    ASSERT_EQ(browser.opened().size(), 1u);
    const QUrl start(browser.opened()[0]);
    // The query is removed here because port and state change with each run; they are checked
    // separately.
    EXPECT_EQ(start.toString(QUrl::RemoveQuery), fake.base_url() + "/auth/start");
    EXPECT_EQ(port_of(browser.opened()[0]), port);
    // The state ties the callback to this sign-in. It is random, so only its length can be
    // checked.
    EXPECT_EQ(QUrlQuery(start).queryItemValue("state").size(), 32);
    EXPECT_EQ(statuses, (std::vector<QString>{"Opening your browser to sign in…", "Waiting for sign-in…"}));

    ASSERT_EQ(browser.pages().size(), 1u);
    EXPECT_EQ(browser.pages()[0].status, 200);
    EXPECT_TRUE(browser.pages()[0].body.contains("Your Quivolt account is connected."));
    // The callback address carries tokens, so the answer must not be cached.
    EXPECT_EQ(browser.pages()[0].header("Cache-Control"), "no-store");

    EXPECT_TRUE(client->is_signed_in());
    EXPECT_EQ(secret("refresh_token"), fake.last_issued_refresh());
    const json session = read_session();
    // Comparing the whole object also proves that the refresh token is not in the file, only the
    // note that the credential store holds it.
    EXPECT_EQ(session, (json{{"access", client->cached_access_token().toStdString()}, {"keyring", true}}));
    EXPECT_FALSE(client->cached_access_token().isEmpty());
    const auto perms = QFile::permissions(client->session_path());
    EXPECT_TRUE(perms & QFileDevice::ReadOwner);
    // The file contains an access token, so no other user may read or write it.
    EXPECT_FALSE(perms & (QFileDevice::ReadGroup | QFileDevice::ReadOther | QFileDevice::WriteGroup |
                          QFileDevice::WriteOther));
    // A backup copy would keep an access token on disk beside the real file.
    EXPECT_FALSE(QFile::exists(client->session_path() + ".bak"));
    EXPECT_EQ(crumbs(), std::vector<QString>{"account.sign_in"});
    // The port is free again.
    EXPECT_TRUE(port_is_free(port));
}

TEST_F(AccountClientTest, SignInListensOnTheNextFreePort) {
    // Two listening sockets hold their ports for the whole test, so the client has to move on to
    // the third one.
    QTcpServer busy1, busy2;
    ASSERT_TRUE(busy1.listen(QHostAddress::LocalHost, 0));
    ASSERT_TRUE(busy2.listen(QHostAddress::LocalHost, 0));
    const quint16 third = free_port();
    FakeBrowser browser;
    const auto err = client->sign_in(browser.opener(), {}, nullptr, std::chrono::seconds(30),
                                     fast({busy1.serverPort(), busy2.serverPort(), third}));
    browser.join();
    ASSERT_TRUE(err.ok()) << err.error().toStdString();
    EXPECT_EQ(port_of(browser.opened().at(0)), third);
}

TEST_F(AccountClientTest, SignInFailsWhenNoPortCanBeBound) {
    QTcpServer busy;
    ASSERT_TRUE(busy.listen(QHostAddress::LocalHost, 0));
    FakeBrowser browser;
    const auto err = client->sign_in(browser.opener(), {}, nullptr, std::chrono::seconds(30), fast({busy.serverPort()}));
    ASSERT_FALSE(err.ok());
    EXPECT_TRUE(err.error().startsWith("Could not start the local sign-in callback server (last error: "))
        << err.error().toStdString();
    // The port is bound before the browser is opened; otherwise the user would sign in with
    // nothing listening for the answer.
    EXPECT_TRUE(browser.opened().empty());
}

TEST_F(AccountClientTest, SignInCallbackFailuresBecomeErrors) {
    // The first outcome sends no refresh token back, which counts as cancelled or denied. The
    // second carries an error text with markup in it.
    const struct {
        FakeAccountService::SignInOutcome outcome;
        QString error;
        QString expected;
    } cases[] = {
        {FakeAccountService::SignInOutcome::AccessOnly, {}, "Sign-in was cancelled or denied."},
        {FakeAccountService::SignInOutcome::Error, "Your account is locked & <b>closed</b>",
         "Your account is locked & <b>closed</b>"},
    };
    for (const auto &c : cases) {
        fake.set_sign_in_outcome(c.outcome, c.error);
        FakeBrowser browser;
        const auto err = client->sign_in(browser.opener(), {}, nullptr, std::chrono::seconds(30), fast({free_port()}));
        browser.join();
        ASSERT_FALSE(err.ok());
        // The caller gets the text unchanged, while the page shown in the browser must not contain
        // it as live markup.
        EXPECT_EQ(err.error(), c.expected);
        ASSERT_EQ(browser.pages().size(), 1u);
        EXPECT_EQ(browser.pages()[0].status, 400);
        EXPECT_TRUE(browser.pages()[0].body.contains("Sign-in failed"));
        EXPECT_FALSE(browser.pages()[0].body.contains("<b>"));
        EXPECT_FALSE(client->is_signed_in());
    }
}

TEST_F(AccountClientTest, CallbackWithoutTheOneTimeStateIsIgnored) {
    FakeBrowser browser;
    // Both start as default replies and are overwritten in the opener, before the real visit
    // begins.
    HttpResult forged = HttpReply{}, replay = HttpReply{};
    QString start;
    // Sends two forged callbacks while the sign-in is waiting, then lets the real browser visit
    // finish it.
    auto opener = [&](const QString &url) {
        start = url;
        const QString cb = QStringLiteral("http://127.0.0.1:%1/callback").arg(port_of(url));
        HttpCall call;
        // Complete tokens with a wrong state; the second request leaves the state out altogether.
        call.url = cb + "?access=evil&refresh=evil&state=wrong";
        forged = CurlHttpClient().send(call);  // the callback server has its own thread
        call.url = cb + "?access=evil&refresh=evil";
        replay = CurlHttpClient().send(call);
        browser.visit(url);
        return true;
    };
    const auto err = client->sign_in(opener, {}, nullptr, std::chrono::seconds(30), fast({free_port()}));
    browser.join();
    ASSERT_TRUE(err.ok()) << err.error().toStdString();
    ASSERT_TRUE(forged && replay);
    // Each forged callback is refused on its own and does not end the wait, or the genuine one
    // could not have succeeded afterwards.
    EXPECT_EQ(forged->status, 400);
    EXPECT_EQ(replay->status, 400);
    EXPECT_EQ(secret("refresh_token"), fake.last_issued_refresh());
    EXPECT_NE(client->cached_access_token(), "evil");
}

TEST_F(AccountClientTest, SignInFailsWhenNoBrowserOpens) {
    // An opener that returns false ends the sign-in at once instead of running into the 30 second
    // limit.
    const auto err = client->sign_in([](const QString &) { return false; }, {}, nullptr, std::chrono::seconds(30),
                                     fast({free_port()}));
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err.error(), "Could not open a web browser for sign-in.");
}

TEST_F(AccountClientTest, CancelEndsTheWaitAndFreesThePort) {
    std::atomic_bool cancel{false};
    const quint16 port = free_port();
    auto status = [&](const QString &s) {
        // Cancelling on this status places the cancel after the port is bound and the browser
        // opened. The 300 second limit keeps a timeout from being mistaken for it.
        if (s == "Waiting for sign-in…") cancel = true;
    };
    const auto err = client->sign_in([](const QString &) { return true; }, status, &cancel, std::chrono::seconds(300),
                                     fast({port}));
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err.error(), "Sign-in cancelled.");
    EXPECT_TRUE(port_is_free(port));
}

TEST_F(AccountClientTest, SignInTimesOutAfterTheLimit) {
    // The opener claims success but nobody visits, so only the 5 ms limit can end the wait.
    const auto err = client->sign_in([](const QString &) { return true; }, {}, nullptr, std::chrono::milliseconds(5),
                                     fast({free_port()}));
    ASSERT_FALSE(err.ok());
    EXPECT_EQ(err.error(), "Timed out waiting for sign-in.");
}

TEST_F(AccountClientTest, WorkerReportsCancelThroughItsErrorSignal) {
    WorkerThread thread("SignIn");
    auto *worker = new QuivoltAuthWorker;
    SignInTuning tuning;  // the real half-second wait slice
    tuning.ports = {free_port()};
    worker->set_tuning(tuning);
    worker->set_browser_opener([worker](const QString &) {
        // Cancels from within the opener, before the wait begins. The request must be remembered,
        // not lost when waiting starts.
        worker->cancel();
        return true;
    });
    // Both spies are attached before the thread starts, so that early signals are not missed.
    QSignalSpy errors(worker, &QuivoltAuthWorker::error);
    QSignalSpy statuses(worker, &QuivoltAuthWorker::status);
    thread.start(worker);
    // Emitted on the worker's thread, maybe before a spy.wait() would start.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !errors.isEmpty(); }, 20000));
    EXPECT_EQ(errors.at(0).at(0).toString(), "Sign-in cancelled.");
    // Opening and waiting were both announced, so the cancel took effect only at the wait.
    EXPECT_EQ(statuses.size(), 2);
}

namespace {
// What a settings window does with a sign-in: listens to it while it is open.
class SignInWindow : public QObject {
public:
    QStringList seen;
    void start(WorkerThread &thread, QuivoltAuthWorker *worker) {
        // Passing this as the context object makes Qt drop the connection when the window is
        // destroyed. Without it the lambda could write to a deleted window.
        connect(worker, &QuivoltAuthWorker::status, this, [this](const QString &s) { seen << s; });
        connect(worker, &QuivoltAuthWorker::error, this, [this](const QString &s) { seen << s; });
        thread.start(worker);
    }
};
} // namespace

TEST_F(AccountClientTest, ClosingTheWindowOrStoppingTheThreadMidSignInNeitherAbortsNorHangs) {
    // The browser opens and nobody ever comes back: the sign-in waits.
    std::promise<void> waiting;
    // The future lets the test wait until the sign-in has really reached the browser step.
    auto started = waiting.get_future();
    auto waiting_worker = [&] {
        auto *w = new QuivoltAuthWorker;
        w->set_tuning(fast({free_port()}));
        w->set_browser_opener([&waiting](const QString &) {
            // A promise can be set only once, so this relies on the opener being called once per
            // sign-in.
            waiting.set_value();
            return true;
        });
        return w;
    };
    {
        // The inner scope makes the thread's destructor run while the worker is still waiting for
        // a callback.
        WorkerThread thread("SignIn");
        auto *window = new SignInWindow;
        auto *worker = waiting_worker();
        window->start(thread, worker);
        // Deleting the window earlier could miss the case under test, where the sign-in is already
        // under way.
        ASSERT_EQ(started.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        delete window;  // the settings window closes mid-wait
        // The worker waits on; stopping its thread cancels it.
    }
    // Here the thread has ended; reaching this line is the test.

    // The default opener asks the GUI thread; a GUI thread that stops the
    // worker thread instead of serving that request must not deadlock.
    WorkerThread thread("SignIn");
    auto *worker = new QuivoltAuthWorker;
    worker->set_tuning(fast({free_port()}));
    std::promise<void> asked;
    auto opening = asked.get_future();
    // The direct connection runs the lambda on the emitting thread as the signal is sent. This
    // thread is about to block and serves no events.
    QObject::connect(worker, &QuivoltAuthWorker::status, worker, [&asked](const QString &s) {
        if (s == "Opening your browser to sign in…") asked.set_value();
    }, Qt::DirectConnection);
    thread.start(worker);
    ASSERT_EQ(opening.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    thread.shutdown();  // the browser request is still queued for this thread
}

TEST_F(AccountClientTest, TokenWithoutExpIsRefreshedBeforeUse) {
    const QString stale = FakeAccountService::make_jwt({{"sub", "u"}});
    // Stores a session whose access token has no exp, which counts as expired.
    sign_in_with(stale);
    const QString token = client->get_access_token();
    EXPECT_FALSE(token.isEmpty());
    EXPECT_NE(token, stale);
    EXPECT_EQ(client->cached_access_token(), token);
    EXPECT_EQ(fake.server().requests_to("/auth/refresh").size(), 1u);
    // A fresh JWT is used as it is.
    EXPECT_EQ(client->get_access_token(), token);
    EXPECT_EQ(fake.server().requests_to("/auth/refresh").size(), 1u);
}

TEST_F(AccountClientTest, OpaqueTokenIsUsedUntilTheServiceRejectsIt) {
    sign_in_with("opaque-but-fine");
    EXPECT_EQ(client->get_access_token(), "opaque-but-fine");
    // Nothing in an opaque token tells its expiry, so the client does not refresh ahead of use.
    EXPECT_TRUE(fake.server().requests_to("/auth/refresh").empty());
}

TEST_F(AccountClientTest, RefreshAnswersDecideWhetherTheSessionSurvives) {
    // Server errors say nothing about the token, so 500 and 503 keep the session. 401 and 403 mean
    // the service refused it, and the session ends.
    const struct {
        int status;
        bool signed_in_after;
    } cases[] = {{503, true}, {500, true}, {401, false}, {403, false}};
    for (const auto &c : cases) {
        sign_in_with(expired_jwt());
        // Each round checks the breadcrumbs of its own refresh only.
        clear_breadcrumbs();
        fake.set_refresh_status(c.status);
        const auto r = client->refresh_access();
        // An answered refusal is not an error: the result is ok but holds no token. Only a failure
        // to reach the service gives an error.
        EXPECT_TRUE(r.ok());
        EXPECT_FALSE(r->has_value()) << c.status;
        EXPECT_EQ(client->is_signed_in(), c.signed_in_after) << c.status;
        EXPECT_EQ(QFile::exists(client->session_path()), c.signed_in_after) << c.status;
        // Session file and stored secret must go or stay together.
        EXPECT_EQ(secret("refresh_token").isEmpty(), !c.signed_in_after) << c.status;
        EXPECT_EQ(crumbs(), c.signed_in_after ? std::vector<QString>{} : std::vector<QString>{"account.session_expired"})
            << c.status;
    }
}

TEST_F(AccountClientTest, OutageKeepsTheStoredTokenAndRefreshRaisesNetworkError) {
    const QString stale = expired_jwt();
    sign_in_with(stale);
    fake.server().stop();
    // With the service down, the old token is returned rather than nothing, so an outage does not
    // look like a sign-out.
    EXPECT_EQ(client->get_access_token(), stale);
    const auto r = client->refresh_access();
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().startsWith("Network error refreshing session: ")) << r.error().toStdString();
    EXPECT_TRUE(client->is_signed_in());
}

TEST_F(AccountClientTest, ApiRequestRefreshesOnceAndRetries) {
    // The stored token looks valid to the client, so it is sent as it is and only the service's
    // 401 starts the refresh.
    sign_in_with(fake.issue_access());
    fake.expire_access_tokens();
    fake.set_balance(42);
    ApiOptions opts;
    opts.headers.append(qMakePair(QByteArray("X-Extra"), QByteArray("1")));
    const auto r = client->api_request("get", "/credits", opts);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(json::parse(r->body.toStdString())["balance"], 42);
    const auto calls = fake.server().requests_to("/credits");
    ASSERT_EQ(calls.size(), 2u);
    // The retry must carry the renewed token; sending the old one again would fail the same way.
    EXPECT_NE(calls[0].header("Authorization"), calls[1].header("Authorization"));
    // The caller's own headers have to be added to the retry as well.
    EXPECT_EQ(calls[1].header("X-Extra"), "1");
    EXPECT_EQ(fake.server().requests_to("/auth/refresh").size(), 1u);
}

TEST_F(AccountClientTest, ApiRequestReturnsTheSecond401WithoutRaising) {
    sign_in_with();
    // This route refuses any token, so even a successful refresh cannot help.
    fake.server().route("GET", "/always-401", [](const HttpRequest &) { return HttpResponse::json(401, "{}"); });
    const auto r = client->api_request("get", "/always-401");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->status, 401);
    // Exactly two requests: one retry after the refresh, then the 401 goes back to the caller
    // instead of starting a loop.
    EXPECT_EQ(fake.server().requests_to("/always-401").size(), 2u);
}

TEST_F(AccountClientTest, ApiRequestRaisesWhenTheSessionCannotBeRenewed) {
    sign_in_with();
    fake.expire_access_tokens();
    // With both tokens refused, the 401 leads to a refresh that fails too, and the session is
    // given up.
    fake.revoke_refresh_tokens();
    const auto r = client->api_request("get", "/credits");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Your session has expired. Please sign in again.");
    EXPECT_FALSE(client->is_signed_in());

    // The first half ended the session, so a new one is needed before testing the unreachable
    // service.
    sign_in_with();
    fake.server().stop();
    const auto down = client->api_request("get", "/credits");
    ASSERT_FALSE(down.ok());
    EXPECT_TRUE(down.error().startsWith("Network error contacting Quivolt: "));
}

TEST_F(AccountClientTest, FetchCreditsReadsTheBalance) {
    // Signed out: no network at all.
    auto none = client->fetch_credits();
    EXPECT_TRUE(none.ok());
    // Ok with an empty value means signed out, which callers can tell apart from a balance of 0
    // and from an error.
    EXPECT_FALSE(*none);
    EXPECT_TRUE(fake.server().requests().empty());

    sign_in_with();
    fake.set_balance(17);
    auto r = client->fetch_credits();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, 17);

    // Replaces the normal credits answer, to show that a bad status becomes an error and not an
    // empty balance.
    fake.server().route("GET", "/credits", [](const HttpRequest &) { return HttpResponse::json(500, "{}"); });
    r = client->fetch_credits();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Could not fetch your credits balance (500).");
}

TEST_F(AccountClientTest, LegacyPlaintextRefreshTokenMovesIntoTheCredentialStore) {
    // The older layout, with the refresh token in the file itself and keyring set to false.
    write_session({{"access", "a"}, {"keyring", false}, {"refresh", "legacy-refresh"}});
    // Asking for the signed-in state is what triggers the move.
    EXPECT_TRUE(client->is_signed_in());
    EXPECT_EQ(secret("refresh_token"), "legacy-refresh");
    // Once the store holds the token, the file loses its plain copy and the flag turns true.
    EXPECT_EQ(read_session(), (json{{"access", "a"}, {"keyring", true}}));
    EXPECT_TRUE(client->is_signed_in());
}

TEST_F(AccountClientTest, SignOutForgetsSessionAndSecret) {
    sign_in_with();
    EXPECT_TRUE(client->sign_out().ok());
    EXPECT_FALSE(client->is_signed_in());
    EXPECT_FALSE(QFile::exists(client->session_path()));
    EXPECT_TRUE(secret("refresh_token").isEmpty());
    EXPECT_TRUE(client->sign_out().ok());  // nothing left to remove is fine
}

TEST_F(AccountClientTest, CredentialsNeverTravelOverPlainHttpToOtherHosts) {
    // Plain http is accepted only for this machine itself, by name or by IPv4 or IPv6 loopback
    // address. The ftp row shows that a loopback host does not excuse another scheme.
    const struct {
        QString url;
        bool allowed;
    } cases[] = {
        {"https://api.example.test/x", true}, {"http://127.0.0.1:8080/x", true}, {"http://localhost/x", true},
        {"http://[::1]:9/x", true},           {"http://api.example.test/x", false}, {"ftp://127.0.0.1/x", false},
        {"not a url", false},
    };
    for (const auto &c : cases) EXPECT_EQ(credentials_allowed(c.url), c.allowed) << c.url.toStdString();

    // A plain http root on a remote host. API requests, sign-in and refresh must each refuse it,
    // since all three would carry credentials.
    auto insecure = make_client("http://accounts.example.test");
    sign_in_with();
    const auto r = insecure->api_request("get", "/credits");
    ASSERT_FALSE(r.ok());
    EXPECT_FALSE(insecure->sign_in([](const QString &) { return true; }, {}, nullptr, std::chrono::seconds(1),
                                   fast({free_port()})).ok());
    EXPECT_FALSE(insecure->refresh_access().ok());
}

TEST_F(AccountClientTest, SignInWithoutACredentialStoreKeepsNoTokenOnDisk) {
    // The browser part still succeeds; the failure comes when the refresh token is to be stored.
    store->is_available = false;
    FakeBrowser browser;
    const auto err = client->sign_in(browser.opener(), {}, nullptr, std::chrono::seconds(30), fast({free_port()}));
    browser.join();
    ASSERT_FALSE(err.ok());
    EXPECT_TRUE(err.error().startsWith("Could not store your sign-in securely: ")) << err.error().toStdString();
    EXPECT_FALSE(QFile::exists(client->session_path()));
    EXPECT_FALSE(client->is_signed_in());
    // Looks through the application settings too, in case the token was written there as a
    // fallback.
    QSettings settings;
    for (const QString &key : settings.allKeys())
        EXPECT_FALSE(settings.value(key).toString().startsWith("refresh-")) << key.toStdString();
}

TEST_F(AccountClientTest, SignInFailsWhenTheSessionFileCannotBeWritten) {
    // Starts from the real file operations and replaces only the synced write, so everything else
    // still works on disk.
    FileOps failing = default_file_ops();
    failing.write_synced = [](const QString &, const QByteArray &, int, QString *error) {
        if (error) *error = QStringLiteral("disk full");
        return false;
    };
    ScopedFileOps ops(failing);
    FakeBrowser browser;
    const auto err = client->sign_in(browser.opener(), {}, nullptr, std::chrono::seconds(30), fast({free_port()}));
    browser.join();
    ASSERT_FALSE(err.ok());
    EXPECT_TRUE(err.error().startsWith("Could not store your sign-in securely: ")) << err.error().toStdString();
    EXPECT_TRUE(err.error().contains("disk full")) << err.error().toStdString();
    EXPECT_FALSE(client->is_signed_in());
    // No token is left behind in the credential store without a session pointing at it.
    EXPECT_TRUE(secret("refresh_token").isEmpty());
    // No sign-in breadcrumb either, as the sign-in did not complete.
    EXPECT_TRUE(crumbs().empty());
}

TEST_F(AccountClientTest, SignOutReportsARefreshTokenTheStoreKept) {
    sign_in_with();
    ASSERT_TRUE(client->is_signed_in());
    // Makes the store refuse the removal while it still answers other requests.
    store->remove_error = "The keyring is locked";
    const Status r = client->sign_out();
    // The failure is reported because a refresh token remains in the store, even though the
    // session file is already gone.
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().contains("The keyring is locked")) << r.error().toStdString();
    // The session file is gone, so this computer is signed out all the same.
    EXPECT_FALSE(QFile::exists(client->session_path()));
    EXPECT_FALSE(client->is_signed_in());
}

TEST_F(AccountClientTest, SignedInStateIsReadOnceThenFollowsSessionChanges) {
    sign_in_with();
    EXPECT_TRUE(client->is_signed_in());
    // The first answer above has read the store; the count must not grow from here.
    const int reads = store->reads;
    // A credential store that stops answering is not asked again.
    store->is_available = false;
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(client->is_signed_in());
    EXPECT_EQ(store->reads, reads);
    store->is_available = true;

    EXPECT_TRUE(client->sign_out().ok());
    // The remembered answer has to follow a sign-out, and the sign-in below must turn it back.
    EXPECT_FALSE(client->is_signed_in());

    FakeBrowser browser;
    const auto err = client->sign_in(browser.opener(), {}, nullptr, std::chrono::seconds(30), fast({free_port()}));
    browser.join();
    ASSERT_TRUE(err.ok()) << err.error().toStdString();
    EXPECT_TRUE(client->is_signed_in());

    fake.set_refresh_status(401);  // a rejected refresh signs out
    // The left side runs first, so the refresh has already happened when the signed-in state is
    // read.
    EXPECT_FALSE(client->refresh_access().ok() && client->is_signed_in());
    EXPECT_FALSE(client->is_signed_in());
}

TEST_F(AccountClientTest, ConcurrentRefreshesSpendARotatingTokenOnce) {
    // A service that rotates refresh tokens: each one is good for one refresh.
    std::mutex m;
    QString current = "refresh-1";
    int serial = 1;
    std::promise<void> second_waiting;
    auto waiting = second_waiting.get_future().share();
    fake.server().route("POST", "/auth/refresh", [&](const HttpRequest &r) {
        // Hold the first refresh until the other caller has queued up behind it.
        waiting.wait_for(std::chrono::seconds(10));
        std::lock_guard lock(m);
        const json body = json::parse(r.body.toStdString(), nullptr, false);
        // Only the latest token is accepted. If both callers sent "refresh-1", the second would
        // get a 401 and end the session.
        if (!body.is_object() || body.value("refresh", "") != current.toStdString())
            return HttpResponse::json(401, R"({"error":"refresh token already used"})");
        // serial goes from 1 to 2 on the first refresh, so the client must store "refresh-2" and
        // send that next time.
        current = QStringLiteral("refresh-%1").arg(++serial);
        return HttpResponse::json(200, QByteArray::fromStdString(
                                           json{{"access", fake.issue_access().toStdString()},
                                                {"refresh", current.toStdString()}}
                                               .dump()));
    });
    AccountClient::Deps d;
    d.api_url = fake.base_url();
    d.session_dir = path("appdata");
    // Called when a caller finds a refresh already running. The promise can be set only once, so
    // the test counts on a single waiting caller.
    d.on_refresh_wait = [&] { second_waiting.set_value(); };
    AccountClient shared(d);
    store->put("refresh_token", "refresh-1");
    // An expired access token forces both threads to ask for a refresh.
    write_session({{"access", expired_jwt().toStdString()}, {"keyring", true}});

    QString a, b;
    std::thread first([&] { a = shared.get_access_token(); });
    std::thread second([&] { b = shared.get_access_token(); });
    first.join();
    second.join();
    EXPECT_FALSE(a.isEmpty());
    // The waiting caller takes the token the first one obtained instead of refreshing again.
    EXPECT_EQ(a, b);
    EXPECT_EQ(fake.server().requests_to("/auth/refresh").size(), 1u);
    EXPECT_TRUE(shared.is_signed_in());
    EXPECT_EQ(secret("refresh_token"), "refresh-2");  // the rotated token is kept
    // And it works for the next refresh.
    const auto next = shared.refresh_access();
    ASSERT_TRUE(next.ok());
    EXPECT_TRUE(next->has_value());
    EXPECT_EQ(secret("refresh_token"), "refresh-3");
}

TEST_F(AccountClientTest, RefreshTokenNeverFollowsARedirectToAnotherOrigin) {
    LoopbackHttpServer elsewhere;
    ASSERT_TRUE(elsewhere.start());
    const QString target = elsewhere.base_url() + "/auth/refresh";
    fake.server().route("POST", "/auth/refresh", [target](const HttpRequest &) {
        // Status 307 repeats the request with its method and body, so following it would hand the
        // refresh token to the other server.
        HttpResponse r = HttpResponse::text(307, {});
        r.headers.append({"Location", target.toUtf8()});
        return r;
    });
    sign_in_with(expired_jwt());
    (void)client->refresh_access();
    // The second server runs on a port of its own and so counts as another origin, though the host
    // is the same.
    EXPECT_TRUE(elsewhere.requests().empty());
    EXPECT_TRUE(client->is_signed_in());  // an unfollowed redirect is a passing failure
}
