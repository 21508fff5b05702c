/*
 * Connects the warp engine's records to a native stream that does the sounding. A setter first
 * lets the base class change its records, then sends the result on: stem content travels as Push
 * copies through sync_where, sync_pushes and sync, while mix, dim, envelope and guide changes go
 * straight to the stream. push_mutex_ is held around the stream calls, and lock_ is taken inside
 * it just long enough to read or change records. native_live_ remembers which stems the stream
 * already streams live, and timelines_ maps the tag the stream reports back to a song timeline.
 * When the stream is rebuilt, resync_all replays the records into the new one.
 */
#include "core/engine/native_warp_audio_engine.h"

#include "core/engine/locked_list.h"
#include "core/util/background_release.h"

#include <QLoggingCategory>

#include <algorithm>

Q_LOGGING_CATEGORY(lcNative, "native_engine")

namespace qv {

using engine_detail::extract_locked;
using engine_detail::snapshot_locked;

bool native_available() { return true; }

// One stem as the stream is told about it; copied under the lock without
// allocating (shared buffers and maps, an implicitly shared id).
struct NativeWarpAudioEngine::Push {
    uint64_t uid = 0;
    QString id;
    bool live = false;
    SharedFloatAudio data;    // plain: what plays; live: the source
    int64_t offset = 0;
    int64_t length = 0;
    StemMix mix;
    std::shared_ptr<const WarpMap> map;
    bool percussive = false;
    double pitch = 0.0;

