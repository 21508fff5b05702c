/*
 * Handles the song's click and the timing built on it: finding ticks, shifting tracks, placing the
 * title and count-in markers, editing bars or double-time, and generating a click. Slow work goes
 * to run_background on copies, and its result is posted to the GUI thread, where it is taken only
 * if the song token still matches. Audio edits are remade from the unedited stem in
 * _original_audio, while _loaded_audio holds the edited one. Undo steps are pushed after a change
 * is in place and replay stored offsets or an ExtraBarSnapshot.
 */
#include "gui/workbench/workbench_click.h"

#include "core/app/task_manager.h"
#include "core/dsp/click_tools.h"
#include "core/engine/audio_engine.h"
#include "core/util/background_release.h"
#include "core/guidevoice/guide_cues.h"
#include "core/guidevoice/guide_voice.h"
#include "core/util/json.h"
#include "gui/timeline/lane_ops.h"
#include "gui/timeline/timeline_canvas.h"
#include "gui/workbench/action_bar.h"
#include "gui/workbench/workbench_cuts.h"
#include "gui/workbench/workbench_guides.h"
#include "gui/workbench/workbench_markers.h"
#include "gui/workbench/workbench_widget.h"

#include <QCoreApplication>
#include <QPointer>
#include <QSettings>
#include <QPushButton>
#include <QSignalBlocker>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace qv {

WorkbenchClick::WorkbenchClick(WorkbenchWidget &wb) : QObject(&wb), wb_(wb) {}

// The pointer goes into the song's track vector and dies when that grows, as when
// _put_generated_click appends a track. Look the track up again after such a step.
TrackModel *WorkbenchClick::track(const QString &track_id) {
    if (!wb_.current_song) return nullptr;
    for (TrackModel &t : wb_.current_song->tracks)
        if (t.id == track_id) return &t;
    return nullptr;
}

QString WorkbenchClick::track_name(const TrackModel &track) {
    return track.filename.isEmpty() ? role_value(track.role) : track.filename;
}

// ------------------------------------------------------------ click and drums --

std::optional<QString> WorkbenchClick::_find_click_track_id() const {
    if (!wb_.current_song) return std::nullopt;
    // The first match in song order wins, and the file name counts as much as the role: a file
    // named Clicker.wav is taken whatever role it has.
    for (const TrackModel &t : wb_.current_song->tracks)
        if (t.filename.toLower().contains(QLatin1String("click")) || t.role == TrackRole::CLICK) return t.id;
    return std::nullopt;
}

const TrackModel *WorkbenchClick::_find_drums_track() const {
    if (!wb_.current_song) return nullptr;
    for (const TrackModel &t : wb_.current_song->tracks)
        if (t.role == TrackRole::DRUMS || t.filename.toLower().contains(QLatin1String("drum"))) return &t;
    return nullptr;
}

// Times are in ms from the file's first sample, not on the timeline; callers add the track's
// offset. One pass finds the loudest sample, a second takes what exceeds 15 percent of it as
// ticks, more than 100 ms apart. Empty or silent audio gives an empty list, which also keeps the
// peak from dividing by zero.
std::vector<qint64> WorkbenchClick::_detect_clicks(const AudioSegment &whole, std::optional<qint64> max_ms) {
    std::vector<qint64> ticks;
    // With a limit only its span is read: its loudest sample sets the
    // threshold, so a louder ending cannot hide the count-in.
    const AudioSegment audio = max_ms ? whole.first_ms(detection_span_ms(*max_ms)) : whole;
    const int64_t frames = audio.frame_count();
    const int channels = audio.channels();
    const int rate = audio.frame_rate();
    if (frames <= 0 || channels <= 0 || rate <= 0) return ticks;
    // Mono as the integer mean of the channels.
    std::vector<double> mono(size_t(frames), 0.0);
    double peak = 0.0;
    for (int64_t f = 0; f < frames; ++f) {
        double sum = 0.0;
        for (int c = 0; c < channels; ++c) sum += audio.sample(f, c);
        mono[size_t(f)] = std::abs(sum / channels);
        peak = std::max(peak, mono[size_t(f)]);
    }
    if (peak <= 0.0) return ticks;
    const int64_t spacing = int64_t(0.1 * rate);
    // Starting one spacing back lets a tick be taken from frame 1 on, which is still 0 ms. At
    // 44100 Hz the spacing is 4410 frames.
    int64_t last = -spacing;
    for (int64_t f = 0; f < frames; ++f) {
        if (mono[size_t(f)] / peak <= 0.15) continue;
        if (f - last <= spacing) continue;
        // The gap is measured from the last tick taken, not from the last loud sample. A sound
        // that stays over the threshold for 250 ms therefore gives ticks at about 0, 100 and 200
        // ms.
        last = f;
        const qint64 ms = qint64(f * 1000 / rate);
        ticks.push_back(ms);
        // The check comes after the tick is stored, so the list can end with one tick beyond the
        // limit.
        if (max_ms && ms > *max_ms) break;
    }
    return ticks;
}

// The tail is read on top of the limit, and a negative limit counts as 0, so the span is never
// shorter than the tail.
qint64 WorkbenchClick::detection_span_ms(qint64 max_ms) { return std::max<qint64>(0, max_ms) + DETECTION_TAIL_MS; }

// ------------------------------------------------------------------ offsets --

double WorkbenchClick::time_shift_bar_ms(double bpm) {
    // Only a missing or zero tempo means 120; a damaged negative one takes the floor of 20.
    const double tempo = bpm != 0.0 && std::isfinite(bpm) ? bpm : 120.0;
    // Four beats of 60000 / tempo ms: 120 gives 2000 ms. The floor of 20 keeps a bar from
    // exceeding 12000 ms.
    return 240000.0 / std::max(20.0, tempo);
}

qint64 WorkbenchClick::_track_offset_ms(const QString &track_id) const {
    if (!wb_.current_song) return 0;
    for (const TrackModel &t : wb_.current_song->tracks)
        if (t.id == track_id) return t.initial_offset_ms;
    return 0;
}

qint64 WorkbenchClick::track_length_ms(const TrackModel &t) const {
    // Loaded audio goes before the stored duration, as its length includes any added bars. The
    // stored value only serves until the stem has loaded.
    if (wb_._loaded_audio.contains(t.id)) return wb_._loaded_audio.length_ms(t.id);
    return qint64(t.duration_ms);
}

void WorkbenchClick::set_lane_offset(const QString &track_id, qint64 offset_ms) {
    const int rate = wb_.canvas->state()._sample_rate;
    for (auto &lane : wb_.canvas->state()._tracks) {
        if (lane->track_id != track_id) continue;
        // Touches the canvas lane only; the model and the engine are set by the callers. 1500 ms
        // at 44100 Hz becomes 66150 samples, and fractions are cut off toward zero.
        lane->offset_samples = int64_t(double(offset_ms) / 1000.0 * rate);
        lane->invalidate_cache();
    }
}

void WorkbenchClick::_recalculate_canvas_total_samples() {
    lanes::recompute_total_full(wb_.canvas->state());
}

void WorkbenchClick::_resync_click_offset(const QString &click_id) {
    const qint64 offset = _track_offset_ms(click_id);
    // A click that starts before 0 needs that much room in front of the song: an offset of -2000
    // gives a padding of 2000, any offset from 0 up gives none.
    wb_.extra_bar_padding_ms = offset >= 0 ? 0 : int(-offset);
    // The pre-roll, the canvas, the ruler and every stem's engine offset
    // (backing sub-tracks with their main stems; a baked preview stays at 0).
    wb_.recalc_negative_time();
    set_lane_offset(click_id, offset);
}

