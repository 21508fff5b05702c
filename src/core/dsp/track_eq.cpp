/*
 * Applies per-band gains to audio as one finite convolution. eq_kernel sends a unit impulse
 * through the biquads of the active bands in series, and apply_eq convolves each channel with that
 * response block by block through the FFT. Flat settings leave early, so the buffer comes back as
 * the same shared object. The band list for export is built from the gains alone, without any
 * filtering.
 */
#include "core/dsp/track_eq.h"

#include <kiss_fftr.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>

namespace qv {

namespace {

constexpr double FLAT_EPS_DB = 1e-6;

// A gain list shorter than the band table counts as 0 dB for the remaining bands.
double gain_at(const EqGains &gains, size_t band) { return band < gains.size() ? gains[band] : 0.0; }

// The smallest power of two that holds a full block convolved with the kernel. With blocks of 4
// and 3 taps the result has 6 samples, so n would be 8; a smaller transform would wrap the tail
// onto the start of the block.
int fft_size() {
    int n = 1;
    while (n < EQ_BLOCK_FRAMES + EQ_KERNEL_TAPS - 1) n <<= 1;
    return n;
}

struct FftrDeleter {
    void operator()(kiss_fftr_cfg cfg) const { kiss_fftr_free(cfg); }
};
using FftrPtr = std::unique_ptr<std::remove_pointer_t<kiss_fftr_cfg>, FftrDeleter>;

template <typename T>
std::vector<T> filter_impl(const BiquadCoeffs &c, const std::vector<T> &samples) {
    std::vector<T> out(samples.size());
    // The state is kept in double even for float samples, so rounding to float does not feed back
    // through the recursion. It starts at zero on each call, so a signal split over several calls
    // would not filter as one.
    double z1 = 0, z2 = 0;
    for (size_t i = 0; i < samples.size(); ++i) {
        const double x = samples[i];
        const double y = c.b0 * x + z1;
        z1 = c.b1 * x - c.a1 * y + z2;
        z2 = c.b2 * x - c.a2 * y;
        out[i] = static_cast<T>(y);
    }
    return out;
}

} // namespace

EqGains default_gains() { return EqGains(NUM_BANDS, 0.0); }

bool is_flat(const std::optional<EqGains> &gains) {
    if (!gains || gains->empty()) return true;
    return std::all_of(gains->begin(), gains->end(),
                       [](double g) { return std::abs(g) <= FLAT_EPS_DB; });
}

BiquadCoeffs design_biquad(double frequency_hz, double gain_db, double bandwidth,
                           EqBandKind kind, double sample_rate) {
    // Dividing by 40 makes A the square root of the linear gain: +12 dB gives A of about 2 and a
    // centre gain of A * A, about 4. At 0 dB A is 1, numerator and denominator match, and the
    // filter passes its input through.
    const double A = std::pow(10.0, gain_db / 40.0);
    const double w0 = 2.0 * std::numbers::pi * frequency_hz / sample_rate;
    const double cw = std::cos(w0);
    const double sw = std::sin(w0);
    double b0, b1, b2, a0, a1, a2;
    if (kind == EqBandKind::Peaking) {
        // The bandwidth is in octaves. The division by sw requires a frequency strictly between 0
        // and half the sample rate.
        const double alpha = sw * std::sinh(std::log(2.0) / 2.0 * bandwidth * w0 / sw);
        b0 = 1 + alpha * A;
        b1 = -2 * cw;
        b2 = 1 - alpha * A;
        a0 = 1 + alpha / A;
        a1 = -2 * cw;
        a2 = 1 - alpha / A;
    } else {
        // Shelf slope 1.
        const double alpha = sw / 2.0 * std::sqrt(2.0);
        // With slope 1 the part of the general shelf formula that depends on gain drops out of
        // alpha, leaving the constant sqrt(2). The two shelves below differ in the signs of the
        // cosine terms.
        const double k = 2 * std::sqrt(A) * alpha;
        if (kind == EqBandKind::LowShelf) {
            b0 = A * ((A + 1) - (A - 1) * cw + k);
            b1 = 2 * A * ((A - 1) - (A + 1) * cw);
            b2 = A * ((A + 1) - (A - 1) * cw - k);
            a0 = (A + 1) + (A - 1) * cw + k;
            a1 = -2 * ((A - 1) + (A + 1) * cw);
            a2 = (A + 1) + (A - 1) * cw - k;
        } else {
            b0 = A * ((A + 1) + (A - 1) * cw + k);
            b1 = -2 * A * ((A - 1) + (A + 1) * cw);
            b2 = A * ((A + 1) + (A - 1) * cw - k);
            a0 = (A + 1) - (A - 1) * cw + k;
            a1 = 2 * ((A - 1) - (A + 1) * cw);
            a2 = (A + 1) - (A - 1) * cw - k;
        }
    }
    // Dividing by a0 lets the filter loop work without it; the loop subtracts the a1 and a2 terms,
    // so they keep their sign here.
    return {b0 / a0, b1 / a0, b2 / a0, a1 / a0, a2 / a0};
}

std::vector<double> biquad_filter(const BiquadCoeffs &c, const std::vector<double> &samples) {
    return filter_impl(c, samples);
}

std::vector<float> biquad_filter(const BiquadCoeffs &c, const std::vector<float> &samples) {
    return filter_impl(c, samples);
}

std::vector<float> eq_kernel(const std::optional<EqGains> &gains, double sample_rate) {
    if (is_flat(gains)) return {};
    // The infinite response of the biquads is cut off after EQ_KERNEL_TAPS samples, which fixes
    // the cost of apply_eq whatever the number of active bands.
    std::vector<double> response(EQ_KERNEL_TAPS, 0.0);
    response[0] = 1.0;
    bool any = false;
    for (size_t b = 0; b < EQ_BANDS.size(); ++b) {
        const double g = gain_at(*gains, b);
        if (std::abs(g) <= FLAT_EPS_DB) continue;
        const EqBand &band = EQ_BANDS[b];
        response = biquad_filter(
            design_biquad(band.frequency_hz, g, band.bandwidth, band.kind, sample_rate), response);
        any = true;
    }
    // Reached when the only gains that are not flat lie beyond the band table: is_flat looks at
    // the whole list, but the loop stops at the last band.
    if (!any) return {};
    return std::vector<float>(response.begin(), response.end());
}

SharedFloatAudio apply_eq(const SharedFloatAudio &buffer, const std::optional<EqGains> &gains,
                          double sample_rate) {
    // Null input also comes back as it is. Callers may receive the very object they passed, so the
    // result is not necessarily a private copy.
    if (!buffer || is_flat(gains)) return buffer;
    const int64_t frames = buffer->frames();
    const int channels = buffer->channels;
    if (frames == 0 || channels < 1) return buffer;
    const std::vector<float> kernel = eq_kernel(gains, sample_rate);
    if (kernel.empty()) return buffer;

    const int n = fft_size();
    const int bins = n / 2 + 1;
    FftrPtr forward(kiss_fftr_alloc(n, 0, nullptr, nullptr));
    FftrPtr inverse(kiss_fftr_alloc(n, 1, nullptr, nullptr));
    std::vector<kiss_fft_scalar> time(static_cast<size_t>(n), 0.0f);
    std::vector<kiss_fft_cpx> kernel_spec(static_cast<size_t>(bins));
    std::vector<kiss_fft_cpx> spec(static_cast<size_t>(bins));
    std::copy(kernel.begin(), kernel.end(), time.begin());
    kiss_fftr(forward.get(), time.data(), kernel_spec.data());
    // The inverse transform is unscaled: fold 1/n into the kernel spectrum.
    const float scale = 1.0f / static_cast<float>(n);
    for (auto &c : kernel_spec) {
        c.r *= scale;
        c.i *= scale;
    }

    auto out = std::make_shared<FloatAudio>();
    out->channels = channels;
    out->samples.assign(buffer->samples.size(), 0.0f);
    const float *in = buffer->samples.data();
    float *dst = out->samples.data();
    const int64_t tail = EQ_BLOCK_FRAMES + EQ_KERNEL_TAPS - 1;
    for (int c = 0; c < channels; ++c) {
        // Overlap-add: with blocks of 4 and 3 taps, each result is 6 samples long and the next
        // starts 4 later, so 2 samples overlap and must be summed. This is why the output starts
        // at zero and is written with +=.
        for (int64_t start = 0; start < frames; start += EQ_BLOCK_FRAMES) {
            const int64_t len = std::min<int64_t>(EQ_BLOCK_FRAMES, frames - start);
            // The buffer still holds the previous inverse transform. Clearing it also provides the
            // zero padding that the convolution tail needs.
            std::fill(time.begin(), time.end(), 0.0f);
            for (int64_t i = 0; i < len; ++i) time[static_cast<size_t>(i)] = in[(start + i) * channels + c];
            kiss_fftr(forward.get(), time.data(), spec.data());
            for (int k = 0; k < bins; ++k) {
                const kiss_fft_cpx a = spec[static_cast<size_t>(k)];
                const kiss_fft_cpx b = kernel_spec[static_cast<size_t>(k)];
                spec[static_cast<size_t>(k)] = {a.r * b.r - a.i * b.i, a.r * b.i + a.i * b.r};
            }
            kiss_fftri(inverse.get(), spec.data(), time.data());
            // Limits the last blocks to the buffer, so the output keeps the input's length and the
            // kernel's ringing past the end is dropped.
            const int64_t count = std::min(frames - start, tail);
            for (int64_t i = 0; i < count; ++i) dst[(start + i) * channels + c] += time[static_cast<size_t>(i)];
        }
    }
    return out;
}

std::vector<ojson> eq_bands_for_export(const std::optional<EqGains> &gains) {
    std::vector<ojson> entries;
    // Each band gets an entry even at 0 dB or without gains, so the length of the list does not
    // depend on the settings.
    for (size_t b = 0; b < EQ_BANDS.size(); ++b) {
        const EqBand &band = EQ_BANDS[b];
        ojson e = ojson::object();
        e["bw"] = static_cast<int64_t>(band.bandwidth);
        e["freq"] = static_cast<int64_t>(band.frequency_hz);
        e["gain"] = gains ? gain_at(*gains, b) : 0.0;
        e["label"] = band.label;
        e["type"] = band.device_type;
        entries.push_back(std::move(e));
    }
    return entries;
}

} // namespace qv
