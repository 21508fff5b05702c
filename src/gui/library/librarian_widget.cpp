/*
 * Shows the song library as folders, playlists and a tickable song table, and starts exports,
 * stereo mixes and audio repair for the songs in it. Reading and saving the library run one after
 * another on a one-thread pool: load_songs reads a private index there, apply_load swaps it into
 * the shown index on the GUI thread, and commands change the shown index in memory while its
 * writer queues the save. A load serial and an edit counter decide which results may still be
 * applied. The table model speaks of entries, which are places in current_songs_data, so that list
 * and the model's rows must be replaced together. Exports and repairs run on worker threads whose
 * signals come back to the tab to settle a task in the task manager and free the button again.
 */
#include "gui/library/librarian_widget.h"

#include "core/util/background_release.h"
#include "core/export/export_targets.h"
#include "core/library/library_repair.h"
#include "core/acquisition/tracks_database.h"
#include "core/kv/kv_source.h"
#include "gui/library/repair_worker.h"
#include "core/library/library_search.h"
#include "core/util/clock.h"
#include "core/util/json.h"
#include "core/library/library_export.h"
#include "core/store/project_manager.h"
#include "gui/diagnostics/export_diagnostics_dialog.h"
#include "gui/diagnostics/mass_export_diagnostics_dialog.h"
#include "gui/dialogs/name_review_dialog.h"
#include "gui/dialogs/stereo_mix_dialog.h"
#include "gui/library/bus_routing_panel.h"
#include "gui/theme/stylesheet.h"
#include "gui/widgets/file_dialogs.h"
#include "gui/widgets/notify.h"
#include "gui/widgets/open_folder.h"
#include "gui/workers/library_export_workers.h"
#include "gui/workers/worker_drain.h"
#include "gui/theme/icons.h"
#include "gui/theme/theme.h"
#include "gui/widgets/small_icon_button.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QMouseEvent>
#include <QPushButton>
#include <QSettings>
#include <QSignalBlocker>
#include <QSplitter>
#include <QThreadPool>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentMap>

#include <algorithm>
#include <numeric>

Q_LOGGING_CATEGORY(lcLibraryTab, "library.tab")

namespace qv {
namespace {

// Counted from the constructor. The first load_songs goes through the timer scheduler handed in,
// so the tab exists and can be shown before any reading starts.
constexpr int FIRST_LOAD_DELAY_MS = 100;
// Read once when the export bar is built, with true as the default, and written on each toggle of
// the checkbox.
const QString RESPECT_MUTES_KEY = QStringLiteral("export/respect_track_mutes");
// Caps the failure box after a stereo mix run; the rest is given as a number.
constexpr int LISTED_MIX_FAILURES = 8;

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
    // Writes the payload of a song drag as a JSON array of table rows: rows 2 and 5 become [2,5].
    // decode_song_rows reads the same form, so the two must change together.
    ojson a = ojson::array();
    for (int r : rows) a.push_back(r);
    return QByteArray::fromStdString(a.dump());
}

// All or nothing: one element that is not an integer rejects the whole payload, so [1,2.5] gives
// nullopt and not row 1 alone. An empty array is valid and gives an empty list, which a caller can
// tell apart from nullopt.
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

// A folder list that also takes song drags. It knows nothing of songs itself: it decodes the row
// numbers, finds the folder under the pointer and emits both, and the tab turns them into a move.
DroppableFolderList::DroppableFolderList(QWidget *parent) : QListWidget(parent) {
    setAcceptDrops(true);
    // In a Qt scroll area the drag events arrive at the viewport, so the viewport has to accept
    // drops too.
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

// Qt asks again at each move of the pointer, so the answer given on entering has to be repeated
// here. Without it the base class would judge the drag by the formats its own model takes, and
// song drags use a format of their own.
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
    // Accepted before the target and the payload are looked at. A song drop on the blank area
    // below the folders, or one whose rows cannot be decoded, therefore ends here without an
    // effect and does not reach the base class.
    event->acceptProposedAction();
    QListWidgetItem *target = itemAt(event->position().toPoint());
    if (!target) return;
    const auto rows = decode_song_rows(event->mimeData()->data(type));
    if (!rows) return;
    // The rows are places in the table as it was when the drag began to carry them; the receiver
    // looks up the songs they stand for.
    emit songs_dropped_on_folder(*rows, target->data(FOLDER_ID_ROLE).toString());
}

// ---- the tab --------------------------------------------------------------------

LibrarianWidget::LibrarianWidget(QWidget *parent, std::shared_ptr<TimerScheduler> timers)
    : QWidget(parent), timers_(timers ? std::move(timers) : std::make_shared<QtTimerScheduler>()) {
    io_ = new QThreadPool(this);
    // One thread makes the pool a queue: jobs run in the order they were handed over. A load
    // therefore reads a file that already holds the earlier saves, and two saves cannot overlap.
    // With more threads the reasoning in load_songs and apply_load about what lies behind what
    // would no longer hold.
    io_->setMaxThreadCount(1);
    _current_folder_id = ALL_SONGS_FOLDER_ID;
    build_ui();
    // The scheduler may outlive the tab, so the callback holds a guarded pointer and does nothing
    // once the tab is gone.
    timers_->single_shot(FIRST_LOAD_DELAY_MS, [w = QPointer<LibrarianWidget>(this)] {
        if (w) w->load_songs();
    });
}

// The jobs on io_ hold a plain pointer to the tab and post their results to it. They have to be
// finished here, while the members still exist; the pool is a child object, and children are
// deleted only after the members of this class are gone.
LibrarianWidget::~LibrarianWidget() {
    // A running export is never destroyed with the tab.
    stop_worker_threads(this);
    // Saves handed over are written; what a load finds after this is dropped
    // with the tab's posted events.
    io_->waitForDone();
}

// Blocks until no load is pending and the queue is empty, or the time is up; returns whether it
// got there. A load counts as done only once its result was applied, and that happens in events
// posted to the tab, so waiting for the pool alone is not enough.
bool LibrarianWidget::_wait_for_library_io(int timeout_ms) {
    // One deadline for all rounds: each round waits only for the time that is left, so a load that
    // sets off another does not start the time again.
    QDeadlineTimer deadline(timeout_ms);
    for (;;) {
        if (!io_->waitForDone(int(std::max<qint64>(0, deadline.remainingTime())))) return false;
        // Applying a load can ask for another one.
        QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
        // The pool is asked a second time because the events just delivered may have queued a new
        // job, for instance a repeated load after an edit.
        if (!loading_ && io_->waitForDone(0)) return true;
        if (deadline.hasExpired()) return false;
    }
}

// The song column has to be built before the export bar. build_export_bar ends by running the
// format handler, which refreshes the order badges and so needs song_model.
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
    // Only the song column has a stretch factor, so it takes the extra width when the window grows
    // and the sidebar keeps its own.
    main_splitter->setStretchFactor(1, 1);
    root->addWidget(main_splitter, 1);
    root->addWidget(build_export_bar());
}

