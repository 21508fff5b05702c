// The verification coordinator with real threads: one solver among sessions
// that meet a check together, the gate and lock on every way out, the user's
// confirmation, and which cookies are shared.
#include "core/acquisition/human_verification.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>

#include <atomic>
#include <stdexcept>
#include <thread>

namespace qv {
namespace {

ojson cookie(const char *name, const char *value = "v") { return ojson{{"name", name}, {"value", value}}; }

// A session whose visible-browser solve is held until the test lets it go.
class FakeSession : public VerificationSession {
public:
    bool _interactive_solve(const QString &url, ThreadEvent &confirm) override {
        ++solves;
        last_url = url;
        confirm_at_start = confirm.is_set();
        solving.set();
        if (wait_for_confirm) (void)confirm.wait();
        else (void)release.wait();
        if (throw_text) throw std::runtime_error(throw_text);
        return cleared;
    }
    CookieList _capture_context_cookies() override { return cookies; }

    std::atomic_int solves{0};
    QString last_url;
    bool confirm_at_start = false;
    bool wait_for_confirm = false;
    bool cleared = true;
    const char *throw_text = nullptr;
    CookieList cookies{cookie("cf_clearance", "pass"), cookie("kv_session", "secret-login")};
    ThreadEvent solving;
    ThreadEvent release;
};

// Waits (bounded) for a condition another thread makes true.
template <typename F>
bool eventually(F &&f) {
    const QDeadlineTimer deadline(30000);
    while (!f()) {
        if (deadline.hasExpired()) return false;
        std::this_thread::yield();
    }
    return true;
}

TEST(HumanVerification, ThreeSessionsMeetACheckAndExactlyOneSolves) {
    HumanVerificationCoordinator c;
    std::atomic_int pauses{0}, resumes{0};
    QString paused_label;
    c.set_on_pause([&](const std::string &label) {
        paused_label = QString::fromStdString(label);
        ++pauses;
    });
    c.set_on_resume([&] { ++resumes; });

    FakeSession solver, peer1, peer2;
    bool solver_result = false;
    std::thread a([&] { solver_result = c.resolve(solver, "https://site/song", "song page load"); });
    ASSERT_TRUE(solver.solving.wait(std::chrono::seconds(30)));
    EXPECT_TRUE(c.is_paused());
    EXPECT_FALSE(c.wait_until_clear(0.01));

    // The peers wait for the gate; what they see when they come back is
    // recorded at that moment.
    struct Seen {
        bool result = false;
        bool paused = true;
        int version = -1;
    };
    Seen seen1, seen2;
    auto peer = [&](FakeSession &s, Seen &seen) {
        seen.result = c.resolve(s, "https://site/other", "track");
        seen.paused = c.is_paused();
        seen.version = c.get_shared_cookies().second;
    };
    std::thread b([&] { peer(peer1, seen1); });
    std::thread d([&] { peer(peer2, seen2); });
    ASSERT_TRUE(eventually([&] { return c.waiting_sessions() == 2; }));
    solver.release.set();
    a.join();
    b.join();
    d.join();

    EXPECT_TRUE(solver_result);
    EXPECT_EQ(solver.solves + peer1.solves + peer2.solves, 1);
    EXPECT_EQ(solver.last_url, "https://site/song");
    for (const Seen *s : {&seen1, &seen2}) {
        EXPECT_TRUE(s->result);
        EXPECT_FALSE(s->paused);
        EXPECT_EQ(s->version, 1);
    }
    EXPECT_EQ(pauses, 1);
    EXPECT_EQ(resumes, 1);
    EXPECT_EQ(paused_label, "song page load");
    // Only the clearance is shared, never the solver's sign-in.
    const auto [cookies, version] = c.get_shared_cookies();
    EXPECT_EQ(version, 1);
    ASSERT_EQ(cookies.size(), 1u);
    EXPECT_EQ(cookies[0]["name"], "cf_clearance");
}

TEST(HumanVerification, ASolverThatThrowsLeavesTheGateOpenAndTheLockFree) {
    HumanVerificationCoordinator c(std::chrono::milliseconds(0));
    std::atomic_int resumes{0};
    c.set_on_pause([](const std::string &) { throw std::runtime_error("hook broke"); });
    c.set_on_resume([&] {
        ++resumes;
        throw std::runtime_error("hook broke too");
    });
    FakeSession failing;
    failing.throw_text = "browser crashed";
    failing.release.set();
    EXPECT_THROW(
        {
            try {
                (void)c.resolve(failing, "https://site/x");
            } catch (const std::runtime_error &e) {
                EXPECT_STREQ(e.what(), "browser crashed");
                throw;
            }
        },
        std::runtime_error);
    EXPECT_FALSE(c.is_paused());
    EXPECT_EQ(resumes, 1);
    EXPECT_EQ(c.get_shared_cookies().second, 0);

    // The lock is free: the next session solves itself instead of waiting.
    FakeSession next;
    next.release.set();
    EXPECT_TRUE(c.resolve(next, "https://site/x"));
    EXPECT_EQ(next.solves, 1);
    EXPECT_EQ(c.get_shared_cookies().second, 1);
}

TEST(HumanVerification, AnEarlierConfirmationDoesNotEndTheNextSolve) {
    HumanVerificationCoordinator c;
    c.user_confirmed();  // left over from a check already gone
    FakeSession s;
    s.wait_for_confirm = true;
    std::thread t([&] { (void)c.resolve(s, "https://site/y"); });
    ASSERT_TRUE(s.solving.wait(std::chrono::seconds(30)));
    EXPECT_FALSE(s.confirm_at_start);
    EXPECT_TRUE(c.is_paused());
    c.user_confirmed();
    t.join();
    EXPECT_FALSE(c.is_paused());
}

TEST(HumanVerification, OnlyAClearedSolveWithClearanceCookiesRaisesTheVersion) {
    HumanVerificationCoordinator c;
    struct Case {
        const char *name;
        bool cleared;
        CookieList cookies;
        int version_after;
    };
    const Case cases[] = {
        {"not cleared", false, {cookie("cf_clearance")}, 0},
        {"cleared with only sign-in cookies", true, {cookie("kv_session"), cookie("remember_me")}, 0},
        {"cleared", true, {cookie("cf_clearance"), cookie("__cf_bm"), cookie("kv_session")}, 1},
        {"cleared again", true, {cookie("datadome")}, 2},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        FakeSession s;
        s.cleared = k.cleared;
        s.cookies = k.cookies;
        s.release.set();
        EXPECT_TRUE(c.resolve(s, "https://site/z"));
        EXPECT_EQ(c.get_shared_cookies().second, k.version_after);
    }
    QStringList names;
    for (const ojson &k : c.get_shared_cookies().first) names << QString::fromStdString(k["name"].get<std::string>());
    EXPECT_EQ(names, QStringList{"datadome"});
    // Stored directly, a sign-in cookie is dropped as well; records without a name too.
    EXPECT_EQ(c._store_cookies({cookie("kv_session"), ojson{{"value", "x"}}, cookie("cf_clearance")}), 3);
    EXPECT_EQ(c.get_shared_cookies().first.size(), 1u);
}

TEST(HumanVerification, TheProcessHasOneCoordinator) {
    std::shared_ptr<HumanVerificationCoordinator> seen[4];
    std::thread threads[4];
    for (int i = 0; i < 4; ++i) threads[i] = std::thread([&seen, i] { seen[i] = get_coordinator(); });
    for (auto &t : threads) t.join();
    for (const auto &s : seen) EXPECT_EQ(s, get_coordinator());
}

} // namespace
} // namespace qv
