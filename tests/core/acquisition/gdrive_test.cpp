// The Google Drive connector against a fake of Google on 127.0.0.1: sign-in
// through the loopback redirect (ports, state, errors, cancel, stray
// requests, what is stored and what is never logged), access tokens (cache,
// expiry, one refresh for a burst, a revoked grant), Drive calls (the 401
// retry, paged listings with shortcuts, downloads that never leave partial
// files) and the picker page's loopback server (secret path, Host and
// Origin checks, what counts as a pick).
#include "core/acquisition/gdrive.h"
#include "core/app/log_capture.h"
#include "core/app/secrets.h"
#include "fakes/fake_browser.h"
#include "fakes/fake_google.h"
#include "fakes/memory_secret_store.h"
#include "support/temp_env.h"
#include "support/loopback_http_server.h"

#include <QDir>
#include <QFile>
#include <QSettings>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QUrlQuery>
#include <gtest/gtest.h>

#include <memory>

using namespace qv;
using namespace qv::test;

namespace {

// One raw HTTP exchange, so tests can send any Host or Origin.
QByteArray raw_request(quint16 port, const QByteArray &request) {
    // Blocks until the server closes the connection or stays silent for five seconds; the last
    // read picks up bytes that came in together with the close. Tests call this from inside the
    // browser opener, while connect() or run_picker() is still waiting for that opener to return,
    // so the server has to answer in the meantime. Without a connection the answer is empty.
    QTcpSocket s;
    s.connectToHost(QHostAddress::LocalHost, port);
    if (!s.waitForConnected(5000)) return {};
    s.write(request);
    s.waitForBytesWritten(5000);
    QByteArray answer;
    while (s.state() == QAbstractSocket::ConnectedState && s.waitForReadyRead(5000)) answer += s.readAll();
    answer += s.readAll();
    return answer;
}

QByteArray get(quint16 port, const QString &path, const QByteArray &host) {
    return raw_request(port, "GET " + path.toUtf8() + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
}

QByteArray post(quint16 port, const QString &path, const QByteArray &host, const QByteArray &origin,
                const QByteArray &body) {
    QByteArray req = "POST " + path.toUtf8() + " HTTP/1.1\r\nHost: " + host + "\r\n";
    // An empty origin leaves the header out altogether, which is not the same as sending it blank.
    if (!origin.isEmpty()) req += "Origin: " + origin + "\r\n";
    req += "Content-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
    return raw_request(port, req);
}

// "HTTP/1.1 " is nine characters long, so the three digits of the status start at offset 9. An
// empty answer gives 0, which matches no expected status.
int status_of(const QByteArray &answer) { return answer.mid(9, 3).toInt(); }

// Uses a free port unless the test names its own, so that the tests do not depend on the flow's
// four fixed ports. The 1 ms step keeps the waits between checks short.
gdrive::FlowOptions fast(std::vector<quint16> ports = {}) {
    gdrive::FlowOptions o;
    o.ports = ports.empty() ? std::vector<quint16>{free_port()} : std::move(ports);
    o.step = std::chrono::milliseconds(1);
    return o;
}

} // namespace

// Starts without a connection, as the sign-in tests need. Tests of tokens, listings and downloads
// call connect_account() first.
class GDriveTest : public TempEnvTest {
protected:
    void SetUp() override {
        TempEnvTest::SetUp();
        ASSERT_TRUE(google.install());
    }
    void TearDown() override {
        FakeGoogle::uninstall();
        TempEnvTest::TearDown();
    }
    // Puts the grant straight into the store without a sign-in. No access token is cached by this,
    // so the first Drive call has to refresh, and the refresh counts in the tests include that
    // one.
    void connect_account() { secrets->put(gdrive::REFRESH_TOKEN_SECRET, google.refresh_token()); }

