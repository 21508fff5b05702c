/*
 * Edits the song's markers: placing, dragging, nudging, copying, retexting and clearing them, and
 * taking in cue audio that is generated later. Most changes go through edit(), which wraps them in
 * the workbench's marker edit and then refreshes song, canvas and pre-roll; live drags change the
 * list directly and are settled on release. Markers are addressed by index while a gesture lasts
 * and by key across a wait. Click positions for snapping are detected once and cached, on a worker
 * where possible. The WorkbenchWidget methods at the end derive the pre-roll and pass it to canvas
 * and mixer.
 */
#include "gui/workbench/workbench_markers.h"

#include "core/engine/playback_engine.h"
#include "core/model/guide_marker.h"
#include "core/model/track_role.h"
#include "core/plugins/plugin_manager.h"
#include "gui/timeline/timeline_canvas.h"
#include "gui/widgets/inspector_panel.h"
#include "gui/widgets/notify.h"
#include "gui/workbench/marker_toolbar.h"
#include "gui/workbench/workbench_click.h"
#include "gui/workbench/workbench_cuts.h"
#include "gui/workbench/workbench_guides.h"
#include "gui/workbench/workbench_devices.h"
#include "gui/workbench/workbench_widget.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QPointer>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>

#include <algorithm>
#include <cmath>

namespace qv {

Q_LOGGING_CATEGORY(lcMarkers, "quivolt.workbench.markers")

namespace {

// Gives new markers one common shape. An empty file means no cue audio yet, and the key given here
// is what later finds the marker again when its audio arrives.
ojson new_record(const QString &text, qint64 ms, qint64 duration, const QString &alignment, const QString &type,
                 double value) {
    ojson m = ojson::object();
    m["text"] = text.toStdString();
    m["time_ms"] = ms;
    m["duration"] = duration;
    m["alignment"] = alignment.toStdString();
    m["is_end_aligned"] = alignment == QLatin1String("end");
    m["file"] = "";
    m["type"] = type.toStdString();
    m["value"] = value;
    m["_fallback"] = false;
    ensure_marker_key(m);
    return m;
}

qint64 time_of(const ojson &m) { return json_int(m, "time_ms"); }

// OK/Cancel question; true only for OK.
bool ask_ok(QWidget *parent, const QString &title, const QString &text) {
    QMessageBox box(parent);
    box.setIcon(QMessageBox::Question);
    box.setWindowTitle(title);
    box.setText(text);
    box.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel);
    box.setDefaultButton(QMessageBox::Ok);
    run_modal(box);
    return box.clickedButton() == box.button(QMessageBox::Ok);
}

} // namespace

// The detector is a replaceable function that both the direct and the background search call, so
// swapping it changes both.
WorkbenchMarkers::WorkbenchMarkers(WorkbenchWidget &wb) : QObject(&wb), wb_(wb) {
    click_detector = [](const AudioSegment &audio) { return detect_click_transients(audio.to_float_mono(), audio.frame_rate()); };
    _snap_to_transients = QSettings().value(QStringLiteral("wb_snap_transients"), false).toBool();
}

bool WorkbenchMarkers::has_song() const { return wb_.current_song.has_value(); }

// Returns an empty id both when there is no click track and while the click editor does not exist;
// callers treat the two alike.
QString WorkbenchMarkers::_find_click_track_id() const {
    return wb_.click_edits ? wb_.click_edits->_find_click_track_id().value_or(QString()) : QString();
}

// Answers at once, which means that without a cached result the detection runs right here and
// holds up the caller. Edits use it because they need the positions now; _kept_click_transients is
// the variant that does not wait. The track's offset is looked up again on each call.
std::vector<qint64> WorkbenchMarkers::_get_click_transients() {
    const QString id = _find_click_track_id();
    if (id.isEmpty() || !wb_._loaded_audio.contains(id)) return {};
    qint64 offset = 0;
    for (const TrackModel &t : wb_.current_song->tracks)
        if (t.id == id) offset = t.initial_offset_ms;
    return transients_.get(offset, [&]() -> std::optional<std::vector<qint64>> {
        try {
            return click_detector(wb_._loaded_audio.value(id));
        } catch (const std::exception &e) {
            qCWarning(lcMarkers, "Click detection failed: %s", e.what());
            // A failed detection is reported as no value, which differs from an empty list, the
            // answer for a click track in which nothing was found.
            return std::nullopt;
        }
    });
}

// Nothing means the positions are not known yet and a background search has been asked for; an
// empty list means there is no loaded click track to search.
std::optional<std::vector<qint64>> WorkbenchMarkers::_kept_click_transients() {
    const QString id = _find_click_track_id();
    if (id.isEmpty() || !wb_._loaded_audio.contains(id)) return std::vector<qint64>{};
    if (!transients_.cached()) {
        find_click_transients_in_background();
        return std::nullopt;
    }
    return _get_click_transients();
}

// Raising the serial makes a search still running deliver into the void. Clearing the flag lets a
// new one start at once, without waiting for the old one to end.
void WorkbenchMarkers::_invalidate_click_transients() {
    transients_.invalidate();
    ++transients_serial_;
    finding_transients_ = false;
}

