/*
 * Runs the OpenRouter sign-in worker and the ElevenLabs key check as real threads against loopback
 * fakes and compares the signals they deliver. A test wires a worker to its fake, connects a Seen
 * record with watch(), starts the thread and calls finish() before it reads the finished record.
 * The slots use qApp as their context, so what the worker thread emits is queued and runs on the
 * main thread; Seen therefore needs no lock, but stays incomplete until the event loop has run.
 */
#include "gui/workers/oauth_worker.h"

#include "fakes/fake_browser.h"
#include "fakes/fake_openrouter.h"
#include "support/loopback_http_server.h"
#include "support/temp_env.h"

#include <QCoreApplication>
#include <QTest>
#include <gtest/gtest.h>

using namespace qv;
using namespace qv::test;
using nlohmann::json;

namespace {

// Every signal of a connection worker, as the Settings window receives them.
struct Seen {
    QStringList statuses;
    QStringList keys;
    QList<QVariantMap> summaries;
    QStringList errors;
    // Status texts are left out of the sum, so 1 means the worker reported one result, whichever
    // kind it was.
    int ends() const { return int(keys.size() + summaries.size() + errors.size()); }
};

// The slots keep a reference to s, so s has to live until the queued calls are delivered. Connect
// before start(), or the first status could be missed.
void watch(OpenRouterOAuthWorker &w, Seen &s) {
    QObject::connect(&w, &OpenRouterOAuthWorker::status, qApp, [&s](const QString &t) { s.statuses << t; });
    QObject::connect(&w, &OpenRouterOAuthWorker::success, qApp, [&s](const QString &k) { s.keys << k; });
    QObject::connect(&w, &OpenRouterOAuthWorker::error, qApp, [&s](const QString &e) { s.errors << e; });
}

void watch(ElevenLabsValidateWorker &w, Seen &s) {
    QObject::connect(&w, &ElevenLabsValidateWorker::success, qApp, [&s](const QVariantMap &m) { s.summaries << m; });
    QObject::connect(&w, &ElevenLabsValidateWorker::error, qApp, [&s](const QString &e) { s.errors << e; });
}

// wait() blocks the main thread, so signals emitted in that time are still queued when it returns;
// processEvents() then runs their slots. A failed assert leaves only this helper, not the calling
// test.
void finish(QThread &w) {
    ASSERT_TRUE(w.wait(30000));
    QCoreApplication::processEvents();
}

const QString kOpening = "Opening your browser to sign in to OpenRouter…";
const QString kWaiting = "Waiting for browser authorization…";
const QString kExchanging = "Exchanging authorization code for an API key…";

} // namespace

class OpenRouterWorkerTest : public TempEnvTest {
protected:
    void SetUp() override {
        TempEnvTest::SetUp();
        ASSERT_TRUE(site.start());
        port = free_port();
    }
    // The production wait step, so a cancel is seen within it; one free port.
    void wire(OpenRouterOAuthWorker &w, FakeBrowser &browser, bool follow = true) {
        openrouter::PkceOptions o;
        // With a single candidate the test knows which port the flow must use and can check that
        // it is free again afterwards.
        o.ports = {port};
        o.site = site.site();
        w.set_flow_options(o);
        w.set_browser_opener(browser.opener(follow));
    }
    FakeOpenRouter site;
    quint16 port = 0;
};

TEST_F(OpenRouterWorkerTest, BrowserConsentHandsOverTheKey) {
    FakeBrowser browser;
    OpenRouterOAuthWorker w;
    wire(w, browser);
    Seen seen;
    watch(w, seen);
    w.start();
    finish(w);
    browser.join();
    EXPECT_EQ(seen.keys, QStringList{site.issued_key()});
    EXPECT_EQ(seen.ends(), 1);
    EXPECT_EQ(seen.statuses, (QStringList{kOpening, kWaiting, kExchanging}));
    EXPECT_TRUE(port_is_free(port));
}

