#pragma once
// What the workbench asks of a playback engine, so that its frame can run on
// any of the three engines or on a fake. The plain, warp and native engines
// implement it; the warp operations sit behind warp_controls(), which the
// plain engine answers with null, so callers test for them first.
//
// Stems enter and leave only through add_track and remove_track (or clear);
// nothing is decoded or rendered while the engine's lock is held.
#include "core/audio/audio_segment.h"
#include "core/engine/audio_track.h"
#include "core/dsp/track_eq.h"
#include "core/engine/block_mix.h"
#include "core/engine/song_timeline.h"
#include "core/model/track_model.h"
#include "core/model/warp_marker.h"

#include <QString>

#include <functional>
#include <optional>
#include <vector>

namespace qv {

class WarpControls {
public:
    virtual ~WarpControls() = default;
    // Stored as given for the stems added afterwards (no re-render).
    virtual void load_song_tempo_pitch(double tempo_ratio, double pitch_semitones) = 0;
    // Live streaming engines take tempo, pitch and stretch at the next
    // block; the others re-render their stems (any thread, for long).
    virtual bool instant_tempo() const = 0;
    virtual void set_tempo_ratio(double ratio) = 0;
    // Engines that re-render: a newer ratio while a render for another runs.
    // The render under way is overtaken (never heard) and goes on for this
    // one; nothing renders here, set_tempo_ratio with it follows. The next
    // set_tempo_ratio with another ratio is taken for one sent before the
    // aim and dropped, so a caller that aims aims every ratio it sets.
    virtual void aim_tempo_ratio(double ratio) { (void)ratio; }
    // The timeline the clock runs on: that of the stems heard, which an
    // engine that re-renders takes only with their render (any thread); its
    // map is in the engine's frames.
    virtual SongTimeline clock_timeline() const = 0;
    double clock_tempo_ratio() const { return clock_timeline().tempo_ratio; }
    // The timeline guide clip offsets are placed on (tempo and song layer):
    // the one the engine's latest swap of renders moved them to with the
    // clock (an engine that mixes elsewhere may play it a block later).
    virtual SongTimeline guide_timeline() const { return clock_timeline(); }
    // The stem's own uniform stretch (clamped to 0.25..4).
    virtual void set_track_ratio(const QString &model_id, double ratio) = 0;
    virtual void set_pitch_semitones(double semitones) = 0;
    virtual void set_song_warp_markers(const std::vector<WarpMarker> &markers) = 0;
    // A stem's own markers, in its content frame.
    virtual void set_track_warp_markers(const QString &model_id, const std::vector<WarpMarker> &markers) = 0;
    // The tempo-normalisation layer (one marker per tick, actual -> ideal);
    // the exempt stem, already on the grid, plays through the manual markers only.
    virtual void set_tempo_norm(const std::vector<WarpMarker> &markers,
                                std::optional<QString> exempt_id = std::nullopt) = 0;
    virtual void set_track_pitch_follow(const QString &model_id, bool follows) = 0;
    // Click and percussive stems stretch differently.
    virtual void set_track_role(const QString &model_id, TrackRole role) = 0;
    // Engines that re-render: while `wanted` is set, a stem added that needs
    // a render goes in silent and `wanted` is called (on the adding thread)
    // for render_pending_stems() to render it, so an add never renders.
    virtual void defer_stem_renders(std::function<void()> wanted) { (void)wanted; }
    // Renders the stems left silent by an add (any thread, for long).
    virtual void render_pending_stems() {}
    // Engines that re-render: `report` hears (stems rendered, stems to
    // render) as each pass of renders goes, from the rendering threads; a
    // pass that only moves stems reports nothing. Empty: no reports.
    virtual void report_render_progress(std::function<void(int done, int total)> report) { (void)report; }
};

// A stem's mix state as the engine holds it (volume linear).
struct StemLiveState {
    bool mute = false;
    bool solo = false;
    bool comp_muted = false;
    double volume = 1.0;
    double pan = 0.0;
};

class PlaybackEngine {
public:
    virtual ~PlaybackEngine() = default;

    // The engine's class name, as logged when it is chosen.
    virtual QString engine_name() const = 0;
    virtual WarpControls *warp_controls() { return nullptr; }

