/*
 * Adds placed buffers to one interleaved output block and shapes it with fades. mix_source clips a
 * source's timeline span to the block, then hands it to mix_into or runs a loop for its channel
 * layout. Both add to what the block holds, so it must start out as silence or earlier sources.
 * The envelope and swap functions alter a block in place and derive each gain from the absolute
 * timeline frame, so a fade runs on unbroken however the blocks are cut.
 */
#include "core/engine/block_mix.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace qv {

PanGains pan_gains(double volume, double pan) {
    // Volume 0.8 at pan 0.5 gives left 0.4 and right 0.8.
    const double left = pan > 0.0 ? volume * (1.0 - pan) : volume;
    const double right = pan < 0.0 ? volume * (1.0 + pan) : volume;
    return {static_cast<float>(left), static_cast<float>(right)};
}

void mix_into(float *block, const float *src, int64_t src_first, int64_t block_first,
              int64_t frames, int channels, float gain) {
    // No bounds are checked here; the caller clips the range first, as mix_source does.
    const int64_t n = frames * channels;
    const float *s = src + src_first * channels;
    float *d = block + block_first * channels;
    for (int64_t i = 0; i < n; ++i) d[i] += s[i] * gain;
}

void mix_source(float *block, int block_channels, int64_t start, int frames,
                const MixSource &source, double extra_gain) {
    if (!source.samples || frames <= 0 || source.channels < 1) return;
    const int64_t end = start + frames;
    const int64_t src_start = source.offset_frames;
    // The span never reaches past the frames the buffer holds.
    const int64_t src_end = src_start + std::min(source.length_frames, source.frames);
    if (src_end <= start || src_start >= end) return;
    // A block at 1000 with a source at 1200 gives range_start 200 and first 0; a source at 900
    // gives range_start 0 and first 100.
    const int64_t range_start = std::max<int64_t>(0, src_start - start);
    const int64_t range_end = std::min<int64_t>(frames, src_end - start);
    const int64_t first = std::max<int64_t>(0, start - src_start);
    const int64_t n = range_end - range_start;
    // A source of zero length that starts inside the block passes the overlap test and ends here.
    if (n <= 0) return;

    const double vol = source.volume * extra_gain;
    const PanGains g = pan_gains(vol, source.pan);
    if (source.channels == block_channels && g.left == g.right) {
        mix_into(block, source.samples, first, range_start, n, block_channels, static_cast<float>(vol));
        return;
    }
    const float *s = source.samples + first * source.channels;
    float *d = block + range_start * block_channels;
    if (source.channels == 1 && block_channels == 2) {
        for (int64_t i = 0; i < n; ++i) {
            d[2 * i] += s[i] * g.left;
            d[2 * i + 1] += s[i] * g.right;
        }
    } else if (source.channels == 2 && block_channels == 2) {
        for (int64_t i = 0; i < n; ++i) {
            d[2 * i] += s[2 * i] * g.left;
            d[2 * i + 1] += s[2 * i + 1] * g.right;
        }
    } else {
        // Any other layout: channel c of the block takes channel c of the
        // source (wrapping), scaled by the volume.
        const auto v = static_cast<float>(vol);
        // A stereo source in a one-channel block therefore gives only its left channel.
        for (int64_t i = 0; i < n; ++i)
            for (int c = 0; c < block_channels; ++c)
                d[i * block_channels + c] += s[i * source.channels + c % source.channels] * v;
    }
}

double envelope_gain(const OutputEnvelope &env, int64_t p) {
    double g = 1.0;
    if (p < env.start) {
        g = 0.0;
    } else if (env.fade_in > 0 && p < env.start + env.fade_in) {
        g = std::clamp(double(p - env.start) / double(env.fade_in), 0.0, 1.0);
    }
    if (env.end > 0) {
        if (p >= env.end) {
            g = 0.0;
        } else if (env.fade_out > 0 && p >= env.end - env.fade_out) {
            // Where the two fades overlap the lower gain wins; they are not multiplied. With end
            // 2000 and fade_out 100, frame 1950 gets 0.5.
            g = std::min(g, std::clamp(double(env.end - p) / double(env.fade_out), 0.0, 1.0));
        }
    }
    return g;
}

void apply_output_envelope(float *block, int channels, int64_t start, int frames,
                           const OutputEnvelope &env) {
    if (!env.enabled) return;
    // A block that begins before env.start fails the first test even without a fade-in, so the
    // loop still silences it.
    if (start >= env.start + env.fade_in &&
        (env.end == 0 || start + frames <= env.end - env.fade_out))
        return;
    for (int i = 0; i < frames; ++i) {
        const double g = envelope_gain(env, start + i);
        if (g == 1.0) continue;
        const auto gf = static_cast<float>(g);
        for (int c = 0; c < channels; ++c) block[static_cast<size_t>(i) * channels + c] *= gf;
    }
}

int64_t swap_fade_frames(int sample_rate) {
    // At 48000 this is 240 frames. The floor of 1 keeps swap_fade_rest from dividing by zero.
    return std::max<int64_t>(1, std::llround(kSwapFadeSeconds * sample_rate));
}

double swap_fade_rest(int64_t p, int64_t fade_start, int64_t fade_frames) {
    // The clamp holds the share at 1 before the fade and at 0 after it, so a block may straddle
    // either end.
    const double x = std::clamp(double(p - fade_start) / double(fade_frames), 0.0, 1.0);
    return 0.5 + 0.5 * std::cos(std::numbers::pi * x);
}

void swap_crossfade(float *block, const float *old, const float *now, int channels, int64_t start, int frames,
                    int64_t fade_start, int64_t fade_frames) {
    for (int i = 0; i < frames; ++i) {
        const auto rest = static_cast<float>(swap_fade_rest(start + i, fade_start, fade_frames));
        for (int c = 0; c < channels; ++c) {
            const size_t k = static_cast<size_t>(i) * channels + c;
            // With `now` already in the block this leaves old * rest + now * (1 - rest), and
            // anything else mixed in stays as it was.
            block[k] += (old[k] - now[k]) * rest;
        }
    }
}

} // namespace qv
