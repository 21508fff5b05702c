#include "gui/downloader/downloader_widget.h"

#include "core/acquisition/direct_download_source.h"
#include "core/acquisition/download_folders.h"
#include "core/library/path_relocation.h"
#include "core/library/song_folder_marker.h"
#include "core/plugins/plugin_manager.h"
#include "core/util/fuzzy_ratio.h"
#include "gui/dialogs/name_review_dialog.h"
#include "gui/downloader/add_links_dialog.h"
#include "gui/theme/icons.h"
#include "gui/theme/theme.h"
#include "gui/widgets/checkable_table_widget.h"
#include "gui/widgets/file_dialogs.h"
#include "gui/widgets/flow_layout.h"
#include "gui/widgets/notify.h"

#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHash>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QPushButton>
#include <QSettings>
#include <QStyledItemDelegate>
#include <QThreadPool>
#include <QVBoxLayout>

#include <filesystem>
#include <system_error>

Q_LOGGING_CATEGORY(lcDownloader, "downloader")

namespace qv {

namespace {

QString q(const std::string &s) { return QString::fromStdString(s); }

// Cells are drawn without the focus rectangle.
class NoFocusCellDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override {
        QStyleOptionViewItem opt(option);
        opt.state &= ~QStyle::State_HasFocus;
        QStyledItemDelegate::paint(painter, opt, index);
    }
};

// The ten characters the search ignores.
QString search_form(const QString &text) {
    QString out = fold_for_search(text);
    static const QString stripped = QStringLiteral("'\"-,!?.()&");
    out.removeIf([](QChar c) { return stripped.contains(c); });
    return out;
}

Status move_folder(const QString &from, const QString &to) {
    std::error_code ec;
    std::filesystem::rename(std::filesystem::path(from.toStdU16String()), std::filesystem::path(to.toStdU16String()),
                            ec);
    if (ec) return fail(QString::fromLocal8Bit(ec.message().c_str()));
    return {};
}

QTableWidgetItem *make_item(const QString &text, Qt::ItemFlags flags) {
    auto *item = new QTableWidgetItem(text);
    item->setFlags(flags);
    return item;
}

} // namespace

DownloaderWidget::DownloaderWidget(QWidget *parent, PluginSourcesFn plugin_sources)
    : QWidget(parent), plugin_sources_(std::move(plugin_sources)) {
    threadpool = new QThreadPool(this);
    tracks_db = std::make_unique<TracksDatabase>();
    _build_sources();
    current_source = _default_source();
    build_ui();
    int index = 0;
    for (int i = 0; i < int(_source_order.size()); ++i)
        if (_source_order[i] == current_source) index = i;
    source_combo->setCurrentIndex(index);
    _on_source_changed(index);
    _reload_all();
}

DownloaderWidget::~DownloaderWidget() = default;

QString DownloaderWidget::get_download_dir(const QSettings &settings) { return qv::get_download_dir(settings); }

void DownloaderWidget::_build_sources() {
    std::vector<SourcePtr> all;
    all.push_back(std::make_shared<DirectDownloadSource>());
    // The Google Drive source joins here, before the plugins' sources.
    try {
        const auto plugin = plugin_sources_ ? plugin_sources_() : get_plugin_manager().get_download_sources();
        all.insert(all.end(), plugin.begin(), plugin.end());
    } catch (const std::exception &e) {
        qCWarning(lcDownloader, "Could not load plugin download sources: %s", e.what());
    }
    _source_order.clear();
    sources.clear();
    for (const SourcePtr &s : all) {
        if (!s || sources.count(s->id)) continue;  // the first of one id wins
        sources[s->id] = s;
        _source_order.push_back(s);
    }
}

SourcePtr DownloaderWidget::_default_source() const {
    for (const SourcePtr &s : _source_order)
        if (s->supports_library) return s;
    return _source_order.empty() ? nullptr : _source_order.front();
}

