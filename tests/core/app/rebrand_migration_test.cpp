/*
 * Checks the move of user data and settings from the app's former name to its current one. The
 * folder tests build a small tree on disk, run migrate on its base folder, then check both the
 * files and the report. A former folder standing alone is renamed; when both exist, missing
 * entries are copied over once. Settings live in a separate store and are copied only if the
 * current tree has no keys.
 */
#include "core/app/rebrand_migration.h"

#include "support/temp_env.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <gtest/gtest.h>

#include <map>

namespace qv {
namespace {

using app_paths_detail::OsKind;
using app_paths_detail::Platform;

class RebrandMigrationTest : public test::TempEnvTest {
protected:
    QString base() const { return path("data"); }
    // With no argument this gives the folder itself without a trailing slash, the form the report
    // messages are compared with.
    QString former(const QString &rel = {}) const { return base() + "/Zentavo" + (rel.isEmpty() ? "" : "/" + rel); }
    QString current(const QString &rel = {}) const { return base() + "/Quivolt" + (rel.isEmpty() ? "" : "/" + rel); }

    // The two trees differ only in the organization name. QSettings can be neither copied nor
    // moved, so it has to be built in the return statement itself.
    static QSettings tree(const char *org) {
        return QSettings(QSettings::NativeFormat, QSettings::UserScope, QString::fromLatin1(org),
                         QStringLiteral("Quivolt"));
    }
};

TEST_F(RebrandMigrationTest, BasesFollowEachSystemWithoutEmptiesOrDuplicates) {
    struct Case {
        OsKind os;
        std::map<std::string, QString> env;
        QStringList expected;
    };
    const QString h = path("home");
    // An empty variable counts as unset and gives the default folder. In the third case the two
    // values differ only by a trailing slash, so they name one folder and give one entry. macOS
    // ignores the XDG variable, and Windows without APPDATA falls back to the home folder.
    const Case cases[] = {
        {OsKind::Linux, {}, {h + "/.local/share", h + "/.config"}},
        {OsKind::Linux, {{"XDG_DATA_HOME", ""}, {"XDG_CONFIG_HOME", path("cfg")}}, {h + "/.local/share", path("cfg")}},
        {OsKind::Linux, {{"XDG_DATA_HOME", path("x")}, {"XDG_CONFIG_HOME", path("x") + "/"}}, {path("x")}},
        {OsKind::MacOS, {{"XDG_DATA_HOME", path("x")}}, {h + "/Library/Application Support"}},
        {OsKind::Windows, {{"APPDATA", path("roaming")}}, {path("roaming")}},
        {OsKind::Windows, {}, {h}},
    };
    for (const auto &c : cases) {
        Platform p;
        p.os = c.os;
        p.home = h;
        p.get_env = [&c](const char *name) -> std::optional<QString> {
            const auto it = c.env.find(name);
            if (it == c.env.end()) return std::nullopt;
            return it->second;
        };
        EXPECT_EQ(rebrand::user_bases(p), c.expected) << static_cast<int>(c.os);
    }
}

TEST_F(RebrandMigrationTest, ALoneFormerFolderIsRenamedInOneStep) {
    write_file("data/Zentavo/plugins/a.so", "A");
    write_file("data/Zentavo/keymap.json", "{}");
    const auto report = rebrand::migrate({base()});
    EXPECT_FALSE(QFileInfo::exists(former()));
    EXPECT_EQ(test::read_all(current("plugins/a.so")), "A");
    EXPECT_EQ(test::read_all(current("keymap.json")), "{}");
    EXPECT_FALSE(QFileInfo::exists(current(rebrand::MERGED_MARKER)));  // nothing left to merge later
    // Stops the test before front() and back() run on an empty list, and makes sure they are two
    // separate messages.
    ASSERT_GE(report.info.size(), 2);
    EXPECT_EQ(report.info.front(), "Rebrand: moved " + former() + " -> " + current());
    EXPECT_EQ(report.info.back(), "Rebrand migration complete (Zentavo -> Quivolt).");
    EXPECT_TRUE(report.warnings.isEmpty());
}

TEST_F(RebrandMigrationTest, BothFoldersMergeMissingFilesOnceAndKeepTheFormerFolder) {
    write_file("data/Zentavo/keymap.json", "old keymap");
    write_file("data/Zentavo/logs/quivolt.log", "old log");
    write_file("data/Zentavo/deleted-later.txt", "x");
    write_file("data/Quivolt/keymap.json", "new keymap");
    // These rights are narrower than a new file usually gets, so a copy that ignored the source's
    // rights would show.
    QFile::setPermissions(former("logs/quivolt.log"), QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    const QDateTime stamp = QDateTime::fromSecsSinceEpoch(1'600'000'000);
    {
        QFile f(former("deleted-later.txt"));
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        ASSERT_TRUE(f.setFileTime(stamp, QFileDevice::FileModificationTime));
    }

    const auto report = rebrand::migrate({base()});
    EXPECT_EQ(test::read_all(current("keymap.json")), "new keymap");  // never overwritten
    EXPECT_EQ(test::read_all(current("logs/quivolt.log")), "old log");
    // On Unix, Qt reports the current user's rights next to the owner's. The test owns the file,
    // so both sets appear.
    EXPECT_EQ(QFileInfo(current("logs/quivolt.log")).permissions(),
              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser | QFileDevice::WriteUser);
    EXPECT_EQ(QFileInfo(current("deleted-later.txt")).lastModified(), stamp);
    EXPECT_EQ(test::read_all(former("keymap.json")), "old keymap");  // the former folder stays
    // Copied: "logs", its file and "deleted-later.txt".
    EXPECT_TRUE(report.info.contains("Rebrand: merged 3 missing item(s) from " + former() + " into " + current() +
                                     " (old kept)"))
        << report.info.join('\n').toStdString();

    // The user deletes a merged file; the next start must not bring it back.
    ASSERT_TRUE(QFile::remove(current("deleted-later.txt")));
    // The former folder still holds this file, so a plain comparison of the two folders would copy
    // it again. The second run has to know that the merge was already done.
    const auto again = rebrand::migrate({base()});
    EXPECT_FALSE(QFileInfo::exists(current("deleted-later.txt")));
    EXPECT_FALSE(again.did_something);
    EXPECT_TRUE(again.info.isEmpty());
}

TEST_F(RebrandMigrationTest, AnUncopiableEntryIsWarnedAndSkipped) {
    write_file("data/Zentavo/sub/file.txt", "in a folder");
    write_file("data/Zentavo/ok.txt", "fine");
    // In the former tree "sub" is a folder and here it is a plain file, so the folder cannot be
    // created. That gives one warning for "sub" as a whole and none for the file inside it.
    write_file("data/Quivolt/sub", "a file where the folder would go");
    const auto report = rebrand::migrate({base()});
    EXPECT_EQ(test::read_all(current("ok.txt")), "fine");
    EXPECT_EQ(test::read_all(current("sub")), "a file where the folder would go");
    ASSERT_EQ(report.warnings.size(), 1);
    EXPECT_TRUE(report.warnings[0].startsWith("Rebrand: could not copy " + former("sub") + " -> " + current("sub")));
}

TEST_F(RebrandMigrationTest, SettingsAreCopiedOnlyIntoAnEmptyTree) {
    {
        auto old = tree("Zentavo");
        old.setValue("project_root", "/music");
        old.setValue("ui/show_zoom_bar", true);
        old.setValue("crash_report_mode", "never");
        old.sync();
    }
    // No base folders are passed, so this run is about the settings alone.
    auto report = rebrand::migrate({});
    {
        auto now = tree("Quivolt");
        EXPECT_EQ(now.value("project_root").toString(), "/music");
        EXPECT_TRUE(now.value("ui/show_zoom_bar").toBool());
        EXPECT_EQ(now.allKeys().size(), 3);
    }
    EXPECT_TRUE(report.info.contains("Rebrand: migrated 3 settings key(s) to org 'Quivolt'"));

    // A tree with keys of its own is left alone, even when the former one holds more.
    {
        // Clearing removes the three keys copied by the first run. The single key set afterwards
        // makes the tree non-empty, and that must be enough to stop the copy: missing keys are not
        // filled in one by one.
        auto now = tree("Quivolt");
        now.clear();
        now.setValue("project_root", "/elsewhere");
        now.sync();
    }
    report = rebrand::migrate({});
    auto now = tree("Quivolt");
    EXPECT_EQ(now.allKeys(), QStringList{"project_root"});
    EXPECT_EQ(now.value("project_root").toString(), "/elsewhere");
    EXPECT_FALSE(report.did_something);
}

} // namespace
} // namespace qv
