#include "core/timing/wsola_stream.h"

#include "core/timing/native_stretch.h"
#include "core/timing/time_stretch.h"
#include "core/util/rounding.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace qv {

namespace {

// Window settings per preset, in ms: segment, crossfade, search half-width.
struct Preset {
    double segment_ms, overlap_ms, seek_ms;
};
constexpr Preset kTonal{60.0, 10.0, 12.0};
constexpr Preset kTransient{30.0, 6.0, 6.0};

// Bounds of the input frames consumed per stage-one frame.
constexpr double kMinStep = 1.0 / 64.0;
constexpr double kMaxStep = 32.0;
// Look-ahead beyond one segment and its search, for the read position's
// excursions while it settles on the feed.
constexpr int kSlack = 512;
// A read position off its target is brought back over this many segments.
constexpr double kSettleSegments = 4.0;
// Largest input / output share a piece is sized for; more input is dropped.
constexpr int kMaxInputPerOutput = 8;
constexpr int kCoarse = 4;  // coarse search stride, refined at full resolution

int ms_frames(double ms, int rate) { return std::max(1, static_cast<int>(std::lround(ms * rate / 1000.0))); }

} // namespace

WsolaStreamStretcher::WsolaStreamStretcher(int channels, int sample_rate, bool transient)
    : channels_(std::max(1, channels)), transient_(transient) {
    const int rate = std::max(1, sample_rate);
    const Preset p = transient ? kTransient : kTonal;
    overlap_ = ms_frames(p.overlap_ms, rate);
    segment_ = std::max(ms_frames(p.segment_ms, rate), 2 * overlap_);
    hop_ = segment_ - overlap_;
    seek_ = ms_frames(p.seek_ms, rate);
    in_latency_ = segment_ + seek_ + kSlack;

    in_capacity_ = 2 * (in_latency_ + seek_ + segment_) + int64_t{kMaxInputPerOutput} * kPieceFrames;
    input_.assign(static_cast<size_t>(in_capacity_ * channels_), 0.0f);
    mono_.assign(static_cast<size_t>(in_capacity_), 0.0f);
    // Four times the piece at +24 semitones, plus one segment left over.
    stage_capacity_ = 4 * int64_t{kPieceFrames} + segment_ + 8;
    stage_.assign(static_cast<size_t>(stage_capacity_ * channels_), 0.0f);
    tail_.assign(static_cast<size_t>(overlap_ * channels_), 0.0f);
    tail_mono_.assign(static_cast<size_t>(overlap_), 0.0f);
    zeros_.assign(static_cast<size_t>(channels_), 0.0f);
    fade_.resize(static_cast<size_t>(overlap_));
    for (int i = 0; i < overlap_; ++i) fade_[i] = (static_cast<float>(i) + 0.5f) / static_cast<float>(overlap_);
    reset();
}

void WsolaStreamStretcher::reset() {
    // The look-ahead starts as silence, so output starts silent and the first
    // fed frame is due once input_latency() frames have been fed.
    std::fill_n(input_.begin(), static_cast<size_t>(in_latency_) * channels_, 0.0f);
    std::fill_n(mono_.begin(), static_cast<size_t>(in_latency_), 0.0f);
    in_base_ = 0;
    in_end_ = in_latency_;
    stage_count_ = 0;
    stage_pos_ = 0.0;
    held_first_ = held_count_ = 0;
    front_used_ = 0;
    priming_ = true;
    prime_pos_ = 0.0;
    next_start_ = in_latency_;
    have_prev_ = false;
    tail_energy_ = 0.0;
    step_ = 1.0;
}

void WsolaStreamStretcher::set_transpose(double semitones) {
    if (!std::isfinite(semitones)) semitones = 0.0;
    semitones = std::clamp(semitones, MIN_SEMITONES, MAX_SEMITONES);
    pitch_factor_ = std::pow(2.0, semitones / 12.0);
}