    ScopedMemorySecretStore secrets;
    FakeGoogle google;
};

// ---- sign-in ----------------------------------------------------------------

TEST_F(GDriveTest, ConnectStoresTheGrantAndEmailAndLogsNoSecret) {
    // The capture has to stand before connect() runs, or the sign-in's own log lines would be
    // missed.
    LogCapture log;
    FakeBrowser browser;
    QStringList statuses;
    // join() follows at once, so that the browser's visit is over before the pages it received are
    // read.
    const auto r = gdrive::connect(browser.opener(), [&](const QString &s) { statuses << s; }, nullptr,
                                   gdrive::CONNECT_TIMEOUT, fast());
    browser.join();
    ASSERT_TRUE(r) << r.error().toStdString();
    EXPECT_EQ(*r, "player@example.com");
    EXPECT_EQ(secrets->value(gdrive::REFRESH_TOKEN_SECRET), google.refresh_token());
    EXPECT_EQ(QSettings().value(gdrive::EMAIL_KEY).toString(), "player@example.com");
    EXPECT_TRUE(gdrive::is_connected());
    EXPECT_EQ(gdrive::connected_email(), "player@example.com");
    EXPECT_EQ(statuses, QStringList({"Opening your browser to sign in with Google…",
                                     "Waiting for you to approve access in the browser…", "Finishing the connection…",
                                     "Connected to Google Drive."}));

    // The authorisation address carries its parameters in the documented order.
    const QUrl auth(browser.opened().at(0));
    QStringList keys;
    for (const auto &[k, v] : QUrlQuery(auth).queryItems()) keys << k;
    EXPECT_EQ(keys, QStringList({"client_id", "redirect_uri", "response_type", "scope", "code_challenge",
                                 "code_challenge_method", "state", "access_type", "prompt"}));
    // The scope is compared fully decoded, because its reserved characters may be percent-encoded
    // in the address. The 32 characters of state are what ties a redirect to this one attempt.
    EXPECT_EQ(QUrlQuery(auth).queryItemValue("scope", QUrl::FullyDecoded), gdrive::SCOPE);
    EXPECT_EQ(QUrlQuery(auth).queryItemValue("state").size(), 32);
    ASSERT_EQ(browser.pages().size(), 1u);
    EXPECT_EQ(browser.pages()[0].status, 200);
    EXPECT_TRUE(browser.pages()[0].body.contains("Connected to Google Drive"));

    // The access token of the exchange is cached: no refresh follows.
    const auto token = gdrive::get_access_token();
    ASSERT_TRUE(token);
    EXPECT_EQ(google.refresh_count(), 0);

    // Read only after get_access_token(), so that call is covered too. The first check demands a
    // line that must be there; without it the four checks for absent secrets would also pass on an
    // empty log.
    const QString logged = log.text();
    EXPECT_TRUE(logged.contains("Google Drive OAuth: Connected to Google Drive."));
    EXPECT_FALSE(logged.contains(google.refresh_token()));
    EXPECT_FALSE(logged.contains(*token));
    EXPECT_FALSE(logged.contains("fake-code"));
    EXPECT_FALSE(logged.contains("fake-secret"));
}

TEST_F(GDriveTest, ConnectFailuresStoreNothing) {
    struct Case {
        const char *name;
        FakeGoogle::Consent consent;
        std::optional<HttpResponse> exchange;
        QString want;
    };
    // Denied consent comes back in the redirect, so that row needs no exchange reply. The next two
    // rows each leave out one of the two tokens and get the same error, as a connection needs
    // both. The last shows that Google's error code and its description are joined in the message.
    const Case cases[] = {
        {"error parameter", FakeGoogle::Consent::Deny, std::nullopt, "access_denied"},
        {"no refresh token", FakeGoogle::Consent::Grant,
         HttpResponse::json(200, R"({"access_token":"ya29.only","expires_in":3600})"),
         "Google did not return the expected tokens; try again."},
        {"no access token", FakeGoogle::Consent::Grant, HttpResponse::json(200, R"({"refresh_token":"1//r"})"),
         "Google did not return the expected tokens; try again."},
        {"exchange refused", FakeGoogle::Consent::Grant,
         HttpResponse::json(400, R"({"error":"invalid_request","error_description":"Missing verifier"})"),
         "Google token exchange failed: invalid_request Missing verifier"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Both settings are made anew for each row, and an empty override puts back the fake's
        // normal exchange, so no row inherits the reply of the one before. The rows share one
        // store, which must still be empty after each.
        google.set_consent(c.consent);
        google.set_exchange_override(c.exchange);
        FakeBrowser browser;
        const auto r = gdrive::connect(browser.opener(), {}, nullptr, gdrive::CONNECT_TIMEOUT, fast());
        browser.join();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.want);
        EXPECT_FALSE(secrets->contains(gdrive::REFRESH_TOKEN_SECRET));
        EXPECT_FALSE(QSettings().contains(gdrive::EMAIL_KEY));
        // Only a denied consent reaches the redirect as an error, and then the browser must be
        // told. In the other rows the redirect itself is good and the failure lies in the exchange
        // behind it, so the page is left open here.
        if (c.consent != FakeGoogle::Consent::Grant) {
            ASSERT_EQ(browser.pages().size(), 1u);
            EXPECT_EQ(browser.pages()[0].status, 400);
            EXPECT_TRUE(browser.pages()[0].body.contains("Authorisation failed"));
        }
    }
}

TEST_F(GDriveTest, AGrantThatCannotBeStoredFailsTheConnect) {
    // Google has granted access by then, and only the last step, storing the refresh token, fails.
    // The error is shown to the user, so it must not contain the token, and no email may be left
    // behind that would suggest a connection.
    secrets->write_error = "The keyring is locked.";
    FakeBrowser browser;
    const auto r = gdrive::connect(browser.opener(), {}, nullptr, gdrive::CONNECT_TIMEOUT, fast());
    browser.join();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().startsWith("Could not store the Google Drive connection: ")) << r.error().toStdString();
    EXPECT_FALSE(r.error().contains(google.refresh_token()));
    EXPECT_FALSE(gdrive::is_connected());
    EXPECT_FALSE(QSettings().contains(gdrive::EMAIL_KEY));
}

TEST_F(GDriveTest, ConnectTakesTheFirstFreePortAndNamesAllFourWhenNoneIs) {
    // Three busy ports: the fourth is used.
    std::vector<std::unique_ptr<QTcpServer>> busy;
    // Each listener asks for port 0, so the system picks a free one, and the list keeps the
    // listeners alive so that those ports stay taken. The free port goes last; reaching it shows
    // that the ports are tried in order until one works.
    std::vector<quint16> ports;
    for (int i = 0; i < 3; ++i) {
        busy.push_back(std::make_unique<QTcpServer>());
        ASSERT_TRUE(busy.back()->listen(QHostAddress::LocalHost, 0));
        ports.push_back(busy.back()->serverPort());
    }
    ports.push_back(free_port());
    FakeBrowser browser;
    const auto r = gdrive::connect(browser.opener(), {}, nullptr, gdrive::CONNECT_TIMEOUT, fast(ports));
    browser.join();
    ASSERT_TRUE(r) << r.error().toStdString();
    // The redirect address has to name the port that is really being listened on, here the fourth,
    // or the browser would come back to someone else's server.
    const QUrl redirect(QUrlQuery(QUrl(browser.opened().at(0))).queryItemValue("redirect_uri", QUrl::FullyDecoded));
    EXPECT_EQ(redirect.port(), ports[3]);
    EXPECT_EQ(redirect.host(), "127.0.0.1");
    EXPECT_EQ(redirect.path(), "/callback");

    // All four of the flow's own ports busy.
    busy.clear();
    // A port that cannot be bound here is already held by another program, which serves just as
    // well: all four are busy either way.
    for (quint16 p : gdrive::CALLBACK_PORTS) {
        auto s = std::make_unique<QTcpServer>();
        if (s->listen(QHostAddress::LocalHost, p)) busy.push_back(std::move(s));
    }
    bool opened = false;
    // Called without options, so the flow's own port list is used. The opener must not run,
    // because a sign-in page whose redirect nobody receives would lead nowhere.
    const auto none = gdrive::connect([&](const QString &) { return opened = true; });
    ASSERT_FALSE(none);
    EXPECT_TRUE(none.error().startsWith("Could not start the local sign-in helper on any of the ports "
                                        "(8781, 8782, 8783, 8784). Close whatever is using them and try again. "
                                        "(last error: "))
        << none.error().toStdString();
    EXPECT_FALSE(opened);
}

TEST_F(GDriveTest, CancelEndsTheWaitAndFreesThePort) {
    std::atomic_bool cancel{false};
    const quint16 port = free_port();
    gdrive::FlowOptions options;
    options.ports = {port};  // the real 0.5 s step
    // The opener itself sets the flag, so the cancel is already there when the wait begins. It has
    // to be noticed at a step of the wait and not at the end of the long timeout, and the listener
    // must be gone by the time connect() returns, so that the next attempt can use the port.
    const auto r = gdrive::connect(
        [&](const QString &) {
            cancel = true;
            return true;
        },
        {}, &cancel, gdrive::CONNECT_TIMEOUT, options);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Authorization cancelled.");
    EXPECT_TRUE(port_is_free(port));
}

TEST_F(GDriveTest, OnlyAGetOfTheCallbackWithThisAttemptsStateCountsAsTheRedirect) {
    FakeBrowser browser;
    QList<int> stray;
    bool idle_closed = false;
    // Everything in here happens while the flow is listening and before the real visit. The port
    // is known only from the redirect address inside the sign-in address.
    auto opener = [&](const QString &url) {
        const quint16 port =
            QUrl(QUrlQuery(QUrl(url)).queryItemValue("redirect_uri", QUrl::FullyDecoded)).port();
        // A browser's icon request and a POST to the callback come first.
        stray << status_of(get(port, "/favicon.ico?code=evil&state=x", "127.0.0.1"));
        // The path is right but the method is not, and the answer is the same 404 as for an
        // unknown path.
        stray << status_of(post(port, "/callback?code=evil", "127.0.0.1", "", "{}"));
        // Callbacks that are not this attempt's are answered and ignored.
        stray << status_of(get(port, "/callback?code=evil&state=wrong", "127.0.0.1"));
        // An error with the wrong state must not end the attempt the way a real denial does, or
        // any stray request could break off a sign-in.
        stray << status_of(get(port, "/callback?error=access_denied&state=wrong", "127.0.0.1"));
        stray << status_of(get(port, "/callback", "127.0.0.1"));
        const QString state = QUrlQuery(QUrl(url)).queryItemValue("state", QUrl::FullyDecoded);
        // Here the state is the right one, but neither a code nor an error comes with it, so there
        // is nothing to act on and the wait goes on.
        stray << status_of(get(port, "/callback?state=" + state, "127.0.0.1"));
        // A connection that says nothing is closed by the server.
        QTcpSocket idle;
        idle.connectToHost(QHostAddress::LocalHost, port);
        // No byte is sent, so only a time limit on the server's side can end this connection. If
        // there were none, a single silent client could keep the server busy for good.
        idle_closed = idle.waitForConnected(5000) && idle.waitForDisconnected(20000);
        browser.visit(url);
        return true;
    };
    const auto r = gdrive::connect(opener, {}, nullptr, gdrive::CONNECT_TIMEOUT, fast());
    browser.join();
    ASSERT_TRUE(r) << r.error().toStdString();
    // In order: the icon request and the POST get 404, then come four 400s, for a code with the
    // wrong state, an error with the wrong state, no parameters at all, and a state on its own.
    // The success above shows that the genuine redirect was still accepted after all six.
    EXPECT_EQ(stray, QList<int>({404, 404, 400, 400, 400, 400}));
    EXPECT_TRUE(idle_closed);
    EXPECT_EQ(secrets->value(gdrive::REFRESH_TOKEN_SECRET), google.refresh_token());
}

TEST_F(GDriveTest, ConnectRefusesWithoutBuildValuesOrBrowser) {
    // Empty build values mean that there is no client to sign in with. This is found before the
    // browser opens, so the user never lands on a page that cannot work.
    gdrive::set_credentials_override(gdrive::BuildCredentials{});
    bool opened = false;
    auto r = gdrive::connect([&](const QString &) { return opened = true; }, {}, nullptr, gdrive::CONNECT_TIMEOUT,
                             fast());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), gdrive::NO_CLIENT_TEXT);
    EXPECT_FALSE(opened);

    gdrive::set_credentials_override(FakeGoogle::credentials());
    // The port is fixed in advance so that the test can ask about it afterwards: a browser that
    // will not open must not leave the listener running.
    const quint16 port = free_port();
    r = gdrive::connect([](const QString &) { return false; }, {}, nullptr, gdrive::CONNECT_TIMEOUT, fast({port}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Could not open a web browser for authorization.");
    EXPECT_TRUE(port_is_free(port));
}

TEST_F(GDriveTest, EmailThatCannotBeReadLeavesTheStoredOne) {
    QSettings().setValue(gdrive::EMAIL_KEY, "old@example.com");
    // Only the lookup of the email fails; the grant is already good. connect() therefore succeeds
    // with an empty email, and the address stored earlier is kept, not overwritten with nothing.
    google.set_about_status(500);
    FakeBrowser browser;
    const auto r = gdrive::connect(browser.opener(), {}, nullptr, gdrive::CONNECT_TIMEOUT, fast());
    browser.join();
    ASSERT_TRUE(r) << r.error().toStdString();
    EXPECT_EQ(*r, "");
    EXPECT_TRUE(gdrive::is_connected());
    EXPECT_EQ(gdrive::connected_email(), "old@example.com");
}

// ---- access tokens ----------------------------------------------------------

TEST_F(GDriveTest, AccessTokenIsCachedUntilItsLastMinute) {
    EXPECT_EQ(gdrive::get_access_token().error(), gdrive::NOT_CONNECTED_TEXT);
    EXPECT_TRUE(gdrive::is_not_connected(gdrive::get_access_token().error()));
    connect_account();

    // The first call mints a token and the second takes it from the cache, so one refresh serves
    // both.
    const auto a = gdrive::get_access_token();
    const auto b = gdrive::get_access_token();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b);
    EXPECT_EQ(google.refresh_count(), 1);
    EXPECT_NE(*gdrive::get_access_token(true), *a);  // forced: always minted
    EXPECT_EQ(google.refresh_count(), 2);

    // A token that lives 60 s or less is minted again at each use.
    google.set_expires_in(60);
    // Forced, because the token in the cache was issued with a longer life and would still be
    // used. This is refresh 3. The new token has 60 seconds, which already counts as its last
    // minute, so the next plain call makes refresh 4 and returns another token.
    const auto c = gdrive::get_access_token(true);
    const auto d = gdrive::get_access_token();
    ASSERT_TRUE(c && d);
    EXPECT_NE(*c, *d);
    EXPECT_EQ(google.refresh_count(), 4);
}

