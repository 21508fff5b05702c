#pragma once
// Stylesheet of the small square icon buttons in the indicator's rows and on
// toasts. Zero padding and minimum sizes keep the global push-button style
// from enlarging them.

#include "gui/theme/theme.h"

#include <QString>

#include <optional>

namespace qv {

QString small_icon_button_style(int side, const QString &colour,
                                const QString &hover_background = QString::fromLatin1(Colors::BG_HOVER),
                                const QString &hover_colour = QString(),
                                std::optional<int> radius = std::nullopt);

} // namespace qv

class QWidget;
class QSize;

namespace qv {

// Sets a stylesheet and then the fixed size: stylesheet min/max sizes are
// applied when the widget is polished and would otherwise override it.
void set_style_fixed(QWidget *widget, const QString &style, const QSize &size);
void set_style_fixed_height(QWidget *widget, const QString &style, int height);

} // namespace qv
