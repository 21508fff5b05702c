#include "gui/workbench/workbench_speed.h"

#include "core/app/task_manager.h"
#include "core/app/timer_scheduler.h"
#include "core/dsp/beat_detection.h"
#include "core/engine/playback_engine.h"
#include "core/model/tempo_normalization.h"
#include "core/util/rounding.h"
#include "gui/dialogs/tempo_dialog.h"
#include "gui/timeline/timeline_canvas.h"
#include "gui/widgets/notify.h"
#include "gui/widgets/song_details_section.h"
#include "gui/workbench/transport_bar.h"
#include "gui/workbench/workbench_click.h"
#include "gui/workbench/workbench_cuts.h"
#include "gui/workbench/workbench_guides.h"
#include "gui/workbench/workbench_mixing.h"
#include "gui/workbench/workbench_save.h"
#include "gui/workbench/workbench_widget.h"
#include "gui/workbench/workbench_kit.h"

#include <QApplication>
#include <QInputDialog>
#include <QLoggingCategory>
#include <QPointer>
#include <QThread>

#include <algorithm>
#include <cmath>

namespace qv {

Q_LOGGING_CATEGORY(lcSpeed, "workbench.speed")

namespace {

struct SpeedState {
    double speed = 1.0;
    bool operator==(const SpeedState &o) const { return std::abs(speed - o.speed) <= 1e-9; }
};

struct PitchState {
    int pitch = 0;
    int tune = 0;
    bool operator==(const PitchState &) const = default;
};


} // namespace

WorkbenchSpeed::WorkbenchSpeed(WorkbenchWidget &wb) : QObject(&wb), wb_(wb) {
    setObjectName(QStringLiteral("speed"));
    // The render reports from the pool: always through the event loop.
    connect(this, &WorkbenchSpeed::_tempo_render_done, this, &WorkbenchSpeed::_on_tempo_render_done,
            Qt::QueuedConnection);
    connect(this, &WorkbenchSpeed::_render_progress, this, &WorkbenchSpeed::_on_render_progress,
            Qt::QueuedConnection);
    // A stem added to an engine that re-renders would be rendered by the add,
    // on the window's thread (seconds a stem in a song not at 100 %): it goes
    // in silent and is rendered here, in turn with the other renders. A
    // load's stems wait for its last one and render in one pass over every
    // render thread (render_held_stems): a pass begun by the first stems in
    // kept the rest waiting until it was done.
    if (WarpControls *warp = wb_.warp_controls(); warp && !warp->instant_tempo()) {
        QPointer<WorkbenchSpeed> self(this);
        warp->defer_stem_renders([self] {
            QMetaObject::invokeMethod(
                self, [self] {
                    if (!self) return;
                    if (self->wb_.loading_mode().isEmpty()) self->_send_warp(WarpSetting::PendingStems);
                    else self->stems_held_ = true;
                },
                Qt::QueuedConnection);
        });
        // `this` outlives every report: shutdown unhooks it, then waits for
        // the render on the pool.
        warp->report_render_progress([this](int done, int total) { emit _render_progress(done, total); });
    }
}

WorkbenchSpeed::~WorkbenchSpeed() { shutdown(); }

void WorkbenchSpeed::shutdown() {
    if (shut_down_) return;
    shut_down_ = true;
    if (WarpControls *warp = wb_.warp_controls()) {
        warp->defer_stem_renders({});
        warp->report_render_progress({});
    }
    if (_tempo_timer) wb_.timers().cancel(std::exchange(_tempo_timer, 0));
    if (_save_debounce_timer) wb_.timers().cancel(std::exchange(_save_debounce_timer, 0));
    ++detect_serial_;
    detecting_ = false;
    detect_cursor_.reset();
    // The render calls the engine from the pool: the engine may close only
    // once it has returned, however long it takes.
    {
        std::unique_lock lock(render_gate_->mutex);
        render_gate_->idle.wait(lock, [this] { return !render_gate_->running; });
    }
    _end_render_task();
}

void WorkbenchSpeed::clear_for_new_song() {
    if (_tempo_timer) wb_.timers().cancel(std::exchange(_tempo_timer, 0));
    _pending_warp.clear();  // the old song's; the new one sets its own
    // A tempo still being read belongs to the song that goes.
    ++detect_serial_;
    detecting_ = false;
    detect_cursor_.reset();
    // A typed tempo waiting for its save belongs to the song that goes.
    if (_save_debounce_timer) {
        wb_.timers().cancel(std::exchange(_save_debounce_timer, 0));
        wb_.saving->save_unless_saved();
    }
}

// ------------------------------------------------------------------ values --

double WorkbenchSpeed::clamp_speed(double rate) {
    if (!std::isfinite(rate) || rate == 0.0) rate = 1.0;
    return std::clamp(rate, MIN_SPEED, MAX_SPEED);
}

double WorkbenchSpeed::stored_bpm(double bpm) { return round_to(bpm, 2); }

QString WorkbenchSpeed::speed_text(double speed) {
    return QStringLiteral("Speed %1%").arg(std::llround(speed * 100.0));
}

QString WorkbenchSpeed::pitch_text(int semitones) {
    return QStringLiteral("Pitch %1%2 st").arg(semitones < 0 ? QString() : QStringLiteral("+")).arg(semitones);
}

QString WorkbenchSpeed::shortest(double value) { return QString::number(value, 'g', 12); }

TrackModel *WorkbenchSpeed::track(const QString &track_id) {
    if (!wb_.current_song) return nullptr;
    for (TrackModel &t : wb_.current_song->tracks)
        if (t.id == track_id) return &t;
    return nullptr;
}

void WorkbenchSpeed::_sync_details_ui() {
    if (wb_.song_details_section && wb_.current_song) wb_.song_details_section->set_details(wb_.current_song->st4_details);
}

void WorkbenchSpeed::_debounce_save() {
    if (_save_debounce_timer) wb_.timers().cancel(_save_debounce_timer);
    QPointer<WorkbenchSpeed> self(this);
    _save_debounce_timer = wb_.timers().single_shot(SAVE_DEBOUNCE_MS, [self] {
        if (!self) return;
        self->_save_debounce_timer = 0;
        self->wb_.saving->save_unless_saved();
    });
}

// ------------------------------------------------------------------- speed --

void WorkbenchSpeed::_on_song_speed_changed(double rate) { _on_song_speed_changed(rate, false); }

void WorkbenchSpeed::set_speed_everywhere(double speed, bool refresh_section) {
    wb_.current_song->st4_details.speed = speed;
    wb_.transport->set_speed_value(speed);
    if (refresh_section) _sync_details_ui();
}

void WorkbenchSpeed::_on_song_speed_changed(double rate, bool from_details_ui) {
    if (!wb_.current_song) return;
    const double speed = clamp_speed(rate);
    QPointer<WorkbenchSpeed> self(this);
    wb_._edit<SpeedState>(
        speed_text(speed),
        [self] { return SpeedState{self && self->wb_.current_song ? self->wb_.current_song->st4_details.speed : 1.0}; },
        [self](const SpeedState &s) {
            if (!self || !self->wb_.current_song) return;
            self->set_speed_everywhere(s.speed, true);
            self->_on_tempo_ratio_changed(1.0 / clamp_speed(s.speed));
        },
        [this, speed, from_details_ui] {
            set_speed_everywhere(speed, !from_details_ui);
            _on_tempo_ratio_changed(1.0 / speed);
        },
        QStringLiteral("song-speed"));
}

// ------------------------------------------------------------------- pitch --

void WorkbenchSpeed::_on_song_pitch_changed(int semitones) { _on_song_pitch_changed(semitones, false); }

void WorkbenchSpeed::_on_song_pitch_changed(int semitones, bool from_details_ui) {
    if (!wb_.current_song) return;
    const int pitch = std::clamp(semitones, -MAX_PITCH, MAX_PITCH);
    QPointer<WorkbenchSpeed> self(this);
    wb_._edit<PitchState>(
        pitch_text(pitch),
        [self] {
            if (!self || !self->wb_.current_song) return PitchState{};
            const St4SongDetails &d = self->wb_.current_song->st4_details;
            return PitchState{d.pitch, d.tune};
        },
        [self](const PitchState &s) {
            if (!self || !self->wb_.current_song) return;
            St4SongDetails &d = self->wb_.current_song->st4_details;
            d.pitch = s.pitch;
            d.tune = s.tune;
            self->wb_.transport->set_pitch_value(s.pitch);
            self->_sync_details_ui();
            self->_apply_pitch_preview();
            self->_debounce_save();
        },
        [this, pitch, from_details_ui] {
            wb_.current_song->st4_details.pitch = pitch;
            wb_.transport->set_pitch_value(pitch);
            if (!from_details_ui) _sync_details_ui();
            _apply_pitch_preview();
            _debounce_save();
        },
        QStringLiteral("song-pitch"));
}

void WorkbenchSpeed::_apply_pitch_preview() {
    if (!wb_.warp_controls() || !wb_.current_song) return;
    _send_warp(WarpSetting::Pitch);
    // Prebaked preview stems carry their pitch baked in.
    if (wb_._cuts_active() && wb_.cut_edits) wb_.cut_edits->_debounce_cut_rebake();
}

// -------------------------------------------------------------------- warp --

std::function<void(WarpControls &)> WorkbenchSpeed::warp_call(const WorkbenchWidget &wb, WarpSetting setting,
                                                             const QString &id) {
    const SongModel *song = wb.current_song ? &*wb.current_song : nullptr;
    const TrackModel *stem = nullptr;
    if (song && !id.isEmpty())
        for (const TrackModel &t : song->tracks)
            if (t.id == id) stem = &t;
    const auto follows = [&wb](const TrackModel &t) { return !wb.mixing || wb.mixing->_track_pitch_follows(t); };
    // A stem the song no longer has gets the engine's defaults.
    switch (setting) {
    case WarpSetting::StemPitchFollow:
        return [id, f = !stem || follows(*stem)](WarpControls &w) { w.set_track_pitch_follow(id, f); };
    case WarpSetting::Pitch: {
        if (!song) return {};
        std::vector<std::pair<QString, bool>> follow;
        for (const TrackModel &t : song->tracks) follow.emplace_back(t.id, follows(t));
        const double semitones = double(song->st4_details.pitch) + double(song->st4_details.tune) / 100.0;
        return [follow = std::move(follow), semitones](WarpControls &w) {
            for (const auto &[id, f] : follow) w.set_track_pitch_follow(id, f);
            w.set_pitch_semitones(semitones);
        };
    }
    case WarpSetting::StemRatio:
        return [id, r = stem ? stem->stretch_ratio : 1.0](WarpControls &w) { w.set_track_ratio(id, r); };
    case WarpSetting::StemMarkers:
        return [id, m = stem ? stem->warp_markers : std::vector<WarpMarker>{}](WarpControls &w) {
            w.set_track_warp_markers(id, m);
        };
    case WarpSetting::SongMarkers:
        if (!song) return {};
        return [m = song->song_warp_markers](WarpControls &w) { w.set_song_warp_markers(m); };
    case WarpSetting::PendingStems:
        return [](WarpControls &w) { w.render_pending_stems(); };
    case WarpSetting::TempoNorm: {
        if (!song) return {};
        const std::optional<TempoNormalization> &norm = song->tempo_norm;
        std::optional<QString> exempt;
        if (norm && !norm->exempt_track_id.isEmpty()) exempt = norm->exempt_track_id;
        return [m = norm ? norm->markers() : std::vector<WarpMarker>{}, exempt](WarpControls &w) {
            w.set_tempo_norm(m, exempt);
        };
    }
    }
    return {};
}

void WorkbenchSpeed::send_warp(WorkbenchWidget &wb, WarpSetting setting, const QString &track_id) {
    if (wb.speed) return wb.speed->_send_warp(setting, track_id);
    if (WarpControls *warp = wb.warp_controls())
        if (const auto call = warp_call(wb, setting, track_id)) call(*warp);
}

void WorkbenchSpeed::_send_warp(WarpSetting setting, const QString &track_id) {
    WarpControls *warp = wb_.warp_controls();
    if (!warp || shut_down_) return;
    const WarpKey key{setting, track_id};
    if (warp->instant_tempo() || wb_.mixer->track_ids().empty()) {
        // Nothing is rendered: at once. A render under way may still send an
        // older value, so the current one goes again after it.
        if (_tempo_render_busy) _queue_warp(key);
        try {
            if (const auto call = warp_call(wb_, key.setting, key.track_id)) call(*warp);
        } catch (const std::exception &e) {
            qCWarning(lcSpeed, "Live warp change failed: %s", e.what());
        } catch (...) {
            qCWarning(lcSpeed, "Live warp change failed");
        }
        return;
    }
    // Without live stretching every stem the setting touches is rendered
    // again, which takes seconds: on the pool, in turn with the tempo
    // renders, and only the value current when its turn comes.
    _queue_warp(key);
    _start_tempo_render();
}

void WorkbenchSpeed::render_held_stems() {
    if (std::exchange(stems_held_, false)) _send_warp(WarpSetting::PendingStems);
    if (!_tempo_render_busy) _end_render_task();  // a run the load kept open
}

bool WorkbenchSpeed::warp_pending(WarpSetting setting, const QString &track_id) const {
    return std::find(_pending_warp.begin(), _pending_warp.end(), WarpKey{setting, track_id}) != _pending_warp.end();
}

void WorkbenchSpeed::_queue_warp(const WarpKey &key) {
    if (!warp_pending(key.setting, key.track_id)) _pending_warp.push_back(key);
}

// ------------------------------------------------------------- tempo ratio --

void WorkbenchSpeed::_on_tempo_ratio_changed(double ratio) {
    WarpControls *warp = wb_.warp_controls();
    if (!warp || !wb_.current_song) return;
    const TimeDomainState before = wb_.time_domain_state();
    _apply_tempo_ratio(*warp, ratio);
    // Paused, the playhead keeps its place in the music on the new timeline,
    // as the engine's clock does: play goes on from what it shows.
    if (!wb_.is_playing) wb_._keep_playhead_place(before);
}

void WorkbenchSpeed::_apply_tempo_ratio(WarpControls &warp, double ratio) {
    wb_.current_song->tempo_ratio = ratio;
    _pending_tempo_ratio = ratio;
    wb_.canvas->set_song_tempo(ratio);
    wb_.notify_song_layer_changed();
    if (wb_._cuts_active()) {
        if (wb_.cut_edits) wb_.cut_edits->_debounce_cut_rebake();
        _debounce_save();
        // The engine takes the ratio too (its preview stems are prebaked and
        // ignore it), so leaving the preview restores the stems at the
        // song's ratio rather than at the one held before the preview.
    }
    if (warp.instant_tempo()) {
        try {
            warp.set_tempo_ratio(ratio);
            _project_guide_clips();
            _debounce_save();
        } catch (const std::exception &e) {
            qCWarning(lcSpeed, "Live tempo change failed: %s", e.what());
        } catch (...) {
            qCWarning(lcSpeed, "Live tempo change failed");
        }
        return;
    }
    if (_tempo_timer) wb_.timers().cancel(_tempo_timer);
    QPointer<WorkbenchSpeed> self(this);
    _tempo_timer = wb_.timers().single_shot(TEMPO_DEBOUNCE_MS, [self] {
        if (!self) return;
        self->_tempo_timer = 0;
        self->_tempo_wanted = true;
        // A render under way for an older speed goes on for this one: what
        // it began is never heard.
        if (self->_tempo_render_busy)
            if (WarpControls *w = self->wb_.warp_controls()) w->aim_tempo_ratio(self->_pending_tempo_ratio);
        self->_start_tempo_render();
    });
}

void WorkbenchSpeed::_start_tempo_render() {
    if (_tempo_render_busy || shut_down_ || wb_.is_shut_down()) return;
    WarpControls *warp = wb_.warp_controls();
    if (!warp) return;
    if (!_tempo_wanted && _pending_warp.empty()) return;
    _tempo_render_busy = true;
    const double ratio = _pending_tempo_ratio;
    const bool tempo = std::exchange(_tempo_wanted, false);
    _render_did_tempo = tempo;
    // What the stems are rendered at, not only what changed, and of which
    // song: the task and its notice name the last render of the run that
    // rendered a stem (one for a song opened meanwhile may render none).
    if (wb_.current_song) {
        const St4SongDetails &d = wb_.current_song->st4_details;
        _pass_subtitle = wb_.current_song->title + QStringLiteral(", ") + speed_text(clamp_speed(d.speed));
        if (d.pitch != 0) _pass_subtitle += QStringLiteral(", ") + pitch_text(d.pitch);
    }
    // The engine takes this ratio as the newest: a render it still runs for
    // an older one goes on for it, and an older one set late is not heard.
    if (tempo) warp->aim_tempo_ratio(ratio);
    _begin_render_task();
    // Each setting as the song has it now, so repeats send the latest value.
    _render_warp = std::exchange(_pending_warp, {});
    std::stable_sort(_render_warp.begin(), _render_warp.end(),
                     [](const WarpKey &a, const WarpKey &b) { return a.setting < b.setting; });
    std::vector<std::function<void(WarpControls &)>> calls;
    for (const WarpKey &key : _render_warp) calls.push_back(warp_call(wb_, key.setting, key.track_id));
    _render_warp_sent = std::make_shared<std::vector<char>>(calls.size(), 0);
    const quint64 token = wb_.song_token();
    {
        std::lock_guard lock(render_gate_->mutex);
        render_gate_->running = true;
    }
    // Goes with the job: after it ran, or when the pool drops it unrun at
    // teardown. Either way the gate opens only once the engine is let go.
    struct Release {
        std::shared_ptr<RenderGate> gate;
        ~Release() {
            std::lock_guard lock(gate->mutex);
            gate->running = false;
            gate->idle.notify_all();
        }
    };
    std::shared_ptr<Release> release(new Release{render_gate_});
    // `this` outlives the job: shutdown (and so the destructor) waits on the gate.
    wb_.run_background([this, warp, ratio, tempo, calls = std::move(calls), sent = _render_warp_sent,
                        song = wb_.song_token_watch(), token, release] {
        QThread::currentThread()->setObjectName(QStringLiteral("warp-tempo-render"));
        for (size_t i = 0; i < calls.size(); ++i) {
            if (song->load() != token) break;  // a song opened meanwhile has its own
            if (!calls[i]) continue;
            (*sent)[i] = 1;
            try {
                calls[i](*warp);
            } catch (...) {
                qCWarning(lcSpeed, "Background warp render failed");
            }
        }
        if (tempo) {
            try {
                warp->set_tempo_ratio(ratio);
            } catch (...) {
                qCWarning(lcSpeed, "Background tempo render failed for %.3f", ratio);
            }
        }
        emit _tempo_render_done(token, ratio);
    });
}

void WorkbenchSpeed::_on_tempo_render_done(quint64 token, double ratio) {
    _tempo_render_busy = false;
    if (shut_down_) return;
    _after_tempo_render(token, ratio);
    // The run ends with the last render of it, not with each; a load's
    // stems render once it is over, in the same run (render_held_stems).
    if (!_tempo_render_busy && wb_.loading_mode().isEmpty()) _end_render_task();
}

void WorkbenchSpeed::_after_tempo_render(quint64 token, double ratio) {
    const bool did_tempo = std::exchange(_render_did_tempo, false);
    const std::vector<WarpKey> warp = std::exchange(_render_warp, {});
    const std::shared_ptr<std::vector<char>> sent = std::exchange(_render_warp_sent, nullptr);
    const bool same_song = token == wb_.song_token() && wb_.current_song;
    // Settings that reached the engine for a song that went left it with
    // that song's values: the song now loaded wants its own back.
    if (!same_song && wb_.current_song && sent)
        for (size_t i = 0; i < warp.size() && i < sent->size(); ++i)
            if ((*sent)[i]) _queue_warp(warp[i]);
    if (!did_tempo) {
        _start_tempo_render();
        return;
    }
    if (same_song) {
        try {
            wb_.canvas->set_song_tempo(ratio);
            _project_guide_clips();
            wb_.saving->save_unless_saved();
        } catch (...) {
            qCWarning(lcSpeed, "Tempo render post-update failed");
        }
    }
    // A render that finishes after a song switch left the engine at the old
    // song's ratio: the song now loaded wants its own back.
    if (wb_.current_song) _pending_tempo_ratio = wb_.current_song->tempo_ratio;
    else return;
    if (std::abs(_pending_tempo_ratio - ratio) > 1e-6) _tempo_wanted = true;
    _start_tempo_render();
}

// ---------------------------------------------------------- render task --

void WorkbenchSpeed::_begin_render_task() {
    if (!_render_task_id.isEmpty() || _render_task_timer) return;  // the run goes on
    _render_done = _render_total = 0;
    _render_subtitle = _pass_subtitle;
    QPointer<WorkbenchSpeed> self(this);
    _render_task_timer = wb_.timers().single_shot(RENDER_TASK_DELAY_MS, [self] {
        if (!self) return;
        self->_render_task_timer = 0;
        if (self->_tempo_render_busy) self->_show_render_task();
    });
}

void WorkbenchSpeed::_show_render_task() {
    TaskOptions options;
    // Half-rendered stems would play the song at two speeds at once.
    options.cancellable = false;
    options.subtitle = _render_subtitle;
    TaskManager &tasks = get_task_manager();
    _render_task_id = tasks.create_task(TaskType::General, QStringLiteral("Rendering stems"), options)->id;
    tasks.start_task(_render_task_id);
    if (_render_total > 0) _on_render_progress(_render_done, _render_total);
}

void WorkbenchSpeed::_on_render_progress(int done, int total) {
    if (!_tempo_render_busy || total <= 0) return;  // a render on this thread, already done
    _render_done = done;
    _render_total = total;
    _render_subtitle = _pass_subtitle;  // this render renders stems
    if (_render_task_id.isEmpty()) return;
    TaskManager &tasks = get_task_manager();
    if (const std::shared_ptr<Task> task = tasks.get_task(_render_task_id); task && task->subtitle != _render_subtitle)
        task->subtitle = _render_subtitle;
    tasks.update_progress(_render_task_id, double(done) / double(total), QStringLiteral("Rendering stems"), done, total);
}

void WorkbenchSpeed::_end_render_task() {
    if (_render_task_timer) wb_.timers().cancel(std::exchange(_render_task_timer, 0));
    if (!_render_task_id.isEmpty()) get_task_manager().complete_task(std::exchange(_render_task_id, QString()));
}

void WorkbenchSpeed::_project_guide_clips() {
    if (!wb_.mixer || !wb_.guides) return;
    if (wb_._cuts_applied_to_mixer) {
        wb_.guides->remap_clips_for_cuts();
        return;
    }
    const QHash<QString, double> &bases = wb_.guides->_guide_clip_base_offsets;
    for (const GuideClip &clip : wb_.mixer->guide_clip_list()) {
        const auto it = bases.constFind(clip.clip_id);
        if (it == bases.constEnd()) continue;
        wb_.mixer->update_guide_clip_offset(clip.clip_id, wb_._guide_clip_engine_ms(*it));
    }
}

// ------------------------------------------------------------------- tempo --

void WorkbenchSpeed::_on_song_bpm_changed(double bpm) { _apply_song_bpm(bpm, false); }

void WorkbenchSpeed::_apply_song_bpm(double bpm, bool update_spin) {
    if (!wb_.current_song || bpm == 0.0 || !std::isfinite(bpm)) return;
    const double value = stored_bpm(bpm);
    if (update_spin) wb_.transport->set_bpm_value(value);
    if (value == wb_.current_song->bpm) return;
    wb_.current_song->bpm = value;
    _debounce_save();
}

std::optional<WorkbenchSpeed::TempoSource> WorkbenchSpeed::_tempo_source() const {
    if (!wb_.current_song) return std::nullopt;
    const std::vector<TrackModel> &tracks = wb_.current_song->tracks;
    const std::optional<QString> click_id = wb_.click_edits ? wb_.click_edits->_find_click_track_id() : std::nullopt;
    std::vector<const TrackModel *> candidates;
    for (const TrackModel &t : tracks)
        if (t.id != click_id && t.role != TrackRole::CLICK) candidates.push_back(&t);
    if (candidates.empty())
        for (const TrackModel &t : tracks) candidates.push_back(&t);
    std::vector<QString> chosen;
    for (const TrackModel *t : candidates)
        if (t->role == TrackRole::DRUMS || t->role == TrackRole::PERCUSSION) {
            if (wb_._loaded_audio.contains(t->id)) chosen.push_back(t->id);
            break;
        }
    if (chosen.empty()) {
        for (const TrackModel *t : candidates)
            if (wb_._loaded_audio.contains(t->id)) chosen.push_back(t->id);
    }
    if (chosen.empty() || wb_._loaded_audio.frame_count(chosen.front()) <= 0) return std::nullopt;
    // The stems share their samples: nothing is converted or copied here.
    TempoSource source{wb_._loaded_audio.only(chosen), std::move(chosen)};
    return source;
}

std::optional<AudioSegment> WorkbenchSpeed::tempo_detection_audio(const TempoSource &source) {
    if (source.ids.empty()) return std::nullopt;
    // The window is cut first: every stem starts at 0 and the mix keeps the
    // first one's length, so the mix of the cut stems is the cut of the mix.
    // A stem kept as floats converts only its window.
    const int64_t length = source.stems.length_ms(source.ids.front());
    int64_t start = 0, end = length;
    if (double(length) > DETECTION_WINDOW_MS) {
        const int64_t window = int64_t(DETECTION_WINDOW_MS);
        start = std::min(int64_t(std::llround(double(length) * 0.1)), length - window);
        end = start + window;
    }
    AudioSegment mix = source.stems.slice_ms(source.ids.front(), start, end);
    if (mix.frame_count() <= 0) return std::nullopt;
    for (size_t i = 1; i < source.ids.size(); ++i) {
        try {
            mix = mix.overlay(source.stems.slice_ms(source.ids[i], start, end));
        } catch (const std::exception &e) {
            qCDebug(lcSpeed, "Stem left out of the tempo mix: %s", e.what());
        }
    }
    return mix;
}

std::optional<AudioSegment> WorkbenchSpeed::_audio_for_tempo_detection() const {
    const std::optional<TempoSource> source = _tempo_source();
    return source ? tempo_detection_audio(*source) : std::nullopt;
}

void WorkbenchSpeed::_detect_song_bpm() {
    if (!wb_.current_song || wb_.current_song->tracks.empty()) {
        toast_warning(QStringLiteral("No audio to analyse"), QStringLiteral("Load a song first, then detect its tempo."));
        return;
    }
    if (detecting_) return;  // the running detection's answer opens the dialog
    std::optional<TempoSource> source = _tempo_source();
    if (!source) {
        toast_warning(QStringLiteral("No audio to analyse"),
                      QStringLiteral("Couldn't find a track to estimate the tempo from."));
        return;
    }
    // Cutting, mixing and reading minutes of audio would hold the window for
    // seconds: they run on the pool, and the answer opens the dialog.
    detecting_ = true;
    detect_cursor_.emplace();
    const quint64 serial = ++detect_serial_;
    const quint64 token = wb_.song_token();
    QPointer<WorkbenchSpeed> self(this);
    wb_.run_background([self, serial, token, source = std::move(*source), detect = bpm_detector] {
        std::optional<double> bpm;
        try {
            if (const std::optional<AudioSegment> audio = tempo_detection_audio(source))
                bpm = detect ? detect(*audio) : detect_bpm_from_segment(*audio);
        } catch (const std::exception &e) {
            qCWarning(lcSpeed, "Tempo detection failed: %s", e.what());
        } catch (...) {
            qCWarning(lcSpeed, "Tempo detection failed");
        }
        QMetaObject::invokeMethod(qApp, [self, serial, token, bpm] {
            if (self) self->_on_bpm_detected(serial, token, bpm);
        }, Qt::QueuedConnection);
    });
}

void WorkbenchSpeed::_on_bpm_detected(quint64 serial, quint64 token, std::optional<double> bpm) {
    if (serial != detect_serial_) return;  // dropped by a song change
    detecting_ = false;
    detect_cursor_.reset();
    if (shut_down_ || wb_.is_shut_down() || token != wb_.song_token() || !wb_.current_song) return;
    if (!bpm) {
        toast_error(QStringLiteral("Couldn't detect the tempo"),
                    QStringLiteral("The audio didn't have a clear enough beat - set the BPM manually."));
        return;
    }
    DetectTempoDialog dialog(*bpm, &wb_);
    if (run_dialog(dialog) != QDialog::Accepted || !wb_.current_song || token != wb_.song_token()) return;
    _apply_song_bpm(dialog.bpm(), true);
    toast_success(QStringLiteral("Tempo set"),
                  QStringLiteral("Song tempo is now %1 BPM - the default for Add Click and exports.")
                      .arg(shortest(wb_.current_song->bpm)));
}

// ------------------------------------------------------- per-stem stretch --

void WorkbenchSpeed::_apply_track_stretch(const QString &track_id, double ratio) {
    TrackModel *t = track(track_id);
    if (!t) return;
    t->stretch_ratio = ratio;
    _send_warp(WarpSetting::StemRatio, track_id);
    wb_.canvas->set_track_stretch_ratio(track_id, ratio);
    if (wb_._cuts_active() && wb_.cut_edits) wb_.cut_edits->_debounce_cut_rebake();
    wb_.save_project_only();
}

void WorkbenchSpeed::_on_track_stretch_requested(const QString &track_id) {
    if (!wb_.warp_controls() || !wb_.current_song) return;
    const TrackModel *t = track(track_id);
    if (!t) return;
    const QString name = t->filename;
    QInputDialog dialog(&wb_);
    dialog.setWindowTitle(QStringLiteral("Time Stretch"));
    dialog.setLabelText(QStringLiteral("Stretch ratio for '%1'\n(1.0 = none, >1 slower, <1 faster):").arg(name));
    dialog.setInputMode(QInputDialog::DoubleInput);
    dialog.setDoubleDecimals(2);
    dialog.setDoubleRange(0.25, 4.0);
    dialog.setDoubleValue(t->stretch_ratio);
    if (run_dialog(dialog) != QDialog::Accepted) return;
    const TrackModel *now = track(track_id);  // the song may have changed under the dialog
    if (!now) return;
    const double before = now->stretch_ratio;
    const double after = std::clamp(dialog.doubleValue(), 0.25, 4.0);
    if (std::abs(after - before) <= 1e-9) {
        _apply_track_stretch(track_id, after);
        return;
    }
    QPointer<WorkbenchSpeed> self(this);
    const auto apply = [self, track_id](double ratio) {
        if (self) self->_apply_track_stretch(track_id, ratio);
    };
    wb_._edit_with_callbacks(QStringLiteral("Stretch %1 ×%2").arg(name, shortest(after)), [&] { apply(after); },
                             [apply, before] { apply(before); }, [apply, after] { apply(after); });
}

} // namespace qv
