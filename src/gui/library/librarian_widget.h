#pragma once
// The Library tab: every song project of the project root in one table
// beside a sidebar of folders and playlists, with search, ticks for export
// (in the order they were ticked) and the Bus Routing panel.
#include "core/app/timer_scheduler.h"
#include "core/export/st4b_compiler.h"
#include "core/library/library_index.h"
#include "core/library/library_repair.h"
#include "gui/library/song_table.h"

#include <QDateTime>
#include <QListWidget>
#include <QPoint>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QCheckBox;
class QComboBox;
class QFrame;
class QMenu;
class QLabel;
class QLineEdit;
class QPushButton;
class QSplitter;
class QThreadPool;

namespace qv {

class BusRoutingPanel;
class BatchFormatExportWorker;
class BatchStereoMixWorker;
class ExportWorker;
class LibraryRepairWorker;
struct RepairResult;

// Folder list that takes songs dropped from the table.
class DroppableFolderList : public QListWidget {
    Q_OBJECT
public:
    explicit DroppableFolderList(QWidget *parent = nullptr);
    static constexpr int FOLDER_ID_ROLE = Qt::UserRole;

signals:
    void songs_dropped_on_folder(const QList<int> &rows, const QString &folder_id);

protected:
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dragMoveEvent(QDragMoveEvent *event) override;
    void dropEvent(QDropEvent *event) override;
};

class LibrarianWidget : public QWidget {
    Q_OBJECT
public:
    enum Column {
        COL_TICK = SongTableModel::COL_TICK,
        COL_NAME = SongTableModel::COL_NAME,
        COL_TITLE = SongTableModel::COL_TITLE,
        COL_ARTIST = SongTableModel::COL_ARTIST,
        COL_MODIFIED = SongTableModel::COL_MODIFIED,
        COL_EXPORTED = SongTableModel::COL_EXPORTED,
        COL_ACTIONS = SongTableModel::COL_ACTIONS,
    };
    static constexpr int ENTRY_ROLE = SongTableModel::ENTRY_ROLE;
    static constexpr int SEARCH_TEXT_ROLE = SongTableModel::SEARCH_TEXT_ROLE;
    static constexpr int PLAYLIST_ID_ROLE = Qt::UserRole;

    explicit LibrarianWidget(QWidget *parent = nullptr, std::shared_ptr<TimerScheduler> timers = {});
    ~LibrarianWidget() override;

    // Reads the library in the background: the index file, then the song
    // folders (states read side by side), and fills the lists and the table
    // in one step when done. On a first load the songs the index file knows
    // are shown as soon as it is read. The index's saves are written on the
    // same background queue, in order.
    void load_songs();
    // Whether a load is under way (its last step not yet applied).
    bool loading() const { return loading_; }
    // Waits until the library's background reads and writes are done and
    // what they found is applied (tests, shutdown); false on time-out.
    bool _wait_for_library_io(int timeout_ms = 30000);
    LibraryIndex *_get_library_index();
    // The projects of a song in the index held in memory, reading nothing;
    // none before the first load is in or for another project root.
    std::optional<std::vector<SongEntry>> projects_for_song(const QString &title, const QString &artist) const;
    void _refresh_folder_list();
    void _refresh_playlist_list();
    void _refresh_song_table();
    void _populate_song_table(const std::vector<SongEntry> &songs);
    QString _get_song_path_for_row(int row) const;
    void _filter_song_table(const QString &text);
    void _update_song_count();
    void _update_selection_count();
    void _select_all();
    QStringList _checked_paths() const;
    QStringList _ordered_checked_paths() const;
    bool _ordering_matters() const;
    void _refresh_order_badges();
    void _toggle_routing_panel();
    QString _selected_target_id() const;
    void _show_folder(const QString &folder_id);
    void _show_playlist(const QString &playlist_id);

