#include "core/headrush/headrush_remote_source.h"
#include "fakes/fake_headrush_board.h"

#include <cmath>
#include <gtest/gtest.h>

using namespace qv;
using qv::test::FakeHeadRushBoard;
using qv::test::FakeRig;

namespace {

FakeRig remote_rig(const char *id, const char *name, std::vector<int> chain, int prog_cc) {
    FakeRig r;
    r.id = id;
    r.sr_id = QStringLiteral("sr-") + id;
    r.name = name;
    r.prog_cc = prog_cc;
    for (size_t i = 0; i < chain.size(); ++i) r.chain[i] = chain[i];
    return r;
}

RigSound sound(const char *name, int slot) {
    RigSound s;
    s.name = name;
    s.cc = 74 + slot;
    return s;
}

class HeadRushRemoteSourceTest : public ::testing::Test {
protected:
    void SetUp() override {
        board.set_catalog({"", "British Amp", "Tape Echo", "Big Screamer"});
        board.set_rigs({remote_rig("a", "Clean", {1, 0, 2}, 0), remote_rig("b", "Lead", {1, 3}, 4),
                        remote_rig("c", "Ambient", {2}, -1)});
    }

    HeadRushRemoteSource source(bool all_rigs) {
        auto client = std::make_shared<HeadRushRemoteClient>(board.host(), 2.0);
        client->set_sleep([](double) {});
        HeadRushRemoteSourceSettings s;
        s.all_rigs = all_rigs;
        s.clock = clock;
        s.sleep = [this](double seconds) { clock->advance_ms(std::llround(seconds * 1000)); };
        return HeadRushRemoteSource(client, s);
    }

    FakeHeadRushBoard board;
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::vector<std::pair<int, QString>> progress;
    RigSource::Progress report = [this](int pct, const QString &text) {
        progress.emplace_back(pct, text);
    };
};

} // namespace

TEST_F(HeadRushRemoteSourceTest, LoadedRigIsReadWithoutTouchingTheBoard) {
    auto src = source(false);
    auto fetched = src.fetch(report);
    ASSERT_TRUE(fetched) << fetched.error().toStdString();
    const auto &[rigs, mappings] = *fetched;
    ASSERT_EQ(rigs.size(), 1u);
    EXPECT_EQ(rigs[0].name, "Clean");
    EXPECT_EQ(rigs[0].program_number, 1);
    EXPECT_EQ(rigs[0].device_id, "headrush");
    EXPECT_EQ(rigs[0].sounds, (std::vector<RigSound>{sound("British Amp", 1), sound("Tape Echo", 3)}));
    EXPECT_TRUE(mappings.empty());
    EXPECT_EQ(progress, (std::vector<std::pair<int, QString>>{{100, "Scraped loaded rig 'Clean'"}}));
    EXPECT_EQ(board.count_requests("POST") + board.count_requests("PUT"), 0);
}

TEST_F(HeadRushRemoteSourceTest, AllRigsAreLoadedInTurnAndTheFirstIsRestored) {
    board.set_load_delay(1, 2);
    auto fetched = source(true).fetch(report);
    ASSERT_TRUE(fetched) << fetched.error().toStdString();
    const auto &rigs = fetched->first;
    ASSERT_EQ(rigs.size(), 3u);
    EXPECT_EQ(rigs[1].name, "Lead");
    EXPECT_EQ(rigs[1].program_number, 5);
    EXPECT_EQ(rigs[1].sounds, (std::vector<RigSound>{sound("British Amp", 1), sound("Big Screamer", 2)}));
    EXPECT_EQ(rigs[2].program_number, 0);  // no program change on the board
    const std::vector<std::pair<int, QString>> expected = {
        {33, "Scraped 1/3: Clean"}, {66, "Scraped 2/3: Lead"}, {100, "Scraped 3/3: Ambient"}};
    EXPECT_EQ(progress, expected);
    EXPECT_EQ(board.loaded_id(), "a");
    EXPECT_EQ(board.count_requests("POST", "loadRigConfirm"), 4);
}

TEST_F(HeadRushRemoteSourceTest, RigThatNeverLoadsIsSkippedNotGivenThePreviousBlocks) {
    RigSource::Progress steer = [this](int pct, const QString &text) {
        progress.emplace_back(pct, text);
        if (text.endsWith("Clean")) board.set_load_delay(-1, -1);  // "Lead" hangs
        if (text.endsWith("Lead")) board.set_load_delay(0, 0);
    };
    auto fetched = source(true).fetch(steer);
    ASSERT_TRUE(fetched) << fetched.error().toStdString();
    const auto &rigs = fetched->first;
    ASSERT_EQ(rigs.size(), 2u);
    EXPECT_EQ(rigs[0].name, "Clean");
    EXPECT_EQ(rigs[1].name, "Ambient");
    EXPECT_EQ(rigs[1].sounds, std::vector<RigSound>{sound("Tape Echo", 1)});
    EXPECT_EQ(progress[1], (std::pair<int, QString>{66, "skipped (timeout): Lead"}));
}
