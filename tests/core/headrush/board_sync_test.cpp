#include "core/headrush/board_sync.h"
#include "core/app/log_capture.h"
#include "fakes/fake_headrush_board.h"

#include <QTemporaryDir>
#include <cmath>
#include <gtest/gtest.h>

using namespace qv;
using qv::test::FakeHeadRushBoard;
using qv::test::FakeRig;

namespace {

// Type ids: 1 British Amp, 2 Tape Echo, 3 Big Screamer, 4 Tape Echo 2, 5 Room.
const QStringList CATALOG = {"", "British Amp", "Tape Echo", "Big Screamer", "Tape Echo 2", "Room"};

FakeRig rig(const char *id, const char *name, std::vector<int> chain, int prog_cc = -1,
            int color = 0) {
    FakeRig r;
    r.id = id;
    r.sr_id = QStringLiteral("sr-") + id;
    r.name = name;
    r.prog_cc = prog_cc;
    r.color = color;
    for (size_t i = 0; i < chain.size(); ++i) r.chain[i] = chain[i];
    return r;
}

BoardRig stored(const char *id, std::optional<int> number, bool dirty = false,
                const char *name = "") {
    BoardRig r;
    r.rig_id = id;
    r.name = name;
    r.program_number = number;
    r.dirty = dirty;
    return r;
}

std::vector<BlockToggle> toggles(std::vector<std::pair<int, const char *>> entries) {
    std::vector<BlockToggle> out;
    for (const auto &[slot, name] : entries) out.push_back({slot, name, 74 + slot});
    return out;
}

class BoardSyncTest : public ::testing::Test {
protected:
    void SetUp() override {
        board.set_catalog(CATALOG);
        board.set_rigs({rig("a", "Clean", {1, 2}, 0, 11), rig("b", "Lead", {1, 3, 0, 5}, 4, 22),
                        rig("c", "Ambient", {2, 5}, -1, 33)});
        board.set_midi_settings({{"Channel", 5}, {"ReceiveProgramChange", true}});
    }

    // A mirror whose pauses advance a fake clock instead of waiting.
    std::unique_ptr<BoardSync> mirror(double load_timeout = 30.0) {
        auto client = std::make_shared<HeadRushRemoteClient>(board.host(), 2.0);
        client->set_sleep([](double) {});
        BoardSyncSettings s;
        s.load_timeout = load_timeout;
        s.clock = clock;
        s.sleep = [this](double seconds) { clock->advance_ms(std::llround(seconds * 1000)); };
        return std::make_unique<BoardSync>(db, client, s);
    }
    std::optional<BoardRig> row(const char *id) const { return db.get_board_rig(id).value(); }
    double elapsed_s() const { return clock->monotonic_ms() / 1000.0; }

    FakeHeadRushBoard board;
    QTemporaryDir dir;
    RigDatabase db{dir.filePath("rigs.db")};
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
};

} // namespace

TEST_F(BoardSyncTest, CatalogueSyncMirrorsRigsTheLoadedChainAndMidiSettings) {
    ASSERT_TRUE(db.set_board_rig_pc("a", 9).ok());  // no row yet: stays missing
    auto sync = mirror();
    auto listed = sync->sync_catalog();
    ASSERT_TRUE(listed) << listed.error().toStdString();
    EXPECT_EQ(*listed, 3);
    EXPECT_EQ(board.count_requests("POST", "loadRigConfirm"), 0);

    const auto rigs = db.load_board_rigs().value();
    ASSERT_EQ(rigs.size(), 3u);
    EXPECT_EQ(rigs[1].name, "Lead");
    EXPECT_EQ(rigs[1].color, 22);
    EXPECT_EQ(rigs[1].sort_order, 1);
    EXPECT_FALSE(rigs[1].blocks_synced);  // listed only

    // The loaded rig is captured and keeps the colour and position listed.
    const auto clean = row("a");
    ASSERT_TRUE(clean);
    EXPECT_TRUE(clean->blocks_synced);
    EXPECT_EQ(clean->blocks, toggles({{1, "British Amp"}, {2, "Tape Echo"}}));
    EXPECT_EQ(clean->program_number, 1);
    EXPECT_EQ(clean->color, 11);
    EXPECT_EQ(clean->sort_order, 0);

    EXPECT_EQ(db.get_meta("midi_channel").value(), QString("5"));
    EXPECT_EQ(db.get_meta("midi_receive_pc").value(), QString("1"));
    EXPECT_EQ(db.get_meta("block_catalog").value(),
              QString(R"(["","British Amp","Tape Echo","Big Screamer","Tape Echo 2","Room"])"));

    // Omni leaves the user's channel alone.
    board.set_midi_settings({{"Channel", 0}, {"ReceiveProgramChange", false}});
    EXPECT_EQ(mirror()->sync_midi_settings()["Channel"], 0);
    EXPECT_EQ(db.get_meta("midi_channel").value(), QString("5"));
    EXPECT_EQ(db.get_meta("midi_receive_pc").value(), QString("0"));
}