void WsolaStreamStretcher::process(const float *in, int in_frames, float *out, int out_frames) {
    in_frames = std::max(0, in_frames);
    out_frames = std::max(0, out_frames);
    if (out_frames == 0) {
        push_input(in, in_frames);
        return;
    }
    // Pieces share the input in proportion to their output.
    int in_left = in_frames, out_left = out_frames;
    while (out_left > 0) {
        const int n = std::min(out_left, kPieceFrames);
        const int take = (n == out_left)
                             ? in_left
                             : static_cast<int>(std::lround(double(in_left) * n / out_left));
        process_piece(in, take, out, n);
        if (in) in += static_cast<size_t>(take) * channels_;
        out += static_cast<size_t>(n) * channels_;
        in_left -= take;
        out_left -= n;
    }
}

void WsolaStreamStretcher::process_piece(const float *in, int in_frames, float *out, int out_frames) {
    push_input(in, in_frames);
    // Where the read position must stand after this piece: the look-ahead
    // behind the newest input.
    const double target = static_cast<double>(in_end_ - in_latency_);
    int done = 0;
    if (priming_) {
        const double per_frame = (target - prime_pos_) / out_frames;
        while (done < out_frames) {
            const double pos = prime_pos_ + per_frame * done;
            if (pos + 1e-9 >= static_cast<double>(in_latency_)) break;
            std::fill_n(out + static_cast<size_t>(done) * channels_, channels_, 0.0f);
            ++done;
        }
        if (done == out_frames) {
            prime_pos_ = target;
            return;
        }
        priming_ = false;
        next_start_ = in_latency_;
        have_prev_ = false;
    }
    const double feed_ratio = static_cast<double>(in_frames) / out_frames;
    synthesize(out + static_cast<size_t>(done) * channels_, out_frames - done, target, feed_ratio);
}

void WsolaStreamStretcher::push_input(const float *in, int frames) {
    if (frames <= 0) return;
    drop_consumed_input(frames);
    const int64_t room = in_capacity_ - (in_end_ - in_base_);
    const int64_t n = std::min<int64_t>(frames, room);
    if (n <= 0) return;
    float *dst = input_.data() + (in_end_ - in_base_) * channels_;
    float *mono = mono_.data() + (in_end_ - in_base_);
    const float inv = 1.0f / static_cast<float>(channels_);
    for (int64_t i = 0; i < n; ++i) {
        float sum = 0.0f;
        for (int c = 0; c < channels_; ++c) {
            const float v = in ? in[i * channels_ + c] : 0.0f;
            dst[i * channels_ + c] = v;
            sum += v;
        }
        mono[i] = sum * inv;
    }
    in_end_ += n;
}

void WsolaStreamStretcher::drop_consumed_input(int64_t incoming) {
    // Everything before the earliest frame a search can still reach goes.
    const double read_pos = priming_ ? static_cast<double>(in_latency_) : next_start_;
    const int64_t keep_from =
        std::clamp<int64_t>(static_cast<int64_t>(std::floor(read_pos)) - seek_ - 2, in_base_, in_end_);
    const int64_t drop = keep_from - in_base_;
    const bool short_of_room = in_end_ - in_base_ + incoming > in_capacity_;
    if (drop <= 0 || (drop < in_capacity_ / 4 && !short_of_room)) return;
    const int64_t kept = in_end_ - keep_from;
    std::memmove(input_.data(), input_.data() + drop * channels_,
                 static_cast<size_t>(kept * channels_) * sizeof(float));
    std::memmove(mono_.data(), mono_.data() + drop, static_cast<size_t>(kept) * sizeof(float));
    in_base_ = keep_from;
}

const float *WsolaStreamStretcher::input_at(int64_t at) const {
    if (at < in_base_ || at >= in_end_) return zeros_.data();
    return input_.data() + (at - in_base_) * channels_;
}

float WsolaStreamStretcher::mono_at(int64_t at) const {
    return (at < in_base_ || at >= in_end_) ? 0.0f : mono_[static_cast<size_t>(at - in_base_)];
}