// The folder and playlist halves are created without a parent and get one when they are added to
// the splitter; the splitter itself gets its parent when build_ui adds it to the main one.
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
    // Switches the view for mouse and keyboard alike. The item is null when the list loses its
    // current item, and then the view stays as it is. Code that rebuilds the list blocks this
    // signal, or each rebuild would fill the table again.
    connect(folder_list, &QListWidget::currentItemChanged, this, [this](QListWidgetItem *item) {
        if (item) _show_folder(item->data(DroppableFolderList::FOLDER_ID_ROLE).toString());
    });
    // A click on a new item has already been handled through currentItemChanged, which set
    // _current_folder_id, so the test keeps the table from being filled twice. What is left for
    // this handler is a click on the item that is already current while another view is on
    // display.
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
    connect(playlist_list, &QListWidget::itemClicked, this,
            [this](QListWidgetItem *item) { _on_playlist_selected(item, nullptr); });
    connect(new_folder_button, &QPushButton::clicked, this, &LibrarianWidget::_create_folder);
    connect(new_playlist_button, &QPushButton::clicked, this, &LibrarianWidget::_create_playlist);
    connect(folder_list, &QWidget::customContextMenuRequested, this, &LibrarianWidget::_show_folder_context_menu);
    connect(playlist_list, &QWidget::customContextMenuRequested, this,
            &LibrarianWidget::_show_playlist_context_menu);
    connect(folder_list, &DroppableFolderList::songs_dropped_on_folder, this,
            &LibrarianWidget::_on_songs_dropped_on_folder);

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

    song_table = new SongTableView(column);
    song_model = song_table->song_model();
    QHeaderView *h = song_table->horizontalHeader();
    // One entry per column in column order, so the array and the loop below have to grow with the
    // table. A width of 0 goes with the stretched columns, which share what the others leave and
    // for which no width is set.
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
    song_table->setContextMenuPolicy(Qt::CustomContextMenu);
    song_table->setAcceptDrops(false);
    song_table->setSortingEnabled(true);
    h->setSortIndicatorShown(true);
    // The table starts with the latest modified songs on top. The header keeps this column and
    // direction, and show_rows relies on that when it turns sorting off and on again.
    song_table->sortByColumn(COL_MODIFIED, Qt::DescendingOrder);
    v->addWidget(song_table, 1);
    connect(song_model, &SongTableModel::tick_changed, this, &LibrarianWidget::_on_tick_changed);
    connect(song_table, &QWidget::customContextMenuRequested, this, &LibrarianWidget::_show_context_menu);
    // Shared by the double click and the edit button of a row. A row that stands for no song gives
    // an empty path and asks for nothing.
    auto open_row = [this](int row) {
        const QString path = _get_song_path_for_row(row);
        if (!path.isEmpty()) emit request_edit(path);
    };
    connect(song_table, &QAbstractItemView::doubleClicked, this,
            [open_row](const QModelIndex &index) { open_row(index.row()); });
    connect(song_table, &SongTableView::edit_clicked, this, open_row);

    routing_toggle = new QPushButton(QStringLiteral("Bus Routing"), column);
    routing_toggle->setCheckable(true);
    // Set before the toggled signal is connected: the handler works on routing_panel, which is
    // created only further down.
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
    // The rule names this one frame by its object name. A plain QFrame rule would also reach the
    // labels inside the bar, because QLabel is a QFrame, and draw the top border on them as well.
    bottom_bar->setStyleSheet(QStringLiteral("QFrame#librarianBottomBar { background: %1; border: none; "
                                             "border-top: 1px solid %2; }")
                                  .arg(css(Colors::SURFACE), css(Colors::BORDER)));
    auto *v = new QVBoxLayout(bottom_bar);
    v->setContentsMargins(12, 8, 12, 8);
    v->setSpacing(6);

    merge_row = new QWidget(bottom_bar);
    auto *merge_layout = new QHBoxLayout(merge_row);
    merge_layout->setContentsMargins(0, 0, 0, 0);
    merge_layout->setSpacing(8);
    chk_merge_mode = new QCheckBox(QStringLiteral("Merge into existing ST4 backup"), merge_row);
    chk_merge_mode->setToolTip(
        QStringLiteral("Add songs to an existing StageRizod 4 backup instead of creating a fresh one.\n"
                       "This preserves your existing songs, playlists, folders, and settings."));
    merge_layout->addWidget(chk_merge_mode);
    btn_browse_backup = new QPushButton(QStringLiteral("Browse..."), merge_row);
    btn_browse_backup->setEnabled(false);
    btn_browse_backup->setMaximumWidth(90);
    merge_layout->addWidget(btn_browse_backup);
    lbl_merge_path = new QLabel(merge_row);
    lbl_merge_path->setMinimumWidth(100);
    lbl_merge_path->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    merge_layout->addWidget(lbl_merge_path, 1);
    // Needs the checkbox and the label made above; it fills in the text for the state with no
    // backup chosen.
    set_merge_label();
    merge_row->hide();
    v->addWidget(merge_row);
    connect(chk_merge_mode, &QCheckBox::toggled, this, &LibrarianWidget::_on_merge_mode_toggled);
    connect(btn_browse_backup, &QPushButton::clicked, this, &LibrarianWidget::_browse_base_backup);

    auto *selection_row = new QHBoxLayout;
    selection_row->setSpacing(12);
    selection_label = new QLabel(QStringLiteral("0 songs selected"), bottom_bar);
    selection_label->setStyleSheet(label_style(css(Colors::TEXT_SECONDARY), Fonts::SIZE_BODY));
    selection_row->addWidget(selection_label);
    select_all_button = new QPushButton(QStringLiteral("Select All"), bottom_bar);
    selection_row->addWidget(select_all_button);
    selection_row->addStretch(1);
    chk_respect_mutes = new QCheckBox(QStringLiteral("Respect track mutes"), bottom_bar);
    // Set before the toggled signal is connected, so reading the stored value does not write it
    // back.
    chk_respect_mutes->setChecked(QSettings().value(RESPECT_MUTES_KEY, true).toBool());
    chk_respect_mutes->setToolTip(
        QStringLiteral("Export tracks muted in the workbench as muted channels in the ST4 file.\n"
                       "Turn off to export every track unmuted and rely on per-bus muting on the StageRizod "
                       "hardware instead."));
    selection_row->addWidget(chk_respect_mutes);
    v->addLayout(selection_row);
    connect(select_all_button, &QPushButton::clicked, this, &LibrarianWidget::_select_all);
    connect(chk_respect_mutes, &QCheckBox::toggled, this,
            [](bool on) { QSettings().setValue(RESPECT_MUTES_KEY, on); });

    auto *command_row = new QHBoxLayout;
    command_row->setSpacing(8);
    btn_stereo_mixes = new QPushButton(QStringLiteral("Stereo Mixes\u2026"), bottom_bar);
    btn_stereo_mixes->setIcon(icons::icon(QStringLiteral("headphones")));
    btn_stereo_mixes->setFixedHeight(40);
    btn_stereo_mixes->setToolTip(
        QStringLiteral("Render stereo listening mixes (e.g. click + guides left, band right) for the selected "
                       "songs to a folder. Songs use their saved mix setup when they have one, smart defaults "
                       "otherwise. Not part of the Stage Rizod export."));
    command_row->addWidget(btn_stereo_mixes);
    command_row->addStretch(1);
    export_format_combo = new QComboBox(bottom_bar);
    export_format_combo->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    export_format_combo->setFixedHeight(40);
    export_format_combo->setToolTip(
        QStringLiteral("Where the selected songs go:\nStageRizod - .st4s song shares or a full .st4b backup\n"
                       "Other formats - the selected songs as one combined project (Reaper, Ableton) or a "
                       "stems folder each"));
    // The item data is the id that decides the path of an export. _selected_target_id returns it,
    // and export_backup and _on_export_format_changed compare it as text, so the id has to stay
    // the same in all of them whatever the label shows.
    export_format_combo->addItem(QStringLiteral("StageRizod"), QStringLiteral("stagetraxx"));
    for (const auto &target : get_export_targets(false))
        export_format_combo->addItem(QString::fromStdString(target->display_name()),
                                     QString::fromStdString(target->id()));
    command_row->addWidget(export_format_combo);
    st_subformat_combo = new QComboBox(bottom_bar);
    st_subformat_combo->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    st_subformat_combo->setFixedHeight(40);
    // The order counts: index 0 means song share and index 1 full backup, both in
    // _on_export_format_changed and in _export_paths.
    st_subformat_combo->addItems({QStringLiteral("Song Share (.st4s)"), QStringLiteral("Full Backup (.st4b)")});
    st_subformat_combo->setToolTip(
        QStringLiteral("Song Share: Import songs into ST4 alongside your existing library (recommended)\n"
                       "Full Backup: Creates a complete backup that replaces your ST4 library"));
    command_row->addWidget(st_subformat_combo);
    btn_export = new QPushButton(QStringLiteral("Export Songs (.st4s)"), bottom_bar);
    set_style_class(btn_export, QStringLiteral("primary"));
    btn_export->setFixedHeight(40);
    command_row->addWidget(btn_export);
    export_settings_label = new QPushButton(bottom_bar);
    export_settings_label->setFlat(true);
    export_settings_label->setCursor(Qt::PointingHandCursor);
    export_settings_label->setToolTip(QStringLiteral("Click to change export settings"));
    export_settings_label->setStyleSheet(
        QStringLiteral("QPushButton { border: none; background: transparent; color: %1; padding: 0 4px; "
                       "min-width: 0; }").arg(css(Colors::TEXT_SECONDARY)));
    command_row->addWidget(export_settings_label);
    v->addLayout(command_row);
    // Both boxes are connected only after they are filled, because adding the first item to a
    // combo box changes its current index, and the handler uses widgets that are made later in
    // this method. The two share one handler, which reads the boxes itself and ignores the index
    // it is given.
    connect(export_format_combo, &QComboBox::currentIndexChanged, this, &LibrarianWidget::_on_export_format_changed);
    connect(st_subformat_combo, &QComboBox::currentIndexChanged, this, &LibrarianWidget::_on_export_format_changed);
    connect(btn_export, &QPushButton::clicked, this, &LibrarianWidget::export_backup);
    connect(btn_stereo_mixes, &QPushButton::clicked, this, &LibrarianWidget::export_stereo_mixes);
    connect(export_settings_label, &QPushButton::clicked, this, &LibrarianWidget::request_export_settings);
    _update_export_settings_label();
    // Nothing has changed since the signals were connected, so the handler is run by hand once to
    // set the button text and to show or hide the parts that belong to the chosen format.
    _on_export_format_changed(export_format_combo->currentIndex());
    return bottom_bar;
}

void LibrarianWidget::showEvent(QShowEvent *event) {
    QWidget::showEvent(event);
    _refresh_order_badges();
}

// Gives the shown index for the project root now in the settings, or null when no root is set,
// which each command has to check. The index is made on first use and made anew when the root
// changes: root /music gives /music/_StagingDB. A new index is not read here; load_songs does
// that.
LibraryIndex *LibrarianWidget::_get_library_index() {
    const QString root = QSettings().value(QStringLiteral("project_root")).toString();
    if (root.isEmpty()) return nullptr;
    const QString staging = QDir(root).filePath(QStringLiteral("_StagingDB"));
    if (!_library_index || _library_index->staging_db_path != staging) {
        _library_index = std::make_unique<LibraryIndex>(staging);
        // Without a writer the commands on this index would not go through the save queue and
        // edits_ would not count them.
        attach_writer(*_library_index);
    }
    return _library_index.get();
}

// Nullopt means the library cannot tell yet: no root, no index, an index not loaded, or one that
// belongs to another root. An empty list means it was asked and has no such project. The root is
// compared here again because this method is const and does not make or replace an index as
// _get_library_index does.
std::optional<std::vector<SongEntry>> LibrarianWidget::projects_for_song(const QString &title,
                                                                        const QString &artist) const {
    const QString root = QSettings().value(QStringLiteral("project_root")).toString();
    if (root.isEmpty() || !_library_index || !_library_index->is_loaded() ||
        _library_index->staging_db_path != QDir(root).filePath(QStringLiteral("_StagingDB")))
        return std::nullopt;
    return _library_index->find_projects_for_song(title, artist);
}

// Makes the index hand its saves to the io_ queue, so a command returns as soon as the change is
// made in memory. It has to be called again whenever the contents of the shown index are
// exchanged, because the index read by a load comes without this writer.
void LibrarianWidget::attach_writer(LibraryIndex &index) {
    index.set_writer([this](LibraryIndex::DeferredSave save) {
        // Counted when the save is handed over and not when it is written. A load that started
        // before this moment carries the older number, and apply_load can then tell that its
        // result lacks this change.
        ++edits_;
        io_->start([this, save = std::move(save)] {
            if (const Status s = save(); !s) {
                qCWarning(lcLibraryTab, "Could not save the library index: %s", qUtf8Printable(s.error()));
                // What the tab shows is what the file holds: read it again, and
                // say so, since the change the user just made is gone with it.
                QMetaObject::invokeMethod(this, [this, error = s.error()] {
                    toast_error(QStringLiteral("Library not saved"),
                                QStringLiteral("Your last Library change could not be saved and was undone: %1").arg(error));
                    // The change is still in memory but not in the file. Reading the library again
                    // makes both agree, at the price of the change, which the message above tells
                    // the user.
                    load_songs();
                }, Qt::QueuedConnection);
            }
        });
    });
}

std::optional<QString> LibrarianWidget::download_root() {
    const QString root = QSettings().value(QStringLiteral("kv_download_path"), QString()).toString();
    return root.isEmpty() ? std::nullopt : std::optional<QString>(root);
}

// Touches the disk for one song, so it is meant for the load thread; prepare calls it from several
// threads at once, and it must stay free of widgets and members. One stem whose file is not found
// is enough to mark the song, and a song without stems counts as complete.
LibrarianWidget::RowFacts LibrarianWidget::facts_of(const SongEntry &e,
                                                    const std::optional<QString> &download_root) {
    // The stems the index read with the state; only their files are looked at here.
    return {project_mtime(e.staging_path),
            std::any_of(e.source_stems.begin(), e.source_stems.end(), [&](const SourceStem &stem) {
                return !resolve_stem_path(stem, e.staging_path, download_root);
            })};
}

