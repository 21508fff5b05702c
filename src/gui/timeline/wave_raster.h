#pragma once
// Waveform columns to a transparent one-colour image, and the cached
// waveform image of a lane or guide clip. Rasterising writes pixels straight
// into the image's memory (no QPainter), so it runs on any thread.
#include "core/dsp/wave_columns.h"

#include <QImage>
#include <QPainter>
#include <QRectF>

#include <span>
#include <vector>

namespace qv {

// A rendered window: one image, or side by side several of at most
// MAX_RASTER_PX each when the window is wider than that.
struct WaveImage {
    std::vector<QImage> tiles;

    bool isNull() const { return tiles.empty(); }
    int width() const;
    int height() const { return tiles.empty() ? 0 : tiles.front().height(); }
    // Draws the part from x = src_x of width src_w (image pixels, all rows)
    // into `target`, across tile seams. Smoothing is the painter's.
    void draw(QPainter &p, const QRectF &target, double src_x, double src_w) const;
};

// Columns to an image of width_px x height: quiet windows raised up to x4,
// each valid column a bar between its min and max (at least two rows),
// neighbouring bars joined. Null for a width or height of 0.
// Premultiplied ARGB32; `rgba` is the colour at full opacity.
QImage columns_to_qimage(std::span<const float> mins, std::span<const float> maxs,
                         std::span<const uint8_t> valid, int height, QRgb rgba);
// The same image cut into tiles of at most `max_tile` px, left to right;
// gain and joining are judged over the whole window.
WaveImage columns_to_tiles(std::span<const float> mins, std::span<const float> maxs,
                           std::span<const uint8_t> valid, int height, QRgb rgba, int max_tile);

} // namespace qv