// Puts the end of the click on the latest end among the other tracks and derives its start from
// that, then adds the user's own adjustment. With the stems ending at 200000 ms, a click of 204000
// ms and an adjustment of 15, the offset is -3985 and the pre-roll 3985. If the click is the only
// track, its offset stays as it was.
void WorkbenchClick::_enforce_click_alignment(const QString &click_id) {
    TrackModel *click = track(click_id);
    if (!click) return;
    const qint64 click_len = track_length_ms(*click);
    click->duration_ms = click_len;
    std::optional<qint64> latest_end;
    for (const TrackModel &t : wb_.current_song->tracks) {
        if (t.id == click_id) continue;
        const qint64 end = t.initial_offset_ms + track_length_ms(t);
        latest_end = std::max(latest_end.value_or(end), end);
    }
    if (latest_end) click->initial_offset_ms = *latest_end - click_len + click->click_align_adjust_ms;
    _resync_click_offset(click_id);
}

// Brings one offset to the model, canvas, engine and saved project without making an undo step, so
// the undo and redo callbacks can use it as well. The adjustment is written only for the click,
// and only when a value is given.
void WorkbenchClick::_apply_track_offset(const QString &track_id, qint64 offset_ms, std::optional<qint64> adjust_ms) {
    TrackModel *t = track(track_id);
    if (!t) return;
    t->initial_offset_ms = offset_ms;
    if (_find_click_track_id() == track_id) {
        if (adjust_ms) t->click_align_adjust_ms = *adjust_ms;
        _resync_click_offset(track_id);
    } else {
        set_lane_offset(track_id, offset_ms);
        // A baked preview stem sits at 0 with its placement inside it; the
        // re-bake below places it anew.
        if (!wb_._cuts_applied_to_mixer) {
            // The engine counts from the start of the pre-roll, so the padding is added: an offset
            // of 500 with a padding of 2000 plays at 2500. A backing sub-track has the stem's id
            // with _bt at the end and must move along with it; ids the mixer does not hold are
            // skipped.
            const double engine_offset = double(offset_ms) + double(qint64(wb_.calculated_negative_padding));
            const std::vector<QString> ids = wb_.mixer->track_ids();
            for (const QString &id : {track_id, track_id + QStringLiteral("_bt")})
                if (std::find(ids.begin(), ids.end(), id) != ids.end()) wb_.mixer->update_track_offset(id, engine_offset);
        }
        _recalculate_canvas_total_samples();
    }
    if (wb_._cuts_applied_to_mixer && wb_.cut_edits) wb_.cut_edits->_debounce_cut_rebake();
    if (wb_.marker_edits) wb_.marker_edits->_push_snap_targets();
    wb_.canvas->update_scene();
    wb_.save_project_only();
}

void WorkbenchClick::_push_offset_command(const QString &description, const QString &track_id, qint64 offset_before,
                                          std::optional<qint64> adjust_before, qint64 offset_after,
                                          std::optional<qint64> adjust_after) {
    _push_offset_batch(description, {OffsetEntry{track_id, offset_before, adjust_before, offset_after, adjust_after}});
}

void WorkbenchClick::_push_offset_batch(const QString &description, const std::vector<OffsetEntry> &entries) {
    // The first callback is empty because callers have already applied the offsets. Undo and redo
    // replay the copied entries through _apply_track_offset, and the guarded pointer makes them do
    // nothing once this object is gone.
    QPointer<WorkbenchClick> self(this);
    wb_._edit_with_callbacks(
        description, [] {},
        [self, entries] {
            if (!self) return;
            for (const OffsetEntry &e : entries) self->_apply_track_offset(e.track_id, e.offset_before, e.adjust_before);
        },
        [self, entries] {
            if (!self) return;
            for (const OffsetEntry &e : entries) self->_apply_track_offset(e.track_id, e.offset_after, e.adjust_after);
        });
}

// --------------------------------------------------------------- time shift --

void WorkbenchClick::_on_time_shift_mode_toggled(bool enabled) {
    wb_.canvas->set_time_shift_mode(enabled);
    if (enabled) {
        // Without a song the tempo is 0, which time_shift_bar_ms reads as 120, so the mode gets a
        // bar of 2000 ms. The bar is taken when the mode goes on and is not followed here when the
        // tempo changes later.
        const double bpm = wb_.current_song ? double(wb_.current_song->bpm) : 0.0;
        wb_.canvas->set_time_shift_bar_ms(time_shift_bar_ms(bpm));
    }
    if (wb_.action_bar && wb_.action_bar->btn_align_click) wb_.action_bar->btn_align_click->setEnabled(enabled);
}

void WorkbenchClick::_on_track_time_shifted(const QString &track_id, qint64 delta_ms) {
    if (!wb_.current_song || delta_ms == 0) return;
    TrackModel *t = track(track_id);
    if (!t) return;
    const bool is_click = _find_click_track_id() == track_id;
    // The old values must be read before _apply_track_offset overwrites the model, since the undo
    // step is made from them. An offset of 100 dragged by -30 is stored as 100 before and 70
    // after.
    const qint64 offset_before = t->initial_offset_ms;
    std::optional<qint64> adjust_before, adjust_after;
    if (is_click) {
        adjust_before = t->click_align_adjust_ms;
        adjust_after = *adjust_before + delta_ms;  // a later re-alignment keeps the shift
    }
    const QString description = QStringLiteral("Time shift %1 %2%3 ms")
                                    .arg(track_name(*t), delta_ms > 0 ? QStringLiteral("+") : QString())
                                    .arg(delta_ms);
    _apply_track_offset(track_id, offset_before + delta_ms, adjust_after);
    _push_offset_command(description, track_id, offset_before, adjust_before, offset_before + delta_ms, adjust_after);
}

void WorkbenchClick::_reset_time_shift(const QString &track_id) {
    if (!wb_.current_song) return;
    TrackModel *t = track(track_id);
    if (!t) return;
    const QString name = track_name(*t);
    const bool is_click = _find_click_track_id() == track_id;
    const qint64 offset_before = t->initial_offset_ms;
    const qint64 adjust_before = t->click_align_adjust_ms;
    std::optional<qint64> adjust_b, adjust_a;
    // The click has no fixed home position: its adjustment is dropped and its start worked out
    // anew from the stems' ends, so its offset need not come out as 0. Any other track goes back
    // to 0.
    if (is_click) {
        t->click_align_adjust_ms = 0;
        _enforce_click_alignment(track_id);
        wb_.canvas->update_scene();
        wb_.save_project_only();
        adjust_b = adjust_before;
        adjust_a = 0;
    } else {
        _apply_track_offset(track_id, 0, std::nullopt);
    }
    const qint64 offset_after = _track_offset_ms(track_id);
    // For the click a dropped adjustment counts as a change even if the offset comes out the same,
    // because undo has to bring the adjustment back. Only when neither changed is the user told
    // that the track was not shifted.
    if (offset_after == offset_before && (!is_click || adjust_before == 0)) {
        get_task_manager().notify(QStringLiteral("Time shift"), QStringLiteral("This track isn't shifted."));
        return;
    }
    _push_offset_command(QStringLiteral("Reset time shift (%1)").arg(name), track_id, offset_before, adjust_b,
                         offset_after, adjust_a);
    get_task_manager().notify(QStringLiteral("Time shift reset"),
                              is_click ? QStringLiteral("Click re-aligned automatically.")
                                       : QStringLiteral("Track returned to its original position."),
                              NotificationLevel::Success);
}

} // namespace qv