// Normalised similarity of the input at `start` with the tail; `step`
// thins the comparison for the coarse pass.
double WsolaStreamStretcher::score(int64_t start, int step) const {
    double dot = 0.0, energy = 0.0;
    if (start >= in_base_ && start + overlap_ <= in_end_) {
        const float *x = mono_.data() + (start - in_base_);
        for (int i = 0; i < overlap_; i += step) {
            dot += static_cast<double>(x[i]) * tail_mono_[i];
            energy += static_cast<double>(x[i]) * x[i];
        }
    } else {
        for (int i = 0; i < overlap_; i += step) {
            const float v = mono_at(start + i);
            dot += static_cast<double>(v) * tail_mono_[i];
            energy += static_cast<double>(v) * v;
        }
    }
    return energy > 0.0 ? dot / std::sqrt(energy) : 0.0;
}

int64_t WsolaStreamStretcher::choose_start(double nominal) const {
    const int64_t centre = round_half_even_i64(nominal);
    if (!have_prev_) return centre;
    const int64_t natural = prev_start_ + hop_;
    const int64_t lo = std::max(centre - seek_, in_base_);
    const int64_t hi = std::max(lo, centre + seek_);
    // The natural continuation matches the tail exactly, so no other start
    // can score higher; taking it also keeps unstretched audio untouched.
    if (natural >= lo && natural <= hi) return natural;
    if (tail_energy_ <= 0.0) return centre;
    int64_t best = centre;
    double best_score = -1e300;
    for (int64_t s = lo; s <= hi; s += kCoarse) {
        const double sc = score(s, 2);
        if (sc > best_score) {
            best_score = sc;
            best = s;
        }
    }
    const int64_t from = std::max(lo, best - kCoarse + 1), to = std::min(hi, best + kCoarse - 1);
    best_score = -1e300;
    for (int64_t s = from; s <= to; ++s) {
        const double sc = score(s, 1);
        if (sc > best_score) {
            best_score = sc;
            best = s;
        }
    }
    return best;
}

void WsolaStreamStretcher::synthesize_segment() {
    const int64_t start = choose_start(next_start_);
    float *dst = stage_.data() + stage_count_ * channels_;
    const bool seamless = !have_prev_ || start == prev_start_ + hop_;
    for (int i = 0; i < hop_; ++i) {
        const float *x = input_at(start + i);
        float *d = dst + static_cast<size_t>(i) * channels_;
        if (seamless || i >= overlap_) {
            std::copy_n(x, channels_, d);
        } else {
            const float w = fade_[i];
            const float *t = tail_.data() + static_cast<size_t>(i) * channels_;
            for (int c = 0; c < channels_; ++c) d[c] = t[c] * (1.0f - w) + x[c] * w;
        }
    }
    tail_energy_ = 0.0;
    for (int i = 0; i < overlap_; ++i) {
        std::copy_n(input_at(start + hop_ + i), channels_, tail_.data() + static_cast<size_t>(i) * channels_);
        tail_mono_[i] = mono_at(start + hop_ + i);
        tail_energy_ += static_cast<double>(tail_mono_[i]) * tail_mono_[i];
    }
    prev_start_ = start;
    have_prev_ = true;
    Held &h = held_[(held_first_ + held_count_) % kMaxHeld];
    h = Held{next_start_, step_, hop_};
    ++held_count_;
    next_start_ += hop_ * step_;
    stage_count_ += hop_;
}

double WsolaStreamStretcher::stage_position(double x) const {
    double offset = static_cast<double>(front_used_) + x;
    for (int k = 0; k < held_count_; ++k) {
        const Held &h = held_[(held_first_ + k) % kMaxHeld];
        if (offset < static_cast<double>(h.frames)) return h.start + offset * h.step;
        offset -= static_cast<double>(h.frames);
    }
    return next_start_ + offset * step_;
}

