/*
 * Keeps PCM audio as a shared, constant byte buffer plus a window (offset and size) into it, with
 * a rate, channel count and sample width. Editing never touches existing bytes: slices and
 * conversions with nothing to do share the buffer, while gain, fades, mixing and format changes
 * fill a new one and wrap it through from_owned. Sample work goes through with_width, which picks
 * the loader and storer for the width once, outside the loop. Joining and mixing bring other
 * segments to one format first. The free functions at the end exchange samples with the float
 * form, using the same rounding and clipping.
 */
#include "core/audio/audio_segment.h"

#include "core/audio/resample.h"
#include "core/audio/segment_floats.h"
#include "core/util/audio_math.h"
#include "core/util/huge_pages.h"
#include "core/util/rounding.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qv {

namespace {

// Per-width load/store of one sample as a signed value.
template <int W> struct Pcm;

// 8-bit PCM is unsigned with its middle at 128, so loading subtracts 128 and storing adds it back:
// byte 0 is -128, byte 128 is 0 and byte 255 is 127.
template <> struct Pcm<1> {
    static constexpr size_t size = 1;
    static constexpr int64_t lo = -128;
    static constexpr int64_t hi = 127;
    static int32_t load(const uint8_t *p) { return static_cast<int32_t>(*p) - 128; }
    static void store(uint8_t *p, int64_t v) { *p = static_cast<uint8_t>(v + 128); }
};

// Signed samples of type T in native byte order, read and written unaligned.
template <typename T> struct SignedPcm {
    static constexpr size_t size = sizeof(T);
    static constexpr int64_t lo = std::numeric_limits<T>::min();
    static constexpr int64_t hi = std::numeric_limits<T>::max();
    static int32_t load(const uint8_t *p) {
        T v;
        std::memcpy(&v, p, sizeof v);
        return v;
    }
    // The cast does not clip, so `v` must already lie within lo to hi. Callers that compute a
    // value pass it through clip or clip_round first; copies and width changes stay in range by
    // themselves.
    static void store(uint8_t *p, int64_t v) {
        const auto s = static_cast<T>(v);
        std::memcpy(p, &s, sizeof s);
    }
};

template <> struct Pcm<2> : SignedPcm<int16_t> {};
template <> struct Pcm<4> : SignedPcm<int32_t> {};

// Passes `f` an empty Pcm object whose type carries the width; callers recover it with decltype,
// so each loop is compiled per width and the switch runs once per call rather than per sample. All
// three branches must return the same type. Any width other than 1 or 4 is treated as 16-bit.
template <typename F> decltype(auto) with_width(int width, F &&f) {
    switch (width) {
    case 1: return f(Pcm<1>{});
    case 4: return f(Pcm<4>{});
    default: return f(Pcm<2>{});
    }
}

template <typename P> int64_t clip(int64_t v) { return std::clamp(v, P::lo, P::hi); }

// Rounds half to even and clips in double, so values beyond the int32 range
// never overflow the conversion.
template <typename P> int64_t clip_round(double v) {
    v = round_half_even(v);
    // The limits are compared before the cast, and both are exact in double even for 32-bit
    // samples. A 16-bit value of 40000.0 therefore returns 32767 without reaching the conversion.
    if (v <= static_cast<double>(P::lo)) return P::lo;
    if (v >= static_cast<double>(P::hi)) return P::hi;
    return static_cast<int64_t>(v);
}

// The magnitude of the most negative sample: 128, 32768 or 2147483648 for widths 1, 2 and 4. A
// float of 1.0 scales to one above the highest sample and is clipped, while -1.0 is stored
// exactly.
double full_scale(int width) { return std::ldexp(1.0, 8 * width - 1); }

// Appends `n` samples as floats in [-1, 1). The scale is a power of two, so
// scaling in float gives exactly what scaling in double and rounding would.
// In cache-sized steps: resize() zeroes what it adds, and zeroes that are
// still in the cache cost next to nothing, where zeroing a whole stem first
// is one more pass over memory (a five-minute stem's floats are 100 MB).
template <typename P> void append_floats(std::vector<float> &out, const uint8_t *p, size_t n) {
    // Counted in samples: 16384 floats are 64 KB. As a multiple of eight it also lets full steps
    // run wholly in the vector loop below.
    constexpr size_t STEP = size_t{1} << 14;
    const auto scale = static_cast<float>(1.0 / full_scale(static_cast<int>(P::size)));
    for (size_t done = 0; done < n;) {
        const size_t m = std::min(STEP, n - done);
        const size_t at = out.size();
        out.resize(at + m);
        float *o = out.data() + at;
        const uint8_t *in = p + done * P::size;
        size_t i = 0;
#if defined(__SSE2__)
        if constexpr (P::size == 2) {
            // Eight at a time: the same exact products, a fraction of the instructions.
            const __m128 factor = _mm_set1_ps(scale);
            for (; i + 8 <= m; i += 8) {
                const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + i * 2));
                // Pairing each sample with itself puts it in the upper half of a 32-bit lane, and
                // the arithmetic shift brings it down with its sign: 0xFFFE becomes 0xFFFEFFFE,
                // then -2.
                const __m128i lo = _mm_srai_epi32(_mm_unpacklo_epi16(x, x), 16);
                const __m128i hi = _mm_srai_epi32(_mm_unpackhi_epi16(x, x), 16);
                _mm_storeu_ps(o + i, _mm_mul_ps(_mm_cvtepi32_ps(lo), factor));
                _mm_storeu_ps(o + i + 4, _mm_mul_ps(_mm_cvtepi32_ps(hi), factor));
            }
        }
#endif
        // Takes the samples the vector loop left, at most seven for 16-bit audio, and all of them
        // for other widths or without SSE2.
        for (; i < m; ++i) o[i] = static_cast<float>(P::load(in + i * P::size)) * scale;
        done += m;
    }
}

