/*
 * Edits a song's cuts and its trim and fade values, and previews the cuts in the engine. A cut
 * edit is normalized into the song, wrapped in an undo step, then drawn, re-baked and saved;
 * changes to the seam settings go through a debounce timer first. One bake runs at a time on a
 * single worker thread: its input is gathered on the GUI thread, and its result is posted back
 * there and swapped into the mixer, or dropped if the song or its cuts are gone. Trim edits need
 * no bake, since they reach the mixer as an output envelope.
 */
#include "gui/workbench/workbench_cuts.h"
#include "gui/workbench/workbench_guides.h"

#include "core/app/timer_scheduler.h"
#include "core/dsp/song_cuts.h"
#include "core/engine/audio_engine.h"
#include "core/export/audio_processor.h"
#include "core/util/rounding.h"
#include "core/dsp/cut_edit_rules.h"
#include "gui/timeline/canvas_menus.h"
#include "gui/timeline/timeline_canvas.h"
#include "gui/widgets/notify.h"
#include "gui/widgets/song_details_section.h"
#include "gui/workbench/cut_trim_bars.h"
#include "gui/workbench/marker_toolbar.h"
#include "gui/workbench/workbench_markers.h"
#include "gui/workbench/workbench_widget.h"

#include <QFileInfo>
#include <QInputDialog>
#include <QLoggingCategory>
#include <QMenu>
#include <QPushButton>
#include <QThreadPool>

#include <cmath>