// Starts a reading of the library and returns at once. The job works on its own index and posts
// one or two results: first, when the shown index was not loaded yet and the file knows some
// songs, those songs as the file has them, then the state after the song folders were compared.
// Root, time and download folder are taken here on the GUI thread, so the rows of one load are all
// measured against the same moment.
void LibrarianWidget::load_songs() {
    LibraryIndex *shown = _get_library_index();
    if (!shown) {
        // Without a root there is nothing to read, so the table is emptied at once and no job is
        // started.
        current_songs_data.clear();
        free_in_background(song_model->set_songs(std::vector<SongRow>{}));
        _update_song_count();
        _update_selection_count();
        return;
    }
    // Each load gets the next number. apply_load uses it to drop results older than the ones shown
    // and to see whether a result belongs to the latest load.
    const quint64 serial = ++load_serial_;
    // Stays set until the last result of the latest load has been applied, also across a load that
    // had to be repeated because of an edit.
    loading_ = true;
    const bool first = !shown->is_loaded();
    // The rows shown are what the new ones are compared with, so that the
    // songs found as they were keep their rows.
    SongTableModel::Rows base = all_songs_view() ? song_model->rows() : nullptr;
    // Runs behind the saves already handed over, so it reads what they wrote.
    io_->start([this, serial, edits = edits_, staging = shown->staging_db_path, first, root = download_root(),
                now = app_clock().now(), base = std::move(base)] {
        // Carries a result to the GUI thread as a queued call on the tab. The serial and the edit
        // count of the start go with it, since both members may have moved on by the time the call
        // is delivered.
        auto post = [&](std::shared_ptr<LoadResult> result, bool last) {
            QMetaObject::invokeMethod(
                this,
                [this, serial, edits, result = std::move(result), last]() mutable {
                    apply_load(serial, edits, std::move(result), last);
                },
                Qt::QueuedConnection);
        };
        // A private index, because the shown one belongs to the GUI thread and may be changed by a
        // command while this job runs.
        auto index = std::make_unique<LibraryIndex>(staging);
        index->load();
        // The songs the index file knows, shown while the folders are checked.
        const bool early = first && index->song_count() > 0;
        // These are the rows the table is expected to show when the final result arrives: the
        // present ones, or those of the early result if one is posted. The final rows are compared
        // with them.
        SongTableModel::Rows shown_rows = base;
        if (early) {
            // Facts::FromIndex takes the times from the index and looks at no song files, which is
            // what makes this result early.
            auto result = prepare(*index, root, now, base, Facts::FromIndex);
            shown_rows = result->rows;
            post(std::move(result), false);
        }
        const bool changed = index->sync_with_staging();
        // Posted before the save so the table does not wait for it. prepare puts a copy of the
        // index into the result, so this one can still be saved here while the GUI thread uses the
        // other.
        post(prepare(*index, root, now, shown_rows, Facts::LookUp), true);
        // Written when the song folders changed it or the file does not hold
        // what was loaded; the table need not wait for it, and saves of the
        // shown index queue behind it.
        if (changed || !index->file_current())
            if (Status s = index->save(); !s)
                qCWarning(lcLibraryTab, "Could not save the library index: %s", qUtf8Printable(s.error()));
    });
}

SongRow LibrarianWidget::row_of(const SongEntry &e, const RowFacts &facts, const QDateTime &now) {
    return {e, facts.modified, format_relative_time(facts.modified, now), facts.missing_audio};
}

// Builds rows in the order of the songs. The facts work as a cache by staging path: a song found
// there costs no disk access, and one that is not found is looked up and added, so the next view
// with it is quick.
std::vector<SongRow> LibrarianWidget::make_rows(const std::vector<SongEntry> &songs, FactsByPath &facts,
                                                const std::optional<QString> &download_root, const QDateTime &now) {
    std::vector<SongRow> rows;
    rows.reserve(songs.size());
    for (const SongEntry &e : songs) {
        auto known = facts.constFind(e.staging_path);
        if (known == facts.constEnd()) known = facts.insert(e.staging_path, facts_of(e, download_root));
        rows.push_back(row_of(e, *known, now));
    }
    return rows;
}

// Does the costly part of a load away from the GUI thread: copies the index, builds the rows and
// the search texts, and compares the rows with those on display. apply_load then mostly swaps
// finished data in. It runs on the io_ thread and must not touch members of the tab.
std::shared_ptr<LibrarianWidget::LoadResult> LibrarianWidget::prepare(const LibraryIndex &index,
                                                                      const std::optional<QString> &download_root,
                                                                      const QDateTime &now,
                                                                      const SongTableModel::Rows &base, Facts how) {
    auto result = std::make_shared<LoadResult>(LoadResult{index, {}, index.songs(), {}, {}, {}, {}});
    const std::vector<SongEntry> &songs = result->songs;
    std::vector<RowFacts> facts;
    // Songs are looked up in parallel, and blockingMapped returns the results in the order of its
    // input, so facts[i] belongs to songs[i]. Only this way of working fills result->facts; an
    // early result leaves it empty.
    if (how == Facts::LookUp) {
        facts = QtConcurrent::blockingMapped<std::vector<RowFacts>>(
            songs, [&download_root](const SongEntry &e) { return facts_of(e, download_root); });
        result->facts.reserve(qsizetype(songs.size()));
        for (size_t i = 0; i < songs.size(); ++i) result->facts.insert(songs[i].staging_path, facts[i]);
    } else {
        facts.reserve(songs.size());
        // Divides the stored milliseconds by 1000 to get the seconds a row works with, and takes
        // the audio as complete for now. The final result of the same load corrects both.
        for (const SongEntry &e : songs) facts.push_back({e.state_mtime_ms / 1000, false});
    }
    // A list of places 0, 1, 2 and so on, because the mapping passes one element at a time and a
    // row needs both the song and the facts at the same place.
    std::vector<int> at(songs.size());
    std::iota(at.begin(), at.end(), 0);
    auto rows = std::make_shared<const std::vector<SongRow>>(
        QtConcurrent::blockingMapped<std::vector<SongRow>>(at, [&](int i) {
            return row_of(songs[size_t(i)], facts[size_t(i)], now);
        }));
    result->search = SongTableModel::search_texts(*rows);
    result->rows = std::move(rows);
    const std::vector<SongRow> &now_rows = *result->rows;
    // The old and new rows count as the same songs only if the number is equal and each place
    // holds the same staging path. One song added, removed or moved makes a list of changed places
    // meaningless, and then base stays empty and the table is filled anew.
    const bool same_songs = base && base->size() == now_rows.size() &&
                            std::equal(now_rows.begin(), now_rows.end(), base->begin(),
                                       [](const SongRow &a, const SongRow &b) {
                                           return a.entry.staging_path == b.entry.staging_path;
                                       });
    if (same_songs) {
        result->base = base;
        // Notes the places whose content differs. If the table shows A, B, C and only B was
        // edited, the result is the list with 1 in it, and the other two rows are left alone.
        for (size_t e = 0; e < now_rows.size(); ++e)
            if (!(now_rows[e] == (*base)[e])) result->changed.push_back(int(e));
    }
    return result;
}

// Runs on the GUI thread for each result a load posts. It decides whether the result may be shown,
// swaps index and facts, refreshes the two side lists and then changes as little of the table as
// it can.
void LibrarianWidget::apply_load(quint64 serial, quint64 edits, std::shared_ptr<LoadResult> result, bool last) {
    // Results of an earlier load still show while a later one is read; one
    // read before a command changed the shown index is dropped (the command's
    // save lies behind the later read on the queue, so that read holds both).
    if (serial < applied_serial_) return;
    const bool latest = serial == load_serial_;
    // An edit came in after the load began. Say it started at edit count 7 and a folder was
    // renamed since, which makes 8: showing this result would bring the old name back. Only the
    // last result of the latest load starts the repeat; the early one waits for it, and an older
    // load leaves it to the newer one. loading_ stays set meanwhile.
    if (edits != edits_) {
        if (last && latest) load_songs();
        return;
    }
    applied_serial_ = serial;
    LibraryIndex *shown = _get_library_index();
    // The root may have been changed while the load ran. A result for another folder is not shown,
    // but the load still counts as ended below.
    if (result && shown && shown->staging_db_path == result->index.staging_db_path) {
        // The contents are swapped and the object stays in place. Commands hold a pointer to the
        // index while their dialog is open, and a load that arrives in the meantime must leave
        // that pointer valid.
        free_in_background(std::exchange(*shown, std::move(result->index)));
        attach_writer(*shown);
        // Has to come before the table is refreshed, because _populate_song_table takes its facts
        // from here. After an early result the map is empty, and a folder view then looks its
        // songs up itself.
        free_in_background(std::exchange(facts_, std::move(result->facts)));
        // Comes before all_songs_view is asked: this call falls back to All Songs when the folder
        // on display no longer exists or a playlist was shown, and the choice below depends on the
        // view that results.
        _refresh_folder_list();
        _refresh_playlist_list();
        // All Songs comes ready; another view is made from the new index.
        if (!all_songs_view())
            _refresh_song_table();
        else if (result->base && result->base == song_model->rows())
            show_changed_rows(*result);
        else
            show_rows(std::move(result->songs), std::move(result->rows), std::move(result->search));
    }
    if (!last || !latest) return;
    // Reached for the final result of the latest load only, so songs_loaded is emitted once
    // however many loads were started one upon another, and also when there was nothing to show.
    loading_ = false;
    emit songs_loaded();
}

bool LibrarianWidget::all_songs_view() const {
    return !_current_playlist_id && _current_folder_id == ALL_SONGS_FOLDER_ID;
}

// Used when the rows on screen are the very object the load compared with, which apply_load checks
// by pointer. A user who went to a folder and back to All Songs has new rows on screen, and the
// places in result.changed would not be known to fit them.
void LibrarianWidget::show_changed_rows(LoadResult &result) {
    for (int e : result.changed) current_songs_data[size_t(e)] = result.songs[size_t(e)];
    free_in_background(std::move(result.songs));
    // The tick order starts afresh. Songs that are still ticked are then put in table order by
    // _ordered_checked_paths.
    _check_order.clear();
    free_in_background(song_model->update_songs(std::move(result.rows), std::move(result.search), result.changed));
    // A changed row may belong elsewhere in the order shown.
    if (!result.changed.empty() && song_table->isSortingEnabled()) {
        // Sorts by the column and direction the header shows at the moment, so the user's choice
        // is kept.
        const QHeaderView *h = song_table->horizontalHeader();
        song_model->sort(h->sortIndicatorSection(), h->sortIndicatorOrder());
    }
    _update_song_count();
    _update_selection_count();
    _refresh_order_badges();
}

// Ends the playlist view without a signal from the list. It leaves _current_folder_id alone, so
// the caller has to set a folder as well; otherwise neither id would name a view.
void LibrarianWidget::end_playlist_view() {
    _current_playlist_id.reset();
    const QSignalBlocker block(playlist_list);
    playlist_list->clearSelection();
    playlist_list->setCurrentItem(nullptr);
}

void LibrarianWidget::_refresh_folder_list() {
    LibraryIndex *index = _get_library_index();
    // Clearing and refilling changes the current item several times. Unblocked, each change would
    // run _show_folder and fill the table again, and could replace the folder the user had chosen.
    const QSignalBlocker block(folder_list);
    folder_list->clear();
    if (!index) return;
    auto *all = new QListWidgetItem(QStringLiteral("All Songs (%1)").arg(index->song_count()));
    QFont bold = all->font();
    bold.setBold(true);
    all->setFont(bold);
    all->setData(DroppableFolderList::FOLDER_ID_ROLE, ALL_SONGS_FOLDER_ID);
    folder_list->addItem(all);
    for (const LibraryFolder &f : index->folders) {
        int n = 0;
        // Counts only the paths the index knows as songs. A folder that lists five paths, one of
        // them no longer in the library, shows (4).
        for (const QString &p : f.song_paths) n += index->knows(p) ? 1 : 0;
        auto *item = new QListWidgetItem(QStringLiteral("%1 (%2)").arg(f.name).arg(n));
        item->setData(DroppableFolderList::FOLDER_ID_ROLE, f.id);
        folder_list->addItem(item);
    }
    auto *unsorted = new QListWidgetItem(QStringLiteral("Unsorted (%1)").arg(index->unsorted_count()));
    // The muted colour sets this entry apart from real folders. It and All Songs carry fixed ids
    // and do not exist in index->folders.
    unsorted->setForeground(QColor(QString::fromLatin1(Colors::TEXT_TERTIARY)));
    unsorted->setData(DroppableFolderList::FOLDER_ID_ROLE, UNSORTED_FOLDER_ID);
    folder_list->addItem(unsorted);

    QListWidgetItem *current = nullptr;
    // With a playlist on display there is no folder id, the loop does not run and current stays
    // null.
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
        // Counts the entries of the playlist, so a song that appears twice counts twice. Folders
        // above count known songs instead.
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

// Sets the playlist and clears the folder: at any time one of the two ids names the view, and
// other methods tell the views apart by which one is set. The folder list loses its highlight with
// its signals blocked, since the change is made here already.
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

// Fills the table for whichever view is set, from the index in memory, without reading the library
// again. With no index the table is emptied.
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
    // Facts come from the last load; looked up here only for a song it did not see.
    auto rows = std::make_shared<const std::vector<SongRow>>(make_rows(songs, facts_, download_root(), app_clock().now()));
    show_rows(songs, std::move(rows), {});
}