int sanitize_width(int width) { return (width == 1 || width == 2 || width == 4) ? width : 2; }

// One buffer shared by all segments made without data, so that data_ is never null and the
// accessors need no check for it.
const AudioSegment::SharedBytes &empty_bytes() {
    static const AudioSegment::SharedBytes empty = std::make_shared<const AudioSegment::Bytes>();
    return empty;
}

} // namespace

AudioSegment::AudioSegment() : data_(empty_bytes()) {}

// Every segment built from bytes ends up here, so the invariants are set here: a positive rate, at
// least one channel, a width of 1, 2 or 4, and a window inside the buffer holding whole frames.
// Bad values are replaced or trimmed, not reported. Ten bytes of 16-bit stereo, at four bytes a
// frame, keep eight.
AudioSegment::AudioSegment(SharedBytes data, size_t offset, size_t size, int rate, int channels,
                           int width)
    : data_(data ? std::move(data) : empty_bytes()), offset_(offset), size_(size),
      rate_(rate > 0 ? rate : 44100), channels_(std::max(1, channels)),
      width_(sanitize_width(width)) {
    const size_t fw = static_cast<size_t>(frame_width());
    // The offset is limited first, since the unsigned subtraction on the next line would wrap if
    // it lay beyond the buffer.
    if (offset_ > data_->size()) offset_ = data_->size();
    size_ = std::min(size_, data_->size() - offset_);
    size_ -= size_ % fw;
}

// Tests a format without correcting it, where the constructor would quietly put a usable value in
// place of a bad one.
bool AudioSegment::is_valid_format(int frame_rate, int channels, int sample_width) {
    return frame_rate > 0 && channels >= 1 &&
           (sample_width == 1 || sample_width == 2 || sample_width == 4);
}

AudioSegment AudioSegment::from_owned(Bytes &&pcm, int rate, int channels, int width) {
    // The size is read before the move: the arguments of one call have no fixed order, so reading
    // it there could see an already emptied vector.
    const size_t size = pcm.size();
    return AudioSegment(std::make_shared<const Bytes>(std::move(pcm)), 0, size, rate, channels,
                        width);
}

AudioSegment AudioSegment::from_pcm(Bytes pcm, int frame_rate, int channels, int sample_width) {
    return from_owned(std::move(pcm), frame_rate, channels, sample_width);
}

AudioSegment AudioSegment::from_shared(SharedBytes pcm, int frame_rate, int channels,
                                       int sample_width) {
    // Also taken before the pointer is moved away. A null pointer counts as no bytes, and the
    // constructor then puts the shared empty buffer in its place.
    const size_t size = pcm ? pcm->size() : 0;
    return AudioSegment(std::move(pcm), 0, size, frame_rate, channels, sample_width);
}

AudioSegment AudioSegment::silent_frames(int64_t frames, int frame_rate, int channels,
                                         int sample_width) {
    // The buffer size depends on width and channels, so they are corrected here before it is
    // computed and not left to the constructor.
    const int width = sanitize_width(sample_width);
    const int ch = std::max(1, channels);
    frames = std::max<int64_t>(0, frames);
    // 8-bit PCM is unsigned: its silence is 128, not 0.
    Bytes pcm(static_cast<size_t>(frames) * ch * width, width == 1 ? uint8_t{128} : uint8_t{0});
    return from_owned(std::move(pcm), frame_rate, ch, width);
}

AudioSegment AudioSegment::silent(int64_t duration_ms, int frame_rate, int channels,
                                  int sample_width) {
    // An empty segment stands in for the format so that ms_to_frames uses the corrected rate: a
    // rate of 0 becomes 44100, and 1000 ms then gives 44100 frames.
    AudioSegment probe = silent_frames(0, frame_rate, channels, sample_width);
    return silent_frames(probe.ms_to_frames(std::max<int64_t>(0, duration_ms)), frame_rate,
                         channels, sample_width);
}

