/*
 * Runs a tab that merges three layers of songs into one table (a cached or fetched catalogue, the
 * download folder, and songs the user picked) and downloads the ticked ones on a thread pool. The
 * layers stay apart; _rebuild_songs folds them into songs_data, so a change to a layer is followed
 * by a rebuild. start_downloads makes one worker per song, whose signals come back to the tab's
 * thread, update the row through a CellRef and count towards a shared DownloadBatch. Pauses for
 * human verification arrive from worker threads through HookTarget and queued signals, which show
 * or hide a banner. Editing a title or artist also renames the song's folder on disk.
 */
#include "gui/downloader/downloader_widget.h"

#include "core/acquisition/direct_download_source.h"
#include "core/acquisition/download_folders.h"
#include "core/ai/precompute_runner.h"
#include "core/app/task_manager.h"
#include "core/library/path_relocation.h"
#include "core/library/song_folder_marker.h"
#include "core/naming/song_naming.h"
#include "core/net/credits.h"
#include "core/net/llm_client.h"
#include "core/plugins/plugin_manager.h"
#include "core/util/fuzzy_ratio.h"
#include "gui/dialogs/name_review_dialog.h"
#include "gui/downloader/add_links_dialog.h"
#include "gui/downloader/gdrive_picker_dialog.h"
#include "gui/downloader/library_fetch_thread.h"
#include "gui/theme/icons.h"
#include "gui/theme/theme.h"
#include "gui/widgets/checkable_table_widget.h"
#include "gui/widgets/file_dialogs.h"
#include "gui/widgets/flow_layout.h"
#include "gui/widgets/notify.h"
#include "gui/widgets/open_folder.h"
#include "gui/workers/worker_drain.h"

#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QHash>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QMenu>
#include <QProgressBar>
#include <QPushButton>
#include <QSettings>
#include <QStyledItemDelegate>
#include <QThreadPool>
#include <QTimer>
#include <QVBoxLayout>

#include <filesystem>
#include <mutex>
#include <system_error>

Q_LOGGING_CATEGORY(lcDownloader, "downloader")

namespace qv {

namespace {

// The sources and SongInfo hold UTF-8 std::string while the widgets take QString; this is the
// short form of that conversion.
QString q(const std::string &s) { return QString::fromStdString(s); }

// Cells are drawn without the focus rectangle.
class NoFocusCellDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override {
        // The option comes in const, so the focus flag is cleared on a copy and the base class
        // paints from that. Selection and the other state flags stay as they were.
        QStyleOptionViewItem opt(option);
        opt.state &= ~QStyle::State_HasFocus;
        QStyledItemDelegate::paint(painter, opt, index);
    }
};

// The ten characters the search ignores.
QString search_form(const QString &text) {
    // Query and field both go through here, so a difference in these characters cannot keep them
    // apart: "Dont" and "Don't" end up with the same letters. A text made up of such characters
    // alone becomes empty.
    QString out = fold_for_search(text);
    static const QString stripped = QStringLiteral("'\"-,!?.()&");
    out.removeIf([](QChar c) { return stripped.contains(c); });
    return out;
}

// Renames a folder without throwing: the error_code overload turns a failure into a Status that
// carries the system's message. The paths go through UTF-16, so names outside the local 8-bit code
// page keep their characters on Windows. It is a plain rename, with no copying as a fallback when
// the two paths lie on different file systems.
Status move_folder(const QString &from, const QString &to) {
    std::error_code ec;
    std::filesystem::rename(std::filesystem::path(from.toStdU16String()), std::filesystem::path(to.toStdU16String()),
                            ec);
    if (ec) return fail(QString::fromLocal8Bit(ec.message().c_str()));
    return {};
}

// Makes the plain cells of the title and artist columns. They carry no alive flag, so cell_ref
// gives an empty reference for them.
QTableWidgetItem *make_item(const QString &text, Qt::ItemFlags flags) {
    auto *item = new QTableWidgetItem(text);
    item->setFlags(flags);
    return item;
}

// A cell that downloads report to: it tells them when it is gone.
class TrackedItem : public QTableWidgetItem {
public:
    explicit TrackedItem(Qt::ItemFlags flags) { setFlags(flags); }
    // The flag is shared with the CellRefs handed out, so it outlives the item. Writing false here
    // lets their holders see that the raw pointer beside it is dead before they touch it.
    ~TrackedItem() override { *alive = false; }
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);
};

// Pairs the raw item pointer with its alive flag. A null item, or a cell that is not a
// TrackedItem, gives an empty reference, so callers can pass table->item(...) straight in.
CellRef cell_ref(QTableWidgetItem *item) {
    auto *tracked = dynamic_cast<TrackedItem *>(item);
    if (!tracked) return {};
    return {tracked, tracked->alive};
}

// A download that went without some stems: its row says which, wherever it
// is shown.
const QString INCOMPLETE = QStringLiteral("Incomplete");

// Puts one stem on each line. Both the fill from disk (set_status_cell) and the end of a download
// (on_download_finished) use it, so an incomplete row reads the same whichever of them wrote it.
QString incomplete_tooltip(const QStringList &failed_stems) {
    return QStringLiteral("Stems that did not download:\n") + failed_stems.join(QLatin1Char('\n'));
}

// The name shown in messages and task warnings, built from the cleaned title and the artist.
// Folder names come from song_folder_name instead, so this one must not be used to find a folder.
QString song_name(const SongInfo &song) { return project_name(clean_song_title(q(song.title)), q(song.artist)); }

} // namespace

// The verification hooks reach the tab through this, so a coordinator that
// outlives the tab calls into nothing.
struct DownloaderWidget::HookTarget {
    // Guards both fields below: the hooks run on download threads, while the tab's own thread
    // reads the paused coordinator and clears the widget pointer on destruction.
    std::mutex mutex;
    // Not owned. The tab sets it in its constructor and nulls it in its destructor; a hook that
    // runs later finds null and emits nothing.
    DownloaderWidget *widget = nullptr;
    // The coordinator whose pause the banner shows: the button answers it
    // even after another source was selected.
    std::weak_ptr<VerificationCoordinator> pausing;

    // Runs on the thread that hit the verification. Emitting under the lock keeps the widget alive
    // for the length of the emit, and because the tab connects this signal as queued, the slot
    // does not run while the lock is held.
    void pause(const QString &label, const std::weak_ptr<VerificationCoordinator> &from) {
        std::lock_guard lock(mutex);
        pausing = from;
        if (widget) emit widget->verification_required(label);
    }
    // Gives a strong reference, or null when the coordinator is gone or none has paused yet. The
    // lock is released on return, so the caller can call into the coordinator without holding it;
    // one that fires its resume hook from that call would otherwise lock this mutex twice.
    std::shared_ptr<VerificationCoordinator> paused_by() {
        std::lock_guard lock(mutex);
        return pausing.lock();
    }
    void resume() {
        std::lock_guard lock(mutex);
        if (widget) emit widget->verification_cleared();
    }
};

