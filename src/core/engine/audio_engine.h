#pragma once
// The real-time stem mixer and the interface every playback engine shares.
//
// Stems are held whole in memory as float buffers at the engine rate, placed
// at an offset on the engine timeline; the device callback adds the part of
// every audible buffer that falls into the current block, holding `lock()`
// for the whole block. Every change of engine state takes the same lock, but
// only to swap in what was prepared outside it: decoding, conversion, EQ and
// renders never run while the lock is held, and nothing is allocated or
// freed under it, so the callback never waits on heavy work.
//
// Engine milliseconds are clock frames x 1000 / sample rate; every offset and
// position handed to an engine is in engine ms. The engine reads no settings.
//
// Threads: the GUI thread builds the engine, drives the transport and edits
// stems and clips; worker threads may call set_track_eq and decode_segment.
// Code outside the engine may read tracks() and guide_clips() while holding
// lock(), and changes them only through the engine's operations (a stem
// leaves only through remove_track).
#include "core/audio/audio_segment.h"
#include "core/dsp/track_eq.h"
#include "core/engine/audio_backend.h"
#include "core/engine/audio_track.h"
#include "core/engine/block_mix.h"
#include "core/engine/guide_hold.h"
#include "core/model/track_model.h"
#include "core/engine/playback_engine.h"