// Covers threads that ask while a refresh is running as well as those that come later and find the
// token cached; neither may start a second refresh.
TEST_F(GDriveTest, ABurstOfCallersCausesOneRefresh) {
    connect_account();
    std::vector<std::unique_ptr<QThread>> threads;
    std::mutex m;
    std::set<QString> got;
    // The lambdas hold references to the mutex and the set, so every thread is waited for before
    // these locals go. A failure is put into the set as text: one entry means that all eight got
    // the same answer, and the last check shows that it is a token and not a shared error.
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back(QThread::create([&] {
            const auto t = gdrive::get_access_token();
            std::lock_guard l(m);
            got.insert(t ? *t : QStringLiteral("error: ") + t.error());
        }));
        threads.back()->start();
    }
    for (auto &t : threads) t->wait();
    EXPECT_EQ(google.refresh_count(), 1);
    EXPECT_EQ(got.size(), 1u);
    EXPECT_TRUE(google.issued_tokens().count(*got.begin()));
}

TEST_F(GDriveTest, RefreshFailuresKeepTheGrantStored) {
    connect_account();
    // Even a revoked grant stays in the store, so is_connected() still says yes. It tells whether
    // a grant is stored, not whether Google still honours it, and the message sends the user to
    // reconnect.
    google.revoke_grant();
    auto r = gdrive::get_access_token();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "Your Google Drive connection has expired or was revoked. Reconnect in Settings → Google Drive.");
    EXPECT_TRUE(gdrive::is_connected());

    // Another refusal shows its detail.
    gdrive::set_credentials_override(gdrive::BuildCredentials{"other", "x", "k", "1"});
    r = gdrive::get_access_token();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Could not refresh Google Drive access: invalid_client Unknown client.");

    // Tokens never go to a plain-http address off this machine.
    gdrive::Endpoints e = google.endpoints();
    e.token = "http://example.com/token";
    gdrive::set_endpoints(e);
    r = gdrive::get_access_token();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().startsWith("Refusing to send Google credentials to example.com")) << r.error().toStdString();
}

