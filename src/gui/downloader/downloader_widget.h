#pragma once
// The Downloader tab: the download sources, and one table of songs merged
// from three layers: the catalogue of a library source (from the catalogue
// cache), the song folders of the downloads folder, and the songs picked
// since start. Songs are ticked here and downloaded in parallel. GUI thread
// only; downloads and library fetches reach it through queued signals.
#include "core/acquisition/song_download_worker.h"
#include "core/acquisition/tracks_database.h"
#include "core/app/timer_scheduler.h"
#include "core/plugins/plugin_api.h"

#include <QSet>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <QColor>

#include <functional>
#include <map>
#include <set>
#include <memory>
#include <optional>
#include <vector>

class QComboBox;
class QFrame;
class QLabel;
class QLineEdit;
class QMenu;
class QProgressBar;
class QPushButton;
class QSettings;
class QTableWidgetItem;
class QThreadPool;
class QTimer;

namespace qv {

class CheckableTableWidget;
class LibraryFetchThread;

// A table cell a download reports to, and whether it still exists: a fill
// deletes every cell, and a late report must not touch a deleted one.
struct CellRef {
    QTableWidgetItem *item = nullptr;
    std::shared_ptr<const bool> alive;
    bool valid() const { return item && alive && *alive; }
};

// One press of "Download Selected": its task and its own counts, so batches
// that overlap each end their own task.
struct DownloadBatch {
    QString task_id;
    int total = 0;
    int ended = 0;
    int failed = 0;
    QString first_error;
    // One line for each song that failed or went without stems: the task
    // then completes with these as warnings.
    QStringList warnings;
};

using SongPtr = std::shared_ptr<SongInfo>;
using SourcePtr = std::shared_ptr<DownloadSource>;

class DownloaderWidget : public QWidget {
    Q_OBJECT
public:
    // The download sources plugins registered; the default asks the plugin
    // manager (tests hand in their own).
    using PluginSourcesFn = std::function<std::vector<SourcePtr>()>;

    enum Column { COL_TICK = 0, COL_TITLE = 1, COL_ARTIST = 2, COL_STATUS = 3 };

    // `timers`: the scheduler of the refresh bar's delayed hide (tests hand
    // in a fake); null uses Qt timers.
    explicit DownloaderWidget(QWidget *parent = nullptr, PluginSourcesFn plugin_sources = {},
                              std::shared_ptr<TimerScheduler> timers = nullptr);
    ~DownloaderWidget() override;

    static QString get_download_dir(const QSettings &settings);
    // Rebuilds the source list (after plugins changed) and every layer.
    void reload_sources();

    // Layers and the merged list; a row's Title cell holds its index here.
    std::vector<SongPtr> _library_songs;
    std::vector<SongPtr> _downloaded_songs;
    std::vector<SongPtr> _adhoc_songs;
    std::vector<SongPtr> songs_data;
    // Picked songs whose links meet a row of another layer by name alone:
    // a row of their own until their download is done (`_links_landed`).
    std::set<const SongInfo *> _own_link_rows;
    std::set<SongPtr> _links_landed;

    std::vector<SourcePtr> _source_order;
    std::map<std::string, SourcePtr> sources;
    SourcePtr current_source;
    std::unique_ptr<TracksDatabase> tracks_db;
    QThreadPool *threadpool = nullptr;
    // Downloads queued or running, with the key of the song each one fetches
    // and the status cell it reports to.
    struct ActiveDownload {
        std::shared_ptr<SongDownloadWorker> worker;
        QString key;
        CellRef status;
    };
    std::map<SongDownloadWorker *, ActiveDownload> _active_workers;
    std::shared_ptr<DownloadBatch> _download_batch;  // the latest batch
    // Where the stem hashing threads run, and what the precompute runs
    // (tests put their own in).
    PrecomputeThreads *hash_threads = &marker_hash_threads();
    std::function<void(PrecomputeRunner &)> precompute_setup;

    // Library refresh and the verification banner.
    QProgressBar *refresh_progress = nullptr;
    double _progress_display = 0.0;
    double _progress_target = 0.0;
    QTimer *_progress_timer = nullptr;
    LibraryFetchThread *fetch_thread = nullptr;
    std::shared_ptr<VerificationCoordinator> _coordinator;
    QFrame *verify_banner = nullptr;
    QLabel *verify_subtitle = nullptr;
    QPushButton *verify_done_btn = nullptr;

