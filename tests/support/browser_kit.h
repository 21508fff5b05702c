#pragma once
// What tests with a real browser share: the system's Chromium (or a reason
// to skip), and a look at the processes still running from a folder.
#include "core/browser/chromium_install.h"
#include "support/temp_env.h"

#include <QDir>
#include <QFile>
#include <QString>

#include <optional>

namespace qv::test {

inline std::optional<browser::ChromiumPaths> system_chromium() {
    browser::ChromiumSetup s;
    s.search_system = true;
    return browser::find_chromium(s);
}

inline constexpr const char *NO_CHROMIUM =
    "chromium and chromium-driver are not installed (scripts/install-deps installs them)";

// A test with a real browser: skips without Chromium, and keeps the browser's
// temporary files inside the test's own folder. Derived SetUps return when
// IsSkipped().
class ChromiumTest : public TempEnvTest {
protected:
    void SetUp() override {
        TempEnvTest::SetUp();
        paths_ = system_chromium();
        if (!paths_) GTEST_SKIP() << NO_CHROMIUM;
        QDir().mkpath(path("tmp"));
        env.set("TMPDIR", path("tmp"));
    }

    std::optional<browser::ChromiumPaths> paths_;
};

// Live processes whose command line mentions `needle` (a profile folder).
inline int processes_mentioning(const QString &needle) {
    int n = 0;
    const QByteArray want = needle.toUtf8();
    for (const QString &pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool number = false;
        pid.toLongLong(&number);
        if (!number) continue;
        QFile cmd(QStringLiteral("/proc/%1/cmdline").arg(pid));
        if (!cmd.open(QIODevice::ReadOnly) || !cmd.readAll().contains(want)) continue;
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly)) continue;
        const QByteArray s = stat.readAll();
        const qsizetype close = s.lastIndexOf(')');
        if (close >= 0 && s.size() > close + 2 && s.at(close + 2) == 'Z') continue;
        ++n;
    }
    return n;
}

} // namespace qv::test
