#pragma once
// The built-in streaming stretcher: waveform-similarity overlap-add over a
// sliding input window, with pitch by resampling the stretched stream.
//
// Each call's input / output ratio sets the speed. The stretcher keeps
// input_latency() frames of input look-ahead: it steers its read position so
// that exactly that many fed frames stay ahead of it, which keeps it locked
// to the caller's feed however the ratio moves, and after reset() it plays
// silence until the first fed frame is due, so a caller that flushes
// input_latency() x rate output frames gets the first fed frame next.
// At ratio 1 without transposition the output is the input, delayed.
#include "core/timing/stretcher.h"

#include <cstdint>
#include <vector>

namespace qv {

class WsolaStreamStretcher final : public Stretcher {
public:
    // Calls asking for more output are split into pieces of this size.
    static constexpr int kPieceFrames = 1024;

    WsolaStreamStretcher(int channels, int sample_rate, bool transient);

    int channels() const override { return channels_; }
    bool transient() const override { return transient_; }
    void reset() override;
    void set_transpose(double semitones) override;
    std::optional<int> input_latency() const override { return in_latency_; }
    std::optional<int> output_latency() const override { return 0; }
    void process(const float *in, int in_frames, float *out, int out_frames) override;

private:
    void process_piece(const float *in, int in_frames, float *out, int out_frames);
    void push_input(const float *in, int frames);
    void drop_consumed_input(int64_t incoming);
    // One input frame by absolute index; silence outside what is held.
    const float *input_at(int64_t at) const;
    float mono_at(int64_t at) const;
    int64_t choose_start(double nominal) const;
    double score(int64_t start, int step) const;
    void synthesize_segment();
    void synthesize(float *out, int frames, double target, double feed_ratio);
    // Input position of stage-one frame `x` (fractional, from the oldest held).
    double stage_position(double x) const;
    void consume_stage(int64_t frames);

    int channels_;
    bool transient_;
    int segment_;   // frames per segment
    int overlap_;   // crossfade between segments
    int hop_;       // new frames per segment (segment - overlap)
    int seek_;      // search half-width around the nominal start
    int in_latency_;

    // Input window: frames [in_base_, in_end_) in absolute input frames.
    std::vector<float> input_, mono_;
    int64_t in_capacity_ = 0;
    int64_t in_base_ = 0, in_end_ = 0;

    // Stretched (stage one) frames waiting to be resampled or sent out.
    std::vector<float> stage_;
    int64_t stage_capacity_ = 0;
    int64_t stage_count_ = 0;
    double stage_pos_ = 0.0;  // fractional read position into stage_

    std::vector<float> tail_, tail_mono_;  // natural continuation of the last segment
    double tail_energy_ = 0.0;
    std::vector<float> fade_;
    std::vector<float> zeros_;

    // Segments whose stage-one frames are still held: nominal input start,
    // input frames per stage-one frame, and frames held (a small ring).
    struct Held {
        double start = 0.0;
        double step = 1.0;
        int64_t frames = 0;
    };
    static constexpr int kMaxHeld = 16;
    Held held_[kMaxHeld];
    int held_first_ = 0, held_count_ = 0;
    int64_t front_used_ = 0;  // frames of the oldest held segment already sent out

    bool priming_ = true;
    double prime_pos_ = 0.0;  // read position while playing the leading silence
    double next_start_ = 0.0; // nominal input start of the next segment
    int64_t prev_start_ = 0;
    bool have_prev_ = false;
    double step_ = 1.0;       // input frames per stage-one frame for new segments
    double pitch_factor_ = 1.0;
};

} // namespace qv