    // Folders, playlists and song commands. The menus are built by the
    // _build_… functions (null when nothing is under the pointer) and shown
    // at the pointer by the _show_… ones.
    QMenu *_build_context_menu(const QPoint &pos);
    QMenu *_build_folder_context_menu(const QPoint &pos);
    QMenu *_build_playlist_context_menu(const QPoint &pos);
    void _show_context_menu(const QPoint &pos);
    void _show_folder_context_menu(const QPoint &pos);
    void _show_playlist_context_menu(const QPoint &pos);
    void _create_folder();
    void _rename_folder(const QString &folder_id);
    void _delete_folder(const QString &folder_id);
    void _export_folder(const QString &folder_id);
    void _on_playlist_selected(QListWidgetItem *current, QListWidgetItem *previous);
    void _refresh_song_table_for_playlist(const QString &playlist_id);
    void _create_playlist();
    void _rename_playlist(const QString &playlist_id);
    void _delete_playlist(const QString &playlist_id);
    void _add_songs_to_playlist(const QStringList &staging_paths, const QString &playlist_id);
    void _move_in_playlist(const QString &playlist_id, int row, int delta);
    void _remove_from_playlist(const QString &playlist_id, const QList<int> &rows);
    void _move_songs_to_folder(const QStringList &staging_paths, const std::optional<QString> &folder_id);
    void _on_songs_dropped_on_folder(const QList<int> &rows, const QString &folder_id);
    void _show_keyword_editor(const QStringList &staging_paths);
    void _rename_song(const QString &staging_path);
    void _duplicate_project(const QString &staging_path);
    void _open_in_file_manager(const QString &path);
    void _toggle_selection(int row);
    void _open_export_diagnostics(const QString &staging_path);
    void _open_mass_export_diagnostics();

    // Library repair: downloads songs whose source audio is missing again.
    std::optional<KvUrlResolver> _build_kv_url_resolver();
    void _download_missing_audio(const QStringList &staging_paths);
    void _on_repair_finished(const QList<RepairResult> &results);
    QPointer<LibraryRepairWorker> _repair_worker;
    QString _repair_task_id;
    // Called on each repair thread before it starts (tests hand it their source).
    std::function<void(LibraryRepairWorker &)> repair_setup;

    // The export bar.
    void _on_export_format_changed(int index);
    void _on_merge_mode_toggled(bool ticked);
    void _browse_base_backup();
    void export_backup();
    void _export_paths(const QStringList &song_paths);
    void _start_export(St4bCompiler compiler, const QStringList &song_paths, const St4bConfig &version_config,
                       const std::optional<QString> &base_backup_path, const QString &mode);
    void _on_export_progress(int current, int total, const QString &item, const QString &status);
    void _on_export_finished(const QString &output_path, const QStringList &warnings = {});
    void _on_export_error(const QString &message);
    void _export_multi_format(const QString &target_id, const QStringList &song_paths);
    void export_stereo_mixes();
    void _on_stereo_mixes_finished(const QString &summary, const QList<QPair<QString, QString>> &failures,
                                   const QString &task_id);
    void _on_stereo_mixes_error(const QString &message, const QString &task_id);
    void _update_export_settings_label();
    // What a StageRizod export hands the package writer now.
    St4bConfig _version_config();

    std::vector<SongEntry> current_songs_data;
    std::optional<QString> _current_folder_id;
    std::optional<QString> _current_playlist_id;
    QStringList _check_order;

    QSplitter *main_splitter = nullptr;
    QSplitter *sidebar_splitter = nullptr;
    DroppableFolderList *folder_list = nullptr;
    QListWidget *playlist_list = nullptr;
    QPushButton *new_folder_button = nullptr;
    QPushButton *new_playlist_button = nullptr;
    QLineEdit *search_input = nullptr;
    QLabel *song_count_label = nullptr;
    QPushButton *refresh_button = nullptr;
    SongTableView *song_table = nullptr;
    SongTableModel *song_model = nullptr;
    QPushButton *routing_toggle = nullptr;
    BusRoutingPanel *routing_panel = nullptr;
    QFrame *bottom_bar = nullptr;
    QWidget *merge_row = nullptr;
    QLabel *selection_label = nullptr;
    QPushButton *select_all_button = nullptr;
    QComboBox *export_format_combo = nullptr;
    QCheckBox *chk_merge_mode = nullptr;
    QPushButton *btn_browse_backup = nullptr;
    QLabel *lbl_merge_path = nullptr;
    QCheckBox *chk_respect_mutes = nullptr;
    QPushButton *btn_stereo_mixes = nullptr;
    QComboBox *st_subformat_combo = nullptr;
    QPushButton *btn_export = nullptr;
    QPushButton *export_settings_label = nullptr;

