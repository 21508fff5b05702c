#pragma once
// A decoded stretch of audio: interleaved integer PCM with its frame rate,
// channel count and sample width (1 = unsigned 8-bit, 2 = signed 16-bit,
// 4 = signed 32-bit, little-endian host order).
//
// Segments are immutable values. The sample bytes live in a shared buffer
// (std::shared_ptr<const ...>), so copies and slices are cheap and a segment
// can be handed to worker threads without copying; every operation that
// changes samples returns a new segment.
//
// Positions and lengths are whole milliseconds turned into frames at the
// segment's rate with the fraction dropped: ms m is frame floor(m * rate / 1000).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace qv {

struct AudioLayer;

class AudioSegment {
public:
    using Bytes = std::vector<uint8_t>;
    using SharedBytes = std::shared_ptr<const Bytes>;

    // Gain of the silent end of a fade (-120 dB).
    static constexpr double FADE_SILENCE_DB = -120.0;

    // An empty segment: 0 frames, 44100 Hz, 1 channel, 2 bytes.
    AudioSegment();

    // Takes interleaved PCM. A trailing partial frame is dropped. Channels
    // below 1 become 1; a width other than 1, 2 or 4 becomes 2 (the caller is
    // expected to pass a valid format: use is_valid_format to check outside data).
    static AudioSegment from_pcm(Bytes pcm, int frame_rate, int channels, int sample_width);
    static AudioSegment from_shared(SharedBytes pcm, int frame_rate, int channels,
                                    int sample_width);
    // Silence of `duration_ms` (negative counts as 0).
    static AudioSegment silent(int64_t duration_ms, int frame_rate = 44100, int channels = 1,
                               int sample_width = 2);
    static AudioSegment silent_frames(int64_t frames, int frame_rate, int channels,
                                      int sample_width);
    // Float samples (full scale +-1.0) to integers: multiplied by
    // 2^(8*width-1), rounded half to even, clipped to the integer range.
    static AudioSegment from_float_interleaved(const std::vector<float> &samples, int frame_rate,
                                               int channels, int sample_width);
    // One vector per channel; the shortest channel sets the length.
    static AudioSegment from_float_channels(const std::vector<std::vector<float>> &channels,
                                            int frame_rate, int sample_width);
    // Joins the parts in order; every part is converted to the first one's format.
    static AudioSegment concatenate(const std::vector<AudioSegment> &parts);

    static bool is_valid_format(int frame_rate, int channels, int sample_width);

    int frame_rate() const { return rate_; }
    int channels() const { return channels_; }
    int sample_width() const { return width_; }
    int frame_width() const { return channels_ * width_; }
    int64_t frame_count() const;
    bool empty() const { return size_ == 0; }
    // Length in whole ms, rounded half to even.
    int64_t length_ms() const;
    double duration_seconds() const;

    // The PCM bytes of this segment (a view into the shared buffer).
    const uint8_t *raw_data() const;
    size_t byte_size() const { return size_; }
    // A buffer holding exactly this segment's bytes (shared when the segment
    // covers its whole buffer, copied otherwise).
    SharedBytes shared_bytes() const;

    // One sample as a signed value (8-bit samples are returned as value - 128).
    int32_t sample(int64_t frame, int channel) const;
    // Largest absolute sample value.
    int64_t max_abs() const;

    // Frames floor(start_ms*rate/1000) up to floor(end_ms*rate/1000), both
    // clamped to the segment; an inverted range is empty. No copy.
    AudioSegment slice_ms(int64_t start_ms, int64_t end_ms) const;
    AudioSegment slice_frames(int64_t start_frame, int64_t end_frame) const;
    AudioSegment first_ms(int64_t ms) const { return slice_ms(0, ms); }
    // The last `ms` milliseconds (counted in frames from the end).
    AudioSegment last_ms(int64_t ms) const;

    // Silence with this segment's rate, channels and width.
    AudioSegment silence_like(int64_t duration_ms) const;
    // Positive ms prepends silence; negative ms drops min(-ms, length) from
    // the head; 0 returns the segment unchanged.
    AudioSegment pad_start_ms(int64_t ms) const;
    // Appends silence (ms <= 0: unchanged).
    AudioSegment pad_end_ms(int64_t ms) const;

