#pragma once
// Overlays of the warp, tempo-normalisation, trim and comp tools: per lane
// (comp regions, warp handles, the shade of lanes outside the warp group,
// the comp sub-lane) and over the whole timeline.
#include "gui/timeline/scene_context.h"

#include <QColor>
#include <QFont>
#include <QPainter>

#include <optional>

namespace qv::paint {

// Fixed colours of these overlays.
inline const QColor TRACK_WARP_COLOR(255, 196, 0);
inline const QColor SONG_WARP_COLOR(45, 212, 191);
inline const QColor GROUP_WARP_COLOR(255, 149, 0);
inline const QString GROUP_CAPTION = QStringLiteral("Warp group - members move, the rest stay fixed");

// Height of the drift strip of the tempo-normalisation view.
inline constexpr int STRIP_H = 76;
// y of a drift of d ms on a strip scaled to +-scale ms: late above the zero line.
double _drift_y(double drift_ms, double scale_ms);
QColor _drift_color(double drift_ms);
// The drift strip's caption for these ticks.
QString tempo_norm_caption(const std::vector<NormalizedTick> &ticks);

// "m:ss.s" of a trim time; negative seconds count as 0.
QString _fmt_song_time(double seconds);
// The canvas font at 8 pt.
QFont _trim_label_font(const QFont &canvas_font);
// Left edge of a trim value label `w` px wide beside a handle at x: right of
// it (or left), flipped to the other side when it would leave the timeline.
double trim_label_left(double x, double w, bool right_side, int width);

// Outline colour of a lane's comp regions: red in mute mode, else amber.
QColor comp_region_color(const TrackData &track);
// y of the drop line of a lane reorder drag; none while no drag has a target.
std::optional<int> reorder_line_y(const CanvasState &s);

// Scene layers 3a to 3d, for lane `index` at y (sub_y: its sub-lane).
void _paint_comp_regions_overlay(QPainter &p, const CanvasState &s, int index, int y);
void _paint_warp_markers(QPainter &p, const CanvasState &s, int index, int y);
void _paint_group_fixed_overlay(QPainter &p, const CanvasState &s, int index, int y);
void _paint_subtrack_waveform(QPainter &p, SceneContext &ctx, int index, int sub_y);
// Scene layer 4: a comp selection being dragged, when one is active.
void _paint_comp_selection(QPainter &p, const CanvasState &s);
// Scene layers 9 to 12.
void _paint_song_warp_markers(QPainter &p, const CanvasState &s);
void _paint_group_warp_markers(QPainter &p, const CanvasState &s);
void _paint_tempo_norm_overlay(QPainter &p, const CanvasState &s);
void _paint_song_trim_overlay(QPainter &p, const CanvasState &s);
// Scene layer 16: where a lane being reordered would drop, when a reorder
// drag with a target is on.
void _paint_reorder_indicator(QPainter &p, const CanvasState &s);

} // namespace qv::paint