// The one way a new list of songs gets into the table. songs and rows have to be in the same
// order, because the model reports entries and current_songs_data is looked up with them. An entry
// number obtained before this call means nothing after it.
void LibrarianWidget::show_rows(std::vector<SongEntry> songs, SongTableModel::Rows rows,
                                std::vector<QString> search) {
    // Sorting is off while the rows are replaced, and it stays off for a playlist, whose own order
    // is what the user arranged.
    song_table->setSortingEnabled(false);
    free_in_background(std::exchange(current_songs_data, std::move(songs)));
    _check_order.clear();
    free_in_background(song_model->set_songs(std::move(rows), std::move(search)));
    const bool playlist_view = _current_playlist_id && !_current_folder_id;
    // In Qt, turning sorting on sorts at once by the column and direction the header holds, so no
    // separate sort is needed here.
    if (!playlist_view) song_table->setSortingEnabled(true);
    _update_song_count();
    _update_selection_count();
    _refresh_order_badges();
}

// Goes from table row to entry to song. Sorting and the search move rows but not entries, so row 0
// may well be entry 7. A row that leads to no song gives an empty string, which callers test for.
QString LibrarianWidget::_get_song_path_for_row(int row) const {
    const int i = song_model->entry_at(row);
    if (i < 0 || i >= int(current_songs_data.size())) return {};
    return current_songs_data[size_t(i)].staging_path;
}

void LibrarianWidget::_filter_song_table(const QString &text) {
    song_table->set_filter(text);
    _update_song_count();
    _update_selection_count();
}

void LibrarianWidget::_update_song_count() {
    const int total = song_model->total(), visible = song_model->shown();
    const QString noun = total == 1 ? QStringLiteral("song") : QStringLiteral("songs");
    // Without a search this reads as 12 songs; with one that leaves three of them it reads as 3 /
    // 12 songs. The noun follows the total and not the number shown.
    song_count_label->setText(visible == total ? QStringLiteral("%1 %2").arg(total).arg(noun)
                                               : QStringLiteral("%1 / %2 %3").arg(visible).arg(total).arg(noun));
}

bool LibrarianWidget::row_ticked(int row) const { return song_model->is_ticked(row); }

void LibrarianWidget::_update_selection_count() {
    const int ticked = song_model->ticked(), shown = song_model->shown(), shown_ticked = song_model->shown_ticked();
    const int hidden_ticked = ticked - shown_ticked;
    QString text = QStringLiteral("%1 %2").arg(ticked).arg(ticked == 1 ? QStringLiteral("song selected")
                                                                        : QStringLiteral("songs selected"));
    // Ticks survive the search, so the label says how many of them are out of sight: five ticked
    // and three of these shown gives 5 songs selected (2 hidden by filter).
    if (hidden_ticked > 0) text += QStringLiteral(" (%1 hidden by filter)").arg(hidden_ticked);
    selection_label->setText(text);
    // Follows the same condition as _select_all, so the button names what a click will do. An
    // empty table keeps Select All.
    select_all_button->setText(shown > 0 && shown == shown_ticked ? QStringLiteral("Deselect All")
                                                                   : QStringLiteral("Select All"));
}

void LibrarianWidget::_select_all() {
    const int shown = song_model->shown();
    if (shown == 0) return;
    // Works on the shown rows only. If even one of them is unticked, all are ticked; only when all
    // are ticked already are they cleared. With ten shown and four ticked, a click ticks the other
    // six.
    const bool tick = song_model->shown_ticked() != shown;
    // Only the rows whose tick changes; new ticks join the tick order in row order.
    const std::vector<int> changed = song_model->set_shown_ticks(tick);
    // Sets are used for the lookups so that ticking thousands of songs does not search the whole
    // order list once per song. For the same reason the unticked paths are collected first and
    // taken out in one pass below.
    QSet<QString> listed(_check_order.begin(), _check_order.end());
    QSet<QString> unticked;
    for (int e : changed) {
        if (e < 0 || e >= int(current_songs_data.size())) continue;
        const QString &path = current_songs_data[size_t(e)].staging_path;
        if (!tick) unticked.insert(path);
        else if (!listed.contains(path)) {
            _check_order << path;
            listed.insert(path);
        }
    }
    if (!unticked.isEmpty()) _check_order.removeIf([&](const QString &p) { return unticked.contains(p); });
    _update_selection_count();
    _refresh_order_badges();
}

// The number is an entry and not a table row, so it can be used on current_songs_data directly.
// The path goes to the end of the tick order when ticked and leaves it when unticked; ticking
// again later puts the song last.
void LibrarianWidget::_on_tick_changed(int entry, bool ticked) {
    _update_selection_count();
    if (entry < 0 || entry >= int(current_songs_data.size())) return;
    const QString &path = current_songs_data[size_t(entry)].staging_path;
    if (ticked) {
        if (!_check_order.contains(path)) _check_order << path;
    } else {
        _check_order.removeAll(path);
    }
    _refresh_order_badges();
}

// The ticked songs in the order of the table, with the current sorting applied. In a playlist a
// song ticked at two places is listed twice.
QStringList LibrarianWidget::_checked_paths() const {
    QStringList out;
    for (int e : song_model->table_order())
        if (song_model->entry_ticked(e) && e < int(current_songs_data.size()))
            out << current_songs_data[size_t(e)].staging_path;
    return out;
}

// Gives the order for a combined export. A playlist keeps its own order, repeats included.
// Elsewhere the order of ticking counts, followed by ticked songs that have no place in it, in
// table order, each path once: with A, B, C ticked and C, A in the tick order the result is C, A,
// B.
QStringList LibrarianWidget::_ordered_checked_paths() const {
    const QStringList checked = _checked_paths();
    if (_current_playlist_id) return checked;
    const QSet<QString> ticked(checked.begin(), checked.end());
    QStringList out;
    QSet<QString> taken;
    // The order list is checked against the ticks and not trusted alone, so a path in it that is
    // not ticked now is left out.
    for (const QString &p : _check_order)
        if (ticked.contains(p) && !taken.contains(p)) {
            out << p;
            taken.insert(p);
        }
    for (const QString &p : checked)
        if (!taken.contains(p)) {
            out << p;
            taken.insert(p);
        }
    return out;
}

QString LibrarianWidget::_selected_target_id() const {
    // Falls back to the first format while the box does not exist yet or holds no id, so callers
    // get an id to work with in either case.
    const QString id = export_format_combo ? export_format_combo->currentData().toString() : QString();
    return id.isEmpty() ? QStringLiteral("stagetraxx") : id;
}

// The order is worth showing only where it can be chosen and has an effect: the target must be
// able to take a set and must write it to a file with an extension. A playlist has a fixed order
// and needs no numbers.
bool LibrarianWidget::_ordering_matters() const {
    if (_current_playlist_id) return false;
    const auto target = get_target(_selected_target_id().toStdString());
    return target && target->supports_set() && !target->file_extension().empty();
}

// Badges are listed by entry, and 0 stands for no number. The list is passed on even when order
// does not matter, and being all zeros it then wipes the numbers shown before.
void LibrarianWidget::_refresh_order_badges() {
    std::vector<int> badges(size_t(song_model->total()), 0);
    if (_ordering_matters()) {
        QHash<QString, int> position;
        const QStringList ordered = _ordered_checked_paths();
        // Counts from 1, since 0 is taken: the first song of the export gets badge 1.
        for (int i = 0; i < ordered.size(); ++i) position.insert(ordered[i], i + 1);
        for (size_t e = 0; e < badges.size() && e < current_songs_data.size(); ++e)
            if (song_model->entry_ticked(int(e))) badges[e] = position.value(current_songs_data[e].staging_path, 0);
    }
    song_model->set_badges(badges);
}

void LibrarianWidget::_toggle_routing_panel() {
    const bool on = routing_toggle->isChecked();
    routing_panel->setVisible(on);
    routing_toggle->setIcon(icons::icon(on ? QStringLiteral("chevron-down") : QStringLiteral("chevron-right")));
}


// ---- folders, playlists and song commands ---------------------------------------

void LibrarianWidget::refresh_current_view() {
    if (_current_playlist_id && !_current_folder_id) _refresh_song_table_for_playlist(*_current_playlist_id);
    else _refresh_song_table();
}

// Returns null when there is nothing to offer, on blank space and on Unsorted; All Songs offers
// only a new folder. The actions keep the folder id and not the list item, because a refresh
// deletes the items. The caller shows the menu and disposes of it.
QMenu *LibrarianWidget::_build_folder_context_menu(const QPoint &pos) {
    QListWidgetItem *item = folder_list->itemAt(pos);
    if (!item) return nullptr;
    const QString id = item->data(DroppableFolderList::FOLDER_ID_ROLE).toString();
    if (id == UNSORTED_FOLDER_ID) return nullptr;
    auto *menu = new QMenu(this);
    if (id == ALL_SONGS_FOLDER_ID) {
        connect(menu->addAction(QStringLiteral("New Folder...")), &QAction::triggered, this,
                &LibrarianWidget::_create_folder);
        return menu;
    }
    connect(menu->addAction(QStringLiteral("Rename Folder...")), &QAction::triggered, this,
            [this, id] { _rename_folder(id); });
    connect(menu->addAction(QStringLiteral("Export Folder...")), &QAction::triggered, this,
            [this, id] { _export_folder(id); });
    menu->addSeparator();
    connect(menu->addAction(QStringLiteral("Delete Folder")), &QAction::triggered, this,
            [this, id] { _delete_folder(id); });
    return menu;
}

void LibrarianWidget::_show_folder_context_menu(const QPoint &pos) {
    if (QMenu *menu = _build_folder_context_menu(pos)) {
        menu->exec(folder_list->viewport()->mapToGlobal(pos));
        // The menu is a child of the tab. If it were not given up here, each right click would
        // leave one behind until the tab is closed.
        menu->deleteLater();
    }
}

void LibrarianWidget::_create_folder() {
    LibraryIndex *index = _get_library_index();
    if (!index) return;
    const auto name = ask_text(this, QStringLiteral("New Folder"), QStringLiteral("Folder name:"));
    // Cancelling gives no name, and a name of blanks counts as none; both leave the library as it
    // is.
    if (!name || name->trimmed().isEmpty()) return;
    if (auto created = index->create_folder(name->trimmed()); !created)
        qCWarning(lcLibraryTab, "Could not create the folder: %s", qUtf8Printable(created.error()));
    _refresh_folder_list();
}

