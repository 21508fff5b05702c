/*
 * Paints the start-up card once into a pixmap and shows it as a splash screen with a changing
 * status line on top. The card holds the wordmark, an amber bar and the version; the status is
 * drawn separately in drawContents(), so a new message needs no new card. While visible, the
 * splash filters the events of the whole application to notice a dialog being shown.
 */
#include "gui/theme/splash.h"

#include "core/app/version.h"
#include "core/util/rounding.h"
#include "gui/theme/icons.h"

#include <QApplication>
#include <QEvent>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

namespace qv {

namespace {
constexpr int CARD_W = 560;
constexpr int CARD_H = 300;
constexpr qreal CARD_RADIUS = 26;
const QColor BG_TOP(0x17, 0x1A, 0x21);    // BRAND_INK
const QColor BG_BOTTOM(0x0F, 0x11, 0x16);
const QColor OUTLINE(0x2A, 0x30, 0x40);
const QColor AMBER_LEFT(0xFF, 0xB5, 0x47); // BRAND_AMBER
const QColor AMBER_RIGHT(0xF0, 0x81, 0x24); // BRAND_AMBER_DEEP
const QColor MUTED(0x9A, 0xA4, 0xB5);     // TEXT_SECONDARY
} // namespace

QPixmap draw_splash_card(double ratio) {
    const int dev_w = static_cast<int>(round_half_even(CARD_W * ratio));
    const int dev_h = static_cast<int>(round_half_even(CARD_H * ratio));
    QPixmap pm(dev_w, dev_h);
    // Set before the painter starts, so everything below is in logical pixels: ratio 1.5 gives 840
    // x 450 device pixels, still addressed as 560 x 300.
    pm.setDevicePixelRatio(ratio);
    pm.fill(Qt::transparent);

    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing, true);
    p.setRenderHint(QPainter::SmoothPixmapTransform, true);

    QPainterPath card;
    // The inset of one pixel keeps the outline, which straddles the path, inside the pixmap.
    card.addRoundedRect(QRectF(1, 1, CARD_W - 2, CARD_H - 2), CARD_RADIUS, CARD_RADIUS);
    QLinearGradient bg(0, 0, 0, CARD_H);
    bg.setColorAt(0, BG_TOP);
    bg.setColorAt(1, BG_BOTTOM);
    p.fillPath(card, bg);
    p.setPen(QPen(OUTLINE, 1));
    p.drawPath(card);

    const QPixmap mark = icons::wordmark_pixmap(66, true, ratio);
    // Back to logical size: at ratio 2 a mark of 424 x 132 counts as 212 x 66, which puts it at x
    // 174 and the bar below at y 188.
    const double w = mark.width() / mark.devicePixelRatio();
    const double h = mark.height() / mark.devicePixelRatio();
    p.drawPixmap(QPointF(static_cast<int>((CARD_W - w) / 2), 96), mark);

    const double pill_top = 96 + h + 26;
    const QRectF pill((CARD_W - 64) / 2.0, pill_top, 64, 4);
    QLinearGradient amber(pill.left(), 0, pill.right(), 0);
    amber.setColorAt(0, AMBER_LEFT);
    amber.setColorAt(1, AMBER_RIGHT);
    p.setPen(Qt::NoPen);
    p.setBrush(amber);
    p.drawRoundedRect(pill, 2, 2);

    QFont font;
    font.setPointSizeF(10.0);
    font.setLetterSpacing(QFont::AbsoluteSpacing, 0.5);
    p.setFont(font);
    p.setPen(MUTED);
    p.drawText(QRectF(0, pill_top + 16, CARD_W, 22), Qt::AlignHCenter | Qt::AlignTop,
               QStringLiteral("v") + QString::fromLatin1(APP_VERSION));
    p.end();
    return pm;
}

SplashScreen::SplashScreen(const QPixmap &card)
    : QSplashScreen(card, Qt::WindowStaysOnTopHint) {
    setAttribute(Qt::WA_TranslucentBackground, true);
    showMessage(QStringLiteral("Starting\u2026"));
}

// Hides the base function, which is not virtual: a call through a QSplashScreen pointer would
// leave status_, and so the painted text, unchanged.
void SplashScreen::showMessage(const QString &text) {
    status_ = text.isNull() ? QString() : text;
    QSplashScreen::showMessage(status_);
}

void SplashScreen::drawContents(QPainter *painter) {
    // The status line sits 30 pixels above the card's lower edge.
    painter->setRenderHint(QPainter::Antialiasing, true);
    QFont font;
    font.setPointSizeF(9.5);
    painter->setFont(font);
    painter->setPen(MUTED);
    painter->drawText(rect().adjusted(0, 0, 0, -30), Qt::AlignHCenter | Qt::AlignBottom, status_);
}

void SplashScreen::showEvent(QShowEvent *event) {
    QSplashScreen::showEvent(event);
    qApp->installEventFilter(this);
}

void SplashScreen::hideEvent(QHideEvent *event) {
    // Ends the filtering as soon as the splash is hidden, so later events do not pass through it.
    qApp->removeEventFilter(this);
    QSplashScreen::hideEvent(event);
}

bool SplashScreen::eventFilter(QObject *watched, QEvent *event) {
    // Show reaches the filter before the dialog is mapped, so it never
    // appears under the card.
    if (event->type() == QEvent::Show && watched != this && watched->isWidgetType()) {
        const auto *w = static_cast<QWidget *>(watched);
        // Tooltips, menus and ordinary windows have other window types and leave the splash up.
        if (w->isWindow() && w->windowType() == Qt::Dialog) hide();
    }
    return QSplashScreen::eventFilter(watched, event);
}

SplashScreen *make_splash() { return new SplashScreen(draw_splash_card(icons::screen_dpr())); }

} // namespace qv
