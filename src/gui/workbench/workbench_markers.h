#pragma once
// The workbench's marker edits: placing (from the Add Marker menus, count-ins,
// lyric sections), live drags and their release, fixed and Beat Nudge steps,
// duplicate, copy, paste, delete, light cues and the Clear menu's confirmed
// removals. Each edit changes the list first, then the song's mirror, the
// canvas and the pre-roll, and records one undo step through the workbench's
// edit path. GUI thread only.
#include "core/audio/audio_segment.h"
#include "core/markers/marker_rules.h"
#include "core/util/json.h"

#include <QList>
#include <QObject>
#include <QSet>
#include <QStringList>
#include <QString>

#include <functional>
#include <optional>
#include <vector>

namespace qv {

class WorkbenchWidget;
struct StoredCues;

class WorkbenchMarkers : public QObject {
    Q_OBJECT
public:
    explicit WorkbenchMarkers(WorkbenchWidget &wb);

    bool _snap_to_transients = false;  // "wb_snap_transients"
    QString _editor_mode = QStringLiteral("guide");
    QString _active_profile;  // empty for guide and light
    bool _nudge_transient_mode = false;
    std::vector<ojson> _marker_clipboard;
    std::optional<std::vector<ojson>> _marker_drag_before;

    // Click transients in user ms (the click stem's current offset added).
    // Found here when they are not kept yet: for an edit the user asks for.
    std::vector<qint64> _get_click_transients();
    // The kept ones alone, without finding them here: none while a worker
    // finds them (it is started if none is), and the views that show them
    // are refreshed when they are in.
    std::optional<std::vector<qint64>> _kept_click_transients();
    void _invalidate_click_transients();
    // A stem came in: when it is the click, its ticks are found on a worker.
    void _on_stem_added(const QString &track_id);
    // Finds the ticks in a click's audio (any thread; tests watch where it runs).
    std::function<std::vector<qint64>(const AudioSegment &)> click_detector;
    QString _find_click_track_id() const;
    qint64 _snap_marker_time(qint64 ms);
    qint64 _transient_nudge_delta(qint64 ref_ms, int direction);
    void _push_snap_targets();

    void _create_marker(const QString &text, const QString &type = QStringLiteral("guide"), double value = 0);
    // No dialog, no undo step, no repaint: the caller does those. `found`:
    // the guide cues of a batch, looked for off the GUI thread.
    bool _create_marker_internal(const QString &text, qint64 ms, const QString &type = QStringLiteral("guide"),
                                 bool is_end_aligned = false, const QString &alignment = QString(),
                                 const StoredCues *found = nullptr);
    void _create_light_marker_at(qint64 ms);
    void _apply_nudge(QList<int> indices, qint64 delta);
    qint64 _lyric_vocal_offset_ms() const;
    // Sections {"name", "timestamp_ms"} as end-aligned guide markers; the count placed.
    int apply_section_markers(const std::vector<ojson> &sections,
                              const QString &description = QStringLiteral("Section markers"));
    // Retexting through a text question; blank, cancelled or unchanged does nothing.
    void _edit_marker(int index);
    void _edit_markers_multi(QList<int> indices);
    // At wiring: the mode and toggles the toolbar restored become the
    // workbench's own (no settings are written).
    void take_toolbar_mode();
    // The stable key of the record at `index` (given one if it had none); 0 out of range.
    quint64 marker_key_at(int index);
    // A cue-generation result for the record with `key`: attached to it, or
    // dropped when that record is gone. True when attached.
    bool _on_cue_generated(quint64 key, const QString &path, qint64 duration_ms, bool success);
    // Marker types the active device integration of `profile` owns; empty
    // without a profile or an integration.
    QStringList _owned_marker_types(const QString &profile) const;
    // The profile of the first active integration owning `type`; empty when
    // none does or the plugins cannot be listed.
    QString _profile_owning_type(const QString &type) const;
    // Inspector sections an integration claims show only in that integration's mode.
    void _update_mode_sidebar();
    // A Clear menu family: counts, asks, removes in one undo step.
    void _clear_markers(ClearFamily family, const QString &profile = QString(), const QString &name = QString());

public slots:
    void _on_add_marker_from_context(const QString &text, const QString &type);
    void _on_marker_moved_live(int index, qint64 ms);
    void _on_marker_drag_finished();
    void _on_marker_action_multi(const QString &action, const QList<int> &indices);
    void _on_markers_nudge(int delta_ms);
    void _on_markers_nudge_transient(int direction);
    void _on_markers_duplicate(qint64 display_ms);
    void _on_markers_deleted(const QList<int> &indices);
    void _on_markers_copied(const QList<int> &indices);
    void _on_markers_pasted(qint64 display_ms);
    void _on_light_cue_moved(int index, qint64 ms);
    void _on_light_cue_resized(int index, qint64 duration_ms);
    void _on_light_cue_fade_changed(int index, qint64 fade_in_ms, qint64 fade_out_ms);
    void _on_light_cue_released();
    void _add_count_sequence(int n);
    void _on_snap_toggled(bool enabled);
    void _clear_device_markers_with_confirm(const QString &profile_id, const QString &name);
    // Editor modes and the toolbar's stored toggles.
    void _on_editor_mode_changed(const QString &mode, const QString &profile);
    void _on_show_others_toggled(bool enabled);
    void _on_nudge_mode_changed(bool transient);
    void _on_return_to_start_toggled(bool enabled);
    void _on_loop_playback_toggled(bool enabled);

private:
    // Whole-list edit in one undo step: `apply` changes the list, then the
    // song, canvas and pre-roll follow. False when nothing changed.
    bool edit(const QString &description, const std::function<void()> &apply, bool full_sync = true);
    void mirror_and_show();
    QList<int> selection_in_range() const;
    void select_last(int n);
    bool has_song() const;

    void find_click_transients_in_background();

    WorkbenchWidget &wb_;
    ClickTransientCache transients_;
    quint64 transients_serial_ = 0;  // moves on with each invalidation: a late result is dropped
    bool finding_transients_ = false;
    QSet<QString> sidebar_hidden_;  // sections the mode sidebar hid
};

} // namespace qv
