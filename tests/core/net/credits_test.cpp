#include "fakes/account_fixture.h"
#include "core/net/credits.h"

#include <QSettings>
#include <QSignalSpy>
#include <QTest>
#include <atomic>
#include <gtest/gtest.h>

using namespace qv;
using namespace qv::test;
using nlohmann::json;

TEST(CreditGate, DecideFollowsTheRoutingTable) {
    const std::optional<qint64> none;
    const struct {
        bool key, credits, signed_in;
        qint64 cost;
        std::optional<qint64> balance;
        const char *action;
    } cases[] = {
        {true, false, false, 50, 3, GATE_RUN},      // own key wins outright
        {true, true, true, 50, 3, GATE_RUN},
        {false, false, true, 5, none, GATE_ADD_KEY},
        {false, false, false, 5, none, GATE_SIGN_IN},
        {false, true, true, 8, 3, GATE_BUY_CREDITS},
        {false, true, false, 8, 3, GATE_BUY_CREDITS},
        {false, true, true, 8, 8, GATE_RUN},        // a balance that covers the cost exactly
        {false, true, true, 8, none, GATE_RUN},     // never fetched: run
    };
    for (const auto &c : cases)
        EXPECT_EQ(decide(c.key, c.credits, c.signed_in, c.cost, c.balance), c.action)
            << c.key << c.credits << c.signed_in << " cost " << c.cost;
}

TEST(CreditGate, PlanJobWordsEachOutcome) {
    JobPlan p = plan_job("Auto-syncing these lyrics", false, true, true, 8, 3);
    EXPECT_EQ(p.action, GATE_BUY_CREDITS);
    EXPECT_EQ(p.reason, "Auto-syncing these lyrics costs about 8 credits, but you have 3.");
    EXPECT_TRUE(p.blocked());
    EXPECT_EQ(plan_job("Guessing", false, true, true, 1, 0).reason, "Guessing costs about 1 credit, but you have 0.");

    p = plan_job("Sorting", false, false, false);
    EXPECT_EQ(p.reason, "Sorting uses AI credits, which need your Quivolt account (Settings → Account).");
    p = plan_job("Sorting", false, false, true, 0, std::nullopt, "Settings → AI");
    EXPECT_EQ(p.reason, "Sorting is set to use your own API key, but no key is saved (Settings → AI). "
                        "Switch that feature back to credits, or add a key.");

    p = plan_job("Sorting", true, true, true, 9, 100);
    EXPECT_EQ(p.reason, "Sorting will use your own API key.");
    EXPECT_EQ(p.cost_credits, 0);
    EXPECT_FALSE(p.costs_credits());
    p = plan_job("Sorting", false, true, true, 9, 100);
    EXPECT_EQ(p.reason, "Sorting will use your AI credits.");
    EXPECT_TRUE(p.costs_credits());
    EXPECT_EQ(p.balance, 100);
}

TEST(CreditPricing, EstimatesAreExactWholeCredits) {
    const json t = default_pricing();
    struct Case {
        const char *what;
        qint64 got, want;
    };
    const Case cases[] = {
        {"tts 1200 turbo", estimate_tts_credits(1200, "eleven_turbo_v2", t), 18},
        {"tts 1200 multilingual", estimate_tts_credits(1200, "eleven_multilingual_v2", t), 36},
        {"tts unknown model uses default", estimate_tts_credits(1200, "nope", t), 36},
        {"tts 0 chars", estimate_tts_credits(0, "eleven_turbo_v2", t), 1},
        {"tts 16600 at 15000 is not 250", estimate_tts_credits(16600, "eleven_flash_v2_5", t), 249},
        {"tts 16601 rounds up", estimate_tts_credits(16601, "eleven_flash_v2_5", t), 250},
        {"stt 200 s", estimate_stt_credits(200, t), 4},
        {"stt 30 s", estimate_stt_credits(30, t), 2},
        {"separate 30 s", estimate_separate_credits(30, t), 5},
        {"separate 200 s", estimate_separate_credits(200, t), 6},
        {"separate 1200 s", estimate_separate_credits(1200, t), 30},
        {"chat 3000/1500", estimate_chat_credits(3000, 1500, t), 1},
        {"chat 10000/4000", estimate_chat_credits(10000, 4000, t), 3},
        {"negative inputs", estimate_chat_credits(-5, -5, t), 1},
        {"to_credits 0", to_credits(0), 1},
        {"to_credits 1001", to_credits(1001), 2},
        {"to_credits 249000", to_credits(249000), 249},
    };
    for (const auto &c : cases) EXPECT_EQ(c.got, c.want) << c.what;
    EXPECT_EQ(separate_max_seconds(t), 1200);
    EXPECT_EQ(credits_phrase(1), "1 credit");
    EXPECT_EQ(credits_phrase(0), "0 credits");
    EXPECT_EQ(credits_phrase(8), "8 credits");
}

