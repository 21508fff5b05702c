/*
 * Holds the song editor together: its widgets, the audio engine behind them, the transport and the
 * final teardown. create() picks the engine and hands it to the constructor, which builds the
 * widgets, then the area controllers, and connects them from a shared wiring table. During
 * playback a repeating timer reads the engine's clock, maps it to the timeline drawn and to user
 * time, and moves the playhead and live MIDI on; seek_to() runs the clock mapping backwards. Play,
 * pause, stop and a Play held for loading share is_playing, _paused and _play_waits_for_load.
 * shutdown() does its work once, in a fixed order that closes the engine last.
 */
#include "gui/workbench/workbench_widget.h"

#include "core/app/shortcuts.h"
#include "core/app/timer_scheduler.h"
#include "core/dsp/song_cuts.h"
#include "core/guidevoice/guide_pack.h"
#include "core/livemidi/live_midi_windows.h"
#include "core/store/project_manager.h"
#include "core/timing/tempo_normalization_fit.h"
#include "core/util/rounding.h"
#include "core/store/undo_manager.h"
#include "gui/theme/theme.h"
#include "gui/timeline/timeline_canvas.h"
#include "gui/widgets/inspector_panel.h"
#include "gui/widgets/loading_overlay.h"
#include "gui/widgets/song_details_section.h"
#include "gui/widgets/zoom_scrollbar.h"
#include "gui/widgets/notify.h"
#include "gui/workbench/action_bar.h"
#include "gui/workbench/cut_trim_bars.h"
#include "gui/workbench/marker_toolbar.h"
#include "gui/workbench/workbench_cuts.h"
#include "gui/workbench/workbench_devices.h"
#include "gui/workbench/workbench_markers.h"
#include "gui/workbench/workbench_categorize.h"
#include "gui/workbench/workbench_lyric_sync.h"
#include "gui/workbench/workbench_export.h"
#include "gui/workbench/workbench_guides.h"
#include "gui/workbench/workbench_import.h"
#include "gui/workbench/workbench_loading.h"
#include "gui/workbench/workbench_mixing.h"
#include "gui/workbench/workbench_click.h"
#include "gui/workbench/workbench_comp.h"
#include "gui/workbench/workbench_align.h"
#include "gui/workbench/workbench_save.h"
#include "gui/workbench/workbench_speed.h"
#include "gui/workbench/workbench_warp.h"
#include "gui/workbench/workbench_tempo_norm.h"
#include "gui/workbench/workbench_undo.h"
#include "gui/workbench/workbench_view_sync.h"
#include "gui/workbench/ruler_widget.h"
#include "gui/workbench/zoom_bar.h"
#include "gui/workbench/transport_bar.h"
#include "gui/workbench/workbench_overlays.h"
#include "gui/workbench/workbench_kit.h"
#include "gui/workers/track_load_worker.h"
#include "gui/workers/worker_drain.h"

#include <QAbstractButton>
#include <QAbstractSpinBox>
#include <QCheckBox>
#include <QApplication>
#include <QCloseEvent>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QDragEnterEvent>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QMetaMethod>
#include <QLoggingCategory>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QSettings>
#include <QSpinBox>
#include <QSplitter>
#include <QTextEdit>
#include <QThreadPool>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace qv {

Q_LOGGING_CATEGORY(lcWorkbench, "workbench")

namespace {

using workbench_kit::c;

// A missing key, an empty value and text that is no number all give nullopt, so a stored 0 stays
// distinct from "not set": "0" gives 0, while "" and "abc" give nullopt.
std::optional<int> read_int_setting(const QSettings &s, const QString &key) {
    const QVariant v = s.value(key);
    if (!v.isValid() || v.toString().isEmpty()) return std::nullopt;
    bool ok = false;
    const int n = v.toInt(&ok);
    return ok ? std::optional<int>(n) : std::nullopt;
}

QString scrollbar_style() {
    return QStringLiteral("QScrollBar { background: %1; border: none; }"
                          "QScrollBar:horizontal { height: 14px; } QScrollBar:vertical { width: 14px; }"
                          "QScrollBar::handle { background: %2; border-radius: 6px; }"
                          "QScrollBar::handle:horizontal { min-width: 28px; }"
                          "QScrollBar::handle:vertical { min-height: 28px; }"
                          "QScrollBar::handle:hover { background: %3; }"
                          "QScrollBar::add-line, QScrollBar::sub-line { width: 0; height: 0; border: none; }"
                          "QScrollBar::add-page, QScrollBar::sub-page { background: none; }")
        .arg(c(Colors::BG_DARK), c(Colors::BORDER_LIGHT), c(Colors::TEXT_TERTIARY));
}

// Tells whether a widget types a Space as text; eventFilter() then leaves the key to it. A combo
// box counts only while it is editable.
bool is_text_entry(QWidget *w) {
    if (qobject_cast<QLineEdit *>(w) || qobject_cast<QAbstractSpinBox *>(w) || qobject_cast<QTextEdit *>(w) ||
        qobject_cast<QPlainTextEdit *>(w))
        return true;
    if (auto *combo = qobject_cast<QComboBox *>(w)) return combo->isEditable();
    return false;
}

} // namespace

// ---------------------------------------------------------------- creation --

Result<WorkbenchWidget *> WorkbenchWidget::create(QWidget *parent, WorkbenchDeps deps) {
    const QSettings settings;
    EngineConfig config;
    config.device_index = read_int_setting(settings, QStringLiteral("audio_device_index"));
    config.sample_rate = settings.value(QStringLiteral("audio_sample_rate"), 44100).toInt();
    config.buffer_size = settings.value(QStringLiteral("audio_buffer_size"), 1024).toInt();
    // The defaults passed to value() cover only a missing key. Stored text that is no number reads
    // as 0, so zero and negative values are replaced here as well.
    if (config.sample_rate <= 0) config.sample_rate = 44100;
    if (config.buffer_size <= 0) config.buffer_size = 1024;
    const bool legacy = settings.value(QStringLiteral("legacy_audio_engine"), false).toBool();
    Result<ChosenEngine> chosen = choose_engine(config, legacy, deps.engines);
    // The engine is chosen before a widget exists, so a failure gives the caller an error and no
    // half-built workbench.
    if (!chosen) return fail(chosen.error());
    return new WorkbenchWidget(parent, std::move(*chosen),
                               deps.timers ? deps.timers : std::make_shared<QtTimerScheduler>(), deps.clock,
                               deps.commands);
}

