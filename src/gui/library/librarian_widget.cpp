#include "gui/library/librarian_widget.h"

#include "core/export/export_targets.h"
#include "core/library/library_repair.h"
#include "core/library/library_search.h"
#include "core/util/clock.h"
#include "core/util/json.h"
#include "gui/library/bus_routing_panel.h"
#include "gui/theme/icons.h"
#include "gui/theme/theme.h"
#include "gui/widgets/small_icon_button.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QDrag>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QMimeData>
#include <QMouseEvent>
#include <QPushButton>
#include <QSettings>
#include <QSignalBlocker>
#include <QSplitter>
#include <QVBoxLayout>

#include <set>

Q_LOGGING_CATEGORY(lcLibraryTab, "library.tab")

namespace qv {
namespace {

constexpr int FIRST_LOAD_DELAY_MS = 100;
const QString MISSING_AUDIO_TIP =
    QStringLiteral("Audio files are missing - right-click \u2192 Download missing audio");

QLabel *section_label(const QString &text, const QStringList &tip_lines, QWidget *parent) {
    auto *label = new QLabel(text, parent);
    label->setStyleSheet(label_style(css(Colors::TEXT_TERTIARY), Fonts::SIZE_SMALL, 600));
    label->setToolTip(tip_lines.join(u'\n'));
    return label;
}

QPushButton *plus_button(const QString &tip, QWidget *parent) {
    auto *b = new QPushButton(parent);
    b->setIcon(icons::icon(QStringLiteral("plus")));
    b->setIconSize(QSize(16, 16));
    b->setFixedSize(Sizes::ICON_BTN_SM, Sizes::ICON_BTN_SM);
    b->setToolTip(tip);
    b->setStyleSheet(QStringLiteral("QPushButton { padding: 0; min-width: 0; min-height: 0; }"));
    return b;
}

} // namespace

// ---- small classes --------------------------------------------------------------

QByteArray encode_song_rows(const QList<int> &rows) {
    ojson a = ojson::array();
    for (int r : rows) a.push_back(r);
    return QByteArray::fromStdString(a.dump());
}

std::optional<QList<int>> decode_song_rows(const QByteArray &data) {
    const auto doc = parse_json(data);
    if (!doc || !doc->is_array()) return std::nullopt;
    QList<int> rows;
    for (const ojson &v : *doc) {
        if (!v.is_number_integer()) return std::nullopt;
        rows << v.get<int>();
    }
    return rows;
}

TimestampItem::TimestampItem(const QString &text, qint64 timestamp) : QTableWidgetItem(text) {
    setData(Qt::UserRole, timestamp);
}

bool TimestampItem::operator<(const QTableWidgetItem &other) const {
    const QVariant a = data(Qt::UserRole), b = other.data(Qt::UserRole);
    return (a.isValid() ? a.toLongLong() : 0) < (b.isValid() ? b.toLongLong() : 0);
}

void NoFocusDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option,
                            const QModelIndex &index) const {
    QStyleOptionViewItem opt(option);
    opt.state &= ~QStyle::State_HasFocus;
    QStyledItemDelegate::paint(painter, opt, index);
}

void SongTableWidget::mousePressEvent(QMouseEvent *event) {
    press_point_.reset();
    const QModelIndex index = indexAt(event->position().toPoint());
    if (event->button() == Qt::LeftButton && !(index.isValid() && index.column() == TICK_COLUMN))
        press_point_ = event->position().toPoint();
    CheckableTableWidget::mousePressEvent(event);
}

void SongTableWidget::mouseMoveEvent(QMouseEvent *event) {
    if (!dragging() && press_point_ && (event->buttons() & Qt::LeftButton) &&
        (event->position().toPoint() - *press_point_).manhattanLength() >= QApplication::startDragDistance()) {
        press_point_.reset();
        std::set<int> rows;
        for (const QModelIndex &i : selectionModel()->selectedRows()) rows.insert(i.row());
        if (rows.empty()) return;
        auto *mime = new QMimeData;
        mime->setData(QString::fromLatin1(SONG_DRAG_MIME_TYPE),
                      encode_song_rows(QList<int>(rows.begin(), rows.end())));
        auto *drag = new QDrag(this);
        drag->setMimeData(mime);
        drag->exec(Qt::MoveAction);
        return;
    }
    CheckableTableWidget::mouseMoveEvent(event);
}

