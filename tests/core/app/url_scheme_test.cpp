/*
 * Tests registration of the quivolt link scheme against a substitute environment, so that no real
 * desktop tool or user setting is touched. Each test adjusts the fixture's variables and installed
 * programs, builds an environment from them and passes it to ensure_registered, then inspects the
 * desktop entry on disk and the recorded command lines. The last test swaps in the real program
 * runner with a small shell script as the tool.
 */
#include "core/app/url_scheme.h"

#include "support/temp_env.h"

#include <QDir>
#include <QFileInfo>
#include <gtest/gtest.h>

#include <map>

namespace qv {
namespace {

using url_scheme::Environment;

class UrlSchemeTest : public test::TempEnvTest {
protected:
    // The callbacks capture the fixture, not copies of its fields, so later changes to vars or
    // installed are seen by an environment already built.
    Environment environment(bool packaged = true) {
        Environment env;
        env.executable = "/opt/quivolt/quivolt-bin";
        env.packaged = packaged;
        env.home = home();
        env.get_env = [this](const char *name) -> std::optional<QString> {
            const auto it = vars.find(name);
            if (it == vars.end()) return std::nullopt;
            return it->second;
        };
        // An empty string stands for a program that is not installed.
        env.find_program = [this](const QString &name) {
            return installed.contains(name) ? "/usr/bin/" + name : QString();
        };
        env.run_program = [this](const QString &program, const QStringList &args, std::chrono::milliseconds timeout) {
            runs << program + " " + args.join(' ');
            // A non-fatal check is needed here: ASSERT_EQ returns without a value, which a lambda
            // returning bool cannot do.
            EXPECT_EQ(timeout, std::chrono::milliseconds(10'000));
            return true;
        };
        return env;
    }
    QString entry_path() const { return path(".local/share/applications/quivolt.desktop"); }

    std::map<std::string, QString> vars;
    QStringList installed{"update-desktop-database", "xdg-mime"};
    QStringList runs;
};

TEST_F(UrlSchemeTest, TheDesktopEntryHasItsNineLinesAndQuotesOnlyReservedPaths) {
    EXPECT_EQ(url_scheme::desktop_entry_text("/opt/quivolt/quivolt-bin"),
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Name=Quivolt\n"
              "Comment=Backing-track workbench for live performers\n"
              "Exec=/opt/quivolt/quivolt-bin %u\n"
              "Terminal=false\n"
              "Categories=AudioVideo;Audio;\n"
              "MimeType=x-scheme-handler/quivolt;\n"
              "NoDisplay=false\n");
    // Inside quotes a reserved character gets a backslash, and that backslash is doubled again for
    // the entry file: $ becomes \\$ and a single backslash becomes four. A percent sign is doubled
    // because it starts a field code such as %u, but does not itself call for quotes; a space or
    // an apostrophe does.
    const std::pair<QString, QString> cases[] = {
        {"/home/ann/My Apps/quivolt-bin", "\"/home/ann/My Apps/quivolt-bin\" %u"},
        {"/home/ann/100%/quivolt-bin", "/home/ann/100%%/quivolt-bin %u"},
        {"/home/a$b/q`x\"y", "\"/home/a\\\\$b/q\\\\`x\\\\\"y\" %u"},
        {"/home/a\\b/q", "\"/home/a\\\\\\\\b/q\" %u"},
        {"/srv/it's/q", "\"/srv/it's/q\" %u"},
    };
    for (const auto &[exe, exec] : cases) EXPECT_EQ(url_scheme::desktop_exec(exe), exec) << exe.toStdString();
}

TEST_F(UrlSchemeTest, ASourceRunRegistersOnlyWhenAsked) {
    EXPECT_FALSE(url_scheme::ensure_registered(environment(false)));
    EXPECT_FALSE(QFileInfo::exists(entry_path()));
    // Merely setting the variable is not enough: "yes" is refused, "1" is accepted.
    vars["QUIVOLT_REGISTER_SCHEME"] = "yes";
    EXPECT_FALSE(url_scheme::ensure_registered(environment(false)));
    vars["QUIVOLT_REGISTER_SCHEME"] = "1";
    EXPECT_TRUE(url_scheme::ensure_registered(environment(false)));
    EXPECT_TRUE(QFileInfo::exists(entry_path()));
}

TEST_F(UrlSchemeTest, RegistrationWritesTheEntryRunsTheToolsAndLeavesAnUnchangedOneAlone) {
    ASSERT_TRUE(url_scheme::ensure_registered(environment()));
    EXPECT_EQ(test::read_all(entry_path()), url_scheme::desktop_entry_text("/opt/quivolt/quivolt-bin").toUtf8());
    // WriteOther is in the mask but not in the expected value, so the check also fails if others
    // can write the entry. Group bits are left out of the comparison.
    EXPECT_EQ(QFileInfo(entry_path()).permissions() & (QFileDevice::ReadOther | QFileDevice::ExeOther |
                                                      QFileDevice::ExeOwner | QFileDevice::WriteOther),
              QFileDevice::ReadOther | QFileDevice::ExeOther | QFileDevice::ExeOwner);
    EXPECT_EQ(runs, (QStringList{"/usr/bin/update-desktop-database " + path(".local/share/applications"),
                                 "/usr/bin/xdg-mime default quivolt.desktop x-scheme-handler/quivolt"}));

    // The list grows across calls, so it is emptied to show what the second call alone runs. It
    // then stays empty, leaving just the third call's command for the last check.
    runs.clear();
    const QDateTime written = QFileInfo(entry_path()).lastModified();
    ASSERT_TRUE(url_scheme::ensure_registered(environment()));
    EXPECT_TRUE(runs.isEmpty());
    EXPECT_EQ(QFileInfo(entry_path()).lastModified(), written);

    // A moved program rewrites the entry; a missing tool is skipped.
    installed = {"xdg-mime"};
    auto moved = environment();
    // The space in the new path also makes the rewritten Exec line quoted.
    moved.executable = "/opt/new place/quivolt-bin";
    ASSERT_TRUE(url_scheme::ensure_registered(moved));
    EXPECT_TRUE(test::read_all(entry_path()).contains("Exec=\"/opt/new place/quivolt-bin\" %u\n"));
    EXPECT_EQ(runs, QStringList{"/usr/bin/xdg-mime default quivolt.desktop x-scheme-handler/quivolt"});
}

TEST_F(UrlSchemeTest, TheEntryFollowsXdgDataHomeAndTheRealRunnerPassesTheArguments) {
    // With this set, the entry goes under xdg/applications instead of .local/share/applications in
    // the home folder.
    vars["XDG_DATA_HOME"] = path("xdg");
    const QString log = path("tool.log");
    // The script appends its arguments to the log, so a second run would add a second line and
    // fail the exact comparison below.
    const QString script = write_file("bin/xdg-mime", ("#!/bin/sh\necho \"$@\" >> '" + log + "'\n").toUtf8());
    QFile::setPermissions(script, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    auto env = environment();
    env.run_program = url_scheme::system_environment().run_program;
    env.find_program = [&](const QString &name) { return name == "xdg-mime" ? script : QString(); };
    ASSERT_TRUE(url_scheme::ensure_registered(env));
    EXPECT_TRUE(QFileInfo::exists(path("xdg/applications/quivolt.desktop")));
    EXPECT_EQ(test::read_all(log), "default quivolt.desktop x-scheme-handler/quivolt\n");
}

} // namespace
} // namespace qv
