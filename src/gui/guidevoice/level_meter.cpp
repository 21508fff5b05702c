/*
 * Maps decibel readings to a fraction of the scale and paints them. push_db can raise the level
 * and the peak but not lower them; decay takes a fixed step off both, so the speed of the fall
 * depends on how often it is called. Between them they keep peak_ at or above level_, and
 * paintEvent just reads the two.
 */
#include "gui/guidevoice/level_meter.h"

#include "gui/theme/theme.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

namespace qv {

namespace {
constexpr double FLOOR_DB = -50.0;
constexpr double LEVEL_FALL = 0.05;   // 2.5 dB per tick
constexpr double PEAK_FALL = 0.008;   // 0.4 dB per tick
constexpr double RED_FROM = 0.9;      // -5 dBFS
// Repeated subtraction of 0.05 leaves a remainder of rounding, not of signal.
constexpr double EPSILON = 1e-9;
} // namespace

LevelMeter::LevelMeter(QWidget *parent) : QWidget(parent) {
    setFixedWidth(140);
    setMinimumHeight(24);
    setToolTip(QStringLiteral("Live input level"));
}

double LevelMeter::fraction(double db) {
    // A NaN would pass through the clamp unchanged, so it counts as silence. For a normal reading,
    // -25 dB gives (-25 + 50) / 50 = 0.5.
    if (std::isnan(db)) return 0.0;
    return std::clamp((db - FLOOR_DB) / -FLOOR_DB, 0.0, 1.0);
}

void LevelMeter::push_db(double db) {
    const double f = fraction(db);
    level_ = std::max(level_, f);
    peak_ = std::max(peak_, f);
    update();
}

void LevelMeter::decay() {
    if (level_ == 0.0 && peak_ == 0.0) return;
    // Snapping to exactly 0.0 matters because the early return above compares with it. A full bar
    // is empty after 20 ticks.
    level_ = level_ - LEVEL_FALL > EPSILON ? level_ - LEVEL_FALL : 0.0;
    const double sunk = peak_ - PEAK_FALL > EPSILON ? peak_ - PEAK_FALL : 0.0;
    peak_ = std::max(level_, sunk);
    update();
}

void LevelMeter::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing, true);
    const QRectF bar = QRectF(rect()).adjusted(0, 2, 0, -2);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(QLatin1String(Colors::BG_MID)));
    p.drawRoundedRect(bar, 4, 4);

    if (level_ > 0.0) {
        // The gradient spans the whole bar, not the filled part, so a given position keeps its
        // colour while the level moves.
        QLinearGradient g(bar.left(), 0, bar.right(), 0);
        g.setColorAt(0.0, QColor(QLatin1String(Colors::SUCCESS)));
        g.setColorAt(0.68, QColor(QLatin1String(Colors::SUCCESS)));
        g.setColorAt(0.82, QColor(QStringLiteral("#FFC53D")));
        g.setColorAt(0.9, QColor(QLatin1String(Colors::ERROR)));
        g.setColorAt(1.0, QColor(QLatin1String(Colors::ERROR)));
        const double width = std::round(bar.width() - bar.width() * (1.0 - level_));
        p.setBrush(g);
        p.drawRoundedRect(QRectF(bar.left(), bar.top(), width, bar.height()), 4, 4);
    }

    if (peak_ > 0.01) {
        // At a peak of 1.0 on a 140 px bar the tick starts at 139, not past the edge.
        const double x = std::min(std::round(bar.left() + bar.width() * peak_), bar.right() - 1);
        const char *colour = peak_ >= RED_FROM ? Colors::ERROR : Colors::TEXT_SECONDARY;
        p.fillRect(QRectF(x, bar.top() + 2, 2, bar.height() - 4), QColor(QLatin1String(colour)));
    }

    QFont f = font();
    f.setPointSize(7);
    f.setBold(true);
    f.setLetterSpacing(QFont::AbsoluteSpacing, 1.0);
    p.setFont(f);
    p.setPen(QColor(QLatin1String(Colors::TEXT_TERTIARY)));
    p.drawText(bar, Qt::AlignCenter, QStringLiteral("MIC LEVEL"));
}

} // namespace qv
