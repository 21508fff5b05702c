// The Library tab's folder, playlist and song commands, each checked
// against "library.json" (or the project states) afterwards.
#include "core/store/state_manager.h"
#include "gui/dialogs/name_review_dialog.h"
#include "gui/widgets/open_folder.h"
#include "library_test_kit.h"

#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QSignalSpy>

namespace qv {
namespace {

// Plays sequences of user actions on one open tab, then checks what the tab shows, what is stored
// and which message boxes came up. Replies are set up before the command that needs them:
// answer_prompt for a text prompt, dialog_handlers for a dialog window, answer for a question box.
// Steps within a test build on one another, so adding or moving one changes the orders and counts
// expected further down. Where a test writes to the library index directly, it refreshes the tab's
// list before looking up the new folder or playlist by name.
class LibraryCommandsTest : public test::LibraryTabTest {
protected:
    // The opener outlives a single test, and a test may install a lambda that refers to its own
    // local variables. Clearing it here keeps a later test from calling into a dead stack frame.
    void TearDown() override {
        set_folder_opener(nullptr);
        LibraryTabTest::TearDown();
    }
    // Reads the song's working state rather than the index. An unreadable file gives "?", so it
    // can't pass for a song whose keyword list is empty.
    QStringList keywords_on_disk(const QString &song) const {
        const auto state = read_json_file(StateManager::working_path(song));
        return state ? json_str_list((*state)["st4_details"], "keywords") : QStringList{"?"};
    }
    // Rows are row numbers of the song table, packed into the same MIME type the tab's own drags
    // carry. The enter event has to come first: Qt hands a drop to the widget that accepted the
    // enter. Both events go to the viewport, whose coordinates item_point uses, and sendEvent
    // returns only after handling, so the local mime data lives long enough.
    void drop_rows_on(const QString &item, const QList<int> &rows) {
        QMimeData mime;
        mime.setData(SONG_DRAG_MIME_TYPE, encode_song_rows(rows));
        const QPoint at = item_point(widget->folder_list, item);
        QDragEnterEvent enter(at, Qt::MoveAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(widget->folder_list->viewport(), &enter);
        QDropEvent drop(at, Qt::MoveAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(widget->folder_list->viewport(), &drop);
    }
};

TEST_F(LibraryCommandsTest, FoldersCreatedRenamedFilledAndDeleted) {
    for (const char *t : {"A", "B", "C"}) add_song(t);
    auto &w = open_tab();

    // "+" with a blank name, Cancel, then a real name (trimmed); names may repeat.
    answer_prompt("New Folder", "Folder name:", "", "   ");
    click(w.new_folder_button);
    answer_prompt("New Folder", "Folder name:", "", std::nullopt);
    click(w.new_folder_button);
    // One check for both attempts above: neither the blank name nor the cancelled prompt may leave
    // a folder behind.
    EXPECT_EQ(saved_names("folders"), QStringList());
    answer_prompt("New Folder", "Folder name:", "", "  Gig ");
    click(w.new_folder_button);
    answer_prompt("New Folder", "Folder name:", "", "Gig");
    // The second "Gig" comes from the context menu instead of the button, so both ways of creating
    // a folder are covered.
    list_command(w.folder_list, "All Songs", {"New Folder..."});
    EXPECT_EQ(saved_names("folders"), (QStringList{"Gig", "Gig"}));
    EXPECT_EQ(list_texts(w.folder_list), (QStringList{"All Songs (3)", "Gig (0)", "Gig (0)", "Unsorted (3)"}));

    // Menus: none for Unsorted or empty space; rename prefilled.
    EXPECT_EQ(w._build_folder_context_menu(item_point(w.folder_list, "Unsorted")), nullptr);
    // Three pixels above the bottom edge of the viewport, below the four short rows, so the point
    // hits no item.
    EXPECT_EQ(w._build_folder_context_menu(QPoint(5, w.folder_list->viewport()->height() - 3)), nullptr);
    {
        // The caller owns the menu that is returned, hence the unique_ptr. In the list from
        // entries, "—" stands for a separator.
        std::unique_ptr<QMenu> menu(w._build_folder_context_menu(item_point(w.folder_list, "Gig")));
        EXPECT_EQ(entries(menu.get()), (QStringList{"Rename Folder...", "Export Folder...", "—", "Delete Folder"}));
    }
    answer_prompt("Rename Folder", "New name:", "Gig", "Tour");
    // Two folders are called "Gig" at this point; the lookup by name takes the first, so the first
    // one becomes "Tour" and the second keeps its name.
    list_command(w.folder_list, "Gig", {"Rename Folder..."});
    EXPECT_EQ(saved_names("folders"), (QStringList{"Tour", "Gig"}));
    answer_prompt("Rename Folder", "New name:", "Tour", " ");
    list_command(w.folder_list, "Tour", {"Rename Folder..."});
    EXPECT_EQ(saved_names("folders"), (QStringList{"Tour", "Gig"}));

    // Songs by menu; moving to the folder a song is in moves it to its end.
    song_command("A", {"Move to Folder", "Tour"});
    song_command("B", {"Move to Folder", "Tour"});
    song_command("C", {"Move to Folder", "Tour"});
    // Tour holds A, B, C before this. Moving A there again takes it out and appends it, which
    // gives B, C, A rather than a second A.
    song_command("A", {"Move to Folder", "Tour"});
    EXPECT_EQ(saved_titles("folders", "Tour"), (QStringList{"B", "C", "A"}));
    // A song is in one folder at most: joining Gig must also take B out of Tour.
    song_command("B", {"Move to Folder", "Gig"});
    EXPECT_EQ(saved_titles("folders", "Tour"), (QStringList{"C", "A"}));
    EXPECT_EQ(saved_titles("folders", "Gig"), QStringList{"B"});
    // Unsorted is not among the saved folders; it stands for songs without one. Moving C there
    // just removes it from Tour, leaving one song each in Tour, Gig and Unsorted.
    song_command("C", {"Move to Folder", "Unsorted"});
    EXPECT_EQ(saved_titles("folders", "Tour"), QStringList{"A"});
    EXPECT_EQ(list_texts(w.folder_list), (QStringList{"All Songs (3)", "Tour (1)", "Gig (1)", "Unsorted (1)"}));

    // Deleting the folder on display (No first): All Songs, its song unsorted.
    QTest::mouseClick(w.folder_list->viewport(), Qt::LeftButton, {}, item_point(w.folder_list, "Tour"));
    EXPECT_EQ(shown_titles(), QStringList{"A"});
    answer = QMessageBox::No;
    list_command(w.folder_list, "Tour", {"Delete Folder"});
    EXPECT_EQ(saved_names("folders"), (QStringList{"Tour", "Gig"}));
    answer = QMessageBox::Yes;
    list_command(w.folder_list, "Tour", {"Delete Folder"});
    ASSERT_FALSE(boxes.empty());
    EXPECT_EQ(boxes.back().title, "Delete Folder");
    EXPECT_EQ(boxes.back().text, "Delete this folder? Songs will be moved to Unsorted (not deleted).");
    EXPECT_EQ(saved_names("folders"), QStringList{"Gig"});
    EXPECT_EQ(w._current_folder_id, ALL_SONGS_FOLDER_ID);
    EXPECT_EQ(w.folder_list->currentItem()->text(), "All Songs (3)");
    EXPECT_EQ(row_count(), 3);
    // C was unsorted already and A joins it from the deleted Tour, while B stays in Gig: two in
    // all.
    EXPECT_EQ(list_texts(w.folder_list).last(), "Unsorted (2)");
    EXPECT_TRUE(QFileInfo::exists(w.current_songs_data[0].staging_path));
}

TEST_F(LibraryCommandsTest, DropsJoinAFolderOrLeaveEveryFolder) {
    for (const char *t : {"A", "B", "C"}) add_song(t);
    auto &w = open_tab();
    ASSERT_TRUE(w._get_library_index()->create_folder("Gig"));
    w._refresh_folder_list();
    // Fixes the row numbers used below: ascending titles put A, B, C in rows 0, 1, 2. Row 7 is
    // past the end.
    w.song_table->sortByColumn(LibrarianWidget::COL_TITLE, Qt::AscendingOrder);
    drop_rows_on("Gig", {0, 2, 7});  // a row without a song is skipped
    EXPECT_EQ(saved_titles("folders", "Gig"), (QStringList{"A", "C"}));
    // All Songs has no membership of its own, so a drop there takes the song out of its folder,
    // just as a drop on Unsorted does.
    drop_rows_on("All Songs", {0});  // rows as the table shows them now: A
    EXPECT_EQ(saved_titles("folders", "Gig"), QStringList{"C"});
    drop_rows_on("Unsorted", {row_of("C")});
    EXPECT_EQ(saved_titles("folders", "Gig"), QStringList());
    EXPECT_EQ(list_texts(w.folder_list).last(), "Unsorted (3)");
}

TEST_F(LibraryCommandsTest, PlaylistsWithRepeatsRowCommandsAndEntriesOfGoneSongs) {
    const QString a = add_song("A");
    add_song("B");
    const QString c = add_song("C");
    auto &w = open_tab();
    {
        std::unique_ptr<QMenu> menu(w._build_context_menu(cell_point(row_of("A"))));
        // "(off)" marks a disabled entry. Without playlists the menu still shows a greyed hint,
        // whereas without folders the move entry is left out altogether.
        EXPECT_TRUE(entries(menu.get()).contains("Add to Playlist (none yet) (off)"));
        EXPECT_FALSE(entries(menu.get()).join(",").contains("Move to Folder"));
    }
    answer_prompt("New Playlist", "Playlist name:", "", " Gig ");
    click(w.new_playlist_button);
    EXPECT_EQ(saved_names("playlists"), QStringList{"Gig"});
    EXPECT_EQ(list_texts(w.playlist_list), QStringList{"Gig (0)"});

    // A is added twice on purpose: unlike a folder, a playlist keeps repeats, so the count is 4
    // for three songs.
    for (const char *t : {"A", "B", "A", "C"}) song_command(t, {"Add to Playlist", "Gig"});
    EXPECT_EQ(list_texts(w.playlist_list), QStringList{"Gig (4)"});
    QTest::mouseClick(w.playlist_list->viewport(), Qt::LeftButton, {}, item_point(w.playlist_list, "Gig"));
    ASSERT_TRUE(w._current_playlist_id);
    EXPECT_EQ(shown_titles(), (QStringList{"A", "B", "A", "C"}));
    // Folder and playlist lists share one view, so choosing a playlist must leave no folder marked
    // as current.
    EXPECT_EQ(w.folder_list->currentItem(), nullptr);

    // Row commands: the first row can't go up, the last can't go down.
    auto menu_of_row = [&](int row) { return std::unique_ptr<QMenu>(w._build_context_menu(cell_point(row))); };
    EXPECT_EQ(entries(menu_of_row(0).get()).mid(3, 4),
              (QStringList{"—", "Move Up in Playlist (off)", "Move Down in Playlist", "Remove from Playlist"}));
    EXPECT_EQ(entries(menu_of_row(3).get()).mid(3, 4),
              (QStringList{"—", "Move Up in Playlist", "Move Down in Playlist (off)", "Remove from Playlist"}));
    trigger(menu_of_row(1).get(), {"Move Up in Playlist"});
    EXPECT_EQ(shown_titles(), (QStringList{"B", "A", "A", "C"}));
    EXPECT_EQ(saved_titles("playlists", "Gig"), (QStringList{"B", "A", "A", "C"}));
    // Clears the selection so that the removal has only the clicked row to act on.
    select_rows({});
    trigger(menu_of_row(2).get(), {"Remove from Playlist"});  // one of the two A rows
    EXPECT_EQ(shown_titles(), (QStringList{"B", "A", "C"}));
    EXPECT_EQ(list_texts(w.playlist_list), QStringList{"Gig (3)"});
    // With a search on, the row commands act on the song's place in the playlist.
    w.search_input->setText("c");
    EXPECT_EQ(shown_titles(), QStringList{"C"});
    EXPECT_EQ(entries(menu_of_row(0).get()).mid(3, 4),
              (QStringList{"—", "Move Up in Playlist", "Move Down in Playlist (off)", "Remove from Playlist"}));
    trigger(menu_of_row(0).get(), {"Move Up in Playlist"});
    EXPECT_EQ(saved_titles("playlists", "Gig"), (QStringList{"B", "C", "A"}));
    trigger(menu_of_row(0).get(), {"Move Down in Playlist"});
    EXPECT_EQ(saved_titles("playlists", "Gig"), (QStringList{"B", "A", "C"}));
    w.search_input->clear();

    // A song folder gone: its entry counts, is not shown, and survives a move
    // of another row.
    QDir(a).removeRecursively();
    reload(w);
    EXPECT_EQ(list_texts(w.playlist_list), QStringList{"Gig (3)"});
    QTest::mouseClick(w.playlist_list->viewport(), Qt::LeftButton, {}, item_point(w.playlist_list, "Gig"));
    EXPECT_EQ(shown_titles(), (QStringList{"B", "C"}));
    // Table row 1 is C. It trades places with B, the nearest entry on display, not with the gone
    // one between them, which keeps the middle place. Swapping with the neighbour in the file
    // would have looked like no move at all.
    trigger(menu_of_row(1).get(), {"Move Up in Playlist"});
    EXPECT_EQ(shown_titles(), (QStringList{"C", "B"}));
    EXPECT_EQ(saved_titles("playlists", "Gig"), (QStringList{"C", "(gone)", "B"}));
    EXPECT_EQ(list_texts(w.playlist_list), QStringList{"Gig (3)"});

    // Rename and delete (the one on display: back to All Songs).
    answer_prompt("Rename Playlist", "New name:", "Gig", "Show");
    list_command(w.playlist_list, "Gig", {"Rename Playlist..."});
    EXPECT_EQ(saved_names("playlists"), QStringList{"Show"});
    list_command(w.playlist_list, "Show", {"Delete Playlist"});
    EXPECT_EQ(boxes.back().text, "Delete this playlist? Songs will not be deleted.");
    EXPECT_EQ(saved_names("playlists"), QStringList());
    EXPECT_FALSE(w._current_playlist_id);
    EXPECT_EQ(w._current_folder_id, ALL_SONGS_FOLDER_ID);
    // B and C are left; A went with its folder, not with the playlist.
    EXPECT_EQ(row_count(), 2);
    EXPECT_TRUE(QFileInfo::exists(c));
}

TEST_F(LibraryCommandsTest, SongMenuEntriesAndTheRowsTheyActOn) {
    const QString a = add_song("A", "Band", false, {"live"});
    // B is the song added as rendered, which the developer entries at the end of this test depend
    // on.
    const QString b = add_song("B", "Band", true);
    const QString c = add_song("C");
    add_song("D");
    auto &w = open_tab();
    ASSERT_TRUE(w._get_library_index()->create_folder("Gig"));
    ASSERT_TRUE(w._get_library_index()->create_playlist("Set"));
    w._refresh_folder_list();
    w._refresh_playlist_list();
    w.song_table->sortByColumn(LibrarianWidget::COL_TITLE, Qt::AscendingOrder);

    const QString show = QStringLiteral("Show in File Manager");
    std::unique_ptr<QMenu> menu(w._build_context_menu(cell_point(row_of("D"))));
    // A submenu is written as its title, ">", and its entries joined by "|".
    EXPECT_EQ(entries(menu.get()),
              (QStringList{"Open in Workbench", "Rename...", "Duplicate Project", "Download missing audio", "—",
                           "Move to Folder > Gig | — | Unsorted", "Add to Playlist > Set", "Edit Keywords...", "—", show, "—",
                           "Select for Export"}));
    EXPECT_EQ(w._build_context_menu(QPoint(5, w.song_table->viewport()->height() - 3)), nullptr);

    // Outside a three-row selection: the clicked row alone.
    select_rows({"A", "B", "C"});
    // The selection stays A, B, C although the command ran on D, which the three-song titles below
    // rely on.
    song_command("D", {"Add to Playlist", "Set"});
    EXPECT_EQ(saved_titles("playlists", "Set"), QStringList{"D"});
    // Inside it: titles for three songs; keywords merged, first kept.
    menu.reset(w._build_context_menu(cell_point(row_of("B"))));
    EXPECT_TRUE(entries(menu.get()).join(",").contains("Move 3 Songs to Folder > Gig"));
    EXPECT_TRUE(entries(menu.get()).join(",").contains("Add 3 Songs to Playlist > Set"));
    EXPECT_TRUE(entries(menu.get()).contains("Download missing audio (3)"));
    // Pieces are trimmed and blank ones dropped, leaving live and acoustic. A already has live, so
    // it gains just acoustic; C had none and gets both.
    answer_prompt("Add Keywords to 3 Songs", "Keywords (comma-separated):", "", " live, , acoustic ");
    trigger(menu.get(), {"Edit Keywords..."});
    EXPECT_EQ(keywords_on_disk(a), (QStringList{"live", "acoustic"}));
    EXPECT_EQ(keywords_on_disk(c), (QStringList{"live", "acoustic"}));
    // Keywords are stored twice, in the project state and in the index under the song's path, and
    // the two must agree.
    EXPECT_EQ(saved_index()["songs"][a.toStdString()]["keywords"], to_json(QStringList{"live", "acoustic"}));
    select_rows({"A", "B", "C"});
    song_command("B", {"Move 3 Songs to Folder", "Gig"});
    EXPECT_EQ(saved_titles("folders", "Gig"), (QStringList{"A", "B", "C"}));

    // One song: prefilled, an empty text clears its keywords.
    select_rows({});
    // For one song the text replaces the keywords instead of adding to them. An empty answer is a
    // real one, not a Cancel, and C, outside the selection now, must keep its own.
    answer_prompt("Edit Keywords", "Keywords (comma-separated):", "live, acoustic", "");
    song_command("A", {"Edit Keywords..."});
    EXPECT_EQ(keywords_on_disk(a), QStringList());
    EXPECT_EQ(keywords_on_disk(c), (QStringList{"live", "acoustic"}));

    // Open, select and deselect for export.
    QSignalSpy edits(&w, &LibrarianWidget::request_edit);
    song_command("B", {"Open in Workbench"});
    ASSERT_EQ(edits.count(), 1);
    EXPECT_EQ(edits[0][0].toString(), b);
    song_command("C", {"Select for Export"});
    EXPECT_EQ(w._checked_paths(), QStringList{c});
    EXPECT_EQ(w.selection_label->text(), "1 song selected");
    song_command("C", {"Deselect for Export"});
    EXPECT_EQ(w._checked_paths(), QStringList());

    // Developer entries: only with the setting, the single one only for a
    // rendered song.
    QSettings().setValue("developer_mode", true);
    menu.reset(w._build_context_menu(cell_point(row_of("B"))));
    EXPECT_EQ(entries(menu.get()).mid(entries(menu.get()).size() - 3),
              (QStringList{"—", "Diagnose Export (Dev)", "Diagnose All Exports (Dev)"}));
    EXPECT_FALSE(menu->actions().last()->icon().isNull());
    menu.reset(w._build_context_menu(cell_point(row_of("A"))));
    EXPECT_EQ(entries(menu.get()).mid(entries(menu.get()).size() - 2), (QStringList{"—", "Diagnose All Exports (Dev)"}));
    dialog_handlers.push_back([](QDialog &d) {
        EXPECT_EQ(d.windowTitle(), "Mass Export Diagnostics");
        d.reject();
    });
    trigger(menu.get(), {"Diagnose All Exports (Dev)"});
}

TEST_F(LibraryCommandsTest, RenameSavesTitleArtistAndProjectNameAndShowsTheView) {
    const QString a = add_song("Old", "Artist");
    add_song("Other");
    auto &w = open_tab();
    ASSERT_TRUE(w._get_library_index()->create_playlist("Set"));
    ASSERT_TRUE(w._get_library_index()->add_songs_to_playlist(w._get_library_index()->playlists[0].id, {a}));
    w._refresh_playlist_list();
    // Shows the playlist before renaming, so the checks below can tell whether the tab stays on it
    // or falls back to All Songs.
    QTest::mouseClick(w.playlist_list->viewport(), Qt::LeftButton, {}, item_point(w.playlist_list, "Set"));
    ASSERT_EQ(shown_titles(), QStringList{"Old"});

    auto rename_to = [&](const QString &title, const QString &artist) {
        dialog_handlers.push_back([=](QDialog &d) {
            // A failed ASSERT_NE returns from this handler only, not from the test.
            auto *dialog = qobject_cast<TitleArtistDialog *>(&d);
            ASSERT_NE(dialog, nullptr);
            EXPECT_EQ(dialog->title_edit()->text(), "Old");
            dialog->title_edit()->setText(title);
            dialog->artist_edit()->setText(artist);
            dialog->save_button()->click();
        });
        // Looks the song up by its present title, so this helper works only as long as the title
        // is still "Old".
        song_command("Old", {"Rename..."});
    };
    rename_to("", "X");  // an emptied title saves nothing (the window may refuse it)
    EXPECT_EQ(json_str(read_json_file(StateManager::working_path(a)).value(), "title"), "Old");
    // With the artist left empty, a title of the form "title - artist" is split at the dash: "New"
    // and "Singer". The project name joins them again.
    rename_to("New - Singer", "");
    const ojson state = read_json_file(StateManager::working_path(a)).value();
    EXPECT_EQ(json_str(state, "title"), "New");
    EXPECT_EQ(json_str(state, "artist"), "Singer");
    EXPECT_EQ(json_str(state, "project_name"), "New - Singer");
    EXPECT_EQ(json_str(saved_index()["songs"][a.toStdString()], "song_title"), "New");
    EXPECT_TRUE(w._current_playlist_id);
    EXPECT_EQ(shown_titles(), QStringList{"New"});
    // Index entries are keyed by this path and the playlist was filled with it, so renaming the
    // folder would cut those ties.
    EXPECT_TRUE(QFileInfo::exists(a));  // the folder keeps its name
}

TEST_F(LibraryCommandsTest, DuplicateFileManagerAndEmptyFolderExport) {
    const QString a = add_song("A");
    auto &w = open_tab();
    song_command("A", {"Duplicate Project"});
    settle(w);
    ASSERT_FALSE(boxes.empty());
    EXPECT_EQ(boxes.back().title, "Project Duplicated");
    EXPECT_EQ(boxes.back().text,
              "Created a copy of the project.\n\nYou can find it in your song list as the '(Copy)' version.");
    EXPECT_EQ(row_count(), 2);
    EXPECT_EQ(saved_index()["songs"].size(), 2u);
    // Calls the command directly, because a project folder that doesn't exist has no row to click.
    w._duplicate_project(path("root/_StagingDB/Nothing__here"));
    EXPECT_EQ(boxes.back().title, "Duplication Failed");
    EXPECT_EQ(boxes.back().text, "Could not duplicate the project. Check the log for details.");

    QStringList opened;
    // Stands in for the real file manager: the first call succeeds, later ones fail with a text
    // that must reach the error box.
    set_folder_opener([&](const QString &p) -> Status {
        opened << p;
        return opened.size() == 1 ? Status{} : fail("exit code 4");
    });
    song_command("A", {"Show in File Manager"});
    EXPECT_EQ(opened, QStringList{a});
    // Taken after the successful call, so the next check proves that the failing one raised
    // exactly one box.
    const size_t seen = boxes.size();
    song_command("A", {"Show in File Manager"});
    ASSERT_EQ(boxes.size(), seen + 1);
    EXPECT_EQ(boxes.back().title, "Error");
    EXPECT_EQ(boxes.back().text, "Could not open file manager:\nexit code 4");
    w._open_in_file_manager(path("nowhere"));
    EXPECT_EQ(boxes.back().title, "Not Found");
    EXPECT_EQ(boxes.back().text, "Path not found:\n" + path("nowhere"));
    // Still two calls: the missing path was turned down before the opener was reached.
    EXPECT_EQ(opened.size(), 2);

    auto folder = w._get_library_index()->create_folder("Empty");
    ASSERT_TRUE(folder);
    w._refresh_folder_list();
    list_command(w.folder_list, "Empty", {"Export Folder..."});
    EXPECT_EQ(boxes.back().title, "Empty Folder");
    EXPECT_EQ(boxes.back().text, "This folder has no songs to export.");
    // The empty folder must be caught before an export task is registered.
    EXPECT_TRUE(get_task_manager().get_all_tasks().empty());
}

} // namespace
} // namespace qv