TEST(CreditPricing, TableValuesOverrideDefaults) {
    const json t = {{"tts", {{"millicreditsPer1kChars", {{"eleven_turbo_v2", 0}, {"default", 0}}}}},
                    {"stt", {{"millicreditsPerMinute", 0}, {"minCredits", 0}}},
                    {"separate", {{"millicreditsPerMinute", 2500.5}, {"maxSeconds", 600}}},
                    {"llm", json::object()}};
    EXPECT_EQ(estimate_tts_credits(1000, "eleven_turbo_v2", t), 30);  // zero rates fall back to 30000
    EXPECT_EQ(estimate_stt_credits(600, t), 1);                       // zero used as zero
    EXPECT_EQ(estimate_separate_credits(120, t), 6);                  // 5001 millicredits, min 5
    EXPECT_EQ(separate_max_seconds(t), 600);
    EXPECT_EQ(estimate_chat_credits(10000, 4000, t), 3);               // empty llm entry: defaults
}

class CreditsTest : public AccountFixture {};

TEST_F(CreditsTest, StoredPricingTableReplacesTheDefaultUnlessBroken) {
    QSettings().setValue(AI_PRICING_CACHE_SETTING, QString::fromStdString(
        json{{"tts", {{"millicreditsPer1kChars", {{"default", 1000}}}}}}.dump()));
    EXPECT_EQ(estimate_tts_credits(5000), 5);
    QSettings().setValue(AI_PRICING_CACHE_SETTING, "{not json");
    EXPECT_EQ(cached_pricing(), default_pricing());
    EXPECT_EQ(estimate_tts_credits(5000), 150);
}

TEST_F(CreditsTest, BalanceHeaderUpdatesTheCacheOnlyWithWholeNumbers) {
    EXPECT_FALSE(cached_balance());
    HttpReply r;
    r.headers.append(qMakePair(QByteArray("x-credits-balance"), QByteArray(" 57 ")));
    EXPECT_EQ(update_balance_from_response(r), 57);
    EXPECT_EQ(cached_balance(), 57);
    for (const char *bad : {"12.5", "", "lots"}) {
        HttpReply b;
        b.headers.append(qMakePair(QByteArray("X-Credits-Balance"), QByteArray(bad)));
        EXPECT_FALSE(update_balance_from_response(b)) << bad;
    }
    EXPECT_FALSE(update_balance_from_response(HttpReply{}));
    EXPECT_EQ(cached_balance(), 57);
    QSettings().setValue(CREDITS_BALANCE_CACHE_SETTING, "junk");
    EXPECT_FALSE(cached_balance());
}

