#pragma once
// The stem mixer with warping: every stem plays through one composed time
// map (its own warp markers, its stretch ratio, its offset, then the song's
// markers with the tempo-normalisation layer inside them, then the song
// tempo), with a song-wide pitch shift that single stems can opt out of.
//
// With a streaming stretcher (`live`), a stem whose map is not the identity,
// or that is pitched, is synthesised block by block in the callback,
// following its map's local ratio; tempo, marker and pitch changes take
// effect at the next block. Without one, such a stem is pre-rendered into a
// new buffer whenever its parameters change. Either way renders, stretcher
// creation and resets happen outside the lock and are swapped in under it,
// and a result that a newer change has overtaken is dropped.
#include "core/engine/audio_engine.h"
#include "core/model/track_role.h"
#include "core/model/warp_marker.h"
#include "core/timing/stretcher.h"

#include <atomic>
#include <map>
#include <mutex>

namespace qv {

// The song and per-stem warp parameters as one immutable value.
struct WarpParams {
    double tempo_ratio = 1.0;
    double pitch_semitones = 0.0;
    std::vector<WarpMarker> song_markers;
    std::vector<WarpMarker> norm_markers;
    std::optional<QString> norm_exempt_id;
    std::vector<WarpMarker> merged;  // normalisation inside the manual markers
    std::map<QString, double> track_ratio;
    std::map<QString, std::vector<WarpMarker>> track_markers;
    std::map<QString, bool> pitch_follow;

    bool operator==(const WarpParams &) const = default;

    // The song layer one stem plays through.
    const std::vector<WarpMarker> &song_layer(const QString &id) const;
    // The stem's pitch: the song pitch when it follows it, else 0; always
    // within +-24 semitones.
    double track_pitch(const QString &id) const;
    // Source frame of the stem -> engine frame.
    WarpMap full_map(const QString &id, int64_t orig_offset_frames, int sample_rate) const;
};

class WarpAudioEngine : public AudioEngine, public WarpControls {
public:
    // A null factory means no streaming stretcher: pre-render mode.
    explicit WarpAudioEngine(EngineConfig config = {}, std::shared_ptr<IAudioBackend> backend = nullptr,
                             StretcherFactory stretchers = default_stretcher_factory());
    ~WarpAudioEngine() override;
    QString engine_name() const override { return QStringLiteral("WarpAudioEngine"); }
    WarpControls *warp_controls() override { return this; }

    bool live() const { return live_; }
    // Tempo, marker and pitch changes need no re-render.
    bool instant_tempo() const override { return live_; }

    double tempo_ratio() const;
    SongTimeline clock_timeline() const override;
    SongTimeline guide_timeline() const override;
    double pitch_semitones() const;
    std::shared_ptr<const WarpParams> params() const;
    // A song's saved tempo and pitch, stored as they are (no clamping) for
    // the stems added afterwards.
    void load_song_tempo_pitch(double tempo_ratio, double pitch_semitones) override;

    void remove_track(const QString &model_id) override;
    // While the new stem waits for its render it plays what the one it
    // replaces played on the clock's timeline, placed to end where it will.
    Status replace_track(const TrackModel &track, const AudioSegment &segment, bool apply_extra_bar = true,
                         bool prebaked = false, SharedFloatAudio prepared_array = nullptr) override;
    // Moves the stem's start: no render unless song markers under it change
    // its shape, and none on the calling thread while renders are deferred.
    void update_track_offset(const QString &model_id, double offset_ms) override;
    void clear() override;

    void set_track_ratio(const QString &model_id, double ratio) override;
    void set_track_warp_markers(const QString &model_id, const std::vector<WarpMarker> &markers) override;
    // GUI thread when live, else any thread (it renders every stem).
    void set_tempo_ratio(double ratio) override;
    void aim_tempo_ratio(double ratio) override;
    void set_song_warp_markers(const std::vector<WarpMarker> &markers) override;
    void set_tempo_norm(const std::vector<WarpMarker> &markers,
                        std::optional<QString> exempt_id = std::nullopt) override;
    void set_pitch_semitones(double semitones) override;
    void set_track_pitch_follow(const QString &model_id, bool follows) override;
    void set_track_role(const QString &model_id, TrackRole role) override;
    void set_track_role(const QString &model_id, const QString &role);
    void defer_stem_renders(std::function<void()> wanted) override;
    void render_pending_stems() override;
    void report_render_progress(std::function<void(int done, int total)> report) override;
    std::optional<int64_t> get_stretched_length_ms(const QString &model_id) const;

