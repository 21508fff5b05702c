/*
 * Keeps two stacks of already applied commands, newest last, and moves an entry from one to the
 * other as it is undone or redone. A push adds an entry or merges it into the newest one, and
 * either way empties the redo stack. Changes to the stacks are announced through state_changed
 * after they are complete.
 */
#include "core/store/undo_manager.h"

#include <cmath>

namespace qv {

UndoManager::UndoManager(QObject *parent, std::shared_ptr<const Clock> clock)
    : QObject(parent), clock_(std::move(clock)) {}

UndoManager::~UndoManager() = default;

int64_t UndoManager::now_ms() const {
    return clock_ ? clock_->monotonic_ms() : app_clock().monotonic_ms();
}

void UndoManager::push(std::unique_ptr<UndoCommand> command, const QString &key, double window_s) {
    if (!command) return;
    const int64_t now = now_ms();
    if (!key.isEmpty() && !undo_stack_.empty()) {
        Entry &top = undo_stack_.back();
        auto *incoming = dynamic_cast<SnapshotCommand *>(command.get());
        auto *newest = dynamic_cast<SnapshotCommand *>(top.command.get());
        const auto window_ms = static_cast<int64_t>(std::llround(window_s * 1000.0));
        // Both commands must be snapshots, because merging swaps stored states and other commands
        // have none to swap.
        if (incoming && newest && top.key == key && now - top.time_ms <= window_ms) {
            // The older `before` stays, so one undo goes back to the state ahead of the whole run
            // of edits.
            newest->after = std::move(incoming->after);
            // The window restarts at each merge: with 2 s, edits at 0, 1.5 and 3 s become one
            // step.
            top.time_ms = now;
            redo_stack_.clear();
            emit state_changed();
            return;
        }
    }
    undo_stack_.push_back(Entry{std::move(command), key, now});
    // The undone commands started from a state that this edit has replaced.
    redo_stack_.clear();
    while (undo_stack_.size() > static_cast<std::size_t>(MAX_STACK_SIZE))
        undo_stack_.erase(undo_stack_.begin());
    emit state_changed();
}

bool UndoManager::undo() {
    if (undo_stack_.empty()) return false;
    Entry entry = std::move(undo_stack_.back());
    undo_stack_.pop_back();
    // A failing undo propagates; the command is then dropped from both stacks.
    entry.command->undo();
    redo_stack_.push_back(std::move(entry));
    emit state_changed();
    return true;
}

bool UndoManager::redo() {
    if (redo_stack_.empty()) return false;
    Entry entry = std::move(redo_stack_.back());
    redo_stack_.pop_back();
    // Runs while the entry is on neither stack, so if it throws, the command is dropped as in
    // undo.
    entry.command->redo();
    undo_stack_.push_back(std::move(entry));  // keeps its key and time
    emit state_changed();
    return true;
}

void UndoManager::clear() {
    undo_stack_.clear();
    redo_stack_.clear();
    emit state_changed();
}

QString UndoManager::undo_description() const {
    return undo_stack_.empty() ? QString() : undo_stack_.back().command->description();
}

QString UndoManager::redo_description() const {
    return redo_stack_.empty() ? QString() : redo_stack_.back().command->description();
}

} // namespace qv
