#include "core/engine/live_feed.h"

#include "core/util/rounding.h"

#include <algorithm>

namespace qv::live {

namespace {
constexpr int kLatencyProbe = 1024;
}

int64_t input_length(const WarpMap &map, int64_t src_pos, int64_t out_frames) {
    const double here = map.map(static_cast<double>(src_pos));
    const int64_t end = round_half_even_i64(map.inverse(here + static_cast<double>(out_frames)));
    return std::max<int64_t>(0, end - src_pos);
}

int latency_frames(const Stretcher &stretcher, const WarpMap &map, int64_t src_pos) {
    const std::optional<int> in = stretcher.input_latency();
    const std::optional<int> out = stretcher.output_latency();
    if (!in || !out) return 0;
    const double x = static_cast<double>(src_pos);
    double rate = (map.map(x + kLatencyProbe) - map.map(x)) / kLatencyProbe;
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

int64_t stream(Stretcher &stretcher, const WarpMap &map, const FloatAudio *src, int64_t src_pos,
               int out_frames, int channels, float *in_scratch, float *out) {
    const int64_t need = input_length(map, src_pos, out_frames);
    const int64_t take = std::min(need, kInputCapacity);
    feed(src, src_pos, take, in_scratch, channels);
    stretcher.process(in_scratch, static_cast<int>(take), out, out_frames);
    return src_pos + need;
}

int64_t prime(Stretcher &stretcher, const WarpMap &map, const FloatAudio *src, int64_t at,
              int channels, float *in_scratch, float *out_scratch) {
    int64_t src_pos = std::max<int64_t>(0, round_half_even_i64(map.inverse(static_cast<double>(at))));
    // Play through the start-up ramp and drop it; the fed frames stay inside
    // the stretcher and come out first afterwards.
    for (int remaining = latency_frames(stretcher, map, src_pos); remaining > 0;) {
        const int chunk = std::min(remaining, kPieceFrames);
        src_pos = stream(stretcher, map, src, src_pos, chunk, channels, in_scratch, out_scratch);
        remaining -= chunk;
    }
    return src_pos;
}

} // namespace qv::live
