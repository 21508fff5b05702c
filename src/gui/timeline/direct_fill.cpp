#include "gui/timeline/direct_fill.h"

#include <QPaintEngine>
#include <QPainterPath>
#include <QRegion>
#include <QRgba64>
#include <QTransform>

#include <algorithm>
#include <array>
#include <climits>
#include <functional>
#include <map>
#include <cmath>
#include <optional>
#include <vector>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace qv::paint {

namespace {

// x·a/255 per channel, rounded as the raster engine rounds.
inline uint byte_mul(uint x, uint a) {
    uint t = (x & 0xff00ffu) * a;
    t = (t + ((t >> 8) & 0xff00ffu) + 0x800080u) >> 8;
    t &= 0xff00ffu;
    x = ((x >> 8) & 0xff00ffu) * a;
    x = x + ((x >> 8) & 0xff00ffu) + 0x800080u;
    x &= 0xff00ff00u;
    return x | t;
}

inline void blend(uint &dst, uint src) { dst = src + byte_mul(dst, qAlpha(~src)); }

// `n` pixels from `dst`, each with `src` over it (the same rounding as blend()).
void blend_run(uint *dst, int n, uint src) {
    const uint ia = qAlpha(~src);
    if (ia == 0) {
        std::fill(dst, dst + n, src);
        return;
    }
    int i = 0;
#ifdef __SSE2__
    const __m128i zero = _mm_setzero_si128();
    const __m128i alpha = _mm_set1_epi16(static_cast<short>(ia));
    const __m128i half = _mm_set1_epi16(0x80);
    const __m128i colour = _mm_set1_epi32(static_cast<int>(src));
    auto mul = [&](__m128i x) {
        const __m128i t = _mm_mullo_epi16(x, alpha);
        return _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(t, _mm_srli_epi16(t, 8)), half), 8);
    };
    for (; i + 4 <= n; i += 4) {
        const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i *>(dst + i));
        const __m128i m = _mm_packus_epi16(mul(_mm_unpacklo_epi8(d, zero)), mul(_mm_unpackhi_epi8(d, zero)));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + i), _mm_add_epi8(m, colour));
    }
#endif
    for (; i < n; ++i) blend(dst[i], src);
}

// `src[i]` over `dst[i]` for `n` pixels (the same rounding as blend()).
void blend_pixels(uint *dst, const uint *src, int n) {
    int i = 0;
#ifdef __SSE2__
    const __m128i zero = _mm_setzero_si128();
    const __m128i half = _mm_set1_epi16(0x80);
    const __m128i full = _mm_set1_epi32(255);
    auto mul = [&](__m128i x, __m128i a) {
        const __m128i t = _mm_mullo_epi16(x, a);
        return _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(t, _mm_srli_epi16(t, 8)), half), 8);
    };
    for (; i + 4 <= n; i += 4) {
        const __m128i sp = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + i));
        const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i *>(dst + i));
        // Each pixel's 255 - alpha in the four 16-bit lanes of its channels.
        __m128i ia = _mm_sub_epi32(full, _mm_srli_epi32(sp, 24));
        ia = _mm_or_si128(ia, _mm_slli_epi32(ia, 16));
        const __m128i lo = mul(_mm_unpacklo_epi8(d, zero), _mm_unpacklo_epi32(ia, ia));
        const __m128i hi = mul(_mm_unpackhi_epi8(d, zero), _mm_unpackhi_epi32(ia, ia));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + i), _mm_add_epi8(_mm_packus_epi16(lo, hi), sp));
    }
#endif
    for (; i < n; ++i) blend(dst[i], src[i]);
}

inline uint coverage(double fraction) { return static_cast<uint>(std::lround(std::clamp(fraction, 0.0, 1.0) * 255.0)); }

// The painter's pixels when they may be written here: a premultiplied image
// on the raster engine, source-over at full opacity, no rotation, and at most
// a clip rectangle on whole device pixels.
struct Target {
    uchar *bits = nullptr;
    qsizetype bpl = 0;
    QTransform t;
    QRect clip;  // device pixels
};

bool whole(double v) { return std::abs(v - std::round(v)) < 1e-6; }