TEST_F(BoardSyncTest, PruningKeepsPendingNumbersAndSkipsAnEmptyRigList) {
    const struct {
        const char *what;
        ojson overrides;
        bool prunes;
    } cases[] = {
        {"rig list present", ojson::object(), true},
        {"rig list missing", {{"AllRigIds", nullptr}}, false},
        {"rig list not a list", {{"AllRigIds", "a,b,c"}}, false},
        {"rig list empty (board booting)", {{"AllRigIds", ojson::array()}}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(db.upsert_board_rig(stored("gone", 3, false, "Deleted on board")).ok());
        ASSERT_TRUE(db.upsert_board_rig(stored("pending", 8, true, "Offline edit")).ok());
        board.override_rig_members(c.overrides);
        ASSERT_TRUE(mirror()->sync_catalog());
        EXPECT_EQ(row("gone").has_value(), !c.prunes);
        ASSERT_TRUE(row("pending"));  // never pruned while its number waits for the board
        EXPECT_TRUE(row("pending")->dirty);
    }
}

TEST_F(BoardSyncTest, BoardReadsNeverDiscardStoredNumbers) {
    // "c" has no board number (-1): the stored 7 stays, and the row is clean.
    ASSERT_TRUE(db.upsert_board_rig(stored("c", 7)).ok());
    // "b" has a number assigned offline: new blocks, same number, still pending.
    ASSERT_TRUE(db.upsert_board_rig(stored("b", 12, true)).ok());
    auto sync = mirror();
    ASSERT_TRUE(sync->sync_rig("c", false, false));
    ASSERT_TRUE(sync->sync_rig("b", false, false));
    EXPECT_EQ(row("c")->program_number, 7);
    EXPECT_FALSE(row("c")->dirty);
    EXPECT_EQ(row("c")->blocks, toggles({{1, "Tape Echo"}, {2, "Room"}}));
    EXPECT_EQ(row("b")->program_number, 12);
    EXPECT_TRUE(row("b")->dirty);
    EXPECT_EQ(row("b")->blocks, toggles({{1, "British Amp"}, {2, "Big Screamer"}, {4, "Room"}}));
    EXPECT_EQ(board.loaded_id(), "b");  // no restore asked
}

TEST_F(BoardSyncTest, UnknownTypeIdsAreStoredByNumber) {
    board.set_rigs({rig("a", "Clean", {1, 0, 99})});
    ASSERT_TRUE(mirror()->sync_catalog());
    EXPECT_EQ(row("a")->blocks, (std::vector<BlockToggle>{{1, "British Amp", 75}, {3, "#99", 77}}));
}

TEST_F(BoardSyncTest, ChainIsCapturedOnceItHoldsStill) {
    // The chain arrives well after the name: what is stored is the new chain.
    board.set_load_delay(2, 5);
    auto sync = mirror();
    ASSERT_TRUE(sync->sync_rig("b", false, false));
    EXPECT_EQ(row("b")->blocks, toggles({{1, "British Amp"}, {2, "Big Screamer"}, {4, "Room"}}));

    // A changed chain needs only two equal polls, not the grace time.
    board.set_load_delay(0, 0);
    double before = elapsed_s();
    ASSERT_TRUE(sync->sync_rig("c", false, false));
    EXPECT_LT(elapsed_s() - before, BoardLoader::SAME_CHAIN_GRACE_S);

    // Identical chains under different names settle after the grace time.
    board.set_rigs({rig("a", "Clean", {1, 2}), rig("d", "Clean Copy", {1, 2})});
    board.set_load_delay(2, 0);
    before = elapsed_s();
    ASSERT_TRUE(sync->sync_rig("d", false, false));
    EXPECT_EQ(row("d")->blocks, toggles({{1, "British Amp"}, {2, "Tape Echo"}}));
    EXPECT_GE(elapsed_s() - before, BoardLoader::SAME_CHAIN_GRACE_S);
}

TEST_F(BoardSyncTest, SharedNameWaitsForTheRigsOwnChain) {
    // "a" and "b" share a name; "b" is slow to load. The name proves nothing,
    // so the mirror must not take "a"'s chain for "b"'s.
    board.set_rigs({rig("a", "Clean", {1, 2}, 0), rig("b", "Clean", {3, 5}, 6)});
    ASSERT_TRUE(db.upsert_board_rig(stored("b", std::nullopt, false, "Clean")).ok());
    board.set_load_delay(0, 20);
    auto sync = mirror();
    ASSERT_TRUE(sync->sync_rig("b", false, false));
    EXPECT_EQ(row("b")->blocks, toggles({{1, "Big Screamer"}, {2, "Room"}}));
    EXPECT_EQ(row("b")->program_number, 7);

    // A board number goes to the rig asked for, not to the one loaded before.
    board.set_rigs({rig("a", "Clean", {1, 2}, 0), rig("b", "Clean", {3, 5}, 6)});
    ASSERT_TRUE(sync->assign_pc("b", 20));
    EXPECT_EQ(board.rig("b").prog_cc, 19);
    EXPECT_EQ(board.rig("a").prog_cc, 0);

    // The chain from before the load could not be read: nothing then tells
    // "b"'s chain from "a"'s, so nothing is written and the number stays pending.
    board.set_rigs({rig("a", "Clean", {1, 2}, 0), rig("b", "Clean", {3, 5}, 6)});
    ASSERT_TRUE(db.upsert_board_rig(stored("b", 21, true, "Clean")).ok());
    board.fail_next(1, 500, "/Patch/Chain");
    auto unconfirmed = mirror(5.0)->assign_pc("b", 21);
    ASSERT_FALSE(unconfirmed);
    EXPECT_EQ(unconfirmed.error(), "could not load rig b to assign PC");
    EXPECT_EQ(board.rig("a").prog_cc, 0);
    EXPECT_EQ(board.rig("b").prog_cc, 6);
    EXPECT_TRUE(row("b")->dirty);
    EXPECT_EQ(row("b")->program_number, 21);

    // Same name and same chain: nothing tells the two apart, so nothing is written.
    board.set_rigs({rig("a", "Clean", {1, 2}, 0), rig("b", "Clean", {1, 2}, 6)});
    auto refused = mirror(5.0)->assign_pc("b", 30);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "could not load rig b to assign PC");
    EXPECT_EQ(board.rig("a").prog_cc, 0);
    EXPECT_EQ(board.rig("b").prog_cc, 6);
}

