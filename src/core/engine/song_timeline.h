#pragma once
// The song timeline a clock runs on: the song layer (the manual markers with
// the normalisation inside) and the tempo ratio after it, with the map they
// make in the clock's own unit. One immutable value, shared by the engines,
// their stream and the window; copying it copies two pointers.
#include "core/model/warp_marker.h"
#include "core/timing/warp_map.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace qv {

struct SongTimeline {
    double tempo_ratio = 1.0;
    std::shared_ptr<const std::vector<WarpMarker>> layer;  // null: no song markers
    // Song time -> clock time, in units of `rate` per second (an engine's
    // frames, or ms at 1000); null: the identity.
    std::shared_ptr<const WarpMap> map;

    static SongTimeline make(double tempo_ratio, std::vector<WarpMarker> layer, double rate);
    // The same timing with its map in units of `rate` per second.
    SongTimeline at_rate(double rate) const { return make(tempo_ratio, markers(), rate); }
    const std::vector<WarpMarker> &markers() const;

    // The same song timing: the map follows from it at any one rate.
    bool operator==(const SongTimeline &o) const { return tempo_ratio == o.tempo_ratio && markers() == o.markers(); }
};

// A move of the clock onto a timeline: with `keep_place` it goes on from
// the song time it had reached, else it stays where it stands. `tag` names
// the move to whoever reports which one the clock took last (0: none).
struct TimelineMove {
    SongTimeline to;
    bool keep_place = true;
    uint64_t tag = 0;
};

// Time `t` on timeline `from` as the time of the same song time on `to`,
// both maps in one unit: where the clock, a guide cue or a seek lands when
// the clock moves between them, and where the window draws what it hears.
// Allocates nothing (the audio callback uses it).
double place_on(const SongTimeline &from, const SongTimeline &to, double t);

} // namespace qv