AudioSegment AudioSegment::from_float_interleaved(const std::vector<float> &samples,
                                                  int frame_rate, int channels,
                                                  int sample_width) {
    const int width = sanitize_width(sample_width);
    const int ch = std::max(1, channels);
    // Samples that do not fill a last frame are dropped: five floats in stereo give two frames,
    // and the fifth is left out.
    const size_t n = samples.size() - samples.size() % static_cast<size_t>(ch);
    Bytes pcm(n * width);
    // Being a double, the scale makes the product below a double too, so 32-bit output is not
    // rounded to float precision on the way. In 16 bits, 0.5 becomes 16384 and 1.0 is clipped to
    // 32767.
    const double scale = full_scale(width);
    with_width(width, [&](auto p) {
        using P = decltype(p);
        for (size_t i = 0; i < n; ++i)
            P::store(pcm.data() + i * width, clip_round<P>(samples[i] * scale));
    });
    return from_owned(std::move(pcm), frame_rate, ch, width);
}

// Interleaves one vector per channel: sample `f` of channel `c` goes to position f * ch + c. The
// shortest channel sets the length, so no vector is read past its end, and an empty list gives an
// empty mono segment.
AudioSegment AudioSegment::from_float_channels(const std::vector<std::vector<float>> &channels,
                                               int frame_rate, int sample_width) {
    const int width = sanitize_width(sample_width);
    const int ch = std::max<int>(1, static_cast<int>(channels.size()));
    size_t frames = channels.empty() ? 0 : channels.front().size();
    for (const auto &c : channels) frames = std::min(frames, c.size());
    Bytes pcm(frames * ch * width);
    const double scale = full_scale(width);
    with_width(width, [&](auto p) {
        using P = decltype(p);
        for (size_t c = 0; c < channels.size(); ++c)
            for (size_t f = 0; f < frames; ++f)
                P::store(pcm.data() + (f * ch + c) * width, clip_round<P>(channels[c][f] * scale));
    });
    return from_owned(std::move(pcm), frame_rate, ch, width);
}

// The first part decides the format of the result, even when it holds no frames, and the others
// are converted to it. A single part is returned as it is, sharing its bytes.
AudioSegment AudioSegment::concatenate(const std::vector<AudioSegment> &parts) {
    if (parts.empty()) return AudioSegment();
    const AudioSegment &first = parts.front();
    if (parts.size() == 1) return first;
    // Converted parts are kept until the total is known, so the output is allocated once. Parts
    // already in the right format cost no copy here, as convert_like returns them with their
    // buffer shared.
    std::vector<AudioSegment> converted;
    converted.reserve(parts.size());
    size_t total = 0;
    for (const auto &part : parts) {
        converted.push_back(part.convert_like(first));
        total += converted.back().byte_size();
    }
    Bytes pcm;
    pcm.reserve(total);
    for (const auto &part : converted)
        pcm.insert(pcm.end(), part.raw_data(), part.raw_data() + part.byte_size());
    return from_owned(std::move(pcm), first.rate_, first.channels_, first.width_);
}

int64_t AudioSegment::frame_count() const {
    // Divides without remainder, because the constructor cuts the size to whole frames.
    return static_cast<int64_t>(size_ / static_cast<size_t>(frame_width()));
}

int64_t AudioSegment::length_ms() const {
    return round_half_even_i64(static_cast<double>(frame_count()) * 1000.0 / rate_);
}

double AudioSegment::duration_seconds() const {
    return static_cast<double>(frame_count()) / rate_;
}

const uint8_t *AudioSegment::raw_data() const { return data_->data() + offset_; }

// The buffer itself is handed out when the segment covers all of it. A slice has to be copied,
// since the receiver gets a plain vector with no offset or size to mark the window.
AudioSegment::SharedBytes AudioSegment::shared_bytes() const {
    if (offset_ == 0 && size_ == data_->size()) return data_;
    return std::make_shared<const Bytes>(copy_bytes());
}

AudioSegment::Bytes AudioSegment::copy_bytes() const {
    return Bytes(raw_data(), raw_data() + size_);
}

int32_t AudioSegment::sample(int64_t frame, int channel) const {
    // A position outside the segment reads as 0, which is silence in the signed form that load
    // gives, also for 8-bit audio.
    if (frame < 0 || frame >= frame_count() || channel < 0 || channel >= channels_) return 0;
    const uint8_t *p = raw_data() + (frame * channels_ + channel) * width_;
    return with_width(width_, [&](auto q) { return decltype(q)::load(p); });
}

