#pragma once
// The native output stream: it owns the device and mixes in its own
// callback, which never waits for the engine's lock or for anything a GUI or
// worker thread holds, and never allocates, logs or touches files.
//
// Stream operations run on control threads (the GUI thread, the EQ workers;
// they take turns among themselves). Each one builds the new mix state there
// (stems, guide clips, dim and the envelope as one immutable snapshot) and
// leaves it in a one-state slot for the callback, replacing a state the
// callback has not taken yet; a seek likewise leaves only its newest target.
// So no call ever waits for the callback, even when the device has stopped
// calling back. The callback swaps the state in between two blocks, then
// applies the seek, and hands the old state back through a bounded queue to
// be freed off the audio thread.
//
// Live stems are stretched ahead of the clock on producer threads, each into
// a ring of chunks that carry their timeline position; the callback only
// copies out of the rings. A seek starts a new epoch: each live stem
// re-primes at the new position on whichever producer takes it, and the
// clock waits (bounded) until all are ready, so that they start together.
// A map change reaches a stem's audio at the end of what its ring already
// holds (the producers' lead).
#include "core/audio/float_audio.h"
#include "core/engine/audio_backend.h"
#include "core/engine/block_mix.h"
#include "core/engine/song_timeline.h"
#include "core/timing/stretcher.h"
#include "core/timing/warp_map.h"
#include "core/util/result.h"

#include <QString>

#include <cstdint>
#include <memory>

namespace qv {

// Gains and flags of one stem in the stream.
struct StemMix {
    double volume = 1.0;
    double pan = 0.0;
    bool mute = false;
    bool solo = false;
    bool comp_muted = false;
    bool is_click = false;
};

// A plain stem as set_track_buffer takes it.
struct PlainStem {
    QString id;
    SharedFloatAudio samples;
    int64_t offset_frames = 0;
    StemMix mix;
};

// A guide cue's start on the timeline set_timeline puts the clock on.
struct GuideStart {
    QString id;
    int64_t offset_frames = 0;
};

// What the native-stream engine relies on of its stream. Every operation
// takes effect between two blocks, as a whole.
class INativeStream {
public:
    virtual ~INativeStream() = default;

    // Replaces these plain stems, gives these guide cues their starts and
    // puts the clock on another song timeline (its map in clock frames), as
    // one change between two blocks. When the move keeps the place the
    // clock moves to the song time it had reached on the timeline it ran on,
    // and while playing the stems fade from what they played into their new
    // buffers over a few milliseconds; live stems start over there; a cue
    // the clock had reached plays on from where it was in its own audio
    // until the clock has passed its new start too. The move's tag names
    // the timeline for timeline_tag(). This form only replaces the stems and
    // the starts.
    virtual void set_timeline(const std::vector<PlainStem> &stems, const std::vector<GuideStart> &guides,
                              TimelineMove move) {
        (void)move;
        for (const PlainStem &s : stems) set_track_buffer(s.id, s.samples, s.offset_frames, s.mix);
        for (const GuideStart &g : guides) update_guide_offset(g.id, g.offset_frames);
    }
    // The tag of the timeline the clock runs on; 0 before the first.
    virtual uint64_t timeline_tag() const { return 0; }

    // Opens the output (device -1: the system default); false when the
    // device does not open.
    virtual bool open(int device_index, double sample_rate, int channels, int frames_per_block) = 0;
    // Seconds, of the open stream.
    virtual double output_latency() const = 0;
    // Closes the output and releases the device.
    virtual void close() = 0;
    // While false, the callback plays silence and the clock stands still.
    virtual void set_playing(bool playing) = 0;
    virtual Status start() = 0;
    virtual Status stop() = 0;
    // Sets the clock; every live stem re-primes there. `on` names the
    // timeline the frame was computed on: a seek that reaches the clock after
    // it moved to another lands at the same song time there (null: the
    // timeline the clock runs on then).
    virtual void seek(int64_t frame, std::shared_ptr<const SongTimeline> on) = 0;
    // The clock: the frame at which the next block starts.
    virtual int64_t get_frame() const = 0;
    // Output underflows since the last reset.
    virtual int underruns() const = 0;
    // Returns the count it had.
    virtual int reset_underruns() = 0;