DownloaderWidget::DownloaderWidget(QWidget *parent, PluginSourcesFn plugin_sources,
                                   std::shared_ptr<TimerScheduler> timers)
    : QWidget(parent),
      plugin_sources_(std::move(plugin_sources)),
      timers_(timers ? std::move(timers) : std::make_shared<QtTimerScheduler>()),
      hook_target_(std::make_shared<HookTarget>()) {
    // The hooks hold the target weakly and this widget owns it, so the pointer must be set before
    // _wire_verification_coordinator hands out hooks that use it.
    hook_target_->widget = this;
    threadpool = new QThreadPool(this);
    tracks_db = std::make_unique<TracksDatabase>();
    // Sources come before the widgets, because build_ui fills source_combo from _source_order. The
    // coordinator is wired after build_ui, since its signals act on the banner made there, and the
    // songs load last, since the fill needs the table, the search field and the count label.
    _build_sources();
    current_source = _default_source();
    _progress_timer = new QTimer(this);
    // 16 ms is about 60 steps a second, enough for the bar to glide. The timer is started by a
    // refresh and not here.
    _progress_timer->setInterval(16);
    connect(_progress_timer, &QTimer::timeout, this, &DownloaderWidget::_tick_refresh_progress);
    build_ui();
    _wire_verification_coordinator();
    int index = 0;
    for (int i = 0; i < int(_source_order.size()); ++i)
        if (_source_order[i] == current_source) index = i;
    source_combo->setCurrentIndex(index);
    // Called by hand because setCurrentIndex emits nothing when the index does not change: the
    // combo already stands at 0 after its first item, so a default source at 0 would leave the
    // buttons unset.
    _on_source_changed(index);
    _reload_all();
}

DownloaderWidget::~DownloaderWidget() {
    {
        // The hooks emit while holding this mutex. Once the pointer is cleared under it, no hook
        // is still inside the widget and a later one sees null, so this comes before anything is
        // torn down.
        std::lock_guard lock(hook_target_->mutex);
        hook_target_->widget = nullptr;
    }
    // The pending callback captures this, and the scheduler may be shared with whoever passed it
    // in, so it could still fire after the tab is gone.
    if (hide_timer_) timers_->cancel(*hide_timer_);
    // Songs not begun are dropped; running ones finish on the pool (the
    // pool waits for them) without reporting to this tab.
    threadpool->clear();
    for (auto &[raw, active] : _active_workers) active.worker->worker_signals->disconnect(this);
    threadpool->waitForDone();
    stop_worker_threads(this);
}

QString DownloaderWidget::get_download_dir(const QSettings &settings) { return qv::get_download_dir(settings); }

// Fills sources (lookup by id) and _source_order (the order of the combo) together; an index in
// the combo is an index in _source_order. Built-in sources go in first, so a plugin that reuses
// one of their ids is left out.
void DownloaderWidget::_build_sources() {
    std::vector<SourcePtr> all;
    all.push_back(std::make_shared<DirectDownloadSource>());
    all.push_back(std::make_shared<GDriveDownloadSource>(&make_gdrive_picker));
    // Plugin code may throw while its sources are collected. The built-in sources are in the list
    // by then, so the tab still works without the plugins.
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

// Prefers the first source with a library, so a catalogue is on show when there is one; otherwise
// takes the first in the list, or null when the list is empty.
SourcePtr DownloaderWidget::_default_source() const {
    for (const SourcePtr &s : _source_order)
        if (s->supports_library) return s;
    return _source_order.empty() ? nullptr : _source_order.front();
}

// Builds the widgets from top to bottom: banner, toolbar with the count beside it, progress bar,
// table. The signals are connected at the end, so filling the combo and setting up the table here
// runs none of the slots.
void DownloaderWidget::build_ui() {
    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(Spacing::LARGE, Spacing::LARGE, Spacing::LARGE, Spacing::LARGE);
    outer->setSpacing(Spacing::LARGE);
    outer->addWidget(_build_verification_banner());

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
    // Items go in by the order of _source_order, because _on_source_changed uses the combo's index
    // to look up the source there.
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

    refresh_progress = new QProgressBar(this);
    refresh_progress->setRange(0, 100);
    refresh_progress->setTextVisible(true);
    refresh_progress->setFormat(QStringLiteral("%p%"));
    refresh_progress->setFixedHeight(18);
    // Hidden until _start_refresh_progress shows it; a finished or failed refresh hides it again.
    refresh_progress->hide();
    outer->addWidget(refresh_progress);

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
    // itemChanged also fires for ticks and status texts, which change often while downloads run.
    // The slot filters by column, so only edits of the title and artist columns get through.
    connect(table, &QTableWidget::itemChanged, this, &DownloaderWidget::_on_song_cell_edited);
    connect(table, &QTableWidget::customContextMenuRequested, this, &DownloaderWidget::show_context_menu);
    connect(refresh_btn, &QPushButton::clicked, this, &DownloaderWidget::refresh_library);
}

// Switches to the source at this index and shows the one button that suits it: refresh for a
// library, the picker button when the source names a picker, and links otherwise. An index out of
// range, such as the -1 of an empty combo, keeps the current source but still updates the buttons.
void DownloaderWidget::_on_source_changed(int index) {
    if (index >= 0 && index < int(_source_order.size())) current_source = _source_order[index];
    const bool library = current_source && current_source->supports_library;
    const QString picker = current_source ? q(current_source->picker_label) : QString();
    refresh_btn->setVisible(library);
    add_links_btn->setVisible(!library && picker.isEmpty());
    picker_btn->setVisible(!library && !picker.isEmpty());
    picker_btn->setText(picker);
    // The coordinator belongs to the source, so the banner's fallback and the hooks have to follow
    // the selection.
    _wire_current_coordinator();
}

// Rebuilds the sources, goes back to the default one and reloads the songs. What the user had
// selected in the combo is not kept; the songs already picked are, since _adhoc_songs is not
// touched.
void DownloaderWidget::reload_sources() {
    _build_sources();
    current_source = _default_source();
    {
        // clear, addItem and setCurrentIndex each can emit currentIndexChanged. Unblocked, they
        // would switch current_source while the list is half filled, and the comparison in the
        // loop below would then pick the wrong index.
        const QSignalBlocker block(source_combo);
        source_combo->clear();
        int index = 0;
        for (int i = 0; i < int(_source_order.size()); ++i) {
            source_combo->addItem(q(_source_order[i]->display_name), q(_source_order[i]->id));
            if (_source_order[i] == current_source) index = i;
        }
        source_combo->setCurrentIndex(index);
    }
    // The signals were blocked above, so the buttons and the coordinator are brought up to date by
    // this direct call.
    _on_source_changed(source_combo->currentIndex());
    _reload_all();
}

// Reads the two layers that live on disk again and merges them. The rebuild must come last, as it
// works from what the other two stored.
void DownloaderWidget::_reload_all() {
    _load_cached_library();
    _scan_downloaded();
    _rebuild_songs();
}

// Fills the catalogue layer from the local database without going to the network. A database error
// or an empty cache leaves the layer empty and is at most logged, so the tab opens with the
// downloads alone.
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
        // Cached songs are assigned to the library source found above, whatever was stored with
        // them, so that start_downloads finds a registered source for them.
        s.source = library->id;
        _library_songs.push_back(std::make_shared<SongInfo>(std::move(s)));
    }
    // The wording changes only when the button's own source is the selected kind; there are tracks
    // to refresh now, not just to load.
    if (current_source && current_source->supports_library) refresh_btn->setText(QStringLiteral("Refresh Tracks"));
}

// Reads the download folder afresh and replaces that layer. The table does not change until
// _rebuild_songs runs, so callers follow with it.
void DownloaderWidget::_scan_downloaded() {
    _downloaded_songs.clear();
    for (SongInfo &s : scan(get_download_dir(QSettings())))
        _downloaded_songs.push_back(std::make_shared<SongInfo>(std::move(s)));
}

