#pragma once
// Zero-mean normalised cross-correlation of short clips over a long signal
// (a rendered guide track), computed through a real FFT so a whole track is
// searched at once. The signal's spectrum is made once and shared by every
// clip searched in it.
#include <cstddef>
#include <memory>
#include <vector>

namespace qv {

class NccSearch {
public:
    // Clips up to `max_template` samples can be searched without a new plan.
    NccSearch(std::vector<float> signal, size_t max_template);
    ~NccSearch();
    NccSearch(const NccSearch &) = delete;
    NccSearch &operator=(const NccSearch &) = delete;

    // One value in -1..1 for every start 0 .. n - m: the correlation with the
    // zero-mean template over the square root of (window energy about its
    // own mean, floored at a quarter of the template's energy, times the
    // template's energy). The floor keeps a mostly silent signal from
    // inflating the value between clips. Empty for an empty template or one
    // longer than the signal; all 0 for a constant template.
    std::vector<double> valid(const std::vector<float> &templ) const;

private:
    struct Plan;
    std::vector<float> signal_;
    std::vector<double> prefix_sum_;     // running sums of the signal
    std::vector<double> prefix_square_;  // and of its squares
    std::unique_ptr<Plan> plan_;
};

std::vector<double> _ncc_valid(const std::vector<float> &x, const std::vector<float> &t);

} // namespace qv
