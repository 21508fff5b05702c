/*
 * Tests the OpenRouter sign-in and the ElevenLabs key check against local fake servers. In a
 * sign-in, run_pkce_flow listens on a callback port, hands the authorisation address to an opener,
 * waits for a redirect with a code and exchanges that code for a key at the fake site. FakeBrowser
 * plays the user's browser and is joined before its pages are read. The key-check tests serve a
 * prepared answer and compare the record or error text that comes out. Several tests also check
 * that the port is free afterwards or that secrets stay out of the log.
 */
#include "core/ai/provider_connections.h"
#include "core/app/log_capture.h"
#include "fakes/fake_browser.h"
#include "fakes/fake_openrouter.h"
#include "support/temp_env.h"
#include "support/loopback_http_server.h"

#include <QLoggingCategory>
#include <QRegularExpression>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrlQuery>
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

using namespace qv;
using namespace qv::test;
using nlohmann::json;

namespace {

// Also the signal the cancel case waits for, so it has to match the flow's status text exactly.
constexpr auto kWaiting = "Waiting for browser authorization…";

// The callback address an authorisation address carries.
QUrl callback_of(const QString &auth_url) {
    return QUrl(QUrlQuery(QUrl(auth_url)).queryItemValue("callback_url", QUrl::FullyDecoded));
}

} // namespace

class OpenRouterConnect : public TempEnvTest {
protected:
    void SetUp() override {
        TempEnvTest::SetUp();
        // A fatal failure in SetUp makes gtest skip the test body, so no flow runs without its
        // fake site.
        ASSERT_TRUE(fake.start());
    }
    // Fast steps and a free ephemeral port; the site is the fake.
    openrouter::PkceOptions options(std::vector<quint16> ports = {}) const {
        openrouter::PkceOptions o;
        // A free port is looked up on each call, so two calls may give different ports. A test
        // that checks the port afterwards must keep one options object.
        o.ports = ports.empty() ? std::vector<quint16>{free_port()} : std::move(ports);
        // The wait for the browser goes by in steps of this length, so a short one keeps the tests
        // quick.
        o.step = std::chrono::milliseconds(1);
        o.site = fake.site();
        return o;
    }
    FakeOpenRouter fake;
};