void SongTableWidget::mouseReleaseEvent(QMouseEvent *event) {
    if (event->button() == Qt::LeftButton) press_point_.reset();
    CheckableTableWidget::mouseReleaseEvent(event);
}

void SongTableWidget::mouseDoubleClickEvent(QMouseEvent *event) {
    // The second press of a double-click on a tick flips it again, as a
    // press does; it opens nothing.
    const QModelIndex index = indexAt(event->position().toPoint());
    if (event->button() == Qt::LeftButton && index.isValid() && index.column() == TICK_COLUMN) {
        mousePressEvent(event);
        return;
    }
    CheckableTableWidget::mouseDoubleClickEvent(event);
}

DroppableFolderList::DroppableFolderList(QWidget *parent) : QListWidget(parent) {
    setAcceptDrops(true);
    viewport()->setAcceptDrops(true);
    setDropIndicatorShown(true);
}

void DroppableFolderList::dragEnterEvent(QDragEnterEvent *event) {
    if (event->mimeData()->hasFormat(QString::fromLatin1(SONG_DRAG_MIME_TYPE))) {
        event->acceptProposedAction();
        return;
    }
    QListWidget::dragEnterEvent(event);
}

void DroppableFolderList::dragMoveEvent(QDragMoveEvent *event) {
    if (event->mimeData()->hasFormat(QString::fromLatin1(SONG_DRAG_MIME_TYPE))) {
        event->acceptProposedAction();
        return;
    }
    QListWidget::dragMoveEvent(event);
}

void DroppableFolderList::dropEvent(QDropEvent *event) {
    const QString type = QString::fromLatin1(SONG_DRAG_MIME_TYPE);
    if (!event->mimeData()->hasFormat(type)) {
        QListWidget::dropEvent(event);
        return;
    }
    event->acceptProposedAction();
    QListWidgetItem *target = itemAt(event->position().toPoint());
    if (!target) return;
    const auto rows = decode_song_rows(event->mimeData()->data(type));
    if (!rows) return;
    emit songs_dropped_on_folder(*rows, target->data(FOLDER_ID_ROLE).toString());
}

// ---- the tab --------------------------------------------------------------------

LibrarianWidget::LibrarianWidget(QWidget *parent, std::shared_ptr<TimerScheduler> timers)
    : QWidget(parent), timers_(timers ? std::move(timers) : std::make_shared<QtTimerScheduler>()) {
    _current_folder_id = ALL_SONGS_FOLDER_ID;
    build_ui();
    timers_->single_shot(FIRST_LOAD_DELAY_MS, [w = QPointer<LibrarianWidget>(this)] {
        if (w) w->load_songs();
    });
}

LibrarianWidget::~LibrarianWidget() = default;

void LibrarianWidget::build_ui() {
    auto *root = new QVBoxLayout(this);
    root->setContentsMargins(Spacing::LARGE, Spacing::LARGE, Spacing::LARGE, Spacing::LARGE);
    root->setSpacing(Spacing::MEDIUM);

    main_splitter = new QSplitter(Qt::Horizontal, this);
    main_splitter->setHandleWidth(4);
    main_splitter->addWidget(build_sidebar());
    main_splitter->addWidget(build_song_column());
    main_splitter->setSizes({180, 800});
    main_splitter->setCollapsible(0, false);
    main_splitter->setCollapsible(1, false);
    main_splitter->setStretchFactor(1, 1);
    root->addWidget(main_splitter, 1);
    root->addWidget(build_export_bar());
}