TEST_F(GDriveTest, DriveCallRetriesOnceWithAFreshToken) {
    connect_account();
    google.set_children("root", {{"f1", "Bass.wav", "audio/wav"}});
    google.fail_next_with_401(1);
    auto r = gdrive::list_folder();
    ASSERT_TRUE(r) << r.error().toStdString();
    EXPECT_EQ(r->size(), 1u);
    EXPECT_EQ(google.refresh_count(), 2);  // the first token, then the forced one

    // The first 401 meets the cached token and the second meets the fresh one. There is no third
    // try, so a lasting refusal ends in an error and not in a loop.
    google.fail_next_with_401(2);
    r = gdrive::list_folder();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Google Drive request failed: Invalid Credentials");

    gdrive::Endpoints e = google.endpoints();
    // Drive calls carry the access token, so their address falls under the same rule as the token
    // address.
    e.drive_root = "http://example.com/drive/v3";
    gdrive::set_endpoints(e);
    r = gdrive::list_folder();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().startsWith("Refusing to send Google credentials")) << r.error().toStdString();
}

// ---- listing ----------------------------------------------------------------

TEST_F(GDriveTest, ListingStopsAtTheCapAndResolvesShortcuts) {
    connect_account();
    std::vector<FakeGoogle::Entry> many;
    // 2500 entries at 200 a page would take 13 requests. The listing stops at 2000, which is
    // exactly ten full pages, and the request count shows that no eleventh page is fetched just to
    // be thrown away.
    for (int i = 0; i < 2500; ++i) many.push_back({QString("id%1").arg(i), QString("Stem %1.wav").arg(i), "audio/wav"});
    google.set_children("big", many);
    auto r = gdrive::list_folder("big");
    ASSERT_TRUE(r) << r.error().toStdString();
    EXPECT_EQ(r->size(), 2000u);
    EXPECT_EQ(google.server().requests_to("/drive/v3/files").size(), 10u);

    // The folder id holds a quote and a backslash, which would end or distort the quoted string in
    // a Drive query. Both must be escaped: it's\x goes out as it\'s\\x.
    google.set_children("it's\\x", {
        {"s1", "Song shortcut", gdrive::SHORTCUT_MIME, 0, "target-folder", gdrive::FOLDER_MIME},
        {"s2", "Lost shortcut", gdrive::SHORTCUT_MIME, 0, "", ""},
        {"a1", "Keys.flac", "audio/flac", 12345},
    });
    r = gdrive::list_folder("it's\\x");
    ASSERT_TRUE(r) << r.error().toStdString();
    EXPECT_EQ(google.listed_queries().back(), R"('it\'s\\x' in parents and trashed=false)");
    ASSERT_EQ(r->size(), 3u);
    // A shortcut is replaced by its target's id and type, so a shortcut to a folder can be opened
    // like the folder itself. It keeps its own name, which is the one the user sees in Drive.
    EXPECT_EQ((*r)[0].id, "target-folder");
    EXPECT_EQ((*r)[0].name, "Song shortcut");
    EXPECT_TRUE((*r)[0].is_folder());
    EXPECT_EQ((*r)[1].id, "s2");  // no target: the shortcut's own id
    EXPECT_EQ((*r)[1].mime_type, "");
    EXPECT_EQ((*r)[2].size, 12345);
    EXPECT_EQ((*r)[2].modified, "2024-05-01T10:00:00.000Z");
    const HttpRequest req = google.server().requests_to("/drive/v3/files").back();
    // Folders come first, so a listing cut off at the cap loses files before it loses folders.
    // Natural order puts "Stem 2" ahead of "Stem 10".
    EXPECT_EQ(req.query.queryItemValue("orderBy"), "folder,name_natural");
    EXPECT_EQ(req.query.queryItemValue("pageSize"), "200");
    EXPECT_EQ(req.query.queryItemValue("fields", QUrl::FullyDecoded), gdrive::LIST_FIELDS);
}

