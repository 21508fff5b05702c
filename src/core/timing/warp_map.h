#pragma once
// Monotonic piecewise-linear time maps and the functions that layer stem warp,
// stem stretch, stem offset, song warp and song tempo into one map per stem.
// Maps are immutable values: share them freely between threads.
#include "core/model/warp_marker.h"

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace qv {

class WarpMap {
public:
    WarpMap() = default;
    // A map over exactly these knots (no sanitising); the longer sequence is
    // cut to the length of the shorter one.
    WarpMap(std::vector<double> xs, std::vector<double> ys);

    static WarpMap identity() { return WarpMap(); }
    // Sorted by x then y; keeps a knot only when both its x and its y are
    // strictly above the last kept knot, so the earliest knot wins.
    // Non-finite knots are dropped.
    static WarpMap from_knots(std::vector<std::pair<double, double>> knots);

    bool is_identity() const { return xs_.empty(); }
    double map(double x) const;
    std::vector<double> map_array(std::span<const double> xs) const;
    double inverse(double y) const;
    const std::vector<double> &breakpoints() const { return xs_; }
    const std::vector<double> &xs() const { return xs_; }
    const std::vector<double> &ys() const { return ys_; }
    // This map followed by `outer`; the result carries both maps' breakpoints.
    WarpMap then(const WarpMap &outer) const;

    bool operator==(const WarpMap &) const = default;

private:
    double slope(std::ptrdiff_t segment) const;

    std::vector<double> xs_;
    std::vector<double> ys_;
};

// Source frame -> destination frame. Guard knots one hour outside the
// outermost kept markers give slope 1 beyond them. Sample rate 1000 builds
// the same map in milliseconds.
WarpMap build_stem_map(const std::vector<WarpMarker> &markers, double sample_rate);
WarpMap uniform_map(double ratio);
WarpMap shift_map(double delta);

// Source frame of a stem's prepared audio -> output frame:
// stem markers, stem ratio, offset, then song markers and tempo ratio.
WarpMap compose_output_map(const std::vector<WarpMarker> &stem_markers, double stem_ratio,
                           double offset_ms, const std::vector<WarpMarker> &song_markers,
                           double tempo_ratio, double sample_rate);

// Absolute song ms -> output ms (song markers then tempo ratio).
WarpMap song_time_map(const std::vector<WarpMarker> &song_markers, double tempo_ratio);

// One marker list whose map equals `inner` followed by `outer`.
std::vector<WarpMarker> merge_marker_layers(const std::vector<WarpMarker> &inner,
                                            const std::vector<WarpMarker> &outer);

// A warp group's anchors in one member stem's content coordinates.
std::vector<WarpMarker> group_markers_to_stem(const std::vector<WarpMarker> &group_markers,
                                              double visual_offset_ms);

// map(x + 1) - map(x), clamped to MIN_RATIO .. MAX_RATIO.
double local_ratio(const WarpMap &map, double x);

// One stretch of a render: source frames [begin, end) at one ratio.
struct WarpPiece {
    int64_t begin = 0, end = 0;
    double ratio = 1.0;
    bool operator==(const WarpPiece &) const = default;
};

// The stretches a render of `frames` source frames through `map` is made
// of, one per run of constant slope: a knot where the slope goes on as it
// was (an offset's, a uniform tempo's) splits nothing, so the pieces, and
// the render, do not depend on where the map places the stem.
std::vector<WarpPiece> warp_pieces(int64_t frames, const WarpMap &map);
// Whether the pieces leave every frame at ratio 1 (the map only moves the stem).
bool pieces_shift_only(const std::vector<WarpPiece> &pieces);
// Whether two renders' pieces give the same samples.
bool same_pieces(const std::vector<WarpPiece> &a, const std::vector<WarpPiece> &b);

// Plays interleaved float samples (`channels` per frame) through a frame-domain
// map, one stretch per constant-ratio segment. The result's first frame
// belongs at output frame map(0).
std::vector<float> render_warp(std::span<const float> samples, int channels, const WarpMap &map,
                               int sample_rate = 44100, bool transient = false);
// The same for pieces already worked out from the map.
std::vector<float> render_warp(std::span<const float> samples, int channels, const std::vector<WarpPiece> &pieces,
                               int sample_rate = 44100, bool transient = false);

} // namespace qv
