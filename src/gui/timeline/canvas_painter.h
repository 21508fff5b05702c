#pragma once
// The canvas's own scene layers (background, the shade over the top lane
// band, the header column), a lane's placeholder and status text, and the
// overlays drawn over the cached scene at every paint (playhead, marquee).
// Reads the state only, so it paints into any QPainter.
#include "gui/timeline/canvas_state.h"

#include <QColor>
#include <QImage>
#include <QPainter>
#include <QRectF>

#include <optional>
#include <vector>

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

// Many thin vertical lines at whole-pixel columns, drawn in one pass: a row
// image repeated down the band (direct_fill.h). One full-height line or fill
// at a time costs the raster engine a thread hand-off each; hundreds of
// markers or ticks would cost more than the rest of the scene.
class ColumnStrip {
public:
    explicit ColumnStrip(int width);
    // `w` columns from `x` (whole pixels), `c` over what they already hold.
    void add(int x, int w, const QColor &c);
    // Fills all rows of (0, top) … (width, top + height).
    void draw(QPainter &p, double top, double height) const;
    bool empty() const { return empty_; }

private:
    QImage row_;
    bool empty_ = true;
};

// Layer 1: the vertical gradient over the widget, but for `covered` (what
// later layers fill opaquely over every pixel).
void _paint_background(QPainter &p, const CanvasState &s, const std::vector<QRect> &covered = {});
// Layer 5: black at alpha 100 over the top lane's band.
void _paint_top_band_shade(QPainter &p, const CanvasState &s, int band);
// Layer 13: the header column's fill, its edge line and the shadow right of it.
void _paint_header_column(QPainter &p, const CanvasState &s);
// "Loading..." (or the failure text) in a lane box without peaks.
void paint_lane_status(QPainter &p, const CanvasState &s, const TrackData &track, const QRectF &box);
// The animated placeholder of a lane still being separated, over `area`.
void _paint_loading_lane(QPainter &p, const TrackData &track, double phase, const QRectF &area);
// The playhead and the marquee over the scene; the whole-pixel x the
// playhead was drawn at, or none when it lies off the timeline area.
std::optional<int> _paint_dynamic_overlays(QPainter &p, const CanvasState &s);

} // namespace qv::paint
