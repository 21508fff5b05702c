#pragma once
// The program's one top-level window: the header over a stack of the four
// pages (Workbench, Library, Downloader, Rig), built once and kept for the
// whole run; the File and Help menus and the application commands; launch
// arguments; the Settings window and what changes after it; the close path.
// GUI thread only.
#include "core/util/result.h"

#include <QHash>
#include <QMainWindow>
#include <QVariantMap>
#include <QPointer>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <tuple>

class QAction;
class QLabel;
class QMenu;
class QStackedWidget;

namespace qv {

class HeaderBar;
class LibrarianWidget;
class RigWidget;
class TimerScheduler;
class WindowChrome;
namespace cloud {
class CloudMirrorWorker;
}

// A page whose area is not in this build: its icon and one line saying so.
class UnavailablePage : public QWidget {
    Q_OBJECT
public:
    UnavailablePage(const QString &label, const QString &icon_name, QWidget *parent = nullptr);
    QString message() const;

private:
    QString label_;
};

// What the window asks of its Workbench page. Every member stays empty while
// the build has no Workbench; the File entries that need one are disabled then.
// The Workbench page fills them where MainWindow::create_pages makes it.
struct WorkbenchCommands {
    std::function<bool()> has_unsaved_changes;
    // The open song's title; empty with no song.
    std::function<QString()> song_title;
    // The explicit save the File menu asks for: handed to the writer, its
    // outcome shown by the Workbench when the write has landed.
    std::function<void()> save_to_library;
    // The same, waiting for the write (the close prompt); a failure keeps the
    // window open when closing.
    std::function<Status()> save;
    // The close prompt's Discard: nothing more of the song's unsaved changes
    // is written, and a song never saved leaves no folder this run made for it
    // (a folder that was on disk before keeps its files).
    std::function<void()> discard;
    std::function<void()> shutdown;
    std::function<void()> load_import;
    // Single-song import with stem separation; asks for the file itself.
    std::function<void()> separate_song;
    std::function<void()> export_song;
    std::function<void()> export_as;
    std::function<void()> export_chart;
    std::function<void()> import_chart;
    std::function<void(const QString &)> import_chart_file;
    std::function<void()> browse_community_charts;
    std::function<void()> share_community_chart;
    std::function<void(const QString &)> load_project;
    std::function<void()> refresh_plugin_ui;
    std::function<void(const QString &)> on_guide_voice_mode_changed;
    // After Settings was saved: the interface settings, device profiles, AI
    // buttons and the audio settings handed to the engine.
    std::function<void()> apply_saved_settings;
    // After Rig-tab edits: the rig's labels and the device menus.
    std::function<void()> refresh_rig_data;
    // After a cloud restore: no autosave writes an older song over the restored files.
    std::function<void()> pause_autosave;
    // Before the close question: the Workbench's popups close so the question
    // stands alone over the song.
    std::function<void()> close_popups;
};

class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    enum Tab { WORKBENCH = 0, LIBRARY = 1, DOWNLOADER = 2, RIG = 3 };
    static constexpr int DEFAULT_WIDTH = 1440;
    static constexpr int DEFAULT_HEIGHT = 900;
    static constexpr int SCREEN_MARGIN = 60;
    static constexpr int MIN_WIDTH = 860;
    static constexpr int MIN_HEIGHT = 560;
    static constexpr int CREDITS_FETCH_DELAY_MS = 2000;

    // `timers`: where the deferred credits fetch waits (default: real timers).
    explicit MainWindow(QWidget *parent = nullptr, std::shared_ptr<TimerScheduler> timers = {});
    ~MainWindow() override;

    HeaderBar *header = nullptr;
    QStackedWidget *stack = nullptr;
    QWidget *workbench_widget = nullptr;
    LibrarianWidget *librarian_widget = nullptr;
    QWidget *downloader_widget = nullptr;
    RigWidget *rig_widget = nullptr;
    // Command id -> the action carrying its shortcut (the menu commands with
    // an id and the four view commands).
    QHash<QString, QAction *> actions;
    QMenu *file_menu = nullptr;
    QMenu *help_menu = nullptr;

    const WorkbenchCommands &workbench() const { return workbench_; }
    // Binds the Workbench's commands and enables the File entries they serve.
    void set_workbench_commands(WorkbenchCommands commands);

