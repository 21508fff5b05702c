#include "gui/library/librarian_widget.h"

#include "core/library/library_search.h"
#include "gui/gui_test_kit.h"
#include "gui/library/bus_routing_panel.h"
#include "gui/theme/theme.h"
#include "core/util/atomic_file.h"
#include "library_gui_kit.h"
#include "support/sample_song.h"
#include "library_test_kit.h"

#include <QComboBox>
#include <QFile>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMutex>
#include <QThread>
#include <QTimer>
#include <QMimeData>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QSplitter>
#include <QVBoxLayout>

#include <algorithm>
#include <climits>
#include <functional>
#include <optional>

namespace qv {
namespace {

struct SongSpec {
    QString title;
    QString artist;
    qint64 age_s = 3600;          // seconds before the fake now
    bool stems_present = true;
};

// Songs made from specs with file ages; the tab, its clock and row lookup
// come from the Library tab kit.
class LibrarianTest : public test::LibraryTabTest {
protected:
    qint64 now_s() const { return clock->now().toSecsSinceEpoch(); }

    // A project root with one song folder per spec: a real project state
    // whose source stem lies in the song folder unless `stems_present` is
    // off, its file time `age_s` before now. Folders the library must skip
    // come along: one without "__" and one without a state.
    QString make_root(const std::vector<SongSpec> &songs) {
        const QString db = "root/_StagingDB/";
        for (size_t i = 0; i < songs.size(); ++i) {
            const SongSpec &s = songs[i];
            const QString folder = db + QStringLiteral("%1__%2").arg(QString(s.title).replace(' ', '_')).arg(i, 4, 10, QChar('0'));
            ojson state = ojson::object();
            state["id"] = QStringLiteral("id%1").arg(i).toStdString();
            state["title"] = s.title.toStdString();
            state["artist"] = s.artist.toStdString();
            state["project_name"] = (s.title + " - " + s.artist).toStdString();
            ojson stem = ojson::object();
            stem["filename"] = "drums.mp3";
            stem["filepath"] = path("downloads/" + s.title + "/drums.mp3").toStdString();
            stem["role"] = "Drums";
            state["source_tracks"] = ojson::array({stem});
            const QString file = write_file(folder + "/project_state.json", QByteArray::fromStdString(state.dump()));
            if (s.stems_present) write_file(folder + "/drums.mp3", "mp3");
            set_mtime(file, now_s() - s.age_s);
        }
        write_file(db + "NoMarker/project_state.json", R"({"title": "Never Listed"})");
        QDir().mkpath(path(db + "Empty__x"));
        QSettings().setValue("project_root", path("root"));
        return path("root");
    }
    // Gives the song in `folder` (under "_StagingDB") another title in its state.
    void retitle(const QString &folder, const char *title) {
        const QString file = "root/_StagingDB/" + folder + "/project_state.json";
        ojson state = read_json_file(path(file)).value_or(ojson());
        state["title"] = title;
        write_file(file, dump_json_bytes(state));
    }
    static void set_mtime(const QString &file, qint64 secs) {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        ASSERT_TRUE(f.setFileTime(QDateTime::fromSecsSinceEpoch(secs), QFileDevice::FileModificationTime));
    }
    static std::vector<SongSpec> letters(const QStringList &titles) {
        std::vector<SongSpec> out;
        for (int i = 0; i < titles.size(); ++i) out.push_back({titles[i], "Band", 1000 + 100 * i});
        return out;
    }

