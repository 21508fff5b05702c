// The main window offscreen with real clicks and keys: header densities, tab
// selection, menus and shortcuts, notification routes, launch arguments and
// the close path against a Workbench stand-in.
#include "gui/main_window/main_window.h"
#include "gui/dialogs/name_review_dialog.h"
#include "gui/widgets/file_dialogs.h"
#include "gui/main_window/workbench_page.h"
#include "fakes/fake_playback_engine.h"
#include "gui/downloader/downloader_widget.h"
#include "gui/library/librarian_widget.h"

#include "core/app/secret_store.h"
#include "core/app/secrets.h"
#include "core/app/shortcuts.h"
#include "core/net/account_client.h"
#include "core/util/atomic_file.h"
#include "core/util/thread_event.h"
#include "fakes/memory_secret_store.h"
#include "gui/widgets/loading_overlay.h"
#include "gui/workbench/action_bar.h"
#include "gui/workbench/workbench_overlays.h"
#include "gui/workbench/workbench_widget.h"
#include "gui/workbench/marker_toolbar.h"
#include "gui/workbench/zoom_bar.h"
#include "gui/workbench/workbench_export.h"
#include "gui/workbench/workbench_guides.h"
#include "support/wav_synth.h"
#include "gui/library/librarian_widget.h"
#include "core/midi/device_profile.h"
#include "core/guidevoice/guide_voice.h"
#include "gui/main_window/settings_dialog.h"
#include "gui/plugins/plugins_settings.h"
#include "settings_fixture.h"
#include "gui/main_window/header_bar.h"
#include "gui/rig/rig_widget.h"
#include "gui/theme/log_capture.h"
#include "gui/theme/splash.h"
#include "gui/widgets/inspector_panel.h"
#include "gui/widgets/notification_toast.h"
#include "gui/widgets/task_status.h"

#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QScopeGuard>
#include <QThread>
#include <QSettings>
#include <QStackedWidget>
#include <QTimer>
#include <QToolButton>
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>

namespace qv {
namespace {

// Builds a real MainWindow with its real pages for each test and drives it with clicks, keys and
// menu actions. Where a test is about what the window asks of the Workbench, recording_workbench()
// replaces the commands the page has bound, and `calls` then holds the requests in order. Modal
// dialogs run inside the call that opens them, so their answers (`dialog_handlers`, `answer`) have
// to be set up before that call.
class MainWindowTest : public test::SettingsTest {
protected:
    void SetUp() override {
        SettingsTest::SetUp();
        // Keeps the first-start welcome box and Settings from opening in the window's constructor.
        // AFirstStartWelcomesAndOpensSettingsBeforeTheWindowShows removes the value again to reach
        // them.
        QSettings().setValue("project_root", path("projects"));
        set_workbench_page_deps(WorkbenchDeps{test::fake_engine_candidates()});
        // Makes the next use build the shortcut manager afresh, so key bindings changed by one
        // test do not reach the next.
        detail::reset_shortcut_manager();
        // Counts each read of the panel list, which is how a test sees that the Rig page was
        // refreshed. The lambda holds `this`, so TearDown has to take it out again.
        RigWidget::set_panel_source([this] {
            ++rig_panel_reads;
            return std::vector<RigPanel>{};
        });
    }
    void TearDown() override {
        // The window goes first: its pages work with the sources, dependencies and shortcut
        // manager that are reset below.
        window.reset();
        RigWidget::set_panel_source(nullptr);
        set_workbench_page_deps(std::nullopt);
        detail::reset_shortcut_manager();
        SettingsTest::TearDown();
    }

    // Replaces the fixture's window and returns a reference to it. A reference from an earlier
    // call dangles afterwards, so loops take a new one each round. The new window is built before
    // the old one is destroyed, so both exist for a moment. The wait for activation matters to the
    // tests that send shortcuts, since Qt delivers those to the active window.
    MainWindow &make_window(int width = 1440) {
        window = std::make_unique<MainWindow>(nullptr, timers);
        window->resize(width, 800);
        window->show();
        window->activateWindow();
        EXPECT_TRUE(QTest::qWaitForWindowActive(window.get()));
        return *window;
    }

    // A Workbench stand-in that records what the window asks of it.
    WorkbenchCommands recording_workbench(bool unsaved, Status save_result) {
        // Commands not set here stay empty, and the window treats them as missing: their menu
        // entries are disabled, or a toast says the Workbench is not available. Tests that need
        // load_project, separate_song or song_title add them to the returned value.
        WorkbenchCommands c;
        c.has_unsaved_changes = [unsaved] { return unsaved; };
        // Records the request before returning the chosen status, so a save that fails is still
        // seen as asked for.
        c.save = [this, save_result] {
            calls << "save";
            return save_result;
        };
        c.shutdown = [this] { calls << "shutdown"; };
        c.import_chart_file = [this](const QString &p) { calls << "import " + p; };
        c.export_chart = [this] { calls << "export chart"; };
        c.import_chart = [this] { calls << "import chart"; };
        return c;
    }

    // Lets the layouts catch up with a resize and the restyling it caused.
    static void settle() {
        // Layout and style changes can post further events while they are handled, hence several
        // rounds. The number is fixed, so nothing here waits for slow work.
        for (int i = 0; i < 3; ++i) {
            QCoreApplication::sendPostedEvents();
            QCoreApplication::processEvents();
        }
    }

    std::unique_ptr<MainWindow> window;
    // Requests made to the recording commands, in order. Tests that run several cases clear it
    // between them.
    QStringList calls;
    int rig_panel_reads = 0;
};

TEST_F(MainWindowTest, HeaderDensityFollowsTheWidth) {
    struct Case {
        int width;
        HeaderBar::Density density;
    };
    MainWindow &w = make_window();
    // The widths sit on both sides of each limit: Full from 1150, Compact from 980 to 1149, Mini
    // below. The last case goes from Mini back to Full, so labels and menus must also return. A
    // Full case has to come first, because the Compact cases compare their tab width with it.
    const Case cases[] = {{1150, HeaderBar::Density::Full},
                          {1149, HeaderBar::Density::Compact},
                          {980, HeaderBar::Density::Compact},
                          {979, HeaderBar::Density::Mini},
                          {1300, HeaderBar::Density::Full}};
    const QStringList labels{"Workbench", "Library", "Downloader", "Rig"};
    int full_width = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.width);
        w.resize(c.width, 800);
        settle();
        // A minimum size could keep the window wider than asked. The density means nothing for the
        // case unless the header really has this width.
        ASSERT_EQ(w.header->width(), c.width);
        EXPECT_EQ(w.header->density(), c.density);
        const bool mini = c.density == HeaderBar::Density::Mini;
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(w.header->tab_button(i)->text(), mini ? QString() : labels[i]);
            // Without a label the tab's name moves to its tooltip. With a label the tooltip is
            // empty, so the name is not given twice.
            EXPECT_EQ(w.header->tab_button(i)->toolTip(), mini ? labels[i] : QString());
            EXPECT_FALSE(w.header->tab_button(i)->icon().isNull());
        }
        EXPECT_EQ(w.header->menu_bar()->isVisible(), !mini);
        EXPECT_EQ(w.header->overflow_button()->isVisible(), mini);
        if (c.density == HeaderBar::Density::Full) full_width = w.header->tab_button(1)->width();
        if (c.density == HeaderBar::Density::Compact) {
            EXPECT_LT(w.header->tab_button(1)->width(), full_width) << "compact insets are narrower";
        }
        EXPECT_TRUE(test::clipped_controls(&w).isEmpty()) << test::clipped_controls(&w).join('\n').toStdString();
    }

    // The overflow button offers the same File and Help menus.
    w.resize(960, 800);
    settle();
    QMenu *overflow = w.header->overflow_button()->menu();
    ASSERT_NE(overflow, nullptr);
    QStringList offered;
    for (QAction *a : overflow->actions()) offered << a->text();
    EXPECT_EQ(offered, (QStringList{"File", "Help"}));
    // The same QMenu object and not a copy, so entries enabled or disabled in the menu bar's menu
    // are the same in the overflow menu.
    EXPECT_EQ(overflow->actions()[0]->menu(), w.file_menu);
}

