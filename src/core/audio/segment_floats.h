#pragma once
// A decoded segment in the float form the engine holds (float_audio.h).
#include "core/audio/audio_segment.h"
#include "core/audio/float_audio.h"

#include <span>

namespace qv {

// The samples divided as to_float_interleaved divides them, with `channels`
// made as set_channels makes them (below 1: the segment's own), in one pass
// and into a buffer that is never zero-filled first: a long stem's float copy
// costs one write per sample.
SharedFloatAudio to_float_audio(const AudioSegment &segment, int channels = 0);
// Appends `frames` frames of PCM (`channels` channels of `width` bytes, as a
// segment holds them) to `out` in its channels, as to_float_audio converts
// them: a stem read in blocks is made into floats without a copy of the whole.
void append_float_frames(FloatAudio &out, const uint8_t *pcm, int64_t frames, int channels, int width);

// Each sample as a segment of `sample_width` bytes stores it and gives it
// back (from_float_interleaved, then to_float_interleaved), in place: the
// grid a chain of segment steps rounds to between its steps.
void round_as_stored(std::span<float> samples, int sample_width);

// Whether segment_from_floats gives `segment` back exactly from `samples`
// made of it by to_float_audio: its 16-bit values are exact in a float and
// each of its channels is kept as it was.
bool restores_segment(const FloatAudio &samples, const AudioSegment &segment);
// The first `channels` channels of each frame as 16-bit samples at
// `frame_rate`, as from_float_interleaved converts them.
AudioSegment segment_from_floats(const FloatAudio &samples, int frame_rate, int channels);
// The same for the frames from `start_frame` up to `end_frame` only (clamped):
// a part of a long stem without a 16-bit copy of the whole.
AudioSegment segment_from_floats(const FloatAudio &samples, int frame_rate, int channels, int64_t start_frame,
                                 int64_t end_frame);

} // namespace qv