TEST_F(CreditsTest, RoutingFollowsModeSignInAndOwnKey) {
    EXPECT_TRUE(credits_routing_chosen());
    EXPECT_FALSE(credits_ai_enabled());
    EXPECT_EQ(elevenlabs_worker_key(), "");
    EXPECT_FALSE(elevenlabs_available());
    EXPECT_EQ(plan_credits_job("Speaking", 8).action, GATE_SIGN_IN);

    sign_in_with();
    EXPECT_EQ(elevenlabs_worker_key(), CREDITS_MARKER);
    ASSERT_TRUE(set_secret("elevenlabs_key", "own-key").ok());
    EXPECT_EQ(elevenlabs_worker_key(), "own-key");
    ASSERT_TRUE(set_secret("elevenlabs_key", {}).ok());

    set_advanced_mode(true);
    QSettings().setValue(ELEVENLABS_USE_CREDITS_SETTING, false);
    EXPECT_FALSE(credits_routing_chosen());
    EXPECT_EQ(elevenlabs_worker_key(), "");
    const JobPlan off = plan_credits_job("Speaking", 8);
    EXPECT_TRUE(off.can_run());
    EXPECT_EQ(off.cost_credits, 0);
    EXPECT_TRUE(off.reason.isEmpty());
}

TEST_F(CreditsTest, PlanCreditsJobUsesTheCachedBalance) {
    sign_in_with();
    JobPlan p = plan_credits_job("Auto-syncing these lyrics", 8);
    EXPECT_TRUE(p.costs_credits());
    EXPECT_FALSE(p.balance);
    QSettings().setValue(CREDITS_BALANCE_CACHE_SETTING, 3);
    p = plan_credits_job("Auto-syncing these lyrics", 8);
    EXPECT_EQ(p.action, GATE_BUY_CREDITS);
    EXPECT_EQ(p.reason, "Auto-syncing these lyrics costs about 8 credits, but you have 3.");
    EXPECT_TRUE(plan_credits_job("Sorting", 8, false).can_run());
}

TEST_F(CreditsTest, CreditsRequestRefreshesOnceAfter401) {
    sign_in_with();
    std::atomic_int calls{0};
    fake.server().route("POST", "/ai/v1/tts", [&](const HttpRequest &r) {
        ++calls;
        if (calls == 1) return HttpResponse::json(401, "{}");
        HttpResponse ok = HttpResponse::json(200, r.body);
        ok.headers.append(qMakePair(QByteArray("X-Credits-Balance"), QByteArray("41")));
        return ok;
    });
    int prepared = 0;
    auto prepare = [&] {
        ++prepared;
        ApiOptions o;
        o.json = json{{"attempt", prepared}};
        return o;
    };
    const auto r = credits_request("post", fake.ai_base_url() + "/tts", prepare);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(json::parse(r->body.toStdString())["attempt"], 2);
    EXPECT_EQ(fake.server().requests_to("/auth/refresh").size(), 1u);
    EXPECT_EQ(update_balance_from_response(*r), 41);

    // No token after the forced refresh: a failure instead of a response.
    fake.server().route("POST", "/ai/v1/tts", [](const HttpRequest &) { return HttpResponse::json(401, "{}"); });
    fake.set_refresh_status(401);
    const auto gone = credits_request("post", fake.ai_base_url() + "/tts");
    ASSERT_FALSE(gone.ok());
    EXPECT_EQ(gone.error(), "Your Quivolt session has expired. Please sign in again in Settings → Account.");
}

TEST_F(CreditsTest, CreditsWorkerFetchesAndCachesTheBalance) {
    WorkerThread thread("Credits");
    {
        auto *worker = new QuivoltCreditsWorker;
        QSignalSpy err(worker, &QuivoltCreditsWorker::error);
        thread.start(worker);
        // The worker emits on its own thread, maybe before a spy.wait() would start.
        ASSERT_TRUE(QTest::qWaitFor([&] { return !err.isEmpty(); }, 20000));
        EXPECT_EQ(err.at(0).at(0).toString(), "Not signed in.");
    }
    sign_in_with();
    fake.set_balance(23);
    auto *worker = new QuivoltCreditsWorker;
    QSignalSpy ok(worker, &QuivoltCreditsWorker::success);
    thread.start(worker);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !ok.isEmpty(); }, 20000));
    EXPECT_EQ(ok.at(0).at(0).toLongLong(), 23);
    EXPECT_EQ(cached_balance(), 23);
}
