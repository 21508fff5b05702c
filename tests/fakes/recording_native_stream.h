/*
 * Sits between the engine and a real stream as a decorator: commands are logged and forwarded,
 * while queries go straight through and leave no entry. The log is a separate shared object, so a
 * test can hand the stream over to its owner and still read what was called. Entries are plain
 * values with one set of fields for all operations, and those an operation does not use keep their
 * defaults.
 */
#pragma once
// A native stream that records every operation the engine calls (name, id
// and the arguments the tests look at) and passes it on to a real stream,
// which the test drives block by block.
#include "core/engine/native_stream.h"

#include <mutex>
#include <vector>

namespace qv::test {

// The constructor takes what identifies a call; the remaining fields are filled in afterwards by
// the operations that need them. A default therefore does not show that an argument was zero or
// false, only that nothing else was stored.
struct StreamCall {
    StreamCall(QString op_, QString id_ = {}, SharedFloatAudio samples_ = nullptr)
        : op(std::move(op_)), id(std::move(id_)), samples(std::move(samples_)) {}
    QString op;
    QString id;
    SharedFloatAudio samples;  // set_track_buffer, configure_live, set_live_source, set_guide_clip
    bool transient = false;    // configure_live
    bool has_volume = false, has_pan = false;  // set_track_state
    // Also carries on/off flags as 1.0 or 0.0, for `set_playing` and for the `keep_place` of
    // `set_timeline`.
    double value = 0.0;        // semitones, gain, volume
    int64_t frame = 0;         // seek, offsets
};

// Every access takes the mutex, so one thread may add while another reads. Readers get copies,
// which later calls do not change.
class StreamCallLog {
public:
    void add(StreamCall c);
    std::vector<StreamCall> calls() const;
    std::vector<StreamCall> of(const QString &op) const;
    // Names of the calls, in order.
    QStringList ops() const;
    // Call it after set-up so that only the operations of the step under test remain.
    void clear();

private:
    mutable std::mutex mutex_;
    // In order of arrival, across all streams that share this log.
    std::vector<StreamCall> calls_;
};

class RecordingNativeStream final : public INativeStream {
public:
    // Takes sole ownership of `inner`, which must not be null because every method uses it
    // unchecked. A test that drives the inner stream has to keep its own pointer to it from before
    // the move.
    RecordingNativeStream(std::unique_ptr<INativeStream> inner, std::shared_ptr<StreamCallLog> log)
        : inner_(std::move(inner)), log_(std::move(log)) {}

    bool open(int device_index, double sample_rate, int channels, int frames_per_block) override;
    double output_latency() const override { return inner_->output_latency(); }
    void close() override;
    void set_playing(bool playing) override;
    Status start() override;
    Status stop() override;
    void seek(int64_t frame, std::shared_ptr<const SongTimeline> on) override;
    int64_t get_frame() const override { return inner_->get_frame(); }
    int underruns() const override { return inner_->underruns(); }
    // Changes state but is not logged, so resets do not show up between the recorded commands.
    int reset_underruns() override { return inner_->reset_underruns(); }
    void set_track_buffer(const QString &id, SharedFloatAudio samples, int64_t offset_frames,
                          const StemMix &mix) override;
    void set_timeline(const std::vector<PlainStem> &stems, const std::vector<GuideStart> &guides,
                      TimelineMove move) override;
    uint64_t timeline_tag() const override { return inner_->timeline_tag(); }
    void configure_live(const QString &id, std::shared_ptr<const WarpMap> map, SharedFloatAudio source,
                        bool transient, int64_t offset_frames, int64_t length_frames, const StemMix &mix,
                        double semitones) override;
    void update_live_map(const QString &id, std::shared_ptr<const WarpMap> map, int64_t offset_frames,
                         int64_t length_frames) override;
    void set_track_transpose(const QString &id, double semitones) override;
    void set_live_source(const QString &id, SharedFloatAudio source) override;
    void remove_track(const QString &id) override;
    void clear() override;
    void set_track_state(const QString &id, bool mute, bool solo, bool has_volume, double volume, bool has_pan,
                         double pan) override;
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

private:
    // Shorthand for operations that need no more than a name and an optional id. `op` is read as
    // Latin-1, which suits the plain ASCII method names passed here.
    void record(const char *op, const QString &id = {}) { log_->add(StreamCall{QString::fromLatin1(op), id}); }

    std::unique_ptr<INativeStream> inner_;
    std::shared_ptr<StreamCallLog> log_;
};

} // namespace qv::test
