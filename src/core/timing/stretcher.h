#pragma once
// Streaming time stretcher: turns any number of input frames into exactly the
// number of output frames asked for, so a player can feed each block the
// input its time map calls for and get a block of output back. The input /
// output ratio of the calls sets the local speed; the transposition sets the
// pitch independently.
//
// Construction and reset() may allocate or take time: do them off the audio
// thread. process() and set_transpose() neither allocate nor block, so they
// may run in an audio callback or on a producer thread feeding a ring buffer.
// One thread at a time per stretcher.
#include <functional>
#include <memory>
#include <optional>

namespace qv {

class Stretcher {
public:
    virtual ~Stretcher() = default;

    virtual int channels() const = 0;
    // The short, attack-preserving preset (drums, percussion).
    virtual bool transient() const = 0;

    // Clears all internal state: the next output starts from silence.
    virtual void reset() = 0;
    // False when this stretcher cannot change pitch.
    virtual bool can_transpose() const { return true; }
    // Semitones, fractions allowed; takes effect from the next output on.
    virtual void set_transpose(double semitones) = 0;

    // Delays in frames, absent when the stretcher cannot report them. The
    // output lags the input by output_latency() + input_latency() x the
    // output / input rate.
    virtual std::optional<int> input_latency() const = 0;
    virtual std::optional<int> output_latency() const = 0;

    // Consumes all `in_frames` interleaved input frames (0 allowed) and writes
    // exactly `out_frames` interleaved frames to `out`.
    virtual void process(const float *in, int in_frames, float *out, int out_frames) = 0;
};

// Makes a stretcher for (channels, sample rate, transient preset).
using StretcherFactory =
    std::function<std::unique_ptr<Stretcher>(int channels, int sample_rate, bool transient)>;

// The native module's streaming stretcher when it has one; otherwise no
// factory at all, and the engines pre-render stretched stems.
StretcherFactory default_stretcher_factory();

} // namespace qv