// Widened to 64 bits before abs, because the lowest 32-bit sample has no positive counterpart in
// 32 bits. The result can be one above the highest sample, such as 32768 for 16-bit audio.
int64_t AudioSegment::max_abs() const {
    return with_width(width_, [&](auto q) {
        using P = decltype(q);
        int64_t m = 0;
        const size_t n = size_ / width_;
        for (size_t i = 0; i < n; ++i)
            m = std::max<int64_t>(m, std::abs(static_cast<int64_t>(P::load(raw_data() + i * width_))));
        return m;
    });
}

int64_t AudioSegment::ms_to_frames(int64_t ms) const {
    // Floor division without the overflow of ms * rate for times from files.
    const __int128 num = static_cast<__int128>(ms) * rate_;
    // C++ division truncates toward zero, so negative times are turned positive and rounded up. At
    // 44100 Hz, -1 ms is -44.1 frames: (44100 + 999) / 1000 is 45, giving -45.
    const __int128 frames = num >= 0 ? num / 1000 : -((-num + 999) / 1000);
    // Saturates instead of wrapping, so an extreme time stays at the correct end of the range and
    // the clamps in slice_frames still work on it.
    return static_cast<int64_t>(std::clamp<__int128>(frames, std::numeric_limits<int64_t>::min(),
                                                     std::numeric_limits<int64_t>::max()));
}

// Moves the window and copies nothing, so a short slice keeps the whole buffer alive. Both ends
// are limited to the segment, and an end before the start gives an empty slice: 50 to 20 becomes
// 50 to 50.
AudioSegment AudioSegment::slice_frames(int64_t start_frame, int64_t end_frame) const {
    const int64_t fc = frame_count();
    start_frame = std::clamp<int64_t>(start_frame, 0, fc);
    end_frame = std::clamp<int64_t>(end_frame, start_frame, fc);
    const size_t fw = static_cast<size_t>(frame_width());
    return AudioSegment(data_, offset_ + static_cast<size_t>(start_frame) * fw,
                        static_cast<size_t>(end_frame - start_frame) * fw, rate_, channels_,
                        width_);
}

// Each edge is converted on its own, not as a start plus a length, so neighbouring slices meet
// without gap or overlap. At 22050 Hz, 0-10 ms and 10-20 ms are frames 0-220 and 220-441.
AudioSegment AudioSegment::slice_ms(int64_t start_ms, int64_t end_ms) const {
    return slice_frames(ms_to_frames(start_ms), ms_to_frames(end_ms));
}

// A time longer than the segment gives all of it, and a negative one gives an empty slice.
AudioSegment AudioSegment::last_ms(int64_t ms) const {
    const int64_t fc = frame_count();
    const int64_t n = std::clamp<int64_t>(ms_to_frames(ms), 0, fc);
    return slice_frames(fc - n, fc);
}

AudioSegment AudioSegment::silence_like(int64_t duration_ms) const {
    return silent_frames(ms_to_frames(std::max<int64_t>(0, duration_ms)), rate_, channels_,
                         width_);
}

// A negative time cuts that much off the start instead of padding. pad_end_ms differs: there a
// negative time changes nothing.
AudioSegment AudioSegment::pad_start_ms(int64_t ms) const {
    if (ms > 0) return silence_like(ms).append(*this);
    if (ms < 0) return slice_frames(ms_to_frames(-ms), frame_count());
    return *this;
}

AudioSegment AudioSegment::pad_end_ms(int64_t ms) const {
    if (ms <= 0) return *this;
    return append(silence_like(ms));
}

// The result takes this segment's format. A crossfade is limited to the shorter of the two sides
// and shortens the result by its length: 1000 and 600 frames with 100 of overlap give 1500.
AudioSegment AudioSegment::append(const AudioSegment &other, int64_t crossfade_ms) const {
    const AudioSegment tail = other.convert_like(*this);
    const int64_t fc = frame_count();
    const int64_t n =
        crossfade_ms > 0 ? std::min({ms_to_frames(crossfade_ms), fc, tail.frame_count()}) : 0;
    if (n <= 0) return concatenate({*this, tail});
    // Both fades are linear over the same `n` frames and mirror each other, so the two gains add
    // up to the same sum on each frame of the overlap.
    const AudioSegment out_part = slice_frames(fc - n, fc).fade_frames(0.0, FADE_SILENCE_DB, 0, n);
    const AudioSegment in_part = tail.slice_frames(0, n).fade_frames(FADE_SILENCE_DB, 0.0, 0, n);
    return concatenate({slice_frames(0, fc - n), out_part.overlay_frames(in_part, 0),
                        tail.slice_frames(n, tail.frame_count())});
}

AudioSegment AudioSegment::overlay_frames(const AudioSegment &other, int64_t position_frame) const {
    return overlay_layers({AudioLayer{other, position_frame}});
}