QWidget *LibrarianWidget::build_sidebar() {
    sidebar_splitter = new QSplitter(Qt::Vertical);
    sidebar_splitter->setHandleWidth(4);

    auto *folders = new QWidget;
    auto *fv = new QVBoxLayout(folders);
    fv->setContentsMargins(0, 0, 0, 0);
    fv->setSpacing(Spacing::SMALL);
    auto *fh = new QHBoxLayout;
    fh->addWidget(section_label(QStringLiteral("Folders"),
                                {QStringLiteral("Organize your projects - each project lives in exactly one folder."),
                                 QStringLiteral("Drag songs from the table onto a folder to move them."),
                                 QStringLiteral("(Folders are Quivolt-only; they don't affect exports.)")},
                                folders));
    fh->addStretch(1);
    new_folder_button = plus_button(QStringLiteral("Create new folder"), folders);
    fh->addWidget(new_folder_button);
    fv->addLayout(fh);
    folder_list = new DroppableFolderList(folders);
    folder_list->setContextMenuPolicy(Qt::CustomContextMenu);
    fv->addWidget(folder_list, 1);
    connect(folder_list, &QListWidget::currentItemChanged, this, [this](QListWidgetItem *item) {
        if (item) _show_folder(item->data(DroppableFolderList::FOLDER_ID_ROLE).toString());
    });
    connect(folder_list, &QListWidget::itemClicked, this, [this](QListWidgetItem *item) {
        const QString id = item->data(DroppableFolderList::FOLDER_ID_ROLE).toString();
        if (_current_playlist_id || _current_folder_id != id) _show_folder(id);
    });

    auto *playlists = new QWidget;
    auto *pv = new QVBoxLayout(playlists);
    pv->setContentsMargins(0, Spacing::SMALL, 0, 0);
    pv->setSpacing(Spacing::SMALL);
    auto *ph = new QHBoxLayout;
    ph->addWidget(section_label(
        QStringLiteral("Playlists"),
        {QStringLiteral("Ordered set lists - a song can appear in many playlists (or twice"),
         QStringLiteral("in one). Add songs via right-click \u2192 Add to Playlist; reorder with"),
         QStringLiteral("Move Up / Down inside the playlist view."),
         QStringLiteral("Exported as real Stage Rizod playlists on Backup and Merge.")},
        playlists));
    ph->addStretch(1);
    new_playlist_button = plus_button(QStringLiteral("Create new playlist"), playlists);
    ph->addWidget(new_playlist_button);
    pv->addLayout(ph);
    playlist_list = new QListWidget(playlists);
    playlist_list->setContextMenuPolicy(Qt::CustomContextMenu);
    pv->addWidget(playlist_list, 1);
    connect(playlist_list, &QListWidget::itemClicked, this, [this](QListWidgetItem *item) {
        const QString id = item->data(PLAYLIST_ID_ROLE).toString();
        if (_current_playlist_id != id) _show_playlist(id);
    });
    // Creating folders and playlists is not part of this build yet.
    new_folder_button->setEnabled(false);
    new_playlist_button->setEnabled(false);

    sidebar_splitter->addWidget(folders);
    sidebar_splitter->addWidget(playlists);
    sidebar_splitter->setSizes({300, 200});
    sidebar_splitter->setCollapsible(0, false);
    sidebar_splitter->setCollapsible(1, false);
    return sidebar_splitter;
}

