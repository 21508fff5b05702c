#pragma once
// Undo and redo history of the song editor. Commands record edits that have
// already been applied; pushing one never runs it.
#include "core/util/clock.h"

#include <QObject>
#include <QString>
#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace qv {

class UndoCommand {
public:
    explicit UndoCommand(QString description) : description_(std::move(description)) {}
    virtual ~UndoCommand() = default;
    virtual void undo() = 0;
    virtual void redo() = 0;
    const QString &description() const { return description_; }

private:
    QString description_;
};

// Restores whole snapshots of the state it covers: `before` on undo, `after`
// on redo.
class SnapshotCommand : public UndoCommand {
public:
    using Capture = std::function<std::any()>;
    using Restore = std::function<void(const std::any &)>;

    SnapshotCommand(QString description, Capture capture, Restore restore, std::any before)
        : UndoCommand(std::move(description)), capture_(std::move(capture)),
          restore_(std::move(restore)), before(std::move(before)) {}

    // Stores the state right after the edit; call before pushing.
    void capture_after() { after = capture_(); }
    void undo() override { restore_(before); }
    void redo() override { restore_(after); }

private:
    Capture capture_;
    Restore restore_;

public:
    std::any before;
    std::any after;  // empty until capture_after (or the caller) sets it
};

class CallbackCommand : public UndoCommand {
public:
    CallbackCommand(QString description, std::function<void()> undo_fn, std::function<void()> redo_fn)
        : UndoCommand(std::move(description)), undo_(std::move(undo_fn)), redo_(std::move(redo_fn)) {}
    void undo() override { undo_(); }
    void redo() override { redo_(); }

private:
    std::function<void()> undo_;
    std::function<void()> redo_;
};

// Several edits recorded as one step.
class BatchCommand : public UndoCommand {
public:
    explicit BatchCommand(QString description,
                          std::vector<std::unique_ptr<UndoCommand>> commands = {})
        : UndoCommand(std::move(description)), commands_(std::move(commands)) {}
    void add(std::unique_ptr<UndoCommand> command) { commands_.push_back(std::move(command)); }
    void undo() override {
        for (auto it = commands_.rbegin(); it != commands_.rend(); ++it) (*it)->undo();
    }
    void redo() override {
        for (auto &c : commands_) c->redo();
    }
    std::size_t size() const { return commands_.size(); }

private:
    std::vector<std::unique_ptr<UndoCommand>> commands_;
};

class UndoManager : public QObject {
    Q_OBJECT
public:
    static constexpr int MAX_STACK_SIZE = 50;
    static constexpr double DEFAULT_COALESCE_WINDOW_S = 2.0;

    // `clock` gives the monotonic time of coalescing (the app clock when null).
    explicit UndoManager(QObject *parent = nullptr, std::shared_ptr<const Clock> clock = nullptr);
    ~UndoManager() override;

    // Records an applied edit. A snapshot command pushed under the same
    // non-empty key as the newest snapshot command within `window_s` of its
    // last push or merge is merged into it instead.
    void push(std::unique_ptr<UndoCommand> command, const QString &coalesce_key = {},
              double window_s = DEFAULT_COALESCE_WINDOW_S);
    bool undo();
    bool redo();
    void clear();

    bool can_undo() const { return !undo_stack_.empty(); }
    bool can_redo() const { return !redo_stack_.empty(); }
    QString undo_description() const;
    QString redo_description() const;
    int undo_count() const { return static_cast<int>(undo_stack_.size()); }
    int redo_count() const { return static_cast<int>(redo_stack_.size()); }

signals:
    void state_changed();

private:
    struct Entry {
        std::unique_ptr<UndoCommand> command;
        QString key;
        int64_t time_ms = 0;
    };
    int64_t now_ms() const;

    std::shared_ptr<const Clock> clock_;
    std::vector<Entry> undo_stack_;  // newest last
    std::vector<Entry> redo_stack_;
};

} // namespace qv