// The pixels of a device rectangle whose four edges lie on whole pixels;
// none when an edge falls between pixels.
std::optional<QRect> whole_pixels(const QRectF &d) {
    if (!whole(d.left()) || !whole(d.top()) || !whole(d.right()) || !whole(d.bottom())) return std::nullopt;
    return QRect(QPoint(int(std::lround(d.left())), int(std::lround(d.top()))),
                 QPoint(int(std::lround(d.right())) - 1, int(std::lround(d.bottom())) - 1));
}

std::optional<Target> target(QPainter &p) {
    QPaintDevice *d = p.device();
    if (!p.isActive() || !d || d->devType() != QInternal::Image || !p.paintEngine() ||
        p.paintEngine()->type() != QPaintEngine::Raster)
        return std::nullopt;
    auto *img = static_cast<QImage *>(d);
    if (img->format() != QImage::Format_ARGB32_Premultiplied) return std::nullopt;
    if (p.compositionMode() != QPainter::CompositionMode_SourceOver || p.opacity() != 1.0) return std::nullopt;
    Target tg;
    tg.t = p.deviceTransform();
    if (tg.t.type() > QTransform::TxScale) return std::nullopt;
    tg.clip = img->rect();
    if (p.hasClipping()) {
        const std::optional<QRect> b = whole_pixels(tg.t.mapRect(p.clipBoundingRect()));
        if (!b || p.clipRegion().rectCount() != 1) return std::nullopt;
        tg.clip &= *b;
    }
    if (tg.clip.isEmpty()) return std::nullopt;
    // The engine paints into this very buffer; reading it const keeps the
    // image from detaching away from the painter.
    tg.bits = const_cast<uchar *>(static_cast<const QImage *>(img)->constBits());
    tg.bpl = img->bytesPerLine();
    return tg;
}

uint premultiplied(const QColor &c) { return qPremultiply(c.rgba64()).toArgb32(); }

uint *row_at(const Target &tg, int y) { return reinterpret_cast<uint *>(tg.bits + y * tg.bpl); }

// Blends the pixels of device rectangle `d` that lie in columns [x0, x1)
// and rows [y0, y1), each by the part of it `d` covers.
void fill_device_part(const Target &tg, const QRectF &d, uint src, int x0, int x1, int y0, int y1) {
    if (x1 <= x0 || y1 <= y0) return;
    std::vector<double> cover_x(static_cast<size_t>(x1 - x0));
    std::vector<uint> part(cover_x.size());
    for (int x = x0; x < x1; ++x) {
        const size_t i = static_cast<size_t>(x - x0);
        cover_x[i] = std::min(x + 1.0, d.right()) - std::max(static_cast<double>(x), d.left());
        part[i] = byte_mul(src, coverage(cover_x[i]));
    }
    // The columns the rectangle covers whole: one run between the edge columns.
    int f0 = x0;
    while (f0 < x1 && cover_x[static_cast<size_t>(f0 - x0)] < 1.0) ++f0;
    int f1 = f0;
    while (f1 < x1 && cover_x[static_cast<size_t>(f1 - x0)] >= 1.0) ++f1;
    for (int y = y0; y < y1; ++y) {
        const double cover_y = std::min(y + 1.0, d.bottom()) - std::max(static_cast<double>(y), d.top());
        uint *row = row_at(tg, y);
        if (cover_y >= 1.0) {
            for (int x = x0; x < f0; ++x) blend(row[x], part[static_cast<size_t>(x - x0)]);
            blend_run(row + f0, f1 - f0, src);
            for (int x = f1; x < x1; ++x) blend(row[x], part[static_cast<size_t>(x - x0)]);
        } else {
            for (int x = x0; x < x1; ++x)
                blend(row[x], byte_mul(src, coverage(cover_x[static_cast<size_t>(x - x0)] * cover_y)));
        }
    }
}

// `r` (logical) filled with `src` on the target.
void fill_rect_on(const Target &tg, const QRectF &r, uint src) {
    if (qAlpha(src) == 0) return;
    const QRectF d = tg.t.mapRect(r.normalized());
    const int x0 = std::max(tg.clip.left(), static_cast<int>(std::floor(d.left())));
    const int x1 = std::min(tg.clip.right() + 1, static_cast<int>(std::ceil(d.right())));
    const int y0 = std::max(tg.clip.top(), static_cast<int>(std::floor(d.top())));
    const int y1 = std::min(tg.clip.bottom() + 1, static_cast<int>(std::ceil(d.bottom())));
    fill_device_part(tg, d, src, x0, x1, y0, y1);
}