TEST_F(MainWindowTest, TabsSwitchByClicksShortcutsAndRoutes) {
    MainWindow &w = make_window();
    int changes = 0;
    // The wrapper counts and then calls the window's own callback. Without that inner call the
    // header would change its tab while the page stack stayed where it was.
    const auto callback = w.header->tab_changed_callback;
    w.header->tab_changed_callback = [&](int index) {
        ++changes;
        callback(index);
    };

    // The selected tab clicked again stays selected and calls nothing.
    click(w.header->tab_button(0));
    EXPECT_TRUE(w.header->tab_button(0)->isChecked());
    EXPECT_EQ(changes, 0);
    // An index outside the four tabs is ignored: neither the selection nor the change count moves.
    w.header->set_current_tab(7);
    w.header->set_current_tab(-1);
    EXPECT_EQ(w.header->current_tab(), 0);
    EXPECT_EQ(changes, 0);

    click(w.header->tab_button(1));
    EXPECT_EQ(w.stack->currentWidget(), w.librarian_widget);

    // The shortcut numbers start at 1 and the tab indexes at 0, so Ctrl+3 selects index 2, the
    // Downloader.
    QTest::keyClick(&w, Qt::Key_3, Qt::ControlModifier);
    EXPECT_EQ(w.stack->currentWidget(), w.downloader_widget);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(w.header->tab_button(i)->isChecked(), i == 2) << i;
    EXPECT_EQ(w.header->tab_icon_colour(2), Colors::ACCENT_PRIMARY);
    EXPECT_EQ(w.header->tab_icon_colour(1), Colors::TEXT_SECONDARY);
    QTest::keyClick(&w, Qt::Key_4, Qt::ControlModifier);
    EXPECT_EQ(w.stack->currentWidget(), w.rig_widget);
    // The click on Library, Ctrl+3 and Ctrl+4 make three. The click on the selected tab and the
    // two indexes out of range added nothing.
    EXPECT_EQ(changes, 3);

    // A clicked notification selects its route's tab; one without a route nothing.
    auto *status = w.header->task_status();
    get_task_manager().notify("Exported", "", NotificationLevel::Success, {}, std::nullopt, QString("library"));
    get_task_manager().notify("Plain", "");
    status->toggle_notification_center();
    NotificationCenterPopup *center = status->notification_center();
    ASSERT_NE(center, nullptr);
    NotificationItemWidget *routed = nullptr;
    NotificationItemWidget *plain = nullptr;
    // The conditional yields one of the two pointers as an lvalue, so each row is stored in
    // `routed` or `plain` according to its route, whatever order the rows come in.
    for (auto *row : center->rows()) (row->has_route() ? routed : plain) = row;
    ASSERT_TRUE(routed && plain);
    // The row without a route is pressed while Rig is showing. Staying on Rig proves that it does
    // nothing, and the routed row then has a page to leave.
    QTest::mousePress(plain, Qt::LeftButton);
    EXPECT_EQ(w.stack->currentWidget(), w.rig_widget);
    QTest::mousePress(routed, Qt::LeftButton);
    EXPECT_EQ(w.stack->currentWidget(), w.librarian_widget);
    EXPECT_EQ(w.header->current_tab(), MainWindow::LIBRARY);
}

TEST_F(MainWindowTest, MenusListTheirEntriesAndOnlyWorkbenchFreeOnesWorkWithoutIt) {
    MainWindow &w = make_window();
    struct Entry {
        QString text;
        bool enabled_without_workbench;
    };
    const auto texts = [](QMenu *menu) {
        QStringList out;
        // A disabled entry gets the suffix " (off)" and a separator becomes a dash, so comparing
        // one list checks texts, order, grouping and enabled state together. No entry in the lists
        // below carries the suffix: with the real Workbench bound they are all enabled.
        for (QAction *a : menu->actions()) out << (a->isSeparator() ? "—" : a->text() + (a->isEnabled() ? "" : " (off)"));
        return out;
    };
    // The Workbench is built and binds what it has so far.
    EXPECT_EQ(texts(w.file_menu), (QStringList{"Save Project", "Load / Import…", "Export Song",
                                              "Export As… (Reaper / Stems…)", "—", "Settings",
                                              "Keyboard Shortcuts…", "—", "Export Chart File…",
                                              "Import Chart File…", "Community Charts…",
                                              "Share as Community Chart…", "—", "Quit"}));
    EXPECT_EQ(texts(w.help_menu), (QStringList{"Report a Problem…", "Export Diagnostics Bundle…", "Open Log Folder",
                                              "—", "About Quivolt"}));
    EXPECT_NE(qobject_cast<WorkbenchWidget *>(w.workbench_widget), nullptr);
    EXPECT_NE(qobject_cast<DownloaderWidget *>(w.downloader_widget), nullptr);

    // A Workbench enables its entries; a chart command switches to it first.
    w.set_workbench_commands(recording_workbench(false, {}));
    w._switch_to_tab(MainWindow::RIG);
    EXPECT_TRUE(w.menu_action("Export Chart File…")->isEnabled());
    EXPECT_FALSE(w.menu_action("Community Charts…")->isEnabled());
    // Pressed on the Rig tab, Ctrl+E has to do two things: bring the Workbench forward and ask it
    // for the export.
    QTest::keyClick(&w, Qt::Key_E, Qt::ControlModifier);
    EXPECT_EQ(calls, QStringList{"export chart"});
    EXPECT_EQ(w.header->current_tab(), MainWindow::WORKBENCH);
}

// The Workbench page's starting screen leads to the other tabs, and
// Load / Import shows it over an open song as a popup.
TEST_F(MainWindowTest, TheWorkbenchStartingScreenLeadsToTheOtherTabs) {
    MainWindow &w = make_window();
    auto *wb = qobject_cast<WorkbenchWidget *>(w.workbench_widget);
    ASSERT_NE(wb, nullptr);
    ASSERT_TRUE(wb->_empty_overlay->isVisible());
    click(wb->_empty_overlay->downloader_button());
    EXPECT_EQ(w.stack->currentWidget(), w.downloader_widget);
    EXPECT_EQ(w.header->current_tab(), MainWindow::DOWNLOADER);
    w._switch_to_tab(MainWindow::WORKBENCH);
    click(wb->_empty_overlay->library_button());
    EXPECT_EQ(w.stack->currentWidget(), w.librarian_widget);

    w._switch_to_tab(MainWindow::WORKBENCH);
    // Assigning the member directly tells no one, so the overlay's visibility has to be worked out
    // again by hand on the next line.
    wb->current_song = SongModel(QStringLiteral("Open"));
    wb->_update_empty_overlay_visibility();
    ASSERT_FALSE(wb->_empty_overlay->isVisible());
    w.menu_action("Load / Import\u2026")->trigger();
    EXPECT_TRUE(wb->_empty_overlay->isVisible());
    // Popup mode is what sets this apart from the starting screen, which is the same overlay shown
    // when no song is open.
    EXPECT_TRUE(wb->_empty_overlay->popup_mode());
}