// The order in the body matters: warp_enabled is set before build_widget_tree(), which passes it
// to the transport and marker bars, and the tree must stand before wire(), which connects its
// widgets.
WorkbenchWidget::WorkbenchWidget(QWidget *parent, ChosenEngine chosen, std::shared_ptr<TimerScheduler> timers,
                                 std::shared_ptr<const Clock> clock, std::shared_ptr<DeviceCommandDeps> commands)
    : QWidget(parent), timers_(std::move(timers)), clock_(std::move(clock)), command_deps_(std::move(commands)) {
    install_standard_guide_cues();
    setAcceptDrops(true);
    setFocusPolicy(Qt::StrongFocus);
    engine_ = std::move(chosen.engine);
    // mixer is a plain pointer to the engine that engine_ holds, so it must not be used once
    // engine_ has gone.
    mixer = engine_.get();
    engine_kind = chosen.kind;
    warp_enabled = chosen.warp_enabled();
    undo_manager = new UndoManager(this, clock_);
    background_pool_ = new QThreadPool(this);
    saving = new WorkbenchSave(*this);
    undo_edits = new WorkbenchUndo(*this);
    loading = new WorkbenchLoading(*this);
    view_sync = new WorkbenchViewSync(*this);
    const QSettings settings;
    _return_to_start = settings.value(QStringLiteral("wb_return_to_start"), false).toBool();
    _loop_playback = settings.value(QStringLiteral("wb_loop_playback"), false).toBool();

    build_widget_tree();
    wire();
    register_shortcuts();

    _loading_overlay = new LoadingOverlay(this);
    _loading_overlay->hide();
    _drop_overlay = new DropOverlay(this);
    _empty_overlay = new EmptyWorkbenchOverlay(this);
    connect(_empty_overlay, &EmptyWorkbenchOverlay::import_stems_clicked, this, [this] { ingest_files(); });
    connect(_empty_overlay, &EmptyWorkbenchOverlay::load_project_clicked, this, [this] { load_project(); });
    connect(_empty_overlay, &EmptyWorkbenchOverlay::open_library_clicked, this,
            &WorkbenchWidget::request_open_library);
    connect(_empty_overlay, &EmptyWorkbenchOverlay::open_downloader_clicked, this,
            &WorkbenchWidget::request_open_downloader);
    connect(_empty_overlay, &EmptyWorkbenchOverlay::close_clicked, this, &WorkbenchWidget::_hide_load_import_overlay);
    _update_empty_overlay_visibility();

    // The filter sits on the whole application, so Space is seen before a focused child can act on
    // it.
    if (qApp) qApp->installEventFilter(this);
}

WorkbenchWidget::~WorkbenchWidget() {
    // Taken off first, so that application events no longer reach eventFilter() while the object
    // is being torn down.
    if (qApp) qApp->removeEventFilter(this);
    // Does nothing if closeEvent() has already shut the workbench down.
    shutdown();
    // Pool jobs call the engine (EQ applies and restores): the pool is
    // finished, however long its last job takes, before the engine goes.
    delete std::exchange(background_pool_, nullptr);
}

// Gives null when the chosen engine cannot warp. The time mappings test for this and then use the
// clock time as it is.
WarpControls *WorkbenchWidget::warp_controls() const {
    return warp_enabled && mixer ? mixer->warp_controls() : nullptr;
}

// Moves the song-level layers along when the pre-roll changes, counted in whole milliseconds. From
// 2000.7 to 1500.2 the layers shift from 2000 to 1500; from 2000.2 to 2000.9 nothing moves. The
// first call has no earlier value to shift from and just records the present one.
void WorkbenchWidget::_follow_pre_roll() {
    const double now = std::trunc(calculated_negative_padding);
    if (_layers_pre_roll_ms && *_layers_pre_roll_ms != now && warp_edits)
        warp_edits->shift_song_layers(*_layers_pre_roll_ms, now);
    _layers_pre_roll_ms = now;
}

void WorkbenchWidget::install_standard_guide_cues() {
    const QString root = QSettings().value(QStringLiteral("project_root")).toString().trimmed();
    if (root.isEmpty()) return;  // no cue cache without a project root
    // An exception here is logged and goes no further, so the workbench still opens when the cues
    // cannot be installed.
    try {
        const int n = guide_pack::install_standard_cues(ProjectManager(root).global_cache_path);
        if (n > 0) qCInfo(lcWorkbench, "Installed %d standard guide cues from the asset pack", n);
    } catch (...) {
        qCWarning(lcWorkbench, "Standard-cue pack install failed");
    }
}

// Builds from top to bottom: the transport, the splitter with timeline column and inspector, then
// the action bar. The connections of the bars and the canvas are mostly left to wire(), so
// starting values can be set here first.
void WorkbenchWidget::build_widget_tree() {
    auto *root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);

    transport = new TransportBar(this);
    transport->set_warp_enabled(warp_enabled);
    root->addWidget(transport);

    content_splitter = new QSplitter(Qt::Horizontal, this);
    content_splitter->setObjectName(QStringLiteral("workbenchSplitter"));
    auto *left = new QWidget(content_splitter);
    auto *column = new QVBoxLayout(left);
    column->setContentsMargins(Spacing::LARGE, Spacing::LARGE, Spacing::MEDIUM, 0);
    column->setSpacing(Spacing::MEDIUM);

    // The toolbar restores the user's choices before anything is wired to it.
    marker_bar = new MarkerToolbar(left);
    marker_bar->set_warp_tool_available(warp_enabled);  // nothing is wired yet: no signal reaches a slot
    column->addWidget(marker_bar);
    cut_controls = new CutControlsBar(left);
    column->addWidget(cut_controls);
    trim_controls = new TrimControlsBar(left);
    column->addWidget(trim_controls);

    timeline_frame = new QFrame(left);
    timeline_frame->setObjectName(QStringLiteral("timelineFrame"));
    timeline_frame->setStyleSheet(QStringLiteral("QFrame#timelineFrame { background: %1; border: 1px solid %2; }")
                                      .arg(c(Colors::SURFACE), c(Colors::BORDER)));
    auto *frame_layout = new QVBoxLayout(timeline_frame);
    frame_layout->setContentsMargins(0, 0, 0, 0);  // the styled border is the frame's width
    frame_layout->setSpacing(0);
    ruler = new RulerWidget(timeline_frame);
    frame_layout->addWidget(ruler);
    auto *canvas_row = new QHBoxLayout;
    canvas_row->setContentsMargins(0, 0, 0, 0);
    canvas_row->setSpacing(0);
    canvas = new TimelineCanvas(timeline_frame);
    // A big song's scene costs more than a frame: painted in steps between events.
    canvas->set_stepped_scene(true);
    canvas->setMinimumHeight(200);
    canvas_row->addWidget(canvas, 1);
    v_scrollbar = new ZoomScrollBar(Qt::Vertical, timeline_frame);
    canvas_row->addWidget(v_scrollbar);
    frame_layout->addLayout(canvas_row, 1);
    auto *h_row = new QHBoxLayout;
    h_row->setContentsMargins(0, 0, 0, 0);
    h_row->setSpacing(0);
    // Starts the horizontal scroll bar HEADER_SPACER_WIDTH pixels in from the left edge of the
    // canvas above it.
    h_row->addSpacing(HEADER_SPACER_WIDTH);
    h_scrollbar = new ZoomScrollBar(Qt::Horizontal, timeline_frame);
    h_row->addWidget(h_scrollbar, 1);
    frame_layout->addLayout(h_row);
    for (ZoomScrollBar *bar : {v_scrollbar, h_scrollbar}) bar->setStyleSheet(scrollbar_style());
    column->addWidget(timeline_frame, 1);
    zoom_bar = new ZoomBar(left);
    // From the canvas's own view: a first zoom key steps from what is shown.
    zoom_bar->set_spp(canvas->state()._samples_per_pixel);
    zoom_bar->set_track_height(canvas->state()._track_height);
    column->addWidget(zoom_bar);
    _apply_zoom_bar_setting();

    inspector = new InspectorPanel(content_splitter);
    inspector->setFixedWidth(InspectorPanel::DEFAULT_WIDTH);
    // The section bodies belong to the marker bar's code but are shown in the inspector. Their
    // titles are the keys of _inspector_wrappers and must differ, "Song Details" included, because
    // a second insert under the same title replaces the first.
    for (auto &[title, body] : marker_bar->inspector_sections) {
        body->show();
        _inspector_wrappers.insert(title, inspector->add_section(title, body, true));
    }
    song_details_section = new SongDetailsSection(inspector, timers_);
    _inspector_wrappers.insert(QStringLiteral("Song Details"),
                               inspector->add_section(QStringLiteral("Song Details"), song_details_section, false));

    content_splitter->addWidget(left);
    content_splitter->addWidget(inspector);
    // Extra width goes to the timeline column. The inspector has a fixed width but can be dragged
    // shut, which the timeline column cannot.
    content_splitter->setStretchFactor(0, 1);
    content_splitter->setStretchFactor(1, 0);
    content_splitter->setCollapsible(0, false);
    content_splitter->setCollapsible(1, true);
    // These sizes serve until the user has moved the splitter once; after that the saved state
    // read next replaces them.
    content_splitter->setSizes({1000, InspectorPanel::DEFAULT_WIDTH});
    const QByteArray saved = QSettings().value(QStringLiteral("wb_inspector_splitter")).toByteArray();
    if (!saved.isEmpty()) content_splitter->restoreState(saved);  // a bad state is ignored by Qt
    connect(content_splitter, &QSplitter::splitterMoved, this, [this] {
        QSettings().setValue(QStringLiteral("wb_inspector_splitter"), content_splitter->saveState());
    });
    root->addWidget(content_splitter, 1);
    action_bar = new ActionBar(this);
    root->addWidget(action_bar);
    // The lambda drops the checked flag that clicked sends, so it cannot land in a parameter of
    // the slot.
    connect(action_bar->btn_save, &QPushButton::clicked, this, [this] { _save_to_library(); });
    connect(action_bar->btn_duplicate, &QPushButton::clicked, this, [this] { _duplicate_project(); });
}

