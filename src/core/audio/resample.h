#pragma once
// Sample-rate conversion for every caller outside the pitch shifter: libsoxr
// with its high-quality preset. Band-limited, so content above the lower
// Nyquist frequency is filtered out instead of folding back as aliases.
// The output is aligned with the input (the filter delay is compensated) and
// has exactly resampled_frames() frames. Safe on any thread; allocates, so
// never call it from the audio callback.
#include "core/audio/float_audio.h"
#include "core/util/result.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace qv {

// round_half_even(frames * to / from); `frames` when either rate is not positive.
int64_t resampled_frames(int64_t frames, int from_rate, int to_rate);

// Interleaved floats with `channels` values per frame. Equal rates (or a
// non-positive rate) return the samples unchanged.
std::vector<float> resample_interleaved(std::span<const float> samples, int channels,
                                        int from_rate, int to_rate);

// The same buffer when the rates are equal, else a new one.
SharedFloatAudio resample_audio(const SharedFloatAudio &audio, int from_rate, int to_rate);

// Chunked form for sources that are converted piece by piece (integer PCM):
// `read(first_frame, count, dst)` fills `count` interleaved frames of input,
// `write(src, count)` receives output frames in order; exactly
// resampled_frames(frames, ...) frames are written. T is float or double.
// Fails with the converter's reason when it could not start (nothing written).
template <typename T>
Status resample_chunked(int channels, int from_rate, int to_rate, int64_t frames,
                      const std::function<void(int64_t, int64_t, T *)> &read,
                      const std::function<void(const T *, int64_t)> &write);

class AudioSegment;

// `audio` at `to_rate` as AudioSegment::set_frame_rate converts it, failing
// with the converter's reason where set_frame_rate would give silence.
Result<AudioSegment> resample_segment(const AudioSegment &audio, int to_rate);

// How a stem the converter refused is reported, naming it.
QString stem_conversion_error(const QString &stem_name, int to_rate, const QString &reason);

// While alive, every converter fails to start with `reason`, as one does
// when the system is out of memory (tests of the callers' failure paths).
class ScopedResamplerFailure {
public:
    explicit ScopedResamplerFailure(QString reason);
    ~ScopedResamplerFailure();
    ScopedResamplerFailure(const ScopedResamplerFailure &) = delete;
    ScopedResamplerFailure &operator=(const ScopedResamplerFailure &) = delete;
};

} // namespace qv
