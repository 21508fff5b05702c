#pragma once
// Painting of the canvas's base layers: the background, each lane's box with
// its placeholder animation, its status text or its audio's extent, the
// header column, and the playhead overlay. Reads the state only, so it can
// paint into any QPainter (a widget, an offscreen image).
#include "gui/timeline/canvas_state.h"

#include <QColor>
#include <QPainter>
#include <QRectF>

#include <optional>

namespace qv::paint {

// Shown on a lane whose peaks could not be built.
inline const QString PEAKS_FAILED_TEXT = QStringLiteral("Waveform could not be drawn");
inline const QString LOADING_TEXT = QStringLiteral("Loading...");

// The lane's waveform colour: muted, comp-keep grey, else the lane colour.
QColor _track_wave_rgba(const TrackData &track);
// What a lane without peaks says instead of its waveform (empty when it has peaks).
QString lane_status_text(const TrackData &track);
// The lane box of lane `index`: right of the header column, lane height.
QRectF lane_box(const CanvasState &s, int index);

// Everything under the playhead: background, lanes, header column.
void paint_scene(QPainter &p, const CanvasState &s, double loading_phase);
// The animated placeholder of a lane still being separated, over `area`.
void _paint_loading_lane(QPainter &p, const TrackData &track, double phase, const QRectF &area);
// The playhead over the scene; the whole-pixel x it was drawn at, or none
// when it lies off the timeline area.
std::optional<int> paint_dynamic_overlays(QPainter &p, const CanvasState &s);

} // namespace qv::paint