// ---- convex polygons: each pixel by the area of the polygon inside it ----

// A convex polygon of a few points; clipping adds at most one per cut.
struct Poly {
    std::array<QPointF, 72> pts;
    size_t n = 0;
    void push_back(const QPointF &q) {
        if (n < pts.size()) pts[n++] = q;
    }
    size_t size() const { return n; }
    bool empty() const { return n == 0; }
    const QPointF &operator[](size_t i) const { return pts[i]; }
    const QPointF *begin() const { return pts.data(); }
    const QPointF *end() const { return pts.data() + n; }
};

// The part of `in` on the kept side of x = c (keep_above: x >= c) or y = c.
Poly clip_half(const Poly &in, bool vertical, double c, bool keep_above) {
    Poly out;
    if (in.empty()) return out;
    auto coord = [&](const QPointF &q) { return vertical ? q.x() : q.y(); };
    auto inside = [&](const QPointF &q) { return keep_above ? coord(q) >= c : coord(q) <= c; };
    for (size_t i = 0; i < in.size(); ++i) {
        const QPointF &a = in[i];
        const QPointF &b = in[(i + 1) % in.size()];
        const bool ia = inside(a), ib = inside(b);
        if (ia) out.push_back(a);
        if (ia != ib) {
            const double f = (c - coord(a)) / (coord(b) - coord(a));
            out.push_back(a + (b - a) * f);
        }
    }
    return out;
}

double area(const Poly &poly) {
    double s = 0;
    for (size_t i = 0; i < poly.size(); ++i) {
        const QPointF &a = poly[i];
        const QPointF &b = poly[(i + 1) % poly.size()];
        s += a.x() * b.y() - b.x() * a.y();
    }
    return std::abs(s) / 2.0;
}

bool convex(const Poly &poly) {
    int sign = 0;
    for (size_t i = 0; i < poly.size(); ++i) {
        const QPointF &a = poly[i];
        const QPointF &b = poly[(i + 1) % poly.size()];
        const QPointF &c = poly[(i + 2) % poly.size()];
        const double z = (b.x() - a.x()) * (c.y() - b.y()) - (b.y() - a.y()) * (c.x() - b.x());
        if (std::abs(z) < 1e-12) continue;
        const int s = z > 0 ? 1 : -1;
        if (sign != 0 && s != sign) return false;
        sign = s;
    }
    return true;
}

// The polygon's pixels in device rows [row0, row1).
void fill_device_convex(const Target &tg, const Poly &poly, uint src, int row0 = INT_MIN, int row1 = INT_MAX) {
    double top = poly[0].y(), bottom = poly[0].y();
    for (const QPointF &q : poly) {
        top = std::min(top, q.y());
        bottom = std::max(bottom, q.y());
    }
    const int y0 = std::max({tg.clip.top(), static_cast<int>(std::floor(top)), row0});
    const int y1 = std::min({tg.clip.bottom() + 1, static_cast<int>(std::ceil(bottom)), row1});
    const int cx0 = tg.clip.left(), cx1 = tg.clip.right() + 1;
    for (int y = y0; y < y1; ++y) {
        const Poly band = clip_half(clip_half(poly, false, y, true), false, y + 1.0, false);
        if (band.size() < 3) continue;
        double lo = band[0].x(), hi = band[0].x();
        for (const QPointF &q : band) {
            lo = std::min(lo, q.x());
            hi = std::max(hi, q.x());
        }
        const int ox0 = std::max(cx0, static_cast<int>(std::floor(lo)));
        const int ox1 = std::min(cx1, static_cast<int>(std::ceil(hi)));
        // Where the band's upper and lower edges are both flat (its top and
        // bottom edges, the band being convex) every column holds the band's
        // full height: whole pixels in a band a row tall.
        double band_top = y + 1.0, band_bottom = y;
        for (const QPointF &q : band) {
            band_top = std::min(band_top, q.y());
            band_bottom = std::max(band_bottom, q.y());
        }
        double t0 = hi, t1 = lo, b0 = hi, b1 = lo;
        for (const QPointF &q : band) {
            if (q.y() == band_top) t0 = std::min(t0, q.x()), t1 = std::max(t1, q.x());
            if (q.y() == band_bottom) b0 = std::min(b0, q.x()), b1 = std::max(b1, q.x());
        }
        int fx0 = std::max(ox0, static_cast<int>(std::ceil(std::max(t0, b0))));
        int fx1 = std::min(ox1, static_cast<int>(std::floor(std::min(t1, b1))));
        if (fx1 < fx0) fx0 = fx1 = ox1;
        const uint flat_cov = coverage(band_bottom - band_top);
        const uint flat = flat_cov == 255 ? src : byte_mul(src, flat_cov);
        uint *row = row_at(tg, y);
        auto partial = [&](int x) {
            const double a = area(clip_half(clip_half(band, true, x, true), true, x + 1.0, false));
            const uint cov = coverage(a);
            if (cov) blend(row[x], cov == 255 ? src : byte_mul(src, cov));
        };
        // ox0 <= fx0 <= fx1 <= ox1 by construction.
        for (int x = ox0; x < fx0; ++x) partial(x);
        if (flat_cov) blend_run(row + fx0, fx1 - fx0, flat);
        for (int x = fx1; x < ox1; ++x) partial(x);
    }
}