// build_widget_tree() must have run, since the emitter map takes the widget pointers as they are
// now. The table's rows are offered to this widget first; what it leaves goes to one controller
// after another, and rows that nobody takes stay in wiring_.hooks. The last steps pull the
// toolbar's present state into the controllers.
void WorkbenchWidget::wire() {
    // Rows join as their bars and slots land; until then they are hooks.
    const QHash<QString, QObject *> emitters = {{QStringLiteral("transport"), transport},
                                                {QStringLiteral("canvas"), canvas},
                                                {QStringLiteral("h_scrollbar"), h_scrollbar},
                                                {QStringLiteral("v_scrollbar"), v_scrollbar},
                                                {QStringLiteral("undo_manager"), undo_manager},
                                                {QStringLiteral("ruler"), ruler},
                                                {QStringLiteral("zoom_bar"), zoom_bar},
                                                {QStringLiteral("marker_bar"), marker_bar},
                                                {QStringLiteral("cut_controls"), cut_controls},
                                                {QStringLiteral("trim_controls"), trim_controls},
                                                {QStringLiteral("btn_finish"), action_bar->btn_finish},
                                                {QStringLiteral("chk_stereo_mix"), action_bar->chk_stereo_mix},
                                                {QStringLiteral("btn_stereo_mix"), action_bar->btn_stereo_mix},
                                                {QStringLiteral("btn_midi_commands"), marker_bar->btn_midi_commands},
                                                {QStringLiteral("btn_auto_categorize"), action_bar->btn_auto_categorize},
                                                {QStringLiteral("btn_lyrics_studio"), action_bar->btn_lyrics_studio},
                                                {QStringLiteral("btn_tempo_norm"), action_bar->btn_tempo_norm},
                                                {QStringLiteral("btn_show_tempo_norm"), action_bar->btn_show_tempo_norm}};
    wiring_ = connect_wiring(workbench_wiring(), emitters, this);
    // Each area's controller takes the rows whose slot no receiver before it has.
    marker_edits = new WorkbenchMarkers(*this);
    device_commands = new WorkbenchDevices(*this, command_deps_);
    cut_edits = new WorkbenchCuts(*this);
    guides = new WorkbenchGuides(*this);
    exports = new WorkbenchExport(*this);
    imports = new WorkbenchImport(*this);
    mixing = new WorkbenchMixing(*this);
    click_edits = new WorkbenchClick(*this);
    comp_edits = new WorkbenchComp(*this);
    align_edits = new WorkbenchAlign(*this);
    categorize = new WorkbenchCategorize(*this);
    lyric_sync = new WorkbenchLyricSync(*this);
    speed = new WorkbenchSpeed(*this);
    warp_edits = new WorkbenchWarp(*this);
    tempo_norm_edits = new WorkbenchTempoNorm(*this);
    // Each pass below wires a local copy of the open rows, so the row pointers it returns do not
    // outlive the pass. This finds the same row in the shared table by emitter, signal and slot,
    // so that wiring_ keeps pointers that last. It relies on workbench_wiring() handing out the
    // same lasting table at each call.
    const auto original = [](const WiringRow *row) -> const WiringRow * {
        for (const WiringRow &orig : workbench_wiring())
            if (orig.emitter == row->emitter && orig.signal == row->signal && orig.slot == row->slot) return &orig;
        return nullptr;
    };
    // The list order decides who gets a row when two controllers have a slot of the same name. A
    // new controller whose slots are named in the table must be added here, or its rows stay
    // unconnected.
    for (QObject *receiver : {static_cast<QObject *>(marker_edits),
                              static_cast<QObject *>(device_commands),
                              static_cast<QObject *>(cut_edits),
                              static_cast<QObject *>(guides),
                              static_cast<QObject *>(exports),
                              static_cast<QObject *>(mixing),
                              static_cast<QObject *>(click_edits),
                              static_cast<QObject *>(comp_edits),
                              static_cast<QObject *>(categorize),
                              static_cast<QObject *>(lyric_sync),
                              static_cast<QObject *>(speed),
                              static_cast<QObject *>(warp_edits),
                              static_cast<QObject *>(tempo_norm_edits)}) {
        // Copied by value, because wiring_.hooks is cleared and refilled below with what this
        // receiver leaves over.
        QList<WiringRow> open_rows;
        for (const WiringRow *row : std::as_const(wiring_.hooks)) open_rows << *row;
        const WiringResult wired = connect_wiring(open_rows, emitters, receiver);
        wiring_.hooks.clear();
        for (const WiringRow *row : wired.hooks) wiring_.hooks << original(row);
        for (const WiringRow *row : wired.connected) wiring_.connected << original(row);
        wiring_.errors << wired.errors;
    }
    connect(marker_bar->action_clear_preset_guides, &QAction::triggered, marker_edits,
            [this] { marker_edits->_clear_markers(ClearFamily::PresetGuides); });
    connect(marker_bar->action_clear_custom_guides, &QAction::triggered, marker_edits,
            [this] { marker_edits->_clear_markers(ClearFamily::CustomGuides); });
    connect(marker_bar->action_clear_all_guides, &QAction::triggered, marker_edits,
            [this] { marker_edits->_clear_markers(ClearFamily::AllGuides); });
    if (marker_bar->action_clear_pedal_markers)
        connect(marker_bar->action_clear_pedal_markers, &QAction::triggered, marker_edits,
                [this] { marker_edits->_clear_markers(ClearFamily::HeadRush); });
    connect(marker_bar->action_clear_all_markers, &QAction::triggered, marker_edits,
            [this] { marker_edits->_clear_markers(ClearFamily::All); });
    connect(marker_bar->btn_dim, &QPushButton::toggled, mixing, &WorkbenchMixing::_update_dim_state);
    connect(marker_bar->combo_dim_db, &QComboBox::currentTextChanged, mixing, &WorkbenchMixing::_update_dim_state);
    connect(marker_bar->chk_dim_click, &QCheckBox::toggled, mixing, &WorkbenchMixing::_update_dim_state);
    // Called once by hand: the toolbar restored its stored choices before these connections
    // existed, so no signal brought them here.
    mixing->_update_dim_state();
    connect(action_bar->btn_place_intro, &QPushButton::clicked, click_edits, &WorkbenchClick::_place_intro_cues);
    connect(this, &WorkbenchWidget::tracks_finalised, click_edits, &WorkbenchClick::_update_align_click_visibility);
    connect(action_bar->btn_add_click, &QPushButton::clicked, click_edits, &WorkbenchClick::_add_generated_click_track);
    connect(this, &WorkbenchWidget::song_saved, click_edits, &WorkbenchClick::_delete_replaced_clicks);
    connect(action_bar->btn_align_click, &QPushButton::clicked, align_edits, &WorkbenchAlign::_on_align_click_pressed);
    // Without this policy a right click does not make the button emit customContextMenuRequested,
    // and the menu connected next would not open.
    action_bar->btn_align_click->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(action_bar->btn_align_click, &QWidget::customContextMenuRequested, align_edits,
            &WorkbenchAlign::_show_align_click_menu);
    connect(transport, &TransportBar::undo_clicked, this, &WorkbenchWidget::undo);
    connect(transport, &TransportBar::redo_clicked, this, &WorkbenchWidget::redo);
    connect(ruler, &RulerWidget::zoom_at_requested, canvas, &TimelineCanvas::set_zoom_around_x);
    connect(marker_bar->spin_pc, &QSpinBox::valueChanged, this, &WorkbenchWidget::_on_board_number_changed);
    // The following calls read state directly, since changes made before the wiring reached none
    // of these slots.
    seed_from_marker_bar();
    categorize->_update_auto_categorize_visibility();
    lyric_sync->_update_sync_lyrics_visibility();
    marker_edits->take_toolbar_mode();
    // A wiring error is logged and the workbench carries on with the rows that did connect.
    for (const QString &e : wiring_.errors) qCWarning(lcWorkbench, "Wiring: %s", qUtf8Printable(e));
}