    void play() override;
    bool waiting_for_renders() const override;
    void seek(double position_ms) override;
    void seek_on(double position_ms, const SongTimeline &on) override;
    void pause() override;
    void stop() override;
    void set_track_state(const QString &model_id, bool mute, bool solo,
                         std::optional<double> volume = std::nullopt,
                         std::optional<double> pan = std::nullopt) override;
    void set_track_comp_muted(const QString &model_id, bool comp_muted) override;

protected:
    // For engines that open their own output: the stream is left closed.
    WarpAudioEngine(EngineConfig config, std::shared_ptr<IAudioBackend> backend,
                    StretcherFactory stretchers, DeferOpen);

    // For an engine whose live stems are streamed by someone else: stems
    // still take their live form (map, source, pitch), but no stretchers are
    // made for them here. `transposes`: whether that streamer can change
    // pitch. Call before any stem is added.
    void stream_live_stems_elsewhere(bool transposes);

    // For an engine whose clock runs elsewhere: a pass that moves the song
    // timeline leaves the move in `moved_timeline_` (lock held) instead of
    // moving this engine's clock; the push that pass makes (hold_pushes)
    // takes it.
    void keep_clock_elsewhere() { own_clock_ = false; }
    // The song timeline of `p` in engine frames.
    SongTimeline timeline_of(const std::shared_ptr<const WarpParams> &p) const;

    void mix_track(AudioTrack &track, float *block, int64_t start, int frames,
                   double extra_gain) override;
    bool clock_held_locked() override;
    // A stem waiting for its first render ends where its render will.
    int64_t awaited_end_frames_locked() const override;
    // Whether a stem that follows the song still waits for its first render
    // (lock held).
    bool first_renders_pending_locked() const;
    // Play found stems waiting for their first render: the clock holds until
    // they sound (lock_).
    bool hold_for_renders_ = false;
    int max_mix_frames() const override;
    // What these stems play changed (a render, a new start): engines that
    // play from elsewhere push them there. Called outside the lock.
    virtual void stems_changed(const std::vector<uint64_t> &uids) { (void)uids; }
    // Between a replacement's build and its swap (no lock held): where a
    // pass of renders may land while the old stem still plays.
    virtual void replacement_built(const QString &model_id) { (void)model_id; }
    // A stem took the place of another with its id (replace_track): the
    // same, for a stem whose source is new. Called with hold_pushes() held.
    virtual void stem_replaced(const QString &model_id, uint64_t uid) {
        (void)model_id;
        stems_changed({uid});
    }
    // Held by a pass of renders from before its commit until its
    // stems_changed has returned; taken before lock_. An engine that pushes
    // stems elsewhere keeps every other push out of that gap, so that the
    // move of the clock a pass makes goes there with the stems of that pass,
    // and no stem placed on the new timeline goes before it.
    virtual std::unique_lock<std::recursive_mutex> hold_pushes() { return {}; }
    void prepare_track(AudioTrack &track, const TrackModel &model, bool prebaked) override;
    void track_added(uint64_t uid) override;
    void convert_loaded_audio(int old_rate, int new_rate) override;
    bool commit_track_eq(AudioTrack &track, const SharedFloatAudio &wet, const EqGains &gains,
                         Released &released) override;
    void track_eq_changed(uint64_t uid) override;

private:
    struct Job;
    struct Derived;
    // What prepare_stem leaves to do once the stem is published: the
    // parameters its form was derived with (null when it waits for a
    // render), and the call that asks for that render.
    struct Prepared {
        std::shared_ptr<const WarpParams> used;
        std::function<void()> wanted;
    };
    Prepared prepare_stem(AudioTrack &track, const TrackModel &model, bool prebaked);
    // The first engine frame of a buffer of `length` frames that ends where
    // the stem ends on the timeline of `heard`, with the stem's own settings
    // from `own`.
    int64_t end_placed(const AudioTrack &track, const WarpParams &own, const WarpParams &heard, int64_t length) const;

