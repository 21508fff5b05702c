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

// Source frames to feed from `src_pos` so that `out_frames` output frames
// follow the map's local ratio there (uniform, or between two markers).
int64_t input_length(const WarpMap &map, int64_t src_pos, int64_t out_frames);

// The stretcher's delay in output frames at `src_pos`: its output latency
// plus its input latency times the local rate; 0 when it cannot tell.
int latency_frames(const Stretcher &stretcher, const WarpMap &map, int64_t src_pos);

// Copies `frames` source frames from `src_pos` into `dst` (`channels` per
// frame): zeros outside the source, block channel c from source channel
// c mod the source's channel count.
void feed(const FloatAudio *src, int64_t src_pos, int64_t frames, float *dst, int channels);

// Starts a reset stretcher so that its next output is the source frame the
// map puts at timeline frame `at`: sets the source position from the map's
// inverse and plays the stretcher's start-up ramp into `out_scratch`
// (kPieceFrames frames), feeding from `in_scratch` (kInputCapacity frames).
// Returns the source position to feed next.
int64_t prime(Stretcher &stretcher, const WarpMap &map, const FloatAudio *src, int64_t at,
              int channels, float *in_scratch, float *out_scratch);

// Streams `out_frames` (at most kPieceFrames) output frames into `out`,
// feeding the input the map asks for from `src_pos`; returns the new source
// position.
int64_t stream(Stretcher &stretcher, const WarpMap &map, const FloatAudio *src, int64_t src_pos,
               int out_frames, int channels, float *in_scratch, float *out);

} // namespace qv::live