// The shortcut manager is shared and may hold these callbacks longer than the widget lives. They
// therefore keep a QPointer, which turns null when the widget is destroyed, instead of a bare
// this.
void WorkbenchWidget::register_shortcuts() {
    QPointer<WorkbenchWidget> self(this);
    // Wraps a member function so that it runs only while the widget exists and has not been shut
    // down. It fits functions that take no argument and return void; stop_playback() has a
    // parameter, and a default argument is not part of a member pointer's type, so it gets its own
    // lambda.
    const auto guarded = [self](void (WorkbenchWidget::*fn)()) {
        return [self, fn] {
            if (self && !self->_shut_down) (self.data()->*fn)();
        };
    };
    get_shortcut_manager().register_many({
        {QStringLiteral("transport.play_pause"), guarded(&WorkbenchWidget::toggle_playback)},
        {QStringLiteral("transport.return_to_start"), guarded(&WorkbenchWidget::return_to_beginning)},
        {QStringLiteral("transport.stop"), [self] { if (self && !self->_shut_down) self->stop_playback(); }},
        {QStringLiteral("file.save"), [self] { if (self && !self->_shut_down) self->_save_to_library(); }},
        {QStringLiteral("file.duplicate_project"), guarded(&WorkbenchWidget::_duplicate_project)},
        {QStringLiteral("file.load_import"), [self] { if (self && !self->_shut_down) emit self->transport->load_import_clicked(); }},
        {QStringLiteral("edit.undo"), guarded(&WorkbenchWidget::undo)},
        {QStringLiteral("edit.redo"), guarded(&WorkbenchWidget::redo)},
        {QStringLiteral("ai.auto_categorize"), [self] { if (self && !self->_shut_down) self->categorize->_auto_categorize_tracks(); }},
        {QStringLiteral("ai.sync_lyrics"), [self] { if (self && !self->_shut_down) self->lyric_sync->_sync_lyrics(); }},
        {QStringLiteral("view.toggle_inspector"), [self] { if (self) self->inspector->setVisible(!self->inspector->isVisible()); }},
    });
    register_bar_shortcuts();
    canvas->register_shortcuts();
}

// ---------------------------------------------------------------- overlays --

void WorkbenchWidget::stretch_overlays() {
    // The overlays are in no layout, so their size is set by hand at each resize. One that has not
    // been made yet is skipped.
    for (QWidget *w : {static_cast<QWidget *>(_loading_overlay), static_cast<QWidget *>(_drop_overlay),
                       static_cast<QWidget *>(_empty_overlay)})
        if (w) w->setGeometry(rect());
}

void WorkbenchWidget::_show_loading_overlay(const QString &title) {
    _close_load_import_popup();
    _loading_overlay->set_title(title);
    _loading_overlay->reset();
    _loading_overlay->setGeometry(rect());
    _loading_overlay->show();
    _loading_overlay->raise();
}

void WorkbenchWidget::_hide_loading_overlay() { _loading_overlay->hide(); }

// To be called after current_song has changed. Without a song it emits song_closed at each call,
// also at construction when no song was open before, so receivers must cope with repeats.
void WorkbenchWidget::_update_empty_overlay_visibility() {
    if (!current_song) {
        _empty_overlay->set_popup_mode(false);
        _empty_overlay->setGeometry(rect());
        _empty_overlay->show();
        _empty_overlay->raise();
        emit song_closed();
    } else {
        _empty_overlay->hide();
    }
}

void WorkbenchWidget::_show_load_import_overlay() {
    _empty_overlay->set_popup_mode(current_song.has_value());
    _empty_overlay->setGeometry(rect());
    _empty_overlay->show();
    _empty_overlay->raise();
}

void WorkbenchWidget::_hide_load_import_overlay() { _empty_overlay->hide(); }

// Hides the overlay only while a song is open, when it is a popup over that song. Without a song
// it is the start page and has to stay.
void WorkbenchWidget::_close_load_import_popup() {
    if (current_song) _empty_overlay->hide();
}

void WorkbenchWidget::resizeEvent(QResizeEvent *event) {
    QWidget::resizeEvent(event);
    stretch_overlays();
    // guides is made in wire(), so a resize that comes earlier finds it null.
    if (guides) guides->place_indicator();
    _sync_scrollbars();
}

// --------------------------------------------------------------- keyboard --

bool WorkbenchWidget::eventFilter(QObject *obj, QEvent *event) {
    // Lets Space work as a shortcut even when a child widget has the focus. It applies to a
    // visible workbench in the active window with a song open or being loaded. Other keys,
    // auto-repeats and Space typed into a text field take their normal way.
    if (event->type() != QEvent::KeyPress || _shut_down) return QWidget::eventFilter(obj, event);
    auto *key = static_cast<QKeyEvent *>(event);
    if (key->key() != Qt::Key_Space || key->isAutoRepeat()) return QWidget::eventFilter(obj, event);
    if (!isVisible() || window() != QApplication::activeWindow() || (!current_song && loading_mode().isEmpty()))
        return QWidget::eventFilter(obj, event);
    QWidget *focus = QApplication::focusWidget();
    // The focus is in another part of the window, which keeps its own Space.
    if (focus && focus != this && !isAncestorOf(focus)) return QWidget::eventFilter(obj, event);
    if (focus && is_text_entry(focus)) return QWidget::eventFilter(obj, event);
    // A focused button treats Space as a click. Taking its focus away also keeps from it the key
    // release, which this filter lets through because it handles presses only.
    if (focus && qobject_cast<QAbstractButton *>(focus)) focus->clearFocus();
    get_shortcut_manager().handle_key(*key);
    return true;  // consumed even when nothing is bound to Space
}

