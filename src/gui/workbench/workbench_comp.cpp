/*
 * Makes a track's comp regions audible. In "mute" mode the track in the engine is swapped for a
 * copy silenced in its regions; in other modes the track keeps its full audio and a second engine
 * track, the backing track, plays the regions alone. The comp slots change the model first and
 * then call _resync_comp_playback, which rebuilds the engine's audio from the model and copies the
 * comp state to the canvas lane. While the cuts are applied to the mixer, audio swaps are left to
 * a debounced rebake.
 */
#include "gui/workbench/workbench_comp.h"

#include "core/engine/playback_engine.h"
#include "core/export/audio_processor.h"
#include "gui/timeline/timeline_canvas.h"
#include "gui/workbench/workbench_cuts.h"
#include "gui/workbench/workbench_mixing.h"
#include "gui/workbench/workbench_widget.h"

#include <algorithm>

namespace qv {

WorkbenchComp::WorkbenchComp(WorkbenchWidget &wb) : QObject(&wb), wb_(wb) {}

// Gives a pointer into the song's own track list, or null without a song or a match. Callers look
// the track up again after calls that may have changed the list.
TrackModel *WorkbenchComp::track(const QString &track_id) {
    if (!wb_.current_song) return nullptr;
    for (TrackModel &t : wb_.current_song->tracks)
        if (t.id == track_id) return &t;
    return nullptr;
}

bool WorkbenchComp::engine_has(const QString &id) const {
    const std::vector<QString> ids = wb_.mixer->track_ids();
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// The engine's timeline starts earlier by the padding, so the padding is added to the track's own
// offset, cut to whole ms: an offset of 200 with a padding of 1000.7 gives 1200.
double WorkbenchComp::engine_offset(const TrackModel &t) const {
    return double(t.initial_offset_ms + qint64(wb_.calculated_negative_padding));
}

// True tells the caller to leave the engine alone, because its tracks now hold cut audio that an
// uncut stem must not replace. This holds even when there is no cut_edits to ask for the rebake.
bool WorkbenchComp::defer_to_rebake() {
    if (!wb_._cuts_applied_to_mixer) return false;
    if (wb_.cut_edits) wb_.cut_edits->_debounce_cut_rebake();
    return true;
}

// ------------------------------------------------------------------- slots --

void WorkbenchComp::_on_track_comp_toggled(const QString &track_id, bool enabled, const QString &mode) {
    // Checked before the snapshot, so an unknown id leaves no undo step. The snapshot must come
    // before the first change to the model, as it is the undo step's "before" state.
    if (!track(track_id)) return;
    const TrackPropsSnapshot before = wb_._capture_track_props_snapshot();
    TrackModel *t = track(track_id);
    t->comp_enabled = enabled;
    t->comp_mode = mode.isEmpty() ? QStringLiteral("keep") : mode;
    // Switching comp off discards the regions, so switching it on again starts with none.
    if (!enabled) t->comp_regions.clear();
    _resync_comp_playback(track_id);
    wb_.save_project_only();
    wb_._push_track_props_command(enabled ? QStringLiteral("Comp on (%1)").arg(t->comp_mode) : QStringLiteral("Comp off"),
                                  before);
}

void WorkbenchComp::_on_track_comp_regions_changed(const QString &track_id, const qv::CompRegionMsList &regions) {
    if (!wb_.current_song) return;
    // Handle drags of one track within 2 s merge into one step.
    wb_._edit_track_props(
        QStringLiteral("Edit comp regions"),
        [&] {
            TrackModel *t = track(track_id);
            if (!t) return;
            // The regions arrive as a whole list and replace the old one in the order given;
            // build_backing_audio sorts its own copy.
            t->comp_regions.clear();
            for (const auto &[start, end] : regions) t->comp_regions.push_back(CompRegion{start, end});
            _resync_comp_playback(track_id);
        },
        QStringLiteral("comp-regions:") + track_id);
}

void WorkbenchComp::_on_track_bt_mute_toggled(const QString &track_id, bool muted) {
    // set_track_state takes both flags at once, so the lane's solo is read and passed along
    // unchanged. The flags live on the canvas lane, not in the track model.
    bool solo = false;
    for (const auto &lane : wb_.canvas->state()._tracks)
        if (lane->track_id == track_id) {
            lane->bt_muted = muted;
            solo = lane->bt_solo;
            break;
        }
    wb_.mixer->set_track_state(backing_id(track_id), muted, solo);
}

void WorkbenchComp::_on_track_bt_solo_toggled(const QString &track_id, bool solo) {
    bool muted = false;
    for (const auto &lane : wb_.canvas->state()._tracks)
        if (lane->track_id == track_id) {
            lane->bt_solo = solo;
            muted = lane->bt_muted;
            break;
        }
    wb_.mixer->set_track_state(backing_id(track_id), muted, solo);
}

// ---------------------------------------------------------------- playback --

void WorkbenchComp::_resync_comp_playback(const QString &track_id) {
    TrackModel *t = track(track_id);
    if (!t) return;
    const std::vector<CompRegion> regions = t->comp_regions;
    // Each branch undoes what another mode may have left in the engine, so switching between modes
    // needs no separate cleanup.
    if (!t->comp_enabled) {
        _remove_backing_track(track_id);
        _restore_original_track_audio(track_id);
    } else if (t->comp_mode == QLatin1String("mute")) {
        _remove_backing_track(track_id);
        if (!regions.empty()) _update_muted_track_audio(track_id, regions);
        else _restore_original_track_audio(track_id);
    } else {
        // The full audio goes back first, since the track may still be playing the silenced copy
        // from "mute" mode.
        _restore_original_track_audio(track_id);
        if (!regions.empty()) _update_backing_track_audio(track_id, regions);
        else _remove_backing_track(track_id);
    }
    t = track(track_id);
    if (!t) return;
    for (auto &lane : wb_.canvas->state()._tracks) {
        if (lane->track_id != track_id) continue;
        lane->comp_enabled = t->comp_enabled;
        lane->comp_mode = t->comp_mode;
        lane->comp_regions.clear();
        // The lane counts in samples at its own rate: 1500 ms at 44100 Hz becomes 66150. Fractions
        // are cut off.
        for (const CompRegion &r : t->comp_regions)
            lane->comp_regions.push_back(CompRegionData{int64_t(r.start_ms / 1000.0 * lane->sample_rate),
                                                        int64_t(r.end_ms / 1000.0 * lane->sample_rate)});
        lane->invalidate_cache();
    }
    wb_.update_mixer_state();
}

// The result is as long as the source and silent outside the regions, so the backing track can use
// the same offset as its parent.
AudioSegment WorkbenchComp::build_backing_audio(const AudioSegment &source, const std::vector<CompRegion> &regions) {
    const qint64 total = source.length_ms();
    AudioSegment out = source.silence_like(total);
    std::vector<CompRegion> sorted = regions;
    std::sort(sorted.begin(), sorted.end(),
              [](const CompRegion &a, const CompRegion &b) { return a.start_ms < b.start_ms; });
    for (const CompRegion &r : sorted) {
        // Both ends are held inside the audio. With a total of 10000 ms, a region 9500 to 12000
        // becomes 9500 to 10000, while 12000 to 13000 collapses to nothing and is skipped below,
        // as is a reversed one.
        const qint64 start = std::clamp<qint64>(r.start_ms, 0, total);
        const qint64 end = std::clamp<qint64>(r.end_ms, 0, total);
        if (end <= start) continue;
        AudioSegment piece = source.slice_ms(start, end);
        // The fades soften the jump between silence and audio at the region's edges. Pieces no
        // longer than BACKING_FADE_MIN_MS are left unfaded.
        if (end - start > BACKING_FADE_MIN_MS) piece = piece.fade_in(BACKING_FADE_MS).fade_out(BACKING_FADE_MS);
        out = out.overlay(piece, start);
    }
    return out;
}

void WorkbenchComp::_update_backing_track_audio(const QString &track_id, const std::vector<CompRegion> &regions) {
    TrackModel *t = track(track_id);
    if (!t || !wb_._loaded_audio.contains(track_id)) return;
    if (regions.empty()) {
        _remove_backing_track(track_id);
        return;
    }
    // Stored before the deferral check, so _backing_track_audio is current even when the engine is
    // left to the rebake.
    wb_._backing_track_audio[track_id] = build_backing_audio(wb_._loaded_audio.value(track_id), regions);
    if (defer_to_rebake()) return;
    const QString id = backing_id(track_id);
    // The sub-lane's own mute, solo, volume and pan survive the rebuild.
    const StemLiveState kept = wb_.mixer->track_live_state(id).value_or(StemLiveState{});
    if (engine_has(id)) wb_.mixer->remove_track(id);
    // A bare model: no role (never a click stem), no click edits, no stretch, no warp.
    TrackModel sub(t->filepath, t->filename, TrackRole::OTHER, t->bus_id);
    sub.id = id;
    sub.initial_offset_ms = t->initial_offset_ms;
    sub.stretch_ratio = 1.0;
    // Click edits are switched off here because the loaded audio the regions were cut from already
    // carries them.
    if (!wb_._add_stem_to_engine(sub, wb_._backing_track_audio.value(track_id), false)) return;
    wb_.mixer->update_track_offset(id, engine_offset(*t));
    wb_.mixer->set_track_state(id, kept.mute, kept.solo, kept.volume, kept.pan);
}

void WorkbenchComp::_update_muted_track_audio(const QString &track_id, const std::vector<CompRegion> &regions) {
    TrackModel *t = track(track_id);
    if (!t || !wb_._loaded_audio.contains(track_id)) return;
    if (regions.empty()) {
        _restore_original_track_audio(track_id);
        return;
    }
    MsRegions ms;
    for (const CompRegion &r : regions) ms.emplace_back(r.start_ms, r.end_ms);
    // The regions are in the displayed audio, which already carries the
    // click's edits: the engine takes the silenced copy as it is, so the
    // edits are not applied a second time.
    const AudioSegment muted = build_comp_muted_audio(wb_._loaded_audio.value(track_id), ms);
    // An entry in _original_audio means the loaded audio differs from the unedited stem by its
    // click edits. Such a track passes false for apply_click_edits, others pass true.
    const bool edited = wb_._original_audio.contains(track_id);
    _replace_track_in_mixer(track_id, muted, *t, !edited);
}

void WorkbenchComp::_restore_original_track_audio(const QString &track_id) {
    TrackModel *t = track(track_id);
    if (!t || !wb_._loaded_audio.contains(track_id)) return;
    // The opposite route to the muted copy: it starts from the unedited stem and has the engine
    // apply the click edits, so they are still applied exactly once.
    auto stem = wb_._unedited_stem(*t);
    _replace_track_in_mixer(track_id, stem->audio, *t, true, std::move(stem->floats));
}

void WorkbenchComp::_remove_backing_track(const QString &track_id) {
    // May be called when no backing track exists. Unlike the audio swaps, the removal is not
    // deferred while cuts are applied.
    const QString id = backing_id(track_id);
    if (engine_has(id)) wb_.mixer->remove_track(id);
    wb_._backing_track_audio.remove(track_id);
}

void WorkbenchComp::_replace_track_in_mixer(const QString &track_id, const AudioSegment &audio,
                                            const TrackModel &model, bool apply_click_edits,
                                            SharedFloatAudio prepared) {
    if (defer_to_rebake()) return;
    // Read before the swap and put back after it, so the user's mute, solo, volume and pan
    // survive. A track the engine does not know yet gets the defaults.
    const StemLiveState kept = wb_.mixer->track_live_state(track_id).value_or(StemLiveState{});
    TrackModel copy = model;  // the model may live in the list the engine call reads
    // Before the swap: the stem takes its first form with the pitch it keeps.
    if (WarpControls *warp = wb_.warp_controls())
        if (wb_.mixing) warp->set_track_pitch_follow(track_id, wb_.mixing->_track_pitch_follows(copy));
    // In one step, at its place: the stem plays what it played until then.
    const double offset = engine_offset(copy);
    // The copy carries the padded offset into the swap. With the model's bare offset the stem
    // would be placed too early by the padding until update_track_offset ran.
    copy.initial_offset_ms = qint64(offset);
    if (!wb_._add_stem_to_engine(copy, audio, apply_click_edits, false, std::move(prepared), true)) return;
    wb_.mixer->update_track_offset(track_id, offset);
    wb_.mixer->set_track_state(track_id, kept.mute, kept.solo, kept.volume, kept.pan);
    // The comp mute is kept apart from the normal mute and is not covered by set_track_state, so
    // it needs its own call.
    wb_.mixer->set_track_comp_muted(track_id, kept.comp_muted);
}

void WorkbenchComp::_update_track_audio(const QString &track_id, const AudioSegment &audio) {
    TrackModel *t = track(track_id);
    if (!t) return;
    // The model takes the new length even when the swap itself is deferred to the rebake.
    t->duration_ms = audio.length_ms();
    _replace_track_in_mixer(track_id, audio, *t);
}

} // namespace qv

// Lets the widget's other code ask for a resync; it does nothing while comp_edits is not set.
void qv::WorkbenchWidget::_resync_comp_playback(const QString &track_id) {
    if (comp_edits) comp_edits->_resync_comp_playback(track_id);
}
