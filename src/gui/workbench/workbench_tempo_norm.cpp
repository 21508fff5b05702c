/*
 * Locks a song to its BPM grid by fitting the detected ticks of its click stem, and can undo that
 * fit. Applying detects the ticks, fits them, synthesises a replacement click on the grid and
 * writes it to the project folder; removing decodes the earlier click file again. Both build a
 * before and an after state and hand them to the undo system, whose callbacks go through one
 * restore routine. That routine is where the song, the loaded audio and the mixer change, so a
 * refusal before that point leaves the song untouched. Canvas and engine are told afterwards, from
 * what the song then holds.
 */
#include "gui/workbench/workbench_tempo_norm.h"

#include "core/app/task_manager.h"
#include "core/audio/audio_codec.h"
#include "core/dsp/click_synth.h"
#include "core/dsp/click_tools.h"
#include "core/engine/playback_engine.h"
#include "core/library/library_ticks.h"
#include "gui/timeline/timeline_canvas.h"
#include "gui/widgets/notify.h"
#include "gui/workbench/action_bar.h"
#include "gui/workbench/workbench_click.h"
#include "gui/workbench/workbench_comp.h"
#include "gui/workbench/workbench_cuts.h"
#include "gui/workbench/workbench_markers.h"
#include "gui/workbench/workbench_speed.h"
#include "gui/workbench/workbench_warp.h"
#include "gui/workbench/workbench_widget.h"

#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QPushButton>
#include <QSettings>
#include <QSignalBlocker>

#include <algorithm>
#include <cmath>
#include <exception>