// Keys that eventFilter() did not take arrive here once the focused child has ignored them, as Qt
// passes them up through the parents.
void WorkbenchWidget::keyPressEvent(QKeyEvent *event) {
    if (get_shortcut_manager().handle_key(*event)) event->accept();
    else QWidget::keyPressEvent(event);
}

// ---------------------------------------------------------- drag and drop --

bool WorkbenchWidget::is_audio_file_name(const QString &name) {
    // Judges by the end of the name alone and ignores case; the file's contents are not read.
    for (const QString &ext : AUDIO_FILE_EXTENSIONS)
        if (name.endsWith(ext, Qt::CaseInsensitive)) return true;
    return false;
}

QStringList WorkbenchWidget::gather_audio_files(const QList<QUrl> &urls) {
    // Files keep the order of the drop. A dropped folder gives the audio files directly inside it,
    // in the order the file system lists them, and its subfolders are not entered. Links that are
    // not local are passed over, and duplicates are kept.
    QStringList files;
    for (const QUrl &url : urls) {
        if (!url.isLocalFile()) continue;
        const QFileInfo info(url.toLocalFile());
        if (info.isDir()) {
            for (const QFileInfo &f : QDir(info.absoluteFilePath()).entryInfoList(QDir::Files, QDir::NoSort))
                if (is_audio_file_name(f.fileName())) files << f.absoluteFilePath();
        } else if (info.isFile() && is_audio_file_name(info.fileName())) {
            files << info.absoluteFilePath();
        }
    }
    return files;
}

void WorkbenchWidget::dragEnterEvent(QDragEnterEvent *event) {
    bool usable = false;
    if (event->mimeData()->hasUrls()) {
        for (const QUrl &url : event->mimeData()->urls()) {
            if (!url.isLocalFile()) continue;
            const QFileInfo info(url.toLocalFile());
            // A folder counts without a look inside, so one that holds no audio is accepted here
            // and dropEvent() then tells the user.
            if (info.isDir() || is_audio_file_name(info.fileName())) {
                usable = true;
                break;
            }
        }
    }
    if (!usable) {
        event->ignore();
        return;
    }
    event->acceptProposedAction();
    _drop_overlay->setGeometry(rect());
    _drop_overlay->show();
    _drop_overlay->raise();
}

// The names were judged in dragEnterEvent(), and Qt sends moves only after an accepted enter, so
// testing for URLs is enough here.
void WorkbenchWidget::dragMoveEvent(QDragMoveEvent *event) {
    if (event->mimeData()->hasUrls()) event->acceptProposedAction();
    else event->ignore();
}

void WorkbenchWidget::dragLeaveEvent(QDragLeaveEvent *event) {
    _drop_overlay->hide();
    QWidget::dragLeaveEvent(event);
}

void WorkbenchWidget::dropEvent(QDropEvent *event) {
    _drop_overlay->hide();
    if (!event->mimeData()->hasUrls()) {
        event->ignore();
        return;
    }
    event->acceptProposedAction();
    const QStringList files = gather_audio_files(event->mimeData()->urls());
    // The count of files decides: a single one is taken as a finished song to be separated, two or
    // more as stems to import together. A folder holding one audio file counts as one.
    if (files.size() == 1) separate_song(files.front());
    else if (files.size() >= 2) ingest_files(files);
    else
        warning_box(this, QStringLiteral("No Audio Files"),
                    QStringLiteral("No supported audio files found in the dropped items.\n"
                                   "Supported formats: MP3, WAV, FLAC, OGG, M4A"));
}

// ---------------------------------------------------------------- transport --

bool WorkbenchWidget::live_midi_on() const { return live_midi.enabled && live_midi.enabled(); }

// The live_midi callbacks are optional, and one that is not set makes the call do nothing.
void WorkbenchWidget::fire_trigger_tags(const QString &tag) {
    if (live_midi.fire_trigger_tags) live_midi.fire_trigger_tags(tag);
}

void WorkbenchWidget::release_live_notes() {
    // Asked whether or not live MIDI is still on: notes sent before it was
    // switched off sound until they are released.
    if (live_midi.panic) live_midi.panic();
}

void WorkbenchWidget::stop_playback_timer() {
    // An id of 0 means no timer. It is reset in the same step, so a second call does not cancel an
    // old id again.
    if (playback_timer) timers_->cancel(std::exchange(playback_timer, 0));
}

void WorkbenchWidget::toggle_playback() {
    // A song being read has no model yet; its Play is held for it.
    if (!current_song && loading_mode().isEmpty()) return;
    // is_playing is also true while a Play is held for loading, so pressing again in that time
    // takes the held Play back.
    if (is_playing) pause_playback();
    else start_playback();
}

bool WorkbenchWidget::_song_loading() const {
    // Counts the guide sync as part of loading, because the cues are placed after the stems.
    // _play_once_loaded() keeps a held Play waiting until both are over.
    return !loading_mode().isEmpty() || (guides && guides->sync_running());
}

void WorkbenchWidget::start_playback() {
    if (!mixer->output_ready()) {
        warning_box(this, QStringLiteral("Audio Device Error"),
                    QStringLiteral("No audio output device is available.\n\nPlease check your audio device in "
                                   "Settings > Audio, or verify that an audio driver is installed."));
        return;
    }
    // Only a fresh start records the place that return-to-start goes back to. Going on from a
    // pause keeps the earlier place.
    if (!_paused) _playback_start_ms = qint64(std::llround(canvas->get_playhead_ms()));
    // Set before the engine runs, so that a Play held for loading counts as playing too.
    // _run_playback() takes it back if the engine does not start.
    is_playing = true;
    _paused = false;
    transport->set_playing(true);
    // The second condition covers the time after the load itself has ended but before
    // _play_once_loaded() has acted. Starting here as well would begin playback before the cues
    // are in place.
    if (!loading_mode().isEmpty() || _play_waits_for_load) {
        // Stems come in one by one and their cues after them: the clock
        // would run over music not in yet, and past cues placed later.
        _play_waits_for_load = true;
        get_task_manager().notify(QStringLiteral("Rendering stems"),
                                  QStringLiteral("Playback starts once every stem is rendered."));
        return;
    }
    _run_playback(true);
}

void WorkbenchWidget::_play_once_loaded() {
    // The check is queued, so it runs after the caller has finished its own changes. Several calls
    // may be waiting at once: the first that finds loading over clears the flag, and the others
    // then return at the first test.
    QPointer<WorkbenchWidget> self(this);
    QMetaObject::invokeMethod(this, [self] {
        if (!self || self->_shut_down || !self->_play_waits_for_load || self->_song_loading()) return;
        self->_play_waits_for_load = false;
        if (!self->is_playing) return;
        // Loading ended without a song, so the Play already shown as running is taken back.
        if (!self->current_song) {
            self->is_playing = false;
            self->transport->set_playing(false);
            return;
        }
        // No announcement this time: start_playback() already told the user about the wait when it
        // held the Play.
        self->_run_playback(false);
    }, Qt::QueuedConnection);
}

