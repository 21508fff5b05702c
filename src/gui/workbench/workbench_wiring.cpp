/*
 * Holds a table that pairs signals with receiver methods by name and turns its rows into live Qt
 * connections at run time. The caller passes the table, a hash from emitter name to object and one
 * receiver to connect_wiring, which looks both ends up through Qt's meta-object system and checks
 * their arguments before connecting. Because the rows are plain text, the compiler checks none of
 * the names; a mismatch shows up only in the returned WiringResult. That result sorts the rows
 * into connected ones, hooks that lack an emitter or a receiver method, and error messages.
 */
#include "gui/workbench/workbench_wiring.h"

#include <QMetaMethod>
#include <QObject>

namespace qv {

namespace {

// Returns the lowest matching method index, or -1 if there is none. Counting starts at 0 rather
// than at the class's own offset, so inherited methods are found too and come before those of the
// derived class. The index is absolute, which is the form that QMetaObject::method and
// QMetaObject::connect expect.
int find_method(const QMetaObject *meta, const char *name, bool signal) {
    for (int i = 0; i < meta->methodCount(); ++i) {
        const QMetaMethod m = meta->method(i);
        // The name carries no parameter list, so overloads all match here and the first one
        // declared wins. Later overloads are not tried, even if their arguments would fit better.
        if (m.name() != name) continue;
        // With signal false, anything that is not a signal is accepted, so both slots and
        // Q_INVOKABLE methods qualify. An ordinary member function unknown to the meta-object is
        // never listed and ends in -1. The kind test also keeps a signal and a slot of the same
        // name apart.
        if (signal ? m.methodType() == QMetaMethod::Signal : m.methodType() != QMetaMethod::Signal) return i;
    }
    return -1;
}

} // namespace

// The list is built on the first call and lives until the program ends, so callers may keep the
// reference and pointers to its rows.
const QList<WiringRow> &workbench_wiring() {
    // Columns are emitter key, signal name, receiver method name and a group label. connect_wiring
    // does not read the label, so "transport" in the first column selects an object while in the
    // last it only groups rows. Several rows may share one method: _on_device_marker_requested
    // serves both canvas and marker_bar, so its parameters must suit both signals.
    static const QList<WiringRow> rows = {
        // Transport bar, undo manager, ruler, canvas view and scroll bars.
        {"transport", "play_clicked", "toggle_playback", "transport"},
        {"transport", "return_to_start_clicked", "return_to_beginning", "transport"},
        {"transport", "load_import_clicked", "_show_load_import_overlay", "frame"},
        {"undo_manager", "state_changed", "_update_undo_redo_ui", "undo"},
        {"ruler", "seek_requested", "seek_to", "transport"},
        {"canvas", "position_changed", "_on_canvas_seek", "transport"},
        {"canvas", "zoom_changed", "_on_canvas_zoom", "view sync"},
        {"canvas", "scroll_changed", "_sync_ruler", "view sync"},
        {"canvas", "scroll_y_changed", "_sync_scrollbars", "view sync"},
        {"h_scrollbar", "valueChanged", "_on_hscrollbar", "view sync"},
        {"v_scrollbar", "valueChanged", "_on_vscrollbar", "view sync"},
        {"h_scrollbar", "zoom_range_requested", "_on_h_zoom_range", "view sync"},
        {"v_scrollbar", "zoom_range_requested", "_on_v_zoom_range", "view sync"},
        {"h_scrollbar", "zoom_fit_requested", "_zoom_fit_h", "view sync"},
        {"v_scrollbar", "zoom_fit_requested", "_zoom_fit_v", "view sync"},
        // Markers and tracks.
        {"canvas", "marker_moved", "_on_marker_moved_live", "markers"},
        {"canvas", "marker_released", "_on_marker_drag_finished", "markers"},
        {"canvas", "device_marker_requested", "_on_device_marker_requested", "device markers"},
        {"marker_bar", "device_marker_requested", "_on_device_marker_requested", "device markers"},
        {"canvas", "marker_action", "_on_marker_action", "markers"},
        {"canvas", "marker_action_multi", "_on_marker_action_multi", "markers"},
        {"canvas", "markers_nudge", "_on_markers_nudge", "markers"},
        {"canvas", "markers_nudge_transient", "_on_markers_nudge_transient", "markers"},
        {"canvas", "markers_duplicate", "_on_markers_duplicate", "markers"},
        {"canvas", "track_state_changed", "_on_track_state_changed", "mixing"},
        {"canvas", "track_role_changed", "_on_track_role_changed", "mixing"},
        {"canvas", "track_keep_changed", "_on_track_keep_changed", "mixing"},
        {"canvas", "tracks_reordered", "_on_tracks_reordered", "mixing"},
        {"canvas", "track_comp_toggled", "_on_track_comp_toggled", "comp"},
        {"canvas", "track_comp_regions_changed", "_on_track_comp_regions_changed", "comp"},
        {"canvas", "track_bt_mute_toggled", "_on_track_bt_mute_toggled", "comp"},
        {"canvas", "track_bt_solo_toggled", "_on_track_bt_solo_toggled", "comp"},
        {"canvas", "clear_all_solos_requested", "clear_solos", "transport"},
        {"canvas", "markers_deleted", "_on_markers_deleted", "markers"},
        {"canvas", "markers_copied", "_on_markers_copied", "markers"},
        {"canvas", "markers_pasted", "_on_markers_pasted", "markers"},
        {"canvas", "add_marker_requested", "_on_add_marker_from_context", "markers"},
        {"canvas", "guide_regions_changed", "_on_guide_regions_changed", "guide cues"},
        {"canvas", "extra_bar_requested", "_add_extra_bar", "click edits"},
        {"canvas", "remove_bar_requested", "_remove_extra_bar", "click edits"},
        {"marker_bar", "time_shift_mode_toggled", "_on_time_shift_mode_toggled", "click edits"},
        {"canvas", "track_time_shifted", "_on_track_time_shifted", "click edits"},
        {"canvas", "time_shift_reset_requested", "_reset_time_shift", "click edits"},
        {"canvas", "double_time_requested", "_toggle_double_time", "click edits"},
        {"canvas", "track_channel_edit_requested", "_on_channel_edit_requested", "mixing"},
        {"canvas", "regenerate_guides_requested", "_on_regenerate_guides_requested", "guide voice"},
        {"canvas", "light_cue_moved", "_on_light_cue_moved", "markers"},
        {"canvas", "light_cue_resized", "_on_light_cue_resized", "markers"},
        {"canvas", "light_cue_fade_changed", "_on_light_cue_fade_changed", "markers"},
        {"canvas", "light_cue_released", "_on_light_cue_released", "markers"},
        // Song cuts, warp and trim.
        {"marker_bar", "cut_mode_toggled", "_on_cut_mode_toggled", "cuts"},
        {"canvas", "cut_created", "_on_cut_created", "cuts"},
        {"canvas", "cut_removed", "_on_cut_removed", "cuts"},
        {"canvas", "cuts_cleared", "_on_cuts_cleared", "cuts"},
        {"canvas", "cut_context_requested", "_on_cut_context_requested", "cuts"},
        {"cut_controls", "crossfade_changed", "_on_cut_crossfade_changed", "cuts"},
        {"cut_controls", "fade_in_changed", "_on_cut_fade_in_changed", "cuts"},
        {"cut_controls", "fade_out_changed", "_on_cut_fade_out_changed", "cuts"},
        {"cut_controls", "reset_clicked", "_on_cuts_cleared", "cuts"},
        {"marker_bar", "song_warp_mode_toggled", "_on_song_warp_mode_toggled", "warp"},
        {"canvas", "song_warp_markers_changed", "_on_song_warp_markers_changed", "warp"},
        {"marker_bar", "warp_scope_selected", "_on_warp_scope_selected", "warp"},
        {"canvas", "warp_group_markers_changed", "_on_warp_group_markers_changed", "warp"},
        {"marker_bar", "trim_mode_toggled", "_on_trim_mode_toggled", "trim"},
        {"canvas", "song_trim_changed", "_on_song_trim_changed", "trim"},
        {"canvas", "song_fade_changed", "_on_song_fade_changed", "trim"},
        {"canvas", "song_trim_released", "_on_song_trim_released", "trim"},
        {"trim_controls", "trim_changed", "_on_trim_spin_changed", "trim"},
        {"trim_controls", "fade_changed", "_on_trim_fade_spin_changed", "trim"},
        {"trim_controls", "edited", "_on_song_trim_released", "trim"},
        {"trim_controls", "reset_clicked", "_on_trim_reset", "trim"},
        // Zoom bar and marker toolbar.
        {"zoom_bar", "zoom_changed", "_request_zoom", "view sync"},
        {"zoom_bar", "vertical_zoom_changed", "_on_vertical_zoom", "view sync"},
        {"marker_bar", "add_marker_requested", "_on_add_marker_from_context", "markers"},
        {"marker_bar", "add_count_sequence_requested", "_add_count_sequence", "count sequences"},
        {"marker_bar", "editor_mode_changed", "_on_editor_mode_changed", "editor modes"},
        {"marker_bar", "show_others_toggled", "_on_show_others_toggled", "editor modes"},
        {"marker_bar", "snap_toggled", "_on_snap_toggled", "snapping"},
        {"marker_bar", "nudge_mode_changed", "_on_nudge_mode_changed", "editor modes"},
        {"marker_bar", "return_to_start_toggled", "_on_return_to_start_toggled", "editor modes"},
        {"marker_bar", "loop_playback_toggled", "_on_loop_playback_toggled", "editor modes"},
        {"canvas", "add_count_sequence_requested", "_add_count_sequence", "count sequences"},
        {"marker_bar", "clear_device_markers_requested", "_clear_device_markers_with_confirm", "editor modes"},
        // Transport bar song controls and the canvas's stretch and warp.
        {"transport", "rename_requested", "_rename_song", "save"},
        {"transport", "bpm_changed", "_on_song_bpm_changed", "speed and pitch"},
        {"transport", "detect_bpm_requested", "_detect_song_bpm", "speed and pitch"},
        {"transport", "speed_changed", "_on_song_speed_changed", "speed and pitch"},
        {"transport", "pitch_changed", "_on_song_pitch_changed", "speed and pitch"},
        {"canvas", "track_stretch_requested", "_on_track_stretch_requested", "speed and pitch"},
        {"canvas", "track_warp_markers_changed", "_on_track_warp_markers_changed", "warp"},
        // Export and the song-level editors.
        {"btn_finish", "clicked", "process_song", "export"},
        {"chk_stereo_mix", "toggled", "_on_stereo_mix_toggled", "export"},
        {"btn_stereo_mix", "clicked", "_open_stereo_mix_dialog", "export"},
        {"btn_midi_commands", "clicked", "_open_midi_commands_editor", "export"},
        {"btn_auto_categorize", "clicked", "_auto_categorize_tracks", "categorisation"},
        {"btn_lyrics_studio", "clicked", "_open_lyrics_studio", "lyrics"},
        {"btn_tempo_norm", "clicked", "_on_tempo_norm_clicked", "tempo normalisation"},
        {"btn_show_tempo_norm", "toggled", "_on_show_tempo_norm_toggled", "tempo normalisation"},
    };
    return rows;
}

// Each row ends in exactly one of connected, hooks or errors, so the three sizes add up to
// rows.size(). A bad row never stops the ones after it. The receiver must not be null, since its
// meta-object is read before the loop. Every call adds its connections anew, so repeating it with
// the same objects makes each signal run its method twice.
WiringResult connect_wiring(const QList<WiringRow> &rows, const QHash<QString, QObject *> &emitters,
                            QObject *receiver) {
    WiringResult result;
    const QMetaObject *rmeta = receiver->metaObject();
    for (const WiringRow &row : rows) {
        // value() gives a null pointer for an unknown key, so an emitter that was never registered
        // and one registered as null take the same path.
        QObject *emitter = emitters.value(QString::fromLatin1(row.emitter));
        if (!emitter) {
            // The address of the row itself is stored, not a copy, so the list passed in must
            // outlive the result. The static table meets this; a temporary list would leave
            // dangling pointers.
            result.hooks << &row;
            continue;
        }
        // The signal is looked up before the slot, so a row that lacks both is reported as an
        // error and not as a hook.
        const int signal = find_method(emitter->metaObject(), row.signal, true);
        if (signal < 0) {
            result.errors << QStringLiteral("%1 has no signal %2").arg(row.emitter, row.signal);
            continue;
        }
        const int slot = find_method(rmeta, row.slot, false);
        if (slot < 0) {
            // A missing receiver method is not treated as an error. Renaming a slot without
            // changing its row therefore moves the row from connected to hooks and adds no
            // message.
            result.hooks << &row;
            continue;
        }
        const QMetaMethod sig = emitter->metaObject()->method(signal);
        const QMetaMethod sl = rmeta->method(slot);
        // Connecting by index does not compare parameter types, so this check has to come first.
        // The method may take fewer arguments than the signal sends, but those it takes must match
        // in type and order: a signal with one int fits a method with one int or none, but not one
        // with two.
        if (!QMetaObject::checkConnectArgs(sig, sl)) {
            // For the canvas row of cut_created the text would read "_on_cut_created cannot take
            // canvas.cut_created".
            result.errors << QStringLiteral("%1 cannot take %2.%3").arg(row.slot, row.emitter, row.signal);
            continue;
        }
        // The connection type is left at its default, automatic, so a receiver living in another
        // thread gets the call queued through its event loop. The returned handle converts to
        // false if Qt refuses the connection.
        if (QMetaObject::connect(emitter, signal, receiver, slot)) result.connected << &row;
        else result.errors << QStringLiteral("%1.%2 -> %3 did not connect").arg(row.emitter, row.signal, row.slot);
    }
    return result;
}

} // namespace qv