// Merges the layers in the order library, downloads, picks. The first song seen under a key
// becomes the row, and later ones fold into it, matched by url first and then by name. A catalogue
// song that is also on disk is thus one row, which keeps the catalogue's url and source while
// set_status_cell finds its folder.
void DownloaderWidget::_rebuild_songs() {
    std::vector<SongPtr> result;
    QHash<QString, SongPtr> by_url;
    QHash<QString, SongPtr> by_name;
    std::set<const SongInfo *> picked;
    // Tells whether a row found under a name is itself an earlier pick. Raw pointers will do:
    // _adhoc_songs keeps the songs alive and is not changed until the loops are done.
    for (const SongPtr &s : _adhoc_songs) picked.insert(s.get());
    _own_link_rows.clear();
    std::set<SongPtr> absorbed;
    for (const auto *layer : {&_library_songs, &_downloaded_songs, &_adhoc_songs}) {
        for (const SongPtr &song : *layer) {
            const QString uk = url_key(*song);
            const QString nk = name_key(*song);
            // An empty url key must not be looked up, or songs without a url would count as one
            // and the same.
            SongPtr kept = uk.isEmpty() ? nullptr : by_url.value(uk);
            const bool by_url_key = bool(kept);
            if (!kept) kept = by_name.value(nk);
            // Links the user gave are never dropped for a row of that name:
            // a song picked before takes the newer links; a catalogue row or
            // a folder (the user's own, say) leaves them a row of their own,
            // whose download takes a folder of its own, or the folder of a
            // download of this song that went without stems.
            if (kept && !by_url_key && layer == &_adhoc_songs && !song->stem_urls.empty() &&
                !_links_landed.count(song)) {
                if (picked.count(kept.get())) {
                    // The earlier pick is the row and takes the links: this
                    // one goes, or it would come back as a row of its own
                    // once the downloaded layer holds the song.
                    kept->stem_urls = song->stem_urls;
                    // Only noted here, because the loop is walking _adhoc_songs; the song is taken
                    // out of that list after the loops.
                    absorbed.insert(song);
                    for (auto it = _links_landed.begin(); it != _links_landed.end(); ++it)
                        if (it->get() == kept.get()) {
                            _links_landed.erase(it);  // its new links have not come down
                            break;
                        }
                    continue;
                }
                // Example: a catalogue row has the name of a new pick with links, and the urls do
                // not match. The pick gets a second row, and by_name then points to it, so another
                // pick of that name finds this one, hands over its links and adds no third row.
                // set_status_cell reads this set, which is why it is filled before the table.
                _own_link_rows.insert(song.get());
                kept = nullptr;
            }
            if (kept) {
                // A name the user gave wins over the catalogue's; the kept
                // song keeps its url, id and source.
                if (song->renamed_by_user && !kept->renamed_by_user) {
                    kept->title = song->title;
                    kept->artist = song->artist;
                    kept->renamed_by_user = true;
                    // The old name stays in the index too, so a later song under either name folds
                    // into this row.
                    by_name.insert(name_key(*kept), kept);
                }
                // The row learns the url of the song folded into it: a third song with that url
                // but another name is then matched as well.
                if (!uk.isEmpty() && !by_url.contains(uk)) by_url.insert(uk, kept);
                continue;
            }
            if (!uk.isEmpty()) by_url.insert(uk, song);
            // Replaces an earlier entry of the same name, which happens when a pick takes a row of
            // its own.
            by_name.insert(nk, song);
            result.push_back(song);
        }
    }
    std::erase_if(_adhoc_songs, [&](const SongPtr &s) { return absorbed.count(s) > 0; });
    _populate_table(result);
}

// Works out a row's status from what is on disk and not from a download's progress: Incomplete
// when the folder's marker lists missing stems, otherwise Downloaded or Ready.
// context_menu_for_row compares these very texts, so a change of wording has to be made there too.
void DownloaderWidget::set_status_cell(int row, const SongInfo &song, const QString &download_dir) {
    // Another song's folder of that name holds audio, not these links.
    const bool done = !_own_link_rows.count(&song) && is_downloaded(download_dir, song);
    // The record of a download running here is no sign of one cut short.
    const QStringList failed = done ? marker_missing_stems(resolve_song_folder(download_dir, song),
                                                           !is_downloading(song_key(song)))
                                    : QStringList();
    QTableWidgetItem *cell = table->item(row, COL_STATUS);
    // An existing cell is updated in place. Replacing it would delete the item and cut off a
    // download that reports to it.
    if (!cell) {
        cell = new TrackedItem(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
        table->setItem(row, COL_STATUS, cell);
    }
    if (!failed.isEmpty()) {
        cell->setText(INCOMPLETE);
        cell->setForeground(QColor(Colors::WARNING));
        cell->setToolTip(incomplete_tooltip(failed));
        return;
    }
    cell->setText(done ? QStringLiteral("Downloaded") : QStringLiteral("Ready"));
    cell->setForeground(QColor(done ? Colors::SUCCESS : Colors::TEXT_PRIMARY));
    // Clears the list of missing stems that an earlier Incomplete may have left on the cell.
    cell->setToolTip(QString());
}

// Replaces the rows with the given songs. The old cells are deleted, so running downloads lose
// their cells and go on without showing progress; the new rows take their status from disk, start
// unticked and are filtered by the current search text.
void DownloaderWidget::_populate_table(const std::vector<SongPtr> &songs) {
    songs_data = songs;
    // With sorting on, setting a cell in the sorted column can move its row at once, and the
    // remaining cells of that song would land in another row.
    table->setSortingEnabled(false);
    {
        // Filling the title and artist cells emits itemChanged, which would run
        // _on_song_cell_edited as if the user had renamed the songs.
        const QSignalBlocker block(table);
        clear_rows();
        table->setRowCount(int(songs_data.size()));
        const Qt::ItemFlags editable = Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsEditable;
        const QString download_dir = get_download_dir(QSettings());
        for (int i = 0; i < int(songs_data.size()); ++i) {
            const SongInfo &song = *songs_data[i];
            auto *tick = new TrackedItem(Qt::ItemIsUserCheckable | Qt::ItemIsEnabled | Qt::ItemIsSelectable);
            tick->setCheckState(Qt::Unchecked);
            table->setItem(i, COL_TICK, tick);
            QTableWidgetItem *title = make_item(q(song.title), editable);
            // The song's index in songs_data travels with the title cell. Once the user sorts, the
            // row number no longer says which song it is; song_at_row reads this value instead.
            title->setData(Qt::UserRole, i);
            title->setToolTip(QStringLiteral("Double-click to rename"));
            table->setItem(i, COL_TITLE, title);
            QTableWidgetItem *artist = make_item(q(song.artist), editable);
            artist->setToolTip(QStringLiteral("Double-click to edit the artist"));
            table->setItem(i, COL_ARTIST, artist);
            set_status_cell(i, song, download_dir);
        }
    }
    // Switching sorting on again also sorts at once by the column the header shows, so the user's
    // order survives a refill.
    table->setSortingEnabled(true);
    _update_count_label();
    // New rows start out visible, so the search text still in the field has to be applied to them.
    filter_library(search_input->text());
}

// Deletes the cells, and with them the TrackedItems, whose destructors mark the CellRefs of
// running downloads as dead. songs_data is left alone.
void DownloaderWidget::clear_rows() {
    const QSignalBlocker block(table);
    table->setRowCount(0);
}

// Shows one number when nothing is hidden and both otherwise: with 10 rows of which 3 match the
// search, it reads "3 / 10 tracks".
void DownloaderWidget::_update_count_label() {
    const int total = table->rowCount();
    int visible = 0;
    for (int r = 0; r < total; ++r) visible += table->isRowHidden(r) ? 0 : 1;
    count_label->setText(visible == total ? QStringLiteral("%1 tracks").arg(total)
                                          : QStringLiteral("%1 / %2 tracks").arg(visible).arg(total));
}

// A plain substring is tried first; otherwise the best partial match must score 90 or more, which
// forgives a small typing slip in a longer query. A query that consists of ignored characters,
// such as "?!", becomes empty, is contained in every text and so matches everything.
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
            // Title and artist are compared one at a time, and a match in either is enough. Hiding
            // a row leaves its tick alone.
            show = (title && _fuzzy_match(text, title->text())) || (artist && _fuzzy_match(text, artist->text()));
        }
        table->setRowHidden(r, !show);
    }
    _update_count_label();
}