void LibrarianWidget::_rename_folder(const QString &folder_id) {
    LibraryIndex *index = _get_library_index();
    if (!index) return;
    // Looks up the present name by id to offer it in the dialog. It stays empty if the folder has
    // gone meanwhile.
    QString current;
    for (const LibraryFolder &f : index->folders)
        if (f.id == folder_id) current = f.name;
    const auto name = ask_text(this, QStringLiteral("Rename Folder"), QStringLiteral("New name:"), current);
    if (!name || name->trimmed().isEmpty()) return;
    if (Status s = index->rename_folder(folder_id, name->trimmed()); !s)
        qCWarning(lcLibraryTab, "Could not rename the folder: %s", qUtf8Printable(s.error()));
    _refresh_folder_list();
}

void LibrarianWidget::_delete_folder(const QString &folder_id) {
    LibraryIndex *index = _get_library_index();
    if (!index) return;
    if (!confirm(this, QStringLiteral("Delete Folder"),
                 QStringLiteral("Delete this folder? Songs will be moved to Unsorted (not deleted).")))
        return;
    if (Status s = index->delete_folder(folder_id); !s) {
        qCWarning(lcLibraryTab, "Could not delete the folder: %s", qUtf8Printable(s.error()));
        // A failed deletion leaves folder and view as they are; the steps below assume the folder
        // is gone.
        return;
    }
    // Set before the list is refreshed so that All Songs gets the highlight, and before the table
    // is refilled, which reads the same id.
    if (_current_folder_id == folder_id) _current_folder_id = ALL_SONGS_FOLDER_ID;
    _refresh_folder_list();
    refresh_current_view();
}

// Exports the whole folder whatever is ticked. It goes straight to _export_paths and does not ask
// the format box; the choice between song share and backup still applies.
void LibrarianWidget::_export_folder(const QString &folder_id) {
    LibraryIndex *index = _get_library_index();
    if (!index) return;
    QStringList paths;
    for (const SongEntry &e : index->get_songs_in_folder(folder_id)) paths << e.staging_path;
    if (paths.isEmpty()) {
        warning_box(this, QStringLiteral("Empty Folder"), QStringLiteral("This folder has no songs to export."));
        return;
    }
    _export_paths(paths);
}

void LibrarianWidget::_on_playlist_selected(QListWidgetItem *current, QListWidgetItem *) {
    if (!current) return;
    const QString id = current->data(PLAYLIST_ID_ROLE).toString();
    // A click on the playlist that is already on display does nothing, which keeps its ticks and
    // selection.
    if (_current_playlist_id != id || _current_folder_id) _show_playlist(id);
}

void LibrarianWidget::_refresh_song_table_for_playlist(const QString &playlist_id) {
    LibraryIndex *index = _get_library_index();
    _populate_song_table(index ? index->get_songs_in_playlist(playlist_id) : std::vector<SongEntry>{});
}

QMenu *LibrarianWidget::_build_playlist_context_menu(const QPoint &pos) {
    QListWidgetItem *item = playlist_list->itemAt(pos);
    if (!item) return nullptr;
    const QString id = item->data(PLAYLIST_ID_ROLE).toString();
    auto *menu = new QMenu(this);
    connect(menu->addAction(QStringLiteral("Rename Playlist...")), &QAction::triggered, this,
            [this, id] { _rename_playlist(id); });
    menu->addSeparator();
    connect(menu->addAction(QStringLiteral("Delete Playlist")), &QAction::triggered, this,
            [this, id] { _delete_playlist(id); });
    return menu;
}

void LibrarianWidget::_show_playlist_context_menu(const QPoint &pos) {
    if (QMenu *menu = _build_playlist_context_menu(pos)) {
        menu->exec(playlist_list->viewport()->mapToGlobal(pos));
        menu->deleteLater();
    }
}

void LibrarianWidget::_create_playlist() {
    LibraryIndex *index = _get_library_index();
    if (!index) return;
    const auto name = ask_text(this, QStringLiteral("New Playlist"), QStringLiteral("Playlist name:"));
    if (!name || name->trimmed().isEmpty()) return;
    if (auto created = index->create_playlist(name->trimmed()); !created)
        qCWarning(lcLibraryTab, "Could not create the playlist: %s", qUtf8Printable(created.error()));
    _refresh_playlist_list();
}

void LibrarianWidget::_rename_playlist(const QString &playlist_id) {
    LibraryIndex *index = _get_library_index();
    if (!index) return;
    QString current;
    for (const LibraryPlaylist &p : index->playlists)
        if (p.id == playlist_id) current = p.name;
    const auto name = ask_text(this, QStringLiteral("Rename Playlist"), QStringLiteral("New name:"), current);
    if (!name || name->trimmed().isEmpty()) return;
    if (Status s = index->rename_playlist(playlist_id, name->trimmed()); !s)
        qCWarning(lcLibraryTab, "Could not rename the playlist: %s", qUtf8Printable(s.error()));
    _refresh_playlist_list();
}

void LibrarianWidget::_delete_playlist(const QString &playlist_id) {
    LibraryIndex *index = _get_library_index();
    if (!index) return;
    if (!confirm(this, QStringLiteral("Delete Playlist"), QStringLiteral("Delete this playlist? Songs will not be deleted.")))
        return;
    if (Status s = index->delete_playlist(playlist_id); !s) {
        qCWarning(lcLibraryTab, "Could not delete the playlist: %s", qUtf8Printable(s.error()));
        return;
    }
    // Remembered before the id is cleared, since the steps after the list refresh depend on it.
    // Deleting a playlist that is not on display leaves the table untouched.
    const bool on_display = _current_playlist_id == playlist_id;
    if (on_display) {
        _current_playlist_id.reset();
        _current_folder_id = ALL_SONGS_FOLDER_ID;
    }
    _refresh_playlist_list();
    if (on_display) {
        _refresh_folder_list();
        _refresh_song_table();
    }
}

void LibrarianWidget::_add_songs_to_playlist(const QStringList &staging_paths, const QString &playlist_id) {
    LibraryIndex *index = _get_library_index();
    if (!index || staging_paths.isEmpty()) return;
    if (Status s = index->add_songs_to_playlist(playlist_id, staging_paths); !s)
        qCWarning(lcLibraryTab, "Could not add to the playlist: %s", qUtf8Printable(s.error()));
    _refresh_playlist_list();
}

// row is a place in the playlist and delta is -1 for up or 1 for down. Only the table is redrawn:
// a move changes no name and no count in the sidebar.
void LibrarianWidget::_move_in_playlist(const QString &playlist_id, int row, int delta) {
    LibraryIndex *index = _get_library_index();
    if (!index) return;
    if (Status s = index->move_playlist_row(playlist_id, row, delta); !s)
        qCWarning(lcLibraryTab, "Could not reorder the playlist: %s", qUtf8Printable(s.error()));
    _refresh_song_table_for_playlist(playlist_id);
}

// Takes places and not paths, because a song may stand in the playlist twice and only the chosen
// entry should go. The sidebar is refreshed too, as the count shown there changes.
void LibrarianWidget::_remove_from_playlist(const QString &playlist_id, const QList<int> &rows) {
    LibraryIndex *index = _get_library_index();
    if (!index) return;
    if (Status s = index->remove_playlist_rows(playlist_id, rows); !s)
        qCWarning(lcLibraryTab, "Could not change the playlist: %s", qUtf8Printable(s.error()));
    _refresh_song_table_for_playlist(playlist_id);
    _refresh_playlist_list();
}

void LibrarianWidget::_move_songs_to_folder(const QStringList &staging_paths, const std::optional<QString> &folder_id) {
    LibraryIndex *index = _get_library_index();
    if (!index) return;
    std::optional<QString> target = folder_id;
    // Nullopt stands for no folder. Neither All Songs nor Unsorted is a real folder, so dropping
    // songs on either takes them out of the folder they are in.
    if (target && (*target == ALL_SONGS_FOLDER_ID || *target == UNSORTED_FOLDER_ID)) target.reset();
    if (Status s = index->move_songs_to_folder(staging_paths, target); !s)
        qCWarning(lcLibraryTab, "Could not move the songs: %s", qUtf8Printable(s.error()));
    _refresh_folder_list();
    refresh_current_view();
}

// Looks the rows up in the table as it stands at the drop. Rows that lead to no song are skipped,
// and if none is left nothing is moved.
void LibrarianWidget::_on_songs_dropped_on_folder(const QList<int> &rows, const QString &folder_id) {
    QStringList paths;
    for (int r : rows) {
        const QString p = _get_song_path_for_row(r);
        if (!p.isEmpty()) paths << p;
    }
    if (!paths.isEmpty()) _move_songs_to_folder(paths, folder_id);
}

void LibrarianWidget::_show_keyword_editor(const QStringList &staging_paths) {
    LibraryIndex *index = _get_library_index();
    if (!index || staging_paths.isEmpty()) return;
    // One song and several work differently. For one, the dialog starts with its keywords and what
    // is typed replaces them, so a keyword can be removed. For several, the field starts empty and
    // the typed words are merged into each song's own, so nothing is taken away from any of them.
    const bool one = staging_paths.size() == 1;
    const QString title = one ? QStringLiteral("Edit Keywords")
                              : QStringLiteral("Add Keywords to %1 Songs").arg(staging_paths.size());
    const QString initial = one ? index->get_song_keywords(staging_paths.first()).join(QStringLiteral(", ")) : QString();
    const auto text = ask_text(this, title, QStringLiteral("Keywords (comma-separated):"), initial);
    // Only cancelling ends here. An empty text is an answer too and goes on.
    if (!text) return;
    const QStringList typed = parse_keywords(*text);
    for (const QString &path : staging_paths) {
        const QStringList keywords = one ? typed : merge_keywords(index->get_song_keywords(path), typed);
        if (Status s = index->set_song_keywords(path, keywords); !s)
            qCWarning(lcLibraryTab, "Could not save keywords: %s", qUtf8Printable(s.error()));
    }
}

void LibrarianWidget::_rename_song(const QString &staging_path) {
    LibraryIndex *index = _get_library_index();
    if (!index) return;
    const auto entry = index->song(staging_path);
    if (!entry) return;
    TitleArtistDialog dialog(entry->song_title, entry->artist, ORDER_TITLE_ARTIST, entry->project_name, this);
    if (run_dialog(dialog) != QDialog::Accepted) return;
    const auto [title, artist] = dialog.values();
    // A title is required and an empty one ends the renaming without a change; the artist may be
    // left empty.
    if (title.isEmpty()) return;
    if (Status s = index->set_song_title_artist(staging_path, title, artist); !s)
        qCWarning(lcLibraryTab, "Could not rename the song: %s", qUtf8Printable(s.error()));
    // Song title and project name are two separate changes. Each is tried and logged on its own,
    // so a failure of the first does not stop the second.
    if (Status s = index->rename_project(staging_path, dialog.project_name()); !s)
        qCWarning(lcLibraryTab, "Could not rename the project: %s", qUtf8Printable(s.error()));
    facts_.remove(LibraryIndex::canonical_path(staging_path));  // its state was written just now
    refresh_current_view();
}

