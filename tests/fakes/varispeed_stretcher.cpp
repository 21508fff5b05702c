/*
 * Changes speed by plain linear interpolation, so the position of each output frame can be worked
 * out by hand. process() puts the input in a ring, spreads the output frames evenly over the
 * stretch of input the call added, shifted back by the input latency, and passes them through the
 * delay line. fed_, the input frames since the last reset, is the clock for both writing and
 * reading.
 */
#include "fakes/varispeed_stretcher.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace qv::test {
namespace {

class VarispeedStretcher final : public Stretcher {
public:
    // The delay line gets at least one frame, though it goes unused when the output latency is 0.
    VarispeedStretcher(int channels, bool transient, int input_latency, int output_latency)
        : channels_(channels), transient_(transient), in_latency_(input_latency), out_latency_(output_latency),
          input_(static_cast<size_t>(kRing) * channels, 0.0f),
          delay_(static_cast<size_t>(std::max(1, output_latency)) * channels, 0.0f) {}

    int channels() const override { return channels_; }
    bool transient() const override { return transient_; }
    void reset() override {
        std::fill(input_.begin(), input_.end(), 0.0f);
        // Without this, up to out_latency_ frames from before the reset would still come out after
        // it.
        std::fill(delay_.begin(), delay_.end(), 0.0f);
        fed_ = 0;
        delay_pos_ = 0;
    }
    void set_transpose(double) override {}
    std::optional<int> input_latency() const override { return in_latency_; }
    std::optional<int> output_latency() const override { return out_latency_; }

    void process(const float *in, int in_frames, float *out, int out_frames) override {
        // Taken before fed_ advances. With an input latency of 100, fed_ at 1000, 512 frames in
        // and 256 out, the span is 900 to 1412 and the reads fall on 900, 902 up to 1410. The next
        // call starts at 1412, so calls join without a gap.
        const double from = static_cast<double>(fed_ - in_latency_);
        for (int i = 0; i < in_frames; ++i) {
            float *slot = input_.data() + ((fed_ + i) % kRing) * channels_;
            std::copy_n(in + static_cast<size_t>(i) * channels_, channels_, slot);
        }
        fed_ += in_frames;
        const double to = static_cast<double>(fed_ - in_latency_);
        for (int j = 0; j < out_frames; ++j) {
            const double pos = from + (to - from) * j / out_frames;
            const auto lo = static_cast<int64_t>(std::floor(pos));
            const auto frac = static_cast<float>(pos - static_cast<double>(lo));
            float *o = out + static_cast<size_t>(j) * channels_;
            for (int c = 0; c < channels_; ++c) {
                const float v = at(lo, c) * (1.0f - frac) + at(lo + 1, c) * frac;
                if (out_latency_ <= 0) {
                    o[c] = v;
                    continue;
                }
                // Reading the slot before overwriting it delays by exactly out_latency_ frames:
                // with 3, the value stored at frame 0 leaves at frame 3.
                float &d = delay_[static_cast<size_t>(delay_pos_) * channels_ + c];
                o[c] = d;
                d = v;
            }
            // Moves once per frame, after all channels have used the slot.
            if (out_latency_ > 0) delay_pos_ = (delay_pos_ + 1) % out_latency_;
        }
    }

private:
    static constexpr int64_t kRing = 1 << 17;

    float at(int64_t frame, int c) const {
        // Frames before the start, not yet fed or already overwritten read as silence. The first
        // test also keeps the ring index from going negative while less than the input latency has
        // been fed.
        if (frame < 0 || frame >= fed_ || fed_ - frame >= kRing) return 0.0f;
        return input_[static_cast<size_t>(frame % kRing) * channels_ + c];
    }

    int channels_;
    bool transient_;
    int in_latency_, out_latency_;
    std::vector<float> input_, delay_;
    int64_t fed_ = 0;
    int delay_pos_ = 0;
};

} // namespace

StretcherFactory varispeed_stretchers(int input_latency, int output_latency) {
    return [input_latency, output_latency](int channels, int, bool transient) -> std::unique_ptr<Stretcher> {
        return std::make_unique<VarispeedStretcher>(channels, transient, input_latency, output_latency);
    };
}

} // namespace qv::test
