#include "core/engine/live_feed.h"

#include "core/util/rounding.h"

#include <algorithm>
#include <cmath>

namespace qv::live {

namespace {
constexpr int kLatencyProbe = 1024;

// The delays a stretcher reports, 0 each when it cannot tell.
struct Delays {
    double in = 0.0;   // source frames
    double out = 0.0;  // output frames
};

Delays delays_of(const Stretcher &stretcher) {
    const std::optional<int> in = stretcher.input_latency();
    const std::optional<int> out = stretcher.output_latency();
    if (!in || !out) return {};
    return {static_cast<double>(std::max(0, *in)), static_cast<double>(std::max(0, *out))};
}

// Feeds the source frames from whole frame round(from) up to round(to) and
// has the stretcher make `out_frames` frames of them.
void piece(Stretcher &stretcher, const FloatAudio *src, double from, double to, int out_frames, int channels,
           float *in_scratch, float *out) {
    const int64_t first = round_half_even_i64(from);
    const int64_t take = std::clamp<int64_t>(round_half_even_i64(to) - first, 0, kInputCapacity);
    feed(src, first, take, in_scratch, channels);
    stretcher.process(in_scratch, static_cast<int>(take), out, out_frames);
}
} // namespace

double input_end(const WarpMap &map, double src_pos, int64_t out_frames, double input_latency) {
    const double heard = src_pos - input_latency;
    const double end = map.inverse(map.map(heard) + static_cast<double>(out_frames)) + input_latency;
    return std::max(src_pos, end);
}

int latency_frames(const Stretcher &stretcher, const WarpMap &map, double src_pos) {
    const std::optional<int> in = stretcher.input_latency();
    const std::optional<int> out = stretcher.output_latency();
    if (!in || !out) return 0;
    double rate = (map.map(src_pos + kLatencyProbe) - map.map(src_pos)) / kLatencyProbe;
    if (!(rate > 0.0)) rate = 1.0;
    return static_cast<int>(std::max<int64_t>(0, round_half_even_i64(*out + *in * rate)));
}

void feed(const FloatAudio *src, int64_t src_pos, int64_t frames, float *dst, int channels) {
    const int64_t have = src ? src->frames() : 0;
    const int sch = src ? std::max(1, src->channels) : 1;
    for (int64_t i = 0; i < frames; ++i) {
        const int64_t f = src_pos + i;
        float *d = dst + i * channels;
        if (f < 0 || f >= have) {
            std::fill_n(d, channels, 0.0f);
            continue;
        }
        const float *s = src->samples.data() + f * sch;
        for (int c = 0; c < channels; ++c) d[c] = s[c % sch];
    }
}

double stream(Stretcher &stretcher, const WarpMap &map, const FloatAudio *src, double src_pos, int out_frames,
              int channels, float *in_scratch, float *out) {
    const double end = input_end(map, src_pos, out_frames, delays_of(stretcher).in);
    piece(stretcher, src, src_pos, end, out_frames, channels, in_scratch, out);
    return end;
}

double prime(Stretcher &stretcher, const WarpMap &map, const FloatAudio *src, int64_t at, int channels,
             float *in_scratch, float *out_scratch) {
    const Delays d = delays_of(stretcher);
    double src_pos = std::max(0.0, map.inverse(static_cast<double>(at)));
    // Play through the start-up ramp and drop it; the fed frames stay inside
    // the stretcher and come out first afterwards. First the input delay, at
    // the local rate: once it is in, the frame at `at` is the next one out
    // of the input side. Then the output delay, along the map as a block
    // streams, so that the feed runs the two delays ahead of the clock
    // wherever the map's rate changes later.
    const int ramp = std::max(0, latency_frames(stretcher, map, src_pos) - static_cast<int>(d.out));
    const double ramp_start = src_pos;
    for (int done = 0; done < ramp;) {
        const int chunk = std::min(ramp - done, kPieceFrames);
        const double end = ramp_start + d.in * static_cast<double>(done + chunk) / ramp;
        piece(stretcher, src, src_pos, end, chunk, channels, in_scratch, out_scratch);
        src_pos = end;
        done += chunk;
    }
    src_pos = ramp_start + d.in;
    for (auto remaining = static_cast<int>(d.out); remaining > 0;) {
        const int chunk = std::min(remaining, kPieceFrames);
        src_pos = stream(stretcher, map, src, src_pos, chunk, channels, in_scratch, out_scratch);
        remaining -= chunk;
    }
    return src_pos;
}

} // namespace qv::live