// The result has the length of this segment: whatever a layer holds past its end is left out. With
// a negative position the layer's beginning is skipped, so at -30 its frame 30 lands on frame 0.
AudioSegment AudioSegment::overlay_layers(const std::vector<AudioLayer> &layers) const {
    const int64_t fc = frame_count();
    const bool any = std::any_of(layers.begin(), layers.end(), [&](const AudioLayer &l) {
        const int64_t start = std::max<int64_t>(0, l.position_frame);
        return start < fc && l.audio.frame_count() - (start - l.position_frame) > 0;
    });
    if (!any) return *this;
    Bytes pcm = copy_bytes();
    add_layers(pcm, layers);
    return from_owned(std::move(pcm), rate_, channels_, width_);
}

AudioSegment AudioSegment::mix_layers(int64_t frames, int frame_rate, int channels,
                                      int sample_width, const std::vector<AudioLayer> &layers) {
    // Has no frames of its own: it supplies the corrected rate, channels and width, and lends them
    // to add_layers, which works on the buffer passed in.
    const AudioSegment format = silent_frames(0, frame_rate, channels, sample_width);
    frames = std::max<int64_t>(0, frames);
    Bytes pcm(static_cast<size_t>(frames) * format.frame_width(),
              format.width_ == 1 ? uint8_t{128} : uint8_t{0});
    format.add_layers(pcm, layers);
    return from_owned(std::move(pcm), format.rate_, format.channels_, format.width_);
}

// Adds the layers into `pcm`, which must be in this segment's format; the segment's own samples
// are not read. Clipping happens after each layer, so order can matter in loud mixes: for 16 bits,
// 30000 + 10000 - 10000 ends at 22767, while subtracting first gives 30000.
void AudioSegment::add_layers(Bytes &pcm, const std::vector<AudioLayer> &layers) const {
    const int64_t fc = static_cast<int64_t>(pcm.size() / static_cast<size_t>(frame_width()));
    for (const AudioLayer &layer : layers) {
        const int64_t start = std::max<int64_t>(0, layer.position_frame);
        const int64_t src_start = start - layer.position_frame;
        if (std::min(fc - start, layer.audio.frame_count() - src_start) <= 0) continue;
        const AudioSegment top = layer.audio.convert_to(rate_, channels_, width_);
        // The overlap is measured on the converted layer, as a change of rate changes its number
        // of frames.
        const int64_t n = std::min(fc - start, top.frame_count() - src_start);
        if (n <= 0) continue;
        const size_t samples = static_cast<size_t>(n) * channels_;
        uint8_t *dst = pcm.data() + static_cast<size_t>(start) * frame_width();
        const uint8_t *src = top.raw_data() + static_cast<size_t>(src_start) * frame_width();
        with_width(width_, [&](auto q) {
            using P = decltype(q);
            for (size_t i = 0; i < samples; ++i) {
                // Summed in 64 bits, since two 32-bit samples can exceed the 32-bit range before
                // clip brings the sum back.
                const int64_t v = static_cast<int64_t>(P::load(dst + i * width_)) +
                                  P::load(src + i * width_);
                P::store(dst + i * width_, clip<P>(v));
            }
        });
    }
}

AudioSegment AudioSegment::overlay(const AudioSegment &other, int64_t position_ms) const {
    return overlay_frames(other, ms_to_frames(position_ms));
}

AudioSegment AudioSegment::apply_gain(double db) const {
    // No gain or no samples returns the segment itself, with its bytes shared.
    if (db == 0.0 || empty()) return *this;
    const double factor = db_to_gain(db);
    Bytes pcm = copy_bytes();
    with_width(width_, [&](auto q) {
        using P = decltype(q);
        const size_t n = pcm.size() / width_;
        for (size_t i = 0; i < n; ++i) {
            uint8_t *p = pcm.data() + i * width_;
            P::store(p, clip_round<P>(P::load(p) * factor));
        }
    });
    return from_owned(std::move(pcm), rate_, channels_, width_);
}

// The gain runs in a straight line between the two linear factors, not in decibels: five frames
// from factor 1 to 0 get 1, 0.75, 0.5, 0.25 and 0. Frames outside the range keep their level, and
// an empty range returns the segment unchanged.
AudioSegment AudioSegment::fade_frames(double from_db, double to_db, int64_t start_frame,
                                       int64_t end_frame) const {
    const int64_t fc = frame_count();
    start_frame = std::clamp<int64_t>(start_frame, 0, fc);
    end_frame = std::clamp<int64_t>(end_frame, start_frame, fc);
    const int64_t n = end_frame - start_frame;
    if (n <= 0) return *this;
    const double from = db_to_gain(from_db);
    const double to = db_to_gain(to_db);
    Bytes pcm = copy_bytes();
    with_width(width_, [&](auto q) {
        using P = decltype(q);
        for (int64_t f = 0; f < n; ++f) {
            // Both ends of the ramp are reached exactly: the first frame gets
            // `from`, the last `to`.
            const double t = n > 1 ? static_cast<double>(f) / static_cast<double>(n - 1) : 1.0;
            const double g = from + (to - from) * t;
            uint8_t *p = pcm.data() + static_cast<size_t>(start_frame + f) * frame_width();
            for (int c = 0; c < channels_; ++c, p += width_)
                P::store(p, clip_round<P>(P::load(p) * g));
        }
    });
    return from_owned(std::move(pcm), rate_, channels_, width_);
}