void DownloaderWidget::build_ui() {
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(Spacing::LARGE, Spacing::LARGE, Spacing::LARGE, Spacing::LARGE);
    outer->setSpacing(Spacing::LARGE);

    auto *top = new QHBoxLayout;
    top->setSpacing(Spacing::MEDIUM);
    auto *toolbar_host = new QWidget(this);
    auto *toolbar = new FlowLayout(toolbar_host, 0, 8, 6);

    auto *source_label = new QLabel(QStringLiteral("Source:"), toolbar_host);
    source_combo = new QComboBox(toolbar_host);
    // The flow layout tops its items: centre the label on the combo's line.
    source_label->setMinimumHeight(source_combo->sizeHint().height());
    source_label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    toolbar->addWidget(source_label);
    for (const SourcePtr &s : _source_order) source_combo->addItem(q(s->display_name), q(s->id));
    toolbar->addWidget(source_combo);

    refresh_btn = new QPushButton(QStringLiteral("Load Tracks"), toolbar_host);
    toolbar->addWidget(refresh_btn);
    add_links_btn = new QPushButton(QStringLiteral("+ Add Song from Links"), toolbar_host);
    toolbar->addWidget(add_links_btn);
    picker_btn = new QPushButton(toolbar_host);
    toolbar->addWidget(picker_btn);
    download_btn = new QPushButton(QStringLiteral("Download Selected"), toolbar_host);
    download_btn->setProperty("class", QStringLiteral("primary"));
    toolbar->addWidget(download_btn);
    search_input = new QLineEdit(toolbar_host);
    search_input->setPlaceholderText(QStringLiteral("Search songs or artists..."));
    search_input->setMaximumWidth(220);
    toolbar->addWidget(search_input);
    select_all_btn = new QPushButton(QStringLiteral("Select All Visible"), toolbar_host);
    toolbar->addWidget(select_all_btn);
    deselect_all_btn = new QPushButton(QStringLiteral("Deselect All"), toolbar_host);
    toolbar->addWidget(deselect_all_btn);
    folder_btn = new QPushButton(icons::icon(QStringLiteral("folder")), QStringLiteral("Folder"), toolbar_host);
    folder_btn->setToolTip(QStringLiteral("Choose where downloads are saved"));
    toolbar->addWidget(folder_btn);
    split_btn = new QPushButton(icons::icon(QStringLiteral("layers")), QStringLiteral("Split a Song into Stems…"), toolbar_host);
    split_btn->setToolTip(QStringLiteral(
        "Turn any single audio file into a six-stem multitrack (vocals, drums, bass, guitar, piano, other)"));
    toolbar->addWidget(split_btn);

    top->addWidget(toolbar_host, 1);
    count_label = new QLabel(QStringLiteral("0 tracks"), this);
    count_label->setStyleSheet(label_style(css(Colors::TEXT_SECONDARY), Fonts::SIZE_BODY));
    top->addWidget(count_label, 0, Qt::AlignTop | Qt::AlignRight);
    outer->addLayout(top);

    table = new CheckableTableWidget(0, 4, this);
    table->setHorizontalHeaderLabels({QString(), QStringLiteral("Title"), QStringLiteral("Artist"), QStringLiteral("Status")});
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setAlternatingRowColors(true);
    table->verticalHeader()->setVisible(false);
    table->setItemDelegate(new NoFocusCellDelegate(table));
    table->setContextMenuPolicy(Qt::CustomContextMenu);
    QHeaderView *header = table->horizontalHeader();
    header->setSectionResizeMode(COL_TICK, QHeaderView::Fixed);
    table->setColumnWidth(COL_TICK, 40);
    header->setSectionResizeMode(COL_TITLE, QHeaderView::Stretch);
    header->setSectionResizeMode(COL_ARTIST, QHeaderView::Interactive);
    table->setColumnWidth(COL_ARTIST, 180);
    header->setSectionResizeMode(COL_STATUS, QHeaderView::Fixed);
    table->setColumnWidth(COL_STATUS, 200);
    // No sort until the user picks a column: rows keep the merge order.
    header->setSortIndicator(-1, Qt::AscendingOrder);
    header->setSortIndicatorShown(true);
    table->setSortingEnabled(true);
    outer->addWidget(table, 1);

    connect(source_combo, &QComboBox::currentIndexChanged, this, &DownloaderWidget::_on_source_changed);
    connect(add_links_btn, &QPushButton::clicked, this, &DownloaderWidget::add_song_from_links);
    connect(picker_btn, &QPushButton::clicked, this, &DownloaderWidget::open_source_picker);
    connect(download_btn, &QPushButton::clicked, this, &DownloaderWidget::download_selected);
    connect(search_input, &QLineEdit::textChanged, this, &DownloaderWidget::filter_library);
    connect(select_all_btn, &QPushButton::clicked, this, &DownloaderWidget::select_all_visible);
    connect(deselect_all_btn, &QPushButton::clicked, this, &DownloaderWidget::deselect_all);
    connect(folder_btn, &QPushButton::clicked, this, &DownloaderWidget::choose_download_folder);
    connect(split_btn, &QPushButton::clicked, this, &DownloaderWidget::request_split_song);
    connect(table, &QTableWidget::itemChanged, this, &DownloaderWidget::_on_song_cell_edited);
}

