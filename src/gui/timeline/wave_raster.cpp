/*
 * Turns min/max columns into one-colour bar images and paints parts of them. columns_to_tiles
 * finds the gain, the rows of each bar and the joins for the whole window before it cuts tiles, so
 * a seam changes neither height nor shape; columns_to_qimage is the same work with one tile as
 * wide as the window. WaveImage stores no tile positions: draw adds up the widths, so the tiles
 * must stay in left-to-right order.
 */
#include "gui/timeline/wave_raster.h"

#include "core/util/rounding.h"
#include "core/util/simd_state.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

namespace qv {

int WaveImage::width() const {
    int w = 0;
    for (const QImage &t : tiles) w += t.width();
    return w;
}

void WaveImage::draw(QPainter &p, const QRectF &target, double src_x, double src_w) const {
    // Written as a negation so that a NaN width is turned away too, along with 0, which would
    // divide by zero below.
    if (tiles.empty() || !(src_w > 0.0)) return;
    const double scale = target.width() / src_w;
    const double src_end = src_x + src_w;
    // With two tiles of 100 px, src_x = 50, src_w = 100 and a target 200 wide, the scale is 2:
    // columns 50 to 100 of the first tile fill the left half, columns 0 to 50 of the second the
    // right half.
    double tile_x = 0.0;
    for (const QImage &t : tiles) {
        const double t0 = std::max(src_x, tile_x);
        const double t1 = std::min(src_end, tile_x + t.width());
        if (t1 > t0) {
            const QRectF dst(target.left() + (t0 - src_x) * scale, target.top(), (t1 - t0) * scale, target.height());
            p.drawImage(dst, t, QRectF(t0 - tile_x, 0, t1 - t0, t.height()));
        }
        tile_x += t.width();
        if (tile_x >= src_end) break;
    }
}

WaveImage columns_to_tiles(std::span<const float> mins, std::span<const float> maxs,
                           std::span<const uint8_t> valid, int height, QRgb rgba, int max_tile) {
    clear_upper_simd_state();
    // The shortest span sets the width, so spans of unequal length are not read past their end.
    const int width = static_cast<int>(std::min({mins.size(), maxs.size(), valid.size()}));
    WaveImage out;
    if (width <= 0 || height <= 0 || max_tile <= 0) return out;

    // Quiet windows are raised so that they stay readable; judged over this
    // window only.
    float peak = 0.001f;
    for (int c = 0; c < width; ++c)
        if (valid[c]) peak = std::max({peak, std::abs(mins[c]), std::abs(maxs[c])});
    // A peak of 0.4 gives 2.5, one of 0.1 is held at 4, and from 0.5 up nothing is raised. The
    // 0.001 floor keeps the division finite for silence.
    const double gain = peak < 0.5f ? std::min(1.0 / peak, 4.0) : 1.0;

    const double mid = height / 2.0;
    // For a height of 100, mid is 50 and scale 49, so 1.0 lands on row 1 and -1.0 on row 99.
    const double scale = height / 2.0 - 1.0;
    // Rows of each bar; an invalid column gets an empty range.
    std::vector<int> top(static_cast<size_t>(width), INT_MAX), bottom(static_cast<size_t>(width), INT_MIN);
    for (int c = 0; c < width; ++c) {
        if (!valid[c]) continue;
        const int t = std::clamp(round_half_even_int(mid - maxs[c] * gain * scale), 0, height - 1);
        int b = std::clamp(round_half_even_int(mid - mins[c] * gain * scale), 0, height - 1);
        // Adds a second row to a flat bar, except where its top is already the last row.
        b = std::max(b, std::min(t + 1, height - 1));
        top[c] = t;
        bottom[c] = b;
    }
    // Bars reach their right neighbour's rows as rasterised above (column
    // c + 1 is not yet joined when c reads it), so that neighbours touch.
    for (int c = 0; c + 1 < width; ++c) {
        // Rows 10 to 12 beside rows 20 to 25 become 10 to 25. A gap is not bridged.
        if (!valid[c] || !valid[c + 1]) continue;
        top[c] = std::min(top[c], top[c + 1]);
        bottom[c] = std::max(bottom[c], bottom[c + 1]);
    }

    const uint32_t colour = qPremultiply(rgba);
    for (int x0 = 0; x0 < width; x0 += max_tile) {
        const int w = std::min(max_tile, width - x0);
        QImage img(w, height, QImage::Format_ARGB32_Premultiplied);
        // One failed allocation gives up the whole window, so the caller sees a null image and not
        // a partial one.
        if (img.isNull()) return {};
        for (int y = 0; y < height; ++y) {
            auto *line = reinterpret_cast<uint32_t *>(img.scanLine(y));
            const int *tp = top.data() + x0;
            const int *bp = bottom.data() + x0;
            // A new QImage's pixels are uninitialised, so the transparent ones are written too. An
            // invalid column's INT_MAX top fails the test on every row.
            for (int x = 0; x < w; ++x) line[x] = (tp[x] <= y && y <= bp[x]) ? colour : 0u;
        }
        out.tiles.push_back(std::move(img));
    }
    return out;
}

QImage columns_to_qimage(std::span<const float> mins, std::span<const float> maxs,
                         std::span<const uint8_t> valid, int height, QRgb rgba) {
    const int width = static_cast<int>(std::min({mins.size(), maxs.size(), valid.size()}));
    WaveImage one = columns_to_tiles(mins, maxs, valid, height, rgba, std::max(1, width));
    return one.isNull() ? QImage() : one.tiles.front();
}

} // namespace qv
