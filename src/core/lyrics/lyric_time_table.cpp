#include "core/lyrics/lyric_time_table.h"

#include <algorithm>
#include <cmath>

namespace qv {

LyricTimeTable LyricTimeTable::build(double lyric_duration_ms, double vocal_offset_ms, double padding_ms,
                                     const UserToDisplay &to_display) {
    LyricTimeTable t;
    const double end = std::isfinite(lyric_duration_ms) ? std::max(1000.0, lyric_duration_ms) : 1000.0;
    t.raw_.resize(POINTS);
    for (int i = 0; i < POINTS; ++i) t.raw_[size_t(i)] = end * i / (POINTS - 1);
    t.raw_.back() = end;

    bool mapped = bool(to_display);
    if (mapped) {
        t.disp_.reserve(POINTS);
        for (double r : t.raw_) {
            const std::optional<double> d = to_display(r + vocal_offset_ms);
            if (!d || !std::isfinite(*d)) {
                mapped = false;
                break;
            }
            t.disp_.push_back(*d);
        }
    }
    if (!mapped) {
        t.disp_.clear();
        for (double r : t.raw_) t.disp_.push_back(r + vocal_offset_ms + padding_ms);
    }
    for (size_t i = 1; i < t.disp_.size(); ++i) t.disp_[i] = std::max(t.disp_[i], t.disp_[i - 1]);
    return t;
}

namespace {

// y at x in the knots (xs non-decreasing), end values held; on a flat run of
// xs the last knot of the run is taken.
double interpolate_table(const std::vector<double> &xs, const std::vector<double> &ys, double x) {
    if (xs.empty()) return x;
    if (!(x > xs.front())) {
        // At or before the start: the last knot equal to the first x.
        const auto eq = std::upper_bound(xs.begin(), xs.end(), xs.front());
        return x < xs.front() ? ys.front() : ys[size_t(eq - xs.begin()) - 1];
    }
    const auto hi = std::upper_bound(xs.begin(), xs.end(), x);
    if (hi == xs.end()) return ys.back();
    const size_t j = size_t(hi - xs.begin());
    const size_t i = j - 1;
    if (xs[i] == x) return ys[i];
    const double f = (x - xs[i]) / (xs[j] - xs[i]);
    return ys[i] + f * (ys[j] - ys[i]);
}

} // namespace

double LyricTimeTable::raw_to_disp(double raw_ms) const { return interpolate_table(raw_, disp_, raw_ms); }

double LyricTimeTable::disp_to_raw(double disp_ms) const { return interpolate_table(disp_, raw_, disp_ms); }

} // namespace qv
