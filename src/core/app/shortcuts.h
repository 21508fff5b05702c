#pragma once
// Keyboard shortcuts: the fixed command table, the keymap (defaults plus the
// user's changes in "keymap.json") and the shortcut manager that turns a key
// press into a call of the bound command's handler. GUI thread only.

#include <QHash>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

class QKeyEvent;

namespace qv {

struct Command {
    QString id;
    QString label;
    QString category;
    QStringList defaults; // default key sequences, first one first
    QString description;
};

extern const QStringList CATEGORY_ORDER;

// The 46 bindable commands in editor and file order.
const std::vector<Command> &commands();
// Command by id, or nullptr.
const Command *command_by_id(const QString &id);

// Parses a key sequence and writes it back in Qt's portable text:
// "ctrl+z" -> "Ctrl+Z". Unparsable text gives an empty text.
QString normalize_seq(const QString &seq);

// The single chord of a key event in portable text; empty for a bare
// modifier or an unidentified key. The keypad flag is kept ("Num+0").
QString event_to_seq(const QKeyEvent &event);

class Keymap {
public:
    // `path` empty: "keymap.json" in the per-user application folder.
    explicit Keymap(const QString &path = QString());

    QString path() const { return path_; }
    QStringList bindings(const QString &command_id) const;
    std::optional<QString> command_for_sequence(const QString &seq) const;
    // The owner of `seq`, unless there is none or it is `ignore`.
    std::optional<QString> conflict(const QString &seq, const QString &ignore = QString()) const;
    // Binds `seq` to the command, moving it from its owner; returns that
    // owner (nullopt when the sequence was free or already the command's).
    std::optional<QString> add_binding(const QString &command_id, const QString &seq);
    void remove_binding(const QString &command_id, const QString &seq);
    void reset(const QString &command_id);
    void reset_all();
    // Writes every command's list; false (and a warning) on failure.
    bool save() const;

private:
    void load_user_file();
    void rebuild_reverse();

    QString path_;
    std::vector<std::pair<QString, QStringList>> bindings_; // table order
    QHash<QString, QString> owner_;
};

class ShortcutManager {
public:
    using Handler = std::function<void()>;

    explicit ShortcutManager(const QString &keymap_path = QString());

    Keymap keymap;
    bool enabled = true;

    void register_handler(const QString &command_id, Handler handler);
    void register_many(const std::vector<std::pair<QString, Handler>> &mapping);
    bool has_handler(const QString &command_id) const;
    // True when a handler was called (also when it failed).
    bool handle_key(const QKeyEvent &event);

private:
    QHash<QString, Handler> handlers_;
};

// The one shortcut manager, created on first use.
ShortcutManager &get_shortcut_manager();

namespace detail {
// Test seam: the next get_shortcut_manager() builds a fresh manager.
void reset_shortcut_manager();
} // namespace detail

} // namespace qv
