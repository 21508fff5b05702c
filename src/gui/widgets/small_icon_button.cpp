/*
 * Builds the stylesheet text for small icon buttons, and gives any widget a stylesheet together
 * with a fixed size or height in the order that lets the size win.
 */
#include "gui/widgets/small_icon_button.h"

#include <QSize>
#include <QWidget>

#include <algorithm>

namespace qv {

QString small_icon_button_style(int side, const QString &colour, const QString &hover_background,
                                const QString &hover_colour, std::optional<int> radius) {
    // With side 20 the font is 14px and the default radius 10; with side 12 the font stops at 9px.
    // An explicit radius of 0 is kept.
    return QStringLiteral("QPushButton { background: transparent; border: none; color: %1; font-size: %2px;"
                          " border-radius: %3px; padding: 0px; min-width: 0px; min-height: 0px; }"
                          " QPushButton:hover { background-color: %4; color: %5; }")
        .arg(colour)
        .arg(std::max(side - 6, 9))
        .arg(radius.value_or(side / 2))
        .arg(hover_background, hover_colour.isEmpty() ? colour : hover_colour);
}

} // namespace qv

namespace qv {

void set_style_fixed(QWidget *widget, const QString &style, const QSize &size) {
    widget->setStyleSheet(style);
    // Left out, polishing could wait until the widget is first shown, after the size was set.
    widget->ensurePolished();
    widget->setFixedSize(size);
}

void set_style_fixed_height(QWidget *widget, const QString &style, int height) {
    widget->setStyleSheet(style);
    widget->ensurePolished();
    widget->setFixedHeight(height);
}

} // namespace qv