void DownloaderWidget::_on_source_changed(int index) {
    if (index >= 0 && index < int(_source_order.size())) current_source = _source_order[index];
    const bool library = current_source && current_source->supports_library;
    const QString picker = current_source ? q(current_source->picker_label) : QString();
    refresh_btn->setVisible(library);
    add_links_btn->setVisible(!library && picker.isEmpty());
    picker_btn->setVisible(!library && !picker.isEmpty());
    picker_btn->setText(picker);
}

void DownloaderWidget::reload_sources() {
    _build_sources();
    current_source = _default_source();
    {
        const QSignalBlocker block(source_combo);
        source_combo->clear();
        int index = 0;
        for (int i = 0; i < int(_source_order.size()); ++i) {
            source_combo->addItem(q(_source_order[i]->display_name), q(_source_order[i]->id));
            if (_source_order[i] == current_source) index = i;
        }
        source_combo->setCurrentIndex(index);
    }
    _on_source_changed(source_combo->currentIndex());
    _reload_all();
}

void DownloaderWidget::_reload_all() {
    _load_cached_library();
    _scan_downloaded();
    _rebuild_songs();
}

void DownloaderWidget::_load_cached_library() {
    _library_songs.clear();
    SourcePtr library;
    for (const SourcePtr &s : _source_order)
        if (s->supports_library) {
            library = s;
            break;
        }
    // The cache is a catalogue: shown only while a library source is there.
    if (!library) return;
    const auto has = tracks_db->has_tracks();
    if (!has) {
        qCDebug(lcDownloader, "Could not load cached tracks: %s", qUtf8Printable(has.error()));
        return;
    }
    if (!*has) return;
    const auto songs = tracks_db->load_tracks();
    if (!songs) {
        qCDebug(lcDownloader, "Could not load cached tracks: %s", qUtf8Printable(songs.error()));
        return;
    }
    for (SongInfo s : *songs) {
        s.source = library->id;
        _library_songs.push_back(std::make_shared<SongInfo>(std::move(s)));
    }
    if (current_source && current_source->supports_library) refresh_btn->setText(QStringLiteral("Refresh Tracks"));
}

void DownloaderWidget::_scan_downloaded() {
    _downloaded_songs.clear();
    for (SongInfo &s : scan(get_download_dir(QSettings())))
        _downloaded_songs.push_back(std::make_shared<SongInfo>(std::move(s)));
}