// Maps a visible row to its song through the index kept in the title cell, and so holds under any
// sort order. Returns null for a row without that cell, without a number in it, or with an index
// outside songs_data; callers check for that.
SongPtr DownloaderWidget::song_at_row(int row) const {
    const QTableWidgetItem *title = table->item(row, COL_TITLE);
    if (!title) return nullptr;
    bool ok = false;
    const int index = title->data(Qt::UserRole).toInt(&ok);
    if (!ok || index < 0 || index >= int(songs_data.size())) return nullptr;
    return songs_data[index];
}

// Rows hidden by the search count as well: a song ticked before the search was typed is still
// downloaded.
std::vector<int> DownloaderWidget::ticked_rows() const {
    std::vector<int> rows;
    for (int r = 0; r < table->rowCount(); ++r)
        if (const QTableWidgetItem *tick = table->item(r, COL_TICK); tick && tick->checkState() == Qt::Checked)
            rows.push_back(r);
    return rows;
}

// Adds ticks to the rows the search shows and leaves those of hidden rows, so selections from
// several searches add up.
void DownloaderWidget::select_all_visible() {
    for (int r = 0; r < table->rowCount(); ++r)
        if (!table->isRowHidden(r))
            if (QTableWidgetItem *tick = table->item(r, COL_TICK)) tick->setCheckState(Qt::Checked);
}

// Clears hidden rows too, unlike select_all_visible. Otherwise ticks out of sight would still be
// downloaded.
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

// Compares song keys, not rows, so it also holds for a second row of the same song and after the
// table was refilled.
bool DownloaderWidget::is_downloading(const QString &key) const {
    for (const auto &[raw, active] : _active_workers)
        if (active.key == key) return true;
    return false;
}

// Tells whether this very cell shows a running download. The alive flag is checked first, since a
// new item could have been given the address of a deleted one.
bool DownloaderWidget::is_downloading_into(const QTableWidgetItem *status_cell) const {
    for (const auto &[raw, active] : _active_workers)
        if (active.status.valid() && active.status.item == status_cell) return true;
    return false;
}

// Works in two passes. The first sorts the rows into those to download and those to skip, and can
// still give up with nothing started. The second opens one task for the batch and puts one worker
// per song on the pool.
void DownloaderWidget::start_downloads(const std::vector<int> &rows) {
    const QString download_dir = get_download_dir(QSettings());
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(download_dir.toStdU16String()), ec);
    // create_directories reports no error for a folder that exists already; the second test makes
    // sure that what stands at the path now is a folder.
    if (ec || !QFileInfo(download_dir).isDir()) {
        const QString why = ec ? QString::fromLocal8Bit(ec.message().c_str()) : QStringLiteral("not a folder");
        error_dialog(this, QStringLiteral("Error"), QStringLiteral("Could not create download directory:\n") + why);
        return;
    }

    struct Pending {
        int row;
        SongPtr song;
        SourcePtr source;
    };
    std::vector<Pending> pending;
    QHash<QString, size_t> pending_of_key;
    std::vector<int> skipped;  // rows whose song another download already fetches
    std::vector<int> whole;    // links rows whose song's folder holds its whole download
    for (const int row : rows) {
        const SongPtr song = song_at_row(row);
        if (!song) continue;
        const auto registered = sources.find(song->source);
        // A song whose source is not registered, because it names none or its plugin is gone, is
        // tried with the selected source.
        const SourcePtr source = registered != sources.end() ? registered->second : current_source;
        if (!source) continue;
        const auto [ok, message] = source->is_configured();
        if (!ok) {
            warning_box(this, QStringLiteral("Not Configured"), q(message));
            // Nothing has been queued at this point, so one source that is not configured calls
            // off the whole selection.
            return;
        }
        // A song already queued or running is not queued again: two writers
        // would share its stem files. A row that is not the one downloading
        // says so.
        const QString key = song_key(*song);
        if (is_downloading(key)) {
            // The row that shows the running download keeps its progress text; only another row of
            // the same song is told that it was skipped.
            if (!is_downloading_into(table->item(row, COL_STATUS))) skipped.push_back(row);
            continue;
        }
        // Links are never fetched again over a download that lacks nothing.
        if (!song->stem_urls.empty() && holds_whole_download(resolve_song_folder(download_dir, *song))) {
            whole.push_back(row);
            continue;
        }
        if (const auto kept = pending_of_key.constFind(key); kept != pending_of_key.cend()) {
            // Of two rows of one song the one that carries links downloads:
            // the other (a folder's row, say) has nothing to fetch.
            Pending &first = pending[*kept];
            if (first.song->stem_urls.empty() && !song->stem_urls.empty()) {
                skipped.push_back(first.row);
                // The slot is replaced in place, so the index in pending_of_key stays right.
                // Example: row 2 is a folder and row 5 the same song with links. Row 2 takes slot
                // 0 first, then row 5 takes over the slot and row 2 goes to the skipped ones.
                first = {row, song, source};
            } else {
                skipped.push_back(row);
            }
            continue;
        }
        pending_of_key.insert(key, pending.size());
        pending.push_back({row, song, source});
    }
    for (const int row : skipped) {
        const SongPtr song = song_at_row(row);
        _set_status(cell_ref(table->item(row, COL_STATUS)), QStringLiteral("Skipped"), QColor(Colors::WARNING),
                    QStringLiteral("Not downloaded: another download of “%1” is queued or running.")
                        .arg(song_name(*song)));
    }
    for (const int row : whole) {
        const SongPtr song = song_at_row(row);
        _set_status(cell_ref(table->item(row, COL_STATUS)), QStringLiteral("Skipped"), QColor(Colors::WARNING),
                    QStringLiteral("Not downloaded: “%1” is downloaded already, with every stem.")
                        .arg(song_name(*song)));
    }
    // Leaves before a task is made: a batch with a total of 0 would have no download to end it.
    if (pending.empty()) {
        qCInfo(lcDownloader, "Every ticked song is already downloading or downloaded");
        return;
    }

    const int count = int(pending.size());
    auto batch = std::make_shared<DownloadBatch>();
    // The total is fixed before the first worker starts. _advance_task closes the task when that
    // many songs have ended, so each pending song needs to report one end, good or bad.
    batch->total = count;
    TaskOptions task_options;
    task_options.subtitle = QStringLiteral("%1 tracks queued").arg(count);
    task_options.cancellable = false;
    TaskManager &tasks = get_task_manager();
    batch->task_id = tasks.create_task(TaskType::Download, QStringLiteral("Downloading %1 tracks").arg(count),
                                       task_options)
                         ->id;
    tasks.start_task(batch->task_id);
    _download_batch = batch;

    SongDownloadExtras extra;
    extra.openrouter_key = active_api_key();
    extra.openrouter_model = active_model();
    extra.elevenlabs_key = elevenlabs_worker_key();
    // Precomputing takes both the user's setting, which is off by default, and a key; without a
    // key it stays off whatever the setting says.
    extra.enable_precompute = QSettings().value(QStringLiteral("enable_parallel_precompute"), false).toBool() &&
                              !extra.openrouter_key.isEmpty();
    if (extra.openrouter_model.isEmpty()) extra.openrouter_model = QString::fromLatin1(DEFAULT_PRECOMPUTE_MODEL);

    for (const Pending &p : pending) {
        // Cells are kept as references and not as row numbers, because a sort or a refill can move
        // or delete rows while the download runs.
        const CellRef status = cell_ref(table->item(p.row, COL_STATUS));
        const CellRef tick = cell_ref(table->item(p.row, COL_TICK));
        _set_status(status, QStringLiteral("Queued"), QColor(Colors::TEXT_PRIMARY), QString());

        DownloadOptions options;
        options.count_in = true;
        options.transpose = 0;
        auto worker = std::make_shared<SongDownloadWorker>(p.source, *p.song, download_dir, options, extra);
        worker->precompute_setup = precompute_setup;
        SongDownloadWorker *raw = worker.get();
        WorkerSignals *sig = worker->worker_signals;
        // A copy, so that the end of the download is handled under the name it started with, even
        // if the list was rebuilt or refilled in between. The shared pointer is captured as well,
        // since _links_landed goes by the song object itself.
        const SongInfo song = *p.song;

        // These connections name this as their context: the lambdas run on the tab's thread
        // although the workers emit from the pool, and the destructor can cut them with one
        // disconnect.
        connect(sig, &WorkerSignals::started, this,
                [this, status](const QString &) { _set_status(status, QStringLiteral("Downloading...")); });
        connect(sig, &WorkerSignals::progress, this,
                [this, status](const QString &, const QString &text) { _set_status(status, text); });
        connect(sig, &WorkerSignals::track_progress, this,
                [this, status, batch](const QString &, int current, int total, const QString &name) {
                    // Truncates and allows for an unknown total: 3 of 8 is 37.5 and shows 37%,
                    // while a total of 0 shows 0% and does not divide.
                    const int percent = total > 0 ? int(double(current) / total * 100.0) : 0;
                    _set_status(status, QStringLiteral("Track %1/%2 (%3%)").arg(current).arg(total).arg(percent));
                    // Sends a text without a fraction; the task's fraction moves in _advance_task,
                    // by whole songs.
                    get_task_manager().update_progress(batch->task_id, std::nullopt,
                                                       QStringLiteral("Downloading: ") + name);
                });
        connect(sig, &WorkerSignals::finished, this,
                [this, raw, song, picked = p.song, download_dir, status, tick, batch](
                    const QString &, const QString &message, const QStringList &failed_stems) {
                    // With the entry gone, is_downloading no longer reports the song, so it can be
                    // renamed or downloaded again. The pool's own lambda still holds the worker
                    // until run() returns.
                    _active_workers.erase(raw);
                    // Marks this pick's links as fetched. The next rebuild may then fold it into
                    // the folder of its name, which is its own download, and does not give it a
                    // row of its own.
                    _links_landed.insert(picked);
                    on_download_finished(song, download_dir, status, tick, batch, message, failed_stems);
                });
        connect(sig, &WorkerSignals::error, this,
                [this, raw, song, status, batch](const QString &, const QString &text) {
                    _active_workers.erase(raw);
                    on_download_error(song, text, status, batch);
                });

        // The key comes from the name at the start. It stays true for the whole run because
        // _on_song_cell_edited refuses to rename a song whose key is listed here.
        _active_workers[raw] = {worker, song_key(song), status};
        // The pool runs the worker but never owns it; this holds it until
        // run() has returned, even after the tab has let go.
        threadpool->start([worker] { worker->run(); });
    }
}