void WorkbenchWidget::_run_playback(bool announce) {
    // Sent before play(), so the engine has the present trim from its first sound on.
    if (cut_edits) cut_edits->_push_trim_envelope();
    mixer->play();
    // play() gives no result here, so the engine is asked afterwards whether it runs. On failure
    // the flag and the button go back before the dialog opens, and no timer is started.
    if (!mixer->is_playing()) {
        is_playing = false;
        transport->set_playing(false);
        warning_box(this, QStringLiteral("Audio Playback Error"),
                    QStringLiteral("Failed to start audio playback.\n\nThe selected audio device may be unavailable. "
                                   "Please check Settings > Audio."));
        return;
    }
    // The engine holds the transport at its place until every stem sounds.
    if (announce && mixer->waiting_for_renders())
        get_task_manager().notify(QStringLiteral("Rendering stems"),
                                  QStringLiteral("Playback starts once every stem is rendered."));
    // A timer left from an earlier start must end first. Otherwise its id would be overwritten and
    // it would go on ticking beside the new one.
    stop_playback_timer();
    QPointer<WorkbenchWidget> self(this);
    playback_timer = timers_->repeating(PLAYBACK_TICK_MS, [self] {
        if (self) self->_update_playback();
    });
    if (live_midi.sync_port) live_midi.sync_port();
    if (live_midi_on()) {
        if (live_midi.load_song_events) live_midi.load_song_events();
        // Sets where the first tick's window begins. With _live_midi_from_start set, that window
        // includes its own first instant, so an event exactly at the start place is sent as well.
        _last_playhead_ms = _playhead_user_ms();
        _live_midi_from_start = true;
        if (live_midi.send_leading_program_change) live_midi.send_leading_program_change();
        fire_trigger_tags(QStringLiteral("load"));
        fire_trigger_tags(QStringLiteral("play"));
    }
}

void WorkbenchWidget::pause_playback() {
    // A Play still held for a load sent nothing to stop.
    const bool was_playing = is_playing && !std::exchange(_play_waits_for_load, false);
    is_playing = false;
    transport->set_playing(false);
    mixer->pause();
    stop_playback_timer();
    release_live_notes();
    if (was_playing) fire_trigger_tags(QStringLiteral("stop"));
    // With return-to-start on, a pause ends like a stop: _paused is cleared and the next Play
    // records a new start place. is_playing is already false here, so the seek does not prepare
    // live MIDI to go on.
    if (_return_to_start) {
        _paused = false;
        seek_to(_playback_start_ms);
    } else {
        _paused = true;
    }
}

void WorkbenchWidget::stop_playback(std::optional<qint64> to) {
    const bool was_playing = is_playing && !std::exchange(_play_waits_for_load, false);
    // The place is read before the engine stops and sought afterwards. Without a given target the
    // playhead therefore stays where it was, rounded to a whole millisecond.
    const qint64 target = to.value_or(qint64(std::llround(canvas->get_playhead_ms())));
    is_playing = false;
    _paused = false;
    transport->set_playing(false);
    mixer->stop();
    stop_playback_timer();
    release_live_notes();
    if (was_playing) fire_trigger_tags(QStringLiteral("stop"));
    seek_to(target);
}

// Also moves the remembered start place, so a later pause with return-to-start goes to 0 and not
// to where Play was pressed.
void WorkbenchWidget::return_to_beginning() {
    _playback_start_ms = 0;
    seek_to(0);
}

// Converts between the timeline the sounding stems were rendered for and the one drawn now;
// inverse goes from drawn to clock. The two differ from an edit until its render is swapped in. A
// caller that read the clock passes the timeline it read along with it in heard_with, so that both
// belong to the same moment. Without a warp engine or a song the time comes back unchanged, and
// during the cut preview the mapping for baked stems is used instead.
double WorkbenchWidget::_clock_to_drawn_ms(double clock_ms, bool inverse, const SongTimeline *heard_with) const {
    if (_cuts_applied_to_mixer) return _preview_clock_to_drawn_ms(clock_ms, inverse);
    const WarpControls *warp = warp_controls();
    if (!warp || !current_song) return clock_ms;
    // The engine merges the song layer as effective_song_markers does: with
    // nothing pending both are the same markers.
    const SongTimeline heard = heard_with ? *heard_with : warp->clock_timeline();
    std::vector<WarpMarker> drawn_markers =
        effective_song_markers(current_song->song_warp_markers, current_song->tempo_norm);
    // Tempo ratios that differ by no more than 1e-12 count as equal, while the markers must match
    // exactly. Returning early also spares the time a needless trip through two maps.
    if (std::abs(heard.tempo_ratio - current_song->tempo_ratio) <= 1e-12 && heard.markers() == drawn_markers)
        return clock_ms;
    // The engine's map is in its frames: both timelines are placed in ms.
    const SongTimeline heard_ms = heard.at_rate(1000.0);
    const SongTimeline drawn = SongTimeline::make(current_song->tempo_ratio, std::move(drawn_markers), 1000.0);
    return inverse ? place_on(drawn, heard_ms, clock_ms) : place_on(heard_ms, drawn, clock_ms);
}

// Finds the engine time for a guide clip's base time. With a warp engine and no cut preview, the
// tempo ratio and markers come from the engine's guide_timeline() and replace those of the song as
// drawn; otherwise the present song state is used throughout.
double WorkbenchWidget::_guide_clip_engine_ms(double base_ms) const {
    TimeDomainState s = time_domain_state();
    if (const WarpControls *warp = warp_controls(); warp && !_cuts_applied_to_mixer) {
        const SongTimeline placed = warp->guide_timeline();
        s.tempo_ratio = placed.tempo_ratio;
        s.song_markers = placed.markers();
    }
    // Halves go to the even neighbour: 10.5 becomes 10 and 11.5 becomes 12.
    return round_half_even(TimeDomains(std::move(s)).song_output_map().map(base_ms));
}

// The cut preview plays stems baked on the song's timing at their bake:
// until an edit's bake is swapped in, the clock runs on that timeline, and
// the same song time is looked up on the timeline drawn.
double WorkbenchWidget::_preview_clock_to_drawn_ms(double engine_ms, bool inverse) const {
    // There are two ways to have no baked timing: no cut controller yet, or a controller whose
    // optional is empty. In both the time comes back unchanged.
    const std::optional<TimeDomainState> *baked = cut_edits ? &cut_edits->preview_timing() : nullptr;
    if (!baked || !*baked) return engine_ms;
    TimeDomainState now = time_domain_state();
    // With equal timing nothing is pending, and skipping the conversion avoids its rounding to
    // whole milliseconds.
    if (**baked == now) return engine_ms;
    const TimeDomains heard(**baked), drawn(std::move(now));
    const TimeDomains &from = inverse ? drawn : heard;
    const TimeDomains &to = inverse ? heard : drawn;
    // User time links the two timelines: the time is taken from engine to display to user on one
    // side, then from user to display to engine on the other. inverse just swaps the sides.
    const qint64 user = from.display_to_user_ms(double(from.engine_to_display_ms(engine_ms)));
    return double(to.display_to_engine_ms(double(to.user_to_display_ms(double(user)))));
}

