/*
 * Edits warp anchors at three levels: one stem, the whole song, and a group of stems lined up with
 * a fixed reference. Changes reported by the canvas go into the model inside one undoable edit,
 * then to the engine, then to the save; restores must also set the canvas, which shows a live edit
 * already. Song and group anchors lie on the timeline with its pre-roll, so snapshots note the
 * pre-roll and restores shift the anchors to the present one. Stem markers are in content time and
 * are never shifted. Group anchors are kept once on the song and translated into stem markers for
 * each member.
 */
#include "gui/workbench/workbench_warp.h"

#include "core/app/task_manager.h"
#include "core/engine/playback_engine.h"
#include "core/timing/warp_map.h"
#include "gui/timeline/timeline_canvas.h"
#include "gui/widgets/notify.h"
#include "gui/workbench/marker_toolbar.h"
#include "gui/workbench/workbench_click.h"
#include "gui/workbench/workbench_cuts.h"
#include "gui/workbench/workbench_markers.h"
#include "gui/workbench/workbench_speed.h"
#include "gui/workbench/workbench_tempo_norm.h"
#include "gui/workbench/workbench_widget.h"

#include <QCheckBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFileInfo>
#include <QLabel>
#include <QListWidget>
#include <QLoggingCategory>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <exception>

namespace qv {

Q_DECLARE_LOGGING_CATEGORY(lcWorkbench)

namespace {

// Works on its own copy, so the caller's list is untouched. Both ends move by the same amount,
// which leaves the stretch as it was: 1000 to 1100 shifted by 500 becomes 1500 to 1600.
std::vector<WarpMarker> shifted(std::vector<WarpMarker> markers, double delta) {
    for (WarpMarker &m : markers) {
        m.source_ms += delta;
        m.dest_ms += delta;
    }
    return markers;
}

// A picker's list: labels in track order, each row carrying its track id.
QListWidget *track_list(QDialog &dialog, const QString &prompt, const QStringList &ids, const QStringList &labels) {
    // The layout, label, list and buttons belong to the dialog, so the returned list is valid only
    // as long as the dialog lives.
    auto *layout = new QVBoxLayout(&dialog);
    auto *text = new QLabel(prompt, &dialog);
    text->setWordWrap(true);
    layout->addWidget(text);
    auto *list = new QListWidget(&dialog);
    for (qsizetype i = 0; i < ids.size(); ++i) {
        auto *item = new QListWidgetItem(labels.value(i), list);
        // The id travels with the row because two tracks can have the same label.
        item->setData(Qt::UserRole, ids[i]);
    }
    layout->addWidget(list);
    auto *buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    layout->addWidget(buttons);
    return list;
}

} // namespace

WorkbenchWarp::WorkbenchWarp(WorkbenchWidget &wb) : QObject(&wb), wb_(wb) {}

// The pre-roll the song layers are placed for. When none has been noted, it is the calculated
// padding cut to whole milliseconds, so 1234.7 gives 1234.
double WorkbenchWarp::layers_pre_roll() const {
    return wb_._layers_pre_roll_ms.value_or(std::trunc(wb_.calculated_negative_padding));
}

// Goes through the speed part's debounce when there is one, so that a drag does not write the
// project at each step; otherwise it saves at once.
void WorkbenchWarp::debounce_save() {
    if (wb_.speed) wb_.speed->_debounce_save();
    else wb_.save_project_only();
}

void WorkbenchWarp::after_warp_change() {
    // Prebaked stems do not follow warp changes live.
    if (wb_._cuts_active() && wb_.cut_edits) wb_.cut_edits->_debounce_cut_rebake();
    debounce_save();
}

// --------------------------------------------------------- per-stem markers --

void WorkbenchWarp::_on_track_warp_markers_changed(const QString &track_id, const std::vector<WarpMarker> &markers) {
    if (!wb_.warp_controls() || !wb_.current_song) return;
    // Looks the track up by id on each call, because undo may run after the track or the song is
    // gone. It then returns an empty list.
    const auto capture = [this, track_id] {
        if (wb_.current_song)
            for (const TrackModel &t : wb_.current_song->tracks)
                if (t.id == track_id) return t.warp_markers;
        return std::vector<WarpMarker>{};
    };
    // The coalescing key below carries the track id, so changes to two different tracks are not
    // merged into one step.
    wb_._edit<std::vector<WarpMarker>>(
        QStringLiteral("Warp markers"), capture,
        [this, track_id](const std::vector<WarpMarker> &m) { _restore_track_warp_markers(track_id, m); },
        [&] {
            for (TrackModel &t : wb_.current_song->tracks)
                if (t.id == track_id) t.warp_markers = markers;  // the canvas shows it already
            // Receives the kind of setting and the track but no markers, so the model has to be up
            // to date before this call.
            WorkbenchSpeed::send_warp(wb_, WorkbenchSpeed::WarpSetting::StemMarkers, track_id);
            after_warp_change();
        },
        QStringLiteral("warp:") + track_id);
}

void WorkbenchWarp::_restore_track_warp_markers(const QString &track_id, const std::vector<WarpMarker> &markers) {
    if (!wb_.current_song) return;
    const auto &tracks = wb_.current_song->tracks;
    // When the track has been removed since, nothing is touched, not even the save or the cut
    // rebake.
    if (std::none_of(tracks.begin(), tracks.end(), [&](const TrackModel &t) { return t.id == track_id; })) return;
    set_track_markers_everywhere(track_id, markers);
    after_warp_change();
}

// Sets model, canvas and engine together, the model before the engine. It expects a loaded song
// and does not save; callers do that once, after their last track.
void WorkbenchWarp::set_track_markers_everywhere(const QString &track_id, const std::vector<WarpMarker> &markers) {
    for (TrackModel &t : wb_.current_song->tracks)
        if (t.id == track_id) t.warp_markers = markers;
    wb_.canvas->set_track_warp_markers(track_id, markers);
    WorkbenchSpeed::send_warp(wb_, WorkbenchSpeed::WarpSetting::StemMarkers, track_id);
}

// ------------------------------------------------------------- song markers --

void WorkbenchWarp::_on_song_warp_markers_changed(const std::vector<WarpMarker> &markers) {
    if (!wb_.current_song) return;
    // An exception is logged here so that it does not travel on into Qt's event loop.
    try {
        wb_._edit<SongWarpState>(
            QStringLiteral("Song warp"),
            [this] { return SongWarpState{wb_.current_song->song_warp_markers, layers_pre_roll()}; },
            [this](const SongWarpState &s) { _restore_song_warp_markers(s); },
            [&] {
                wb_.current_song->song_warp_markers = markers;
                WorkbenchSpeed::send_warp(wb_, WorkbenchSpeed::WarpSetting::SongMarkers);
                wb_.notify_song_layer_changed();
                after_warp_change();
            },
            QStringLiteral("song-warp"));
    } catch (const std::exception &e) {
        qCWarning(lcWorkbench, "Song-warp marker change failed: %s", e.what());
    }
}

// Anchors saved at a pre-roll of 2000 ms and restored at 3000 move by 1000, so one at 5000 comes
// back at 6000 and stays on the same spot of the music.
void WorkbenchWarp::_restore_song_warp_markers(const SongWarpState &state) {
    if (!wb_.current_song) return;
    // Placed for the pre-roll of its time; moved to today's.
    const std::vector<WarpMarker> markers = shifted(state.markers, layers_pre_roll() - state.pre_roll_ms);
    wb_.current_song->song_warp_markers = markers;
    wb_.canvas->set_song_warp_markers(markers);
    WorkbenchSpeed::send_warp(wb_, WorkbenchSpeed::WarpSetting::SongMarkers);
    wb_.notify_song_layer_changed();
    after_warp_change();
}

// ----------------------------------------------------------- the warp tool --

QString WorkbenchWarp::_group_scope_key(const WarpGroup &group) const {
    // The key is worked out from the present click track, not stored. A group made against the
    // click reads as "track" once another track is the click.
    if (group.reference_track_id.isEmpty()) return QStringLiteral("custom");
    const std::optional<QString> click = wb_.click_edits ? wb_.click_edits->_find_click_track_id() : std::nullopt;
    return click && *click == group.reference_track_id ? QStringLiteral("click") : QStringLiteral("track");
}

// Names the scope being edited, not the one stored: a song that has a group still reads as "song"
// while the canvas is out of group mode.
QString WorkbenchWarp::_current_scope_key() const {
    const std::optional<WarpGroup> &group = wb_.current_song ? wb_.current_song->warp_group : std::nullopt;
    if (group && !group->member_track_ids.isEmpty() && wb_.canvas->is_warp_group_mode())
        return _group_scope_key(*group);
    return QStringLiteral("song");
}

void WorkbenchWarp::_on_song_warp_mode_toggled(bool enabled) {
    // Ends editing only. The anchors stay in the model and the engine.
    if (!enabled) {
        wb_.canvas->set_song_warp_mode(false);
        wb_.canvas->set_warp_group_mode(false);
        return;
    }
    wb_.marker_bar->btn_cut_mode->setChecked(false);
    // A song that has a group opens in group editing again. A group without members counts as no
    // group.
    const std::optional<WarpGroup> group = wb_.current_song ? wb_.current_song->warp_group : std::nullopt;
    if (group && !group->member_track_ids.isEmpty()) {
        _enter_group_editing();
        wb_.marker_bar->set_warp_scope_selection(_group_scope_key(*group));
    } else {
        wb_.canvas->set_warp_group_mode(false);
        wb_.canvas->set_song_warp_mode(true);
        wb_.marker_bar->set_warp_scope_selection(QStringLiteral("song"));
    }
    // Anchors snap to the click's transients.
    if (wb_.marker_edits) wb_.marker_edits->_push_snap_targets();
}

QString WorkbenchWarp::_track_label(const QString &track_id) const {
    if (wb_.current_song)
        for (const TrackModel &t : wb_.current_song->tracks)
            if (t.id == track_id) {
                // Drops only the last suffix, so "Lead.Vox.wav" becomes "Lead.Vox". An empty
                // result falls back to the track's role.
                const QString base = QFileInfo(t.filename).completeBaseName();
                return base.isEmpty() ? role_value(t.role) : base;
            }
    return QStringLiteral("track");
}

// Returns no value both on cancel and when OK is pressed with nothing selected. It expects a
// loaded song.
std::optional<QString> WorkbenchWarp::_pick_track(const QString &title, const QString &prompt) {
    QStringList ids, labels;
    for (const TrackModel &t : wb_.current_song->tracks) {
        ids << t.id;
        labels << _track_label(t.id);
    }
    QDialog dialog(&wb_);
    dialog.setWindowTitle(title);
    QListWidget *list = track_list(dialog, prompt, ids, labels);
    list->setSelectionMode(QAbstractItemView::SingleSelection);
    // The click is preselected as the likely fixed track; the selection mode is set before this so
    // that the row is really selected.
    if (const std::optional<QString> click = wb_.click_edits ? wb_.click_edits->_find_click_track_id() : std::nullopt)
        list->setCurrentRow(int(ids.indexOf(*click)));
    if (run_dialog(dialog) != QDialog::Accepted) return std::nullopt;
    const QList<QListWidgetItem *> chosen = list->selectedItems();
    if (chosen.isEmpty()) return std::nullopt;
    return chosen.first()->data(Qt::UserRole).toString();
}

// Cancel and OK with no track ticked both return an empty list, and the caller treats them the
// same way.
QStringList WorkbenchWarp::_pick_tracks(const QString &title, const QString &prompt) {
    QStringList ids, labels;
    for (const TrackModel &t : wb_.current_song->tracks) {
        ids << t.id;
        labels << _track_label(t.id);
    }
    QStringList ticked;
    const std::optional<WarpGroup> &group = wb_.current_song->warp_group;
    // Starts from the members of the present group, so that it can be adjusted. Without one, all
    // tracks but the click are ticked, which leaves the click as the fixed part.
    if (group && !group->member_track_ids.isEmpty()) {
        ticked = group->member_track_ids;
    } else {
        const std::optional<QString> click = wb_.click_edits ? wb_.click_edits->_find_click_track_id() : std::nullopt;
        for (const QString &id : ids)
            if (!click || id != *click) ticked << id;
    }
    QDialog dialog(&wb_);
    dialog.setWindowTitle(title);
    QListWidget *list = track_list(dialog, prompt, ids, labels);
    for (int i = 0; i < list->count(); ++i) {
        QListWidgetItem *item = list->item(i);
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        item->setCheckState(ticked.contains(ids[i]) ? Qt::Checked : Qt::Unchecked);
    }
    if (run_dialog(dialog) != QDialog::Accepted) return {};
    QStringList out;
    for (int i = 0; i < list->count(); ++i)
        if (list->item(i)->checkState() == Qt::Checked) out << list->item(i)->data(Qt::UserRole).toString();
    return out;
}

void WorkbenchWarp::_on_warp_scope_selected(const QString &key) {
    if (!wb_.warp_controls() || !wb_.current_song) return;
    // The selector already shows what the user picked, so a refused choice has to be set back to
    // the scope in force.
    const auto refuse = [this] { wb_.marker_bar->set_warp_scope_selection(_current_scope_key()); };
    const auto others = [this](const QString &kept) {
        QStringList ids;
        for (const TrackModel &t : wb_.current_song->tracks)
            if (t.id != kept) ids << t.id;
        return ids;
    };
    // Changes what is being edited, not what plays: the group and its members' stem markers stay
    // in place.
    if (key == QLatin1String("song")) {
        wb_.canvas->set_warp_group_mode(false);
        wb_.canvas->set_song_warp_mode(true);
        wb_.marker_bar->set_warp_scope_selection(QStringLiteral("song"));
    } else if (key == QLatin1String("click")) {
        const std::optional<QString> click = wb_.click_edits ? wb_.click_edits->_find_click_track_id() : std::nullopt;
        if (!click) {
            toast_warning(QStringLiteral("No click track"), QStringLiteral("Add or generate a click first, then warp to it."));
            return refuse();
        }
        // Everything but the click becomes a member, so a song with just a click has nothing to
        // warp.
        const QStringList members = others(*click);
        if (members.isEmpty()) {
            toast_warning(QStringLiteral("Nothing to warp"), QStringLiteral("The click is the only track."));
            return refuse();
        }
        _activate_warp_group(members, *click, QStringLiteral("Warp to click"));
    } else if (key == QLatin1String("track")) {
        const std::optional<QString> fixed =
            _pick_track(QStringLiteral("Warp to track"),
                        QStringLiteral("Choose the track to keep FIXED - every other track warps onto it."));
        if (!fixed) return refuse();
        const QStringList members = others(*fixed);
        if (members.isEmpty()) return refuse();
        _activate_warp_group(members, *fixed, QStringLiteral("Warp to %1").arg(_track_label(*fixed)));
    } else if (key == QLatin1String("custom")) {
        // The custom group passes on an empty reference id, which is how _group_scope_key
        // recognises it later.
        const QStringList members = _pick_tracks(QStringLiteral("Custom warp group"),
                                                 QStringLiteral("Choose the tracks to warp together - the rest stay fixed."));
        if (members.isEmpty()) return refuse();
        _activate_warp_group(members, QString(), QStringLiteral("Custom group"));
    } else {
        refuse();
    }
}

// -------------------------------------------------------------------- groups --

WarpState WorkbenchWarp::_capture_warp_state() const {
    // Includes the stem markers of all tracks, not just the group, because activating or editing a
    // group overwrites those of its members.
    WarpState s;
    if (!wb_.current_song) return s;
    s.group = wb_.current_song->warp_group;
    for (const TrackModel &t : wb_.current_song->tracks) s.track_markers[t.id] = t.warp_markers;
    s.pre_roll_ms = layers_pre_roll();
    return s;
}

void WorkbenchWarp::_restore_warp_state(const WarpState &state) {
    if (!wb_.current_song) return;
    std::optional<WarpGroup> group = state.group;
    // Only the group anchors are shifted. The stem markers below go back as they were saved, and
    // since they already hold the translated anchors, the group need not be applied again.
    if (group) group->markers = shifted(group->markers, layers_pre_roll() - state.pre_roll_ms);
    wb_.current_song->warp_group = group;
    // Saved tracks that no longer exist are skipped, and tracks added since keep their own
    // markers.
    for (const auto &[id, markers] : state.track_markers)
        for (const TrackModel &t : wb_.current_song->tracks)
            if (t.id == id) set_track_markers_everywhere(id, markers);
    // Outside group mode the canvas needs nothing here, as _enter_group_editing loads the group
    // from the model on entry.
    if (wb_.canvas->is_warp_group_mode()) {
        if (group && !group->member_track_ids.isEmpty()) {
            wb_.canvas->set_warp_group_mode(true, group->member_track_ids, group->reference_track_id);
            wb_.canvas->set_group_warp_markers(group->markers);
        } else {
            // No group to edit any more: anchors dropped now would go nowhere.
            wb_.canvas->set_warp_group_mode(false);
            wb_.canvas->set_song_warp_mode(true);
            wb_.marker_bar->set_warp_scope_selection(QStringLiteral("song"));
        }
    }
    after_warp_change();
}

void WorkbenchWarp::_enter_group_editing() {
    const std::optional<WarpGroup> &group = wb_.current_song->warp_group;
    if (!group) return;
    // Song editing is switched off first, so the two modes are not on together; the anchors are
    // handed over once the canvas knows the members.
    wb_.canvas->set_song_warp_mode(false);
    wb_.canvas->set_warp_group_mode(true, group->member_track_ids, group->reference_track_id);
    wb_.canvas->set_group_warp_markers(group->markers);
}

void WorkbenchWarp::_apply_warp_group_to_engine() {
    if (!wb_.current_song || !wb_.current_song->warp_group) return;
    const WarpGroup &group = *wb_.current_song->warp_group;
    for (const TrackModel &t : wb_.current_song->tracks) {
        // Goes through the song's tracks, so a member id whose track has been removed has no
        // effect.
        if (!group.member_track_ids.contains(t.id)) continue;
        // The member's start on the absolute timeline: one shared anchor
        // lands on one point for every member, however each is shifted.
        const double offset = double(t.initial_offset_ms) + wb_.calculated_negative_padding;
        // Replaces the markers the member had. With a padding of 2000 ms, a stem with an initial
        // offset of 500 is translated with 2500, and one with an offset of 0 with 2000.
        set_track_markers_everywhere(t.id, group_markers_to_stem(group.markers, offset));
    }
}

// Blank ids are dropped, and if no member is left the present group stays as it is. An empty
// reference id is allowed and means a custom group.
void WorkbenchWarp::_activate_warp_group(const QStringList &member_ids, const QString &reference_id,
                                         const QString &label) {
    if (!wb_.current_song) return;
    QStringList members;
    for (const QString &id : member_ids)
        if (!id.isEmpty()) members << id;
    if (members.isEmpty()) return;
    // No coalescing key is given, unlike for anchor changes, as choosing a group is a step of its
    // own.
    wb_._edit<WarpState>(
        QStringLiteral("Warp group"), [this] { return _capture_warp_state(); },
        [this](const WarpState &s) { _restore_warp_state(s); },
        [&] {
            // Copied, because the song's group is overwritten below while the old members are
            // still needed.
            const std::optional<WarpGroup> previous = wb_.current_song->warp_group;
            WarpGroup group;
            group.member_track_ids = members;
            group.reference_track_id = reference_id;
            group.label = label;
            // One group per song: the same members keep their anchors, others start without.
            if (previous) {
                // Compared as sets, so the order does not matter: A, B counts as the same group as
                // B, A. The reference is not compared, so anchors are also kept when only the
                // fixed track changes.
                const QSet<QString> old_set(previous->member_track_ids.begin(), previous->member_track_ids.end());
                if (old_set == QSet<QString>(members.begin(), members.end())) group.markers = previous->markers;
            }
            wb_.current_song->warp_group = group;
            // Tracks leaving the group lose their stem markers, which hold the old group's anchors
            // and would otherwise go on warping them.
            if (previous)
                for (const QString &id : previous->member_track_ids)
                    if (!members.contains(id)) set_track_markers_everywhere(id, {});
            _enter_group_editing();
            // Comes after the new group is in the model, since it reads members and anchors from
            // there.
            _apply_warp_group_to_engine();
        });
    toast_info(label.isEmpty() ? QStringLiteral("Warp group") : label,
               QStringLiteral("Double-click the timeline to drop an anchor, then drag it to line the members up with "
                              "the fixed reference. Turn on Snap to lock to clicks."));
}

void WorkbenchWarp::_on_warp_group_markers_changed(const std::vector<WarpMarker> &markers) {
    if (!wb_.current_song || !wb_.current_song->warp_group) return;
    try {
        const WarpGroup &group = *wb_.current_song->warp_group;
        // The group's label names the undo step, for example "Warp to click". It is copied before
        // the edit starts.
        const QString label = group.label.isEmpty() ? QStringLiteral("Warp group") : group.label;
        wb_._edit<WarpState>(
            label, [this] { return _capture_warp_state(); }, [this](const WarpState &s) { _restore_warp_state(s); },
            [&] {
                // The shared anchors are stored first and then translated for all members, so one
                // dragged anchor moves the whole group in a single step.
                wb_.current_song->warp_group->markers = markers;
                _apply_warp_group_to_engine();
                after_warp_change();
            },
            QStringLiteral("warp-group"));
    } catch (const std::exception &e) {
        qCWarning(lcWorkbench, "Warp-group marker change failed: %s", e.what());
    }
}

// --------------------------------------------------------- pre-roll changes --

void WorkbenchWarp::shift_song_layers(double from_ms, double to_ms) {
    // Moves what is placed on the timeline when the pre-roll changes: going from 2000 to 3500 adds
    // 1500 to the song anchors, the group anchors and the normalisation ticks. It records no undo
    // step and saves nothing itself. Snapshots taken earlier stay usable because they carry their
    // own pre-roll.
    if (!wb_.current_song) return;
    const double delta = to_ms - from_ms;
    if (delta == 0.0) return;
    SongModel &song = *wb_.current_song;
    // Without song anchors there is nothing to move, so canvas and engine are left alone.
    if (!song.song_warp_markers.empty()) {
        song.song_warp_markers = shifted(song.song_warp_markers, delta);
        wb_.canvas->set_song_warp_markers(song.song_warp_markers);
        WorkbenchSpeed::send_warp(wb_, WorkbenchSpeed::WarpSetting::SongMarkers);
        wb_.notify_song_layer_changed();
    }
    // The members move with the pre-roll too, so their own markers (content
    // time) stay as they are.
    if (song.warp_group && !song.warp_group->markers.empty()) {
        song.warp_group->markers = shifted(song.warp_group->markers, delta);
        // Only the canvas needs the moved anchors; the stem markers made from them do not change.
        wb_.canvas->set_group_warp_markers(song.warp_group->markers);
    }
    if (song.tempo_norm) {
        // The ticks are moved in the model before the layer is pushed, so that canvas and engine
        // receive the shifted version.
        song.tempo_norm->shift_ticks(delta);
        if (wb_.tempo_norm_edits) wb_.tempo_norm_edits->_push_tempo_norm_state();
    }
}

} // namespace qv