// Writes to a cell if it still exists and belongs to this table. A colour or tooltip that is not
// given stays as it was, so progress texts keep the colour set by "Queued".
void DownloaderWidget::_set_status(const CellRef &cell, const QString &text, std::optional<QColor> color,
                                   std::optional<QString> tooltip) {
    // A fill replaced the row while the download ran: nothing to update.
    if (!cell.valid() || cell.item->tableWidget() != table) return;
    cell.item->setText(text);
    if (color) cell.item->setForeground(*color);
    if (tooltip) cell.item->setToolTip(*tooltip);
}

void DownloaderWidget::on_download_finished(const SongInfo &song, const QString &download_dir, const CellRef &status,
                                            const CellRef &tick, const std::shared_ptr<DownloadBatch> &batch,
                                            const QString &message, const QStringList &failed_stems) {
    // What the song lacks: what its folder's marker records (stems earlier
    // downloads went without and this one did not fetch), and this one's
    // failures, which a source that keeps no record tells only here.
    const QString resolved = resolve_song_folder(download_dir, song);
    // A folder that is not there has no marker to read, so the list then starts from this
    // download's failures alone.
    QStringList missing = QFileInfo(resolved).isDir() ? marker_missing_stems(resolved) : QStringList();
    for (const QString &line : failed_stems)
        if (!missing.contains(line)) missing << line;
    QString warning;
    if (missing.isEmpty()) {
        _set_status(status, QStringLiteral("Downloaded"), QColor(Colors::SUCCESS), message);
        if (tick.valid() && tick.item->tableWidget() == table) tick.item->setCheckState(Qt::Unchecked);
    } else {
        // Stays ticked for another try, as a failed song does.
        _set_status(status, INCOMPLETE, QColor(Colors::WARNING), incomplete_tooltip(missing));
        // The row lists everything the song lacks, while the task's warning speaks of this
        // download first. If the marker lists bass and this run failed on drums, the tooltip names
        // both and the warning ends in "1 stem failed (drums)"; with no failure in this run it
        // would be "1 stem still missing (bass)".
        const QStringList &told = failed_stems.isEmpty() ? missing : failed_stems;
        warning = QStringLiteral("%1: %2 %3 %4 (%5)")
                      .arg(song_name(song))
                      .arg(told.size())
                      .arg(told.size() == 1 ? QStringLiteral("stem") : QStringLiteral("stems"),
                           failed_stems.isEmpty() ? QStringLiteral("still missing") : QStringLiteral("failed"),
                           told.join(QStringLiteral("; ")));
    }

    const QString &folder = resolved;
    if (QFileInfo(folder).isDir()) {
        // Marks the folder as the program's own, for an incomplete download too. _rename_download
        // looks for this marker when it decides whether to write into a folder.
        write_marker(folder, song);
        // Hashing reads every byte of the stems: never on this thread.
        if (!hash_threads->start(QStringLiteral("marker-hash"), [folder] {
                (void)stamp_marker_hashes(folder, PROV_DOWNLOAD);
            }))
            qCInfo(lcDownloader, "Not hashing %s: the program is closing", qUtf8Printable(folder));
    }
    // A song that lacks stems counts as ended and not as failed: its warning goes with the task,
    // and the task can still complete.
    _advance_task(batch, false, {}, warning);
}

