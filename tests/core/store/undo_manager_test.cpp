/*
 * Checks the undo and redo stacks with an editor that holds a single integer and a clock that
 * moves only when told to. An edit takes a snapshot before and after the change and pushes the
 * finished command; undo and redo then write one of the snapshots back, so the integer shows which
 * command ran. Pushes sharing a key within the time window merge into one command, and the
 * hand-moved clock makes those windows exact.
 */
#include "core/store/undo_manager.h"

#include <QSignalSpy>
#include <gtest/gtest.h>

using namespace qv;

namespace {

// A tiny edited state: one integer with snapshot commands over it.
struct Editor {
    int value = 0;
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    // Declared after the clock because members are initialised in that order and the manager takes
    // the clock here. Sharing it lets a test advance the time the manager reads.
    UndoManager undo{nullptr, clock};

    // The order matters: the command is built with the old value, then the value changes, then
    // capture_after reads the new one. Changing the value first would make both snapshots equal
    // and undo would do nothing.
    void edit(int v, const QString &key = {}, double window = 2.0) {
        auto cmd = std::make_unique<SnapshotCommand>(
            QStringLiteral("set %1").arg(v), [this] { return std::any(value); },
            [this](const std::any &s) { value = std::any_cast<int>(s); }, std::any(value));
        value = v;
        cmd->capture_after();
        undo.push(std::move(cmd), key, window);
    }
};

} // namespace

TEST(UndoManager, PushNeverRunsAndUndoRedoMoveBetweenStacks) {
    Editor e;
    QSignalSpy spy(&e.undo, &UndoManager::state_changed);
    EXPECT_FALSE(e.undo.undo());
    EXPECT_FALSE(e.undo.redo());
    EXPECT_EQ(e.undo.undo_description(), "");
    EXPECT_EQ(e.undo.redo_description(), "");

    int runs = 0;
    e.undo.push(std::make_unique<CallbackCommand>("cb", [&] { ++runs; }, [&] { ++runs; }));
    EXPECT_EQ(runs, 0);
    e.edit(1);
    e.edit(2);
    EXPECT_EQ(e.undo.undo_count(), 3);
    EXPECT_EQ(e.undo.undo_description(), "set 2");
    EXPECT_TRUE(e.undo.undo());
    EXPECT_EQ(e.value, 1);
    EXPECT_EQ(e.undo.redo_description(), "set 2");
    EXPECT_TRUE(e.undo.redo());
    EXPECT_EQ(e.value, 2);
    EXPECT_TRUE(e.undo.undo());
    e.edit(5);  // a push after an undo empties the redo stack
    EXPECT_FALSE(e.undo.can_redo());
    EXPECT_FALSE(e.undo.redo());
    // The refused undo and redo calls send no signal.
    EXPECT_EQ(spy.count(), 7);  // 4 pushes, 2 undos, 1 redo
    e.undo.clear();
    EXPECT_FALSE(e.undo.can_undo());
    EXPECT_EQ(spy.count(), 8);
}

TEST(UndoManager, StackHoldsFiftyCommands) {
    Editor e;
    for (int i = 1; i <= 51; ++i) e.edit(i);
    EXPECT_EQ(e.undo.undo_count(), UndoManager::MAX_STACK_SIZE);
    while (e.undo.undo()) {
    }
    EXPECT_EQ(e.value, 1);  // the first edit (0 -> 1) was dropped
}

TEST(UndoManager, CoalescingWindow) {
    // The gap is measured from the latest edit, not the first: nine gaps of 1 s span 9 s and still
    // give one command. Exactly 2 s still merges, while 2.1 s starts a new command.
    struct Case { const char *name; std::vector<int64_t> gaps_ms; int commands; };
    const Case cases[] = {
        {"1.5 s apart", {1500}, 1},
        {"2.5 s apart", {2500}, 2},
        {"exactly 2 s", {2000}, 1},
        {"ten edits 1 s apart", {1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000}, 1},
        {"burst of 10 s then a pause", {1900, 1900, 1900, 1900, 1900, 1900, 2100}, 2},
    };
    for (const auto &c : cases) {
        Editor e;
        int v = 1;
        e.edit(v, "song-speed");
        for (int64_t gap : c.gaps_ms) {
            e.clock->advance_ms(gap);
            e.edit(++v, "song-speed");
        }
        EXPECT_EQ(e.undo.undo_count(), c.commands) << c.name;
        // A merged command keeps the description of its first edit.
        EXPECT_EQ(e.undo.undo_description(), c.commands == 1 ? "set 1" : QString("set %1").arg(v))
            << c.name;
        while (e.undo.undo()) {
        }
        EXPECT_EQ(e.value, 0) << c.name;  // the merged command keeps the first `before`
        while (e.undo.redo()) {
        }
        EXPECT_EQ(e.value, v) << c.name;  // ... and takes the last `after`
    }
}

TEST(UndoManager, CoalescingNeedsSameKeyAndSnapshotsOnBothSides) {
    Editor e;
    e.edit(1, "warp:a");
    e.edit(2, "warp:b");
    e.edit(3);  // no key: never absorbs and is never absorbed
    e.edit(4);
    EXPECT_EQ(e.undo.undo_count(), 4);

    // Sharing a key is not enough: a callback command has no snapshots to merge, so the count goes
    // from 4 to 6.
    e.undo.push(std::make_unique<CallbackCommand>("cb", [] {}, [] {}), "song-pitch");
    e.edit(5, "song-pitch");
    EXPECT_EQ(e.undo.undo_count(), 6);

    // A command back on the stack through redo keeps its key and time.
    Editor r;
    r.edit(1, "cut-settings");
    r.undo.undo();
    r.undo.redo();
    r.clock->advance_ms(1000);
    r.edit(2, "cut-settings");
    EXPECT_EQ(r.undo.undo_count(), 1);
}

TEST(UndoManager, BatchOrderAndFailingCommand) {
    std::vector<QString> log;
    auto batch = std::make_unique<BatchCommand>("three");
    for (const char *n : {"1", "2", "3"})
        batch->add(std::make_unique<CallbackCommand>(
            n, [&log, n] { log.push_back(QString("undo ") + n); },
            [&log, n] { log.push_back(QString("redo ") + n); }));
    UndoManager m;
    m.push(std::move(batch));
    m.undo();
    m.redo();
    EXPECT_EQ(log, (std::vector<QString>{"undo 3", "undo 2", "undo 1", "redo 1", "redo 2", "redo 3"}));

    m.push(std::make_unique<CallbackCommand>(
        "bad", [] { throw std::runtime_error("disk gone"); }, [] {}));
    QSignalSpy spy(&m, &UndoManager::state_changed);
    // The failing command leaves the undo stack without reaching the redo stack, and the exception
    // passes to the caller before any signal is sent.
    EXPECT_THROW(m.undo(), std::runtime_error);
    EXPECT_EQ(spy.count(), 0);
    EXPECT_EQ(m.undo_count(), 1);  // the batch
    EXPECT_EQ(m.redo_count(), 0);
}
