#pragma once
// A decoded segment in the float form the engine holds (float_audio.h).
#include "core/audio/audio_segment.h"
#include "core/audio/float_audio.h"

namespace qv {

// The samples divided as to_float_interleaved divides them, with `channels`
// made as set_channels makes them (below 1: the segment's own), in one pass
// and into a buffer that is never zero-filled first: a long stem's float copy
// costs one write per sample.
SharedFloatAudio to_float_audio(const AudioSegment &segment, int channels = 0);

} // namespace qv
