#pragma once
// Pixel probes for screenshot tests: a screenshot test checks what a user
// would see (the theme colour where a control must be, nothing drawn outside
// its box), not only that a PNG was written.
#include "gui/timeline/paint_kit.h"

#include <QColor>
#include <QImage>
#include <QRect>
#include <functional>

namespace qv::test {

// The colour of a theme token, as the painters read it.
using ::qv::paint::token;

// The colour halfway between `a` and `b`.
inline QColor mix(const QColor &a, const QColor &b) {
    return QColor((a.red() + b.red()) / 2, (a.green() + b.green()) / 2, (a.blue() + b.blue()) / 2);
}

// `fg` at opacity `a` (0..1) over an opaque `bg`.
inline QColor over(const QColor &fg, double a, const QColor &bg) {
    return QColor::fromRgbF(float(fg.redF() * a + bg.redF() * (1 - a)), float(fg.greenF() * a + bg.greenF() * (1 - a)),
                            float(fg.blueF() * a + bg.blueF() * (1 - a)));
}

inline bool near_colour(const QColor &a, const QColor &b, int tolerance = 24) {
    const int dr = a.red() - b.red(), dg = a.green() - b.green(), db = a.blue() - b.blue();
    return dr * dr + dg * dg + db * db <= tolerance * tolerance;
}

inline int count_pixels(const QImage &img, const QRect &area, const std::function<bool(const QColor &)> &pick) {
    const QRect r = area.intersected(img.rect());
    int n = 0;
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x) n += pick(img.pixelColor(x, y)) ? 1 : 0;
    return n;
}

// Pixels of `area` near `colour`.
inline int count_near(const QImage &img, const QRect &area, const QColor &colour, int tolerance = 24) {
    return count_pixels(img, area, [&](const QColor &c) { return near_colour(c, colour, tolerance); });
}

// Pixels of `area` that are not the background: where something was drawn.
inline int count_drawn(const QImage &img, const QRect &area, const QColor &background, int tolerance = 6) {
    return count_pixels(img, area, [&](const QColor &c) { return !near_colour(c, background, tolerance); });
}

} // namespace qv::test
