// The Downloader tab offscreen on a seeded downloads folder and catalogue
// cache, driven with real clicks and keys: sources and their buttons, the
// merge of catalogue, folders and picked songs, search, ticks, the folder
// chooser, links and picker, and inline renames that move song folders.
#include "gui/downloader/downloader_widget.h"
#include "gui/downloader/gdrive_picker_dialog.h"

#include "core/acquisition/download_folders.h"
#include "core/library/song_folder_marker.h"
#include "core/util/json.h"
#include "gui/dialogs/name_review_dialog.h"
#include "gui/downloader/add_links_dialog.h"
#include "gui/gui_test_kit.h"
#include "gui/theme/theme.h"
#include "gui/widgets/checkable_table_widget.h"
#include "gui/widgets/file_dialogs.h"

#include <QStackedWidget>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSettings>

#include <stdexcept>

namespace qv {
namespace {

// Leaves every field but title, artist and url at its default. Tests that care about the source or
// the rename flag set them on the returned copy.
SongInfo info(const char *title, const char *artist, const char *url = "") {
    SongInfo s;
    s.title = title;
    s.artist = artist;
    s.url = url;
    return s;
}

// Stands in for a plugin without any network or real dialog. A test steers it through its public
// fields, and may change them after a widget has taken it, because both hold the same shared
// object.
class FakeSource : public DownloadSource {
public:
    FakeSource(const char *id_, const char *name, bool library, const char *picker = "") {
        id = id_;
        display_name = name;
        supports_library = library;
        picker_label = picker;
    }
    // Fails with a plain message. Downloads begun through the widget end in the overridden
    // start_downloads, so the tests do not depend on this result.
    DownloadResult download_song(const SongInfo &, const std::string &, const DownloadOptions &,
                                 const Hooks &) override {
        return {{}, "not here"};
    }
    // Gives three outcomes, tried in order: an exception when picker_error is set, no picker when
    // nothing was picked, otherwise a picker holding the picked songs. The error comes first, so
    // it wins even while songs are still set from an earlier step.
    std::unique_ptr<SongPicker> create_picker(void *) override {
        if (picker_error) throw std::runtime_error(picker_error);
        struct Picker : SongPicker {
            std::vector<SongInfo> songs;
            // Returns the value of QDialog::Accepted at once, so the picker counts as confirmed
            // without a window.
            int exec() override { return 1; }
            std::vector<SongInfo> selected_songs() const override { return songs; }
        };
        if (picked.empty()) return nullptr;
        auto p = std::make_unique<Picker>();
        p->songs = picked;
        return p;
    }
    std::vector<SongInfo> picked;
    // A borrowed pointer that is not copied, so it has to outlive the source; string literals do.
    const char *picker_error = nullptr;
};

// Records the rows handed to the download flow.
class RecordingDownloader : public DownloaderWidget {
public:
    using DownloaderWidget::DownloaderWidget;
    // Holds one inner list for each call, so the outer size tells how often a download was begun
    // and the inner list which table rows were in it.
    std::vector<std::vector<int>> started;

protected:
    // Does not call the base version, so a click on the download button ends here and nothing is
    // fetched.
    void start_downloads(const std::vector<int> &rows) override { started.push_back(rows); }
};

// Gives each test an empty downloads folder, a library source and helpers that act on the table as
// a user would. The usual order is to seed the cache and folders first, then build the widget,
// then click.
class DownloaderTest : public test::GuiTest {
protected:
    void SetUp() override {
        GuiTest::SetUp();
        downloads = path("Music/dl");
        QDir().mkpath(downloads);
        // The widget learns its downloads folder from this setting, so the value has to be stored
        // before a widget is built.
        QSettings().setValue("download_path", downloads);
        kv = std::make_shared<FakeSource>("kv", "Karaoke Version", true);
    }
    // The widget goes first, while the settings and folders it works on are still in place. The
    // file chooser is cleared because a test's chooser may capture that test's local variables by
    // reference, and those are gone by now.
    void TearDown() override {
        widget.reset();
        set_file_chooser(nullptr);
        GuiTest::TearDown();
    }

    void seed_cache(const std::vector<SongInfo> &songs) {
        // A failed ASSERT leaves only this helper. The test is marked as failed but runs on with
        // whatever the cache holds.
        ASSERT_TRUE(TracksDatabase().save_tracks(songs).ok());
    }
    // A song folder with one stem (in "STEMS" when asked) and, when given, a marker.
    QString folder(const QString &name, const std::optional<SongInfo> &marker = std::nullopt, bool in_stems = false) {
        const QString dir = downloads + "/" + name;
        // write_file takes paths relative to the home folder, so the absolute song path is turned
        // back into a relative one.
        write_file(QDir(home()).relativeFilePath(dir + (in_stems ? "/STEMS" : "") + "/Drums.wav"), "RIFF");
        // The marker belongs in the song folder itself, also when the stem lies one level down in
        // "STEMS".
        if (marker) write_marker(dir, *marker);
        return dir;
    }

    // Replaces any widget made earlier in the test, so a reference returned by a previous call is
    // dead after the next one. The plugin list is captured by value, and a reload therefore sees
    // the same sources again.
    RecordingDownloader &make(std::vector<SourcePtr> plugins) {
        widget = std::make_unique<RecordingDownloader>(nullptr, [plugins] { return plugins; });
        widget->resize(1100, 560);
        // Child widgets report isVisible() as false until their window is shown, and the mouse
        // helpers need a laid-out table, so showing is part of making.
        widget->show();
        return *widget;
    }
    RecordingDownloader &make_with_kv() { return make({kv}); }