AudioSegment AudioSegment::fade_in(int64_t ms) const {
    // A fade longer than the segment is shortened to fit, so the ramp still completes within it.
    // fade_out does the same from the other end.
    const int64_t n = std::clamp<int64_t>(ms_to_frames(ms), 0, frame_count());
    return fade_frames(FADE_SILENCE_DB, 0.0, 0, n);
}

AudioSegment AudioSegment::fade_out(int64_t ms) const {
    const int64_t fc = frame_count();
    const int64_t n = std::clamp<int64_t>(ms_to_frames(ms), 0, fc);
    return fade_frames(0.0, FADE_SILENCE_DB, fc - n, fc);
}

AudioSegment AudioSegment::set_frame_rate(int frame_rate) const {
    if (auto converted = resample_segment(*this, frame_rate)) return std::move(converted).value();
    // Callers with no way to report it get silence of the converted length.
    return silent_frames(resampled_frames(frame_count(), rate_, frame_rate), frame_rate, channels_, width_);
}

// Reads and writes through two callbacks, so just the current chunk is held as floating point and
// not the whole segment. An equal rate, or one of 0 or less, returns the audio as it is and is not
// a failure.
Result<AudioSegment> resample_segment(const AudioSegment &audio, int frame_rate) {
    const int rate = audio.frame_rate(), channels = audio.channels(), width = audio.sample_width();
    if (frame_rate <= 0 || frame_rate == rate) return audio;
    const int64_t fc = audio.frame_count();
    const int64_t out_frames = resampled_frames(fc, rate, frame_rate);
    AudioSegment::Bytes pcm(static_cast<size_t>(out_frames) * audio.frame_width());
    if (fc == 0) return AudioSegment::from_pcm(std::move(pcm), frame_rate, channels, width);
    const uint8_t *src = audio.raw_data();
    const int fw = audio.frame_width();
    const double scale = full_scale(width);
    Status converted;
    with_width(width, [&](auto q) {
        using P = decltype(q);
        // 32-bit samples need double precision to pass through unchanged.
        using T = std::conditional_t<std::is_same_v<P, Pcm<4>>, double, float>;
        uint8_t *dst = pcm.data();
        // The first callback finds its input from `first`, but the second keeps writing where
        // `dst` stopped, so output chunks must arrive in order and come to no more than out_frames
        // in total.
        converted = resample_chunked<T>(
            channels, rate, frame_rate, fc,
            [&](int64_t first, int64_t count, T *buf) {
                const uint8_t *in = src + first * fw;
                for (int64_t i = 0; i < count * channels; ++i)
                    buf[i] = static_cast<T>(P::load(in + i * width) / scale);
            },
            [&](const T *buf, int64_t count) {
                for (int64_t i = 0; i < count * channels; ++i, dst += width)
                    P::store(dst, clip_round<P>(static_cast<double>(buf[i]) * scale));
            });
    });
    if (!converted) return converted.failure();
    return AudioSegment::from_pcm(std::move(pcm), frame_rate, channels, width);
}

// Going to mono averages all channels. Any other count takes channel c % channels_: mono to stereo
// doubles it, stereo to four gives 0, 1, 0, 1, and four to two keeps the first two without mixing
// in the rest. A count below 1 changes nothing.
AudioSegment AudioSegment::set_channels(int channels) const {
    if (channels < 1 || channels == channels_) return *this;
    const int64_t fc = frame_count();
    Bytes pcm(static_cast<size_t>(fc) * channels * width_);
    const uint8_t *src = raw_data();
    with_width(width_, [&](auto q) {
        using P = decltype(q);
        for (int64_t f = 0; f < fc; ++f) {
            const uint8_t *in = src + f * frame_width();
            uint8_t *out = pcm.data() + f * channels * width_;
            if (channels == 1) {
                int64_t sum = 0;
                for (int c = 0; c < channels_; ++c) sum += P::load(in + c * width_);
                // The mean is rounded half to even: samples 3 and 4 average 3.5 and are stored as
                // 4.
                P::store(out, clip_round<P>(static_cast<double>(sum) / channels_));
            } else {
                for (int c = 0; c < channels; ++c)
                    P::store(out + c * width_, P::load(in + (c % channels_) * width_));
            }
        }
    });
    return from_owned(std::move(pcm), rate_, channels, width_);
}

