/*
 * Draws a recorded take as one min/max line per pixel column and lets the mouse move the trim
 * bounds. set_take resets all state. Changing the trim, by set_trim or by a drag, drops the
 * processed samples because they belong to the old region; until set_processed is called again the
 * region is painted from the raw take. The column caches are keyed by width alone, so code that
 * replaces samples must also reset the matching cache.
 */
#include "gui/guidevoice/take_view.h"

#include "gui/theme/theme.h"

#include <QMouseEvent>
#include <QPainter>

#include <algorithm>
#include <cmath>

namespace qv {

namespace {
constexpr int GRAB_PX = 10;
constexpr int WAVE_INSET_PX = 4;

void draw_columns(QPainter &p, const std::vector<std::pair<float, float>> &cols, size_t from, size_t to, int x0,
                  double gain, int height) {
    const double mid = height / 2.0;
    const double reach = mid - WAVE_INSET_PX;
    for (size_t i = from; i < to && i < cols.size(); ++i) {
        const double lo = std::clamp(double(cols[i].first) * gain, -1.0, 1.0);
        const double hi = std::clamp(double(cols[i].second) * gain, -1.0, 1.0);
        const int x = x0 + int(i - from);
        // Pixel y grows downwards, so the high value gives the upper end. At height 120, mid is 60
        // and reach 56, and a value of 1.0 lands on y = 4.
        p.drawLine(x, int(mid - hi * reach), x, int(mid - lo * reach));
    }
}
} // namespace

std::vector<std::pair<float, float>> take_peak_columns(std::span<const float> samples, int width) {
    std::vector<std::pair<float, float>> out;
    const int64_t n = int64_t(samples.size());
    if (n == 0 || width <= 0) return out;
    out.reserve(size_t(width));
    auto edge = [&](int64_t i) { return i * n / width; };
    for (int i = 0; i < width; ++i) {
        const int64_t a = edge(i);
        // With fewer samples than columns two edges can coincide; a + 1 keeps the range non-empty,
        // so lo and hi can be dereferenced. Three samples over six columns show each sample twice.
        const int64_t b = std::min(n, std::max(a + 1, edge(i + 1)));
        const auto [lo, hi] = std::minmax_element(samples.begin() + a, samples.begin() + b);
        out.emplace_back(*lo, *hi);
    }
    return out;
}

TakeView::TakeView(QWidget *parent) : QWidget(parent) {
    setMinimumHeight(120);
    // Move events are needed with no button held, for the cursor change over a handle.
    setMouseTracking(true);
}

void TakeView::set_take(std::vector<float> samples, Trim trim) {
    take_ = std::move(samples);
    float peak = 0.0f;
    for (float v : take_) peak = std::max(peak, std::fabs(v));
    // Scales the loudest sample to 0.95 of the reach: a peak of 0.19 gives a gain of 5. A silent
    // take keeps 1.0 and avoids a division by zero.
    gain_ = peak > 1e-6f ? 0.95 / peak : 1.0;
    trim_ = trim;
    processed_.reset();
    raw_cache_ = {};
    processed_cache_ = {};
    drag_ = Handle::None;
    update();
}

void TakeView::set_processed(std::vector<float> samples) {
    processed_ = std::move(samples);
    processed_cache_ = {};
    update();
}

void TakeView::set_trim(int64_t start, int64_t end) {
    trim_ = {start, end};
    processed_.reset();
    processed_cache_ = {};
    update();
}

double TakeView::x_of(int64_t sample) const {
    return double(sample) / double(std::max<int64_t>(1, int64_t(take_.size()))) * width();
}

int64_t TakeView::sample_at(double x) const {
    const int64_t n = int64_t(take_.size());
    // A drag can leave the widget, so the value is bounded as a double before the cast and then
    // clamped to 0..n.
    const double s = std::floor(x / double(std::max(1, width())) * double(n));
    return std::clamp<int64_t>(int64_t(std::clamp(s, -1.0, double(n) + 1.0)), 0, n);
}

TakeView::Handle TakeView::handle_at(double x) const {
    // Compares with the whole pixel the handle is painted on. Start is tested first and wins where
    // the two grab zones overlap.
    if (std::abs(x - int(x_of(trim_.first))) <= GRAB_PX) return Handle::Start;
    if (std::abs(x - int(x_of(trim_.second))) <= GRAB_PX) return Handle::End;
    return Handle::None;
}

const std::vector<std::pair<float, float>> &TakeView::columns(Columns &cache, std::span<const float> samples,
                                                              int width) {
    // The initial width of -1 matches no real width, so a reset cache is refilled on its next use.
    if (cache.width != width) {
        cache.peaks = take_peak_columns(samples, width);
        cache.width = width;
    }
    return cache.peaks;
}

void TakeView::paintEvent(QPaintEvent *) {
    QPainter p(this);
    const int w = width(), h = height();
    p.fillRect(rect(), QColor(QLatin1String(Colors::BG_DARKEST)));
    if (take_.empty()) {
        p.setPen(QColor(QLatin1String(Colors::TEXT_TERTIARY)));
        p.drawText(rect(), Qt::AlignCenter, QStringLiteral("Press Record and speak the cue"));
        return;
    }
    const int x0 = int(x_of(trim_.first));
    const int x1 = int(x_of(trim_.second));

    const auto &raw = columns(raw_cache_, take_, w);
    p.setPen(QColor(QLatin1String(Colors::TEXT_TERTIARY)));
    draw_columns(p, raw, 0, raw.size(), 0, gain_, h);

    // Both bounds can fall on one pixel; the processed wave still gets a column.
    const int region = std::max(1, x1 - x0);
    if (processed_) {
        p.fillRect(QRect(x0, 0, region, h), QColor(255, 255, 255, 10));
        const auto &cols = columns(processed_cache_, *processed_, region);
        p.setPen(QColor(QLatin1String(Colors::ACCENT_PRIMARY)));
        draw_columns(p, cols, 0, cols.size(), x0, 1.0, h);
    } else {
        p.setPen(QColor(QLatin1String(Colors::ACCENT_PRIMARY)));
        draw_columns(p, raw, size_t(std::max(0, x0)), size_t(std::max(0, x1)), x0, gain_, h);
    }

    const QColor shade(0, 0, 0, 130);
    // Painted after the waves so it dims them, and before the handles so they stay bright.
    p.fillRect(QRect(0, 0, x0, h), shade);
    p.fillRect(QRect(x1, 0, w - x1, h), shade);

    const QColor handle(QLatin1String(Colors::ACCENT_SECONDARY));
    for (int x : {x0, x1}) {
        p.fillRect(QRect(x - 1, 0, 2, h), handle);
        p.fillRect(QRect(x - 3, 0, 7, 14), handle);
    }
}

void TakeView::mousePressEvent(QMouseEvent *event) {
    if (take_.empty() || event->button() != Qt::LeftButton) return;
    drag_ = handle_at(event->position().x());
}

void TakeView::mouseMoveEvent(QMouseEvent *event) {
    const double x = event->position().x();
    if (drag_ == Handle::None) {
        const bool over = !take_.empty() && handle_at(x) != Handle::None;
        setCursor(over ? Qt::SplitHCursor : Qt::ArrowCursor);
        return;
    }
    const int64_t n = int64_t(take_.size());
    const int64_t s = sample_at(x);
    auto [start, end] = trim_;
    // Keeps at least one sample in the trim: with end at 1000, dragging Start to 1500 stops at
    // 999.
    if (drag_ == Handle::Start) start = std::min(s, end - 1);
    else end = std::max(s, start + 1);
    start = std::max<int64_t>(0, start);
    end = std::min(n, end);
    trim_ = {start, end};
    processed_.reset();
    processed_cache_ = {};
    // Sent after the reset, so a slot that calls set_processed directly keeps its result.
    emit trim_changed(start, end);
    update();
}

void TakeView::mouseReleaseEvent(QMouseEvent *) { drag_ = Handle::None; }

} // namespace qv