    QComboBox *source_combo = nullptr;
    QPushButton *refresh_btn = nullptr;
    QPushButton *add_links_btn = nullptr;
    QPushButton *picker_btn = nullptr;
    QPushButton *download_btn = nullptr;
    QLineEdit *search_input = nullptr;
    QPushButton *select_all_btn = nullptr;
    QPushButton *deselect_all_btn = nullptr;
    QPushButton *folder_btn = nullptr;
    QPushButton *split_btn = nullptr;
    QLabel *count_label = nullptr;
    CheckableTableWidget *table = nullptr;

    // Pieces of the tab, public for the tabs that extend it and for tests.
    void _build_sources();
    SourcePtr _default_source() const;
    void _on_source_changed(int index);
    void _reload_all();
    void _load_cached_library();
    void _scan_downloaded();
    void _rebuild_songs();
    void _populate_table(const std::vector<SongPtr> &songs);
    void _update_count_label();
    // `own_row`: a song shown on a row of its own beside another of its
    // name, revealed alone.
    void _reveal_keys(const QSet<QString> &keys, const SongInfo *own_row = nullptr);
    void _on_song_cell_edited(QTableWidgetItem *item);
    // Whether the song's new name may stand; moves its folder when it has one.
    bool _rename_download(SongInfo &song, const QString &old_folder);
    // The song behind a table row, or null.
    SongPtr song_at_row(int row) const;
    // Ticked rows in table order, hidden ones included.
    std::vector<int> ticked_rows() const;

    static bool _fuzzy_match(const QString &query, const QString &field);

    // Downloads.
    bool is_downloading(const QString &song_key) const;
    // Whether a running or queued download reports to this status cell.
    bool is_downloading_into(const QTableWidgetItem *status_cell) const;
    void _set_status(const CellRef &cell, const QString &text, std::optional<QColor> color = std::nullopt,
                     std::optional<QString> tooltip = std::nullopt);
    // One more song of the batch has ended: `failed` when nothing came down
    // (`error` says why); `warning`, what the batch's notice says of a song
    // that failed or went without stems.
    void _advance_task(const std::shared_ptr<DownloadBatch> &batch, bool failed, const QString &error = {},
                       const QString &warning = {});
    // The row's context menu, or null over no row (show_context_menu runs it).
    std::unique_ptr<QMenu> context_menu_for_row(int row);
    void open_in_workbench(const SongInfo &song);
    void open_in_file_manager(const SongInfo &song);

    // Library refresh.
    void _start_refresh_progress();
    void _on_fetch_progress(int percent, const QString &message);
    void _tick_refresh_progress();
    void _finish_refresh_progress();
    void _abort_refresh_progress();

    // Verification banner.
    void _wire_current_coordinator();

signals:
    void request_open_project(const QString &song_folder);
    void request_split_song();
    void verification_required(const QString &label);
    void verification_cleared();

public slots:
    void filter_library(const QString &text);
    void select_all_visible();
    void deselect_all();
    void download_selected();
    void choose_download_folder();
    void add_song_from_links();
    void open_source_picker();
    void show_context_menu(const QPoint &pos);
    void refresh_library();
    void _on_verification_required(const QString &label);
    void _on_verification_cleared();
    void _on_verification_confirmed();

public:
    // Downloads the ticked rows, one pool task per song.
    virtual void start_downloads(const std::vector<int> &rows);

private:
    struct HookTarget;

    void build_ui();
    QFrame *_build_verification_banner();
    void _wire_verification_coordinator();
    void set_status_cell(int row, const SongInfo &song, const QString &download_dir);
    void on_download_finished(const SongInfo &song, const QString &download_dir, const CellRef &status,
                              const CellRef &tick, const std::shared_ptr<DownloadBatch> &batch,
                              const QString &message, const QStringList &failed_stems);
    void on_download_error(const SongInfo &song, const QString &error, const CellRef &status,
                           const std::shared_ptr<DownloadBatch> &batch);
    void on_library_fetched(const std::vector<SongInfo> &songs, const std::string &source_id);
    void on_library_error(const QString &error);
    void clear_rows();

    PluginSourcesFn plugin_sources_;
    std::shared_ptr<TimerScheduler> timers_;
    std::shared_ptr<HookTarget> hook_target_;
    std::optional<TimerScheduler::TimerId> hide_timer_;
};

} // namespace qv