QWidget *LibrarianWidget::build_song_column() {
    auto *column = new QWidget;
    auto *v = new QVBoxLayout(column);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(Spacing::SMALL);

    auto *search_row = new QHBoxLayout;
    search_row->setSpacing(Spacing::MEDIUM);
    search_input = new QLineEdit(column);
    search_input->setPlaceholderText(QStringLiteral("Search songs or artists..."));
    search_input->setClearButtonEnabled(true);
    search_row->addWidget(search_input, 1);
    song_count_label = new QLabel(QStringLiteral("0 songs"), column);
    song_count_label->setStyleSheet(label_style(css(Colors::TEXT_TERTIARY), Fonts::SIZE_BODY));
    search_row->addWidget(song_count_label);
    refresh_button = new QPushButton(QStringLiteral("Refresh"), column);
    refresh_button->setIcon(icons::icon(QStringLiteral("rotate-cw")));
    search_row->addWidget(refresh_button);
    v->addLayout(search_row);
    connect(search_input, &QLineEdit::textChanged, this, &LibrarianWidget::_filter_song_table);
    connect(refresh_button, &QPushButton::clicked, this, &LibrarianWidget::load_songs);

    song_table = new SongTableWidget(0, 7, column);
    song_table->setHorizontalHeaderLabels({QString(), QStringLiteral("Project Name"), QStringLiteral("Song Title"),
                                           QStringLiteral("Artist"), QStringLiteral("Modified"),
                                           QStringLiteral("Exported"), QStringLiteral("Actions")});
    QHeaderView *h = song_table->horizontalHeader();
    const std::pair<QHeaderView::ResizeMode, int> widths[] = {
        {QHeaderView::Fixed, 50},       {QHeaderView::Stretch, 0}, {QHeaderView::Stretch, 0},
        {QHeaderView::Interactive, 140}, {QHeaderView::Fixed, 108}, {QHeaderView::Fixed, 92},
        {QHeaderView::Fixed, 80}};
    for (int c = 0; c < 7; ++c) {
        h->setSectionResizeMode(c, widths[c].first);
        if (widths[c].second > 0) song_table->setColumnWidth(c, widths[c].second);
    }
    song_table->verticalHeader()->setVisible(false);
    song_table->verticalHeader()->setDefaultSectionSize(40);
    song_table->setShowGrid(false);
    song_table->setAlternatingRowColors(true);
    song_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    song_table->setSelectionMode(QAbstractItemView::ExtendedSelection);
    song_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    song_table->setItemDelegate(new NoFocusDelegate(song_table));
    song_table->setContextMenuPolicy(Qt::CustomContextMenu);
    song_table->setAcceptDrops(false);
    song_table->setSortingEnabled(true);
    h->setSortIndicatorShown(true);
    song_table->sortByColumn(COL_MODIFIED, Qt::DescendingOrder);
    v->addWidget(song_table, 1);
    connect(song_table, &QTableWidget::itemChanged, this, &LibrarianWidget::_on_check_item_changed);
    connect(song_table, &QTableWidget::cellDoubleClicked, this, [this] {
        const QString path = _get_song_path_for_row(song_table->currentRow());
        if (!path.isEmpty()) emit request_edit(path);
    });

    routing_toggle = new QPushButton(QStringLiteral("Bus Routing"), column);
    routing_toggle->setCheckable(true);
    routing_toggle->setChecked(true);
    routing_toggle->setIcon(icons::icon(QStringLiteral("chevron-down")));
    routing_toggle->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    v->addWidget(routing_toggle, 0, Qt::AlignLeft);
    connect(routing_toggle, &QPushButton::toggled, this, &LibrarianWidget::_toggle_routing_panel);

    routing_panel = new BusRoutingPanel(column);
    routing_panel->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    v->addWidget(routing_panel);
    return column;
}