// Clipping adds at most two points to a band of a polygon of this many.
constexpr qsizetype MAX_POINTS = 64;

// The device polygon of `polygon` when it is one this file can fill: convex,
// of 3 to MAX_POINTS distinct points.
std::optional<Poly> device_convex(const Target &tg, const QPolygonF &polygon) {
    if (polygon.size() < 3 || polygon.size() > MAX_POINTS) return std::nullopt;
    Poly poly;
    for (const QPointF &q : polygon)
        if (poly.empty() || tg.t.map(q) != poly[poly.size() - 1]) poly.push_back(tg.t.map(q));
    if (poly.size() > 1 && poly[0] == poly[poly.size() - 1]) --poly.n;
    if (poly.size() < 3 || !convex(poly)) return std::nullopt;
    return poly;
}

// False when the painter must fill it itself.
bool fill_convex_on(const Target &tg, const QPolygonF &polygon, uint src) {
    const std::optional<Poly> poly = device_convex(tg, polygon);
    if (!poly) return false;
    if (qAlpha(src) != 0 && area(*poly) > 0) fill_device_convex(tg, *poly, src);
    return true;
}

// A rounded rectangle: the rows between its corners are a plain rectangle's;
// only the corner rows need the polygon. False when the painter must fill it.
bool fill_rounded_on(const Target &tg, const QPainterPath &path, const QRectF &r, double radius, uint src) {
    const std::optional<Poly> poly = device_convex(tg, path.toFillPolygon());
    if (!poly) return false;
    if (qAlpha(src) == 0 || area(*poly) <= 0) return true;
    const QRectF d = tg.t.mapRect(r.normalized());
    const double ry = std::min(radius, r.height() / 2) * std::abs(tg.t.m22());
    // Whole rows inside the straight part of both sides.
    const int mid0 = static_cast<int>(std::ceil(d.top() + ry)), mid1 = static_cast<int>(std::floor(d.bottom() - ry));
    if (mid1 <= mid0) {
        fill_device_convex(tg, *poly, src);
        return true;
    }
    fill_device_convex(tg, *poly, src, INT_MIN, mid0);
    const int x0 = std::max(tg.clip.left(), static_cast<int>(std::floor(d.left())));
    const int x1 = std::min(tg.clip.right() + 1, static_cast<int>(std::ceil(d.right())));
    fill_device_part(tg, d, src, x0, x1, std::max(tg.clip.top(), mid0), std::min(tg.clip.bottom() + 1, mid1));
    fill_device_convex(tg, *poly, src, mid1, INT_MAX);
    return true;
}

// What the painter drew once into a clear image (a stroke of a box, a
// dashed line): runs of touched pixels per row, from the image's top left
// corner. Lane and header boxes and full-height lines sit on whole device
// pixels and repeat from lane to lane and frame to frame; the painter's
// stroke of a long outline costs far more than blending what it touched.
struct Stamp {
    struct Run {
        int y, x, n;
        size_t first;
    };
    std::vector<Run> runs;
    std::vector<uint> px;
};

