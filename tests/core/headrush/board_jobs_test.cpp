/*
 * Runs board jobs against a fake HeadRush board and a real rig database in a temporary folder. The
 * jobs get only the database path, so a test reads the outcome through its own RigDatabase on the
 * same file. A typical test creates its signal spies before starting a job, lets the spy's wait
 * run the event loop until the result arrives, then compares board and stored row. The last test
 * instead destroys the jobs object while a load is pending.
 */
#include "core/headrush/board_jobs.h"
#include "core/app/log_capture.h"
#include "fakes/fake_headrush_board.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

using namespace qv;
using qv::test::FakeHeadRushBoard;
using qv::test::FakeRig;

namespace {

class BoardJobsTest : public ::testing::Test {
protected:
    void SetUp() override {
        FakeRig clean{"a", "sa", "Clean", 1, 0, {}, {}};
        FakeRig lead{"b", "sb", "Lead", 2, -1, {}, {}};
        // A chain entry is an index into the catalogue set below, so 1 is "British Amp" and 2 is
        // "Tape Echo".
        clean.chain[0] = 1;
        lead.chain[0] = 2;
        board.set_catalog({"", "British Amp", "Tape Echo"});
        board.set_rigs({clean, lead});
        BoardRig row;
        row.rig_id = "b";
        row.name = "Lead";
        ASSERT_TRUE(db.upsert_board_rig_meta(row).ok());
    }

    // Jobs against `host`: short real polls, or no pauses at all for a board
    // that is off (its retries would otherwise wait seconds).
    std::unique_ptr<BoardJobs> jobs_for(const QString &host, bool skip_pauses = false) {
        BoardJobs::Config config;
        config.db_path = db.path();
        // The host is captured by value because the factory lives on in the config after this
        // function returns.
        config.make_client = [host] { return std::make_shared<HeadRushRemoteClient>(host, 5.0); };
        config.sync.settle = 0.0;
        config.sync.poll_interval = 0.02;
        if (skip_pauses) config.sync.sleep = [](double) {};
        return std::make_unique<BoardJobs>(config);
    }

    FakeHeadRushBoard board;
    QTemporaryDir dir;
    // Declared after the folder it lives in, so the database is destroyed before the folder is
    // removed.
    RigDatabase db{dir.filePath("rigs.db")};
};

} // namespace

TEST_F(BoardJobsTest, AssigningANumberNeverBlocksTheCaller) {
    auto jobs = jobs_for(board.host());
    QSignalSpy assigned(jobs.get(), &BoardJobs::board_number_assigned);
    board.hold_requests();  // the board takes its time
    jobs->assign_board_number("b", 12);
    QCoreApplication::processEvents();
    EXPECT_EQ(assigned.count(), 0);  // the call returned while the board was busy
    board.release_requests();

    ASSERT_TRUE(assigned.wait(10'000));
    const auto args = assigned.takeFirst();
    EXPECT_EQ(args.at(0).toString(), "b");
    EXPECT_EQ(args.at(1).toInt(), 12);
    EXPECT_TRUE(args.at(2).toBool()) << args.at(3).toString().toStdString();
    // The board counts program numbers from 0 and the database from 1, so 12 is stored there as
    // 11.
    EXPECT_EQ(board.rig("b").prog_cc, 11);
    EXPECT_EQ(db.get_board_rig("b").value()->program_number, 12);
    EXPECT_FALSE(db.get_board_rig("b").value()->dirty);
}

TEST_F(BoardJobsTest, SwitchedOffBoardKeepsTheNumberPending) {
    auto jobs = jobs_for("127.0.0.1:1", true);
    QSignalSpy assigned(jobs.get(), &BoardJobs::board_number_assigned);
    QSignalSpy checked(jobs.get(), &BoardJobs::connection_checked);
    QSignalSpy synced(jobs.get(), &BoardJobs::synced);
    jobs->check_connected();
    jobs->assign_board_number("b", 7);
    jobs->sync_if_connected();
    ASSERT_TRUE(synced.wait(30'000));
    // Only the last job's signal was awaited, so these counts also check that the two earlier jobs
    // reported first.
    ASSERT_EQ(checked.count(), 1);
    EXPECT_FALSE(checked.takeFirst().at(0).toBool());
    ASSERT_EQ(assigned.count(), 1);
    EXPECT_FALSE(assigned.takeFirst().at(2).toBool());
    EXPECT_FALSE(synced.takeFirst().at(0).toBool());
    const auto row = db.get_board_rig("b").value();
    EXPECT_EQ(row->program_number, 7);
    EXPECT_TRUE(row->dirty);
}

TEST_F(BoardJobsTest, SyncMirrorsTheBoardWhenItAnswers) {
    auto jobs = jobs_for(board.host());
    QSignalSpy synced(jobs.get(), &BoardJobs::synced);
    jobs->sync_if_connected();
    ASSERT_TRUE(synced.wait(10'000));
    EXPECT_TRUE(synced.takeFirst().at(0).toBool());
    // SetUp stored only "b", so the second row must have come from the board.
    EXPECT_EQ(db.load_board_rigs().value().size(), 2u);
    EXPECT_TRUE(db.get_board_rig("a").value()->blocks_synced);
}

TEST_F(BoardJobsTest, ShutdownEndsAJobWaitingForALoad) {
    board.set_load_delay(-1, -1);  // the board never finishes loading
    test::LogCapture log;
    {
        auto jobs = jobs_for(board.host());
        jobs->assign_board_number("b", 3);
        QElapsedTimer waited;
        waited.start();
        // Without this wait the jobs object could be destroyed before the load had even been
        // requested, and the interrupted wait would go untested.
        while (board.count_requests("POST", "loadRigConfirm") == 0 && waited.elapsed() < 10'000)
            QThread::msleep(5);
        ASSERT_EQ(board.count_requests("POST", "loadRigConfirm"), 1);
    }  // destroyed mid-wait
    EXPECT_FALSE(log.text().contains("still running at shutdown")) << log.text().toStdString();
    // Neither rig may receive the 3, because the load of "b" was never confirmed.
    EXPECT_EQ(board.rig("a").prog_cc, 0);
    EXPECT_EQ(board.rig("b").prog_cc, -1);
}
