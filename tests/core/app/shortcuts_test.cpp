/*
 * Checks the command table, the spelling of key sequences, the saved keymap and the dispatch of
 * key presses. A press is turned into text by event_to_seq, a Keymap finds the command that owns
 * this text, and ShortcutManager runs the handler registered for that command. Keymap starts from
 * the table's defaults and lets the entries of a JSON file replace them. The fixture tests of
 * Keymap load and save this file below a temporary folder, so whatever is written there before a
 * Keymap is built decides what it loads.
 */
#include "core/app/shortcuts.h"

#include "core/util/json.h"
#include "support/temp_env.h"

#include <QKeyEvent>
#include <QSet>
#include <gtest/gtest.h>

#include <stdexcept>

namespace qv {
namespace {

// The event carries no text, so the results depend on the key code and the modifiers alone.
QKeyEvent press(int key, Qt::KeyboardModifiers mods = Qt::NoModifier) {
    return QKeyEvent(QEvent::KeyPress, key, mods);
}

TEST(CommandTable, FortySixCommandsWithUniqueDefaults) {
    ASSERT_EQ(commands().size(), 46u);
    EXPECT_EQ(commands().front().id, "transport.play_pause");
    EXPECT_EQ(commands().back().id, "app.quit");
    // One set spans all commands, because a sequence can lead to just one of them. Defaults are
    // normalised before the lookup, so "ctrl+z" and "Ctrl+Z" would count as the same binding.
    QSet<QString> seen;
    for (const Command &c : commands()) {
        EXPECT_TRUE(CATEGORY_ORDER.contains(c.category)) << c.id.toStdString();
        // Compares addresses: command_by_id must point into the table itself, so the loop has to
        // take each command by reference.
        EXPECT_EQ(command_by_id(c.id), &c);
        for (const QString &s : c.defaults) {
            const QString n = normalize_seq(s);
            EXPECT_FALSE(n.isEmpty()) << s.toStdString();
            EXPECT_FALSE(seen.contains(n)) << "default bound twice: " << s.toStdString();
            seen.insert(n);
        }
    }
    EXPECT_EQ(command_by_id("nope"), nullptr);
}

TEST(KeySequences, NormaliseAndEventText) {
    EXPECT_EQ(normalize_seq("ctrl+z"), "Ctrl+Z");
    EXPECT_EQ(normalize_seq("Ctrl+Shift+Z"), normalize_seq("shift+ctrl+z"));
    EXPECT_EQ(normalize_seq("Del"), "Del");
    EXPECT_EQ(normalize_seq("Ctrl+,"), "Ctrl+,");

    struct Case {
        int key;
        Qt::KeyboardModifiers mods;
        const char *seq;
    };
    // Key_0 with and without the keypad flag gives two different sequences. In "Shift++" the last
    // plus is the key itself. A modifier pressed alone gives an empty sequence.
    const Case cases[] = {
        {Qt::Key_Z, Qt::ControlModifier, "Ctrl+Z"},
        {Qt::Key_0, Qt::NoModifier, "0"},
        {Qt::Key_0, Qt::KeypadModifier, "Num+0"},
        {Qt::Key_Plus, Qt::ShiftModifier, "Shift++"},
        {Qt::Key_Shift, Qt::ShiftModifier, ""},
        {Qt::Key_Control, Qt::ControlModifier, ""},
        {Qt::Key_Alt, Qt::AltModifier, ""},
        {Qt::Key_Meta, Qt::MetaModifier, ""},
        {Qt::Key_AltGr, Qt::NoModifier, ""},
        {Qt::Key_unknown, Qt::NoModifier, ""},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(event_to_seq(press(c.key, c.mods)), c.seq) << c.seq;
    }
}

class KeymapTest : public test::TempEnvTest {
protected:
    QString keymap_path() const { return path("cfg/keymap.json"); }
    // A file that cannot be read comes back as a null value, which is_object() tells apart from a
    // saved keymap.
    ojson read_file() const {
        auto doc = read_json_file(keymap_path());
        return doc ? *doc : ojson();
    }
};

TEST_F(KeymapTest, DefaultsWithoutFileAndUserEntriesReplaceThem) {
    {
        Keymap km(keymap_path());
        EXPECT_EQ(km.bindings("edit.redo"), QStringList({"Ctrl+Shift+Z", "Ctrl+Y"}));
        EXPECT_EQ(km.command_for_sequence("ctrl+z"), "edit.undo");
        EXPECT_FALSE(QFile::exists(keymap_path())) << "no file until the first change";
    }
    write_file("cfg/keymap.json",
               R"({"edit.undo": ["ctrl+u"], "zoom.reset": [], "bogus.cmd": ["F5"], "tool.cut": "X"})");
    Keymap km(keymap_path());
    EXPECT_EQ(km.bindings("edit.undo"), QStringList({"Ctrl+U"}));
    // The user's list replaces the defaults instead of extending them, so Ctrl+Z is left without
    // an owner.
    EXPECT_FALSE(km.command_for_sequence("Ctrl+Z").has_value());
    EXPECT_TRUE(km.bindings("zoom.reset").isEmpty()) << "an empty list unbinds";
    EXPECT_EQ(km.bindings("tool.cut"), QStringList({"C"})) << "a non-array value is ignored";
    EXPECT_FALSE(km.command_for_sequence("F5").has_value());
    EXPECT_EQ(km.bindings("edit.redo"), QStringList({"Ctrl+Shift+Z", "Ctrl+Y"}));

    km.remove_binding("edit.undo", "Ctrl+Q"); // not held: unchanged, still saved
    EXPECT_EQ(km.bindings("edit.undo"), QStringList({"Ctrl+U"}));
    const ojson doc = read_file();
    ASSERT_TRUE(doc.is_object());
    // A save writes the whole table, not just the user's changes, so commands without a binding
    // get an empty list. Keys keep the table's order: sorted by name, app.quit would come before
    // transport.play_pause.
    EXPECT_EQ(doc.size(), 46u);
    EXPECT_FALSE(doc.contains("bogus.cmd"));
    EXPECT_EQ(doc.begin().key(), "transport.play_pause");
    EXPECT_EQ(doc["edit.undo"], ojson::array({"Ctrl+U"}));
    EXPECT_EQ(doc["zoom.reset"], ojson::array());
    EXPECT_EQ(doc["transport.stop"], ojson::array());
    const QByteArray text = test::read_all(keymap_path());
    EXPECT_FALSE(text.endsWith('\n'));
    EXPECT_TRUE(text.contains("\n  \"edit.redo\": [\n    \"Ctrl+Shift+Z\",\n    \"Ctrl+Y\"\n  ]"));
    EXPECT_FALSE(QFile::exists(keymap_path() + ".bak"));
}

TEST_F(KeymapTest, BrokenFilesFallBackToDefaultsWithAWarning) {
    // Three kinds of damage: text that is not JSON, JSON that is not an object, and bytes that are
    // not valid UTF-8.
    for (const QByteArray &bad : {QByteArray("{not json"), QByteArray("[1, 2]"), QByteArray("\xff\xfe{}")}) {
        write_file("cfg/keymap.json", bad);
        Keymap km(keymap_path());
        EXPECT_EQ(km.bindings("edit.undo"), QStringList({"Ctrl+Z"})) << bad.toStdString();
        EXPECT_EQ(test::read_all(keymap_path()), bad) << "left untouched until the next change";
    }
    write_file("cfg/keymap.json", R"({"edit.undo": ["Ctrl+U", 5]})");
    // One element that is not a string voids the whole list, so Ctrl+U is not taken over either.
    EXPECT_EQ(Keymap(keymap_path()).bindings("edit.undo"), QStringList({"Ctrl+Z"}));
}

TEST_F(KeymapTest, AddBindingMovesTheSequenceAndReportsTheLoser) {
    Keymap km(keymap_path());
    // A sequence has one owner, so adding it here takes it from file.save. Both changes reach the
    // disk in the same call.
    EXPECT_EQ(km.add_binding("marker.add", "ctrl+s"), "file.save");
    EXPECT_EQ(km.bindings("marker.add"), QStringList({"M", "Ctrl+S"}));
    EXPECT_TRUE(km.bindings("file.save").isEmpty());
    EXPECT_EQ(km.command_for_sequence("Ctrl+S"), "marker.add");
    // The second argument names a command to leave out of the search, so an owner does not
    // conflict with itself.
    EXPECT_EQ(km.conflict("Ctrl+S", "marker.add"), std::nullopt);
    EXPECT_EQ(km.conflict("Ctrl+S"), "marker.add");
    ojson doc = read_file();
    EXPECT_EQ(doc["marker.add"], ojson::array({"M", "Ctrl+S"}));
    EXPECT_EQ(doc["file.save"], ojson::array());

    // With the file deleted, its absence after the next call proves that nothing was saved.
    QFile::remove(keymap_path());
    EXPECT_EQ(km.add_binding("marker.add", "Ctrl+S"), std::nullopt);
    EXPECT_FALSE(QFile::exists(keymap_path())) << "re-binding to the owner writes nothing";
    EXPECT_EQ(km.add_binding("transport.stop", "F9"), std::nullopt);
    EXPECT_EQ(km.bindings("transport.stop"), QStringList({"F9"}));

    km.reset("marker.add");
    EXPECT_EQ(km.bindings("marker.add"), QStringList({"M"}));
    km.reset_all();
    EXPECT_EQ(km.bindings("file.save"), QStringList({"Ctrl+S"}));
    EXPECT_TRUE(km.bindings("transport.stop").isEmpty());
    // Reloading reads back what was saved.
    km.add_binding("edit.undo", "Ctrl+Alt+U");
    EXPECT_EQ(Keymap(keymap_path()).bindings("edit.undo"), QStringList({"Ctrl+Z", "Ctrl+Alt+U"}));
}

TEST_F(KeymapTest, AFailedSaveKeepsTheChangeInMemory) {
    // A regular file where a folder is needed makes the save fail whatever rights the user has.
    // The nullopt from add_binding says that no command lost the sequence, not that the save
    // worked; save() reports the failure.
    write_file("blocker", "a file where the folder should be");
    Keymap km(path("blocker/keymap.json"));
    EXPECT_EQ(km.add_binding("transport.stop", "F9"), std::nullopt);
    EXPECT_EQ(km.command_for_sequence("F9"), "transport.stop");
    EXPECT_FALSE(km.save());
}

TEST_F(KeymapTest, HandleKeyDispatchesBoundCommandsOnly) {
    ShortcutManager mgr(keymap_path());
    int resets = 0;
    int plays = 0;
    mgr.register_many({{"zoom.reset", [&] { ++resets; }}, {"transport.play_pause", [&] { ++plays; }}});
    mgr.register_handler("app.quit", [] { throw std::runtime_error("boom"); });
    // Handlers are accepted for ids that the command table does not hold.
    mgr.register_handler("no.such", [] {});
    EXPECT_TRUE(mgr.has_handler("no.such"));

    EXPECT_TRUE(mgr.handle_key(press(Qt::Key_0)));
    EXPECT_FALSE(mgr.handle_key(press(Qt::Key_0, Qt::KeypadModifier))) << "keypad 0 is not 0";
    EXPECT_EQ(resets, 1);
    EXPECT_FALSE(mgr.handle_key(press(Qt::Key_Shift, Qt::ShiftModifier)));
    EXPECT_FALSE(mgr.handle_key(press(Qt::Key_S))) << "bound, but no handler";
    EXPECT_FALSE(mgr.handle_key(press(Qt::Key_F12))) << "unbound";
    EXPECT_TRUE(mgr.handle_key(press(Qt::Key_Q, Qt::ControlModifier))) << "a throwing handler still consumes";
    // A shifted symbol only matches a binding with Shift.
    EXPECT_EQ(mgr.keymap.command_for_sequence(event_to_seq(press(Qt::Key_Plus, Qt::ShiftModifier))), std::nullopt);
    // Several chords never match one key press.
    mgr.keymap.add_binding("transport.stop", "Ctrl+K, Ctrl+S");
    EXPECT_FALSE(mgr.handle_key(press(Qt::Key_K, Qt::ControlModifier)));

    mgr.enabled = false;
    // While disabled, the manager neither consumes Space nor runs its handler, so two presses
    // leave plays at 1.
    EXPECT_FALSE(mgr.handle_key(press(Qt::Key_Space)));
    mgr.enabled = true;
    EXPECT_TRUE(mgr.handle_key(press(Qt::Key_Space)));
    EXPECT_EQ(plays, 1);
}

TEST_F(KeymapTest, OneManagerPerProcessAtTheAppDataPath) {
    // The instance lasts for the process and keeps its path. Dropping it first makes this test
    // build one for its own home folder, and dropping it at the end keeps it from reaching later
    // tests.
    detail::reset_shortcut_manager();
    ShortcutManager &a = get_shortcut_manager();
    EXPECT_EQ(&a, &get_shortcut_manager());
    EXPECT_TRUE(a.keymap.path().endsWith("Quivolt/keymap.json"));
    EXPECT_TRUE(a.keymap.path().startsWith(home()));
    detail::reset_shortcut_manager();
}

} // namespace
} // namespace qv