QFrame *LibrarianWidget::build_export_bar() {
    bottom_bar = new QFrame(this);
    bottom_bar->setObjectName(QStringLiteral("librarianBottomBar"));
    bottom_bar->setStyleSheet(QStringLiteral("QFrame#librarianBottomBar { background: %1; border: none; "
                                             "border-top: 1px solid %2; }")
                                  .arg(css(Colors::SURFACE), css(Colors::BORDER)));
    auto *v = new QVBoxLayout(bottom_bar);
    v->setContentsMargins(12, 8, 12, 8);
    v->setSpacing(6);

    merge_row = new QWidget(bottom_bar);
    new QHBoxLayout(merge_row);
    merge_row->layout()->setContentsMargins(0, 0, 0, 0);
    merge_row->hide();
    v->addWidget(merge_row);

    auto *selection_row = new QHBoxLayout;
    selection_row->setSpacing(12);
    selection_label = new QLabel(QStringLiteral("0 songs selected"), bottom_bar);
    selection_label->setStyleSheet(label_style(css(Colors::TEXT_SECONDARY), Fonts::SIZE_BODY));
    selection_row->addWidget(selection_label);
    select_all_button = new QPushButton(QStringLiteral("Select All"), bottom_bar);
    selection_row->addWidget(select_all_button);
    selection_row->addStretch(1);
    v->addLayout(selection_row);
    connect(select_all_button, &QPushButton::clicked, this, &LibrarianWidget::_select_all);

    auto *command_row = new QHBoxLayout;
    command_row->addStretch(1);
    export_format_combo = new QComboBox(bottom_bar);
    export_format_combo->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    export_format_combo->setFixedHeight(40);
    export_format_combo->setToolTip(
        QStringLiteral("Where the selected songs go:\nStageRizod - .st4s song shares or a full .st4b backup\n"
                       "Other formats - the selected songs as one combined project (Reaper, Ableton) or a "
                       "stems folder each"));
    export_format_combo->addItem(QStringLiteral("StageRizod"), QStringLiteral("stagetraxx"));
    for (const auto &target : get_export_targets(false))
        export_format_combo->addItem(QString::fromStdString(target->display_name()),
                                     QString::fromStdString(target->id()));
    command_row->addWidget(export_format_combo);
    v->addLayout(command_row);
    connect(export_format_combo, &QComboBox::currentIndexChanged, this, [this] { _refresh_order_badges(); });
    return bottom_bar;
}

void LibrarianWidget::showEvent(QShowEvent *event) {
    QWidget::showEvent(event);
    _refresh_order_badges();
}

LibraryIndex *LibrarianWidget::_get_library_index() {
    const QString root = QSettings().value(QStringLiteral("project_root")).toString();
    if (root.isEmpty()) return nullptr;
    const QString staging = QDir(root).filePath(QStringLiteral("_StagingDB"));
    if (!_library_index || _library_index->staging_db_path != staging)
        _library_index = std::make_unique<LibraryIndex>(staging);
    return _library_index.get();
}

void LibrarianWidget::load_songs() {
    LibraryIndex *index = _get_library_index();
    if (!index) {
        song_table->setRowCount(0);
        current_songs_data.clear();
        _update_song_count();
        _update_selection_count();
        return;
    }
    index->load();
    index->sync_with_staging();
    if (Status s = index->save(); !s)
        qCWarning(lcLibraryTab, "Could not save the library index: %s", qUtf8Printable(s.error()));
    _refresh_folder_list();
    _refresh_playlist_list();
    _refresh_song_table();
}

void LibrarianWidget::end_playlist_view() {
    _current_playlist_id.reset();
    const QSignalBlocker block(playlist_list);
    playlist_list->clearSelection();
    playlist_list->setCurrentItem(nullptr);
}

void LibrarianWidget::_refresh_folder_list() {
    LibraryIndex *index = _get_library_index();
    const QSignalBlocker block(folder_list);
    folder_list->clear();
    if (!index) return;
    const auto songs = index->songs();
    QSet<QString> known;
    for (const SongEntry &e : songs) known.insert(e.staging_path);

    auto *all = new QListWidgetItem(QStringLiteral("All Songs (%1)").arg(songs.size()));
    QFont bold = all->font();
    bold.setBold(true);
    all->setFont(bold);
    all->setData(DroppableFolderList::FOLDER_ID_ROLE, ALL_SONGS_FOLDER_ID);
    folder_list->addItem(all);
    for (const LibraryFolder &f : index->folders) {
        int n = 0;
        for (const QString &p : f.song_paths) n += known.contains(p) ? 1 : 0;
        auto *item = new QListWidgetItem(QStringLiteral("%1 (%2)").arg(f.name).arg(n));
        item->setData(DroppableFolderList::FOLDER_ID_ROLE, f.id);
        folder_list->addItem(item);
    }
    auto *unsorted = new QListWidgetItem(QStringLiteral("Unsorted (%1)").arg(index->get_unsorted_songs().size()));
    unsorted->setForeground(QColor(QString::fromLatin1(Colors::TEXT_TERTIARY)));
    unsorted->setData(DroppableFolderList::FOLDER_ID_ROLE, UNSORTED_FOLDER_ID);
    folder_list->addItem(unsorted);

    QListWidgetItem *current = nullptr;
    for (int i = 0; i < folder_list->count() && _current_folder_id; ++i)
        if (folder_list->item(i)->data(DroppableFolderList::FOLDER_ID_ROLE).toString() == *_current_folder_id)
            current = folder_list->item(i);
    if (!current) {
        // A folder that went away, or a playlist on display: back to All Songs.
        current = all;
        _current_folder_id = ALL_SONGS_FOLDER_ID;
        if (_current_playlist_id) end_playlist_view();
    }
    folder_list->setCurrentItem(current);
}