AudioSegment AudioSegment::set_sample_width(int sample_width) const {
    // An unsupported width leaves the segment as it is, where the constructor would have taken it
    // for 16-bit.
    if (sample_width == width_ || !is_valid_format(rate_, channels_, sample_width)) return *this;
    const size_t n = size_ / width_;
    Bytes pcm(n * sample_width);
    // Left-justify to 32 bits, then shift down (arithmetic: floor) to the
    // target width; widening is exact.
    const int up = 32 - 8 * width_;
    const int down = 32 - 8 * sample_width;
    with_width(width_, [&](auto qi) {
        using In = decltype(qi);
        with_width(sample_width, [&](auto qo) {
            using Out = decltype(qo);
            for (size_t i = 0; i < n; ++i) {
                // Multiplies by a power of two to widen. From 16 to 8 bits, 1000 becomes 3 and
                // -1000 becomes -4, as the shift down floors; from 8 to 16 bits, 5 becomes 1280.
                const int64_t v32 = static_cast<int64_t>(In::load(raw_data() + i * width_)) * (int64_t{1} << up);
                Out::store(pcm.data() + i * sample_width, v32 >> down);
            }
        });
    });
    return from_owned(std::move(pcm), rate_, channels_, sample_width);
}

// Widening comes first and narrowing last, so that channel averaging and resampling round at the
// finer of the two widths.
AudioSegment AudioSegment::convert_to(int frame_rate, int channels, int sample_width) const {
    AudioSegment out = *this;
    const bool widen = sample_width > width_;
    if (widen) out = out.set_sample_width(sample_width);
    out = out.set_channels(channels).set_frame_rate(frame_rate);
    if (!widen) out = out.set_sample_width(sample_width);
    return out;
}

AudioSegment AudioSegment::convert_like(const AudioSegment &other) const {
    if (same_format(other)) return *this;
    return convert_to(other.rate_, other.channels_, other.width_);
}

bool AudioSegment::same_format(const AudioSegment &other) const {
    return rate_ == other.rate_ && channels_ == other.channels_ && width_ == other.width_;
}

// A channel that does not exist gives mono silence of the same length instead of a failure, so the
// result still lines up with the other channels.
AudioSegment AudioSegment::channel(int channel) const {
    if (channels_ == 1 && channel == 0) return *this;
    const int64_t fc = frame_count();
    if (channel < 0 || channel >= channels_) return silent_frames(fc, rate_, 1, width_);
    Bytes pcm(static_cast<size_t>(fc) * width_);
    const uint8_t *src = raw_data() + channel * width_;
    for (int64_t f = 0; f < fc; ++f, src += frame_width())
        std::memcpy(pcm.data() + f * width_, src, static_cast<size_t>(width_));
    return from_owned(std::move(pcm), rate_, 1, width_);
}

std::vector<float> AudioSegment::to_float_interleaved() const {
    const size_t n = size_ / width_;
    std::vector<float> out;
    // Reserved up front so that the stepwise resizes in append_floats do not reallocate and copy
    // what is already converted.
    out.reserve(n);
    with_width(width_, [&](auto q) { append_floats<decltype(q)>(out, raw_data(), n); });
    return out;
}

std::vector<std::vector<float>> AudioSegment::to_float_channels() const {
    const int64_t fc = frame_count();
    std::vector<std::vector<float>> out(channels_, std::vector<float>(static_cast<size_t>(fc)));
    const double inv = 1.0 / full_scale(width_);
    with_width(width_, [&](auto q) {
        using P = decltype(q);
        for (int64_t f = 0; f < fc; ++f) {
            const uint8_t *p = raw_data() + f * frame_width();
            for (int c = 0; c < channels_; ++c)
                out[c][f] = static_cast<float>(P::load(p + c * width_) * inv);
        }
    });
    return out;
}

std::vector<float> AudioSegment::to_float_mono() const {
    std::vector<float> out(static_cast<size_t>(frame_count()));
    (void)read_float_mono(0, out);
    return out;
}

// Returns the number of frames written, fewer than `out` holds near the end and 0 for a start
// outside the segment. The rest of `out` is left untouched.
int64_t AudioSegment::read_float_mono(int64_t start_frame, std::span<float> out) const {
    const int64_t fc = frame_count();
    if (start_frame < 0 || start_frame >= fc) return 0;
    const int64_t n = std::min<int64_t>(fc - start_frame, static_cast<int64_t>(out.size()));
    // Averages and scales in one factor, without the integer rounding of set_channels(1): 16-bit
    // stereo samples 3 and 4 give 7 / 65536, where set_channels(1) would store 4, which is 8 /
    // 65536.
    const double scale = 1.0 / (full_scale(width_) * channels_);
    with_width(width_, [&](auto q) {
        using P = decltype(q);
        const uint8_t *p = raw_data() + start_frame * frame_width();
        for (int64_t f = 0; f < n; ++f) {
            int64_t sum = 0;
            for (int c = 0; c < channels_; ++c, p += width_) sum += P::load(p);
            out[static_cast<size_t>(f)] = static_cast<float>(static_cast<double>(sum) * scale);
        }
    });
    return n;
}

