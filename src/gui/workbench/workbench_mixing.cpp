/*
 * Carries edits from the lane headers, the channel strip and the dim controls into the open song
 * and the playback engine. A lane edit takes a snapshot of the track properties, changes the
 * model, refreshes what shows or plays it, saves, and builds its undo step from the snapshot. The
 * channel strip stretches that order over the popover's life: snapshot at opening, save and undo
 * step at closing. EQ gains go a longer way, through a pending slot and a debounce timer into a
 * numbered background job. Tracks are found by id at the time of use, since the song can change
 * between two events.
 */
#include "gui/workbench/workbench_mixing.h"

#include "core/app/timer_scheduler.h"
#include "core/model/st4_song_details.h"
#include "gui/timeline/timeline_canvas.h"
#include "gui/widgets/channel_strip.h"
#include "gui/workbench/marker_toolbar.h"
#include "gui/workbench/workbench_cuts.h"
#include "gui/workbench/workbench_speed.h"
#include "gui/workbench/workbench_widget.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLoggingCategory>
#include <QPushButton>
#include <QSettings>

#include <cmath>

namespace qv {

Q_DECLARE_LOGGING_CATEGORY(lcWorkbench)

WorkbenchMixing::WorkbenchMixing(WorkbenchWidget &wb) : QObject(&wb), wb_(wb) {}

WorkbenchMixing::~WorkbenchMixing() = default;

// The flag goes up first, so a gain change that still arrives is refused by _schedule_eq_apply()
// and starts no new timer. An EQ job already handed to the pool is not recalled here.
void WorkbenchMixing::shutdown() {
    shut_down_ = true;
    if (_eq_debounce) wb_.timers().cancel(std::exchange(_eq_debounce, 0));
    _eq_pending.reset();
}

// Returns a pointer into the song's own track list, or null without a song or a match. Look the
// track up again for later use: a reorder or a reload shifts or clears the entries.
TrackModel *WorkbenchMixing::track(const QString &track_id) {
    if (!wb_.current_song) return nullptr;
    for (TrackModel &t : wb_.current_song->tracks)
        if (t.id == track_id) return &t;
    return nullptr;
}

// The override is looked up by filename, not by track id; the pitch toggle of the channel strip
// writes under the same key, so the two must stay in step.
bool WorkbenchMixing::_track_pitch_follows(const TrackModel &track) const {
    const St4SongDetails *details = wb_.current_song ? &wb_.current_song->st4_details : nullptr;
    std::optional<St4TrackOverride> override_;
    if (details) override_ = details->track_override_for(track.filename);
    return resolved_transpose(role_value(track.role), override_);
}

// ------------------------------------------------------ lane header controls --

void WorkbenchMixing::_on_track_state_changed(const QString &track_id, bool mute, bool solo) {
    if (!wb_.current_song) return;
    // Mute comes first in the wording: with both flags on, the step reads "Mute track". The last
    // text covers both flags being off.
    const QString description = mute ? QStringLiteral("Mute track")
                                : solo ? QStringLiteral("Solo track")
                                       : QStringLiteral("Unmute track");
    // Must come before the model changes, as the undo command below takes its earlier state from
    // it.
    const TrackPropsSnapshot before = wb_._capture_track_props_snapshot();
    if (TrackModel *t = track(track_id)) {
        t->mute = mute;
        t->is_solo = solo;
    }
    wb_.update_mixer_state();
    wb_.save_project_only();
    wb_._push_track_props_command(description, before);
}

void WorkbenchMixing::_on_track_role_changed(const QString &track_id, const QString &role) {
    if (!wb_.current_song) return;
    const TrackPropsSnapshot before = wb_._capture_track_props_snapshot();
    // A text that names no role makes the track Other; the step still quotes it.
    const TrackRole resolved = role_from_value(role).value_or(TrackRole::OTHER);
    if (TrackModel *t = track(track_id)) t->role = resolved;
    // The lane keeps a copy of the role as text, so changing the model alone would leave the
    // canvas drawing the old one.
    for (auto &lane : wb_.canvas->state()._tracks)
        if (lane->track_id == track_id) lane->role = role_value(resolved);
    wb_.canvas->update_scene();
    if (WarpControls *warp = wb_.warp_controls())
        warp->set_track_role(track_id, resolved);
    wb_.save_project_only();
    wb_._push_track_props_command(QStringLiteral("Change track role to ") + role, before);
}

void WorkbenchMixing::_on_track_keep_changed(const QString &track_id, bool keep) {
    if (!wb_.current_song) return;
    const TrackPropsSnapshot before = wb_._capture_track_props_snapshot();
    if (TrackModel *t = track(track_id)) t->keep = keep;
    for (auto &lane : wb_.canvas->state()._tracks)
        if (lane->track_id == track_id) lane->keep = keep;
    wb_.canvas->update_scene();
    wb_.save_project_only();
    wb_._push_track_props_command(keep ? QStringLiteral("Keep track") : QStringLiteral("Unkeep track"), before);
}

// ------------------------------------------------------------ channel strip --

void WorkbenchMixing::_on_channel_edit_requested(const QString &track_id, const QPoint &global_pos) {
    if (!wb_.current_song) return;
    TrackModel *t = track(track_id);
    if (!t) return;
    // Taken once at opening and handed to the closed handler. Volume moved to -3 dB, then to -5
    // dB, then a pan change are therefore undone together.
    const TrackPropsSnapshot before = wb_._capture_track_props_snapshot();
    const QString title = t->filename.isEmpty() ? role_value(t->role) : t->filename;
    std::optional<bool> follow;
    // Stays empty while warp is off, which tells the popover that there is no pitch-follow state
    // to show.
    if (wb_.warp_enabled) follow = _track_pitch_follows(*t);
    auto *pop = new ChannelStripPopover(title, t->volume_db, t->pan, t->mute, t->is_solo, &wb_,
                                        std::vector<double>(t->eq_gains.begin(), t->eq_gains.end()), follow);
    pop->setAttribute(Qt::WA_DeleteOnClose);
    // Each handler finds the track again: the song may have changed under an open popover.
    const auto with_track = [this, track_id](auto fn) {
        // Passes the track just found, followed by the signal's own arguments, to the handler. If
        // the id no longer matches a track, the signal is dropped.
        return [this, track_id, fn](auto... args) {
            if (TrackModel *tr = track(track_id)) fn(*tr, args...);
        };
    };
    connect(pop, &ChannelStripPopover::volumeChanged, this, with_track([this](TrackModel &tr, double db) {
                tr.volume_db = db;
                wb_.update_mixer_state();
            }));
    connect(pop, &ChannelStripPopover::panChanged, this, with_track([this](TrackModel &tr, double pan) {
                tr.pan = pan;
                wb_.update_mixer_state();
            }));
    connect(pop, &ChannelStripPopover::muteToggled, this, with_track([this](TrackModel &tr, bool on) {
                tr.mute = on;
                wb_.update_mixer_state();
            }));
    connect(pop, &ChannelStripPopover::soloToggled, this, with_track([this](TrackModel &tr, bool on) {
                tr.is_solo = on;
                wb_.update_mixer_state();
            }));
    connect(pop, &ChannelStripPopover::eqChanged, this,
            with_track([this](TrackModel &tr, const QList<double> &gains) {
                // Stops at the shorter of the two lists: with two gains sent, the first two bands
                // change and the others keep their values.
                for (size_t i = 0; i < tr.eq_gains.size() && i < size_t(gains.size()); ++i)
                    tr.eq_gains[i] = gains[qsizetype(i)];
                _schedule_eq_apply(tr.id);
            }));
    connect(pop, &ChannelStripPopover::resetRequested, this, with_track([this](TrackModel &tr) {
                tr.volume_db = 0.0;
                tr.pan = 0.0;
                tr.eq_gains = {0.0, 0.0, 0.0, 0.0};
                // A reset is a single action, not a drag, so its gains skip the debounce; a timer
                // left from an earlier drag is cancelled on the way.
                _schedule_eq_apply(tr.id, true);
                wb_.update_mixer_state();
            }));
    connect(pop, &ChannelStripPopover::pitchFollowToggled, this, with_track([this](TrackModel &tr, bool follow) {
                // A track was found, and track() finds none without a song, so current_song is set
                // here.
                St4SongDetails &details = wb_.current_song->st4_details;
                details.tracks[tr.filename].transpose = follow;
                WorkbenchSpeed::send_warp(wb_, WorkbenchSpeed::WarpSetting::StemPitchFollow, tr.id);
                if (wb_._cuts_applied_to_mixer && wb_.cut_edits) wb_.cut_edits->_debounce_cut_rebake();
            }));
    const quint64 token = wb_.song_token();
    connect(pop, &ChannelStripPopover::closed, this, [this, before, token] {
        // A popover of an earlier song records nothing on this one.
        if (!wb_.current_song || wb_.song_token() != token) return;
        wb_.save_project_only();
        wb_._push_track_props_command(QStringLiteral("Channel strip"), before);
    });
    // QPoint counts (0, 0) as null, so that position means "not given" and the popover stays where
    // Qt puts it.
    if (!global_pos.isNull()) pop->move(global_pos);
    pop->show();
    _channel_popover = pop;
}

// ----------------------------------------------------------------- EQ apply --

void WorkbenchMixing::_schedule_eq_apply(const QString &track_id, bool immediate) {
    if (shut_down_) return;
    TrackModel *t = track(track_id);
    if (!t) return;
    // The gains are copied now, so the later flush does not read the model again.
    _eq_pending = PendingEq{track_id, EqGains(t->eq_gains.begin(), t->eq_gains.end())};
    // Each request restarts the wait: calls at 0, 100 and 200 ms give one flush at about 350 ms.
    // Setting the handle to 0 marks that no timer is running.
    if (_eq_debounce) wb_.timers().cancel(std::exchange(_eq_debounce, 0));
    if (immediate) {
        _flush_eq();
        return;
    }
    QPointer<WorkbenchMixing> self(this);
    _eq_debounce = wb_.timers().single_shot(EQ_DEBOUNCE_MS, [self] {
        if (!self) return;
        self->_eq_debounce = 0;
        self->_flush_eq();
    });
}

void WorkbenchMixing::_flush_eq() {
    if (!_eq_pending) return;
    // The slot is emptied before the job is queued, so a second flush without a new request does
    // nothing.
    const PendingEq pending = std::move(*_eq_pending);
    _eq_pending.reset();
    // Applies run on the workbench's pool and may overlap; the per-track
    // sequence and the serialised apply make the engine end with the gains
    // requested last, whichever filter finishes first.
    std::shared_ptr<EqSequence> seq = wb_.eq_sequence_shared();
    // Numbered here, on the GUI thread, so the numbers follow the order of the requests and not
    // the order in which pool threads pick up the jobs.
    const quint64 n = seq->bump(pending.track_id);
    PlaybackEngine *engine = wb_.mixer;
    // The job captures the engine, the shared sequence and its own copy of the gains, but not this
    // object, which may be gone by the time it runs.
    wb_.run_background([engine, seq, n, pending] {
        seq->apply_if_current(pending.track_id, n, [&] {
            try {
                engine->set_track_eq(pending.track_id, pending.gains);
            } catch (...) {
                qCWarning(lcWorkbench, "EQ apply failed for track %s", qUtf8Printable(pending.track_id));
            }
        });
    });
}

// ------------------------------------------------------------------ reorder --

void WorkbenchMixing::move_track(int from_idx, int to_idx) {
    // The target is the index after removal. Moving 0 to 2 in A B C D gives B C D, then B C A D;
    // moving 2 to 0 restores A B C D, which is what undo relies on. Neither the song nor the range
    // is checked here.
    auto &tracks = wb_.current_song->tracks;
    TrackModel moved = tracks[size_t(from_idx)];
    tracks.erase(tracks.begin() + from_idx);
    tracks.insert(tracks.begin() + to_idx, std::move(moved));
}

void WorkbenchMixing::_on_tracks_reordered(int from_idx, int to_idx) {
    if (!wb_.current_song) return;
    const int n = int(wb_.current_song->tracks.size());
    if (from_idx == to_idx || from_idx < 0 || to_idx < 0 || from_idx >= n || to_idx >= n) return;
    // The canvas has already moved its lane; the engine's stem order stays.
    move_track(from_idx, to_idx);
    QPointer<WorkbenchMixing> self(this);
    // The first callback is empty because the move is already done. The second undoes it with the
    // indices swapped and the third redoes it; both must move the canvas lane as well, since no
    // drag has done so.
    wb_._edit_with_callbacks(
        QStringLiteral("Reorder tracks"), [] {},
        [self, from_idx, to_idx] {
            if (!self || !self->wb_.current_song) return;
            self->wb_.canvas->move_track(to_idx, from_idx);
            self->move_track(to_idx, from_idx);
        },
        [self, from_idx, to_idx] {
            if (!self || !self->wb_.current_song) return;
            self->wb_.canvas->move_track(from_idx, to_idx);
            self->move_track(from_idx, to_idx);
        });
}

// ---------------------------------------------------------------------- dim --

double WorkbenchMixing::dim_level_from_text(const QString &text) {
    QString t = text;
    t.remove(QStringLiteral(" dB"));
    bool ok = false;
    const double level = t.trimmed().toDouble(&ok);
    return ok && std::isfinite(level) ? level : DEFAULT_DIM_DB;
}

void WorkbenchMixing::_update_dim_state() {
    MarkerToolbar *bar = wb_.marker_bar;
    // Works from the three controls together, so nothing is sent to the engine until all of them
    // exist.
    if (!bar || !bar->btn_dim || !bar->combo_dim_db || !bar->chk_dim_click) return;
    const bool enabled = bar->btn_dim->isChecked();
    const double level = dim_level_from_text(bar->combo_dim_db->currentText());
    const bool dim_click = bar->chk_dim_click->isChecked();
    wb_.mixer->set_dim_state(enabled, level);
    wb_.mixer->set_dim_click(dim_click);
    // The click choice is stored; the dim switch and its level go to the engine alone.
    QSettings().setValue(QStringLiteral("wb_dim_click"), dim_click);
}

} // namespace qv