void LibrarianWidget::_refresh_playlist_list() {
    LibraryIndex *index = _get_library_index();
    const QSignalBlocker block(playlist_list);
    playlist_list->clear();
    if (!index) return;
    for (const LibraryPlaylist &p : index->playlists) {
        auto *item = new QListWidgetItem(QStringLiteral("%1 (%2)").arg(p.name).arg(p.song_paths.size()));
        item->setData(PLAYLIST_ID_ROLE, p.id);
        playlist_list->addItem(item);
        if (_current_playlist_id == p.id) playlist_list->setCurrentItem(item);
    }
}

void LibrarianWidget::_show_folder(const QString &folder_id) {
    if (_current_playlist_id) end_playlist_view();
    _current_folder_id = folder_id;
    _refresh_song_table();
}

void LibrarianWidget::_show_playlist(const QString &playlist_id) {
    _current_playlist_id = playlist_id;
    _current_folder_id.reset();
    {
        const QSignalBlocker block(folder_list);
        folder_list->clearSelection();
        folder_list->setCurrentItem(nullptr);
    }
    _refresh_song_table();
}

void LibrarianWidget::_refresh_song_table() {
    LibraryIndex *index = _get_library_index();
    if (!index) {
        _populate_song_table({});
        return;
    }
    if (_current_playlist_id && !_current_folder_id)
        _populate_song_table(index->get_songs_in_playlist(*_current_playlist_id));
    else
        _populate_song_table(index->get_songs_for_view(_current_folder_id.value_or(ALL_SONGS_FOLDER_ID)));
}

void LibrarianWidget::_populate_song_table(const std::vector<SongEntry> &songs) {
    song_table->setSortingEnabled(false);
    {
        const QSignalBlocker block(song_table);
        song_table->setRowCount(0);
        current_songs_data = songs;
        _check_order.clear();
        const QString root = QSettings().value(QStringLiteral("kv_download_path"), QString()).toString();
        song_table->setRowCount(int(songs.size()));
        for (int i = 0; i < int(songs.size()); ++i) fill_row(i, i, songs[size_t(i)], root);
    }
    const bool playlist_view = _current_playlist_id && !_current_folder_id;
    if (!playlist_view) song_table->setSortingEnabled(true);
    _filter_song_table(search_input->text());
    _update_selection_count();
    _refresh_order_badges();
}

