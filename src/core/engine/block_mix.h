#pragma once
// The arithmetic of one output block, free of engine state so that tests can
// check it sample by sample. Blocks and sources are interleaved float32;
// nothing here allocates.
#include <cstdint>

namespace qv {

struct PanGains {
    float left = 1.0f;
    float right = 1.0f;
};

// Centre is unity on both sides; panning lowers only the far side, linearly
// down to silence at -1 (right side) or +1 (left side).
PanGains pan_gains(double volume, double pan);

// The block mixer: adds `frames` frames of `src` from frame `src_first`,
// times `gain`, into `block` from frame `block_first`. Source and block both
// have `channels` channels.
void mix_into(float *block, const float *src, int64_t src_first, int64_t block_first,
              int64_t frames, int channels, float gain);

// A buffer placed on the engine timeline.
struct MixSource {
    const float *samples = nullptr;  // interleaved
    int channels = 1;
    int64_t frames = 0;              // frames held in `samples`
    int64_t offset_frames = 0;       // timeline frame of samples[0]; may be negative
    int64_t length_frames = 0;       // span covered on the timeline
    double volume = 1.0;
    double pan = 0.0;
};

// Adds the part of `source` inside the block [start, start + frames).
// Sources with the block's channel count and a centred mix take the block
// mixer; a one-channel source goes to both sides of a two-channel block by
// the pan gains; other layouts are scaled by the volume alone. Never reads
// outside the source's buffer.
void mix_source(float *block, int block_channels, int64_t start, int frames,
                const MixSource &source, double extra_gain);

// The fade of a swap of renders: short enough that a beat stays one beat,
// long enough that no step is heard.
inline constexpr double kSwapFadeSeconds = 0.005;
int64_t swap_fade_frames(int sample_rate);

// The share of the replaced buffers at timeline frame p of a swap's fade: a
// raised cosine falling from 1 at fade_start to 0 at fade_start +
// fade_frames. A stem that comes in alone comes in by 1 minus this.
double swap_fade_rest(int64_t p, int64_t fade_start, int64_t fade_frames);

// Fades a block over from what the replaced buffers play (`old`) to what
// their successors play (`now`, already in `block`): adds (old - now) times
// swap_fade_rest. Block frames are [start, start + frames).
void swap_crossfade(float *block, const float *old, const float *now, int channels, int64_t start, int frames,
                    int64_t fade_start, int64_t fade_frames);

// Master trim and fades, in engine frames. `end` 0 means no end.
struct OutputEnvelope {
    bool enabled = false;
    int64_t start = 0;
    int64_t end = 0;
    int64_t fade_in = 0;
    int64_t fade_out = 0;

    bool operator==(const OutputEnvelope &) const = default;
};

// Gain of the envelope at timeline frame p.
double envelope_gain(const OutputEnvelope &env, int64_t p);

// Applies the envelope to the block [start, start + frames); a block wholly
// inside the unity part is left untouched.
void apply_output_envelope(float *block, int channels, int64_t start, int frames,
                           const OutputEnvelope &env);

} // namespace qv
