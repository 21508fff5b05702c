#pragma once
// One stem of a song with its mix and edit parameters. A track is identified
// by its id alone, so it stays the same track across edits and copies.
#include "core/model/extra_bars.h"
#include "core/model/song_cut.h"
#include "core/model/track_role.h"
#include "core/model/warp_marker.h"
#include "core/util/json.h"

#include <QHash>
#include <QString>
#include <array>
#include <functional>
#include <optional>
#include <vector>

namespace qv {

struct TrackModel {
    QString filepath;
    QString filename;  // lane name; also the key of per-track song-details overrides
    TrackRole role = TrackRole::OTHER;
    int bus_id = 0;
    qint64 duration_ms = 0;
    qint64 initial_offset_ms = 0;  // may be negative
    qint64 click_align_adjust_ms = 0;
    QString id;
    bool mute = false;
    bool is_solo = false;  // not saved
    double volume_db = 0.0;
    double pan = 0.0;
    std::array<double, 4> eq_gains{0.0, 0.0, 0.0, 0.0};  // LO, LM, HM, HI
    bool keep = false;
    bool comp_enabled = false;
    QString comp_mode = QStringLiteral("keep");  // "keep" or "mute"
    std::vector<CompRegion> comp_regions;        // sorted by start
    std::optional<ExtraBarEdit> extra_bar;
    bool double_time = false;
    double stretch_ratio = 1.0;
    std::vector<WarpMarker> warp_markers;

    TrackModel(QString filepath, QString filename, TrackRole role, int bus_id);

    // stretch x tempo ratio, clamped to MIN_RATIO..MAX_RATIO.
    double effective_ratio(double tempo_ratio = 1.0) const;

    // Comp regions, timeline ms, inclusive ends. A new region absorbs every
    // region it overlaps (touching ones stay separate).
    void add_comp_region(qint64 start_ms, qint64 end_ms);
    void remove_comp_region_at(qint64 t);
    bool is_in_comp_region(qint64 t) const;
    std::optional<CompRegion> get_comp_region_at(qint64 t) const;

    // Track entry of the project state file.
    ojson to_dict() const;
    // Lenient: missing keys take the defaults, an unknown role is Other, a
    // missing id keeps a fresh one, EQ gains are padded or cut to four.
    static TrackModel from_dict(const ojson &d);

    bool operator==(const TrackModel &o) const { return id == o.id; }
};

inline size_t qHash(const TrackModel &t, size_t seed = 0) { return qHash(t.id, seed); }

} // namespace qv

template <>
struct std::hash<qv::TrackModel> {
    size_t operator()(const qv::TrackModel &t) const noexcept { return qHash(t.id); }
};
