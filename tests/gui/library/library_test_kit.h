#pragma once
// A Library tab on a generated project root, shared by the tests of its
// commands and its export bar: song folders with real project states (and,
// for rendered songs, a manifest and stems), the tab opened on a fake timer,
// and helpers to find rows, right-click menus and their entries.
#include "core/library/library_index.h"
#include "core/util/clock.h"
#include "core/util/json.h"
#include "gui/gui_test_kit.h"
#include "gui/library/librarian_widget.h"

#include <QAction>
#include <QDir>
#include <QFile>
#include <QInputDialog>
#include <QMenu>
#include <QSettings>
#include <QTest>
#include <QVBoxLayout>

#include <memory>

namespace qv::test {

class LibraryTabTest : public GuiTest {
protected:
    void SetUp() override {
        GuiTest::SetUp();
        set_clock(clock);  // package names carry its minute
    }
    void TearDown() override {
        widget.reset();
        set_clock(nullptr);
        GuiTest::TearDown();
    }

    QString db() const { return path("root/_StagingDB"); }

    // A song folder with a project state; `rendered` adds a manifest with two
    // small stems (what an export of the song leaves).
    QString add_song(const QString &title, const QString &artist = "Band", bool rendered = false,
                     const QStringList &keywords = {}) {
        const QString folder = QStringLiteral("%1__%2").arg(QString(title).replace(' ', '_')).arg(++serial_);
        ojson state = ojson::object();
        state["id"] = QStringLiteral("id%1").arg(serial_).toStdString();
        state["title"] = title.toStdString();
        state["artist"] = artist.toStdString();
        state["project_name"] = (title + " - " + artist).toStdString();
        if (!keywords.isEmpty()) state["st4_details"]["keywords"] = to_json(keywords);
        ojson stem = ojson::object();  // a source stem that was never downloaded
        stem["filename"] = "drums.mp3";
        stem["filepath"] = path("downloads/" + title + "/drums.mp3").toStdString();
        stem["role"] = "Drums";
        stem["bus_id"] = 1;
        state["source_tracks"] = ojson::array({stem});
        write_file("root/_StagingDB/" + folder + "/project_state.json", dump_json_bytes(state));
        if (rendered) {
            ojson m = ojson::object();
            m["title"] = title.toStdString();
            m["duration"] = 60.0;
            ojson t1 = ojson::object(), t2 = ojson::object();
            t1["file"] = "Bass.mp3";
            t1["role"] = "Bass";
            t2["file"] = "Keys.mp3";
            t2["role"] = "Keys";
            m["tracks"] = ojson::array({t1, t2});
            write_file("root/_StagingDB/" + folder + "/song_manifest.json", dump_json_bytes(m));
            write_file("root/_StagingDB/" + folder + "/Bass.mp3", "bass " + title.toUtf8());
            write_file("root/_StagingDB/" + folder + "/Keys.mp3", "keys " + title.toUtf8());
        }
        QSettings().setValue("project_root", path("root"));
        return LibraryIndex::canonical_path(db() + "/" + folder);
    }

    LibrarianWidget &open_tab(QSize size = {1280, 900}) {
        widget = std::make_unique<LibrarianWidget>(nullptr, timers);
        widget->resize(size);
        widget->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(widget.get()));
        timers->advance_ms(100);  // the first reload
        settle(*widget);
        return *widget;
    }

    // Lets the tab's background reads and writes finish and applies them.
    static void settle(LibrarianWidget &tab) { EXPECT_TRUE(tab._wait_for_library_io()); }
    static void reload(LibrarianWidget &tab) {
        tab.load_songs();
        settle(tab);
    }

    // A looks test's tab: laid into a window on the main window's background,
    // shown at 1280x900, after its first reload. The window owns the tab.
    LibrarianWidget *open_tab_in(QWidget &window) {
        test::paint_as_main_window(window);
        auto *tab = new LibrarianWidget(&window, timers);
        (new QVBoxLayout(&window))->addWidget(tab);
        window.resize(1280, 900);
        window.show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
        timers->advance_ms(100);
        settle(*tab);
        return tab;
    }

    // "library.json" as saved.
    ojson saved_index() const {
        if (widget) settle(*widget);
        return read_json_file(db() + "/library.json").value_or(ojson());
    }
    // Titles of the paths of a saved folder or playlist list entry, by name.
    QStringList saved_titles(const char *list, const QString &name) const {
        const ojson doc = saved_index();
        QStringList out;
        for (const auto &f : doc[list])
            if (json_str(f, "name") == name)
                for (const QString &p : json_str_list(f, "song_paths"))
                    out << (doc["songs"].contains(p.toStdString()) ? json_str(doc["songs"][p.toStdString()], "song_title")
                                                                    : QStringLiteral("(gone)"));
        return out;
    }
    QStringList saved_names(const char *list) const {
        const ojson doc = saved_index();
        QStringList out;
        for (const auto &f : doc[list]) out << json_str(f, "name");
        return out;
    }

