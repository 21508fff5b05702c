#pragma once
// The application stylesheet generated from the theme tokens, and apply_theme
// (Fusion style, brand fonts, base font, dark palette).

#include <QString>

class QApplication;
class QWidget;

namespace qv {

// Folder of the stylesheet's control images (check mark, radio dot,
// chevrons), as used in its url() values: a Qt resource folder.
QString control_images_dir();

// The complete application stylesheet.
QString get_stylesheet();

// Gives a widget a stylesheet class ("primary", "ghost"). Buttons a button
// box made are polished already, so the new class is applied at once.
void set_style_class(QWidget *widget, const QString &style_class);

// Registers the brand fonts and sets style, stylesheet, font and palette.
void apply_theme(QApplication &app);

} // namespace qv
