/*
 * Builds the workbench widget and ties it to the main window in both directions. Going out,
 * signals of the widget switch tabs, set the unsaved mark, refresh the title and reload the
 * Library. Coming in, the window receives a WorkbenchCommands table of closures through which it
 * drives the widget, its helper objects and the chart tools. The closures hold guarded pointers,
 * so a command called after the widget is gone does nothing or returns a failure or an empty
 * value. If creation fails, neither signals nor commands are set up.
 */
#include "gui/main_window/workbench_page.h"

#include "gui/charts/workbench_charts.h"
#include "gui/library/librarian_widget.h"
#include "gui/main_window/main_window.h"
#include "gui/widgets/notify.h"
#include "gui/workbench/workbench_devices.h"
#include "gui/workbench/workbench_export.h"
#include "gui/workbench/workbench_guides.h"
#include "gui/workbench/workbench_categorize.h"
#include "gui/workbench/workbench_lyric_sync.h"
#include "gui/workbench/workbench_widget.h"

#include <QLoggingCategory>
#include <QPointer>
#include <QSettings>

namespace qv {

Q_LOGGING_CATEGORY(lcWorkbenchPage, "main_window.workbench")

namespace {
// The override sits in a function-local static, built on first use, and stays in force for later
// pages until it is replaced.
std::optional<WorkbenchDeps> &page_deps() {
    static std::optional<WorkbenchDeps> deps;
    return deps;
}
} // namespace

void set_workbench_page_deps(std::optional<WorkbenchDeps> deps) { page_deps() = std::move(deps); }

QWidget *make_workbench_page(MainWindow *window, QWidget *stack) {
    // value_or copies the stored set, so it remains available for the next page; an empty optional
    // gives a default WorkbenchDeps.
    Result<WorkbenchWidget *> made = WorkbenchWidget::create(stack, page_deps().value_or(WorkbenchDeps{}));
    if (!made) {
        qCCritical(lcWorkbenchPage, "Workbench unavailable: %s", qUtf8Printable(made.error()));
        error_dialog(window, QStringLiteral("Audio Error"), made.error());
        return nullptr;
    }
    WorkbenchWidget *wb = *made;
    QObject::connect(wb, &WorkbenchWidget::request_open_library, window,
                     [window] { window->_switch_to_tab(MainWindow::LIBRARY); });
    QObject::connect(wb, &WorkbenchWidget::request_open_downloader, window,
                     [window] { window->_switch_to_tab(MainWindow::DOWNLOADER); });
    QObject::connect(wb, &WorkbenchWidget::dirty_changed, window, &MainWindow::set_unsaved);
    // A song bound, renamed, loaded or saved gives the title its name; an
    // emptied workbench takes it away.
    QObject::connect(wb, &WorkbenchWidget::song_named, window, &MainWindow::refresh_title);
    QObject::connect(wb, &WorkbenchWidget::tracks_finalised, window, &MainWindow::refresh_title);
    QObject::connect(wb, &WorkbenchWidget::song_saved, window, &MainWindow::refresh_title);
    QObject::connect(wb, &WorkbenchWidget::song_closed, window, &MainWindow::refresh_title);
    // A saved song shows in the Library, and a finished render marks it as exported there.
    auto reload_library = [window] {
        // The tab is looked up when the signal fires, not when it is connected, so a Library that
        // is absent at that moment is skipped.
        if (window->librarian_widget) window->librarian_widget->load_songs();
    };
    QObject::connect(wb, &WorkbenchWidget::song_saved, window, reload_library);
    QObject::connect(wb, &WorkbenchWidget::export_completed, window, reload_library);

    // An import looks for the song among the Library's projects in the index the tab holds.
    wb->library_projects = [window = QPointer<MainWindow>(window)](const QString &title, const QString &artist) {
        // This closure is stored in the widget and has no context object to disconnect it, unlike
        // the connections above; the QPointer covers a window that has gone. Without a window or
        // Library the answer is nullopt.
        return window && window->librarian_widget ? window->librarian_widget->projects_for_song(title, artist)
                                                  : std::nullopt;
    };
    // The window keeps the commands and may call them after the widget is deleted. QPointer then
    // turns null, which is why the closures test it before use.
    QPointer<WorkbenchWidget> w(wb);
    WorkbenchCommands commands;
    commands.has_unsaved_changes = [w] { return w && w->_dirty; };
    commands.song_title = [w] { return w && w->current_song ? w->current_song->title : QString(); };
    commands.shutdown = [w] {
        if (w) w->shutdown();
    };
    commands.save_to_library = [w] {
        // A widget can still exist after shutdown(), so commands that act on a live song test both
        // conditions.
        if (w && !w->is_shut_down()) w->_save_to_library();
    };
    commands.save = [w]() -> Status {
        // Saving reports a missing widget as a failure instead of silently doing nothing, so the
        // caller can tell that no song was written.
        if (!w) return fail(QStringLiteral("The workbench is gone."));
        return w->save_now();
    };
    commands.discard = [w] {
        if (w && !w->is_shut_down()) w->discard_unsaved_song();
    };
    commands.load_project = [w](const QString &folder) {
        if (w) w->load_project(folder);
    };
    commands.load_import = [w] {
        if (w) w->_show_load_import_overlay();
    };
    commands.close_popups = [w] {
        if (w) w->_close_load_import_popup();
    };
    commands.apply_saved_settings = [w] {
        if (!w || w->is_shut_down()) return;
        if (w->categorize) w->categorize->_update_auto_categorize_visibility();
        if (w->lyric_sync) w->lyric_sync->_update_sync_lyrics_visibility();
        if (w->device_commands) w->device_commands->refresh_device_profiles();
        w->apply_ui_settings();
        // Audio last: reopening the device is the step that may fail.
        const QSettings s;
        const QVariant device = s.value(QStringLiteral("audio_device_index"));
        std::optional<int> index;
        // A missing or empty setting leaves the index unset, which differs from device 0: a stored
        // "3" gives 3, a stored "0" gives 0, and "" gives nullopt.
        if (device.isValid() && !device.toString().isEmpty()) index = device.toInt();
        w->mixer->apply_settings(index, s.value(QStringLiteral("audio_sample_rate"), 44100).toInt(),
                                 s.value(QStringLiteral("audio_buffer_size"), 1024).toInt());
    };
    commands.refresh_plugin_ui = [w] {
        if (w && !w->is_shut_down()) w->refresh_plugin_ui();
    };
    commands.refresh_rig_data = [w] {
        if (w && !w->is_shut_down() && w->device_commands) w->device_commands->_refresh_block_labels();
    };
    commands.on_guide_voice_mode_changed = [w](const QString &mode) {
        if (w && !w->is_shut_down() && w->guides) w->guides->on_guide_voice_mode_changed(mode);
    };
    // Chart files and community charts.
    QPointer<WorkbenchCharts> charts(new WorkbenchCharts(wb));
    // The chart commands guard their own object, separately from the widget.
    commands.export_chart = [charts] {
        if (charts) charts->export_arrangement();
    };
    commands.import_chart = [charts] {
        if (charts) charts->import_arrangement();
    };
    commands.import_chart_file = [charts](const QString &path) {
        if (charts) charts->import_arrangement_file(path);
    };
    commands.browse_community_charts = [charts] {
        if (charts) charts->browse_community_arrangements();
    };
    commands.share_community_chart = [charts] {
        if (charts) charts->share_community_chart();
    };
    commands.pause_autosave = [w] {
        if (w) w->pause_autosave_until_restart();
    };
    commands.export_song = [w] {
        // The export helper is tested as well as the widget, because it is a separate object that
        // may be absent.
        if (w && !w->is_shut_down() && w->exports) w->exports->process_song();
    };
    commands.export_as = [w] {
        if (w && !w->is_shut_down() && w->exports) w->exports->export_as_format();
    };
    commands.separate_song = [w] {
        if (w && !w->is_shut_down()) w->separate_song();
    };
    // The table is moved out here, so a new command has to be filled in above this line.
    window->set_workbench_commands(std::move(commands));
    return wb;
}

} // namespace qv
