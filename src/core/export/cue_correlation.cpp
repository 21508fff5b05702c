/*
 * Scores how well a short clip matches a long signal at every possible start. The constructor does
 * the work that depends on the signal alone: running sums, from which a window's energy follows by
 * subtraction, and the forward spectrum. valid() then adds one forward and one inverse transform
 * per clip. The transforms use work buffers inside the shared plans, so calls on one object must
 * not overlap even though valid() is const.
 */
#include "core/export/cue_correlation.h"

#include <kiss_fftr.h>

#include <algorithm>
#include <cmath>

namespace qv {

namespace {

struct FftrDeleter {
    void operator()(kiss_fftr_cfg cfg) const { kiss_fftr_free(cfg); }
};
using FftrPtr = std::unique_ptr<std::remove_pointer_t<kiss_fftr_cfg>, FftrDeleter>;

size_t power_of_two_at_least(size_t n) {
    // Starting at 2 keeps the length even, as the real FFT requires. 1024 stays 1024, while 1025
    // becomes 2048.
    size_t p = 2;
    while (p < n) p *= 2;
    return p;
}

} // namespace

struct NccSearch::Plan {
    size_t nfft = 0;
    FftrPtr forward;
    FftrPtr inverse;
    std::vector<kiss_fft_cpx> signal_spectrum;
};

NccSearch::NccSearch(std::vector<float> signal, size_t max_template)
    : signal_(std::move(signal)), plan_(std::make_unique<Plan>()) {
    const size_t n = signal_.size();
    // Entry i covers the first i samples, so the window from s to s + m is entry s + m minus entry
    // s, with no special case at s = 0.
    prefix_sum_.assign(n + 1, 0.0);
    prefix_square_.assign(n + 1, 0.0);
    for (size_t i = 0; i < n; ++i) {
        const double v = signal_[i];
        prefix_sum_[i + 1] = prefix_sum_[i] + v;
        prefix_square_[i + 1] = prefix_square_[i] + v * v;
    }
    // An empty signal leaves the plan without transforms; valid() returns before using them.
    if (n == 0) return;
    // Long enough that no correlation wraps around the transform.
    Plan &p = *plan_;
    p.nfft = power_of_two_at_least(n + std::max<size_t>(max_template, 1));
    p.forward.reset(kiss_fftr_alloc(static_cast<int>(p.nfft), 0, nullptr, nullptr));
    p.inverse.reset(kiss_fftr_alloc(static_cast<int>(p.nfft), 1, nullptr, nullptr));
    std::vector<kiss_fft_scalar> time(p.nfft, 0.0f);
    std::copy(signal_.begin(), signal_.end(), time.begin());
    p.signal_spectrum.resize(p.nfft / 2 + 1);
    kiss_fftr(p.forward.get(), time.data(), p.signal_spectrum.data());
}

NccSearch::~NccSearch() = default;

std::vector<double> NccSearch::valid(const std::vector<float> &templ) const {
    const size_t n = signal_.size();
    const size_t m = templ.size();
    if (m == 0 || m > n) return {};
    // A clip too long for this plan is searched through a temporary object, which copies and
    // transforms the signal again.
    if (plan_->nfft < n + m) return NccSearch(signal_, m).valid(templ);

    double mean = 0.0;
    for (float v : templ) mean += v;
    mean /= static_cast<double>(m);
    std::vector<kiss_fft_scalar> time(plan_->nfft, 0.0f);
    double energy = 0.0;
    for (size_t j = 0; j < m; ++j) {
        const double centred = templ[j] - mean;
        time[j] = static_cast<kiss_fft_scalar>(centred);
        energy += centred * centred;
    }
    const size_t count = n - m + 1;
    if (energy == 0.0) return std::vector<double>(count, 0.0);

    // Signal spectrum times the conjugate template spectrum: the inverse
    // transform at s is the sum of x[s + j] * t[j].
    const size_t bins = plan_->nfft / 2 + 1;
    std::vector<kiss_fft_cpx> spectrum(bins);
    kiss_fftr(plan_->forward.get(), time.data(), spectrum.data());
    for (size_t k = 0; k < bins; ++k) {
        const kiss_fft_cpx a = plan_->signal_spectrum[k];
        const kiss_fft_cpx b = spectrum[k];
        spectrum[k] = {a.r * b.r + a.i * b.i, a.i * b.r - a.r * b.i};
    }
    kiss_fftri(plan_->inverse.get(), spectrum.data(), time.data());

    // The inverse transform is unscaled and returns nfft times the sum.
    const double scale = 1.0 / static_cast<double>(plan_->nfft);
    const double floor = 0.25 * energy;
    const double md = static_cast<double>(m);
    std::vector<double> out(count);
    for (size_t s = 0; s < count; ++s) {
        const double sum = prefix_sum_[s + m] - prefix_sum_[s];
        const double squares = prefix_square_[s + m] - prefix_square_[s];
        // The floor also keeps the divisor positive where rounding in the subtraction would give
        // zero or less for a silent window.
        const double window_energy = std::max(squares - sum * sum / md, floor);
        const double corr = static_cast<double>(time[s]) * scale;
        out[s] = std::clamp(corr / std::sqrt(window_energy * energy), -1.0, 1.0);
    }
    return out;
}

std::vector<double> _ncc_valid(const std::vector<float> &x, const std::vector<float> &t) {
    return NccSearch(x, t.size()).valid(t);
}

} // namespace qv