    // Rows as "title | artist | status", in table order, hidden ones marked.
    QStringList rows() const {
        QStringList out;
        auto *t = widget->table;
        // Column 0 holds the tick box, 1 the title, 2 the artist and 3 the status. All the helpers
        // and tests rely on these positions.
        for (int r = 0; r < t->rowCount(); ++r)
            out << (t->isRowHidden(r) ? "(hidden) " : "") + t->item(r, 1)->text() + " | " + t->item(r, 2)->text() +
                       " | " + t->item(r, 3)->text();
        return out;
    }
    // Keeps the table order, so comparing the list checks sorting as well as filtering.
    QStringList visible_titles() const {
        QStringList out;
        for (int r = 0; r < widget->table->rowCount(); ++r)
            if (!widget->table->isRowHidden(r)) out << widget->table->item(r, 1)->text();
        return out;
    }
    // Finds hidden rows too and returns the first match, or -1. Sorting, renaming and refilling
    // can move rows, so look a row up again after such a step.
    int row_of(const QString &title) const {
        for (int r = 0; r < widget->table->rowCount(); ++r)
            if (widget->table->item(r, 1)->text() == title) return r;
        return -1;
    }
    // The point is in viewport coordinates, so mouse events made with it must go to the viewport
    // and not to the table. It is only useful for a row that is neither hidden nor scrolled out of
    // sight.
    QPoint cell(int row, int column) const {
        return widget->table->visualRect(widget->table->model()->index(row, column)).center();
    }
    void tick(int row) { QTest::mouseClick(widget->table->viewport(), Qt::LeftButton, {}, cell(row, 0)); }
    // One character for each row, hidden ones included: "xx.x" means that rows 0, 1 and 3 of four
    // are ticked.
    QString ticks() const {
        QString out;
        for (int r = 0; r < widget->table->rowCount(); ++r)
            out += widget->table->item(r, 0)->checkState() == Qt::Checked ? 'x' : '.';
        return out;
    }
    // Counts only fully selected rows and reads their title column. The result is sorted because a
    // selection model promises no row order.
    QStringList selected_titles() const {
        QStringList out;
        for (const QModelIndex &i : widget->table->selectionModel()->selectedRows(1)) out << i.data().toString();
        out.sort();
        return out;
    }
    // Double-clicks a cell, replaces its text and presses Enter.
    void edit_cell(int row, int column, const QString &text) {
        QWidget *vp = widget->table->viewport();
        QTest::mouseClick(vp, Qt::LeftButton, {}, cell(row, column));
        QTest::mouseDClick(vp, Qt::LeftButton, {}, cell(row, column));
        QTest::mouseRelease(vp, Qt::LeftButton, {}, cell(row, column));
        // Item views make their cell editors children of the viewport. The search takes the first
        // line edit it finds, so no other editor may be open.
        auto *editor = vp->findChild<QLineEdit *>();
        ASSERT_NE(editor, nullptr) << "no editor opened";
        // Without this, the typed characters could be added to the old text instead of replacing
        // it.
        editor->selectAll();
        QTest::keyClicks(editor, text);
        QTest::keyClick(editor, Qt::Key_Return);
        // The delegate commits the editor's text on its next turn.
        QCoreApplication::processEvents();
        // A closed editor is deleted later, and processEvents() alone does not carry out such
        // deletions. Left alive, it could be the one the next edit_cell() finds.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    QString downloads;
    std::shared_ptr<FakeSource> kv;
    // Empty until a test builds one; tests that need a special source provider assign it directly
    // instead of calling make().
    std::unique_ptr<RecordingDownloader> widget;
};

TEST_F(DownloaderTest, SourcesChooseTheirButtons) {
    // No plugin: Direct Links, with the links button, and Google Drive
    // second; no catalogue even though the cache holds one.
    seed_cache({info("Cached", "A", "https://kv/1")});
    auto &plain = make({});
    EXPECT_EQ(plain.source_combo->count(), 2);
    EXPECT_EQ(plain.source_combo->itemData(1).toString(), "gdrive");
    EXPECT_EQ(plain.current_source->id, "direct");
    EXPECT_TRUE(plain.add_links_btn->isVisible());
    EXPECT_FALSE(plain.refresh_btn->isVisible());
    EXPECT_FALSE(plain.picker_btn->isVisible());
    // The cached song stays out because no library source is there to claim the catalogue.
    EXPECT_EQ(plain.table->rowCount(), 0);
    EXPECT_EQ(plain.count_label->text(), "0 tracks");

    // A library plugin is selected at start; duplicate ids keep the first.
    auto picker = std::make_shared<FakeSource>("drive", "Drive", false, "Browse Files…");
    // Four plugins join the two built-in sources, but the second "kv" and the fake "direct" repeat
    // ids already taken, so 6 - 2 = 4 entries remain. The built-in Direct Links wins over a plugin
    // with its id.
    auto &w = make({picker, kv, std::make_shared<FakeSource>("kv", "Second KV", true),
                    std::make_shared<FakeSource>("direct", "Fake Direct", false)});
    QStringList names;
    for (int i = 0; i < w.source_combo->count(); ++i) names << w.source_combo->itemText(i) + "=" + w.source_combo->itemData(i).toString();
    EXPECT_EQ(names, (QStringList{"Direct Links=direct", "Google Drive=gdrive", "Drive=drive", "Karaoke Version=kv"}));
    // The library source is the last of the four entries, so its selection does not come from
    // being first in the list.
    EXPECT_EQ(w.source_combo->currentText(), "Karaoke Version");
    EXPECT_TRUE(w.refresh_btn->isVisible());
    EXPECT_EQ(w.refresh_btn->text(), "Refresh Tracks");
    EXPECT_FALSE(w.add_links_btn->isVisible());
    EXPECT_FALSE(w.picker_btn->isVisible());
    EXPECT_EQ(rows(), QStringList{"Cached | A | Ready"});

    // Index 1 is Google Drive, as the list of names above shows. The picker button takes its text
    // from the selected source.
    w.source_combo->setCurrentIndex(1);
    EXPECT_TRUE(w.picker_btn->isVisible());
    EXPECT_EQ(w.picker_btn->text(), "Browse Google Drive…");
    EXPECT_FALSE(w.refresh_btn->isVisible());
    // Looks the entry up by id, so the step does not depend on where plugins are placed in the
    // list.
    w.source_combo->setCurrentIndex(w.source_combo->findData("drive"));
    EXPECT_TRUE(w.picker_btn->isVisible());
    EXPECT_EQ(w.picker_btn->text(), "Browse Files…");
    EXPECT_FALSE(w.add_links_btn->isVisible());
    EXPECT_FALSE(w.refresh_btn->isVisible());
    // The table keeps every layer whatever source is selected.
    EXPECT_EQ(rows(), QStringList{"Cached | A | Ready"});

}

TEST_F(DownloaderTest, PluginSourcesThatFailLeaveTheBuiltIns) {
    // The provider throws while the widget is being constructed. The exception has to be caught in
    // there, or no widget would exist to check.
    widget = std::make_unique<RecordingDownloader>(nullptr, []() -> std::vector<SourcePtr> {
        throw std::runtime_error("plugin folder unreadable");
    });
    EXPECT_EQ(widget->source_combo->count(), 2);
    EXPECT_EQ(widget->current_source->id, "direct");
}

TEST_F(DownloaderTest, ReloadSourcesFollowsThePluginsNowThere) {
    std::vector<SourcePtr> plugins{kv};
    seed_cache({info("Cached", "A", "https://kv/1")});
    // The list is captured by reference, so emptying it below changes what the next reload sees.
    // The reference is good only while this test body runs, so every reload has to happen inside
    // it.
    widget = std::make_unique<RecordingDownloader>(nullptr, [&plugins] { return plugins; });
    EXPECT_EQ(widget->current_source->id, "kv");
    EXPECT_EQ(widget->table->rowCount(), 1);
    plugins.clear();
    widget->reload_sources();
    EXPECT_EQ(widget->source_combo->count(), 2);
    EXPECT_EQ(widget->current_source->id, "direct");
    // The catalogue's row leaves together with its library source, though the cache itself was not
    // touched.
    EXPECT_EQ(widget->table->rowCount(), 0);
}

TEST_F(DownloaderTest, MergesCatalogueFoldersAndPickedSongs) {
    // Holds two entries for "Stems Only" by X under different urls, which share one row, and the
    // titles "." and "..", which as paths would mean a folder itself and its parent and must not
    // show as downloaded.
    seed_cache({info("Harbour Lights", "The Ports", "https://kv/1"), info("Noël", "Choir", "https://kv/2"),
                info("Zebra Song", "Zed", "https://kv/3"), info("Stems Only", "X", "https://kv/4"),
                info("Old Song", "Band", "https://kv/5"), info("Stems Only", "X", "https://kv/6"),
                info(".", "A", "https://kv/7"), info("..", "B", "https://kv/8")});
    // Differs from the catalogue url only in letter case and a trailing space, and must not lead
    // to a second row for the song.
    SongInfo own = info("Harbour Lights", "The Ports", "HTTPS://KV/1 ");
    own.source = "kv";
    folder("Harbour Lights - The Ports", own);
    // Same url under another name: still that catalogue row.
    SongInfo moved = info("Harbour Lights Live", "Ports", "https://kv/1");
    folder("Harbour Lights Live - Ports", moved);
    folder("Noël - Choir");  // no marker: matched by its name
    SongInfo renamed = info("My Zebra", "Zed", "https://kv/3");
    // This flag puts the user's name on the row. "Harbour Lights Live" above also differs from its
    // catalogue title but lacks the flag, so that row keeps "Harbour Lights".
    renamed.renamed_by_user = true;
    folder("My Zebra - Zed", renamed);
    folder("Old Song");  // an older title-only download
    // The only stem is in "STEMS", yet the song is the folder above it and is matched by that
    // folder's name.
    folder("Stems Only - X", std::nullopt, true);
    // Loose audio in the downloads folder and its parent belongs to no song.
    write_file("Music/dl/loose.wav", "RIFF");
    write_file("Music/loose.wav", "RIFF");

    auto &w = make_with_kv();
    // Eight catalogue entries give seven rows, as the two "Stems Only" share one. The title-only
    // "Old Song" folder marks Band's row as downloaded and also has a row without an artist, which
    // makes eight. "My Zebra" stands where the catalogue title "Zebra Song" sorts.
    EXPECT_EQ(rows(), (QStringList{". | A | Ready", ".. | B | Ready", "Harbour Lights | The Ports | Downloaded",
                                   "Noël | Choir | Downloaded", "Old Song | Band | Downloaded",
                                   "Stems Only | X | Downloaded", "My Zebra | Zed | Downloaded",
                                   "Old Song |  | Downloaded"}));
    // The catalogue row keeps its own url and source under the user's name.
    const SongPtr zebra = w.song_at_row(row_of("My Zebra"));
    ASSERT_NE(zebra, nullptr);
    EXPECT_EQ(zebra->url, "https://kv/3");
    EXPECT_EQ(zebra->source, "kv");
    EXPECT_TRUE(zebra->renamed_by_user);
    EXPECT_EQ(w.count_label->text(), "8 tracks");

    // Links picked under the name of the user's folder have a row of their own, revealed.
    w.source_combo->setCurrentIndex(0);
    ASSERT_EQ(w.current_source->id, "direct");
    // The handler is queued before the click, because the click opens a modal dialog and does not
    // return until that closes. The cast to a reference throws if some other dialog comes up.
    dialog_handlers.push_back([](QDialog &d) {
        auto &links = dynamic_cast<AddLinksDialog &>(d);
        links.title_edit()->insert(QStringLiteral("  Noël "));  // typed keys are ASCII only
        QTest::keyClicks(links.artist_edit(), "Choir");
        QTest::keyClicks(links.links_edit(), "https://files/a.wav");
        // Two Returns leave an empty line between the links, and the second link is typed with
        // blanks around it. Three lines therefore give two trimmed urls.
        QTest::keyClick(links.links_edit(), Qt::Key_Return);
        QTest::keyClick(links.links_edit(), Qt::Key_Return);
        QTest::keyClicks(links.links_edit(), " https://files/b.wav ");
        EXPECT_EQ(links.get_urls(), (QStringList{"https://files/a.wav", "https://files/b.wav"}));
        click(links.ok_button());
    });
    click(w.add_links_btn);
    // Eight rows plus the new one. It does not merge with the downloaded "Noël", although title
    // and artist are equal, and it is added after the existing rows at index 8.
    EXPECT_EQ(w.table->rowCount(), 9);
    EXPECT_EQ(rows().last(), "Noël | Choir | Ready");
    EXPECT_EQ(w.song_at_row(8)->stem_urls, (std::vector<std::string>{"https://files/a.wav", "https://files/b.wav"}));
    EXPECT_EQ(selected_titles(), QStringList{"Noël"});
    EXPECT_EQ(w.table->selectionModel()->selectedRows().value(0).row(), 8);

    // A new one gets its own row, selected.
    dialog_handlers.push_back([](QDialog &d) {
        auto &links = dynamic_cast<AddLinksDialog &>(d);
        QTest::keyClicks(links.title_edit(), "Brand New");
        QTest::keyClicks(links.links_edit(), "https://files/c.wav");
        // Read before the dialog is confirmed. Pasted links go to stem_urls and leave url empty,
        // so such a song has no url to be matched by.
        const SongInfo song = links.build_song();
        EXPECT_EQ(song.source, "direct");
        EXPECT_TRUE(song.url.empty());
        EXPECT_EQ(song.stem_urls, std::vector<std::string>{"https://files/c.wav"});
        click(links.ok_button());
    });
    click(w.add_links_btn);
    EXPECT_EQ(w.table->rowCount(), 10);
    EXPECT_EQ(rows().last(), "Brand New |  | Ready");
    EXPECT_EQ(selected_titles(), QStringList{"Brand New"});
}

TEST_F(DownloaderTest, FuzzyMatchOfQueryAndField) {
    struct Case {
        const char *query;
        const char *field;
        bool match;
    };
    // The two misspellings bracket the limit. "harbour lihgts" shares 13 of 14 letters in order,
    // 2*13/28 = 92.9, and passes; "lihgts" shares 5 of 6, 2*5/12 = 83.3, and fails. A query of
    // nothing but punctuation matches any field, while a real query never matches the empty field
    // here.
    const Case cases[] = {
        {"noel", "Noël", true},
        {"dont stop", "Don't Stop", true},
        {"harbour lihgts", "Harbour Lights", true},  // partial ratio about 92.9
        {"lihgts", "Harbour Lights", false},         // about 83.3
        {"harbour lights live", "Harbour Lights", true},
        {"'-.,!?()&\"", "Anything", true},
        {"a", "", false},
        {"ports", "The Ports", true},
        {"cafe", "CAFÉ NIGHTS", true},
        {"zebra", "Harbour Lights", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(DownloaderWidget::_fuzzy_match(QString::fromUtf8(c.query), QString::fromUtf8(c.field)), c.match)
            << c.query << " / " << c.field;
}

TEST_F(DownloaderTest, SearchFiltersRowsAndCountsThem) {
    seed_cache({info("Noël", "Choir", "u1"), info("Don't Stop", "Fleet", "u2"), info("Harbour Lights", "The Ports", "u3"),
                info("Quiet", "", "u4"), info("Zebra", "Zed", "u5")});
    auto &w = make_with_kv();
    // The count reads "shown / total" while a search narrows the table. It falls back to the plain
    // total for an empty query and for one made only of punctuation, which filters nothing.
    struct Case {
        const char *query;
        QStringList shown;
        const char *count;
    };
    const Case cases[] = {
        {"noel", {"Noël"}, "1 / 5 tracks"},
        {"dont stop", {"Don't Stop"}, "1 / 5 tracks"},
        {"harbour lihgts", {"Harbour Lights"}, "1 / 5 tracks"},
        {"lihgts", {}, "0 / 5 tracks"},
        {"harbour lights live", {"Harbour Lights"}, "1 / 5 tracks"},
        {"ports", {"Harbour Lights"}, "1 / 5 tracks"},
        {"'?!", {"Don't Stop", "Harbour Lights", "Noël", "Quiet", "Zebra"}, "5 tracks"},
        {"", {"Don't Stop", "Harbour Lights", "Noël", "Quiet", "Zebra"}, "5 tracks"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.query);
        // Typed keys are added to what the box holds, so the previous query has to go first.
        w.search_input->clear();
        QTest::keyClicks(w.search_input, QString::fromUtf8(c.query));
        EXPECT_EQ(visible_titles(), c.shown);
        EXPECT_EQ(w.count_label->text(), c.count);
    }
    // A fill applies the current search again.
    QTest::keyClicks(w.search_input, "zeb");
    // The last case left the box empty, so the query here is just "zeb". Refilling the table must
    // not bring the other four rows back into view.
    w._rebuild_songs();
    EXPECT_EQ(visible_titles(), QStringList{"Zebra"});
}

TEST_F(DownloaderTest, TicksIncludeRowsHiddenBySearch) {
    seed_cache({info("Alpha", "A", "u1"), info("Bravo", "B", "u2"), info("Charlie", "C", "u3"), info("Delta", "D", "u4")});
    auto &w = make_with_kv();
    // With no row ticked the click gives a message, and start_downloads is not reached.
    click(w.download_btn);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].title, "Selection");
    EXPECT_EQ(boxes[0].text, "Please select songs to download.");
    EXPECT_TRUE(w.started.empty());

    tick(row_of("Bravo"));
    tick(row_of("Delta"));
    QTest::keyClicks(w.search_input, "alpha");
    click(w.select_all_btn);
    // Select All ticks only what the search shows, here Alpha in row 0. Bravo and Delta keep the
    // ticks made before the search hid them, and the hidden Charlie stays unticked.
    EXPECT_EQ(ticks(), "xx.x");
    click(w.download_btn);
    ASSERT_EQ(w.started.size(), 1u);
    // Hidden rows that are ticked are downloaded too, so the list is larger than what the user
    // sees at that moment.
    EXPECT_EQ(w.started[0], (std::vector<int>{0, 1, 3}));

    // The search still hides three rows, yet all four ticks go: unlike Select All, this button
    // also reaches hidden rows.
    click(w.deselect_all_btn);
    EXPECT_EQ(ticks(), "....");
}

TEST_F(DownloaderTest, DragToTickSkipsHiddenRows) {
    seed_cache({info("Song 1", "Band", "u1"), info("Song 2", "Band", "u2"), info("Other", "Solo", "u3"),
                info("Song 3", "Band", "u4"), info("Song 4", "Band", "u5")});
    auto &w = make_with_kv();
    QTest::keyClicks(w.search_input, "band");
    ASSERT_TRUE(w.table->isRowHidden(row_of("Other")));
    QWidget *vp = w.table->viewport();
    // Sorted by title, "Other" comes before the four "Song" rows, so the visible rows are 1 to 4
    // and the numbers below depend on it.
    ASSERT_EQ(row_of("Other"), 0);
    // The press on a tick box sets the value for the whole drag. The moves run over the artist
    // column, so a row is reached by its height alone and the pointer need not stay on the boxes.
    QTest::mousePress(vp, Qt::LeftButton, {}, cell(1, 0));
    for (int r : {2, 3, 4}) QTest::mouseMove(vp, cell(r, 2));
    QTest::mouseRelease(vp, Qt::LeftButton, {}, cell(4, 2));
    EXPECT_EQ(ticks(), ".xxxx");
    // Back over the rows with the first one unticked: the drag unticks, and
    // the hidden row stays as it was.
    w.table->item(0, 0)->setCheckState(Qt::Checked);
    // Row 4 is ticked, so pressing it unticks it, and the drag carries that value up to row 1.
    QTest::mousePress(vp, Qt::LeftButton, {}, cell(4, 0));
    for (int r : {3, 2, 1}) QTest::mouseMove(vp, cell(r, 1));
    QTest::mouseRelease(vp, Qt::LeftButton, {}, cell(1, 1));
    // Row 0 was ticked by hand while hidden. A drag that touched hidden rows would have left five
    // dots.
    EXPECT_EQ(ticks(), "x....");
}

TEST_F(DownloaderTest, RenamingADownloadedRowMovesItsFolder) {
    SongInfo marker = info("Harbour Lights", "The Ports", "https://kv/1");
    marker.source = "kv";
    const QString old_dir = folder("Harbour Lights - The Ports", marker);
    write_file("Music/dl/Harbour Lights - The Ports/metadata.json",
               R"({"title": "Harbour Lights", "artist": "The Ports", "source": "kv"})");
    // Has no marker, so title and artist come from the folder name, split at " - ".
    folder("Taken - The Ports");
    auto &w = make_with_kv();
    ASSERT_EQ(w.table->rowCount(), 2);

    // Onto another song's folder: refused, the cell shows the old text.
    edit_cell(row_of("Harbour Lights"), 1, "Taken");
    EXPECT_TRUE(toasts().contains("Name already used | “Taken - The Ports” already exists in your downloads folder."))
        << toasts().join("\n").toStdString();
    // A refused rename has to leave the table, the folder on disk and the song behind the row as
    // they were; the checks below cover the other two.
    EXPECT_EQ(rows(), (QStringList{"Harbour Lights | The Ports | Downloaded", "Taken | The Ports | Downloaded"}));
    EXPECT_TRUE(QFileInfo(old_dir).isDir());
    EXPECT_FALSE(w.song_at_row(row_of("Harbour Lights"))->renamed_by_user);

    // A free name moves the folder and rewrites marker and metadata.
    edit_cell(row_of("Harbour Lights"), 1, "Harbour Lights (Live)");
    // The folder name is built from both cells as "title - artist", so changing either one moves
    // the folder.
    const QString new_dir = downloads + "/Harbour Lights (Live) - The Ports";
    EXPECT_FALSE(QFileInfo::exists(old_dir));
    ASSERT_TRUE(QFileInfo(new_dir + "/Drums.wav").isFile());
    const auto m = read_marker(new_dir);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(json_str(*m, "title"), "Harbour Lights (Live)");
    // The url survives the rename. It still ties the folder to its catalogue entry, which the new
    // name no longer does.
    EXPECT_EQ(json_str(*m, "url"), "https://kv/1");
    EXPECT_TRUE(json_bool(*m, "renamed_by_user", false));
    const auto meta = read_json_file(new_dir + "/metadata.json");
    ASSERT_TRUE(meta.has_value());
    EXPECT_EQ(json_str(*meta, "title"), "Harbour Lights (Live)");
    // Only the names change in metadata.json; the other keys must be kept when it is rewritten.
    EXPECT_EQ(json_str(*meta, "source"), "kv");
    // The row is looked up again because the title it was found by has changed.
    const int row = row_of("Harbour Lights (Live)");
    ASSERT_NE(row, -1);
    EXPECT_EQ(w.table->item(row, 3)->text(), "Downloaded");

    // The artist cell renames too; the scan after a reload finds the new name.
    edit_cell(row, 2, "Ports");
    EXPECT_TRUE(QFileInfo(downloads + "/Harbour Lights (Live) - Ports").isDir());
    w.reload_sources();
    EXPECT_NE(rows().indexOf("Harbour Lights (Live) | Ports | Downloaded"), -1) << rows().join("\n").toStdString();
}

// On a disk that ignores letter case the new path already exists, as the very folder being
// renamed. The rename must not mistake that for a name in use.
TEST_F(DownloaderTest, RenamesThatChangeOnlyCase) {
    folder("Quiet Song - Band", info("Quiet Song", "Band"));
    make_with_kv();
    edit_cell(row_of("Quiet Song"), 1, "QUIET SONG");
    EXPECT_TRUE(QFileInfo(downloads + "/QUIET SONG - Band/Drums.wav").isFile());
    // The listing shows the true spelling and that one folder is left. The isFile() check alone
    // would also pass with the old spelling on a disk that ignores case.
    EXPECT_EQ(QDir(downloads).entryList(QDir::Dirs | QDir::NoDotAndDotDot), QStringList{"QUIET SONG - Band"});
    EXPECT_EQ(json_str(*read_marker(downloads + "/QUIET SONG - Band"), "title"), "QUIET SONG");
}

// A folder the program did not make stays the user's: a download never writes
// into it, though it holds a "metadata.json" naming the song or was renamed
// from its row, and a rename re-points only the library songs whose files
// moved with it. Every case ends with the user's files byte for byte where
// they were (or where the rename moved their folder), no marker among them,
// and each library song pointing where it did unless its file moved there.
TEST_F(DownloaderTest, TheUsersFoldersStayTheirsThroughRenamesAndDownloads) {
    // One library song with a single stem; name is its folder in the staging area.
    struct Project {
        const char *name;
        const char *stem;  // under the downloads folder
    };
    // One set-up run from start to end: create the files, rename a row if asked, claim a folder
    // for a download, then check. A null row skips the rename, and a null user_folder skips the
    // checks on the user's files.
    struct Case {
        const char *what;
        std::vector<std::pair<const char *, const char *>> user_files;  // under the downloads folder
        std::vector<std::pair<const char *, SongInfo>> marked;         // the program's own folders
        std::vector<Project> projects;
        const char *row;          // renamed row (title), or none
        int column;
        const char *new_text;
        const char *user_folder;  // where the user's folder is after the rename
        SongInfo download;        // downloaded afterwards
    };
    // In the first case the rename gives the user's folder exactly the name the next download
    // wants. In the second, metadata.json names the song but no marker does. In the third,
    // renaming "Song" moves "Song - A", so project Y has to follow while X, whose path differs
    // only in case, may change only if its file moved too.
    const Case cases[] = {
        {"renamed row of the user's folder",
         {{"Wonderwall - Oasis/Bass.wav", "the user's bass"}, {"Wonderwall - Oasis/notes.txt", "capo 2"}},
         {},
         {},
         "Wonderwall",
         1,
         "Wonderwall (Live)",
         "Wonderwall (Live) - Oasis",
         info("Wonderwall (Live)", "Oasis")},
        {"the user's folder with a metadata.json naming the song",
         {{"Wonderwall - Oasis/Bass.wav", "the user's bass"},
          {"Wonderwall - Oasis/metadata.json", R"({"title":"Wonderwall","artist":"Oasis"})"}},
         {},
         {},
         nullptr,
         0,
         nullptr,
         "Wonderwall - Oasis",
         info("Wonderwall", "Oasis")},
        {"a renamed folder beside another differing only in case",
         {},
         {{"song - a", info("song", "a", "https://x")}, {"Song - A", info("Song", "A", "https://y")}},
         {{"X", "song - a/Drums.wav"}, {"Y", "Song - A/Drums.wav"}},
         "Song",
         1,
         "Wonderwall",
         nullptr,
         info("Song", "A", "https://y")},
    };
    const QString root = path("Library");
    // Tells the program where the library songs are, so that a rename can find the project files
    // that point into a moved folder.
    QSettings().setValue("project_root", root);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The widget of the previous case goes before its folders are removed, and both trees are
        // emptied so that no case sees files left by another.
        widget.reset();
        QDir(downloads).removeRecursively();
        QDir(root).removeRecursively();
        QDir().mkpath(downloads);
        for (const auto &[rel, bytes] : c.user_files) write_file("Music/dl/" + QString(rel), bytes);
        for (const auto &[name, owner] : c.marked) folder(name, owner);
        // Follows the library's layout: for project X this is "_StagingDB/X/project_state.json"
        // under the root.
        const auto state_of = [&](const Project &p) { return root + "/_StagingDB/" + p.name + "/project_state.json"; };
        for (const Project &p : c.projects)
            write_file(QDir(home()).relativeFilePath(state_of(p)),
                       QByteArray(R"({"stems": [{"path": ")") + (downloads + "/" + p.stem).toUtf8() + R"("}]})");
        // Takes the first part of the first path, "Wonderwall - Oasis" out of "Wonderwall -
        // Oasis/Bass.wav". All user files of a case must therefore lie in that one folder.
        const QString user_before = c.user_files.empty() ? QString() : downloads + "/" + QString(c.user_files[0].first).section('/', 0, 0);
        // Taken before the widget exists, so a change made by its scan would count as a difference
        // too.
        const auto user_bytes = test::files_with_bytes(user_before);

        make_with_kv();
        if (c.row) {
            const int row = row_of(c.row);
            ASSERT_NE(row, -1);
            edit_cell(row, c.column, c.new_text);
        }
        // Claiming is the step of a download that settles the folder it writes to, so the choice
        // can be checked without fetching anything.
        const auto claimed = claim_song_folder(downloads, c.download);
        ASSERT_TRUE(claimed.ok());
        if (c.user_folder) {
            const QString now = downloads + "/" + c.user_folder;
            EXPECT_NE(QFileInfo((*claimed)->folder()).absoluteFilePath(), QFileInfo(now).absoluteFilePath());
            // Compared after both the rename and the claim. An added file shows up as well as a
            // changed one.
            EXPECT_EQ(test::files_with_bytes(now), user_bytes);
            EXPECT_FALSE(read_marker(now).has_value());
        }
        for (const Project &p : c.projects) {
            SCOPED_TRACE(p.name);
            const QString before = downloads + "/" + p.stem;
            const auto doc = read_json_file(state_of(p));
            ASSERT_TRUE(doc.has_value());
            const QString stored = json_str((*doc)["stems"][0], "path");
            // Moved only with its file.
            if (stored != before) {
                // A path may change only if the old file is gone. If a project was re-pointed
                // while its own file stayed put, it followed another song's rename.
                EXPECT_FALSE(QFileInfo::exists(before)) << stored.toStdString();
                EXPECT_TRUE(QFileInfo::exists(stored)) << stored.toStdString();
            }
            // Also catches the opposite mistake, a project left pointing at a place its file has
            // moved away from.
            EXPECT_TRUE(QFileInfo::exists(stored)) << stored.toStdString();
        }
    }
}

TEST_F(DownloaderTest, RenamingARowWithoutAFolderKeepsTheNameOnTheRow) {
    seed_cache({info("Catalogue Only", "Band", "https://kv/9")});
    auto &w = make_with_kv();
    // The blanks around the new name are trimmed before it is stored.
    edit_cell(0, 1, "  Better Name  ");
    const SongPtr song = w.song_at_row(0);
    EXPECT_EQ(song->title, "Better Name");
    EXPECT_TRUE(song->renamed_by_user);
    // With nothing downloaded there is no folder to move, and the rename must not create one.
    EXPECT_EQ(QDir(downloads).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{});
    EXPECT_EQ(w.table->item(0, 3)->text(), "Ready");
}

TEST_F(DownloaderTest, FolderButtonSwitchesTheDownloadsFolder) {
    folder("Old Place - Band");
    const QString other = path("Elsewhere");
    write_file("Elsewhere/New Place - Band/Bass.flac", "fLaC");
    auto &w = make_with_kv();
    EXPECT_EQ(rows(), QStringList{"Old Place | Band | Downloaded"});
    QStringList asked;
    // Each request is noted before it is answered, so the size is 1 on the first call. That call
    // returns an empty path, which means cancelled; later calls return the other folder.
    set_file_chooser([&](const QString &title, const QString &start, const QString &) {
        asked << title + " @ " + start;
        return asked.size() == 1 ? QString() : other;
    });
    click(w.folder_btn);  // cancelled: nothing changes
    EXPECT_EQ(rows(), QStringList{"Old Place | Band | Downloaded"});
    click(w.folder_btn);
    // The second request starts at the old folder again, which shows that the cancelled one left
    // the setting alone.
    EXPECT_EQ(asked, (QStringList{"Select Download Folder @ " + downloads, "Select Download Folder @ " + downloads}));
    EXPECT_EQ(QSettings().value("download_path").toString(), other);
    // The rows come from the new folder only; those of the old one are not carried over.
    EXPECT_EQ(rows(), QStringList{"New Place | Band | Downloaded"});
}

TEST_F(DownloaderTest, PickedSongsAreReviewedAndRevealed) {
    auto drive = std::make_shared<FakeSource>("drive", "Drive", false, "Browse Files…");
    // The first song names no source and the second does, to show below which of them is filled
    // in.
    SongInfo a = info("first pick", "", "");
    a.stem_urls = {"drive://1"};
    SongInfo b = info("Second", "Someone", "");
    b.source = "elsewhere";
    drive->picked = {a, b};
    // Thirty rows are more than fit in the window, so the picked songs are in view only if the
    // table scrolls to them.
    for (int i = 0; i < 30; ++i) folder(QStringLiteral("Filler %1").arg(i, 2, 10, QLatin1Char('0')));
    auto &w = make({drive});
    // Google Drive's picker is its own dialog; closing it adds nothing.
    w.source_combo->setCurrentIndex(w.source_combo->findData("gdrive"));
    dialog_handlers.push_back([](QDialog &d) {
        auto &picker = dynamic_cast<GDrivePickerDialog &>(d);
        EXPECT_EQ(picker.windowTitle(), "Add from Google Drive");
        EXPECT_EQ(picker.pages()->currentWidget(), picker.connect_page());
        click(picker.cancel_button());
    });
    click(w.picker_btn);
    EXPECT_EQ(w.table->rowCount(), 30);

    w.source_combo->setCurrentIndex(w.source_combo->findData("drive"));
    ASSERT_TRUE(w.picker_btn->isVisible());
    // The fake picker confirms itself, so the next dialog to appear is the name review. Its first
    // row is the first picked song, with the title in column 0 and the artist in column 1.
    dialog_handlers.push_back([](QDialog &d) {
        auto &review = dynamic_cast<NameReviewDialog &>(d);
        EXPECT_EQ(review.windowTitle(), "Review Song Names");
        review.table()->item(0, 0)->setText("First Pick");
        review.table()->item(0, 1)->setText("Artist One");
        click(review.add_button());
    });
    click(w.picker_btn);
    EXPECT_EQ(w.table->rowCount(), 32);
    EXPECT_EQ(selected_titles(), (QStringList{"First Pick", "Second"}));
    const SongPtr first = w.song_at_row(row_of("First Pick"));
    // A song without a source gets the id of the one it was picked from, while a source already
    // set is kept.
    EXPECT_EQ(first->source, "drive");
    EXPECT_EQ(w.song_at_row(row_of("Second"))->source, "elsewhere");
    // Scrolled so the first revealed row shows.
    const QRect shown = w.table->visualItemRect(w.table->item(row_of("First Pick"), 1));
    EXPECT_TRUE(w.table->viewport()->rect().intersects(shown));

    // A cancelled review adds nothing; a picker that cannot open says why.
    dialog_handlers.push_back([](QDialog &d) { d.reject(); });
    click(w.picker_btn);
    EXPECT_EQ(w.table->rowCount(), 32);
    // Takes effect at once, because the widget holds this same source object. The exception comes
    // before any dialog opens, so no handler is queued for the click.
    drive->picker_error = "no browser";
    click(w.picker_btn);
    ASSERT_FALSE(boxes.empty());
    EXPECT_EQ(boxes.back().title, "Error");
    EXPECT_EQ(boxes.back().text, "Could not open the picker:\nno browser");
    EXPECT_EQ(boxes.back().icon, QMessageBox::Critical);
}

TEST_F(DownloaderTest, LinksDialogAsksForLinksThenTitle) {
    AddLinksDialog dialog;
    dialog.show();
    click(dialog.ok_button());
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].title, "No Links");
    EXPECT_EQ(boxes[0].text, "Please paste at least one stem URL.");
    // Blanks alone count as no links, so the same message appears again.
    QTest::keyClicks(dialog.links_edit(), "  ");
    click(dialog.ok_button());
    EXPECT_EQ(boxes.back().title, "No Links");
    QTest::keyClicks(dialog.links_edit(), "https://x/a.wav");
    click(dialog.ok_button());
    EXPECT_EQ(boxes.back().title, "No Title");
    EXPECT_EQ(boxes.back().text, "Please enter a song title.");
    // Rejected is also the result a dialog starts with, so the visibility check is what shows that
    // it was not closed by the failed attempts.
    EXPECT_EQ(dialog.result(), QDialog::Rejected);
    EXPECT_TRUE(dialog.isVisible());
    QTest::keyClicks(dialog.title_edit(), "Song");
    click(dialog.ok_button());
    // Two messages about links and one about the title; the accepted click adds none.
    EXPECT_EQ(boxes.size(), 3u);
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
}

TEST_F(DownloaderTest, SortingByAColumnAppliesToLaterFills) {
    seed_cache({info("Bravo", "Zed", "u1"), info("Alpha", "Yan", "u2"), info("Charlie", "Xu", "u3")});
    auto &w = make_with_kv();
    EXPECT_EQ(visible_titles(), (QStringList{"Alpha", "Bravo", "Charlie"}));
    QHeaderView *h = w.table->horizontalHeader();
    // Clicks 20 pixels into the artist header, away from its edge, where a press would begin to
    // resize the column instead of sorting.
    QTest::mouseClick(h->viewport(), Qt::LeftButton, {}, QPoint(h->sectionViewportPosition(2) + 20, h->height() / 2));
    // Ordered by artist: Xu, Yan, Zed.
    EXPECT_EQ(visible_titles(), (QStringList{"Charlie", "Alpha", "Bravo"}));
    w._rebuild_songs();
    EXPECT_EQ(visible_titles(), (QStringList{"Charlie", "Alpha", "Bravo"}));
    // Rows still find their songs after sorting.
    EXPECT_EQ(w.song_at_row(0)->title, "Charlie");
}

TEST_F(DownloaderTest, LooksOfTheSeededTab) {
    seed_cache({info("Harbour Lights", "The Ports", "https://kv/1"), info("Noël", "Choir", "https://kv/2"),
                info("Zebra Song", "Zed", "https://kv/3"), info("Quiet Hours", "", "https://kv/4")});
    folder("Harbour Lights - The Ports", info("Harbour Lights", "The Ports", "https://kv/1"));
    folder("Old Song");
    auto &w = make_with_kv();
    tick(row_of("Noël"));
    // Gives pending layout and paint events time to run before the window is measured and grabbed.
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
    EXPECT_TRUE(test::clipped_controls(&w).isEmpty()) << test::clipped_controls(&w).join("\n").toStdString();
    const QImage img = test::grab_window(&w, "downloader_tab.png");
    // The grabbed image is measured in device pixels and widgets in logical ones. At a ratio of 2,
    // a button of 100 by 30 covers 200 by 60 pixels, so the rectangles below are scaled by this
    // factor.
    const qreal dpr = img.devicePixelRatio();
    auto rect_of = [&](QWidget *child) {
        const QRect r(child->mapTo(&w, QPoint(0, 0)), child->size());
        return QRect(r.topLeft() * dpr, r.size() * dpr);
    };
    // The primary button carries the accent colour.
    EXPECT_GT(test::count_near(img, rect_of(w.download_btn), QColor(Colors::ACCENT_PRIMARY)),
              rect_of(w.download_btn).width() * rect_of(w.download_btn).height() / 3);
    // "Downloaded" in the success colour in its Status cell, "Ready" not.
    auto cell_rect = [&](int row, int col) {
        // visualRect() is relative to the viewport, so the corner has to be mapped to the window
        // before it fits the image.
        QRect r = w.table->visualRect(w.table->model()->index(row, col));
        r.moveTopLeft(w.table->viewport()->mapTo(&w, r.topLeft()));
        return QRect(r.topLeft() * dpr, r.size() * dpr);
    };
    // The count goes by colour and not by glyph shapes, so it needs only a few matching pixels and
    // does not depend on the exact font rendering.
    EXPECT_GT(test::count_near(img, cell_rect(row_of("Harbour Lights"), 3), QColor(Colors::SUCCESS), 40), 10);
    EXPECT_EQ(test::count_near(img, cell_rect(row_of("Zebra Song"), 3), QColor(Colors::SUCCESS), 40), 0);
    // The count label's secondary text sits inside its own box at top right.
    const QRect count = rect_of(w.count_label);
    EXPECT_GT(count.left(), rect_of(w.split_btn).left());
    EXPECT_GT(test::count_near(img, count, QColor(Colors::TEXT_SECONDARY), 60), 5);
    // Four catalogue songs plus the "Old Song" folder; the Harbour Lights folder joins its
    // catalogue row.
    EXPECT_EQ(w.count_label->text(), "5 tracks");
    // The ticked row's box is drawn differently from an unticked one.
    const QColor accent(Colors::ACCENT_PRIMARY);
    // Measured against an unticked cell, with a margin of 10 pixels, so accent colour that both
    // cells share cannot pass for a tick.
    EXPECT_GT(test::count_near(img, cell_rect(row_of("Noël"), 0), accent, 60),
              test::count_near(img, cell_rect(row_of("Zebra Song"), 0), accent, 60) + 10);
}

} // namespace
} // namespace qv