    // Adds the stem as a plain buffer (frames x channels at the stream
    // rate), or replaces the stem with that id, whatever form it had.
    virtual void set_track_buffer(const QString &id, SharedFloatAudio samples, int64_t offset_frames,
                                  const StemMix &mix) = 0;
    // Adds or replaces the stem as a live stem with a fresh stretcher of the
    // preset, streamed from `source` through `map` (source frame -> timeline
    // frame) over [offset, offset + length), re-priming at its next block.
    virtual void configure_live(const QString &id, std::shared_ptr<const WarpMap> map,
                                SharedFloatAudio source, bool transient, int64_t offset_frames,
                                int64_t length_frames, const StemMix &mix, double semitones) = 0;
    // A new map and span, without resetting the stretcher; the stem starts
    // over only where the new map moves it off the source position it plays.
    virtual void update_live_map(const QString &id, std::shared_ptr<const WarpMap> map,
                                 int64_t offset_frames, int64_t length_frames) = 0;
    virtual void set_track_transpose(const QString &id, double semitones) = 0;
    // The live stem reads the new buffer from its current source position on.
    virtual void set_live_source(const QString &id, SharedFloatAudio source) = 0;
    virtual void remove_track(const QString &id) = 0;
    // Drops every stem and its live state; guide clips stay.
    virtual void clear() = 0;
    // Volume and pan change only when their flags are set.
    virtual void set_track_state(const QString &id, bool mute, bool solo, bool has_volume, double volume,
                                 bool has_pan, double pan) = 0;
    virtual void set_comp_muted(const QString &id, bool comp_muted) = 0;
    virtual void set_dim(bool enabled, double gain) = 0;
    virtual void set_dim_click(bool dim_click) = 0;
    // End frame 0: no end.
    virtual void set_envelope(int64_t start, int64_t end, int64_t fade_in, int64_t fade_out, bool enabled) = 0;
    virtual void clear_envelope() = 0;
    // `serial` is the engine's key of this cue with this audio (a cue
    // playing on across a move of the clock is known by it).
    virtual void set_guide_clip(const QString &clip_id, SharedFloatAudio samples, int64_t offset_frames,
                                double volume, uint64_t serial) = 0;
    virtual void update_guide_offset(const QString &clip_id, int64_t offset_frames) = 0;
    virtual void remove_guide(const QString &clip_id) = 0;
    virtual void clear_guides() = 0;
    virtual void set_guide_muted(bool muted) = 0;
};

struct NativeStreamOptions {
    // Threads that stretch live stems ahead of the clock. -1 picks from the
    // cores (1 to 4); 0 starts none: the owner calls run_producers() (tests,
    // benchmarks).
    int producer_threads = -1;
    // How far ahead of the clock every live stem is kept: the larger of
    // these many blocks and this many seconds.
    int lead_blocks = 4;
    double lead_seconds = 0.1;
    // How long the clock may wait for live stems after a seek or a start.
    double max_hold_seconds = 0.25;
    // Wait for late live stems at every block, not only after a seek or a
    // start (tests that must hear every frame).
    bool hold_whenever_late = false;
};

class NativeStream final : public INativeStream {
public:
    // Devices come from `backend`; live stems get stretchers from `stretchers`.
    NativeStream(std::shared_ptr<IAudioBackend> backend, StretcherFactory stretchers,
                 NativeStreamOptions options = {});
    ~NativeStream() override;
    NativeStream(const NativeStream &) = delete;
    NativeStream &operator=(const NativeStream &) = delete;

    bool open(int device_index, double sample_rate, int channels, int frames_per_block) override;
    double output_latency() const override;
    void close() override;
    void set_playing(bool playing) override;
    Status start() override;
    Status stop() override;
    void seek(int64_t frame, std::shared_ptr<const SongTimeline> on) override;
    int64_t get_frame() const override;
    int underruns() const override;
    int reset_underruns() override;

    void set_track_buffer(const QString &id, SharedFloatAudio samples, int64_t offset_frames,
                          const StemMix &mix) override;
    void set_timeline(const std::vector<PlainStem> &stems, const std::vector<GuideStart> &guides,
                      TimelineMove move) override;
    uint64_t timeline_tag() const override;
    void configure_live(const QString &id, std::shared_ptr<const WarpMap> map, SharedFloatAudio source,
                        bool transient, int64_t offset_frames, int64_t length_frames, const StemMix &mix,
                        double semitones) override;
    void update_live_map(const QString &id, std::shared_ptr<const WarpMap> map, int64_t offset_frames,
                         int64_t length_frames) override;
    void set_track_transpose(const QString &id, double semitones) override;
    void set_live_source(const QString &id, SharedFloatAudio source) override;
    void remove_track(const QString &id) override;
    void clear() override;
    void set_track_state(const QString &id, bool mute, bool solo, bool has_volume, double volume,
                         bool has_pan, double pan) override;
    void set_comp_muted(const QString &id, bool comp_muted) override;
    void set_dim(bool enabled, double gain) override;
    void set_dim_click(bool dim_click) override;
    void set_envelope(int64_t start, int64_t end, int64_t fade_in, int64_t fade_out, bool enabled) override;
    void clear_envelope() override;
    void set_guide_clip(const QString &clip_id, SharedFloatAudio samples, int64_t offset_frames,
                        double volume, uint64_t serial) override;
    void update_guide_offset(const QString &clip_id, int64_t offset_frames) override;
    void remove_guide(const QString &clip_id) override;
    void clear_guides() override;
    void set_guide_muted(bool muted) override;

    // Without producer threads: does their work on the calling thread,
    // filling every live stem's ring up to the lead.
    void run_producers();
    // Live-stem frames the callback found missing while playing (a producer
    // fell behind); they played as silence.
    int64_t starved_frames() const;
    int producer_threads() const;

private:
    struct Impl;
    std::unique_ptr<Impl> d_;
};

} // namespace qv