    // The song table's cells as the view shows them.
    QModelIndex cell(int row, int column) const { return widget->song_table->model()->index(row, column); }
    QString cell_text(int row, int column) const { return cell(row, column).data().toString(); }
    int row_count() const { return widget->song_table->model()->rowCount(); }

    QStringList shown_titles() const {
        QStringList out;
        for (int r = 0; r < row_count(); ++r) out << cell_text(r, LibrarianWidget::COL_TITLE);
        return out;
    }
    int row_of(const QString &title) const {
        for (int r = 0; r < row_count(); ++r)
            if (cell_text(r, LibrarianWidget::COL_TITLE) == title) return r;
        ADD_FAILURE() << "no row " << title.toStdString();
        return -1;
    }
    QPoint cell_point(int row) const {
        return widget->song_table->visualRect(cell(row, LibrarianWidget::COL_TITLE)).center();
    }
    void tick(const QString &title) {
        const QModelIndex tick_cell = cell(row_of(title), 0);
        widget->song_table->scrollTo(tick_cell);
        QTest::mouseClick(widget->song_table->viewport(), Qt::LeftButton, {},
                          widget->song_table->visualRect(tick_cell).center());
    }
    void select_rows(const QStringList &titles) {
        widget->song_table->clearSelection();
        for (const QString &t : titles)
            widget->song_table->selectionModel()->select(widget->song_table->model()->index(row_of(t), 1),
                                                         QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }
    QStringList list_texts(QListWidget *list) const {
        QStringList out;
        for (int i = 0; i < list->count(); ++i) out << list->item(i)->text();
        return out;
    }
    QPoint item_point(QListWidget *list, const QString &text_start) const {
        for (int i = 0; i < list->count(); ++i)
            if (list->item(i)->text().startsWith(text_start)) return list->visualItemRect(list->item(i)).center();
        ADD_FAILURE() << "no item " << text_start.toStdString();
        return {};
    }

    // A menu's entries, "—" for separators, " (off)" for disabled ones, and
    // submenus as "title > a | b".
    static QStringList entries(QMenu *menu) {
        QStringList out;
        for (QAction *a : menu->actions()) {
            if (a->isSeparator()) {
                out << "—";
                continue;
            }
            QString t = a->text() + (a->isEnabled() ? "" : " (off)");
            if (a->menu()) t += " > " + entries(a->menu()).join(" | ");
            out << t;
        }
        return out;
    }
    // Triggers the entry at this path ("Move to Folder", "Gig").
    static void trigger(QMenu *menu, const QStringList &path) {
        ASSERT_NE(menu, nullptr);
        for (QAction *a : menu->actions()) {
            if (a->text() != path.first()) continue;
            if (path.size() > 1) return trigger(a->menu(), path.mid(1));
            ASSERT_TRUE(a->isEnabled()) << path.first().toStdString();
            a->trigger();
            return;
        }
        ADD_FAILURE() << "no entry " << path.first().toStdString() << " in " << entries(menu).join(", ").toStdString();
    }
    // Right-clicks a song row (menu built, triggered, freed).
    void song_command(const QString &title, const QStringList &path) {
        std::unique_ptr<QMenu> menu(widget->_build_context_menu(cell_point(row_of(title))));
        trigger(menu.get(), path);
    }
    void list_command(QListWidget *list, const QString &item, const QStringList &path) {
        std::unique_ptr<QMenu> menu(list == widget->folder_list
                                        ? widget->_build_folder_context_menu(item_point(list, item))
                                        : widget->_build_playlist_context_menu(item_point(list, item)));
        trigger(menu.get(), path);
    }

    // The next text prompt: checks its title, label and start text, then
    // types `text` and presses OK (or cancels when `text` is null).
    void answer_prompt(const QString &title, const QString &label, const QString &initial,
                       std::optional<QString> text) {
        dialog_handlers.push_back([=](QDialog &d) {
            auto *input = qobject_cast<QInputDialog *>(&d);
            ASSERT_NE(input, nullptr);
            EXPECT_EQ(input->windowTitle(), title);
            EXPECT_EQ(input->labelText(), label);
            EXPECT_EQ(input->textValue(), initial);
            if (!text) {
                input->reject();
                return;
            }
            auto *edit = input->findChild<QLineEdit *>();
            ASSERT_NE(edit, nullptr);
            edit->selectAll();
            if (text->isEmpty()) QTest::keyClick(edit, Qt::Key_Delete);
            else QTest::keyClicks(edit, *text);
            QTest::keyClick(edit, Qt::Key_Return);
        });
    }

    std::unique_ptr<LibrarianWidget> widget;

private:
    int serial_ = 0;
};

} // namespace qv::test