    // Appends `other` (converted to this format). With a crossfade, the last
    // `crossfade_ms` of this segment fade out while the first `crossfade_ms`
    // of `other` fade in over them; the crossfade is limited to the shorter
    // of the two segments, so the result is len(a) + len(b) - crossfade.
    AudioSegment append(const AudioSegment &other, int64_t crossfade_ms = 0) const;

    // Adds `other` (converted to this format) from `position_ms` on, clipping
    // at the sample range. The result keeps this segment's length; the part of
    // `other` beyond the end, or before 0 for a negative position, is dropped.
    AudioSegment overlay(const AudioSegment &other, int64_t position_ms = 0) const;
    AudioSegment overlay_frames(const AudioSegment &other, int64_t position_frame) const;
    // Several overlays at frame positions with a single copy of this segment.
    AudioSegment overlay_layers(const std::vector<AudioLayer> &layers) const;
    // The layers mixed onto `frames` of silence in the given format.
    static AudioSegment mix_layers(int64_t frames, int frame_rate, int channels, int sample_width,
                                   const std::vector<AudioLayer> &layers);

    // Multiplies every sample by 10^(db/20), clipped.
    AudioSegment apply_gain(double db) const;
    // Linear amplitude ramps between unity and FADE_SILENCE_DB over the first
    // (fade_in) or last (fade_out) `ms`, at most the whole segment.
    AudioSegment fade_in(int64_t ms) const;
    AudioSegment fade_out(int64_t ms) const;
    // General ramp: the gain goes linearly in amplitude from `from_db` at
    // start_frame to `to_db` at end_frame - 1; frames outside are untouched.
    AudioSegment fade_frames(double from_db, double to_db, int64_t start_frame,
                             int64_t end_frame) const;

    // Format conversions; each returns *this unchanged when nothing changes.
    // Rate conversion is band-limited (resample.h); to mono averages the channels;
    // from mono copies the channel; other counts map channel i to i % source.
    AudioSegment set_frame_rate(int frame_rate) const;
    AudioSegment set_channels(int channels) const;
    AudioSegment set_sample_width(int sample_width) const;
    AudioSegment convert_to(int frame_rate, int channels, int sample_width) const;
    AudioSegment convert_like(const AudioSegment &other) const;
    bool same_format(const AudioSegment &other) const;
    // One channel as a mono segment of the same rate and width, samples copied
    // as stored; a channel out of range gives silence of the same length.
    AudioSegment channel(int channel) const;

    // Integers to float32: divided by 2^(8*width-1); 8-bit as (v - 128) / 128.
    std::vector<float> to_float_interleaved() const;
    std::vector<std::vector<float>> to_float_channels() const;
    // One float per frame: the channels' integer sum / (2^(8*width-1) * channels),
    // read straight from the PCM without an interleaved float copy.
    std::vector<float> to_float_mono() const;
    // Frames from `start_frame` on, mixed to mono exactly as to_float_mono does,
    // into `out` (as many as fit and exist); the number of frames written.
    // Lets long stems be read in chunks without a float copy of the whole.
    int64_t read_float_mono(int64_t start_frame, std::span<float> out) const;

    // Same format and identical samples.
    bool operator==(const AudioSegment &other) const;

    int64_t ms_to_frames(int64_t ms) const;

private:
    AudioSegment(SharedBytes data, size_t offset, size_t size, int rate, int channels, int width);
    static AudioSegment from_owned(Bytes &&pcm, int rate, int channels, int width);
    Bytes copy_bytes() const;
    // Adds the layers into `pcm`, which holds this segment's format.
    void add_layers(Bytes &pcm, const std::vector<AudioLayer> &layers) const;

    SharedBytes data_;
    size_t offset_ = 0;
    size_t size_ = 0;
    int rate_ = 44100;
    int channels_ = 1;
    int width_ = 2;
};

// One overlay of AudioSegment::overlay_layers.
struct AudioLayer {
    AudioSegment audio;
    int64_t position_frame = 0;
};

using SharedAudioSegment = std::shared_ptr<const AudioSegment>;

} // namespace qv