#include <QString>

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace qv {

struct EngineConfig {
    int sample_rate = 44100;
    int channels = 2;
    std::optional<int> device_index;  // absent: the system default output
    int buffer_size = 1024;           // frames per callback
};

// A frame position at `old_rate` as the frame at `new_rate` of the same
// time, fraction dropped toward zero.
int64_t rescale_frames(int64_t frames, int old_rate, int new_rate);

class AudioEngine : public PlaybackEngine {
public:
    static constexpr std::array<int, 7> BUFFER_SIZES{64, 128, 256, 512, 1024, 2048, 4096};
    static constexpr std::array<int, 4> SAMPLE_RATES{44100, 48000, 88200, 96000};

    // Opens the output stream; without a usable device the engine still
    // works, output_ready() is false and stream_error() says why. A null
    // backend means PortAudio.
    explicit AudioEngine(EngineConfig config = {}, std::shared_ptr<IAudioBackend> backend = nullptr);
    ~AudioEngine() override;
    QString engine_name() const override { return QStringLiteral("AudioEngine"); }
    std::vector<QString> track_ids() const override;
    AudioEngine(const AudioEngine &) = delete;
    AudioEngine &operator=(const AudioEngine &) = delete;

    // ---- state read by callers ------------------------------------------
    int sample_rate() const override { return sample_rate_; }
    int channels() const { return channels_; }
    int blocksize() const override { return blocksize_; }
    std::optional<int> device_index() const { return device_index_; }
    bool is_playing() const override { return is_playing_.load(); }
    // The clock: the frame at which the next block starts.
    int64_t current_frame() const { return current_frame_.load(); }
    double output_latency() const { return output_latency_; }
    // Why no stream is open; empty while one is.
    QString stream_error() const { return stream_error_; }

    std::mutex &lock() const { return lock_; }
    // Hold lock() while reading these.
    const std::vector<std::unique_ptr<AudioTrack>> &tracks() const { return tracks_; }
    const std::vector<std::unique_ptr<GuideClip>> &guide_clips() const { return guide_clips_; }
    bool guide_track_muted() const;
    bool dim_enabled() const;
    double dim_scalar() const;
    bool dim_click() const;
    OutputEnvelope output_envelope() const;

    // ---- device -----------------------------------------------------------
    bool output_ready() const override { return stream_ != nullptr; }
    void set_device(std::optional<int> device_index);
    void set_buffer_size(int buffer_size);
    void set_sample_rate(int sample_rate);
    // Each given value replaces the current one; the stream is reopened once.
    // A new rate converts every loaded stem and clip to it and rescales
    // offsets, clock and envelope so that everything keeps its place in ms.
    void apply_settings(std::optional<int> device_index, std::optional<int> sample_rate,
                        std::optional<int> buffer_size) override;
    int get_underrun_count() const override;
    int reset_underrun_count() override;  // returns the count before the reset
    double get_last_underrun_time() const;
    virtual QString get_last_callback_status() const;
    double get_buffer_latency_ms() const;

    // (device index, name) of every device with an output channel.
    static std::vector<std::pair<int, QString>> get_output_devices(IAudioBackend &backend);
    static std::optional<int> get_default_output_device(IAudioBackend &backend);

    // ---- stems ------------------------------------------------------------
    // A decoded segment as engine samples (frames x channels at the rate).
    // Touches no engine state: any thread.
    static SharedFloatAudio decode_segment(const AudioSegment &segment, int sample_rate, int channels);
    // What a stem plays before its EQ: the segment at the rate and channels,
    // with the click's double time and extra bars when `apply_extra_bar`
    // (add_track's chain). Touches no engine state: any thread, and
    // add_track takes the result as its prepared array.
    static Result<SharedFloatAudio> stem_samples(const TrackModel &model, const AudioSegment &segment,
                                                 bool apply_extra_bar, int sample_rate, int channels);
    // Builds one stem (conversion, double time, extra bar, EQ: the export
    // chain's order) and appends it. `prepared_array` is taken as the
    // samples unchanged; `prebaked` buffers already carry the whole chain.
    Status add_track(const TrackModel &track, const AudioSegment &segment,
                     bool apply_extra_bar = true, bool prebaked = false,
                     SharedFloatAudio prepared_array = nullptr) override;
    void remove_track(const QString &model_id) override;
    // The build runs on the calling thread, the swap under the lock.
    Status replace_track(const TrackModel &track, const AudioSegment &segment, bool apply_extra_bar = true,
                         bool prebaked = false, SharedFloatAudio prepared_array = nullptr) override;
    // Refilters the first stem with that id; worker threads. A filter that
    // finishes after a newer one for the same stem is dropped.
    void set_track_eq(const QString &model_id, const EqGains &gains) override;
    void update_track_offset(const QString &model_id, double offset_ms) override;
    void clear() override;

    // ---- transport ----------------------------------------------------------
    void play() override;
    void pause() override;
    void stop() override;
    void close() override;
    void seek(double position_ms) override;
    // The audible playhead in engine ms.
    int64_t get_time_ms() const override;
    int64_t get_total_ms() const override;

    // ---- mix ----------------------------------------------------------------
    virtual void set_track_state(const QString &model_id, bool mute, bool solo,
                                 std::optional<double> volume = std::nullopt,
                                 std::optional<double> pan = std::nullopt) override;
    void set_track_comp_muted(const QString &model_id, bool comp_muted) override;
    std::optional<StemLiveState> track_live_state(const QString &model_id) const override;
    void set_dim_state(bool enabled, double level_db) override;
    void set_dim_click(bool dim_click) override;
    virtual void set_output_envelope(double start_ms, double end_ms, double fade_in_ms,
                                     double fade_out_ms, bool enabled = true);
    virtual void clear_output_envelope();

    // ---- guide clips --------------------------------------------------------
    virtual GuideClip add_guide_clip(const QString &clip_id, const AudioSegment &segment,
                                     double offset_ms);
    GuideClip add_guide_clip_raw(const QString &clip_id, SharedFloatAudio samples,
                                 double offset_ms) override;
    void update_guide_clip_offset(const QString &clip_id, double offset_ms) override;
    virtual void remove_guide_clip(const QString &clip_id);
    void clear_guide_clips() override;
    void set_guide_track_muted(bool muted) override;
    std::vector<GuideClip> guide_clip_list() const override;
    std::optional<std::pair<SharedFloatAudio, int>> get_guide_clip_data(const QString &clip_id) const;

    // Whether the callback holds the clock this block, silent (lock held).
    virtual bool clock_held_locked() { return false; }
    // Where the stems not heard yet will end, in engine frames; 0 when every
    // stem has what it plays (lock held).
    virtual int64_t awaited_end_frames_locked() const { return 0; }

    // The callback's work without the device: fills `out` (frames x
    // channels) with the next blocks of the mix and advances the clock;
    // silence with the clock standing while not playing. Tests drive the
    // engine through it sample by sample.
    void process_block(float *out, int frames);

protected:
    struct DeferOpen {};
    // For engines that open their own output: the stream is left closed.
    AudioEngine(EngineConfig config, std::shared_ptr<IAudioBackend> backend, DeferOpen);

    // Opens `stream_` on the chosen device, falling back to the default one.
    virtual void init_stream();
    virtual void reinit_stream(std::optional<int> device_index, std::optional<int> sample_rate,
                               std::optional<int> buffer_size);
    // The device callback.
    void callback(float *out, int frames, unsigned status_flags);
    // Adds one audible stem into the block; lock held.
    virtual void mix_track(AudioTrack &track, float *block, int64_t start, int frames,
                           double extra_gain);
    // Mixes what the stem plays this block (`source`), fading it in when it
    // comes in mid-way through its audio (`joins`) until its fade is done.
    void mix_coming_in(AudioTrack &track, float *block, int64_t start, int frames, const MixSource &source,
                       double extra_gain);
    // Largest block mixed in one piece (process_block splits longer ones).
    virtual int max_mix_frames() const;
    // Hooks of add_track: `prepare_track` runs on the built stem before it
    // is published (no lock held), `track_added` after it was appended.
    virtual void prepare_track(AudioTrack &track, const TrackModel &model, bool prebaked);
    virtual void track_added(uint64_t uid);
    // Converts every loaded buffer from `old_rate` to `new_rate` and rescales
    // offsets, clock and envelope; called with the stream stopped.
    virtual void convert_loaded_audio(int old_rate, int new_rate);
    // The EQ filter of set_track_eq (a seam for tests).
    virtual SharedFloatAudio filter_track_eq(const SharedFloatAudio &dry, const EqGains &gains,
                                             int sample_rate);
    // Buffers an edit replaced, kept to be released after the lock.
    using Released = std::array<SharedFloatAudio, 3>;
    // Records an EQ that `set_track_eq` computed; lock held. Returns false
    // when the EQ is not to be taken.
    virtual bool commit_track_eq(AudioTrack &track, const SharedFloatAudio &wet, const EqGains &gains,
                                 Released &released);
    // After an EQ was committed (no lock held).
    virtual void track_eq_changed(uint64_t uid);
    // Converts the guide clips and rescales every stem and clip offset, the
    // clock, the envelope and the rate fields (part of convert_loaded_audio).
    void convert_clips_and_positions(int old_rate, int new_rate);

    // A built stem with its own uid, marked to come in if the song plays.
    Result<std::unique_ptr<AudioTrack>> new_track(const TrackModel &track, const AudioSegment &segment,
                                                  bool apply_extra_bar, bool prebaked, SharedFloatAudio prepared_array);
    // Puts `track` in the place of the first stem with its id, which takes
    // its live state and is handed back in `track`; false (nothing moved)
    // when there is none (lock held).
    bool swap_in_locked(std::unique_ptr<AudioTrack> &track);
    AudioTrack *find_track_locked(const QString &model_id) const;
    AudioTrack *find_track_uid_locked(uint64_t uid) const;
    int64_t ms_to_frames(double ms) const;
    std::shared_ptr<IAudioBackend> backend() const { return backend_; }
    // For engines that open their own output.
    void set_output_latency(double seconds) { output_latency_ = seconds; }
    // A seek's move of the clock to `frame` (lock_ held).
    void seek_frame_locked(int64_t frame);

    mutable std::mutex lock_;
    std::vector<std::unique_ptr<AudioTrack>> tracks_;
    std::vector<std::unique_ptr<GuideClip>> guide_clips_;
    // Cues playing on from before a move of the clock (lock_), each known
    // by its serial.
    GuideHolds guide_holds_;
    std::atomic<uint64_t> next_guide_serial_{1};
    int sample_rate_;
    int channels_;
    std::optional<int> device_index_;
    int blocksize_;
    std::atomic<int64_t> current_frame_{0};
    std::atomic<bool> is_playing_{false};

private:
    void mix_block_locked(float *block, int frames);
    Result<std::unique_ptr<AudioTrack>> build_track(const TrackModel &model, const AudioSegment &segment,
                                                    bool apply_extra_bar, bool prebaked,
                                                    SharedFloatAudio prepared) const;
    // add_track, or with `replace` replace_track: the stem takes the place
    // of the first with its id, else it is appended.
    Status place_track(const TrackModel &track, const AudioSegment &segment, bool apply_extra_bar, bool prebaked,
                       SharedFloatAudio prepared_array, bool replace);

    std::shared_ptr<IAudioBackend> backend_;
    std::shared_ptr<IAudioOutputStream> stream_;
    double output_latency_ = 0.0;
    QString stream_error_;
    std::atomic<uint64_t> next_uid_{1};

    bool guide_track_muted_ = false;
    bool dim_enabled_ = false;
    double dim_scalar_ = 1.0;
    bool dim_click_ = false;
    OutputEnvelope envelope_;

    // Underrun record: written by the callback, read by the GUI.
    std::atomic<int> underruns_{0};
    std::atomic<double> last_underrun_time_{0.0};
    std::atomic<unsigned> last_status_flags_{0};
};

} // namespace qv