// The row is marked and the tick stays, so the song can be tried again. The batch is told as well,
// or its task would wait for this song for good.
void DownloaderWidget::on_download_error(const SongInfo &song, const QString &error, const CellRef &status,
                                         const std::shared_ptr<DownloadBatch> &batch) {
    _set_status(status, QStringLiteral("Error"), QColor(Colors::ERROR), error);
    // The notice names the song; its row holds the whole text.
    _advance_task(batch, true, error,
                  QStringLiteral("%1 failed: %2").arg(song_name(song), error.section(QLatin1Char('\n'), 0, 0)));
}

// Counts one ended song and closes the task at the last one. With 3 songs of which 1 failed, the
// third call completes the task and passes the warnings on; with 3 failures the task fails and
// shows the first error. The counters need no lock, because both callers run on the tab's thread.
// A null batch is ignored.
void DownloaderWidget::_advance_task(const std::shared_ptr<DownloadBatch> &batch, bool failed, const QString &error,
                                     const QString &warning) {
    if (!batch) return;
    ++batch->ended;
    // The postfix increment makes the test true for the first failure alone, so later errors do
    // not replace that text.
    if (failed && batch->failed++ == 0) batch->first_error = error;
    if (!warning.isEmpty()) batch->warnings << warning;
    TaskManager &tasks = get_task_manager();
    QString step = QStringLiteral("Completed %1/%2").arg(batch->ended).arg(batch->total);
    if (failed || !warning.isEmpty()) step += QStringLiteral(" (with errors)");
    tasks.update_progress(batch->task_id, double(batch->ended) / double(batch->total), step);
    if (batch->ended < batch->total) return;
    // Nothing came down: that is a failure, not a success.
    if (batch->failed == batch->total) tasks.fail_task(batch->task_id, batch->first_error);
    else tasks.complete_task(batch->task_id, std::nullopt, batch->warnings);
}

// Builds the menu without showing it; the caller owns the result and gets null for a row without a
// song. The open entries depend on the text of the status cell, so a song that is being downloaded
// again does not offer them while its cell shows progress.
std::unique_ptr<QMenu> DownloaderWidget::context_menu_for_row(int row) {
    const SongPtr song = song_at_row(row);
    if (!song) return nullptr;
    const QTableWidgetItem *status_item = table->item(row, COL_STATUS);
    const QString status = status_item ? status_item->text() : QString();
    auto menu = std::make_unique<QMenu>(this);
    if (status == QStringLiteral("Downloaded") || status == INCOMPLETE) {
        // The lambda holds the shared pointer, so the song stays alive even if the table is
        // refilled while the menu is open.
        connect(menu->addAction(QStringLiteral("Open in Workbench")), &QAction::triggered, this,
                [this, song] { open_in_workbench(*song); });
#if defined(Q_OS_MACOS)
        const QString show = QStringLiteral("Show in Finder");
#elif defined(Q_OS_WIN)
        const QString show = QStringLiteral("Show in Explorer");
#else
        const QString show = QStringLiteral("Show in File Manager");
#endif
        connect(menu->addAction(show), &QAction::triggered, this, [this, song] { open_in_file_manager(*song); });
    } else {
        menu->addAction(QStringLiteral("Download not completed"))->setEnabled(false);
    }
    const QString key = song_key(*song);
    bool picked = false;
    // Compared by key and not by pointer: the row may belong to a catalogue song or a folder into
    // which the pick was folded.
    for (const SongPtr &s : _adhoc_songs) picked = picked || song_key(*s) == key;
    // Only the pick is taken off the list, no files are deleted; a song that is on disk does not
    // get the entry.
    if (picked && !is_downloaded(get_download_dir(QSettings()), *song)) {
        connect(menu->addAction(QStringLiteral("Remove from list")), &QAction::triggered, this, [this, key] {
            std::erase_if(_adhoc_songs, [&key](const SongPtr &s) { return song_key(*s) == key; });
            _rebuild_songs();
        });
    }
    return menu;
}

// The position is relative to the table's viewport, both for finding the item and for mapping it
// to the screen. exec blocks until the menu closes, so the menu can be owned by this function.
void DownloaderWidget::show_context_menu(const QPoint &pos) {
    const QTableWidgetItem *item = table->itemAt(pos);
    if (!item) return;
    const std::unique_ptr<QMenu> menu = context_menu_for_row(item->row());
    if (menu) menu->exec(table->viewport()->mapToGlobal(pos));
}

void DownloaderWidget::open_in_workbench(const SongInfo &song) {
    QString path = resolve_song_folder(get_download_dir(QSettings()), song);
    const QDir dir(path);
    if (dir.exists()) {
        // The workbench gets the song's folder when audio lies directly in it. A STEMS folder
        // inside is used only when there is none, so a song with both opens at the top.
        bool direct_audio = false;
        for (const QFileInfo &f : dir.entryInfoList(QDir::Files))
            direct_audio = direct_audio || is_song_audio_name(f.fileName());
        if (!direct_audio && QFileInfo(dir.filePath(QStringLiteral("STEMS"))).isDir())
            path = dir.filePath(QStringLiteral("STEMS"));
    }
    emit request_open_project(path);
}

void DownloaderWidget::open_in_file_manager(const SongInfo &song) {
    const QString downloads = get_download_dir(QSettings());
    QString path = resolve_song_folder(downloads, song);
    // Falls back to the downloads folder when the song's own is gone, and warns only if that is
    // missing too.
    if (!QFileInfo(path).exists()) path = downloads;
    if (!QFileInfo(path).exists()) {
        warning_box(this, QStringLiteral("Folder Not Found"),
                    QStringLiteral("Could not find the download folder:\n") + path);
        return;
    }
    if (const Status opened = open_folder(path); !opened)
        warning_box(this, QStringLiteral("Error"), QStringLiteral("Could not open file manager:\n") + opened.error());
}

// ---- library refresh -------------------------------------------------------------------

void DownloaderWidget::refresh_library() {
    if (!current_source || !current_source->supports_library) return;
    const auto [ok, message] = current_source->is_configured();
    if (!ok) {
        warning_box(this, QStringLiteral("Not Configured"), q(message));
        return;
    }
    // Stays off until on_library_fetched or on_library_error switches it on again, so a second
    // click cannot start a second fetch.
    refresh_btn->setEnabled(false);
    clear_rows();
    _update_count_label();
    _start_refresh_progress();
    auto *thread = new LibraryFetchThread(current_source, this);
    fetch_thread = thread;
    // Copied now, because the user may select another source before the songs arrive.
    const std::string source_id = current_source->id;
    connect(thread, &LibraryFetchThread::progress, this, &DownloaderWidget::_on_fetch_progress);
    connect(thread, &LibraryFetchThread::fetched, this,
            [this, source_id](const std::vector<SongInfo> &songs) { on_library_fetched(songs, source_id); });
    connect(thread, &LibraryFetchThread::error, this, &DownloaderWidget::on_library_error);
    connect(thread, &QThread::finished, thread, [this, thread] {
        // The pointer is cleared only if it still names this thread, so that a newer fetch is not
        // forgotten when an older one ends.
        if (fetch_thread == thread) fetch_thread = nullptr;
        thread->deleteLater();
    });
    thread->start();
}