namespace qv {

Q_LOGGING_CATEGORY(lcCuts, "workbench.cuts")

namespace {

// The undo steps hold cuts in this dictionary form rather than as live objects; cuts_from_json
// turns them back before store_cuts puts them in the song.
std::vector<ojson> cuts_to_json(const std::vector<SongCut> &cuts) {
    std::vector<ojson> out;
    for (const SongCut &c : cuts) out.push_back(c.to_dict());
    return out;
}

std::vector<SongCut> cuts_from_json(const std::vector<ojson> &list) {
    std::vector<SongCut> out;
    for (const ojson &d : list) out.push_back(SongCut::from_dict(d));
    return out;
}

// A whole number asked through the program's dialog seam; nothing when cancelled.
std::optional<int> ask_int(QWidget *parent, const QString &title, const QString &label, int value, int min, int max) {
    QInputDialog dialog(parent);
    dialog.setWindowTitle(title);
    dialog.setLabelText(label);
    dialog.setInputMode(QInputDialog::IntInput);
    dialog.setIntRange(min, max);
    // The range is set before the value, so that the value is not held to an earlier range. The
    // clamp keeps the prefilled number legal: with 0 to 5000 allowed, a stored 8000 is offered as
    // 5000.
    dialog.setIntValue(std::clamp(value, min, max));
    if (run_dialog(dialog) != QDialog::Accepted) return std::nullopt;
    return dialog.intValue();
}

} // namespace

// The widget's cut and trim controls must exist before this object is made, as both are hidden
// here. The pool has one thread because the bakes share one AudioProcessor and its cut context, so
// two must not overlap. `decode` is a replaceable member, and each bake takes its own copy when it
// starts.
WorkbenchCuts::WorkbenchCuts(WorkbenchWidget &wb) : QObject(&wb), wb_(wb) {
    bake_runner_ = new QThreadPool(this);
    bake_runner_->setMaxThreadCount(1);
    decode = [](const AudioSegment &segment, int rate, int channels) {
        return AudioEngine::decode_segment(segment, rate, channels);
    };
    wb_.cut_controls->hide();
    wb_.trim_controls->hide();
}

// The wait inside shutdown gives up after BAKE_WAIT_MS with a warning; the second one has no
// limit, because a worker still running would post its result through a destroyed object.
WorkbenchCuts::~WorkbenchCuts() {
    shutdown();
    bake_runner_->waitForDone();  // the bake holds `this` until it posts its result
}

// Can be called more than once: the flag makes later calls return at once, and it also stops the
// debounce timer and _rebuild_cuts_in_mixer from starting new work. The timer id goes back to 0,
// which means no timer is set.
void WorkbenchCuts::shutdown() {
    if (shut_down_) return;
    shut_down_ = true;
    if (rebake_timer_) wb_.timers().cancel(std::exchange(rebake_timer_, 0));
    if (!bake_runner_->waitForDone(BAKE_WAIT_MS)) qCWarning(lcCuts, "The cut preview bake did not finish within 5s at shutdown");
}

// Returns false if the time runs out. On true the result has only been posted: _on_cut_bake_done
// still needs the GUI event loop to run before the mixer changes.
bool WorkbenchCuts::wait_for_bake(int ms) { return bake_runner_->waitForDone(ms); }

// Made on first use and held by shared pointer, so that a running bake can keep its own reference
// to it.
AudioProcessor &WorkbenchCuts::preview_processor() {
    if (!processor_) processor_ = std::make_shared<AudioProcessor>(AudioProcessor::for_preview());
    return *processor_;
}

// Dereferences the current song without a check, so callers test for a song first.
St4SongDetails &WorkbenchCuts::_ensure_st4_details() {
    // The song always carries its details record, made with its defaults.
    return wb_.current_song->st4_details;
}

// Cuts pass through normalize_cuts both when read here and when written by store_cuts. The canvas
// is given this same list, which is why the index it sends back can be used directly on it.
// Without a song the list is empty.
std::vector<SongCut> WorkbenchCuts::normalized_cuts() const {
    return wb_.current_song ? normalize_cuts(wb_.current_song->song_cuts) : std::vector<SongCut>{};
}

void WorkbenchCuts::store_cuts(const std::vector<SongCut> &cuts) {
    if (wb_.current_song) wb_.current_song->song_cuts = normalize_cuts(cuts);
}

// Call when the workbench drops its song. The timer, the queued re-bake and the half-finished trim
// edit all belong to the old song; a baseline left behind would turn into an undo step that writes
// the old trim into the new song.
void WorkbenchCuts::clear_for_new_song() {
    // A running bake's results carry the old song's token and are dropped.
    _bake_pending = false;
    if (rebake_timer_) wb_.timers().cancel(std::exchange(rebake_timer_, 0));
    _trim_baseline.reset();
    if (processor_) processor_->clear_content_cache();
    // A bake cannot be stopped once it runs, so the canvas goes on showing it as pending until
    // _on_cut_bake_done clears the mark.
    wb_.canvas->set_cut_bake_pending(_bake_busy);
}

// ------------------------------------------------------------------ the UI --

void WorkbenchCuts::_refresh_cut_ui() {
    if (!wb_.current_song) return;
    const SongModel &song = *wb_.current_song;
    const std::vector<SongCut> cuts = normalized_cuts();
    wb_.canvas->set_song_cuts(cuts);
    wb_.canvas->set_cut_fade_display(double(song.cut_fade_out_ms), double(song.cut_fade_in_ms),
                                     double(song.crossfade_ms));
    // The controls take the crossfade in ms but the fades in seconds: a stored fade of 250 ms is
    // passed as 0.25.
    wb_.cut_controls->set_values(int(song.crossfade_ms), song.cut_fade_in_ms / 1000.0, song.cut_fade_out_ms / 1000.0);
    // The ticks kept since the click came in, found on a worker, never here;
    // "no click transients" once they are known to be none.
    const std::optional<std::vector<qint64>> ticks = wb_.marker_edits->_kept_click_transients();
    // Ticks not found yet count as available; only a finished search that came back empty turns
    // the snap status off.
    const bool snap = !ticks || !ticks->empty();
    wb_.cut_controls->set_status(int(cuts.size()), double(total_removed_ms(cuts)), snap);
    wb_.marker_edits->_push_snap_targets();
    _sync_trim_to_canvas();
    _push_trim_envelope();
}

// Leaving the mode only hides the controls: the cuts and their preview stay. Entering it unchecks
// song warp, then refreshes, since the canvas and controls may be out of date.
void WorkbenchCuts::_on_cut_mode_toggled(bool on) {
    wb_.canvas->set_cut_mode(on);
    wb_.cut_controls->setVisible(on);
    if (!on) return;
    wb_.marker_bar->btn_song_warp->setChecked(false);
    _refresh_cut_ui();
}

// ------------------------------------------------------------------- edits --

void WorkbenchCuts::_apply_cuts_changed() {
    _refresh_cut_ui();
    _rebuild_cuts_in_mixer();
    wb_.save_project_only();
}

// Call after store_cuts: `before` is the list from ahead of the edit, while the redo state is read
// from the song as it is now. Both are snapshots, so later edits do not alter them. The undo and
// redo callbacks hold a QPointer and do nothing once this object or the song is gone.
void WorkbenchCuts::push_cut_step(const QString &description, const std::vector<SongCut> &before) {
    const std::vector<ojson> undo_state = cuts_to_json(before);
    const std::vector<ojson> redo_state = cuts_to_json(normalized_cuts());
    QPointer<WorkbenchCuts> self(this);
    const auto restore = [self](const std::vector<ojson> &state) {
        if (!self || !self->wb_.current_song) return;
        self->store_cuts(cuts_from_json(state));
        self->_refresh_cut_ui();
        self->_rebuild_cuts_in_mixer();
    };
    wb_._edit_with_callbacks(description, [this] { _apply_cuts_changed(); },
                             [restore, undo_state] { restore(undo_state); },
                             [restore, redo_state] { restore(redo_state); });
}

// The edges are snapped to click transients before anything is stored, so a cut that collapses
// leaves neither a change nor an undo step. The new cut is appended without regard to order, as
// store_cuts normalizes the list.
void WorkbenchCuts::_on_cut_created(qint64 start_ms, qint64 end_ms) {
    if (!wb_.current_song) return;
    const auto edges = snap_cut_edges(start_ms, end_ms, wb_.marker_edits->_get_click_transients());
    if (!edges) return;  // both edges on one click transient
    const std::vector<SongCut> before = normalized_cuts();
    std::vector<SongCut> cuts = before;
    SongCut cut;
    cut.start_ms = edges->first;
    cut.end_ms = edges->second;
    cuts.push_back(cut);
    store_cuts(cuts);
    push_cut_step(QStringLiteral("Add cut"), before);
}

// An index outside the current list is ignored, for example one sent just before the list became
// shorter.
void WorkbenchCuts::_on_cut_removed(int index) {
    if (!wb_.current_song) return;
    const std::vector<SongCut> before = normalized_cuts();
    if (index < 0 || index >= int(before.size())) return;
    std::vector<SongCut> cuts = before;
    cuts.erase(cuts.begin() + index);
    store_cuts(cuts);
    push_cut_step(QStringLiteral("Remove cut"), before);
}

void WorkbenchCuts::_on_cuts_cleared() {
    if (!wb_.current_song) return;
    const std::vector<SongCut> before = normalized_cuts();
    // With nothing to clear, no empty undo step is recorded.
    if (before.empty()) return;
    store_cuts({});
    push_cut_step(QStringLiteral("Clear cuts"), before);
}

// Works on a local copy of the cuts and writes it back only at the end, so cancelling the menu or
// a number dialog returns with the song untouched.
void WorkbenchCuts::_on_cut_context_requested(int index, const QPoint &global_pos) {
    if (!wb_.current_song) return;
    std::vector<SongCut> cuts = normalized_cuts();
    if (index < 0 || index >= int(cuts.size())) return;
    SongCut &cut = cuts[size_t(index)];
    const SongModel &song = *wb_.current_song;
    // A negative value means the cut has no crossfade of its own: with -1 on the cut and 30 on the
    // song, the menu shows 30 ms. A cut value of 0 is a real override and stays 0.
    const qint64 effective = cut.crossfade_ms >= 0 ? cut.crossfade_ms : song.crossfade_ms;

    QMenu menu(&wb_);
    menu.setStyleSheet(MarkerToolbar::_menu_style());
    menu.addAction(cut_menu_title(cut))->setEnabled(false);
    menu.addSeparator();
    QAction *crossfade = menu.addAction(QStringLiteral("Crossfade for this cut… (%1 ms)").arg(effective));
    QMenu *per_stem = menu.addMenu(QStringLiteral("Per-stem crossfade"));
    QMenu *seams = menu.addMenu(QStringLiteral("Per-stem seam offset"));
    std::vector<std::pair<QAction *, QString>> stem_fades, stem_offsets;
    for (const TrackModel &t : song.tracks) {
        const QString name = QFileInfo(t.filename).completeBaseName();
        const auto fade = cut.track_crossfades.find(t.id);
        const QString fade_text = fade ? QString::number(*fade) : QStringLiteral("inherit");
        stem_fades.emplace_back(per_stem->addAction(QStringLiteral("%1 (%2)").arg(name, fade_text)), t.id);
        const auto offset = cut.track_offsets.find(t.id);
        // The plus sign is added by hand because a negative number brings its own: the labels read
        // +0, +15 or -40.
        const qint64 o = offset ? *offset : 0;
        stem_offsets.emplace_back(
            seams->addAction(QStringLiteral("%1 (%2%3 ms)").arg(name, o >= 0 ? QStringLiteral("+") : QString()).arg(o)),
            t.id);
    }
    menu.addSeparator();
    QAction *reset = menu.addAction(QStringLiteral("Reset this cut's overrides"));
    QAction *remove = menu.addAction(QStringLiteral("Remove this cut"));

    QAction *chosen = run_menu(menu, global_pos);
    if (!chosen) return;
    if (chosen == crossfade) {
        const auto v = ask_int(&wb_, QStringLiteral("Song Cut"), QStringLiteral("Crossfade for this cut (ms):"),
                               int(effective), 0, 5000);
        if (!v) return;
        cut.crossfade_ms = *v;
    } else if (chosen == reset) {
        cut.crossfade_ms = -1;
        cut.track_crossfades = {};
        cut.track_offsets = {};
    } else if (chosen == remove) {
        // The erase leaves `cut` referring to a shifted or missing element, so it must not be used
        // after this branch.
        cuts.erase(cuts.begin() + index);
    } else {
        bool handled = false;
        for (const auto &[action, id] : stem_fades) {
            if (action != chosen) continue;
            const auto current = cut.track_crossfades.find(id);
            const auto v = ask_int(&wb_, QStringLiteral("Song Cut"),
                                   QStringLiteral("Crossfade for this stem (ms, -1 = inherit):"),
                                   int(current ? *current : effective), -1, 5000);
            if (!v) return;
            // A stem without an entry follows the cut's crossfade. Typing -1 removes the entry,
            // while 0 is stored and gives this stem an explicit 0 ms.
            if (*v < 0) (void)cut.track_crossfades.remove(id);
            else cut.track_crossfades.set(id, *v);
            handled = true;
        }
        for (const auto &[action, id] : stem_offsets) {
            if (action != chosen) continue;
            const auto current = cut.track_offsets.find(id);
            const auto v = ask_int(&wb_, QStringLiteral("Song Cut"), QStringLiteral("Seam offset for this stem (ms):"),
                                   int(current ? *current : 0), -2000, 2000);
            if (!v) return;
            // A missing entry already reads as 0, so an offset of 0 is removed rather than stored.
            // Unlike the crossfade, it has no separate inherit state.
            if (*v == 0) (void)cut.track_offsets.remove(id);
            else cut.track_offsets.set(id, *v);
            handled = true;
        }
        if (!handled) return;
    }
    // These edits record no undo step.
    store_cuts(cuts);
    _apply_cuts_changed();
}

// ------------------------------------------------------------ cut settings --

void WorkbenchCuts::cut_settings_edit(const QString &description, const std::function<void()> &store) {
    if (!wb_.current_song) return;
    QPointer<WorkbenchCuts> self(this);
    wb_._edit<CutSettings>(
        description,
        [self]() -> CutSettings {
            if (!self || !self->wb_.current_song) return {};
            const SongModel &s = *self->wb_.current_song;
            return {s.crossfade_ms, s.cut_fade_in_ms, s.cut_fade_out_ms};
        },
        [self](const CutSettings &v) {
            if (!self || !self->wb_.current_song) return;
            SongModel &s = *self->wb_.current_song;
            std::tie(s.crossfade_ms, s.cut_fade_in_ms, s.cut_fade_out_ms) = v;
            self->_refresh_cut_ui();
            self->_debounce_cut_rebake();
        },
        [&] {
            store();
            _refresh_cut_ui();
            _debounce_cut_rebake();
        },
        QStringLiteral("cut-settings"));
}

void WorkbenchCuts::_on_cut_crossfade_changed(int ms) {
    cut_settings_edit(QStringLiteral("Cut crossfade"), [&] { wb_.current_song->crossfade_ms = ms; });
}

// The control gives seconds and the song keeps whole ms, so the product is rounded rather than cut
// off: 1.25 becomes 1250.
void WorkbenchCuts::_on_cut_fade_in_changed(double seconds) {
    cut_settings_edit(QStringLiteral("Cut fade-in"),
                      [&] { wb_.current_song->cut_fade_in_ms = round_half_even_i64(seconds * 1000.0); });
}

void WorkbenchCuts::_on_cut_fade_out_changed(double seconds) {
    cut_settings_edit(QStringLiteral("Cut fade-out"),
                      [&] { wb_.current_song->cut_fade_out_ms = round_half_even_i64(seconds * 1000.0); });
}

// ------------------------------------------------------------- trim, fades --

TrimState WorkbenchCuts::trim_state() const {
    if (!wb_.current_song) return {};
    const St4SongDetails &d = wb_.current_song->st4_details;
    return {d.start_time_s, d.end_time_s, d.fade_in_s, d.fade_out_s};
}

// Keeps the first state of an edit. A drag sends many changes, but only the first finds the
// baseline empty, so the undo step goes back to where the drag began.
void WorkbenchCuts::take_trim_baseline() {
    if (!_trim_baseline) _trim_baseline = trim_state();
}

// The controls are shown before they are synced because _sync_trim_controls skips hidden ones, and
// the canvas is synced first because the controls read their values from it. Cut, warp and time
// shift are switched off, as trim mode excludes them.
void WorkbenchCuts::_on_trim_mode_toggled(bool on) {
    wb_.canvas->set_trim_mode(on);
    wb_.trim_controls->setVisible(on);
    if (!on) return;
    for (QPushButton *b : {wb_.marker_bar->btn_cut_mode, wb_.marker_bar->btn_song_warp, wb_.marker_bar->btn_time_shift})
        b->setChecked(false);
    _sync_trim_to_canvas();
    _sync_trim_controls();
}

void WorkbenchCuts::_sync_trim_to_canvas() {
    if (!wb_.current_song) {
        wb_.canvas->set_song_trim(0.0, 0.0, 0.0, 0.0);
        return;
    }
    const St4SongDetails &d = wb_.current_song->st4_details;
    const auto to_display_s = [this](double engine_s) {
        return double(wb_._engine_to_display_ms(engine_s * 1000.0)) / 1000.0;
    };
    // On the canvas 0 stands for no trim point, so an unset value goes over as 0 without being
    // mapped to display time.
    const double start = d.start_time_s ? to_display_s(*d.start_time_s) : 0.0;
    const double end = d.end_time_s ? to_display_s(*d.end_time_s) : 0.0;
    wb_.canvas->set_song_trim(start, end, d.fade_in_s, d.fade_out_s);
}

// The engine envelope takes ms on the engine's own timeline, so the stored seconds are only scaled
// and not mapped to display time. An unset point becomes 0. With just a 2.5 s fade out, the call
// is (0, 0, 0, 2500, true); with all four at 0 the envelope is disabled.
void WorkbenchCuts::_push_trim_envelope() {
    if (!wb_.current_song) {
        wb_.mixer->clear_output_envelope();
        return;
    }
    const St4SongDetails &d = wb_.current_song->st4_details;
    const double start = d.start_time_s.value_or(0.0) * 1000.0;
    const double end = d.end_time_s.value_or(0.0) * 1000.0;
    const double fade_in = d.fade_in_s * 1000.0;
    const double fade_out = d.fade_out_s * 1000.0;
    const bool enabled = start > 0 || end > 0 || fade_in > 0 || fade_out > 0;
    wb_.mixer->set_output_envelope(start, end, fade_in, fade_out, enabled);
}

// Reads from the canvas rather than the song because the controls show display time. The canvas
// must therefore hold the new values before this is called.
void WorkbenchCuts::_sync_trim_controls() {
    if (wb_.trim_controls->isHidden()) return;
    const auto [start, end, fade_in, fade_out] = wb_.canvas->get_song_trim();
    wb_.trim_controls->set_values(start, end, fade_in, fade_out, wb_.canvas->_song_duration_s());
}

// Runs for each live change: the model and the envelope follow at once, while saving and the undo
// step are left to later calls. The baseline must be taken before the details are written. Zero or
// less stores no trim point, the reverse of the mapping in _sync_trim_to_canvas.
void WorkbenchCuts::_on_song_trim_changed(double start_s, double end_s) {
    if (!wb_.current_song) return;
    take_trim_baseline();
    St4SongDetails &d = _ensure_st4_details();
    const auto to_engine_s = [this](double display_s) {
        return double(wb_._display_to_engine_ms(display_s * 1000.0)) / 1000.0;
    };
    d.start_time_s = start_s > 0.0 ? std::optional<double>(to_engine_s(start_s)) : std::nullopt;
    d.end_time_s = end_s > 0.0 ? std::optional<double>(to_engine_s(end_s)) : std::nullopt;
    _push_trim_envelope();
    _sync_trim_controls();
}

void WorkbenchCuts::_on_song_fade_changed(double fade_in_s, double fade_out_s) {
    if (!wb_.current_song) return;
    take_trim_baseline();
    St4SongDetails &d = _ensure_st4_details();
    d.fade_in_s = fade_in_s;
    d.fade_out_s = fade_out_s;
    _push_trim_envelope();
    _sync_trim_controls();
}

// The spin boxes give only start and end, so the fades are read back from the canvas and passed on
// unchanged. The clamped values go to the canvas first, since _on_song_trim_changed then refreshes
// the controls from it, replacing an out-of-range entry with the one in use.
void WorkbenchCuts::_on_trim_spin_changed(double start_s, double end_s) {
    if (!wb_.current_song) return;
    const auto [s0, e0, fade_in, fade_out] = wb_.canvas->get_song_trim();
    Q_UNUSED(s0);
    Q_UNUSED(e0);
    const TypedTrim t = clamp_typed_trim(start_s, end_s, wb_.canvas->_song_duration_s());
    wb_.canvas->set_song_trim(t.start_s, t.end_s, fade_in, fade_out);
    _on_song_trim_changed(t.start_s, t.end_s);
}

// The mirror of _on_trim_spin_changed: start and end are kept from the canvas, and they take part
// in limiting the fades.
void WorkbenchCuts::_on_trim_fade_spin_changed(double fade_in_s, double fade_out_s) {
    if (!wb_.current_song) return;
    const auto [start, end, f0, f1] = wb_.canvas->get_song_trim();
    Q_UNUSED(f0);
    Q_UNUSED(f1);
    const auto [fade_in, fade_out] =
        clamp_typed_fades(fade_in_s, fade_out_s, start, end, wb_.canvas->_song_duration_s());
    wb_.canvas->set_song_trim(start, end, fade_in, fade_out);
    _on_song_fade_changed(fade_in, fade_out);
}

// Used by undo, redo and reset, which start from a stored state and not from the canvas. It
// therefore has to bring the canvas, envelope, details section and controls into line itself, with
// the canvas ahead of the controls that read it.
void WorkbenchCuts::_apply_trim_state(const TrimState &state) {
    if (!wb_.current_song) return;
    St4SongDetails &d = _ensure_st4_details();
    d.start_time_s = state.start_s;
    d.end_time_s = state.end_s;
    d.fade_in_s = state.fade_in_s;
    d.fade_out_s = state.fade_out_s;
    _sync_trim_to_canvas();
    _push_trim_envelope();
    wb_.song_details_section->set_details(d);
    _sync_trim_controls();
    wb_.save_project_only();
}

void WorkbenchCuts::_on_song_trim_released() {
    if (!wb_.current_song) return;
    wb_._set_dirty(true);
    // Taking the baseline also clears it, so a second release records nothing and the next edit
    // starts afresh.
    const std::optional<TrimState> before = std::exchange(_trim_baseline, std::nullopt);
    if (!before) return;
    const TrimState after = trim_state();
    // A drag that ends where it began leaves no undo step.
    if (after == *before) return;
    QPointer<WorkbenchCuts> self(this);
    wb_._edit_with_callbacks(
        QStringLiteral("Trim/fade"), [] {},
        [self, b = *before] {
            if (self) self->_apply_trim_state(b);
        },
        [self, after] {
            if (self) self->_apply_trim_state(after);
        });
}

// Uses the drag's own path: take the baseline, apply the cleared state, then release, which gives
// one undo step. If the trim was already at its defaults, the release finds no difference and adds
// none.
void WorkbenchCuts::_on_trim_reset() {
    if (!wb_.current_song) return;
    take_trim_baseline();
    _apply_trim_state(TrimState{});
    _sync_trim_controls();
    _on_song_trim_released();
}

// ---------------------------------------------------------- cut preview --

void WorkbenchCuts::_debounce_cut_rebake() {
    if (shut_down_) return;
    if (rebake_timer_) wb_.timers().cancel(std::exchange(rebake_timer_, 0));
    QPointer<WorkbenchCuts> self(this);
    rebake_timer_ = wb_.timers().single_shot(REBAKE_DEBOUNCE_MS, [self] {
        if (!self) return;
        self->rebake_timer_ = 0;
        if (self->wb_._cuts_active()) self->_rebuild_cuts_in_mixer();
    });
}

void WorkbenchCuts::_rebuild_cuts_in_mixer() {
    if (!wb_.current_song || shut_down_) return;
    const SongModel &song = *wb_.current_song;
    const std::vector<SongCut> cuts = normalized_cuts();
    const qint64 pre_roll = qint64(wb_.calculated_negative_padding);
    // With no cuts left the original stems come back at once, even while a bake runs; that bake's
    // result is then dropped as stale.
    if (cuts.empty()) {
        wb_.canvas->set_cut_bake_pending(false);
        _restore_mixer_no_cuts();
        return;
    }
    // However many requests come in during a bake, they leave a single mark, and _on_cut_bake_done
    // starts one new bake from the song as it is then. This test has to come before the processor
    // is given a new context, because the worker is using that same processor.
    if (_bake_busy) {
        _bake_pending = true;
        return;
    }
    AudioProcessor &processor = preview_processor();
    CutContext context = processor._build_cut_context(song, pre_roll, song.tempo_ratio);
    if (!wb_.warp_enabled) context.time_map.reset();  // windows are plain user time plus the pre-roll
    processor.set_cut_context(std::move(context));

    CutBakeInput input;
    TimeDomainState timing = wb_.time_domain_state();
    // The flag is set ahead of time: this timing describes the engine as it will be once the bake
    // is swapped in. It becomes preview_timing_ only when that happens.
    timing.cut_preview_loaded = true;
    const TimeDomains domains(timing);
    bake_timing_ = std::move(timing);
    input.tempo_ratio = wb_.warp_enabled ? domains.effective_tempo_ratio() : 1.0;
    for (const TrackModel &t : song.tracks) {
        auto stem = wb_._unedited_stem(t);
        if (!stem) continue;
        input.jobs.push_back({t, std::move(stem->audio), wb_.warp_enabled ? song_layer_markers(song, t.id) : std::vector<WarpMarker>{}});
    }
    // Everything the worker needs from the widget and mixer is collected here on the GUI thread.
    // The sequence number and song token travel with the job so that its result can be matched on
    // return.
    input.sequence = ++_bake_seq;
    input.song_token = wb_.song_token();
    input.cuts = cuts;
    input.pre_roll_ms = pre_roll;
    input.warp_engine = wb_.warp_enabled;
    input.sample_rate = wb_.mixer->sample_rate();
    input.channels = wb_.mixer->channels();
    input.song = song;
    _bake_busy = true;
    wb_.canvas->set_cut_bake_pending(true);

    // The extra reference keeps the processor alive until the bake has finished with it.
    std::shared_ptr<AudioProcessor> keep = processor_;
    const CutBakeDecode decoder = decode;
    bake_runner_->start([this, keep, decoder, input = std::move(input)] {
        QThread::currentThread()->setObjectName(QStringLiteral("cut-bake"));
        auto result = std::make_shared<CutBakeResult>();
        try {
            *result = run_cut_bake(*keep, input, decoder);
        } catch (...) {
            result->sequence = input.sequence;
            result->song_token = input.song_token;
        }
        // Queued, so the result is handled on this object's own thread and not on the worker.
        QMetaObject::invokeMethod(this, [this, result] { _on_cut_bake_done(result); }, Qt::QueuedConnection);
    });
}

void WorkbenchCuts::_on_cut_bake_done(const std::shared_ptr<CutBakeResult> &result) {
    _bake_busy = false;
    // A result counts only for the song and bake it was made for, and only while cuts remain. A
    // pending re-bake does not make it stale: the preview is swapped in now and replaced by the
    // next one.
    const bool stale = result->sequence != _bake_seq || result->song_token != wb_.song_token() ||
                       !wb_.current_song || normalized_cuts().empty() || shut_down_;
    if (!stale) {
        try {
            // Backing sub-tracks go first, because the new bake may have none for a track that had
            // one before, and nothing else would take the old one out.
            for (const QString &id : wb_.mixer->track_ids())
                if (id.endsWith(QLatin1String("_bt"))) wb_.mixer->remove_track(id);
            for (const CutBakeStem &stem : result->stems)
                for (const CutBakeSegment &segment : stem.segments) _load_prebaked_track(stem.track, segment);
            wb_._cuts_applied_to_mixer = true;
            preview_timing_ = bake_timing_;
            _rebuild_guide_clips_for_cuts();  // on the cut timeline: reads the flag
            wb_.seek_to(round_half_even_i64(wb_.canvas->get_playhead_ms()));
        } catch (...) {
            qCWarning(lcCuts, "Applying baked cut preview failed");
        }
    }
    // Freeing hundreds of megabytes of rendered audio takes long enough to
    // stall the interface: the bake's thread lets go of what nothing kept.
    auto leftover = std::make_shared<CutBakeResult>(std::move(*result));
    // Queued ahead of any next bake on the one-thread pool, so this audio is released before
    // another bake begins.
    bake_runner_->start([leftover = std::move(leftover)]() mutable { leftover.reset(); });
    // When another bake is due, the canvas mark is left to _rebuild_cuts_in_mixer, which sets or
    // clears it according to the cuts.
    if (std::exchange(_bake_pending, false)) _rebuild_cuts_in_mixer();
    else wb_.canvas->set_cut_bake_pending(false);
}

void WorkbenchCuts::_load_prebaked_track(const TrackModel &track, const CutBakeSegment &segment) {
    const QString id = track.id + segment.suffix;
    // An empty suffix marks the main stem, which takes the track's mute, solo, volume and pan.
    // Other segments play unmuted, centred and at gain 1.
    const bool main = segment.suffix.isEmpty();
    const bool mute = main && track.mute;
    const bool solo = main && track.is_solo;
    // Decibels to a linear factor: 0 dB gives 1.0 and -6 dB about 0.501.
    const double gain = main ? std::pow(10.0, track.volume_db / 20.0) : 1.0;
    const double pan = main ? track.pan : 0.0;
    const std::vector<QString> ids = wb_.mixer->track_ids();
    if (std::find(ids.begin(), ids.end(), id) != ids.end()) wb_.mixer->remove_track(id);
    TrackModel model = track;
    if (!main) {
        // The backing sub-track: its own id, no role, no warp, no extra bar.
        model = TrackModel(track.filepath, track.filename, TrackRole::OTHER, track.bus_id);
        model.id = id;
        model.stretch_ratio = 1.0;
    }
    // Baked audio starts at the engine's zero, so the track's own offset is cleared in this copy;
    // the track in the song keeps it.
    model.initial_offset_ms = 0;
    if (!wb_._add_stem_to_engine(model, segment.audio, false, true, segment.decoded)) return;
    wb_.mixer->update_track_offset(id, 0.0);
    wb_.mixer->set_track_state(id, mute, solo, gain, pan);
    wb_.mixer->set_track_comp_muted(id, false);
}

// Undoes the preview swap and does nothing if none is loaded. The loaded flag and preview timing
// are cleared before comp playback is rebuilt, because WorkbenchComp leaves its swaps to the
// re-bake while a preview is in the engine.
void WorkbenchCuts::_restore_mixer_no_cuts() {
    if (!wb_._cuts_applied_to_mixer || !wb_.current_song) return;
    for (const QString &id : wb_.mixer->track_ids())
        if (id.endsWith(QLatin1String("_bt"))) wb_.mixer->remove_track(id);
    const qint64 pre_roll = qint64(wb_.calculated_negative_padding);
    for (const TrackModel &t : wb_.current_song->tracks) {
        auto stem = wb_._unedited_stem(t);
        if (!stem) continue;
        wb_.mixer->remove_track(t.id);
        if (!wb_._add_stem_to_engine(t, stem->audio, true, false, std::move(stem->floats))) continue;
        // Unbaked stems need their placement again, shifted by the pre-roll: an offset of 120 ms
        // with 2000 ms of pre-roll puts the stem at 2120.
        wb_.mixer->update_track_offset(t.id, double(t.initial_offset_ms + pre_roll));
    }
    wb_._cuts_applied_to_mixer = false;
    preview_timing_.reset();
    // The preview's own sub-tracks went with it: comp playback is rebuilt.
    for (const TrackModel &t : wb_.current_song->tracks)
        if (t.comp_enabled) wb_._resync_comp_playback(t.id);
    wb_.update_mixer_state();
    _rebuild_guide_clips_for_cuts();
    wb_.seek_to(round_half_even_i64(wb_.canvas->get_playhead_ms()));
}

// Called after the loaded flag changes in either direction, so the guide clips match the timeline
// now in the engine; skipped when there is no guides object.
void WorkbenchCuts::_rebuild_guide_clips_for_cuts() {
    if (wb_.guides) wb_.guides->remap_clips_for_cuts();
}

} // namespace qv