TEST_F(MainWindowTest, MenuEntriesOpenTheirWindows) {
    MainWindow &w = make_window();
    const std::pair<const char *, const char *> cases[] = {
        {"Settings", "Settings"},
        {"Keyboard Shortcuts…", "Keyboard Shortcuts"},
        {"Report a Problem…", "Report a Problem"},
        {"About Quivolt", "About Quivolt"},
    };
    for (const auto &[entry, title] : cases) {
        // Fresh for each entry, so an entry that opens no dialog leaves it empty and fails the
        // title check instead of passing on the title before it.
        QString seen;
        // Queued before the trigger because trigger() does not return until the dialog is closed.
        // Rejecting it lets the loop go on.
        dialog_handlers.push_back([&seen](QDialog &d) {
            seen = d.windowTitle();
            d.reject();
        });
        QAction *action = w.menu_action(QString::fromUtf8(entry));
        ASSERT_NE(action, nullptr) << entry;
        action->trigger();
        EXPECT_EQ(seen, QString::fromUtf8(title));
    }
}

// The real workbench page takes the plugin change: device profiles enabled
// meanwhile reach its toolbar.
TEST_F(MainWindowTest, APluginChangeReachesTheRealWorkbench) {
    // Stored before the window is built, so that the toolbar starts with xr18 and headrush off and
    // the later change can be told apart.
    for (const char *id : {"generic", "xr18", "headrush"}) set_device_profile_enabled(id, id == QLatin1String("generic"));
    MainWindow &w = make_window();
    auto *wb = w.findChild<WorkbenchWidget *>();
    ASSERT_NE(wb, nullptr);
    // Reads the toolbar's list anew on each call, so the same lambda serves for before and after
    // the change.
    const auto ids = [wb] {
        QStringList out;
        for (const auto &[id, name] : wb->marker_bar->_device_profiles) out << id;
        return out;
    };
    ASSERT_FALSE(ids().contains("xr18"));

    // Changes the stored setting only. The toolbar hears of it through plugins_changed, which the
    // handler below sends from the open Settings window. Cancelling that window shows that the
    // refresh does not depend on Save.
    set_device_profile_enabled("xr18", true);
    dialog_handlers.push_back([](QDialog &d) {
        auto &settings = dynamic_cast<SettingsDialog &>(d);
        emit settings.plugins_page->plugins_changed();
        click(settings.cancel_button);
    });
    w.open_settings("Plugins");
    EXPECT_TRUE(ids().contains("xr18")) << ids().join(",").toStdString();
}

// Saved from the File menu's Settings, the zoom bar setting reaches the real
// workbench and the export settings the Library's export link at once.
TEST_F(MainWindowTest, SavedSettingsReachTheWorkbenchAndTheLibraryAtOnce) {
    // Both values are stored before the window exists, so its pages are built with the old
    // settings and have something to change from.
    QSettings().setValue("ui/show_zoom_bar", false);
    QSettings().setValue("export_bitrate", "192k");
    MainWindow &w = make_window();
    auto *wb = w.findChild<WorkbenchWidget *>();
    ASSERT_NE(wb, nullptr);
    // isVisibleTo(wb) asks whether the bar would show if the Workbench did, so the answer does not
    // depend on which tab is in front.
    ASSERT_FALSE(wb->zoom_bar->isVisibleTo(wb));
    dialog_handlers.push_back([](QDialog &d) {
        auto &settings = dynamic_cast<SettingsDialog &>(d);
        settings.zoom_bar_box->setChecked(true);
        settings.bitrate_combo->setCurrentText("320k");
        click(settings.save_button);
    });
    w.open_settings("General");
    EXPECT_TRUE(wb->zoom_bar->isVisibleTo(wb));
    // The label is read right after open_settings() returns, with no reload and no new window in
    // between.
    EXPECT_EQ(w.librarian_widget->export_settings_label->text(), QStringLiteral("MP3 320k \u00b7 Stereo"));
}

// Installs act at once, so a cancelled window still refreshes the plugin
// tabs; only Save says "Settings saved" and hands the settings on.
TEST_F(MainWindowTest, SettingsRefreshThePagesAfterPluginChangesEvenWhenCancelled) {
    MainWindow &w = make_window();
    WorkbenchCommands bench = recording_workbench(false, {});
    bench.refresh_plugin_ui = [this] { calls << "refresh plugin ui"; };
    bench.apply_saved_settings = [this] { calls << "apply settings"; };
    bench.on_guide_voice_mode_changed = [this](const QString &mode) { calls << "voice " + mode; };
    w.set_workbench_commands(bench);
    // Panels may already have been read while the window was built, so the check below compares
    // with this count and not with zero.
    const int reads = rig_panel_reads;

    dialog_handlers.push_back([](QDialog &d) {
        auto &settings = dynamic_cast<SettingsDialog &>(d);
        emit settings.plugins_page->plugins_changed();
        click(settings.cancel_button);
    });
    w.open_settings("Plugins");
    // The exact list also shows what did not happen: Cancel neither applied the settings nor
    // reported a voice mode.
    EXPECT_EQ(calls, QStringList{"refresh plugin ui"});
    EXPECT_GT(rig_panel_reads, reads);
    EXPECT_EQ(w.header->task_status()->status_text(), "Plugins updated");

    calls.clear();
    // Picks whichever of the two modes is not in force, so that saving really is a change whatever
    // the default is.
    const QString other = guide_voice::guide_voice_mode() == "self_record" ? "elevenlabs" : "self_record";
    dialog_handlers.push_back([&](QDialog &d) {
        auto &settings = dynamic_cast<SettingsDialog &>(d);
        EXPECT_EQ(settings.nav->currentItem()->text(), "General");
        // The mode is changed while Settings is open and before Save, which is how the window
        // comes to see a difference. The voice change must be reported before the settings are
        // applied, as the order in `calls` requires.
        guide_voice::set_guide_voice_mode(other);
        click(settings.save_button);
    });
    w.open_settings("General");
    EXPECT_EQ(calls, (QStringList{"voice " + other, "apply settings"}));
    EXPECT_EQ(w.header->task_status()->status_text(), "Settings saved");
}

TEST_F(MainWindowTest, AFirstStartWelcomesAndOpensSettingsBeforeTheWindowShows) {
    // SetUp stored a root. Without one the constructor takes the first-start path.
    QSettings().remove("project_root");
    QStringList order;
    // As at start-up: the always-on-top splash is up while the window is built.
    std::unique_ptr<SplashScreen> splash(make_splash());
    splash->show();
    ASSERT_TRUE(splash->isVisible());
    // The welcome box runs its own modal loop, as it does for the user.
    set_modal_runner(nullptr);
    // Runs from the event loop of the welcome box. If no message box is active yet, it queues
    // itself again with a zero timer until one is. It captures itself and the locals by reference,
    // which holds because they live until the test ends, after the constructor has returned.
    std::function<void()> answer_welcome = [&] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box) {
            QTimer::singleShot(0, answer_welcome);
            return;
        }
        order << box->windowTitle() + ": " + box->text();
        EXPECT_FALSE(splash->isVisible()) << "the welcome box must not open under the splash";
        box->button(QMessageBox::Ok)->click();
    };
    QTimer::singleShot(0, answer_welcome);
    dialog_handlers.push_back([&](QDialog &d) {
        auto &settings = dynamic_cast<SettingsDialog &>(d);
        order << "Settings on " + settings.nav->currentItem()->text();
        EXPECT_FALSE(splash->isVisible()) << "Settings must not open under the splash";
        // The parent is the main window, still hidden: both questions are asked before it is first
        // shown.
        EXPECT_FALSE(settings.parentWidget()->isVisible());
        type_into(settings.project_root_edit, path("songs"));
        click(settings.save_button);
    });
    // Built directly and not through make_window(), which would show the window. The questions run
    // inside the constructor, so `order` is complete when it returns.
    window = std::make_unique<MainWindow>(nullptr, timers);
    EXPECT_EQ(order, (QStringList{"Welcome to Quivolt: To get started, choose a Project Root directory where your "
                                  "song projects will live.",
                                  "Settings on General"}));
    EXPECT_EQ(QSettings().value("project_root").toString(), path("songs"));
    EXPECT_EQ(window->header->task_status()->status_text(), "Settings saved");
}