// Other stems leave the positions untouched. A new click stem discards them and starts the search
// early, so that a later edit need not wait for it.
void WorkbenchMarkers::_on_stem_added(const QString &track_id) {
    if (_find_click_track_id() != track_id) return;
    _invalidate_click_transients();
    find_click_transients_in_background();
}

// Runs one search at a time. The stem and the detector are copied into the job on this thread, so
// the worker touches neither the workbench nor this object; the result is posted back to the
// application's thread and stored there.
void WorkbenchMarkers::find_click_transients_in_background() {
    const QString id = _find_click_track_id();
    if (finding_transients_ || id.isEmpty() || !wb_._loaded_audio.contains(id)) return;
    finding_transients_ = true;
    // The serial as of now travels with the job and is compared on its return, which shows whether
    // the click was replaced in between.
    const quint64 serial = transients_serial_;
    QPointer<WorkbenchMarkers> self(this);
    wb_.run_background([self, serial, id, stem = wb_._loaded_audio.only(id), detect = click_detector] {
        std::optional<std::vector<qint64>> found;
        try {
            found = detect(stem.value(id));
        } catch (const std::exception &e) {
            qCWarning(lcMarkers, "Click detection failed: %s", e.what());
        }
        QMetaObject::invokeMethod(qApp, [self, serial, found = std::move(found)]() mutable {
            // A click changed or another song opened meanwhile: not these ticks.
            if (!self || serial != self->transients_serial_ || self->wb_.is_shut_down()) return;
            // Cleared only after the serial check: a stale job must not reset the flag that by
            // then belongs to a newer search.
            self->finding_transients_ = false;
            if (self->transients_.cached()) return;  // found here meanwhile, for an edit
            // Puts the ready result into the cache by way of the usual getter. The snap targets
            // and an open cut view had to do without it until now, so both are refreshed.
            self->transients_.get(0, [&] { return std::move(found); });
            self->_push_snap_targets();
            if (self->wb_.cut_edits && self->wb_.canvas->is_cut_mode()) self->wb_.cut_edits->_refresh_cut_ui();
        }, Qt::QueuedConnection);
    });
}

qint64 WorkbenchMarkers::_snap_marker_time(qint64 ms) {
    // With snapping off the time passes through and no detection is set off.
    if (!_snap_to_transients) return ms;
    return snap_marker_time(ms, true, _get_click_transients());
}

qint64 WorkbenchMarkers::_transient_nudge_delta(qint64 ref_ms, int direction) {
    return transient_nudge_delta(_get_click_transients(), ref_ms, direction);
}

// Leaves the canvas targets as they are while the search is running; the search calls this again
// when it has finished.
void WorkbenchMarkers::_push_snap_targets() {
    const std::optional<std::vector<qint64>> kept = _kept_click_transients();
    if (!kept) return;  // pushed when they are in
    std::vector<double> targets;
    for (qint64 t : *kept) targets.push_back(static_cast<double>(t));
    wb_.canvas->set_snap_targets(targets);
}

void WorkbenchMarkers::_on_snap_toggled(bool enabled) {
    _snap_to_transients = enabled;
    QSettings().setValue(QStringLiteral("wb_snap_transients"), enabled);
    wb_.canvas->set_transient_snap(enabled);
    if (enabled) _push_snap_targets();
}

// Passes the working list on to the song and then to the canvas. Without a song just the canvas is
// updated.
void WorkbenchMarkers::mirror_and_show() {
    if (wb_.current_song) wb_._sync_song_for_save();
    wb_.canvas->set_markers(wb_.markers);
}

// The order matters: the pre-roll is computed from the changed list, and the guide regions are
// synced after it. Callers pass false for full_sync when the set of guide regions stays the same,
// and those that move or realign markers then call _resync_guides_after_move themselves.
bool WorkbenchMarkers::edit(const QString &description, const std::function<void()> &apply, bool full_sync) {
    return wb_._edit_markers(description, [&] {
        apply();
        mirror_and_show();
        wb_.recalc_negative_time();
        if (full_sync) wb_._sync_guide_regions();
    });
}

// The canvas may still hold indices beyond the end of the list, so these are dropped. The
// ascending order makes front() the lowest index, which the nudge uses to settle ties.
QList<int> WorkbenchMarkers::selection_in_range() const {
    QList<int> out;
    for (int i : wb_.canvas->get_selected_marker_indices())
        if (i >= 0 && i < static_cast<int>(wb_.markers.size())) out << i;
    std::sort(out.begin(), out.end());
    return out;
}

// Relies on new markers being appended: with 10 markers and n = 3 it selects 7, 8 and 9.
void WorkbenchMarkers::select_last(int n) {
    // After the list is handed over, so the canvas's remap does not touch it.
    QSet<int> sel;
    const int size = static_cast<int>(wb_.markers.size());
    for (int i = size - n; i < size; ++i) sel.insert(i);
    wb_.canvas->state()._selected_marker_indices = sel;
    wb_.canvas->update();
}

// ------------------------------------------------------------------ placing --

