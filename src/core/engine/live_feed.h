#pragma once
// Streaming one stem through a stretcher along its time map: the arithmetic
// shared by the warp engine's callback and the native stream's producers, so
// that both play a live stem the same way. Nothing here allocates.
#include "core/audio/float_audio.h"
#include "core/timing/stretcher.h"
#include "core/timing/warp_map.h"

#include <cstdint>

namespace qv::live {

// Largest piece of output asked of a stretcher at once (blocks and the
// latency flush are split into pieces of at most this size).
constexpr int kPieceFrames = 4096;
// Input frames a piece can take: the map's local ratio is clamped to 4.
constexpr int64_t kInputCapacity = 4 * kPieceFrames + 8;

// A stem's feed position is a source frame with its fraction kept: each call
// feeds the whole frames from round(start) up to round(end), so the rounding
// never adds up, however the blocks are cut.
//
// Where the feed must end after `out_frames` more output frames. The feed
// runs the stretcher's delays ahead of what is heard: `input_latency` source
// frames ahead of the source frame the map puts at the clock plus the output
// delay. Advancing that frame along the map keeps the stem on the map to the
// frame at any local ratio (uniform, or between two markers).
double input_end(const WarpMap &map, double src_pos, int64_t out_frames, double input_latency);

// The stretcher's delay in output frames at `src_pos`: its output latency
// plus its input latency times the local rate; 0 when it cannot tell.
int latency_frames(const Stretcher &stretcher, const WarpMap &map, double src_pos);

// Copies `frames` source frames from `src_pos` into `dst` (`channels` per
// frame): zeros outside the source, block channel c from source channel
// c mod the source's channel count.
void feed(const FloatAudio *src, int64_t src_pos, int64_t frames, float *dst, int channels);

// Starts a reset stretcher so that its next output is the source frame the
// map puts at timeline frame `at`: sets the source position from the map's
// inverse and plays the stretcher's start-up ramp into `out_scratch`
// (kPieceFrames frames), feeding from `in_scratch` (kInputCapacity frames).
// Returns the feed position.
double prime(Stretcher &stretcher, const WarpMap &map, const FloatAudio *src, int64_t at,
              int channels, float *in_scratch, float *out_scratch);

// Streams `out_frames` (at most kPieceFrames) output frames into `out`,
// feeding the input the map asks for from the feed position `src_pos`;
// returns the new feed position.
double stream(Stretcher &stretcher, const WarpMap &map, const FloatAudio *src, double src_pos, int out_frames,
              int channels, float *in_scratch, float *out);

} // namespace qv::live