TEST_F(MainWindowTest, ShortcutsComeFromTheKeymapAndExportAsNeverGetsOne) {
    // Four rules in one file: a binding for file.export_as is ignored, file.save moves to a new
    // key, an empty list leaves view.rig without a key, and actions not listed keep their
    // defaults, such as Ctrl+3 for the Downloader.
    write_file(".local/share/Quivolt/keymap.json",
               R"({"file.export_as": ["Ctrl+Shift+E"], "file.save": ["Ctrl+Shift+S"], "view.rig": []})");
    // Must come after the file is written, so that the manager the window uses is one that reads
    // it.
    detail::reset_shortcut_manager();
    MainWindow &w = make_window();
    EXPECT_EQ(w.actions.size(), 13);
    EXPECT_TRUE(w.actions["file.export_as"]->shortcut().isEmpty());
    EXPECT_EQ(w.actions["file.save"]->shortcut().toString(), "Ctrl+Shift+S");
    EXPECT_EQ(w.actions["app.settings"]->shortcut().toString(), "Ctrl+,");
    EXPECT_EQ(w.actions["view.downloader"]->shortcut().toString(), "Ctrl+3");
    EXPECT_TRUE(w.actions["view.rig"]->shortcut().isEmpty());

    // The editor's changes reach the actions when it closes.
    dialog_handlers.push_back([](QDialog &editor) {
        // The keymap is changed directly while the editor is open. The window copies it to its
        // actions when the editor closes, so the checks come after open_shortcut_editor() returns,
        // and Export As still stays without a key.
        get_shortcut_manager().keymap.add_binding("view.rig", "Ctrl+9");
        get_shortcut_manager().keymap.add_binding("file.export_as", "Ctrl+8");
        editor.accept();
    });
    w.open_shortcut_editor();
    EXPECT_EQ(w.actions["view.rig"]->shortcut().toString(), "Ctrl+9");
    EXPECT_TRUE(w.actions["file.export_as"]->shortcut().isEmpty());
    // A real key press shows that the new binding works and is not just displayed.
    QTest::keyClick(&w, Qt::Key_9, Qt::ControlModifier);
    EXPECT_EQ(w.header->current_tab(), MainWindow::RIG);
}

