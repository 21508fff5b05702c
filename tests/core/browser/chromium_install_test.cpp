// The first-run browser install: the store is looked at first, a failed or
// hung install fails the call with the text the user sees, and sessions that
// start together run one install between them.
#include "core/browser/chromium_install.h"
#include "support/temp_env.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace qv;
using namespace qv::browser;

namespace {

class ChromiumInstallTest : public test::TempEnvTest {
protected:
    void TearDown() override {
        set_chromium_setup(std::nullopt);
        test::TempEnvTest::TearDown();
    }

    // A setup whose store is empty and which never finds the system's browser.
    ChromiumSetup setup(const QString &script, int limit_ms = 60'000) {
        ChromiumSetup s;
        s.store = path("store");
        QDir().mkpath(s.store);
        s.search_system = false;
        s.install_command = {QStringLiteral("/bin/sh"), QStringLiteral("-c"), script};
        s.time_limit = std::chrono::milliseconds(limit_ms);
        return s;
    }

    // Shell lines that put an executable browser and driver into the store.
    QString install_into_store() const {
        const QString pkg = path("store/chromium");
        return QStringLiteral("mkdir -p '%1' && printf '#!/bin/sh\\n' > '%1/chrome' && cp '%1/chrome' '%1/chromedriver' && "
                              "chmod +x '%1/chrome' '%1/chromedriver'")
            .arg(pkg);
    }
};

TEST_F(ChromiumInstallTest, ABrowserInTheStoreIsFoundWithoutInstalling) {
    ChromiumSetup s = setup(QStringLiteral("echo should not run; exit 1"));
    ASSERT_EQ(QProcess::execute(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), install_into_store()}), 0);
    set_chromium_setup(s);
    const int runs = chromium_install_runs();
    ASSERT_TRUE(ensure_chromium().ok());
    EXPECT_EQ(chromium_install_runs(), runs);
    ASSERT_TRUE(chromium_paths());
    EXPECT_EQ(chromium_paths()->driver, path("store/chromium/chromedriver"));
}

TEST_F(ChromiumInstallTest, AFailedInstallReportsTheLast400CharactersOfItsErrorOutput) {
    // 500 characters of error output after a line that must be cut away;
    // when the error output is empty the normal output is reported instead.
    struct Case {
        const char *name;
        QString script;
        QString expected_tail;
    };
    const QString long_tail = QString(100, QLatin1Char('a')) + QString(300, QLatin1Char('b'));
    const std::vector<Case> cases = {
        {"error output", QStringLiteral("echo out; printf 'HEAD%1%2\\n\\n' >&2; exit 3").arg(QString(96, QLatin1Char('x')), long_tail),
         long_tail},
        {"normal output when no errors", QStringLiteral("echo '  only stdout  '; exit 1"), QStringLiteral("only stdout")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        set_chromium_setup(setup(c.script));
        std::vector<QString> heard;
        Status st = ensure_chromium([&](const QString &t) { heard.push_back(t); });
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error(), INSTALL_FAILED_TEXT + QStringLiteral("\n\n") + c.expected_tail);
        EXPECT_EQ(heard, std::vector<QString>{QStringLiteral("First run: downloading browser (~120 MB, one-time)…")});
        EXPECT_FALSE(chromium_paths()) << "a failed install leaves the browser missing, so the next call tries again";
    }
}

TEST_F(ChromiumInstallTest, AnInstallPastItsTimeLimitFailsTheCall) {
    set_chromium_setup(setup(QStringLiteral("exec sleep 60"), 300));
    Status st = ensure_chromium();
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().contains(QLatin1String("timed out"))) << st.error().toStdString();
    EXPECT_FALSE(chromium_paths());
}

TEST_F(ChromiumInstallTest, ASuccessfulInstallIsReportedAndNotRepeated) {
    set_chromium_setup(setup(install_into_store()));
    std::vector<QString> heard;
    ASSERT_TRUE(ensure_chromium([&](const QString &t) { heard.push_back(t); }).ok());
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_EQ(heard.back(), QStringLiteral("Browser installed."));
    const int runs = chromium_install_runs();
    ASSERT_TRUE(ensure_chromium().ok());
    EXPECT_EQ(chromium_install_runs(), runs);
}

TEST_F(ChromiumInstallTest, SessionsStartingTogetherRunOneInstall) {
    // The install waits for a file the test writes once the second session
    // waits for it; each run leaves a line in `runs`.
    const QString gate = path("gate"), started = path("started"), runs = path("runs");
    set_chromium_setup(setup(QStringLiteral("echo run >> '%1'; touch '%2'; while [ ! -e '%3' ]; do sleep 0.02; done; %4")
                                 .arg(runs, started, gate, install_into_store())));
    std::atomic_int ok{0};
    std::thread first([&] { ok += ensure_chromium().ok(); });
    while (!QFile::exists(started)) QThread::msleep(5);
    std::thread second([&] { ok += ensure_chromium().ok(); });
    // Released only once the second session waits for the running install.
    while (chromium_install_waiters() < 1) QThread::msleep(5);
    QFile(gate).open(QIODevice::WriteOnly);
    first.join();
    second.join();
    EXPECT_EQ(ok, 2);
    EXPECT_EQ(test::read_all(runs), QByteArray("run\n"));
}

} // namespace