namespace qv {

// --------------------------------------------------------------- intro cues --

std::optional<IntroCuePlan> WorkbenchClick::intro_cue_plan(const std::vector<qint64> &t) {
    // Expects ticks on the timeline in rising order and at least four of them. By default the
    // counts are ticks two to four, and the title goes 200 ms before the first count: ticks at 0,
    // 500, 1000 and 1500 give counts at 500, 1000 and 1500 and the title at 300.
    if (t.size() < 4) return std::nullopt;
    IntroCuePlan plan;
    plan.counts = {t[1], t[2], t[3]};
    if (t.front() < 0) {
        // The count-in lies in the pre-roll: the tick nearest 0 is the downbeat.
        size_t d = 0;
        for (size_t i = 1; i < t.size(); ++i)
            if (std::llabs(t[i]) < std::llabs(t[d])) d = i;
        // The downbeat may miss 0 by three quarters of a beat, and by at least 50 ms. Ticks every
        // 500 ms from -2000 to 500 put it at 0 with a window of 375, so the counts are -1500,
        // -1000 and -500 and the title sits at -1700. With fewer than three ticks before the
        // downbeat, or a downbeat outside the window, the default counts stay.
        const qint64 beat = d > 0 ? t[d] - t[d - 1] : 0;
        const double window = std::max(50.0, 0.75 * double(beat == 0 ? 1 : beat));
        if (d >= 3 && double(std::llabs(t[d])) <= window) plan.counts = {t[d - 3], t[d - 2], t[d - 1]};
        plan.title_ms = plan.counts[0] - 200;
    } else {
        // A count-in that starts at or after 0 has no pre-roll to use, so the title is held at 0
        // or later.
        plan.title_ms = std::max<qint64>(0, t[1] - 200);
    }
    return plan;
}


std::optional<WorkbenchClick::IntroTiming> WorkbenchClick::_intro_timing() const {
    if (!wb_.current_song) return std::nullopt;
    // A track whose file name has both intro and count in it goes before the click, as long as its
    // audio is loaded. If it is chosen but not loaded, the result is empty; the click is not tried
    // in its place.
    std::optional<QString> timing;
    for (const TrackModel &t : wb_.current_song->tracks) {
        const QString name = t.filename.toLower();
        if (name.contains(QLatin1String("intro")) && name.contains(QLatin1String("count"))) {
            timing = t.id;
            break;
        }
    }
    if (!timing) timing = _find_click_track_id();
    if (!timing || !wb_._loaded_audio.contains(*timing)) return std::nullopt;
    // Only the span the count is read from is made into 16-bit samples, by
    // whoever reads it.
    return IntroTiming{*timing, wb_._loaded_audio.only(*timing)};
}

QString WorkbenchClick::intro_title(const QString &meta_title) const {
    if (!meta_title.isEmpty() || !wb_.current_song) return meta_title;
    // Keeps the part of the song's title before the first separator: Blue Sky - Live becomes Blue
    // Sky. A title handed in is returned unchanged.
    return wb_.current_song->title.section(QStringLiteral(" - "), 0, 0).trimmed();
}

WorkbenchClick::IntroChoice WorkbenchClick::IntroChoice::from_settings() {
    const QSettings settings;
    // Both markers count as wanted when the user has never set them.
    return {settings.value(QStringLiteral("auto_add_title_marker"), true).toBool(),
            settings.value(QStringLiteral("auto_add_count_markers"), true).toBool()};
}

QStringList WorkbenchClick::intro_cue_texts(const QString &title, IntroChoice choice) {
    QStringList texts;
    if (choice.title && !title.isEmpty()) texts << title;
    if (choice.count) texts << guide_voice::COUNT_IN_TEXTS;
    return texts;
}

void WorkbenchClick::_generate_auto_markers(const QString &meta_title, bool prompt_missing) {
    const IntroChoice choice = IntroChoice::from_settings();
    if (!choice.any()) return;
    const std::optional<IntroTiming> timing = _intro_timing();
    if (!timing) return;
    // Reads the ticks on the calling thread, unlike the background variant below, and saves the
    // project when a marker was added.
    _apply_intro_ticks(timing->track_id, _detect_clicks(timing->span(), INTRO_SCAN_MS), meta_title, prompt_missing,
                       choice);
}

void WorkbenchClick::_generate_auto_markers_in_background(std::function<void()> then) {
    std::optional<IntroTiming> timing = _intro_timing();
    // The callback runs at once when there is no count to read, and later on the GUI thread
    // otherwise. It does not run at all if the song is replaced or the workbench goes away
    // meanwhile, so it must not carry work that has to happen in any case.
    if (!timing) {
        then();
        return;
    }
    // The stored cues the markers will play are looked for and read with the
    // count: decoding one may run a program. The settings are read there too.
    std::optional<QString> raw_guides;
    if (wb_.guides) raw_guides = wb_.guides->raw_guides_dir();
    // The worker gets copies and the token watch. The guarded pointer is only carried through it
    // and is tested back on the GUI thread, where the object cannot vanish between test and use.
    const quint64 token = wb_.song_token();
    QPointer<WorkbenchClick> self(this);
    wb_.run_background([self, token, watch = wb_.song_token_watch(), timing = std::move(*timing),
                        title = intro_title(QString()), raw_guides = std::move(raw_guides),
                        then = std::move(then)]() mutable {
        // A load given up while this waited for a thread leaves no folder:
        // the cue lookup below makes the song's own.
        if (watch->load() != token) return;
        const IntroChoice choice = IntroChoice::from_settings();
        // With neither marker wanted the ticks stay empty, intro_cue_plan then gives no plan, and
        // the search for stored cues is skipped too.
        std::vector<qint64> ticks = choice.any() ? _detect_clicks(timing.span(), INTRO_SCAN_MS) : std::vector<qint64>();
        const QString stored_mode = guide_voice::stored_guide_voice_mode();
        std::optional<StoredCues> cues;
        if (raw_guides && intro_cue_plan(ticks))
            cues = StoredCues::find(WorkbenchGuides::cue_search_in(*raw_guides), intro_cue_texts(title, choice));
        // Posted to the application object and not to this one, which may be deleted while the
        // worker runs.
        QMetaObject::invokeMethod(qApp, [self, token, id = timing.track_id, ticks = std::move(ticks), choice,
                                         stored_mode, cues = std::move(cues), then = std::move(then)]() mutable {
            // A song replaced meanwhile takes nothing of this one.
            if (!self || self->wb_.is_shut_down() || token != self->wb_.song_token()) return;
            // The voice as it is now: a key the store hands over meanwhile
            // decides it for a user who never chose one.
            if (cues)
                cues->self_record = guide_voice::guide_voice_mode_from(stored_mode) ==
                                    QLatin1String(guide_voice::MODE_SELF_RECORD);
            // The import's end redraws and saves the markers and sets the
            // action bar (on `tracks_finalised`) with the rest.
            (void)self->_place_intro_markers(id, ticks, QString(), true, cues ? &*cues : nullptr, choice);
            // Runs whether or not a marker was placed.
            then();
        }, Qt::QueuedConnection);
    });
}

void WorkbenchClick::_apply_intro_ticks(const QString &track_id, std::vector<qint64> ticks, const QString &meta_title,
                                        bool prompt_missing, IntroChoice choice) {
    // False means that nothing about the song changed, so there is nothing to redraw or save.
    if (!_place_intro_markers(track_id, std::move(ticks), meta_title, prompt_missing, nullptr, choice)) return;
    wb_.recalc_negative_time();
    wb_.canvas->set_markers(wb_.markers);
    wb_._sync_song_for_save();
    wb_.save_project_only();
    _update_align_click_visibility();
}

bool WorkbenchClick::_place_intro_markers(const QString &track_id, std::vector<qint64> ticks,
                                          const QString &meta_title, bool prompt_missing, const StoredCues *found,
                                          IntroChoice choice) {
    if (!wb_.current_song || !track(track_id)) return false;
    if (!choice.any() || ticks.size() < 4) return false;
    const qint64 offset = _track_offset_ms(track_id);
    // Detected ticks count from the click's own start, while the plan and the markers use the
    // timeline. With the click at -2000 a tick at 500 becomes -1500, which is how a count-in in
    // the pre-roll is recognised.
    for (qint64 &tick : ticks) tick += offset;
    const std::optional<IntroCuePlan> plan = intro_cue_plan(ticks);
    if (!plan) return false;
    // The flag is set as soon as a count could be read, even if the markers are there already. A
    // flag set for the first time counts as a change, so the caller saves it although no marker
    // was added.
    const bool newly_set = !wb_.current_song->intro_markers_placed;
    wb_.current_song->intro_markers_placed = true;

    const QString title = intro_title(meta_title);
    const auto has_text = [this](const QStringList &texts) {
        for (const ojson &m : wb_.markers)
            if (texts.contains(json_str(m, "text"))) return true;
        return false;
    };
    bool added = false;
    if (choice.title && !title.isEmpty() && !has_text({title}))
        added = wb_.marker_edits->_create_marker_internal(title, plan->title_ms, QStringLiteral("guide"), true,
                                                          QString(), found) ||
                added;
    // One count-in text anywhere among the markers is enough to leave out all three, so a count
    // the user has thinned out is not filled up again.
    if (choice.count && !has_text(guide_voice::COUNT_IN_TEXTS)) {
        // The create call stands left of the or, so each count is made even when added is already
        // true. Swapping the two sides would stop after the first marker.
        for (int i = 0; i < 3; ++i)
            added = wb_.marker_edits->_create_marker_internal(guide_voice::COUNT_IN_TEXTS[i], plan->counts[size_t(i)],
                                                              QStringLiteral("guide"), false, QString(), found) ||
                    added;
    }
    const bool changed = added || newly_set;
    // The recording offer is made only when it was asked for and the guide voice is self-recorded.
    // Cues looked up in the background bring that mode with them; otherwise it is read from the
    // guides directly.
    if (!prompt_missing || !wb_.guides || !(found ? found->self_record : wb_.guides->self_record_mode())) return changed;
    QStringList missing = intro_cue_texts(title, choice);
    missing.removeIf([this, found](const QString &text) { return wb_.guides->cue_available(text, found); });
    if (missing.isEmpty()) return changed;
    // Posted so the offer opens after an ingest has finished updating the workbench.
    _pending_default_cue_prompt = std::make_pair(missing, meta_title);
    // If this is posted twice before the event loop runs, only one offer appears: the first call
    // takes the pending pair out and the second finds none.
    QMetaObject::invokeMethod(this, &WorkbenchClick::_offer_default_cue_recording, Qt::QueuedConnection);
    return changed;
}

void WorkbenchClick::_place_intro_cues() {
    if (!wb_.current_song || wb_.current_song->tracks.empty()) return;
    // The button asks for a click even though _intro_timing could read the count from an intro
    // count track.
    if (!_find_click_track_id()) {
        get_task_manager().notify(QStringLiteral("Place Intro Cues"),
                                  QStringLiteral("Add a click first - the count-in locks onto it."),
                                  NotificationLevel::Warning);
        return;
    }
    _generate_auto_markers();
    wb_.canvas->set_markers(wb_.markers);
    wb_._sync_guide_regions();
    _update_align_click_visibility();
    if (wb_.current_song->intro_markers_placed)
        get_task_manager().notify(QStringLiteral("Intro cues placed"),
                                  QStringLiteral("Title and count-in added at the start of the song."),
                                  NotificationLevel::Success);
    else
        get_task_manager().notify(QStringLiteral("Place Intro Cues"),
                                  QStringLiteral("Couldn't read a clear count from the click - check its timing."));
}

bool WorkbenchClick::_is_generated_click(const QString &track_id) const {
    if (!wb_.current_song) return false;
    // The text in the file name is the only sign of a generated click, and generated_click_name
    // writes it. A file renamed without it counts as a real stem and cannot be regenerated.
    for (const TrackModel &t : wb_.current_song->tracks)
        if (t.id == track_id) return t.filename.contains(QLatin1String("(generated)"));
    return false;
}

void WorkbenchClick::_update_align_click_visibility() {
    ActionBar *bar = wb_.action_bar;
    if (!bar) return;
    const bool song = wb_.current_song.has_value();
    const bool has_tracks = song && !wb_.current_song->tracks.empty();
    const std::optional<QString> click = _find_click_track_id();
    const bool normalised = song && wb_.current_song->tempo_norm.has_value();
    // A click can only be found in a loaded song, so testing it first is what allows reading
    // current_song in these conditions.
    bar->btn_align_click->setVisible(click && !normalised && wb_.current_song->tracks.size() >= 2);
    bar->btn_align_click->setEnabled(wb_.canvas->is_time_shift_mode());
    const bool generated = click && _is_generated_click(*click);
    // A real click stem hides the button, while a generated one keeps it under its other label,
    // because only a generated click may be replaced.
    bar->btn_add_click->setVisible(has_tracks && !normalised && (!click || generated));
    bar->btn_add_click->setText(generated ? QStringLiteral("Regenerate Click") : QStringLiteral("Add Click"));
    bar->btn_place_intro->setVisible(click && !normalised && !wb_.current_song->intro_markers_placed);
    bar->btn_tempo_norm->setVisible(wb_.warp_enabled && (click || normalised));
    {
        // Setting the check mark from the model would otherwise send toggled, as if the user had
        // pressed the button.
        const QSignalBlocker block(bar->btn_tempo_norm);
        bar->btn_tempo_norm->setChecked(normalised);
    }
    bar->btn_show_tempo_norm->setVisible(normalised);
    // Unchecking it takes the canvas out of the drift view too.
    if (!normalised && bar->btn_show_tempo_norm->isChecked()) bar->btn_show_tempo_norm->setChecked(false);
}

} // namespace qv