    // Inputs of one derivation; lock held (or the stem not yet published).
    Job job_for(AudioTrack &track, const std::shared_ptr<const WarpParams> &params);
    // The stem's form under the job's parameters: no lock, may render for long.
    Derived derive(const Job &job) const;
    // What a render of the stem through `map` is made of; null when the
    // stem plays its own buffer (no pitch, a map that only moves it).
    std::shared_ptr<const StemRenderKey> render_key(const Job &job, const WarpMap &map) const;
    // Whether derive() renders the whole stem for this job (it may reuse the
    // render the stem has).
    bool renders(const Job &job) const;
    // A stem added silent for a render while renders for another timeline
    // are on their way: its form on the timeline the clock runs on, when
    // that takes no render; else what the stem it replaces played, if any
    // (lock not held; the stem is not published yet).
    void place_on_clock_meanwhile(AudioTrack &track, const Job &job);
    // What was kept for a stem added in the place of the one removed under
    // this id, taken out; null when nothing was (lock held).
    SharedFloatAudio take_replaced_locked(const QString &model_id);
    // Lets go of every form so kept (lock held; the buffers go to released_).
    void drop_replaced_locked();
    // derive() for every job, into the result of the same index.
    void derive_all(const std::vector<Job> &jobs, std::vector<Derived> &results) const;
    // Swaps a derivation in; what it replaces moves into `d` to be freed
    // after the lock.
    void apply_derived(AudioTrack &track, Derived &d);
    // apply_derived unless the stem is gone or a newer derivation was asked
    // for (then false); lock held. With `fade`, the stem's replaced buffer
    // is kept to fade out from.
    bool commit_locked(Derived &d, bool fade = false);
    // Keeps a current derivation for another timeline until its swap,
    // replacing the stem's older one (moved to `dropped`); one overtaken or
    // whose stem went is left out (lock held).
    void stage_locked(Derived &d, std::vector<Derived> &dropped);
    // Whether every stem that follows the song has its buffer for `to`,
    // staged or in place; drops what was overtaken (lock held).
    bool swap_ready_locked(const WarpMap &to, std::vector<Derived> &dropped);
    static bool follows_song(const AudioTrack &track);
    void drop_staged(std::vector<Derived> &dropped);
    // Moves the clock from `at` to the same song time on the new timeline,
    // fading the stems that kept their old buffers while playing (lock held).
    void retime_locked(const SongTimeline &to, int64_t at);
    // Waits (bounded) until the callback has played the fade, then frees
    // the buffers it faded out from.
    void finish_fade();
    // Ends any fade, leaving its buffers in released_ (lock held).
    void drop_fades_locked();
    // Ends any fade and frees what it and released_ held off this thread.
    void drop_fades();
    // Puts the clock on this timeline as it stands, keeping no place (lock held).
    void label_clock_locked(const SongTimeline &timeline);
    // Derive and commit the stems matching `pred` (all when null).
    void rederive(const std::function<bool(const AudioTrack &)> &pred);
    void rederive_uid(uint64_t uid);
    void rederive_first(const QString &model_id);
    // Replaces the parameters: `edit` runs on a copy.
    void edit_params(const std::function<void(WarpParams &)> &edit);
    // Repitches every stem (pred null) or the matching ones.
    void repitch(const std::function<bool(const AudioTrack &)> &pred);
    // Puts a reset spare stretcher beside every live stem that used its own.
    void refill_spares();
    // Live streaming on the callback thread (lock held).
    void reprime_locked(AudioTrack &track, int64_t clock_frame);
    // Mixes a stem through the swap's crossfade: its new buffer fading in at
    // the clock, the one it replaced fading out at the old clock.
    void mix_crossfade(AudioTrack &track, float *block, int64_t start, int frames, double extra_gain);
    int latency_frames(const WarpTrackState &w) const;

    StretcherFactory stretchers_;
    bool live_;
    bool own_stretchers_ = true;
    bool elsewhere_transposes_ = true;
    std::mutex params_writer_;  // serialises parameter edits; never taken by the callback
    std::shared_ptr<const WarpParams> params_;  // swapped under lock_
    // The tempo a render under way was overtaken by (params_writer_), until
    // the next set_tempo_ratio.
    std::optional<double> aimed_tempo_;
    std::shared_ptr<const WarpParams> prepared_with_;  // add_track's parameters (GUI thread)
    mutable std::mutex defer_lock_;
    std::function<void()> render_wanted_;  // under defer_lock_
    std::function<void(int, int)> render_progress_;  // under defer_lock_
    bool own_clock_ = true;
    // The song timeline the clock runs on (lock_); a re-rendering engine
    // moves it when it swaps its renders.
    SongTimeline clock_;
    std::shared_ptr<const WarpParams> clock_params_;  // lock_: what clock_ was made from
    // A crossfade from the buffers a retime replaced (lock_): the callback
    // plays them at the old clock for fade_frames_ frames from the new one.
    int64_t fade_old_start_ = 0, fade_new_start_ = 0;
    int64_t fade_frames_ = 0;
    std::vector<SharedFloatAudio> released_;  // lock_: buffers freed off the thread after it
    // Derivations for a timeline the clock does not run on yet, waiting for
    // every stem that follows the song to have one (lock_).
    std::vector<Derived> staged_;
    // What a stem played on the clock's timeline when it was removed while
    // renders for another timeline were on their way, as an edit that
    // replaces its audio removes it before adding it anew (lock_): the stem
    // added in its place plays it until they swap in. Dropped when the clock
    // takes another timeline.
    struct Replaced {
        QString id;
        SharedFloatAudio data;
    };
    std::vector<Replaced> replaced_;

protected:
    std::optional<TimelineMove> moved_timeline_;  // lock_
    // The timeline the clock runs on (lock held).
    const SongTimeline &clock_timeline_locked() const { return clock_; }

private:
    // Callback scratch, sized at construction.
    std::vector<float> scratch_in_, scratch_out_;
};

} // namespace qv