    std::optional<QString> _base_backup_path;
    QPointer<ExportWorker> _export_worker;
    QString _export_task_id;
    QPointer<BatchFormatExportWorker> _format_export_worker;
    QPointer<BatchStereoMixWorker> _stereo_mix_worker;

signals:
    // A load's last step was applied.
    void songs_loaded();
    void request_edit(const QString &staging_path);
    // The export-settings link: the Settings window is the main window's.
    void request_export_settings();

protected:
    void showEvent(QShowEvent *event) override;

private:
    void build_ui();
    QWidget *build_sidebar();
    QWidget *build_song_column();
    QFrame *build_export_bar();
    void _on_tick_changed(int entry, bool ticked);
    void end_playlist_view();
    bool row_ticked(int row) const;
    void set_merge_label();
    void refresh_current_view();
    // What a row shows from the disk besides its entry: looked up with the
    // load (the state's time, each source stem's file), so filling the table
    // reads nothing.
    struct RowFacts {
        qint64 modified = 0;
        bool missing_audio = false;
    };
    using FactsByPath = QHash<QString, RowFacts>;
    static RowFacts facts_of(const SongEntry &e, const std::optional<QString> &download_root);
    static std::optional<QString> download_root();
    // The table's rows of `songs`, with facts the map lacks looked up and added.
    static SongRow row_of(const SongEntry &e, const RowFacts &facts, const QDateTime &now);
    static std::vector<SongRow> make_rows(const std::vector<SongEntry> &songs, FactsByPath &facts,
                                          const std::optional<QString> &download_root, const QDateTime &now);
    // What a background load found, with the All Songs table made ready.
    struct LoadResult {
        LibraryIndex index;
        FactsByPath facts;
        std::vector<SongEntry> songs;
        SongTableModel::Rows rows;
        std::vector<QString> search;
        // The rows these were compared with when they hold the same songs in
        // the same order (else none), and the entries that differ from them.
        SongTableModel::Rows base;
        std::vector<int> changed;
    };
    // Where a load's rows take their facts from: the disk, or, for the rows
    // of the index file shown at once on a first load, what the index kept
    // (the state's time; a missing-audio mark shows once the disk was read).
    enum class Facts { LookUp, FromIndex };
    // `base`: the rows shown, or none.
    static std::shared_ptr<LoadResult> prepare(const LibraryIndex &index, const std::optional<QString> &download_root,
                                               const QDateTime &now, const SongTableModel::Rows &base, Facts facts);
    // Applied on the GUI thread. None: the one shown is still right.
    void apply_load(quint64 serial, quint64 edits, std::shared_ptr<LoadResult> result, bool last);
    void show_rows(std::vector<SongEntry> songs, SongTableModel::Rows rows, std::vector<QString> search);
    // A load's rows over the same songs as shown: only the changed ones are redrawn.
    void show_changed_rows(LoadResult &result);
    bool all_songs_view() const;
    void attach_writer(LibraryIndex &index);

    std::shared_ptr<TimerScheduler> timers_;
    std::unique_ptr<LibraryIndex> _library_index;
    // Background reads and writes of the library, one at a time, in order.
    QThreadPool *io_ = nullptr;
    quint64 load_serial_ = 0;  // loads asked for
    quint64 applied_serial_ = 0;
    quint64 edits_ = 0;        // saves of the shown index handed to io_
    bool loading_ = false;
    FactsByPath facts_;
};

} // namespace qv