TEST_F(MainWindowTest, ClosingWithUnsavedChangesAsksAndAFailedSaveKeepsTheWindow) {
    struct Case {
        const char *what;
        QMessageBox::StandardButton answer;
        Status save;
        bool closes;
        QStringList calls;
    };
    // The expected calls spell out the order: shutdown comes last and only when the window really
    // closes. A failing save is asked for once, then the close stops before shutdown. Discard goes
    // straight to shutdown without a save.
    const Case cases[] = {
        {"cancel", QMessageBox::Cancel, {}, false, {}},
        {"failing save", QMessageBox::Save, fail("Disk full"), false, {"save"}},
        {"save", QMessageBox::Save, {}, true, {"save", "shutdown"}},
        {"discard", QMessageBox::Discard, {}, true, {"shutdown"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        MainWindow &w = make_window();
        // The recording commands answer that there are unsaved changes, and set_unsaved() marks
        // the title to match.
        w.set_workbench_commands(recording_workbench(true, c.save));
        w.set_unsaved(true);
        // Both lists belong to the fixture and would carry entries over from the case before.
        calls.clear();
        boxes.clear();
        answer = c.answer;
        // close() returns false when the window refuses, so the return value and the visibility
        // must agree.
        EXPECT_EQ(w.close(), c.closes);
        EXPECT_EQ(w.isVisible(), !c.closes);
        EXPECT_EQ(calls, c.calls);
        ASSERT_FALSE(boxes.empty());
        EXPECT_EQ(boxes[0].title, "Unsaved Changes");
        EXPECT_EQ(boxes[0].text, "You have unsaved changes in the Workbench.\n\nSave before closing?");
        // A failed save shows a second box with the reason after the question. The fixed count
        // also catches a question asked twice.
        if (!c.save.ok()) {
            ASSERT_EQ(boxes.size(), 2u);
            EXPECT_EQ(boxes[1].title, "Save Failed");
            EXPECT_TRUE(boxes[1].text.startsWith("Disk full"));
        }
        if (!c.closes) {
            // The recording commands give no song title, so the unsaved work is called Untitled.
            EXPECT_EQ(w.windowTitle(), "Untitled * \u2014 Quivolt");
        }
    }
    // Nothing unsaved: no question.
    MainWindow &w = make_window();
    w.set_workbench_commands(recording_workbench(false, {}));
    boxes.clear();
    EXPECT_TRUE(w.close());
    EXPECT_TRUE(boxes.empty());
}

// A password store whose every write and delete takes `write_ms`, or fails
// with `error`, as a slow keyring does.
class SlowSecretStore final : public ISecretStore {
public:
    bool available() override { return true; }
    SecretReply read(const QString &name) override { return entries.read(name); }
    // Sleeps on the thread that calls it, before the entry changes, so the old value stays in the
    // store for the whole delay. The write is refused or accepted only after the delay, by
    // `entries`.
    SecretReply write(const QString &name, const QString &value) override {
        QThread::msleep(ulong(write_ms.load()));
        return entries.write(name, value);
    }
    SecretReply remove(const QString &name) override {
        QThread::msleep(ulong(write_ms.load()));
        return entries.remove(name);
    }
    // Atomic because the test sets it on its own thread while queued secret tasks read it on
    // theirs.
    std::atomic<int> write_ms{0};
    test::MemorySecretStore entries;
};

// A key saved (or removed) from the window just before it closes is in the
// store when the close returns, however long the store takes within its own
// time-out; the window says what it waits for, and a write that fails or
// does not finish is told before the window goes.
TEST_F(MainWindowTest, ClosingWaitsForQueuedKeySavesAndTellsTheOnesThatFail) {
    // Each case queues one change to a key and then closes the window. `stored` says whether the
    // change must be in the store once close() has returned; if not, the old value must still be
    // there and one box must tell the user.
    struct Case {
        const char *what;
        int write_ms;
        int quit_after_ms;
        QString value;      // empty: a removal
        QString error;      // the store refuses the write with this
        bool stalls;        // the store never answers
        bool stored;
        const char *during = nullptr;  // another key saved from the window while the close waits
    };
    const Case cases[] = {
        {"write 20 ms, quit at once", 20, 0, "k1", {}, false, true},
        {"write 200 ms, quit after 50 ms", 200, 50, "k2", {}, false, true},
        {"write 2 s, quit after 1 s", 2000, 1000, "k3", {}, false, true},
        {"write 5 s, quit after 1.5 s", 5000, 1500, "k4", {}, false, true},
        {"removal, 200 ms, quit at once", 200, 0, {}, {}, false, true},
        {"refused write", 20, 0, "k5", "The keyring is locked", false, false},
        {"stalled store", 0, 0, "k6", {}, true, false},
        {"another key saved while the close waits", 300, 0, "k7", {}, false, true, "openai_key"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        auto slow = std::make_shared<SlowSecretStore>();
        std::shared_ptr<test::SilentSecretStore> silent;
        slow->write_ms = c.write_ms;
        // The seeded value tells the outcomes apart: "old" means that the change was not made, and
        // a missing entry means that the removal was.
        slow->entries.put("elevenlabs_key", "old");
        slow->entries.write_error = c.error;
        slow->entries.remove_error = c.error;
        if (c.stalls) {
            silent = std::make_shared<test::SilentSecretStore>();
            silent->entries.put("elevenlabs_key", "old");
            set_secret_store(silent);
        } else {
            set_secret_store(slow);
        }
        // Also runs when an ASSERT leaves the test early. The order matters: the silent store has
        // to answer first, or the wait for its task could not end. The tasks have to be finished
        // before the store is replaced, so that none of them runs on into the next case.
        const auto restore = qScopeGuard([&] {
            if (silent) silent->answer();
            EXPECT_TRUE(wait_for_secret_tasks(20000));
            set_secret_store(std::make_shared<test::MemorySecretStore>());
        });
        MainWindow &w = make_window();
        w.set_workbench_commands(recording_workbench(false, {}));
        // The store never answers in this case, so the close would use up its whole time-out. A
        // limit of 300 ms keeps the test short.
        if (c.stalls) w.secret_close_wait_ms = 300;
        boxes.clear();
        const auto saved = set_secret("elevenlabs_key", c.value);
        ASSERT_TRUE(saved);
        // Queued means that the change has been accepted but not yet made, which is what gives the
        // close something to wait for.
        EXPECT_EQ(*saved, SecretSaved::Queued);
        // qWait keeps events running while the write goes on. With a write of 200 ms and a quit
        // after 50 ms, about 150 ms are left for close() to wait out.
        if (c.quit_after_ms > 0) QTest::qWait(c.quit_after_ms);
        QString note;
        // Fires while close() is waiting, so it can run only if that wait keeps handling events.
        // It picks up the note shown to the user and, in the last case, queues a second key.
        QTimer::singleShot(10, &w, [&] {
            if (w.closing_note && w.closing_note->isVisible()) note = w.closing_note->text();
            if (c.during) EXPECT_TRUE(set_secret(c.during, "later"));
        });
        EXPECT_TRUE(w.close());
        // The second key was queued after the close had begun, so the wait must cover new work too
        // and not just what was pending at the start.
        if (c.during) EXPECT_EQ(slow->entries.value(c.during), "later");
        const test::MemorySecretStore &store = c.stalls ? silent->entries : slow->entries;
        if (c.stored) {
            if (c.value.isEmpty()) EXPECT_FALSE(store.contains("elevenlabs_key"));
            else EXPECT_EQ(store.value("elevenlabs_key"), c.value);
            EXPECT_TRUE(boxes.empty()) << boxes.front().text.toStdString();
        } else {
            EXPECT_EQ(store.value("elevenlabs_key"), "old");
            ASSERT_EQ(boxes.size(), 1u);
            EXPECT_EQ(boxes[0].title, SECRET_NOT_SAVED_TITLE);
            EXPECT_TRUE(boxes[0].text.contains(c.stalls ? QStringLiteral("did not answer in time") : c.error))
                << boxes[0].text.toStdString();
        }
        // A write of 20 ms may be over before the timer looks at 10 ms finds the note, so the text
        // is required only where the wait is long enough.
        if (c.write_ms >= 200 || c.stalls)
            EXPECT_EQ(note, "Saving your keys in the password store before Quivolt closes\u2026");
    }
}

// The window's Workbench holding a song with a folder of its own, so saves
// have somewhere to go.
WorkbenchWidget *workbench_with_song(MainWindow &w, const QString &folder) {
    // Puts the song straight into the Workbench, without a load or an import, so neither the title
    // nor the overlay follows until the caller refreshes it. Returns null after a recorded
    // failure: gtest's ASSERT macros cannot be used in a function that returns a value, so the
    // callers assert on the result.
    auto *wb = w.findChild<WorkbenchWidget *>();
    EXPECT_NE(wb, nullptr);
    if (!wb) return nullptr;
    SongModel song(QStringLiteral("Song"));
    song.staging_dir = folder;
    EXPECT_TRUE(QDir().mkpath(folder));
    wb->current_song = song;
    return wb;
}

// Every committed write waits at `gate` (at most 3 s) before it goes to disk.
class HeldWrites {
public:
    HeldWrites() : scoped_(held()) {}
    ThreadEvent gate;
    std::atomic<int> written{0};

private:
    FileOps held() {
        FileOps ops = default_file_ops();
        // The capture copies the original function before the assignment replaces it, so `plain`
        // calls the real writer and not this lambda again.
        ops.write_synced = [this, plain = ops.write_synced](const QString &path, const QByteArray &data,
                                                            int permissions, QString *error) {
            // The result is not looked at: after 3 s the write goes ahead even if the gate stayed
            // shut. A write made on the GUI thread therefore shows up as a count above zero
            // instead of hanging the test.
            gate.wait(std::chrono::milliseconds(3000));
            const bool ok = plain(path, data, permissions, error);
            // Counted once the write has returned, whether it succeeded or not.
            ++written;
            return ok;
        };
        return ops;
    }
    // Declared last, so that `gate` and `written` exist before held() hands out a lambda that uses
    // them and are destroyed only after this member.
    ScopedFileOps scoped_;
};

// Export Song renders in the background and empties the workbench at once:
// the title then names no song.
TEST_F(MainWindowTest, TheTitleLetsGoOfTheSongWhenAnExportEmptiesTheWorkbench) {
    MainWindow &w = make_window();
    QSettings().setValue("project_root", path("root"));
    WorkbenchWidget *wb = workbench_with_song(w, path("projects/song"));
    ASSERT_NE(wb, nullptr);
    // The helper set the song without telling the window, so the title is brought up to date by
    // hand.
    w.refresh_title();
    EXPECT_EQ(w.windowTitle(), "Song \u2014 Quivolt");
    // A render that succeeds at once without making any audio. The test is about the title during
    // the export, not about the sound.
    wb->exports->make_render = [](const QString &) -> WorkbenchExport::SongRender {
        return [](SongModel &, qint64, const RenderProgress &) -> Status { return {}; };
    };
    // Set up before the trigger, so that the signal cannot come and go unseen.
    QSignalSpy exported(wb, &WorkbenchWidget::export_completed);
    w.menu_action("Export Song")->trigger();
    // Checked straight after the trigger, while the export is still to report its end. The title
    // is read again after export_completed, since the end of the export must not bring the song's
    // name back.
    EXPECT_FALSE(wb->current_song.has_value());
    EXPECT_EQ(w.windowTitle(), "Quivolt");
    ASSERT_TRUE(exported.wait(20000));
    EXPECT_EQ(w.windowTitle(), "Quivolt");
}

// The title names the song the workbench holds from the moment it holds it,
// also while its edits keep it unsaved: a rename before any save, an
// import while its stems load.
TEST_F(MainWindowTest, TheTitleFollowsTheSongAsItIsRenamedOrImported) {
    MainWindow &w = make_window();
    QSettings().setValue("project_root", path("root"));
    WorkbenchWidget *wb = workbench_with_song(w, path("projects/song"));
    ASSERT_NE(wb, nullptr);
    QStringList stems;
    for (const char *name : {"Bass.wav", "Drums.wav"}) {
        stems << path(QStringLiteral("stems/Next/") + name);
        QDir().mkpath(QFileInfo(stems.back()).absolutePath());
        ASSERT_TRUE(test::write_wav(stems.back(), test::make_tone(110.0, 1000, 44100, 1, 0.5f)));
    }
    // Presses Discard in any message box that comes up, so that none can block the test.
    set_modal_runner([](QMessageBox &box) { box.button(QMessageBox::Discard)->click(); });
    // The import in the second case starts the loading. The spy is created before the loop because
    // its end is awaited only after it.
    QSignalSpy done(wb, &WorkbenchWidget::tracks_finalised);
    // The rename works on the song put in above, and the import then replaces it, so the order is
    // part of the test. The imported song takes its name "Next" from the folder that holds the
    // stems.
    const struct {
        const char *what;
        bool edited;  // the song held before has unsaved edits
        std::function<void()> act;
        const char *song;
    } cases[] = {
        {"a rename of the edited song", true,
         [&] {
             // Fills in the dialog that _rename_song() opens. It is queued first because that call
             // does not return until the dialog is closed.
             dialog_handlers.push_back([](QDialog &d) {
                 auto &dialog = static_cast<TitleArtistDialog &>(d);
                 dialog.title_edit()->setText("Encore");
                 dialog.artist_edit()->setText("Band");
                 dialog.accept();
             });
             wb->_rename_song();
         },
         "Encore"},
        {"an import while its stems load", false, [&] { wb->ingest_files(stems); }, "Next"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        wb->_set_dirty(c.edited);
        w.refresh_title();
        c.act();
        ASSERT_EQ(wb->current_song->title, c.song);
        EXPECT_TRUE(w.windowTitle().startsWith(QString::fromUtf8(c.song) + " ")) << w.windowTitle().toStdString();
    }
    ASSERT_TRUE(done.wait(20000));
    EXPECT_TRUE(w.windowTitle().startsWith("Next")) << w.windowTitle().toStdString();
}

TEST_F(MainWindowTest, SavesFromTheMenuAndCtrlSLeaveTheDiskToTheWriter) {
    MainWindow &w = make_window();
    WorkbenchWidget *wb = workbench_with_song(w, path("projects/song"));
    ASSERT_NE(wb, nullptr);
    const struct {
        const char *way;
        std::function<void()> ask;
    } ways[] = {
        {"File > Save Project", [&w] { w.menu_action("Save Project")->trigger(); }},
        {"Ctrl+S", [&w] { QTest::keyClick(&w, Qt::Key_S, Qt::ControlModifier); }},
    };
    for (const auto &way : ways) {
        SCOPED_TRACE(way.way);
        wb->save_project_only();  // an edit: the label no longer shows the last save
        // Created after the edit above and anew for each way of saving, so the count starts at
        // zero and the gate shut.
        HeldWrites writes;
        QSignalSpy saved(wb, &WorkbenchWidget::song_saved);
        way.ask();
        // The gate is still shut. Had the request written to disk itself, it would have waited
        // there for 3 s and come back with a count above zero.
        EXPECT_EQ(writes.written.load(), 0) << "the GUI thread waited for the disk";
        // The label must not claim a save that has not reached the disk. It changes to Saved only
        // once the gate is open and song_saved has arrived.
        EXPECT_NE(wb->action_bar->save_status_label->text(), QStringLiteral("Saved"));
        writes.gate.set();
        ASSERT_TRUE(saved.wait(20000));
        EXPECT_EQ(wb->action_bar->save_status_label->text(), QStringLiteral("Saved"));
        // Both waits come before the end of the scope, because writes still running would use the
        // gate and counter of `writes`.
        EXPECT_TRUE(wb->wait_for_writes(20000));
        EXPECT_TRUE(w.librarian_widget->_wait_for_library_io());  // the reload the save asked for
    }
}

// A new user's first songs: the Library read its empty root when it was
// built; each song saved in the Workbench shows there without a Refresh.
TEST_F(MainWindowTest, ASongSavedInTheWorkbenchShowsInTheLibrary) {
    // Set before the window is built, so that the Library's first reload already reads this root,
    // which has no songs yet.
    QSettings().setValue("project_root", path("root"));
    MainWindow &w = make_window();
    LibrarianWidget *library = w.librarian_widget;
    ASSERT_NE(library, nullptr);
    // The first reload hangs on a timer of the fixture's own clock, so it comes when that clock is
    // advanced and not with real time.
    timers->advance_ms(100);  // the Library's first reload
    ASSERT_TRUE(library->_wait_for_library_io());
    ASSERT_EQ(library->song_model->rowCount(), 0);
    WorkbenchWidget *wb = nullptr;
    // Both folders lie in the project root the Library lists. The second song shows that a save
    // adds to the list again after the first reload.
    for (const char *folder : {"root/_StagingDB/First__1", "root/_StagingDB/Second__2"}) {
        SCOPED_TRACE(folder);
        wb = workbench_with_song(w, path(folder));
        ASSERT_NE(wb, nullptr);
        wb->save_project_only();
        QSignalSpy saved(wb, &WorkbenchWidget::song_saved);
        QTest::keyClick(&w, Qt::Key_S, Qt::ControlModifier);
        // The signal may already have come while the key press was handled. QSignalSpy::wait()
        // reports only signals that arrive after it starts, so the count is looked at first.
        ASSERT_TRUE(saved.count() > 0 || saved.wait(20000));
    }
    w._switch_to_tab(MainWindow::LIBRARY);
    ASSERT_TRUE(library->_wait_for_library_io());
    EXPECT_EQ(library->song_model->rowCount(), 2);
    EXPECT_EQ(library->song_count_label->text(), QStringLiteral("2 songs"));
}

TEST_F(MainWindowTest, SavingAtTheClosePromptShowsItsProgressWhileItWaits) {
    MainWindow &w = make_window();
    WorkbenchWidget *wb = workbench_with_song(w, path("projects/song"));
    ASSERT_NE(wb, nullptr);
    wb->save_project_only();
    ASSERT_TRUE(wb->_dirty);
    // Holds the save back, so that it is still running when the zero timer below fires.
    HeldWrites writes;
    QString shown;
    // Fires inside close(), once its wait for the save handles events. It notes the overlay's
    // title and then opens the gate. If the close blocked without handling events, `shown` would
    // stay empty.
    QTimer::singleShot(0, wb, [&] {
        if (wb->_loading_overlay->isVisible()) shown = wb->_loading_overlay->title();
        writes.gate.set();
    });
    answer = QMessageBox::Save;
    EXPECT_TRUE(w.close());
    EXPECT_EQ(shown, QStringLiteral("Saving Project"));
    EXPECT_GT(writes.written.load(), 0);
    EXPECT_FALSE(wb->_loading_overlay->isVisible());
    // The save asks the Library to reload, which writes through the held
    // writer on its own thread: it must be done before the writer goes.
    EXPECT_TRUE(w.librarian_widget->_wait_for_library_io());
}

TEST_F(MainWindowTest, TheUnsavedQuestionAndTheImportCardStandClearOfTheLoadImportPopup) {
    MainWindow &w = make_window();
    w._switch_to_tab(MainWindow::WORKBENCH);
    WorkbenchWidget *wb = workbench_with_song(w, path("projects/song"));
    ASSERT_NE(wb, nullptr);
    // Takes whatever arguments it is given and returns false, so the real recorder does not run
    // during the import.
    wb->guides->recorder = [](auto &&...) { return false; };
    QStringList stems;
    for (const char *name : {"Bass.wav", "Drums.wav"}) {
        stems << path(QStringLiteral("stems/Next/") + name);
        QDir().mkpath(QFileInfo(stems.back()).absolutePath());
        ASSERT_TRUE(test::write_wav(stems.back(), test::make_tone(110.0, 2000, 44100, 1, 0.5f)));
    }
    write_file("projects/other/project_state.json", "{}");
    // What lay over the song while the question was asked.
    struct Seen {
        bool popup = false;
        QString text;
    };
    std::vector<Seen> seen;
    // Captured by reference in the runner below, so each case can choose its own answer without
    // installing a new runner.
    QMessageBox::StandardButton reply = QMessageBox::Cancel;
    // Notes what is on screen before it presses a button, because the answer changes the window.
    // The grabbed image is for a person to look at.
    set_modal_runner([&](QMessageBox &box) {
        seen.push_back({wb->_empty_overlay->isVisible(), box.text()});
        test::grab_window(&w, QStringLiteral("unsaved_question_backdrop_%1.png").arg(seen.size()));
        box.button(reply)->click();
    });
    // The first two cases answer Cancel, so the song stays for the next one. The import answers
    // Discard and replaces the song, so it has to come last.
    const struct {
        const char *what;
        std::function<void()> ask;
        QMessageBox::StandardButton reply;
    } cases[] = {
        {"closing the window", [&w] { w.close(); }, QMessageBox::Cancel},
        {"opening a project", [wb, this] { wb->load_project(path("projects/other")); }, QMessageBox::Cancel},
        {"importing stems", [wb, &stems] { wb->ingest_files(stems); }, QMessageBox::Discard},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        wb->save_project_only();  // an edit
        ASSERT_TRUE(wb->_dirty);
        // Brings the popup up over the song first. Otherwise a hidden popup at the question would
        // prove nothing.
        wb->_show_load_import_overlay();
        settle();
        ASSERT_TRUE(wb->_empty_overlay->isVisible());
        seen.clear();
        reply = c.reply;
        c.ask();
        // Exactly one question for each request. The size also has to be checked before seen[0] is
        // read.
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_TRUE(seen[0].text.startsWith("You have unsaved changes in the Workbench."));
        EXPECT_FALSE(seen[0].popup) << "the Load/Import popup lay under the question";
    }
    EXPECT_TRUE(w.isVisible());
    // The discarded song gave way to the import: its card alone over the song.
    QSignalSpy done(wb, &WorkbenchWidget::tracks_finalised);
    // While the stems load, the loading card shows without the popup. The popup is checked again
    // afterwards, since the end of the import must not bring it back.
    EXPECT_TRUE(wb->_loading_overlay->isVisible());
    EXPECT_FALSE(wb->_empty_overlay->isVisible());
    ASSERT_TRUE(done.wait(20000));
    EXPECT_FALSE(wb->_empty_overlay->isVisible());
    // One track for each of the two stems.
    EXPECT_EQ(wb->current_song->tracks.size(), 2u);
}

TEST_F(MainWindowTest, TheTitleNamesTheSongAndTheProgramOnce) {
    struct Case {
        QString song;
        bool unsaved;
        QString title;
    };
    // The rows cover both parts of the title: without a song the saved state shows the program's
    // name alone and the unsaved one says Untitled, and the star stands between the song and the
    // dash only while there are unsaved changes.
    const Case cases[] = {
        {"", false, "Quivolt"},
        {"", true, "Untitled * \u2014 Quivolt"},
        {"Bäss Song", false, "Bäss Song \u2014 Quivolt"},
        {"Bäss Song", true, "Bäss Song * \u2014 Quivolt"},
    };
    MainWindow &w = make_window();
    for (const Case &c : cases) {
        WorkbenchCommands commands = recording_workbench(c.unsaved, {});
        // Holds its own copy of the title. The window lives until TearDown, longer than the table
        // of cases, so a reference into the table would dangle.
        commands.song_title = [song = c.song] { return song; };
        w.set_workbench_commands(commands);
        w.set_unsaved(c.unsaved);
        EXPECT_EQ(w.windowTitle(), c.title);
        // Window systems add the program's name only to a title not ending with it.
        EXPECT_TRUE(w.windowTitle().endsWith("Quivolt")) << c.title.toStdString();
    }
}

TEST_F(MainWindowTest, ToastsStackBelowTheHeaderAndClearOfTheInspector) {
    MainWindow &w = make_window();
    w._switch_to_tab(MainWindow::WORKBENCH);
    settle();
    const auto *inspector = w.workbench_widget->findChild<InspectorPanel *>();
    ASSERT_NE(inspector, nullptr);
    ASSERT_TRUE(inspector->isVisible());
    // Brings the panel into window coordinates, the ones its area is compared in with the toasts
    // and looked up in the grabbed image.
    const QRect panel(inspector->mapTo(&w, QPoint(0, 0)), inspector->size());
    const int header_bottom = w.header->mapTo(&w, QPoint(0, w.header->height())).y();
    ToastStack *stack = w.header->task_status()->toast_stack();
    toast_info("Saved", "The song is in the Library.");
    toast_warning("No click track", "Generate one with \"Add Click\" below.");
    stack->layout_stack();  // settle the slide-ins
    settle();
    const QImage shot = test::grab_window(&w, "main_window_toasts.png");
    // With no toasts the loop below would pass without checking anything.
    ASSERT_EQ(stack->toasts().size(), 2);
    for (NotificationToast *t : stack->toasts()) {
        EXPECT_FALSE(t->geometry().intersects(panel)) << "a toast covers the Inspector";
        EXPECT_GE(t->geometry().top(), header_bottom) << "a toast covers the header";
    }
    // The Inspector's top rows show as the panel draws them, with no toast's accent on them.
    const QRect top_rows(panel.left(), panel.top(), panel.width(), 160);
    EXPECT_EQ(test::count_near(shot, top_rows, QColor(Colors::INFO), 30), 0);
    EXPECT_EQ(test::count_near(shot, top_rows, QColor(Colors::WARNING), 30), 0);
}

TEST_F(MainWindowTest, LaunchArgumentsRaiseTheWindowAndOpenOnlyExistingCharts) {
    MainWindow &w = make_window();
    w.set_workbench_commands(recording_workbench(false, {}));
    // The capitals show that the chart's extension is matched without regard to case.
    const QString chart = write_file("Song.VARR.JSON", "{}");
    // A folder with a chart's name: the path exists, but it is not a file that can be imported.
    const QString folder = path("folder.varr.json");
    QDir().mkpath(folder);
    w._switch_to_tab(MainWindow::RIG);
    w.showMinimized();
    ASSERT_TRUE(w.isMinimized());

    test::LogCapture log("main_window");
    // The capitals in the focus link do not matter, and it raises the window. The other link is
    // logged as unknown. The missing file, the folder and the flag are passed over without a log
    // entry, so only the last argument reaches import_chart_file.
    w.handle_launch_args({"QUIVOLT:FOCUS", "quivolt://open?x=1", path("missing.varr.json"), folder, "--flag", chart});
    EXPECT_FALSE(w.isMinimized());
    EXPECT_EQ(calls, QStringList{"import " + chart});
    EXPECT_EQ(w.header->current_tab(), MainWindow::WORKBENCH);
    EXPECT_EQ(log.messages(), QStringList{"Ignoring unknown deep link: 'quivolt://open?x=1'"});

    // Without a Workbench a chart is not lost silently.
    w.set_workbench_commands({});
    w.handle_launch_args({chart});
    EXPECT_EQ(toasts(), QStringList{"Chart not opened | Workbench is not available in this build."});
}

TEST_F(MainWindowTest, RigTabPagesTitleAndDragZones) {
    MainWindow &w = make_window();
    w.open_rig_tab("generic");
    EXPECT_EQ(w.stack->currentWidget(), w.rig_widget);
    EXPECT_EQ(w.rig_widget->current_tab_title(), "Generic MIDI");
    w._switch_to_tab(MainWindow::LIBRARY);
    // The Rig tab still comes to the front from Library, although the page inside it does not
    // change.
    w.open_rig_tab("HeadRush");  // no such page: the current one stays
    EXPECT_EQ(w.header->current_tab(), MainWindow::RIG);
    EXPECT_EQ(w.rig_widget->current_tab_title(), "Generic MIDI");

    w.set_unsaved(true);
    EXPECT_EQ(w.windowTitle(), "Untitled * \u2014 Quivolt");
    w.set_unsaved(false);
    EXPECT_EQ(w.windowTitle(), "Quivolt");

    // The centre of a widget in window coordinates, which is what header_drag_test() is given.
    const auto at = [&](QWidget *widget) { return widget->mapTo(&w, widget->rect().center()); };
    EXPECT_TRUE(header_drag_test(&w, w.header, at(w.header->wordmark())));
    // Bare header 100 px right of the middle and 4 px from its top: with no control under it, the
    // point counts as a place to drag the window by. The tab, the menu bar, the bell and a point
    // below the header do not.
    EXPECT_TRUE(header_drag_test(&w, w.header, w.header->mapTo(&w, QPoint(w.header->width() / 2 + 100, 4))));
    EXPECT_FALSE(header_drag_test(&w, w.header, at(w.header->tab_button(2))));
    EXPECT_FALSE(header_drag_test(&w, w.header, at(w.header->menu_bar())));
    EXPECT_FALSE(header_drag_test(&w, w.header, at(w.header->task_status()->bell())));
    EXPECT_FALSE(header_drag_test(&w, w.header, QPoint(20, w.header->height() + 20)));
}

TEST_F(MainWindowTest, TheCreditsFetchWaitsTwoSecondsAndOnlyForASignedInUser) {
    for (const bool signed_in : {false, true}) {
        SCOPED_TRACE(signed_in);
        auto store = std::make_shared<test::MemorySecretStore>();
        // Being signed in takes both parts: the token in the store and a session file in the
        // client's folder. The other case has neither, and its folder is never created.
        if (signed_in) {
            store->put("refresh_token", "r-token");
            write_file("session/session.json", R"({"keyring": true})");
        }
        set_secret_store(store);
        AccountClient::Deps deps;
        // A loopback address keeps the fetch on this machine.
        deps.api_url = "http://127.0.0.1:9";
        deps.session_dir = path(signed_in ? "session" : "nobody");
        set_account_client(std::make_shared<AccountClient>(deps));
        MainWindow &w = make_window();
        // Stops one millisecond short of the delay and then adds the last one, so the limit is
        // checked exactly. The fixture's clock makes this possible without really waiting.
        timers->advance_ms(MainWindow::CREDITS_FETCH_DELAY_MS - 1);
        EXPECT_FALSE(w.credits_fetch_started());
        timers->advance_ms(1);
        EXPECT_EQ(w.credits_fetch_started(), signed_in);
        // The window is destroyed before the client and the store it was built with are taken
        // away, and the next round starts with new ones.
        window.reset();
        set_account_client(nullptr);
        set_secret_store(nullptr);
    }
}


TEST_F(MainWindowTest, DownloaderSongsAndSplitsGoToTheWorkbench) {
    MainWindow &w = make_window();
    auto *downloader = qobject_cast<DownloaderWidget *>(w.downloader_widget);
    ASSERT_NE(downloader, nullptr);
    w._switch_to_tab(MainWindow::DOWNLOADER);
    // The built Workbench takes the split: it asks for the song to import.
    QStringList asked;
    // Returning an empty path is what a cancelled chooser does, so the request is recorded but no
    // import starts.
    set_file_chooser([&](const QString &title, const QString &, const QString &) {
        asked << title;
        return QString();
    });
    click(downloader->split_btn);
    // The chooser refers to the local `asked`, so it must not outlive this test.
    set_file_chooser(nullptr);
    EXPECT_EQ(w.header->current_tab(), MainWindow::WORKBENCH);
    EXPECT_EQ(asked, QStringList{"Choose a song to import"});

    // Without a Workbench the split says why nothing opens.
    WorkbenchCommands bench = recording_workbench(false, {});
    w.set_workbench_commands(bench);
    w._switch_to_tab(MainWindow::DOWNLOADER);
    click(downloader->split_btn);
    EXPECT_EQ(w.header->current_tab(), MainWindow::WORKBENCH);
    EXPECT_TRUE(toasts().contains("Cannot split the song | Workbench is not available in this build."));

    bench.separate_song = [this] { calls << "separate"; };
    bench.load_project = [this](const QString &p) { calls << "load " + p; };
    // Handed over again because the two commands were added after the window last received the
    // set.
    w.set_workbench_commands(bench);
    w._switch_to_tab(MainWindow::DOWNLOADER);
    click(downloader->split_btn);
    EXPECT_EQ(w.header->current_tab(), MainWindow::WORKBENCH);
    w._switch_to_tab(MainWindow::DOWNLOADER);
    // Sent directly as the page's own signal, so the test needs no downloaded song. The path must
    // arrive at load_project unchanged.
    emit downloader->request_open_project("/songs/Harbour Lights");
    EXPECT_EQ(w.header->current_tab(), MainWindow::WORKBENCH);
    EXPECT_EQ(calls, (QStringList{"separate", "load /songs/Harbour Lights"}));
}

} // namespace
} // namespace qv

namespace qv {
namespace {

TEST_F(MainWindowTest, LibrarySongsOpenInTheWorkbench) {
    MainWindow &w = make_window();
    ASSERT_NE(w.librarian_widget, nullptr);
    // The page's place in the stack has to equal the tab constant, as the tab index picks the
    // page.
    EXPECT_EQ(w.stack->indexOf(w.librarian_widget), MainWindow::LIBRARY);
    WorkbenchCommands bench = recording_workbench(false, {});
    bench.load_project = [this](const QString &p) { calls << "load " + p; };
    w.set_workbench_commands(bench);
    w._switch_to_tab(MainWindow::LIBRARY);
    emit w.librarian_widget->request_edit("/root/_StagingDB/Song__1");
    EXPECT_EQ(w.header->current_tab(), MainWindow::WORKBENCH);
    EXPECT_EQ(calls, QStringList{"load /root/_StagingDB/Song__1"});
}

TEST_F(MainWindowTest, TheLibraryExportSettingsLinkOpensSettingsAndShowsTheirOutcome) {
    MainWindow &w = make_window();
    w._switch_to_tab(MainWindow::LIBRARY);
    EXPECT_EQ(w.librarian_widget->export_settings_label->text(), "MP3 192k \u00b7 Stereo");
    // Queued before the click on the link, since the click does not return until Settings is
    // closed.
    dialog_handlers.push_back([](QDialog &d) {
        auto &settings = dynamic_cast<SettingsDialog &>(d);
        QSettings().setValue("export_mono", true);  // as the Audio page would store it
        click(settings.cancel_button);
    });
    // Settings is cancelled here, yet the label must show Mono: it is read again from the stored
    // settings whenever the window closes, not just after Save.
    click(w.librarian_widget->export_settings_label);
    // An empty queue proves that the link really opened a dialog and that the handler ran.
    EXPECT_TRUE(dialog_handlers.empty());
    EXPECT_EQ(w.librarian_widget->export_settings_label->text(), "MP3 192k \u00b7 Mono");
}

} // namespace
} // namespace qv
