// The review table of picked songs and the rename dialog: the smart split by
// name order, the project name that follows title and artist until the user
// types one, and what accepting does to each song.
#include "gui/dialogs/name_review_dialog.h"
#include "gui/gui_test_kit.h"
#include "gui/theme/theme.h"

#include <QLineEdit>
#include <QPushButton>
#include <QTableWidget>

namespace qv {
namespace {

using NameDialogsTest = test::GuiTest;

// A non-empty artist switches the split off, so that case is only trimmed. Otherwise the spaced
// dash nearest the artist's end decides: "A - B - C" is cut at its last dash when the title comes
// first, giving "A - B" and "C", and at its first dash when the artist does, giving "B - C" and
// "A". A spaced en dash counts too, but a dash without a space on both sides, as in "Spider-Man"
// or "Song -Band", stays in the title.
TEST_F(NameDialogsTest, SaveSplitsATitleByTheNameOrderWhileArtistIsEmpty) {
    const struct {
        const char *title;
        const char *artist;
        QString order;
        const char *out_title;
        const char *out_artist;
    } cases[] = {
        {"Song - Band", "", ORDER_TITLE_ARTIST, "Song", "Band"},
        {"A - B - C", "", ORDER_TITLE_ARTIST, "A - B", "C"},
        {"A - B - C", "", ORDER_ARTIST_TITLE, "B - C", "A"},
        {"Song – Band", "", ORDER_TITLE_ARTIST, "Song", "Band"},
        {"  Song - Band ", "  The Band ", ORDER_TITLE_ARTIST, "Song - Band", "The Band"},
        {"Spider-Man Theme", "", ORDER_TITLE_ARTIST, "Spider-Man Theme", ""},
        {"Song -Band", "", ORDER_TITLE_ARTIST, "Song -Band", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.title);
        TitleArtistDialog dialog(c.title, c.artist, c.order);
        // Built without a fourth argument, the dialog has no project field, so callers must expect
        // a null pointer here and an empty project name after saving.
        EXPECT_EQ(dialog.project_edit(), nullptr);
        QTest::mouseClick(dialog.save_button(), Qt::LeftButton);
        EXPECT_EQ(dialog.result(), QDialog::Accepted);
        EXPECT_EQ(dialog.values(), std::make_pair(QString(c.out_title), QString(c.out_artist)));
        EXPECT_EQ(dialog.project_name(), "");
    }
}

TEST_F(NameDialogsTest, TheProjectNameFollowsTitleAndArtistUntilTheUserTypesOne) {
    {  // Following from the start: the passed name is the default one.
        TitleArtistDialog dialog("Song", "Band", ORDER_TITLE_ARTIST, QString("Song - Band"));
        EXPECT_TRUE(dialog.project_follows());
        QTest::keyClicks(dialog.artist_edit(), "s");
        EXPECT_EQ(dialog.project_edit()->text(), "Song - Bands");
        dialog.title_edit()->selectAll();
        QTest::keyClick(dialog.title_edit(), Qt::Key_Delete);
        EXPECT_EQ(dialog.project_edit()->text(), "") << "empty while the title is";
        // With the artist cleared, the split runs on save, and the project name is still the
        // joined form of the two resulting parts.
        QTest::keyClicks(dialog.title_edit(), "Song - Band");
        dialog.artist_edit()->clear();
        QTest::mouseClick(dialog.save_button(), Qt::LeftButton);
        EXPECT_EQ(dialog.values(), std::make_pair(QString("Song"), QString("Band")));
        EXPECT_EQ(dialog.project_name(), "Song - Band");
    }
    {  // A typed name stops the following and is kept as typed.
        // An empty name also counts as following, just like one equal to the default.
        TitleArtistDialog dialog("Song", "Band", ORDER_TITLE_ARTIST, QString(""));
        EXPECT_TRUE(dialog.project_follows());
        QTest::keyClicks(dialog.project_edit(), "  Live 2019 ");
        QTest::keyClicks(dialog.title_edit(), "!");
        EXPECT_EQ(dialog.project_edit()->text(), "  Live 2019 ");
        QTest::mouseClick(dialog.save_button(), Qt::LeftButton);
        EXPECT_EQ(dialog.project_name(), "Live 2019");
    }
    {  // Typed, then cleared: it follows again.
        // "My own" differs from the default "Song - Band", so it is treated as the user's own name
        // from the start.
        TitleArtistDialog dialog("Song", "Band", ORDER_TITLE_ARTIST, QString("My own"));
        EXPECT_FALSE(dialog.project_follows());
        dialog.project_edit()->selectAll();
        QTest::keyClick(dialog.project_edit(), Qt::Key_Delete);
        EXPECT_TRUE(dialog.project_follows());
        QTest::keyClicks(dialog.title_edit(), "s");
        EXPECT_EQ(dialog.project_edit()->text(), "Songs - Band");
        QTest::mouseClick(dialog.save_button(), Qt::LeftButton);
        EXPECT_EQ(dialog.project_name(), "Songs - Band");
    }
    {  // Cleared and saved at once: the default of what is saved.
        // No title or artist edit follows the clearing, so nothing refills the field before the
        // click. The name has to come from the saved values: the title splits into "Other" and
        // "Artist", which join to "Other - Artist".
        TitleArtistDialog dialog("Other - Artist", "", ORDER_TITLE_ARTIST, QString("Custom"));
        dialog.project_edit()->selectAll();
        QTest::keyClick(dialog.project_edit(), Qt::Key_Delete);
        QTest::mouseClick(dialog.save_button(), Qt::LeftButton);
        EXPECT_EQ(dialog.project_name(), "Other - Artist");
    }
}

// Edits live in the table cells until the add button copies them into the songs. A blank title
// cell keeps the song's old title, while a blank artist cell is a valid answer and clears the
// artist.
TEST_F(NameDialogsTest, ReviewTakesTrimmedCellsButNeverAnEmptyTitle) {
    std::vector<SongInfo> songs(3);
    songs[0].title = "Old Title";
    songs[0].artist = "Old Artist";
    // The empty entry is not counted, so column 2 shows 2 for these three, yet the list itself
    // must come out unchanged, gap included.
    songs[0].stem_urls = {"a", "", "b"};
    songs[1].title = "  ";
    songs[1].artist = "Someone";
    songs[2].title = "Third";
    NameReviewDialog dialog(songs);
    EXPECT_EQ(dialog.add_button()->text(), "Add 3 Songs");
    QTableWidget *table = dialog.table();
    EXPECT_EQ(table->item(0, 2)->text(), "2");
    EXPECT_FALSE(table->item(0, 2)->flags() & Qt::ItemIsEditable);
    // A title of spaces alone is already marked as a warning when the table is filled.
    EXPECT_EQ(table->item(1, 0)->foreground().color(), QColor(Colors::WARNING));
    EXPECT_NE(table->item(0, 0)->foreground().color(), QColor(Colors::WARNING));

    table->item(0, 0)->setText("   ");
    table->item(0, 1)->setText("");
    table->item(1, 0)->setText("  New  ");
    table->item(2, 1)->setText(" Band ");
    EXPECT_EQ(dialog.songs()[0].title, "Old Title") << "nothing changes before acceptance";
    QTest::mouseClick(dialog.add_button(), Qt::LeftButton);
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    const auto &out = dialog.songs();
    EXPECT_EQ(out[0].title, "Old Title");
    EXPECT_EQ(out[0].artist, "");
    EXPECT_EQ(out[1].title, "New");
    EXPECT_EQ(out[1].artist, "Someone");
    EXPECT_EQ(out[2].artist, "Band");
    EXPECT_EQ(out[0].stem_urls, songs[0].stem_urls);

    NameReviewDialog one(std::vector<SongInfo>(1));
    EXPECT_EQ(one.add_button()->text(), "Add 1 Song");
}

} // namespace
} // namespace qv