TEST(OpenRouterPkce, VerifierAndChallengeFollowTheRfc) {
    // RFC 7636, appendix B.
    EXPECT_EQ(openrouter::pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
    const auto a = openrouter::generate_pkce(), b = openrouter::generate_pkce();
    // A SHA-256 digest has 32 bytes, or 256 bits. At 6 bits a character that takes 43 characters,
    // with no padding sign allowed; the verifier is held to the same form.
    static const QRegularExpression b64url("^[A-Za-z0-9_-]{43}$");
    for (const auto &p : {a, b}) {
        EXPECT_TRUE(b64url.match(p.verifier).hasMatch()) << p.verifier.toStdString();
        EXPECT_TRUE(b64url.match(p.challenge).hasMatch()) << p.challenge.toStdString();
        EXPECT_EQ(p.challenge, openrouter::pkce_challenge(p.verifier));
    }
    // Two calls must differ, since a repeated verifier would no longer tie a code to one sign-in.
    EXPECT_NE(a.verifier, b.verifier);
}

TEST(OpenRouterPkce, AuthorizationAddressIsFormEncodedInOrder) {
    // The colons and slashes of the callback are escaped, while the dash and underscore of the
    // challenge pass unchanged. Comparing the whole string also fixes the order of the parameters.
    EXPECT_EQ(openrouter::build_authorization_url("http://localhost:3000/callback", "abc-_XYZ"),
              "https://openrouter.ai/auth?callback_url=http%3A%2F%2Flocalhost%3A3000%2Fcallback"
              "&code_challenge=abc-_XYZ&code_challenge_method=S256");
}

TEST_F(OpenRouterConnect, BrowserConsentEndsInAKeyAndFreesThePort) {
    FakeBrowser browser;
    std::vector<QString> statuses;
    auto status = [&](const QString &s) {
        // Recorded before the throw, so the three entries checked below show that the flow went on
        // after each exception.
        statuses.push_back(s);
        throw std::runtime_error("a window that went away");  // ignored by the flow
    };
    const auto opts = options();
    const auto key = openrouter::run_pkce_flow(browser.opener(), status, nullptr, std::chrono::seconds(30), opts);
    // Joined before the assertions, because one that fails returns from the test at once, and
    // before the pages are read.
    browser.join();
    ASSERT_TRUE(key.ok()) << key.error().toStdString();
    EXPECT_EQ(*key, fake.issued_key());
    EXPECT_EQ(statuses, (std::vector<QString>{"Opening your browser to sign in to OpenRouter…", kWaiting,
                                              "Exchanging authorization code for an API key…"}));

    ASSERT_EQ(browser.opened().size(), 1u);
    EXPECT_EQ(callback_of(browser.opened()[0]).toString(),
              QStringLiteral("http://localhost:%1/callback").arg(opts.ports[0]));
    ASSERT_EQ(browser.pages().size(), 1u);
    EXPECT_EQ(browser.pages()[0].status, 200);
    EXPECT_TRUE(browser.pages()[0].body.contains("Connected to OpenRouter"));
    EXPECT_TRUE(browser.pages()[0].body.contains("Quivolt can now use your OpenRouter models."));

    // The fake only hands out a key for the verifier of the challenge it was given.
    const auto exchanges = fake.exchange_requests();
    ASSERT_EQ(exchanges.size(), 1u);
    const json body = json::parse(exchanges[0].body.toStdString());
    EXPECT_EQ(body["code_challenge_method"], "S256");
    EXPECT_TRUE(port_is_free(opts.ports[0]));
}

TEST_F(OpenRouterConnect, CallbackServerTakesTheFirstFreeOfItsPorts) {
    // The rest of the test names these ports by number, so a change to the list must stop it here.
    ASSERT_EQ(std::vector<quint16>(openrouter::CALLBACK_PORTS.begin(), openrouter::CALLBACK_PORTS.end()),
              (std::vector<quint16>{3000, 3001, 3002, 8765, 8766}));
    // Keeps the listening sockets alive, and so their ports busy, until the test ends.
    std::vector<std::unique_ptr<QTcpServer>> held;
    auto hold = [&](quint16 port) {
        auto s = std::make_unique<QTcpServer>();
        if (s->listen(QHostAddress::LocalHost, port)) held.push_back(std::move(s));  // else busy already
    };
    hold(3000);
    hold(3001);
    if (!port_is_free(3002)) GTEST_SKIP() << "port 3002 is in use on this machine";

    openrouter::PkceOptions real = options();
    // Keeps the fast step and the fake site, but goes back to the fixed ports under test.
    real.ports = openrouter::PkceOptions{}.ports;  // the default list
    std::atomic_bool cancel{false};
    FakeBrowser browser;
    // By the time the opener runs, the port has been chosen and is part of the address. Raising
    // cancel then ends the flow without a consent.
    auto opener = [&](const QString &url) {
        cancel = true;  // only the address matters here
        return browser.opener(false)(url);
    };
    const auto busy_two = openrouter::run_pkce_flow(opener, {}, &cancel, std::chrono::seconds(30), real);
    ASSERT_FALSE(busy_two.ok());
    EXPECT_EQ(busy_two.error(), "Authorization cancelled.");
    ASSERT_EQ(browser.opened().size(), 1u);
    EXPECT_EQ(callback_of(browser.opened()[0]).port(), 3002);

    // The first run has released 3002, so it can be held now; 3000 and 3001 are still busy from
    // before.
    for (quint16 p : {3002, 8765, 8766}) hold(p);
    // cancel is still true from the first run, so none is passed here and the error has to come
    // from the ports.
    const auto all_busy = openrouter::run_pkce_flow(opener, {}, nullptr, std::chrono::seconds(30), real);
    ASSERT_FALSE(all_busy.ok());
    // The text after "last error" comes from the system and varies, so only the fixed start and
    // the closing bracket are compared.
    EXPECT_TRUE(all_busy.error().startsWith(
        "Could not start the local callback server on any of the ports (3000, 3001, 3002, 8765, 8766). "
        "Close whatever is using them and try again. (last error: "))
        << all_busy.error().toStdString();
    EXPECT_TRUE(all_busy.error().endsWith(")"));
    EXPECT_EQ(browser.opened().size(), 1u);  // no browser for the second attempt
}

// Without a state value any local page could reach the port: a redirect
// without a code is answered and ignored, and only a code (or the user's
// cancel, or the time limit) ends the wait.
TEST_F(OpenRouterConnect, ARedirectWithoutACodeIsAnsweredAndTheWaitGoesOn) {
    // Two refusals with an error text and one redirect with neither code nor error. The second
    // text has characters that are special in addresses and in HTML, and the page must still carry
    // its fixed sentences.
    const struct {
        FakeOpenRouter::Consent consent;
        QString error;
    } cases[] = {
        {FakeOpenRouter::Consent::Deny, "access_denied"},
        {FakeOpenRouter::Consent::Deny, "User said no & closed <tab>"},
        {FakeOpenRouter::Consent::Bare, {}},
    };
    for (const auto &c : cases) {
        fake.set_consent(c.consent, c.error);
        FakeBrowser browser;
        // With steps of 1 ms the limit of 2 seconds is 2000 steps, which leaves the redirect time
        // to be answered before the wait runs out.
        const auto key = openrouter::run_pkce_flow(browser.opener(), {}, nullptr, std::chrono::seconds(2), options());
        browser.join();
        ASSERT_FALSE(key.ok());
        EXPECT_EQ(key.error(), "Timed out waiting for browser authorization.");
        ASSERT_EQ(browser.pages().size(), 1u);
        EXPECT_EQ(browser.pages()[0].status, 400);
        EXPECT_TRUE(browser.pages()[0].body.contains("Authorisation failed"));
        EXPECT_TRUE(browser.pages()[0].body.contains("You can try connecting again from Settings."));
    }
    // Checked once after the loop, so it covers the three cases together.
    EXPECT_TRUE(fake.exchange_requests().empty());
}

TEST_F(OpenRouterConnect, OnlyAGetOfTheCallbackPathWithACodeEndsTheWait) {
    FakeBrowser browser;
    HttpResult icon = HttpReply{}, posted = HttpReply{}, no_code = HttpReply{};
    bool idle_closed = false;
    // The opener runs while the callback port is listening, so it can send its probes before the
    // real consent. If a probe ended the wait, the flow would go on with the code "stray" or with
    // none, and not with the fake's key.
    auto opener = [&](const QString &url) {
        const quint16 port = callback_of(url).port();
        const QString base = QStringLiteral("http://127.0.0.1:%1").arg(port);
        HttpCall call;
        // Carries a code but on another path, so it must get a 404 and leave the wait alone.
        call.url = base + "/favicon.ico?code=stray";
        icon = CurlHttpClient().send(call);  // the callback server has its own thread
        // The right path without a code gets a 400, unlike the 404 for a wrong path or method.
        call.url = base + "/callback?error=access_denied";
        no_code = CurlHttpClient().send(call);
        // The same call object is reused and stays a POST from here on, so the two GET probes have
        // to come first.
        call.method = "POST";
        call.url = base + "/callback?code=stray";
        posted = CurlHttpClient().send(call);
        // A connection that says nothing is closed by the server.
        QTcpSocket idle;
        idle.connectToHost(QHostAddress::LocalHost, port);
        // The && skips the long wait if the connection was not made. Otherwise the server has up
        // to 20 seconds to hang up by itself.
        idle_closed = idle.waitForConnected(5000) && idle.waitForDisconnected(20000);
        // The real consent comes last, which shows that the server still accepts it after the
        // stray requests and the silent connection.
        browser.visit(url);
        return true;
    };
    const auto key = openrouter::run_pkce_flow(opener, {}, nullptr, std::chrono::seconds(60), options());
    browser.join();
    ASSERT_TRUE(key.ok()) << key.error().toStdString();
    ASSERT_TRUE(icon.ok() && posted.ok() && no_code.ok());
    EXPECT_EQ(icon->status, 404);
    EXPECT_EQ(posted->status, 404);
    EXPECT_EQ(no_code->status, 400);
    EXPECT_TRUE(idle_closed);
}

TEST_F(OpenRouterConnect, CancelTimeLimitAndNoBrowserEachFreeThePort) {
    // One options object for the whole table, so each case listens on the port the one before it
    // must have released.
    const auto opts = options();
    const quint16 port = opts.ports[0];
    std::atomic_bool cancel{false};
    auto cancel_on_wait = [&](const QString &s) {
        // Raised only once the flow reports that it is waiting, so the cancel falls into the wait
        // itself, with the port already open.
        if (s == kWaiting) cancel = true;
    };
    // Claims success but visits nothing, so only the cancel or the time limit can end the wait.
    auto opens = [](const QString &) { return true; };
    // The flows are stored as functions and run one by one in the loop below. cancel stays true
    // after the first case, so the others pass nullptr. The last opener throws an int, which is no
    // std::exception, and must end like a plain refusal.
    const struct {
        const char *what;
        std::function<Result<QString>()> run;
        QString error;
    } cases[] = {
        {"cancel", [&] { return openrouter::run_pkce_flow(opens, cancel_on_wait, &cancel, std::chrono::seconds(300), opts); },
         "Authorization cancelled."},
        // Five steps of the (fake) 1 ms step add up to the limit.
        {"time limit", [&] { return openrouter::run_pkce_flow(opens, {}, nullptr, std::chrono::milliseconds(5), opts); },
         "Timed out waiting for browser authorization."},
        {"no browser", [&] { return openrouter::run_pkce_flow([](const QString &) { return false; }, {}, nullptr,
                                                              std::chrono::seconds(30), opts); },
         "Could not open a web browser for authorization."},
        {"browser opener throws", [&] { return openrouter::run_pkce_flow([](const QString &) -> bool { throw 1; }, {},
                                                                         nullptr, std::chrono::seconds(30), opts); },
         "Could not open a web browser for authorization."},
    };
    for (const auto &c : cases) {
        const auto r = c.run();
        ASSERT_FALSE(r.ok()) << c.what;
        EXPECT_EQ(r.error(), c.error) << c.what;
        EXPECT_TRUE(port_is_free(port)) << c.what;
    }
}

TEST_F(OpenRouterConnect, KeyExchangeFailuresCarryTheProvidersDetail) {
    // The detail comes from error.message, or from error itself if that is a string; failing both,
    // the raw body is shown, as for {"error":{"code":7}} or plain text. A 200 can fail as well, by
    // not being JSON or by holding an empty key.
    const struct {
        HttpResponse answer;
        QString error;
    } cases[] = {
        {FakeOpenRouter::json(400, {{"error", {{"message", "Invalid code"}, {"code", 400}}}}),
         "OpenRouter key exchange failed (400): Invalid code"},
        {FakeOpenRouter::json(401, {{"error", "unauthorised"}}), "OpenRouter key exchange failed (401): unauthorised"},
        {FakeOpenRouter::json(400, {{"error", {{"code", 7}}}}), R"(OpenRouter key exchange failed (400): {"error":{"code":7}})"},
        {HttpResponse::text(502, "bad gateway"), "OpenRouter key exchange failed (502): bad gateway"},
        {HttpResponse::text(200, "<html>"), "Could not parse key-exchange response: "},
        {FakeOpenRouter::json(200, {{"key", ""}}), "OpenRouter response did not contain an API key."},
    };
    for (const auto &c : cases) {
        fake.set_exchange_override(c.answer);
        const auto key = openrouter::exchange_code_for_key("code-1", "verifier", 5, fake.site());
        ASSERT_FALSE(key.ok());
        // Compares the start only, because the parse failure goes on with the parser's own words.
        EXPECT_TRUE(key.error().startsWith(c.error)) << key.error().toStdString();
    }
    // The loop sends the same code and verifier for each answer, so the last request stands for
    // the others.
    const auto req = fake.exchange_requests().back();
    EXPECT_EQ(req.header("Content-Type"), "application/json");
    EXPECT_EQ(json::parse(req.body.toStdString()),
              (json{{"code", "code-1"}, {"code_verifier", "verifier"}, {"code_challenge_method", "S256"}}));

    const auto down = openrouter::exchange_code_for_key("c", "v", 5, closed_url());
    ASSERT_FALSE(down.ok());
    // With no HTTP answer there is no status to show, so the message has its own prefix, followed
    // by the client's text.
    EXPECT_TRUE(down.error().startsWith("Network error exchanging code: ")) << down.error().toStdString();
}

TEST_F(OpenRouterConnect, NeitherTheKeyNorTheVerifierIsLogged) {
    QString logged;
    {
        LogCapture capture;
        FakeBrowser browser;
        const auto key = openrouter::run_pkce_flow(browser.opener(), {}, nullptr, std::chrono::seconds(30), options());
        browser.join();
        ASSERT_TRUE(key.ok()) << key.error().toStdString();
        // Taken while the capture still exists, and after the join, so it covers the whole
        // sign-in.
        logged = capture.text();
    }
    // The flow makes the verifier itself and does not return it, so the test takes it from the
    // request the fake received.
    const QString verifier = QString::fromStdString(
        json::parse(fake.exchange_requests().at(0).body.toStdString())["code_verifier"].get<std::string>());
    // Shows that the capture worked; with an empty log the two checks below would pass without
    // proving anything.
    EXPECT_TRUE(logged.contains("OpenRouter API key acquired")) << logged.toStdString();
    EXPECT_FALSE(logged.contains(fake.issued_key()));
    EXPECT_FALSE(logged.contains(verifier));
}

// ---- ElevenLabs key check ------------------------------------------------------------

class ElevenLabsKeyCheck : public TempEnvTest {
protected:
    void SetUp() override {
        TempEnvTest::SetUp();
        ASSERT_TRUE(server.start());
    }
    void answer(HttpResponse r) {
        // The handler keeps its own copy of the answer, since it is called after this method has
        // returned. A table test calls this once per row and expects the newest answer to be
        // served.
        server.route("GET", "/v1/user/subscription", [r](const HttpRequest &) { return r; });
    }
    LoopbackHttpServer server;
};

TEST_F(ElevenLabsKeyCheck, AnswersBecomeARecordOrTheTextShown) {
    using KC = elevenlabs::KeyCheck;
    // A row with a check expects a record, one without expects an error that starts with the given
    // text. A 401 or 403 over a missing permission still gives a record, with scoped set and the
    // other fields empty. Either the status or the message can say so, in upper or lower case:
    // "Missing_Permissions" matches by status, and "MISSING THE PERMISSION" by message although
    // its status is "forbidden".
    const struct {
        HttpResponse answer;
        std::optional<KC> check;
        QString error;
    } cases[] = {
        {FakeOpenRouter::json(200, {{"tier", "creator"}, {"character_count", 1200}, {"character_limit", 100000}}),
         KC{"creator", 1200, 100000, false}, {}},
        {FakeOpenRouter::json(200, json::object()), KC{"unknown", std::nullopt, std::nullopt, false}, {}},
        {FakeOpenRouter::json(401, {{"detail", {{"status", "Missing_Permissions"}, {"message", "x"}}}}),
         KC{std::nullopt, std::nullopt, std::nullopt, true}, {}},
        {FakeOpenRouter::json(403, {{"detail", {{"status", "forbidden"},
                                               {"message", "The API key is MISSING THE PERMISSION user_read"}}}}),
         KC{std::nullopt, std::nullopt, std::nullopt, true}, {}},
        {FakeOpenRouter::json(401, {{"detail", {{"status", "invalid_api_key"}, {"message", "Invalid API key"}}}}),
         std::nullopt, "Invalid API key"},
        {FakeOpenRouter::json(401, json::object()), std::nullopt, "Invalid API key - ElevenLabs rejected it."},
        {HttpResponse::text(403, "Forbidden by proxy"), std::nullopt, "Forbidden by proxy"},
        {FakeOpenRouter::json(500, {{"detail", "Server down"}}), std::nullopt, "ElevenLabs error (500): Server down"},
        {HttpResponse::text(502, "<html>bad</html>"), std::nullopt, "ElevenLabs error (502): <html>bad</html>"},
        {FakeOpenRouter::json(429, {{"detail", {{"status", "busy"}}}}), std::nullopt,
         R"(ElevenLabs error (429): {"detail":{"status":"busy"}})"},
        {HttpResponse::text(200, "nope"), std::nullopt, "Could not parse ElevenLabs response: "},
    };
    for (const auto &c : cases) {
        answer(c.answer);
        const auto r = elevenlabs::validate_api_key("xi-key", 5, server.base_url());
        // Adds the answer's body to a failure message, which tells the rows apart.
        SCOPED_TRACE(c.answer.body.toStdString());
        if (c.check) {
            ASSERT_TRUE(r.ok()) << r.error().toStdString();
            EXPECT_EQ(r->tier, c.check->tier);
            EXPECT_EQ(r->character_count, c.check->character_count);
            EXPECT_EQ(r->character_limit, c.check->character_limit);
            EXPECT_EQ(r->scoped, c.check->scoped);
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_TRUE(r.error().startsWith(c.error)) << r.error().toStdString();
        }
    }
}

TEST_F(ElevenLabsKeyCheck, KeyIsTrimmedBlankKeysNeverLeaveAndNothingIsLogged) {
    // The server would accept a key, so the refusal below can only come from the key being blank.
    answer(FakeOpenRouter::json(200, {{"tier", "free"}}));
    const auto blank = elevenlabs::validate_api_key(" \t\n ", 5, server.base_url());
    ASSERT_FALSE(blank.ok());
    EXPECT_EQ(blank.error(), "No API key provided.");
    // The key is refused before a request is made, not by the server.
    EXPECT_TRUE(server.requests().empty());

    QString logged;
    {
        LogCapture capture;
        ASSERT_TRUE(elevenlabs::validate_api_key("  sk_secret_123 \n", 5, server.base_url()).ok());
        logged = capture.text();
    }
    // Counts the blank attempt too: that one sent nothing, so the single request belongs to the
    // padded key.
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].header("xi-api-key"), "sk_secret_123");
    // The tier may be logged, and finding it shows that the capture worked before the key is
    // looked for.
    EXPECT_TRUE(logged.contains("free"));
    EXPECT_FALSE(logged.contains("sk_secret_123"));

    const auto down = elevenlabs::validate_api_key("k", 5, closed_url());
    ASSERT_FALSE(down.ok());
    EXPECT_TRUE(down.error().startsWith("Network error contacting ElevenLabs: ")) << down.error().toStdString();
}