// The stamp under `key`, made on first use: `draw` paints in logical
// coordinates, on a painter of the target's scale, over device rectangle
// `area`. The same key must give the same pixels at any whole device shift.
const Stamp &stamp(const Target &tg, const std::vector<double> &key, const QRect &area,
                   const std::function<void(QPainter &)> &draw) {
    thread_local std::map<std::vector<double>, Stamp> cache;
    if (const auto it = cache.find(key); it != cache.end()) return it->second;
    if (cache.size() >= 64) cache.clear();
    Stamp st;
    QImage img(area.size(), QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    {
        QPainter sp(&img);
        sp.setTransform(QTransform(tg.t.m11(), 0, 0, tg.t.m22(), tg.t.dx() - area.left(), tg.t.dy() - area.top()));
        draw(sp);
    }
    for (int y = 0; y < img.height(); ++y) {
        const auto *row = reinterpret_cast<const uint *>(img.constScanLine(y));
        for (int x = 0; x < img.width();) {
            if (!row[x]) {
                ++x;
                continue;
            }
            const int x0 = x;
            while (x < img.width() && row[x]) ++x;
            st.runs.push_back({y, x0, x - x0, st.px.size()});
            st.px.insert(st.px.end(), row + x0, row + x);
        }
    }
    return cache.emplace(key, std::move(st)).first->second;
}

// The stamp's pixels over the target, its top left corner at device (ox, oy).
void blend_stamp(const Target &tg, const Stamp &st, int ox, int oy) {
    for (const Stamp::Run &run : st.runs) {
        const int y = oy + run.y;
        if (y < tg.clip.top() || y > tg.clip.bottom()) continue;
        const int x0 = std::max(tg.clip.left(), ox + run.x), x1 = std::min(tg.clip.right() + 1, ox + run.x + run.n);
        uint *row = row_at(tg, y);
        const uint *src = st.px.data() + run.first - (ox + run.x);
        for (int x = x0; x < x1; ++x) blend(row[x], src[x]);
    }
}

std::vector<double> pen_key(const QPen &pen) {
    std::vector<double> k{static_cast<double>(pen.color().rgba()), pen.widthF(), static_cast<double>(pen.style()),
                          static_cast<double>(pen.capStyle()), static_cast<double>(pen.joinStyle()),
                          pen.miterLimit(), pen.dashOffset(), pen.isCosmetic() ? 1.0 : 0.0,
                          static_cast<double>(pen.brush().style())};
    if (pen.style() == Qt::CustomDashLine)
        for (const qreal d : pen.dashPattern()) k.push_back(d);
    return k;
}

// False when the box is not on whole device pixels (the painter strokes it).
bool stroke_rounded_on(const Target &tg, const QRectF &r, double radius, double w, const QColor &c,
                       QPainter::RenderHints hints) {
    const QRectF d = tg.t.mapRect(r);
    if (!whole(d.left()) || !whole(d.top()) || !(w > 0)) return false;
    // Boxes of the same size, outline and colour give the same pixels at any
    // whole device position.
    const int margin = static_cast<int>(std::ceil(w * std::max(std::abs(tg.t.m11()), std::abs(tg.t.m22())))) + 2;
    const QRect area(static_cast<int>(std::lround(d.left())) - margin, static_cast<int>(std::lround(d.top())) - margin,
                     static_cast<int>(std::ceil(d.width())) + 2 * margin + 1,
                     static_cast<int>(std::ceil(d.height())) + 2 * margin + 1);
    const std::vector<double> key{0, r.width(), r.height(), radius, w, tg.t.m11(), tg.t.m22(),
                                  static_cast<double>(c.rgba()), static_cast<double>(hints.toInt())};
    const Stamp &st = stamp(tg, key, area, [&](QPainter &sp) {
        sp.setRenderHints(hints);
        QPainterPath path;
        path.addRoundedRect(r, radius, radius);
        sp.strokePath(path, QPen(c, w));
    });
    blend_stamp(tg, st, area.left(), area.top());
    return true;
}

} // namespace

void direct_fill_rect(QPainter &p, const QRectF &r, const QColor &c) {
    if (const std::optional<Target> tg = target(p)) fill_rect_on(*tg, r, premultiplied(c));
    else p.fillRect(r, c);
}

