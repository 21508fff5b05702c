/*
 * Mixes stems and guide clips into the output stream's blocks and keeps the playhead, with
 * positions counted in frames at the engine's sample rate. Slow work such as resampling and EQ
 * runs without the lock on shared buffers, and the results are then swapped in under lock_, which
 * the device callback also takes to mix. For that reason the stream is stopped without holding the
 * lock, and replaced audio is released after it. A rate change pauses, converts what is loaded,
 * moves the positions and reopens the stream.
 */
#include "core/engine/audio_engine.h"

#include "core/audio/resample.h"
#include "core/audio/segment_floats.h"
#include "core/dsp/click_tools.h"
#include "core/engine/locked_list.h"
#include "core/engine/portaudio_backend.h"
#include "core/model/extra_bars.h"
#include "core/util/audio_math.h"
#include "core/util/background_release.h"

#include <QLoggingCategory>

#include <algorithm>
#include <chrono>
#include <cmath>

Q_LOGGING_CATEGORY(lcEngine, "audio_engine")

namespace qv {

using engine_detail::append_locked;
using engine_detail::extract_locked;
using engine_detail::snapshot_locked;

namespace {

// A fold to fewer channels comes before the rate conversion (less to
// resample); more channels are copies, made in the float pass itself.
Result<SharedFloatAudio> to_engine_floats(const AudioSegment &segment, int sample_rate, int channels) {
    Result<AudioSegment> converted =
        resample_segment(channels < segment.channels() ? segment.set_channels(channels) : segment, sample_rate);
    if (!converted) return fail(converted.error());
    return to_float_audio(*converted, channels);
}

// Appends the plan's [start, end) frame ranges in plan order, so a range may repeat or overlap
// another. Ranges are clamped to the audio and skipped when nothing is left: with 1000 frames, (0,
// 400) and (200, 1200) give 400 + 800 = 1200 frames.
SharedFloatAudio slice_join(const FloatAudio &audio, const ExtraBarPlan &plan) {
    auto out = std::make_shared<FloatAudio>();
    out->channels = audio.channels;
    const int64_t frames = audio.frames();
    for (const auto &[start, end] : plan) {
        const int64_t a = std::clamp<int64_t>(start, 0, frames), b = std::clamp<int64_t>(end, 0, frames);
        if (b <= a) continue;
        out->samples.insert(out->samples.end(), audio.samples.begin() + a * audio.channels,
                            audio.samples.begin() + b * audio.channels);
    }
    return out;
}

} // namespace

// Multiplying before dividing keeps the precision: 100 frames from 44100 to 48000 Hz are 4800000 /
// 44100, so 108, and -100 gives -108. old_rate must not be zero.
int64_t rescale_frames(int64_t frames, int old_rate, int new_rate) {
    return frames * new_rate / old_rate;  // toward zero, as ms offsets are converted
}



// Delegates first, so that the members are set before init_stream hands the backend a callback
// that uses them.
AudioEngine::AudioEngine(EngineConfig config, std::shared_ptr<IAudioBackend> backend)
    : AudioEngine(config, std::move(backend), DeferOpen{}) {
    init_stream();
}

// Leaves the stream unopened; until init_stream has run, play() only logs a warning. Rates and
// block sizes of zero or less take the defaults, channels are at least 1, and a null backend means
// PortAudio.
AudioEngine::AudioEngine(EngineConfig config, std::shared_ptr<IAudioBackend> backend, DeferOpen)
    : sample_rate_(config.sample_rate > 0 ? config.sample_rate : 44100),
      channels_(std::max(1, config.channels)), device_index_(config.device_index),
      blocksize_(config.buffer_size > 0 ? config.buffer_size : 1024),
      backend_(backend ? std::move(backend) : std::make_shared<PortAudioBackend>()) {
    guide_holds_.set_slack(guide_placement_slack(sample_rate_));
}

// The stream's callback holds a bare pointer to this engine, so the stream has to be stopped
// before the members go.
AudioEngine::~AudioEngine() { close(); }

bool AudioEngine::guide_track_muted() const {
    std::lock_guard l(lock_);
    return guide_track_muted_;
}
bool AudioEngine::dim_enabled() const {
    std::lock_guard l(lock_);
    return dim_enabled_;
}
double AudioEngine::dim_scalar() const {
    std::lock_guard l(lock_);
    return dim_scalar_;
}
bool AudioEngine::dim_click() const {
    std::lock_guard l(lock_);
    return dim_click_;
}
OutputEnvelope AudioEngine::output_envelope() const {
    std::lock_guard l(lock_);
    return envelope_;
}

// NaN and infinity become 0, since casting them to an integer is undefined. At 44100 Hz, 10.01 ms
// is 441.441 and gives 441.
int64_t AudioEngine::ms_to_frames(double ms) const {
    if (!std::isfinite(ms)) return 0;
    return static_cast<int64_t>(ms * sample_rate_ / 1000.0);  // fraction dropped toward zero
}

// ---- stream -----------------------------------------------------------------

void AudioEngine::init_stream() {
    stream_error_.clear();
    // Only this local copy is reset when the saved device cannot be used. device_index_ keeps the
    // choice, so the next reopening tries it again.
    std::optional<int> device = device_index_;
    if (device) {
        Result<AudioDeviceInfo> info = backend_->device_info(*device);
        if (!info) {
            qCWarning(lcEngine, "Saved audio device index %d no longer valid, falling back to default",
                      *device);
            device.reset();
        } else if (info->max_output_channels < 1) {
            qCWarning(lcEngine, "Saved audio device %d (%s) has no output channels, falling back to default",
                      *device, qUtf8Printable(info->name));
            device.reset();
        }
    }
    auto opened = backend_->open_output(
        OutputStreamConfig{device, sample_rate_, channels_, blocksize_},
        [this](float *out, int frames, unsigned flags) { callback(out, frames, flags); });
    // Without a stream the engine still loads and edits audio; stream_error_ holds the reason and
    // the latency counts as 0.
    if (!opened) {
        qCWarning(lcEngine, "Audio Engine Init Error: %s", qUtf8Printable(opened.error()));
        stream_error_ = opened.error();
        stream_.reset();
        output_latency_ = 0.0;
        return;
    }
    stream_ = std::move(opened).value();
    output_latency_ = stream_->output_latency();
    qCInfo(lcEngine, "Audio output device: %s", qUtf8Printable(stream_->device_name()));
}

// Absent arguments keep the current setting, so an absent device index does not select the system
// default. Pausing and dropping the old stream come first, so that no callback runs while the
// audio is converted and the block size changes. Playback resumes only if it was running and the
// new stream opened.
void AudioEngine::reinit_stream(std::optional<int> device_index, std::optional<int> sample_rate,
                                std::optional<int> buffer_size) {
    const bool was_playing = is_playing_.load();
    pause();
    stream_.reset();  // closing failures are not ours to handle
    if (device_index) device_index_ = device_index;
    if (sample_rate && *sample_rate > 0 && *sample_rate != sample_rate_)
        convert_loaded_audio(sample_rate_, *sample_rate);
    if (buffer_size && *buffer_size > 0) blocksize_ = *buffer_size;
    init_stream();
    if (was_playing && stream_) play();
}

void AudioEngine::set_device(std::optional<int> device_index) {
    reinit_stream(device_index, std::nullopt, std::nullopt);
}
void AudioEngine::set_buffer_size(int buffer_size) {
    reinit_stream(std::nullopt, std::nullopt, buffer_size);
}
void AudioEngine::set_sample_rate(int sample_rate) {
    reinit_stream(std::nullopt, sample_rate, std::nullopt);
}
void AudioEngine::apply_settings(std::optional<int> device_index, std::optional<int> sample_rate,
                                 std::optional<int> buffer_size) {
    reinit_stream(device_index, sample_rate, buffer_size);
}

void AudioEngine::convert_loaded_audio(int old_rate, int new_rate) {
    // Loaded audio is converted, never played at the old rate; buffers are
    // converted without the lock and swapped in with the new positions.
    struct Item {
        uint64_t uid;
        SharedFloatAudio data, dry;
    };
    // Each item shares ownership of its buffers, so they stay alive while they are resampled
    // without the lock, even if the stem is removed.
    auto items = snapshot_locked<Item>(lock_, tracks_, [](const auto &) { return true; },
                                       [](const auto &t) { return Item{t->uid, t->data, t->data_dry}; });
    std::vector<Item> converted;
    converted.reserve(items.size());
    for (const Item &it : items) {
        SharedFloatAudio dry = resample_audio(it.dry, old_rate, new_rate);
        // A stem with flat EQ uses one buffer as both wet and dry. Converting it once keeps that
        // sharing and saves the time and memory of a second copy.
        SharedFloatAudio data = it.data == it.dry ? dry : resample_audio(it.data, old_rate, new_rate);
        converted.push_back({it.uid, std::move(data), std::move(dry)});
    }
    {
        std::lock_guard l(lock_);
        for (size_t i = 0; i < items.size(); ++i) {
            AudioTrack *t = find_track_uid_locked(items[i].uid);
            // A stem removed while the lock was free, or one that now has other dry audio, is
            // skipped: this conversion was not made from what it holds.
            if (!t || t->data_dry != items[i].dry) continue;
            // Swapping instead of assigning moves the old buffers into converted, which is
            // destroyed after the lock is released, so the callback does not wait for a free.
            std::swap(t->data, converted[i].data);
            std::swap(t->data_dry, converted[i].dry);
            t->length_frames = t->data ? t->data->frames() : 0;
        }
    }
    convert_clips_and_positions(old_rate, new_rate);
}

// Second half of a rate change. Clips are resampled without the lock; then offsets, playhead,
// envelope and sample_rate_ change within one hold of it, so a reader that takes the lock does not
// see positions of one rate beside the other rate.
void AudioEngine::convert_clips_and_positions(int old_rate, int new_rate) {
    struct ClipItem {
        const GuideClip *clip;
        SharedFloatAudio data;
    };
    auto clips = snapshot_locked<ClipItem>(lock_, guide_clips_, [](const auto &) { return true; },
                                           [](const auto &c) { return ClipItem{c.get(), c->data}; });
    std::vector<SharedFloatAudio> clip_data;
    clip_data.reserve(clips.size());
    for (const ClipItem &c : clips) clip_data.push_back(resample_audio(c.data, old_rate, new_rate));

    std::lock_guard l(lock_);
    for (size_t i = 0; i < clips.size(); ++i) {
        for (auto &c : guide_clips_) {
            // The saved pointer is only compared, not followed, because the clip may have been
            // removed meanwhile. Comparing the data as well tells it from a later clip at the same
            // address.
            if (c.get() != clips[i].clip || c->data != clips[i].data) continue;
            std::swap(c->data, clip_data[i]);
            c->length_frames = c->data ? c->data->frames() : 0;
        }
    }
    for (auto &t : tracks_) {
        t->offset_frames = rescale_frames(t->offset_frames, old_rate, new_rate);
        t->sample_rate = new_rate;
    }
    for (auto &c : guide_clips_) {
        c->offset_frames = rescale_frames(c->offset_frames, old_rate, new_rate);
        c->sample_rate = new_rate;
    }
    // The playhead and the envelope keep their place in the song.
    current_frame_ = rescale_frames(current_frame_.load(), old_rate, new_rate);
    // Holds taken at the old rate no longer match the rescaled offsets, and the slack depends on
    // the rate.
    guide_holds_.clear();
    guide_holds_.set_slack(guide_placement_slack(new_rate));
    envelope_.start = rescale_frames(envelope_.start, old_rate, new_rate);
    // An end of 0 stays 0 here, so the value set_output_envelope stores for a missing end survives
    // a rate change.
    envelope_.end = rescale_frames(envelope_.end, old_rate, new_rate);
    envelope_.fade_in = rescale_frames(envelope_.fade_in, old_rate, new_rate);
    envelope_.fade_out = rescale_frames(envelope_.fade_out, old_rate, new_rate);
    sample_rate_ = new_rate;
}

int AudioEngine::get_underrun_count() const { return underruns_.load(); }
// Reads and zeroes in one atomic step, so an underrun counted by the callback at the same moment
// is not lost.
int AudioEngine::reset_underrun_count() { return underruns_.exchange(0); }
double AudioEngine::get_last_underrun_time() const { return last_underrun_time_.load(); }
QString AudioEngine::get_last_callback_status() const {
    return callback_status_text(last_status_flags_.load());
}
double AudioEngine::get_buffer_latency_ms() const {
    return static_cast<double>(blocksize_) / sample_rate_ * 1000.0;
}

std::vector<std::pair<int, QString>> AudioEngine::get_output_devices(IAudioBackend &backend) {
    const DeviceList list = backend.output_devices();
    std::vector<std::pair<int, QString>> out;
    for (const AudioDeviceInfo &d : list.devices)
        if (d.max_output_channels > 0) out.emplace_back(d.index, d.name);
    // An error does not discard the devices found before it; they are still returned.
    if (!list.error.isEmpty())
        qCWarning(lcEngine, "Error querying audio devices: %s", qUtf8Printable(list.error));
    return out;
}

// A negative index from the backend counts as no device.
std::optional<int> AudioEngine::get_default_output_device(IAudioBackend &backend) {
    const std::optional<int> d = backend.default_output_device();
    if (d && *d >= 0) return d;
    return std::nullopt;
}

// ---- stems ------------------------------------------------------------------

SharedFloatAudio AudioEngine::decode_segment(const AudioSegment &segment, int sample_rate,
                                             int channels) {
    Result<SharedFloatAudio> floats = to_engine_floats(segment, sample_rate, channels);
    if (floats) return std::move(*floats);
    // A cue or a preview has no stem to name: it stays silent, and says why in the log.
    qCWarning(lcEngine, "Audio could not be converted to %d Hz: %s", sample_rate, qUtf8Printable(floats.error()));
    return to_float_audio(AudioSegment::silent_frames(resampled_frames(segment.frame_count(), segment.frame_rate(),
                                                                       sample_rate),
                                                      sample_rate, std::min(segment.channels(), channels), 2),
                          channels);
}

// Turns a stem into engine floats in a fixed order: rate and channels, then double time, then the
// extra-bar plan. The plan is computed from the frame count after doubling, so its ranges refer to
// the doubled audio. A failed conversion names the file, or the model id when there is no file
// name.
Result<SharedFloatAudio> AudioEngine::stem_samples(const TrackModel &model, const AudioSegment &segment,
                                                   bool apply_extra_bar, int sample_rate, int channels) {
    const bool doubled = apply_extra_bar && model.double_time;
    Result<SharedFloatAudio> converted = fail(QString());
    if (doubled) {
        Result<AudioSegment> at_rate = resample_segment(segment.set_channels(channels), sample_rate);
        if (at_rate) converted = to_float_audio(apply_double_time(*at_rate));
        else converted = fail(at_rate.error());
    } else {
        converted = to_engine_floats(segment, sample_rate, channels);
    }
    if (!converted)
        return fail(stem_conversion_error(model.filename.isEmpty() ? model.id : model.filename, sample_rate,
                                          converted.error()));
    SharedFloatAudio samples = std::move(*converted);
    if (apply_extra_bar && model.extra_bar && !model.extra_bar->is_empty())
        samples = slice_join(*samples, plan_for(model.extra_bar, samples->frames(), sample_rate));
    return samples;
}

// Builds a complete record without touching tracks_, so a failure leaves the mix as it was.
// Prepared samples skip conversion and double time and are taken to be at the engine's rate; only
// the extra bar may still be applied to them.
Result<std::unique_ptr<AudioTrack>> AudioEngine::build_track(const TrackModel &model,
                                                     const AudioSegment &segment,
                                                     bool apply_extra_bar, bool prebaked,
                                                     SharedFloatAudio prepared) const {
    // Audio marked prebaked gets neither double time nor the extra bar, whatever the model says.
    if (prebaked) apply_extra_bar = false;
    SharedFloatAudio samples = std::move(prepared);
    if (!samples) {
        Result<SharedFloatAudio> converted = stem_samples(model, segment, apply_extra_bar, sample_rate_, channels_);
        if (!converted) return fail(converted.error());
        samples = std::move(*converted);
    } else if (apply_extra_bar && model.extra_bar && !model.extra_bar->is_empty()) {
        samples = slice_join(*samples, plan_for(model.extra_bar, samples->frames(), sample_rate_));
    }

    auto t = std::make_unique<AudioTrack>();
    t->sample_rate = sample_rate_;
    t->source_width = segment.sample_width();
    t->offset_frames = ms_to_frames(static_cast<double>(model.initial_offset_ms));
    t->model_id = model.id;
    t->is_click = model.role == TrackRole::CLICK;
    // The dry buffer is kept beside the filtered one so that each EQ change starts from unfiltered
    // audio instead of stacking on the last EQ. With flat gains both pointers name the same
    // buffer.
    t->data_dry = samples;
    const EqGains gains(model.eq_gains.begin(), model.eq_gains.end());
    if (!is_flat(gains)) {
        t->eq_gains = model.eq_gains;
        t->data = apply_eq(samples, gains, sample_rate_);
    } else {
        t->data = samples;
    }
    t->length_frames = t->data ? t->data->frames() : 0;
    return t;
}

// Hooks that do nothing here. prepare_track runs before the stem is in tracks_, so the callback
// cannot see it yet; track_added runs once it is there. place_track calls both without the lock.
void AudioEngine::prepare_track(AudioTrack &, const TrackModel &, bool) {}
void AudioEngine::track_added(uint64_t) {}

// The uid names this one record. A replacement keeps the model id but gets a new uid, which lets
// work begun on the old record notice that it is gone.
Result<std::unique_ptr<AudioTrack>> AudioEngine::new_track(const TrackModel &track, const AudioSegment &segment,
                                                           bool apply_extra_bar, bool prebaked,
                                                           SharedFloatAudio prepared_array) {
    Result<std::unique_ptr<AudioTrack>> built =
        build_track(track, segment, apply_extra_bar, prebaked, std::move(prepared_array));
    if (!built) return built;
    (*built)->uid = next_uid_++;
    (*built)->joins = is_playing_.load();  // prepare_track may find it sounding already
    return built;
}

Status AudioEngine::add_track(const TrackModel &track, const AudioSegment &segment,
                              bool apply_extra_bar, bool prebaked, SharedFloatAudio prepared_array) {
    return place_track(track, segment, apply_extra_bar, prebaked, std::move(prepared_array), false);
}

Status AudioEngine::replace_track(const TrackModel &track, const AudioSegment &segment, bool apply_extra_bar,
                                  bool prebaked, SharedFloatAudio prepared_array) {
    return place_track(track, segment, apply_extra_bar, prebaked, std::move(prepared_array), true);
}

// Adds or replaces a stem. The costly building happens before the lock is taken, and an error
// returns before tracks_ changes. With replace set but no stem of that model id present, the stem
// is appended as a new one.
Status AudioEngine::place_track(const TrackModel &track, const AudioSegment &segment, bool apply_extra_bar,
                                bool prebaked, SharedFloatAudio prepared_array, bool replace) {
    Result<std::unique_ptr<AudioTrack>> built =
        new_track(track, segment, apply_extra_bar, prebaked, std::move(prepared_array));
    if (!built) return fail(built.error());
    std::unique_ptr<AudioTrack> t = std::move(*built);
    // Read now, because t either gives up the record or holds the replaced one by the time
    // track_added needs the uid.
    const uint64_t uid = t->uid;
    prepare_track(*t, track, prebaked);
    bool swapped = false;
    if (replace) {
        std::lock_guard l(lock_);
        swapped = swap_in_locked(t);
    }
    // After a swap t owns the old record, whose audio is freed in the background; otherwise it
    // still owns the new one.
    if (swapped) free_in_background(std::move(t));
    else append_locked(lock_, tracks_, std::move(t));
    track_added(uid);
    return {};
}

// Needs lock_ held. The first stem with the same model id gives its mute, solo, volume and pan to
// the new one, so a replacement does not undo live mixer settings. On true the argument owns the
// replaced record, which the caller should free after unlocking; on false it is unchanged.
bool AudioEngine::swap_in_locked(std::unique_ptr<AudioTrack> &track) {
    for (auto &slot : tracks_) {
        if (slot->model_id != track->model_id) continue;
        track->mute = slot->mute;
        track->solo = slot->solo;
        track->comp_muted = slot->comp_muted;
        track->volume = slot->volume;
        track->pan = slot->pan;
        // It plays on where the one it replaces played: nothing comes in.
        if (slot->data) track->joins = false;
        std::swap(slot, track);
        return true;
    }
    return false;
}

void AudioEngine::remove_track(const QString &model_id) {
    // The window stops holding the stem: its audio is freed off this thread.
    free_in_background(extract_locked(lock_, tracks_, [&](const auto &t) { return t->model_id == model_id; }));
}

// The pointer is good only while the caller holds lock_, since another thread may remove the stem
// afterwards. Null when there is none.
AudioTrack *AudioEngine::find_track_locked(const QString &model_id) const {
    for (const auto &t : tracks_)
        if (t->model_id == model_id) return t.get();
    return nullptr;
}

AudioTrack *AudioEngine::find_track_uid_locked(uint64_t uid) const {
    for (const auto &t : tracks_)
        if (t->uid == uid) return t.get();
    return nullptr;
}

// Flat gains give back the dry buffer itself, which keeps wet and dry shared.
SharedFloatAudio AudioEngine::filter_track_eq(const SharedFloatAudio &dry, const EqGains &gains,
                                              int sample_rate) {
    return is_flat(gains) ? dry : apply_eq(dry, gains, sample_rate);
}

// Called with lock_ held. The old filtered buffer moves into released, which the caller lets go
// after unlocking. Returning false would make set_track_eq stop without marking the request as
// applied.
bool AudioEngine::commit_track_eq(AudioTrack &t, const SharedFloatAudio &wet, const EqGains &gains,
                                  Released &released) {
    std::copy_n(gains.begin(), std::min<size_t>(gains.size(), 4), t.eq_gains.begin());
    released[0] = std::move(t.data);
    t.data = wet;
    t.length_frames = wet ? wet->frames() : 0;
    return true;
}

// Filters without the lock, so overlapping calls may finish in either order. Each takes a number
// from eq_requested: if request 2 is applied first, request 1 later finds 1 <= 2 and drops its
// result. When the dry audio changed during filtering, the work is repeated from the new audio,
// with four attempts at most.
void AudioEngine::set_track_eq(const QString &model_id, const EqGains &gains) {
    // Missing gains count as 0 dB and those past the fourth are ignored.
    EqGains g(4, 0.0);
    std::copy_n(gains.begin(), std::min<size_t>(gains.size(), 4), g.begin());
    uint64_t uid = 0, seq = 0;
    for (int attempt = 0; attempt < 4; ++attempt) {
        SharedFloatAudio dry;
        int rate = 0;
        {
            std::lock_guard l(lock_);
            AudioTrack *t = uid ? find_track_uid_locked(uid) : find_track_locked(model_id);
            if (!t) return;
            // The number is taken on the first attempt only, so a retry keeps its place among the
            // requests. Later attempts look the stem up by uid and so do not move on to a
            // replacement with the same model id.
            if (!uid) {
                uid = t->uid;
                seq = ++t->eq_requested;
            }
            dry = t->data_dry;
            rate = sample_rate_;
        }
        SharedFloatAudio wet = filter_track_eq(dry, g, rate);
        Released released;  // freed after the lock
        {
            std::lock_guard l(lock_);
            AudioTrack *t = find_track_uid_locked(uid);
            if (!t || seq <= t->eq_applied) return;  // gone, or a newer EQ is in force
            // The source changed meanwhile (a rate change): filter it again.
            if (t->data_dry != dry) continue;
            if (!commit_track_eq(*t, wet, g, released)) return;
            t->eq_applied = seq;
        }
        // Called after the lock is released, so the hook may take it.
        track_eq_changed(uid);
        return;
    }
}

void AudioEngine::track_eq_changed(uint64_t) {}

void AudioEngine::update_track_offset(const QString &model_id, double offset_ms) {
    const int64_t frames = ms_to_frames(offset_ms);
    std::lock_guard l(lock_);
    for (auto &t : tracks_)
        if (t->model_id == model_id) t->offset_frames = frames;
}

// Removes the stems and returns the playhead to 0; guide clips stay loaded.
void AudioEngine::clear() {
    // At a song change the records are the last owners of its decoded and
    // rendered audio, whose free would hold the window for a long time.
    free_in_background(extract_locked(lock_, tracks_, [](const auto &) { return true; }));
    stop();
}

// ---- transport --------------------------------------------------------------

void AudioEngine::play() {
    if (!stream_) {
        qCWarning(lcEngine, "Cannot play: no audio stream available. Check audio device settings.");
        return;
    }
    // Set before the start, because the callback may run at once and writes silence while the flag
    // is false.
    is_playing_ = true;
    Status started = stream_->start();
    if (started) return;
    qCWarning(lcEngine, "Error starting audio stream: %s", qUtf8Printable(started.error()));
    is_playing_ = false;
    // With no chosen device the default has just failed, so there is nothing else to try.
    if (!device_index_) return;
    qCInfo(lcEngine, "Retrying with system default audio device...");
    // Forgets the chosen device, so init_stream opens the system default and later reopenings do
    // too, until a device is set again.
    device_index_.reset();
    stream_.reset();
    init_stream();
    if (!stream_) return;
    is_playing_ = true;
    Status retried = stream_->start();
    if (!retried) {
        qCWarning(lcEngine, "Fallback also failed: %s", qUtf8Printable(retried.error()));
        is_playing_ = false;
    }
}

void AudioEngine::pause() {
    if (!stream_) return;
    // Cleared before stopping, so blocks requested while the stream drains are silent and do not
    // move the playhead.
    is_playing_ = false;
    // Without the lock: stopping waits for the callback, which takes it.
    if (Status s = stream_->stop(); !s)
        qCWarning(lcEngine, "Error stopping audio stream: %s", qUtf8Printable(s.error()));
}

// pause() comes before the lock: it waits for a callback that may itself be waiting for lock_.
void AudioEngine::stop() {
    pause();
    std::lock_guard l(lock_);
    current_frame_ = 0;
    guide_holds_.clear();
}

// Playback ends before the stems are taken away and the stream goes last. A second call finds no
// stream and no stems, and play() afterwards only logs.
void AudioEngine::close() {
    pause();
    free_in_background(extract_locked(lock_, tracks_, [](const auto &) { return true; }));
    stream_.reset();
}

// Positions before the start become 0. The lock keeps the jump from falling into the middle of a
// block being mixed.
void AudioEngine::seek(double position_ms) {
    const int64_t frame = std::max<int64_t>(0, ms_to_frames(position_ms));
    std::lock_guard l(lock_);
    seek_frame_locked(frame);
}

void AudioEngine::seek_frame_locked(int64_t frame) {
    current_frame_ = frame;
    guide_holds_.clear();  // after a jump every cue plays at its start
}

// current_frame_ runs ahead of what is heard, so the device latency and one block are subtracted.
// At 48000 Hz with 0.0625 s latency and 1024-frame blocks that is 3000 + 1024 = 4024 frames: a
// playhead at 48000 gives 43976, reported as 916 ms. Until the playhead has passed that distance
// the result is 0.
int64_t AudioEngine::get_time_ms() const {
    const int64_t latency =
        static_cast<int64_t>(output_latency_ * sample_rate_) + blocksize_;
    const int64_t audible = std::max<int64_t>(0, current_frame_.load() - latency);
    return audible * 1000 / sample_rate_;
}

// The latest end of any stem or guide clip, muted ones included. With nothing loaded, or
// everything ending before the start, it is 0.
int64_t AudioEngine::get_total_ms() const {
    std::lock_guard l(lock_);
    int64_t end = 0;
    for (const auto &t : tracks_) end = std::max(end, t->offset_frames + t->length_frames);
    for (const auto &c : guide_clips_) end = std::max(end, c->offset_frames + c->length_frames);
    // A stem still waiting for what it plays ends the song where it will end.
    end = std::max(end, awaited_end_frames_locked());
    return end <= 0 ? 0 : end * 1000 / sample_rate_;
}

// ---- mix --------------------------------------------------------------------

void AudioEngine::set_track_state(const QString &model_id, bool mute, bool solo,
                                  std::optional<double> volume, std::optional<double> pan) {
    std::lock_guard l(lock_);
    // Gives a stem's solo flag before the change, or after it, when the named stem already counts
    // with its new value.
    const auto soloed = [&](const AudioTrack &t, bool after) { return after && t.model_id == model_id ? solo : t.solo; };
    bool solo_before = false, solo_after = false;
    // Both answers are needed before the loop below overwrites the flags. All stems are examined
    // because a solo affects the others: taking it off one stem makes the rest audible again, and
    // those need the fade as well.
    for (const auto &t : tracks_) {
        solo_before = solo_before || soloed(*t, false);
        solo_after = solo_after || soloed(*t, true);
    }
    const bool playing = is_playing_.load();
    for (auto &t : tracks_) {
        const bool target = t->model_id == model_id;
        // A stem that falls silent and comes back (unmuted, or a solo taken
        // off) comes in mid-song as a stem added then does: it fades in.
        const bool heard_before = !t->mute && !t->comp_muted && !(solo_before && !t->solo);
        const bool now_mute = target ? mute : t->mute;
        const bool heard_after = !now_mute && !t->comp_muted && !(solo_after && !soloed(*t, true));
        if (playing && !heard_before && heard_after) t->joins = true;
        if (!target) continue;
        t->mute = mute;
        t->solo = solo;
        // An absent volume or pan leaves the stem's value alone.
        if (volume) t->volume = *volume;
        if (pan) t->pan = *pan;
    }
}

void AudioEngine::set_track_comp_muted(const QString &model_id, bool comp_muted) {
    std::lock_guard l(lock_);
    // Solo flags do not change in this method, so one answer serves for before and after.
    const bool solo = std::any_of(tracks_.begin(), tracks_.end(), [](const auto &t) { return t->solo; });
    const bool playing = is_playing_.load();
    for (auto &t : tracks_) {
        if (t->model_id != model_id) continue;
        // Heard again: it comes in as an unmuted stem does.
        if (playing && t->comp_muted && !comp_muted && !t->mute && !(solo && !t->solo)) t->joins = true;
        t->comp_muted = comp_muted;
    }
}

std::optional<StemLiveState> AudioEngine::track_live_state(const QString &model_id) const {
    std::lock_guard l(lock_);
    for (const auto &t : tracks_)
        if (t->model_id == model_id) return StemLiveState{t->mute, t->solo, t->comp_muted, t->volume, t->pan};
    return std::nullopt;
}

void AudioEngine::set_dim_state(bool enabled, double level_db) {
    // Worked out before the lock, so the callback waits for two assignments at most.
    const double scalar = db_to_gain(level_db);
    std::lock_guard l(lock_);
    dim_enabled_ = enabled;
    dim_scalar_ = scalar;
}

void AudioEngine::set_dim_click(bool dim_click) {
    std::lock_guard l(lock_);
    dim_click_ = dim_click;
}

// Negative times become 0, and an end of zero or less is stored as 0. The envelope is built
// completely first and copied under the lock, so no block is mixed with half of the new values.
void AudioEngine::set_output_envelope(double start_ms, double end_ms, double fade_in_ms,
                                      double fade_out_ms, bool enabled) {
    auto frames = [this](double ms) { return std::max<int64_t>(0, ms_to_frames(ms)); };
    OutputEnvelope env;
    env.enabled = enabled;
    env.start = frames(start_ms);
    env.end = end_ms > 0 ? frames(end_ms) : 0;
    env.fade_in = frames(fade_in_ms);
    env.fade_out = frames(fade_out_ms);
    std::lock_guard l(lock_);
    envelope_ = env;
}

// Only switches it off; the positions stay and still follow a rate change.
void AudioEngine::clear_output_envelope() {
    std::lock_guard l(lock_);
    envelope_.enabled = false;
}

// ---- guide clips ------------------------------------------------------------

GuideClip AudioEngine::add_guide_clip(const QString &clip_id, const AudioSegment &segment,
                                      double offset_ms) {
    return add_guide_clip_raw(clip_id, decode_segment(segment, sample_rate_, channels_), offset_ms);
}

// Takes the samples as they are, without conversion, and labels them with the engine's rate.
GuideClip AudioEngine::add_guide_clip_raw(const QString &clip_id, SharedFloatAudio samples,
                                          double offset_ms) {
    auto clip = std::make_unique<GuideClip>();
    clip->clip_id = clip_id;
    clip->data = std::move(samples);
    clip->sample_rate = sample_rate_;
    clip->offset_frames = ms_to_frames(offset_ms);
    clip->length_frames = clip->data ? clip->data->frames() : 0;
    // Holds are kept by this serial instead of the clip id, so a new clip that reuses an id does
    // not inherit the hold of an earlier one.
    clip->serial = next_guide_serial_.fetch_add(1);
    // Copied before the clip enters the list, since from then on another thread may change or
    // remove it.
    GuideClip copy = *clip;
    append_locked(lock_, guide_clips_, std::move(clip));
    return copy;
}

void AudioEngine::update_guide_clip_offset(const QString &clip_id, double offset_ms) {
    const int64_t frames = ms_to_frames(offset_ms);
    std::lock_guard l(lock_);
    // Moves the first clip with this id only, while remove_guide_clip takes out every clip that
    // has it.
    for (auto &c : guide_clips_) {
        if (c->clip_id != clip_id) continue;
        c->offset_frames = frames;
        return;
    }
}

void AudioEngine::remove_guide_clip(const QString &clip_id) {
    // The clips leave the list first, so the callback cannot ask for their holds again once they
    // are dropped. The removed clips are destroyed after the second lock is released, because they
    // were declared before it.
    auto removed = extract_locked(lock_, guide_clips_, [&](const auto &c) { return c->clip_id == clip_id; });
    std::lock_guard l(lock_);
    for (const auto &c : removed) guide_holds_.drop(c->serial);
}

void AudioEngine::clear_guide_clips() {
    auto removed = extract_locked(lock_, guide_clips_, [](const auto &) { return true; });
    std::lock_guard l(lock_);
    guide_holds_.clear();
}

std::vector<GuideClip> AudioEngine::guide_clip_list() const {
    return snapshot_locked<GuideClip>(
        lock_, guide_clips_, [](const auto &) { return true; }, [](const auto &c) { return *c; });
}

void AudioEngine::set_guide_track_muted(bool muted) {
    std::lock_guard l(lock_);
    guide_track_muted_ = muted;
}

// Buffer and rate are read under one lock, so they belong together, and the returned pointer keeps
// the samples alive if the clip is removed.
std::optional<std::pair<SharedFloatAudio, int>> AudioEngine::get_guide_clip_data(const QString &clip_id) const {
    std::lock_guard l(lock_);
    for (const auto &c : guide_clips_)
        if (c->clip_id == clip_id) return std::make_pair(c->data, c->sample_rate);
    return std::nullopt;
}

// ---- the callback -----------------------------------------------------------

void AudioEngine::callback(float *out, int frames, unsigned status_flags) {
    // Runs on the device's thread. Blocks without flags leave the stored status alone, so it shows
    // the last one reported, not the state of the latest block.
    if (status_flags) {
        last_status_flags_ = status_flags;
        if (status_flags & STATUS_OUTPUT_UNDERFLOW) {
            underruns_.fetch_add(1);
            last_underrun_time_ = std::chrono::duration<double>(
                                      std::chrono::system_clock::now().time_since_epoch())
                                      .count();
        }
    }
    process_block(out, frames);
}

// Upper limit for one mixing piece. At 1048576 frames ordinary blocks go through whole.
int AudioEngine::max_mix_frames() const { return 1 << 20; }

// The block is filled with silence first because the mixing adds to it. The early returns
// therefore leave a silent block and do not move the playhead.
void AudioEngine::process_block(float *out, int frames) {
    if (frames <= 0) return;
    std::fill_n(out, static_cast<size_t>(frames) * channels_, 0.0f);
    if (!is_playing_.load()) return;
    std::lock_guard l(lock_);
    if (clock_held_locked()) return;
    // At least 1, or the loop would not advance. A limit of 512 would cut 1200 frames into 512,
    // 512 and 176.
    const int piece = std::max(1, max_mix_frames());
    for (int done = 0; done < frames; done += piece)
        mix_block_locked(out + static_cast<size_t>(done) * channels_, std::min(piece, frames - done));
}

// Needs lock_ held. The playhead advances even when nothing is heard, so muted stems keep their
// place in the song. Stems are summed first, then guide clips, and the output envelope shapes the
// sum of both.
void AudioEngine::mix_block_locked(float *block, int frames) {
    const int64_t start = current_frame_.load();
    current_frame_ = start + frames;
    const bool solo_active =
        std::any_of(tracks_.begin(), tracks_.end(), [](const auto &t) { return t->solo; });
    const double dim = dim_enabled_ ? dim_scalar_ : 1.0;
    for (auto &t : tracks_) {
        if (t->mute || t->comp_muted) continue;
        if (solo_active && !t->solo) continue;
        // The click keeps its full level while the rest is dimmed, unless dim_click_ is set.
        const double extra = (t->is_click && !dim_click_) ? 1.0 : dim;
        mix_track(*t, block, start, frames, extra);
    }
    if (!guide_track_muted_) {
        for (const auto &c : guide_clips_) {
            if (!c->data) continue;
            // The start used for mixing comes from guide_holds_ and may differ from the clip's own
            // offset. Guide clips ignore solo and dim, and only their own mute flag silences them.
            const int64_t offset = guide_holds_.start_of(c->serial, c->offset_frames, c->length_frames, start);
            mix_source(block, channels_, start, frames,
                       MixSource{c->data->samples.data(), c->data->channels, c->data->frames(), offset,
                                 c->length_frames, c->volume, 0.0},
                       1.0);
        }
    }
    apply_output_envelope(block, channels_, start, frames, envelope_);
}

void AudioEngine::mix_track(AudioTrack &t, float *block, int64_t start, int frames,
                            double extra_gain) {
    if (!t.data) return;
    const MixSource source{t.data->samples.data(), t.data->channels, t.data->frames(), t.offset_frames,
                           t.length_frames, t.volume, t.pan};
    mix_coming_in(t, block, start, frames, source, extra_gain);
}

void AudioEngine::mix_coming_in(AudioTrack &t, float *block, int64_t start, int frames, const MixSource &source,
                                double extra_gain) {
    // joins is used up by the first block in which the stem is mixed. A fade begins only if that
    // block starts after the stem's own start; a stem that has yet to begin plays from its first
    // frame without one.
    if (std::exchange(t.joins, false) && start > t.offset_frames) t.fade_in_from = start;
    if (t.fade_in_from) {
        const int64_t from = *t.fade_in_from, fade = swap_fade_frames(sample_rate_);
        if (start >= from && start < from + fade) {
            // Mid-way through its audio: it comes in frame by frame over the fade.
            const int n = static_cast<int>(std::min<int64_t>(frames, from + fade - start));
            // One frame per call, because mix_source takes a single gain for its whole range and
            // the fade needs a new one for each frame.
            for (int i = 0; i < n; ++i)
                mix_source(block + static_cast<size_t>(i) * channels_, channels_, start + i, 1, source,
                           extra_gain * (1.0 - swap_fade_rest(start + i, from, fade)));
            mix_source(block + static_cast<size_t>(n) * channels_, channels_, start + n, frames - n, source,
                       extra_gain);
            return;
        }
        t.fade_in_from.reset();  // faded in, or left by a seek
    }
    mix_source(block, channels_, start, frames, source, extra_gain);
}

} // namespace qv

namespace qv {

// Ids come in list order. A replaced stem keeps its slot, so replacing one does not reorder them.
std::vector<QString> AudioEngine::track_ids() const {
    std::lock_guard guard(lock_);
    std::vector<QString> ids;
    ids.reserve(tracks_.size());
    for (const auto &t : tracks_) ids.push_back(t->model_id);
    return ids;
}

} // namespace qv