void LibrarianWidget::fill_row(int row, int entry_index, const SongEntry &entry, const QString &download_root) {
    auto *tick = new QTableWidgetItem;
    tick->setFlags(Qt::ItemIsUserCheckable | Qt::ItemIsEnabled);
    tick->setCheckState(Qt::Unchecked);
    tick->setTextAlignment(Qt::AlignCenter);
    song_table->setItem(row, COL_TICK, tick);

    auto text_item = [](const QString &text, const char *colour) {
        auto *it = new QTableWidgetItem(text);
        it->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled);
        it->setForeground(QColor(QString::fromLatin1(colour)));
        it->setData(SEARCH_TEXT_ROLE, normalize_search_text(text));
        return it;
    };
    auto *name = text_item(entry.project_name, Colors::TEXT_PRIMARY);
    QFont bold = name->font();
    bold.setBold(true);
    name->setFont(bold);
    name->setData(ENTRY_ROLE, entry_index);
    if (has_missing_audio(entry.staging_path,
                          download_root.isEmpty() ? std::nullopt : std::optional<QString>(download_root))) {
        name->setIcon(icons::icon(QStringLiteral("alert-triangle"), css(Colors::WARNING), 16));
        name->setForeground(QColor(QString::fromLatin1(Colors::WARNING)));
        name->setToolTip(MISSING_AUDIO_TIP);
    }
    song_table->setItem(row, COL_NAME, name);
    song_table->setItem(row, COL_TITLE, text_item(entry.song_title, Colors::TEXT_SECONDARY));
    song_table->setItem(row, COL_ARTIST, text_item(entry.artist, Colors::TEXT_SECONDARY));

    const qint64 mtime = project_mtime(entry.staging_path);
    auto *modified = new TimestampItem(format_relative_time(mtime, app_clock().now()), mtime);
    modified->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled);
    modified->setForeground(QColor(QString::fromLatin1(Colors::TEXT_TERTIARY)));
    song_table->setItem(row, COL_MODIFIED, modified);

    auto *exported = new QTableWidgetItem(entry.exported ? QStringLiteral("Yes") : QStringLiteral("No"));
    exported->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled);
    exported->setForeground(QColor(QString::fromLatin1(entry.exported ? Colors::ACCENT_PRIMARY : Colors::TEXT_TERTIARY)));
    song_table->setItem(row, COL_EXPORTED, exported);

    auto *cell = new QWidget;
    auto *cl = new QHBoxLayout(cell);
    cl->setContentsMargins(4, 4, 4, 4);
    auto *edit = new QPushButton(QStringLiteral("Edit"), cell);
    // Fits the 40 px row inside the cell's margins.
    set_style_fixed_height(edit, QStringLiteral("QPushButton { padding: 2px 14px; min-height: 0; }"),
                           Sizes::CONTROL_H_SM);
    cl->addWidget(edit, 0, Qt::AlignCenter);
    const QString path = entry.staging_path;
    connect(edit, &QPushButton::clicked, this, [this, path] { emit request_edit(path); });
    song_table->setCellWidget(row, COL_ACTIONS, cell);
}

QString LibrarianWidget::_get_song_path_for_row(int row) const {
    const QTableWidgetItem *it = row >= 0 ? song_table->item(row, COL_NAME) : nullptr;
    if (!it) return {};
    bool ok = false;
    const int i = it->data(ENTRY_ROLE).toInt(&ok);
    if (!ok || i < 0 || i >= int(current_songs_data.size())) return {};
    return current_songs_data[size_t(i)].staging_path;
}

void LibrarianWidget::_filter_song_table(const QString &text) {
    const QString query = text.isEmpty() ? QString() : normalize_search_text(text);
    for (int r = 0; r < song_table->rowCount(); ++r) {
        bool show = text.isEmpty();
        for (int c : {COL_NAME, COL_TITLE, COL_ARTIST}) {
            if (show) break;
            if (const QTableWidgetItem *it = song_table->item(r, c))
                show = search_matches(query, it->data(SEARCH_TEXT_ROLE).toString());
        }
        song_table->setRowHidden(r, !show);
    }
    _update_song_count();
    _update_selection_count();
}

void LibrarianWidget::_update_song_count() {
    const int total = song_table->rowCount();
    int visible = 0;
    for (int r = 0; r < total; ++r) visible += song_table->isRowHidden(r) ? 0 : 1;
    song_count_label->setText(visible == total ? QStringLiteral("%1 songs").arg(total)
                                               : QStringLiteral("%1 / %2 songs").arg(visible).arg(total));
}

bool LibrarianWidget::row_ticked(int row) const {
    const QTableWidgetItem *it = song_table->item(row, COL_TICK);
    return it && it->checkState() == Qt::Checked;
}