void direct_fill_convex(QPainter &p, const QPolygonF &polygon, const QColor &c) {
    const std::optional<Target> tg = target(p);
    if (tg && fill_convex_on(*tg, polygon, premultiplied(c))) return;
    p.save();
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    p.drawPolygon(polygon);
    p.restore();
}

void direct_fill_rounded_rect(QPainter &p, const QRectF &r, double radius, const QColor &c) {
    QPainterPath path;
    path.addRoundedRect(r, radius, radius);
    const std::optional<Target> tg = target(p);
    if (!tg || !fill_rounded_on(*tg, path, r, radius, premultiplied(c))) p.fillPath(path, c);
}

void direct_rounded_box(QPainter &p, const QRectF &r, double radius, const QColor &fill, const QColor &line,
                        double line_width) {
    const std::optional<Target> tg = target(p);
    QPainterPath path;
    path.addRoundedRect(r, radius, radius);
    const bool filled = fill.isValid() && fill.alpha() > 0, stroked = line.isValid() && line_width > 0;
    const bool fill_done = !filled || (tg && fill_rounded_on(*tg, path, r, radius, premultiplied(fill)));
    if (!fill_done) p.fillPath(path, fill);
    if (stroked && (!tg || !stroke_rounded_on(*tg, r, radius, line_width, line, p.renderHints())))
        p.strokePath(path, QPen(line, line_width));
}

void direct_vertical_line(QPainter &p, int x, int y0, int y1) {
    const std::optional<Target> tg = target(p);
    const QPen pen = p.pen();
    const double dx = tg ? x * tg->t.m11() + tg->t.dx() : 0.0;
    if (!tg || !whole(dx) || pen.style() == Qt::NoPen || pen.brush().style() != Qt::SolidPattern) {
        p.drawLine(x, y0, x, y1);
        return;
    }
    // Lines of one pen, length and height give the same pixels in any whole
    // device column.
    const int X = static_cast<int>(std::lround(dx));
    const int margin =
        static_cast<int>(std::ceil(std::max(1.0, pen.widthF()) * std::max(std::abs(tg->t.m11()), std::abs(tg->t.m22())))) + 2;
    const double top = std::min(y0, y1) * tg->t.m22() + tg->t.dy(), bottom = std::max(y0, y1) * tg->t.m22() + tg->t.dy();
    const QRect area(X - margin, static_cast<int>(std::floor(top)) - margin, 2 * margin + 1,
                     static_cast<int>(std::ceil(bottom) - std::floor(top)) + 2 * margin + 1);
    std::vector<double> key{1, static_cast<double>(y0), static_cast<double>(y1), tg->t.m11(), tg->t.m22(), tg->t.dy(),
                            static_cast<double>(p.renderHints().toInt())};
    const std::vector<double> pk = pen_key(pen);
    key.insert(key.end(), pk.begin(), pk.end());
    const QPainter::RenderHints hints = p.renderHints();
    const Stamp &st = stamp(*tg, key, area, [&](QPainter &sp) {
        sp.setRenderHints(hints);
        sp.setPen(pen);
        sp.drawLine(x, y0, x, y1);
    });
    blend_stamp(*tg, st, area.left(), area.top());
}

void direct_line(QPainter &p, const QPointF &a, const QPointF &b, double width, const QColor &c,
                 Qt::PenCapStyle cap) {
    const QPointF d = b - a;
    const double len = std::hypot(d.x(), d.y());
    const std::optional<Target> tg =
        width > 0 && len > 0 && cap != Qt::RoundCap ? target(p) : std::optional<Target>();
    if (tg) {
        // The stroke's outline: the segment widened to both sides, and
        // lengthened by half the width at each end for a square cap.
        const QPointF u = d / len;
        const QPointF n(-u.y() * width / 2.0, u.x() * width / 2.0);
        const QPointF ext = cap == Qt::SquareCap ? u * (width / 2.0) : QPointF();
        const QPointF s = a - ext, e = b + ext;
        if (a.x() == b.x() || a.y() == b.y()) {
            fill_rect_on(*tg, QRectF(s + n, e - n), premultiplied(c));
            return;
        }
        if (fill_convex_on(*tg, QPolygonF({s + n, e + n, e - n, s - n}), premultiplied(c))) return;
    }
    p.save();
    p.setPen(QPen(c, width, Qt::SolidLine, cap));
    p.drawLine(a, b);
    p.restore();
}

