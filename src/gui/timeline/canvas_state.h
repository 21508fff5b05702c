#pragma once
// Everything the timeline canvas knows, as plain data: the lanes, the view
// (zoom, scroll, lane height, playhead, pre-roll), the song layer and the
// warp anchors, and the tool flags the anchor and lane rules read. No widget
// is needed to hold or test it; the widget mirrors its size into it.
//
// Field names follow the canvas's documented state. Groups owned by later
// layers (markers, guide clips, cuts, trim, gestures) add their fields here.
#include "core/model/tempo_normalization.h"
#include "core/model/warp_marker.h"
#include "core/timing/warp_map.h"
#include "core/model/song_cut.h"
#include "core/util/json.h"
#include "gui/theme/theme.h"
#include "gui/timeline/canvas_constants.h"
#include "gui/timeline/lane_model.h"

#include <QColor>
#include <QMap>
#include <QPoint>
#include <QSet>
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace qv {

// The workbench's marker list in its dictionary form.
using MarkerList = std::vector<ojson>;
using MapPtr = std::shared_ptr<const WarpMap>;

struct CanvasState {
    CanvasState() = default;
    CanvasState(const CanvasState &) = delete;
    CanvasState &operator=(const CanvasState &) = delete;

    // ---- lanes ----
    std::vector<std::unique_ptr<TrackData>> _tracks;
    // The workbench's own list (set_markers keeps it, clear empties it in
    // place); points at own_markers until one is handed over.
    MarkerList *_markers = &own_markers;
    MarkerList own_markers;
    std::vector<GuideRegion> _guide_regions;
    int64_t _total_samples = 0;  // timeline length from song time 0
    int _sample_rate = 44100;    // rate of the audio added or swapped in last

    // ---- view ----
    int widget_width = 0;  // mirrored from the widget
    int widget_height = 0;
    double _samples_per_pixel = 2000.0;
    double _spp_min = 1.0;
    double _spp_max = 20000.0;
    int64_t _scroll_x = 0;  // display samples
    int _scroll_y = 0;      // px
    int _track_height = 80;
    int _track_gap = 1;
    int _min_track_height = 20;
    int _max_track_height = 400;
    int64_t _playhead_samples = 0;  // display samples
    int64_t _negative_time_offset_samples = 0;
    bool _guide_track_visible = true;
    bool _guide_track_muted = false;

    // ---- song layer ----
    std::vector<WarpMarker> _song_warp_markers;  // absolute ms
    MapPtr _song_warp_map;
    double _song_tempo = 1.0;
    std::vector<NormalizedTick> _tempo_norm_ticks;
    std::vector<WarpMarker> _tempo_norm_markers;
    QString _tempo_norm_exempt_id;  // empty: no exempt lane
    bool _tempo_norm_view = false;
    MapPtr _song_disp_map_manual;  // song layer without normalisation; null = identity
    MapPtr _song_disp_map;         // full song layer; null = identity
    int64_t _disp_epoch = 0;

    // ---- warp group ----
    std::vector<WarpMarker> _group_markers;  // absolute ms
    MapPtr _group_warp_map;
    QSet<QString> _warp_group_member_ids;
    QString _warp_group_reference_id;

    // ---- tools and anchor drags ----
    bool _cut_mode = false;
    bool _time_shift_mode = false;
    bool _song_warp_mode = false;
    bool _warp_group_mode = false;
    bool _trim_mode = false;
    bool _warp_engine_on = false;
    bool _warp_ui_enabled = false;  // per-stem anchor editing
    int _warp_drag_track = -1;
    int _warp_drag_marker = -1;
    int _song_warp_drag = -1;
    int _group_warp_drag = -1;

    // ---- song cuts (user ms) and the seam fades they are drawn with ----
    std::vector<SongCut> _song_cuts;
    int _hovered_cut_idx = -1;
    bool _cut_drag_active = false;  // a cut being drawn
    int64_t _cut_drag_start_ms = 0;
    int64_t _cut_drag_cur_ms = 0;
    int64_t _cut_fade_out_ms = 0;
    int64_t _cut_fade_in_ms = 0;
    int64_t _cut_crossfade_ms = 30;
    bool _cut_bake_pending_visual = false;  // the audible cut is still rendering
    double _cut_spinner_angle = 0.0;        // degrees

    // ---- marquee selection (widget points) ----
    bool _marquee_active = false;
    std::optional<QPoint> _marquee_start;
    std::optional<QPoint> _marquee_cur;

    // ---- editor mode and marker filters ----
    struct AvailableMode {
        QString mode;
        QString profile;  // empty for none
        QSet<QString> owned_types;
    };
    QString _editor_mode = QStringLiteral("guide");
    QString _active_device_profile;
    QSet<QString> _active_owned_types;
    std::vector<AvailableMode> _available_modes;
    bool _show_other_markers = false;
    QString _top_track_mode = QStringLiteral("guide");
    QSet<int> _selected_marker_indices;
    int _hovered_marker_idx = -1;
    // profile id -> channel stem ("ch05") -> hex colour
    QMap<QString, QMap<QString, QString>> _device_colors;

    // ---- header hover: (lane index, control name) under the pointer ----
    std::optional<std::pair<int, QString>> _hovered_btn;

    // ---- colours ----
    QColor _playhead_color{QString::fromLatin1(Colors::PLAYHEAD)};
    QColor _cut_color{QString::fromLatin1(timeline::CUT_COLOR)};

    // ---- snapping ----
    std::vector<double> _snap_targets_user_ms;
    bool _transient_snap = false;

    // ---- repaint ----
    bool _scene_dirty = true;
    std::optional<int> _drawn_playhead_x;  // where the playhead was last drawn

    TrackData *find_track(const QString &track_id) const;
    int track_index(const QString &track_id) const;
    int track_count() const { return static_cast<int>(_tracks.size()); }
};

inline TrackData *CanvasState::find_track(const QString &track_id) const {
    for (const auto &t : _tracks)
        if (t->track_id == track_id) return t.get();
    return nullptr;
}

inline int CanvasState::track_index(const QString &track_id) const {
    for (int i = 0; i < track_count(); ++i)
        if (_tracks[i]->track_id == track_id) return i;
    return -1;
}

} // namespace qv