void WorkbenchWidget::seek_to(qint64 ms) {
    // ms is a place on the timeline drawn. It goes first to engine time, where the present state
    // needs that mapping, and then to the clock of the stems now heard.
    const double engine_ms = double(_engine_time_mapped() ? _display_to_engine_ms(double(ms)) : ms);
    // Until the render of a new speed or song layer, or the cut preview's
    // new bake, is swapped in, the clock runs on the timeline of the stems
    // heard; the seek names the one it was placed on, so a swap landing
    // meanwhile does not move it.
    const WarpControls *warp = _cuts_applied_to_mixer ? nullptr : warp_controls();
    const std::optional<SongTimeline> heard = warp ? std::optional(warp->clock_timeline()) : std::nullopt;
    const double clock_ms = std::round(_clock_to_drawn_ms(engine_ms, true, heard ? &*heard : nullptr));
    if (heard) mixer->seek_on(clock_ms, *heard);
    else mixer->seek(clock_ms);
    // The playhead and the time display are set at once from the requested place. While playback
    // is stopped no tick would do it.
    canvas->set_playhead_ms(double(ms));
    transport->set_time(double(ms));
    if (is_playing) {
        // A jump skips the Note Offs between here and there (and closing
        // the song seeks to its start): what sounds now is released.
        release_live_notes();
        // Live MIDI goes on from the new place, its first window included.
        _last_playhead_ms = _display_to_user_ms(double(ms));
        _live_midi_from_start = true;
    }
}

void WorkbenchWidget::_on_canvas_seek(qint64 ms) { seek_to(ms); }

// Keeps the playhead on the same music after a timing edit. Take time_domain_state() before the
// edit and call this once the edit is in place: the shown place is turned into user time with the
// old state and back into display time with the new one.
void WorkbenchWidget::_keep_playhead_place(const TimeDomainState &before) {
    const double shown = canvas->get_playhead_ms();
    const qint64 place = _user_to_display_ms(double(TimeDomains(before).display_to_user_ms(shown)));
    // Seeks only if the place has really moved, as a seek during playback releases sounding live
    // notes. The shown place is rounded for the test: 1500.4 against a new place of 1500 counts as
    // unmoved.
    if (double(place) != std::round(shown)) seek_to(place);
}

void WorkbenchWidget::_update_playback() {
    if (!is_playing) return;
    // The clock with the timeline it ran on as it was read: after a swap
    // between the reads the clock is read again, so the new timeline never
    // goes with the old clock.
    const WarpControls *warp = _cuts_applied_to_mixer ? nullptr : warp_controls();
    std::optional<SongTimeline> heard;
    if (warp) heard = warp->clock_timeline();
    int64_t clock = mixer->get_time_ms();
    if (warp)
        if (SongTimeline now = warp->clock_timeline(); now != *heard) {
            clock = mixer->get_time_ms();
            heard = std::move(now);
        }
    const int64_t total = mixer->get_total_ms();
    // A total of 0 means there is no length to compare with. Without that test a clock at 0 would
    // count as the end at once.
    if (total > 0 && clock >= total) {
        _on_playback_reached_end();
        return;
    }
    // Until the render of a new speed or song layer, or the cut preview's
    // new bake, is swapped in, the clock runs on the timeline of the stems
    // heard: the playhead shows where their music is on the timeline drawn.
    const double drawn = _clock_to_drawn_ms(double(clock), false, heard ? &*heard : nullptr);
    const qint64 display = _engine_time_mapped() ? _engine_to_display_ms(drawn) : std::llround(drawn);
    // Live MIDI runs on user time, the canvas and the time display on display time, so both values
    // are needed.
    const qint64 user = _display_to_user_ms(double(display));
    if (live_midi_on() && live_midi.fire_window) {
        // A stall gives a backward or long span: nothing is sent. While the
        // cut preview plays, a tick that jumps a cut skips the cut's events.
        const std::vector<SongCut> cuts = _cuts_active() ? normalize_cuts(current_song->song_cuts)
                                                         : std::vector<SongCut>{};
        for (const LiveMidiWindow &w :
             live_midi_windows(_last_playhead_ms, user, cuts, _live_midi_from_start, LIVE_MIDI_MAX_WINDOW_MS))
            live_midi.fire_window(qint64(w.from), qint64(w.to), w.include_from);
    }
    // This and the last place are updated even while live MIDI is off. Switched on during
    // playback, it then goes on from the latest tick and not from an old place.
    _live_midi_from_start = false;
    _last_playhead_ms = user;
    canvas->set_playhead_ms(double(display));
    transport->set_time(double(display));
    // The counter is reset even if the warning is then held back for coming too soon, so the
    // number shown covers only the underruns since the previous reset.
    if (mixer->get_underrun_count() > 0) _show_underrun_warning(mixer->reset_underrun_count());
}

void WorkbenchWidget::_on_playback_reached_end() {
    // When looping, the engine and the timer keep running, so a seek to the start is enough. Live
    // MIDI gets its program change and the "play" tag again, but not the "load" tag, because the
    // song's events are not loaded anew.
    if (_loop_playback) {
        seek_to(0);
        if (live_midi_on()) {
            _last_playhead_ms = _playhead_user_ms();
            _live_midi_from_start = true;
            if (live_midi.send_leading_program_change) live_midi.send_leading_program_change();
            fire_trigger_tags(QStringLiteral("play"));
        }
        return;
    }
    pause_playback();
    // The end is no pause, so the next Play records a fresh start place. The call after this goes
    // to 0 even if return-to-start has just moved the playhead elsewhere.
    _paused = false;
    return_to_beginning();
}

void WorkbenchWidget::_show_underrun_warning(int count) {
    // A monotonic clock, so that setting the system time neither blocks the warnings nor brings
    // them too often.
    const int64_t now = (clock_ ? *clock_ : app_clock()).monotonic_ms();
    if (_last_underrun_warning && now - *_last_underrun_warning < UNDERRUN_WARNING_GAP_MS) return;
    _last_underrun_warning = now;
    if (_underrun_label) {
        _underrun_label->hide();
        _underrun_label->deleteLater();
    }
    const int frames = mixer->blocksize();
    // The time one buffer lasts: 1024 frames at 44100 Hz make 1024 * 1000 / 44100, or about 23.2
    // ms. Without a valid sample rate it is shown as 0.
    const double buffer_ms = mixer->sample_rate() > 0 ? frames * 1000.0 / mixer->sample_rate() : 0.0;
    auto *label = new QLabel(this);
    label->setObjectName(QStringLiteral("underrunWarning"));
    label->setText(QStringLiteral("Audio buffer underrun detected (%1x) - CPU could not fill the buffer in time. "
                                  "Current buffer: %2 samples (%3 ms). Try increasing the buffer size in Settings.")
                       .arg(count)
                       .arg(frames)
                       .arg(buffer_ms, 0, 'f', 1));
    label->setWordWrap(true);
    label->setStyleSheet(QStringLiteral("QLabel { background: %1; color: %2; padding: 10px 16px; border-radius: 6px; "
                                        "font-size: %3px; font-weight: 500; }")
                             .arg(Colors::alpha(css(Colors::ERROR), 0.85), css(Colors::TEXT_PRIMARY))
                             .arg(Fonts::SIZE_BODY));
    // Keeps 20 pixels free on both sides, as the label starts at x = 20, and stops growing at 600:
    // a width of 500 gives 460.
    label->setFixedWidth(std::min(width() - 40, 600));
    label->adjustSize();
    label->move(20, 10);
    label->show();
    label->raise();
    _underrun_label = label;
    QPointer<WorkbenchWidget> self(this);
    QPointer<QLabel> shown(label);
    timers_->single_shot(UNDERRUN_LABEL_MS, [self, shown] {
        if (!self || !shown) return;
        // The timer belongs to one label. If a newer warning has taken its place, the member
        // already points to that one and must be left alone.
        if (self->_underrun_label == shown) self->_underrun_label = nullptr;
        shown->hide();
        shown->deleteLater();
    });
}