void WorkbenchMarkers::_on_add_marker_from_context(const QString &text, const QString &type) {
    // The text doubles as a number for some types: a pedal takes it as its value, or 0 if it is
    // none, and a light takes it as its time in ms, or the playhead if it is none.
    bool ok = false;
    const int number = text.toInt(&ok);
    if (type == QLatin1String("pedal")) {
        _create_marker(text, type, ok ? number : 0);
    } else if (type == QLatin1String("light")) {
        _create_light_marker_at(ok ? number : wb_._playhead_user_ms());
    } else if (type == QLatin1String("scene")) {
        _create_marker(text, type, 0);
    } else if (type == QLatin1String("footswitch")) {
        // A footswitch marker without a switch number would control nothing, so none is placed.
        if (!ok) return;
        // The current rig's label for the switch, as the toolbar lists it.
        QString label = QStringLiteral("FS %1").arg(number);
        // If the rig has no label for the switch, the plain "FS" name set above stays.
        for (const auto &[num, labelled] : wb_.marker_bar->_current_footswitch_labels())
            if (num == text) label = labelled;
        _create_marker(label, type, number);
    } else {
        _create_marker(text, QStringLiteral("guide"), 0);
    }
}

void WorkbenchMarkers::_create_marker(const QString &text, const QString &type, double value) {
    const bool guide = type == QLatin1String("guide");
    // Counts are aligned by their peak, other guide texts by their end, so that a spoken cue
    // finishes at the marker. Other types begin at it.
    const QString alignment = guide ? (is_count_text(text) ? QStringLiteral("peak") : QStringLiteral("end"))
                                    : QStringLiteral("start");
    // A guide marker needs a voice that can speak it (offered here).
    if (guide && wb_.guides && !wb_.guides->_ensure_guide_cue(text)) return;
    // Taken before the edit, so the playhead moving on meanwhile has no effect on the position.
    const qint64 at = _snap_marker_time(wb_._playhead_user_ms());
    // A marker whose cue is still being generated is placed silent; its
    // audio lands by its key when the generation ends.
    edit(QStringLiteral("Add %1 marker '%2'").arg(type, text), [&] {
        wb_.markers.push_back(new_record(text, at, 1000, alignment, type, value));
        if (guide && wb_.guides) wb_.guides->attach_cue_audio(wb_.markers.back());
    }, guide);
}

// Adds one marker without an edit of its own, so the caller has to wrap it in edit(); that is how
// a whole batch becomes a single change. Returns false if a guide marker was skipped for lack of a
// cue, which lets callers count what was placed.
bool WorkbenchMarkers::_create_marker_internal(const QString &text, qint64 ms, const QString &type,
                                               bool is_end_aligned, const QString &alignment,
                                               const StoredCues *found) {
    const bool guide = type == QLatin1String("guide");
    // Program-placed guide markers are skipped rather than left silent.
    if (guide && wb_.guides && !wb_.guides->cue_available(text, found)) {
        wb_.guides->_note_skipped_guide_cue(found);
        return false;
    }
    // An explicit alignment wins. Otherwise the type decides, then a count text, and only then the
    // is_end_aligned argument.
    QString align = alignment;
    if (align.isEmpty()) {
        if (type != QLatin1String("guide")) align = QStringLiteral("start");
        else if (is_count_text(text)) align = QStringLiteral("peak");
        else align = is_end_aligned ? QStringLiteral("end") : QStringLiteral("start");
    }
    ojson m = new_record(text, ms, 1000, align, type, 0);
    m["is_end_aligned"] = is_end_aligned;  // normalised before the next write
    wb_.markers.push_back(std::move(m));
    // Works on the stored record, since the local one has been moved from.
    if (guide && wb_.guides) wb_.guides->attach_cue_audio(wb_.markers.back(), found);
    return true;
}

void WorkbenchMarkers::_create_light_marker_at(qint64 ms) {
    // Light cues snap like other markers but have no audio, hence no sync of the guide regions.
    const qint64 at = _snap_marker_time(ms);
    edit(QStringLiteral("Add light cue"), [&] {
        wb_.markers.push_back(new_record(QStringLiteral("Light"), at, 2000, QStringLiteral("start"),
                                         QStringLiteral("light"), 0));
    }, false);
}

void WorkbenchMarkers::_add_count_sequence(int n) {
    if (n < 1) return;
    const std::vector<qint64> clicks = _get_click_transients();
    // Without clicks there is no beat to count on, so a single marker with the number itself goes
    // to the playhead: for n = 4 one marker "4".
    if (clicks.empty()) {
        _create_marker(QString::number(n), QStringLiteral("guide"), 0);
        return;
    }
    const std::vector<qint64> times = count_sequence_times(clicks, wb_._playhead_user_ms(), n);
    edit(QStringLiteral("Add count sequence 1-%1").arg(n), [&] {
        // One marker per time found, numbered from 1. The loop follows the times and not n, so a
        // shorter list simply gives fewer counts. All of them belong to one edit.
        for (size_t k = 0; k < times.size(); ++k)
            _create_marker_internal(QString::number(k + 1), times[k], QStringLiteral("guide"), false,
                                    QStringLiteral("peak"));
    });
}

// The first track with the vocals role decides, even if there are several; without one the
// sections are placed unshifted.
qint64 WorkbenchMarkers::_lyric_vocal_offset_ms() const {
    if (!wb_.current_song) return 0;
    for (const TrackModel &t : wb_.current_song->tracks)
        if (t.role == TrackRole::VOCALS) return t.initial_offset_ms;
    return 0;
}