void WsolaStreamStretcher::consume_stage(int64_t frames) {
    front_used_ += frames;
    while (held_count_ > 0 && front_used_ >= held_[held_first_].frames) {
        front_used_ -= held_[held_first_].frames;
        held_first_ = (held_first_ + 1) % kMaxHeld;
        --held_count_;
    }
}

void WsolaStreamStretcher::synthesize(float *out, int frames, double target, double feed_ratio) {
    if (frames <= 0) return;
    const double f = pitch_factor_;
    const bool direct = f == 1.0 && stage_pos_ == 0.0;
    // Stage-one frames this piece uses up, and where the read position would
    // then stand if new segments followed the feed: steer the new segments
    // so that the position settles on its target, a look-ahead behind the
    // newest input.
    const double used = direct ? frames : stage_pos_ + frames * f;
    const double follow = feed_ratio / f;
    const double held = static_cast<double>(stage_count_);
    const double projected =
        used <= held ? stage_position(used) : stage_position(held) + (used - held) * follow;
    const double settle = kSettleSegments * hop_;
    step_ = std::clamp(follow + (target - projected) / settle, kMinStep, kMaxStep);

    const int64_t needed =
        direct ? frames : static_cast<int64_t>(std::floor(stage_pos_ + (frames - 1) * f)) + 2;
    while (stage_count_ < needed && stage_count_ + hop_ <= stage_capacity_ && held_count_ < kMaxHeld)
        synthesize_segment();

    if (direct) {
        const int64_t n = std::min<int64_t>(frames, stage_count_);
        std::copy_n(stage_.data(), n * channels_, out);
        std::fill(out + n * channels_, out + static_cast<size_t>(frames) * channels_, 0.0f);
        std::memmove(stage_.data(), stage_.data() + n * channels_,
                     static_cast<size_t>((stage_count_ - n) * channels_) * sizeof(float));
        stage_count_ -= n;
        consume_stage(n);
        return;
    }
    // Linear interpolation, as the offline pitch shift resamples.
    for (int j = 0; j < frames; ++j) {
        const double pos = stage_pos_ + j * f;
        const auto i0 = static_cast<int64_t>(pos);
        const auto frac = static_cast<float>(pos - static_cast<double>(i0));
        const int64_t i1 = i0 + 1;
        float *o = out + static_cast<size_t>(j) * channels_;
        const float *a = i0 < stage_count_ ? stage_.data() + i0 * channels_ : zeros_.data();
        const float *b = i1 < stage_count_ ? stage_.data() + i1 * channels_ : zeros_.data();
        for (int c = 0; c < channels_; ++c) o[c] = a[c] + (b[c] - a[c]) * frac;
    }
    const double end = stage_pos_ + frames * f;
    const int64_t gone = std::min<int64_t>(static_cast<int64_t>(std::floor(end)), stage_count_);
    std::memmove(stage_.data(), stage_.data() + gone * channels_,
                 static_cast<size_t>((stage_count_ - gone) * channels_) * sizeof(float));
    stage_count_ -= gone;
    stage_pos_ = end - static_cast<double>(gone);
    consume_stage(gone);
}

StretcherFactory default_stretcher_factory() {
    // The built-in streaming stretcher loses or repeats short attacks, so it
    // never plays live: without the native module's stretcher the engines
    // pre-render with the offline stretch the export uses.
    std::shared_ptr<NativeStretchModule> native = native_stretch_module();
    if (!native) return {};
    std::unique_ptr<Stretcher> probe;
    try {
        probe = native->create_streaming(2, 44100, false);
    } catch (...) {
        probe = nullptr;
    }
    if (!probe) return {};
    return [native](int channels, int sample_rate, bool transient) -> std::unique_ptr<Stretcher> {
        std::unique_ptr<Stretcher> s;
        try {
            s = native->create_streaming(channels, sample_rate, transient);
        } catch (...) {
            s = nullptr;  // fall back to the built-in stretcher
        }
        if (s) return s;
        return std::make_unique<WsolaStreamStretcher>(channels, sample_rate, transient);
    };
}

} // namespace qv