namespace qv {

Q_DECLARE_LOGGING_CATEGORY(lcWorkbench)

WorkbenchTempoNorm::WorkbenchTempoNorm(WorkbenchWidget &wb) : QObject(&wb), fit(compute_normalization), wb_(wb) {}

// The 'g' format with ten digits drops trailing zeros: 120.0 gives "Click 120bpm (normalised).wav"
// and 120.5 gives "Click 120.5bpm (normalised).wav". The name depends on the BPM alone.
QString WorkbenchTempoNorm::normalised_click_name(double bpm) {
    return QStringLiteral("Click %1bpm (normalised).wav").arg(QString::number(bpm, 'g', 10));
}

// The pointer refers into the song's own track list, so it must not be kept across a change to
// that list. Null without a song or for an unknown id.
TrackModel *WorkbenchTempoNorm::track(const QString &track_id) {
    if (!wb_.current_song) return nullptr;
    for (TrackModel &t : wb_.current_song->tracks)
        if (t.id == track_id) return &t;
    return nullptr;
}

// ------------------------------------------------------------ the buttons --

void WorkbenchTempoNorm::_on_tempo_norm_clicked(bool checked) {
    // The button has already flipped when this runs, so `checked` is the state asked for, and
    // false from either call means nothing was changed.
    const bool done = checked ? _apply_tempo_normalisation() : _remove_tempo_normalisation();
    if (done) return;
    // A refusal leaves the song as it was, and the button with it.
    const QSignalBlocker block(wb_.action_bar->btn_tempo_norm);
    wb_.action_bar->btn_tempo_norm->setChecked(!checked);
}

// Changes only what the canvas draws; the song, the engine and the undo history are not involved.
void WorkbenchTempoNorm::_on_show_tempo_norm_toggled(bool checked) {
    wb_.canvas->set_tempo_norm_view(checked);
    wb_.canvas->update_scene();
}

// Call this after the song's tempo_norm has been assigned: the canvas gets the value found there
// now, and an engine that renders in the background reads it from the song again when its turn
// comes.
void WorkbenchTempoNorm::_push_tempo_norm_state() {
    // One branch is a member and the other a temporary, so the conditional yields a copy, which
    // the reference keeps alive to the end of the function.
    const std::optional<TempoNormalization> &norm =
        wb_.current_song ? wb_.current_song->tempo_norm : std::optional<TempoNormalization>{};
    if (norm) wb_.canvas->set_tempo_norm(norm->ticks, norm->exempt_track_id);
    else wb_.canvas->set_tempo_norm({});
    WorkbenchSpeed::send_warp(wb_, WorkbenchSpeed::WarpSetting::TempoNorm);
    wb_.notify_song_layer_changed();
    if (wb_.click_edits) wb_.click_edits->_update_align_click_visibility();
}

// --------------------------------------------------------------- the state --

TempoNormState WorkbenchTempoNorm::_capture_tempo_norm_state(const QString &track_id) const {
    // Without a song only the track id and pre-roll are filled in; with an unknown id the file
    // fields keep their defaults.
    TempoNormState s;
    s.track_id = track_id;
    // Tick times include the pre-roll, so the state records which one they were measured with; the
    // restore needs it to move them.
    s.pre_roll_ms = wb_.warp_edits->layers_pre_roll();
    if (!wb_.current_song) return s;
    if (wb_.current_song->tempo_norm) s.norm = wb_.current_song->tempo_norm->to_dict();
    for (const TrackModel &t : wb_.current_song->tracks) {
        if (t.id != track_id) continue;
        s.filepath = t.filepath;
        s.filename = t.filename;
        s.extra_bar = t.extra_bar;
        s.double_time = t.double_time;
    }
    s.loaded = wb_._loaded_audio.value(track_id);
    // Left unset when the stem has no separate original, which means the loaded audio carries no
    // click edits.
    if (wb_._original_audio.contains(track_id)) s.unprocessed = wb_._original_audio.value(track_id);
    return s;
}

// Serves apply, remove, undo and redo alike. The song's and track's fields and the audio maps are
// set first, because the mixer, canvas and engine updates below read them. Does nothing if the
// stem is no longer in the song.
void WorkbenchTempoNorm::_restore_tempo_norm_state(const TempoNormState &state) {
    if (!wb_.current_song) return;
    TrackModel *t = track(state.track_id);
    if (!t) return;
    std::optional<TempoNormalization> norm;
    // If the pre-roll was 2000 ms at capture and is 3000 ms now, the ticks move by +1000 ms and
    // stay on the same audio.
    if (state.norm) {
        norm = TempoNormalization::from_dict(*state.norm);
        // The ticks were placed for the pre-roll of their time.
        norm->shift_ticks(wb_.warp_edits->layers_pre_roll() - state.pre_roll_ms);
    }
    wb_.current_song->tempo_norm = norm;
    t->filepath = state.filepath;
    t->filename = state.filename;
    t->extra_bar = state.extra_bar;
    t->double_time = state.double_time;
    // The entry has to go when the state has none, or the previous click's original would be taken
    // for this one's.
    if (state.unprocessed) wb_._original_audio[state.track_id] = *state.unprocessed;
    else wb_._original_audio.remove(state.track_id);
    wb_._loaded_audio[state.track_id] = state.loaded;
    t->duration_ms = state.loaded.length_ms();

    // The engine applies extra bar and double time itself.
    if (wb_.comp_edits)
        wb_.comp_edits->_replace_track_in_mixer(state.track_id, state.unprocessed.value_or(state.loaded), *t);
    if (wb_.click_edits) {
        wb_.click_edits->_sync_canvas_double_time(state.track_id, state.double_time);
        wb_.click_edits->_refresh_track_waveform(state.track_id, state.loaded);
        wb_.click_edits->_enforce_click_alignment(state.track_id);
    }
    _push_tempo_norm_state();
    if (wb_.marker_edits) wb_.marker_edits->_invalidate_click_transients();
    if (wb_.click_edits) wb_.click_edits->_recalculate_canvas_total_samples();
    if (wb_.marker_edits) wb_.marker_edits->_push_snap_targets();
    wb_.canvas->update_scene();
    // Undo and redo also come through here, so they mark the song as changed too.
    wb_._set_dirty(true);
    if (wb_.warp_edits) wb_.warp_edits->after_warp_change();
}

// ------------------------------------------------------------------- apply --

bool WorkbenchTempoNorm::_apply_tempo_normalisation() {
    // The checks run from cheap to costly, and all the fitting works on local copies. The WAV is
    // written before the edit is made, so a failed write leaves the song as it was.
    if (!wb_.current_song || wb_.current_song->tempo_norm) return false;
    SongModel &song = *wb_.current_song;
    if (!wb_.warp_enabled) {
        toast_warning(QStringLiteral("Warp engine required"),
                      QStringLiteral("Tempo normalising uses song-level warp, which needs the warp engine (enabled by "
                                     "default - check Settings)."));
        return false;
    }
    const std::optional<QString> click_id = wb_.click_edits ? wb_.click_edits->_find_click_track_id() : std::nullopt;
    if (!click_id) {
        toast_warning(QStringLiteral("No click track"),
                      QStringLiteral("Tempo normalising fits the song to its click stem - add or download one first."));
        return false;
    }
    const double bpm = song.bpm;
    // Written as a negation so that NaN is refused along with zero and negative values.
    if (!(bpm > 0.0)) {
        toast_warning(QStringLiteral("Set the song BPM first"),
                      QStringLiteral("Tempo normalising pulls the click onto the song BPM's grid. Set it in the TEMPO "
                                     "chip (the wand can detect it)."));
        return false;
    }
    const QString folder = song.staging_dir.value_or(QString());
    if (folder.isEmpty() || !QFileInfo(folder).isDir()) {
        toast_warning(QStringLiteral("Project folder missing"),
                      QStringLiteral("Save the project first so the normalised click has somewhere to live."));
        return false;
    }
    if (!wb_._loaded_audio.contains(*click_id)) return false;
    const AudioSegment loaded = wb_._loaded_audio.value(*click_id);
    const TrackModel *click = track(*click_id);
    if (!click || loaded.frame_count() <= 0 || loaded.frame_rate() <= 0) return false;

    // Stem time -> absolute source ms: the click's offset and the whole pre-roll.
    const double origin = double(click->initial_offset_ms) + wb_.warp_edits->layers_pre_roll();
    std::vector<ClickTick> ticks;
    // Detection runs on the loaded audio, which already has any extra bar and double time applied,
    // so the fit sees the click as it is heard. With an offset of 250 ms and a pre-roll of 2000
    // ms, a click 1000 ms into the stem becomes a tick at 3250 ms.
    for (const DetectedClick &c : detect_bar_boundaries(loaded))
        ticks.push_back({double(c.time_ms) + origin, c.is_bar});
    NormalizationResult fitted = fit(ticks, bpm);
    if (!fitted) {
        toast_warning(QStringLiteral("Can't tempo normalise"), fitted.error());
        return false;
    }
    TempoNormalization norm = *fitted;
    // The new click is rendered at the ideal times and needs no correction of its own. Removal
    // also uses this id to find the stem.
    norm.exempt_track_id = *click_id;
    // Removal rebuilds the old click from these four values. Only the path is kept, not the
    // samples, so that file must stay on disk.
    norm.orig_click = ojson::object();
    norm.orig_click["filepath"] = click->filepath.toStdString();
    norm.orig_click["filename"] = click->filename.toStdString();
    norm.orig_click["extra_bar"] = click->extra_bar ? click->extra_bar->to_dict() : ojson();
    norm.orig_click["double_time"] = click->double_time;

    // A first tick before the stem's start would be cut off: the grid moves later.
    if (!norm.ticks.empty()) {
        // For example, with the origin at 2250 ms and the earliest ideal tick at 2230 ms, the grid
        // moves 20 ms later and that tick lands at the very start of the stem.
        double first = norm.ticks.front().ideal_ms;
        for (const NormalizedTick &t : norm.ticks) first = std::min(first, t.ideal_ms);
        if (first < origin) norm.shift_grid(origin - first);
    }

    std::vector<std::pair<double, bool>> at;
    // Back to stem time by subtracting the same origin: an ideal time of 3250 ms with an origin of
    // 2250 ms is placed at 1000 ms.
    for (const NormalizedTick &t : norm.ticks) at.emplace_back(t.ideal_ms - origin, t.is_bar);
    const int rate = loaded.frame_rate();
    const int64_t frames = loaded.frame_count();
    // The division rounds down, so one more millisecond keeps the buffer from falling short: 44101
    // frames at 44100 Hz give 1000 + 1 ms, and the slice below trims that to 44101 frames.
    const int64_t total_ms = frames * 1000 / rate + 1;
    // Exactly the loaded click's length, so the end-alignment places it where the old one was.
    const auto synthesise = [&](const std::optional<TickSamples> &samples) {
        return generate_click_at(at, total_ms, rate, samples).slice_frames(0, frames);
    };
    AudioSegment audio = synthesise(std::nullopt);
    try {
        bool has_bar = false;
        // The synthesised click goes through the same detector as a real one. If no bar is
        // recognised in it, the click is rendered again with recorded tick samples, provided some
        // are found.
        for (const DetectedClick &c : detect_bar_boundaries(audio)) has_bar = has_bar || c.is_bar;
        if (!has_bar) {
            const QString root = QSettings().value(QStringLiteral("project_root")).toString();
            if (const std::optional<TickSamples> real = get_ticks(root, folder)) audio = synthesise(real);
        }
    } catch (...) {
        // `audio` is assigned only once a render has returned, so an exception here leaves the
        // first synthesis in place.
        qCWarning(lcWorkbench, "Normalised-click fallback check failed - using synthesis");
    }

    const QString name = normalised_click_name(bpm);
    const QString path = QDir(folder).filePath(name);
    if (const Status written = write_wav_file(audio, path); !written) {
        qCWarning(lcWorkbench, "Writing the normalised click failed: %s", qUtf8Printable(written.error()));
        toast_error(QStringLiteral("Couldn't write the normalised click"),
                    QStringLiteral("Check the project folder:\n") + folder);
        return false;
    }

    const TempoNormState before = _capture_tempo_norm_state(*click_id);
    TempoNormState after = before;
    // Serialised only now, after the grid shift, the exempt id and the original click's details
    // have all been set.
    after.norm = norm.to_dict();
    after.filepath = path;
    after.filename = name;
    // The extra bar and double time were already in the audio the ticks came from; keeping them
    // would apply them a second time.
    after.extra_bar.reset();
    after.double_time = false;
    after.loaded = audio;
    after.unprocessed.reset();
    // Undo and redo swap the states; nothing is fitted again.
    wb_._edit_with_callbacks(
        QStringLiteral("Tempo normalise"), [this, after] { _restore_tempo_norm_state(after); },
        [this, before] { _restore_tempo_norm_state(before); }, [this, after] { _restore_tempo_norm_state(after); });
    toast_success(QStringLiteral("Tempo normalised"),
                  QStringLiteral("Every stem is now locked to %1 BPM. The click drifted up to %2 ms (avg %3 ms) and has "
                                 "been replaced with a freshly synthesised one - press Show Normalisation to see the "
                                 "correction.")
                      .arg(QString::number(bpm, 'g', 10), QString::number(norm.max_abs_drift_ms(), 'f', 1),
                           QString::number(norm.mean_abs_drift_ms(), 'f', 1)));
    return true;
}

// ------------------------------------------------------------------ remove --

bool WorkbenchTempoNorm::_remove_tempo_normalisation() {
    if (!wb_.current_song || !wb_.current_song->tempo_norm) return false;
    // This refers into the song, and the restore replaces tempo_norm, so everything needed from it
    // is read before the edit is made.
    const TempoNormalization &norm = *wb_.current_song->tempo_norm;
    QString track_id;
    // Prefers the stem that was normalised and falls back to the song's current click stem if that
    // one is gone.
    if (!norm.exempt_track_id.isEmpty() && track(norm.exempt_track_id)) track_id = norm.exempt_track_id;
    else if (const std::optional<QString> click = wb_.click_edits ? wb_.click_edits->_find_click_track_id() : std::nullopt)
        track_id = *click;
    if (track_id.isEmpty()) return false;

    const ojson &orig = norm.orig_click;
    const QString path = json_str(orig, "filepath");
    if (path.isEmpty() || !QFileInfo(path).isFile()) {
        toast_error(QStringLiteral("Original click missing"),
                    QStringLiteral("The pre-normalisation click stem can't be found - it may have been deleted. The "
                                   "song stays normalised."));
        return false;
    }
    // Decoded before any state is built, so an unreadable file leaves the song normalised.
    const auto decoded = decode_audio_file(path);
    if (!decoded) {
        qCWarning(lcWorkbench, "Reloading the original click failed: %s", qUtf8Printable(decoded.error()));
        toast_error(QStringLiteral("Couldn't reload the original click"), path);
        return false;
    }
    std::optional<ExtraBarEdit> extra_bar;
    if (const auto it = orig.find("extra_bar"); it != orig.end()) extra_bar = ExtraBarEdit::from_dict(*it);
    bool double_time = false;
    // A missing or non-boolean value counts as no double time.
    if (const auto it = orig.find("double_time"); it != orig.end() && it->is_boolean()) double_time = it->get<bool>();
    // A throwaway track that only carries the two edits into edited_click; it is never added to
    // the song.
    TrackModel params(path, QString(), TrackRole::CLICK, 0);
    params.extra_bar = extra_bar;
    params.double_time = double_time;

    const TempoNormState before = _capture_tempo_norm_state(track_id);
    TempoNormState after = before;
    after.norm.reset();
    after.filepath = path;
    const QString filename = json_str(orig, "filename");
    after.filename = filename.isEmpty() ? QFileInfo(path).fileName() : filename;
    after.extra_bar = extra_bar;
    after.double_time = double_time;
    // Double time first, the extra bar second: as the export plays it.
    after.loaded = WorkbenchClick::edited_click(*decoded, params);
    // Follows the same rule as the capture: the decoded audio is kept separately only if an edit
    // makes the loaded audio differ from it. With double time on, the mixer is given the decoded
    // click and applies the edit itself.
    const bool edited = double_time || (extra_bar && !extra_bar->is_empty());
    after.unprocessed = edited ? std::optional<AudioSegment>(*decoded) : std::nullopt;
    wb_._edit_with_callbacks(
        QStringLiteral("Remove tempo normalisation"), [this, after] { _restore_tempo_norm_state(after); },
        [this, before] { _restore_tempo_norm_state(before); }, [this, after] { _restore_tempo_norm_state(after); });
    toast_success(QStringLiteral("Tempo normalisation removed"), QStringLiteral("Original click and timing restored."));
    return true;
}

} // namespace qv
