/*
 * Builds and layers piecewise-linear time maps, then renders audio through them. A map is two
 * parallel lists of rising knots, with no knots meaning identity, and its end segments extend
 * without limit on both sides. Markers, ratios and offsets each become a small map, and these are
 * chained in order into one. For rendering, the map is cut into runs of constant slope, each run
 * is stretched by its own ratio, and the results are joined end to end.
 */
#include "core/timing/warp_map.h"

#include "core/timing/time_stretch.h"
#include "core/util/rounding.h"

#include <algorithm>
#include <cmath>

namespace qv {

namespace {

constexpr double kIdentityEps = 1e-9;
// Slopes this close are one: float noise of a knot far from the stem.
constexpr double kSameSlope = 1e-7;

double clamp_ratio(double r) { return std::clamp(r, MIN_RATIO, MAX_RATIO); }

// Only exactly equal values are merged. Near-equal ones survive here and are left to from_knots,
// which drops a knot whose output does not rise.
std::vector<double> sorted_unique(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    return v;
}

} // namespace

// The knots must already ascend in both lists, since map() and inverse() find their segment by
// binary search.
WarpMap::WarpMap(std::vector<double> xs, std::vector<double> ys)
    : xs_(std::move(xs)), ys_(std::move(ys)) {
    const size_t n = std::min(xs_.size(), ys_.size());
    xs_.resize(n);
    ys_.resize(n);
}

WarpMap WarpMap::from_knots(std::vector<std::pair<double, double>> knots) {
    // NaN would break the sort's ordering; such knots carry no position anyway.
    std::erase_if(knots, [](const auto &k) {
        return !std::isfinite(k.first) || !std::isfinite(k.second);
    });
    std::sort(knots.begin(), knots.end());
    std::vector<double> xs, ys;
    xs.reserve(knots.size());
    ys.reserve(knots.size());
    for (const auto &[x, y] : knots) {
        // Strict growth on both axes keeps the map invertible and its segment divisions away from
        // zero. From (0,0), (10,10), (10,12), (20,9), (30,30) the first, second and last remain:
        // the third repeats x, and the fourth falls back in y.
        if (xs.empty() || (x > xs.back() && y > ys.back())) {
            xs.push_back(x);
            ys.push_back(y);
        }
    }
    return WarpMap(std::move(xs), std::move(ys));
}

double WarpMap::slope(std::ptrdiff_t segment) const {
    const auto n = static_cast<std::ptrdiff_t>(xs_.size());
    if (n < 2) return 1.0;
    // Out-of-range segments use the nearest real one. A single knot never gets this far: it has
    // slope 1, which makes the map a pure shift.
    const std::ptrdiff_t i = std::clamp<std::ptrdiff_t>(segment, 0, n - 2);
    const double dx = xs_[i + 1] - xs_[i];
    if (!(dx > 0.0)) return 1.0;
    return (ys_[i + 1] - ys_[i]) / dx;
}

double WarpMap::map(double x) const {
    if (xs_.empty()) return x;
    if (x <= xs_.front()) return ys_.front() + (x - xs_.front()) * slope(0);
    const auto last = static_cast<std::ptrdiff_t>(xs_.size()) - 1;
    if (x >= xs_.back()) return ys_.back() + (x - xs_.back()) * slope(last - 1);
    // Both ends are handled above, so x lies strictly between the outer knots and knot i + 1
    // exists.
    const auto i = std::upper_bound(xs_.begin(), xs_.end(), x) - xs_.begin() - 1;
    return ys_[i] + (x - xs_[i]) * (ys_[i + 1] - ys_[i]) / (xs_[i + 1] - xs_[i]);
}

std::vector<double> WarpMap::map_array(std::span<const double> xs) const {
    std::vector<double> out(xs.begin(), xs.end());
    if (xs_.empty()) return out;
    for (double &v : out) v = map(v);
    return out;
}

double WarpMap::inverse(double y) const {
    if (xs_.empty()) return y;
    if (y <= ys_.front()) {
        const double s = slope(0);
        // A flat end segment has no unique inverse, so its end knot is returned instead of
        // dividing by zero. from_knots cannot produce one, but the two-list constructor can.
        return s == 0.0 ? xs_.front() : xs_.front() + (y - ys_.front()) / s;
    }
    const auto last = static_cast<std::ptrdiff_t>(ys_.size()) - 1;
    if (y >= ys_.back()) {
        const double s = slope(last - 1);
        return s == 0.0 ? xs_.back() : xs_.back() + (y - ys_.back()) / s;
    }
    const auto i = std::upper_bound(ys_.begin(), ys_.end(), y) - ys_.begin() - 1;
    return xs_[i] + (y - ys_[i]) * (xs_[i + 1] - xs_[i]) / (ys_[i + 1] - ys_[i]);
}

WarpMap WarpMap::then(const WarpMap &outer) const {
    if (is_identity() && outer.is_identity()) return identity();
    std::vector<double> inputs = xs_;
    inputs.reserve(xs_.size() + outer.xs_.size());
    // The outer map's knots are positions in this map's output, so they are pulled back to this
    // map's input before sampling. If this map doubles time, an outer knot at 100 becomes an input
    // knot at 50; without it the combined map would miss that bend.
    for (double k : outer.xs_) inputs.push_back(inverse(k));
    inputs = sorted_unique(std::move(inputs));
    std::vector<std::pair<double, double>> knots;
    knots.reserve(inputs.size());
    for (double x : inputs) knots.emplace_back(x, outer.map(map(x)));
    return from_knots(std::move(knots));
}

WarpMap build_stem_map(const std::vector<WarpMarker> &markers, double sample_rate) {
    if (markers.empty()) return WarpMap::identity();
    // Frames per millisecond: at 44100 Hz, a marker at 1000 ms falls on frame 44100. At rate 1000
    // the factor is 1.
    const double s = sample_rate / 1000.0;
    std::vector<std::pair<double, double>> knots;
    knots.reserve(markers.size() + 2);
    for (const auto &m : markers) knots.emplace_back(m.source_ms * s, m.dest_ms * s);
    // Guards go outside the outermost knots that survive sanitising: a
    // dropped duplicate at either end must not tilt the slope beyond it.
    const WarpMap kept = WarpMap::from_knots(std::move(knots));
    if (kept.is_identity()) return kept;
    const double guard = sample_rate * 3600.0;
    std::vector<std::pair<double, double>> guarded;
    guarded.reserve(kept.xs().size() + 2);
    // Moving x and y by the same amount gives slope 1 outside the markers. With 1000 -> 1000 and
    // 2000 -> 3000 in ms, the time 5000 maps to 6000; extending the last segment's slope of 2
    // would give 9000.
    guarded.emplace_back(kept.xs().front() - guard, kept.ys().front() - guard);
    for (size_t i = 0; i < kept.xs().size(); ++i) guarded.emplace_back(kept.xs()[i], kept.ys()[i]);
    guarded.emplace_back(kept.xs().back() + guard, kept.ys().back() + guard);
    return WarpMap::from_knots(std::move(guarded));
}

WarpMap uniform_map(double ratio) {
    double r = std::isfinite(ratio) ? ratio : 1.0;
    r = clamp_ratio(r);
    if (std::abs(r - 1.0) < kIdentityEps) return WarpMap::identity();
    // Two knots are enough, because the single segment extends both ways.
    return WarpMap::from_knots({{0.0, 0.0}, {1.0, r}});
}

WarpMap shift_map(double delta) {
    if (std::abs(delta) < kIdentityEps) return WarpMap::identity();
    return WarpMap::from_knots({{0.0, delta}, {1.0, 1.0 + delta}});
}

WarpMap compose_output_map(const std::vector<WarpMarker> &stem_markers, double stem_ratio,
                           double offset_ms, const std::vector<WarpMarker> &song_markers,
                           double tempo_ratio, double sample_rate) {
    const double s = sample_rate / 1000.0;
    // The song layer is built apart and applied last. The stem's offset is added before it, so the
    // offset is itself warped and scaled by the song's tempo, while the stem's own ratio leaves it
    // untouched.
    const WarpMap song = build_stem_map(song_markers, sample_rate).then(uniform_map(tempo_ratio));
    return build_stem_map(stem_markers, sample_rate)
        .then(uniform_map(stem_ratio))
        .then(shift_map(offset_ms * s))
        .then(song);
}

WarpMap song_time_map(const std::vector<WarpMarker> &song_markers, double tempo_ratio) {
    return build_stem_map(song_markers, 1000.0).then(uniform_map(tempo_ratio));
}

std::vector<WarpMarker> merge_marker_layers(const std::vector<WarpMarker> &inner,
                                            const std::vector<WarpMarker> &outer) {
    if (inner.empty()) return outer;
    if (outer.empty()) return inner;
    const WarpMap inner_map = build_stem_map(inner, 1000.0);
    const WarpMap outer_map = build_stem_map(outer, 1000.0);
    std::vector<double> xs;
    xs.reserve(inner.size() + outer.size());
    for (const auto &m : inner) xs.push_back(m.source_ms);
    // Outer markers sit on the inner map's output, so their source positions are taken back
    // through it. With inner 1000 -> 1200 and outer 2200 -> 2500, the outer marker goes to 2000
    // and the merged list is 1000 -> 1500, 2000 -> 2500.
    for (const auto &m : outer) xs.push_back(inner_map.inverse(m.source_ms));
    xs = sorted_unique(std::move(xs));
    std::vector<WarpMarker> merged;
    merged.reserve(xs.size());
    // Guard knots are left out of the list because build_stem_map adds its own when the merged
    // markers are used.
    for (double x : xs) merged.push_back({x, outer_map.map(inner_map.map(x))});
    return merged;
}

std::vector<WarpMarker> group_markers_to_stem(const std::vector<WarpMarker> &group_markers,
                                              double visual_offset_ms) {
    std::vector<WarpMarker> out;
    out.reserve(group_markers.size());
    for (const auto &m : group_markers)
        out.push_back({m.source_ms - visual_offset_ms, m.dest_ms - visual_offset_ms});
    return out;
}

double local_ratio(const WarpMap &map, double x) {
    // A knot inside the one-unit step yields the average of the slopes on its two sides.
    return clamp_ratio(map.map(x + 1.0) - map.map(x));
}

std::vector<WarpPiece> warp_pieces(int64_t frames, const WarpMap &map) {
    if (frames <= 0) return {};
    const auto n = static_cast<double>(frames);
    std::vector<double> splits{0.0, n};
    for (double k : map.breakpoints())
        if (k > 0.0 && k < n) splits.push_back(k);
    splits = sorted_unique(std::move(splits));
    // A knot where the slope goes on unchanged is no split: the ratio of
    // the run up to it against the one after it, both from long spans.
    std::vector<double> kept{splits.front()};
    // Only inner knots are tested; 0 and the frame count stay as outer edges whatever the slope
    // does.
    for (size_t i = 1; i + 1 < splits.size(); ++i) {
        const double a = kept.back(), k = splits[i], b = splits[i + 1];
        const double left = (map.map(k) - map.map(a)) / (k - a);
        const double right = (map.map(b) - map.map(k)) / (b - k);
        if (std::abs(left - right) > kSameSlope * std::max(1.0, std::abs(left))) kept.push_back(k);
    }
    kept.push_back(splits.back());

    std::vector<WarpPiece> pieces;
    for (size_t i = 0; i + 1 < kept.size(); ++i) {
        const double a = kept[i], b = kept[i + 1];
        // Neighbours round the same shared edge, so the pieces cover the source with no gap or
        // overlap. A run that rounds to no frames is skipped without breaking this.
        const int64_t ia = round_half_even_i64(a), ib = round_half_even_i64(b);
        if (ib <= ia) continue;
        // Dividing the exact output span by the rounded frame count makes up for the moved edges.
        // A run 0..100.4 at slope 1.5 spans 150.6 output frames; over 100 source frames that is
        // ratio 1.506, unless the clamp alters it.
        pieces.push_back({ia, ib, clamp_ratio((map.map(b) - map.map(a)) / static_cast<double>(ib - ia))});
    }
    return pieces;
}

bool pieces_shift_only(const std::vector<WarpPiece> &pieces) {
    // An empty list counts as shift-only.
    return std::all_of(pieces.begin(), pieces.end(),
                       [](const WarpPiece &p) { return std::abs(p.ratio - 1.0) <= kIdentityEps; });
}

bool same_pieces(const std::vector<WarpPiece> &a, const std::vector<WarpPiece> &b) {
    // Lists of different lengths compare unequal. Frame edges must match exactly, while ratios may
    // differ by the float noise that kSameSlope allows.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const WarpPiece &x, const WarpPiece &y) {
        return x.begin == y.begin && x.end == y.end && std::abs(x.ratio - y.ratio) <= kSameSlope * x.ratio;
    });
}