TEST_F(BoardSyncTest, SweepLoadsEachRigReportsProgressAndRestores) {
    board.set_rigs({rig("a", "Clean", {1, 2}, 0), rig("b", "Lead", {1, 3}, 4), rig("c", "Stuck", {2, 5})});
    board.set_load_delay(1, 1);
    auto sync = mirror(5.0);
    std::vector<std::pair<int, QString>> progress;
    auto count = sync->sync_all_blocks([&](int pct, const QString &text) {
        progress.emplace_back(pct, text);
        if (text.contains("Lead")) board.set_load_delay(-1, -1);  // "Stuck" never loads
    });
    ASSERT_TRUE(count) << count.error().toStdString();
    EXPECT_EQ(*count, 1);  // "a" was captured by the catalogue sync
    const std::vector<std::pair<int, QString>> expected = {
        {33, "Clean (cached)"}, {66, "Synced 2/3: Lead"}, {100, "skipped (timeout): Stuck"}};
    EXPECT_EQ(progress, expected);
    EXPECT_EQ(row("b")->blocks, toggles({{1, "British Amp"}, {2, "Big Screamer"}}));
    EXPECT_FALSE(row("c")->blocks_synced);
    EXPECT_EQ(db.get_rig_baseline("b").value(), (std::map<int, bool>{{1, false}, {2, false}}));
    // The sweep ends by loading the first rig again.
    EXPECT_EQ(board.loaded_id(), "a");
}