void DownloaderWidget::on_library_fetched(const std::vector<SongInfo> &songs, const std::string &source_id) {
    refresh_btn->setEnabled(true);
    std::vector<SongInfo> fetched = songs;
    // The source that was fetched, not whichever is selected by now.
    for (SongInfo &s : fetched)
        if (s.source.empty()) s.source = source_id;
    // Saved before the loop below, which moves the songs out of the vector and leaves them empty.
    // A failed save is just logged: the list still shows what was fetched.
    if (const auto saved = tracks_db->save_tracks(fetched); !saved)
        qCDebug(lcDownloader, "Could not cache tracks: %s", qUtf8Printable(saved.error()));
    _library_songs.clear();
    for (SongInfo &s : fetched) _library_songs.push_back(std::make_shared<SongInfo>(std::move(s)));
    _rebuild_songs();
    refresh_btn->setText(QStringLiteral("Refresh Tracks"));
    _finish_refresh_progress();
}

void DownloaderWidget::on_library_error(const QString &error) {
    refresh_btn->setEnabled(true);
    _abort_refresh_progress();
    // refresh_library emptied the table, so the rows are put back from the layers, which still
    // hold what was there before. This comes ahead of the dialog.
    _rebuild_songs();
    error_dialog(this, QStringLiteral("Error"), QStringLiteral("Failed to fetch library:\n") + error);
}

void DownloaderWidget::_start_refresh_progress() {
    // The hide that follows a finished refresh waits half a second. Were it left pending, it would
    // hide the bar of a refresh started within that time.
    if (hide_timer_) {
        timers_->cancel(*hide_timer_);
        hide_timer_.reset();
    }
    _progress_display = 0.0;
    // A small target before the first report sets the bar moving while the connection is made.
    _progress_target = 4.0;
    refresh_progress->setValue(0);
    refresh_progress->setFormat(QString::fromUtf8("Connecting\u2026   %p%"));
    refresh_progress->show();
    if (!_progress_timer->isActive()) _progress_timer->start();
}

void DownloaderWidget::_on_fetch_progress(int percent, const QString &message) {
    // The target never goes down, so a late or lower report does not pull the bar back.
    _progress_target = std::max(_progress_target, double(percent));
    if (!message.isEmpty()) refresh_progress->setFormat(message + QString::fromUtf8("\u2026   %p%"));
    if (!_progress_timer->isActive()) _progress_timer->start();
}

void DownloaderWidget::_tick_refresh_progress() {
    const double distance = _progress_target - _progress_display;
    if (std::abs(distance) < 0.5) _progress_display = _progress_target;
    else _progress_display += distance * 0.18;
    refresh_progress->setValue(int(std::lround(_progress_display)));
    // Both values must be there: the target reaches 100 first and the bar catches up. From 4 to
    // 100 that takes about 27 ticks, under half a second.
    if (_progress_target >= 100.0 && _progress_display >= 99.5) {
        _progress_timer->stop();
        if (hide_timer_) timers_->cancel(*hide_timer_);
        // Leaves the full bar on show for half a second. The handle is kept so that a new refresh,
        // a failure or the destructor can cancel the hide, and the callback resets it, since there
        // is nothing to cancel after that.
        hide_timer_ = timers_->single_shot(500, [this] {
            hide_timer_.reset();
            refresh_progress->hide();
        });
    }
}

// Does not jump to the end: it sets the target, and _tick_refresh_progress brings the bar there,
// stops the timer and hides the bar.
void DownloaderWidget::_finish_refresh_progress() {
    refresh_progress->setFormat(QStringLiteral("Done   %p%"));
    _progress_target = 100.0;
    if (!_progress_timer->isActive()) _progress_timer->start();
}

// Drops the bar at once, with no glide to 100, and cancels a pending hide, which has nothing left
// to do.
void DownloaderWidget::_abort_refresh_progress() {
    _progress_timer->stop();
    if (hide_timer_) {
        timers_->cancel(*hide_timer_);
        hide_timer_.reset();
    }
    refresh_progress->hide();
}

// ---- verification banner ----------------------------------------------------------------

QFrame *DownloaderWidget::_build_verification_banner() {
    verify_banner = new QFrame(this);
    verify_banner->setObjectName(QStringLiteral("verifyBanner"));
    // The selector names this frame, so the border does not spread to the labels, which are frames
    // too. The first arg call fills both places of %2 with one colour, and the number for %3
    // follows.
    verify_banner->setStyleSheet(QStringLiteral("QFrame#verifyBanner { background: %1; border: 1px solid %2;"
                                                " border-left: 4px solid %2; border-radius: %3px; }")
                                     .arg(css(Colors::SURFACE_ELEVATED), css(Colors::WARNING))
                                     .arg(Radii::MEDIUM));
    auto *row = new QHBoxLayout(verify_banner);
    row->setContentsMargins(Spacing::LARGE, Spacing::MEDIUM, Spacing::LARGE, Spacing::MEDIUM);
    row->setSpacing(Spacing::LARGE);

    auto *icon = new QLabel(verify_banner);
    icon->setPixmap(icons::pixmap(QStringLiteral("alert-triangle"), css(Colors::WARNING), Fonts::SIZE_HEADER));
    row->addWidget(icon, 0, Qt::AlignTop);

    auto *texts = new QVBoxLayout;
    texts->setSpacing(Spacing::SMALL);
    auto *title = new QLabel(QStringLiteral("Human verification needed"), verify_banner);
    title->setStyleSheet(label_style(css(Colors::TEXT_PRIMARY), Fonts::SIZE_LARGE, 600));
    texts->addWidget(title);
    verify_subtitle = new QLabel(verify_banner);
    verify_subtitle->setWordWrap(true);
    verify_subtitle->setStyleSheet(label_style(css(Colors::TEXT_SECONDARY), Fonts::SIZE_SMALL));
    texts->addWidget(verify_subtitle);
    row->addLayout(texts, 1);

    verify_done_btn = new QPushButton(QStringLiteral("I've completed it"), verify_banner);
    verify_done_btn->setProperty("class", QStringLiteral("primary"));
    row->addWidget(verify_done_btn, 0, Qt::AlignVCenter);
    connect(verify_done_btn, &QPushButton::clicked, this, &DownloaderWidget::_on_verification_confirmed);

    _on_verification_required(QString());  // the texts a pause shows
    // The call above fills in the texts but also shows the banner, so it has to be hidden again
    // after it.
    verify_banner->hide();
    return verify_banner;
}

// Called once, from the constructor: a second call would connect the signals twice. What depends
// on the source is in _wire_current_coordinator, which runs at every change of source.
void DownloaderWidget::_wire_verification_coordinator() {
    // Queued even when a hook runs on this thread: the hooks come from the
    // download workers' threads.
    connect(this, &DownloaderWidget::verification_required, this, &DownloaderWidget::_on_verification_required,
            Qt::QueuedConnection);
    connect(this, &DownloaderWidget::verification_cleared, this, &DownloaderWidget::_on_verification_cleared,
            Qt::QueuedConnection);
    _wire_current_coordinator();
}

void DownloaderWidget::_wire_current_coordinator() {
    // Reset first, so that a source without a coordinator does not leave the button answering the
    // previous source's one.
    _coordinator.reset();
    if (!current_source) return;
    std::shared_ptr<VerificationCoordinator> coordinator;
    // The source may come from a plugin and may throw. That is treated as having no coordinator,
    // and the source stays usable.
    try {
        coordinator = current_source->get_verification_coordinator();
    } catch (const std::exception &e) {
        qCDebug(lcDownloader, "No verification coordinator from %s: %s", current_source->id.c_str(), e.what());
    }
    if (!coordinator) return;
    _coordinator = coordinator;
    // Never taken back: a coordinator whose downloads go on still reaches
    // the banner after another source is selected.
    const std::weak_ptr<HookTarget> target = hook_target_;
    // Weak, because the coordinator keeps the hook: a strong pointer to itself in there would keep
    // it alive for good.
    const std::weak_ptr<VerificationCoordinator> from = coordinator;
    coordinator->set_on_pause([target, from](const std::string &label) {
        if (const auto t = target.lock()) t->pause(QString::fromStdString(label), from);
    });
    // Like the pause hook, this holds the target weakly and may be called after the tab is gone;
    // the lock then gives null and nothing happens.
    coordinator->set_on_resume([target] {
        if (const auto t = target.lock()) t->resume();
    });
}