// Compares the windows' contents, so a slice equals a separate copy of the same audio. The size
// test keeps memcmp from being called for empty segments, whose data pointer may be null.
bool AudioSegment::operator==(const AudioSegment &other) const {
    return same_format(other) && size_ == other.size_ &&
           (size_ == 0 || std::memcmp(raw_data(), other.raw_data(), size_) == 0);
}

SharedFloatAudio to_float_audio(const AudioSegment &segment, int channels) {
    auto out = std::make_shared<FloatAudio>();
    out->channels = channels >= 1 ? channels : segment.channels();
    reserve_huge(out->samples, static_cast<size_t>(segment.frame_count()) * out->channels);
    append_float_frames(*out, segment.raw_data(), segment.frame_count(), segment.channels(), segment.sample_width());
    return out;
}

void append_float_frames(FloatAudio &out, const uint8_t *pcm, int64_t frames, int channels, int width) {
    const int in_ch = channels;
    const int out_ch = out.channels;
    const double inv = 1.0 / full_scale(width);
    with_width(width, [&](auto q) {
        using P = decltype(q);
        const uint8_t *p = pcm;
        const size_t w = static_cast<size_t>(width);
        if (out_ch == in_ch) {
            append_floats<P>(out.samples, p, static_cast<size_t>(frames) * static_cast<size_t>(out_ch));
            return;
        }
        for (int64_t f = 0; f < frames; ++f, p += w * static_cast<size_t>(in_ch)) {
            if (out_ch == 1) {
                // Rounded to the integer format first, as set_channels(1) does.
                int64_t sum = 0;
                for (int c = 0; c < in_ch; ++c) sum += P::load(p + c * w);
                out.samples.push_back(static_cast<float>(clip_round<P>(static_cast<double>(sum) / in_ch) * inv));
            } else {
                // Same channel choice as set_channels: repeated in turn when more are wanted, the
                // first ones kept when fewer.
                for (int c = 0; c < out_ch; ++c)
                    out.samples.push_back(static_cast<float>(P::load(p + (c % in_ch) * w) * inv));
            }
        }
    });
}

// Checks the shape, not the values: `samples` must have been made from `segment`. 16-bit samples
// fit a float exactly, and segment_from_floats writes that width. With at least as many channels
// as the segment, its own come first and can be taken back unchanged.
bool restores_segment(const FloatAudio &samples, const AudioSegment &segment) {
    return segment.sample_width() == 2 && samples.channels >= segment.channels() &&
           samples.frames() == segment.frame_count();
}

AudioSegment segment_from_floats(const FloatAudio &samples, int frame_rate, int channels) {
    return segment_from_floats(samples, frame_rate, channels, 0, samples.frames());
}

// Takes the first channels of each frame without mixing, and gives no more than the floats hold.
// Frame limits are clamped as in slice_frames, so a reversed range gives an empty segment.
AudioSegment segment_from_floats(const FloatAudio &samples, int frame_rate, int channels, int64_t start_frame,
                                 int64_t end_frame) {
    using P = Pcm<2>;
    const int in_ch = std::max(1, samples.channels);
    const int out_ch = std::clamp(channels, 1, in_ch);
    const int64_t first = std::clamp<int64_t>(start_frame, 0, samples.frames());
    const int64_t fc = std::clamp<int64_t>(end_frame, first, samples.frames()) - first;
    AudioSegment::Bytes pcm(static_cast<size_t>(fc) * out_ch * 2);
    const double scale = full_scale(2);
    uint8_t *out = pcm.data();
    const float *in = samples.samples.data() + static_cast<size_t>(first) * in_ch;
    for (int64_t f = 0; f < fc; ++f, in += in_ch)
        for (int c = 0; c < out_ch; ++c, out += 2) P::store(out, clip_round<P>(in[c] * scale));
    return AudioSegment::from_pcm(std::move(pcm), frame_rate, out_ch, 2);
}

// Puts floats, in place, on the values they would have after being stored at this width and read
// back, without building a segment. In 16 bits, 0.1 scales to 3276.8 and becomes 3277 / 32768, and
// 1.0 becomes 32767 / 32768.
void round_as_stored(std::span<float> samples, int sample_width) {
    const int width = sanitize_width(sample_width);
    const double scale = full_scale(width);
    const auto back = static_cast<float>(1.0 / scale);
    with_width(width, [&](auto p) {
        using P = decltype(p);
        for (float &x : samples) x = static_cast<float>(clip_round<P>(x * scale)) * back;
    });
}

} // namespace qv
