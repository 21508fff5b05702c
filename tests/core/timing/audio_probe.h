#pragma once
// Small signal helpers for the stretch tests: synthesis of tones and
// measurement of frequency, phase and level.
#include <kissfft/kiss_fftr.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace qv::test {

inline std::vector<float> sine(double freq, int64_t frames, int sample_rate, double phase = 0.0,
                               float amplitude = 0.5f) {
    std::vector<float> out(static_cast<size_t>(frames));
    for (int64_t i = 0; i < frames; ++i)
        out[i] = amplitude * static_cast<float>(std::sin(
                                 2.0 * std::numbers::pi * freq * double(i) / sample_rate + phase));
    return out;
}

inline std::vector<float> interleave(const std::vector<float> &l, const std::vector<float> &r) {
    std::vector<float> out(l.size() * 2);
    for (size_t i = 0; i < l.size(); ++i) {
        out[2 * i] = l[i];
        out[2 * i + 1] = r[i];
    }
    return out;
}

inline std::vector<float> channel(const std::vector<float> &interleaved, int channels, int c) {
    std::vector<float> out(interleaved.size() / channels);
    for (size_t i = 0; i < out.size(); ++i) out[i] = interleaved[i * channels + c];
    return out;
}

inline double rms(const float *x, size_t n) {
    double acc = 0.0;
    for (size_t i = 0; i < n; ++i) acc += double(x[i]) * x[i];
    return n ? std::sqrt(acc / double(n)) : 0.0;
}

// Magnitudes of the bins of a Hann-windowed block of `size` frames (a power
// of two) starting at `from`; bin k is k x rate / size Hz.
inline std::vector<double> magnitudes(const std::vector<float> &x, size_t from, int size) {
    kiss_fftr_cfg cfg = kiss_fftr_alloc(size, 0, nullptr, nullptr);
    std::vector<float> block(size);
    for (int i = 0; i < size; ++i)
        block[i] = x[from + i] *
                   static_cast<float>(0.5 - 0.5 * std::cos(2 * std::numbers::pi * i / (size - 1)));
    std::vector<kiss_fft_cpx> spec(size / 2 + 1);
    kiss_fftr(cfg, block.data(), spec.data());
    kiss_fftr_free(cfg);
    std::vector<double> mag(spec.size());
    for (size_t k = 0; k < spec.size(); ++k) mag[k] = std::hypot(spec[k].r, spec[k].i);
    return mag;
}

// Energy of the same block at and above `cutoff` Hz.
inline double energy_above(const std::vector<float> &x, size_t from, int size, double cutoff, int sample_rate) {
    const std::vector<double> mag = magnitudes(x, from, size);
    double sum = 0.0;
    for (size_t k = 0; k < mag.size(); ++k)
        if (double(k) * sample_rate / size >= cutoff) sum += mag[k] * mag[k];
    return sum;
}

// Strongest frequency of the same block, refined by parabolic interpolation.
inline double peak_frequency(const std::vector<float> &x, size_t from, int size, int sample_rate) {
    const std::vector<double> mag = magnitudes(x, from, size);
    size_t best = 1;
    for (size_t k = 1; k + 1 < mag.size(); ++k)
        if (mag[k] > mag[best]) best = k;
    const double a = mag[best - 1], b = mag[best], c = mag[best + 1];
    const double denom = a - 2 * b + c;
    const double shift = denom != 0.0 ? 0.5 * (a - c) / denom : 0.0;
    return (double(best) + shift) * sample_rate / size;
}

// Phase of the `freq` component over x[from, from + len).
inline double phase_at(const std::vector<float> &x, size_t from, size_t len, double freq,
                       int sample_rate) {
    double re = 0.0, im = 0.0;
    for (size_t i = 0; i < len; ++i) {
        const double w = 2.0 * std::numbers::pi * freq * double(from + i) / sample_rate;
        re += x[from + i] * std::cos(w);
        im += x[from + i] * std::sin(w);
    }
    return std::atan2(im, re);
}

} // namespace qv::test
