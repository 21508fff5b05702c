// A process killed with SIGKILL in the middle of saving leaves a state file
// that is either the previous or the new document, never a torn one.
#include "core/store/state_manager.h"
#include "support/build_paths.h"

#include "support/temp_env.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <gtest/gtest.h>

using namespace qv;

class StateCrashTest : public qv::test::TempEnvTest {};

TEST_F(StateCrashTest, KilledSaverLeavesOldOrNewState) {
#ifndef Q_OS_UNIX
    GTEST_SKIP() << "SIGKILL test needs a Unix system";
#endif
    const QString helper = qv::test::binary_path("") +
                           "/store_save_helper/quivolt_store_save_helper";
    ASSERT_TRUE(QFileInfo::exists(helper)) << helper.toStdString();
    const QString dir = path("song");
    write_file("song/project_state.json.mine.tmp", "the user's");
    int left_behind = 0;

    for (int round = 0; round < 6; ++round) {
        QProcess child;
        child.setProgram(helper);
        child.setArguments({dir});
        child.start();
        ASSERT_TRUE(child.waitForStarted());
        // Let it finish a different number of saves each round, then kill it
        // while it is busy with the next one.
        long last_done = 0;
        const long target = 3 + round * 7;
        QByteArray pending;
        while (last_done < target) {
            ASSERT_TRUE(child.waitForReadyRead(30000)) << "helper stopped saving";
            pending += child.readAllStandardOutput();
            while (pending.contains('\n')) {
                const qsizetype nl = pending.indexOf('\n');
                last_done = pending.left(nl).toLong();
                pending.remove(0, nl + 1);
            }
        }
        child.kill();  // SIGKILL
        ASSERT_TRUE(child.waitForFinished(30000));

        QString err;
        const auto state = read_json_file(StateManager::working_path(dir), &err);
        ASSERT_TRUE(state) << "round " << round << ": " << err.toStdString();
        const QString name = json_str(*state, "project_name");
        ASSERT_TRUE(name.startsWith("save ")) << name.toStdString();
        const long saved = name.mid(5).toLong();
        EXPECT_GE(saved, last_done) << "round " << round;
        EXPECT_EQ((*state)["source_tracks"].size(), saved % 2 ? 24u : 12u);

        const QDir folder(dir);
        left_behind += int(folder.entryList({"project_state.json.*.tmp"}, QDir::Files).size()) - 1;
        const auto loaded = StateManager::load_project_state(dir, false, &err);
        ASSERT_TRUE(loaded) << err.toStdString();  // a stray ".tmp" does not matter
        // Opened again, the song keeps no temp file of the killed save.
        EXPECT_EQ(folder.entryList({"project_state.json.*.tmp"}, QDir::Files),
                  QStringList{"project_state.json.mine.tmp"}) << "round " << round;
    }
    RecordProperty("temp_files_left_by_killed_saves", left_behind);
}