TEST(GDriveFileKinds, AudioByTypeOrName) {
    struct Case {
        const char *name;
        const char *mime;
        bool audio, folder;
    };
    // Either sign is enough: an audio ending in any case under a general type, or an audio type on
    // a name without an ending. "wav" without a dot is a plain name and not an ending, and a
    // folder is never audio.
    const Case cases[] = {
        {"Bass.WAV", "application/octet-stream", true, false},
        {"Take 3", "audio/mpeg", true, false},
        {"notes.txt", "text/plain", false, false},
        {"Song", gdrive::FOLDER_MIME, false, true},
        {"x.opus", "", true, false},
        {"wav", "", false, false},
    };
    for (const Case &c : cases) {
        gdrive::GDriveFile f{"id", c.name, c.mime};
        EXPECT_EQ(f.is_audio(), c.audio) << c.name;
        EXPECT_EQ(f.is_folder(), c.folder) << c.name;
    }
}

// ---- downloads --------------------------------------------------------------

TEST_F(GDriveTest, DownloadsLeaveAWholeFileOrNone) {
    connect_account();
    const QByteArray bytes(5000, 'x');
    struct Case {
        const char *name;
        FakeGoogle::Media how;
        std::optional<qint64> declared;
        qint64 cap;
        QString want_error;  // empty: success
    };
    // The third row declares one byte more than the cap but has a body of only 5000 bytes, so it
    // can fail only on the declared size. The fourth declares nothing, so the bytes must be
    // counted as they arrive and 5000 runs past the cap of 4000. "*" accepts any error text, since
    // a dropped connection has no fixed wording.
    const Case cases[] = {
        {"declared", FakeGoogle::Media::Declared, std::nullopt, gdrive::MAX_STEM_BYTES, ""},
        {"undeclared", FakeGoogle::Media::Undeclared, std::nullopt, gdrive::MAX_STEM_BYTES, ""},
        {"declared one byte over the cap", FakeGoogle::Media::Declared, gdrive::MAX_STEM_BYTES + 1,
         gdrive::MAX_STEM_BYTES, "File too large (2.1 GB)"},
        {"undeclared over the cap", FakeGoogle::Media::Undeclared, std::nullopt, 4000,
         "Download exceeded the size limit"},
        {"dropped mid-body", FakeGoogle::Media::DropMidBody, std::nullopt, gdrive::MAX_STEM_BYTES, "*"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        google.set_media("f1", bytes, c.how, c.declared);
        const QString dest = path(QString("out/%1.wav").arg(c.name));
        QDir().mkpath(path("out"));
        std::vector<std::pair<qint64, qint64>> progress;
        const Status s = gdrive::download_file("f1", dest, [&](qint64 w, qint64 t) { progress.push_back({w, t}); },
                                               c.cap);
        if (c.want_error.isEmpty()) {
            ASSERT_TRUE(s) << s.error().toStdString();
            EXPECT_EQ(read_all(dest), bytes);
            ASSERT_FALSE(progress.empty());
            EXPECT_EQ(progress.back().first, 5000);
            // The total is 0 when the server gave no length, so a progress display must not divide
            // by it. The bytes written end at 5000 either way.
            EXPECT_EQ(progress.back().second, c.how == FakeGoogle::Media::Declared ? 5000 : 0);
        } else {
            ASSERT_FALSE(s);
            if (c.want_error != "*") { EXPECT_EQ(s.error(), c.want_error); }
            EXPECT_FALSE(QFile::exists(dest));
        }
        // Checked after success as well as failure: the temporary file must be gone in every case.
        EXPECT_FALSE(QFile::exists(dest + ".part"));
    }
    // A missing file is the request's failure.
    const Status missing = gdrive::download_file("nope", path("out/none.wav"));
    // The reason Google gives is passed on; a missing file is not reported as an empty download.
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Google Drive request failed: File not found.");
}

// ---- picker -----------------------------------------------------------------

TEST(GDrivePickerPage, ScriptValuesCannotCloseTheScript) {
    // An HTML parser ends a script at the first "</script>", even inside a quoted string. Written
    // as "<\/" the sequence is hidden from it, while JavaScript still reads the same text.
    EXPECT_EQ(gdrive::_js_literal("a</script>b\"c"), R"("a<\/script>b\"c")");
    const QByteArray page = gdrive::_picker_page("tok</script><script>alert(1)", "key", "123",
                                                 "http://127.0.0.1:8785", "/secret");
    // The raw string needs the x delimiter because the text itself contains )" and would otherwise
    // end there.
    EXPECT_TRUE(page.contains(R"x(const TOKEN = "tok<\/script><script>alert(1)";)x"));
    EXPECT_FALSE(page.contains("tok</script>"));
    EXPECT_TRUE(page.contains(R"(const ORIGIN = "http://127.0.0.1:8785";)"));
    EXPECT_TRUE(page.contains("<title>Pick from Google Drive - Quivolt</title>"));
    EXPECT_TRUE(page.contains("Pick a song folder, or individual audio files"));
    // Checks that the template's placeholders were filled in and do not reach the browser as text.
    EXPECT_FALSE(page.contains("%TEAL"));
    EXPECT_FALSE(page.contains("%MARK%"));
}

TEST(GDriveErrorDetail, FromGoogleReplies) {
    struct Case {
        int status;
        QByteArray body;
        QString want;
    };
    // The rows run from the most to the least helpful text: the message inside "error", the whole
    // "error" object when it has no message, OAuth's error with its description, the description
    // alone, then any other JSON as it is. A body that is not JSON gets the status in front and is
    // cut at 300 characters, so 400 "z" become 300.
    const Case cases[] = {
        {403, R"({"error":{"code":403,"message":"Rate limit"}})", "Rate limit"},
        {403, R"({"error":{"code":403}})", R"({"code":403})"},
        {400, R"({"error":"invalid_grant","error_description":"Bad"})", "invalid_grant Bad"},
        {400, R"({"error_description":"Only a description"})", "Only a description"},
        {400, R"({"other":1})", R"({"other":1})"},
        {502, "<html>Bad gateway</html>", "HTTP 502: <html>Bad gateway</html>"},
        {500, QByteArray(400, 'z'), "HTTP 500: " + QString(300, 'z')},
    };
    for (const Case &c : cases) EXPECT_EQ(gdrive::_error_detail(c.status, c.body), c.want) << c.body.toStdString();
}

// Adds a scripted browser to the Drive fixture, so that a test can send requests the real page
// would never send.
class GDrivePicker : public GDriveTest {
protected:
    // Runs the picker; `browser` plays the browser with raw requests against
    // (port, secret path, Host) and returns whether one was opened.
    Result<std::vector<gdrive::GDriveFile>> pick(
        const std::function<void(quint16, const QString &, const QByteArray &)> &browser,
        std::chrono::milliseconds timeout = gdrive::PICKER_TIMEOUT, const std::atomic_bool *cancel = nullptr) {
        // The picker needs a grant before it starts. The test that expects a refusal without one
        // therefore calls run_picker() directly.
        connect_account();
        return gdrive::run_picker(
            [&](const QString &url) {
                opened = url;
                const QUrl u(url);
                QString base = u.path();
                base.chop(1);  // the page lives at "{base}/"
                browser(quint16(u.port()), base, u.authority().toUtf8());
                return true;
            },
            {}, cancel, timeout, fast());
    }
    QString opened;
};

TEST_F(GDrivePicker, ServesThePageOnlyUnderItsSecretPathAndHost) {
    QList<int> statuses;
    QByteArray page;
    const auto r = pick([&](quint16 port, const QString &base, const QByteArray &host) {
        const QByteArray answer = get(port, base + "/", host);
        statuses << status_of(answer);
        page = answer;
        // "index.html" is a second name for the page, and a query string does not matter.
        statuses << status_of(get(port, base + "/index.html?x=1", host));
        statuses << status_of(get(port, "/", host));
        statuses << status_of(get(port, "/index.html", host));
        statuses << status_of(get(port, base + "/other", host));
        statuses << status_of(get(port, base + "/", "evil.example:" + QByteArray::number(port)));
        statuses << status_of(get(port, base + "/", "localhost:" + QByteArray::number(port)));
        // Ends the picker. Without it pick() would go on waiting until its long timeout.
        post(port, base + "/cancel", host, "http://" + host, "{}");
    });
    ASSERT_TRUE(r) << r.error().toStdString();
    EXPECT_EQ(statuses, QList<int>({200, 200, 404, 404, 404, 403, 403}));
    EXPECT_TRUE(page.contains("Content-Type: text/html; charset=utf-8"));
    EXPECT_TRUE(page.contains("Content-Length: "));
    // The picker fetched a single access token in this test, so the first one issued is the one
    // the page must carry.
    const QString token = *google.issued_tokens().begin();
    EXPECT_TRUE(page.contains("const TOKEN = \"" + token.toUtf8() + "\";"));
    // The secret path is long and random, and the page's origin has no path.
    const QUrl u(opened);
    EXPECT_EQ(u.host(), "127.0.0.1");
    EXPECT_GE(u.path().size(), 30);
    // An origin is scheme, host and port only; with the secret path attached it would match no
    // browser's idea of the page's origin.
    EXPECT_TRUE(page.contains("const ORIGIN = \"http://127.0.0.1:" + QByteArray::number(u.port()) + "\";"));
}

TEST_F(GDrivePicker, WhatCountsAsAPick) {
    struct Case {
        const char *name;
        QString path;  // below the secret path
        bool own_origin;
        QByteArray body;
        QString want;  // ids joined, "timeout" when the picker kept waiting
    };
    // In the first row the entry without an id is dropped and the size, sent as a string, is read
    // as a number. A body that is not JSON or has no "docs" still ends the picker, as an empty
    // pick. An unknown path or a foreign origin does not count as an answer, so the picker waits
    // on until it times out.
    const Case cases[] = {
        {"picked docs", "/picked", true,
         R"({"docs":[{"id":"a","name":"Bass.wav","mimeType":"audio/wav","sizeBytes":"42"},)"
         R"({"id":"","name":"no id"},{"id":"b","name":"Song","mimeType":"application/vnd.google-apps.folder"}]})",
         "a,b"},
        {"not JSON", "/picked", true, "not json", ""},
        {"no docs", "/picked", true, R"({"other":1})", ""},
        {"cancel", "/cancel", true, "{}", ""},
        {"other path", "/elsewhere", true, "{}", "timeout"},
        {"other origin", "/picked", false, R"({"docs":[{"id":"x"}]})", "timeout"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int status = 0;
        // 30 ms is enough because the request is made before the wait matters: a valid pick is
        // already in, and the rows that must time out do so quickly.
        const auto r = pick(
            [&](quint16 port, const QString &base, const QByteArray &host) {
                status = status_of(post(port, base + c.path, host,
                                        c.own_origin ? "http://" + host : QByteArray("http://evil.example"), c.body));
            },
            std::chrono::milliseconds(30));
        if (c.want == "timeout") {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), "Timed out waiting for the Drive picker.");
            // Only that the request was not accepted is fixed here, not which refusal it got.
            EXPECT_NE(status, 200);
            continue;
        }
        ASSERT_TRUE(r) << r.error().toStdString();
        EXPECT_EQ(status, 200);
        QStringList ids;
        for (const auto &f : *r) ids << f.id;
        EXPECT_EQ(ids.join(","), c.want);
        if (c.want == "a,b") {
            // Compares all fields at once, so the modification time, which the picker's reply
            // lacks, must be empty.
            EXPECT_EQ((*r)[0], (gdrive::GDriveFile{"a", "Bass.wav", "audio/wav", 42, ""}));
            EXPECT_TRUE((*r)[1].is_folder());
        }
    }
}

TEST_F(GDrivePicker, NeedsAConnectionAndStopsOnCancel) {
    bool opened_browser = false;
    // Without a grant there is no token to put into the page, so this fails before any browser
    // opens.
    auto r = gdrive::run_picker([&](const QString &) { return opened_browser = true; });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), gdrive::NOT_CONNECTED_TEXT);
    EXPECT_FALSE(opened_browser);

    std::atomic_bool cancel{false};
    quint16 port = 0;
    // The cancel comes from inside the opener and nothing is posted, so only the flag can end the
    // picker. Its port must be free again on return.
    r = pick([&](quint16 p, const QString &, const QByteArray &) {
        port = p;
        cancel = true;
    }, gdrive::PICKER_TIMEOUT, &cancel);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Picker cancelled.");
    EXPECT_TRUE(port_is_free(port));
}

