// The canvas's editing state: modes and tools, guide clips, cuts, trim,
// snapping, the marker selection with its commands, and the menus.
#include "core/app/shortcuts.h"
#include "core/guidevoice/guide_voice.h"
#include "gui/timeline/add_marker_menu.h"
#include "gui/timeline/canvas_hit_tests.h"
#include "gui/timeline/canvas_menus.h"
#include "gui/timeline/edit_rules.h"
#include "gui/timeline/marker_filters.h"
#include "gui/timeline/marker_selection.h"
#include "gui/timeline/timeline_canvas.h"
#include "gui/timeline/view_ops.h"

#include <QLineEdit>

namespace qv {

// ---- markers and guide clips ----

void TimelineCanvas::set_markers(MarkerList &markers) {
    // Records are matched between the old snapshot and the new list, so the map must be built
    // before the snapshot is overwritten below. With the order reversed, the list would be
    // compared with itself and held indices would stay on their old numbers.
    CanvasState &s = state();
    // Held indices follow their records to where the new list holds them.
    const std::vector<int> map = selection::remap_indices(s._marker_snapshot, markers);
    const bool drag_kept = selection::remap_held_indices(s, map);
    // The canvas keeps a pointer to the caller's list, not a copy, so that list must stay alive
    // while the canvas uses it. The snapshot beside it is a copy, kept for the next call to
    // compare against.
    s._markers = &markers;
    s._marker_snapshot = markers;
    if (!drag_kept) {
        // The dragged marker is gone: the drag ends, reported as released.
        const bool marker_drag = s._marker_drag_started;
        // Both flags are read before the reset below, since it wipes the fields they come from.
        const bool light_drag = !s._light_drag_edge.isEmpty();
        s._dragging_marker_idx = -1;
        s._marker_drag_started = false;
        s._marker_click_pos.reset();
        s._light_dragging_idx = -1;
        s._light_drag_edge.clear();
        unsetCursor();
        // The signals go out after the drag fields are cleared, so a slot that calls back into the
        // canvas finds no drag in progress.
        if (marker_drag) emit marker_released();
        if (light_drag) emit light_cue_released();
    }
    update_scene();
}

void TimelineCanvas::set_guide_regions(std::vector<GuideRegion> regions) {
    state()._guide_regions = std::move(regions);
    emit guide_regions_changed();
    update_scene();
}

void TimelineCanvas::add_guide_region(GuideRegion region) {
    state()._guide_regions.push_back(std::move(region));
    emit guide_regions_changed();
    update_scene();
}

// Redraws without emitting guide_regions_changed, unlike the calls that set, add or remove
// regions. A listener that needs the new timing must learn it another way.
void TimelineCanvas::update_guide_region(int marker_index, int64_t start_sample, int64_t duration_samples) {
    edit::update_guide_region(state(), marker_index, start_sample, duration_samples);
    update_scene();
}

// The redraw depends on the edit function returning true, so a call that reports no change costs
// no repaint.
void TimelineCanvas::update_guide_region_position_only(int marker_index, int64_t ms) {
    if (edit::update_guide_region_position_only(state(), marker_index, ms)) update_scene();
}

void TimelineCanvas::remove_guide_region(int marker_index) {
    edit::remove_guide_region(state(), marker_index);
    emit guide_regions_changed();
    update_scene();
}

// ---- editor modes ----

void TimelineCanvas::set_available_modes(std::vector<CanvasState::AvailableMode> modes) {
    state()._available_modes = std::move(modes);
    update_scene();
}

void TimelineCanvas::set_show_other_markers(bool enabled) {
    if (state()._show_other_markers == enabled) return;
    state()._show_other_markers = enabled;
    update_scene();
}

// The profile name lookup uses profile_lookup_ when one is set and falls back to
// edit::device_profile_name. A change that is not applied ends here with no signal and no redraw.
// The top track signal is sent just when the edit step reports that the top track changed too.
void TimelineCanvas::set_editor_mode(const QString &mode, const QString &profile, const QSet<QString> &owned_types) {
    const edit::ModeChange c = edit::set_editor_mode(
        state(), mode, profile, owned_types, profile_lookup_ ? profile_lookup_ : edit::device_profile_name);
    if (!c.applied) return;
    if (c.top_track_changed) emit top_track_mode_changed(mode);
    update_scene();
}

void TimelineCanvas::set_top_track_mode(const QString &mode) {
    // Strings that is_editor_mode rejects and repeats of the current mode are both dropped, so
    // top_track_mode_changed is emitted here for a real change and a slot that sets the same mode
    // again does not loop.
    if (!edit::is_editor_mode(mode) || state()._top_track_mode == mode) return;
    state()._top_track_mode = mode;
    emit top_track_mode_changed(mode);
    update_scene();
}

// ---- tools ----

void TimelineCanvas::after_tool_change(Qt::CursorShape cursor) {
    // A drag of a tool that is now off ends with it.
    if (!state()._cut_mode) end_cut_drag();
    // A pending time shift is committed when its tool goes off. The callers run edit::set_tool
    // while building the cursor argument, so it has finished before these mode flags are tested.
    if (!state()._time_shift_mode) commit_time_shift();
    if (!state()._trim_mode) end_trim_drag(true);
    setCursor(cursor);
    update_scene();
}

// The drag is ended up front because after_tool_change ends it just when cut mode is off. Calling
// this with true while the tool is already on therefore still closes a running drag.
void TimelineCanvas::set_cut_mode(bool enabled) {
    end_cut_drag();
    after_tool_change(edit::set_tool(state(), edit::Tool::Cut, enabled));
}

// Commits first for the same reason as the cut tool: switching the mode on again would otherwise
// leave a running shift uncommitted.
void TimelineCanvas::set_time_shift_mode(bool enabled) {
    commit_time_shift();
    after_tool_change(edit::set_tool(state(), edit::Tool::TimeShift, enabled));
}

void TimelineCanvas::set_song_warp_mode(bool enabled) {
    after_tool_change(edit::set_tool(state(), edit::Tool::SongWarp, enabled));
}

void TimelineCanvas::set_warp_group_mode(bool enabled, const std::optional<QStringList> &member_ids,
                                         const QString &reference_id) {
    CanvasState &s = state();
    // An absent list keeps the earlier member ids, while an empty list clears them. The reference
    // id has no such case and is replaced on every call.
    if (member_ids) s._warp_group_member_ids = QSet<QString>(member_ids->begin(), member_ids->end());
    s._warp_group_reference_id = reference_id;
    after_tool_change(edit::set_tool(s, edit::Tool::WarpGroup, enabled));
}

// Ends a running trim drag even when trim mode stays on, which after_tool_change alone would not
// do.
void TimelineCanvas::set_trim_mode(bool enabled) {
    end_trim_drag(true);
    after_tool_change(edit::set_tool(state(), edit::Tool::Trim, enabled));
}

void TimelineCanvas::set_time_shift_bar_ms(std::optional<double> bar_ms) {
    // The bar length is converted with the sample rate held at the time of this call, so the rate
    // has to be in place first.
    state()._time_shift_bar_samples = edit::time_shift_bar_samples(bar_ms, state()._sample_rate);
}

// ---- cuts ----

void TimelineCanvas::set_song_cuts(const std::vector<SongCut> &cuts) {
    state()._song_cuts = cuts;
    update_scene();
}

void TimelineCanvas::set_cut_fade_display(double fade_out_ms, double fade_in_ms, double crossfade_ms) {
    // Turns a length into whole milliseconds, dropping the fraction: 12.9 gives 12, -3.5 gives 0.
    // NaN and infinity also give 0, and they are tested before the cast because converting them to
    // an integer is undefined.
    auto floor0 = [](double v) { return std::isfinite(v) ? std::max<int64_t>(0, static_cast<int64_t>(v)) : 0; };
    state()._cut_fade_out_ms = floor0(fade_out_ms);
    state()._cut_fade_in_ms = floor0(fade_in_ms);
    state()._cut_crossfade_ms = floor0(crossfade_ms);
    update_scene();
}

void TimelineCanvas::set_cut_bake_pending(bool pending) {
    // Leaving early on a repeated value also keeps a running timer from being started again, which
    // would restart its interval.
    if (state()._cut_bake_pending_visual == pending) return;
    state()._cut_bake_pending_visual = pending;
    if (pending) {
        if (!cut_spinner_) {
            // The timer is created on first use and parented to the canvas, which deletes it. It
            // is then reused: stopping keeps the object, and the angle is set to 0 here just once,
            // so a later run goes on from the stored angle.
            cut_spinner_ = new QTimer(this);
            cut_spinner_->setInterval(edit::CUT_SPINNER_TICK_MS);
            connect(cut_spinner_, &QTimer::timeout, this, &TimelineCanvas::_tick_cut_spinner);
            state()._cut_spinner_angle = 0.0;
        }
        cut_spinner_->start();
    } else if (cut_spinner_) {
        cut_spinner_->stop();
    }
    update_scene();
}

void TimelineCanvas::_tick_cut_spinner() {
    edit::tick_cut_spinner(state());
    update_scene();
}

int TimelineCanvas::_hit_test_cut(double x) const { return edit::_hit_test_cut(state(), x); }

// ---- song trim ----

void TimelineCanvas::set_song_trim(std::optional<double> start_s, std::optional<double> end_s,
                                   std::optional<double> fade_in_s, std::optional<double> fade_out_s) {
    // An absent value is stored as 0.0, so get_song_trim cannot tell "not given" from an explicit
    // zero. No signal is emitted here; the trim and fade signals come from the drag path.
    CanvasState &s = state();
    s._trim_start_s = start_s.value_or(0.0);
    s._trim_end_s = end_s.value_or(0.0);
    s._trim_fade_in_s = fade_in_s.value_or(0.0);
    s._trim_fade_out_s = fade_out_s.value_or(0.0);
    update_scene();
}

std::tuple<double, double, double, double> TimelineCanvas::get_song_trim() const {
    const CanvasState &s = state();
    return {s._trim_start_s, s._trim_end_s, s._trim_fade_in_s, s._trim_fade_out_s};
}

double TimelineCanvas::_song_duration_s() const { return edit::_song_duration_s(state()); }
double TimelineCanvas::_trim_effective_end_s() const { return edit::_trim_effective_end_s(state()); }
QString TimelineCanvas::_trim_handle_at(double px, double py) const { return edit::_trim_handle_at(state(), px, py); }

void TimelineCanvas::_trim_apply_drag(const QString &edge, double px) {
    // The edit step changes the state and reports which pair moved, which selects the signal. Both
    // values of that pair are sent, and since s is a reference they are read after the change. The
    // redraw happens for any report.
    const edit::TrimReport r = edit::_trim_apply_drag(state(), edge, px, MAX_FADE_S);
    const CanvasState &s = state();
    if (r == edit::TrimReport::Trim) emit song_trim_changed(s._trim_start_s, s._trim_end_s);
    else if (r == edit::TrimReport::Fade) emit song_fade_changed(s._trim_fade_in_s, s._trim_fade_out_s);
    update_scene();
}

// ---- snapping and light cues ----

void TimelineCanvas::set_snap_targets(const std::optional<std::vector<double>> &transients_user_ms) {
    // An absent list and an empty list have the same effect: earlier targets are dropped. Unlike
    // the snap switch, this asks for no redraw.
    state()._snap_targets_user_ms = transients_user_ms.value_or(std::vector<double>{});
}

void TimelineCanvas::set_snap_enabled(bool enabled) {
    state()._snap_enabled = enabled;
    update_scene();
}

void TimelineCanvas::toggle_snap() { set_snap_enabled(!state()._snap_enabled); }

void TimelineCanvas::set_fades_enabled(bool enabled) {
    state()._fades_enabled = enabled;
    update_scene();
}

int64_t TimelineCanvas::snap_ms(int64_t ms, int exclude_marker_idx) const {
    return edit::snap_ms(state(), ms, exclude_marker_idx);
}

int64_t TimelineCanvas::clamp_light_move(int marker_idx, int64_t proposed_ms, int64_t duration) const {
    return edit::clamp_light_move(state(), marker_idx, proposed_ms, duration);
}

int64_t TimelineCanvas::clamp_light_resize_end(int marker_idx, int64_t time_ms, int64_t proposed_dur) const {
    return edit::clamp_light_resize_end(state(), marker_idx, time_ms, proposed_dur);
}

// ---- selection and commands ----

void TimelineCanvas::register_shortcuts() {
    // The callbacks capture the canvas by raw pointer, so none of them may run after the canvas is
    // destroyed. The nudge entries share one command and differ in direction sign and coarse flag.
    get_shortcut_manager().register_many({
        {QStringLiteral("marker.delete_selected"), [this] { _cmd_delete(); }},
        {QStringLiteral("marker.deselect"), [this] { _cmd_deselect(); }},
        {QStringLiteral("marker.select_all"), [this] { _cmd_select_all(); }},
        {QStringLiteral("marker.copy"), [this] { _cmd_copy(); }},
        {QStringLiteral("marker.paste"), [this] { _cmd_paste(); }},
        {QStringLiteral("marker.duplicate"), [this] { _cmd_duplicate(); }},
        {QStringLiteral("marker.nudge_left"), [this] { _cmd_nudge(-1, false); }},
        {QStringLiteral("marker.nudge_right"), [this] { _cmd_nudge(1, false); }},
        {QStringLiteral("marker.nudge_left_coarse"), [this] { _cmd_nudge(-1, true); }},
        {QStringLiteral("marker.nudge_right_coarse"), [this] { _cmd_nudge(1, true); }},
        {QStringLiteral("nav.prev_marker"), [this] { _jump_playhead_to_marker(-1); }},
        {QStringLiteral("nav.next_marker"), [this] { _jump_playhead_to_marker(1); }},
    });
}

void TimelineCanvas::clear_marker_selection() {
    // The indices and the range anchor are cleared together, with -1 meaning no anchor, so a later
    // range selection cannot start from a marker of the old selection.
    state()._selected_marker_indices.clear();
    state()._selection_anchor_idx = -1;
    update_scene();
}

void TimelineCanvas::_select_range_to(int idx) { selection::_select_range_to(state(), idx); }
void TimelineCanvas::_finalize_marquee() { selection::_finalize_marquee(state()); }

void TimelineCanvas::_cmd_delete() {
    // Indices go out highest first so a listener can erase them in turn: with 2 and 5 selected,
    // erasing 5 first leaves 2 pointing at the same marker. The canvas does not erase the markers
    // itself.
    const QList<int> indices = selection::selected_descending(state());
    if (indices.isEmpty()) return;
    emit markers_deleted(indices);
    // Cleared after the signal, because the old indices may no longer name the same markers once a
    // listener has acted on them.
    clear_marker_selection();
}

void TimelineCanvas::_cmd_deselect() {
    if (selection::deselect(state())) update_scene();
}

void TimelineCanvas::_cmd_select_all() {
    selection::select_all(state());
    update_scene();
}

void TimelineCanvas::_cmd_copy() {
    const QList<int> indices = selection::selected_ascending(state());
    if (!indices.isEmpty()) emit markers_copied(indices);
}

// Sends the playhead position cut to whole milliseconds. It does not check whether anything was
// copied; that is left to the receiver.
void TimelineCanvas::_cmd_paste() { emit markers_pasted(static_cast<qint64>(get_playhead_ms())); }

void TimelineCanvas::_cmd_duplicate() {
    // The signal carries the playhead time and not the indices, so the receiver has to get the
    // selection separately.
    if (!selection::selected_ascending(state()).isEmpty())
        emit markers_duplicate(static_cast<qint64>(get_playhead_ms()));
}

void TimelineCanvas::_cmd_nudge(int direction, bool coarse) {
    if (selection::selected_ascending(state()).isEmpty()) return;
    // In transient mode the coarse flag has no effect, as just the direction is sent. Otherwise
    // the signed step is sent: left and coarse gives -100, right and fine gives 10.
    if (state()._nudge_transient_mode) emit markers_nudge_transient(direction);
    else emit markers_nudge(direction * (coarse ? 100 : 10));
}

void TimelineCanvas::_jump_playhead_to_marker(int direction) {
    const std::optional<double> target = selection::jump_target_ms(state(), direction);
    if (!target) return;
    // Converts milliseconds to samples, cutting the fraction and stopping at 0: 1500 ms at 48000
    // Hz becomes 72000. The position emitted next is read back from the playhead, not taken from
    // the target.
    state()._playhead_samples = std::max<int64_t>(0, static_cast<int64_t>(*target / 1000.0 * state()._sample_rate));
    emit position_changed(static_cast<qint64>(get_playhead_ms()));
    update_scene();
}

// ---- menus ----

std::unique_ptr<QMenu> TimelineCanvas::build_track_stretch_menu_for(int track_idx) {
    // An index out of range yields no menu, and the matching show method then opens nothing.
    if (track_idx < 0 || track_idx >= state().track_count()) return nullptr;
    const TrackData &t = *state()._tracks[track_idx];
    // The track id is captured by value instead of the index or the reference, so the action still
    // names this track if the track list changes while the menu is open.
    return build_track_stretch_menu(this, t.stretch_ratio, [this, id = t.track_id] { emit track_stretch_requested(id); });
}

std::unique_ptr<QMenu> TimelineCanvas::build_marker_menu_for(int idx) {
    if (!selection::index_valid(state(), idx)) return nullptr;
    const ojson &m = (*state()._markers)[static_cast<size_t>(idx)];
    // The targets are fixed when the menu is built and captured by value, so its actions keep to
    // this list even if the selection changes before one is chosen.
    const QList<int> targets = selection::menu_targets(state(), idx);
    MarkerMenuInput in;
    in.type = marker_type(m);
    in.alignment = json_str(m, "alignment");
    // A marker without an alignment text falls back to its is_end_aligned flag: true gives "end",
    // false gives "start". A non-empty alignment wins over the flag.
    if (in.alignment.isEmpty()) in.alignment = json_bool(m, "is_end_aligned") ? QStringLiteral("end") : QStringLiteral("start");
    in.fallback = json_bool(m, "_fallback");
    // Anything but an object holding a commands array counts as 0, so the size is not taken from a
    // value of another kind.
    in.command_count = m.is_object() && m.contains("commands") && m["commands"].is_array()
                           ? static_cast<int>(m["commands"].size())
                           : 0;
    if (in.type == QLatin1String("guide")) in.guide_voice_mode = guide_voice::guide_voice_mode();
    in.target_count = static_cast<int>(targets.size());
    MarkerMenuActions act;
    // Single actions carry the clicked index, while multi actions and copy carry the whole target
    // list. Paste uses neither and lands at the playhead.
    act.single = [this, idx](const QString &action) { emit marker_action(action, idx); };
    act.multi = [this, targets](const QString &action) { emit marker_action_multi(action, targets); };
    act.copy = [this, targets] { emit markers_copied(targets); };
    act.paste = [this] { _cmd_paste(); };
    return build_marker_menu(this, in, act);
}

std::pair<std::unique_ptr<QMenu>, QLineEdit *> TimelineCanvas::build_canvas_add_marker_menu() {
    const CanvasState &s = state();
    AddMarkerMenuArgs a;
    a.emit_marker = [this](const QString &text, const QString &type) { emit add_marker_requested(text, type); };
    a.emit_count_seq = [this](int n) { emit add_count_sequence_requested(n); };
    QStringList guides;
    // Collects the texts of existing guide markers in list order, keeping duplicates. The marker
    // list pointer must be set before this menu is built.
    for (const ojson &m : *s._markers)
        if (marker_type(m) == QLatin1String("guide")) guides << json_str(m, "text");
    a.custom_guides = guides;
    a.paste_callback = [this] { _cmd_paste(); };
    if (!s._block_labels.isEmpty()) {
        LabelPairs blocks;
        // Once there is at least one label, all 14 blocks are offered, named or not. Block 3
        // labelled "Solo" reads "Block 3 - Solo", and without a label "Block 3". The name is
        // inserted last, so a percent sign followed by a digit inside it stays as typed.
        for (int n = 1; n <= 14; ++n) {
            const QString name = s._block_labels.value(n);
            blocks.emplace_back(QString::number(n), name.isEmpty() ? QStringLiteral("Block %1").arg(n)
                                                                   : QStringLiteral("Block %1 - %2").arg(n).arg(name));
        }
        a.block_labels = blocks;
    }
    a.scene_labels = s._scene_labels;
    a.footswitch_labels = s._footswitch_labels;
    a.device_profiles = s._device_profiles;
    a.emit_device = [this](const QString &id, const std::optional<QVariantMap> &preset) {
        // A missing preset is sent as an empty map, so the receiver sees no difference between the
        // two.
        emit device_marker_requested(id, preset.value_or(QVariantMap{}));
    };
    a.active_profile = s._active_device_profile;
    a.active_owned_types = s._active_owned_types;
    auto [raw_menu, field] = build_add_marker_menu(this, s._editor_mode, timeline_menu_style(true), a);
    // Ownership is taken at once, so the menu is released on any later exit from this method. The
    // lambda below keeps using the raw pointer, which stays valid after the unique_ptr is moved
    // out.
    std::unique_ptr<QMenu> menu(raw_menu);
    if (field) {
        // The menu is the context object of this connection, so Qt drops it when the menu is
        // destroyed. Text is trimmed first; blank input leaves the menu open, anything else
        // becomes a guide marker and closes it.
        connect(field, &QLineEdit::returnPressed, raw_menu, [this, field, raw_menu] {
            const QString text = field->text().trimmed();
            if (text.isEmpty()) return;
            emit add_marker_requested(text, QStringLiteral("guide"));
            raw_menu->close();
        });
    }
    return {std::move(menu), field};
}

std::unique_ptr<QMenu> TimelineCanvas::build_role_menu_for(int track_idx) {
    if (track_idx < 0 || track_idx >= state().track_count()) return nullptr;
    // This menu captures the index, not the id, so _set_track_role checks the range again when a
    // role is picked.
    return build_role_menu(this, state()._tracks[track_idx]->role,
                           [this, track_idx](const QString &role) { _set_track_role(track_idx, role); });
}

std::unique_ptr<QMenu> TimelineCanvas::build_regenerate_menu_for() {
    return build_regenerate_menu(this, [this](const QString &scope) { emit regenerate_guides_requested(scope); });
}

void TimelineCanvas::_show_track_stretch_menu(int track_idx, const QPoint &global_pos) {
    // The menu is destroyed when this if statement ends, so run_menu must be finished with it by
    // the time it returns.
    if (auto menu = build_track_stretch_menu_for(track_idx)) run_menu(*menu, global_pos);
}

void TimelineCanvas::_show_marker_menu(int idx, const QPoint &global_pos) {
    if (auto menu = build_marker_menu_for(idx)) run_menu(*menu, global_pos);
}

void TimelineCanvas::_show_add_marker_menu(const QPoint &global_pos) {
    auto built = build_canvas_add_marker_menu();
    if (built.first) run_menu(*built.first, global_pos);
}

void TimelineCanvas::_show_role_menu(int track_idx, const QPoint &global_pos) {
    if (auto menu = build_role_menu_for(track_idx)) run_menu(*menu, global_pos);
}

void TimelineCanvas::_set_track_role(int track_idx, const QString &role) {
    if (track_idx < 0 || track_idx >= state().track_count()) return;
    TrackData &t = *state()._tracks[track_idx];
    t.role = role;
    // Listeners get the track id, not the index, and the role is already stored when they are
    // called.
    emit track_role_changed(t.track_id, role);
    update_scene();
}

// Opens no menu: the position is ignored and snapping is switched over directly.
void TimelineCanvas::_show_snap_menu(const QPoint &) { toggle_snap(); }

void TimelineCanvas::_show_regenerate_menu(const QPoint &global_pos) {
    auto menu = build_regenerate_menu_for();
    run_menu(*menu, global_pos);
}

// ---- hit tests ----

std::optional<std::pair<int, QString>> TimelineCanvas::_hit_test_controls(const QPointF &pos) const {
    return hit::_hit_test_controls(state(), pos);
}

// Tests x alone, so the height of the pointer plays no part; a caller that cares about the row
// must check it beforehand.
int TimelineCanvas::_hit_test_marker(double x) const { return selection::_hit_test_marker(state(), x); }

std::optional<hit::CompHandle> TimelineCanvas::_hit_test_comp_handle(const QPointF &pos) const {
    return hit::_hit_test_comp_handle(state(), pos);
}

std::optional<std::pair<int, QString>> TimelineCanvas::_hit_test_light_clip(const QPointF &pos) const {
    return hit::_hit_test_light_clip(state(), pos);
}

} // namespace qv