    // Selects the Workbench and opens the song folder in it.
    void load_song_into_workbench(const QString &song_path);
    // The File or Help entry with this text, or null.
    QAction *menu_action(const QString &text) const;
    // Whether the deferred credits fetch has started a worker.
    bool credits_fetch_started() const { return credits_fetch_started_; }

    // ---- the one cloud backup or restore job ----
    static constexpr int CONTINUOUS_INTERVAL_MS = 900000;
    static constexpr int CONTINUOUS_CATCH_UP_MS = 60000;
    static constexpr int CONTINUOUS_SOON_MS = 1500;
    static constexpr int CLOUD_CLOSE_WAIT_MS = 5000;
    // How long closing waits for key saves still queued for the password
    // store: past the OS store's own 20 s time-out, so a save that waits on
    // it ends (stored or failed) before the window goes.
    static constexpr int SECRET_CLOSE_WAIT_MS = 25000;
    int secret_close_wait_ms = SECRET_CLOSE_WAIT_MS;  // tests shorten it
    // Shown over the window while closing waits for the password store.
    QLabel *closing_note = nullptr;
    // Starts the job and returns its worker; none (and nothing started)
    // while a job runs.
    cloud::CloudMirrorWorker *run_cloud_mirror(const QString &action, const QVariantMap &payload, bool quiet = false);
    void cancel_cloud_mirror();
    bool cloud_mirror_busy() const;
    QString cloud_mirror_action() const;
    std::optional<std::tuple<QString, double, double>> cloud_mirror_last_progress() const;
    void trigger_continuous_backup_soon();
    int _apply_portable_settings(const QByteArray &settings_bytes);
    QVariantMap _cloud_backup_payload(bool skip_if_unchanged) const;
    void _maybe_continuous_backup();
    // Test seam: the signed-in check of the continuous backup.
    std::function<bool()> signed_in_check;

signals:
    void cloud_mirror_progress(const QString &stage, double done, double total);
    void cloud_mirror_finished(const QVariantMap &result);
    void cloud_mirror_failed(const QString &message);

public slots:
    void open_settings(const QString &section = QString());
    void open_rig_tab(const QString &page = QString());
    void check_settings();
    void show_about();
    void open_shortcut_editor();
    void handle_launch_args(const QStringList &args);
    void raise_to_front();
    // The title names the open song, marked " *" while the Workbench holds
    // unsaved changes, and the program once: "<song> * — Quivolt" ("Quivolt"
    // with no song). Window systems add the program's name to a title that
    // does not already end with it.
    void set_unsaved(bool unsaved);
    void refresh_title();
    // Shows a page from code: the stack first, then the header.
    void _switch_to_tab(int index);

protected:
    void closeEvent(QCloseEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    // The close path's wait for key saves still queued; what failed or did not
    // finish is told before the window goes.
    void finish_secret_saves();
    bool closing_ = false;
    void create_pages();
    void keep_toasts_clear();
    void create_menus();
    void register_commands();
    void apply_keymap();
    void start_credits_fetch();
    void install_window_chrome();
    void update_workbench_actions();
    void run_on_workbench(const std::function<void()> &command);
    void refresh_after_plugins_changed();
    void on_notification_route(const QString &route);
    void _init_continuous_mirror();
    void on_cloud_progress(const QString &stage, double done, double total);
    void on_cloud_success(const QVariantMap &result);
    void on_cloud_error(const QString &message);
    void clear_cloud_job();
    void stop_cloud_job_for_close();

    std::shared_ptr<TimerScheduler> timers_;
    WorkbenchCommands workbench_;
    bool unsaved_ = false;
    QHash<QString, QAction *> workbench_actions_;  // text -> action needing the Workbench
    bool credits_fetch_started_ = false;
    WindowChrome *chrome_ = nullptr;
    QPointer<cloud::CloudMirrorWorker> cloud_worker_;
    QString cloud_action_;
    bool cloud_quiet_ = false;
    std::optional<std::tuple<QString, double, double>> cloud_last_progress_;
    std::optional<QString> cloud_task_id_;
    bool quota_warned_ = false;
};

// The drag test of the custom frame: inside the header and not on any of its
// controls (buttons, the menu bar, the task indicator). `pos` is in the
// window's coordinates.
bool header_drag_test(QWidget *window, HeaderBar *header, const QPoint &pos);

} // namespace qv