// The copy is made on disk by the project manager and the index is not told, so the library has to
// be read again before the copy appears in the table.
void LibrarianWidget::_duplicate_project(const QString &staging_path) {
    const QString root = QSettings().value(QStringLiteral("project_root")).toString();
    if (root.isEmpty()) return;
    QString error;
    const auto copy = ProjectManager(root).duplicate_project(staging_path, &error);
    if (!copy) {
        qCWarning(lcLibraryTab, "Duplicating %s failed: %s", qUtf8Printable(staging_path), qUtf8Printable(error));
        warning_box(this, QStringLiteral("Duplication Failed"),
                    QStringLiteral("Could not duplicate the project. Check the log for details."));
        return;
    }
    // Only starts the reading. The message below can be on screen before the copy is in the list.
    load_songs();
    info_box(this, QStringLiteral("Project Duplicated"),
             QStringLiteral("Created a copy of the project.\n\nYou can find it in your song list as the '(Copy)' version."));
}

void LibrarianWidget::_open_in_file_manager(const QString &path) {
    if (!QFileInfo::exists(path)) {
        warning_box(this, QStringLiteral("Not Found"), QStringLiteral("Path not found:\n%1").arg(path));
        return;
    }
    if (Status s = open_in_file_manager(path); !s)
        warning_box(this, QStringLiteral("Error"), QStringLiteral("Could not open file manager:\n%1").arg(s.error()));
}

void LibrarianWidget::_toggle_selection(int row) { song_model->set_tick(row, !song_model->is_ticked(row)); }

void LibrarianWidget::_open_export_diagnostics(const QString &staging_path) {
    // An exception must not travel through Qt's event loop, which called this method, so it ends
    // here as a message to the user.
    try {
        ExportDiagnosticsDialog dialog(staging_path, this);
        run_dialog(dialog);
    } catch (const std::exception &e) {
        warning_box(this, QStringLiteral("Diagnostics Error"),
                    QStringLiteral("Could not open export diagnostics:\n%1").arg(QString::fromUtf8(e.what())));
    }
}

void LibrarianWidget::_open_mass_export_diagnostics() {
    try {
        MassExportDiagnosticsDialog dialog(QSettings().value(QStringLiteral("project_root")).toString(), this);
        run_dialog(dialog);
    } catch (const std::exception &e) {
        warning_box(this, QStringLiteral("Diagnostics Error"),
                    QStringLiteral("Could not open mass export diagnostics:\n%1").arg(QString::fromUtf8(e.what())));
    }
}

// Builds the menu for the row under the pointer, or returns null where there is no song. Opening,
// renaming, duplicating and showing the file concern the clicked song alone; folders, playlists,
// keywords and missing audio apply to the whole selection.
QMenu *LibrarianWidget::_build_context_menu(const QPoint &pos) {
    const QModelIndex at = song_table->indexAt(pos);
    if (!at.isValid()) return nullptr;
    const int clicked_row = at.row();
    const QString clicked = _get_song_path_for_row(clicked_row);
    if (clicked.isEmpty()) return nullptr;

    QList<int> rows;
    for (const QModelIndex &i : song_table->selectionModel()->selectedRows()) rows << i.row();
    std::sort(rows.begin(), rows.end());
    // A right click outside the selection means the clicked row only. With rows 2 and 5 selected,
    // a click on 5 gives both and a click on 7 gives just 7. The sort above puts the songs in
    // table order, as the selection model does not promise one.
    if (!rows.contains(clicked_row)) rows = {clicked_row};
    QStringList paths;
    for (int r : rows)
        if (const QString p = _get_song_path_for_row(r); !p.isEmpty()) paths << p;
    const int n = int(paths.size());

    auto *menu = new QMenu(this);
    auto add = [&](const QString &text, auto fn) {
        QAction *a = menu->addAction(text);
        connect(a, &QAction::triggered, this, fn);
        return a;
    };
    add(QStringLiteral("Open in Workbench"), [this, clicked] { emit request_edit(clicked); });
    add(QStringLiteral("Rename..."), [this, clicked] { _rename_song(clicked); });
    add(QStringLiteral("Duplicate Project"), [this, clicked] { _duplicate_project(clicked); });
    const bool playlist_view = _current_playlist_id && !_current_folder_id;
    if (playlist_view) {
        // The playlist's rows in order, whatever the search hides (its view is never sorted).
        const int place = song_model->entry_at(clicked_row);
        QList<int> places;
        for (int r : rows) places << song_model->entry_at(r);
        const QString id = *_current_playlist_id;
        menu->addSeparator();
        // The places are entries of the playlist and not table rows. If the search hides the first
        // three entries, the top row is place 3 and can still move up. The first entry cannot move
        // up and the last, at total minus 1, cannot move down.
        add(QStringLiteral("Move Up in Playlist"), [this, id, place] { _move_in_playlist(id, place, -1); })
            ->setEnabled(place > 0);
        add(QStringLiteral("Move Down in Playlist"), [this, id, place] { _move_in_playlist(id, place, 1); })
            ->setEnabled(place < song_model->total() - 1);
        add(QStringLiteral("Remove from Playlist"), [this, id, places] { _remove_from_playlist(id, places); });
    }
    {
        // As the rows show it, so a menu over many rows reads no states.
        const std::optional<QString> root = download_root();
        QStringList missing;
        for (const QString &p : paths) {
            const auto known = facts_.constFind(p);
            // Uses what the last load found and goes to the disk only for a song without facts.
            // The command is offered only if some song needs it, and it is given those songs
            // alone.
            if (known != facts_.constEnd() ? known->missing_audio : has_missing_audio(p, root)) missing << p;
        }
        if (!missing.isEmpty())
            add(missing.size() == 1 ? QStringLiteral("Download missing audio")
                                    : QStringLiteral("Download missing audio (%1)").arg(missing.size()),
                [this, missing] { _download_missing_audio(missing); });
    }
    menu->addSeparator();
    if (LibraryIndex *index = _get_library_index()) {
        if (!index->folders.empty()) {
            QMenu *sub = menu->addMenu(n > 1 ? QStringLiteral("Move %1 Songs to Folder").arg(n)
                                             : QStringLiteral("Move to Folder"));
            for (const LibraryFolder &f : index->folders) {
                const QString id = f.id;
                connect(sub->addAction(f.name), &QAction::triggered, this,
                        [this, paths, id] { _move_songs_to_folder(paths, id); });
            }
            sub->addSeparator();
            // Passes no folder at all, which is how a song becomes unsorted.
            connect(sub->addAction(QStringLiteral("Unsorted")), &QAction::triggered, this,
                    [this, paths] { _move_songs_to_folder(paths, std::nullopt); });
        }
        if (!index->playlists.empty()) {
            QMenu *sub = menu->addMenu(n > 1 ? QStringLiteral("Add %1 Songs to Playlist").arg(n)
                                             : QStringLiteral("Add to Playlist"));
            for (const LibraryPlaylist &p : index->playlists) {
                const QString id = p.id;
                connect(sub->addAction(p.name), &QAction::triggered, this,
                        [this, paths, id] { _add_songs_to_playlist(paths, id); });
            }
        } else {
            // A disabled entry in place of the submenu, so the command can be found before a
            // playlist exists.
            menu->addAction(QStringLiteral("Add to Playlist (none yet)"))->setEnabled(false);
        }
    }
    add(QStringLiteral("Edit Keywords..."), [this, paths] { _show_keyword_editor(paths); });
    menu->addSeparator();
#if defined(Q_OS_MACOS)
    const QString show_text = QStringLiteral("Show in Finder");
#elif defined(Q_OS_WIN)
    const QString show_text = QStringLiteral("Show in Explorer");
#else
    const QString show_text = QStringLiteral("Show in File Manager");
#endif
    add(show_text, [this, clicked] { _open_in_file_manager(clicked); });
    menu->addSeparator();
    add(row_ticked(clicked_row) ? QStringLiteral("Deselect for Export") : QStringLiteral("Select for Export"),
        [this, clicked_row] { _toggle_selection(clicked_row); });
    if (QSettings().value(QStringLiteral("developer_mode"), false).toBool()) {
        menu->addSeparator();
        // Diagnosing one song needs its manifest file, so the entry is left out for a folder
        // without one. The entry for all exports does not depend on the clicked song.
        if (QFileInfo::exists(QDir(clicked).filePath(ProjectManager::MANIFEST_FILENAME)))
            add(QStringLiteral("Diagnose Export (Dev)"), [this, clicked] { _open_export_diagnostics(clicked); })
                ->setIcon(icons::icon(QStringLiteral("wrench")));
        add(QStringLiteral("Diagnose All Exports (Dev)"), [this] { _open_mass_export_diagnostics(); })
            ->setIcon(icons::icon(QStringLiteral("wrench")));
    }
    return menu;
}

void LibrarianWidget::_show_context_menu(const QPoint &pos) {
    if (QMenu *menu = _build_context_menu(pos)) {
        menu->exec(song_table->viewport()->mapToGlobal(pos));
        menu->deleteLater();
    }
}

// ---- the export bar -------------------------------------------------------------

void LibrarianWidget::set_merge_label() {
    // The path is shown only while merging is ticked. Unticking hides it without forgetting it, so
    // ticking again brings the same backup back. The checkbox is tested for null as well as for
    // its state.
    const bool show_path = chk_merge_mode && chk_merge_mode->isChecked() && _base_backup_path;
    lbl_merge_path->setText(show_path ? QFileInfo(*_base_backup_path).fileName() : QStringLiteral("No backup selected"));
    lbl_merge_path->setToolTip(show_path ? *_base_backup_path : QString());
    lbl_merge_path->setStyleSheet(
        label_style(css(show_path ? Colors::ACCENT_PRIMARY : Colors::TEXT_TERTIARY), Fonts::SIZE_BODY));
}

// Brings the export bar in line with the chosen format. There are three cases: song share, full
// backup, which alone shows the merge row, and the other targets, which have no sub-format and no
// mute option. The index passed in is ignored because two boxes are connected here.
void LibrarianWidget::_on_export_format_changed(int) {
    const QString id = _selected_target_id();
    const bool stagetraxx = id == QStringLiteral("stagetraxx");
    const bool song_share = stagetraxx && st_subformat_combo->currentIndex() == 0;
    const bool backup = stagetraxx && !song_share;
    st_subformat_combo->setVisible(stagetraxx);
    chk_respect_mutes->setVisible(stagetraxx);
    merge_row->setVisible(backup);
    if (song_share) {
        btn_export->setText(QStringLiteral("Export Songs (.st4s)"));
    } else if (backup) {
        btn_export->setText(chk_merge_mode->isChecked() ? QStringLiteral("Merge into Backup (.st4b)")
                                                        : QStringLiteral("Export Backup (.st4b)"));
    } else {
        const auto target = get_target(id.toStdString());
        QString name = target ? QString::fromStdString(target->display_name()) : export_format_combo->currentText();
        // Cuts an addition in brackets off the name to keep the button short: Name (extra) becomes
        // Name. A name without one stays whole.
        if (const int cut = name.indexOf(QStringLiteral(" (")); cut >= 0) name = name.left(cut);
        btn_export->setText(QStringLiteral("Export to ") + name);
    }
    // Whether order numbers are shown depends on the target, so they are worked out again after
    // each change.
    _refresh_order_badges();
}

// The checkbox sits in the merge row, which is visible only for a full backup, so the button text
// can be set without asking for the format.
void LibrarianWidget::_on_merge_mode_toggled(bool ticked) {
    btn_browse_backup->setEnabled(ticked);
    btn_export->setText(ticked ? QStringLiteral("Merge into Backup (.st4b)") : QStringLiteral("Export Backup (.st4b)"));
    set_merge_label();
}