void qv::WorkbenchWidget::_generate_auto_markers() {
    if (click_edits) click_edits->_generate_auto_markers();
}

#include "core/dsp/click_tools.h"
#include "core/export/audio_processor.h"
#include "gui/timeline/peak_build_worker.h"
#include "gui/widgets/notify.h"
#include "gui/workbench/workbench_comp.h"
#include "gui/workbench/workbench_mixing.h"

#include <QMessageBox>

namespace qv {

namespace {

void message(QWidget *parent, QMessageBox::Icon icon, const QString &title, const QString &text) {
    QMessageBox box(parent);
    box.setIcon(icon);
    box.setWindowTitle(title);
    box.setText(text);
    box.setStandardButtons(QMessageBox::Ok);
    run_modal(box);
}

} // namespace

// -------------------------------------------------------------- click edits --

AudioSegment WorkbenchClick::edited_click(const AudioSegment &unedited, const TrackModel &t) {
    // The extra bars are applied to the click that already has its double-time.
    return AudioProcessor::_apply_extra_bar(AudioProcessor::_apply_double_time(unedited, t.double_time), t.extra_bar);
}

// Holds what undo needs to put a click edit back: the audio of this one track, but the offsets of
// all tracks and lanes. A change in the click's length can change the pre-roll and with it how the
// whole song is laid out.
ExtraBarSnapshot WorkbenchClick::_capture_extra_bar_state(const QString &track_id) const {
    ExtraBarSnapshot s;
    s.track_id = track_id;
    s.audio = wb_._loaded_audio.only(track_id);
    // The unedited stem is present only once an edit has been made. Left empty, it tells the
    // restore to leave the stored one alone.
    if (wb_._original_audio.contains(track_id)) s.original_audio = wb_._original_audio.value(track_id);
    if (wb_.current_song) {
        for (const TrackModel &t : wb_.current_song->tracks) {
            s.offsets[t.id] = t.initial_offset_ms;
            if (t.id != track_id) continue;
            s.extra_bar = t.extra_bar;
            s.double_time = t.double_time;
            s.filepath = t.filepath;
            s.filename = t.filename;
            s.duration_ms = t.duration_ms;
        }
    }
    for (const auto &lane : wb_.canvas->state()._tracks) s.canvas_offsets[lane->track_id] = lane->offset_samples;
    s.markers = wb_.markers;
    s.padding = wb_.calculated_negative_padding;
    s.extra_bar_padding = wb_.extra_bar_padding_ms;
    return s;
}

void WorkbenchClick::_sync_canvas_double_time(const QString &track_id, bool on) {
    for (auto &lane : wb_.canvas->state()._tracks)
        if (lane->track_id == track_id) {
            lane->double_time = on;
            lane->invalidate_cache();
        }
    wb_.canvas->update_scene();
}

void WorkbenchClick::_refresh_track_waveform(const QString &track_id, const AudioSegment &audio) {
    Result<PeaksPtr> peaks = build_lane_peaks(audio);
    _show_track_waveform(track_id, audio, peaks ? *peaks : PeaksPtr());
}

void WorkbenchClick::_show_track_waveform(const QString &track_id, const AudioSegment &audio, const PeaksPtr &peaks) {
    for (auto &lane : wb_.canvas->state()._tracks) {
        if (lane->track_id != track_id) continue;
        // When the peaks could not be built the lane keeps its former waveform; its length is
        // still updated.
        if (peaks) lane->peaks = peaks;
        // The length is converted to the lane's own rate: 96000 frames at 48000 Hz become 88200 in
        // a lane at 44100 Hz. A rate of 0 gives a length of 0 and avoids the division.
        lane->duration_samples = audio.frame_rate() > 0 ? audio.frame_count() * lane->sample_rate / audio.frame_rate()
                                                        : 0;
        lane->invalidate_cache();
    }
    _recalculate_canvas_total_samples();
    wb_.canvas->update_scene();
}

void WorkbenchClick::_rebuild_extra_bar_track(const QString &track_id) {
    TrackModel *t = track(track_id);
    if (!t || !wb_._original_audio.contains(track_id)) return;
    // Starts from the unedited stem with the track's current parameters, so repeated edits do not
    // pile up on audio already edited.
    const AudioSegment unedited = wb_._original_audio.value(track_id);
    const AudioSegment edited = edited_click(unedited, *t);
    wb_._loaded_audio[track_id] = edited;
    t->duration_ms = edited.length_ms();
    // The engine gets the unedited stem and applies the parameters itself.
    if (wb_.comp_edits) wb_.comp_edits->_replace_track_in_mixer(track_id, unedited, *t);
    if (wb_.marker_edits) wb_.marker_edits->_invalidate_click_transients();
    _refresh_track_waveform(track_id, edited);
}

bool WorkbenchClick::click_loaded(const QString &track_id) {
    if (track(track_id) && wb_._loaded_audio.contains(track_id)) return true;
    get_task_manager().notify(QStringLiteral("Click track audio not loaded"),
                              QStringLiteral("Wait for the track to finish loading, then try again."),
                              NotificationLevel::Warning);
    return false;
}

void WorkbenchClick::after_click_edit(const QString &description, const ExtraBarSnapshot &before) {
    // With the cut preview loaded the edited click reaches playback through a re-bake.
    if (wb_._cuts_applied_to_mixer && wb_.cut_edits) wb_.cut_edits->_debounce_cut_rebake();
    _recalculate_canvas_total_samples();
    for (auto &lane : wb_.canvas->state()._tracks) lane->invalidate_cache();
    wb_.canvas->update_scene();
    // This snapshot has to come after the model, lanes and markers are final, as redo restores
    // exactly what it holds. The first callback below is empty because the edit is already in
    // place.
    const ExtraBarSnapshot after = _capture_extra_bar_state(before.track_id);
    QPointer<WorkbenchClick> self(this);
    wb_._edit_with_callbacks(
        description, [] {},
        [self, before] {
            if (self) self->_restore_extra_bar_state(before);
        },
        [self, after] {
            if (self) self->_restore_extra_bar_state(after);
        });
}

void WorkbenchClick::_add_extra_bar(const QString &track_id) { request_edit(ClickEdit::AddBar, track_id); }

void WorkbenchClick::_remove_extra_bar(const QString &track_id) { request_edit(ClickEdit::RemoveBar, track_id); }

void WorkbenchClick::_toggle_double_time(const QString &track_id) { request_edit(ClickEdit::DoubleTime, track_id); }

void WorkbenchClick::request_edit(ClickEdit kind, const QString &track_id) {
    if (!wb_.current_song) return;
    // Requests wait in line, so each edit is built on the result of the one before: three quick
    // presses on add bar give three bars. The token is stored with the request, so one meant for a
    // song since replaced is thrown away.
    queued_edits_.push_back({kind, track_id, wb_.song_token()});
    if (!edit_running_) start_next_edit();
}

void WorkbenchClick::drop_click_edits() {
    // The new serial makes the result of an edit still in progress count as outdated.
    // edit_running_ stays set until that result has come back, so no second edit starts beside it.
    ++edit_serial_;
    queued_edits_.clear();
}

void WorkbenchClick::start_next_edit() {
    // begin_edit can refuse an edit without starting any work, and then the loop goes straight on
    // to the next request. Once one runs, its posted result calls this again.
    while (!queued_edits_.empty() && !edit_running_) {
        const QueuedEdit e = queued_edits_.front();
        queued_edits_.pop_front();
        if (e.song == wb_.song_token()) begin_edit(e);
    }
}

void WorkbenchClick::begin_edit(const QueuedEdit &e) {
    if (!wb_.current_song || !click_loaded(e.track_id)) return;
    TrackModel *t = track(e.track_id);
    const bool comp = t->comp_enabled && !t->comp_regions.empty();
    switch (e.kind) {
    case ClickEdit::AddBar:
        if (comp) {
            message(&wb_, QMessageBox::Warning, QStringLiteral("Not supported"),
                    QStringLiteral("Extra bars can't be added to a track that has comp regions."));
            return;
        }
        break;
    case ClickEdit::RemoveBar:
        // make_edit reads the extra bar without testing it when it removes one, so this check must
        // stay in front of it.
        if (!t->extra_bar || t->extra_bar->is_empty()) {
            message(&wb_, QMessageBox::Information, QStringLiteral("No Extra Bars"),
                    QStringLiteral("This click has no added extra bars to remove."));
            return;
        }
        break;
    case ClickEdit::DoubleTime:
        if (comp) {
            message(&wb_, QMessageBox::Warning, QStringLiteral("Not supported"),
                    QStringLiteral("Double-time can't be used on a track that has comp regions."));
            return;
        }
        break;
    }
    // The stem's conversions, the bar detection, the edited click, the
    // engine's samples and the waveform are made off the window's thread;
    // the edit goes in whole when they are in.
    edit_running_ = true;
    // Without a stored unedited stem the track has not been edited yet, so its loaded audio is the
    // original. finish_edit then stores it as such.
    std::optional<AudioSegment> original;
    StemAudioMap stem;  // made into a segment there when no unedited one is kept
    if (wb_._original_audio.contains(e.track_id)) original = wb_._original_audio.value(e.track_id);
    else stem = wb_._loaded_audio.only(e.track_id);
    // With the cut preview in the mixer no engine samples are made here; the re-bake started in
    // after_click_edit brings the edit to playback.
    const bool engine = wb_.mixer && !wb_._cuts_applied_to_mixer;
    const int rate = wb_.mixer ? wb_.mixer->sample_rate() : 44100;
    const int channels = wb_.mixer ? wb_.mixer->channels() : 2;
    QPointer<WorkbenchClick> self(this);
    wb_.run_background([self, e, serial = edit_serial_, model = *t, original = std::move(original),
                        stem = std::move(stem), engine, rate, channels]() mutable {
        // An exception is turned into a refusal, so the posted part still runs and the queue goes
        // on; the user sees its text.
        auto made = std::make_shared<MadeEdit>();
        try {
            *made = make_edit(e.kind, model, original ? *original : stem.value(model.id), engine, rate, channels);
        } catch (const std::exception &error) {
            made->refused = {QStringLiteral("Error"), QString::fromUtf8(error.what())};
        }
        QMetaObject::invokeMethod(qApp, [self, e, serial, made]() mutable {
            if (self) {
                // Cleared for dropped results too, or later requests would wait for ever. The
                // result itself is used only if no restore has overtaken it and the same song is
                // still open.
                self->edit_running_ = false;
                if (serial == self->edit_serial_ && e.song == self->wb_.song_token() && !self->wb_.is_shut_down())
                    self->finish_edit(e, *made);
                self->start_next_edit();
            }
            // What the edit did not hand on (all of it, when dropped) is
            // freed off this thread.
            free_in_background(std::move(made));
        }, Qt::QueuedConnection);
    });
}

// Works on its own copies away from the GUI thread and touches neither the workbench nor any
// window. What the user is to be told is returned in refused or told and shown by finish_edit.
WorkbenchClick::MadeEdit WorkbenchClick::make_edit(ClickEdit kind, TrackModel model, AudioSegment original,
                                                   bool engine, int rate, int channels) {
    MadeEdit out;
    out.original = std::move(original);
    switch (kind) {
    case ClickEdit::AddBar: {
        const std::vector<DetectedClick> clicks = detect_bar_boundaries(out.original);
        if (clicks.empty()) {
            out.refused = {QStringLiteral("Error"), QStringLiteral("No clicks detected in track.")};
            return out;
        }
        const std::optional<FirstBar> bar = extract_first_bar(clicks);
        if (!bar) {
            out.refused = {QStringLiteral("Error"),
                           QStringLiteral("Could not detect bar structure. Need at least 2 bar clicks.")};
            return out;
        }
        const qint64 silence = bar->start_ms;
        const qint64 duration = bar->end_ms - bar->start_ms;
        // A missing or negative count is read as 0 before 1 is added. A first bar from 120 to 2120
        // ms gives a duration of 2000 and a silence of 120, and a track with one added bar goes to
        // a count of 2.
        const qint64 count = (model.extra_bar ? std::max<qint64>(0, model.extra_bar->count) : 0) + 1;
        model.extra_bar = ExtraBarEdit{count, duration, silence};
        out.description = QStringLiteral("Add extra bar");
        out.told = {QStringLiteral("Extra Bar Added"),
                    QStringLiteral("Added %1-beat bar (%2ms) before first bar.\nInitial silence preserved: %3ms")
                        .arg(bar->beats)
                        .arg(duration)
                        .arg(silence)};
        break;
    }
    case ClickEdit::RemoveBar: {
        const ExtraBarEdit removed = *model.extra_bar;
        // Removing the last added bar clears the field, so a track without extra bars does not
        // keep a count of 0.
        if (removed.count - 1 <= 0) model.extra_bar.reset();
        else model.extra_bar = ExtraBarEdit{removed.count - 1, removed.bar_duration_ms, removed.initial_silence_ms};
        out.description = QStringLiteral("Remove bar");
        out.told = {QStringLiteral("Bar Removed"),
                    QStringLiteral("Removed one bar (%1ms) from the beginning.").arg(removed.bar_duration_ms)};
        break;
    }
    case ClickEdit::DoubleTime:
        // Only switching double-time on needs at least two detected clicks; switching it off works
        // in any case.
        if (!model.double_time && detect_bar_boundaries(out.original).size() < 2) {
            out.refused = {QStringLiteral("Error"), QStringLiteral("No click structure detected to subdivide.")};
            return out;
        }
        model.double_time = !model.double_time;
        out.description = QStringLiteral("Toggle double-time click");
        break;
    }
    out.extra_bar = model.extra_bar;
    out.double_time = model.double_time;
    out.edited = edited_click(out.original, model);
    if (engine) {
        // Left to the engine's own add when it cannot be made here.
        Result<SharedFloatAudio> samples = AudioEngine::stem_samples(model, out.original, true, rate, channels);
        if (samples) out.samples = std::move(*samples);
        out.samples_rate = rate;
    }
    if (Result<PeaksPtr> peaks = build_lane_peaks(out.edited)) out.peaks = std::move(*peaks);
    return out;
}

void WorkbenchClick::finish_edit(const QueuedEdit &e, MadeEdit &made) {
    TrackModel *t = track(e.track_id);
    if (!t) return;
    if (made.refused) {
        message(&wb_, QMessageBox::Warning, made.refused->first, made.refused->second);
        return;
    }
    // Taken before the first change below, since this is the state undo goes back to.
    const ExtraBarSnapshot before = _capture_extra_bar_state(e.track_id);
    // The unedited stem is stored once and not overwritten, as later edits start from it.
    if (!wb_._original_audio.contains(e.track_id)) wb_._original_audio[e.track_id] = made.original;
    t->extra_bar = made.extra_bar;
    t->double_time = made.double_time;
    if (e.kind == ClickEdit::DoubleTime) _sync_canvas_double_time(e.track_id, t->double_time);
    wb_._loaded_audio[e.track_id] = made.edited;
    t->duration_ms = made.edited.length_ms();
    // The engine takes the samples made with the edit (unless its rate
    // changed meanwhile), or the unedited stem to apply the parameters itself.
    if (!wb_.mixer || wb_.mixer->sample_rate() != made.samples_rate)
        free_in_background(std::exchange(made.samples, nullptr));
    if (wb_.comp_edits) {
        // Has to be read before the samples are moved into the call below; afterwards the pointer
        // would be empty.
        const bool ready = static_cast<bool>(made.samples);
        wb_.comp_edits->_replace_track_in_mixer(e.track_id, made.original, *t, !ready, std::move(made.samples));
    }
    if (wb_.marker_edits) wb_.marker_edits->_invalidate_click_transients();
    _show_track_waveform(e.track_id, made.edited, made.peaks);
    // Added or removed bars change the click's length, so its start moves to keep the end in
    // place: a click 2000 ms longer starts 2000 ms earlier. Double-time skips this step.
    if (e.kind != ClickEdit::DoubleTime) {
        _enforce_click_alignment(e.track_id);
        wb_._sync_guide_regions();
    }
    after_click_edit(made.description, before);
    // The box is modal and comes last, so the edit and its undo step are complete while it is
    // open.
    if (made.told) message(&wb_, QMessageBox::Information, made.told->first, made.told->second);
}

void WorkbenchClick::_restore_extra_bar_state(const ExtraBarSnapshot &s) {
    // An edit still being made is overtaken by the state restored.
    drop_click_edits();
    TrackModel *t = track(s.track_id);
    if (!t) return;
    if (s.original_audio) wb_._original_audio[s.track_id] = *s.original_audio;
    t->extra_bar = s.extra_bar;
    t->double_time = s.double_time;
    _sync_canvas_double_time(s.track_id, s.double_time);
    // A state with edits is rebuilt from the unedited stem and its parameters. A state without any
    // gets the snapshot's own audio back, as there is nothing to apply.
    const bool edited = (t->extra_bar && !t->extra_bar->is_empty()) || t->double_time;
    if (edited && wb_._original_audio.contains(s.track_id)) {
        _rebuild_extra_bar_track(s.track_id);
    } else {
        wb_._loaded_audio.assign(s.track_id, s.audio);
        if (wb_.marker_edits) wb_.marker_edits->_invalidate_click_transients();
        if (wb_.comp_edits) wb_.comp_edits->_update_track_audio(s.track_id, s.audio.value(s.track_id));
    }
    // The track is looked up again after the audio calls above. The snapshot's duration then
    // replaces the one the rebuild has written.
    t = track(s.track_id);
    t->duration_ms = s.duration_ms;
    if (!s.filepath.isEmpty()) t->filepath = s.filepath;
    if (!s.filename.isEmpty()) t->filename = s.filename;
    for (TrackModel &other : wb_.current_song->tracks) {
        // Offsets are matched by id, so a track that is not in the snapshot keeps the offset it
        // has.
        const auto it = s.offsets.find(other.id);
        if (it != s.offsets.end()) other.initial_offset_ms = it->second;
    }
    for (auto &lane : wb_.canvas->state()._tracks) {
        const auto it = s.canvas_offsets.find(lane->track_id);
        if (it == s.canvas_offsets.end()) continue;
        lane->offset_samples = it->second;
        lane->invalidate_cache();
    }
    wb_.markers = s.markers;
    wb_.canvas->set_markers(wb_.markers);
    // The padding is put back as stored and not worked out anew, so the pre-roll returns to the
    // earlier value together with the markers and lanes that were placed for it.
    wb_.extra_bar_padding_ms = s.extra_bar_padding;
    wb_.calculated_negative_padding = s.padding;
    wb_._follow_pre_roll();
    wb_.canvas->set_negative_time_offset(qint64(s.padding));
    wb_._sync_ruler();
    _refresh_track_waveform(s.track_id, wb_._loaded_audio.value(s.track_id));
    // Comes after the offsets and the padding are restored, because the engine's positions depend
    // on both.
    wb_._update_mixer_track_offsets();
    if (wb_._cuts_applied_to_mixer && wb_.cut_edits) wb_.cut_edits->_debounce_cut_rebake();
    wb_._sync_guide_regions();
    _recalculate_canvas_total_samples();
    for (auto &lane : wb_.canvas->state()._tracks) lane->invalidate_cache();
    wb_.canvas->update_scene();
    wb_.save_project_only();
}

} // namespace qv

