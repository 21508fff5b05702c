#pragma once
// The warp engine with its real-time mixing moved into the native stream.
//
// Every non-real-time decision stays with the warp engine (maps, EQ, the
// form each stem takes, clamps, the stem and clip records under `lock()`);
// after each change the engine pushes the result to the stream, which owns
// the device, keeps the running clock and never waits for `lock()`. So a GUI
// thread that stalls, or anyone holding the lock, delays the next change,
// never the audio. The inherited callback never runs.
//
// The engine's records remain the bookkeeping from which the whole stream
// state is rebuilt (after a device, rate or block-size change), which is why
// stems leave only through remove_track.
#include "core/engine/native_stream.h"
#include "core/engine/warp_audio_engine.h"

#include <functional>
#include <map>

namespace qv {

// Makes the stream; returning nullptr means the native stream is missing.
using NativeStreamMaker = std::function<std::unique_ptr<INativeStream>()>;

// Whether the native stream is present. It is built into the program.
bool native_available();

class NativeWarpAudioEngine : public WarpAudioEngine {
public:
    // Builds the engine and opens its stream. Fails with "native audio_stream
    // module not available" when `maker` gives no stream, and with "native
    // audio stream failed to open a device" when the device does not open;
    // the caller then falls back to another engine. An empty maker builds
    // the program's own NativeStream on `backend` (null: PortAudio).
    static Result<std::unique_ptr<NativeWarpAudioEngine>>
    create(EngineConfig config = {}, std::shared_ptr<IAudioBackend> backend = nullptr,
           StretcherFactory stretchers = default_stretcher_factory(), NativeStreamMaker maker = {});
    ~NativeWarpAudioEngine() override;
    QString engine_name() const override { return QStringLiteral("NativeWarpAudioEngine"); }

    // The open stream, or nullptr.
    INativeStream *native_stream() const { return ns_.get(); }

    bool output_ready() const override { return ns_ != nullptr; }
    int get_underrun_count() const override;
    int reset_underrun_count() override;
    QString get_last_callback_status() const override { return {}; }

    void remove_track(const QString &model_id) override;
    void clear() override;

    void play() override;
    void pause() override;
    void stop() override;
    void close() override;
    void seek(double position_ms) override;
    void seek_on(double position_ms, const SongTimeline &on) override;
    int64_t get_time_ms() const override;

    void set_pitch_semitones(double semitones) override;
    SongTimeline clock_timeline() const override;
    void set_track_pitch_follow(const QString &model_id, bool follows) override;
    using WarpAudioEngine::set_track_role;
    void set_track_role(const QString &model_id, TrackRole role) override;

    void set_track_state(const QString &model_id, bool mute, bool solo,
                         std::optional<double> volume = std::nullopt,
                         std::optional<double> pan = std::nullopt) override;
    void set_track_comp_muted(const QString &model_id, bool comp_muted) override;
    void set_dim_state(bool enabled, double level_db) override;
    void set_dim_click(bool dim_click) override;
    void set_output_envelope(double start_ms, double end_ms, double fade_in_ms, double fade_out_ms,
                             bool enabled = true) override;
    void clear_output_envelope() override;

    GuideClip add_guide_clip_raw(const QString &clip_id, SharedFloatAudio samples, double offset_ms) override;
    void update_guide_clip_offset(const QString &clip_id, double offset_ms) override;
    void remove_guide_clip(const QString &clip_id) override;
    void clear_guide_clips() override;
    void set_guide_track_muted(bool muted) override;

protected:
    NativeWarpAudioEngine(EngineConfig config, std::shared_ptr<IAudioBackend> backend,
                          StretcherFactory stretchers, NativeStreamMaker maker);

    void init_stream() override;
    void reinit_stream(std::optional<int> device_index, std::optional<int> sample_rate,
                       std::optional<int> buffer_size) override;
    void track_added(uint64_t uid) override;
    void track_eq_changed(uint64_t uid) override;
    // Every change of what a stem plays (a render committed, a start moved)
    // reaches the stream here, whichever setter or worker made it.
    void stems_changed(const std::vector<uint64_t> &uids) override;
    void stem_replaced(const QString &model_id, uint64_t uid) override;
    std::unique_lock<std::recursive_mutex> hold_pushes() override { return std::unique_lock(push_mutex_); }

private:
    struct Push;

    // Pushes one stem (the first with the id, or the one with the uid) or
    // every stem; nothing without a stream.
    void sync_first(const QString &model_id);
    void sync_uid(uint64_t uid);
    void sync_uids(const std::vector<uint64_t> &uids);
    void sync_all();
    // Pushes the stems `pick` takes, in stem order, with the timeline the clock moved to.
    void sync_where(const std::function<bool(const AudioTrack &)> &pick);
    void sync(const Push &p);
    // Pushes these stems, on the timeline a pass moved to when there is one,
    // with the guide cues' starts on it.
    void sync_pushes(const std::vector<Push> &pushes, std::optional<TimelineMove> move,
                     const std::vector<GuideStart> &guides);
    // Rebuilds the whole stream state from the engine's records.
    void resync_all();
    // Lets the stream's clock run once no stem waits for its first render.
    void release_hold();

    NativeStreamMaker maker_;
    bool module_missing_ = false;
    // Serialises pushes so that the stream always ends with the newest
    // state; taken before `lock()`, never while holding it.
    mutable std::recursive_mutex push_mutex_;
    std::unique_ptr<INativeStream> ns_;
    // Stems the stream streams live, with the preset (transient) they have.
    std::map<QString, bool> native_live_;
    // Each timeline pushed, by tag, from the one in force on.
    std::map<uint64_t, std::shared_ptr<const SongTimeline>> timelines_;
    uint64_t next_timeline_tag_ = 1;
};

} // namespace qv