// ---- disconnect -------------------------------------------------------------

TEST_F(GDriveTest, DisconnectRevokesAndForgetsEvenWhenGoogleIsAway) {
    connect_account();
    QSettings().setValue(gdrive::EMAIL_KEY, "player@example.com");
    // Mints a token so that the cache is filled. After disconnect() the same call must say that
    // there is no connection; if only the stored grant were removed, the cached token would still
    // be handed out.
    ASSERT_TRUE(gdrive::get_access_token());
    EXPECT_TRUE(gdrive::disconnect());
    EXPECT_EQ(google.revoked(), std::vector<QString>{google.refresh_token()});
    EXPECT_FALSE(gdrive::is_connected());
    EXPECT_EQ(gdrive::connected_email(), "");
    EXPECT_EQ(gdrive::get_access_token().error(), gdrive::NOT_CONNECTED_TEXT);

    connect_account();
    gdrive::Endpoints e = google.endpoints();
    // Nothing listens on this port, so the revocation request cannot succeed. The user can still
    // disconnect on this machine without Google's answer.
    e.revocation = QString("http://127.0.0.1:%1/revoke").arg(free_port());
    gdrive::set_endpoints(e);
    EXPECT_TRUE(gdrive::disconnect());
    EXPECT_FALSE(gdrive::is_connected());
}

// A grant the credential store will not delete stays connected, and says so.
TEST_F(GDriveTest, ADisconnectTheStoreRefusesFailsWithItsReason) {
    connect_account();
    QSettings().setValue(gdrive::EMAIL_KEY, "player@example.com");
    // Reading the store still works; only the deletion is refused. The grant is therefore still
    // there, and the email must stay with it, so that the settings go on showing the connection
    // that exists.
    secrets->remove_error = "The keyring is locked.";
    const Status s = gdrive::disconnect();
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().contains("The keyring is locked.")) << s.error().toStdString();
    EXPECT_TRUE(gdrive::is_connected());
    EXPECT_EQ(gdrive::connected_email(), "player@example.com");
}
