// The MIDI command tag editor, its builder and its import dialog at their
// default sizes: grabbed to PNGs for a person to look at, with the theme
// colours probed where the controls are and every control checked for room.
#include "gui/dialogs/command_builder_dialog.h"
#include "gui/dialogs/import_tags_dialog.h"
#include "gui/dialogs/midi_commands_dialog.h"
#include "gui/gui_test_kit.h"
#include "gui/theme/theme.h"

#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>

namespace qv {
namespace {

using MidiCommandsLooksTest = test::GuiTest;

QRect in(QWidget *w, QWidget *window) { return QRect(w->mapTo(window, QPoint(0, 0)), w->size()); }

TEST_F(MidiCommandsLooksTest, EditorBuilderAndImport) {
    std::vector<MidiCommandTag> tags;
    for (const char *line : {"[midi: PC5@1]", "[midi@play: CC7.100@1]", "[midi@01:23.500: N60@1, CC10.64@2]"})
        tags.push_back(**parse_tag_line(line));
    tags[1].note = "Kill reverb before solo";
    MidiCommandsDialog editor(tags, nullptr, 1000, 1);
    editor.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&editor));
    editor.tag_list()->setCurrentRow(2);
    QImage img = test::grab_window(&editor, "midi_commands.png");
    EXPECT_EQ(test::clipped_controls(&editor), QStringList());
    // The preview on the darkest background; the info note with its info-blue bar.
    const QRect preview = in(editor.preview_label(), &editor).adjusted(3, 3, -3, -3);
    EXPECT_GT(test::count_near(img, preview, QColor(Colors::BG_DARKEST), 4), preview.width() * preview.height() / 2);
    EXPECT_GT(test::count_near(img, QRect(0, 0, 40, 160), QColor(Colors::INFO), 30), 20);

    // An error shows in the error colour, the preview empties.
    editor.commands_edit()->setFocus();
    editor.commands_edit()->selectAll();
    QTest::keyClicks(editor.commands_edit(), "PC200@1");
    img = test::grab_window(&editor, "midi_commands_error.png");
    const QRect error = in(editor.error_label(), &editor);
    EXPECT_GT(test::count_near(img, error, QColor(Colors::ERROR), 80), 20);
    EXPECT_EQ(test::count_drawn(img, preview, QColor(Colors::BG_DARKEST), 10), 0);
    EXPECT_EQ(test::clipped_controls(&editor), QStringList());

    editor.tabs()->setCurrentIndex(1);
    test::grab_window(&editor, "midi_commands_app.png");
    EXPECT_EQ(test::clipped_controls(&editor), QStringList());

    CommandBuilderDialog builder(nullptr, 1);
    builder.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&builder));
    test::grab_window(&builder, "command_builder.png");
    EXPECT_EQ(test::clipped_controls(&builder), QStringList());
    EXPECT_GE(builder.width(), 380);

    ImportTagsDialog import;
    import.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&import));
    import.text_edit()->setPlainText("Verse\n[midi: PC5@1]\n[midi@xx: PC5@1]\n[midi@play: NOPE]");
    img = test::grab_window(&import, "import_tags.png");
    EXPECT_EQ(test::clipped_controls(&import), QStringList());
    EXPECT_GT(test::count_near(img, in(import.status_label(), &import), QColor(Colors::ERROR), 80), 20);
    EXPECT_GE(import.width(), 460);
    EXPECT_GE(import.height(), 320);
}

} // namespace
} // namespace qv