TEST_F(BoardSyncTest, SweepOfCapturedRigsLoadsOnlyTheRestore) {
    auto sync = mirror();
    ASSERT_TRUE(sync->sync_all_blocks({}, true, true));  // force: capture everything
    board.clear_requests();
    std::vector<QString> texts;
    auto count = sync->sync_all_blocks([&](int, const QString &t) { texts.push_back(t); });
    ASSERT_TRUE(count);
    EXPECT_EQ(*count, 0);
    EXPECT_EQ(texts, (std::vector<QString>{"Clean (cached)", "Lead (cached)", "Ambient (cached)"}));
    EXPECT_EQ(board.count_requests("POST", "loadRigConfirm"), 1);
}

TEST_F(BoardSyncTest, AssignPcWritesTheBoardAndClearsThePendingFlag) {
    ASSERT_TRUE(db.upsert_board_rig(stored("c", 3, true, "Ambient")).ok());
    auto sync = mirror();
    ASSERT_TRUE(sync->assign_pc("c", 12));
    EXPECT_EQ(board.rig("c").prog_cc, 11);  // saved on the board
    EXPECT_EQ(board.loaded_id(), "c");      // and the board stays there
    EXPECT_EQ(row("c")->program_number, 12);
    EXPECT_FALSE(row("c")->dirty);

    // "b" has no row yet: the name the board lists for it confirms the load,
    // not the id, which the board switches before the rig is there.
    board.set_load_delay(-1, -1);
    auto failed = mirror(2.0)->assign_pc("b", 4);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "could not load rig b to assign PC");
    EXPECT_EQ(board.rig("c").prog_cc, 11);
}

TEST_F(BoardSyncTest, FailedPushStaysPendingThroughReconcile) {
    ASSERT_TRUE(db.upsert_board_rig(stored("b", 5, true, "Lead")).ok());
    ASSERT_TRUE(db.upsert_board_rig(stored("c", 6, true, "Ambient")).ok());
    ASSERT_TRUE(db.upsert_board_rig(stored("a", std::nullopt, true, "Clean")).ok());
    // The board refuses to save "c".
    board.fail_next(1, 500, "saveRig");
    board.set_rigs({rig("a", "Clean", {1}), rig("b", "Lead", {2}), rig("c", "Ambient", {3})});
    auto sync = mirror();
    auto report = sync->reconcile();
    ASSERT_TRUE(report) << report.error().toStdString();
    EXPECT_TRUE(report->connected);
    EXPECT_EQ(report->pushed, QStringList{"Lead"});
    EXPECT_FALSE(row("b")->dirty);
    EXPECT_EQ(board.rig("b").prog_cc, 4);
    EXPECT_TRUE(row("c")->dirty);  // its number never reached the board
    EXPECT_EQ(row("c")->program_number, 6);
    EXPECT_FALSE(row("a")->dirty);  // nothing to push: the board is right

    // Next time the board takes it.
    report = sync->reconcile();
    ASSERT_TRUE(report);
    EXPECT_EQ(report->pushed, QStringList{"Ambient"});
    EXPECT_FALSE(row("c")->dirty);
    EXPECT_EQ(board.rig("c").prog_cc, 5);
}

TEST_F(BoardSyncTest, SwitchedOffBoardIsAValueNotAnError) {
    auto client = std::make_shared<HeadRushRemoteClient>("127.0.0.1:1", 0.5);
    client->set_sleep([](double) {});
    BoardSync sync(db, client);
    EXPECT_FALSE(sync.is_connected());
    auto synced = sync.sync_if_connected();
    ASSERT_TRUE(synced);
    EXPECT_FALSE(*synced);
    EXPECT_EQ(sync.sync_midi_settings(), ojson::object());
    auto report = sync.reconcile();
    ASSERT_TRUE(report);
    EXPECT_FALSE(report->connected);
    EXPECT_FALSE(sync.sync_catalog());
}