// A redirect without a code is answered and ignored (no state value guards
// the port), so the user's cancel ends such a wait; every way ends in one error.
TEST_F(OpenRouterWorkerTest, EveryWayWithoutAKeyEndsInOneError) {
    const struct {
        const char *why;
        FakeOpenRouter::Consent consent;
        bool browser_opens;
        QString error;
        QStringList statuses;
    } cases[] = {
        {"no code and no error, then cancel", FakeOpenRouter::Consent::Bare, true, "Authorization cancelled.",
         {kOpening, kWaiting}},
        {"the browser's own error, then cancel", FakeOpenRouter::Consent::Deny, true, "Authorization cancelled.",
         {kOpening, kWaiting}},
        {"no browser", FakeOpenRouter::Consent::Grant, false, "Could not open a web browser for authorization.",
         {kOpening}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        site.set_consent(c.consent);
        FakeBrowser browser;
        OpenRouterOAuthWorker w;
        wire(w, browser);
        // Replaces the opener that wire() set; with false the flow stops before the waiting
        // status, so only kOpening is expected.
        if (!c.browser_opens) w.set_browser_opener([](const QString &) { return false; });
        Seen seen;
        watch(w, seen);
        w.start();
        if (c.browser_opens) {
            // A page here means the redirect has been answered. qWaitFor also runs the event loop,
            // so queued statuses arrive meanwhile.
            ASSERT_TRUE(QTest::qWaitFor([&] { return !browser.pages().empty(); }, 20000));
            EXPECT_EQ(browser.pages()[0].status, 400);
            EXPECT_TRUE(w.isRunning());  // still waiting for a code
            w.cancel();
        }
        finish(w);
        browser.join();
        EXPECT_TRUE(seen.keys.isEmpty());
        ASSERT_EQ(seen.errors.size(), 1);
        EXPECT_TRUE(seen.errors[0].contains(c.error)) << seen.errors[0].toStdString();
        EXPECT_EQ(seen.statuses, c.statuses);
        EXPECT_TRUE(port_is_free(port));
    }
}

// The flow checks the cancel at every 500 ms wait step; the worker adds no
// wait of its own, so the error follows the cancel within one step.
TEST_F(OpenRouterWorkerTest, CancellingWhileTheBrowserIsPendingEndsWithoutAKey) {
    FakeBrowser browser;
    OpenRouterOAuthWorker w;
    wire(w, browser, /*follow=*/false);
    Seen seen;
    watch(w, seen);
    w.start();
    // Cancelling only after this status makes sure the flow has reached its wait for a code.
    ASSERT_TRUE(QTest::qWaitFor([&] { return seen.statuses.contains(kWaiting); }, 10000));
    w.cancel();
    finish(w);
    EXPECT_EQ(seen.errors, QStringList{"Authorization cancelled."});
    EXPECT_TRUE(seen.keys.isEmpty());
    EXPECT_TRUE(port_is_free(port));
    EXPECT_TRUE(site.exchange_requests().empty());
}

class ElevenLabsWorkerTest : public TempEnvTest {
protected:
    void SetUp() override {
        TempEnvTest::SetUp();
        ASSERT_TRUE(server.start());
    }
    // Runs one key check from start to end against a canned answer. The record is returned only
    // after finish() has delivered the queued signals, so no slot writes to it later.
    Seen check(const QString &key, HttpResponse answer) {
        server.route("GET", "/v1/user/subscription", [answer](const HttpRequest &) { return answer; });
        ElevenLabsValidateWorker w(key);
        w.set_api_root(server.base_url());
        Seen seen;
        watch(w, seen);
        w.start();
        finish(w);
        return seen;
    }
    LoopbackHttpServer server;
};

TEST_F(ElevenLabsWorkerTest, TheSummaryOrTheReasonArrivesOnce) {
    // The blanks around the key must be gone from the header the server receives. The summary is
    // compared as a whole map, so an extra or missing entry fails too.
    const Seen full = check(" sk_full ", FakeOpenRouter::json(200, {{"tier", "creator"}, {"character_count", 1200},
                                                                   {"character_limit", 100000}}));
    ASSERT_EQ(full.summaries.size(), 1);
    EXPECT_EQ(full.ends(), 1);
    EXPECT_EQ(full.summaries[0], (QVariantMap{{"tier", "creator"}, {"character_count", qint64(1200)},
                                              {"character_limit", qint64(100000)}, {"scoped", false}}));
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].header("xi-api-key"), "sk_full");

    // A 401 whose detail says missing_permissions still counts as success, with scoped as the sole
    // entry; the 401 below, with an empty body object, is an error. The body decides, not the
    // status code alone.
    const Seen scoped = check("sk_scoped", FakeOpenRouter::json(401, {{"detail", {{"status", "missing_permissions"}}}}));
    ASSERT_EQ(scoped.summaries.size(), 1);
    EXPECT_EQ(scoped.summaries[0], (QVariantMap{{"scoped", true}}));

    const Seen refused = check("sk_bad", FakeOpenRouter::json(401, json::object()));
    EXPECT_EQ(refused.errors, QStringList{"Invalid API key - ElevenLabs rejected it."});
    EXPECT_EQ(refused.ends(), 1);

    // The checks above left their requests in the log; without this the empty list below could not
    // show that a blank key is refused before anything is sent.
    server.clear_requests();
    const Seen empty = check("  ", FakeOpenRouter::json(200, {{"tier", "free"}}));
    EXPECT_EQ(empty.errors, QStringList{"No API key provided."});
    EXPECT_TRUE(server.requests().empty());
}