// Places the sections shifted by the vocal track's offset, all in one edit. The result counts the
// markers really added, so it is lower than the number of placements when cues are missing.
int WorkbenchMarkers::apply_section_markers(const std::vector<ojson> &sections, const QString &description) {
    if (!has_song() || sections.empty()) return 0;
    const std::vector<SectionPlacement> placed = section_marker_times(sections, _lyric_vocal_offset_ms());
    if (placed.empty()) return 0;
    int added = 0;
    edit(QStringLiteral("%1 (%2)").arg(description).arg(placed.size()), [&] {
        for (const SectionPlacement &p : placed)
            if (_create_marker_internal(p.name, p.time_ms, QStringLiteral("guide"), true, QStringLiteral("end"))) ++added;
    });
    return added;
}

// ----------------------------------------------------------------- dragging --

void WorkbenchMarkers::_on_marker_moved_live(int index, qint64 ms) {
    auto &list = wb_.markers;
    if (index < 0 || index >= static_cast<int>(list.size())) return;
    // Keeps the list as it was at the first movement of the drag; later movements leave it alone.
    // The release needs it for the undo command.
    if (!_marker_drag_before) _marker_drag_before = list;
    ms = _snap_marker_time(ms);
    // When the dragged marker is part of a selection of two or more, the whole selection moves by
    // the same amount. Snapping applies to the dragged one and the others keep their distance from
    // it.
    QList<int> moved = selection_in_range();
    if (moved.size() >= 2 && moved.contains(index)) {
        qint64 earliest = time_of(list[size_t(moved.front())]);
        for (int i : moved) earliest = std::min(earliest, time_of(list[size_t(i)]));
        // The group stops as one when its earliest marker reaches the left edge of the timeline.
        // With markers at 1000 and 4000, dragging the second to 3500 gives -500, so they land at
        // 500 and 3500.
        const qint64 delta = clamp_group_delta(earliest, ms - time_of(list[size_t(index)]),
                                               -wb_.canvas->get_negative_time_offset_ms());
        for (int i : moved) list[size_t(i)]["time_ms"] = time_of(list[size_t(i)]) + delta;
    } else {
        moved = {index};
        list[size_t(index)]["time_ms"] = ms;
    }
    // During the drag just the picture follows; song, pre-roll and file wait for the release.
    wb_.canvas->update();
    for (int i : moved) wb_.canvas->update_guide_region_position_only(i, time_of(list[size_t(i)]));
}

// Settles a drag in one go. The list has already been changed by the live moves, so this cannot
// use edit(), and the refresh, the save and the undo command are done one by one here.
void WorkbenchMarkers::_on_marker_drag_finished() {
    if (!_marker_drag_before) return;
    std::vector<ojson> before = std::move(*_marker_drag_before);
    _marker_drag_before.reset();
    // A drag that ends where it began leaves neither a save nor an undo step.
    if (before == wb_.markers) return;
    mirror_and_show();
    wb_._resync_guides_after_move();
    wb_.recalc_negative_time();
    wb_.save_project_only();
    wb_._push_marker_command(QStringLiteral("Move marker"), std::move(before), true);
}

// ------------------------------------------------------------------ nudging --

void WorkbenchMarkers::_apply_nudge(QList<int> indices, qint64 delta) {
    if (indices.isEmpty() || delta == 0) return;
    qint64 earliest = time_of(wb_.markers[size_t(indices.front())]);
    for (int i : indices) earliest = std::min(earliest, time_of(wb_.markers[size_t(i)]));
    // Only a backward nudge can hit the left edge. The limit is worked out from the earliest
    // marker so that the distances in the group survive, and a group already at the edge may be
    // left with a delta of 0, which is no edit.
    if (delta < 0) delta = clamp_group_delta(earliest, delta, -wb_.canvas->get_negative_time_offset_ms());
    if (delta == 0) return;
    edit(QStringLiteral("Nudge %1 marker(s)").arg(indices.size()), [&] {
        for (int i : indices) wb_.markers[size_t(i)]["time_ms"] = time_of(wb_.markers[size_t(i)]) + delta;
    }, false);
    // The edit was made without a region sync, so the cue regions are moved to the new times here.
    for (int i : indices) wb_.canvas->update_guide_region_position_only(i, time_of(wb_.markers[size_t(i)]));
    wb_._resync_guides_after_move();
}

void WorkbenchMarkers::_on_markers_nudge(int delta_ms) { _apply_nudge(selection_in_range(), delta_ms); }

void WorkbenchMarkers::_on_markers_nudge_transient(int direction) {
    const QList<int> sel = selection_in_range();
    if (sel.isEmpty()) return;
    // Forward steps from the latest marker, backward from the earliest
    // (ties: the lowest index).
    int ref = sel.front();
    for (int i : sel) {
        const qint64 t = time_of(wb_.markers[size_t(i)]), r = time_of(wb_.markers[size_t(ref)]);
        if (direction > 0 ? t > r : t < r) ref = i;
    }
    // One marker sets the step for all. If the reference is at 2000 and the next click at 2500,
    // the whole selection moves by 500, so the others need not land on a click. A step of 0 means
    // there is no move to make.
    const qint64 step = _transient_nudge_delta(time_of(wb_.markers[size_t(ref)]), direction);
    if (step != 0) _apply_nudge(sel, step);
}