std::vector<float> render_warp(std::span<const float> samples, int channels, const WarpMap &map,
                               int sample_rate, bool transient) {
    // An identity map returns the input unchanged, including any incomplete last frame.
    if (channels < 1 || samples.empty() || map.is_identity())
        return {samples.begin(), samples.end()};
    return render_warp(samples, channels, warp_pieces(static_cast<int64_t>(samples.size()) / channels, map),
                       sample_rate, transient);
}

std::vector<float> render_warp(std::span<const float> samples, int channels, const std::vector<WarpPiece> &pieces,
                               int sample_rate, bool transient) {
    if (channels < 1 || samples.empty() || pieces.empty()) return {samples.begin(), samples.end()};
    // One piece (a stem at one speed) is its stretch as it is: no second
    // buffer of the whole stem to fill and fault in.
    if (pieces.size() == 1) {
        const WarpPiece &p = pieces.front();
        return stretch_offline(samples.subspan(static_cast<size_t>(p.begin) * channels,
                                               static_cast<size_t>(p.end - p.begin) * channels),
                               channels, p.ratio, sample_rate, transient, 0.0);
    }
    // Adds up the expected piece lengths, rounded as stretch_offline rounds them, so that
    // appending need not reallocate. It sets capacity only; the result's size comes from what the
    // stretches return.
    size_t total = 0;
    for (const WarpPiece &p : pieces)
        total += static_cast<size_t>(round_half_even_i64(static_cast<double>(p.end - p.begin) * p.ratio)) * channels;
    std::vector<float> out;
    out.reserve(total);
    for (const WarpPiece &p : pieces) {
        const auto piece = samples.subspan(static_cast<size_t>(p.begin) * channels,
                                           static_cast<size_t>(p.end - p.begin) * channels);
        const std::vector<float> stretched =
            stretch_offline(piece, channels, p.ratio, sample_rate, transient, 0.0);
        // Pieces are appended in list order with no cross-fade, so the list must be in source
        // order and a smooth join relies on each stretch starting and ending on its piece's own
        // edges.
        out.insert(out.end(), stretched.begin(), stretched.end());
    }
    return out;
}

} // namespace qv