void DownloaderWidget::_rebuild_songs() {
    std::vector<SongPtr> result;
    QHash<QString, SongPtr> by_url;
    QHash<QString, SongPtr> by_name;
    for (const auto *layer : {&_library_songs, &_downloaded_songs, &_adhoc_songs}) {
        for (const SongPtr &song : *layer) {
            const QString uk = url_key(*song);
            const QString nk = name_key(*song);
            SongPtr kept = uk.isEmpty() ? nullptr : by_url.value(uk);
            if (!kept) kept = by_name.value(nk);
            if (kept) {
                // A name the user gave wins over the catalogue's; the kept
                // song keeps its url, id and source.
                if (song->renamed_by_user && !kept->renamed_by_user) {
                    kept->title = song->title;
                    kept->artist = song->artist;
                    kept->renamed_by_user = true;
                    by_name.insert(name_key(*kept), kept);
                }
                if (!uk.isEmpty() && !by_url.contains(uk)) by_url.insert(uk, kept);
                continue;
            }
            if (!uk.isEmpty()) by_url.insert(uk, song);
            by_name.insert(nk, song);
            result.push_back(song);
        }
    }
    _populate_table(result);
}

void DownloaderWidget::set_status_cell(int row, const SongInfo &song) {
    const bool done = is_downloaded(get_download_dir(QSettings()), song);
    QTableWidgetItem *cell = table->item(row, COL_STATUS);
    if (!cell) {
        cell = make_item(QString(), Qt::ItemIsEnabled | Qt::ItemIsSelectable);
        table->setItem(row, COL_STATUS, cell);
    }
    cell->setText(done ? QStringLiteral("Downloaded") : QStringLiteral("Ready"));
    cell->setForeground(QColor(done ? Colors::SUCCESS : Colors::TEXT_PRIMARY));
}

void DownloaderWidget::_populate_table(const std::vector<SongPtr> &songs) {
    songs_data = songs;
    table->setSortingEnabled(false);
    {
        const QSignalBlocker block(table);
        table->setRowCount(0);
        table->setRowCount(int(songs_data.size()));
        const Qt::ItemFlags editable = Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsEditable;
        for (int i = 0; i < int(songs_data.size()); ++i) {
            const SongInfo &song = *songs_data[i];
            QTableWidgetItem *tick = make_item(QString(), Qt::ItemIsUserCheckable | Qt::ItemIsEnabled | Qt::ItemIsSelectable);
            tick->setCheckState(Qt::Unchecked);
            table->setItem(i, COL_TICK, tick);
            QTableWidgetItem *title = make_item(q(song.title), editable);
            title->setData(Qt::UserRole, i);
            title->setToolTip(QStringLiteral("Double-click to rename"));
            table->setItem(i, COL_TITLE, title);
            QTableWidgetItem *artist = make_item(q(song.artist), editable);
            artist->setToolTip(QStringLiteral("Double-click to edit the artist"));
            table->setItem(i, COL_ARTIST, artist);
            set_status_cell(i, song);
        }
    }
    table->setSortingEnabled(true);
    _update_count_label();
    filter_library(search_input->text());
}

void DownloaderWidget::_update_count_label() {
    const int total = table->rowCount();
    int visible = 0;
    for (int r = 0; r < total; ++r) visible += table->isRowHidden(r) ? 0 : 1;
    count_label->setText(visible == total ? QStringLiteral("%1 tracks").arg(total)
                                          : QStringLiteral("%1 / %2 tracks").arg(visible).arg(total));
}

bool DownloaderWidget::_fuzzy_match(const QString &query, const QString &field) {
    const QString needle = search_form(query);
    const QString hay = search_form(field);
    if (hay.contains(needle)) return true;
    return fuzzy::partial_ratio(needle, hay) >= 90.0;
}

void DownloaderWidget::filter_library(const QString &text) {
    for (int r = 0; r < table->rowCount(); ++r) {
        bool show = text.isEmpty();
        if (!show) {
            const QTableWidgetItem *title = table->item(r, COL_TITLE);
            const QTableWidgetItem *artist = table->item(r, COL_ARTIST);
            show = (title && _fuzzy_match(text, title->text())) || (artist && _fuzzy_match(text, artist->text()));
        }
        table->setRowHidden(r, !show);
    }
    _update_count_label();
}

