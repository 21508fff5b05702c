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
#include <QPointF>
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
    QString _active_device_label;  // display name of the active device profile
    // profile id -> channel stem ("ch05") -> hex colour
    QMap<QString, QMap<QString, QString>> _device_colors;

    // ---- label tables of device events (kept across songs) ----
    QMap<int, QString> _block_labels;  // block slot -> block name
    std::optional<std::vector<std::pair<QString, QString>>> _footswitch_labels;  // (number, menu label)
    std::optional<std::vector<std::pair<QString, QString>>> _scene_labels;       // (scene, menu label)
    std::optional<std::vector<std::pair<QString, QString>>> _device_profiles;    // (profile id, name)
    // profile id -> raw-message key -> the user's name; absent until set
    std::optional<QMap<QString, QMap<QString, QString>>> _raw_device_names;

    // ---- light cues of the top lane ----
    bool _snap_enabled = true;
    bool _fades_enabled = false;
    int _light_hovered_idx = -1;
    QString _light_hovered_edge;  // "move", "start", "end", "fade_in", "fade_out" or empty
    int _light_dragging_idx = -1;

    // ---- song trim and fades (display seconds; end 0: no end trim) ----
    double _trim_start_s = 0.0;
    double _trim_end_s = 0.0;
    double _trim_fade_in_s = 0.0;
    double _trim_fade_out_s = 0.0;
    QString _trim_drag_edge;   // "start", "end", "fade_in", "fade_out" or empty
    QString _trim_hover_edge;

    // ---- comp selection drag (source samples of that lane) and lane reorder ----
    int _comp_select_track_idx = -1;
    int64_t _comp_select_start_sample = 0;
    int64_t _comp_select_end_sample = 0;
    int _reorder_source_idx = -1;
    int _reorder_target_idx = -1;

    // ---- header hover: (lane index, control name) under the pointer ----
    std::optional<std::pair<int, QString>> _hovered_btn;

    // ---- colours ----
    QColor _playhead_color{QString::fromLatin1(Colors::PLAYHEAD)};
    QColor _cut_color{QString::fromLatin1(timeline::CUT_COLOR)};

    // ---- snapping ----
    std::vector<double> _snap_targets_user_ms;
    bool _transient_snap = false;

    // ---- editing: selection, tools and the gesture in progress ----
    int _selection_anchor_idx = -1;
    bool _nudge_transient_mode = false;
    // Copies of the marker records as last handed over, so a new hand-over
    // can tell which record each held index named.
    MarkerList _marker_snapshot;
    int64_t _time_shift_bar_samples = 0;
    // middle-button and plain pans; press positions as Qt reports them,
    // fractional on scaled displays
    std::optional<QPointF> _pan_anchor;
    std::pair<int64_t, int> _pan_scroll0{0, 0};
    bool _dragging = false;
    qreal _drag_start_x = 0;
    qreal _drag_start_y = 0;
    int64_t _drag_start_scroll_x = 0;
    int _drag_start_scroll_y = 0;
    // header press: reorder and channel strip
    bool _reorder_pending = false;
    bool _reorder_dragging = false;
    int _reorder_start_y = 0;
    int _reorder_drag_threshold = 8;
    std::optional<std::pair<QString, QPoint>> _pending_channel_open;
    // comp regions
    bool _comp_selecting = false;
    bool _comp_handle_dragging = false;
    int _comp_handle_track_idx = -1;
    int _comp_handle_region_idx = -1;
    QString _comp_handle_edge;
    // Time Shift
    int _shift_drag_idx = -1;
    qreal _shift_drag_start_x = 0;
    int64_t _shift_drag_orig_off = 0;
    // markers and the marquee
    int _dragging_marker_idx = -1;
    bool _marker_drag_started = false;
    std::optional<QPointF> _marker_click_pos;
    bool _marquee_pending = false;
    QString _marquee_mode = QStringLiteral("replace");
    // light cues
    QString _light_drag_edge;
    int64_t _light_drag_origin_ms = 0;
    int64_t _light_drag_origin_dur = 0;
    int64_t _light_drag_origin_fade = 0;
    qreal _light_drag_start_x = 0;
    // cuts
    int _cut_press_hit = -1;
    qreal _cut_press_x = 0;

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
