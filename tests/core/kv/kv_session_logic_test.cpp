// The session's bookkeeping on a scripted browser: what start opens and stop
// closes, and how many times a check is handed over before a navigation
// gives up. The scripted browser never waits, so attempt limits are counted
// without a browser or a clock.
#include "core/kv/kv_downloader.h"
#include "fakes/scripted_browser_driver.h"

#include <gtest/gtest.h>

#include <mutex>

using namespace qv;
using namespace qv::kv;
using qv::test::ScriptedDocument;
using qv::test::ScriptedElement;
using qv::test::ScriptedWorld;

namespace {

class KVSessionLogicTest : public ::testing::Test {
protected:
    void SetUp() override {
        world_ = std::make_shared<ScriptedWorld>();
        coordinator_ = std::make_shared<HumanVerificationCoordinator>(std::chrono::milliseconds(100));
        coordinator_->set_on_pause([this](const std::string &label) {
            std::lock_guard lock(m_);
            labels_ << QString::fromStdString(label);
        });
    }

    KVDownloader::Seams seams() {
        KVDownloader::Seams s;
        s.driver_factory = [w = world_] { return test::make_scripted_driver(w); };
        s.coordinator = coordinator_;
        s.base_url = QStringLiteral("http://127.0.0.1:1");
        s.solve_timeout = std::chrono::milliseconds(0);  // a solve that never clears ends at once
        s.solve_poll = std::chrono::milliseconds(1);
        return s;
    }

    static ScriptedDocument check_page() { return {{}, QStringLiteral("Just a moment..."), {}}; }

    int visible_launches() const {
        int n = 0;
        for (const auto &l : world_->launches) n += !l.headless;
        return n;
    }

    std::shared_ptr<ScriptedWorld> world_;
    std::shared_ptr<HumanVerificationCoordinator> coordinator_;
    std::mutex m_;
    QStringList labels_;
};

TEST_F(KVSessionLogicTest, StartOpensOneBrowserAndStopClosesItOnce) {
    world_->serve = [](const QString &, const browser::CookieRecords &) { return ScriptedDocument{}; };
    KVDownloader s(true, QStringLiteral("www.example.test"), false, seams());
    {
        KVDownloader::Scope scope(s);
        ASSERT_TRUE(scope.started.ok());
        ASSERT_TRUE(s.start().ok());  // nothing missing: nothing started again
    }
    s.stop();
    EXPECT_EQ(world_->driver_starts, 1);
    EXPECT_EQ(world_->driver_stops, 1);
    ASSERT_EQ(world_->launches.size(), 1u);
    EXPECT_TRUE(world_->launches[0].headless);
    EXPECT_TRUE(world_->launches[0].hide_automation);
    ASSERT_EQ(world_->contexts.size(), 1u);
    EXPECT_EQ(world_->contexts[0].viewport, QSize(1440, 900));
    EXPECT_EQ(world_->contexts[0].user_agent, KVDownloader::USER_AGENT);
    EXPECT_TRUE(world_->contexts[0].accept_downloads);
    EXPECT_EQ(world_->contexts[0].default_timeout_ms, 30000);
    EXPECT_EQ(world_->open_contexts, 0);
    EXPECT_EQ(s.context(), nullptr);
}

TEST_F(KVSessionLogicTest, ACheckThatNeverClearsEndsAfterFourHandOvers) {
    world_->serve = [](const QString &, const browser::CookieRecords &) { return check_page(); };
    struct Case {
        const char *name;
        std::function<Status(KVDownloader &)> run;
        QString error;
        QString label;
    };
    const QString song = QStringLiteral("http://127.0.0.1:1/custombackingtrack/a/b.html");
    const std::vector<Case> cases = {
        {"sign-in", [](KVDownloader &s) { return s.login(QStringLiteral("u"), QStringLiteral("p")); },
         QStringLiteral("Could not clear human verification at login after 4 attempts."), QStringLiteral("login")},
        {"song page",
         [&](KVDownloader &s) -> Status {
             if (Status st = s.start(); !st.ok()) return st;
             auto page = s.context()->new_page();
             if (!page.ok()) return page.failure();
             return s._open_song_page(**page, song);
         },
         QStringLiteral("Could not clear human verification for %1 after 4 attempts.").arg(song),
         QStringLiteral("song page load")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        world_->launches.clear();
        labels_.clear();
        KVDownloader s(true, QStringLiteral("www.example.test"), true, seams());
        Status st = c.run(s);
        ASSERT_FALSE(st.ok());
        EXPECT_TRUE(is_human_verification_error(st));
        EXPECT_EQ(st.error(), c.error);
        EXPECT_EQ(labels_, QStringList(4, c.label));
        EXPECT_EQ(visible_launches(), 4);
        s.stop();
    }
}

TEST_F(KVSessionLogicTest, AVisibleBrowserThatCannotStartEndsTheSolveWithoutCopyingCookies) {
    world_->serve = [](const QString &, const browser::CookieRecords &) { return check_page(); };
    world_->fail_launch_visible = true;
    KVDownloader s(true, QStringLiteral("www.example.test"), true, seams());
    ASSERT_TRUE(s.start().ok());
    const ojson mine{{"name", "kv_session"}, {"value", "1"}, {"domain", "127.0.0.1"}, {"path", "/"}};
    ASSERT_TRUE(s.context()->add_cookies({mine}).ok());
    ThreadEvent confirmed(true);
    EXPECT_FALSE(s._interactive_solve(QStringLiteral("http://127.0.0.1:1/my/login.html"), confirmed));
    EXPECT_EQ(s._capture_context_cookies(), browser::CookieRecords{mine});
    EXPECT_EQ(world_->open_contexts, 1);  // only the session's own
}

TEST_F(KVSessionLogicTest, AMixerThatNeverAppearsOnAClearPagePassesTheTimeoutOn) {
    world_->serve = [](const QString &, const browser::CookieRecords &) {
        return ScriptedDocument{{}, QStringLiteral("Song"), {ScriptedElement{{QStringLiteral("h1")}, QStringLiteral("Song"), true, {}}}};
    };
    KVDownloader s(true, QStringLiteral("www.example.test"), true, seams());
    ASSERT_TRUE(s.start().ok());
    auto page = s.context()->new_page();
    ASSERT_TRUE(page.ok());
    Status st = s._open_song_page(**page, QStringLiteral("http://127.0.0.1:1/custombackingtrack/a/b.html"));
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(browser::is_timeout(st));
    EXPECT_TRUE(labels_.isEmpty());
    EXPECT_EQ(world_->visits.size(), 1);
}

TEST_F(KVSessionLogicTest, ACheckThatAppearsWhileTheMixerIsAwaitedIsHandedOverAsMixerLoad) {
    world_->serve = [](const QString &, const browser::CookieRecords &) {
        ScriptedDocument song{{}, QStringLiteral("Song"), {}, {}};
        song.after_timeout = std::make_shared<ScriptedDocument>(check_page());
        return song;
    };
    KVDownloader s(true, QStringLiteral("www.example.test"), true, seams());
    ASSERT_TRUE(s.start().ok());
    auto page = s.context()->new_page();
    ASSERT_TRUE(page.ok());
    Status st = s._open_song_page(**page, QStringLiteral("http://127.0.0.1:1/custombackingtrack/a/b.html"));
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(is_human_verification_error(st));
    EXPECT_EQ(labels_, QStringList(4, QStringLiteral("mixer load")));
    EXPECT_EQ(world_->visits.size(), 4 + 4);  // each attempt's load and each visible solve's
}

} // namespace