    // Reads the stem's record, so the caller holds lock_. The result owns what it needs and can be
    // used after the lock is released.
    static Push of(const AudioTrack &t) {
        Push p;
        p.uid = t.uid;
        p.id = t.model_id;
        // Needs both the live flag and a map. A stem flagged live without a map goes out as plain,
        // with its own data instead of the live source.
        p.live = t.warp.live && t.warp.live_map;
        p.data = p.live ? t.warp.live_source : t.data;
        p.offset = t.offset_frames;
        p.length = t.length_frames;
        p.mix = StemMix{t.volume, t.pan, t.mute, t.solo, t.comp_muted, t.is_click};
        p.map = t.warp.live_map;
        p.percussive = t.warp.percussive;
        p.pitch = t.warp.pitch;
        return p;
    }
};

// ---- construction -------------------------------------------------------------

NativeWarpAudioEngine::NativeWarpAudioEngine(EngineConfig config, std::shared_ptr<IAudioBackend> backend,
                                             StretcherFactory stretchers, NativeStreamMaker maker)
    : WarpAudioEngine(config, std::move(backend), stretchers, DeferOpen{}), maker_(std::move(maker)) {
    // Only the stream's stretchers sound here; the warp layer makes none.
    bool transposes = true;
    // An empty factory leaves transposes true. A factory that returns null counts as unable to
    // transpose. The probe is made only to be asked and is destroyed at the end of this block.
    if (stretchers) {
        std::unique_ptr<Stretcher> probe = stretchers(channels_, sample_rate_, false);
        transposes = probe && probe->can_transpose();
    }
    stream_live_stems_elsewhere(transposes);
    keep_clock_elsewhere();
    {
        // The stream learns the timeline the clock starts on with the first push.
        std::lock_guard l(lock_);
        moved_timeline_ = TimelineMove{clock_timeline_locked(), false};
    }
    if (!maker_) {
        // Asks the engine for its backend, because the constructor's own pointer has already been
        // moved into the base. The factory is captured by value, since this maker is called again
        // on each rebuild of the stream.
        maker_ = [this, stretchers] {
            return std::unique_ptr<INativeStream>(std::make_unique<NativeStream>(this->backend(), stretchers));
        };
    }
    // The base was built with DeferOpen, and a virtual call from its constructor could not reach
    // this class, so the stream is opened here, once maker_ is set.
    init_stream();
}

Result<std::unique_ptr<NativeWarpAudioEngine>>
NativeWarpAudioEngine::create(EngineConfig config, std::shared_ptr<IAudioBackend> backend,
                              StretcherFactory stretchers, NativeStreamMaker maker) {
    // The constructor is protected, so std::make_unique cannot call it.
    std::unique_ptr<NativeWarpAudioEngine> engine(
        new NativeWarpAudioEngine(config, std::move(backend), std::move(stretchers), std::move(maker)));
    // Tested before output_ready(), because a missing module also leaves no stream and would
    // otherwise be reported as a device failure.
    if (engine->module_missing_) return fail(QStringLiteral("native audio_stream module not available"));
    if (!engine->output_ready()) return fail(QStringLiteral("native audio stream failed to open a device"));
    qCInfo(lcNative, "Native audio stream active (%d frames per block).", engine->blocksize());
    return engine;
}

NativeWarpAudioEngine::~NativeWarpAudioEngine() {
    // The stream stops before the records it mirrors go.
    close();
}

// ---- the stream ------------------------------------------------------------------

void NativeWarpAudioEngine::init_stream() {
    // Cleared on each attempt, so that the flag describes the latest one. A null stream from the
    // maker, a failed open and a std::exception all end with ns_ empty; only the first sets the
    // flag.
    module_missing_ = false;
    std::unique_ptr<INativeStream> stream;
    try {
        stream = maker_();
        if (!stream) {
            module_missing_ = true;
        } else if (!stream->open(device_index_.value_or(-1), sample_rate_, channels_, blocksize_)) {
            const QString device =
                device_index_ ? QString::number(*device_index_) : QStringLiteral("(system default)");
            qCWarning(lcNative, "Native audio stream: could not open device %s.", qUtf8Printable(device));
            stream.reset();
        }
    } catch (const std::exception &e) {
        qCWarning(lcNative, "Native audio stream init failed: %s", e.what());
        stream.reset();
    }
    // Making and opening the stream happen before this lock is taken; it covers only putting the
    // result in place.
    std::lock_guard p(push_mutex_);
    ns_ = std::move(stream);
    // get_time_ms subtracts this latency, so it has to follow the stream in use.
    set_output_latency(ns_ ? ns_->output_latency() : 0.0);
}

void NativeWarpAudioEngine::reinit_stream(std::optional<int> device_index, std::optional<int> sample_rate,
                                          std::optional<int> buffer_size) {
    // Read before pause(), which clears is_playing_.
    const bool was_playing = is_playing();
    pause();
    {
        std::lock_guard p(push_mutex_);
        // The stream keeps the running clock, so current_frame_ can lag behind it. The record is
        // used only when there is no stream to ask.
        const int64_t clock = ns_ ? ns_->get_frame() : current_frame_.load();
        current_frame_ = clock;  // so that a rate change rescales the playhead
        if (ns_) ns_->close();
        ns_.reset();
        // The next stream knows no live stems. With old entries left in, sync would send it map
        // updates for stems it was never given.
        native_live_.clear();
    }
    if (device_index) device_index_ = device_index;
    // Loaded audio, offsets, clock and envelope move to the new rate before
    // the stream is rebuilt from them.
    if (sample_rate && *sample_rate > 0 && *sample_rate != sample_rate_)
        convert_loaded_audio(sample_rate_, *sample_rate);
    if (buffer_size && *buffer_size > 0) blocksize_ = *buffer_size;
    init_stream();
    std::lock_guard p(push_mutex_);
    // When the device did not open, the engine stays paused, but its records and current_frame_
    // remain for a later attempt.
    if (!ns_) return;
    // The new stream goes on where the old one was.
    ns_->seek(current_frame_.load(), nullptr);
    resync_all();
    // play() locks push_mutex_ again while it is held here, which works because the mutex is
    // recursive.
    if (was_playing) play();
}

int NativeWarpAudioEngine::get_underrun_count() const {
    std::lock_guard p(push_mutex_);
    return ns_ ? ns_->underruns() : 0;
}

int NativeWarpAudioEngine::reset_underrun_count() {
    std::lock_guard p(push_mutex_);
    return ns_ ? ns_->reset_underruns() : 0;
}

// ---- pushing stems ------------------------------------------------------------------

void NativeWarpAudioEngine::sync(const Push &p) {
    // The caller holds push_mutex_ and has checked that ns_ is set. Erasing the entry makes a stem
    // that later turns live again go through configure_live.
    if (!p.live) {
        ns_->set_track_buffer(p.id, p.data, p.offset, p.mix);
        native_live_.erase(p.id);
        return;
    }
    const auto it = native_live_.find(p.id);
    // A full set-up is needed for a stem new to live streaming or one whose preset changed. For
    // example, an entry holding false and a push with percussive true ends in configure_live, and
    // the entry becomes true.
    if (it == native_live_.end() || it->second != p.percussive) {
        ns_->configure_live(p.id, p.map, p.data, p.percussive, p.offset, p.length, p.mix, p.pitch);
        native_live_[p.id] = p.percussive;
        return;
    }
    // A tempo or marker edit swaps the map; the stretcher streams on.
    ns_->update_live_map(p.id, p.map, p.offset, p.length);
    // update_live_map carries no pitch, so a transposition change needs its own call.
    ns_->set_track_transpose(p.id, p.pitch);
}

void NativeWarpAudioEngine::sync_pushes(const std::vector<Push> &pushes, std::optional<TimelineMove> move,
                                        const std::vector<GuideStart> &guides) {
    if (!move) {
        for (const Push &push : pushes) sync(push);
        return;
    }
    // The plain stems go with the timeline they were rendered for, and the
    // guide cues with the starts it gives them, in one change, so that the
    // stream swaps them all at the place it moves to.
    std::vector<PlainStem> plain;
    // Live stems are sent one by one as they are met; plain ones are gathered for the single
    // set_timeline call below.
    for (const Push &push : pushes) {
        if (push.live) {
            sync(push);
            continue;
        }
        plain.push_back({push.id, push.data, push.offset, push.mix});
        native_live_.erase(push.id);
    }
    // The tag is recorded in timelines_ before the stream gets the move, so clock_timeline can
    // look up whichever tag the stream reports. move->to is copied here because the move itself is
    // given away in the next call.
    move->tag = next_timeline_tag_++;
    timelines_[move->tag] = std::make_shared<const SongTimeline>(move->to);
    ns_->set_timeline(plain, guides, std::move(*move));
    // Tags before the one in force are done with.
    timelines_.erase(timelines_.begin(), timelines_.lower_bound(ns_->timeline_tag()));
}

// Model ids may repeat among the records. Once one matches, found stops the later ones from being
// picked.
void NativeWarpAudioEngine::sync_first(const QString &model_id) {
    bool found = false;
    sync_where([&](const AudioTrack &t) { return !found && (found = t.model_id == model_id); });
}

void NativeWarpAudioEngine::sync_uid(uint64_t uid) { sync_uids({uid}); }

// Walks the records, not the list, so a uid given twice is pushed once and a uid no longer present
// is skipped. Even an empty list delivers a timeline move that is still pending.
void NativeWarpAudioEngine::sync_uids(const std::vector<uint64_t> &uids) {
    sync_where([&](const AudioTrack &t) { return std::find(uids.begin(), uids.end(), t.uid) != uids.end(); });
}

void NativeWarpAudioEngine::sync_all() {
    sync_where([](const AudioTrack &) { return true; });
}

// push_mutex_ is held from reading the records to the last stream call. If it were released
// between them, another thread could push newer state first and this older copy would overwrite
// it. lock_ is released before the stream is called.
void NativeWarpAudioEngine::sync_where(const std::function<bool(const AudioTrack &)> &pick) {
    std::lock_guard p(push_mutex_);
    if (!ns_) return;
    std::vector<Push> pushes;
    std::optional<TimelineMove> move;
    std::vector<GuideStart> guides;
    {
        std::lock_guard l(lock_);
        for (const auto &t : tracks_)
            if (pick(*t)) pushes.push_back(Push::of(*t));
        // Taking the move out delivers it exactly once. Without a stream the early return above
        // leaves it pending for a later push.
        move = std::exchange(moved_timeline_, std::nullopt);
        if (move)
            for (const auto &c : guide_clips_) guides.push_back({c->clip_id, c->offset_frames});
    }
    sync_pushes(pushes, std::move(move), guides);
}

SongTimeline NativeWarpAudioEngine::clock_timeline() const {
    {
        // The stream's clock runs on the timeline it applied last.
        std::lock_guard p(push_mutex_);
        if (ns_) {
            // The stream may still be on an earlier tag than the one pushed last. With tags 2 and
            // 3 stored and 2 reported, the answer is timeline 2. An unknown tag falls through to
            // the base engine's answer.
            const auto it = timelines_.find(ns_->timeline_tag());
            if (it != timelines_.end()) return *it->second;
        }
    }
    return WarpAudioEngine::clock_timeline();
}

void NativeWarpAudioEngine::resync_all() {
    std::lock_guard p(push_mutex_);
    if (!ns_) return;
    // Both sides are emptied together, so that sync_all finds no live entries and configures each
    // live stem from the start.
    ns_->clear();
    native_live_.clear();
    {
        // A new stream learns the timeline the clock runs on.
        std::lock_guard l(lock_);
        moved_timeline_ = TimelineMove{clock_timeline_locked(), false};
    }
    // Delivers the move set just above along with the stems; that is why the move has to be stored
    // first.
    sync_all();
    struct Clip {
        QString id;
        SharedFloatAudio data;
        int64_t offset;
        double volume;
        uint64_t serial;
    };
    // The clips are copied under lock_ and sent after it is released. The copies keep the shared
    // samples alive if a clip is removed meanwhile.
    const auto clips = snapshot_locked<Clip>(lock_, guide_clips_, [](const auto &) { return true; }, [](const auto &c) {
        return Clip{c->clip_id, c->data, c->offset_frames, c->volume, c->serial};
    });
    ns_->clear_guides();
    for (const Clip &c : clips) ns_->set_guide_clip(c.id, c.data, c.offset, c.volume, c.serial);
    ns_->set_guide_muted(guide_track_muted());
    ns_->set_dim(dim_enabled(), dim_scalar());
    ns_->set_dim_click(dim_click());
    const OutputEnvelope env = output_envelope();
    if (env.enabled) ns_->set_envelope(env.start, env.end, env.fade_in, env.fade_out, true);
}

void NativeWarpAudioEngine::track_added(uint64_t uid) {
    WarpAudioEngine::track_added(uid);
    sync_uid(uid);
}

// The hold is released after the push, so the clock cannot start before the stream has the new
// audio.
void NativeWarpAudioEngine::stems_changed(const std::vector<uint64_t> &uids) {
    // In one push: stems rendered for a new timeline swap in together.
    sync_uids(uids);
    release_hold();
}

void NativeWarpAudioEngine::stem_replaced(const QString &model_id, uint64_t uid) {
    {
        // A live stem streams its new source from a stretcher set up anew.
        std::lock_guard p(push_mutex_);
        // With the entry gone, sync takes the configure_live path. The update path passes only
        // map, offset, length and pitch, and would leave the old source playing.
        native_live_.erase(model_id);
    }
    stems_changed({uid});
}

// Does nothing while paused, when play() set no hold, or while another stem still waits. The flag
// is cleared under lock_, so one hold is released once.
void NativeWarpAudioEngine::release_hold() {
    std::lock_guard p(push_mutex_);
    if (!ns_ || !is_playing_) return;
    {
        std::lock_guard l(lock_);
        if (!hold_for_renders_ || first_renders_pending_locked()) return;
        hold_for_renders_ = false;
    }
    ns_->set_playing(true);
}

void NativeWarpAudioEngine::track_eq_changed(uint64_t uid) {
    // A stem that is not live is derived again, and its commit pushes it.
    WarpAudioEngine::track_eq_changed(uid);
    std::lock_guard p(push_mutex_);
    if (!ns_) return;
    std::optional<Push> push;
    {
        std::lock_guard l(lock_);
        if (AudioTrack *t = find_track_uid_locked(uid)) push = Push::of(*t);
    }
    if (!push || !push->live) return;
    // If the stream has the stem live with the same preset, only its source is exchanged.
    // Otherwise sync sets it up in full.
    const auto it = native_live_.find(push->id);
    if (it != native_live_.end() && it->second == push->percussive)
        ns_->set_live_source(push->id, push->data);  // streams on from where it is
    else
        sync(*push);
}

// ---- stems ------------------------------------------------------------------------------

void NativeWarpAudioEngine::remove_track(const QString &model_id) {
    WarpAudioEngine::remove_track(model_id);
    {
        std::lock_guard p(push_mutex_);
        native_live_.erase(model_id);
        if (ns_) ns_->remove_track(model_id);
    }
    release_hold();  // the stem waited for may be the one gone
}

// push_mutex_ covers both the records and the stream, so no push from another thread can put a
// stem back between the two.
void NativeWarpAudioEngine::clear() {
    std::lock_guard p(push_mutex_);
    WarpAudioEngine::clear();
    native_live_.clear();
    if (ns_) ns_->clear();
}

void NativeWarpAudioEngine::set_pitch_semitones(double semitones) {
    WarpAudioEngine::set_pitch_semitones(semitones);
    sync_all();
}

void NativeWarpAudioEngine::set_track_pitch_follow(const QString &model_id, bool follows) {
    WarpAudioEngine::set_track_pitch_follow(model_id, follows);
    sync_first(model_id);
}

// The role can change the preset a live stem needs; sync compares it with the stored one and
// configures the stem again if they differ.
void NativeWarpAudioEngine::set_track_role(const QString &model_id, TrackRole role) {
    WarpAudioEngine::set_track_role(model_id, role);
    sync_first(model_id);
}

// ---- transport -----------------------------------------------------------------------------

void NativeWarpAudioEngine::play() {
    std::lock_guard p(push_mutex_);
    if (!ns_) return;
    bool hold = false;
    {
        // The stream's clock stands still until the stems still rendering
        // for the first time are in (release_hold).
        std::lock_guard l(lock_);
        hold = hold_for_renders_ = first_renders_pending_locked();
    }
    // Set even when the clock is held, because release_hold acts only while is_playing_ is true.
    is_playing_ = true;
    // Told before start(), so the stream's first block already knows whether to run or hold.
    ns_->set_playing(!hold);
    if (Status s = ns_->start(); !s) {
        qCWarning(lcNative, "Error starting audio stream: %s", qUtf8Printable(s.error()));
        is_playing_ = false;
        ns_->set_playing(false);
    }
}

void NativeWarpAudioEngine::pause() {
    std::lock_guard p(push_mutex_);
    is_playing_ = false;
    if (!ns_) return;
    ns_->set_playing(false);
    if (Status s = ns_->stop(); !s)
        qCWarning(lcNative, "Error stopping audio stream: %s", qUtf8Printable(s.error()));
}

// pause() takes push_mutex_ again. Holding it out here keeps another thread's play() or seek from
// landing between the pause and the return to zero.
void NativeWarpAudioEngine::stop() {
    std::lock_guard p(push_mutex_);
    pause();
    {
        std::lock_guard l(lock_);
        current_frame_ = 0;
    }
    if (ns_) ns_->seek(0, nullptr);
}

// The place was computed on the timeline the engine reports, which the
// stream may leave before it takes the seek.
void NativeWarpAudioEngine::seek(double position_ms) { seek_on(position_ms, clock_timeline()); }

void NativeWarpAudioEngine::seek_on(double position_ms, const SongTimeline &on) {
    // A negative position lands on frame 0.
    const int64_t frame = std::max<int64_t>(0, ms_to_frames(position_ms));
    auto timeline = std::make_shared<const SongTimeline>(on);
    std::lock_guard p(push_mutex_);
    {
        std::lock_guard l(lock_);
        // Also kept in the records, where reinit_stream finds the place when there is no stream to
        // ask.
        current_frame_ = frame;
    }
    // The stream lands on the same song time on whichever timeline it runs on.
    if (ns_) ns_->seek(frame, std::move(timeline));
}

int64_t NativeWarpAudioEngine::get_time_ms() const {
    std::lock_guard p(push_mutex_);
    if (!ns_) return 0;
    // What is heard trails the stream's clock by the output latency plus one block. At 48000 Hz
    // with 0.25 s latency and 512-frame blocks that is 12512 frames, so clock frame 60512 reads as
    // 1000 ms. Right after a start the difference is negative and is held at 0.
    const int64_t latency = static_cast<int64_t>(output_latency() * sample_rate_) + blocksize_;
    const int64_t audible = std::max<int64_t>(0, ns_->get_frame() - latency);
    return audible * 1000 / sample_rate_;
}

// Can be called again, as the destructor does after an explicit close: each use of ns_ is guarded,
// and a second pass finds no stems to extract.
void NativeWarpAudioEngine::close() {
    pause();
    free_in_background(extract_locked(lock_, tracks_, [](const auto &) { return true; }));
    std::lock_guard p(push_mutex_);
    native_live_.clear();
    if (ns_) ns_->close();
    ns_.reset();
    set_output_latency(0.0);
}

// ---- mix ------------------------------------------------------------------------------------------

void NativeWarpAudioEngine::set_track_state(const QString &model_id, bool mute, bool solo,
                                            std::optional<double> volume, std::optional<double> pan) {
    std::lock_guard p(push_mutex_);
    WarpAudioEngine::set_track_state(model_id, mute, solo, volume, pan);
    // A missing volume or pan is sent as a false flag with 0.0 in the value slot. The flag is what
    // tells it from a real request for 0.0.
    if (ns_)
        ns_->set_track_state(model_id, mute, solo, volume.has_value(), volume.value_or(0.0), pan.has_value(),
                             pan.value_or(0.0));
}

void NativeWarpAudioEngine::set_track_comp_muted(const QString &model_id, bool comp_muted) {
    std::lock_guard p(push_mutex_);
    WarpAudioEngine::set_track_comp_muted(model_id, comp_muted);
    if (ns_) ns_->set_comp_muted(model_id, comp_muted);
}

void NativeWarpAudioEngine::set_dim_state(bool enabled, double level_db) {
    std::lock_guard p(push_mutex_);
    WarpAudioEngine::set_dim_state(enabled, level_db);
    // dim_scalar() is read after the base call, so it reflects the level just set.
    if (ns_) ns_->set_dim(enabled, dim_scalar());
}

void NativeWarpAudioEngine::set_dim_click(bool dim_click) {
    std::lock_guard p(push_mutex_);
    WarpAudioEngine::set_dim_click(dim_click);
    if (ns_) ns_->set_dim_click(dim_click);
}

void NativeWarpAudioEngine::set_output_envelope(double start_ms, double end_ms, double fade_in_ms,
                                                double fade_out_ms, bool enabled) {
    std::lock_guard p(push_mutex_);
    WarpAudioEngine::set_output_envelope(start_ms, end_ms, fade_in_ms, fade_out_ms, enabled);
    // Read back from the base instead of being converted here, so the stream gets the same values
    // resync_all would send later.
    const OutputEnvelope env = output_envelope();
    if (ns_) ns_->set_envelope(env.start, env.end, env.fade_in, env.fade_out, env.enabled);
}

void NativeWarpAudioEngine::clear_output_envelope() {
    std::lock_guard p(push_mutex_);
    WarpAudioEngine::clear_output_envelope();
    if (ns_) ns_->clear_envelope();
}

// ---- guide clips ----------------------------------------------------------------------------------

GuideClip NativeWarpAudioEngine::add_guide_clip_raw(const QString &clip_id, SharedFloatAudio samples,
                                                    double offset_ms) {
    std::lock_guard p(push_mutex_);
    // samples is moved into the base, so the push uses the returned record, which also carries the
    // volume and serial the base gave the clip.
    GuideClip clip = WarpAudioEngine::add_guide_clip_raw(clip_id, std::move(samples), offset_ms);
    if (ns_) ns_->set_guide_clip(clip.clip_id, clip.data, clip.offset_frames, clip.volume, clip.serial);
    return clip;
}

void NativeWarpAudioEngine::update_guide_clip_offset(const QString &clip_id, double offset_ms) {
    std::lock_guard p(push_mutex_);
    WarpAudioEngine::update_guide_clip_offset(clip_id, offset_ms);
    // The stream places clips in frames, while callers give milliseconds.
    if (ns_) ns_->update_guide_offset(clip_id, ms_to_frames(offset_ms));
}

void NativeWarpAudioEngine::remove_guide_clip(const QString &clip_id) {
    std::lock_guard p(push_mutex_);
    WarpAudioEngine::remove_guide_clip(clip_id);
    if (ns_) ns_->remove_guide(clip_id);
}

void NativeWarpAudioEngine::clear_guide_clips() {
    std::lock_guard p(push_mutex_);
    WarpAudioEngine::clear_guide_clips();
    if (ns_) ns_->clear_guides();
}

void NativeWarpAudioEngine::set_guide_track_muted(bool muted) {
    std::lock_guard p(push_mutex_);
    WarpAudioEngine::set_guide_track_muted(muted);
    if (ns_) ns_->set_guide_muted(muted);
}

} // namespace qv