// ---------------------------------------------------------------- clipboard --

void WorkbenchMarkers::_on_markers_duplicate(qint64 display_ms) {
    const QList<int> sel = selection_in_range();
    if (!has_song() || sel.isEmpty()) return;
    std::vector<ojson> copies;
    for (int i : sel) copies.push_back(wb_.markers[size_t(i)]);
    // After sorting, the first copy is the anchor that lands at the paste position: markers at
    // 1000 and 1600 duplicated to 5000 end up at 5000 and 5600. Ties keep their list order.
    std::stable_sort(copies.begin(), copies.end(), [](const ojson &a, const ojson &b) { return time_of(a) < time_of(b); });
    const qint64 anchor = time_of(copies.front());
    const qint64 paste_at = wb_._display_to_user_ms(static_cast<double>(display_ms));
    edit(QStringLiteral("Duplicate %1 marker(s)").arg(copies.size()), [&] {
        for (ojson c : copies) {
            c["time_ms"] = paste_at + (time_of(c) - anchor);
            c.erase("_offset_ms");
            // A copy must not share the key of its source, or audio generated for one could be put
            // on the other. The old key goes first, then a fresh one is given.
            c.erase(MARKER_KEY);
            ensure_marker_key(c);
            wb_.markers.push_back(std::move(c));
        }
    });
    // The copies were appended, so the last ones in the list are exactly the new markers.
    select_last(static_cast<int>(copies.size()));
}

void WorkbenchMarkers::_on_markers_copied(const QList<int> &indices) {
    if (indices.isEmpty() || wb_.markers.empty()) return;
    std::vector<ojson> copies;
    for (int i : indices)
        if (i >= 0 && i < static_cast<int>(wb_.markers.size())) copies.push_back(wb_.markers[size_t(i)]);
    // If none of the indices is valid, the previous clipboard stays.
    if (copies.empty()) return;
    std::stable_sort(copies.begin(), copies.end(), [](const ojson &a, const ojson &b) { return time_of(a) < time_of(b); });
    const qint64 earliest = time_of(copies.front());
    for (ojson &c : copies) {
        // Times are stored relative to the earliest copy, so a paste works at any position: 1000
        // and 1600 become 0 and 600.
        c["_offset_ms"] = time_of(c) - earliest;
        c.erase(MARKER_KEY);  // each paste gets keys of its own
    }
    _marker_clipboard = std::move(copies);
}

void WorkbenchMarkers::_on_markers_pasted(qint64 display_ms) {
    if (_marker_clipboard.empty() || !has_song()) return;
    const qint64 paste_at = wb_._display_to_user_ms(static_cast<double>(display_ms));
    edit(QStringLiteral("Paste %1 marker(s)").arg(_marker_clipboard.size()), [&] {
        // Works on a copy of each entry, so the clipboard keeps its offsets and can be pasted
        // again. The helper field is removed before the marker joins the song.
        for (ojson c : _marker_clipboard) {
            c["time_ms"] = paste_at + json_int(c, "_offset_ms");
            c.erase("_offset_ms");
            ensure_marker_key(c);
            wb_.markers.push_back(std::move(c));
        }
    });
    select_last(static_cast<int>(_marker_clipboard.size()));
}

void WorkbenchMarkers::_on_markers_deleted(const QList<int> &indices) {
    if (!has_song() || indices.isEmpty()) return;
    if (!ask_ok(&wb_, QStringLiteral("Delete Markers"),
                QStringLiteral("Delete %1 selected marker(s)?").arg(indices.size())))
        return;
    // Erases in the order given, so the indices have to arrive in descending order: for 2 and 5,
    // erasing 2 first would move the marker at 5 to 4.
    edit(QStringLiteral("Delete %1 marker(s)").arg(indices.size()), [&] {
        // Highest first, so each index still names its marker.
        for (int i : indices)
            if (i >= 0 && i < static_cast<int>(wb_.markers.size())) wb_.markers.erase(wb_.markers.begin() + i);
    });
}

void WorkbenchMarkers::_on_marker_action_multi(const QString &action, const QList<int> &indices_in) {
    // Indices are filtered and sorted here, whatever order the caller used; the delete branch
    // depends on it to erase from the back.
    QList<int> indices;
    for (int i : indices_in)
        if (i >= 0 && i < static_cast<int>(wb_.markers.size())) indices << i;
    std::sort(indices.begin(), indices.end());
    if (indices.isEmpty()) return;
    if (action.endsWith(QLatin1String("_aligned"))) {
        // The part before the first underscore names the alignment, so "end_aligned" gives "end".
        // Markers that are not guides are left out.
        const QString alignment = action.section('_', 0, 0);
        QList<int> guides;
        for (int i : indices)
            if (marker_record_type(wb_.markers[size_t(i)]) == QLatin1String("guide")) guides << i;
        if (guides.isEmpty()) return;
        edit(QStringLiteral("Align %1 marker(s)").arg(guides.size()), [&] {
            for (int i : guides) {
                wb_.markers[size_t(i)]["alignment"] = alignment.toStdString();
                wb_.markers[size_t(i)]["is_end_aligned"] = alignment == QLatin1String("end");
            }
        }, false);
        // A new alignment shifts where the cue audio lies in relation to the marker, though the
        // marker's own time is the same.
        wb_._resync_guides_after_move();
    } else if (action == QLatin1String("edit")) {
        if (indices.size() == 1) _edit_marker(indices.front());
        else _edit_markers_multi(indices);
    } else if (action == QLatin1String("preview")) {
        // Of several markers just the first in the list is previewed.
        if (wb_.guides) wb_.guides->_preview_marker(indices.front());
    } else if (action == QLatin1String("regenerate")) {
        if (wb_.guides) wb_.guides->_regenerate_or_rerecord(indices);
    } else if (action == QLatin1String("delete")) {
        // Deletes without asking, unlike _on_markers_deleted. The selection is cleared inside the
        // edit, before the canvas receives the shorter list, so no old index ends up on a
        // different marker.
        edit(QStringLiteral("Delete %1 marker(s)").arg(indices.size()), [&] {
            for (auto it = indices.rbegin(); it != indices.rend(); ++it) wb_.markers.erase(wb_.markers.begin() + *it);
            wb_.canvas->clear_marker_selection();
        });
    }
}