    virtual bool output_ready() const = 0;
    virtual bool is_playing() const = 0;
    // Play was asked for while a stem waited for its first render: the
    // clock holds at its place, silent, until every stem sounds.
    virtual bool waiting_for_renders() const { return false; }
    virtual int sample_rate() const = 0;
    virtual void apply_settings(std::optional<int> device_index, std::optional<int> sample_rate,
                                std::optional<int> buffer_size) = 0;
    virtual int get_underrun_count() const = 0;
    virtual int reset_underrun_count() = 0;

    // Fails, naming the stem, when its audio cannot be brought to the
    // engine's rate: the stem is then not added (never played as silence).
    virtual Status add_track(const TrackModel &track, const AudioSegment &segment,
                             bool apply_extra_bar = true, bool prebaked = false,
                             SharedFloatAudio prepared_array = nullptr) = 0;
    virtual void remove_track(const QString &model_id) = 0;
    // Puts a stem built from `segment` in the place of the one with its id
    // in one step: that one plays on until then, and its mute, solo,
    // volume, pan and comp mute carry over. Without one, the same as
    // add_track. Any thread.
    virtual Status replace_track(const TrackModel &track, const AudioSegment &segment, bool apply_extra_bar = true,
                                 bool prebaked = false, SharedFloatAudio prepared_array = nullptr) {
        remove_track(track.id);
        return add_track(track, segment, apply_extra_bar, prebaked, std::move(prepared_array));
    }
    // Where a stem starts on the engine's timeline, in ms.
    virtual void update_track_offset(const QString &model_id, double offset_ms) = 0;
    virtual void clear() = 0;
    // Model ids of the stems in the order they were added.
    virtual std::vector<QString> track_ids() const = 0;

    virtual void play() = 0;
    virtual void pause() = 0;
    virtual void stop() = 0;
    // Pauses, drops every stem and clip and releases the output; repeatable.
    virtual void close() = 0;
    virtual void seek(double position_ms) = 0;
    // The same, `position_ms` read on the clock as it ran on `on` (the timeline
    // the caller was told): a clock that moved onto another timeline since
    // lands at the same song time. An engine of one timeline seeks as asked.
    virtual void seek_on(double position_ms, const SongTimeline &on) {
        (void)on;
        seek(position_ms);
    }
    virtual int64_t get_time_ms() const = 0;
    // The end of the farthest stem or clip, engine ms; 0 when nothing is loaded.
    virtual int64_t get_total_ms() const = 0;
    // Frames per audio callback.
    virtual int blocksize() const = 0;
    // Output channels of the stems' samples.
    virtual int channels() const { return 2; }
    // The trim and fade envelope on the mixed output, engine ms (end 0: none).
    virtual void set_output_envelope(double start_ms, double end_ms, double fade_in_ms, double fade_out_ms,
                                     bool enabled = true) {
        (void)start_ms, (void)end_ms, (void)fade_in_ms, (void)fade_out_ms, (void)enabled;
    }
    virtual void clear_output_envelope() {}
    // Volume is a linear gain.
    virtual void set_track_state(const QString &model_id, bool mute, bool solo,
                                 std::optional<double> volume = std::nullopt,
                                 std::optional<double> pan = std::nullopt) = 0;
    virtual void set_track_comp_muted(const QString &model_id, bool comp_muted) = 0;
    // The first stem with that id, read under the engine's lock; none without one.
    virtual std::optional<StemLiveState> track_live_state(const QString &model_id) const {
        (void)model_id;
        return std::nullopt;
    }
    // Monitoring dim of every stem but the click (level in dB); the click
    // dims too when `dim_click` is set.
    virtual void set_dim_state(bool enabled, double level_db) { (void)enabled, (void)level_db; }
    virtual void set_dim_click(bool dim_click) { (void)dim_click; }
    // Filters outside the engine's lock and swaps the result in under it;
    // any thread. Of two requests for one stem the later one stays.
    virtual void set_track_eq(const QString &model_id, const EqGains &gains) = 0;

    // ---- guide clips (ids are the workbench's marker indices as text) ----
    // Float frames x channels at the engine's rate, placed at an engine-ms offset.
    virtual GuideClip add_guide_clip_raw(const QString &clip_id, SharedFloatAudio samples, double offset_ms) = 0;
    virtual void update_guide_clip_offset(const QString &clip_id, double offset_ms) = 0;
    virtual void clear_guide_clips() = 0;
    virtual void set_guide_track_muted(bool muted) = 0;
    // Copies of the loaded clips' records (id, offset and length in frames).
    virtual std::vector<GuideClip> guide_clip_list() const = 0;
};

} // namespace qv
