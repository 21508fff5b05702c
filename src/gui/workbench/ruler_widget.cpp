/*
 * Draws a time scale from the zoom and scroll given to set_view_params, and turns mouse gestures
 * on it into requests. A left press right of the header starts as pending; later moves settle it
 * into a scrub or a zoom, and a release while it is still pending counts as a click. The widget
 * emits its requests without changing its own scale or scroll, so the receiver has to feed the new
 * view back before the drawing follows.
 */
#include "gui/workbench/ruler_widget.h"

#include "gui/theme/theme.h"

#include <QHelpEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QToolTip>

#include <array>
#include <cmath>

namespace qv {

namespace {

// Must stay in ascending order, because tick_step_ms takes the first rung that is large enough.
constexpr std::array<int, 15> TICK_LADDER_MS{1, 2, 5, 10, 20, 50, 100, 200, 500, 1000, 2000, 5000, 10000, 30000, 60000};

} // namespace

RulerWidget::RulerWidget(QWidget *parent) : QWidget(parent) {
    setObjectName(QStringLiteral("timeRuler"));
    setFixedHeight(HEIGHT);
    setCursor(Qt::SizeVerCursor);
}

void RulerWidget::set_view_params(double samples_per_pixel, int sample_rate, qint64 scroll_samples) {
    spp_ = samples_per_pixel;
    sample_rate_ = sample_rate;
    scroll_ = scroll_samples;
    update();
}

void RulerWidget::set_negative_time_offset(qint64 preroll_ms) {
    preroll_ms_ = preroll_ms;
    update();
}

// Takes the smallest rung that keeps ticks at least LABEL_SPACING pixels apart. At 2000 samples
// per pixel and 44100 Hz a pixel lasts about 45.35 ms, so the target is about 4989 ms and the step
// 5000. A scale beyond the ladder gets the last rung.
int RulerWidget::tick_step_ms(double samples_per_pixel, int sample_rate) {
    const double ms_per_px = samples_per_pixel / std::max(1, sample_rate) * 1000.0;
    const double target = ms_per_px * LABEL_SPACING;
    for (int rung : TICK_LADDER_MS)
        if (rung >= target) return rung;
    return TICK_LADDER_MS.back();
}

// The step decides the precision: 65250 ms reads "1:05.250" with a step of 500 and "1:05" with a
// step of 5000.
QString RulerWidget::tick_label(qint64 ms, int step_ms) {
    const qint64 minutes = ms / 60000;
    const qint64 seconds = (ms / 1000) % 60;
    QString text = QStringLiteral("%1:%2").arg(minutes).arg(seconds, 2, 10, QLatin1Char('0'));
    if (step_ms < 1000) text += QStringLiteral(".%1").arg(ms % 1000, 3, 10, QLatin1Char('0'));
    return text;
}

void RulerWidget::paintEvent(QPaintEvent *) {
    QPainter p(this);
    const int w = width();
    const int h = height();
    p.fillRect(rect(), QColor(Colors::BG_MID));
    p.fillRect(QRect(0, 0, std::min(HEADER_WIDTH, w), h), QColor(Colors::BG_DARK));
    p.setPen(QColor(Colors::BORDER));
    p.drawLine(HEADER_WIDTH, 0, HEADER_WIDTH, h);
    p.drawLine(0, h - 1, w, h - 1);

    QFont font;
    font.setPointSize(Fonts::SIZE_TINY);
    if (preroll_ms_ > 0) {
        p.setFont(font);
        p.setPen(QColor(Colors::TEXT_TERTIARY));
        p.drawText(QRect(8, 0, 188, h), Qt::AlignLeft | Qt::AlignVCenter,
                   QStringLiteral("pre-roll %1 ms").arg(preroll_ms_));
    }
    // The background and pre-roll text are already drawn; the arithmetic below divides by both
    // values.
    if (sample_rate_ <= 0 || spp_ <= 0.0) return;

    const int step = tick_step_ms(spp_, sample_rate_);
    const double start_ms = double(scroll_) / sample_rate_ * 1000.0;
    const double end_ms =
        double(scroll_ + qint64((w - HEADER_WIDTH) * spp_)) / sample_rate_ * 1000.0;
    // Finds the first multiple of the step at or after the left edge. With a step of 5000, a start
    // of 7000 gives 5000 and then 10000; a start of -7000 truncates to -5000, is floored to -10000
    // and comes back up to -5000.
    qint64 t = (qint64(start_ms) / step) * step;
    if (qint64(start_ms) < 0 && qint64(start_ms) % step != 0) t -= step;  // floor for a negative start
    if (t < start_ms) t += step;

    QFont label_font = font;
    label_font.setFamilies(Fonts::families(Fonts::FAMILY_MONO));
    label_font.setStyleHint(QFont::Monospace);
    p.setFont(label_font);
    const QColor tick(Colors::TEXT_TERTIARY);
    const QColor label(Colors::TEXT_SECONDARY);
    for (; t <= end_ms + step; t += step) {
        const qint64 sample = qint64(double(t) / 1000.0 * sample_rate_);
        const double x = HEADER_WIDTH + double(sample - scroll_) / spp_;
        if (x < HEADER_WIDTH || x > w) continue;
        p.setPen(tick);
        p.drawLine(int(x), 16, int(x), HEIGHT);
        p.setPen(label);
        p.drawText(QPointF(int(x) + 4, 12), tick_label(t, step));
    }
}

bool RulerWidget::event(QEvent *event) {
    if (event->type() == QEvent::ToolTip) {
        auto *help = static_cast<QHelpEvent *>(event);
        if (preroll_ms_ > 0 && help->pos().x() < HEADER_WIDTH)
            QToolTip::showText(help->globalPos(),
                               QStringLiteral("Pre-roll: cues placed before the song starts (count-ins, the title "
                                              "call) need this much room ahead of 0:00.\nIt's added automatically on "
                                              "export - nothing is cut off."),
                               this);
        else
            QToolTip::hideText();
        return true;
    }
    return QWidget::event(event);
}

void RulerWidget::mousePressEvent(QMouseEvent *event) {
    if (event->button() != Qt::LeftButton || event->position().x() < HEADER_WIDTH) return;
    press_pending_ = true;
    scrubbing_ = false;
    zoom_drag_ = false;
    press_x_ = event->position().x();
    press_y_ = event->position().y();
    press_spp_ = spp_;
}

void RulerWidget::mouseMoveEvent(QMouseEvent *event) {
    if (!press_pending_ && !scrubbing_ && !zoom_drag_) return;
    const double dx = event->position().x() - press_x_;
    const double dy = event->position().y() - press_y_;
    // The gesture is chosen once and holds until release. A move of 3 px across and 7 px down
    // becomes a zoom, while 3 across and 5 down becomes a scrub.
    if (press_pending_) {
        if (std::abs(dy) > _ZOOM_DRAG_THRESHOLD && std::abs(dy) > std::abs(dx)) {
            zoom_drag_ = true;
            press_pending_ = false;
        } else if (std::abs(dx) > SCRUB_THRESHOLD) {
            scrubbing_ = true;
            press_pending_ = false;
        }
    }
    // Scales from the zoom at press time, since spp_ may change during the drag and the factor
    // would then compound. Dragging 100 px down multiplies it by about 0.37.
    if (zoom_drag_)
        emit zoom_at_requested(press_spp_ * std::exp(-_ZOOM_DRAG_K * dy), press_x_);
    else if (scrubbing_)
        seek_at(event->position().x());
}

void RulerWidget::mouseReleaseEvent(QMouseEvent *event) {
    if (press_pending_) seek_at(event->position().x());
    press_pending_ = false;
    scrubbing_ = false;
    zoom_drag_ = false;
}

// An x left of the header counts as the header's edge, so a scrub that runs off to the left asks
// for the scroll position. With no scroll and the default scale, x = 310 gives 220000 samples, or
// 4988 ms.
void RulerWidget::seek_at(double x) {
    const double offset = std::max(0.0, x - HEADER_WIDTH);
    const qint64 sample = qint64(offset * spp_) + scroll_;
    const qint64 ms = sample_rate_ > 0 ? qint64(double(sample) / sample_rate_ * 1000.0) : 0;
    emit seek_requested(std::max<qint64>(0, ms));
}

} // namespace qv