// ---------------------------------------------------------------- cue audio --

quint64 WorkbenchMarkers::marker_key_at(int index) {
    // 0 stands for no such marker. Otherwise the marker gets a key if it had none, so the list may
    // change through this call.
    if (index < 0 || index >= static_cast<int>(wb_.markers.size())) return 0;
    return ensure_marker_key(wb_.markers[size_t(index)]);
}

// Takes in a finished cue and returns true only if it was put on a marker. A failed generation
// leaves the marker as it was.
bool WorkbenchMarkers::_on_cue_generated(quint64 key, const QString &path, qint64 duration_ms, bool success) {
    // Found by its key, never by its old index: the marker may have been
    // deleted or undone, or another song loaded, while the cue was made.
    const int index = find_marker_by_key(wb_.markers, key);
    if (index < 0) {
        qCInfo(lcMarkers, "Cue finished for a marker that is gone; dropped: %s", qUtf8Printable(path));
        return false;
    }
    if (!success) return false;
    ojson &m = wb_.markers[size_t(index)];
    m["file"] = path.toStdString();
    // An unknown length, 0 or less, keeps the duration the marker had.
    if (duration_ms > 0) m["duration"] = duration_ms;
    mirror_and_show();
    // The real length can differ from the placeholder, which may change the pre-roll, so that is
    // recalculated before the regions are synced and the project is saved. This runs outside
    // edit(), as the user changed nothing.
    wb_.recalc_negative_time();
    wb_._sync_guide_regions();
    wb_.save_project_only();
    return true;
}

// ---------------------------------------------------------------- retexting --

namespace {
// A guide marker with new text: alignment by the text, audio dropped.
void retext_guide(ojson &m, const QString &text) {
    m["text"] = text.toStdString();
    align_for_text(m, text);
    // The old audio speaks the old words, and the peak offset was measured on it, so both go. The
    // duration returns to the placeholder of 1000 ms until a new cue arrives.
    m["file"] = "";
    m["duration"] = 1000;
    m.erase("peak_offset_ms");
}
} // namespace

void WorkbenchMarkers::_edit_marker(int index) {
    if (index < 0 || index >= static_cast<int>(wb_.markers.size())) return;
    const ojson &m = wb_.markers[size_t(index)];
    const QString old = json_str(m, "text");
    if (marker_record_type(m) == QLatin1String("light")) {
        const auto answer = ask_text(&wb_, QStringLiteral("Edit Light Cue"), QStringLiteral("Cue label:"),
                                     old.isEmpty() ? QStringLiteral("Light") : old);
        if (!answer) return;
        const QString text = answer->trimmed();
        // An empty answer or the same text ends here, so no undo step without a change is made. A
        // light cue has no audio, so its rename keeps the other fields.
        if (text.isEmpty() || text == old) return;
        edit(QStringLiteral("Rename light cue to '%1'").arg(text),
             [&] { wb_.markers[size_t(index)]["text"] = text.toStdString(); }, false);
        return;
    }
    const auto answer = ask_text(&wb_, QStringLiteral("Edit Marker"), QStringLiteral("Enter new marker text:"), old);
    if (!answer) return;
    const QString text = answer->trimmed();
    if (text.isEmpty() || text == old) return;
    edit(QStringLiteral("Edit marker '%1' \u2192 '%2'").arg(old, text),
         [&] { retext_guide(wb_.markers[size_t(index)], text); }, false);
    // Comes after the edit, because the new cue is made from the text now stored in the marker.
    if (wb_.guides) wb_.guides->_regenerate_single_guide(index);
}

void WorkbenchMarkers::_edit_markers_multi(QList<int> indices) {
    QList<int> valid;
    for (int i : indices)
        if (i >= 0 && i < static_cast<int>(wb_.markers.size())) valid << i;
    std::sort(valid.begin(), valid.end());
    if (valid.isEmpty()) return;
    // A single marker gets the normal dialog, which shows its present text and has its own path
    // for light cues.
    if (valid.size() == 1) {
        _edit_marker(valid.front());
        return;
    }
    const auto answer = ask_text(&wb_, QStringLiteral("Edit Markers"),
                                 QStringLiteral("New text for %1 selected markers:").arg(valid.size()));
    if (!answer) return;
    const QString text = answer->trimmed();
    if (text.isEmpty()) return;
    edit(QStringLiteral("Edit %1 markers \u2192 '%2'").arg(valid.size()).arg(text), [&] {
        for (int i : valid) {
            ojson &m = wb_.markers[size_t(i)];
            // In a mixed selection only the guide markers lose their audio; the others just take
            // the new text.
            if (marker_record_type(m) == QLatin1String("guide")) retext_guide(m, text);
            else m["text"] = text.toStdString();
        }
    }, false);
    if (wb_.guides)
        for (int i : valid) wb_.guides->_regenerate_single_guide(i);
}