void LibrarianWidget::_browse_base_backup() {
    const QString chosen = choose_open_file(this, QStringLiteral("Select ST4 Backup to Merge Into"),
                                            QSettings().value(QStringLiteral("project_root")).toString(),
                                            QStringLiteral("StageRizod Backup (*.st4b)"));
    // Cancelling keeps the backup chosen earlier.
    if (chosen.isEmpty()) return;
    _base_backup_path = chosen;
    set_merge_label();
}

// Sends the ticked songs down one of two paths. Song shares and backups get them in table order;
// the other formats get them in the order of ticking, which is the one the badges show.
void LibrarianWidget::export_backup() {
    const QStringList checked = _checked_paths();
    if (checked.isEmpty()) {
        toast_warning(QStringLiteral("No songs selected"), QStringLiteral("Tick the songs to export, then try again."));
        return;
    }
    const QString id = _selected_target_id();
    if (id == QStringLiteral("stagetraxx")) _export_paths(checked);
    else _export_multi_format(id, _ordered_checked_paths());
}

// Gathers the settings an export needs on the GUI thread before the worker starts. Playlists and
// keywords are taken for the whole library and not just for the exported songs; without an index
// both stay empty.
St4bConfig LibrarianWidget::_version_config() {
    St4bConfig config;
    config.routing = routing_panel->get_routing_config();  // a copy: later panel edits wait for the next job
    if (LibraryIndex *index = _get_library_index()) {
        config.playlists = index->playlists;
        for (const SongEntry &e : index->songs()) config.keywords.set(e.staging_path, e.keywords);
    }
    config.respect_track_mutes = chk_respect_mutes->isChecked();
    return config;
}

void LibrarianWidget::_export_paths(const QStringList &song_paths) {
    const QString root = QSettings().value(QStringLiteral("project_root")).toString();
    if (root.isEmpty()) {
        toast_error(QStringLiteral("Project Root not set"), QStringLiteral("Set it in Settings \u2192 General first."));
        return;
    }
    if (song_paths.isEmpty()) {
        toast_warning(QStringLiteral("No songs to export"));
        return;
    }
    // Set from the start of an export until its finished or error handler runs, so it serves as
    // the mark that one is under way.
    if (_export_worker) {
        // "Export Folder..." does not pass the disabled export button.
        toast_info(QStringLiteral("Export already running"),
                   QStringLiteral("Wait for the current StageRizod export to finish, then try again."));
        return;
    }
    QString mode = st_subformat_combo->currentIndex() == 0 ? QStringLiteral("song_share") : QStringLiteral("backup");
    std::optional<QString> base;
    if (mode == QStringLiteral("backup") && chk_merge_mode->isChecked()) {
        // The backup was chosen some time ago and may have been moved or deleted, so its existence
        // is checked again just before use.
        if (!_base_backup_path || !QFileInfo::exists(*_base_backup_path)) {
            warning_box(this, QStringLiteral("Warning"),
                        QStringLiteral("Merge mode is enabled but no valid backup is selected.\n"
                                       "Use 'Browse...' to select an existing .st4b backup."));
            return;
        }
        // From here on the mode is one of song_share, backup and merge, and a base path is given
        // only with merge. _start_export picks its title by the same words and hands them to the
        // worker.
        mode = QStringLiteral("merge");
        base = _base_backup_path;
    }
    _start_export(St4bCompiler(ProjectManager(root)), song_paths, _version_config(), base, mode);
}

// Starts the worker thread and its entry in the task list. The button stays off until
// _on_export_finished or _on_export_error turns it on again, so each run has to end in one of the
// two.
void LibrarianWidget::_start_export(St4bCompiler compiler, const QStringList &song_paths,
                                    const St4bConfig &version_config, const std::optional<QString> &base_backup_path,
                                    const QString &mode) {
    btn_export->setEnabled(false);
    const QString title = mode == QStringLiteral("song_share") ? QStringLiteral("Exporting song share")
                          : mode == QStringLiteral("merge")    ? QStringLiteral("Merging into backup")
                          : mode == QStringLiteral("backup")   ? QStringLiteral("Exporting backup")
                                                               : QStringLiteral("Exporting");
    TaskOptions options;
    options.cancellable = false;
    options.subtitle = song_count_text(int(song_paths.size()));
    TaskManager &tasks = get_task_manager();
    _export_task_id = tasks.create_task(TaskType::St4bExport, title, options)->id;
    tasks.start_task(_export_task_id);
    auto *worker = new ExportWorker(std::move(compiler), song_paths, version_config, base_backup_path, mode, this);
    connect(worker, &ExportWorker::progress_updated, this, &LibrarianWidget::_on_export_progress);
    connect(worker, &ExportWorker::finished, this, &LibrarianWidget::_on_export_finished);
    connect(worker, &ExportWorker::error_occurred, this, &LibrarianWidget::_on_export_error);
    // ExportWorker has a finished signal of its own that carries the result, so the end of the
    // thread is named through QThread here. The worker is deleted only after the thread has ended,
    // not when the result arrives.
    connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    _export_worker = worker;
    worker->start();
}

void LibrarianWidget::_on_export_progress(int current, int total, const QString &item, const QString &) {
    // The id is cleared when the export ends, so a progress signal delivered after that changes
    // nothing.
    if (!_export_task_id.isEmpty()) get_task_manager().update_progress(_export_task_id, std::nullopt, item, current, total);
}

void LibrarianWidget::_on_export_finished(const QString &output_path, const QStringList &warnings) {
    btn_export->setEnabled(true);
    TaskManager &tasks = get_task_manager();
    // The file name is put on the task before it is completed. An empty path leaves the song count
    // there as the subtitle.
    if (auto task = tasks.get_task(_export_task_id); task && !output_path.isEmpty())
        task->subtitle = QFileInfo(output_path).fileName();
    tasks.complete_task(_export_task_id, std::nullopt, warnings);
    _export_task_id.clear();
    // Only forgets the worker so the next export may start; the object goes when its thread has
    // finished.
    _export_worker = nullptr;
}

void LibrarianWidget::_on_export_error(const QString &message) {
    btn_export->setEnabled(true);
    get_task_manager().fail_task(_export_task_id, message);
    _export_task_id.clear();
    _export_worker = nullptr;
}

// Exports the songs as one set in a format other than the StageRizod ones. The place to save is
// asked before anything is started, so cancelling the dialog leaves no task and no disabled button
// behind.
void LibrarianWidget::_export_multi_format(const QString &target_id, const QStringList &song_paths) {
    const QString root = QSettings().value(QStringLiteral("project_root")).toString();
    if (root.isEmpty()) {
        toast_error(QStringLiteral("Project Root not set"), QStringLiteral("Set it in Settings \u2192 General first."));
        return;
    }
    const auto target = get_target(target_id.toStdString());
    if (!target) {
        toast_error(QStringLiteral("Export format unavailable"), QStringLiteral("'%1' is not installed.").arg(target_id));
        return;
    }
    // The title for a set that does not come from a playlist, or from one whose name is blank.
    QString set_title = QStringLiteral("Quivolt Set");
    if (_current_playlist_id && !_current_folder_id) {
        // The list item carries the entry count; the set takes the playlist's own name.
        if (LibraryIndex *index = _get_library_index())
            for (const LibraryPlaylist &p : index->playlists)
                if (p.id == *_current_playlist_id && !p.name.trimmed().isEmpty()) set_title = p.name.trimmed();
    }
    const QString safe = file_safe_title(set_title);
    const QString display = QString::fromStdString(target->display_name());
    const QString ext = QString::fromStdString(target->file_extension());
    QString output;
    // A target with an extension writes one file, so a file is asked for: the title Gig with the
    // extension .abc is offered as Gig.abc in the home folder. A target without one writes a
    // folder, so a parent is asked for and the title becomes the folder in it.
    if (!ext.isEmpty()) {
        output = choose_save_file(this, QStringLiteral("Save the combined %1").arg(display),
                                  QDir(QDir::homePath()).filePath(safe + ext),
                                  QStringLiteral("%1 (*%2)").arg(display, ext));
        if (output.isEmpty()) return;
    } else {
        const QString folder =
            choose_folder(this, QStringLiteral("Choose a folder for the %1").arg(display), QDir::homePath());
        if (folder.isEmpty()) return;
        output = QDir(folder).filePath(safe);
    }
    btn_export->setEnabled(false);
    TaskOptions options;
    options.cancellable = false;
    options.subtitle = song_count_text(int(song_paths.size())) + QStringLiteral(" \u2192 one project");
    TaskManager &tasks = get_task_manager();
    const QString task_id = tasks.create_task(TaskType::St4bExport, QStringLiteral("Exporting to %1").arg(display),
                                              options)->id;
    tasks.start_task(task_id);
    auto *worker = new BatchFormatExportWorker(song_paths, root, target, output, set_title, this);
    connect(worker, &BatchFormatExportWorker::progress, this, [task_id](int i, int n, const QString &label) {
        // While i is below n the label is the song being rendered; at the end i equals n and the
        // label is shown as it came. The share is i divided by n, so 2 of 8 gives 0.25, and the
        // lower bound of 1 avoids a division by zero for an empty set.
        const QString step = i < n ? QStringLiteral("Rendering %1\u2026").arg(label) : label;
        get_task_manager().update_progress(task_id, double(i) / std::max(1, n), step);
    });
    const int count = int(song_paths.size());
    connect(worker, &BatchFormatExportWorker::done, this,
            [this, task_id, count](const QStringList &written, const QStringList &errors, const QStringList &notices) {
                btn_export->setEnabled(true);
                get_task_manager().complete_task(task_id);
                // Errors with nothing written mean the export failed; errors beside a written set
                // mean some songs were left out, and the first reason is shown as a sample.
                // Notices are independent of this and are shown in addition.
                if (!errors.isEmpty() && written.isEmpty()) {
                    toast_error(QStringLiteral("Export failed"), errors.first());
                } else if (!errors.isEmpty()) {
                    toast_warning(QStringLiteral("Export finished with problems"),
                                  QStringLiteral("Set written, but %1 song(s) were skipped - first: %2")
                                      .arg(errors.size())
                                      .arg(errors.first()));
                } else if (!written.isEmpty()) {
                    toast_success(QStringLiteral("Export complete"),
                                  QStringLiteral("%1 combined into %2")
                                      .arg(song_count_text(count), QFileInfo(written.first()).fileName()));
                }
                if (!notices.isEmpty()) toast_warning(QStringLiteral("Your files were kept"), notices.join(QLatin1Char('\n')));
            });
    connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    _format_export_worker = worker;
    worker->start();
}

