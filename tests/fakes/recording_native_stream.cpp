/*
 * Writes a log entry for each engine operation and then forwards the same arguments to the wrapped
 * stream. The entry goes in first, so the log shows the order in which operations were asked for,
 * even when the wrapped stream fails. Its `value` and `frame` fields are shared between operations
 * and mean something different for each, so read them together with the name. Log readers work on
 * a copy taken under the lock, while the stream may go on adding entries.
 */
#include "fakes/recording_native_stream.h"

namespace qv::test {

void StreamCallLog::add(StreamCall c) {
    std::lock_guard l(mutex_);
    calls_.push_back(std::move(c));
}

std::vector<StreamCall> StreamCallLog::calls() const {
    std::lock_guard l(mutex_);
    return calls_;
}

// Filters a copy from `calls()` without taking the lock here; holding it across that call would
// deadlock, as `std::mutex` is not recursive.
std::vector<StreamCall> StreamCallLog::of(const QString &op) const {
    std::vector<StreamCall> out;
    for (const StreamCall &c : calls())
        if (c.op == op) out.push_back(c);
    return out;
}

QStringList StreamCallLog::ops() const {
    QStringList out;
    for (const StreamCall &c : calls()) out << c.op;
    return out;
}

void StreamCallLog::clear() {
    std::lock_guard l(mutex_);
    calls_.clear();
}

// The entry holds the name alone, and is there even if the wrapped stream returns false.
bool RecordingNativeStream::open(int device_index, double sample_rate, int channels, int frames_per_block) {
    record("open");
    return inner_->open(device_index, sample_rate, channels, frames_per_block);
}

void RecordingNativeStream::close() {
    record("close");
    inner_->close();
}

void RecordingNativeStream::set_playing(bool playing) {
    StreamCall c{QStringLiteral("set_playing")};
    // The flag is stored as a number: 1.0 for playing, 0.0 for paused.
    c.value = playing ? 1.0 : 0.0;
    log_->add(c);
    inner_->set_playing(playing);
}

Status RecordingNativeStream::start() {
    record("start");
    return inner_->start();
}

Status RecordingNativeStream::stop() {
    record("stop");
    return inner_->stop();
}

// Only the target frame is logged; the timeline it refers to is passed on without a trace in the
// log.
void RecordingNativeStream::seek(int64_t frame, std::shared_ptr<const SongTimeline> on) {
    StreamCall c{QStringLiteral("seek")};
    c.frame = frame;
    log_->add(c);
    inner_->seek(frame, std::move(on));
}

void RecordingNativeStream::set_track_buffer(const QString &id, SharedFloatAudio samples, int64_t offset_frames,
                                             const StemMix &mix) {
    // `samples` goes into the entry as it is and is moved only in the forwarding call below;
    // moving it here would hand the wrapped stream an empty buffer.
    StreamCall c{QStringLiteral("set_track_buffer"), id, samples};
    c.frame = offset_frames;
    // Of the mix, only the volume is kept.
    c.value = mix.volume;
    log_->add(c);
    inner_->set_track_buffer(id, std::move(samples), offset_frames, mix);
}

// One call leaves several entries: two stems and one guide give two `set_track_buffer`, one
// `update_guide_offset` and a closing `set_timeline`. Tests that look for buffers or offsets by
// name thus find them whichever way the engine sent them. The wrapped stream gets a single
// `set_timeline`, not the separate operations.
void RecordingNativeStream::set_timeline(const std::vector<PlainStem> &stems, const std::vector<GuideStart> &guides,
                                         TimelineMove move) {
    // Each stem as the buffer it becomes and each cue's start, then the
    // timeline they go with.
    for (const PlainStem &p : stems) {
        StreamCall c{QStringLiteral("set_track_buffer"), p.id, p.samples};
        c.frame = p.offset_frames;
        c.value = p.mix.volume;
        log_->add(c);
    }
    for (const GuideStart &g : guides) {
        StreamCall c{QStringLiteral("update_guide_offset"), g.id};
        c.frame = g.offset_frames;
        log_->add(c);
    }
    StreamCall t{QStringLiteral("set_timeline")};
    // `keep_place` has to be read before `move` is handed over in the last line.
    t.value = move.keep_place ? 1.0 : 0.0;
    log_->add(t);
    inner_->set_timeline(stems, guides, std::move(move));
}

void RecordingNativeStream::configure_live(const QString &id, std::shared_ptr<const WarpMap> map,
                                           SharedFloatAudio source, bool transient, int64_t offset_frames,
                                           int64_t length_frames, const StemMix &mix, double semitones) {
    StreamCall c{QStringLiteral("configure_live"), id, source};
    c.transient = transient;
    c.frame = offset_frames;
    // Here `value` is the transposition in semitones, not the volume as in `set_track_buffer`; the
    // mix, the map and the length are not logged.
    c.value = semitones;
    log_->add(c);
    inner_->configure_live(id, std::move(map), std::move(source), transient, offset_frames, length_frames, mix,
                           semitones);
}

// Logged with id and offset only, so a test cannot tell from the entry which map was sent.
void RecordingNativeStream::update_live_map(const QString &id, std::shared_ptr<const WarpMap> map,
                                            int64_t offset_frames, int64_t length_frames) {
    StreamCall c{QStringLiteral("update_live_map"), id};
    c.frame = offset_frames;
    log_->add(c);
    inner_->update_live_map(id, std::move(map), offset_frames, length_frames);
}

void RecordingNativeStream::set_track_transpose(const QString &id, double semitones) {
    StreamCall c{QStringLiteral("set_track_transpose"), id};
    c.value = semitones;
    log_->add(c);
    inner_->set_track_transpose(id, semitones);
}

// The buffer is logged so that a test can check which source was swapped in.
void RecordingNativeStream::set_live_source(const QString &id, SharedFloatAudio source) {
    log_->add(StreamCall{QStringLiteral("set_live_source"), id, source});
    inner_->set_live_source(id, std::move(source));
}

void RecordingNativeStream::remove_track(const QString &id) {
    record("remove_track", id);
    inner_->remove_track(id);
}

void RecordingNativeStream::clear() {
    record("clear");
    inner_->clear();
}

void RecordingNativeStream::set_track_state(const QString &id, bool mute, bool solo, bool has_volume, double volume,
                                            bool has_pan, double pan) {
    StreamCall c{QStringLiteral("set_track_state"), id};
    c.has_volume = has_volume;
    c.has_pan = has_pan;
    // The volume is logged even when `has_volume` is false, so check that flag before relying on
    // `value`. Mute, solo and the pan position are not kept.
    c.value = volume;
    log_->add(c);
    inner_->set_track_state(id, mute, solo, has_volume, volume, has_pan, pan);
}

void RecordingNativeStream::set_comp_muted(const QString &id, bool comp_muted) {
    // The entry tells which track was addressed, but not whether it was muted or unmuted.
    record("set_comp_muted", id);
    inner_->set_comp_muted(id, comp_muted);
}

void RecordingNativeStream::set_dim(bool enabled, double gain) {
    StreamCall c{QStringLiteral("set_dim")};
    // Logs the gain that results: `set_dim(true, 0.3)` gives 0.3, and `set_dim(false, 0.3)` gives
    // 1.0, since no dimming means unit gain.
    c.value = enabled ? gain : 1.0;
    log_->add(c);
    inner_->set_dim(enabled, gain);
}

void RecordingNativeStream::set_dim_click(bool dim_click) {
    record("set_dim_click");
    inner_->set_dim_click(dim_click);
}

void RecordingNativeStream::set_envelope(int64_t start, int64_t end, int64_t fade_in, int64_t fade_out,
                                         bool enabled) {
    // None of the range, fade or enabled arguments reach the log, only the fact of the call.
    record("set_envelope");
    inner_->set_envelope(start, end, fade_in, fade_out, enabled);
}

void RecordingNativeStream::clear_envelope() {
    record("clear_envelope");
    inner_->clear_envelope();
}

void RecordingNativeStream::set_guide_clip(const QString &clip_id, SharedFloatAudio samples, int64_t offset_frames,
                                           double volume, uint64_t serial) {
    StreamCall c{QStringLiteral("set_guide_clip"), clip_id, samples};
    c.frame = offset_frames;
    // `value` is the clip's volume; the serial is forwarded but not logged.
    c.value = volume;
    log_->add(c);
    inner_->set_guide_clip(clip_id, std::move(samples), offset_frames, volume, serial);
}

// The same entry name also comes from `set_timeline`, so an entry alone does not prove that this
// method was called.
void RecordingNativeStream::update_guide_offset(const QString &clip_id, int64_t offset_frames) {
    StreamCall c{QStringLiteral("update_guide_offset"), clip_id};
    c.frame = offset_frames;
    log_->add(c);
    inner_->update_guide_offset(clip_id, offset_frames);
}

void RecordingNativeStream::remove_guide(const QString &clip_id) {
    record("remove_guide", clip_id);
    inner_->remove_guide(clip_id);
}

void RecordingNativeStream::clear_guides() {
    record("clear_guides");
    inner_->clear_guides();
}

void RecordingNativeStream::set_guide_muted(bool muted) {
    // Muting and unmuting leave identical entries.
    record("set_guide_muted");
    inner_->set_guide_muted(muted);
}

} // namespace qv::test