SongPtr DownloaderWidget::song_at_row(int row) const {
    const QTableWidgetItem *title = table->item(row, COL_TITLE);
    if (!title) return nullptr;
    bool ok = false;
    const int index = title->data(Qt::UserRole).toInt(&ok);
    if (!ok || index < 0 || index >= int(songs_data.size())) return nullptr;
    return songs_data[index];
}

std::vector<int> DownloaderWidget::ticked_rows() const {
    std::vector<int> rows;
    for (int r = 0; r < table->rowCount(); ++r)
        if (const QTableWidgetItem *tick = table->item(r, COL_TICK); tick && tick->checkState() == Qt::Checked)
            rows.push_back(r);
    return rows;
}

void DownloaderWidget::select_all_visible() {
    for (int r = 0; r < table->rowCount(); ++r)
        if (!table->isRowHidden(r))
            if (QTableWidgetItem *tick = table->item(r, COL_TICK)) tick->setCheckState(Qt::Checked);
}

void DownloaderWidget::deselect_all() {
    for (int r = 0; r < table->rowCount(); ++r)
        if (QTableWidgetItem *tick = table->item(r, COL_TICK)) tick->setCheckState(Qt::Unchecked);
}

void DownloaderWidget::download_selected() {
    const std::vector<int> rows = ticked_rows();
    if (rows.empty()) {
        warning_box(this, QStringLiteral("Selection"), QStringLiteral("Please select songs to download."));
        return;
    }
    start_downloads(rows);
}

void DownloaderWidget::start_downloads(const std::vector<int> &rows) {
    qCInfo(lcDownloader, "%d songs asked for; downloads are not available in this build", int(rows.size()));
    toast_warning(QStringLiteral("Downloads unavailable"),
                  QStringLiteral("Downloading songs is not available in this build."));
}

void DownloaderWidget::choose_download_folder() {
    QSettings settings;
    const QString dir = choose_folder(this, QStringLiteral("Select Download Folder"), get_download_dir(settings));
    if (dir.isEmpty()) return;
    settings.setValue(QStringLiteral("download_path"), dir);
    _scan_downloaded();
    _rebuild_songs();
}

void DownloaderWidget::add_song_from_links() {
    AddLinksDialog dialog(this);
    if (run_dialog(dialog) != QDialog::Accepted) return;
    auto song = std::make_shared<SongInfo>(dialog.build_song());
    _adhoc_songs.push_back(song);
    _rebuild_songs();
    _reveal_keys({song_key(*song)});
}

void DownloaderWidget::open_source_picker() {
    if (!current_source) return;
    std::unique_ptr<SongPicker> picker;
    try {
        picker = current_source->create_picker(this);
    } catch (const std::exception &e) {
        qCWarning(lcDownloader, "Could not open the %s picker: %s", current_source->id.c_str(), e.what());
        error_dialog(this, QStringLiteral("Error"), QStringLiteral("Could not open the picker:\n") + QString::fromUtf8(e.what()));
        return;
    }
    if (!picker || !picker->exec()) return;
    const std::vector<SongInfo> picked = picker->selected_songs();
    if (picked.empty()) return;
    NameReviewDialog review(picked, this);
    if (run_dialog(review) != QDialog::Accepted) return;
    QSet<QString> keys;
    for (SongInfo s : review.songs()) {
        if (s.source.empty()) s.source = current_source->id;
        keys.insert(song_key(s));
        _adhoc_songs.push_back(std::make_shared<SongInfo>(std::move(s)));
    }
    _rebuild_songs();
    _reveal_keys(keys);
}

void DownloaderWidget::_reveal_keys(const QSet<QString> &keys) {
    // A picker may have sent the user to the system browser.
    if (QWidget *top = window()) {
        top->activateWindow();
        top->raise();
    }
    table->clearSelection();
    QTableWidgetItem *first = nullptr;
    for (int r = 0; r < table->rowCount(); ++r) {
        const SongPtr song = song_at_row(r);
        // A new song folded into an existing row (same name) shows as that row.
        if (!song || (!keys.contains(song_key(*song)) && !keys.contains(name_key(*song)))) continue;
        table->selectionModel()->select(table->model()->index(r, 0),
                                        QItemSelectionModel::Select | QItemSelectionModel::Rows);
        if (!first) first = table->item(r, COL_TITLE);
    }
    if (first) table->scrollToItem(first);
}