#include "core/audio/audio_codec.h"
#include "core/dsp/click_synth.h"
#include "core/library/library_ticks.h"
#include "core/store/role_detector.h"
#include "gui/dialogs/add_click_dialog.h"
#include "gui/theme/theme.h"
#include "gui/timeline/lane_ops.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>

namespace qv {

Q_DECLARE_LOGGING_CATEGORY(lcWorkbench)

// ----------------------------------------------------------- generated click --

QString WorkbenchClick::generated_click_name(double bpm) {
    // Ten significant digits without trailing zeros: 120 gives Click 120bpm (generated).wav, and
    // 92.5 is written as 92.5. Both _is_generated_click and may_delete_generated look for the
    // bracketed word, so it must stay the same in all three.
    return QStringLiteral("Click %1bpm (generated).wav").arg(QString::number(bpm, 'g', 10));
}

bool WorkbenchClick::may_delete_generated(const QString &path, const QString &song_folder) {
    if (path.isEmpty() || song_folder.isEmpty()) return false;
    const QFileInfo file(path);
    if (!file.fileName().contains(QLatin1String("(generated)"))) return false;
    // Canonical paths resolve links, so a file counts only if it really lies directly in the song
    // folder, not in a subfolder. A folder that does not exist gives an empty path, and the test
    // for that keeps two empty paths from counting as equal.
    const QString folder = QFileInfo(song_folder).canonicalFilePath();
    const QString parent = file.absoluteDir().canonicalPath();
    return !folder.isEmpty() && parent == folder;
}

void WorkbenchClick::_delete_replaced_clicks() {
    // The committed state is what "Open Saved Version" and a restart read:
    // while the song folder's committed state names a file, the file stays.
    QStringList kept;
    for (const QString &path : std::as_const(pending_deletes_)) {
        QFile committed(QFileInfo(path).absoluteDir().filePath(QStringLiteral("project_state.json")));
        const QByteArray state = committed.open(QIODevice::ReadOnly) ? committed.readAll() : QByteArray();
        // A plain search for the file name in the state's bytes. A file that is still named stays
        // in the list and is looked at again on the next call.
        if (state.contains(QFileInfo(path).fileName().toUtf8())) {
            kept << path;
            continue;
        }
        // A file that is already gone is no failure and gives no warning. A path whose removal
        // failed leaves the list and is not tried again from here.
        if (!QFile::remove(path) && QFileInfo::exists(path))
            qCWarning(lcWorkbench, "Could not delete the replaced click %s", qUtf8Printable(path));
    }
    pending_deletes_ = kept;
}

void WorkbenchClick::_add_generated_click_track() {
    if (!wb_.current_song || wb_.current_song->tracks.empty()) return;
    if (click_making_) return;  // one made at a time
    const std::optional<QString> existing = _find_click_track_id();
    if (existing && !_is_generated_click(*existing)) {
        get_task_manager().notify(QStringLiteral("Click track already exists"),
                                  QStringLiteral("This song already has a real click stem - nothing to generate."),
                                  NotificationLevel::Warning);
        return;
    }
    const QString folder = wb_.current_song->staging_dir.value_or(QString());
    if (folder.isEmpty() || !QFileInfo(folder).isDir()) {
        get_task_manager().notify(QStringLiteral("Project folder missing"),
                                  QStringLiteral("Save the project first so the click stem has somewhere to live."),
                                  NotificationLevel::Warning);
        return;
    }
    AddClickTrackDialog dialog(&wb_, wb_.current_song->bpm > 0 ? double(wb_.current_song->bpm) : 120.0,
                               existing.has_value());
    if (run_dialog(dialog) != QDialog::Accepted) return;
    const double bpm = dialog.bpm();
    const int bars = dialog.count_in_bars();
    const int beats = dialog.beats_per_bar();

    qint64 body = 0;
    bool any_stem = false;
    for (const TrackModel &t : wb_.current_song->tracks) {
        // The old generated click is left out of the length, as it includes its own count-in and
        // each regeneration would otherwise grow longer. A stem at 500 ms that is 180000 ms long
        // gives a body of 180500.
        if (existing && t.id == *existing) continue;
        any_stem = true;
        body = std::max(body, t.initial_offset_ms + track_length_ms(t));
    }
    if (!any_stem) return;
    if (body <= 0) {
        get_task_manager().notify(QStringLiteral("Nothing to click along to"), QStringLiteral("Load the song's stems first."),
                                  NotificationLevel::Warning);
        return;
    }
    // Made, checked, written and converted off the window's thread; the
    // click goes in whole when it is.
    click_making_ = true;
    // Settings, paths, tempo and the engine's format are gathered here on the GUI thread, and the
    // worker gets them as copies.
    const QString root = QSettings().value(QStringLiteral("project_root")).toString();
    const QString name = generated_click_name(bpm);
    const QString path = QDir(folder).filePath(name);
    const bool engine = wb_.mixer && !wb_._cuts_applied_to_mixer;
    const int rate = wb_.mixer ? wb_.mixer->sample_rate() : 44100;
    const int channels = wb_.mixer ? wb_.mixer->channels() : 2;
    const quint64 song = wb_.song_token();
    QPointer<WorkbenchClick> self(this);
    wb_.run_background([self, song, bpm, body, bars, beats, root, folder, name, path, existing, engine, rate, channels] {
        auto made = std::make_shared<MadeClick>();
        try {
            made->audio = generate_click(bpm, body, bars, beats);
            try {
                // The new click is checked with the same bar detection that the extra-bar edit
                // uses. If no bar is found, it is made again from the tick samples of the library,
                // if there are any. An error in this check is only logged, and the audio made so
                // far is used.
                bool has_bar = false;
                for (const DetectedClick &c : detect_bar_boundaries(made->audio)) has_bar = has_bar || c.is_bar;
                if (!has_bar)
                    if (const std::optional<TickSamples> ticks = get_ticks(root, folder))
                        made->audio = generate_click(bpm, body, bars, beats, 44100, ticks);
            } catch (...) {
                qCWarning(lcWorkbench, "Click fallback check failed - using synthesis");
            }
            // The file comes first, as the track will point to it. If writing fails, no samples or
            // peaks are made and the error is reported on the GUI thread.
            made->written = write_wav_file(made->audio, path);
            if (made->written) {
                if (engine) {
                    TrackModel plain(path, name, TrackRole::CLICK, 0);
                    if (Result<SharedFloatAudio> samples = AudioEngine::stem_samples(plain, made->audio, true, rate,
                                                                                     channels))
                        made->samples = std::move(*samples);
                    made->samples_rate = rate;
                }
                if (Result<PeaksPtr> peaks = build_lane_peaks(made->audio)) made->peaks = std::move(*peaks);
            }
        } catch (const std::exception &e) {
            made->written = fail(QString::fromUtf8(e.what()));
        }
        QMetaObject::invokeMethod(qApp, [self, song, bpm, bars, name, path, existing, made]() mutable {
            if (self) {
                // Cleared even when the song has changed and the click is dropped, or no further
                // one could be made.
                self->click_making_ = false;
                if (song == self->wb_.song_token() && self->wb_.current_song && !self->wb_.is_shut_down())
                    self->_put_generated_click(bpm, bars, name, path, existing, *made);
            }
            free_in_background(std::move(made));
        }, Qt::QueuedConnection);
    });
}

void WorkbenchClick::_put_generated_click(double bpm, int bars, const QString &name, const QString &path,
                                          const std::optional<QString> &existing, MadeClick &made) {
    const QString folder = wb_.current_song->staging_dir.value_or(QString());
    if (!made.written) {
        qCWarning(lcWorkbench, "Writing the click stem failed: %s", qUtf8Printable(made.written.error()));
        get_task_manager().notify(QStringLiteral("Couldn't write the click stem"),
                                  QStringLiteral("Check the project folder:\n") + folder, NotificationLevel::Error);
        return;
    }
    const AudioSegment audio = made.audio;
    if (!wb_.mixer || wb_.mixer->sample_rate() != made.samples_rate)
        free_in_background(std::exchange(made.samples, nullptr));
    // Taken by the engine as they are; without them it converts the stem.
    const bool ready = static_cast<bool>(made.samples);
    // The song takes on the tempo of the click, made whole by whole_bpm, and the transport bar is
    // told.
    wb_.current_song->bpm = whole_bpm(bpm);
    wb_._update_transport_info();

    QString click_id;
    if (existing && track(*existing)) {
        // The track keeps its id, so what refers to it by id still finds it. Adjustment, extra
        // bars and double-time belonged to the old audio and are reset.
        click_id = *existing;
        TrackModel *t = track(click_id);
        const QString old_path = t->filepath;
        t->filepath = path;
        t->filename = name;
        t->click_align_adjust_ms = 0;
        t->extra_bar.reset();
        t->double_time = false;
        // Without this the next bar edit would start from the old click's unedited audio and bring
        // it back.
        wb_._original_audio.remove(click_id);
        wb_._loaded_audio[click_id] = audio;
        _sync_canvas_double_time(click_id, false);
        t->duration_ms = audio.length_ms();
        if (wb_.comp_edits) wb_.comp_edits->_replace_track_in_mixer(click_id, audio, *t, !ready, std::move(made.samples));
        _show_track_waveform(click_id, audio, made.peaks);
        // Only a generated file of this song's own folder is ever deleted, and
        // only once no committed project state names it.
        if (QFileInfo(old_path).absoluteFilePath() != QFileInfo(path).absoluteFilePath() &&
            may_delete_generated(old_path, folder) && !pending_deletes_.contains(old_path))
            pending_deletes_ << old_path;
        // Runs after the track points to the new file. Files replaced earlier and held back until
        // now are checked again as well.
        _delete_replaced_clicks();
    } else {
        const auto [role, bus] = RoleDetector::detect_role(name);
        TrackModel t(path, name, role, bus);
        t.duration_ms = audio.length_ms();
        click_id = t.id;
        // The song gets a copy. The local t is still used below for the engine and the lane, but a
        // change made to it from here on would not reach the song.
        wb_.current_song->tracks.push_back(t);
        wb_._loaded_audio[click_id] = audio;
        if (wb_._cuts_applied_to_mixer) {
            if (wb_.cut_edits) wb_.cut_edits->_debounce_cut_rebake();
        } else {
            // The follow before the add: the stem takes its first form with it.
            if (WarpControls *warp = wb_.warp_controls(); warp && wb_.mixing)
                warp->set_track_pitch_follow(click_id, wb_.mixing->_track_pitch_follows(t));
            wb_._add_stem_to_engine(t, audio, !ready, false, std::move(made.samples));
        }
        AddTrackOptions opt;
        const int colours = int(TRACK_COLORS.size());
        // The lane's colour follows from the number of lanes present and starts again from the
        // first when the palette is used up.
        opt.color = QColor(QString::fromLatin1(TRACK_COLORS[size_t(int(wb_.canvas->state()._tracks.size()) % colours)]));
        opt.role = role_value(role);
        opt.keep = t.keep;
        wb_.canvas->add_track(click_id, QFileInfo(name).completeBaseName(), audio, opt);
    }
    // Has to follow the adding of the lane and the audio, since it reads the click's length and
    // moves the lane with the new id. It also sets the pre-roll that the count-in needs.
    _enforce_click_alignment(click_id);
    if (wb_.marker_edits) {
        wb_.marker_edits->_invalidate_click_transients();
        wb_.marker_edits->_push_snap_targets();
    }
    _recalculate_canvas_total_samples();
    _update_align_click_visibility();
    wb_.canvas->update_scene();
    wb_.save_project_only();
    get_task_manager().notify(existing ? QStringLiteral("Click track regenerated") : QStringLiteral("Click track ready"),
                              QStringLiteral("%1 BPM, %2 bar count-in. Use the Time Shift tool to line it up, then "
                                             "Align Click to snap it to the drums.")
                                  .arg(wb_.current_song->bpm)
                                  .arg(bars),
                              NotificationLevel::Success);
}

// ------------------------------------------------------------ record offer --

void WorkbenchClick::_offer_default_cue_recording() {
    // Taking the pair out makes the offer appear once for each time it was set.
    const auto pending = std::exchange(_pending_default_cue_prompt, std::nullopt);
    if (!pending || !wb_.guides || !wb_.guides->self_record_mode()) return;
    QStringList missing = pending->first;
    // Availability is checked again because this runs later than the placing, and a cue may have
    // been recorded in between. If none is missing any more, no box appears.
    missing.removeIf([this](const QString &text) { return wb_.guides->_guide_cue_available(text); });
    if (missing.isEmpty()) return;
    QMessageBox box(&wb_);
    box.setIcon(QMessageBox::Question);
    box.setWindowTitle(QStringLiteral("Record Guide Cues for This Song"));
    box.setText(QStringLiteral("This song's intro cues aren't recorded in your voice yet."));
    box.setInformativeText(QStringLiteral("Record them now so the title and count-in guides have audio:\n\n") +
                           missing.join(QStringLiteral(", ")));
    QPushButton *record = box.addButton(QStringLiteral("Record Now\u2026"), QMessageBox::AcceptRole);
    box.addButton(QStringLiteral("Later"), QMessageBox::RejectRole);
    box.setDefaultButton(record);
    run_modal(box);
    if (box.clickedButton() != record) return;
    // The recorder opens with the first missing cue only.
    wb_.guides->_open_guide_recorder(missing.front());
    // The cues recorded now get their markers; no second offer.
    _generate_auto_markers(pending->second, false);
}

} // namespace qv
