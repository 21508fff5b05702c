/*
 * Builds a song timeline and carries times from one to another, going back through the first map
 * to song time and out through the second.
 */
#include "core/engine/song_timeline.h"

namespace qv {

SongTimeline SongTimeline::make(double tempo_ratio, std::vector<WarpMarker> layer, double rate) {
    static const std::vector<WarpMarker> none;
    SongTimeline t;
    t.tempo_ratio = tempo_ratio;
    t.map = std::make_shared<const WarpMap>(compose_output_map(none, 1.0, 0.0, layer, tempo_ratio, rate));
    // Moved from only now, as the map above is composed from it.
    t.layer = std::make_shared<const std::vector<WarpMarker>>(std::move(layer));
    return t;
}

double place_on(const SongTimeline &from, const SongTimeline &to, double t) {
    const double song = from.map ? from.map->inverse(t) : t;
    return to.map ? to.map->map(song) : song;
}

const std::vector<WarpMarker> &SongTimeline::markers() const {
    static const std::vector<WarpMarker> none;
    return layer ? *layer : none;
}

} // namespace qv