// Renders listening mixes for the ticked songs, in table order. It has its own button, task and
// worker, so it does not wait for a running export, nor does an export wait for it.
void LibrarianWidget::export_stereo_mixes() {
    const QStringList checked = _checked_paths();
    if (checked.isEmpty()) {
        toast_warning(QStringLiteral("No songs selected"), QStringLiteral("Tick the songs to render, then try again."));
        return;
    }
    const QString root = QSettings().value(QStringLiteral("project_root")).toString();
    if (root.isEmpty()) {
        toast_error(QStringLiteral("Project Root not set"), QStringLiteral("Set it in Settings \u2192 General first."));
        return;
    }
    const ProjectManager pm(root);
    const QString default_folder = QDir(pm.exports_path).filePath(QStringLiteral("Stereo Mixes"));
    BatchStereoMixDialog dialog(int(checked.size()), default_folder, this);
    if (run_dialog(dialog) != QDialog::Accepted) return;
    StereoMixChoices choices;
    choices.use_saved = dialog.use_saved();
    choices.include_band = dialog.include_band();
    choices.include_all_in = dialog.include_all_in();
    choices.format = dialog.mix_format();
    // An emptied folder field means the default folder, Stereo Mixes in the exports folder of the
    // project root.
    choices.out_root = dialog.out_root().isEmpty() ? default_folder : dialog.out_root();
    choices.routing = routing_panel->get_routing_config();

    TaskOptions options;
    options.cancellable = false;
    options.subtitle = song_count_text(int(checked.size()));
    TaskManager &tasks = get_task_manager();
    // The id is kept in the signal handlers below and not in a member, so each run closes its own
    // task.
    const QString task_id =
        tasks.create_task(TaskType::StereoMixExport, QStringLiteral("Rendering stereo mixes"), options)->id;
    tasks.start_task(task_id);
    btn_stereo_mixes->setEnabled(false);
    auto *worker = new BatchStereoMixWorker(pm, checked, choices, this);
    connect(worker, &BatchStereoMixWorker::progress_updated, this,
            [task_id](int current, int total, const QString &item, const QString &) {
                get_task_manager().update_progress(task_id, std::nullopt, item, current, total);
            });
    connect(worker, &BatchStereoMixWorker::finished_signal, this,
            [this, task_id](const QString &summary, const QList<QPair<QString, QString>> &failures) {
                _on_stereo_mixes_finished(summary, failures, task_id);
            });
    connect(worker, &BatchStereoMixWorker::error_signal, this,
            [this, task_id](const QString &message) { _on_stereo_mixes_error(message, task_id); });
    connect(worker, &QThread::finished, worker, &QObject::deleteLater);
    _stereo_mix_worker = worker;
    worker->start();
}

// Songs that failed do not make the task fail: the run is completed, and the failures are named in
// a box afterwards.
void LibrarianWidget::_on_stereo_mixes_finished(const QString &summary,
                                                const QList<QPair<QString, QString>> &failures,
                                                const QString &task_id) {
    btn_stereo_mixes->setEnabled(true);
    get_task_manager().complete_task(task_id);
    _stereo_mix_worker = nullptr;
    if (failures.isEmpty()) return;
    QStringList lines;
    // Keeps the box to a readable size: with 12 failures it lists eight and adds a line saying
    // that 4 more followed.
    for (int i = 0; i < failures.size() && i < LISTED_MIX_FAILURES; ++i)
        lines << QStringLiteral("\u2022 %1: %2").arg(failures[i].first, failures[i].second);
    if (failures.size() > LISTED_MIX_FAILURES)
        lines << QStringLiteral("\u2026and %1 more").arg(failures.size() - LISTED_MIX_FAILURES);
    warning_box(this, QStringLiteral("Stereo Mixes"),
                summary + QStringLiteral("\n\nSongs that produced nothing:\n") + lines.join(u'\n'));
}

void LibrarianWidget::_on_stereo_mixes_error(const QString &message, const QString &task_id) {
    btn_stereo_mixes->setEnabled(true);
    get_task_manager().fail_task(task_id, message);
    _stereo_mix_worker = nullptr;
}

// Only shows the settings and does not follow them, so it has to be called again after they
// change. With nothing stored the text is MP3 192k · Stereo.
void LibrarianWidget::_update_export_settings_label() {
    QSettings settings;
    const QString bitrate = settings.value(QStringLiteral("export_bitrate"), QStringLiteral("192k")).toString();
    const bool mono = settings.value(QStringLiteral("export_mono"), false).toBool();
    export_settings_label->setText(QStringLiteral("MP3 %1 \u00b7 %2").arg(bitrate, mono ? QStringLiteral("Mono")
                                                                                     : QStringLiteral("Stereo")));
}

} // namespace qv

namespace qv {

// ---- library repair ---------------------------------------------------------------

std::optional<KvUrlResolver> LibrarianWidget::_build_kv_url_resolver() {
    // Prepares a lookup from title and artist to a page address, out of the catalogue kept on this
    // computer. Without a readable or filled catalogue it gives nullopt, and the repair then runs
    // with an empty resolver.
    auto tracks = TracksDatabase().load_tracks();
    if (!tracks.ok()) {
        qCDebug(lcLibraryTab, "Catalogue cache not readable: %s", qUtf8Printable(tracks.error()));
        return std::nullopt;
    }
    std::vector<UrlCandidate> candidates;
    for (const SongInfo &s : *tracks)
        candidates.push_back({QString::fromStdString(s.title), QString::fromStdString(s.artist), QString::fromStdString(s.url)});
    if (candidates.empty()) return std::nullopt;
    // The list is captured by copy because the resolver outlives this method and is handed to the
    // repair worker.
    return KvUrlResolver([candidates](const QString &title, const QString &artist) -> std::optional<QString> {
        const auto m = fuzzy_match_url(title, artist, candidates);
        if (!m) return std::nullopt;
        return m->url;
    });
}

// Passes through several checks before anything starts: no repair running, at least one account,
// and the user's consent. The task is made only after that, so a refusal leaves no trace in the
// task list.
void LibrarianWidget::_download_missing_audio(const QStringList &staging_paths) {
    if (_repair_worker && _repair_worker->isRunning()) {
        toast_info(QStringLiteral("Repair already running"), QStringLiteral("Check progress in the header task list."));
        return;
    }
    const std::vector<kv::KVAccount> accounts = kv::load_kv_accounts();
    if (accounts.empty()) {
        QMessageBox box(QMessageBox::Warning, QStringLiteral("No Karaoke Version accounts"),
                        QString::fromUtf8("Add at least one Karaoke Version account in Settings \u2192 Karaoke Version "
                                          "to re-download audio."),
                        QMessageBox::Ok, this);
        run_modal(box);
        return;
    }
    const int count = int(staging_paths.size());
    const QString s = count == 1 ? QString() : QStringLiteral("s");
    QMessageBox ask(QMessageBox::Question, QStringLiteral("Download missing audio"),
                    QStringLiteral("Re-download the missing audio for %1 song%2 from Karaoke Version using your saved "
                                   "account(s)?\n\nSongs whose source can't be identified are skipped.")
                        .arg(count)
                        .arg(s),
                    QMessageBox::Yes | QMessageBox::No, this);
    // No is the default, so pressing Enter by habit does not start a download with the user's
    // accounts.
    ask.setDefaultButton(QMessageBox::No);
    run_modal(ask);
    if (ask.clickedButton() != ask.button(QMessageBox::Yes)) return;

    TaskManager &tasks = get_task_manager();
    TaskOptions options;
    options.subtitle = QStringLiteral("%1 song%2").arg(count).arg(s);
    options.cancellable = true;
    // The task list may keep the callback longer than the tab lives, so the callback holds a
    // guarded pointer and also checks that a worker still exists.
    QPointer<LibrarianWidget> self(this);
    options.cancel_callback = [self] {
        if (self && self->_repair_worker) self->_repair_worker->cancel();
    };
    _repair_task_id = tasks.create_task(TaskType::LibraryRepair, QStringLiteral("Downloading missing audio"), options)->id;
    tasks.start_task(_repair_task_id);

    std::optional<KvUrlResolver> resolver = _build_kv_url_resolver();
    auto *worker = new LibraryRepairWorker(staging_paths, accounts, DownloadOptions{}, true,
                                           resolver.value_or(KvUrlResolver{}),
                                           QSettings().value(QStringLiteral("kv_download_path"), QString()).toString(),
                                           this);
    // A hook for the owner of the tab to adjust the worker. It runs before the thread starts, when
    // the worker can still be changed without a race.
    if (repair_setup) repair_setup(*worker);
    const QString task_id = _repair_task_id;
    connect(worker, &LibraryRepairWorker::progress, this,
            [task_id](int i, int n, const QString &name, const QString &status) {
                // i counts from 1 and names the song being worked on, so the share is that of the
                // songs before it: song 1 of 4 gives 0 and song 4 gives 0.75. The bar therefore
                // does not reach the end while the last song is still loading.
                get_task_manager().update_progress(task_id, double(i - 1) / double(std::max(n, 1)),
                                                   name + QStringLiteral(" - ") + status, i, n);
            });
    connect(worker, &LibraryRepairWorker::finished_summary, this, &LibrarianWidget::_on_repair_finished);
    _repair_worker = worker;
    worker->start();
}

// Sums up a repair by status, closes its task, shows the details and reads the library again. A
// status other than ok, partial or skipped counts as failed, and repaired songs get no line of
// their own in the details.
void LibrarianWidget::_on_repair_finished(const QList<RepairResult> &results) {
    int ok = 0, partial = 0, skipped = 0, failed = 0;
    QStringList details_partial, details_skipped, details_error;
    for (const RepairResult &r : results) {
        const QString line = QStringLiteral("\u2022 %1: %2").arg(r.name, r.detail);
        if (r.status == QLatin1String("ok")) {
            ++ok;
        } else if (r.status == QLatin1String("partial")) {
            ++partial;
            details_partial << line;
        } else if (r.status == QLatin1String("skipped")) {
            ++skipped;
            details_skipped << line;
        } else {
            ++failed;
            details_error << line;
        }
    }
    // The repaired number is always given, the others only if they are not zero, as in Repaired: 2
    // Failed: 1.
    QStringList items{QStringLiteral("Repaired: %1").arg(ok)};
    if (partial) items << QStringLiteral("Partial: %1").arg(partial);
    if (skipped) items << QStringLiteral("Skipped (no source): %1").arg(skipped);
    if (failed) items << QStringLiteral("Failed: %1").arg(failed);
    const QString summary = items.join(QStringLiteral("   "));
    const QStringList details = details_partial + details_skipped + details_error;

    TaskManager &tasks = get_task_manager();
    if (auto task = tasks.get_task(_repair_task_id)) {
        // The task fails only if something failed and no song was fully repaired. Partial repairs
        // do not save it: none ok, two partial and one failed is a failed task, while one ok and
        // five failed is a completed one with the numbers as its subtitle.
        if (failed > 0 && ok == 0) {
            tasks.fail_task(_repair_task_id, summary);
        } else {
            task->subtitle = summary;
            tasks.complete_task(_repair_task_id);
        }
    }
    if (!details.isEmpty()) {
        QMessageBox box(failed ? QMessageBox::Warning : QMessageBox::Information, QStringLiteral("Download missing audio"),
                        summary, QMessageBox::Ok, this);
        box.setDetailedText(details.join(QLatin1Char('\n')));
        run_modal(box);
    }
    // The new files change which songs lack audio. The facts of the last load still say otherwise,
    // so the library is read again.
    load_songs();
    if (_repair_worker) {
        // The summary is sent by the worker itself, so its thread may still be on the way out.
        // Destroying a QThread that is still running ends the program, hence the wait before the
        // object is given up.
        _repair_worker->wait();
        _repair_worker->deleteLater();
    }
    _repair_worker = nullptr;
}

} // namespace qv