// --------------------------------------------------------------- light cues --

void WorkbenchMarkers::_on_light_cue_moved(int index, qint64 ms) {
    if (index < 0 || index >= static_cast<int>(wb_.markers.size())) return;
    // Live feedback during the drag: the record is changed and repainted at once, and the release
    // does the saving.
    wb_.markers[size_t(index)]["time_ms"] = ms;
    wb_.canvas->update();
}

void WorkbenchMarkers::_on_light_cue_resized(int index, qint64 duration_ms) {
    if (index < 0 || index >= static_cast<int>(wb_.markers.size())) return;
    wb_.markers[size_t(index)]["duration"] = duration_ms;
    wb_.canvas->update();
}

void WorkbenchMarkers::_on_light_cue_fade_changed(int index, qint64 fade_in_ms, qint64 fade_out_ms) {
    if (index < 0 || index >= static_cast<int>(wb_.markers.size())) return;
    // A negative value means that side is not to change, so one fade can be set without the other;
    // 0 is a real value and removes the fade.
    if (fade_in_ms >= 0) wb_.markers[size_t(index)]["fade_in_ms"] = fade_in_ms;
    if (fade_out_ms >= 0) wb_.markers[size_t(index)]["fade_out_ms"] = fade_out_ms;
    wb_.canvas->update();
}

void WorkbenchMarkers::_on_light_cue_released() { wb_.save_project_only(); }

// ----------------------------------------------------------------- clearing --

void WorkbenchMarkers::_clear_markers(ClearFamily family, const QString &profile, const QString &name) {
    if (!has_song()) return;
    // The texts are drawn up before the erase, while the list still holds the markers they are
    // about.
    const ClearTexts texts = clear_texts(family, wb_.markers, profile, name);
    // Checked first so that the user is not asked to confirm an empty deletion.
    if (count_targets(family, wb_.markers, profile) == 0) {
        toast_info(QStringLiteral("Nothing to clear"), texts.empty_text);
        return;
    }
    if (!ask_ok(&wb_, texts.title, texts.question)) return;
    edit(texts.undo, [&] {
        std::erase_if(wb_.markers, [&](const ojson &m) { return clear_targets(family, m, profile); });
    });
}

void WorkbenchMarkers::_clear_device_markers_with_confirm(const QString &profile_id, const QString &name) {
    _clear_markers(ClearFamily::Device, profile_id, name);
}

// ------------------------------------------------------------ editor modes --

void WorkbenchMarkers::_on_editor_mode_changed(const QString &mode, const QString &profile) {
    // Both fields are set before the sidebar update, which reads the active profile. The settings
    // are written last and keep the choice for later.
    _editor_mode = mode;
    _active_profile = profile;
    // Offered modes, the mode and its owned types go to the canvas as the
    // toolbar resolved them.
    wb_.seed_from_marker_bar();
    _update_mode_sidebar();
    QSettings().setValue(QStringLiteral("wb_editor_mode"), mode);
    QSettings().setValue(QStringLiteral("wb_editor_profile"), profile);
}

void WorkbenchMarkers::_on_show_others_toggled(bool enabled) {
    wb_.canvas->set_show_other_markers(enabled);
    QSettings().setValue(QStringLiteral("wb_show_other_markers"), enabled);
}

void WorkbenchMarkers::_on_nudge_mode_changed(bool transient) {
    _nudge_transient_mode = transient;
    wb_.canvas->set_nudge_transient_mode(transient);
    QSettings().setValue(QStringLiteral("wb_nudge_transient"), transient);
}

void WorkbenchMarkers::_on_return_to_start_toggled(bool enabled) {
    wb_._return_to_start = enabled;
    QSettings().setValue(QStringLiteral("wb_return_to_start"), enabled);
}

void WorkbenchMarkers::_on_loop_playback_toggled(bool enabled) {
    wb_._loop_playback = enabled;
    QSettings().setValue(QStringLiteral("wb_loop_playback"), enabled);
}

// An empty profile, an unknown one and a failing plugin lookup all give an empty list or what was
// gathered so far; the exception does not reach the caller.
QStringList WorkbenchMarkers::_owned_marker_types(const QString &profile) const {
    QStringList out;
    if (profile.isEmpty()) return out;
    try {
        if (auto integ = get_plugin_manager().get_device_integration(profile.toStdString()))
            for (const std::string &type : integ->marker_types) out << QString::fromStdString(type);
    } catch (const std::exception &e) {
        qCWarning(lcMarkers, "Could not list device integrations: %s", e.what());
    }
    return out;
}

