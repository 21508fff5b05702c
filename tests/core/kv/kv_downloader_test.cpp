// The Karaoke Version session: song addresses, and against the fake site
// with a real headless browser: signing in and out, the pop-ups, human
// checks, mixer layouts, shared clearance cookies, the visible solve, two
// sessions at once, and a stop that leaves nothing running.
#include "core/browser/webdriver_driver.h"
#include "core/kv/kv_downloader.h"
#include "fakes/fake_kv_site.h"
#include "support/browser_kit.h"
#include "support/temp_env.h"

#include <QDir>
#include <QFile>
#include <QLoggingCategory>
#include <QProcess>
#include <QStandardPaths>
#include <QThread>

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

using namespace qv;
using namespace qv::kv;
using browser::Locator;

namespace {

TEST(KVSongAddress, SlugAndMixerAddress) {
    struct Case {
        const char *url;
        const char *slug;
    };
    const Case slugs[] = {
        {"https://www.karaoke-version.com/custombackingtrack/some-artist/some-song.html?ref=1#top", "some-artist/some-song"},
        {"/custombackingtrack/some-artist/some-song.html", "some-artist/some-song"},
        {"https://x/custombackingtrack/a/b.html#frag?not-a-query", "a/b"},
        {"https://x/custombackingtrack//a/b/", "a/b"},
        {"https://www.karaoke-version.com/mp3-backingtrack/some-artist/some-song.html", ""},
        {"", ""},
    };
    for (const Case &c : slugs)
        EXPECT_EQ(KVDownloader::_extract_kv_slug(QString::fromUtf8(c.url)), QString::fromUtf8(c.slug)) << c.url;

    const QString product = QStringLiteral("https://www.karaoke-version.com/mp3-backingtrack/some-artist/some-song.html");
    const QString mixer = KVDownloader::_normalize_song_url(product);
    EXPECT_EQ(mixer, QStringLiteral("https://www.karaoke-version.com/custombackingtrack/some-artist/some-song.html"));
    EXPECT_EQ(KVDownloader::_extract_kv_slug(mixer), QStringLiteral("some-artist/some-song"));
}

TEST(KVSongAddress, PasswordsGoOverHttpsUnlessTheSiteIsOnThisComputer) {
    struct Case {
        const char *override_url;
        const char *base;
    };
    const Case cases[] = {
        {"", "https://www.example.test"},
        {"http://127.0.0.1:8080/", "http://127.0.0.1:8080"},
        {"http://localhost:9000", "http://localhost:9000"},
        {"http://kv.example.com", "https://kv.example.com"},
        {"https://kv.example.com/", "https://kv.example.com"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(KVDownloader::make_base_url(QStringLiteral("www.example.test"), QString::fromUtf8(c.override_url)),
                  QString::fromUtf8(c.base))
            << c.override_url;
}

// Everything logged while it lives.
class LogCapture {
public:
    LogCapture() {
        QLoggingCategory::setFilterRules(QStringLiteral("kv.*=true\nbrowser.*=true\nhuman_verification=true"));
        instance() = this;
        previous_ = qInstallMessageHandler(&LogCapture::handle);
    }
    ~LogCapture() {
        qInstallMessageHandler(previous_);
        instance() = nullptr;
        QLoggingCategory::setFilterRules(QString());
    }
    QString text() const {
        std::lock_guard lock(mutex_);
        return lines_.join('\n');
    }

private:
    static LogCapture *&instance() {
        static LogCapture *p = nullptr;
        return p;
    }
    static void handle(QtMsgType, const QMessageLogContext &, const QString &msg) {
        if (LogCapture *c = instance()) {
            std::lock_guard lock(c->mutex_);
            c->lines_ << msg;
        }
    }
    mutable std::mutex mutex_;
    QStringList lines_;
    QtMessageHandler previous_ = nullptr;
};

class KVSessionTest : public test::ChromiumTest {
protected:
    void SetUp() override {
        test::ChromiumTest::SetUp();
        if (IsSkipped()) return;
        coordinator_ = std::make_shared<HumanVerificationCoordinator>(std::chrono::milliseconds(2000));
    }

    KVDownloader::Seams seams() const {
        KVDownloader::Seams s;
        const browser::ChromiumPaths paths = *paths_;
        s.driver_factory = [paths] { return browser::make_webdriver_driver(paths); };
        s.coordinator = coordinator_;
        s.base_url = site_.base_url();
        return s;
    }

    QStringList profiles() const { return QDir(path("tmp")).entryList({"quivolt-browser-*"}, QDir::Dirs); }

    std::shared_ptr<HumanVerificationCoordinator> coordinator_;
    test::FakeKvSite site_;
};

TEST_F(KVSessionTest, SignsInAndOutPastThePopUpsAndLeavesNothingRunning) {
    const QString password = QStringLiteral("s3cret-Pa55");
    const QString wrong = QStringLiteral("wrong-guess-77");
    const QString shared_value = QStringLiteral("clr-7d1e9a");
    site_.add_account(QStringLiteral("alice"), password);
    site_.set_popups(true);
    LogCapture log;

    KVDownloader s(true, QStringLiteral("www.example.test"), false, seams());
    {
        KVDownloader::Scope scope(s);
        ASSERT_TRUE(scope.started.ok()) << scope.started.error().toStdString();
        ASSERT_EQ(profiles().size(), 1);

        // A refused sign-in carries the site's alert text.
        Status st = s.login(QStringLiteral("alice"), wrong);
        ASSERT_FALSE(st.ok());
        EXPECT_TRUE(is_authentication_error(st));
        EXPECT_EQ(st.error(), QStringLiteral("Wrong user name or password."));

        ASSERT_TRUE(s.login(QStringLiteral("alice"), password).ok());
        EXPECT_EQ(site_.login_posts(), 2);
        // The region pop-up was closed through "No thank you", never its accept link.
        EXPECT_EQ(site_.requests_to(QStringLiteral("/regional.html")), 0);

        // Still signed in: the sign-in page redirects and no form is sent.
        ASSERT_TRUE(s.login(QStringLiteral("alice"), password).ok());
        EXPECT_EQ(site_.login_posts(), 2);
        s.logout();
        ASSERT_TRUE(s.login(QStringLiteral("alice"), password).ok());
        EXPECT_EQ(site_.login_posts(), 3);

        // Shared clearance cookies are added once per version.
        const int version = coordinator_->_store_cookies(
            {ojson{{"name", "cf_clearance"}, {"value", shared_value.toStdString()}, {"domain", "127.0.0.1"}, {"path", "/"}}});
        auto has_clearance = [&] {
            for (const ojson &c : s._capture_context_cookies())
                if (c.value("name", "") == "cf_clearance") return true;
            return false;
        };
        s._gate_checkpoint();
        EXPECT_EQ(s.applied_cookies_version(), version);
        EXPECT_TRUE(has_clearance());
        s.logout();
        s._gate_checkpoint();
        EXPECT_FALSE(has_clearance()) << "an unchanged version is not applied again";

        // A check on the sign-in page with interactive solving off.
        site_.set_login_check(true);
        st = s.login(QStringLiteral("alice"), password);
        ASSERT_FALSE(st.ok());
        EXPECT_TRUE(is_human_verification_error(st));
        EXPECT_EQ(st.error(), QStringLiteral("A 'verify you are human' challenge was encountered during login. "
                                             "Re-run in non-headless mode (visible browser) to clear it."));
    }
    EXPECT_EQ(s.context(), nullptr);
    EXPECT_EQ(s.driver(), nullptr);
    EXPECT_TRUE(profiles().isEmpty());
    EXPECT_EQ(test::processes_mentioning(path("tmp")), 0);
    s.stop();  // again: nothing to do

    const QString logged = log.text();
    EXPECT_TRUE(logged.contains(QLatin1String("Navigating to login page for user: alice"))) << logged.toStdString();
    EXPECT_FALSE(logged.contains(password));
    EXPECT_FALSE(logged.contains(wrong));
    EXPECT_FALSE(logged.contains(shared_value));
}

TEST_F(KVSessionTest, RecognisesChecksAndMixerLayouts) {
    site_.add_song(QStringLiteral("some-artist/old-song"), QStringLiteral("legacy"));
    site_.add_song(QStringLiteral("some-artist/new-song"), QStringLiteral("redesign"));
    site_.add_song(QStringLiteral("some-artist/both-song"), QStringLiteral("both"));
    site_.add_song(QStringLiteral("some-artist/cart-song"), QStringLiteral("redesign"), false);
    site_.add_song(QStringLiteral("some-artist/empty-song"), QStringLiteral("none"));
    const QString base = site_.base_url();

    KVDownloader s(true, QStringLiteral("www.example.test"), false, seams());
    ASSERT_TRUE(s.start().ok());
    auto opened = s.context()->new_page();
    ASSERT_TRUE(opened.ok());
    browser::Page &page = **opened;

    struct Probe {
        const char *name;
        bool check;
    };
    const Probe probes[] = {
        {"clear", false},          {"title", true},         {"form", true},           {"cloudflare-frame", true},
        {"verify-frame", true},    {"recaptcha-hidden", false}, {"recaptcha-shown", true},
    };
    for (const Probe &p : probes) {
        ASSERT_TRUE(page.go_to(base + test::FakeKvSite::probe_path(QString::fromLatin1(p.name))).ok()) << p.name;
        EXPECT_EQ(s._check_human_verification(page), p.check) << p.name;
    }

    struct Layout {
        const char *slug;
        const char *profile;
    };
    const Layout layouts[] = {
        {"some-artist/old-song", "legacy"}, {"some-artist/new-song", "redesign"}, {"some-artist/both-song", "redesign"}};
    for (const Layout &l : layouts) {
        const QString url = base + QStringLiteral("/custombackingtrack/%1.html").arg(QString::fromLatin1(l.slug));
        ASSERT_TRUE(s._open_song_page(page, url).ok()) << l.slug;
        ASSERT_TRUE(s.profile());
        EXPECT_EQ(s.profile()->name, QString::fromLatin1(l.profile)) << l.slug;
    }
    ASSERT_TRUE(page.go_to(base + "/custombackingtrack/some-artist/empty-song.html").ok());
    auto none = s._detect_mixer_profile(page, 300);
    ASSERT_FALSE(none.ok());
    EXPECT_TRUE(browser::is_timeout(none));

    // A check at the song page with interactive solving off ends the opening.
    Status blocked = s._open_song_page(page, base + test::FakeKvSite::probe_path(QStringLiteral("title")));
    ASSERT_FALSE(blocked.ok());
    EXPECT_TRUE(is_human_verification_error(blocked));
    EXPECT_TRUE(blocked.error().contains(QLatin1String("during song page load."))) << blocked.error().toStdString();

    // Availability: the product address is opened as the mixer page; the
    // add-to-cart link is no download control.
    EXPECT_TRUE(s.check_song_available(base + "/mp3-backingtrack/some-artist/old-song.html").value_or(false));
    EXPECT_FALSE(s.check_song_available(base + "/custombackingtrack/some-artist/cart-song.html").value_or(true));
    page.close();
    s.stop();
}

TEST_F(KVSessionTest, TwoSessionsOnTwoThreadsSignInAtOnce) {
    site_.add_account(QStringLiteral("ann"), QStringLiteral("pw-ann"));
    site_.add_account(QStringLiteral("bob"), QStringLiteral("pw-bob"));
    Status results[2];
    auto run = [&](int i, const QString &user, const QString &pw) {
        KVDownloader s(true, QStringLiteral("www.example.test"), false, seams());
        results[i] = s.login(user, pw);
        s.stop();
    };
    std::thread a(run, 0, QStringLiteral("ann"), QStringLiteral("pw-ann"));
    std::thread b(run, 1, QStringLiteral("bob"), QStringLiteral("pw-bob"));
    a.join();
    b.join();
    EXPECT_TRUE(results[0].ok()) << results[0].error().toStdString();
    EXPECT_TRUE(results[1].ok()) << results[1].error().toStdString();
    EXPECT_EQ(site_.login_posts(), 2);
    EXPECT_TRUE(profiles().isEmpty());
    EXPECT_EQ(test::processes_mentioning(path("tmp")), 0);
}

// An X server of the test's own for the visible browser.
class Xvfb {
public:
    bool start() {
        const QString program = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
        if (program.isEmpty()) return false;
        for (int n = 90; n < 140; ++n) {
            if (QFile::exists(QStringLiteral("/tmp/.X%1-lock").arg(n)) || QFile::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(n)))
                continue;
            proc_.start(program, {QStringLiteral(":%1").arg(n), QStringLiteral("-screen"), QStringLiteral("0"),
                                  QStringLiteral("1280x800x24"), QStringLiteral("-nolisten"), QStringLiteral("tcp")});
            if (!proc_.waitForStarted(5000)) return false;
            for (int i = 0; i < 200 && proc_.state() == QProcess::Running; ++i) {
                if (QFile::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(n))) {
                    display_ = QStringLiteral(":%1").arg(n);
                    return true;
                }
                QThread::msleep(25);
            }
            proc_.kill();
            proc_.waitForFinished(2000);
        }
        return false;
    }
    ~Xvfb() {
        if (proc_.state() != QProcess::NotRunning) {
            proc_.terminate();
            if (!proc_.waitForFinished(3000)) proc_.kill();
            proc_.waitForFinished(2000);
        }
    }
    QString display() const { return display_; }

private:
    QProcess proc_;
    QString display_;
};

TEST_F(KVSessionTest, ACheckAtSignInIsSolvedInAVisibleBrowserAndTheRetrySignsIn) {
    Xvfb x;
    if (!x.start()) GTEST_SKIP() << "Xvfb is not installed (scripts/install-deps installs it)";
    env.set("DISPLAY", x.display());
    site_.add_account(QStringLiteral("alice"), QStringLiteral("pw"));
    site_.set_login_check(true);
    std::mutex m;
    QStringList labels;
    coordinator_->set_on_pause([&](const std::string &label) {
        std::lock_guard lock(m);
        labels << QString::fromStdString(label);
        site_.set_solvable(true);  // the person at the visible browser solves it
    });

    KVDownloader::Seams sm = seams();
    sm.solve_timeout = std::chrono::milliseconds(120'000);
    Status result = fail("not run");
    int applied = -1;
    std::thread worker([&] {
        KVDownloader s(true, QStringLiteral("www.example.test"), true, sm);
        result = s.login(QStringLiteral("alice"), QStringLiteral("pw"));
        applied = s.applied_cookies_version();
        s.stop();
    });
    const bool served = site_.clearance_given().wait(std::chrono::milliseconds(120'000));
    coordinator_->user_confirmed();
    worker.join();
    ASSERT_TRUE(served);
    EXPECT_TRUE(result.ok()) << result.error().toStdString();
    EXPECT_EQ(labels, QStringList{QStringLiteral("login")});
    EXPECT_EQ(coordinator_->get_shared_cookies().second, 1);
    EXPECT_EQ(applied, 1);
    EXPECT_EQ(site_.login_posts(), 1);
    EXPECT_TRUE(profiles().isEmpty());
    EXPECT_EQ(test::processes_mentioning(path("tmp")), 0);
}

} // namespace
