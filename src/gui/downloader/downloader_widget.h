#pragma once
// The Downloader tab: the download sources, and one table of songs merged
// from three layers: the catalogue of a library source (from the catalogue
// cache), the song folders of the downloads folder, and the songs picked
// since start. Songs are ticked here and downloaded in parallel. GUI thread
// only; downloads and library fetches reach it through queued signals.
#include "core/acquisition/tracks_database.h"
#include "core/plugins/plugin_api.h"

#include <QSet>
#include <QString>
#include <QWidget>

#include <functional>
#include <map>
#include <memory>
#include <vector>

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSettings;
class QTableWidgetItem;
class QThreadPool;

namespace qv {

class CheckableTableWidget;

using SongPtr = std::shared_ptr<SongInfo>;
using SourcePtr = std::shared_ptr<DownloadSource>;

class DownloaderWidget : public QWidget {
    Q_OBJECT
public:
    // The download sources plugins registered; the default asks the plugin
    // manager (tests hand in their own).
    using PluginSourcesFn = std::function<std::vector<SourcePtr>()>;

    enum Column { COL_TICK = 0, COL_TITLE = 1, COL_ARTIST = 2, COL_STATUS = 3 };

    explicit DownloaderWidget(QWidget *parent = nullptr, PluginSourcesFn plugin_sources = {});
    ~DownloaderWidget() override;

    static QString get_download_dir(const QSettings &settings);
    // Rebuilds the source list (after plugins changed) and every layer.
    void reload_sources();

    // Layers and the merged list; a row's Title cell holds its index here.
    std::vector<SongPtr> _library_songs;
    std::vector<SongPtr> _downloaded_songs;
    std::vector<SongPtr> _adhoc_songs;
    std::vector<SongPtr> songs_data;

    std::vector<SourcePtr> _source_order;
    std::map<std::string, SourcePtr> sources;
    SourcePtr current_source;
    std::unique_ptr<TracksDatabase> tracks_db;
    QThreadPool *threadpool = nullptr;
    // Running downloads and the key of the song each one fetches.
    std::map<QObject *, QString> _active_workers;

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
    void _reveal_keys(const QSet<QString> &keys);
    void _on_song_cell_edited(QTableWidgetItem *item);
    // Whether the song's new name may stand; moves its folder when it has one.
    bool _rename_download(SongInfo &song, const QString &old_folder);
    // The song behind a table row, or null.
    SongPtr song_at_row(int row) const;
    // Ticked rows in table order, hidden ones included.
    std::vector<int> ticked_rows() const;

    static bool _fuzzy_match(const QString &query, const QString &field);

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

protected:
    // Hands the ticked rows to the download flow.
    virtual void start_downloads(const std::vector<int> &rows);

private:
    void build_ui();
    void set_status_cell(int row, const SongInfo &song);

    PluginSourcesFn plugin_sources_;
};

} // namespace qv