QString WorkbenchMarkers::_profile_owning_type(const QString &type) const {
    if (type.isEmpty()) return {};
    try {
        const std::string wanted = type.toStdString();
        // The first integration that lists the type wins, so with two claimants the order of the
        // integrations decides.
        for (const auto &[profile, integ] : get_plugin_manager().get_device_integrations())
            if (std::find(integ.marker_types.begin(), integ.marker_types.end(), wanted) != integ.marker_types.end())
                return QString::fromStdString(profile);
    } catch (const std::exception &e) {
        qCWarning(lcMarkers, "Could not list device integrations: %s", e.what());
    }
    return {};
}

// Shows the sidebar section of the active device profile and hides those of the other
// integrations. Sections that no integration claims are left alone, apart from the ones this
// method hid earlier.
void WorkbenchMarkers::_update_mode_sidebar() {
    QSet<QString> claimed;
    QString active;
    try {
        for (const auto &[profile, integ] : get_plugin_manager().get_device_integrations()) {
            const QString section = QString::fromStdString(integ.sidebar_section);
            if (section.isEmpty()) continue;
            claimed.insert(section);
            if (!_active_profile.isEmpty() && QString::fromStdString(profile) == _active_profile) active = section;
        }
    } catch (const std::exception &e) {
        qCWarning(lcMarkers, "Could not list device integrations: %s", e.what());
        // With the list incomplete, claimed sections could pass for unclaimed ones, so the sidebar
        // stays as it is.
        return;
    }
    for (auto it = wb_._inspector_wrappers.cbegin(); it != wb_._inspector_wrappers.cend(); ++it) {
        QWidget *section = it.value();
        if (claimed.contains(it.key())) {
            const bool shown = it.key() == active;
            section->setVisible(shown);
            // The set remembers what was hidden here. When a plugin goes away, its section is
            // found in the set and shown again, while a section hidden for another reason is not
            // brought back by mistake.
            if (shown) sidebar_hidden_.remove(it.key());
            else sidebar_hidden_.insert(it.key());
        } else if (sidebar_hidden_.remove(it.key())) {
            // No longer claimed: back to always shown.
            section->setVisible(true);
        }
    }
}

// Adopts the state the toolbar already has and hands it to the canvas. In contrast to the change
// handlers it writes no settings.
void WorkbenchMarkers::take_toolbar_mode() {
    _editor_mode = wb_.marker_bar->_editor_mode;
    _active_profile = wb_.marker_bar->_active_profile;
    _nudge_transient_mode = wb_.marker_bar->btn_nudge_transient->isChecked();
    wb_.canvas->set_nudge_transient_mode(_nudge_transient_mode);
    wb_.canvas->set_transient_snap(_snap_to_transients);
    _update_mode_sidebar();
}

// ------------------------------------------------------------------ pre-roll --

void WorkbenchWidget::refresh_plugin_ui() {
    // The toolbar goes first: its refresh may change the mode, and the last call passes on the
    // mode it has after that.
    marker_bar->refresh_plugin_features();
    if (device_commands) device_commands->refresh_device_profiles();
    marker_edits->_on_editor_mode_changed(marker_bar->_editor_mode, marker_bar->_active_profile);
}

void WorkbenchWidget::apply_ui_settings() { _apply_zoom_bar_setting(); }

double WorkbenchWidget::_get_marker_padding() const { return marker_padding(markers); }

// Call after a change to the marker list or the extra bar padding. The costly followers, a new
// bake of the cut preview and the song layer notice, run only if the value differs from before;
// canvas, ruler and mixer are updated regardless.
void WorkbenchWidget::recalc_negative_time() {
    const double before = calculated_negative_padding;
    calculated_negative_padding = pre_roll_ms(markers, extra_bar_padding_ms);
    _follow_pre_roll();
    // The baked preview holds the stems at the old pre-roll.
    if (_cuts_applied_to_mixer && cut_edits && calculated_negative_padding != before) cut_edits->_debounce_cut_rebake();
    if (calculated_negative_padding != before) notify_song_layer_changed();
    canvas->set_negative_time_offset(static_cast<qint64>(calculated_negative_padding));
    _sync_ruler();
    _update_mixer_track_offsets();
}

void WorkbenchWidget::_update_mixer_track_offsets() {
    // Baked preview stems carry their placement at offset 0; the re-bake the
    // pre-roll change asked for places them anew.
    if (!current_song || !mixer || _cuts_applied_to_mixer) return;
    const qint64 pre_roll = static_cast<qint64>(calculated_negative_padding);
    const std::vector<QString> ids = mixer->track_ids();
    for (const TrackModel &t : current_song->tracks) {
        // The stems shift by the pre-roll so that they stay in line with the markers: an offset of
        // 500 with a pre-roll of 2000 starts at 2500. Tracks the mixer does not hold are skipped.
        const double offset = static_cast<double>(t.initial_offset_ms + pre_roll);
        if (std::find(ids.begin(), ids.end(), t.id) != ids.end()) mixer->update_track_offset(t.id, offset);
        // A track can have a second mixer entry under its id with "_bt" added; it gets the same
        // offset, or the two would drift apart.
        const QString backing = t.id + QStringLiteral("_bt");
        if (std::find(ids.begin(), ids.end(), backing) != ids.end()) mixer->update_track_offset(backing, offset);
    }
}

} // namespace qv