    QPoint tick_point(int row) const { return widget->song_table->visualRect(cell(row, 0)).center(); }
    void click_tick(const QString &title) {
        const int row = row_of(title);
        widget->song_table->scrollTo(cell(row, 0));
        QTest::mouseClick(widget->song_table->viewport(), Qt::LeftButton, {}, tick_point(row));
    }
    QStringList shown_titles() const {
        QStringList out;
        for (int r = 0; r < row_count(); ++r)
            if (!widget->song_table->isRowHidden(r)) out << cell_text(r, 2);
        return out;
    }
    // "title:badge" for ticked rows, top down; "title" for unticked rows with no badge.
    QStringList badges() const {
        QStringList out;
        for (int r = 0; r < row_count(); ++r) {
            const QString tick = cell_text(r, 0);
            const QString t = cell_text(r, 2);
            out << (tick.isEmpty() ? t : t + ":" + tick);
        }
        return out;
    }
    QString title_of(const QString &staging_path) const {
        for (const SongEntry &e : widget->current_songs_data)
            if (e.staging_path == staging_path) return e.song_title;
        return "?";
    }
    QStringList titles(const QStringList &paths) const {
        QStringList out;
        for (const QString &p : paths) out << title_of(p);
        return out;
    }
    void search(const QString &text) {
        widget->search_input->clear();
        if (!text.isEmpty()) QTest::keyClicks(widget->search_input, text);
    }
};

// Two hundred songs: relative times, sorting and skipped folders.
TEST_F(LibrarianTest, ManySongsListedWithRelativeTimesNewestFirst) {
    std::vector<SongSpec> songs;
    for (int i = 0; i < 196; ++i)
        songs.push_back({QStringLiteral("Song %1").arg(i), QStringLiteral("Artist %1").arg(i % 7), 120 + 3600 * i});
    songs.push_back({"Ahead", "Clock", -30});
    songs.push_back({"Minute", "Clock", 60});
    songs.push_back({"Almost Day", "Clock", 86399});
    songs.push_back({"Week", "Clock", 604800});
    make_root(songs);
    auto &w = open_tab();
    ASSERT_EQ(row_count(), 200);
    EXPECT_EQ(w.song_count_label->text(), "200 songs");
    EXPECT_EQ(w.folder_list->item(0)->text(), "All Songs (200)");
    EXPECT_EQ(w.folder_list->item(1)->text(), "Unsorted (200)");
    EXPECT_FALSE(shown_titles().contains("Never Listed"));

    const std::pair<const char *, QString> times[] = {
        {"Ahead", "just now"},
        {"Minute", "1m ago"},
        {"Almost Day", "23h ago"},
        {"Week", format_relative_time(now_s() - 604800, clock->now())},
    };
    for (const auto &[title, text] : times)
        EXPECT_EQ(cell_text(row_of(title), LibrarianWidget::COL_MODIFIED), text) << title;
    EXPECT_TRUE(cell_text(row_of("Week"), 4).endsWith(", 2023"));
    // Newest first.
    EXPECT_EQ(cell_text(0, 2), "Ahead");
    EXPECT_EQ(cell_text(1, 2), "Minute");
    EXPECT_EQ(w.song_table->horizontalHeader()->sortIndicatorSection(), LibrarianWidget::COL_MODIFIED);

    // Ascending by a header click keeps the column: the oldest first.
    QHeaderView *h = w.song_table->horizontalHeader();
    QTest::mouseClick(h->viewport(), Qt::LeftButton, {}, QPoint(h->sectionViewportPosition(4) + 20, h->height() / 2));
    EXPECT_EQ(h->sortIndicatorOrder(), Qt::AscendingOrder);
    EXPECT_EQ(cell_text(0, 2), "Song 195");
    // A state gone since the load: the next load drops the song.
    QFile::remove(w._get_song_path_for_row(row_of("Ahead")) + "/project_state.json");
    reload(w);
    EXPECT_EQ(row_count(), 199);
    EXPECT_FALSE(shown_titles().contains("Ahead"));
    EXPECT_EQ(h->sortIndicatorOrder(), Qt::AscendingOrder);
    EXPECT_EQ(cell_text(0, 2), "Song 195");
}

TEST_F(LibrarianTest, SearchFoldsAccentsAndMarksAndToleratesOneTypo) {
    std::vector<SongSpec> songs = {{"Café Nights", "Solo"},         {"Won't Fade", "The Dimmers"},
                                   {"Strawberry Fields", "Quartet"}, {"The Chocolate Song", "Sweets"},
                                   {"Morning", "Étienne"}};
    for (int i = 0; i < 195; ++i) songs.push_back({QStringLiteral("Filler %1").arg(i), "Nobody"});
    make_root(songs);
    auto &w = open_tab();
    const std::pair<const char *, QStringList> cases[] = {
        {"cafe", {"Café Nights"}},
        {"wont fade", {"Won't Fade"}},
        {"won't fade", {"Won't Fade"}},
        {"WON'T", {"Won't Fade"}},
        {"strawbarry", {"Strawberry Fields"}},
        {"chocolute", {}},
        {"etienne", {"Morning"}},
        {"dimmers", {"Won't Fade"}},
    };
    for (const auto &[query, expected] : cases) {
        search(QString::fromUtf8(query));
        EXPECT_EQ(shown_titles(), expected) << query;
        EXPECT_EQ(w.song_count_label->text(), QStringLiteral("%1 / 200 songs").arg(expected.size())) << query;
    }
    search("");
    EXPECT_EQ(w.song_count_label->text(), "200 songs");
}

TEST_F(LibrarianTest, CountsAndSelectionLabelFollowSearchAndTicks) {
    make_root(letters({"Alpha", "Bravo", "Charlie", "Delta", "Echo", "Foxtrot", "Golf", "Hotel", "India", "Juliet"}));
    auto &w = open_tab();
    EXPECT_EQ(w.song_count_label->text(), "10 songs");
    search("lt");
    EXPECT_EQ(shown_titles(), (QStringList{"Delta"}));
    search("hotel india");  // a field found inside the query counts too
    EXPECT_EQ(shown_titles(), (QStringList{"Hotel", "India"}));
    search("hotel indie");
    EXPECT_EQ(shown_titles(), (QStringList{"Hotel"}));
    search("e");  // Charlie, Delta, Echo, Hotel, Juliet
    EXPECT_EQ(w.song_count_label->text(), "5 / 10 songs");
    search("");
    click_tick("Alpha");
    EXPECT_EQ(w.selection_label->text(), "1 song selected");
    click_tick("Bravo");
    EXPECT_EQ(w.selection_label->text(), "2 songs selected");
    search("golf");
    EXPECT_EQ(w.song_count_label->text(), "1 / 10 songs");
    EXPECT_EQ(w.selection_label->text(), "2 songs selected (2 hidden by filter)");
    EXPECT_EQ(titles(w._checked_paths()), (QStringList{"Alpha", "Bravo"}));  // table order: newest first

    // Select All works on the shown rows only.
    EXPECT_EQ(w.select_all_button->text(), "Select All");
    click(w.select_all_button);
    EXPECT_EQ(w.selection_label->text(), "3 songs selected (2 hidden by filter)");
    EXPECT_EQ(w.select_all_button->text(), "Deselect All");
    click(w.select_all_button);
    EXPECT_EQ(w.selection_label->text(), "2 songs selected (2 hidden by filter)");
    search("zzzz");
    EXPECT_EQ(w.song_count_label->text(), "0 / 10 songs");
    EXPECT_EQ(w.select_all_button->text(), "Select All");
    click(w.select_all_button);
    EXPECT_EQ(w.selection_label->text(), "2 songs selected (2 hidden by filter)");

    // One song in the table: "song".
    QDir(path("root/_StagingDB")).removeRecursively();
    make_root({{"Solo", "One"}});
    search("");
    reload(w);
    EXPECT_EQ(w.song_count_label->text(), "1 song");
    EXPECT_EQ(w.selection_label->text(), "0 songs selected");
    search("zzzz");
    EXPECT_EQ(w.song_count_label->text(), "0 / 1 song");
}

TEST_F(LibrarianTest, TickOrderBadgesForSingleFileSetFormats) {
    make_root(letters({"A", "B", "C", "D"}));  // table order: A, B, C, D (A newest)
    auto &w = open_tab();
    EXPECT_EQ(w.export_format_combo->itemText(0), "StageRizod");
    test::choose(w.export_format_combo, "Reaper project (.rpp)");
    EXPECT_TRUE(w._ordering_matters());
    for (const char *t : {"C", "A", "B"}) click_tick(t);
    EXPECT_EQ(badges(), (QStringList{"A:2", "B:3", "C:1", "D"}));
    EXPECT_EQ(titles(w._ordered_checked_paths()), (QStringList{"C", "A", "B"}));
    EXPECT_EQ(titles(w._checked_paths()), (QStringList{"A", "B", "C"}));
    click_tick("A");
    EXPECT_EQ(badges(), (QStringList{"A", "B:2", "C:1", "D"}));

    test::choose(w.export_format_combo, "Stems Folder (+ cue sheet)");
    EXPECT_FALSE(w._ordering_matters());
    EXPECT_EQ(badges(), (QStringList{"A", "B", "C", "D"}));
    test::choose(w.export_format_combo, "StageRizod");
    EXPECT_EQ(badges(), (QStringList{"A", "B", "C", "D"}));
    test::choose(w.export_format_combo, "Ableton Live Set (.als)");
    EXPECT_EQ(badges(), (QStringList{"A", "B:2", "C:1", "D"}));

    // A reload clears ticks and their order; select-all numbers top down.
    reload(w);
    EXPECT_EQ(badges(), (QStringList{"A", "B", "C", "D"}));
    click_tick("B");
    click_tick("A");
    EXPECT_EQ(badges(), (QStringList{"A:2", "B:1", "C", "D"}));
    reload(w);
    click(w.select_all_button);
    EXPECT_EQ(badges(), (QStringList{"A:1", "B:2", "C:3", "D:4"}));

    // A playlist view: its own order, no sorting and no badges.
    LibraryIndex *index = w._get_library_index();
    auto playlist = index->create_playlist("Set");
    ASSERT_TRUE(playlist);
    for (const char *t : {"D", "A", "C"})
        for (const SongEntry &e : index->songs())
            if (e.song_title == t) { ASSERT_TRUE(index->add_song_to_playlist(playlist->id, e.staging_path)); }
    w._refresh_playlist_list();
    QListWidgetItem *item = w.playlist_list->item(0);
    QTest::mouseClick(w.playlist_list->viewport(), Qt::LeftButton, {}, w.playlist_list->visualItemRect(item).center());
    ASSERT_EQ(w._current_playlist_id, playlist->id);
    EXPECT_FALSE(w._current_folder_id);
    EXPECT_EQ(badges(), (QStringList{"D", "A", "C"}));
    click_tick("C");
    click_tick("D");
    EXPECT_EQ(badges(), (QStringList{"D", "A", "C"}));
    EXPECT_EQ(titles(w._ordered_checked_paths()), (QStringList{"D", "C"}));

    // Clicking the folder chosen before the playlist shows it again; a
    // folder-list rebuild during a playlist view ends the playlist view.
    QTest::mouseClick(w.folder_list->viewport(), Qt::LeftButton, {}, w.folder_list->visualItemRect(w.folder_list->item(0)).center());
    EXPECT_FALSE(w._current_playlist_id);
    EXPECT_EQ(w._current_folder_id, ALL_SONGS_FOLDER_ID);
    EXPECT_EQ(row_count(), 4);
    QTest::mouseClick(w.playlist_list->viewport(), Qt::LeftButton, {}, w.playlist_list->visualItemRect(w.playlist_list->item(0)).center());
    ASSERT_TRUE(w._current_playlist_id);
    reload(w);
    EXPECT_FALSE(w._current_playlist_id);
    EXPECT_EQ(w._current_folder_id, ALL_SONGS_FOLDER_ID);
    EXPECT_EQ(badges(), (QStringList{"A", "B", "C", "D"}));
}

TEST_F(LibrarianTest, DraggingOverTicksSetsThemToThePressedState) {
    make_root(letters({"A", "B", "C", "D", "E", "F"}));
    auto &w = open_tab();
    click_tick("C");
    QSignalSpy dragged(w.song_table, &SongTableView::selection_changed_by_drag);
    QWidget *vp = w.song_table->viewport();
    // Press on B (unticked), drag down over C (ticked), D and E.
    QTest::mousePress(vp, Qt::LeftButton, {}, tick_point(row_of("B")));
    for (const char *t : {"C", "D", "E"}) {
        QMouseEvent move(QEvent::MouseMove, w.song_table->visualRect(cell(row_of(t), 3)).center(),
                         vp->mapToGlobal(QPoint()), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(vp, &move);
    }
    QTest::mouseRelease(vp, Qt::LeftButton, {}, tick_point(row_of("E")));
    EXPECT_EQ(titles(w._checked_paths()), (QStringList{"B", "C", "D", "E"}));
    EXPECT_GE(dragged.count(), 3);
    EXPECT_TRUE(w.song_table->selectionModel()->selectedRows().isEmpty());
    EXPECT_EQ(w.selection_label->text(), "4 songs selected");

    // Press a ticked box and drag: every row passed is unticked.
    QTest::mousePress(vp, Qt::LeftButton, {}, tick_point(row_of("D")));
    for (const char *t : {"E", "F"}) {
        QMouseEvent move(QEvent::MouseMove, tick_point(row_of(t)), vp->mapToGlobal(QPoint()), Qt::NoButton,
                         Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(vp, &move);
    }
    QTest::mouseRelease(vp, Qt::LeftButton, {}, tick_point(row_of("F")));
    EXPECT_EQ(titles(w._checked_paths()), (QStringList{"B", "C"}));
}

TEST_F(LibrarianTest, EditButtonAndDoubleClickOpenTheSong) {
    make_root(letters({"A", "B", "C"}));
    auto &w = open_tab();
    QSignalSpy edits(&w, &LibrarianWidget::request_edit);
    const int b = row_of("B");
    auto *edit = w.song_table->row_delegate()->edit_button();
    ASSERT_NE(edit, nullptr);
    EXPECT_EQ(edit->text(), "Edit");
    QTest::mouseClick(w.song_table->viewport(), Qt::LeftButton, {}, w.song_table->edit_rect(b).center());
    const QRect c_cell = w.song_table->visualRect(cell(row_of("C"), 2));
    QTest::mouseClick(w.song_table->viewport(), Qt::LeftButton, {}, c_cell.center());
    QTest::mouseDClick(w.song_table->viewport(), Qt::LeftButton, {}, c_cell.center());
    ASSERT_EQ(edits.count(), 2);
    EXPECT_EQ(title_of(edits[0][0].toString()), "B");
    EXPECT_EQ(title_of(edits[1][0].toString()), "C");
    // A double-click on a tick only ticks.
    QTest::mouseDClick(w.song_table->viewport(), Qt::LeftButton, {}, tick_point(row_of("A")));
    EXPECT_EQ(edits.count(), 2);
}

TEST_F(LibrarianTest, MissingStemsMarkTheProjectName) {
    std::vector<SongSpec> songs = letters({"A", "B", "C"});
    songs[2].stems_present = false;
    make_root(songs);
    // C's stem lies under the download root in a folder named like its own.
    write_file("kv/C/drums.mp3", "mp3");
    auto &w = open_tab();
    auto marked = [&] {
        QStringList out;
        for (int r = 0; r < row_count(); ++r) {
            const QModelIndex name = cell(r, 1);
            if (name.data(Qt::ToolTipRole).toString() == "Audio files are missing - right-click \u2192 Download missing audio" &&
                !name.data(Qt::DecorationRole).value<QIcon>().isNull() &&
                name.data(Qt::ForegroundRole).value<QBrush>().color() == QColor(Colors::WARNING))
                out << cell_text(r, 2);
        }
        return out;
    };
    EXPECT_EQ(marked(), QStringList{"C"});
    QSettings().setValue("kv_download_path", path("kv"));
    reload(w);
    EXPECT_EQ(marked(), QStringList());
    QFile::remove(w.current_songs_data.front().staging_path + "/drums.mp3");
    EXPECT_EQ(marked(), QStringList());  // not before the next reload
    reload(w);
    EXPECT_EQ(marked(), QStringList{title_of(w.current_songs_data.front().staging_path)});
}

// A reload writes "library.json" back when the file does not hold what was
// loaded, even though no song folder changed; the folder id it had to make up
// stays the same from then on.
TEST_F(LibrarianTest, AReloadWritesBackAnIndexFileThatIsNotWhatWasLoaded) {
    make_root(letters({"A", "B"}));
    auto &w = open_tab();
    ojson with_folder = saved_index();
    ASSERT_TRUE(with_folder.is_object());
    ojson folder = ojson::object();
    folder["name"] = "Gig";
    folder["song_paths"] = ojson::array();
    with_folder["folders"] = ojson::array({folder});

    const char *cases[] = {"recovered from its backup", "a folder without an id"};
    for (const char *c : cases) {
        if (QString(c).startsWith("recovered")) {
            with_folder["folders"][0]["id"] = "f1";
            write_file("root/_StagingDB/library.json.bak", dump_json_bytes(with_folder));
            write_file("root/_StagingDB/library.json", "{ broken");
        } else {
            with_folder["folders"][0].erase("id");
            write_file("root/_StagingDB/library.json", dump_json_bytes(with_folder));
        }
        reload(w);
        const ojson first = saved_index();
        ASSERT_TRUE(first.is_object() && first["folders"].size() == 1) << c;
        EXPECT_EQ(json_str(first["folders"][0], "name"), "Gig") << c;
        const QString id = json_str(first["folders"][0], "id");
        EXPECT_FALSE(id.isEmpty()) << c;
        reload(w);
        EXPECT_EQ(json_str(saved_index()["folders"][0], "id"), id) << c;
    }
}

// A reload asked for while another is read is never lost: the newest one's
// result is what the table shows, whatever the earlier ones found.
TEST_F(LibrarianTest, AReloadAskedForWhileOneRunsIsApplied) {
    const struct {
        const char *during;
        bool first_load;
    } cases[] = {{"the first load", true}, {"a Refresh", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.during);
        widget.reset();
        QDir(path("root")).removeRecursively();
        make_root(letters({"A"}));
        widget = std::make_unique<LibrarianWidget>(nullptr, timers);
        widget->show();
        LibrarianWidget &w = *widget;
        if (c.first_load) timers->advance_ms(100);
        else reload(w);
        QSignalSpy loaded(&w, &LibrarianWidget::songs_loaded);
        QStringList added;
        for (const QString &title : {QStringLiteral("B"), QStringLiteral("C")}) {
            add_song(title);
            added << title;
            w.load_songs();
        }
        settle(w);
        EXPECT_EQ(loaded.count(), 1);
        QStringList shown = LibrarianTest::shown_titles();
        std::sort(shown.begin(), shown.end());
        EXPECT_EQ(shown, (QStringList{"A", "B", "C"}));
        EXPECT_EQ(w.song_count_label->text(), "3 songs");
    }
}

// A Refresh changes in the table only what it found changed: the same songs
// keep their rows, so the row selection, the scroll and the sort stay; a song
// whose state changed shows anew in its sorted place; only a song coming or
// going fills the table again. Every Refresh starts the ticks over.
TEST_F(LibrarianTest, ARefreshChangesOnlyTheRowsThatChanged) {
    make_root(letters({"A", "B", "C"}));
    auto &w = open_tab();
    w.song_table->sortByColumn(LibrarianWidget::COL_TITLE, Qt::AscendingOrder);
    QSignalSpy resets(w.song_model, &QAbstractItemModel::modelReset);
    const struct {
        const char *what;
        std::function<void()> change;
        QStringList titles;
        int resets;
    } cases[] = {
        {"nothing changed", [] {}, {"A", "B", "C"}, 0},
        {"B retitled Z", [&] { retitle("B__0001", "Z"); }, {"A", "C", "Z"}, 0},
        {"D added", [&] { add_song("D"); }, {"A", "C", "D", "Z"}, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        resets.clear();
        click_tick("A");
        select_rows({"C"});
        c.change();
        reload(w);
        EXPECT_EQ(resets.count(), c.resets);
        EXPECT_EQ(shown_titles(), c.titles);
        EXPECT_EQ(w.selection_label->text(), "0 songs selected");
        EXPECT_EQ(w._checked_paths(), QStringList());
        EXPECT_EQ(cell(row_of("A"), 0).data(Qt::CheckStateRole).toInt(), int(Qt::Unchecked));
        const QModelIndexList selected = w.song_table->selectionModel()->selectedRows();
        if (c.resets == 0) {
            ASSERT_EQ(selected.size(), 1);
            EXPECT_EQ(cell_text(selected[0].row(), LibrarianWidget::COL_TITLE), "C");
        }
        EXPECT_EQ(w.song_table->horizontalHeader()->sortIndicatorSection(), LibrarianWidget::COL_TITLE);
    }
    // With a search on, a song retitled out of it leaves the rows shown.
    search("Z");
    ASSERT_EQ(shown_titles(), QStringList{"Z"});
    resets.clear();
    retitle("B__0001", "Y");
    reload(w);
    EXPECT_EQ(resets.count(), 0);
    EXPECT_EQ(shown_titles(), QStringList());
    EXPECT_EQ(w.song_count_label->text(), "0 / 4 songs");
    search("");
    EXPECT_EQ(shown_titles(), (QStringList{"A", "C", "D", "Y"}));
}

// A tab opened over a saved library shows the songs its index knows at once,
// then brings the rows the song folders changed up to date in place: the
// table is filled once, and the missing-audio mark comes with the folders.
TEST_F(LibrarianTest, AWarmStartFillsTheTableOnceAndUpdatesChangedRows) {
    std::vector<SongSpec> songs = letters({"A", "B", "C"});
    songs[2].stems_present = false;
    make_root(songs);
    open_tab();
    widget.reset();
    retitle("B__0001", "Z");
    widget = std::make_unique<LibrarianWidget>(nullptr, timers);
    widget->show();
    QSignalSpy resets(widget->song_model, &QAbstractItemModel::modelReset);
    timers->advance_ms(100);
    settle(*widget);
    EXPECT_EQ(resets.count(), 1);
    QStringList shown = shown_titles();
    std::sort(shown.begin(), shown.end());
    EXPECT_EQ(shown, (QStringList{"A", "C", "Z"}));
    EXPECT_EQ(cell(row_of("C"), LibrarianWidget::COL_NAME).data(Qt::ToolTipRole).toString(),
              "Audio files are missing - right-click \u2192 Download missing audio");
    EXPECT_TRUE(cell(row_of("A"), LibrarianWidget::COL_NAME).data(Qt::ToolTipRole).isNull());
}

TEST_F(LibrarianTest, NoProjectRootLeavesTheTableEmpty) {
    auto &w = open_tab();
    EXPECT_EQ(w._get_library_index(), nullptr);
    EXPECT_EQ(row_count(), 0);
    click(w.refresh_button);
    EXPECT_EQ(row_count(), 0);
    EXPECT_EQ(w.song_count_label->text(), "0 songs");
    // A root named later gets its index on the next reload.
    make_root(letters({"A"}));
    click(w.refresh_button);
    settle(w);
    EXPECT_EQ(row_count(), 1);
}

// On a library of real-sized songs the commands leave the window turning:
// Refresh reads the folders in the background and fills the table in one
// later step, Select All changes the tick column in one step, and Add to
// Playlist changes the playlist list alone, its save written off the GUI thread.
TEST_F(LibrarianTest, LibraryCommandsOnRealSizedSongsKeepTheWindowTurning) {
    constexpr int SONGS = 120;
    auto add_real_song = [&](int i) {
        const QString folder = QStringLiteral("root/_StagingDB/Real_%1__%2").arg(i).arg(i, 6, 10, QChar('0'));
        const QString title = QStringLiteral("Real %1").arg(i);
        write_file(folder + "/project_state.json", test::library_song_state(i, path(folder), title, "Band"));
    };
    for (int i = 0; i < SONGS; ++i) add_real_song(i);
    QSettings().setValue("project_root", path("root"));
    auto &w = open_tab();
    ASSERT_EQ(row_count(), SONGS);

    QMutex written_mutex;
    QList<QThread *> index_writers;
    FileOps ops = default_file_ops();
    ops.write_synced = [&, plain = ops.write_synced](const QString &file, const QByteArray &data, int permissions,
                                                     QString *error) {
        if (file.contains("library.json")) {
            QMutexLocker lock(&written_mutex);
            index_writers << QThread::currentThread();
        }
        return plain(file, data, permissions, error);
    };
    ScopedFileOps recording(ops);
    QSignalSpy resets(w.song_model, &QAbstractItemModel::modelReset);
    QSignalSpy changes(w.song_model, &QAbstractItemModel::dataChanged);

    // Refresh: the click returns before anything is read; timers fire while
    // the folders are read.
    add_real_song(SONGS);
    int turns = 0, turns_when_filled = -1;
    QTimer turn;
    QObject::connect(&turn, &QTimer::timeout, [&] { ++turns; });
    QObject::connect(w.song_model, &QAbstractItemModel::modelReset, [&] { turns_when_filled = turns; });
    turn.start(0);
    QSignalSpy loaded(&w, &LibrarianWidget::songs_loaded);
    w.refresh_button->click();
    EXPECT_EQ(row_count(), SONGS) << "read on the GUI thread";
    ASSERT_TRUE(loaded.count() == 1 || loaded.wait(30000));
    turn.stop();
    EXPECT_EQ(row_count(), SONGS + 1);
    EXPECT_EQ(resets.count(), 1) << "the table is filled in one step";
    EXPECT_GT(turns_when_filled, 0) << "no timer fired while the library was read";

    // Select All: one change of the tick column (and one of its badges at most).
    resets.clear();
    changes.clear();
    w.select_all_button->click();
    EXPECT_EQ(w.selection_label->text(), QStringLiteral("%1 songs selected").arg(SONGS + 1));
    EXPECT_EQ(w._ordered_checked_paths().size(), SONGS + 1);
    EXPECT_LE(changes.count(), 2);
    EXPECT_EQ(resets.count(), 0);

    // Add to Playlist: no table change, the save written in the background.
    auto playlist = w._get_library_index()->create_playlist("Tonight");
    ASSERT_TRUE(playlist);
    changes.clear();
    w._add_songs_to_playlist({w._get_song_path_for_row(0)}, playlist->id);
    EXPECT_EQ(list_texts(w.playlist_list), QStringList{"Tonight (1)"});
    EXPECT_EQ(saved_titles("playlists", "Tonight"), QStringList{cell_text(0, LibrarianWidget::COL_TITLE)});
    EXPECT_EQ(resets.count(), 0);
    EXPECT_EQ(changes.count(), 0);
    ASSERT_FALSE(index_writers.isEmpty());
    EXPECT_FALSE(index_writers.contains(QThread::currentThread())) << "the library was saved on the GUI thread";
}

TEST_F(LibrarianTest, SongsDroppedOnAFolderItemReportItsId) {
    make_root(letters({"A", "B"}));
    auto &w = open_tab();
    LibraryIndex *index = w._get_library_index();
    auto folder = index->create_folder("Gigs");
    ASSERT_TRUE(folder);
    w._refresh_folder_list();
    QStringList items;
    for (int i = 0; i < w.folder_list->count(); ++i) items << w.folder_list->item(i)->text();
    EXPECT_EQ(items, (QStringList{"All Songs (2)", "Gigs (0)", "Unsorted (2)"}));

    QSignalSpy dropped(w.folder_list, &DroppableFolderList::songs_dropped_on_folder);
    auto drop_on = [&](QPoint at, const QString &type, const QByteArray &data) {
        QMimeData mime;
        mime.setData(type, data);
        QDragEnterEvent enter(at, Qt::MoveAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(w.folder_list->viewport(), &enter);
        QDropEvent drop(at, Qt::MoveAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(w.folder_list->viewport(), &drop);
        return drop.isAccepted();
    };
    const QString type = SONG_DRAG_MIME_TYPE;
    for (int i : {0, 1, 2})
        EXPECT_TRUE(drop_on(w.folder_list->visualItemRect(w.folder_list->item(i)).center(), type, encode_song_rows({0, 1})));
    ASSERT_EQ(dropped.count(), 3);
    EXPECT_EQ(dropped[0][1].toString(), ALL_SONGS_FOLDER_ID);
    EXPECT_EQ(dropped[1][1].toString(), folder->id);
    EXPECT_EQ(dropped[2][1].toString(), UNSORTED_FOLDER_ID);
    EXPECT_EQ(dropped[1][0].value<QList<int>>(), (QList<int>{0, 1}));
    EXPECT_TRUE(drop_on(QPoint(10, w.folder_list->viewport()->height() - 5), type, encode_song_rows({1})));
    EXPECT_EQ(dropped.count(), 3);  // empty list space: accepted, nothing happens
    // A folder on display that goes away: the list falls back to All Songs.
    ASSERT_TRUE(index->move_song_to_folder(w.current_songs_data[0].staging_path, folder->id));
    QTest::mouseClick(w.folder_list->viewport(), Qt::LeftButton, {},
                      w.folder_list->visualItemRect(w.folder_list->item(1)).center());
    EXPECT_EQ(w._current_folder_id, folder->id);
    EXPECT_EQ(row_count(), 1);
    ASSERT_TRUE(index->delete_folder(folder->id));
    reload(w);
    EXPECT_EQ(w._current_folder_id, ALL_SONGS_FOLDER_ID);
    EXPECT_EQ(w.folder_list->currentItem()->text(), "All Songs (2)");
    EXPECT_EQ(row_count(), 2);
    EXPECT_EQ(decode_song_rows("[3, 1]"), (QList<int>{3, 1}));
    EXPECT_FALSE(decode_song_rows("{\"a\": 1}"));
    EXPECT_FALSE(decode_song_rows("[1, \"x\"]"));
}

// Left and right ends of what was drawn inside `box`, against the colour of
// its top-left pixel; none when nothing was.
std::optional<std::pair<int, int>> drawn_span(const QImage &img, const QRect &box) {
    const QColor background = img.pixelColor(box.topLeft());
    int left = box.right() + 1, right = box.left() - 1;
    for (int y = box.top(); y <= box.bottom(); ++y)
        for (int x = box.left(); x <= box.right(); ++x)
            if (!test::near_colour(img.pixelColor(x, y), background, 40)) {
                left = std::min(left, x);
                right = std::max(right, x);
            }
    if (right < left) return std::nullopt;
    return std::pair{left, right};
}

TEST_F(LibrarianTest, ColumnTitlesLineUpWithTheirValues) {
    make_root(letters({"Alpha", "Bravo", "Charlie"}));
    QWidget window;
    auto *tab = open_tab_in(window);
    ASSERT_FALSE(HasFailure());
    QApplication::processEvents();
    const QImage img = test::grab_window(&window, "library_headers.png");
    auto *table = tab->song_table;
    QHeaderView *h = table->horizontalHeader();
    const QPoint header_at = h->viewport()->mapTo(&window, QPoint());
    const QPoint cells_at = table->viewport()->mapTo(&window, QPoint());
    // Text columns start their title where their values start; the Actions
    // title is centred over the Edit buttons.
    const std::pair<int, bool> columns[] = {
        {LibrarianWidget::COL_NAME, false},     {LibrarianWidget::COL_TITLE, false},
        {LibrarianWidget::COL_ARTIST, false},   {LibrarianWidget::COL_MODIFIED, false},
        {LibrarianWidget::COL_EXPORTED, false}, {LibrarianWidget::COL_ACTIONS, true},
    };
    for (const auto &[column, centred] : columns) {
        const QRect section(header_at + QPoint(h->sectionViewportPosition(column), 0),
                            QSize(h->sectionSize(column), h->height()));
        const auto title = drawn_span(img, section.adjusted(1, 1, -1, -3));
        ASSERT_TRUE(title) << column;
        int values_left = INT_MAX, values_centre = 0;
        for (int r = 0; r < table->model()->rowCount(); ++r) {
            const QRect box = table->visualRect(table->model()->index(r, column)).translated(cells_at);
            const auto value = drawn_span(img, box.adjusted(1, 1, -1, -1));
            ASSERT_TRUE(value) << column << " row " << r;
            values_left = std::min(values_left, value->first);
            values_centre = (value->first + value->second) / 2;
        }
        if (centred)
            EXPECT_NEAR((title->first + title->second) / 2, values_centre, 2) << column;
        else
            EXPECT_NEAR(title->first, values_left, 2) << column;
    }
}

TEST_F(LibrarianTest, TabLooksWithTheRoutingPanelOpen) {
    std::vector<SongSpec> songs = letters({"Alpha", "Bravo", "Charlie", "Delta", "Echo", "Foxtrot", "Golf"});
    songs[1].stems_present = false;
    make_root(songs);
    QWidget window;
    auto *tab = open_tab_in(window);
    ASSERT_FALSE(HasFailure());
    auto *table = tab->song_table;
    ASSERT_EQ(table->model()->rowCount(), 7);
    QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, table->visualRect(table->model()->index(0, 0)).center());
    ASSERT_TRUE(tab->routing_panel->isVisible());
    QApplication::processEvents();
    const QImage img = test::grab_window(&window, "library_tab.png");
    auto in = [&](QWidget *w) { return QRect(w->mapTo(&window, QPoint(0, 0)), w->size()); };

    // Export bar on the surface colour; routing panel framed on it too.
    const QRect bar = in(tab->bottom_bar).adjusted(2, 3, -2, -2);
    EXPECT_GT(test::count_near(img, bar, QColor(Colors::SURFACE), 4), bar.width() * bar.height() / 2);
    const QRect panel_head(in(tab->routing_panel).topLeft() + QPoint(4, 4),
                           QSize(tab->routing_panel->width() - 8, tab->routing_panel->tabs->y() - 8));
    EXPECT_GT(test::count_near(img, panel_head, QColor(Colors::SURFACE), 4), panel_head.width() * panel_head.height() / 2);
    // The accent Save button.
    EXPECT_GT(test::count_near(img, in(tab->routing_panel->save_button).adjusted(2, 2, -2, -2),
                               QColor(Colors::ACCENT_PRIMARY), 30),
              tab->routing_panel->save_button->width() * tab->routing_panel->save_button->height() / 3);
    // The warning-tinted icon on Bravo's name and the accent tick of the first row.
    const int bravo = [&] {
        for (int r = 0; r < 7; ++r)
            if (table->model()->index(r, 2).data().toString() == "Bravo") return r;
        return -1;
    }();
    const QRect name = table->visualRect(table->model()->index(bravo, 1)).translated(in(table->viewport()).topLeft());
    EXPECT_GT(test::count_near(img, name, QColor(Colors::WARNING), 40), 20);
    const QRect tick = table->visualRect(table->model()->index(0, 0)).translated(in(table->viewport()).topLeft());
    EXPECT_GT(test::count_near(img, tick, QColor(Colors::ACCENT_PRIMARY), 60), 10);
    // Nothing drawn right of the Actions column inside the table's viewport.
    const QRect vp = in(table->viewport());
    const int actions_right = table->horizontalHeader()->sectionViewportPosition(6) + table->columnWidth(6);
    if (actions_right + 2 < vp.width()) {
        const QRect beyond(vp.left() + actions_right + 2, vp.top() + 2, vp.width() - actions_right - 4, vp.height() / 2);
        EXPECT_EQ(test::count_drawn(img, beyond, img.pixelColor(beyond.center()), 30), 0);
    }
    EXPECT_EQ(test::clipped_controls(&window), QStringList());

    // Hiding the panel gives its room to the table.
    const int table_h = table->height();
    click(tab->routing_toggle);
    QApplication::processEvents();
    EXPECT_FALSE(tab->routing_panel->isVisible());
    EXPECT_GT(table->height(), table_h);
}

// A change whose background save fails is undone by the reload that follows,
// and the user is told rather than left with a change that was never kept.
TEST_F(LibrarianTest, AChangeWhoseSaveFailsIsUndoneAndTold) {
    make_root(letters({"A"}));
    widget = std::make_unique<LibrarianWidget>(nullptr, timers);
    widget->show();
    LibrarianWidget &w = *widget;
    reload(w);
    // A folder where the index file stands: the write's final move fails.
    const QString index_file = path("root/_StagingDB/library.json");
    ASSERT_TRUE(QFile::remove(index_file));
    ASSERT_TRUE(QDir().mkpath(index_file + "/held"));

    ASSERT_TRUE(w._get_library_index()->create_playlist("Set"));
    settle(w);
    QCoreApplication::processEvents();
    settle(w);
    EXPECT_TRUE(w._get_library_index()->playlists.empty());
    EXPECT_TRUE(w._get_library_index()->playlists.empty());
    EXPECT_TRUE(toasts().filter("Library not saved").size() == 1) << toasts().join("\n").toStdString();
}

} // namespace
} // namespace qv