TEST_F(BoardSyncTest, CategoriesComeFromTheBoardThenTheKeywordTable) {
    board.set_catalog({"", "Tape Echo", "Tape Echo 2", "Big Screamer", "Big Screamer 2", "Ambience"});
    const struct {
        const char *what;
        ojson categories;
        ojson display;
        std::map<QString, QStringList> members;
        std::map<int, QString> expected;
    } cases[] = {
        {"category methods with display labels",
         ojson::array({"dly", "drv"}), ojson::array({"Delays", "Drives"}),
         {{"dly", {"Tape Echo"}}, {"drv", {}}},
         // "Tape Echo 2" follows its first instance; "Big Screamer 2" has no
         // board label to follow, so the keywords decide on its full name.
         {{1, "Delays"}, {2, "Delays"}, {3, "Overdrive"}, {4, "Overdrive"}, {5, "Other"}}},
        {"a failing category call counts as empty",
         ojson::array({"missing", "dly"}), ojson::array(), {{"dly", {"Big Screamer"}}},
         {{1, "Delay"}, {2, "Delay"}, {3, "dly"}, {4, "dly"}, {5, "Other"}}},
        {"list parallel to the catalogue",
         ojson::array({"", 1, "", "Dirt", "", 0}), ojson::array({"Space", "Time"}), {},
         {{1, "Time"}, {2, "Time"}, {3, "Dirt"}, {4, "Dirt"}, {5, "Space"}}},
        {"map from label to members",
         ojson({{"Time", ojson::array({"Tape Echo", 4})}}), ojson::array(), {},
         {{1, "Time"}, {2, "Time"}, {3, "Overdrive"}, {4, "Time"}, {5, "Other"}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        board.set_categories(c.categories, c.display, c.members);
        auto categories = mirror()->block_categories();
        ASSERT_TRUE(categories) << categories.error().toStdString();
        EXPECT_EQ(*categories, c.expected);
    }
}

TEST_F(BoardSyncTest, BlockEditsAndStates) {
    auto sync = mirror();
    board.clear_requests();
    auto untouched = sync->apply_block_edits("b", {});
    ASSERT_TRUE(untouched);
    EXPECT_TRUE(board.requests().empty());

    auto edited = sync->apply_block_edits("b", {{5, 2}, {1, 0}});
    ASSERT_TRUE(edited && *edited) << edited.error().toStdString();
    EXPECT_EQ((*edited)->blocks, toggles({{2, "Big Screamer"}, {4, "Room"}, {5, "Tape Echo"}}));
    EXPECT_EQ(board.rig("b").chain[4], 2);  // saved once
    EXPECT_EQ(board.count_requests("POST", "saveRig"), 1);

    auto set = sync->set_block_params("Big Screamer", {{"On", true}}, false);
    ASSERT_TRUE(set);
    EXPECT_TRUE(*set);
    EXPECT_EQ(sync->read_block_params("Big Screamer")["On"], true);
    EXPECT_EQ(sync->read_block_params("Not Here"), ojson::object());
    EXPECT_FALSE(*sync->set_block_params("Room", ojson::object()));

    auto states = sync->read_block_states("b");
    ASSERT_TRUE(states);
    EXPECT_EQ(*states, (std::map<int, bool>{{2, true}, {4, false}, {5, false}}));

    // A board too slow for the state reads still gets its chain captured.
    test::LogCapture log;
    board.fail_next(1, 500, "/Evil/Engine/Patch/Tape_Echo");
    auto captured = sync->sync_rig("c");
    ASSERT_TRUE(captured && *captured);
    EXPECT_TRUE((*captured)->blocks_synced);
    EXPECT_TRUE(db.get_rig_baseline("c").value().empty());
    EXPECT_TRUE(log.text().contains("baseline read failed for c"));
}