// Sends mute, solo, volume and pan from the song's tracks to the engine and to the lanes drawn.
// The song is the source, so change the track models first and then call this, as clear_solos()
// does.
void WorkbenchWidget::update_mixer_state() {
    if (!current_song) return;
    for (const TrackModel &t : current_song->tracks) {
        // Decibels to a linear factor: 0 dB gives 1, -6 dB about 0.5 and +20 dB gives 10.
        const double gain = std::pow(10.0, t.volume_db / 20.0);
        mixer->set_track_state(t.id, t.mute, t.is_solo, gain, t.pan);
        mixer->set_track_comp_muted(t.id, t.comp_enabled && t.comp_mode == QLatin1String("keep"));
        bool eq_active = false;
        // A band counts once its gain is more than 0.05 away from zero in either direction: 0.04
        // does not, -0.5 does. The result only marks the lane; no EQ is sent to the engine here.
        for (double g : t.eq_gains) eq_active = eq_active || std::abs(g) > 0.05;
        // Lanes are matched by track id and not by position. A track without a lane still gets its
        // state in the engine.
        for (auto &lane : canvas->state()._tracks) {
            if (lane->track_id != t.id) continue;
            lane->muted = t.mute;
            lane->solo = t.is_solo;
            lane->volume_db = t.volume_db;
            lane->pan = t.pan;
            lane->eq_active = eq_active;
        }
    }
    canvas->update_scene();
}

void WorkbenchWidget::clear_solos() {
    if (!current_song) return;
    for (TrackModel &t : current_song->tracks) t.is_solo = false;
    update_mixer_state();
}

// ------------------------------------------------------------ time domains --

TimeDomainState WorkbenchWidget::time_domain_state() const {
    // Takes a copy of the values the time conversions work from. A caller can therefore keep one
    // from before an edit, as _keep_playhead_place() needs, or compare two with ==. Without a song
    // the tempo, markers and cuts keep their defaults.
    TimeDomainState s;
    s.pre_roll_ms = calculated_negative_padding;
    s.warp_engine = warp_enabled;
    s.song_loaded = current_song.has_value();
    s.cut_preview_loaded = _cuts_applied_to_mixer;
    if (current_song) {
        s.tempo_ratio = current_song->tempo_ratio;
        s.song_markers = effective_song_markers(current_song->song_warp_markers, current_song->tempo_norm);
        s.cuts = normalize_cuts(current_song->song_cuts);
    }
    return s;
}

qint64 WorkbenchWidget::_playhead_user_ms() const { return _display_to_user_ms(canvas->get_playhead_ms()); }

// Asks a worker to end and waits for it up to shutdown_worker_wait_ms. field is just the name used
// in the log.
void WorkbenchWidget::stop_named_worker(const char *field, QThread *worker) {
    if (!worker) return;
    const int cancel = worker->metaObject()->indexOfMethod("cancel()");
    // The worker is known here only as a QThread, so cancel() is looked up by name and must be a
    // slot or marked Q_INVOKABLE to be found. The direct call runs it in this thread before the
    // wait begins, so it has to cope with the worker still running.
    if (cancel >= 0) worker->metaObject()->method(cancel).invoke(worker, Qt::DirectConnection);
    if (!_thread_running(worker)) return;
    // quit() ends a thread's event loop. A worker busy in its own run() reacts to cancel()
    // instead.
    worker->quit();
    if (worker->wait(shutdown_worker_wait_ms)) return;
    qCWarning(lcWorkbench, "Worker %s did not stop within 5s at shutdown", field);
    // Kept referenced until it ends, its results cut off: never destroyed while it runs.
    release_threads({worker}, 0);
}

void WorkbenchWidget::run_background(std::function<void()> job) {
    // After shutdown has begun a job is dropped without notice, so nothing new enters the pool
    // while it is being emptied. Callers cannot count on a job being run.
    if (_shut_down || !background_pool_) return;
    background_pool_->start([job = std::move(job)] {
        // The job runs on a pool thread and must not touch widgets. An exception that left it
        // would end the program, so it is caught and logged here.
        try {
            job();
        } catch (const std::exception &e) {
            qCWarning(lcWorkbench, "Background job failed: %s", e.what());
        } catch (...) {
            qCWarning(lcWorkbench, "Background job failed");
        }
    });
}

// ----------------------------------------------------------------- teardown --

void WorkbenchWidget::closeEvent(QCloseEvent *event) {
    // Closing is final: shutdown() closes the engine, and nothing here opens it again.
    shutdown();
    QWidget::closeEvent(event);
}

void WorkbenchWidget::shutdown() {
    if (_shut_down) return;
    // Set before the steps run, so shortcuts, a queued Play and new background jobs that come up
    // meanwhile see it and give up. It also turns a nested call into a no-op.
    _shut_down = true;
    // Each step stands alone: one that fails neither stops nor skips the others.
    const auto step = [](const char *what, const std::function<void()> &fn) {
        try {
            fn();
        } catch (const std::exception &e) {
            qCDebug(lcWorkbench, "Shutdown step %s failed: %s", what, e.what());
        } catch (...) {
            qCDebug(lcWorkbench, "Shutdown step %s failed", what);
        }
    };
    // Comes first, so that sounding notes are released before the parts below are taken down.
    step("live MIDI", [this] { release_live_notes(); });
    step("lyrics studio", [this] {
        if (lyric_sync) lyric_sync->shutdown();
    });
    step("loader", [this] {
        stop_named_worker("_track_load_worker", loading->track_load_worker());
        loading->_release_loader();
    });
    step("board sync", [this] {
        if (device_commands) device_commands->shutdown();
    });
    step("mixing", [this] {
        if (mixing) mixing->shutdown();
    });
    step("cut preview", [this] {
        if (cut_edits) cut_edits->shutdown();
    });
    step("guide workers", [this] {
        if (guides) guides->shutdown(shutdown_worker_wait_ms, GUIDE_TTS_WAIT_MS);
    });
    step("exports", [this] {
        if (exports) exports->shutdown();
    });
    step("separation", [this] {
        if (imports) imports->shutdown(3000);
    });
    step("workers", [this] {
        // The canvas drains its own peak and render threads when it shuts down.
        QList<QThread *> threads;
        // The search covers children at any depth. It collects threads still attached after the
        // named steps above; those with the canvas among their parents are left out.
        for (QThread *t : findChildren<QThread *>()) {
            bool in_canvas = false;
            for (QObject *p = t->parent(); p && !in_canvas; p = p->parent()) in_canvas = p == canvas;
            if (!in_canvas) threads.append(t);
        }
        release_threads(threads);
    });
    step("autosave", [this] {
        saving->shutdown();
    });
    step("background jobs", [this] {
        // clear() drops the jobs that have not started, so the wait is only for those already
        // running. If it times out, the job goes on, and the destructor waits for it when it
        // deletes the pool.
        background_pool_->clear();
        if (!background_pool_->waitForDone(background_wait_ms))
            qCWarning(lcWorkbench, "Background jobs did not finish within %d ms at shutdown", background_wait_ms);
    });
    step("playback timer", [this] { stop_playback_timer(); });
    step("canvas", [this] { canvas->shutdown(); });
    step("tempo render", [this] {
        if (speed) speed->shutdown();  // the render calls the engine: it ends first
    });
    // Last, since the steps before may still call the engine. This closes it but does not destroy
    // it, so mixer stays a valid pointer until the widget itself goes.
    step("engine", [this] { mixer->close(); });
}

} // namespace qv
