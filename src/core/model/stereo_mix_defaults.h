#pragma once
// Smart defaults of the stereo rehearsal mixes (which stems the band plays
// live), their reconciliation with the current stems, and mix file names.
#include "core/model/bus_routing.h"
#include "core/model/song_model.h"
#include "core/model/stereo_mix.h"

#include <QString>
#include <optional>

namespace qv {

// Role "Click", or a file name containing "click" or "count".
bool is_click_like(const TrackModel &track);
// A bus muted in the routing or whose name contains "live".
bool is_live_bus(const BusRoutingConfig *routing, int bus);
bool routes_to_live_bus(const TrackModel &track, const BusRoutingConfig *routing);
// The routing saved by the Bus Routing panel; Grouped when unset or empty;
// nothing when it cannot be read.
std::optional<BusRoutingConfig> load_current_routing();

// Click left; muted or live-bus stems nowhere; the rest right.
StemSend infer_band_send(const TrackModel &track, const BusRoutingConfig *routing);
StereoMixDef build_band_mix(const SongModel &song, bool has_guide = true,
                            const BusRoutingConfig *routing = nullptr);
StereoMixDef build_full_mix(const SongModel &song, bool has_guide = true);
StereoMixConfig build_default_config(const SongModel &song, bool has_guide = true,
                                     const BusRoutingConfig *routing = nullptr);
// Adds sends for new stems (and the guide), drops sends of removed stems;
// existing sends are kept as the user set them.
void sync_config_with_song(StereoMixConfig &config, const SongModel &song, bool has_guide = true,
                           const BusRoutingConfig *routing = nullptr);

QString default_output_folder(const QString &exports_dir, const SongModel &song);
QString safe_mix_filename(const QString &title, const QString &mix_name, const QString &extension);

} // namespace qv
