// A compiler cache serves a clone in another folder only when no compile
// command names the checkout's folder outside the paths the cache rewrites
// (sources, include folders, outputs). Definitions are not rewritten, so the
// checkout's path may be defined for the two files that need it and no other.
#include "support/build_paths.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

TEST(CompileCommands, OnlyThePathFilesAreGivenTheCheckoutFolder) {
    QFile f(qv::test::binary_path("/../compile_commands.json"));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << f.fileName().toStdString();
    const auto commands = nlohmann::json::parse(f.readAll().toStdString(), nullptr, false);
    ASSERT_TRUE(commands.is_array());
    ASSERT_GT(commands.size(), 100u);

    const QString checkout = QFileInfo(qv::test::source_path("")).canonicalFilePath();
    QStringList offenders;
    for (const auto &entry : commands) {
        const QString file = QString::fromStdString(entry.value("file", ""));
        for (const QString &arg : QProcess::splitCommand(QString::fromStdString(entry.value("command", "")))) {
            if (!arg.startsWith("-D") || !arg.contains(checkout)) continue;
            if (file.endsWith("/src/core/app/app_paths.cpp") || file.endsWith("/tests/support/build_paths.cpp")) continue;
            offenders << QFileInfo(file).fileName() + ": " + arg;
        }
    }
    EXPECT_TRUE(offenders.isEmpty()) << offenders.mid(0, 5).join("\n").toStdString();
}