// Sets the button and the text anew at each pause, because _on_verification_confirmed left them
// disabled and reading "Resuming…" the time before.
void DownloaderWidget::_on_verification_required(const QString &) {
    verify_done_btn->setEnabled(true);
    verify_done_btn->setText(QStringLiteral("I've completed it"));
    verify_subtitle->setText(QStringLiteral("Other downloads are paused. Complete the check in the browser window "
                                            "that just opened - they'll resume automatically."));
    verify_banner->show();
}

void DownloaderWidget::_on_verification_cleared() { verify_banner->hide(); }

void DownloaderWidget::_on_verification_confirmed() {
    // The coordinator that paused comes first, as the user may have selected another source since.
    // The selected source's one is asked only when no pausing coordinator is alive.
    if (const auto paused = hook_target_->paused_by()) paused->user_confirmed();
    else if (_coordinator) _coordinator->user_confirmed();
    // The banner stays up with its button disabled, which prevents a second confirmation; it goes
    // when the coordinator reports the resume.
    verify_done_btn->setEnabled(false);
    verify_done_btn->setText(QString::fromUtf8("Resuming\u2026"));
    verify_subtitle->setText(QString::fromUtf8("Confirming and resuming downloads\u2026"));
}

// Saves the new folder and lists what is in it. The catalogue and the picks stay, but their status
// is worked out anew, because the rebuild checks them against the new folder. An empty path means
// the user cancelled.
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
    // New links under the name of a download the program made would land
    // in its folder, over its stems: taken only for one that went without
    // some, to fetch them beside the stems it has.
    dialog.taken_by = [](const SongInfo &song) {
        const QString folder = resolve_song_folder(get_download_dir(QSettings()), song);
        return holds_whole_download(folder) ? QFileInfo(folder).fileName() : QString();
    };
    if (run_dialog(dialog) != QDialog::Accepted) return;
    auto song = std::make_shared<SongInfo>(dialog.build_song());
    _adhoc_songs.push_back(song);
    _rebuild_songs();
    // The row is passed only if the song got one of its own; other rows may share its name, and
    // just this one is to be selected. Otherwise the song was folded into another row or is the
    // sole one, and its key finds it.
    _reveal_keys({song_key(*song)}, _own_link_rows.count(song.get()) ? song.get() : nullptr);
}

// Takes songs from the source's own picker, has the user review their names and adds them to the
// picks. Cancelling either dialog, or picking nothing, leaves the list as it was.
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
        // The key must be taken before the next line moves the song away.
        keys.insert(song_key(s));
        _adhoc_songs.push_back(std::make_shared<SongInfo>(std::move(s)));
    }
    _rebuild_songs();
    _reveal_keys(keys);
}

// Brings the window to the front, selects the rows of these songs and scrolls to the topmost. With
// own_row set, other rows with the same key are left out.
void DownloaderWidget::_reveal_keys(const QSet<QString> &keys, const SongInfo *own_row) {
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
        if (own_row && song.get() != own_row) continue;
        // Goes through the selection model with Select so that the rows add up;
        // QTableWidget::selectRow could replace the previous one each time.
        table->selectionModel()->select(table->model()->index(r, 0),
                                        QItemSelectionModel::Select | QItemSelectionModel::Rows);
        if (!first) first = table->item(r, COL_TITLE);
    }
    if (first) table->scrollToItem(first);
}

// Applies an edit in three steps: change the song, let _rename_download move the folder, and put
// both song and cell back if that is refused. The song is changed first because the new folder
// name is made from it.
void DownloaderWidget::_on_song_cell_edited(QTableWidgetItem *item) {
    if (!item || (item->column() != COL_TITLE && item->column() != COL_ARTIST)) return;
    const SongPtr song = song_at_row(item->row());
    if (!song) return;
    const int column = item->column();
    const std::string old_title = song->title;
    const std::string old_artist = song->artist;
    const bool old_flag = song->renamed_by_user;
    const QString old_key = song_key(*song);
    const QString download_dir = get_download_dir(QSettings());
    // Looked up under the old name, before the song changes; afterwards the lookup would go by a
    // name that has no folder yet.
    const QString old_folder = resolve_song_folder(download_dir, *song);

    bool allowed = true;
    if (is_downloading(old_key)) {
        // The download writes into the folder of the name it started with.
        toast_warning(QStringLiteral("Download in progress"),
                      QStringLiteral("“%1” is still downloading; rename it when it is done.")
                          .arg(QFileInfo(old_folder).fileName()));
        allowed = false;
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
        // Restoring the text is a change of the cell as well and would call this slot again.
        const QSignalBlocker block(table);
        item->setText(q(column == COL_TITLE ? old_title : old_artist));
    }
    const QSignalBlocker block(table);
    // Done for a refused edit too. The row is asked for again here, since a change of text in the
    // sorted column can move it.
    set_status_cell(item->row(), *song, download_dir);
}

// Returns true when the new name may stand, also when there is no folder to rename, and false when
// the folder could not take it; the caller then undoes the edit. A folder the user made is moved
// like any other, but nothing is written into it.
bool DownloaderWidget::_rename_download(SongInfo &song, const QString &old_folder) {
    if (old_folder.isEmpty() || !QFileInfo(old_folder).isDir()) return true;
    // A folder the program did not mark stays the user's under its new name:
    // marked, a later download of the song would take it as its own.
    const bool ours = read_marker(old_folder).has_value();
    const QString old_name = QFileInfo(old_folder).fileName();
    const QString new_name = song_folder_name(q(song.title), q(song.artist));
    const QString new_folder = QFileInfo(old_folder).dir().filePath(new_name);
    QString target = old_folder;
    // Both folders share one parent, so the names decide. A change of letter
    // case alone moves too (through a temporary name), on every platform.
    if (old_name != new_name) {
        const bool case_only = old_name.compare(new_name, Qt::CaseInsensitive) == 0;
        // An existing folder may hold another song, so it is refused and not merged. The check is
        // left out for a change of case, where the new path may be the old folder itself.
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
            // Example: "Song" becomes "song" by way of "Song.renaming". If the second move fails,
            // the first is undone so that the folder is not left under the temporary name.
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
        // Only paths whose files moved with the folder, matched as this file
        // system tells names apart: a folder of another song may differ
        // from the old one in letter case alone.
        if (!root.isEmpty()) {
            RelocationRules rules = strict_relocation_rules();
            rules.root_case = file_system_case();
            const int n = relocate_library(QDir(root).filePath(QStringLiteral("_StagingDB")), {{old_folder, new_folder}},
                                           rules);
            if (n > 0) qCInfo(lcDownloader, "Rebased %d library files onto %s", n, qUtf8Printable(new_folder));
        }
    }
    if (!ours) return true;
    // Reached even if the folder kept its name, since an edit can change the song without changing
    // the folder name made from it. Marker and metadata are written at the folder's present place,
    // with the new title and artist.
    write_marker(target, song);
    restamp_metadata(target, song);
    return true;
}

} // namespace qv
