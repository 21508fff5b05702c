/*
 * Turns key presses into command calls and keeps the user's key assignments. A fixed command table
 * supplies ids and default sequences; the keymap lays the user's JSON file over those defaults and
 * derives a reverse index from sequence to command id. The shortcut manager converts a key event
 * to text, asks that index for the id and runs the handler registered under it. Sequences are
 * compared as plain strings, so both sides must be in Qt's portable spelling. Each edit of the
 * keymap changes the lists first, then rebuilds the index, then writes the file.
 */
#include "core/app/shortcuts.h"

#include "core/app/app_paths.h"
#include "core/util/atomic_file.h"
#include "core/util/json.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QKeyEvent>
#include <QKeySequence>
#include <QLoggingCategory>

#include <algorithm>
#include <exception>

Q_LOGGING_CATEGORY(lcShortcuts, "shortcuts")

namespace qv {

// Each category used in the command table appears here once, spelled identically; a new category
// in the table needs an entry here too.
const QStringList CATEGORY_ORDER = {"Transport", "Navigation", "Markers", "Tools", "Zoom",
                                    "Edit",      "View",       "File",    "AI",    "Application"};

// The ids are also the keys of the saved keymap, so renaming one makes load_user_file skip what
// the user had saved for it. Empty braces in the fourth column mean the command has no key until
// the user assigns one. No default sequence occurs under two commands; keep it so, because the
// reverse index holds one owner per sequence.
const std::vector<Command> &commands() {
    static const std::vector<Command> table = {
        {"transport.play_pause", "Play / Pause", "Transport", {"Space"}, {}},
        {"transport.return_to_start", "Return to Beginning", "Transport", {"Home"}, {}},
        {"transport.stop", "Stop", "Transport", {}, {}},
        {"nav.prev_marker", "Jump to Previous Marker", "Navigation", {"Alt+Left"}, {}},
        {"nav.next_marker", "Jump to Next Marker", "Navigation", {"Alt+Right"}, {}},
        {"marker.add", "Add Marker", "Markers", {"M"}, {}},
        {"marker.delete_selected", "Delete Selected Markers", "Markers", {"Del", "Backspace"}, {}},
        {"marker.select_all", "Select All Markers", "Markers", {"Ctrl+A"}, {}},
        {"marker.copy", "Copy Markers", "Markers", {"Ctrl+C"}, {}},
        {"marker.paste", "Paste Markers at Playhead", "Markers", {"Ctrl+V"}, {}},
        {"marker.duplicate", "Duplicate Markers", "Markers", {"Ctrl+D"}, {}},
        {"marker.deselect", "Deselect Markers", "Markers", {"Esc"}, {}},
        {"marker.nudge_left", "Nudge Markers Left", "Markers", {"Left"}, {}},
        {"marker.nudge_right", "Nudge Markers Right", "Markers", {"Right"}, {}},
        {"marker.nudge_left_coarse", "Nudge Markers Left (coarse)", "Markers", {"Shift+Left"}, {}},
        {"marker.nudge_right_coarse", "Nudge Markers Right (coarse)", "Markers", {"Shift+Right"}, {}},
        {"marker.snap_toggle", "Toggle Snap to Transient", "Markers", {"S"}, {}},
        {"marker.beat_nudge_toggle", "Toggle Beat-Nudge Mode", "Markers", {"B"}, {}},
        {"marker.clear_guides", "Clear All Guide Markers", "Markers", {}, {}},
        {"marker.clear_all", "Clear All Markers", "Markers", {}, {}},
        {"tool.markers", "Markers Tool", "Tools", {"V"}, {}},
        {"tool.cut", "Song Cut Tool", "Tools", {"C"}, {}},
        {"tool.warp", "Song Warp Tool", "Tools", {"W"}, {}},
        {"zoom.in", "Zoom In (time)", "Zoom", {"H", "=", "+"}, {}},
        {"zoom.out", "Zoom Out (time)", "Zoom", {"G", "-"}, {}},
        {"zoom.reset", "Reset Time Zoom", "Zoom", {"0"}, {}},
        {"zoom.tracks_in", "Taller Tracks", "Zoom", {"Shift+H"}, {}},
        {"zoom.tracks_out", "Shorter Tracks", "Zoom", {"Shift+G"}, {}},
        {"edit.undo", "Undo", "Edit", {"Ctrl+Z"}, {}},
        {"edit.redo", "Redo", "Edit", {"Ctrl+Shift+Z", "Ctrl+Y"}, {}},
        {"view.workbench", "Show Workbench", "View", {"Ctrl+1"}, {}},
        {"view.library", "Show Library", "View", {"Ctrl+2"}, {}},
        {"view.downloader", "Show Downloader", "View", {"Ctrl+3"}, {}},
        {"view.rig", "Show Rig", "View", {"Ctrl+4"}, {}},
        {"view.toggle_inspector", "Toggle Inspector", "View", {"I"}, {}},
        {"file.save", "Save Project", "File", {"Ctrl+S"}, {}},
        {"file.export_song", "Export Song", "File", {}, {}},
        {"file.load_import", "Load / Import", "File", {"Ctrl+O"}, {}},
        {"file.duplicate_project", "Duplicate Project", "File", {}, {}},
        {"file.export_arrangement", "Export Chart File", "File", {"Ctrl+E"}, {}},
        {"file.import_arrangement", "Import Chart File", "File", {"Ctrl+I"}, {}},
        {"ai.auto_categorize", "Auto-Categorize Tracks", "AI", {}, {}},
        {"ai.sync_lyrics", "Sync Lyrics", "AI", {}, {}},
        {"app.settings", "Open Settings", "Application", {"Ctrl+,"}, {}},
        {"app.shortcuts_editor", QString::fromUtf8("Keyboard Shortcuts\u2026"), "Application", {"Ctrl+Alt+K"}, {}},
        {"app.quit", "Quit", "Application", {"Ctrl+Q"}, {}},
    };
    return table;
}

// The index stores pointers into the static table, which stay valid because that vector is const
// and is never resized. An unknown id yields null, so callers must check.
const Command *command_by_id(const QString &id) {
    static const QHash<QString, const Command *> by_id = [] {
        QHash<QString, const Command *> out;
        for (const Command &c : commands()) out.insert(c.id, &c);
        return out;
    }();
    return by_id.value(id, nullptr);
}

// Parsing and printing again gives one spelling per sequence: "shift+ctrl+z" becomes
// "Ctrl+Shift+Z". Portable text does not depend on the user's language, so saved files keep their
// meaning when it changes.
QString normalize_seq(const QString &seq) {
    return QKeySequence::fromString(seq, QKeySequence::PortableText).toString(QKeySequence::PortableText);
}

// An empty result means there is no complete shortcut yet, as when only Ctrl is held down.
// Otherwise the modifiers are part of the text: Z with Ctrl held gives "Ctrl+Z", the same form
// normalize_seq produces.
QString event_to_seq(const QKeyEvent &event) {
    const int key = event.key();
    switch (key) {
    case Qt::Key_Control:
    case Qt::Key_Shift:
    case Qt::Key_Alt:
    case Qt::Key_Meta:
    case Qt::Key_AltGr:
    case Qt::Key_unknown:
    case 0:
        return QString();
    default:
        break;
    }
    return QKeySequence(event.keyCombination()).toString(QKeySequence::PortableText);
}

namespace {

QStringList normalized(const QStringList &seqs) {
    QStringList out;
    for (const QString &s : seqs) out << normalize_seq(s);
    return out;
}

} // namespace

// ---- Keymap -----------------------------------------------------------------

Keymap::Keymap(const QString &path)
    : path_(path.isEmpty() ? QDir(get_app_data_dir()).filePath(QStringLiteral("keymap.json")) : path) {
    // The defaults must be in place first, because the file only replaces lists of commands
    // already present. The index comes last so that it reflects the merged result.
    for (const Command &c : commands()) bindings_.emplace_back(c.id, normalized(c.defaults));
    load_user_file();
    rebuild_reverse();
}

// Overlays the file on the defaults. A command the file doesn't mention keeps its defaults, while
// an empty array such as "marker.add": [] leaves it with no key. A missing file or a top-level
// null is accepted silently; other unusable content is logged and changes nothing.
void Keymap::load_user_file() {
    if (!QFileInfo::exists(path_)) return;
    QString error;
    const std::optional<ojson> doc = read_json_file(path_, &error);
    if (!doc) {
        qCWarning(lcShortcuts, "Could not read keymap (%s); using defaults.", qUtf8Printable(error));
        return;
    }
    if (doc->is_null()) return;
    if (!doc->is_object()) {
        qCWarning(lcShortcuts, "Could not read keymap (%s); using defaults.", "top level is not an object");
        return;
    }
    for (const auto &[key, value] : doc->items()) {
        if (!value.is_array()) continue;
        const QString id = QString::fromStdString(key);
        auto it = std::find_if(bindings_.begin(), bindings_.end(), [&](const auto &b) { return b.first == id; });
        if (it == bindings_.end()) continue;
        // Collected separately so that a list like ["Space", 5] is dropped whole instead of being
        // half applied.
        QStringList seqs;
        bool all_text = true;
        for (const auto &item : value) {
            if (!item.is_string()) {
                all_text = false;
                break;
            }
            seqs << normalize_seq(QString::fromStdString(item.get<std::string>()));
        }
        if (all_text) it->second = seqs; // a list with other items keeps the defaults
    }
}

// Must run after every change to bindings_, since key lookups read only owner_. Starting from
// empty also drops sequences that no command lists any more.
void Keymap::rebuild_reverse() {
    owner_.clear();
    // Later commands win a sequence listed twice (only a hand-edited file can do that).
    for (const auto &[id, seqs] : bindings_) {
        for (const QString &s : seqs) owner_.insert(s, id);
    }
}

// An unknown id and a command without keys both give an empty list.
QStringList Keymap::bindings(const QString &command_id) const {
    for (const auto &[id, seqs] : bindings_) {
        if (id == command_id) return seqs;
    }
    return {};
}

// Normalizes its argument, so callers may pass any spelling Qt can parse.
std::optional<QString> Keymap::command_for_sequence(const QString &seq) const {
    auto it = owner_.constFind(normalize_seq(seq));
    if (it == owner_.constEnd()) return std::nullopt;
    return it.value();
}

// `ignore` is the command being edited, whose own keys are no conflict. With the defaults, "S"
// conflicts for marker.add and returns marker.snap_toggle, but gives nothing when
// marker.snap_toggle itself is ignored.
std::optional<QString> Keymap::conflict(const QString &seq, const QString &ignore) const {
    const auto owner = command_for_sequence(seq);
    if (!owner || *owner == ignore) return std::nullopt;
    return owner;
}

// Moves the sequence to the command and returns the id it was taken from. With the defaults,
// adding "S" to marker.add leaves marker.snap_toggle without a key, makes the list M, S and
// returns marker.snap_toggle. Nothing is returned if the sequence was free or already belonged to
// this command; in the latter case the file isn't written either.
std::optional<QString> Keymap::add_binding(const QString &command_id, const QString &seq) {
    const QString s = normalize_seq(seq);
    const std::optional<QString> owner = command_for_sequence(s);
    if (owner && *owner == command_id) return std::nullopt;
    if (owner) {
        for (auto &[id, seqs] : bindings_) {
            if (id == *owner) seqs.removeAll(s);
        }
    }
    auto it = std::find_if(bindings_.begin(), bindings_.end(), [&](const auto &b) { return b.first == command_id; });
    // An id outside the command table gets an entry in memory only, since save() writes just the
    // table's commands. The iterator is fetched again because emplace_back may reallocate the
    // vector.
    if (it == bindings_.end()) {
        bindings_.emplace_back(command_id, QStringList());
        it = std::prev(bindings_.end());
    }
    // The command can already list the sequence although the index credited a later command with
    // it.
    if (!it->second.contains(s)) it->second << s;
    rebuild_reverse();
    save();
    return owner;
}

// Removing the last key leaves an empty list, which is saved as such, so the command stays without
// a key after a restart.
void Keymap::remove_binding(const QString &command_id, const QString &seq) {
    const QString s = normalize_seq(seq);
    for (auto &[id, seqs] : bindings_) {
        if (id == command_id) seqs.removeAll(s);
    }
    rebuild_reverse();
    save();
}

// An unknown id returns before anything is changed or written.
void Keymap::reset(const QString &command_id) {
    const Command *c = command_by_id(command_id);
    if (!c) return;
    for (auto &[id, seqs] : bindings_) {
        if (id == command_id) seqs = normalized(c->defaults);
    }
    rebuild_reverse();
    save();
}

// Entries without a table command have no defaults and are emptied. Index and file are updated
// once, after the whole loop.
void Keymap::reset_all() {
    for (auto &[id, seqs] : bindings_) {
        const Command *c = command_by_id(id);
        seqs = c ? normalized(c->defaults) : QStringList();
    }
    rebuild_reverse();
    save();
}

// Writes every table command, including those still at their defaults. Once a file exists, a
// changed default in the table therefore no longer reaches that user until a reset. On failure the
// bindings in memory stay in force for the run.
bool Keymap::save() const {
    ojson doc = ojson::object();
    for (const Command &c : commands()) doc[c.id.toStdString()] = to_json(bindings(c.id));
    AtomicWriteOptions options;
    options.keep_bak = false;
    const Status r = write_file_atomic(path_, dump_json_bytes(doc, 2), options);
    if (!r) {
        qCWarning(lcShortcuts, "Could not save keymap: %s", qUtf8Printable(r.error()));
        return false;
    }
    return true;
}

// ---- ShortcutManager --------------------------------------------------------

ShortcutManager::ShortcutManager(const QString &keymap_path) : keymap(keymap_path) {}

// The warning doesn't stop the registration. Registering an id again replaces its earlier handler.
void ShortcutManager::register_handler(const QString &command_id, Handler handler) {
    if (!command_by_id(command_id)) {
        qCWarning(lcShortcuts, "Registering handler for unknown command '%s'", qUtf8Printable(command_id));
    }
    handlers_.insert(command_id, std::move(handler));
}

void ShortcutManager::register_many(const std::vector<std::pair<QString, Handler>> &mapping) {
    for (const auto &[id, handler] : mapping) register_handler(id, handler);
}

bool ShortcutManager::has_handler(const QString &command_id) const { return handlers_.contains(command_id); }

// True means a handler was run and the key is used up; false leaves the key to the caller. With
// the defaults, Ctrl+Z becomes "Ctrl+Z", then edit.undo, then its handler; if none is registered
// the result is false.
bool ShortcutManager::handle_key(const QKeyEvent &event) {
    if (!enabled) return false;
    const QString seq = event_to_seq(event);
    if (seq.isEmpty()) return false;
    const std::optional<QString> id = keymap.command_for_sequence(seq);
    if (!id) return false;
    auto it = handlers_.constFind(*id);
    if (it == handlers_.constEnd() || !it.value()) return false;
    // Exceptions stop here because Qt's event loop doesn't support them passing through. A handler
    // that threw still counts as having taken the key. It is called in place inside handlers_, so
    // it must not replace its own registration while running.
    try {
        it.value()();
    } catch (const std::exception &e) {
        qCCritical(lcShortcuts, "Shortcut '%s' handler failed: %s", qUtf8Printable(*id), e.what());
    } catch (...) {
        qCCritical(lcShortcuts, "Shortcut '%s' handler failed: %s", qUtf8Printable(*id), "unknown error");
    }
    return true;
}

namespace {
std::unique_ptr<ShortcutManager> &manager_slot() {
    static std::unique_ptr<ShortcutManager> slot;
    return slot;
}
} // namespace

// The first call builds the manager, which reads the keymap file. Creation takes no lock, so calls
// belong on one thread.
ShortcutManager &get_shortcut_manager() {
    auto &slot = manager_slot();
    if (!slot) slot = std::make_unique<ShortcutManager>();
    return *slot;
}

namespace detail {
// References obtained earlier dangle after this. The next get_shortcut_manager() builds a new
// manager that reloads the keymap and has no handlers until they are registered again.
void reset_shortcut_manager() { manager_slot().reset(); }
} // namespace detail

} // namespace qv