void direct_fill_gradient(QPainter &p, const QRectF &r, const QBrush &brush, const std::vector<QRect> &covered) {
    const std::optional<Target> tg = target(p);
    const auto *g = brush.style() == Qt::LinearGradientPattern ? static_cast<const QLinearGradient *>(brush.gradient())
                                                               : nullptr;
    const bool down = g && g->start().x() == g->finalStop().x();
    const bool across = g && g->start().y() == g->finalStop().y();
    const std::optional<QRect> pixels = tg ? whole_pixels(tg->t.mapRect(r.normalized())) : std::nullopt;
    if (!pixels || !(down || across) || g->coordinateMode() != QGradient::LogicalMode || !brush.transform().isIdentity()) {
        p.fillRect(r, brush);
        return;
    }
    const QRect area = *pixels & tg->clip;
    if (area.isEmpty()) return;
    const int x0 = area.left(), x1 = area.right() + 1, y0 = area.top(), y1 = area.bottom() + 1;
    // One column (or row) of the fill, painted by the painter itself at the
    // same device positions; every pixel of a column (row) takes its value.
    QImage line(down ? 1 : x1 - x0, down ? y1 - y0 : 1, QImage::Format_ARGB32_Premultiplied);
    line.fill(Qt::transparent);
    {
        QPainter lp(&line);
        lp.setRenderHints(p.renderHints());
        lp.setTransform(QTransform(tg->t.m11(), 0, 0, tg->t.m22(), tg->t.dx() - x0, tg->t.dy() - y0));
        lp.fillRect(r, brush);
    }
    const auto *px = reinterpret_cast<const uint *>(line.constBits());
    // The whole device pixels of what is painted over opaquely later.
    std::vector<QRect> skip;
    for (const QRect &c : covered) {
        const QRectF dc = tg->t.mapRect(QRectF(c));
        const QRect inner(QPoint(static_cast<int>(std::ceil(dc.left() - 1e-6)), static_cast<int>(std::ceil(dc.top() - 1e-6))),
                          QPoint(static_cast<int>(std::floor(dc.right() + 1e-6)) - 1,
                                 static_cast<int>(std::floor(dc.bottom() + 1e-6)) - 1));
        if (!inner.isEmpty()) skip.push_back(inner);
    }
    std::sort(skip.begin(), skip.end(), [](const QRect &a, const QRect &b) { return a.left() < b.left(); });
    for (int y = y0; y < y1; ++y) {
        uint *row = row_at(*tg, y);
        if (down) {
            int x = x0;
            for (const QRect &c : skip) {
                if (y < c.top() || y > c.bottom() || c.right() < x) continue;
                if (c.left() >= x1) break;
                if (c.left() > x) blend_run(row + x, c.left() - x, px[y - y0]);
                x = std::max(x, c.right() + 1);
            }
            if (x < x1) blend_run(row + x, x1 - x, px[y - y0]);
        } else {
            for (int x = x0; x < x1; ++x)
                if (px[x - x0]) blend(row[x], px[x - x0]);
        }
    }
}

