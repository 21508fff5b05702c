/*
 * Runs the lyrics window: an editor for the words, a map for their timing, and a preview of the
 * exported text. It keeps no copy of the lyrics but reaches them through song(), which answers
 * only while the host's song generation matches the bound one. Line times are stored raw, while
 * the map, playhead and seeks use display time, so values pass through _raw_to_disp and
 * _disp_to_raw on the way. While the window is visible a timer drives _on_tick, which reloads
 * after a song change, rebuilds the mapping after a display epoch change, and otherwise moves
 * playhead and highlight.
 */
#include "gui/lyrics_studio/lyrics_studio.h"

#include "gui/lyrics_studio/sync_map_view.h"
#include "gui/theme/icons.h"
#include "gui/widgets/notification_toast.h"
#include "gui/widgets/notify.h"
#include "gui/widgets/window_frame.h"
#include "gui/workers/thread_keeper.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QShortcut>
#include <QSignalBlocker>
#include <QSlider>
#include <QSplitter>
#include <QTabWidget>
#include <QVBoxLayout>

#include <cmath>

namespace qv {

namespace {

// Runs while the QDialog base is being built, before host_ exists, so it takes the host as an
// argument.
QWidget *parent_for(QWidget *parent, LyricsStudioHost &host) { return parent ? parent : host.host_widget(); }

QString song_title_text(const SongModel *song) {
    if (!song) return QStringLiteral("No song");
    if (!song->artist.isEmpty()) return song->title + QStringLiteral(" - ") + song->artist;
    if (!song->title.isEmpty()) return song->title;
    return QStringLiteral("No song");
}

QLabel *make_label(const QString &text, const char *colour, int px, int weight = 0) {
    auto *l = new QLabel(text);
    l->setStyleSheet(label_style(css(colour), px, weight));
    return l;
}

// A display time as whole ms for a seek, never below 0. The table's
// interpolation may land a hair below a whole value; that still counts as it.
qint64 whole_ms(double disp_ms) {
    // NaN and infinities go to 0, as casting them to an integer would be undefined. 1999.9999999
    // becomes 2000, while 1999.5 still floors to 1999 and -200 is lifted to 0.
    if (!std::isfinite(disp_ms)) return 0;
    return qint64(std::floor(std::max(0.0, disp_ms) + 1e-6));
}

// Takes background, text and border colours, then a fourth piece of ready-made CSS for the font.
// Pass all four in one arg() call, which fills the places in a single pass.
const QString EDITOR_QSS = QStringLiteral(
    "QPlainTextEdit { background: %1; color: %2; border: 1px solid %3; border-radius: 6px; %4 }");

} // namespace

QString LyricsStudio::zoom_button_qss() {
    return QStringLiteral("QPushButton { background: %1; border: 1px solid %2; border-radius: 4px; color: %3;"
                          " font-size: 14px; font-weight: 600; padding: 0px; min-height: 0px; }"
                          " QPushButton:hover { background: %4; color: %5; }")
        .arg(css(Colors::BG_LIGHTER), css(Colors::BORDER), css(Colors::TEXT_SECONDARY), css(Colors::BG_HOVER),
             css(Colors::TEXT_PRIMARY));
}

// Interpolates between the zoom limits on a log scale, so each slider step multiplies the zoom by
// the same factor instead of adding to it. With limits of 0.01 and 1, say, position 50 would give
// 0.1. The ends return the limits themselves, so no rounding from log and exp can push the zoom
// slightly outside them.
double LyricsStudio::zoom_for_slider(int value) {
    if (value <= 0) return SyncMapView::MIN_PX_PER_MS;
    if (value >= 100) return SyncMapView::MAX_PX_PER_MS;
    const double lo = std::log(SyncMapView::MIN_PX_PER_MS), hi = std::log(SyncMapView::MAX_PX_PER_MS);
    return std::exp(lo + value / 100.0 * (hi - lo));
}

// The inverse of zoom_for_slider, rounded to the nearest of 101 positions. Many zooms therefore
// share one position, and a zoom sent through the slider and back may come out changed;
// _sync_zoom_widgets blocks signals for that reason. Clamping comes before the logarithm, which
// needs a value above 0.
int LyricsStudio::slider_for_zoom(double px_per_ms) {
    const double lo = std::log(SyncMapView::MIN_PX_PER_MS), hi = std::log(SyncMapView::MAX_PX_PER_MS);
    const double z = SyncMapView::_clamp_zoom(px_per_ms);
    return int(std::nearbyint((std::log(z) - lo) / (hi - lo) * 100.0));
}

// A null parent falls back to the host's widget and a null scheduler to a Qt one. The dialog
// runner starts as a plain exec() and is held as a function, so it can be swapped. The host is
// kept by reference and must outlive the window.
LyricsStudio::LyricsStudio(LyricsStudioHost &host, QWidget *parent, std::shared_ptr<TimerScheduler> timers)
    : QDialog(parent_for(parent, host)), host_(host),
      timers_(timers ? std::move(timers) : std::make_shared<QtTimerScheduler>()),
      dialog_runner_([](QDialog &d) { return d.exec(); }) {
    setWindowTitle(QStringLiteral("Lyrics Studio"));
    setModal(false);
    setMinimumSize(900, 520);
    resize(1180, 640);
    setStyleSheet(QStringLiteral("QDialog { background: %1; }").arg(css(Colors::BG_MID)));
    build_layout();
    apply_dialog_chrome(this);
    // Messages caused here show over this window while the user works in it.
    new ToastStack(get_task_manager(), this, this, ToastStack::Scope::WindowOnly);
    build_shortcuts();
    // Comes last because it fills the labels, editor and map that build_layout made. It also sets
    // the bound generation, without which song() returns null.
    reload_from_song();
}

// The scheduler is shared and may outlive the window, so timers whose callbacks hold `this` have
// to be cancelled here. Workers are released in this body because the QObject base deletes the
// remaining children afterwards, and destroying a running QThread aborts the program.
LyricsStudio::~LyricsStudio() {
    if (poll_timer_) timers_->cancel(poll_timer_);
    if (idle_timer_) timers_->cancel(idle_timer_);
    if (tap_save_timer_) timers_->cancel(tap_save_timer_);
    release_workers();
}

// ---- layout -------------------------------------------------------------

void LyricsStudio::build_layout() {
    // Creates the widgets and their connections once, leaving song-dependent texts empty for
    // reload_from_song. Widgets made without a parent get one when their layout or container is
    // put in place.
    auto *top = new QVBoxLayout(this);
    top->setContentsMargins(0, 0, 0, 0);
    top->setSpacing(0);
    auto *body = new QWidget(this);
    top->addWidget(body);
    auto *col = new QVBoxLayout(body);
    col->setContentsMargins(12, 10, 12, 10);
    col->setSpacing(8);

    // Header.
    auto *header = new QHBoxLayout;
    song_label_ = make_label(QString(), Colors::TEXT_PRIMARY, 14, 600);
    song_label_->setObjectName(QStringLiteral("song_label"));
    status_label_ = make_label(QString(), Colors::TEXT_TERTIARY, 11);
    status_label_->setObjectName(QStringLiteral("status_label"));
    saved_label_ = new QLabel;
    saved_label_->setObjectName(QStringLiteral("saved_label"));
    saved_label_->setStyleSheet(label_style(css(Colors::TEXT_TERTIARY), 11));
    auto_sync_button_ = new QPushButton(icons::icon(QStringLiteral("sparkles")), QStringLiteral("Auto-Sync\u2026"));
    auto_sync_button_->setObjectName(QStringLiteral("auto_sync_button"));
    section_button_ = new QPushButton(icons::icon(QStringLiteral("tag")), QStringLiteral("Add Section Markers"));
    section_button_->setObjectName(QStringLiteral("section_markers_button"));
    section_button_->setToolTip(QStringLiteral(
        "Drop a guide marker on the workbench timeline at every [Section] start shown here (Verse, Chorus\u2026). "
        "Undoable from the workbench."));
    header->addWidget(song_label_);
    header->addWidget(status_label_);
    header->addWidget(saved_label_);
    header->addStretch(1);
    header->addWidget(auto_sync_button_);
    header->addWidget(section_button_);
    col->addLayout(header);
    // Needs auto_sync_button_ to exist, as it sets the button's enabled state and tooltip.
    refresh_sync_availability();
    connect(auto_sync_button_, &QPushButton::clicked, this, [this] { _sync_lyrics(); });
    connect(section_button_, &QPushButton::clicked, this, [this] { _apply_section_markers(); });

    auto *split = new QSplitter(Qt::Horizontal);
    split->setObjectName(QStringLiteral("splitter"));
    col->addWidget(split, 1);

    // Tabs.
    tabs_ = new QTabWidget;
    tabs_->setObjectName(QStringLiteral("tabs"));
    auto *text_tab = new QWidget;
    auto *tl = new QVBoxLayout(text_tab);
    tl->setContentsMargins(4, 4, 4, 4);
    tl->setSpacing(6);
    text_edit_ = new QPlainTextEdit;
    text_edit_->setObjectName(QStringLiteral("text_edit"));
    text_edit_->setPlaceholderText(QStringLiteral("Paste or type lyrics here.\n\n[Verse]\nOne line per sung line\n\n"
                                                  "[Chorus]\nBlank lines separate sections"));
    text_edit_->setStyleSheet(EDITOR_QSS.arg(css(Colors::BG_DARK), css(Colors::TEXT_PRIMARY), css(Colors::BORDER),
                                             QStringLiteral("font-size: 12px;")));
    tl->addWidget(text_edit_, 1);
    auto *apply_row = new QHBoxLayout;
    apply_row->addWidget(make_label(QStringLiteral("Edits keep the timing of unchanged lines."), Colors::TEXT_TERTIARY, 10));
    apply_row->addStretch(1);
    apply_button_ = new QPushButton(QStringLiteral("Apply Text"));
    apply_button_->setObjectName(QStringLiteral("apply_text_button"));
    apply_button_->setEnabled(false);
    apply_row->addWidget(apply_button_);
    tl->addLayout(apply_row);
    tabs_->addTab(text_tab, QStringLiteral("Text"));
    // Also fires when code replaces the text, so _refresh_views blocks the editor's signals while
    // it loads lyrics; only the user's edits should enable the button.
    connect(text_edit_, &QPlainTextEdit::textChanged, this, [this] { apply_button_->setEnabled(true); });
    connect(apply_button_, &QPushButton::clicked, this, [this] { _apply_text(); });

    auto *st_tab = new QWidget;
    auto *sl = new QVBoxLayout(st_tab);
    sl->setContentsMargins(4, 4, 4, 4);
    sl->setSpacing(6);
    preview_explanation_ = make_label(QString(), Colors::TEXT_TERTIARY, 10);
    preview_explanation_->setObjectName(QStringLiteral("preview_explanation"));
    preview_explanation_->setWordWrap(true);
    preview_ = new QPlainTextEdit;
    preview_->setObjectName(QStringLiteral("preview"));
    preview_->setReadOnly(true);
    // The font family is filled into the inner string first, and the result then goes in as the
    // fourth argument of the sheet.
    preview_->setStyleSheet(EDITOR_QSS.arg(css(Colors::BG_DARK), css(Colors::TEXT_SECONDARY), css(Colors::BORDER),
                                           QStringLiteral("font-family: %1; font-size: 11px;").arg(css(Fonts::FAMILY_MONO))));
    sl->addWidget(preview_explanation_);
    sl->addWidget(preview_, 1);
    tabs_->addTab(st_tab, QStringLiteral("StageRizod"));

    // Map column.
    auto *map_col = new QWidget;
    auto *ml = new QVBoxLayout(map_col);
    ml->setContentsMargins(4, 4, 4, 4);
    ml->setSpacing(6);
    now_label_ = make_label(QString(), Colors::ACCENT_PRIMARY, 16, 600);
    now_label_->setObjectName(QStringLiteral("now_label"));
    now_label_->setWordWrap(false);
    next_label_ = make_label(QString(), Colors::TEXT_TERTIARY, 12);
    next_label_->setObjectName(QStringLiteral("next_label"));
    ml->addWidget(now_label_);
    ml->addWidget(next_label_);

    map_ = new SyncMapView;
    map_->setObjectName(QStringLiteral("sync_map"));
    // With the focus on the map, key presses reach the map before the window. The filter lets
    // eventFilter handle Space, Enter and Escape there by the same rules as keyPressEvent.
    map_->installEventFilter(this);
    ml->addWidget(map_, 1);
    connect(map_, &SyncMapView::line_moved, this, [this](int i, double raw) { _on_line_moved(i, raw); });
    connect(map_, &SyncMapView::line_double_clicked, this, [this](int i) { _on_line_double_clicked(i); });
    connect(map_, &SyncMapView::seek_requested, this, [this](double d) { _on_seek_requested(d); });
    // The map is the source of truth for zoom and position. Slider and scroll bar push their
    // values into it, and this connection brings the resulting view back to them.
    connect(map_, &SyncMapView::view_changed, this, [this] { _sync_zoom_widgets(); });

    scroll_ = new QScrollBar(Qt::Horizontal);
    scroll_->setObjectName(QStringLiteral("map_scroll"));
    ml->addWidget(scroll_);
    connect(scroll_, &QScrollBar::valueChanged, this, [this](int v) { map_->set_view_start(v); });

    auto *zoom_row = new QHBoxLayout;
    zoom_row->setSpacing(6);
    zoom_row->addWidget(make_label(QStringLiteral("Time:"), Colors::TEXT_SECONDARY, 11, 600));
    // Captures by reference, which holds because it is called only within this function.
    auto small_button = [&](const QString &text, const QString &name, const QString &tip) {
        auto *b = new QPushButton(text);
        b->setObjectName(name);
        b->setFixedSize(24, 24);
        b->setStyleSheet(zoom_button_qss());
        b->setToolTip(tip);
        return b;
    };
    auto *zoom_out = small_button(QStringLiteral("\u2212"), QStringLiteral("zoom_out_button"),
                                  QStringLiteral("Zoom out (Ctrl+Wheel, Ctrl+\u2212)"));
    zoom_slider_ = new QSlider(Qt::Horizontal);
    zoom_slider_->setObjectName(QStringLiteral("zoom_slider"));
    zoom_slider_->setRange(0, 100);
    zoom_slider_->setFixedWidth(120);
    zoom_slider_->setToolTip(QStringLiteral("Time zoom (double-click to fit the song)"));
    // Lets eventFilter turn a double-click on the slider into a fit.
    zoom_slider_->installEventFilter(this);
    auto *zoom_in = small_button(QStringLiteral("+"), QStringLiteral("zoom_in_button"),
                                 QStringLiteral("Zoom in (Ctrl+Wheel, Ctrl+=)"));
    resolution_label_ = new QLabel;
    resolution_label_->setObjectName(QStringLiteral("resolution_label"));
    resolution_label_->setStyleSheet(QStringLiteral("background: transparent; border: none; color: %1; font-family: %2; font-size: 11px;")
                                         .arg(css(Colors::TEXT_TERTIARY), css(Fonts::FAMILY_MONO)));
    // The text changes width with the zoom; the minimum keeps the buttons after it from shifting
    // for texts up to 78 pixels wide.
    resolution_label_->setMinimumWidth(78);
    resolution_label_->setToolTip(QStringLiteral("Timeline resolution: how many milliseconds each pixel covers.\n"
                                                 "Zoom in for tighter placement."));
    auto *fit_button = new QPushButton(QStringLiteral("Fit"));
    fit_button->setObjectName(QStringLiteral("fit_button"));
    fit_button->setToolTip(QStringLiteral("Frame the whole song (Ctrl+0)"));
    auto *line_button = new QPushButton(QStringLiteral("Zoom to Line"));
    line_button->setObjectName(QStringLiteral("zoom_line_button"));
    line_button->setToolTip(QStringLiteral("Zoom in tight around the selected line (or the playhead)"));
    zoom_row->addWidget(zoom_out);
    zoom_row->addWidget(zoom_slider_);
    zoom_row->addWidget(zoom_in);
    zoom_row->addWidget(resolution_label_);
    zoom_row->addWidget(fit_button);
    zoom_row->addWidget(line_button);
    zoom_row->addStretch(1);
    ml->addLayout(zoom_row);
    connect(zoom_slider_, &QSlider::valueChanged, this, [this](int v) { _on_zoom_slider(v); });
    // The buttons change the slider rather than the map, so buttons, shortcuts and slider all zoom
    // through _on_zoom_slider.
    connect(zoom_out, &QPushButton::clicked, this, [this] { zoom_step(-ZOOM_STEP); });
    connect(zoom_in, &QPushButton::clicked, this, [this] { zoom_step(ZOOM_STEP); });
    connect(fit_button, &QPushButton::clicked, this, [this] { map_->fit(); });
    connect(line_button, &QPushButton::clicked, this, [this] { _zoom_to_selection(); });

    auto *tools = new QHBoxLayout;
    play_button_ = new QPushButton(icons::icon(QStringLiteral("play")), QString());
    play_button_->setObjectName(QStringLiteral("play_button"));
    play_button_->setToolTip(QStringLiteral("Play / pause the workbench (Space)"));
    follow_check_ = new QCheckBox(QStringLiteral("Follow"));
    follow_check_->setObjectName(QStringLiteral("follow_check"));
    follow_check_->setChecked(true);
    follow_check_->setToolTip(QStringLiteral("Auto-scroll the map to the playhead"));
    vocal_button_ = new QPushButton(icons::icon(QStringLiteral("mic")), QStringLiteral("Vocal: \u2026"));
    vocal_button_->setObjectName(QStringLiteral("vocal_button"));
    vocal_button_->setToolTip(QStringLiteral("Choose which track's loudness the map shows. Pick more than one for a "
                                             "duet - each singer gets their own coloured ribbon."));
    tap_button_ = new QPushButton(icons::icon(QStringLiteral("zap")), QStringLiteral("Tap Sync"));
    tap_button_->setObjectName(QStringLiteral("tap_button"));
    tap_button_->setCheckable(true);
    tap_button_->setToolTip(QStringLiteral("Manual sync: play the song and press Space/Enter as each line starts. "
                                           "Esc or toggle off to finish."));
    auto *back = new QPushButton(QStringLiteral("\u2212100 ms"));
    back->setObjectName(QStringLiteral("nudge_back_button"));
    back->setToolTip(QStringLiteral("Shift the selected line (or ALL lines when none selected) earlier"));
    auto *forward = new QPushButton(QStringLiteral("+100 ms"));
    forward->setObjectName(QStringLiteral("nudge_forward_button"));
    forward->setToolTip(QStringLiteral("Shift the selected line (or ALL lines when none selected) later"));
    ripple_check_ = new QCheckBox(QStringLiteral("Ripple"));
    ripple_check_->setObjectName(QStringLiteral("ripple_check"));
    ripple_check_->setToolTip(QStringLiteral("Dragging or nudging a line also moves every following line"));
    auto *hint = make_label(QStringLiteral("Drag chips to re-time \u00B7 Ctrl+Wheel zooms"), Colors::TEXT_TERTIARY, 10);
    // The hint gives way first when the column is narrow; the controls keep their text.
    hint->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    hint->setMinimumWidth(0);
    hint->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    hint->setToolTip(QStringLiteral("Drag a lyric chip to move that line. Drops snap to the nearest detected vocal onset "
                                    "(the ticks under the ribbon) - hold Alt to place freely.\n"
                                    "Ctrl+Wheel zooms at the pointer, plain Wheel scrolls, middle-drag pans, "
                                    "double-click a chip to audition it."));
    tools->addWidget(play_button_);
    tools->addWidget(follow_check_);
    tools->addWidget(vocal_button_);
    tools->addWidget(tap_button_);
    tools->addSpacing(12);
    tools->addWidget(back);
    tools->addWidget(forward);
    tools->addWidget(ripple_check_);
    tools->addStretch(1);
    tools->addWidget(hint);
    ml->addLayout(tools);
    connect(play_button_, &QPushButton::clicked, this, [this] { toggle_playback(); });
    connect(vocal_button_, &QPushButton::clicked, this, [this] { _pick_vocal_tracks(); });
    // clicked fires for user clicks but not for setChecked(), so code can change the button's
    // state without coming back into _toggle_tap.
    connect(tap_button_, &QPushButton::clicked, this, [this](bool on) { _toggle_tap(on); });
    connect(back, &QPushButton::clicked, this, [this] { _nudge(-100.0); });
    connect(forward, &QPushButton::clicked, this, [this] { _nudge(100.0); });

    split->addWidget(tabs_);
    split->addWidget(map_col);
    // The stretch factors steer how later resizing is shared. The starting sizes, 340 + 840, add
    // up to the 1180 the constructor gives the window; the splitter scales them to the room it
    // really has.
    split->setStretchFactor(0, 2);
    split->setStretchFactor(1, 5);
    split->setSizes({340, 840});
}

void LyricsStudio::build_shortcuts() {
    // Each shortcut is a child of the window and is deleted with it, so its callback may hold
    // `this`. One shortcut carries all the key sequences for its action.
    auto bind = [this](const QList<QKeySequence> &keys, std::function<void()> fn) {
        auto *s = new QShortcut(this);
        s->setKeys(keys);
        s->setContext(Qt::WindowShortcut);
        connect(s, &QShortcut::activated, this, std::move(fn));
    };
    // The editor keeps its own undo and redo while it has focus.
    bind(QKeySequence::keyBindings(QKeySequence::Undo), [this] { text_edit_->hasFocus() ? text_edit_->undo() : _undo_edit(); });
    // When the editor has the focus, the redo goes to its own text history and leaves the lyric
    // edits alone.
    bind(QKeySequence::keyBindings(QKeySequence::Redo), [this] { text_edit_->hasFocus() ? text_edit_->redo() : _redo_edit(); });
    // On keyboards where plus needs Shift, Ctrl+= zooms with the same key without it.
    bind(QKeySequence::keyBindings(QKeySequence::ZoomIn) << QKeySequence(QStringLiteral("Ctrl+=")),
         [this] { zoom_step(ZOOM_STEP); });
    bind(QKeySequence::keyBindings(QKeySequence::ZoomOut), [this] { zoom_step(-ZOOM_STEP); });
    bind({QKeySequence(QStringLiteral("Ctrl+0"))}, [this] { map_->fit(); });
}

// ---- host access --------------------------------------------------------

SongModel *LyricsStudio::song() const {
    // Once the host moves on to another song this returns null until reload_from_song binds again.
    // That keeps undo steps, taps and edits meant for the old song from reaching the new one, so
    // go through here rather than asking the host directly.
    if (!bound_generation_ || host_.song_generation() != *bound_generation_) return nullptr;
    return host_.current_song();
}

// Has two levels of absence: a null pointer means no bound song, a pointer to an empty optional
// means a song without synced lyrics. The pointer leads into the song itself, so writing through
// it changes the song.
std::optional<SyncedLyrics> *LyricsStudio::lyrics() const {
    SongModel *s = song();
    return s ? &s->synced_lyrics : nullptr;
}

// Null both without a song and without lyrics. The pointer is into the song's own data, so fetch
// it again after anything that may replace the lyrics instead of storing it.
const std::vector<LyricLine> *LyricsStudio::lines() const {
    auto *l = lyrics();
    return l && *l ? &(*l)->lines : nullptr;
}

int LyricsStudio::line_count() const {
    const auto *l = lines();
    return l ? int(l->size()) : 0;
}

double LyricsStudio::_padding() const {
    // Optional host operations are called only after offers() has confirmed them. A host without
    // padding, a value that is not finite and a negative one such as -250 all count as 0.
    if (!host_.offers(StudioHostOp::NegativePadding)) return 0.0;
    const double p = host_.calculated_negative_padding();
    return std::isfinite(p) ? std::max(0.0, p) : 0.0;
}

// Passed on as the song gives it, without the clamp at 0 that the padding gets; 0 when no song is
// bound.
double LyricsStudio::_export_vocal_offset() const {
    const SongModel *s = song();
    return s ? double(s->vocal_offset_ms()) : 0.0;
}

double LyricsStudio::_playhead() const {
    // In display ms, like the map. A host without a playhead, a failed query and a value that is
    // not finite all read as 0, so callers need no error path.
    if (!host_.offers(StudioHostOp::Playhead)) return 0.0;
    const Result<double> at = host_.get_playhead_ms();
    return at && std::isfinite(*at) ? *at : 0.0;
}

bool LyricsStudio::is_playing() const { return host_.offers(StudioHostOp::IsPlaying) && host_.is_playing(); }

void LyricsStudio::toggle_playback() {
    if (host_.offers(StudioHostOp::TogglePlayback)) host_.toggle_playback();
}

// ---- binding and views --------------------------------------------------

void LyricsStudio::reload_from_song() {
    // Binding comes first, since song() and everything built on it return null until the
    // generations match. Called again for the same song, this refreshes the views but keeps the
    // undo history, an armed tap run, the chosen vocal tracks and the zoom.
    const quint64 generation = host_.song_generation();
    const bool changed = !bound_generation_ || *bound_generation_ != generation;
    bound_generation_ = generation;
    bound_epoch_ = host_.display_epoch();
    if (changed) {
        // The steps belong to the previous song's lyrics and must not be applied to this one.
        undo_.clear();
        redo_.clear();
        _disarm_tap(false);
        chosen_vocal_ids_.reset();
    }
    song_label_->setText(song_title_text(song()));
    // Must precede _refresh_views, which hands the map the end of the time table and draws through
    // its conversions.
    _rebuild_mapping();
    _refresh_views(true);
    _refresh_profiles();
    _refresh_vocal_button();
    // Only a new song is framed again, and only after _refresh_views has given the map that song's
    // length.
    if (changed) map_->fit();
    _sync_zoom_widgets();
}

void LyricsStudio::_refresh_views(bool reset_text) {
    const SongModel *s = song();
    const std::optional<SyncedLyrics> *lyr = lyrics();
    // Folds "no song" and "no lyrics" into one null pointer. Below, n > 0 implies that synced is
    // set.
    const SyncedLyrics *synced = lyr && *lyr ? &**lyr : nullptr;
    const int n = synced ? int(synced->lines.size()) : 0;

    if (n > 0) {
        QString status = QStringLiteral("%1 lines").arg(n);
        QStringList sources;
        if (synced->source_transcription) sources << QStringLiteral("audio");
        if (synced->source_lrclib) sources << QStringLiteral("LRCLIB");
        if (synced->source_genius) sources << QStringLiteral("Genius");
        if (!sources.isEmpty()) status += QStringLiteral(" \u00B7 sources: ") + sources.join(QStringLiteral(", "));
        // Lines without a confidence are left out of the average rather than counted as 0: values
        // of 0.9, none and 0.7 give 80%. If no line has one, the part is dropped, which also
        // avoids dividing by 0.
        double sum = 0.0;
        int counted = 0;
        for (const LyricLine &l : synced->lines)
            if (l.confidence) {
                sum += *l.confidence;
                ++counted;
            }
        if (counted > 0)
            status += QStringLiteral(" \u00B7 avg confidence %1%").arg(qint64(std::nearbyint(sum / counted * 100.0)));
        status_label_->setText(status);
    } else {
        status_label_->setText(QStringLiteral("no synced lyrics"));
    }

    // The map gets functions instead of a copy of the lines, so it sees edits at once and finds
    // null after a song change rather than a stale pointer. The end time is a plain value, so this
    // call has to be repeated whenever the mapping is rebuilt.
    map_->set_data([this] { return lines(); }, [this](double r) { return _raw_to_disp(r); },
                   [this](double d) { return _disp_to_raw(d); }, table_.last_disp());

    // _on_tick passes false here: a tempo or pre-roll change must not wipe text the user has typed
    // but not yet applied.
    if (reset_text) {
        const QSignalBlocker block(text_edit_);
        text_edit_->setPlainText(synced_to_text(lyr ? *lyr : std::nullopt));
        apply_button_->setEnabled(false);
    }

    const double padding = _padding();
    const double offset = _export_vocal_offset();
    // The preview shifts by the exact sum, while the explanation below cuts each part to whole ms.
    // A padding of 250.9 shows as 250 there.
    preview_->setPlainText(n > 0 ? synced->to_lrc_string(padding + offset) : QString());
    preview_explanation_->setText(
        QStringLiteral("Exactly what the StageRizod export writes as the song's lyrics: line times shifted by %1 ms "
                       "padding + %2 ms vocal offset. Timed [midi\u2026] tags, if any, are prepended at export.")
            .arg(qint64(padding))
            .arg(qint64(offset)));
    (void)s;
}

void LyricsStudio::_sync_zoom_widgets() {
    {
        // Without the blocker the slider's rounded position would go back through _on_zoom_slider
        // and snap the map's zoom to one of the 101 steps, undoing fine wheel zooming.
        const QSignalBlocker block(zoom_slider_);
        zoom_slider_->setValue(slider_for_zoom(map_->px_per_ms()));
    }
    // Inverts pixels per ms: 0.25 reads "4.0 ms/px" and 0.0625 reads "16 ms/px". From 10 up the
    // decimals are cut off, not rounded.
    const double res = 1.0 / map_->px_per_ms();
    resolution_label_->setText(res < 10.0 ? QStringLiteral("%1 ms/px").arg(res, 0, 'f', 1)
                                          : QStringLiteral("%1 ms/px").arg(qint64(res)));
    const double max_start = map_->max_view_start();
    const double visible = map_->visible_ms();
    // Lives to the end of the function, because setRange can move the value too. An unblocked
    // change would send the view start back to the map cut to whole ms.
    const QSignalBlocker block(scroll_);
    // The bar works in ms of display time: its value is the left edge of the view and a page is
    // the visible span. Steps are kept at 1 or more so the bar still moves at extreme zoom.
    scroll_->setRange(0, int(max_start));
    scroll_->setPageStep(std::max(1, int(visible)));
    scroll_->setSingleStep(std::max(1, int(visible / 10.0)));
    scroll_->setValue(int(map_->view_start()));
    scroll_->setEnabled(max_start > 0);
}

void LyricsStudio::_on_zoom_slider(int value) {
    // The zoom is anchored at the playhead while Follow is on and the playhead is in view,
    // otherwise at the middle. On a map 800 wide, a playhead at x = 200 anchors at 200, and one at
    // x = 950 is out of view, so 400 is used.
    const double x = map_->x_of(map_->playhead());
    std::optional<double> anchor;
    if (follow_check_->isChecked() && x >= 0 && x <= map_->width()) anchor = x;
    else anchor = map_->width() / 2.0;
    map_->set_px_per_ms(zoom_for_slider(value), anchor);
}

// At either end the clamped value equals the current one, so valueChanged does not fire and the
// map is left alone.
void LyricsStudio::zoom_step(int steps) { zoom_slider_->setValue(std::clamp(zoom_slider_->value() + steps, 0, 100)); }

void LyricsStudio::_zoom_to_selection() {
    // The selection may be empty or point past the current lines, so it is checked against them
    // before use; otherwise the playhead becomes the centre.
    const int sel = map_->selected_index();
    const auto *l = lines();
    const double centre = l && sel >= 0 && sel < int(l->size()) ? _raw_to_disp((*l)[size_t(sel)].timestamp_ms)
                                                                : _playhead();
    // Asks for 6000 ms across the map: 900 pixels give 0.15 px per ms. The minimum of 1 keeps a
    // map without width from asking for a zoom of 0. The start is set afterwards, 3000 ms before
    // the centre, because zooming can move the view itself.
    map_->set_px_per_ms(std::max(1, map_->width()) / 6000.0);
    map_->set_view_start(centre - 3000.0);
}

// In a tap run, index is the line the next tap is for; otherwise it is the line being sung, with
// -1 before the first one, when only the next line shows. Indexes outside the lines give empty
// text, so the last line needs no special case.
void LyricsStudio::set_now_next(int index, bool tap) {
    const auto *l = lines();
    const int n = l ? int(l->size()) : 0;
    auto text_of = [&](int i) { return i >= 0 && i < n ? (*l)[size_t(i)].text : QString(); };
    if (tap) {
        now_label_->setText(QStringLiteral("TAP \u2192 ") + text_of(index));
        next_label_->setText(text_of(index + 1));
    } else if (index < 0) {
        now_label_->setText(QString());
        next_label_->setText(text_of(0));
    } else {
        now_label_->setText(text_of(index));
        next_label_->setText(text_of(index + 1));
    }
}

void LyricsStudio::_on_tick() {
    // The song check comes before anything that reads lyrics. The reload refreshes the whole
    // window, and the playhead follows on the next tick.
    if (!bound_generation_ || host_.song_generation() != *bound_generation_) {
        reload_from_song();
        return;
    }
    // A warp, tempo or pre-roll change moves every chip: rebuild the table.
    if (host_.display_epoch() != bound_epoch_) {
        // Recorded before the rebuild so that one change is handled once, not again on every tick.
        bound_epoch_ = host_.display_epoch();
        _rebuild_mapping();
        _refresh_views(false);
    }
    const double playhead = _playhead();
    map_->set_playhead(playhead);
    const bool playing = is_playing();
    // Compared with the state last shown, so the icon is replaced only when playback starts or
    // stops, not on each poll.
    if (shown_playing_ != playing) {
        shown_playing_ = playing;
        play_button_->setIcon(icons::icon(playing ? QStringLiteral("pause") : QStringLiteral("play")));
    }
    const auto *l = lines();
    // While a tap run is armed the labels show the line to tap, so the poll must not overwrite
    // them or move the highlight.
    if (!l || l->empty() || tap_armed_) return;
    // The playhead is converted to raw time once, which spares converting every line to display
    // time.
    const double raw = _disp_to_raw(playhead);
    int active = -1;
    for (int i = 0; i < int(l->size()); ++i) {
        if ((*l)[size_t(i)].timestamp_ms > raw) break;
        active = i;
    }
    map_->set_active_line(active);
    set_now_next(active, false);
    // Follows only during playback, so a paused user can scroll away without being pulled back.
    if (playing && follow_check_->isChecked()) map_->ensure_visible(playhead, 0.15);
}

void LyricsStudio::_on_seek_requested(double disp_ms) {
    if (host_.offers(StudioHostOp::SeekTo)) host_.seek_to(whole_ms(disp_ms));
}

void LyricsStudio::_on_line_double_clicked(int index) {
    const auto *l = lines();
    if (!l || index < 0 || index >= int(l->size()) || !host_.offers(StudioHostOp::SeekTo)) return;
    // Starts 700 ms early so the run-up to the line is heard. A line at 500 ms would give -200,
    // which whole_ms raises to 0.
    host_.seek_to(whole_ms(_raw_to_disp((*l)[size_t(index)].timestamp_ms) - 700.0));
    // The host offers a toggle, not a start, so it is used only when stopped; otherwise
    // auditioning a line would pause the song.
    if (!is_playing()) toggle_playback();
}

void LyricsStudio::refresh_sync_availability() {
    // A host without this check counts as available. When the answer is no, its text becomes the
    // tooltip, telling the user why the button is off.
    std::pair<bool, QString> answer{true, QString()};
    if (host_.offers(StudioHostOp::LyricSyncAvailability)) answer = host_.lyric_sync_availability();
    auto_sync_button_->setEnabled(answer.first);
    auto_sync_button_->setToolTip(answer.first ? QStringLiteral("Look up this song's words, time every line to your "
                                                                "lead vocal, and mark each section on the timeline.\n"
                                                                "Uses AI credits and takes a few minutes.")
                                               : answer.second);
}

void LyricsStudio::_sync_lyrics() {
    if (host_.offers(StudioHostOp::SyncLyrics)) host_._sync_lyrics();
}

void LyricsStudio::_apply_section_markers() {
    const auto *lyr = lyrics();
    // No song, no lyrics and lyrics without headers all end up as an empty list and share the
    // warning below.
    const std::vector<LyricSection> sections = lyr && *lyr ? (*lyr)->get_sections() : std::vector<LyricSection>{};
    if (sections.empty()) {
        toast_warning(QStringLiteral("No sections"),
                      QStringLiteral("These lyrics have no [Section] headers yet. Add them in the Text tab "
                                     "(e.g. [Chorus]) or run Auto-Sync."));
        return;
    }
    if (!host_.offers(StudioHostOp::ApplySectionMarkers)) return;
    const int count = host_.apply_section_markers(sections, QStringLiteral("Lyric sections"));
    // The host reports how many markers it placed; a count of 0 gets its own warning, since
    // sections did exist but none could be placed.
    if (count > 0)
        toast_success(QStringLiteral("Section markers added"),
                      QStringLiteral("%1 guide marker%2 placed on the timeline. Undo from the workbench if needed.")
                          .arg(count)
                          .arg(count == 1 ? QString() : QStringLiteral("s")));
    else
        toast_warning(QStringLiteral("No markers added"),
                      QStringLiteral("None of these sections could be placed - their guide audio could not be found "
                                     "or generated."));
}

// ---- keys and lifecycle -------------------------------------------------

bool LyricsStudio::_handle_key(QKeyEvent *event) {
    // Shared by keyPressEvent and the map's event filter; true means the key is used up. An armed
    // tap run comes first, as Space then stamps a line instead of toggling playback.
    const int key = event->key();
    if (tap_armed_) {
        if (key == Qt::Key_Space || key == Qt::Key_Return || key == Qt::Key_Enter) {
            _tap_stamp();
            return true;
        }
        if (key == Qt::Key_Escape) {
            // Returning true also keeps Escape from QDialog, which would close the window; the
            // first press ends the run and a second one closes.
            _disarm_tap();
            return true;
        }
        return false;
    }
    if (key == Qt::Key_Space) {
        toggle_playback();
        return true;
    }
    return false;
}

void LyricsStudio::keyPressEvent(QKeyEvent *event) {
    // While the editor has the focus, Space and Enter belong to the text and must neither toggle
    // playback nor stamp a line.
    if (!text_edit_->hasFocus() && _handle_key(event)) {
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

bool LyricsStudio::eventFilter(QObject *watched, QEvent *event) {
    if (watched == map_ && event->type() == QEvent::KeyPress) {
        // Returning true keeps the key from the map itself; keys not handled here go on to it as
        // usual.
        if (_handle_key(static_cast<QKeyEvent *>(event))) {
            event->accept();
            return true;
        }
    } else if (watched == zoom_slider_ && event->type() == QEvent::MouseButtonDblClick) {
        map_->fit();
        // Consuming the event keeps the slider from treating the second press as a click of its
        // own, which could move the handle after the fit.
        return true;
    }
    return QDialog::eventFilter(watched, event);
}

void LyricsStudio::showEvent(QShowEvent *event) {
    QDialog::showEvent(event);
    // An id of 0 means no timer is running. Without the check, a repeated show event would start a
    // second timer and lose the first one's id, leaving nothing to cancel it by.
    if (!poll_timer_) poll_timer_ = timers_->repeating(POLL_MS, [this] { _on_tick(); });
}

void LyricsStudio::hideEvent(QHideEvent *event) {
    // A hidden window is not polled. Song and mapping changes made meanwhile are caught by the
    // first tick after the next show, since _on_tick compares stored numbers instead of waiting
    // for signals.
    if (poll_timer_) {
        timers_->cancel(poll_timer_);
        poll_timer_ = 0;
    }
    // Keys no longer reach a hidden window: a run left armed would stamp nothing.
    _disarm_tap();
    QDialog::hideEvent(event);
}

void LyricsStudio::closeEvent(QCloseEvent *event) {
    if (poll_timer_) {
        timers_->cancel(poll_timer_);
        poll_timer_ = 0;
    }
    _disarm_tap();
    // Gives running workers a chance to finish, blocking the GUI thread meanwhile. Each gets a
    // fresh deadline, so two slow workers can take twice profile_wait_ms_. The QPointer is null
    // for a worker already deleted.
    for (const QPointer<VocalProfileWorker> &w : std::as_const(workers_))
        if (w && w->isRunning()) w->wait(QDeadlineTimer(profile_wait_ms_));
    // Comes after the waiting, so only workers that overran their deadline are handed over;
    // finished ones stay children of the window and are deleted with it.
    release_workers();
    workers_.clear();
    QDialog::closeEvent(event);
}

// Looks through the window's direct children instead of workers_, so it also works from the
// destructor after closeEvent has cleared that list. findChildren returns a separate list, so a
// worker changing parent inside the loop does not disturb it.
void LyricsStudio::release_workers() {
    // A worker still running is never destroyed with the window; while the
    // window lives, its result still reaches the cache.
    for (VocalProfileWorker *w : findChildren<VocalProfileWorker *>(Qt::FindDirectChildrenOnly))
        if (w->isRunning()) keep_until_finished(w);
}

} // namespace qv