void LibrarianWidget::_update_selection_count() {
    int ticked = 0, hidden_ticked = 0, shown = 0, shown_ticked = 0;
    for (int r = 0; r < song_table->rowCount(); ++r) {
        const bool t = row_ticked(r), hidden = song_table->isRowHidden(r);
        ticked += t;
        hidden_ticked += t && hidden;
        shown += !hidden;
        shown_ticked += t && !hidden;
    }
    QString text = QStringLiteral("%1 %2").arg(ticked).arg(ticked == 1 ? QStringLiteral("song selected")
                                                                        : QStringLiteral("songs selected"));
    if (hidden_ticked > 0) text += QStringLiteral(" (%1 hidden by filter)").arg(hidden_ticked);
    selection_label->setText(text);
    select_all_button->setText(shown > 0 && shown == shown_ticked ? QStringLiteral("Deselect All")
                                                                   : QStringLiteral("Select All"));
}

void LibrarianWidget::_select_all() {
    QList<int> shown;
    bool all_ticked = true;
    for (int r = 0; r < song_table->rowCount(); ++r) {
        if (song_table->isRowHidden(r)) continue;
        shown << r;
        all_ticked = all_ticked && row_ticked(r);
    }
    if (shown.isEmpty()) return;
    const Qt::CheckState state = all_ticked ? Qt::Unchecked : Qt::Checked;
    // Each tick still reaches the handler (keeping the tick order); the label
    // and badges follow once at the end.
    batch_ticking_ = true;
    for (int r : shown) song_table->item(r, COL_TICK)->setCheckState(state);
    batch_ticking_ = false;
    _update_selection_count();
    _refresh_order_badges();
}

void LibrarianWidget::_on_check_item_changed(QTableWidgetItem *item) {
    if (!item || item->column() != COL_TICK) return;
    if (!batch_ticking_) _update_selection_count();
    const QString path = _get_song_path_for_row(item->row());
    if (path.isEmpty()) return;
    if (item->checkState() == Qt::Checked) {
        if (!_check_order.contains(path)) _check_order << path;
    } else {
        _check_order.removeAll(path);
    }
    if (!batch_ticking_) _refresh_order_badges();
}

QStringList LibrarianWidget::_checked_paths() const {
    QStringList out;
    for (int r = 0; r < song_table->rowCount(); ++r)
        if (row_ticked(r)) {
            const QString p = _get_song_path_for_row(r);
            if (!p.isEmpty()) out << p;
        }
    return out;
}

QStringList LibrarianWidget::_ordered_checked_paths() const {
    const QStringList checked = _checked_paths();
    if (_current_playlist_id) return checked;
    QStringList out;
    for (const QString &p : _check_order)
        if (checked.contains(p) && !out.contains(p)) out << p;
    for (const QString &p : checked)
        if (!out.contains(p)) out << p;
    return out;
}

QString LibrarianWidget::_selected_target_id() const {
    const QString id = export_format_combo ? export_format_combo->currentData().toString() : QString();
    return id.isEmpty() ? QStringLiteral("stagetraxx") : id;
}

bool LibrarianWidget::_ordering_matters() const {
    if (_current_playlist_id) return false;
    const auto target = get_target(_selected_target_id().toStdString());
    return target && target->supports_set() && !target->file_extension().empty();
}

void LibrarianWidget::_refresh_order_badges() {
    const bool show = _ordering_matters();
    QHash<QString, int> position;
    if (show) {
        const QStringList ordered = _ordered_checked_paths();
        for (int i = 0; i < ordered.size(); ++i) position.insert(ordered[i], i + 1);
    }
    const QSignalBlocker block(song_table);
    for (int r = 0; r < song_table->rowCount(); ++r) {
        QTableWidgetItem *it = song_table->item(r, COL_TICK);
        if (!it) continue;
        const int n = show && row_ticked(r) ? position.value(_get_song_path_for_row(r), 0) : 0;
        const QString text = n > 0 ? QString::number(n) : QString();
        if (it->text() != text) it->setText(text);
    }
    song_table->viewport()->update();
}

void LibrarianWidget::_toggle_routing_panel() {
    const bool on = routing_toggle->isChecked();
    routing_panel->setVisible(on);
    routing_toggle->setIcon(icons::icon(on ? QStringLiteral("chevron-down") : QStringLiteral("chevron-right")));
}

} // namespace qv