void draw_rising_polyline(QPainter &p, const QPolygonF &points) {
    // Points per band: few enough that a band's outline stays cheap.
    constexpr qsizetype BAND_POINTS = 32;
    const QTransform t = p.deviceTransform();
    const QPen pen = p.pen();
    const double scale = t.m11();
    const double pen_px = pen.isCosmetic() ? std::max(1.0, pen.widthF()) : pen.widthF() * scale;
    bool banded = points.size() > BAND_POINTS && t.type() <= QTransform::TxScale && scale > 0 &&
                  t.m22() > 0 && pen.style() == Qt::SolidLine && pen_px > 1.0;
    for (qsizetype i = 1; banded && i < points.size(); ++i) banded = points[i].x() >= points[i - 1].x();
    if (!banded) {
        p.drawPolyline(points);
        return;
    }
    // How far beyond its end points' columns a segment's stroke may reach:
    // caps and joins (a miter up to its limit), and a pixel for the edge.
    const bool miter = pen.joinStyle() == Qt::MiterJoin || pen.joinStyle() == Qt::SvgMiterJoin;
    const double reach = (pen_px * (1.0 + (miter ? pen.miterLimit() : 0.0)) + 2.0) / scale;
    const auto dev_x = [&](double x) { return x * scale + t.dx(); };
    const auto log_x = [&](double X) { return (X - t.dx()) / scale; };
    const qsizetype n = points.size();
    const double top = -1e6, height = 2e6;  // the clip cuts columns only
    // The bands' edges, all checked before any band is drawn: an edge that is
    // not a whole device column (a fractional scale) means drawing the line
    // whole instead, and nothing may have been drawn by then.
    std::vector<std::pair<double, double>> bands;
    double left_dev = std::floor(dev_x(points[0].x() - reach)) - 1;
    const double end_dev = std::ceil(dev_x(points[n - 1].x() + reach)) + 1;
    qsizetype next = BAND_POINTS;
    while (left_dev < end_dev) {
        double right_dev = next < n ? std::ceil(dev_x(points[next].x())) : end_dev;
        if (right_dev <= left_dev) right_dev = left_dev + 1;
        const double l = log_x(left_dev), r = log_x(right_dev);
        if (dev_x(l) != left_dev || dev_x(r) != right_dev) {
            p.drawPolyline(points);
            return;
        }
        bands.emplace_back(l, r);
        left_dev = right_dev;
        while (next < n && dev_x(points[next].x()) <= right_dev) next += BAND_POINTS;
    }
    p.save();
    const Qt::ClipOperation op = p.hasClipping() ? Qt::IntersectClip : Qt::ReplaceClip;
    for (const auto &[l, r] : bands) {
        // The segments whose columns come within reach of the band.
        qsizetype a = std::lower_bound(points.begin(), points.end(), l - reach,
                                       [](const QPointF &q, double v) { return q.x() < v; }) -
                      points.begin();
        a = std::max<qsizetype>(0, a - 1);
        qsizetype b = std::upper_bound(points.begin(), points.end(), r + reach,
                                       [](double v, const QPointF &q) { return v < q.x(); }) -
                      points.begin();
        b = std::min(n - 1, b);
        if (b > a) {
            p.setClipRect(QRectF(l, top, r - l, height), op);
            p.drawPolyline(points.constData() + a, static_cast<int>(b - a + 1));
            if (op == Qt::IntersectClip) {
                p.restore();
                p.save();
            }
        }
    }
    p.restore();
}

void direct_fill_rows(QPainter &p, const QImage &row, double top, double height) {
    const std::optional<Target> tg = target(p);
    const std::optional<QRect> pixels =
        tg ? whole_pixels(tg->t.mapRect(QRectF(0, top, row.width(), height))) : std::nullopt;
    if (!pixels || row.format() != QImage::Format_ARGB32_Premultiplied || row.height() < 1) {
        p.save();
        p.setRenderHint(QPainter::SmoothPixmapTransform, false);
        p.setBrushOrigin(0, top);
        p.fillRect(QRectF(0, top, row.width(), height), QBrush(row));
        p.restore();
        return;
    }
    const QRect area = *pixels & tg->clip;
    if (area.isEmpty()) return;
    const int x0 = area.left(), x1 = area.right() + 1, y0 = area.top(), y1 = area.bottom() + 1;
    // Each device column takes the row pixel under its centre, as the
    // unsmoothed brush samples it.
    const auto *src = reinterpret_cast<const uint *>(row.constScanLine(0));
    std::vector<uint> device_row(static_cast<size_t>(x1 - x0));
    for (int x = x0; x < x1; ++x) {
        const int sx = std::clamp(static_cast<int>(std::floor((x + 0.5 - tg->t.dx()) / tg->t.m11())), 0, row.width() - 1);
        device_row[static_cast<size_t>(x - x0)] = src[sx];
    }
    // The runs of device columns that hold something: a row of a few lines
    // blends only those.
    std::vector<std::pair<int, int>> runs;
    for (int x = x0; x < x1;) {
        if (!device_row[static_cast<size_t>(x - x0)]) {
            ++x;
            continue;
        }
        const int start = x;
        while (x < x1 && device_row[static_cast<size_t>(x - x0)]) ++x;
        runs.emplace_back(start, x - start);
    }
    for (int y = y0; y < y1; ++y) {
        uint *out = row_at(*tg, y);
        for (const auto &[x, n] : runs) blend_pixels(out + x, device_row.data() + (x - x0), n);
    }
}

} // namespace qv::paint