void DownloaderWidget::_on_song_cell_edited(QTableWidgetItem *item) {
    if (!item || (item->column() != COL_TITLE && item->column() != COL_ARTIST)) return;
    const SongPtr song = song_at_row(item->row());
    if (!song) return;
    const int column = item->column();
    const std::string old_title = song->title;
    const std::string old_artist = song->artist;
    const bool old_flag = song->renamed_by_user;
    const QString old_key = song_key(*song);
    const QString old_folder = resolve_song_folder(get_download_dir(QSettings()), *song);

    bool allowed = true;
    for (const auto &[worker, key] : _active_workers) {
        (void)worker;
        if (key == old_key && QFileInfo(old_folder).isDir()) {
            // Its files are still being written into the folder.
            toast_warning(QStringLiteral("Download in progress"),
                          QStringLiteral("“%1” is still downloading; rename it when it is done.")
                              .arg(QFileInfo(old_folder).fileName()));
            allowed = false;
            break;
        }
    }
    if (allowed) {
        const std::string text = item->text().trimmed().toStdString();
        if (column == COL_TITLE) song->title = text;
        else song->artist = text;
        song->renamed_by_user = true;
        allowed = _rename_download(*song, old_folder);
    }
    if (!allowed) {
        song->title = old_title;
        song->artist = old_artist;
        song->renamed_by_user = old_flag;
        const QSignalBlocker block(table);
        item->setText(q(column == COL_TITLE ? old_title : old_artist));
    }
    const QSignalBlocker block(table);
    set_status_cell(item->row(), *song);
}

bool DownloaderWidget::_rename_download(SongInfo &song, const QString &old_folder) {
    if (old_folder.isEmpty() || !QFileInfo(old_folder).isDir()) return true;
    const QString old_name = QFileInfo(old_folder).fileName();
    const QString new_name = song_folder_name(q(song.title), q(song.artist));
    const QString new_folder = QFileInfo(old_folder).dir().filePath(new_name);
    QString target = old_folder;
    // Both folders share one parent, so the names decide. A change of letter
    // case alone moves too (through a temporary name), on every platform.
    if (old_name != new_name) {
        const bool case_only = old_name.compare(new_name, Qt::CaseInsensitive) == 0;
        if (!case_only && QFileInfo::exists(new_folder)) {
            toast_warning(QStringLiteral("Name already used"),
                          QStringLiteral("“%1” already exists in your downloads folder.").arg(new_name));
            return false;
        }
        Status moved;
        if (case_only) {
            // On a file system that ignores case the new name is the old
            // folder itself: go through a free temporary name.
            const QString temp = old_folder + QStringLiteral(".renaming");
            moved = move_folder(old_folder, temp);
            if (moved) {
                moved = move_folder(temp, new_folder);
                if (!moved) (void)move_folder(temp, old_folder);
            }
        } else {
            moved = move_folder(old_folder, new_folder);
        }
        if (!moved) {
            qCWarning(lcDownloader, "Could not rename %s -> %s: %s", qUtf8Printable(old_folder),
                      qUtf8Printable(new_folder), qUtf8Printable(moved.error()));
            toast_warning(QStringLiteral("Could not rename the download"), old_name + QStringLiteral(": ") + moved.error());
            return false;
        }
        target = new_folder;
        // Library projects made from this download keep finding its stems.
        const QString root = QSettings().value(QStringLiteral("project_root"), QString()).toString();
        if (!root.isEmpty()) {
            const int n = relocate_library(QDir(root).filePath(QStringLiteral("_StagingDB")), {{old_folder, new_folder}});
            if (n > 0) qCInfo(lcDownloader, "Rebased %d library files onto %s", n, qUtf8Printable(new_folder));
        }
    }
    write_marker(target, song);
    restamp_metadata(target, song);
    return true;
}

} // namespace qv
